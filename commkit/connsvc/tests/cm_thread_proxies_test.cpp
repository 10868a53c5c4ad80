// Listener and connector proxies, used from a library user thread through
// the manager over loopback TCP.
#include "commkit/transport/cm_acceptor_connector_thread_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/connsvc/tests/cs_net_fixture.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/fault_relay/fault_relay.h"
#include "testkit/wait/wait.h"

namespace {

using dvologger::testing::Capture;

// Records every callback and whether it came on the expected thread.
class ThreadSink : public ICmAcceptorConnectorSink, public ICmTransportSink {
 public:
  // Takes a reference on the transport before keeping it, and Release gives that reference back. A
  // failed attempt comes with a null transport, so indications and ids can grow while transports
  // does not.
  void OnConnectIndication(CmResult reason, ICmTransport* trpt, ICmAcceptorConnectorId* id) override {
    Check();
    std::lock_guard<std::mutex> lock(mu);
    indications.push_back(reason);
    ids.push_back(id);
    if (trpt) {
      trpt->AddReference();
      trpt->OpenWithSink(this);
      transports.push_back(trpt);
    }
    // Runs with mu held. The mutex is not recursive, so a hook that calls With on this same sink
    // would deadlock.
    if (onIndication) onIndication(id);
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    Check();
    std::lock_guard<std::mutex> lock(mu);
    // Appends, so a payload split over two callbacks, "pi" then "ng", still adds up to "ping".
    received += data.FlattenChained();
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { Check(); }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    Check();
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  // Only counts a mismatch. The tests assert on the count later, from their own thread, so
  // expected must be set before the first callback can arrive.
  void Check() {
    if (CCmThreadManager::GetThreadSelfId() != expected) ++wrongThread;
  }
  // Reads or tests the recorded state under the lock, because the test thread polls while
  // callbacks write. Calls may nest across two sinks but not on one.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(mu);
    return f();
  }
  // User thread, at the end.
  void Release() {
    // Walks the vector without mu. This relies on running on the user thread, where the
    // indications that append to it are also expected.
    for (ICmTransport* t : transports) {
      t->Disconnect(0);
      t->ReleaseReference();
    }
    transports.clear();
  }

  uint32_t expected = 0;
  // Atomic because Check runs before the callbacks take mu.
  std::atomic<int> wrongThread{0};
  std::mutex mu;
  std::vector<CmResult> indications, disconnects;
  std::vector<ICmAcceptorConnectorId*> ids;
  std::vector<ICmTransport*> transports;
  std::string received;
  std::function<void(ICmAcceptorConnectorId*)> onIndication;
};

class ThreadProxyTest : public csnet::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(CCmThreadManager::Instance()->CreateUserTaskThread(user), CM_OK);
    // Both ends of a connection report to the one user thread, so both sinks expect the same id.
    serverSink.expected = clientSink.expected = user->GetThreadId();
  }
  void TearDown() override {
    OnUser([&] {
      serverSink.Release();
      clientSink.Release();
      return CM_OK;
    });
    // Each empty task is a round trip through the user thread's queue, giving callbacks caused by
    // the releases a chance to be counted before the checks below.
    for (int i = 0; i < 3; ++i) OnUser([] { return CM_OK; });
    EXPECT_EQ(serverSink.wrongThread.load(), 0);
    EXPECT_EQ(clientSink.wrongThread.load(), 0);
    NetFixture::TearDown();
  }
  // Runs fn on the user thread and hands back its result once it is done. The tests depend on that
  // wait: their lambdas capture locals by reference.
  CmResult OnUser(std::function<CmResult()> fn) {
    return user->GetEventQueue()->SendEvent(new cmtest::FnEvent(std::move(fn)));
  }
  ACmThread* user = nullptr;
  ThreadSink serverSink, clientSink;
};

TEST_F(ThreadProxyTest, EveryCallbackOnTheUserThread) {
  ICmAcceptor* listener = nullptr;
  ICmConnector* conn = nullptr;
  // Listen fills in a port the system picked, and closing the socket at once leaves a number that
  // was free a moment ago.
  uint16_t port = 0;
  ::close(csnet::Listen(SOCK_STREAM, port));
  OnUser([&] {
    EXPECT_EQ(mgr->CreateConnectionServer(1, listener), CM_OK);
    auto* proxy = dynamic_cast<CCmAcceptorThreadProxy*>(listener);
    EXPECT_NE(proxy, nullptr);
    // Options are the proxy's until it starts.
    uint32_t snd = 32768;
    EXPECT_EQ(listener->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &snd), CM_OK);
    EXPECT_EQ(listener->SetOption(111, &snd), CM_ERROR_FAILURE);
    EXPECT_EQ(listener->GetOption(CM_OPT_TRANSPORT_SEND_BUFFER, nullptr), CM_ERROR_FAILURE);
    // An address that cannot be bound: the real listener's answer, and the
    // proxy stays stopped.
    EXPECT_NE(listener->StartListen(&serverSink, CCmInetAddr("192.0.2.1", port)), CM_OK);
    // Refused for the null sink alone, since the same address is accepted on the next line.
    EXPECT_EQ(listener->StartListen(nullptr, CCmInetAddr("127.0.0.1", port)), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(listener->StartListen(&serverSink, CCmInetAddr("127.0.0.1", port)), CM_OK);
    // This refusal needs the successful start above. The two failed starts before it did not count
    // as initialization.
    EXPECT_EQ(listener->StartListen(&serverSink, CCmInetAddr("127.0.0.1", port)), CM_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(mgr->CreateConnectionClient(1, conn), CM_OK);
    // The indications for both ends are due on the thread running this task, so they can be
    // delivered only after it returns.
    conn->AsycConnect(&clientSink, CCmInetAddr("127.0.0.1", port));
    return CM_OK;
  });
  // Both transports must be present before the code below indexes ids[0] and transports[0].
  ASSERT_TRUE(testkit::wait_until([&] {
    return clientSink.With([&] { return clientSink.transports.size() == 1; }) &&
           serverSink.With([&] { return serverSink.transports.size() == 1; });
  }));
  uint32_t snd = 0;
  OnNet([&] {
    auto* proxy = dynamic_cast<CCmAcceptorThreadProxy*>(listener);
    // Asks the real listener behind the proxy, on the network thread. Since snd starts at 0,
    // reading 32768 shows that the option stored before the start was passed on.
    return proxy->GetActualAcceptorConnectorId()->GetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &snd);
  });
  EXPECT_EQ(snd, 32768u);
  // The sinks are given the proxy the user holds, not the real object behind it.
  EXPECT_EQ(clientSink.ids[0], conn);
  EXPECT_EQ(serverSink.ids[0], listener);
  OnUser([&] {
    CCmMessageBlock a(4);
    a.Write("ping", 4);
    EXPECT_EQ(clientSink.transports[0]->SendData(a), CM_OK);
    CCmMessageBlock b(4);
    b.Write("pong", 4);
    EXPECT_EQ(serverSink.transports[0]->SendData(b), CM_OK);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] {
    return serverSink.With([&] { return serverSink.received == "ping"; }) &&
           clientSink.With([&] { return clientSink.received == "pong"; });
  }));
  Capture capture;
  OnUser([&] {
    conn->CancelConnect(0);  // after the indication: nothing
    // Closing the server's end is what produces the single disconnect awaited on the client sink.
    serverSink.transports[0]->Disconnect(0);
    EXPECT_EQ(listener->StopListen(0), CM_OK);
    // Stopping a stopped listener also succeeds.
    EXPECT_EQ(listener->StopListen(0), CM_OK);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return clientSink.With([&] { return clientSink.disconnects.size() == 1; }); }));
  EXPECT_FALSE(capture.contains("CCmConnectorThreadProxy::CancelConnect,ref"));
  OnUser([&] {
    listener->ReleaseReference();
    conn->ReleaseReference();  // the real connector goes on the network thread
    return CM_OK;
  });
}

// A connector proxy indicates once per attempt, its own failures included.
TEST_F(ThreadProxyTest, ConnectorFailuresReachTheSinkOnce) {
  struct Case {
    const char* name;
    unsigned long type;
    // When false, the type itself is refused and the exact error is checked; when true, any
    // failure code will do.
    bool refused;  // nothing listens
  };
  const Case cases[] = {
      {"a word the manager refuses", 3, false},
      {"a refused connect", 1, true},
      {"a framed kind refused", 0x10000001, true},
  };
  uint16_t port = 0;
  ::close(csnet::Listen(SOCK_STREAM, port));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ThreadSink sink;
    sink.expected = user->GetThreadId();
    ICmConnector* conn = nullptr;
    OnUser([&] {
      // Creation succeeds even for type 3. The proxy reports the refusal later, through the sink.
      EXPECT_EQ(mgr->CreateConnectionClient(k.type, conn), CM_OK);
      conn->AsycConnect(&sink, CCmInetAddr("127.0.0.1", port));
      return CM_OK;
    });
    ASSERT_TRUE(testkit::wait_until([&] { return sink.With([&] { return sink.indications.size() == 1; }); }));
    if (!k.refused) {
      EXPECT_EQ(sink.indications[0], CM_ERROR_INVALID_ARG);
    }
    EXPECT_NE(sink.indications[0], CM_OK);
    // Waiting for a size of 1 would miss a second indication, so both threads get time to deliver
    // one before the count is read again.
    Settle();
    OnUser([] { return CM_OK; });
    EXPECT_EQ(sink.With([&] { return sink.indications.size(); }), 1u);
    EXPECT_EQ(sink.wrongThread.load(), 0);
    OnUser([&] {
      conn->ReleaseReference();
      return CM_OK;
    });
  }
  // Cancelled before the outcome: nothing reaches the sink.
  ThreadSink sink;
  ICmConnector* conn = nullptr;
  faultrelay::TcpRelay relay(port);
  relay.Swallow(true);
  OnUser([&] {
    EXPECT_EQ(mgr->CreateConnectionClient(0x10000001, conn), CM_OK);
    conn->AsycConnect(&sink, CCmInetAddr("127.0.0.1", relay.Port()));
    return CM_OK;
  });
  // Eight bytes passing the relay show that the connector has connected and sent, yet no outcome
  // has been reported, so the cancel lands in the middle of the attempt.
  ASSERT_TRUE(testkit::wait_until([&] { return relay.Sent(0, faultrelay::Dir::kToServer).size() == 8; }));
  OnUser([&] {
    conn->CancelConnect(0);
    return CM_OK;
  });
  // Moves time on after the cancel, so that an outcome raised late would be caught too.
  Advance(61);
  Settle();
  OnUser([] { return CM_OK; });
  EXPECT_TRUE(sink.With([&] { return sink.indications.empty(); }));
  OnUser([&] {
    conn->ReleaseReference();
    return CM_OK;
  });
}

// An indication already on its way when the user stops the listener is
// dropped and its connection closed; a proxy released inside its own
// callback lives until the callback has returned.
TEST_F(ThreadProxyTest, StoppedListenerDropsALateIndication) {
  ICmAcceptor* listener = nullptr;
  uint16_t port = 0;
  ::close(csnet::Listen(SOCK_STREAM, port));
  OnUser([&] {
    EXPECT_EQ(mgr->CreateConnectionServer(1, listener), CM_OK);
    return listener->StartListen(&serverSink, CCmInetAddr("127.0.0.1", port));
  });
  Capture capture;
  int fd = -1;
  OnUser([&] {
    fd = csnet::RawConnect(port);
    // The indication is posted to this (busy) thread; stop before it runs.
    EXPECT_TRUE(
        testkit::wait_until([&] { return capture.contains("send the OnConnectIndication event to main thread"); }));
    // Stopping within the same task puts the stop ahead of the queued indication.
    return listener->StopListen(0);
  });
  // Queued behind the indication, so its return means the indication has been handled.
  OnUser([] { return CM_OK; });
  EXPECT_TRUE(capture.contains("CEventOnConnectIndication::OnEventFire, stopped."));
  EXPECT_TRUE(serverSink.With([&] { return serverSink.indications.empty(); }));
  EXPECT_EQ(csnet::RawRecv(fd, 1), "");  // closed
  ::close(fd);

  // The sink releases the connector proxy's last reference in the callback.
  ICmConnector* conn = nullptr;
  uint16_t port2 = 0;
  // This socket stays open, unlike the one above. The system completes the connect from the listen
  // backlog, so no accept is needed.
  const int lfd = csnet::Listen(SOCK_STREAM, port2);
  // Starts at -1, so the wait for 1 ends only when IsConnector has answered true after the
  // release.
  std::atomic<int> afterRelease{-1};
  // The id is the same object as conn, so this gives up the test's only reference and conn must
  // not be used or released afterwards.
  clientSink.onIndication = [&](ICmAcceptorConnectorId* id) {
    id->ReleaseReference();
    afterRelease = id->IsConnector();  // still alive here
  };
  OnUser([&] {
    EXPECT_EQ(mgr->CreateConnectionClient(1, conn), CM_OK);
    conn->AsycConnect(&clientSink, CCmInetAddr("127.0.0.1", port2));
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return afterRelease.load() == 1; }));
  // The destructor's log line shows that the proxy does go away once the callback is over.
  ASSERT_TRUE(testkit::wait_until([&] { return capture.contains("CCmConnectorThreadProxy::~CCmConnectorThreadProxy"); }));
  OnUser([&] {
    listener->ReleaseReference();
    return CM_OK;
  });
  ::close(lfd);
}

}  // namespace
