// Helpers shared by the transport tests: plain loopback peers for a
// transport, and transports that tell when their deferred deletion ran.
#ifndef COMMKIT_TRANSPORT_TESTS_TRANSPORT_TEST_SUPPORT_H_
#define COMMKIT_TRANSPORT_TESTS_TRANSPORT_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_tcp.h"

namespace cmtest {

// A connected loopback TCP pair of the family (CM_AF_INET or CM_AF_INET6):
// `mine`, non-blocking, for a transport; `peer`, blocking, for the test.
// peerRcvBuf > 0 gives the peer a small receive window, so that a peer that
// does not read fills up soon.
inline void LoopbackTcpPair(int family, int& mine, int& peer, int peerRcvBuf = 0) {
  int listener = socket(family == CM_AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_storage ss = {};
  socklen_t len;
  if (family == CM_AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  peer = socket(ss.ss_family, SOCK_STREAM, 0);
  if (peerRcvBuf > 0) setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peerRcvBuf, sizeof peerRcvBuf);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&ss), len), 0);
  mine = accept(listener, nullptr, nullptr);
  ASSERT_GE(mine, 0);
  fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
  close(listener);
}

// Reads exactly n bytes from fd, or what came before the peer's end or a
// pause of pauseMs.
inline std::string ReadPeer(int fd, size_t n, int pauseMs = 10000) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, pauseMs) <= 0) break;
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// n bytes of letters that differ with the seed.
inline std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// What a scripted resolver answers: a list of the addresses (IPv4 or IPv6
// text) of the family asked for (AF_UNSPEC: all), each with the port, in
// getaddrinfo's form; EAI_NODATA when none is left. FreeAddrInfoList frees
// such a list.
inline int MakeAddrInfoList(const std::vector<std::string>& addresses, int family, uint16_t port, addrinfo** res) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const std::string& text : addresses) {
    in_addr v4;
    const bool isV4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
    if ((isV4 && family == AF_INET6) || (!isV4 && family == AF_INET)) continue;
    auto* ai = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6)));
    auto* storage = reinterpret_cast<sockaddr*>(ai + 1);
    if (isV4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(storage);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      sin->sin_addr = v4;
      ai->ai_family = AF_INET;
      ai->ai_addrlen = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(storage);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
      ai->ai_family = AF_INET6;
      ai->ai_addrlen = sizeof(sockaddr_in6);
    }
    ai->ai_addr = storage;
    *tail = ai;
    tail = &ai->ai_next;
  }
  if (!head) return EAI_NODATA;
  *res = head;
  return 0;
}

inline void FreeAddrInfoList(addrinfo* list) {
  while (list) {
    addrinfo* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

// A TCP transport that counts its deletion, so a test ends only after the
// deferred deletion after its last release has run. Counter: std::atomic
// of bool (set) or int (incremented).
template <class Counter>
struct WatchedTcpT : CCmTransportTcp {
  WatchedTcpT(ICmReactor* r, Counter* gone) : CCmTransportTcp(r), gone_(gone) {}
  ~WatchedTcpT() override {
    if constexpr (std::is_same_v<Counter, std::atomic<bool>>) {
      *gone_ = true;
    } else {
      ++*gone_;
    }
  }
  Counter* gone_;
};

}  // namespace cmtest

#endif  // COMMKIT_TRANSPORT_TESTS_TRANSPORT_TEST_SUPPORT_H_
