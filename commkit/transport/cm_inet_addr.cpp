/*
 * Holds one IPv4 or IPv6 endpoint and fills it from text, from a socket address or from raw bytes.
 * m_nFamily picks which of the two stored socket addresses counts, and m_wPort repeats its port in
 * host order. Set hands the text to getaddrinfo_sync, which parses a literal or looks a name up
 * while the caller waits. If that fails, the name is kept and TryResolve starts look-ups at the
 * DNS managers, whose answers stay in their caches. The object then remains unresolved until a
 * later setter call stores an address.
 */
#include "commkit/transport/cm_inet_addr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <endian.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_dns6_manager.h"
#include "commkit/transport/cm_dns_manager.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "commkit/transport/cm_net_priority.h"
#include "commkit/transport/cm_socket.h"

const CCmInetAddr CCmInetAddr::s_InetAddrAny;

namespace {

// The atoi reading of a port text, cut to 16 bits: leading blanks and one
// sign, then the leading digits; none gives 0.
uint16_t PortFromText(const char* aText) {
  while (*aText == ' ' || (*aText >= '\t' && *aText <= '\r')) ++aText;
  bool negative = false;
  if (*aText == '+' || *aText == '-') negative = *aText++ == '-';
  uint32_t value = 0;  // modulo 2^16 all along: cutting commutes with it
  // For "70000" the last step makes 7000 * 10 = 70000, which is cut to 4464.
  for (; *aText >= '0' && *aText <= '9'; ++aText) value = (value * 10 + static_cast<uint32_t>(*aText - '0')) & 0xffff;
  // The mask keeps 0 at 0, as 0x10000 itself does not fit 16 bits; "-1" gives 65535.
  if (negative) value = (0x10000 - value) & 0xffff;
  return static_cast<uint16_t>(value);
}

// The text of a resolver failure, as the system's message table words it.
const char* ResolverErrorText(int aError) {
  switch (aError) {
    case CM_WSAHOST_NOT_FOUND: return "No such host is known.";
    case CM_WSATRY_AGAIN:
      return "This is usually a temporary error during hostname resolution and means that the local server did not "
             "receive a response from an authoritative server.";
    case CM_WSANO_RECOVERY: return "A non-recoverable error occurred during a database lookup.";
    case CM_WSANO_DATA: return "The requested name is valid, but no data of the requested type was found.";
    case CM_WSAENOBUFS:
      return "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
             "because a queue was full.";
    case CM_WSAEAFNOSUPPORT: return "An address incompatible with the requested protocol was used.";
    default: return "Unknown error.";
  }
}

// One dotted part: a decimal 0 to 255 without leading zeros.
bool IsDecimalOctet(std::string_view aPart) {
  if (aPart.empty() || aPart.size() > 3) return false;
  for (char c : aPart) {
    if (c < '0' || c > '9') return false;
  }
  // A leading zero means octal to parsers in the style of inet_aton, which read 010 as 8, so such
  // text is not taken for a literal here.
  if (aPart.size() > 1 && aPart[0] == '0') return false;
  int value = 0;
  for (char c : aPart) value = value * 10 + (c - '0');
  return value <= 255;
}

bool IsHexGroup(std::string_view aPart) {
  if (aPart.empty() || aPart.size() > 4) return false;
  for (char c : aPart) {
    // isxdigit is undefined for negative values, which a plain char above 0x7f can have.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Empty parts are kept, and IsNumericLiteral finds "::" by them: "a::b" gives "a", "" and "b". The
// views point into aText, so its characters must outlive the result.
std::vector<std::string_view> Split(std::string_view aText, char aSeparator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = aText.find(aSeparator, start);
    parts.push_back(aText.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The literals that are parsed without a query: four dotted decimal octets,
// and IPv6 text of exactly eight groups, or of one to six groups, "::" and
// one last group (each group one to four hex digits). Every other IPv6 form
// (::1, fe80::, mapped IPv4, zone suffixes) is not one of them.
bool IsNumericLiteral(const CCmString& aHost) {
  const std::string_view text(aHost);
  const auto dotted = Split(text, '.');
  if (dotted.size() == 4 && std::all_of(dotted.begin(), dotted.end(), IsDecimalOctet)) return true;
  const auto groups = Split(text, ':');
  const size_t n = groups.size();
  if (n == 8 && std::all_of(groups.begin(), groups.end(), IsHexGroup)) return true;
  // Six groups, "::" and one more also makes eight parts.
  if (n < 3 || n > 8 || !groups[n - 2].empty() || !IsHexGroup(groups[n - 1])) return false;
  // "2001:db8::1" gives the parts 2001, db8, empty and 1: the part before the last is empty, the
  // last is a group, and the two in front pass here. "::1" gives empty, empty and 1, and fails
  // here on its first part.
  return std::all_of(groups.begin(), groups.end() - 2, IsHexGroup);
}

}  // namespace

// Blocks until the resolver answers when aHost is a name. Returns 0 or a Winsock number, and
// writes aResult only on success; an empty host or a null pointer gives 11003 without a query.
int getaddrinfo_sync(CCmString aHost, uint16_t aPort, const addrinfo* aHints, sockaddr_storage* aResult) {
  // The start and a success are the ordinary course (info); only a failed
  // look-up is an error.
  CM_INFO_TRACE("start:" << aHost << ":" << aPort);
  if (aHost.empty() || !aHints || !aResult) return CM_WSANO_RECOVERY;
  addrinfo hints = *aHints;
  if (aPort != 0) {
    hints.ai_flags |= AI_NUMERICSERV;
  } else {
    hints.ai_flags &= ~AI_NUMERICSERV;
  }
  // The text alone decides about AI_NUMERICHOST, whatever the caller's hints say.
  // SetIpAddrByString sets the flag, and a host name given to it is looked up all the same.
  const bool numeric = IsNumericLiteral(aHost);
  if (numeric) {
    hints.ai_flags |= AI_NUMERICHOST;
  } else {
    hints.ai_flags &= ~AI_NUMERICHOST;
  }
  char service[8] = {};
  if (aPort != 0) std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(aPort));
  // A literal is only parsed (AI_NUMERICHOST): the C library does that
  // itself, so a test's replacement resolver sees host names only.
  const CmResolverFunctions fn =
      numeric ? CmResolverFunctions{&::getaddrinfo, &::freeaddrinfo, &::getnameinfo} : CmGetResolverFunctions();
  addrinfo* list = nullptr;
  const int gai = fn.getaddrinfo(aHost.c_str(), aPort != 0 ? service : nullptr, &hints, &list);
  // Converted at once, since EAI_SYSTEM is read from errno and later calls may change it.
  int rv = gai == 0 ? 0 : CmResolverErrorToSocketError(gai);
  if (gai == 0) {
    if (list && list->ai_addr) {
      std::memset(aResult, 0, sizeof *aResult);
      std::memcpy(aResult, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof *aResult));
    } else {
      rv = CM_WSANO_DATA;
    }
    if (list) fn.freeaddrinfo(list);
  }
  if (rv == 0) {
    CM_INFO_TRACE("getaddrinfo_sync error code: " << rv);
  } else {
    CM_ERROR_TRACE("getaddrinfo_sync error code: " << rv);
  }
  return rv;
}

CCmInetAddr::CCmInetAddr()
    : m_wPort(0), m_nFamily(CM_AF_INET), m_bLock(0), m_bResolved(false), m_UrlType(URL_TYPE_NONE) {
  Set();
}

CCmInetAddr::CCmInetAddr(const char* aIpAddrAndPort) : CCmInetAddr() { Set(aIpAddrAndPort); }

CCmInetAddr::CCmInetAddr(const char* aHost, uint16_t aPort) : CCmInetAddr() { Set(aHost, aPort); }

CCmInetAddr::CCmInetAddr(const CCmInetAddr& aOther) : CCmInetAddr() { *this = aOther; }

CCmInetAddr& CCmInetAddr::operator=(const CCmInetAddr& aOther) {
  if (this == &aOther) return *this;
  m_nFamily = aOther.m_nFamily;
  if (m_nFamily == CM_AF_INET) {
    m_SockAddr = aOther.m_SockAddr;
    std::memset(&m_SockAddr6, 0, sizeof(m_SockAddr6));
  } else {
    m_SockAddr6 = aOther.m_SockAddr6;
    std::memset(&m_SockAddr, 0, sizeof(m_SockAddr));
  }
  m_wPort = aOther.m_wPort;
  m_strHostName = aOther.m_strHostName;
  m_strUserData = aOther.m_strUserData;
  m_bLock = aOther.m_bLock;
  m_bResolved = aOther.m_bResolved;
  m_UrlType = aOther.m_UrlType;
  return *this;
}

void CCmInetAddr::Set() {
  std::memset(&m_SockAddr, 0, sizeof(m_SockAddr));
  std::memset(&m_SockAddr6, 0, sizeof(m_SockAddr6));
  m_SockAddr.sin_family = AF_INET;
}

CmResult CCmInetAddr::Set(const char* aIpAddrAndPort) {
  CM_ASSERTE_RETURN(aIpAddrAndPort, CM_ERROR_INVALID_ARG);
  const char* colon = std::strchr(aIpAddrAndPort, ':');
  long nAddrLen;
  uint16_t port = 0;
  if (colon) {
    nAddrLen = colon - aIpAddrAndPort;
    port = PortFromText(colon + 1);
  } else {
    CM_WARNING_TRACE_THIS("CCmInetAddr::Set, unknow aIpAddrAndPort=" << aIpAddrAndPort);
    nAddrLen = static_cast<long>(std::strlen(aIpAddrAndPort));
  }
  char szBuf[256];
  // A host of up to 255 characters fits with its end mark; a longer one is refused before the
  // copy.
  CM_ASSERTE_RETURN((size_t)nAddrLen < sizeof(szBuf), CM_ERROR_NOT_AVAILABLE);
  std::memcpy(szBuf, aIpAddrAndPort, static_cast<size_t>(nAddrLen));
  szBuf[nAddrLen] = '\0';
  return Set(szBuf, port);
}

CmResult CCmInetAddr::Set(const char* aHost, uint16_t aPort) {
  m_wPort = aPort;
  std::memset(&m_SockAddr, 0, sizeof(m_SockAddr));
  m_SockAddr.sin_family = AF_INET;
  m_SockAddr.sin_port = htons(aPort);
  std::memset(&m_SockAddr6, 0, sizeof(m_SockAddr6));
  m_SockAddr6.sin6_family = AF_INET6;
  m_SockAddr6.sin6_port = htons(aPort);
  if (SetIpAddrByString(aHost, aPort) == CM_OK) return CM_OK;
  // aHost is not null here, as SetIpAddrByString answers CM_OK for null and empty text.
  // m_bResolved has to be false before TryResolve, which otherwise returns at once.
  m_strHostName = aHost;
  m_bResolved = false;
  return TryResolve();
}

CmResult CCmInetAddr::SetIpAddrByString(const char* aHost, uint16_t aPort) {
  if (!aHost || !*aHost) {
    // No text keeps the address bytes as they are; coming from Set they are zero, the wildcard
    // address.
    SetPort(aPort);
    m_bResolved = true;
    return CM_OK;
  }
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  sockaddr_storage answer = {};
  const int rv = getaddrinfo_sync(aHost, aPort, &hints, &answer);
  if (rv != 0) {
    CM_ERROR_TRACE_THIS("getaddrinfo_sync failed, errno: " << ResolverErrorText(rv) << " (" << rv << ")");
    return CM_ERROR_FAILURE;
  }
  if (answer.ss_family == AF_INET6) {
    m_nFamily = CM_AF_INET6;
    std::memcpy(&m_SockAddr6, &answer, sizeof(m_SockAddr6));
  } else {
    m_nFamily = CM_AF_INET;
    std::memcpy(&m_SockAddr, &answer, sizeof(m_SockAddr));
  }
  // SetPort picks the socket address by m_nFamily, so the family has to be set first.
  SetPort(aPort);
  m_bResolved = true;
  return CM_OK;
}

bool CCmInetAddr::CopyFromSock(const sockaddr_storage* aAddr, int aLength) {
  if (!aAddr) return false;
  // A negative length counts as 0. The family is read whatever the length, so aAddr must hold at
  // least that field.
  const size_t length = aLength > 0 ? static_cast<size_t>(aLength) : 0;
  if (aAddr->ss_family == AF_INET) {
    m_nFamily = CM_AF_INET;
    std::memset(&m_SockAddr, 0, sizeof(m_SockAddr));
    // A short input leaves the rest zero and a long one is cut to the structure. The family is
    // written again because the copy may have ended before it.
    std::memcpy(&m_SockAddr, aAddr, std::min(length, sizeof(m_SockAddr)));
    m_SockAddr.sin_family = AF_INET;
    return true;
  }
  if (aAddr->ss_family == AF_INET6) {
    m_nFamily = CM_AF_INET6;
    std::memset(&m_SockAddr6, 0, sizeof(m_SockAddr6));
    std::memcpy(&m_SockAddr6, aAddr, std::min(length, sizeof(m_SockAddr6)));
    m_SockAddr6.sin6_family = AF_INET6;
    return true;
  }
  return false;
}

CmResult CCmInetAddr::SetIpAddrBySock(const sockaddr_storage* aAddr, int aLength) {
  if (!aAddr) return CM_ERROR_FAILURE;
  if (!CopyFromSock(aAddr, aLength)) return CM_ERROR_INVALID_ARG;
  // The port inside aAddr is replaced by the object's own. CCmDnsManager looks hosts up without a
  // service, so its answers carry port 0; with m_wPort 443 the result is that address at 443.
  SetPort(m_wPort);
  m_bResolved = true;
  return CM_OK;
}

CmResult CCmInetAddr::SetIpAddrPortBySock(const sockaddr_storage* aAddr, int aLength) {
  if (!aAddr) return CM_ERROR_FAILURE;
  if (!CopyFromSock(aAddr, aLength)) return CM_ERROR_INVALID_ARG;
  m_wPort = ntohs(m_nFamily == CM_AF_INET ? m_SockAddr.sin_port : m_SockAddr6.sin6_port);
  m_bResolved = true;
  return CM_OK;
}

CmResult CCmInetAddr::SetIpAddrBy4Bytes(uint32_t aIpAddr, int aIsNetworkOrder) {
  m_SockAddr.sin_addr.s_addr = aIsNetworkOrder ? aIpAddr : htonl(aIpAddr);
  // Zero is stored but does not count as an answer: m_bResolved keeps its earlier value. In host
  // order 0x0A000001 is 10.0.0.1.
  if (aIpAddr != 0) m_bResolved = true;
  return CM_OK;
}

CmResult CCmInetAddr::SetPort(uint16_t aPort) {
  m_wPort = aPort;
  if (m_nFamily == CM_AF_INET) {
    m_SockAddr.sin_port = htons(aPort);
  } else {
    m_SockAddr6.sin6_port = htons(aPort);
  }
  return CM_OK;
}

const sockaddr* CCmInetAddr::GetPtr() const {
  return m_nFamily == CM_AF_INET ? reinterpret_cast<const sockaddr*>(&m_SockAddr)
                                 : reinterpret_cast<const sockaddr*>(&m_SockAddr6);
}

socklen_t CCmInetAddr::GetSize() const {
  return m_nFamily == CM_AF_INET ? static_cast<socklen_t>(sizeof(m_SockAddr))
                                 : static_cast<socklen_t>(sizeof(m_SockAddr6));
}

CCmString CCmInetAddr::GetIpDisplayName() const {
  if (!m_bResolved) return m_strHostName;
  if (m_nFamily == CM_AF_INET) return IpAddr4BytesToString(m_SockAddr.sin_addr.s_addr);
  // Numeric only: never a query, so the C library's own function serves.
  char text[65] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&m_SockAddr6), sizeof(m_SockAddr6), text, sizeof text, nullptr,
                    0, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return CCmString();
  }
  return CCmString(text);
}

CCmString CCmInetAddr::IpAddr4BytesToString(uint32_t aIpAddr) {
  in_addr a;
  a.s_addr = aIpAddr;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return CCmString();
  return CCmString(text);
}

int CCmInetAddr::IpAddrStringTo4Bytes(const char* aText, uint32_t& aIpAddr) {
  aIpAddr = 0;
  if (!aText || !*aText) return 1;
  aIpAddr = inet_addr(aText);
  if (aIpAddr != INADDR_NONE) return 1;
  return std::strcmp(aText, "255.255.255.255") == 0 ? 1 : 0;
}

CmResult CCmInetAddr::TryResolve() {
  CM_ASSERTE_RETURN(!IsResolved(), CM_OK);
  const int priority = GetNetPriority();
  CmResult rv = CM_ERROR_FAILURE;
  if (priority != CM_NET_PRIORITY_IPV6_ONLY) {
    if (CCmDnsManager* dns = CCmDnsManager::Instance()) {
      CCmDnsRecord* record = nullptr;
      // Without an observer nobody is told: the look-up only fills the manager's cache. 10010
      // means it is pending.
      rv = dns->AsyncResolve(record, m_strHostName, nullptr, 0, nullptr);
      // Set only on a cache hit, which added a reference for this caller; keeping it would leak
      // the record.
      if (record) record->ReleaseReference();
    }
  }
  if (priority == CM_NET_PRIORITY_IPV4_ONLY) return rv;
  // From here the result is that of the IPv6 look-up alone; the IPv4 one goes on by itself.
  rv = CM_ERROR_FAILURE;
  if (CCmDns6Manager* dns6 = CCmDns6Manager::Instance()) {
    CCmDns6Record* record = nullptr;
    rv = dns6->AsyncResolve(record, m_strHostName, nullptr, 0, nullptr);
    if (record) record->ReleaseReference();
  }
  return rv;
}

bool CCmInetAddr::operator==(const CCmInetAddr& aRight) const {
  // Host name, user data and m_bResolved take no part in equality.
  if (m_nFamily != aRight.m_nFamily) return false;
  if (m_nFamily == CM_AF_INET) {
    return m_SockAddr.sin_family == aRight.m_SockAddr.sin_family &&
           m_SockAddr.sin_port == aRight.m_SockAddr.sin_port &&
           m_SockAddr.sin_addr.s_addr == aRight.m_SockAddr.sin_addr.s_addr;
  }
  return m_wPort == aRight.m_wPort &&
         std::memcmp(&m_SockAddr6.sin6_addr, &aRight.m_SockAddr6.sin6_addr, sizeof(in6_addr)) == 0;
}

bool CCmInetAddr::operator<(const CCmInetAddr& aRight) const {
  if (m_nFamily != aRight.m_nFamily) return m_nFamily < aRight.m_nFamily;
  if (m_nFamily == CM_AF_INET) {
    // The stored words read as host-order numbers (last network byte most
    // significant on this little-endian machine's layout).
    uint32_t a = 0, b = 0;
    std::memcpy(&a, &m_SockAddr.sin_addr.s_addr, 4);
    std::memcpy(&b, &aRight.m_SockAddr.sin_addr.s_addr, 4);
    a = le32toh(a);
    b = le32toh(b);
    if (a != b) return a < b;
    // Ports read the same way: 80 becomes 0x5000 and 256 becomes 0x0001, so 256 sorts before 80.
    const uint16_t pa = le16toh(m_SockAddr.sin_port), pb = le16toh(aRight.m_SockAddr.sin_port);
    return pa < pb;
  }
  const int c = std::memcmp(&m_SockAddr6.sin6_addr, &aRight.m_SockAddr6.sin6_addr, sizeof(in6_addr));
  if (c != 0) return c < 0;
  return m_wPort < aRight.m_wPort;
}
