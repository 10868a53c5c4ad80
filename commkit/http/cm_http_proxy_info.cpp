/*
 * Fills, copies and compares the records that describe one proxy candidate. The text form of Init
 * splits the port off and hands over to the form with a separate port, which trims the host,
 * supplies a default port and empties the auth scheme. Equal looks at the address alone, so a
 * record keeps its identity while credentials are added to it.
 */
#include "commkit/http/cm_http_proxy_info.h"

#include <string_view>

#include "commkit/core/kvotrace.h"

namespace {

// Only the blank character counts here: a tab stays part of the host. Text made up of blanks gives
// an empty string, which Init answers with CM_ERROR_INVALID_ARG.
CCmString TrimProxySpaces(const CCmString& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == CCmString::npos) return CCmString();
  const std::size_t last = text.find_last_not_of(' ');
  return CCmString(text.substr(first, last - first + 1));
}

// atoi semantics (blanks skipped, an optional sign, leading digits, 0 when
// none), truncated to 16 bits; accumulated modulo 2^32 so that no text
// overflows.
uint16_t AtoiPort(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  // Unsigned wrap-around stands in for the sign: "-1" becomes 4294967295 and is cut to port 65535.
  // The cut applies to large numbers too, so "65616" gives 80.
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

}  // namespace

CCmHttpProxyInfo::CCmHttpProxyInfo() : m_wPort(0), m_bFirstTryWithoutUserName(1), m_Type(PROXY_HTTP) {}

CCmHttpProxyInfo::CCmHttpProxyInfo(const CCmHttpProxyInfo& other)
    : CCmReferenceControlT<CCmMutexThread>(other),
      m_strUserName(other.m_strUserName),
      m_strPasswd(other.m_strPasswd),
      m_strAuthScheme(other.m_strAuthScheme),
      m_strHostName(other.m_strHostName),
      m_wPort(other.m_wPort),
      m_bFirstTryWithoutUserName(other.m_bFirstTryWithoutUserName),
      m_Type(other.m_Type),
      m_bNamedByScript(other.m_bNamedByScript.load()) {}

// The base class is not assigned, so the target keeps its own reference count: its holders stay
// the same whatever record is copied over it.
CCmHttpProxyInfo& CCmHttpProxyInfo::operator=(const CCmHttpProxyInfo& other) {
  if (this == &other) return *this;
  m_strUserName = other.m_strUserName;
  m_strPasswd = other.m_strPasswd;
  m_strAuthScheme = other.m_strAuthScheme;
  m_strHostName = other.m_strHostName;
  m_wPort = other.m_wPort;
  m_bFirstTryWithoutUserName = other.m_bFirstTryWithoutUserName;
  m_Type = other.m_Type;
  m_bNamedByScript.store(other.m_bNamedByScript.load());
  return *this;
}

CCmHttpProxyInfo::~CCmHttpProxyInfo() = default;

CmResult CCmHttpProxyInfo::Init(const CCmString& aHost, uint16_t aPort, PROXY_TYPE aType) {
  CM_INFO_TRACE("CCmHttpProxyInfo::Init aHost = " << aHost << ", Port = " << aPort << ", aType = "
                                                  << static_cast<int32_t>(aType));
  if (aType == PROXY_DIRECT) {
    m_strHostName = aHost;
    m_wPort = aPort;
    m_Type = PROXY_DIRECT;
    m_strAuthScheme.clear();
    return CM_OK;
  }
  m_strHostName = TrimProxySpaces(aHost);
  if (m_strHostName.empty()) return CM_ERROR_INVALID_ARG;
  m_Type = aType;
  m_wPort = aPort;
  // The comparison relies on the order of the enum: only PROXY_HTTP (1) and PROXY_HTTPS (2) get
  // 80. A new kind numbered above 2 would fall to 1080.
  if (m_wPort == 0) m_wPort = static_cast<int32_t>(aType) <= PROXY_HTTPS ? 80 : 1080;
  m_strAuthScheme.clear();
  return CM_OK;
}

CmResult CCmHttpProxyInfo::Init(const CCmString& aHostAndPort, PROXY_TYPE aType) {
  CM_INFO_TRACE("CCmHttpProxyInfo::Init aHostAndPort = " << aHostAndPort << ", aType = "
                                                         << static_cast<int32_t>(aType));
  if (aType == PROXY_DIRECT) return Init(CCmString("DIRECT"), 0, PROXY_DIRECT);
  if (aHostAndPort.empty()) return CM_ERROR_INVALID_ARG;
  // "proxy:8080" gives host "proxy" and port 8080. "proxy" and "proxy:" both pass port 0, which
  // the other Init replaces by the default, and ":8080" fails there because its host is empty.
  const std::size_t colon = aHostAndPort.find(':');
  if (colon == CCmString::npos) return Init(aHostAndPort, 0, aType);
  return Init(CCmString(aHostAndPort.substr(0, colon)), AtoiPort(std::string_view(aHostAndPort).substr(colon + 1)),
              aType);
}

int CCmHttpProxyInfo::Equal(const CCmHttpProxyInfo& other) const {
  if (&other == this) return 1;
  // Credentials, auth scheme and flags are left out on purpose of matching: a freshly made record
  // still equals one that has learned a user name, which is how the manager finds duplicates.
  return (m_strHostName == other.m_strHostName && m_wPort == other.m_wPort && m_Type == other.m_Type) ? 1 : 0;
}

void CCmHttpProxyInfo::SetUserName(const CCmString& aUserName) {
  if (&aUserName != &m_strUserName) m_strUserName = aUserName;
}

void CCmHttpProxyInfo::SetPasswd(const CCmString& aPasswd) {
  if (&aPasswd != &m_strPasswd) m_strPasswd = aPasswd;
}

void CCmHttpProxyInfo::SetAuthScheme(const CCmString& aScheme) {
  if (&aScheme != &m_strAuthScheme) m_strAuthScheme = aScheme;
}
