// CCmInetAddr: a socket address of the library. An IPv4 and an IPv6 socket
// address are kept side by side and the family (2 or 23 at the library's
// interface) selects one; the port is also kept in host order. A host name
// that cannot be turned into an address at once is kept as text and the
// address stays unresolved until a connector fills it from the resolvers.
//
// A value class without a lock: a thread that shares an address guards it.
// Setting from text may block the calling thread on the system resolver
// (getaddrinfo_sync) for a host name; numeric literals never query.
#ifndef COMMKIT_TRANSPORT_CM_INET_ADDR_H_
#define COMMKIT_TRANSPORT_CM_INET_ADDR_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"

struct addrinfo;

class CM_EXPORT CCmInetAddr {
 public:
  // Carried with the address for the caller; the library never reads it.
  enum URL_TYPE { URL_TYPE_NONE = 0, URL_TYPE_HTTP = 1, URL_TYPE_HTTPS = 2 };

  // Family 2, the IPv4 any-address 0.0.0.0, port 0, not resolved.
  CCmInetAddr();
  // From "host:port" text (Set(text)); the result code is dropped.
  explicit CCmInetAddr(const char* aIpAddrAndPort);
  // From a host text and a port (Set(host, port)); the result code is dropped.
  CCmInetAddr(const char* aHost, uint16_t aPort);
  // Copies the socket address of the family and clears the other one.
  CCmInetAddr(const CCmInetAddr& aOther);
  CCmInetAddr& operator=(const CCmInetAddr& aOther);

  // Both socket addresses cleared, the IPv4 one set to AF_INET 0.0.0.0:0.
  // Port field, family, texts and flags stay as they were.
  void Set();
  // "host:port": the host is everything before the first ':' (so an IPv6
  // literal is cut there), the port the decimal number after it, read like
  // atoi and cut to 16 bits; without a colon the port is 0 (warning trace).
  // 10008 for null text, 10009 for a host part of 256 characters or more,
  // else the result of Set(host, port).
  CmResult Set(const char* aIpAddrAndPort);
  // Stores the port and clears both socket addresses; the family is kept.
  // A numeric or at once resolvable host (SetIpAddrByString) gives 0 and
  // leaves the host-name field alone. Otherwise the host is kept as the
  // name, the address is unresolved and the result is TryResolve()'s
  // (10010 pending, 0 already cached, 10001 nothing started).
  CmResult Set(const char* aHost, uint16_t aPort);
  // Text to address through getaddrinfo_sync (blocks for a host name). A null
  // or empty host sets only the port (the address stays as it was) and marks
  // the address resolved. 0, or 10001 when the text cannot be resolved.
  CmResult SetIpAddrByString(const char* aHost, uint16_t aPort);
  // Family and address from a system socket address of `aLength` bytes (16
  // or 28; no more than the family's size is copied). SetIpAddrBySock keeps
  // this address's port field (the structure's port is replaced by it);
  // SetIpAddrPortBySock takes the structure's port. Both mark the address
  // resolved. 10001 for null, 10008 for a family other than IPv4 and IPv6.
  CmResult SetIpAddrBySock(const sockaddr_storage* aAddr, int aLength);
  CmResult SetIpAddrPortBySock(const sockaddr_storage* aAddr, int aLength);
  // The IPv4 address, converted to network order unless it already is;
  // marked resolved only when it is not 0. The family is not touched.
  CmResult SetIpAddrBy4Bytes(uint32_t aIpAddr, int aIsNetworkOrder);
  // The port field and the port of the current socket address.
  CmResult SetPort(uint16_t aPort);

  // Plain stores.
  void SetHostName(const CCmString& aHostName) { m_strHostName = aHostName; }
  void SetResolve(int aResolved) { m_bResolved = aResolved != 0; }
  // The family field only (2 or 23); the socket addresses are not touched.
  void SetType(int aFamily) { m_nFamily = aFamily; }
  void SetUrlType(URL_TYPE aType) { m_UrlType = aType; }
  void SetUserData(const CCmString& aUserData) { m_strUserData = aUserData; }
  // A flag for the caller; nothing in the library consults it.
  void Lock() { m_bLock = 1; }
  void UnLock() { m_bLock = 0; }

  uint16_t GetPort() const { return m_wPort; }
  // The family at the library's interface: CM_AF_INET or CM_AF_INET6.
  int GetType() const { return m_nFamily; }
  URL_TYPE GetURLType() const { return m_UrlType; }
  int IsLock() const { return m_bLock; }
  bool IsResolved() const { return m_bResolved; }
  const CCmString& GetHostName() const { return m_strHostName; }
  const CCmString& GetUserData() const { return m_strUserData; }
  // The system socket address chosen by the family, and its size (16 for
  // family 2, else 28).
  const sockaddr* GetPtr() const;
  socklen_t GetSize() const;
  // The IPv4 address as stored (network order).
  uint32_t GetIpAddrIn4Bytes() const { return m_SockAddr.sin_addr.s_addr; }
  // Numeric text of a resolved address (dotted IPv4, numeric IPv6 with its
  // scope); the host name while unresolved.
  CCmString GetIpDisplayName() const;

  // Dotted text of a network-order IPv4 address; empty when it has none.
  static CCmString IpAddr4BytesToString(uint32_t aIpAddr);
  // aIpAddr := the dotted-text conversion of the text (network order). 1
  // when it converts, when the text is exactly "255.255.255.255" (the
  // conversion's own failure value), and for null or empty text (aIpAddr
  // 0); otherwise 0.
  static int IpAddrStringTo4Bytes(const char* aText, uint32_t& aIpAddr);

  // Starts asynchronous resolution of the host name at the resolvers of the
  // families that the network priority (GetNetPriority) allows, so that
  // their caches hold the answer when a connector asks; the address itself
  // is not changed. Priority 2: IPv4 only, 4: IPv6 only, else both, the
  // result being the IPv6 resolver's. 0 cached, 10010 pending, 10001 none
  // started; 0 without effect (assertion trace) on a resolved address.
  CmResult TryResolve();

  // Equality: same family, port and address (IPv6 flow information and
  // scope id are not compared). Order: family first (2 before 23); IPv4 by
  // the address word (last network byte most significant), then the port
  // the same way; IPv6 by the 16 address bytes, then the port. a > b is
  // b < a, so the two operators always agree.
  bool operator==(const CCmInetAddr& aRight) const;
  bool operator!=(const CCmInetAddr& aRight) const { return !(*this == aRight); }
  bool operator<(const CCmInetAddr& aRight) const;
  bool operator>(const CCmInetAddr& aRight) const { return aRight < *this; }

  // Fixed at load: family 2, 0.0.0.0 port 0, empty texts, not resolved.
  static const CCmInetAddr s_InetAddrAny;
  static CCmInetAddr get_InetAddrAny() { return s_InetAddrAny; }

  // The system family of a library family, and back.
  static int ToSystemFamily(int aFamily) {
    return aFamily == CM_AF_INET6 ? AF_INET6 : aFamily == CM_AF_INET ? AF_INET : aFamily;
  }
  static int FromSystemFamily(int aFamily) {
    return aFamily == AF_INET6 ? CM_AF_INET6 : aFamily == AF_INET ? CM_AF_INET : aFamily;
  }

 private:
  // Copies the family's socket address from the structure; false for null
  // or an unknown family.
  bool CopyFromSock(const sockaddr_storage* aAddr, int aLength);

  sockaddr_in m_SockAddr;
  sockaddr_in6 m_SockAddr6;
  uint16_t m_wPort;
  int m_nFamily;
  CCmString m_strHostName;
  CCmString m_strUserData;
  int m_bLock;
  bool m_bResolved;
  URL_TYPE m_UrlType;
};

// The library's one synchronous use of the system resolver: the first
// socket address for the host and port, written into aResult. The hints are
// copied; AI_NUMERICSERV follows the port (set when it is not 0) and
// AI_NUMERICHOST is set exactly when the host is a dotted IPv4 literal or a
// full (eight groups, or groups "::" one group) IPv6 literal, which are
// parsed without any query; every other text, IPv6 short forms included,
// goes to the resolver (CmGetResolverFunctions, which tests replace).
// Returns 0, 11003 for an empty host or a missing hints or answer, or the
// Winsock number of the resolver's failure (11001 host not found, ...).
// Blocks the calling thread for as long as the resolver takes.
CM_EXPORT int getaddrinfo_sync(CCmString aHost, uint16_t aPort, const addrinfo* aHints, sockaddr_storage* aResult);

#endif  // COMMKIT_TRANSPORT_CM_INET_ADDR_H_
