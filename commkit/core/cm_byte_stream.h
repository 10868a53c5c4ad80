// A byte stream over a message block chain: raw reads through the chain's
// read position and raw writes through its write position, for codecs that
// encode field after field and check once at the end.
//
// The first failure is kept: every later Read or Write does nothing, so a
// short buffer cannot leave a half-decoded field followed by fields read
// from the wrong place. The kept result is what the caller checks
// (IsGood / GetResult...). Converting byte order is the codec's job; the
// convertor parameter names the host's order policy and changes nothing.
//
// Thread safety: none; a stream and its chain belong to one thread.
#ifndef COMMKIT_CORE_CM_BYTE_STREAM_H_
#define COMMKIT_CORE_CM_BYTE_STREAM_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"

// Leaves bytes as they are.
struct CCmHostNetworkConvertorNormal {};

template <class BlockType, class ConvertorType = CCmHostNetworkConvertorNormal>
class CCmByteStreamT {
 public:
  // REQUIRES: aBlock outlives the stream.
  explicit CCmByteStreamT(BlockType& aBlock) : m_Block(aBlock) {}
  CCmByteStreamT(const CCmByteStreamT&) = delete;
  CCmByteStreamT& operator=(const CCmByteStreamT&) = delete;

  // Copies aCount bytes out of the chain and consumes them.
  CCmByteStreamT& Read(void* aDst, uint32_t aCount) {
    if (CM_FAILED(m_ResultRead) || CM_FAILED(m_ResultWrite)) return *this;
    m_ResultRead = m_Block.Read(aDst, aCount);
    if (CM_FAILED(m_ResultRead)) {
      CM_ERROR_TRACE("CCmByteStreamT::Read, can't read. m_ResultRead=" << m_ResultRead << " this="
                                                                       << static_cast<const void*>(this));
    }
    return *this;
  }

  // Appends aCount bytes at the chain's write position.
  CCmByteStreamT& Write(const void* aSrc, uint32_t aCount) {
    if (CM_FAILED(m_ResultRead) || CM_FAILED(m_ResultWrite)) return *this;
    m_ResultWrite = m_Block.Write(aSrc, aCount);
    if (CM_FAILED(m_ResultWrite)) {
      CM_ERROR_TRACE("CCmByteStreamT::Write, can't write. m_ResultWrite=" << m_ResultWrite << " this="
                                                                          << static_cast<const void*>(this));
    }
    return *this;
  }

  bool IsGood() const { return CM_SUCCEEDED(m_ResultRead) && CM_SUCCEEDED(m_ResultWrite); }
  CmResult GetResultRead() const { return m_ResultRead; }
  CmResult GetResultWrite() const { return m_ResultWrite; }

 private:
  BlockType& m_Block;
  CmResult m_ResultRead = CM_OK;
  CmResult m_ResultWrite = CM_OK;
};

using CCmByteStreamNetwork = CCmByteStreamT<CCmMessageBlock, CCmHostNetworkConvertorNormal>;

#endif  // COMMKIT_CORE_CM_BYTE_STREAM_H_
