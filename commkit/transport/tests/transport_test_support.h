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

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <type_traits>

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
