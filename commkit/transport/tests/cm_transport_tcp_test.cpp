// The TCP transport on the network thread against a plain loopback peer.
#include "commkit/transport/cm_transport_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "testkit/wait/wait.h"

namespace {
namespace transport_tcp_test {

using cmtest::FnEvent;

// Exercises an open TCP transport whose other end is a raw socket in the test's hands, once over
// IPv4 and once over IPv6. SetUp attaches one end of a loopback pair to the transport and opens it
// with the sink, so each test starts on a live connection. The test thread reads and writes the
// raw end directly, but calls on the transport go through OnNet to the network thread. The sink
// gathers bytes, delivery counts and disconnect reasons under its mutex, and counts send signals
// in an atomic. TearDown disconnects, releases and waits for the deletion before the cleanup.
struct Sink : ICmTransportSink {
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    CCmString s = data.FlattenChained();
    std::lock_guard<std::mutex> lock(mu);
    received += s;
    ++receives;
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received.size();
  }
  std::mutex mu;
  std::string received;
  int receives = 0;
  std::atomic<int> sends{0};
  std::vector<CmResult> disconnects;
};

using WatchedTcp = cmtest::WatchedTcpT<std::atomic<bool>>;

class TransportTcpTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    mgr = CCmThreadManager::Instance();
    ASSERT_NE(mgr, nullptr);
    net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
    // From Attach on, this end belongs to the transport; the test closes only peer.
    int mine = -1;
    cmtest::LoopbackTcpPair(GetParam(), mine, peer);
    ASSERT_GE(mine, 0);
    OnNet([&] {
      t = new WatchedTcp(mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK), &gone);
      // The fixture's own reference, given back in TearDown.
      t->AddReference();
      t->GetPeer().Attach(CCmSocketBase::HandleOf(mine));
      return t->OpenWithSink(&sink);
    });
  }
  void TearDown() override {
    OnNet([&] {
      // Also runs after a test has already disconnected the transport or seen its peer close, so a
      // repeated Disconnect must do no harm.
      t->Disconnect(0);
      t->ReleaseReference();
      return CM_OK;
    });
    EXPECT_TRUE(testkit::wait_until([&] { return gone.load(); }));
    // A test that closes this end itself sets it to -1, which prevents a second close of the same
    // number.
    if (peer >= 0) close(peer);
    CleanupTP();
  }
  CmResult OnNet(std::function<CmResult()> fn) { return net->SendEvent(new FnEvent(std::move(fn))); }
  std::string ReadPeer(size_t n) { return cmtest::ReadPeer(peer, n, 5000); }

  CCmThreadManager* mgr = nullptr;
  ICmEventQueue* net = nullptr;
  CCmTransportTcp* t = nullptr;
  std::atomic<bool> gone{false};
  Sink sink;
  int peer = -1;
};

std::string Pattern(size_t n) { return cmtest::Pattern(n, 0); }

TEST_P(TransportTcpTest, ReceivesEverythingInOrderInBoundedPieces) {
  const std::string data = Pattern(60000);
  ASSERT_EQ(write(peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Received() == data.size(); }));
  std::lock_guard<std::mutex> lock(sink.mu);
  EXPECT_EQ(sink.received, data);
  // Three deliveries carry at most 49152 bytes, so 60000 need a fourth. More are allowed, since
  // TCP may hand the data over in smaller parts.
  EXPECT_GE(sink.receives, 4);  // at most 16384 bytes a delivery
}

TEST_P(TransportTcpTest, SendsAChainWithoutTouchingTheCallersBytes) {
  const std::string a = Pattern(1000), b = Pattern(3000);
  std::string copyA = a, copyB = b;
  CmResult rv = OnNet([&] {
    CCmMessageBlock first(static_cast<uint32_t>(copyA.size()), copyA.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(copyA.size()));
    CCmMessageBlock second(static_cast<uint32_t>(copyB.size()), copyB.data(), CCmMessageBlock::DONT_DELETE,
                           static_cast<uint32_t>(copyB.size()));
    first.Append(&second);
    CCmTransportParameter para;
    CmResult r = t->SendData(first, &para);
    // 1000 bytes of the first block and 3000 of the second, counted over the whole chain.
    EXPECT_EQ(para.m_dwHaveSent, 4000u);
    // Sending uses up the blocks' readable length, not the bytes behind them, which are compared
    // with the originals below.
    EXPECT_EQ(first.GetChainedLength(), 0u);
    // Both blocks live on this stack and second is destroyed first, so the link is cut before
    // first could point to a dead block.
    first.Append(nullptr);
    return r;
  });
  EXPECT_EQ(rv, CM_OK);
  EXPECT_EQ(ReadPeer(4000), a + b);
  EXPECT_EQ(copyA, a);
  EXPECT_EQ(copyB, b);
}

// Opening leaves both buffers to the kernel (its autotuning stays on: no
// size is locked); a size the user sets is never below the system's.
TEST_P(TransportTcpTest, SocketBuffersStayTheKernelsUnlessTheUserSetsThem) {
  OnNet([&] {
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
      const uint32_t command = opt == SO_RCVBUF ? CM_OPT_TRANSPORT_RECV_BUFFER : CM_OPT_TRANSPORT_SEND_BUFFER;
      const int system = CmSystemSocketBufferSize(SOCK_STREAM, opt);
      EXPECT_GT(system, 0);
      int got = 0;
      // The kernel's own size for a connected socket: at least the fresh
      // socket's, and nothing the library fixed (65535 reported as 131070).
      EXPECT_EQ(t->GetOption(command, &got), CM_OK);
      EXPECT_GE(got, system) << opt;
      EXPECT_NE(got, 2 * 65535) << opt;
      // 1024 lies below the system's size, and the system's own size lies at it, so both sides of
      // the lower limit are tried.
      for (int size : {1024, system}) {
        EXPECT_EQ(t->SetOption(command, &size), CM_OK);
        EXPECT_EQ(t->GetOption(command, &got), CM_OK);
        // Linux reports twice the size that was set. With a system size of 131072, asking for 1024
        // gives 131072 and not 2048, while asking for 131072 gives 262144.
        EXPECT_EQ(got, std::max(2 * size, system)) << opt << " " << size;
      }
    }
    return CM_OK;
  });
}

TEST_P(TransportTcpTest, PartialSendKeepsTheRestAndOnSendFollows) {
  // Small against the 1 MiB of data, so that one SendData cannot take it all.
  int small = 4096;
  OnNet([&] { return t->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &small); });
  const std::string data = Pattern(1 << 20);
  std::string buffer = data;
  CCmMessageBlock* block = nullptr;
  OnNet([&] {
    // One block serves the whole loop: each SendData shortens it by what was sent, and the next
    // call goes on from there.
    block = new CCmMessageBlock(static_cast<uint32_t>(buffer.size()), buffer.data(), CCmMessageBlock::DONT_DELETE,
                                static_cast<uint32_t>(buffer.size()));
    return CM_OK;
  });
  std::string got;
  int partial = 0;
  while (true) {
    CCmTransportParameter para;
    uint32_t before = 0, after = 0;
    int sendsBefore = 0;
    CmResult rv = OnNet([&] {
      before = block->GetChainedLength();
      CmResult r = t->SendData(*block, &para);
      after = block->GetChainedLength();
      // Read in the same network-thread event as SendData, so that no OnSend can come in between.
      // Read later on the test thread, the count might already include the signal, and the wait
      // below would never see it grow.
      sendsBefore = sink.sends.load();
      return r;
    });
    // The parameter is new in each round, so it counts this call's bytes and not the running
    // total.
    EXPECT_EQ(before - after, para.m_dwHaveSent);
    if (rv == CM_OK) break;
    ASSERT_EQ(rv, CM_ERROR_PARTIAL_DATA);
    ++partial;
    // Drain what the socket holds, then wait for the retry signal.
    char buf[65536];
    ssize_t r;
    while ((r = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(r));
    // The socket becomes writable only as the peer makes room, so the predicate keeps draining
    // while it waits. MSG_DONTWAIT lets recv return when nothing is there instead of blocking the
    // wait.
    ASSERT_TRUE(testkit::wait_until([&] {
      while ((r = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(r));
      return sink.sends.load() > sendsBefore;
    }));
  }
  // Without a partial send the loop would end on its first round and prove nothing about the
  // retry.
  EXPECT_GT(partial, 0);
  // Fetches what was still under way when the last SendData succeeded: if 1000000 bytes have been
  // drained, the remaining 48576.
  got += ReadPeer(data.size() - got.size());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(buffer == data);  // nothing written over
  OnNet([&] {
    delete block;
    return CM_OK;
  });
}

TEST_P(TransportTcpTest, PeerCloseIsReportedOnceAndOptionsAnswer) {
  struct Case {
    uint32_t id;
    CmResult get;
  } cases[] = {{CM_OPT_TRANSPORT_KIND, CM_OK}, {CM_OPT_TRANSPORT_TYPE_OF_SERVICE, CM_OK}, {999, CM_ERROR_INVALID_ARG}};
  OnNet([&] {
    for (const Case& c : cases) {
      // A marker that shows whether GetOption wrote a value. Type of service answers CM_OK but
      // leaves the 77 in place.
      unsigned long v = 77;
      EXPECT_EQ(t->GetOption(c.id, &v), c.get) << c.id;
      if (c.id == CM_OPT_TRANSPORT_KIND) {
        EXPECT_EQ(v, 1u);
      }
      if (c.id == CM_OPT_TRANSPORT_TYPE_OF_SERVICE) {
        EXPECT_EQ(v, 77u);
      }
    }
    // The option holds a pointer-sized word, which is passed by address both ways and must come
    // back unchanged.
    uintptr_t word = 0x1234, back = 0;
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_USER_DATA, &word), CM_OK);
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_USER_DATA, &back), CM_OK);
    EXPECT_EQ(back, word);
    int alive = 0;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_OK);
    EXPECT_EQ(alive, 1);
    CCmInetAddr local, remote;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_LOCAL_ADDR, &local), CM_OK);
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &remote), CM_OK);
    EXPECT_EQ(local.GetType(), GetParam());
    EXPECT_NE(remote.GetPort(), 0);
    return CM_OK;
  });
  // IP_TOS is an IPv4 socket option, so the IPv6 run skips this part.
  if (GetParam() == CM_AF_INET) {
    // Type of service is this socket's option only.
    int tos = 0x10, got = 0;
    OnNet([&] { return t->SetOption(CM_OPT_TRANSPORT_TYPE_OF_SERVICE, &tos); });
    CM_HANDLE h = CM_INVALID_HANDLE;
    OnNet([&] { return t->GetOption(CM_OPT_TRANSPORT_HANDLE, &h); });
    socklen_t len = sizeof got;
    // Asks the kernel directly through the transport's handle, since GetOption does not return the
    // value that was set.
    getsockopt(static_cast<int>(reinterpret_cast<intptr_t>(h)), IPPROTO_IP, IP_TOS, &got, &len);
    EXPECT_EQ(got, tos);
  }
  close(peer);
  // Tells TearDown that this end is already closed.
  peer = -1;
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard<std::mutex> lock(sink.mu);
    return !sink.disconnects.empty();
  }));
  OnNet([&] {
    EXPECT_EQ(t->Disconnect(0), CM_OK);
    uintptr_t word = 1;
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_USER_DATA, &word), CM_ERROR_FAILURE);
    // Starts at 1 to show that the call writes 0 even though it returns an error.
    int alive = 1;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(alive, 0);
    return CM_OK;
  });
  std::lock_guard<std::mutex> lock(sink.mu);
  // Still a single entry after the Disconnect above, so the user's own call adds no report to the
  // one for the peer's close.
  EXPECT_EQ(sink.disconnects, std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
}

INSTANTIATE_TEST_SUITE_P(Families, TransportTcpTest, ::testing::Values(CM_AF_INET, CM_AF_INET6));

}  // namespace transport_tcp_test
}  // namespace
