// The message parser both HTTP channels use: fills a head (the response
// head in the client, the request head in the server channel) from received
// blocks and collects the body framed by Content-Length, by the chunked
// coding, or by the end of the connection.
//
// Bounds: a head line still waiting for its line feed may grow to
// kMaxHeadLength (the head itself is bounded by its ParseLine), a collected
// body to kMaxBodyLength (or the smaller bound its user sets); past them the
// message fails with 10001. Interim
// responses (status 100 to 199 except 101) are skipped: their head is
// dropped and parsing goes on with the final one.
//
// Thread safety: none; the channel that holds the parser uses it on its
// transport's thread.
#ifndef COMMKIT_HTTP_CM_HTTP_HEAD_PARSER_H_
#define COMMKIT_HTTP_CM_HTTP_HEAD_PARSER_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_chunked_decoder.h"
#include "commkit/http/cm_http_head.h"
#include "platform/memory_advice.h"

// Result of Analyse when a streamed chunked body has ended.
#define CM_ERROR_HTTP_STREAM_END 10021

template <class Head>
class CCmHttpParserT {
 public:
  static constexpr uint32_t kUntilClose = 0xFFFFFFFFu;
  static constexpr std::size_t kMaxHeadLength = CCmHttpHeaderArray::kMaxHeadLength;
  static constexpr std::size_t kMaxBodyLength = 64u * 1024 * 1024;
  static constexpr std::size_t kMaxReserve = 16u * 1024 * 1024;

  explicit CCmHttpParserT(Head* aHead) : m_pHead(aHead), m_bUseContentHandler(1), m_bStreaming(0) { Reset(); }

  // 0: message complete (or a streamed piece ready); 10013: more bytes
  // needed; 10021: a streamed chunked body ended; 10001: bad head or body;
  // 10007: no memory for the decoder. Bytes behind the message stay unread.
  CmResult Analyse(CCmMessageBlock& aBlock) {
    if (m_bFinished) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: !m_bFinished");
      return CM_OK;
    }
    CmResult rv = CM_OK;
    if (!m_pHead->HaveAllHeaders()) {
      rv = ParseHead(aBlock);
      if (rv != CM_OK) return rv;
      rv = CM_ERROR_PARTIAL_DATA;
    }
    if (!m_pHead->HaveAllHeaders()) return rv;
    if (!m_bUseContentHandler && m_bNoLength) {
      if (m_strContent.size() + aBlock.GetChainedLength() > m_nMaxBody) return BodyTooLong();
      m_strContent += aBlock.FlattenChained();
      return rv;
    }
    return HandleContent(aBlock);
  }

  void Reset() {
    m_pHead->Clear();
    m_strLine.clear();
    m_strContent.clear();
    m_bContentStarted = 0;
    m_dwContentLength = 0;
    m_qwContentRead = 0;
    m_bFinished = 0;
    m_bNoLength = 0;
    m_bBodyTooLong = 0;
    m_pChunkedDecoder.reset();
  }

  // The body so far as one block over the text (no copy); a null sink gets
  // nothing. A streamed chunked body is emptied once handed over.
  void DeliverContent(ICmTransportSink* aSink, ICmTransport* aChannel) {
    if (!aSink) return;
    CCmMessageBlock mb(static_cast<uint32_t>(m_strContent.size()), m_strContent.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(m_strContent.size()));
    aSink->OnReceive(mb, aChannel, nullptr);
    if (m_bStreaming && m_pChunkedDecoder) m_strContent.clear();
  }

  // A body past aBytes (at most kMaxBodyLength) fails the message; kept
  // across Reset.
  void SetMaxBodyLength(std::size_t aBytes) { m_nMaxBody = std::min(aBytes, kMaxBodyLength); }
  // The last message failed because its body passed the bound.
  int IsBodyTooLong() const { return m_bBodyTooLong; }
  int IsFinished() const { return m_bFinished; }
  int IsNoLength() const { return m_bNoLength; }
  uint32_t GetContentLength() const { return m_dwContentLength; }
  const CCmString& GetContent() const { return m_strContent; }
  bool HasDecoder() const { return m_pChunkedDecoder != nullptr; }
  void SetUseContentHandler(int aUse) { m_bUseContentHandler = aUse; }
  void SetStreaming(int aStreaming) { m_bStreaming = aStreaming; }
  int GetStreaming() const { return m_bStreaming; }

 private:
  CmResult BodyTooLong() {
    m_bBodyTooLong = 1;
    CM_ERROR_TRACE("CCmHttpParserT::HandleContent, body too long, length=" << m_strContent.size());
    return CM_ERROR_FAILURE;
  }

  static bool IsInterim(int32_t aStatus) { return aStatus >= 100 && aStatus <= 199 && aStatus != 101; }

  CmResult ParseHead(CCmMessageBlock& aBlock) {
    const CCmString text = aBlock.FlattenChained();
    std::size_t pos = 0;
    for (;;) {
      const std::size_t lf = text.find('\n', pos);
      if (lf == CCmString::npos) {
        if (m_strLine.size() + (text.size() - pos) > kMaxHeadLength) {
          CM_ERROR_TRACE("CCmHttpParserT::ParseHead, head line too long, length=" << m_strLine.size() + text.size() - pos);
          return CM_ERROR_FAILURE;
        }
        m_strLine.append(text, pos, CCmString::npos);
        aBlock.AdvanceChainedReadPtr(static_cast<uint32_t>(text.size()));
        return CM_OK;
      }
      m_strLine.append(text, pos, lf - pos);
      if (!m_strLine.empty() && m_strLine.back() == '\r') m_strLine.pop_back();
      const int ok = m_pHead->ParseLine(m_strLine);
      m_strLine.clear();
      pos = lf + 1;
      if (!ok) return CM_ERROR_FAILURE;
      if (!m_pHead->HaveAllHeaders()) continue;
      if (IsInterim(m_pHead->GetStatus())) {
        CM_INFO_TRACE("CCmHttpParserT::ParseHead, interim response skipped, status=" << m_pHead->GetStatus());
        m_pHead->Clear();
        continue;
      }
      aBlock.AdvanceChainedReadPtr(static_cast<uint32_t>(pos));
      m_bNoLength = (!m_pHead->PeekHeader(CCmHttpAtomList::Transfer_Encoding) &&
                     !m_pHead->PeekHeader(CCmHttpAtomList::Content_Length))
                        ? 1
                        : 0;
      return CM_OK;
    }
  }

  static bool IsChunked(const CCmString& aValue) {
    if (aValue.size() != 7) return false;
    for (std::size_t i = 0; i < 7; ++i) {
      char c = aValue[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != "chunked"[i]) return false;
    }
    return true;
  }

  CmResult HandleContent(CCmMessageBlock& aBlock) {
    if (!m_bContentStarted) {
      const int32_t length = m_pHead->GetContentLength();
      m_dwContentLength = static_cast<uint32_t>(length);
      CCmString coding;
      if (m_pHead->GetHeader(CCmHttpAtomList::Transfer_Encoding, coding) && IsChunked(coding)) {
        m_pChunkedDecoder.reset(new (std::nothrow) CCmHttpChunkedDecoder);
        if (!m_pChunkedDecoder) return CM_ERROR_OUT_OF_MEMORY;
        // Only a streamed body is handed on chunk by chunk; any other is
        // read once it has finished, so its chunks may arrive in pieces.
        m_pChunkedDecoder->SetWholeChunks(m_bStreaming);
        m_dwContentLength = kUntilClose;
      } else if (length == -1) {
        m_dwContentLength = m_pHead->GetLengthWithoutContentLength();
        CM_WARNING_TRACE("CCmHttpParserT::HandleContent, no ContentLength and chunked, m_dwContentLength="
                         << m_dwContentLength);
      }
      // A body of known length is collected without regrowing. The length
      // is the server's word: a length past the bound fails at the bound,
      // so it reserves nothing, and a reservation stops at kMaxReserve so
      // that an announcement alone cannot claim the whole bound.
      if (!m_pChunkedDecoder && length > 0 && static_cast<uint32_t>(length) <= m_nMaxBody && !m_bStreaming) {
        const char* before = m_strContent.data();
        m_strContent.reserve(std::min(static_cast<std::size_t>(length), kMaxReserve));
        // Written once, front to back, into memory the process has not
        // touched before: in small pages an 8 MiB body costs about two
        // thousand faults.
        if (m_strContent.data() != before) platform::advise_huge_pages(m_strContent.data(), m_strContent.capacity());
      }
      m_bContentStarted = 1;
    }
    for (CCmMessageBlock* mb = &aBlock; mb; mb = mb->GetNext()) {
      const uint32_t available = mb->GetTopLevelLength();
      // A streamed answer without chunks (CONNECT) takes no body, also when
      // nothing follows its head in this block.
      if (!m_pChunkedDecoder && m_bStreaming && m_pHead->GetStatus() != 401 && m_pHead->GetStatus() != 407) {
        m_qwContentRead = m_dwContentLength;
        break;
      }
      if (available == 0) continue;
      if (m_pChunkedDecoder) {
        int taken = 0;
        if (!m_pChunkedDecoder->HandleChunkedContent(mb->GetTopLevelReadPtr(), static_cast<int>(available),
                                                     m_strContent, taken)) {
          return CM_ERROR_FAILURE;
        }
        mb->AdvanceTopLevelReadPtr(static_cast<uint32_t>(taken));
        if (m_strContent.size() > m_nMaxBody) return BodyTooLong();
        if (m_pChunkedDecoder->IsFinished()) break;
        continue;
      }
      const uint64_t before = m_qwContentRead;
      m_qwContentRead += available;
      if (m_qwContentRead <= m_dwContentLength) {
        if (m_strContent.size() + available > m_nMaxBody) return BodyTooLong();
        m_strContent.append(mb->GetTopLevelReadPtr(), available);
        mb->AdvanceTopLevelReadPtr(available);
        continue;
      }
      const int persistent = m_pHead->IsPersistent();
      CM_WARNING_TRACE("CCmHttpParserT::HandleContent, m_dwContentRead=" << m_qwContentRead << " > m_dwContentLength="
                                                                         << m_dwContentLength
                                                                         << " bIsPersistent=" << persistent);
      const uint32_t take = persistent ? static_cast<uint32_t>(m_dwContentLength - before) : available;
      if (m_strContent.size() + take > m_nMaxBody) return BodyTooLong();
      m_strContent.append(mb->GetTopLevelReadPtr(), take);
      mb->AdvanceTopLevelReadPtr(take);
      m_qwContentRead = m_dwContentLength;
      break;
    }
    const bool lastChunkSeen = m_pChunkedDecoder && m_pChunkedDecoder->IsFinished();
    if (m_bStreaming && lastChunkSeen) {
      m_bFinished = 1;
      return CM_ERROR_HTTP_STREAM_END;
    }
    if (m_qwContentRead != m_dwContentLength) {
      if (lastChunkSeen) {
        m_bFinished = 1;
        return CM_OK;
      }
      if (m_bStreaming && m_pChunkedDecoder && !m_strContent.empty()) return CM_OK;
      return CM_ERROR_PARTIAL_DATA;
    }
    m_bFinished = 1;
    return CM_OK;
  }

  Head* m_pHead;
  CCmString m_strLine;
  std::unique_ptr<CCmHttpChunkedDecoder> m_pChunkedDecoder;
  int m_bContentStarted;
  int m_bFinished;
  CCmString m_strContent;
  uint32_t m_dwContentLength;
  uint64_t m_qwContentRead;  // wide, so a body that ends with the connection never wraps
  int m_bNoLength;
  int m_bUseContentHandler;
  int m_bStreaming;
  std::size_t m_nMaxBody = kMaxBodyLength;
  int m_bBodyTooLong = 0;
};

#endif  // COMMKIT_HTTP_CM_HTTP_HEAD_PARSER_H_
