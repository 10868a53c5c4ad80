#include "commkit/http/cm_http_chunked_decoder.h"

#include <cstring>
#include <string_view>

#include "commkit/core/kvotrace.h"

CCmHttpChunkedDecoder::CCmHttpChunkedDecoder()
    : m_nState(kSizeLine), m_nChunkRemaining(0), m_bCRSeen(0), m_nTrailerLength(0), m_nPendingPos(0) {
  m_strLine.reserve(2024);
  m_strPending.reserve(16200);
}

CCmHttpChunkedDecoder::~CCmHttpChunkedDecoder() = default;

// Moves the bytes of one line from the pending buffer into the line buffer.
// kLineDone when its line feed was reached (the line buffer then holds the
// line without its end, leading blanks removed).
CCmHttpChunkedDecoder::LineResult CCmHttpChunkedDecoder::TakeLine() {
  const std::string_view pending = std::string_view(m_strPending).substr(m_nPendingPos);
  const std::size_t lf = pending.find('\n');
  const std::string_view part = pending.substr(0, lf == std::string_view::npos ? pending.size() : lf);
  if (m_strLine.size() + part.size() > kMaxLineLength) {
    CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent, line too long, length="
                     << m_strLine.size() + part.size());
    return kLineBad;
  }
  m_strLine.append(part);
  m_nPendingPos += part.size();
  if (lf == std::string_view::npos) return kLineMore;
  ++m_nPendingPos;  // the line feed
  if (!m_strLine.empty() && m_strLine.back() == '\r') m_strLine.pop_back();
  if (m_strLine.find_first_of(std::string_view("\r\0", 2)) != CCmString::npos) {
    CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent, bare CR or NUL in a line");
    return kLineBad;
  }
  const std::size_t first = m_strLine.find_first_not_of(" \t");
  m_strLine.erase(0, first == CCmString::npos ? m_strLine.size() : first);
  return kLineDone;
}

int CCmHttpChunkedDecoder::HandleSizeLine() {
  std::string_view line(m_strLine);
  line = line.substr(0, line.find(';'));  // chunk extensions are ignored
  uint32_t size = 0;
  if (!line.empty()) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) i += 2;
    const std::size_t digitsStart = i;
    uint64_t value = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        break;
      }
      value = value * 16 + static_cast<uint64_t>(digit);
      if (value > kMaxChunkSize || i - digitsStart >= kMaxSizeDigits) {
        CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent, chunk too large. str=" << m_strLine);
        return 0;
      }
    }
    if (i == digitsStart) {
      CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent, sscanf() failed! str=" << m_strLine);
      return 0;
    }
    size = static_cast<uint32_t>(value);
  }
  m_strLine.clear();
  m_bCRSeen = 0;
  m_nChunkRemaining = size;
  m_nState = size == 0 ? kTrailer : kData;
  return 1;
}

int CCmHttpChunkedDecoder::HandleChunkedContent(const char* aBuf, int aLen, CCmString& aBody, int& aTaken) {
  CM_ASSERTE_RETURN(aBuf, 0);
  CM_ASSERTE_RETURN(aLen >= 0, 0);
  if (m_nState == kFinished) {
    aTaken = 0;
    return 1;
  }
  // Drop what earlier calls decoded before adding more.
  if (m_nPendingPos) {
    m_strPending.erase(0, m_nPendingPos);
    m_nPendingPos = 0;
  }
  m_strPending.append(aBuf, static_cast<std::size_t>(aLen));
  CM_TRACE_EX(0, "CCmHttpChunkedDecoder::HandleChunkedContent, len: " << m_strPending.size());

  bool waiting = false;
  while (!waiting && m_nPendingPos < m_strPending.size() && m_nState != kFinished) {
    switch (m_nState) {
      case kSizeLine: {
        const LineResult line = TakeLine();
        if (line == kLineBad) return 0;
        if (line == kLineMore) {
          waiting = true;
          break;
        }
        if (!HandleSizeLine()) return 0;
        break;
      }
      case kData: {
        const std::size_t available = m_strPending.size() - m_nPendingPos;
        if (m_nChunkRemaining > 0) {
          // A chunk is copied once, whole, when its last byte has arrived.
          if (available < m_nChunkRemaining) {
            waiting = true;
            break;
          }
          aBody.append(m_strPending, m_nPendingPos, m_nChunkRemaining);
          m_nPendingPos += m_nChunkRemaining;
          m_nChunkRemaining = 0;
          break;
        }
        if (!m_bCRSeen) {
          if (m_strPending[m_nPendingPos] != '\r') {
            CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent,*aBuf != '\\r', length=" << available);
            return 0;
          }
          ++m_nPendingPos;
          m_bCRSeen = 1;
          break;
        }
        if (m_strPending[m_nPendingPos] != '\n') {
          CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent,*aBuf != '\\n', length=" << available);
          return 0;
        }
        ++m_nPendingPos;
        m_bCRSeen = 0;
        m_nState = kSizeLine;
        break;
      }
      case kTrailer: {
        const LineResult line = TakeLine();
        if (line == kLineBad) return 0;
        if (line == kLineMore) {
          waiting = true;
          break;
        }
        if (m_strLine.empty()) {
          m_nState = kFinished;
          break;
        }
        m_nTrailerLength += m_strLine.size() + 2;
        if (m_nTrailerLength > kMaxTrailerLength) {
          CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent, trailers too long, length="
                           << m_nTrailerLength);
          return 0;
        }
        m_Trailers.ParseHeaderLine(m_strLine.c_str());
        m_strLine.clear();
        break;
      }
      default:
        break;
    }
  }

  aTaken = aLen;
  if (m_nState == kFinished) {
    // Bytes behind the body belong to whatever follows it; they all came
    // with this call, since the line feed that ends the body did.
    const std::size_t behind = m_strPending.size() - m_nPendingPos;
    aTaken = aLen - static_cast<int>(behind);
    m_strPending.clear();
    m_nPendingPos = 0;
  }
  return 1;
}
