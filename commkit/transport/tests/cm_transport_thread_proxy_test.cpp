// The transport thread proxy used from a user task thread, over a loopback
// TCP transport on the network thread and over a scripted transport.
#include "commkit/transport/cm_transport_thread_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/scripted_transport.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "testkit/wait/wait.h"

namespace {
namespace transport_thread_proxy_test {

using cmtest::FnEvent;

// Records every callback and the thread it came on.
struct Sink : ICmTransportSink {
  // Check runs before the lock, and the chain is flattened before mu is taken, so the test thread
  // polling Received waits only for the append. Bytes from successive calls run together, so only
  // the stream's content and order can be compared, not how it was split.
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    Check();
    CCmString s = data.FlattenChained();
    std::lock_guard<std::mutex> lock(mu);
    received += s;
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {
    Check();
    ++sends;
  }
  // Every reason is appended, so a second OnDisconnect shows up as a longer vector and fails a
  // comparison with a one-element one.
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    Check();
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  // Counts a callback on the wrong thread instead of failing there. StopThreads checks that the
  // count is still zero once the proxy has gone, so each test of this fixture checks threading
  // without asking for it.
  void Check() {
    if (CmGetThreadSelfId() != expectedThread.load()) ++wrongThread;
  }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received.size();
  }
  std::vector<CmResult> Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }
  // Zero until StartThreads stores the user thread's id, so that must happen before the proxy can
  // call this sink.
  std::atomic<uint32_t> expectedThread{0};
  std::atomic<int> wrongThread{0};
  std::atomic<int> sends{0};
  // Guards received and disconnects, which callbacks fill on the user thread while the test thread
  // polls them. The counters above are atomic and are read without it.
  std::mutex mu;
  std::string received;
  std::vector<CmResult> disconnects;
};

using WatchedTcp = cmtest::WatchedTcpT<std::atomic<bool>>;

// Tells when and on which thread the proxy was deleted.
struct WatchedProxy : CCmTransportThreadProxy {
  WatchedProxy(ICmTransport* actual, ACmThread* net, ACmThread* user, uint32_t type, std::atomic<bool>* gone,
               std::atomic<uint32_t>* deletedOn)
      : CCmTransportThreadProxy(actual, net, user, type), gone_(gone), deletedOn_(deletedOn) {}
  // The thread id is stored before the flag, so a test that has seen gone_ true can read
  // deletedOn_. This body runs before the base destructor, so a true flag means that deletion has
  // begun, not that the base class has finished its part.
  ~WatchedProxy() override {
    *deletedOn_ = CmGetThreadSelfId();
    *gone_ = true;
  }
  std::atomic<bool>* gone_;
  std::atomic<uint32_t>* deletedOn_;
};

using cmtest::Pattern;

// The library, a user task thread and helpers to run code on either thread.
class ProxyFixture : public ::testing::Test {
 protected:
  // Must come before the proxy is opened with the sink, because expectedThread is set here from
  // the user thread just created.
  void StartThreads() {
    mgr = CCmThreadManager::Instance();
    ASSERT_NE(mgr, nullptr);
    netThread = mgr->GetThread(CCmThreadManager::TT_NETWORK);
    ASSERT_NE(netThread, nullptr);
    ASSERT_EQ(mgr->CreateUserTaskThread(userThread), CM_OK);
    sink.expectedThread = userThread->GetThreadId();
  }
  // The proxy's deletion needs the network thread still running, so CleanupTP comes after the
  // wait. The wait also keeps proxyGone and proxyDeletedOn alive for as long as the destructor may
  // write to them.
  void StopThreads() {
    EXPECT_TRUE(testkit::wait_until([&] { return proxyGone.load(); }));
    EXPECT_EQ(sink.wrongThread.load(), 0);
    CleanupTP();
  }
  // Callers capture locals by reference and read them straight afterwards, so this relies on
  // SendEvent returning only once fn has run, with fn's result.
  CmResult OnNet(std::function<CmResult()> fn) {
    return netThread->GetEventQueue()->SendEvent(new FnEvent(std::move(fn)));
  }
  CmResult OnUser(std::function<CmResult()> fn) {
    return userThread->GetEventQueue()->SendEvent(new FnEvent(std::move(fn)));
  }
  // A send of `data` from the user thread; checks what the caller sees.
  CmResult UserSend(const std::string& data) {
    return OnUser([&] {
      // The block takes a writable pointer and data is const, hence the copy. DONT_DELETE leaves
      // the bytes with the string, which lives until the lambda returns.
      std::string copy = data;
      CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(copy.size()));
      CCmTransportParameter para;
      CmResult rv = proxy->SendData(mb, &para);
      // A user-thread send is all or nothing. On CM_OK the full size is reported and the block is
      // used up; on a refusal zero is reported and the block still holds everything, so the caller
      // may send the same bytes again.
      EXPECT_EQ(para.m_dwHaveSent, rv == CM_OK ? data.size() : 0u);
      EXPECT_EQ(mb.GetChainedLength(), rv == CM_OK ? 0u : data.size());
      return rv;
    });
  }
  // Gives up the reference taken when the proxy was made. The proxy pointer is not cleared, so it
  // must not be used after this.
  void ReleaseOnUser() {
    OnUser([&] {
      proxy->ReleaseReference();
      return CM_OK;
    });
  }

  CCmThreadManager* mgr = nullptr;
  ACmThread* netThread = nullptr;
  ACmThread* userThread = nullptr;
  CCmTransportThreadProxy* proxy = nullptr;
  std::atomic<bool> proxyGone{false};
  std::atomic<uint32_t> proxyDeletedOn{0};
  Sink sink;
};

// ------------------------------------------------------- over loopback TCP

class ProxyTcpTest : public ProxyFixture {
 protected:
  // Opening goes in two steps on two threads: the TCP transport gets the proxy as its sink on the
  // network thread, then the proxy gets the test's sink on the user thread.
  void SetUp() override {
    StartThreads();
    int mine = -1;
    // A small receive window, so that a peer that does not read fills up soon.
    cmtest::LoopbackTcpPair(CM_AF_INET, mine, peer, 16384);
    ASSERT_GE(mine, 0);
    ASSERT_EQ(OnNet([&] {
                auto* tcp = new WatchedTcp(mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK), &tcpGone);
                // A temporary reference that keeps the transport alive until the proxy, made
                // below, holds one of its own.
                tcp->AddReference();
                // From here the transport owns this end of the connection, which is why TearDown
                // closes only peer.
                tcp->GetPeer().Attach(CCmSocketBase::HandleOf(mine));
                proxy = new WatchedProxy(tcp, netThread, userThread, CM_THREAD_PROXY_FLAG, &proxyGone,
                                         &proxyDeletedOn);
                proxy->AddReference();
                CmResult rv = tcp->OpenWithSink(proxy);
                tcp->ReleaseReference();  // the proxy holds its own
                return rv;
              }),
              CM_OK);
    ASSERT_EQ(OnUser([&] { return proxy->OpenWithSink(&sink); }), CM_OK);
  }
  // Disconnect and release share one event on the user thread, so no callback can run there
  // between them. A test that has already released the proxy sets released, or the reference would
  // be dropped twice.
  void TearDown() override {
    if (!released) {
      OnUser([&] {
        proxy->Disconnect(0);
        proxy->ReleaseReference();
        return CM_OK;
      });
    }
    EXPECT_TRUE(testkit::wait_until([&] { return tcpGone.load(); }));
    // Tests that close the peer themselves set it to -1, which prevents closing a descriptor
    // number that may since have been reused.
    if (peer >= 0) close(peer);
    StopThreads();
  }
  std::string ReadPeer(size_t n) { return cmtest::ReadPeer(peer, n); }
  // Waits until the peer sees the end of the stream.
  bool PeerSeesEnd() {
    // Data that arrives before the end is read and thrown away. A reset, where read returns -1,
    // counts as the end just like an orderly close; ten seconds of silence does not.
    char buf[4096];
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      ssize_t r = read(peer, buf, sizeof buf);
      if (r <= 0) return true;
    }
  }

  int peer = -1;
  std::atomic<bool> tcpGone{false};
  bool released = false;
};

TEST_F(ProxyTcpTest, CarriesDataBothWaysWithCallbacksOnTheUserThread) {
  // A chain of two blocks from the user thread.
  const std::string a = Pattern(1000, 1), b = Pattern(3000, 2);
  ASSERT_EQ(OnUser([&] {
              std::string ca = a, cb = b;
              CCmMessageBlock first(static_cast<uint32_t>(ca.size()), ca.data(), CCmMessageBlock::DONT_DELETE,
                                    static_cast<uint32_t>(ca.size()));
              CCmMessageBlock second(static_cast<uint32_t>(cb.size()), cb.data(), CCmMessageBlock::DONT_DELETE,
                                     static_cast<uint32_t>(cb.size()));
              // One SendData call carries the whole chain, so the caller sees 1000 + 3000 = 4000
              // bytes taken and both blocks emptied.
              first.Append(&second);
              CCmTransportParameter para;
              CmResult rv = proxy->SendData(first, &para);
              EXPECT_EQ(para.m_dwHaveSent, 4000u);
              EXPECT_EQ(first.GetChainedLength(), 0u);
              // Both blocks are locals of this lambda, so they are unlinked before either one is
              // destroyed.
              first.Append(nullptr);
              return rv;
            }),
            CM_OK);
  EXPECT_EQ(ReadPeer(4000), a + b);

  const std::string in = Pattern(60000, 3);
  ASSERT_EQ(write(peer, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Received() == in.size(); }));
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_TRUE(sink.received == in);
  }

  // Options: queries answered by the actual transport, the kind marked as
  // proxied, keep-alive posted.
  OnUser([&] {
    unsigned long kind = 0;
    EXPECT_EQ(proxy->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    // The kind depends on the type the proxy was made with: 0x10001 here with CM_THREAD_PROXY_FLAG
    // over TCP, 0x20002 in the datagram test with the UDP bit and the forced flag.
    EXPECT_EQ(kind, 0x10001u);
    EXPECT_EQ(proxy->GetOption(CM_OPT_TRANSPORT_KIND, nullptr), CM_ERROR_INVALID_ARG);
    ICmTransport* actual = nullptr;
    EXPECT_EQ(proxy->GetOption(CM_OPT_TRANSPORT_ACTUAL, &actual), CM_OK);
    EXPECT_NE(actual, nullptr);
    CCmInetAddr local;
    EXPECT_EQ(proxy->GetOption(CM_OPT_TRANSPORT_LOCAL_ADDR, &local), CM_OK);
    // A non-zero port shows that the address was read from the connected socket and not left at a
    // default.
    EXPECT_NE(local.GetPort(), 0);
    int on = 1;
    EXPECT_EQ(proxy->SetOption(CM_OPT_TRANSPORT_KEEP_ALIVE, &on), CM_OK);
    EXPECT_EQ(proxy->SetOption(999, &on), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(proxy->OpenWithSink(nullptr), CM_ERROR_INVALID_ARG);
    return CM_OK;
  });
}

TEST_F(ProxyTcpTest, FullQueueRefusesWithPartialThenOnSendWhenRoomComesBack) {
  const size_t kMsg = 64 * 1024;
  std::string expected;
  CmResult rv = CM_OK;
  int sendsAtRefusal = 0;
  // The peer does not read: the socket fills, then the proxy's queue.
  for (size_t i = 0; i < 4096 && rv == CM_OK; ++i) {
    const std::string msg = Pattern(kMsg, i);
    // Read before each send, so on exit it holds the count from before the refused one. An OnSend
    // that arrives right after the refusal is then still seen as new by the wait below.
    sendsAtRefusal = sink.sends.load();
    rv = UserSend(msg);
    if (rv == CM_OK) expected += msg;
  }
  ASSERT_EQ(rv, CM_ERROR_PARTIAL_DATA);
  // A message is refused only when it does not fit, so at least the queue limit less one message
  // must have been accepted by then. What the sockets hold comes on top.
  EXPECT_GE(expected.size(), static_cast<size_t>(CCmTransportThreadProxy::MAX_QUEUED_BYTES) - kMsg);

  // Draining the peer makes room; OnSend follows and the send is taken.
  std::string got;
  // Includes the message sent after the refusal, so the reader finishes only when that one has
  // arrived too.
  const size_t total = expected.size() + kMsg;
  std::thread reader([&] { got = ReadPeer(total); });
  ASSERT_TRUE(testkit::wait_until([&] { return sink.sends.load() > sendsAtRefusal; }, std::chrono::seconds(20)));
  const std::string last = Pattern(kMsg, 99999);
  CmResult again = CM_ERROR_PARTIAL_DATA;
  // Only CM_ERROR_PARTIAL_DATA is tried again; any other answer ends the wait and is checked
  // below. A refused attempt takes nothing, so repeating it cannot put the bytes into the stream
  // twice.
  ASSERT_TRUE(testkit::wait_until([&] { return (again = UserSend(last)) != CM_ERROR_PARTIAL_DATA; },
                        std::chrono::seconds(20)));
  EXPECT_EQ(again, CM_OK);
  expected += last;
  // The reader writes got without a lock, so it must be joined before got is compared.
  reader.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(ProxyTcpTest, UserDisconnectDropsQueuedCallbacksAndClosesTheConnection) {
  // Hold the user thread until a receive is queued behind us, then
  // disconnect: the queued receive must not reach the sink.
  const std::string in = Pattern(100, 4);
  // The write comes from the user thread itself. While this event occupies that thread, the
  // receive posted by the network thread can only wait in its queue, and the pending count shows
  // when it is there.
  ASSERT_EQ(OnUser([&] {
              EXPECT_EQ(write(peer, in.data(), in.size()), static_cast<ssize_t>(in.size()));
              EXPECT_TRUE(
                  testkit::wait_until([&] { return userThread->GetEventQueue()->GetPendingEventsCount() > 0; }));
              return proxy->Disconnect(0);
            }),
            CM_OK);
  EXPECT_TRUE(PeerSeesEnd());
  OnUser([&] {
    EXPECT_EQ(proxy->Disconnect(0), CM_OK);  // already stopped
    std::string data = "late";
    CCmMessageBlock mb(4, data.data(), CCmMessageBlock::DONT_DELETE, 4);
    EXPECT_EQ(proxy->SendData(mb), CM_ERROR_NOT_INITIALIZED);
    return CM_OK;
  });
  EXPECT_EQ(sink.Received(), 0u);
  // The sink hears nothing about a disconnect that its own side asked for.
  EXPECT_TRUE(sink.Disconnects().empty());
}

TEST_F(ProxyTcpTest, PeerCloseDeliversQueuedDataThenOneDisconnect) {
  const std::string in = Pattern(30000, 5);
  ASSERT_EQ(write(peer, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  // The end of the stream follows the 30000 bytes on the connection, so the transport reads all
  // the data before it sees the close.
  close(peer);
  peer = -1;
  ASSERT_TRUE(testkit::wait_until([&] { return !sink.Disconnects().empty(); }));
  // There is no wait here on purpose: once the disconnect has been seen, every byte must already
  // have been delivered.
  EXPECT_EQ(sink.Received(), in.size());
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
  EXPECT_EQ(UserSend("after"), CM_ERROR_NOT_INITIALIZED);
}

TEST_F(ProxyTcpTest, PeerResetMakesSendsFailAndIsReportedOnce) {
  // Lingering switched on with a zero timeout makes close send a reset instead of an orderly end.
  linger hard{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(peer);
  peer = -1;
  // Sends are taken until the failure is known, then answer it.
  CmResult rv = CM_OK;
  ASSERT_TRUE(testkit::wait_until([&] { return (rv = UserSend(Pattern(1000, 6))) != CM_OK; }));
  // Timing decides which one comes: the socket error while the failure is known but the disconnect
  // has not been handled on the user thread, CM_ERROR_NOT_INITIALIZED after that.
  EXPECT_TRUE(rv == CM_ERROR_NETWORK_SOCKET_ERROR || rv == CM_ERROR_NOT_INITIALIZED) << rv;
  ASSERT_TRUE(testkit::wait_until([&] { return !sink.Disconnects().empty(); }));
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
}

TEST_F(ProxyTcpTest, DisconnectAndReleaseWhileDataFlowsDeletesOnTheNetworkThread) {
  // The peer keeps writing while the user disconnects and drops the proxy:
  // receives already queued are dropped and both objects go.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk = Pattern(8192, 7);
    while (!stop.load()) {
      // The 10 ms limit lets the loop look at stop even while the socket is full. MSG_NOSIGNAL
      // turns a write to the closed connection into an error that ends the loop, where a signal
      // would end the process.
      pollfd p{peer, POLLOUT, 0};
      if (poll(&p, 1, 10) > 0 && send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Received() > 0; }));
  size_t atRelease = 0;
  OnUser([&] {
    proxy->Disconnect(0);
    proxy->ReleaseReference();
    // Read in the same event as the disconnect, on the thread that runs the callbacks, so no
    // receive can slip in between. Any growth after this would be a callback delivered too late.
    atRelease = sink.Received();
    return CM_OK;
  });
  released = true;
  EXPECT_TRUE(testkit::wait_until([&] { return proxyGone.load() && tcpGone.load(); }));
  stop = true;
  writer.join();
  // The last reference was dropped on the user thread, yet the deletion has to take place on the
  // network thread.
  EXPECT_EQ(proxyDeletedOn.load(), netThread->GetThreadId());
  EXPECT_EQ(sink.Received(), atRelease);
}

// ------------------------------------------------- over a scripted transport

using cmtest::ScriptedTransport;

class ProxyScriptedTest : public ProxyFixture {
 protected:
  // Each test calls this first. Type 0 gives stream behaviour, the UDP bit datagram behaviour. The
  // scripted transport is a member of the fixture, so it outlives the proxy that refers to it.
  void Make(uint32_t type) {
    StartThreads();
    OnNet([&] {
      proxy = new WatchedProxy(&actual, netThread, userThread, type, &proxyGone, &proxyDeletedOn);
      proxy->AddReference();
      return actual.OpenWithSink(proxy);
    });
    OnUser([&] { return proxy->OpenWithSink(&sink); });
  }
  void TearDown() override {
    // Null when the test has already released the proxy itself.
    if (proxy) ReleaseOnUser();
    StopThreads();
    EXPECT_EQ(actual.refs, 0u);
  }
  // Unlike UserSend, this reaches the scripted transport within the call, so the script's result
  // can come straight back. The check below holds for partial sends as well: the reported count
  // equals what left the block.
  CmResult NetSend(const std::string& data, uint32_t* taken = nullptr) {
    return OnNet([&, data] {
      std::string copy = data;
      CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(copy.size()));
      CCmTransportParameter para;
      CmResult rv = proxy->SendData(mb, &para);
      if (taken) *taken = para.m_dwHaveSent;
      EXPECT_EQ(para.m_dwHaveSent, data.size() - mb.GetChainedLength());
      return rv;
    });
  }
  // The string is copied on the network thread, where the scripted transport writes it.
  std::string Sent() {
    std::string s;
    OnNet([&] {
      s = actual.sent;
      return CM_OK;
    });
    return s;
  }

  ScriptedTransport actual;
};

TEST_F(ProxyScriptedTest, StreamKeepsTheRestOfAPartialSendAndFlushesItOnSend) {
  Make(0);
  // Each entry is a result and the number of bytes taken with it. Here 3 of the 8 bytes go out and
  // "defgh" stays with the proxy; once the script is used up, sends are taken whole.
  actual.script = {{CM_ERROR_PARTIAL_DATA, 3}};
  uint32_t taken = 0;
  // The caller sees everything taken; the rest waits for OnSend.
  EXPECT_EQ(NetSend("abcdefgh", &taken), CM_OK);
  EXPECT_EQ(taken, 8u);
  EXPECT_EQ(NetSend("more"), CM_ERROR_PARTIAL_DATA);  // buffer full
  EXPECT_EQ(UserSend("ijk"), CM_OK);                   // queued behind the rest
  EXPECT_EQ(Sent(), "abc");
  const int sendsBefore = sink.sends.load();
  OnNet([&] {
    // Plays the transport having room again. The kept "defgh" must go out before the queued "ijk",
    // or the stream would be out of order.
    actual.sink->OnSend(&actual, nullptr);
    return CM_OK;
  });
  EXPECT_EQ(Sent(), "abcdefghijk");
  EXPECT_TRUE(testkit::wait_until([&] { return sink.sends.load() > sendsBefore; }));
  EXPECT_EQ(NetSend("l"), CM_OK);
  EXPECT_EQ(Sent(), "abcdefghijkl");
}

TEST_F(ProxyScriptedTest, StreamSendErrorsAreReturnedAndStayReturned) {
  Make(0);
  // From the user thread the send is taken before it fails; the failure
  // answers every later send, from either thread.
  actual.script = {{CM_ERROR_NETWORK_SOCKET_ERROR, 0}};
  EXPECT_EQ(UserSend("abc"), CM_OK);
  CmResult rv = CM_OK;
  // The error arises later on the network thread, so some of these sends may still be accepted
  // before it is known.
  EXPECT_TRUE(testkit::wait_until([&] { return (rv = UserSend("def")) != CM_OK; }));
  EXPECT_EQ(rv, CM_ERROR_NETWORK_SOCKET_ERROR);
  EXPECT_EQ(NetSend("ghi"), CM_ERROR_NETWORK_SOCKET_ERROR);
  // After the failure the proxy answers by itself, without trying the actual transport again.
  EXPECT_EQ(actual.calls, 1);
  EXPECT_EQ(Sent(), "");
}

TEST_F(ProxyScriptedTest, NetworkThreadSendErrorIsReturnedAtOnce) {
  Make(0);
  // The first send takes "ab" and leaves "cd" with the proxy. The flush takes "c" and fails, so
  // "d" is dropped and the total is "abc".
  actual.script = {{CM_ERROR_PARTIAL_DATA, 2}, {CM_ERROR_NETWORK_SOCKET_ERROR, 1}};
  EXPECT_EQ(NetSend("abcd"), CM_OK);
  // The flush on OnSend fails: what waited is dropped, sends answer the error.
  OnNet([&] {
    actual.sink->OnSend(&actual, nullptr);
    return CM_OK;
  });
  EXPECT_EQ(NetSend("x"), CM_ERROR_NETWORK_SOCKET_ERROR);
  EXPECT_EQ(UserSend("y"), CM_ERROR_NETWORK_SOCKET_ERROR);
  EXPECT_EQ(Sent(), "abc");
}

TEST_F(ProxyScriptedTest, DatagramFailuresReachTheCallerAndQueueNothing) {
  Make(CM_CONNECTION_TYPE_UDP_BIT | CM_THREAD_PROXY_FORCED_FLAG);
  actual.script = {{CM_ERROR_NETWORK_SOCKET_ERROR, 0}, {CM_ERROR_PARTIAL_DATA, 0}};
  uint32_t taken = 99;
  EXPECT_EQ(NetSend("one", &taken), CM_ERROR_NETWORK_SOCKET_ERROR);
  EXPECT_EQ(taken, 0u);
  // A stream proxy would keep the rest and answer CM_OK. A datagram cannot be completed later, so
  // the refusal goes back to the caller and nothing is kept.
  EXPECT_EQ(NetSend("two"), CM_ERROR_PARTIAL_DATA);
  // A failed datagram does not end the transport.
  EXPECT_EQ(NetSend("three"), CM_OK);
  EXPECT_EQ(Sent(), "three");
  OnUser([&] {
    unsigned long kind = 0;
    EXPECT_EQ(proxy->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    EXPECT_EQ(kind, 0x20002u);
    return CM_OK;
  });
}

TEST_F(ProxyScriptedTest, DisconnectFromEitherSide) {
  Make(0);
  // The network side ends: one OnDisconnect on the user thread, the actual
  // transport closed, later sends refused.
  OnNet([&] {
    actual.sink->OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, &actual);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return !sink.Disconnects().empty(); }));
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
  EXPECT_EQ(UserSend("x"), CM_ERROR_NOT_INITIALIZED);
  // A user Disconnect afterwards does nothing more.
  EXPECT_EQ(OnUser([&] { return proxy->Disconnect(0); }), CM_OK);
  // The proxy closed the actual transport when the network side ended, and the user's Disconnect
  // must not close it a second time.
  EXPECT_EQ(actual.disconnects.load(), 1);
}

TEST_F(ProxyScriptedTest, ReleaseOnTheNetworkThreadDeletesInTheTimer) {
  Make(0);
  OnNet([&] {
    proxy->ReleaseReference();
    // Deferred: still alive inside the releasing call.
    EXPECT_FALSE(proxyGone.load());
    return CM_OK;
  });
  // Keeps TearDown from releasing the reference that was given up above.
  proxy = nullptr;
  ASSERT_TRUE(testkit::wait_until([&] { return proxyGone.load(); }));
  EXPECT_EQ(proxyDeletedOn.load(), netThread->GetThreadId());
  // The destructor closes the actual transport.
  EXPECT_TRUE(testkit::wait_until([&] { return actual.disconnects.load() == 1; }));
}

}  // namespace transport_thread_proxy_test
}  // namespace
