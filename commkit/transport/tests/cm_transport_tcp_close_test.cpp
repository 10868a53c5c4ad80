// Closing a TCP transport, on every road: a transport that was handed over
// but never opened, one the user disconnects and one whose peer goes away
// (with bytes still to read, so that the end may be seen by a later receive
// turn). Each closes its socket, reports at most the one disconnect it owes
// and never asks the reactor to remove a handle it does not hold.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_reactor_base.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "hostlibs/dvologger/dvologger.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {

struct CloseRoadSink : ICmTransportSink {
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    received += data.GetChainedLength();
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  std::mutex mu;
  size_t received = 0;
  std::vector<CmResult> disconnects;
};

class TransportTcpCloseRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = CCmThreadManager::Instance();
    ASSERT_NE(mgr, nullptr);
    net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
    logger = DVOLogger_getLogger("dvo.tlcpp");
    levelBefore = DVOLog_getLevel(logger);
    DVOLog_setLevel(logger, DVOLOG_WARNING);
  }
  void TearDown() override {
    DVOLog_setLevel(logger, levelBefore);
    CleanupTP();
  }
  CmResult OnNet(std::function<CmResult()> fn) { return net->SendEvent(new cmtest::FnEvent(std::move(fn))); }

  // A transport over one end of a fresh loopback pair; the test's end in
  // `peer`.
  cmtest::WatchedTcpT<std::atomic<bool>>* MakeTransport(int& peer) {
    int mine = -1;
    cmtest::LoopbackTcpPair(CM_AF_INET, mine, peer);
    EXPECT_GE(mine, 0);
    cmtest::WatchedTcpT<std::atomic<bool>>* t = nullptr;
    OnNet([&] {
      t = new cmtest::WatchedTcpT<std::atomic<bool>>(mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK), &gone);
      t->AddReference();
      t->GetPeer().Attach(CCmSocketBase::HandleOf(mine));
      return CM_OK;
    });
    return t;
  }

  CCmThreadManager* mgr = nullptr;
  ICmEventQueue* net = nullptr;
  DVOLogger* logger = nullptr;
  int levelBefore = 0;
  std::atomic<bool> gone{false};
};

// The test's end reads the end of the stream (not a time-out).
bool PeerSeesEnd(int peer) {
  pollfd p{peer, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return false;
  char b;
  return read(peer, &b, 1) == 0;
}

TEST_F(TransportTcpCloseRoadTest, NeverOpenedOrDisconnectedTransportClosesQuietly) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "opened" : "never opened");
    gone = false;
    dvologger::testing::Capture capture(/*all_levels=*/false);
    int peer = -1;
    auto* t = MakeTransport(peer);
    ASSERT_NE(t, nullptr);
    CloseRoadSink sink;
    OnNet([&] {
      if (open) {
        EXPECT_EQ(t->OpenWithSink(&sink), CM_OK);
      }
      EXPECT_EQ(t->Disconnect(0), CM_OK);
      EXPECT_EQ(t->GetHandle(), CM_INVALID_HANDLE);
      t->ReleaseReference();
      return CM_OK;
    });
    EXPECT_TRUE(testkit::wait_until([&] { return gone.load(); }));
    EXPECT_TRUE(PeerSeesEnd(peer));
    close(peer);
    EXPECT_FALSE(capture.contains("not registed"));
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_TRUE(sink.disconnects.empty());
  }
}

TEST_F(TransportTcpCloseRoadTest, PeerEndIsReportedOnceAfterEveryByte) {
  // 65536 bytes: the first turn reads three buffers and leaves the rest,
  // and the end behind it, to a later turn.
  for (size_t bytes : {size_t{0}, size_t{1000}, size_t{65536}, size_t{100000}}) {
    SCOPED_TRACE(bytes);
    gone = false;
    dvologger::testing::Capture capture(/*all_levels=*/false);
    int peer = -1;
    auto* t = MakeTransport(peer);
    ASSERT_NE(t, nullptr);
    CloseRoadSink sink;
    OnNet([&] { return t->OpenWithSink(&sink); });
    const std::string data = cmtest::Pattern(bytes, 3);
    ASSERT_EQ(send(peer, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    close(peer);
    ASSERT_TRUE(testkit::wait_until([&] {
      std::lock_guard<std::mutex> lock(sink.mu);
      return !sink.disconnects.empty();
    }));
    OnNet([&] {
      EXPECT_EQ(t->GetHandle(), CM_INVALID_HANDLE);
      EXPECT_EQ(t->Disconnect(0), CM_OK);
      t->ReleaseReference();
      return CM_OK;
    });
    EXPECT_TRUE(testkit::wait_until([&] { return gone.load(); }));
    OnNet([] { return CM_OK; });  // one more turn: nothing further arrives
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_EQ(sink.received, bytes);
    EXPECT_EQ(sink.disconnects, std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
    EXPECT_FALSE(capture.contains("not registed"));
  }
}

TEST_F(TransportTcpCloseRoadTest, SendBeforeOpenLeavesNoRegistrationBehind) {
  // Bytes sent before anyone opened the transport (the user data of a new
  // connection) that the peer does not take yet: the transport registers
  // for write readiness, and a close without an open must undo that.
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "opened after the send" : "never opened");
    gone = false;
    int mine = -1, peer = -1;
    cmtest::LoopbackTcpPair(CM_AF_INET, mine, peer, /*peerRcvBuf=*/4096);
    ASSERT_GE(mine, 0);
    CloseRoadSink sink;
    OnNet([&] {
      auto* reactor = dynamic_cast<CCmReactorBase*>(mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK));
      EXPECT_NE(reactor, nullptr);
      if (!reactor) return CM_ERROR_FAILURE;
      auto* t = new cmtest::WatchedTcpT<std::atomic<bool>>(reactor, &gone);
      t->AddReference();
      t->GetPeer().Attach(CCmSocketBase::HandleOf(mine));
      const int sndbuf = 4096;
      t->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, const_cast<int*>(&sndbuf));
      std::string bytes = cmtest::Pattern(4u << 20, 1);
      CCmMessageBlock block(static_cast<uint32_t>(bytes.size()), bytes.data(), CCmMessageBlock::DONT_DELETE,
                            static_cast<uint32_t>(bytes.size()));
      EXPECT_EQ(t->SendData(block), CM_ERROR_PARTIAL_DATA);
      if (open) {
        EXPECT_EQ(t->OpenWithSink(&sink), CM_OK);
      }
      const CM_HANDLE h = t->GetHandle();
      CCmEventHandlerRepository::CElement ele;
      EXPECT_EQ(reactor->GetRepository().Find(h, ele), CM_OK);
      EXPECT_EQ(t->Disconnect(0), CM_OK);
      EXPECT_EQ(reactor->GetRepository().Find(h, ele), CM_ERROR_NOT_FOUND);
      t->ReleaseReference();
      return CM_OK;
    });
    EXPECT_TRUE(testkit::wait_until([&] { return gone.load(); }));
    close(peer);
  }
}

}  // namespace
