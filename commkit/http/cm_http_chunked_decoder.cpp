/*
 * Decodes a chunked HTTP body that arrives in pieces cut at arbitrary places. HandleChunkedContent
 * runs a state machine over each piece: a size line, the chunk's data with its line end, then
 * again a size line, until a chunk of size 0 leads to the trailers and the end. TakeLine gathers
 * lines for the size and trailer states, and HandleSizeLine picks the state that follows. The
 * members carry a cut line, a cut chunk and the position between calls, so pieces must be passed
 * in order.
 */
#include "commkit/http/cm_http_chunked_decoder.h"

#include <cstring>
#include <string_view>

#include "commkit/core/kvotrace.h"

namespace {
// The pending buffer's first reservation: typical chunks then need no
// further growth.
constexpr std::size_t kPendingReserve = 16200;
}  // namespace

CCmHttpChunkedDecoder::CCmHttpChunkedDecoder()
    : m_nState(kSizeLine), m_nChunkRemaining(0), m_bCRSeen(0), m_nTrailerLength(0), m_bWholeChunks(1) {
  m_strLine.reserve(2024);
}

CCmHttpChunkedDecoder::~CCmHttpChunkedDecoder() = default;

// Moves the bytes of one line from aBuf[aPos, aLen) into the line buffer.
// kLineDone when its line feed was reached (the line buffer then holds the
// line without its end, leading blanks removed).
CCmHttpChunkedDecoder::LineResult CCmHttpChunkedDecoder::TakeLine(const char* aBuf, std::size_t aLen,
                                                                   std::size_t& aPos) {
  const std::string_view pending(aBuf + aPos, aLen - aPos);
  const std::size_t lf = pending.find('\n');
  const std::string_view part = pending.substr(0, lf == std::string_view::npos ? pending.size() : lf);
  // Counts what earlier calls left in the line buffer and is tested before appending, so a peer
  // that never sends a line feed cannot make the buffer grow past the limit.
  if (m_strLine.size() + part.size() > kMaxLineLength) {
    CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent, line too long, length="
                     << m_strLine.size() + part.size());
    return kLineBad;
  }
  m_strLine.append(part);
  aPos += part.size();
  // The whole rest of aBuf has been taken and aPos equals aLen, which ends the caller's loop. The
  // partial line waits in m_strLine.
  if (lf == std::string_view::npos) return kLineMore;
  ++aPos;  // the line feed
  // The CR is removed from the joined line and not from the new part, since the CR may have come
  // with an earlier call than its line feed.
  if (!m_strLine.empty() && m_strLine.back() == '\r') m_strLine.pop_back();
  // The view needs its explicit length of 2; taken as a C string it would end before the NUL and
  // search for CR only.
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
    // An optional 0x prefix is skipped: "0x1F" starts its digits at index 2 and gives 31. A bare
    // "0x" leaves no digits and is refused below.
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
      // Testing after each digit stops at the first value over the limit. The digit count also
      // bounds a long run of leading zeros, which would never raise the value.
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
  // TakeLine appends to this buffer, so it must be empty before the next line is read.
  m_strLine.clear();
  m_bCRSeen = 0;
  m_nChunkRemaining = size;
  // A size of 0 marks the last chunk, which has no data and no line end of its own, so trailers
  // follow directly.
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
  const std::size_t len = static_cast<std::size_t>(aLen);
  CM_TRACE_EX(0, "CCmHttpChunkedDecoder::HandleChunkedContent, len: " << m_strPending.size() + len);

  // Decoded straight from aBuf; only a line or (whole-chunk mode) a chunk
  // cut by the end of aBuf is kept for the next call.
  std::size_t pos = 0;
  // The loop stops as soon as the body is finished, so pos then marks the first byte that is not
  // part of it.
  while (pos < len && m_nState != kFinished) {
    switch (m_nState) {
      case kSizeLine: {
        const LineResult line = TakeLine(aBuf, len, pos);
        if (line == kLineBad) return 0;
        if (line == kLineMore) break;
        if (!HandleSizeLine()) return 0;
        break;
      }
      case kData: {
        const std::size_t available = len - pos;
        if (m_nChunkRemaining > 0) {
          if (!m_bWholeChunks) {
            const std::size_t take = available < m_nChunkRemaining ? available : m_nChunkRemaining;
            aBody.append(aBuf + pos, take);
            pos += take;
            m_nChunkRemaining -= static_cast<uint32_t>(take);
            break;
          }
          // In this mode m_nChunkRemaining keeps the full chunk size while the pending buffer
          // grows. For a chunk of 10 bytes of which 4 have come, need is 6.
          const std::size_t need = m_nChunkRemaining - m_strPending.size();
          if (available < need) {
            if (m_strPending.capacity() < kPendingReserve) m_strPending.reserve(kPendingReserve);
            m_strPending.append(aBuf + pos, available);
            pos = len;
            break;
          }
          // A chunk that lies wholly in aBuf goes straight to the body without passing through the
          // pending buffer.
          if (m_strPending.empty()) {
            aBody.append(aBuf + pos, need);
          } else {
            m_strPending.append(aBuf + pos, need);
            aBody.append(m_strPending);
            m_strPending.clear();
          }
          pos += need;
          m_nChunkRemaining = 0;
          break;
        }
        // With no data left, this state waits for the chunk's CR and LF. They are taken in
        // separate rounds, with m_bCRSeen as the memory between them, because a piece may end
        // between the two.
        if (!m_bCRSeen) {
          if (aBuf[pos] != '\r') {
            CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent,*aBuf != '\\r', length=" << available);
            return 0;
          }
          ++pos;
          m_bCRSeen = 1;
          break;
        }
        if (aBuf[pos] != '\n') {
          CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent,*aBuf != '\\n', length=" << available);
          return 0;
        }
        ++pos;
        m_bCRSeen = 0;
        m_nState = kSizeLine;
        break;
      }
      case kTrailer: {
        const LineResult line = TakeLine(aBuf, len, pos);
        if (line == kLineBad) return 0;
        if (line == kLineMore) break;
        if (m_strLine.empty()) {
          m_nState = kFinished;
          break;
        }
        // The sum runs over all trailer lines, with 2 added to each for its line end, so many
        // short lines hit the limit just as one long line does.
        m_nTrailerLength += m_strLine.size() + 2;
        if (m_nTrailerLength > kMaxTrailerLength) {
          CM_WARNING_TRACE("CCmHttpChunkedDecoder::HandleChunkedContent, trailers too long, length="
                           << m_nTrailerLength);
          return 0;
        }
        // Passed as a C string, which loses nothing because TakeLine refuses lines that contain a
        // NUL.
        m_Trailers.ParseHeaderLine(m_strLine.c_str());
        m_strLine.clear();
        break;
      }
      default:
        break;
    }
  }

  // Bytes behind the body belong to whatever follows it.
  aTaken = m_nState == kFinished ? static_cast<int>(pos) : aLen;
  return 1;
}
