#include "commkit/transport/cm_inet_addr.h"

#include <arpa/inet.h>

#include <endian.h>

#include <cstring>

CCmInetAddr::CCmInetAddr() : m_wPort(0), m_nFamily(CM_AF_INET), m_bLock(0), m_bResolved(false), m_nUrlType(0) {
  std::memset(&m_SockAddr, 0, sizeof(m_SockAddr));
  std::memset(&m_SockAddr6, 0, sizeof(m_SockAddr6));
  m_SockAddr.sin_family = AF_INET;
}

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
  m_nUrlType = aOther.m_nUrlType;
  m_bResolved = aOther.m_bResolved;
  m_bLock = aOther.m_bLock;
  return *this;
}

CmResult CCmInetAddr::Set(const char* aHost, uint16_t aPort) {
  std::memset(&m_SockAddr, 0, sizeof(m_SockAddr));
  std::memset(&m_SockAddr6, 0, sizeof(m_SockAddr6));
  m_SockAddr.sin_family = AF_INET;
  m_nFamily = CM_AF_INET;
  m_bResolved = false;
  m_strHostName.clear();
  SetPort(aPort);
  if (!aHost || !*aHost) {
    m_bResolved = true;
    return CM_OK;
  }
  if (inet_pton(AF_INET, aHost, &m_SockAddr.sin_addr) == 1) {
    m_bResolved = true;
    return CM_OK;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, aHost, &a6) == 1) {
    m_nFamily = CM_AF_INET6;
    m_SockAddr6.sin6_family = AF_INET6;
    m_SockAddr6.sin6_addr = a6;
    SetPort(aPort);
    m_bResolved = true;
    return CM_OK;
  }
  m_strHostName = aHost;
  return CM_ERROR_NOT_AVAILABLE;
}

CmResult CCmInetAddr::SetIpAddrPortBySock(const sockaddr_storage* aAddr, int aLength) {
  if (!aAddr) return CM_ERROR_FAILURE;
  if (aAddr->ss_family == AF_INET6 && aLength >= static_cast<int>(sizeof(sockaddr_in6))) {
    m_nFamily = CM_AF_INET6;
    std::memcpy(&m_SockAddr6, aAddr, sizeof(sockaddr_in6));
    m_wPort = ntohs(m_SockAddr6.sin6_port);
  } else if (aAddr->ss_family == AF_INET && aLength >= static_cast<int>(sizeof(sockaddr_in))) {
    m_nFamily = CM_AF_INET;
    std::memcpy(&m_SockAddr, aAddr, sizeof(sockaddr_in));
    m_wPort = ntohs(m_SockAddr.sin_port);
  } else {
    return CM_ERROR_INVALID_ARG;
  }
  m_bResolved = true;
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
  char text[INET6_ADDRSTRLEN] = {};
  if (m_nFamily == CM_AF_INET) {
    inet_ntop(AF_INET, &m_SockAddr.sin_addr, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &m_SockAddr6.sin6_addr, text, sizeof(text));
  }
  return CCmString(text);
}

bool CCmInetAddr::operator==(const CCmInetAddr& aRight) const {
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
    const uint16_t pa = le16toh(m_SockAddr.sin_port), pb = le16toh(aRight.m_SockAddr.sin_port);
    return pa < pb;
  }
  const int c = std::memcmp(&m_SockAddr6.sin6_addr, &aRight.m_SockAddr6.sin6_addr, sizeof(in6_addr));
  if (c != 0) return c < 0;
  return m_wPort < aRight.m_wPort;
}
