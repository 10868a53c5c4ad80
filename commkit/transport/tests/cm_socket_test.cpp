// The socket wrappers: open and bind rules, the recorded Winsock error,
// attach, blocking modes, addresses, and whole datagrams on IPv4 and IPv6
// loopback. No library threads are needed.
#include "commkit/transport/cm_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {

using dvologger::testing::Capture;

// Any family other than CM_AF_INET6 yields the IPv4 text. The strings are in canonical form
// because one test compares them directly with GetIpDisplayName.
const char* Loopback(int family) { return family == CM_AF_INET6 ? "::1" : "127.0.0.1"; }

// Callers compare the result with zero and not with 1, since a system may report an enabled option
// as any nonzero value.
int ReuseAddr(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  return v;
}

// Waits up to five seconds. A result of 1 means that poll has something to report, which includes
// a pending socket error even though only POLLIN is asked for; the refused datagram test relies on
// that.
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

TEST(SocketTest, OpenSetsAddressReuseOnlyWhenAskedAndNotForLocalSockets) {
  struct Case {
    const char* name;
    int family, reuse, expected;
  } cases[] = {
      {"ipv4 no reuse", CM_AF_INET, 0, 0},
      {"ipv4 reuse", CM_AF_INET, 1, 1},
      {"ipv6 reuse (family 23)", CM_AF_INET6, 1, 1},
      {"local family, reuse asked", AF_UNIX, 1, 0},
  };
  for (const Case& c : cases) {
    CCmSocketTcp s;
    // The qualified call selects the base class overload that takes family, type, protocol and
    // reuse flag directly. No address is bound, so the option is checked straight after creation.
    ASSERT_EQ(s.CCmSocketBase::Open(c.family, SOCK_STREAM, 0, c.reuse), 0) << c.name;
    EXPECT_EQ(ReuseAddr(s.Fd()) != 0, c.expected != 0) << c.name;
  }
}

TEST(SocketTest, ABindFailureLeavesNoSocketAndTheBindError) {
  for (int family : {CM_AF_INET, CM_AF_INET6}) {
    CCmSocketUdp taken;
    // Port 0 lets the kernel pick a free port. GetLocalAddr then tells which one, so the second
    // socket can ask for exactly the address already in use.
    ASSERT_EQ(taken.Open(CCmInetAddr(Loopback(family), 0)), 0);
    CCmInetAddr where;
    ASSERT_EQ(taken.GetLocalAddr(where), 0);
    EXPECT_EQ(where.GetType(), family);

    CCmSocketUdp second;
    // Cleared first, so that the error checked below must have been recorded by this failing Open.
    CmSetLastSocketError(0);
    EXPECT_EQ(second.Open(where), -1);
    EXPECT_EQ(CmGetLastSocketError(), CM_WSAEADDRINUSE);
    EXPECT_EQ(second.GetHandle(), CM_INVALID_HANDLE);

    CCmSocketTcp listener;
    ASSERT_EQ(listener.Open(0, CCmInetAddr(Loopback(family), 0)), 0);
    ASSERT_EQ(::listen(listener.Fd(), 1), 0);
    CCmInetAddr bound;
    ASSERT_EQ(listener.GetLocalAddr(bound), 0);
    CCmSocketTcp other;
    EXPECT_EQ(other.Open(0, bound), -1);
    EXPECT_EQ(CmGetLastSocketError(), CM_WSAEADDRINUSE);
    EXPECT_EQ(other.GetHandle(), CM_INVALID_HANDLE);
  }
}

TEST(SocketTest, AttachTwiceKeepsTheFirstHandle) {
  Capture capture;
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  {
    // The inner scope makes the destructor run before the descriptors are examined below.
    CCmSocketUdp s;
    s.Attach(CCmSocketBase::HandleOf(a));
    EXPECT_TRUE(capture.contains("CCmSocketUdp::Attach, handle = "));
    s.Attach(CCmSocketBase::HandleOf(b));
    EXPECT_TRUE(capture.contains("Assert failed: m_Handle == CM_INVALID_HANDLE"));
    EXPECT_EQ(s.Fd(), a);
  }
  // F_GETFD fails on a closed descriptor. This has to be checked before the next socket call,
  // which takes the lowest free number and may well reuse that of a.
  EXPECT_EQ(fcntl(a, F_GETFD), -1);  // the wrapper closed what it held
  EXPECT_NE(fcntl(b, F_GETFD), -1);  // and never touched the refused one
  // Without this the assertion text logged by the UDP half would also satisfy the TCP half.
  capture.clear();
  int c = socket(AF_INET, SOCK_STREAM, 0);
  {
    CCmSocketTcp s;
    s.Attach(CCmSocketBase::HandleOf(c));
    s.Attach(CCmSocketBase::HandleOf(b));
    EXPECT_TRUE(capture.contains("CCmSocketTcp::Attach, handle = "));
    EXPECT_TRUE(capture.contains("Assert failed: m_Handle == CM_INVALID_HANDLE"));
    EXPECT_EQ(s.Fd(), c);
  }
  // A refused handle stays with the caller, so b survives both wrappers and is closed by hand.
  close(b);
}

TEST(SocketTest, BlockingModesAndTheWouldBlockError) {
  CCmSocketUdp s;
  ASSERT_EQ(s.Open(CCmInetAddr("127.0.0.1", 0)), 0);
  ASSERT_EQ(s.Enable(CCmIPCBase::NON_BLOCK), 0);
  EXPECT_NE(fcntl(s.Fd(), F_GETFL) & O_NONBLOCK, 0);
  char byte;
  // Nothing was sent to this socket, so in blocking mode this call would hang instead of failing.
  EXPECT_EQ(s.Recv(&byte, 1), -1);
  EXPECT_EQ(CmGetLastSocketError(), CM_WSAEWOULDBLOCK);
  ASSERT_EQ(s.Disable(CCmIPCBase::NON_BLOCK), 0);
  EXPECT_EQ(fcntl(s.Fd(), F_GETFL) & O_NONBLOCK, 0);
  Capture capture;
  // The socket is in blocking mode again here, so a value wrongly taken as NON_BLOCK would show in
  // the flags checked at the end.
  EXPECT_EQ(s.Enable(1), -1);
  EXPECT_EQ(s.Disable(7), -1);
  EXPECT_TRUE(capture.contains("CCmIPCBase::Enable, aValue=1"));
  EXPECT_TRUE(capture.contains("CCmIPCBase::Disable, aValue=7"));
  EXPECT_EQ(fcntl(s.Fd(), F_GETFL) & O_NONBLOCK, 0);  // unchanged
}

TEST(SocketTest, CloseForgetsTheHandleAndIsHarmlessWithout) {
  CCmSocketUdp s;
  EXPECT_EQ(s.Close(), 0);
  ASSERT_EQ(s.Open(CCmInetAddr("127.0.0.1", 0)), 0);
  // Saved beforehand because Close resets the handle, and the old number is needed to prove that
  // the descriptor itself is closed.
  const int fd = s.Fd();
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(s.GetHandle(), CM_INVALID_HANDLE);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(s.Close(), 0);
}

class DatagramTest : public ::testing::TestWithParam<int> {
 protected:
  // Both sockets must be bound before their addresses are read, as the kernel assigns the ports.
  // They are non-blocking, so tests wait for readability before a read that expects data; a failed
  // ASSERT here skips the test body.
  void SetUp() override {
    ASSERT_EQ(a.Open(CCmInetAddr(Loopback(GetParam()), 0)), 0);
    ASSERT_EQ(b.Open(CCmInetAddr(Loopback(GetParam()), 0)), 0);
    ASSERT_EQ(a.GetLocalAddr(addrA), 0);
    ASSERT_EQ(b.GetLocalAddr(addrB), 0);
    ASSERT_EQ(a.Enable(CCmIPCBase::NON_BLOCK), 0);
    ASSERT_EQ(b.Enable(CCmIPCBase::NON_BLOCK), 0);
  }
  CCmSocketUdp a, b;
  CCmInetAddr addrA, addrB;
};

TEST_P(DatagramTest, AGatheredDatagramToAnAddressArrivesWholeWithItsSender) {
  std::string x = "first part|", y = "second part|", z = "third";
  const std::string whole = x + y + z;
  iovec iov[3] = {{x.data(), x.size()}, {y.data(), y.size()}, {z.data(), z.size()}};
  EXPECT_EQ(a.SendVTo(iov, 3, addrB), static_cast<int>(whole.size()));
  EXPECT_EQ(x + y + z, whole);  // nothing written over
  // Queued behind the first datagram to show that boundaries hold: 11 + 12 + 5 = 28 bytes are
  // pending for the next read, not 32, and the last read gets just these 4.
  EXPECT_EQ(a.SendTo("tail", 4, addrB), 4);
  ASSERT_TRUE(WaitReadable(b.Fd()));
  unsigned long pending = 0;
  EXPECT_EQ(b.Control(FIONREAD, &pending), 0);
  EXPECT_EQ(pending, whole.size());  // the next datagram's length
  char buf[256];
  CCmInetAddr from;
  EXPECT_EQ(b.RecvFrom(buf, sizeof buf, from), static_cast<int>(whole.size()));
  EXPECT_EQ(std::string(buf, whole.size()), whole);
  EXPECT_TRUE(from == addrA);
  EXPECT_EQ(from.GetType(), GetParam());
  EXPECT_EQ(from.GetPort(), addrA.GetPort());
  ASSERT_TRUE(WaitReadable(b.Fd()));
  EXPECT_EQ(b.Recv(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
}

// A plain recv on Linux would return the first 100 of 1000 bytes as a success, so the wrapper has
// to turn the cut into an error. The short datagram queued behind shows that the other 900 bytes
// are not left for the next read. RecvFrom and Recv are both checked.
TEST_P(DatagramTest, ADatagramLongerThanTheBufferFailsWithMessageSize) {
  const std::string big(1000, 'x');
  EXPECT_EQ(a.SendTo(big.data(), static_cast<uint32_t>(big.size()), addrB), 1000);
  EXPECT_EQ(a.SendTo("ok", 2, addrB), 2);
  char buf[100];
  CCmInetAddr from;
  ASSERT_TRUE(WaitReadable(b.Fd()));
  EXPECT_EQ(b.RecvFrom(buf, sizeof buf, from), -1);
  EXPECT_EQ(CmGetLastSocketError(), CM_WSAEMSGSIZE);
  // The cut datagram is gone; the next one is whole.
  ASSERT_TRUE(WaitReadable(b.Fd()));
  EXPECT_EQ(b.Recv(buf, sizeof buf), 2);
  EXPECT_EQ(a.SendTo(big.data(), static_cast<uint32_t>(big.size()), addrB), 1000);
  ASSERT_TRUE(WaitReadable(b.Fd()));
  EXPECT_EQ(b.Recv(buf, sizeof buf), -1);
  EXPECT_EQ(CmGetLastSocketError(), CM_WSAEMSGSIZE);
}

TEST_P(DatagramTest, ConnectedAddressesAndARefusedDatagramReadAsAReset) {
  // Connecting a datagram socket sets the default destination that Send uses, and on Linux it also
  // lets a refusal from the peer's host be reported back to this socket.
  ASSERT_EQ(connect(a.Fd(), addrB.GetPtr(), addrB.GetSize()), 0);
  CCmInetAddr remote, local;
  ASSERT_EQ(a.GetRemoteAddr(remote), 0);
  ASSERT_EQ(a.GetLocalAddr(local), 0);
  EXPECT_TRUE(remote == addrB);
  EXPECT_TRUE(local == addrA);
  EXPECT_EQ(remote.GetType(), GetParam());
  EXPECT_EQ(remote.GetIpDisplayName(), Loopback(GetParam()));
  EXPECT_EQ(b.GetRemoteAddr(remote), -1);  // not connected
  EXPECT_EQ(CmGetLastSocketError(), CM_WSAENOTCONN);
  // Nobody listens at B any more: the answer to the next datagram comes back
  // as Winsock's reset on a datagram socket.
  b.Close();
  // The send itself succeeds; the refusal is kept as a pending error on the socket, which wakes
  // the poll and is handed out by the following Recv.
  EXPECT_EQ(a.Send("x", 1), 1);
  ASSERT_TRUE(WaitReadable(a.Fd()));
  char buf[4];
  EXPECT_EQ(a.Recv(buf, sizeof buf), -1);
  EXPECT_EQ(CmGetLastSocketError(), CM_WSAECONNRESET);
  // Stream sockets keep the connection-refused number.
  EXPECT_EQ(CmSocketErrorFromErrno(ECONNREFUSED), CM_WSAECONNREFUSED);
}

// Runs every DatagramTest case once per family, so a host without IPv6 loopback fails the second
// set in SetUp.
INSTANTIATE_TEST_SUITE_P(Families, DatagramTest, ::testing::Values(CM_AF_INET, CM_AF_INET6));

TEST(SocketTest, SendingToAClosedStreamNeverRaisesSigpipe) {
  CCmSocketTcp listener;
  ASSERT_EQ(listener.Open(1, CCmInetAddr("127.0.0.1", 0)), 0);
  ASSERT_EQ(::listen(listener.Fd(), 1), 0);
  CCmInetAddr where;
  ASSERT_EQ(listener.GetLocalAddr(where), 0);
  CCmSocketTcp client;
  ASSERT_EQ(client.Open(0, CM_AF_INET), 0);
  // The kernel completes the handshake through the listen backlog, so connect and accept can run
  // one after the other on a single thread.
  ASSERT_EQ(connect(client.Fd(), where.GetPtr(), where.GetSize()), 0);
  const int peer = accept(listener.Fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  close(peer);
  // The first send may still be taken; one soon fails, without a signal
  // (the default action of SIGPIPE would end this test program).
  int rv = 0;
  // The peer's close alone does not make a send fail; data reaching the closed socket provokes a
  // reset, and a later send sees it. The loop stops at the first negative result and keeps it in
  // rv.
  EXPECT_TRUE(testkit::wait_until([&] {
    rv = client.Send("data", 4);
    return rv < 0;
  }));
  EXPECT_EQ(rv, -1);
  // Linux can report such a send as EPIPE, yet callers are to see Winsock's reset number.
  EXPECT_EQ(CmGetLastSocketError(), CM_WSAECONNRESET);
}

}  // namespace
