// HTTP/1.x heads: the first line and the header lines of one message.
//
// CCmHttpHeaderArray holds the ordered header list and the line parser;
// CCmHttpRequestHead adds the request line, CCmHttpResponseHead the status
// line. Names and methods are atoms (cm_http_util_classes.h), compared by
// pointer. A head is filled either line by line through ParseLine (first
// line, header lines, then the empty line) or through its setters; repeated
// headers are merged into the first entry of their name.
//
// Received heads are held to bounds: ParseLine refuses (result 0) a head
// longer than kMaxHeadLength, a line holding NUL or a carriage return, a
// line led by a space or tab (obsolete folding, which would otherwise let a
// peer hide a framing header), and a Content-Length that is not a plain
// decimal number in range or that contradicts an earlier one. Values given
// to SetHeader that hold CR, LF or NUL are refused, so no flattened head can
// carry a line of the caller's making.
//
// Thread safety: none; a head belongs to the channel that owns it.
#ifndef COMMKIT_HTTP_CM_HTTP_HEAD_H_
#define COMMKIT_HTTP_CM_HTTP_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_util_classes.h"

// The protocol version of a head; 0 when not set.
enum CCmHttpVersion : int32_t {
  CM_HTTP_VERSION_UNSET = 0,
  CM_HTTP_VERSION_1_0 = 10,
  CM_HTTP_VERSION_1_1 = 11,
};

class CM_EXPORT CCmHttpHeaderArray {
 public:
  // The line end of flattened heads.
  static const char* const s_szHttpHeaderNewLine;
  // The most bytes (line ends counted) ParseLine takes for one head.
  static constexpr std::size_t kMaxHeadLength = 64 * 1024;

  struct CEntry {
    CCmHttpAtom m_atom;
    CCmString m_strValue;
  };

  CCmHttpHeaderArray();
  CCmHttpHeaderArray(const CCmHttpHeaderArray&) = default;
  CCmHttpHeaderArray& operator=(const CCmHttpHeaderArray&) = default;
  virtual ~CCmHttpHeaderArray();

  // Empties the entries and the flags; 1.
  virtual int Clear();

  // One received line without its line end. 1 on success (also for ignored
  // header lines and for lines after the head's end), 0 on a fatal error.
  int ParseLine(const CCmString& aLine);
  // Parses and stores one header line. The out-parameters may be null; for
  // a line that has a name they receive the atom and the raw value text.
  // 0 when the line is refused (see the file comment), else 1.
  int ParseHeaderLine(const char* aLine, CCmHttpAtom* aAtom = nullptr, CCmString* aValue = nullptr);

  // Sets, merges (bMerge non-zero) or, for an empty value without bMerge,
  // removes a header. 1; 0 when the value holds CR, LF or NUL (nothing
  // changes).
  int SetHeader(const CCmHttpAtom& aHeader, const CCmString& aValue, int bMerge = 0);
  int GetHeader(const CCmHttpAtom& aHeader, CCmString& aValue) const;
  int PeekHeader(const CCmHttpAtom& aHeader) const;
  int IsHaveHeader(const CCmHttpAtom& aHeader);
  int CanAppendToHeader(const CCmHttpAtom& aHeader) const;
  // The number in the first Content-Length entry, or -1 without one.
  int32_t GetContentLength();

  int HaveAllHeaders() const { return m_bHaveAllHeaders; }
  const std::vector<CEntry>& GetEntries() const { return m_Headers; }

 protected:
  // The first line; a plain header list (trailers) has none and refuses it.
  virtual int ParseFirstLine_t(const char* aLine);
  void Flatten(CCmString& aBuf) const;
  int LookupEntry(const CCmHttpAtom& aHeader, CCmString& aBuf);
  const CEntry* LookupEntry(const CCmHttpAtom& aHeader) const;

  int m_bHaveAllHeaders;
  int m_bHaveFirstLine;
  int m_nCookieCount;
  std::size_t m_nParsedLength;
  std::vector<CEntry> m_Headers;
};

class CM_EXPORT CCmHttpRequestHead : public CCmHttpHeaderArray {
 public:
  CCmHttpRequestHead();
  ~CCmHttpRequestHead() override;

  int Clear() override;
  // Request line, header lines; no empty line at the end.
  CCmString Flatten() const;
  int IsPersistent() const;

  CCmHttpAtom GetMethod() const { return m_Method; }
  // 1; 0 (nothing changes) for a method whose text holds CR or LF.
  int SetMethod(const CCmHttpAtom& aMethod);
  CCmString GetRequestURI() const { return m_strRequestURI; }
  void SetRequestURI(const CCmString& aURI) { m_strRequestURI = aURI; }
  CCmHttpVersion GetVersion() const { return m_Version; }
  void SetVersion(CCmHttpVersion aVersion) { m_Version = aVersion; }
  uint32_t GetLengthWithoutContentLength() const { return 0; }
  int32_t GetStatus() const { return 0; }

 protected:
  int ParseFirstLine_t(const char* aLine) override;

 private:
  CCmHttpAtom m_Method;
  CCmHttpVersion m_Version;
  CCmString m_strRequestURI;
};

class CM_EXPORT CCmHttpResponseHead : public CCmHttpHeaderArray {
 public:
  CCmHttpResponseHead();
  ~CCmHttpResponseHead() override;

  int Clear() override;
  // Status line, header lines; no empty line at the end.
  CCmString Flatten() const;
  int IsPersistent() const;
  // 0 for 204, 205 and 304, else the header's number (-1 without one).
  int32_t GetContentLength();
  int GetCookie(CCmString& aCookie);

  int32_t GetStatus() const { return m_nStatus; }
  void SetStatus(int32_t aStatus) { m_nStatus = aStatus; }
  CCmString GetStatusText() const { return m_strStatusText; }
  void SetStatusText(const CCmString& aText) { m_strStatusText = aText; }
  CCmHttpVersion GetVerion() const { return m_Version; }
  void SetVerion(CCmHttpVersion aVersion) { m_Version = aVersion; }
  // The body runs until the connection closes.
  uint32_t GetLengthWithoutContentLength() const { return 0xFFFFFFFFu; }

 protected:
  int ParseFirstLine_t(const char* aLine) override;

 private:
  CCmHttpVersion m_Version;
  int32_t m_nStatus;
  CCmString m_strStatusText;
  CCmString m_strCookie;
};

#endif  // COMMKIT_HTTP_CM_HTTP_HEAD_H_
