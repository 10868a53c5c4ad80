// Decodes a body sent with the chunked transfer coding back into the plain
// body. The message parser makes one decoder per message and feeds it the
// body's bytes in pieces cut anywhere; the decoder keeps what it cannot
// decode yet.
//
// Bounds: a chunk may hold at most kMaxChunkSize bytes, a size or trailer
// line at most kMaxLineLength bytes, the trailers together at most
// kMaxTrailerLength. A size with a sign, without hex digits, with more than
// kMaxSizeDigits digits or past the bound, a bare CR or NUL in a line, and
// data not followed by CR LF fail the body. Bytes behind the end of the body are not taken: the out-count of
// the call that finishes the body stops at its last byte, so the caller
// can hand the rest on as the start of what follows.
//
// Chunk data is copied once, straight from the caller's buffer. By default
// a chunk reaches the body only whole (a chunk cut across calls waits in the
// pending buffer), which is what a caller that hands the body on chunk by
// chunk needs; SetWholeChunks(0) appends each piece as it comes, for a
// caller that only reads the body once it has finished.
//
// Thread safety: none; owned by the parser that made it.
#ifndef COMMKIT_HTTP_CM_HTTP_CHUNKED_DECODER_H_
#define COMMKIT_HTTP_CM_HTTP_CHUNKED_DECODER_H_

#include <cstddef>
#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_head.h"

class CM_EXPORT CCmHttpChunkedDecoder {
 public:
  static constexpr uint32_t kMaxChunkSize = 16u * 1024 * 1024;
  static constexpr std::size_t kMaxSizeDigits = 16;
  static constexpr std::size_t kMaxLineLength = 4096;
  static constexpr std::size_t kMaxTrailerLength = 64 * 1024;

  CCmHttpChunkedDecoder();
  ~CCmHttpChunkedDecoder();

  // Decodes what it can of aBuf[0, aLen) into aBody (appended). 1 when the
  // data was accepted, 0 on a malformed body. aTaken is aLen, except on the
  // call that finishes the body: there it counts only the bytes up to the
  // body's end.
  int HandleChunkedContent(const char* aBuf, int aLen, CCmString& aBody, int& aTaken);
  int IsFinished() const { return m_nState == kFinished ? 1 : 0; }
  // Before the first call only.
  void SetWholeChunks(int aWhole) { m_bWholeChunks = aWhole; }

  CCmHttpChunkedDecoder(const CCmHttpChunkedDecoder&) = delete;
  CCmHttpChunkedDecoder& operator=(const CCmHttpChunkedDecoder&) = delete;

 private:
  enum State { kSizeLine = 0, kData = 1, kTrailer = 2, kFinished = 4 };
  enum LineResult { kLineMore, kLineDone, kLineBad };

  LineResult TakeLine(const char* aBuf, std::size_t aLen, std::size_t& aPos);
  int HandleSizeLine();

  int m_nState;
  CCmString m_strLine;
  uint32_t m_nChunkRemaining;
  int m_bCRSeen;
  std::size_t m_nTrailerLength;
  CCmHttpHeaderArray m_Trailers;
  // Whole-chunk mode: the received part of a chunk cut across calls.
  CCmString m_strPending;
  int m_bWholeChunks;
};

#endif  // COMMKIT_HTTP_CM_HTTP_CHUNKED_DECODER_H_
