// The relay itself, between raw loopback sockets.
#include "testkit/fault_relay/fault_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using faultrelay::Cut;
using faultrelay::CutRule;
using faultrelay::Dir;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener on a port of the system's choice. The kernel completes connections into the backlog,
// so a connect succeeds before `Accept` is called.
struct Server {
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Server() { ::close(fd); }
  // Gives up with -1 after 30 seconds, so a relay that never connects fails the test and does not
  // hang it.
  int Accept() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
  int fd;
  uint16_t port;
};

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The assertion needs a function returning void, and its failure leaves only this helper, not the
// calling test.
void Send(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// Reads until n bytes or the end of the stream; `err` gets the errno of a
// failed read (0 on an orderly end).
std::string Recv(int fd, std::size_t n, int* err = nullptr) {
  std::string out;
  char buf[4096];
  if (err) *err = 0;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;
    // Never asks for more than the remaining count, so bytes beyond `n` stay in the socket for the
    // next call.
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r < 0 && err) *err = errno;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// The connections run one after the other, so the recordings can be checked by number: the second
// one is 1, and the unknown number 7 yields an empty string.
TEST(FaultRelayTest, ForwardsBothWaysAndRecordsEachConnection) {
  Server server;
  faultrelay::TcpRelay relay(server.port);
  ASSERT_NE(relay.Port(), 0);
  for (int i = 0; i < 2; ++i) {
    const int c = Connect(relay.Port());
    const int s = server.Accept();
    ASSERT_GE(s, 0);
    Send(c, "ping" + std::to_string(i));
    EXPECT_EQ(Recv(s, 5), "ping" + std::to_string(i));
    Send(s, "pong");
    EXPECT_EQ(Recv(c, 4), "pong");
    ::close(c);
    EXPECT_EQ(Recv(s, 1), "");  // the close passes on
    ::close(s);
  }
  EXPECT_EQ(relay.Connections(), 2u);
  EXPECT_EQ(relay.Sent(1, Dir::kToServer), "ping1");
  EXPECT_EQ(relay.Sent(1, Dir::kToClient), "pong");
  EXPECT_EQ(relay.Sent(7, Dir::kToClient), "");
}

// Each case uses the next connection of one relay. In the second, 10 bytes are sent with offset 3
// and hold 4: three are delivered, the other seven satisfy the hold, and the reset follows.
TEST(FaultRelayTest, CutsAtAnOffsetAfterHoldingBytes) {
  struct Case {
    CutRule rule;
    std::size_t delivered;
  };
  const Case cases[] = {
      {{Dir::kToServer, 3, 0, Cut::kClose}, 3},
      {{Dir::kToServer, 3, 4, Cut::kReset}, 3},
      {{Dir::kToServer, 0, 0, Cut::kClose}, 0},
      {{Dir::kToClient, 5, 2, Cut::kClose}, 5},
  };
  Server server;
  faultrelay::TcpRelay relay(server.port);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& k = cases[i];
    // Armed before the connect, so the rule waits under the number `i` and is applied on accept.
    // Connecting first would let bytes pass before the rule exists.
    relay.ArmCut(i, k.rule);
    const int c = Connect(relay.Port());
    const int s = server.Accept();
    ASSERT_GE(s, 0);
    const int from = k.rule.dir == Dir::kToServer ? c : s;
    const int to = k.rule.dir == Dir::kToServer ? s : c;
    // With offset and hold both 0 the relay cuts right at the accept, so there is nothing to send.
    if (k.rule.offset > 0 || k.rule.hold > 0) {
      ::send(from, "0123456789", 10, MSG_NOSIGNAL);
    }
    // Asks for all 10 bytes, so the call returns only when the cut ends the stream; a missing cut
    // would show as extra bytes or a timeout.
    EXPECT_EQ(Recv(to, 10), std::string("0123456789").substr(0, k.delivered));
    ::close(c);
    ::close(s);
  }
  EXPECT_EQ(relay.Sent(1, Dir::kToServer).size(), 10u);  // read, but only 3 forwarded
}

TEST(FaultRelayTest, RefusesStallsAndCutsNow) {
  Server server;
  faultrelay::TcpRelay relay(server.port);
  relay.Refuse(true);
  // The listening socket is closed, so the connect fails at once. The port number is kept, which
  // lets the connect after `Refuse(false)` use the same one.
  EXPECT_EQ(Connect(relay.Port()), -1);
  relay.Refuse(false);
  const int c = Connect(relay.Port());
  ASSERT_GE(c, 0);
  const int s = server.Accept();
  // Has taken effect when it returns, so the bytes sent next stay unread in the relay's socket
  // until the stall ends.
  relay.Stall(true);
  Send(c, "late");
  pollfd p{s, POLLIN, 0};
  // A quiet 100 ms shows that nothing was forwarded; the text must then arrive whole once reading
  // resumes.
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  relay.Stall(false);
  EXPECT_EQ(Recv(s, 4), "late");
  relay.CutAll(Cut::kReset);
  int err = 0;
  EXPECT_EQ(Recv(c, 1, &err), "");
  // Tells a reset from an orderly close, which would end the stream with `err` still 0.
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ(relay.LiveConnections(), 0u);
  ::close(c);
  ::close(s);

  relay.Swallow(true);
  const int c2 = Connect(relay.Port());
  Send(c2, "lost");
  // Watches the listener itself: a swallowed connection is never opened towards the server, so not
  // even a connect may show up there.
  p = {server.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);  // nothing reached the server
  ::close(c2);
}

TEST(FaultRelayTest, UdpDropsChosenDatagrams) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  faultrelay::UdpRelay relay(ntohs(a.sin_port));
  // Indexes start at 0, so 1 picks the second datagram, "b".
  relay.Drop(Dir::kToServer, {1});
  const int c = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in r = Loopback(relay.Port());
  ::connect(c, reinterpret_cast<sockaddr*>(&r), sizeof(r));
  for (const char* m : {"a", "b", "c"}) ::send(c, m, 1, 0);
  std::string got;
  // Ends up holding the address of the relay's socket for this client. The reply sent to it must
  // come back through the relay to `c`.
  sockaddr_in from{};
  // Only two datagrams are awaited, since the third was dropped; waiting for it would run into the
  // 30-second limit.
  for (int i = 0; i < 2; ++i) {
    char b = 0;
    socklen_t fl = sizeof(from);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    ::recvfrom(s, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    got += b;
  }
  EXPECT_EQ(got, "ac");
  ::sendto(s, "z", 1, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  char b = 0;
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ::recv(c, &b, 1, 0);
  EXPECT_EQ(b, 'z');
  // The dropped datagram is counted as seen, so the totals are 3 and 1.
  EXPECT_EQ(relay.Count(Dir::kToServer), 3u);
  EXPECT_EQ(relay.Dropped(Dir::kToServer), 1u);
  ::close(c);
  ::close(s);
}

}  // namespace
