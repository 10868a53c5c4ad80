/*
 * Implements reference-counted byte buffers and the chained message blocks that view them. A block
 * marks its buffer with begin, read, write and end pointers: writing moves the write pointer,
 * reading moves the read pointer, and chain operations follow m_pNext. Duplicates of library
 * memory share one CCmDataBlock, while memory supplied by the caller is copied when duplicated.
 * The DUPLICATED flag marks the blocks that chain cleanup may delete, and the others stay with
 * their owner. CCmDataBlockNoMalloc offers similar reads and writes over one fixed range of the
 * caller's memory.
 */
#include "commkit/core/cm_message_block.h"

#include <atomic>
#include <cstring>
#include <new>

#include "commkit/core/cm_secure.h"
#include "commkit/core/kvotrace.h"

namespace {

// Atomic because the hook may be set while other threads are releasing blocks.
std::atomic<CCmDataBlock::FreeHook> g_free_hook{nullptr};

// Copies of 1, 2 and 4 bytes are single moves.
inline void CopyBytes(void* dst, const void* src, uint32_t n) {
  switch (n) {
    // Keeps a zero count away from memcpy, which is undefined for null pointers even when nothing
    // is copied.
    case 0: break;
    case 1: *static_cast<char*>(dst) = *static_cast<const char*>(src); break;
    case 2: {
      // Going through a local with memcpy keeps the move valid for unaligned addresses.
      uint16_t v;
      std::memcpy(&v, src, 2);
      std::memcpy(dst, &v, 2);
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, src, 4);
      std::memcpy(dst, &v, 4);
      break;
    }
    default: std::memcpy(dst, src, n); break;
  }
}

inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

// ---------------------------------------------------------------- CCmDataBlock

CmResult CCmDataBlock::CreateInstance(CCmDataBlock*& aDb, uint32_t aSize, const char* aData) {
  CM_ASSERTE_RETURN(aSize > 0, CM_ERROR_INVALID_ARG);
  // Header and payload share one allocation, with the bytes directly behind the object. The
  // payload is left uninitialised when aData is null.
  void* memory = ::operator new(sizeof(CCmDataBlock) + aSize, std::nothrow);
  if (!memory) return CM_ERROR_OUT_OF_MEMORY;
  char* bytes = static_cast<char*>(memory) + sizeof(CCmDataBlock);
  CCmDataBlock* db = new (memory) CCmDataBlock(aSize, bytes);
  if (aData) std::memcpy(bytes, aData, aSize);
  // The caller receives this reference and must release it. On the failure paths above aDb is left
  // untouched.
  db->AddReference();
  aDb = db;
  return CM_OK;
}

void CCmDataBlock::SetFreeHookForTesting(FreeHook aHook) { g_free_hook.store(aHook); }

// The object was built by placement new in raw memory that also holds the payload, so it is
// destroyed by hand and the whole allocation is freed at once. The payload is cleared first, which
// means the hook sees the bytes after clearing but before they are freed.
void CCmDataBlock::OnReferenceDestory() {
  CM_SecureZero(m_pBasePtr, m_dwLength);
  if (FreeHook hook = g_free_hook.load()) hook(m_pBasePtr, m_dwLength);
  void* memory = this;
  this->~CCmDataBlock();
  ::operator delete(memory);
}

// ------------------------------------------------------------- CCmMessageBlock

CCmMessageBlock::CCmMessageBlock(uint32_t aSize, const char* aData, uint32_t aFlag, uint32_t aAdvanceWritePtrSize) {
  if (aData && !(aFlag & MALLOC_AND_COPY)) {
    // The caller's memory: the block only looks at it.
    char* p = const_cast<char*>(aData);
    m_pBeginPtr = m_pReadPtr = m_pWritePtr = p;
    m_pEndPtr = p + aSize;
    aFlag |= DONT_DELETE;
  } else {
    aFlag &= ~static_cast<uint32_t>(DONT_DELETE);
    // With size zero or a failed allocation the block has no data block, and the later steps have
    // to cope with that.
    if (aSize != 0 && CM_SUCCEEDED(CCmDataBlock::CreateInstance(m_pDataBlock, aSize, nullptr))) {
      m_pBeginPtr = m_pReadPtr = m_pWritePtr = m_pDataBlock->GetBasePtr();
      m_pEndPtr = m_pBeginPtr + aSize;
    }
  }
  m_Flag = aFlag & ~kTransientFlags;
  if (aAdvanceWritePtrSize != 0) AdvanceTopLevelWritePtr(aAdvanceWritePtrSize);
}

// Takes its own reference, so the caller keeps and still has to release its own. The view spans
// the whole data block but starts with nothing readable.
CCmMessageBlock::CCmMessageBlock(CCmDataBlock* aDb, uint32_t aFlag) {
  m_Flag = aFlag & ~(static_cast<uint32_t>(DONT_DELETE) | kTransientFlags);
  if (aDb) {
    m_pDataBlock = aDb;
    m_pDataBlock->AddReference();
    m_pBeginPtr = m_pReadPtr = m_pWritePtr = aDb->GetBasePtr();
    m_pEndPtr = m_pBeginPtr + aDb->GetLength();
  }
}

// Releases only this block's buffer and does not follow m_pNext. Whole chains go through
// DestroyChained.
CCmMessageBlock::~CCmMessageBlock() {
  if (m_pDataBlock) m_pDataBlock->ReleaseReference();
}

CmResult CCmMessageBlock::AdvanceTopLevelReadPtr(uint32_t aStep) {
  // A step past the readable bytes moves nothing: with 10 bytes left, 11 fails and all 10 remain.
  if (aStep > GetTopLevelLength()) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_pWritePtr >= m_pReadPtr + aStep");
    return CM_ERROR_NOT_AVAILABLE;
  }
  m_pReadPtr += aStep;
  return CM_OK;
}

CmResult CCmMessageBlock::AdvanceTopLevelWritePtr(uint32_t aStep) {
  if (aStep > GetTopLevelSpace()) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_pWritePtr + aStep <= m_pEndPtr");
    return CM_ERROR_NOT_AVAILABLE;
  }
  m_pWritePtr += aStep;
  return CM_OK;
}

uint32_t CCmMessageBlock::GetChainedLength() const {
  uint32_t total = 0;
  for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) total += mb->GetTopLevelLength();
  return total;
}

uint32_t CCmMessageBlock::GetChainedSpace() const {
  uint32_t total = 0;
  for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) total += mb->GetTopLevelSpace();
  return total;
}

// Walks the chain, taking what each block has. For blocks of 4 and 6 bytes a count of 7 takes 4
// and then 3. A null aDst skips bytes without copying, and aAdvance 0 leaves the read pointers
// where they are.
CmResult CCmMessageBlock::Read(void* aDst, uint32_t aCount, uint32_t* aBytesRead, int aAdvance) {
  char* dst = static_cast<char*>(aDst);
  uint32_t done = 0;
  CCmMessageBlock* mb = this;
  while (true) {
    const uint32_t want = aCount - done;
    const uint32_t n = mb->GetTopLevelLength();
    const uint32_t take = Min(n, want);
    if (dst) {
      CopyBytes(dst, mb->m_pReadPtr, take);
      dst += take;
    }
    if (aAdvance) mb->m_pReadPtr += take;
    done += take;
    // Tested before moving on, so a zero count succeeds at once and an exact fit needs no further
    // block.
    if (take == want) break;
    if (!mb->m_pNext) {
      // Whatever was available has already been copied, and consumed if aAdvance is set, so the
      // caller must go by aBytesRead.
      if (aBytesRead) *aBytesRead = done;
      return CM_ERROR_PARTIAL_DATA;
    }
    mb = mb->m_pNext;
  }
  if (aBytesRead) *aBytesRead = done;
  return CM_OK;
}

// Fills the free space of each block in chain order, so bytes land in the first block with room
// even when later blocks already hold data. A null aSrc only moves the write pointers. If space
// runs out, the part already written stays.
CmResult CCmMessageBlock::Write(const void* aSrc, uint32_t aCount, uint32_t* aBytesWritten) {
  const char* src = static_cast<const char*>(aSrc);
  uint32_t done = 0;
  CCmMessageBlock* mb = this;
  while (true) {
    const uint32_t want = aCount - done;
    const uint32_t take = Min(mb->GetTopLevelSpace(), want);
    if (src) {
      CopyBytes(mb->m_pWritePtr, src, take);
      src += take;
    }
    mb->m_pWritePtr += take;
    done += take;
    if (take == want) break;
    if (!mb->m_pNext) {
      if (aBytesWritten) *aBytesWritten = done;
      return CM_ERROR_PARTIAL_DATA;
    }
    mb = mb->m_pNext;
  }
  if (aBytesWritten) *aBytesWritten = done;
  return CM_OK;
}

CmResult CCmMessageBlock::AdvanceChainedReadPtr(uint32_t aCount, uint32_t* aBytesRead) {
  const uint32_t n = GetTopLevelLength();
  if (n >= aCount) {
    m_pReadPtr += aCount;
    if (aBytesRead) *aBytesRead = aCount;
    return CM_OK;
  }
  m_pReadPtr = m_pWritePtr;
  if (!m_pNext) {
    if (aBytesRead) *aBytesRead = n;
    return CM_ERROR_PARTIAL_DATA;
  }
  uint32_t rest = 0;
  // Read with no destination serves as the skip. With 4 bytes here and a count of 7, it skips 3
  // more and the total reported is 4 + 3.
  const CmResult rv = m_pNext->Read(nullptr, aCount - n, &rest, 1);
  if (aBytesRead) *aBytesRead = n + rest;
  return rv;
}

CmResult CCmMessageBlock::AdvanceChainedWritePtr(uint32_t aCount, uint32_t* aBytesWritten) {
  uint32_t done = 0;
  CmResult rv = CM_ERROR_PARTIAL_DATA;
  for (CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) {
    // Only a zero count is met here, as any other leaves the loop below once reached. It therefore
    // succeeds even if the block has been read from.
    if (done == aCount) {
      rv = CM_OK;
      break;
    }
    // A block whose read pointer has moved stops the walk with partial data. Earlier blocks keep
    // their advance, and aBytesWritten tells how far it got.
    if (mb->m_pReadPtr != mb->m_pBeginPtr) {
      CM_ERROR_TRACE("CCmMessageBlock::AdvanceChainedWritePtr, can't advance. m_pBeginPtr="
                     << static_cast<const void*>(mb->m_pBeginPtr)
                     << " m_pReadPtr=" << static_cast<const void*>(mb->m_pReadPtr)
                     << " this=" << static_cast<const void*>(mb));
      break;
    }
    const uint32_t take = Min(mb->GetTopLevelSpace(), aCount - done);
    mb->m_pWritePtr += take;
    done += take;
    if (done == aCount) {
      rv = CM_OK;
      break;
    }
  }
  if (aCount == 0) rv = CM_OK;
  if (aBytesWritten) *aBytesWritten = done;
  return rv;
}

// Copies all of the requested range or nothing, and moves no pointers. In blocks of 4 and 6 bytes,
// offset 2 and count 5 copy the last 2 bytes of the first block and 3 of the second.
CmResult CCmMessageBlock::Peek(unsigned char* aDst, uint32_t aCount, uint32_t aOffset) {
  if (aCount == 0) return CM_OK;
  unsigned char* pPeekBuffer = aDst;
  CM_ASSERTE_RETURN(pPeekBuffer, CM_ERROR_FAILURE);
  const uint64_t total = GetChainedLength();
  // Added in 64 bits, since a count of 0xffffffff with offset 1 would wrap to 0 in 32 bits and
  // pass.
  if (uint64_t{aCount} + aOffset > total) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: nPeekLen + nOffset <= this->GetChainedLength()");
    return CM_ERROR_FAILURE;
  }
  const CCmMessageBlock* pMB = this;
  uint32_t skip = aOffset;
  // The comparison includes equality, so an offset at the exact end of a block starts in the next
  // one, and empty blocks are passed over.
  while (pMB && skip >= pMB->GetTopLevelLength()) {
    skip -= pMB->GetTopLevelLength();
    pMB = pMB->m_pNext;
  }
  uint32_t done = 0;
  while (done < aCount) {
    CM_ASSERTE_RETURN(pMB, CM_ERROR_FAILURE);
    const uint32_t take = Min(pMB->GetTopLevelLength() - skip, aCount - done);
    CopyBytes(pPeekBuffer + done, pMB->m_pReadPtr + skip, take);
    done += take;
    // The offset applies only to the first block copied from. Later ones start at their read
    // pointer.
    skip = 0;
    pMB = pMB->m_pNext;
  }
  return CM_OK;
}

// Overwrites bytes that are already readable, without changing any length, and locates the range
// as Peek does. Duplicates sharing the same data block see the change too.
CmResult CCmMessageBlock::Update(const unsigned char* aSrc, uint32_t aCount, uint32_t aOffset) {
  if (aCount == 0) return CM_OK;
  const unsigned char* pSrc = aSrc;
  CM_ASSERTE_RETURN(pSrc, CM_ERROR_FAILURE);
  const uint64_t total = GetChainedLength();
  if (uint64_t{aCount} + aOffset > total) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: nSrcLen + nOffset <= this->GetChainedLength()");
    return CM_ERROR_FAILURE;
  }
  CCmMessageBlock* pMB = this;
  uint32_t skip = aOffset;
  while (pMB && skip >= pMB->GetTopLevelLength()) {
    skip -= pMB->GetTopLevelLength();
    pMB = pMB->m_pNext;
  }
  uint32_t done = 0;
  while (done < aCount) {
    CM_ASSERTE_RETURN(pMB, CM_ERROR_FAILURE);
    const uint32_t take = Min(pMB->GetTopLevelLength() - skip, aCount - done);
    CopyBytes(pMB->m_pReadPtr + skip, pSrc + done, take);
    done += take;
    skip = 0;
    pMB = pMB->m_pNext;
  }
  return CM_OK;
}

// Links the whole chain that starts at aTail. A block already in this chain must not be passed,
// because the links would form a cycle and no walk would end.
void CCmMessageBlock::Append(CCmMessageBlock* aTail) {
  CCmMessageBlock* last = this;
  while (last->m_pNext) last = last->m_pNext;
  last->m_pNext = aTail;
}

// Keeps the first aStart bytes here and returns the rest as a separate chain. With blocks of 4 and
// 6 bytes, 4 cuts the link between them, while 7 leaves 3 bytes in the second block and returns
// the other 3. The result is null when nothing lies behind the cut, when aStart exceeds the
// length, or when memory runs out.
CCmMessageBlock* CCmMessageBlock::Disjoint(uint32_t aStart) {
  CCmMessageBlock* tail = nullptr;
  uint32_t remain = aStart;
  for (CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) {
    const uint32_t n = mb->GetTopLevelLength();
    // Zero is excluded so that a start of 0 moves past leading empty blocks and splits at the
    // first one with data.
    if (remain != 0 && remain == n) {
      tail = mb->m_pNext;
      mb->m_pNext = nullptr;
      break;
    }
    if (remain < n) {
      // Duplicated before the original is touched, so a failure here leaves the chain whole.
      CCmMessageBlock* dup = mb->DuplicateTopLevel();
      if (!dup) return nullptr;
      dup->m_pReadPtr += remain;
      dup->m_pNext = mb->m_pNext;
      mb->m_pWritePtr = mb->m_pReadPtr + remain;
      mb->m_pNext = nullptr;
      tail = dup;
      break;
    }
    remain -= n;
  }
  if (!tail) return nullptr;

  // The tail is handed out as the library's: replace blocks of the caller's
  // by duplicates and leave the originals to their owner, unlinked.
  CCmMessageBlock** link = &tail;
  // link addresses the pointer leading to the current block, so a replacement can be put in place
  // even at the head of the tail.
  while (*link) {
    CCmMessageBlock* mb = *link;
    if (!(mb->m_Flag & DUPLICATED)) {
      CM_WARNING_TRACE("CCmMessageBlock::Disjoint, there are not DUPLICATED blocks behind the disjointed block."
                       << " this=" << static_cast<const void*>(this));
      CCmMessageBlock* dup = mb->DuplicateTopLevel();
      if (!dup) {
        // Out of memory: free what the library owns of the tail; the
        // caller's blocks stay with their owner.
        tail->DestroyChained();
        return nullptr;
      }
      dup->m_pNext = mb->m_pNext;
      mb->m_pNext = nullptr;
      *link = dup;
      mb = dup;
    }
    link = &mb->m_pNext;
  }
  return tail;
}

// Copies this block alone, without its successors. The caller's memory is copied in full, because
// its owner may free it at any time, whereas a library buffer is shared by taking another
// reference.
CCmMessageBlock* CCmMessageBlock::DuplicateTopLevel() const {
  CCmMessageBlock* dup = new (std::nothrow) CCmMessageBlock();
  if (!dup) return nullptr;
  const uint32_t size = static_cast<uint32_t>(m_pEndPtr - m_pBeginPtr);
  if (m_Flag & DONT_DELETE) {
    if (size != 0) {
      if (CM_FAILED(CCmDataBlock::CreateInstance(dup->m_pDataBlock, size, m_pBeginPtr))) {
        delete dup;
        return nullptr;
      }
    }
  } else if (m_pDataBlock) {
    dup->m_pDataBlock = m_pDataBlock;
    dup->m_pDataBlock->AddReference();
  }
  if (dup->m_pDataBlock) {
    // The pointers are rebuilt as offsets from the new base: with reading at 2 and writing at 8,
    // the duplicate also has 6 readable bytes. A shared buffer needs the extra offset because a
    // block's range need not start at the buffer's first byte.
    char* base = (m_Flag & DONT_DELETE) ? dup->m_pDataBlock->GetBasePtr()
                                        : dup->m_pDataBlock->GetBasePtr() + (m_pBeginPtr - m_pDataBlock->GetBasePtr());
    dup->m_pBeginPtr = base;
    dup->m_pReadPtr = base + (m_pReadPtr - m_pBeginPtr);
    dup->m_pWritePtr = base + (m_pWritePtr - m_pBeginPtr);
    dup->m_pEndPtr = base + size;
  }
  // The duplicate is the library's own in either case, so it loses DONT_DELETE and gains the mark
  // that lets DestroyChained free it.
  dup->m_Flag = (m_Flag & ~(static_cast<uint32_t>(DONT_DELETE) | kTransientFlags)) | DUPLICATED;
  return dup;
}

CCmMessageBlock* CCmMessageBlock::DuplicateChained() const {
  CCmMessageBlock* head = nullptr;
  CCmMessageBlock** link = &head;
  for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) {
    CCmMessageBlock* dup = mb->DuplicateTopLevel();
    if (!dup) {
      // The duplicates made so far all carry DUPLICATED, so this frees every one of them and
      // leaves the source chain alone.
      if (head) head->DestroyChained();
      return nullptr;
    }
    *link = dup;
    link = &dup->m_pNext;
  }
  return head;
}

CCmMessageBlock* CCmMessageBlock::CombineSingleBuffer() const {
  const uint32_t total = GetChainedLength();
  // When the first block already holds every byte, duplicating avoids a new buffer for library
  // memory. This also handles an empty chain, for which CreateInstance would refuse a size of 0.
  if (GetTopLevelLength() == total) return DuplicateChained();
  CCmMessageBlock* combined = new (std::nothrow) CCmMessageBlock();
  if (!combined) return nullptr;
  if (CM_FAILED(CCmDataBlock::CreateInstance(combined->m_pDataBlock, total, nullptr))) {
    delete combined;
    return nullptr;
  }
  char* p = combined->m_pDataBlock->GetBasePtr();
  combined->m_pBeginPtr = combined->m_pReadPtr = p;
  for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) {
    CopyBytes(p, mb->m_pReadPtr, mb->GetTopLevelLength());
    p += mb->GetTopLevelLength();
  }
  // The buffer is sized exactly to the data, so the combined block has no space left for writing.
  combined->m_pWritePtr = combined->m_pEndPtr = p;
  combined->m_Flag = DUPLICATED;
  return combined;
}

CCmString CCmMessageBlock::FlattenChained() const {
  CCmString out;
  out.reserve(GetChainedLength());
  for (const CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) out.append(mb->m_pReadPtr, mb->GetTopLevelLength());
  return out;
}

// Describes the readable bytes for scattered output without copying or consuming them. Empty
// blocks use no entry, so lengths 4, 0 and 6 fill two. The entries point into the blocks' memory,
// so the chain must outlive their use, and data beyond aMax entries is left out.
uint32_t CCmMessageBlock::FillIov(iovec* aIov, uint32_t aMax) const {
  uint32_t filled = 0;
  for (const CCmMessageBlock* mb = this; mb && filled < aMax; mb = mb->m_pNext) {
    const uint32_t n = mb->GetTopLevelLength();
    if (n == 0) continue;
    aIov[filled].iov_base = mb->m_pReadPtr;
    aIov[filled].iov_len = n;
    ++filled;
  }
  return filled;
}

// Makes the full capacity writable again without clearing the bytes. It also restores the state
// AdvanceChainedWritePtr requires, with each read pointer at the beginning.
void CCmMessageBlock::RewindChained() {
  for (CCmMessageBlock* mb = this; mb; mb = mb->m_pNext) mb->m_pReadPtr = mb->m_pWritePtr = mb->m_pBeginPtr;
}

// Drops the leading blocks that have nothing left to read and returns the first one that has, or
// null. This object itself may be deleted, so callers must continue with the returned pointer.
CCmMessageBlock* CCmMessageBlock::ReclaimGarbage() {
  CCmMessageBlock* mb = this;
  while (mb && mb->GetTopLevelLength() == 0) {
    CCmMessageBlock* next = mb->m_pNext;
    if (mb->m_Flag & DUPLICATED) delete mb;
    mb = next;
  }
  return mb;
}

void CCmMessageBlock::DestroyChained() {
  CCmMessageBlock* mb = this;
  while (mb) {
    // Fetched first, because the block may be gone after the next statement. Blocks without
    // DUPLICATED are left to their owner.
    CCmMessageBlock* next = mb->m_pNext;
    if (mb->m_Flag & DUPLICATED) delete mb;
    mb = next;
  }
}

CmResult CCmMessageBlock::LockReading() {
  m_Flag |= READ_LOCKED;
  return CM_OK;
}

CmResult CCmMessageBlock::LockWriting() {
  m_Flag |= WRITE_LOCKED;
  return CM_OK;
}

// -------------------------------------------------------- CCmDataBlockNoMalloc

CCmDataBlockNoMalloc::CCmDataBlockNoMalloc(const char* aStr, uint32_t aLen)
    : m_pBegin(aStr),
      m_pEnd(aStr ? aStr + aLen : nullptr),
      m_pCurrentRead(aStr),
      m_pCurrentWrite(const_cast<char*>(aStr)) {}

// Reading and writing keep separate positions, both starting at the beginning, and reads are
// bounded by the end of the range, not by what was written. Asking for 6 bytes with 4 left copies
// 4 and reports partial data.
CmResult CCmDataBlockNoMalloc::Read(void* aDst, uint32_t aLen, uint32_t* aBytesRead) {
  CM_ASSERTE_RETURN(aDst, CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(m_pCurrentRead, CM_ERROR_NOT_INITIALIZED);
  CM_ASSERTE_RETURN(m_pCurrentRead <= m_pEnd, CM_ERROR_NOT_INITIALIZED);
  const uint32_t take = Min(aLen, static_cast<uint32_t>(m_pEnd - m_pCurrentRead));
  CopyBytes(aDst, m_pCurrentRead, take);
  m_pCurrentRead += take;
  if (aBytesRead) *aBytesRead = take;
  return take == aLen ? CM_OK : CM_ERROR_PARTIAL_DATA;
}

// Writes straight into the memory given at construction, so that memory must be writable even
// though it was passed as const. Bytes beyond the end are not written, and aBytesWritten gives the
// part that fitted.
CmResult CCmDataBlockNoMalloc::Write(const void* aSrc, uint32_t aLen, uint32_t* aBytesWritten) {
  CM_ASSERTE_RETURN(aSrc, CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(m_pCurrentWrite, CM_ERROR_NOT_INITIALIZED);
  CM_ASSERTE_RETURN(m_pCurrentWrite <= m_pEnd, CM_ERROR_NOT_INITIALIZED);
  const uint32_t take = Min(aLen, static_cast<uint32_t>(m_pEnd - m_pCurrentWrite));
  CopyBytes(m_pCurrentWrite, aSrc, take);
  m_pCurrentWrite += take;
  if (aBytesWritten) *aBytesWritten = take;
  return take == aLen ? CM_OK : CM_ERROR_PARTIAL_DATA;
}
