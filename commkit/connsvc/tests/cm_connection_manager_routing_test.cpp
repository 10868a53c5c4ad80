// The manager's routing on the network thread, and the framed kinds over
// real loopback TCP against raw sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commkit/connsvc/cm_connection_manager.h"
#include "commkit/connsvc/cs_base.h"
#include "commkit/connsvc/tests/cs_net_fixture.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/transport/cm_acceptor_connector_thread_proxy.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {
namespace connection_manager_routing_test {

using dvologger::testing::Capture;

// Reports success without touching the thread's affinity, so stamps built during a test neither
// move a thread to processor 0 nor trace a refused pin.
int NoPin() { return 0; }

// Starts the library's threads for each test and stops them afterwards, so no test sees
// connections, timers or queued events of the one before.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the thread manager is asked for, since a stamp pins whichever thread constructs
    // it and the network thread may build one as soon as it runs.
    CsSetThreadPinnerForTesting(&NoPin);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    mgr = CCmConnectionManager::Instance();
    ASSERT_NE(mgr, nullptr);
  }
  void TearDown() override {
    // Deletions are deferred to a zero timer on the network thread, and a
    // deleted connection releases its transport, whose deletion is deferred
    // again: give both rounds their turn before the threads stop (a zero
    // timer runs before the next round trip's event).
    for (int round = 0; round < 3; ++round) OnNet([] { return CM_OK; });
    CleanupTP();
    // Put back after the threads are stopped; earlier, a stamp built during the shutdown would go
    // through the real pinning.
    CsSetThreadPinnerForTesting(nullptr);
  }
  // Runs `fn` on the network thread and waits for it. The tests depend on that wait: their
  // closures capture locals by reference, and the results are read right after the call. It needs
  // a running network thread, so it cannot serve while GetThread gives null.
  CmResult OnNet(std::function<CmResult()> fn) {
    return CCmThreadManager::Instance()
        ->GetThread(CCmThreadManager::TT_NETWORK)
        ->GetEventQueue()
        ->SendEvent(new cmtest::FnEvent(std::move(fn)));
  }
  // Held without a reference. The pointer is still used after CleanupTP in the test of two
  // callers, which also expects Instance() to give this same object again.
  CCmConnectionManager* mgr = nullptr;
};

TEST_F(ManagerTest, RoutingOnTheNetworkThread) {
  // One word asked for in one direction. `rv` is the exact result, and it also settles the out
  // parameter: an object for CM_OK, null for anything else.
  struct Case {
    unsigned long type;
    bool server;
    CmResult rv;
  };
  // The direction counts as much as the word: 0x10000004 gives a connector to a client but is
  // CM_ERROR_INVALID_ARG for a server. 0x200001 is the one row that expects CM_ERROR_FAILURE, so
  // the two errors must not be merged.
  const Case cases[] = {
      {1, false, CM_OK},
      {0x10001, false, CM_OK},
      {2, false, CM_OK},
      {3, false, CM_ERROR_INVALID_ARG},
      {0x20001, false, CM_OK},
      // The detector: direct TCP, then TCP through a proxy.
      {0x8001, false, CM_OK},
      {0x200001, false, CM_ERROR_FAILURE},
      {0x74000001, false, CM_OK},
      {0x10000001, false, CM_OK},
      {0x30000001, false, CM_OK},
      {0x10000002, false, CM_OK},
      {0x10000004, false, CM_OK},
      {0x100001, false, CM_OK},
      {0x8000001, false, CM_OK},
      {0x8010001, false, CM_OK},
      {1, true, CM_OK},
      {2, true, CM_OK},
      {4, true, CM_ERROR_INVALID_ARG},
      {0x20001, true, CM_OK},
      {0x100001, true, CM_OK},
      {0x8000001, true, CM_OK},
      {0x8000004, true, CM_ERROR_INVALID_ARG},
      {0x10000001, true, CM_OK},
      {0x30000002, true, CM_OK},
      {0x10000004, true, CM_ERROR_INVALID_ARG},
      {0x74000001, true, CM_OK},
      {0x74000004, true, CM_ERROR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type << (c.server ? " server" : " client"));
    OnNet([&] {
      if (c.server) {
        // Starts as a non-null value that points to nothing, so a refused word passes the null
        // check below only if the manager itself clears the out parameter.
        ICmAcceptor* out = reinterpret_cast<ICmAcceptor*>(1);
        EXPECT_EQ(mgr->CreateConnectionServer(c.type, out), c.rv);
        EXPECT_EQ(out != nullptr, c.rv == CM_OK);
        if (out) {
          EXPECT_EQ(out->IsConnector(), 0);
          // Gives back the reference that came with the creation. The object was neither connected
          // nor told to listen, so nothing has to be stopped first.
          out->ReleaseReference();
        }
      } else {
        ICmConnector* out = reinterpret_cast<ICmConnector*>(1);
        EXPECT_EQ(mgr->CreateConnectionClient(c.type, out), c.rv);
        EXPECT_EQ(out != nullptr, c.rv == CM_OK);
        if (out) {
          EXPECT_EQ(out->IsConnector(), 1);
          out->ReleaseReference();
        }
      }
      return CM_OK;
    });
  }
  // Off the network thread every word, valid or not, gives a proxy.
  for (unsigned long type : {1ul, 3ul, 0x74000001ul}) {
    ICmConnector* out = nullptr;
    EXPECT_EQ(mgr->CreateConnectionClient(type, out), CM_OK);
    // For word 3 this is the opposite of the table, where the network thread refuses it. CM_OK
    // from another thread therefore says nothing about whether the word is valid.
    EXPECT_NE(dynamic_cast<CCmConnectorThreadProxy*>(out), nullptr);
    if (out) out->ReleaseReference();
    ICmAcceptor* acc = nullptr;
    EXPECT_EQ(mgr->CreateConnectionServer(type, acc), CM_OK);
    EXPECT_NE(dynamic_cast<CCmAcceptorThreadProxy*>(acc), nullptr);
    if (acc) acc->ReleaseReference();
  }
}

TEST_F(ManagerTest, OneManagerOneNetworkThreadAndTheGlobals) {
  ACmThread* net = CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_NETWORK);
  EXPECT_EQ(CCmConnectionManager::Instance(), mgr);
  EXPECT_EQ(CCmConnectionManager::Instance()->GetNetworkThread(), net);
  EXPECT_TRUE(IsCertVerificationEnabled());
  EnableCertVerification(false);
  EXPECT_FALSE(IsCertVerificationEnabled());
  // The switch is process-wide and the test expects it on at its start, so it has to be on again
  // for whatever runs next.
  EnableCertVerification(true);
}

// The proxy entry points reach the process's proxy manager: the browser
// type decides what the next reload reads, the reload rebuilds the sources.
TEST_F(ManagerTest, ProxyEntryPointsForwardToTheProxyManager) {
  using platform::registry::Hive;
  const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  cmtest::RegistryRoot root;
  ASSERT_EQ(cmtest::RegistryRoot::SetDword(Hive::kCurrentUser, kSettings, "ProxyEnable", 1), 0);
  ASSERT_EQ(cmtest::RegistryRoot::SetString(Hive::kCurrentUser, kSettings, "ProxyServer", "p.test:3128"), 0);
  // Gives the first proxy for a host as "name:port", or "none" if the manager offers none. With
  // the settings above the answer is "p.test" and 3128, joined to "p.test:3128". The text is built
  // before the reference is released, because `pi` may go with it.
  auto ask = [](const char* host) {
    CCmHttpProxyInfo* pi = nullptr;
    if (CCmHttpProxyManager::Instance()->GetProxyInfo(host, 80, pi) != ICmHttpProxyInfoGetter::NEXT_OK) return std::string("none");
    std::string text = pi->GetHostName() + ":" + std::to_string(pi->GetPort());
    pi->ReleaseReference();
    return text;
  };
  Capture capture;
  // Checks that the test starts from the default, which is the value it puts back at its end.
  EXPECT_EQ(GetBrowserType(), 5);
  SetBrowserType(1);
  EXPECT_EQ(CCmHttpProxyManager::GetBrowerType(), ICmHttpProxySetting::BROWSE_IE);
  EXPECT_EQ(InitProxy(1), CM_OK);
  EXPECT_TRUE(capture.contains("Global::InitProxy() Reload = 1"));
  EXPECT_TRUE(capture.contains("CCmHttpProxyManager::InitGetterArray bReload = 1"));
  EXPECT_EQ(ask("h.test"), "p.test:3128");
  // No browser: the reload turns the proxies off.
  SetBrowserType(4);
  EXPECT_EQ(GetBrowserType(), 4);
  EXPECT_EQ(InitProxy(1), CM_OK);
  EXPECT_EQ(ask("h2.test"), "none");
  // With 0 nothing is reloaded: the trace that follows shows the manager rewinding instead of
  // building its sources again.
  EXPECT_EQ(InitProxy(0), CM_OK);
  EXPECT_TRUE(capture.contains("CCmHttpProxyManager::Rewind()"));
  SetGetAuthFromUpper(1);
  EXPECT_TRUE(capture.contains("CCmHttpProxyManager::SetGetAuthFromUpper() bAuth = 1"));
  EXPECT_EQ(IsAuthDialogPopup(), 0);
  EXPECT_TRUE(capture.contains("CCmHttpProxyManager::IsAuthDialogPopup() m_bDialogPopup = 0"));
  EXPECT_FALSE(capture.contains("Assert failed"));
  SetBrowserType(5);  // the process-wide default, for the tests after this one
  EXPECT_EQ(InitProxy(1), CM_OK);
}

// The process's threads by id. A thread that pthread_join has returned for
// can still be listed for a moment (the kernel wakes the joiner before the
// task leaves the thread group), so callers leave out the threads they
// joined instead of counting.
std::set<pid_t> Threads() {
  // Each entry of /proc/self/task is named after a thread id. The dot entries are skipped because
  // atoi would turn them into 0. If the directory cannot be opened the set stays empty.
  std::set<pid_t> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

// Asking for the connection manager is what starts the network thread, so a non-null instance
// serves as the report of success.
bool StartNetworkThreadForTest() { return CCmConnectionManager::Instance() != nullptr; }
// Claims success without starting anything, which lets the thread manager come up while its
// network thread is still null.
bool StartNoNetworkThread() { return true; }
void ForgetNetworkThreadForTest() { CCmConnectionManager::CleanupInstance(); }

// Two first calls at once, with no network thread yet: one thread starts,
// and both callers get it.
TEST_F(ManagerTest, TwoInstanceCallsAtOnceStartNoSecondNetworkThread) {
  // A thread manager whose start did not make the network thread.
  CleanupTP();
  // Registered between the cleanup and the next Instance(), because the thread manager uses the
  // factory while it starts.
  CCmThreadManager::RegisterNetworkThreadFactory({&StartNoNetworkThread, &ForgetNetworkThreadForTest});
  ASSERT_NE(CCmThreadManager::Instance(), nullptr);
  // Registering does not start a thread by itself, as the null checks below confirm. The working
  // pair stays registered after this test, so the thread managers of later tests get their network
  // thread again.
  CCmThreadManager::RegisterNetworkThreadFactory({&StartNetworkThreadForTest, &ForgetNetworkThreadForTest});
  ASSERT_EQ(CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_NETWORK), nullptr);
  ASSERT_EQ(mgr->GetNetworkThread(), nullptr);

  // Taken once the thread manager is up, so the other threads it started are already in the set
  // and are not mistaken for new ones.
  const std::set<pid_t> before = Threads();
  CCmConnectionManager* got[2] = {};
  ACmThread* nets[2] = {};
  pid_t callers[2] = {};
  std::atomic<int> ready{0};
  auto call = [&](int i) {
    callers[i] = ::gettid();
    ready.fetch_add(1);
    // Both threads spin here until the second has arrived, so the two calls to Instance() start as
    // close together as possible. Without the barrier the first could finish before the second
    // begins, and the race would go untested.
    while (ready.load() < 2) {
    }
    got[i] = CCmConnectionManager::Instance();
    nets[i] = got[i] ? got[i]->GetNetworkThread() : nullptr;
  };
  {
    std::thread a(call, 0);
    std::thread b(call, 1);
    a.join();
    b.join();
  }
  ACmThread* net = CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_NETWORK);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(got[0], mgr);
  EXPECT_EQ(got[1], mgr);
  EXPECT_EQ(nets[0], net);
  EXPECT_EQ(nets[1], net);
  EXPECT_EQ(mgr->GetNetworkThread(), net);
  // Exactly one new thread, the network thread.
  std::set<pid_t> added = Threads();
  // What remains is the threads now, less those from before, less the two callers, whose ids may
  // still be listed after their join. A second network thread would leave two ids here instead of
  // one.
  for (pid_t id : before) added.erase(id);
  for (pid_t id : callers) added.erase(id);
  EXPECT_EQ(added, std::set<pid_t>{static_cast<pid_t>(net->GetThreadId())});
}

// The user of a framed connection: callbacks on the network thread, reads
// on the test thread.
using User = csnet::Peer;

// Binds to port 0, so the kernel picks a free port, reads the choice back and closes the socket.
// Nothing reserves the port afterwards; another process can take it before the caller listens, so
// callers have to be ready to try again.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a blocking socket that the caller closes, or -1. The connect can succeed before the
// listener has accepted, so the tests still wait for the user to be told.
int RawConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error the assertion reports, where
// SIGPIPE would end the whole test process.
void RawSend(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// Blocks until `n` bytes have come, or returns fewer if the peer closes or an error occurs. It
// reads no more than `n`, so later bytes stay in the socket. An empty answer to a request for one
// byte therefore means that the connection has ended.
std::string RawRecv(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Four bytes, highest first: 10 becomes 00 00 00 0A and 258 becomes 00 00 01 02. The brace list
// keeps the zero bytes, where building from a C string would stop at the first.
std::string Prefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

TEST_F(ManagerTest, LengthFramedListenerOverTcp) {
  User user;
  ICmAcceptor* acceptor = nullptr;
  uint16_t port = 0;
  // The port from FreePort may be gone by the time StartListen runs, so up to five ports are
  // tried. A listener that failed is stopped and released before the next attempt.
  for (int attempt = 0; attempt < 5 && !acceptor; ++attempt) {
    port = FreePort();
    OnNet([&] {
      ICmAcceptor* a = nullptr;
      EXPECT_EQ(mgr->CreateConnectionServer(CTYPE_PDU_LENGTH | 1, a), CM_OK);
      if (a && a->StartListen(&user, CCmInetAddr("127.0.0.1", port)) == CM_OK) {
        acceptor = a;
      } else if (a) {
        a->StopListen(0);
        a->ReleaseReference();
      }
      return CM_OK;
    });
  }
  ASSERT_NE(acceptor, nullptr);

  const int fd = RawConnect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return user.conns.size() == 1; }); }));
  ICmTransport* conn = user.With([&] { return user.conns[0]; });
  // Two messages in one write, then one in three parts.
  RawSend(fd, Prefix(5) + "hello" + Prefix(2) + "hi");
  // Cuts the prefix itself: 00 00 comes first, then 00 0A with "01234", then "56789". The
  // connection has to keep half a prefix and half a body between reads, and deliver the message
  // once all 14 bytes are there.
  RawSend(fd, Prefix(10).substr(0, 2));
  RawSend(fd, Prefix(10).substr(2) + "01234");
  RawSend(fd, "56789");
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return user.received.size() == 3; }); }));
  EXPECT_EQ(user.With([&] { return user.received; }), (std::vector<std::string>{"hello", "hi", "0123456789"}));
  unsigned long kind = 0;
  OnNet([&] {
    EXPECT_EQ(conn->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    CCmMessageBlock mb(4);
    mb.Write("pong", 4);
    EXPECT_EQ(conn->SendData(mb), CM_OK);
    return CM_OK;
  });
  EXPECT_EQ(kind, 1u | CTYPE_PDU_LENGTH);
  // The user sent four bytes and the peer reads eight, since the framing puts the length in front
  // on the way out too.
  EXPECT_EQ(RawRecv(fd, 8), Prefix(4) + "pong");

  // A zero prefix ends the connection with 20018.
  RawSend(fd, Prefix(0));
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return user.disconnects.size() == 1; }); }));
  EXPECT_EQ(user.With([&] { return user.disconnects[0]; }), CS_REASON_INVALID_PDU);
  EXPECT_EQ(RawRecv(fd, 1), "");  // closed
  ::close(fd);

  // A peer's close reaches the user with the transport's reason; after the
  // user's Disconnect nothing does.
  const int fd2 = RawConnect(port);
  // `conns` still holds the connection that ended, so these two make three, and index 2 is taken
  // to belong to `fd3` because it connected last.
  const int fd3 = RawConnect(port);
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return user.conns.size() == 3; }); }));
  ICmTransport* conn3 = user.With([&] { return user.conns[2]; });
  OnNet([&] { return conn3->Disconnect(0); });
  ::close(fd2);
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return user.disconnects.size() == 2; }); }));
  EXPECT_NE(user.With([&] { return user.disconnects[1]; }), CM_OK);
  EXPECT_EQ(RawRecv(fd3, 1), "");
  ::close(fd3);
  // One more round trip lets a callback already queued for the closed connection run, so the count
  // below would show it.
  OnNet([&] { return CM_OK; });
  EXPECT_EQ(user.With([&] { return user.disconnects.size(); }), 2u);

  // Done on the network thread, where the callbacks run, so none can come in between. The listener
  // is stopped before `user`, its sink, goes out of scope.
  OnNet([&] {
    acceptor->StopListen(0);
    acceptor->ReleaseReference();
    for (ICmTransport* t : user.conns) t->ReleaseReference();
    user.conns.clear();
    return CM_OK;
  });
}

TEST_F(ManagerTest, NoPartialDataConnectorOverTcp) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still 0, so the kernel chooses one that stays bound to this listening
  // socket; no retry is needed here, unlike with FreePort.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  User user;
  ICmConnector* connector = nullptr;
  OnNet([&] {
    EXPECT_EQ(mgr->CreateConnectionClient(CTYPE_SEND_NO_PARTIAL_DATA | 1, connector), CM_OK);
    if (connector) connector->AsycConnect(&user, CCmInetAddr("127.0.0.1", port));
    return CM_OK;
  });
  ASSERT_NE(connector, nullptr);
  const int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return user.conns.size() == 1; }); }));
  ICmTransport* conn = user.With([&] { return user.conns[0]; });
  unsigned long kind = 0;
  OnNet([&] {
    EXPECT_EQ(conn->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    for (const char* m : {"one", "two"}) {
      CCmMessageBlock mb(3);
      mb.Write(m, 3);
      EXPECT_EQ(conn->SendData(mb), CM_OK);
    }
    return CM_OK;
  });
  EXPECT_EQ(kind, 1u | CTYPE_SEND_NO_PARTIAL_DATA);
  // Six bytes with nothing between the messages: this kind adds no length prefix, and the two
  // sends keep their order.
  EXPECT_EQ(RawRecv(fd, 6), "onetwo");
  RawSend(fd, "raw");
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return !user.received.empty(); }); }));
  EXPECT_EQ(user.With([&] { return user.received[0]; }), "raw");
  ::close(fd);
  ASSERT_TRUE(testkit::wait_until([&] { return user.With([&] { return user.disconnects.size() == 1; }); }));
  OnNet([&] {
    connector->ReleaseReference();
    for (ICmTransport* t : user.conns) t->ReleaseReference();
    user.conns.clear();
    return CM_OK;
  });
  ::close(lfd);
}

}  // namespace connection_manager_routing_test
}  // namespace
