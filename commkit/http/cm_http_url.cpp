/*
 * Splits a URL text into scheme, host, port and path and puts it together again. Init recognises
 * the scheme first, because the default port depends on it, then takes the file branch or hands
 * host and port to SetNameAndPort and the remainder to SetPath. GetAsciiSpec builds the full text
 * on demand and caches it in m_strAsciiSpec, where empty means not built, so whatever changes a
 * part must clear that field.
 */
#include "commkit/http/cm_http_url.h"

#include <string>
#include <string_view>

#include "commkit/core/kvotrace.h"

namespace {

// Only text is folded, so prefix has to be given in lower case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

CCmString TrimUrlSpaces(const CCmString& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == CCmString::npos) return CCmString();
  const std::size_t last = text.find_last_not_of(' ');
  return CCmString(text.substr(first, last - first + 1));
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal number truncated to 16 bits: blanks skipped, stops at the first
// non-digit.
uint16_t ToPort(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Masking at each step gives the same result as masking at the end and keeps the sum from
    // overflowing: 65616 ends as 80. Text without leading digits gives 0, which SetNameAndPort
    // turns into the default port.
    value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFu;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

const char* const CCmHttpUrl::s_pszSchemeHttp = "http";
const char* const CCmHttpUrl::s_pszSchemeHttps = "https";
const char* const CCmHttpUrl::s_pszSchemeFile = "file";

void replaceCaseMatch(const char* pScriptString, const CCmString& aFind, const CCmString& aReplace, CCmString& aOut) {
  if (!pScriptString) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pScriptString");
    return;
  }
  // An empty pattern would match at every position without moving forward, so the loop below would
  // never end.
  if (aFind.empty() || aFind == aReplace) {
    aOut = pScriptString;
    return;
  }
  const std::string_view text(pScriptString);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(aFind, from);
    if (at == std::string_view::npos) break;
    aOut.append(text.substr(from, at - from));
    aOut += aReplace;
    // Continues behind the match, so replaced text is not searched again: "aaa" with "aa" replaced
    // by "b" gives "ba".
    from = at + aFind.size();
  }
  aOut.append(text.substr(from));
}

CCmHttpUrl::CCmHttpUrl() : m_wPort(0) {}

CCmHttpUrl::CCmHttpUrl(const CCmHttpUrl& other)
    : CCmReferenceControlT<CCmMutexNullSingleThread>(other),
      m_strAsciiSpec(other.m_strAsciiSpec),
      m_strScheme(other.m_strScheme),
      m_strPath(other.m_strPath),
      m_strHost(other.m_strHost),
      m_wPort(other.m_wPort) {}

// The base class is not assigned, so the target keeps its own reference control state.
CCmHttpUrl& CCmHttpUrl::operator=(const CCmHttpUrl& other) {
  m_strAsciiSpec = other.m_strAsciiSpec;
  m_strScheme = other.m_strScheme;
  m_strPath = other.m_strPath;
  m_strHost = other.m_strHost;
  m_wPort = other.m_wPort;
  return *this;
}

CCmHttpUrl::~CCmHttpUrl() = default;

// Gives 0 for "file" and for an object whose scheme is not set yet, so the scheme must be in place
// before a host or port is set.
uint16_t CCmHttpUrl::GetDefaultPort() const {
  if (m_strScheme == s_pszSchemeHttp) return 80;
  if (m_strScheme == s_pszSchemeHttps) return 443;
  return 0;
}

int CCmHttpUrl::Init(const CCmString& aUrl) {
  if (aUrl.empty()) return 0;
  // The explicit length 3 is needed, as the view would otherwise end before the NUL. Checking here
  // also matters because replaceCaseMatch takes a C string and would stop at a NUL.
  if (aUrl.find_first_of(std::string_view("\r\n\0", 3)) != CCmString::npos) {
    CM_ERROR_TRACE("CCmHttpUrl::Init, URL holds CR, LF or NUL, length=" << aUrl.size());
    return 0;
  }
  CCmString rest;
  if (StartsWithIgnoreCase(aUrl, "http://")) {
    m_strScheme = s_pszSchemeHttp;
    rest = aUrl.substr(7);
  } else if (StartsWithIgnoreCase(aUrl, "https://")) {
    m_strScheme = s_pszSchemeHttps;
    rest = aUrl.substr(8);
  } else if (StartsWithIgnoreCase(aUrl, "file://")) {
    m_strScheme = s_pszSchemeFile;
    rest = aUrl.substr(aUrl.size() > 7 && aUrl[7] == '/' ? 8 : 7);
  } else {
    CM_ERROR_TRACE("CCmHttpUrl::Init error format, scheme = " << aUrl);
    return 0;
  }
  m_strAsciiSpec.clear();
  rest = TrimUrlSpaces(rest);

  if (m_strScheme == s_pszSchemeFile) {
    // Taken from aUrl because rest has already lost that slash.
    const bool local = aUrl.size() > 7 && aUrl[7] == '/';
    const std::size_t slash = rest.find('/');
    std::size_t start = 0;
    bool windowsForm = true;
    if (slash != CCmString::npos && slash > 0 && rest[slash - 1] == ':') {
      // A drive letter: "D:/dir".
      start = (slash >= 2 && IsAsciiLetter(rest[slash - 2])) ? slash - 2 : slash;
    } else if (local) {
      // "file:///etc/p.pac": the rest is an absolute local path, kept whole
      // with its own separators.
      m_strPath = "/" + rest;
      windowsForm = false;
    } else if (slash != CCmString::npos) {
      start = slash;  // "file://server/share/p.pac": the host is dropped
    }
    if (windowsForm) {
      m_strPath = rest.substr(start);
      for (char& c : m_strPath) {
        if (c == '/') c = '\\';
      }
    }
    m_strHost.clear();
    m_wPort = 0;
    return 1;
  }

  CCmString escaped;
  replaceCaseMatch(rest.c_str(), " ", "%20", escaped);
  const std::size_t slash = escaped.find('/');
  if (slash == CCmString::npos) {
    if (!SetNameAndPort(escaped)) return 0;
    SetPath("/");
    return 1;
  }
  if (!SetNameAndPort(escaped.substr(0, slash))) return 0;
  SetPath(escaped.substr(slash));
  return 1;
}

CCmString CCmHttpUrl::GetAsciiSpec() {
  if (m_strAsciiSpec.empty()) {
    CCmString text;
    text.reserve(64);
    text += m_strScheme;
    text += "://";
    text += GetNameAndPort(0);
    if (m_strPath.empty()) {
      text += "/";
    } else {
      if (m_strPath[0] != '/') text += "/";
      text += m_strPath;
    }
    m_strAsciiSpec = text;
  }
  return m_strAsciiSpec;
}

CCmString CCmHttpUrl::GetNameAndPort(int bAlwaysWithPort) const {
  CCmString text = m_strHost;
  if (bAlwaysWithPort || m_wPort != GetDefaultPort()) {
    text += ":";
    text += std::to_string(m_wPort);
  }
  return text;
}

int CCmHttpUrl::SetNameAndPort(const CCmString& aNameAndPort) {
  if (aNameAndPort.empty()) return 0;
  // An IPv6 literal keeps its brackets; its port follows the closing one.
  const std::size_t close = aNameAndPort[0] == '[' ? aNameAndPort.find(']') : CCmString::npos;
  // Searching from the bracket skips the colons of the address: in "[::1]:8080" the bracket is at
  // 4 and the port colon at 5. "[::1]" alone has no later colon and gets the default port.
  const std::size_t colon = aNameAndPort.find(':', close == CCmString::npos ? 0 : close);
  if (colon == CCmString::npos) {
    m_strHost = aNameAndPort;
    m_wPort = GetDefaultPort();
  } else {
    m_strHost = aNameAndPort.substr(0, colon);
    const uint16_t port = ToPort(std::string_view(aNameAndPort).substr(colon + 1));
    // "host:" and "host:0" both end up with the scheme's default port.
    m_wPort = port ? port : GetDefaultPort();
  }
  m_strAsciiSpec.clear();
  // An input such as ":80" returns 0, but host and port have been overwritten by then.
  return m_strHost.empty() ? 0 : 1;
}

void CCmHttpUrl::SetPath(const CCmString& aPath) {
  m_strPath = aPath.empty() ? CCmString("/") : aPath;
  m_strAsciiSpec.clear();
}

void CCmHttpUrl::SetPortA(uint16_t aPort) {
  m_wPort = aPort ? aPort : GetDefaultPort();
  m_strAsciiSpec.clear();
}
