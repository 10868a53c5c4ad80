// The framed connection base: references, status, reset, deferred delete.
#include "commkit/connsvc/cs_base.h"

#include <gtest/gtest.h>

#include <atomic>

#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/tests/scripted_transport.h"
#include "testkit/wait/wait.h"

namespace {
namespace base_test {

// Exercises the framed connection base through TestConn, a subclass whose overrides do next to
// nothing, so what the tests see comes from the base itself. References on the lower transport are
// read from the scripted transport's counter, and deletion is read from a counter that the
// TestConn destructor bumps. The deferred-delete test runs its callback on the network thread and
// then waits on the test thread, which is why that counter is atomic.
int NoPin() { return 0; }

// The base with the framing left empty; OnReceive releases one reference,
// as a connection that lets itself go inside a callback does.
class TestConn : public CConnBase {
 public:
  explicit TestConn(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~TestConn() override {
    if (deleted_) ++*deleted_;
  }
  CmResult SendData(CCmMessageBlock&, CCmTransportParameter*) override { return CM_OK; }
  CmResult SetOption(uint32_t, void*) override { return CM_OK; }
  CmResult GetOption(uint32_t, void*) override { return CM_OK; }
  CmResult Disconnect(CmResult) override { return CM_OK; }
  void OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) override {
    // When this drops the last reference, the increment below still writes to a member, so it is
    // valid only because the base puts off the delete until the callback is over.
    ReleaseReference();
    // Still alive until this callback has returned.
    ++received;
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override {}
  void OnConnectIndication(CmResult, ICmTransport*, ICmAcceptorConnectorId*) override {}
  void OnTimer(CCmTimerWrapperID*) override {}
  using CConnBase::Reset;

  int received = 0;

 private:
  std::atomic<int>* deleted_;
};

class CsBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { CsSetThreadPinnerForTesting(&NoPin); }
  void TearDown() override { CsSetThreadPinnerForTesting(nullptr); }
};

TEST_F(CsBaseTest, AFreshConnectionIsIdle) {
  TestConn conn;
  EXPECT_EQ(conn.GetCurrStatus(), STATUS_IDLE);
  EXPECT_EQ(conn.GetPrevStatus(), STATUS_IDLE);
  EXPECT_EQ(conn.GetChannel(), 0);
  // 15 is the type before any handshake; a first ConnReq carries it as its last byte.
  EXPECT_EQ(conn.GetConnType(), 15);
  EXPECT_EQ(conn.GetTPTransport(), nullptr);
  EXPECT_EQ(conn.GetSink(), nullptr);
  conn.Reset();
  EXPECT_EQ(conn.GetCurrStatus(), STATUS_IDLE);
  EXPECT_EQ(conn.GetPrevStatus(), STATUS_IDLE);
  EXPECT_EQ(conn.GetTPTransport(), nullptr);
}

TEST_F(CsBaseTest, TheLowerTransportIsHeldOnce) {
  // Declared outside the inner scope so both transports outlive the connection, whose destructor
  // still has to release one of them.
  cmtest::ScriptedTransport a, b;
  {
    TestConn conn;
    conn.SetTPTransport(&a);
    EXPECT_EQ(a.refs, 1u);
    conn.SetTPTransport(&a);  // the same one: no change
    EXPECT_EQ(a.refs, 1u);
    conn.SetTPTransport(&b);
    EXPECT_EQ(a.refs, 0u);
    EXPECT_EQ(b.refs, 1u);
    EXPECT_EQ(conn.GetTPTransport(), &b);
    conn.SetTPTransport(nullptr);
    EXPECT_EQ(b.refs, 0u);
    EXPECT_EQ(conn.GetTPTransport(), nullptr);

    conn.SetTPTransport(&a);
    conn.SetChannel(9);
    conn.SetCurrStatus(STATUS_DATA_CAN_SEND);
    conn.Reset();
    EXPECT_EQ(a.refs, 0u);
    EXPECT_EQ(conn.GetChannel(), 0);
    EXPECT_EQ(conn.GetCurrStatus(), STATUS_IDLE);
    EXPECT_EQ(conn.GetPrevStatus(), STATUS_IDLE);
    // Left attached on purpose: the closing brace must drop this reference without a Reset or a
    // null transport.
    conn.SetTPTransport(&b);
  }
  EXPECT_EQ(b.refs, 0u);  // released with the connection
}

TEST_F(CsBaseTest, StatusChangesKeepThePreviousOne) {
  TestConn conn;
  conn.SetCurrStatus(STATUS_HANDSHAKE);
  EXPECT_EQ(conn.GetPrevStatus(), STATUS_IDLE);
  EXPECT_EQ(conn.GetCurrStatus(), STATUS_HANDSHAKE);
  conn.SetCurrStatus(STATUS_DATA_CAN_SEND);
  conn.SetCurrStatus(STATUS_DATA_CAN_SEND);
  // Setting the same status again is not ignored. The second call moves the current value into the
  // previous one, so HANDSHAKE is forgotten and both read DATA_CAN_SEND.
  EXPECT_EQ(conn.GetPrevStatus(), STATUS_DATA_CAN_SEND);
  EXPECT_EQ(conn.GetCurrStatus(), STATUS_DATA_CAN_SEND);
  struct NullSink : ICmTransportSink {
    void OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) override {}
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult, ICmTransport*) override {}
  } first, second;
  EXPECT_EQ(conn.OpenWithSink(&first), CM_OK);
  EXPECT_EQ(conn.GetSink(), &first);
  EXPECT_EQ(conn.OpenWithSink(&second), CM_OK);
  EXPECT_EQ(conn.GetSink(), &second);
}

TEST_F(CsBaseTest, TheLastReleaseInsideACallbackDeletesAfterwards) {
  CCmThreadManager* mgr = CCmThreadManager::Instance();
  ASSERT_NE(mgr, nullptr);
  ACmThread* net = mgr->GetThread(CCmThreadManager::TT_NETWORK);
  ASSERT_NE(net, nullptr);
  std::atomic<int> deleted{0};
  // -1 is a value the callback can't produce, so an event that never ran can't pass for a count of
  // 0.
  int deletedInCallback = -1;
  int receivedAfter = -1;
  // The lambda writes to locals by reference and they are read right after the call, so this
  // relies on SendEvent returning once the event has run.
  ASSERT_EQ(net->GetEventQueue()->SendEvent(new cmtest::FnEvent([&] {
              auto* conn = new TestConn(&deleted);
              // The count starts at 0, so this is the sole reference, and the release inside
              // OnReceive is the last one.
              EXPECT_EQ(conn->AddReference(), 1u);
              CCmMessageBlock mb(1);
              conn->OnReceive(mb, nullptr, nullptr);
              deletedInCallback = deleted.load();
              receivedAfter = conn->received;
              return CM_OK;
            })),
            CM_OK);
  EXPECT_EQ(deletedInCallback, 0);
  EXPECT_EQ(receivedAfter, 1);
  // The delete comes some time after the event, so it is waited for. The wait also keeps the
  // counter alive until the destructor has written to it.
  EXPECT_TRUE(testkit::wait_until([&] { return deleted.load() == 1; }));
  CleanupTP();
}

}  // namespace base_test
}  // namespace
