/*
 * Parses, stores and writes back the first line and headers of HTTP/1.x messages. ParseLine drives
 * a received head: it checks each line, gives the first to the virtual ParseFirstLine_t, the later
 * ones to ParseHeaderLine, and closes the head at the empty line. ParseHeaderLine turns a name
 * into an atom and stores through SetHeader, the one place that adds, merges or removes entries,
 * so a name has at most one entry. The request and response heads add their own first line, and
 * their Flatten writes that line before the shared list.
 */
#include "commkit/http/cm_http_head.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "commkit/core/kvotrace.h"

namespace {

// The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
// would end before it.
bool IsLineUnsafe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Strips spaces only, at both ends; tabs stay. For " a b " first is 1 and last is 3, so three
// characters, "a b", are kept. Text of nothing but spaces becomes empty, which SetHeader treats as
// no value.
CCmString TrimHeaderSpaces(const CCmString& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == CCmString::npos) return CCmString();
  const std::size_t last = text.find_last_not_of(' ');
  return CCmString(text.substr(first, last - first + 1));
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char ca = a[i], cb = b[i];
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca + 32);
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb + 32);
    if (ca != cb) return false;
  }
  return true;
}

// Decimal conversion in the manner of atol: blanks skipped, an optional
// sign, digits up to the first other character, 0 without digits. Values
// past the 32-bit range saturate instead of overflowing.
int32_t ToInt32(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Checked after every digit, so value stays far below the 64-bit limit. "2147483648" gives
    // 2147483647, and with a minus sign the extra 1 gives -2147483648, the lowest 32-bit value.
    if (value > std::numeric_limits<int32_t>::max()) {
      value = std::numeric_limits<int32_t>::max() + int64_t{negative ? 1 : 0};
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// A received Content-Length must be a plain decimal number that fits.
bool IsValidContentLength(const CCmString& value) {
  // Signs, blanks and an empty value are all refused, so the caller trims first. "2147483647"
  // passes and "2147483648" does not, which means ToInt32 never has to saturate a value that came
  // through here.
  if (value.empty()) return false;
  int64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    if (number > std::numeric_limits<int32_t>::max()) return false;
  }
  return true;
}

}  // namespace

const char* const CCmHttpHeaderArray::s_szHttpHeaderNewLine = "\r\n";

// --- CCmHttpHeaderArray --------------------------------------------------

CCmHttpHeaderArray::CCmHttpHeaderArray() { CCmHttpHeaderArray::Clear(); }

CCmHttpHeaderArray::~CCmHttpHeaderArray() = default;

// The constructor relies on this to give the plain integer fields their first values, so a new
// field of that kind has to be set here too. The -1 means that cookies have not been counted yet.
int CCmHttpHeaderArray::Clear() {
  m_Headers.clear();
  m_bHaveAllHeaders = 0;
  m_bHaveFirstLine = 0;
  m_nCookieCount = -1;
  m_nParsedLength = 0;
  return 1;
}

// Always refuses, so ParseLine cannot get past the first line on a plain header list.
// ParseHeaderLine does not look at the first-line flag and can fill such a list directly.
int CCmHttpHeaderArray::ParseFirstLine_t(const char* aLine) {
  CM_ERROR_TRACE("CCmHttpHeaderArray::ParseFirstLine_t, no first line expected. aLine=" << aLine);
  return 0;
}

// The order of the checks matters: length and forbidden bytes come first, so they hold for the
// first line, the headers and the empty line alike.
int CCmHttpHeaderArray::ParseLine(const CCmString& aLine) {
  if (m_bHaveAllHeaders) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: !m_bHaveAllHeaders");
    return 1;
  }
  // The 2 stands for the CR LF the caller cut off. A single line of 65534 bytes therefore just
  // reaches the bound of 65536 and is still taken.
  m_nParsedLength += aLine.size() + 2;
  if (m_nParsedLength > kMaxHeadLength) {
    CM_ERROR_TRACE("CCmHttpHeaderArray::ParseLine, head too long, length=" << m_nParsedLength);
    return 0;
  }
  // The line end was cut off by the caller: a CR left inside is a bare one.
  if (IsLineUnsafe(aLine)) {
    CM_ERROR_TRACE("CCmHttpHeaderArray::ParseLine, line holds CR, LF or NUL, length=" << aLine.size());
    return 0;
  }
  if (aLine.empty()) {
    // An empty line ends the head only after a first line was accepted; before that it fails the
    // message.
    if (!m_bHaveFirstLine) {
      CM_ERROR_TRACE("CCmHttpHeaderArray::ParseLine, no first line!");
      return 0;
    }
    m_bHaveAllHeaders = 1;
    return 1;
  }
  if (!m_bHaveFirstLine) {
    const int result = ParseFirstLine_t(aLine.c_str());
    // The flag is set only on success, so after a refusal the next line would again be read as a
    // first line.
    if (result) m_bHaveFirstLine = 1;
    return result;
  }
  // A folded line would otherwise be read as a header of its own, and a
  // folded Transfer-Encoding or Content-Length would reframe the message.
  if (aLine[0] == ' ' || aLine[0] == '\t') {
    CM_ERROR_TRACE("CCmHttpHeaderArray::ParseLine, folded header line refused. aLine=" << aLine);
    return 0;
  }
  return ParseHeaderLine(aLine.c_str());
}

// Expects text ending in NUL. The separators are tried in turn over the whole line, so a colon
// anywhere wins over an earlier space: "A b: c" has the name "A b", while "A b=c" splits at the
// space. A line without a separator, or starting with one, is ignored with result 1.
int CCmHttpHeaderArray::ParseHeaderLine(const char* aLine, CCmHttpAtom* aAtom, CCmString* aValue) {
  CM_ASSERTE_RETURN(aLine, 0);
  const std::string_view line(aLine);
  std::size_t sep = line.find(':');
  if (sep == std::string_view::npos) sep = line.find(' ');
  if (sep == std::string_view::npos) sep = line.find('\t');
  if (sep == std::string_view::npos) sep = line.find('=');
  if (sep == std::string_view::npos || sep == 0) return 1;

  const CCmString name(line.substr(0, sep));
  const CCmString rawValue(line.substr(sep + 1));
  CCmHttpAtom atom;
  CCmHttpAtomList* atoms = CCmHttpAtomList::Instance();
  const bool blankName = TrimHeaderSpaces(name).empty();
  if (atoms && !blankName) {
    atom = atoms->ResolveReceivedAtom(name);
    if (!atom.get()) return 1;  // refused or past the table's bound: skipped (traced there)
  } else if (blankName) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: !strValue.empty()");
  }
  // Filled before the Content-Length checks, so the caller gets the atom and the untrimmed value
  // even when the line is then refused with 0.
  if (aAtom) *aAtom = atom;
  if (aValue) *aValue = rawValue;

  if (atom == CCmHttpAtomList::Content_Length) {
    const CCmString value = TrimHeaderSpaces(rawValue);
    if (!IsValidContentLength(value)) {
      CM_ERROR_TRACE("CCmHttpHeaderArray::ParseHeaderLine, malformed Content-Length. value=" << value);
      return 0;
    }
    // Two different lengths would leave the end of the body ambiguous. The comparison is on the
    // text, so "5" followed by "05" counts as a conflict, while an exact repeat passes and just
    // replaces the entry.
    const CEntry* existing = LookupEntry(atom);
    if (existing && existing->m_strValue != value) {
      CM_ERROR_TRACE("CCmHttpHeaderArray::ParseHeaderLine, conflicting Content-Length. first="
                     << existing->m_strValue << " second=" << value);
      return 0;
    }
  }
  return SetHeader(atom, rawValue, 1);
}

// The value is checked before anything is touched, so a refusal leaves the list as it was. A
// replaced or merged header keeps its place in the order; a new one goes to the end.
int CCmHttpHeaderArray::SetHeader(const CCmHttpAtom& aHeader, const CCmString& aValue, int bMerge) {
  if (IsLineUnsafe(aValue)) {
    CM_ERROR_TRACE("CCmHttpHeaderArray::SetHeader, value holds CR, LF or NUL. header=" << aHeader.get());
    return 0;
  }
  const CCmString value = TrimHeaderSpaces(aValue);
  CEntry* entry = nullptr;
  std::size_t index = 0;
  for (; index < m_Headers.size(); ++index) {
    if (m_Headers[index].m_atom == aHeader) {
      entry = &m_Headers[index];
      break;
    }
  }
  // An empty value removes the entry only when not merging. A received header with a blank value
  // thus cannot wipe out an earlier one of the same name.
  if (value.empty()) {
    if (!bMerge && entry) m_Headers.erase(m_Headers.begin() + static_cast<std::ptrdiff_t>(index));
    return 1;
  }
  if (!entry) {
    m_Headers.push_back(CEntry{aHeader, value});
    return 1;
  }
  // With merging on, "a" then "b" becomes "a, b". For a header that CanAppendToHeader rules out,
  // the later value replaces the earlier one.
  if (bMerge && CanAppendToHeader(aHeader)) {
    // Cookies "x=1" and "y=2" are stored as "x=1\nCookie: y=2". Such a joined value holds an LF,
    // so SetHeader would refuse it if it were passed back in.
    if (aHeader == CCmHttpAtomList::Set_Cookie) {
      entry->m_strValue += "\nCookie: ";
    } else if (aHeader == CCmHttpAtomList::WWW_Authenticate || aHeader == CCmHttpAtomList::Proxy_Authenticate) {
      entry->m_strValue += "\n";
    } else {
      entry->m_strValue += ", ";
    }
    entry->m_strValue += value;
  } else {
    entry->m_strValue = value;
  }
  return 1;
}

int CCmHttpHeaderArray::GetHeader(const CCmHttpAtom& aHeader, CCmString& aValue) const {
  const CEntry* entry = LookupEntry(aHeader);
  if (!entry) return 0;
  aValue = entry->m_strValue;
  return 1;
}

int CCmHttpHeaderArray::PeekHeader(const CCmHttpAtom& aHeader) const { return LookupEntry(aHeader) ? 1 : 0; }

int CCmHttpHeaderArray::IsHaveHeader(const CCmHttpAtom& aHeader) {
  const bool cookie = aHeader == CCmHttpAtomList::Cookie || aHeader == CCmHttpAtomList::Set_Cookie;
  if (cookie && m_nCookieCount >= 0) return m_nCookieCount;
  int count = 0;
  for (const CEntry& entry : m_Headers) {
    if (entry.m_atom == aHeader) ++count;
  }
  if (cookie) m_nCookieCount = count;
  return count;
}

// Lists headers that carry a single value, where joining two with a comma would give a meaningless
// one. Any header not in the table may be merged.
int CCmHttpHeaderArray::CanAppendToHeader(const CCmHttpAtom& aHeader) const {
  using L = CCmHttpAtomList;
  // Holds addresses rather than copies, so each atom is read at the time of the call, not when the
  // table is built.
  static const CCmHttpAtom* const kNeverMerged[] = {
      &L::Accept_Charset, &L::Content_Type,        &L::Content_Length,     &L::User_Agent, &L::Referer,
      &L::Host,           &L::Authorization,       &L::Proxy_Authorization, &L::If_Modified_Since,
      &L::If_Unmodified_Since, &L::From,           &L::Location,           &L::Max_Forwards,
  };
  for (const CCmHttpAtom* atom : kNeverMerged) {
    if (*atom == aHeader) return 0;
  }
  return 1;
}

// Received values were validated by ParseHeaderLine, but one set through SetHeader was not;
// ToInt32 then reads its leading digits, so "12x" gives 12.
int32_t CCmHttpHeaderArray::GetContentLength() {
  const CEntry* entry = LookupEntry(CCmHttpAtomList::Content_Length);
  if (!entry) return -1;
  return ToInt32(entry->m_strValue.c_str());
}

// Appends to aBuf without clearing it, because the derived heads have already written their first
// line there.
void CCmHttpHeaderArray::Flatten(CCmString& aBuf) const {
  for (const CEntry& entry : m_Headers) {
    if (!entry.m_atom.get()) {
      CM_WARNING_TRACE("CCmHttpHeaderArray::Flatten, lpcstrHeader point to NULL!");
    } else {
      aBuf += entry.m_atom.get();
    }
    aBuf += ": ";
    aBuf += entry.m_strValue;
    aBuf += s_szHttpHeaderNewLine;
  }
}

// Appends the values to aBuf, with "; " between entries, and leaves it alone when nothing matches.
int CCmHttpHeaderArray::LookupEntry(const CCmHttpAtom& aHeader, CCmString& aBuf) {
  int found = 0;
  for (const CEntry& entry : m_Headers) {
    if (!(entry.m_atom == aHeader)) continue;
    if (found) aBuf += "; ";
    aBuf += entry.m_strValue;
    found = 1;
  }
  return found;
}

// The pointer leads into m_Headers, so use it before the next SetHeader or Clear, either of which
// can move or destroy the entry.
const CCmHttpHeaderArray::CEntry* CCmHttpHeaderArray::LookupEntry(const CCmHttpAtom& aHeader) const {
  for (const CEntry& entry : m_Headers) {
    if (entry.m_atom == aHeader) return &entry;
  }
  return nullptr;
}

// --- CCmHttpRequestHead --------------------------------------------------

CCmHttpRequestHead::CCmHttpRequestHead() { CCmHttpRequestHead::Clear(); }

CCmHttpRequestHead::~CCmHttpRequestHead() = default;

int CCmHttpRequestHead::Clear() {
  CCmHttpHeaderArray::Clear();
  m_Method = CCmHttpAtom();
  m_Version = CM_HTTP_VERSION_UNSET;
  m_strRequestURI.clear();
  return 1;
}

// The text check keeps a line break out of the request line. An atom without text is accepted and
// leaves the head without a method.
int CCmHttpRequestHead::SetMethod(const CCmHttpAtom& aMethod) {
  if (aMethod.get() && IsLineUnsafe(aMethod.get())) {
    CM_ERROR_TRACE("CCmHttpRequestHead::SetMethod, method holds CR or LF");
    return 0;
  }
  m_Method = aMethod;
  return 1;
}

// Splits at the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6, giving the method "GET",
// the URI "/a" and the version from 7 on. Fields are stored as they are read, so a refused line
// can leave the method or URI set.
int CCmHttpRequestHead::ParseFirstLine_t(const char* aLine) {
  const std::string_view line(aLine);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) {
    CM_ERROR_TRACE("CCmHttpRequestHead::ParseFirstLine_t, unknow method. aLine=" << aLine);
    return 0;
  }
  CCmHttpAtomList* atoms = CCmHttpAtomList::Instance();
  const CCmHttpAtom method = atoms ? atoms->ResolveReceivedAtom(CCmString(line.substr(0, first))) : CCmHttpAtom();
  if (!method.get()) {
    CM_ERROR_TRACE("CCmHttpRequestHead::ParseFirstLine_t, unknow method. aLine=" << aLine);
    return 0;
  }
  m_Method = method;
  const std::size_t second = line.find(' ', first + 1);
  // Refuses a line with no second space and one with an empty URI, where the two spaces touch.
  if (second == std::string_view::npos || second == first + 1) {
    CM_ERROR_TRACE("CCmHttpRequestHead::ParseFirstLine_t, unknow method. aLine=" << aLine);
    return 0;
  }
  m_strRequestURI = CCmString(line.substr(first + 1, second - first - 1));
  const std::string_view version = line.substr(second + 1);
  // The whole rest of the line is compared, so a trailing space or an extra word makes the version
  // unknown.
  if (EqualsIgnoreCase(version, "HTTP/1.1")) {
    m_Version = CM_HTTP_VERSION_1_1;
  } else if (EqualsIgnoreCase(version, "HTTP/1.0")) {
    m_Version = CM_HTTP_VERSION_1_0;
  } else {
    CM_ERROR_TRACE("CCmHttpRequestHead::ParseFirstLine_t, unknow HTTP version. aLine=" << aLine);
    return 0;
  }
  return 1;
}

CCmString CCmHttpRequestHead::Flatten() const {
  CCmString text;
  text.reserve(256);
  if (m_Method.get()) text += m_Method.get();
  text += " ";
  text += m_strRequestURI;
  text += " HTTP/";
  if (m_Version == CM_HTTP_VERSION_1_0) {
    text += "1.0";
  } else if (m_Version == CM_HTTP_VERSION_1_1) {
    text += "1.1";
  }
  text += s_szHttpHeaderNewLine;
  CCmHttpHeaderArray::Flatten(text);
  return text;
}

// Asks for an explicit keep-alive even on HTTP/1.1. Proxy-Connection counts only when there is no
// Connection header, and the value must be the single word, not a list containing it.
int CCmHttpRequestHead::IsPersistent() const {
  if (m_Version < CM_HTTP_VERSION_1_1) return 0;
  const CEntry* entry = LookupEntry(CCmHttpAtomList::Connection);
  if (!entry) entry = LookupEntry(CCmHttpAtomList::Proxy_Connection);
  return (entry && EqualsIgnoreCase(entry->m_strValue, "keep-alive")) ? 1 : 0;
}

// --- CCmHttpResponseHead -------------------------------------------------

CCmHttpResponseHead::CCmHttpResponseHead() { CCmHttpResponseHead::Clear(); }

CCmHttpResponseHead::~CCmHttpResponseHead() = default;

// A status of -1 means that no status line has been read or set.
int CCmHttpResponseHead::Clear() {
  CCmHttpHeaderArray::Clear();
  m_Version = CM_HTTP_VERSION_UNSET;
  m_nStatus = -1;
  m_strStatusText.clear();
  m_strCookie.clear();
  return 1;
}

// Accepts "HTTP/1.x" and also a bare "HTTP" without a version, which is taken as 1.0. For
// "HTTP/1.1 404 Not Found" the status is read from index 9 and the text after the space at 12; for
// "HTTP 200" it is read from index 5.
int CCmHttpResponseHead::ParseFirstLine_t(const char* aLine) {
  const std::string_view line(aLine);
  if (line.size() < 4 || !EqualsIgnoreCase(line.substr(0, 4), "HTTP")) {
    CM_ERROR_TRACE("CCmHttpResponseHead::ParseFirstLine_t, no HTTP ahead. aLine=" << aLine);
    return 0;
  }
  std::size_t pos;
  if (line.size() > 4 && line[4] == '/') {
    const std::string_view version = line.substr(5, 3);
    if (version == "1.0") {
      m_Version = CM_HTTP_VERSION_1_0;
    } else if (version == "1.1") {
      m_Version = CM_HTTP_VERSION_1_1;
    } else {
      CM_ERROR_TRACE("CCmHttpResponseHead::ParseFirstLine_t, unknow HTTP version. aLine=" << aLine);
      return 0;
    }
    pos = 9;
  } else {
    m_Version = CM_HTTP_VERSION_1_0;
    pos = 5;
  }
  // "HTTP/1.1" alone has 8 characters, so index 9 would lie behind the terminating NUL. Pulled
  // back to 8, ToInt32 sees an empty string and the status becomes 0.
  if (pos > line.size()) pos = line.size();
  m_nStatus = ToInt32(aLine + pos);
  // Without a space after the status there is no reason text, and "OK" is filled in whatever the
  // number is.
  const std::size_t space = line.find(' ', pos);
  m_strStatusText = space == std::string_view::npos ? CCmString("OK") : CCmString(line.substr(space + 1));
  return 1;
}

CCmString CCmHttpResponseHead::Flatten() const {
  CCmString text;
  text.reserve(256);
  text += "HTTP/";
  if (m_Version == CM_HTTP_VERSION_1_0) {
    text += "1.0 ";
  } else if (m_Version == CM_HTTP_VERSION_1_1) {
    text += "1.1 ";
  }
  text += std::to_string(m_nStatus);
  text += " ";
  text += m_strStatusText;
  text += s_szHttpHeaderNewLine;
  CCmHttpHeaderArray::Flatten(text);
  return text;
}

// Without either connection header the answer is no. With one, HTTP/1.1 stays open unless the
// value is "close", while older versions need "keep-alive".
int CCmHttpResponseHead::IsPersistent() const {
  const CEntry* entry = LookupEntry(CCmHttpAtomList::Connection);
  if (!entry) entry = LookupEntry(CCmHttpAtomList::Proxy_Connection);
  if (!entry) return 0;
  if (m_Version >= CM_HTTP_VERSION_1_1) return EqualsIgnoreCase(entry->m_strValue, "close") ? 0 : 1;
  return EqualsIgnoreCase(entry->m_strValue, "keep-alive") ? 1 : 0;
}

// These statuses carry no body, whatever the header says. The base method is hidden, not
// overridden: a call through a CCmHttpHeaderArray reference skips this check.
int32_t CCmHttpResponseHead::GetContentLength() {
  if (m_nStatus == 204 || m_nStatus == 205 || m_nStatus == 304) return 0;
  return CCmHttpHeaderArray::GetContentLength();
}

// The text is built from the Set-Cookie entry on the first successful call and handed out again
// until Clear. On 0 aCookie is not touched.
int CCmHttpResponseHead::GetCookie(CCmString& aCookie) {
  if (m_strCookie.empty()) {
    CCmString joined;
    if (!LookupEntry(CCmHttpAtomList::Set_Cookie, joined)) return 0;
    m_strCookie = joined;
  }
  aCookie = m_strCookie;
  return 1;
}
