// Message blocks and data blocks: the chained buffers in which all data
// moves through the library.
//
// A CCmDataBlock is one reference-counted allocation of bytes; its bytes are
// wiped (CM_SecureZero) before it is freed, so transmitted data never stays
// in freed memory. Its references may be taken and released from any thread.
//
// A CCmMessageBlock is a window (read and write positions) over a byte range
// that either belongs to a data block or is the caller's memory
// (DONT_DELETE). The library never writes zeros over, frees or keeps caller
// memory: duplicating such a block copies the bytes into a data block of the
// library's own.
//
// Invariant: begin <= read <= write <= end. Readable length = write - read,
// free space = end - write. Blocks link into chains through their next
// pointer. Blocks the library allocates carry DUPLICATED and are freed by
// DestroyChained and ReclaimGarbage; caller-made blocks (on the stack or as
// members) are never freed by the chain operations.
//
// Thread safety: a chain belongs to one thread at a time; data blocks shared
// by duplicates may live on different threads.
#ifndef COMMKIT_CORE_CM_MESSAGE_BLOCK_H_
#define COMMKIT_CORE_CM_MESSAGE_BLOCK_H_

#include <sys/uio.h>

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"

class CM_EXPORT CCmDataBlock : public CCmReferenceControlT<CCmMutexThread> {
 public:
  // Allocates the object and aSize bytes in one piece, copies aSize bytes
  // from aData when it is not null, and hands out the first reference.
  // 10008 for a size of 0, 10007 when memory runs out.
  static CmResult CreateInstance(CCmDataBlock*& aDb, uint32_t aSize, const char* aData = nullptr);

  char* GetBasePtr() const { return m_pBasePtr; }
  uint32_t GetLength() const { return m_dwLength; }

  // Test support: called with the bytes of every data block right after they
  // were wiped and right before they are freed. Null removes the hook.
  using FreeHook = void (*)(const char* aBytes, uint32_t aLength);
  static void SetFreeHookForTesting(FreeHook aHook);

 protected:
  // Wipes the bytes, then destroys and frees the allocation.
  void OnReferenceDestory() override;

 private:
  CCmDataBlock(uint32_t aLength, char* aBase) : m_dwLength(aLength), m_pBasePtr(aBase) {}
  ~CCmDataBlock() override = default;

  uint32_t m_dwLength;
  char* m_pBasePtr;
};

class CM_EXPORT CCmMessageBlock {
 public:
  enum MFlag : uint32_t {
    DONT_DELETE = 0x1,
    MALLOC_AND_COPY = 0x2,
    READ_LOCKED = 0x100,
    WRITE_LOCKED = 0x200,
    DUPLICATED = 0x20000,
  };

  // With aData and without MALLOC_AND_COPY: covers the caller's aSize bytes
  // at aData (DONT_DELETE). Otherwise: a new data block of aSize bytes (none
  // for 0), empty; aData is not copied. Then advances the write position by
  // aAdvanceWritePtrSize (a caller that wraps aSize filled bytes passes aSize
  // again).
  explicit CCmMessageBlock(uint32_t aSize, const char* aData = nullptr, uint32_t aFlag = 0,
                           uint32_t aAdvanceWritePtrSize = 0);
  // Takes a reference on the data block and covers its whole storage, empty.
  CCmMessageBlock(CCmDataBlock* aDb, uint32_t aFlag);
  // Releases the data block; never touches the chain.
  ~CCmMessageBlock();

  CCmMessageBlock(const CCmMessageBlock&) = delete;
  CCmMessageBlock& operator=(const CCmMessageBlock&) = delete;

  // Of this block only.
  char* GetTopLevelReadPtr() const { return m_pReadPtr; }
  char* GetTopLevelWritePtr() const { return m_pWritePtr; }
  uint32_t GetTopLevelLength() const { return static_cast<uint32_t>(m_pWritePtr - m_pReadPtr); }
  uint32_t GetTopLevelSpace() const { return static_cast<uint32_t>(m_pEndPtr - m_pWritePtr); }
  CCmMessageBlock* GetNext() const { return m_pNext; }
  uint32_t GetFlag() const { return m_Flag; }
  CCmDataBlock* GetDataBlock() const { return m_pDataBlock; }
  // 10009 (with an assertion trace) when the step exceeds the readable
  // length (read) or the free space (write).
  CmResult AdvanceTopLevelReadPtr(uint32_t aStep);
  CmResult AdvanceTopLevelWritePtr(uint32_t aStep);

  // Of the whole chain.
  uint32_t GetChainedLength() const;
  uint32_t GetChainedSpace() const;

  // Chained operations: they do what they can and return 10013 when the
  // chain runs out of data or space; the counts store what was done (a short
  // read or write is partial, not undone).
  CmResult Read(void* aDst, uint32_t aCount, uint32_t* aBytesRead = nullptr, int aAdvance = 1);
  // A null aSrc moves the write positions without copying.
  CmResult Write(const void* aSrc, uint32_t aCount, uint32_t* aBytesWritten = nullptr);
  CmResult AdvanceChainedReadPtr(uint32_t aCount, uint32_t* aBytesRead = nullptr);
  // A block that has been partly read cannot be advanced (10013).
  CmResult AdvanceChainedWritePtr(uint32_t aCount, uint32_t* aBytesWritten = nullptr);

  // Copy out of / into aCount readable bytes that start aOffset bytes into
  // the chain, moving nothing. 10001 for a null buffer or a range beyond the
  // chain's readable bytes.
  CmResult Peek(unsigned char* aDst, uint32_t aCount, uint32_t aOffset = 0);
  CmResult Update(const unsigned char* aSrc, uint32_t aCount, uint32_t aOffset = 0);

  // Links aTail behind the last block of this chain.
  void Append(CCmMessageBlock* aTail);
  // Splits the chain after aStart readable bytes: the front stays here, the
  // returned tail is made only of DUPLICATED blocks (blocks of the caller's
  // are replaced by duplicates and unlinked). Null when there is no tail.
  CCmMessageBlock* Disjoint(uint32_t aStart);

  // New chains (DUPLICATED blocks), null on failure. Blocks that own their
  // storage share it; blocks over caller memory are copied.
  CCmMessageBlock* DuplicateTopLevel() const;
  CCmMessageBlock* DuplicateChained() const;
  // One block holding all readable bytes of the chain (a duplicate when the
  // first block holds them all already). The chain is unchanged.
  CCmMessageBlock* CombineSingleBuffer() const;
  // All readable bytes of the chain, in order; moves nothing.
  CCmString FlattenChained() const;

  // Fills up to aMax gather entries, one per block with readable bytes, and
  // returns the number filled.
  uint32_t FillIov(iovec* aIov, uint32_t aMax) const;

  // Every block's read and write positions go back to its own begin.
  void RewindChained();
  // Frees the leading fully read DUPLICATED blocks (skipping fully read
  // blocks of the caller's) and returns the first block that still has
  // readable bytes, or null. `this` may be freed.
  CCmMessageBlock* ReclaimGarbage();
  // Frees every DUPLICATED block of the chain; skips the caller's blocks.
  // `this` may be freed.
  void DestroyChained();

  CmResult LockReading();
  CmResult LockWriting();

 private:
  // Flags never stored: MALLOC_AND_COPY and 0x100 to 0x8000.
  static constexpr uint32_t kTransientFlags = MALLOC_AND_COPY | 0xff00u;

  CCmMessageBlock() = default;

  CCmMessageBlock* m_pNext = nullptr;
  CCmDataBlock* m_pDataBlock = nullptr;
  char* m_pReadPtr = nullptr;
  char* m_pWritePtr = nullptr;
  char* m_pBeginPtr = nullptr;
  char* m_pEndPtr = nullptr;
  uint32_t m_Flag = 0;
};

// A read and a write cursor over caller memory; owns nothing. Both cursors
// are bounded by the end of the memory (the read cursor is not bounded by the
// write cursor).
class CM_EXPORT CCmDataBlockNoMalloc {
 public:
  CCmDataBlockNoMalloc(const char* aStr, uint32_t aLen);

  // Copies the smaller of aLen and what is left; 0 when all of aLen was
  // copied, else 10013. 10008 for a null buffer, 10002 for a broken cursor.
  CmResult Read(void* aDst, uint32_t aLen, uint32_t* aBytesRead = nullptr);
  CmResult Write(const void* aSrc, uint32_t aLen, uint32_t* aBytesWritten = nullptr);

 private:
  [[maybe_unused]] const char* m_pBegin;
  const char* m_pEnd;
  const char* m_pCurrentRead;
  char* m_pCurrentWrite;
};

#endif  // COMMKIT_CORE_CM_MESSAGE_BLOCK_H_
