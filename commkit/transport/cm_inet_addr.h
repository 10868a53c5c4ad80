// CCmInetAddr: a socket address of the library. An IPv4 and an IPv6 socket
// address are kept side by side and the family (2 or 23 at the library's
// interface) selects one; the port is also kept in host order. A host name
// that is not a numeric address is kept as text and the address stays
// unresolved until a resolver fills it.
#ifndef COMMKIT_TRANSPORT_CM_INET_ADDR_H_
#define COMMKIT_TRANSPORT_CM_INET_ADDR_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"

class CM_EXPORT CCmInetAddr {
 public:
  // IPv4 any-address, port 0.
  CCmInetAddr();
  // Sets the address from a host text and a port (Set).
  CCmInetAddr(const char* aHost, uint16_t aPort);
  CCmInetAddr(const CCmInetAddr& aOther);
  CCmInetAddr& operator=(const CCmInetAddr& aOther);

  // Resets to IPv4 zero with the port. A numeric IPv4 or IPv6 text is
  // parsed and marked resolved (0); any other text is kept as the host name,
  // unresolved (10009 until name resolution is available).
  CmResult Set(const char* aHost, uint16_t aPort);
  // Family, address and port from a system socket address of that length.
  CmResult SetIpAddrPortBySock(const sockaddr_storage* aAddr, int aLength);
  CmResult SetPort(uint16_t aPort);

  uint16_t GetPort() const { return m_wPort; }
  // The family at the library's interface: CM_AF_INET or CM_AF_INET6.
  int GetType() const { return m_nFamily; }
  // The system socket address chosen by the family, and its size.
  const sockaddr* GetPtr() const;
  socklen_t GetSize() const;
  bool IsResolved() const { return m_bResolved; }
  const CCmString& GetHostName() const { return m_strHostName; }
  // Numeric text of a resolved address; the host name while unresolved.
  CCmString GetIpDisplayName() const;

  // Equality: same family, port and address (IPv6 flow information and
  // scope id are not compared). Order: family first (2 before 23); IPv4 by
  // the address word (last network byte most significant), then the port
  // the same way; IPv6 by the 16 address bytes, then the port. a > b is
  // b < a, so the two operators always agree.
  bool operator==(const CCmInetAddr& aRight) const;
  bool operator!=(const CCmInetAddr& aRight) const { return !(*this == aRight); }
  bool operator<(const CCmInetAddr& aRight) const;
  bool operator>(const CCmInetAddr& aRight) const { return aRight < *this; }

  // The system family of a library family, and back.
  static int ToSystemFamily(int aFamily) {
    return aFamily == CM_AF_INET6 ? AF_INET6 : aFamily == CM_AF_INET ? AF_INET : aFamily;
  }
  static int FromSystemFamily(int aFamily) {
    return aFamily == AF_INET6 ? CM_AF_INET6 : aFamily == AF_INET ? CM_AF_INET : aFamily;
  }

 private:
  sockaddr_in m_SockAddr;
  sockaddr_in6 m_SockAddr6;
  uint16_t m_wPort;
  int m_nFamily;
  CCmString m_strHostName;
  CCmString m_strUserData;
  int m_bLock;
  bool m_bResolved;
  int m_nUrlType;
};

#endif  // COMMKIT_TRANSPORT_CM_INET_ADDR_H_
