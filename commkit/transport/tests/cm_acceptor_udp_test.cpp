// The UDP listener on the network thread against plain loopback datagram
// sockets.
#include "commkit/transport/cm_acceptor_udp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::OnNet;
using dvologger::testing::Capture;

// What one transport's sink saw, and the order of events over all of them.
struct Log {
  // Guards the events: sinks append on the network thread while the test thread polls them.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  // Returns a copy, so the caller can compare and index it without the lock while further events
  // arrive.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

// Writes each delivery as "recv:", the transport's address in decimal, ":" and the payload. The
// address is what ties a delivery to its indication and to the fixture's Id().
struct DataSink : ICmTransportSink {
  explicit DataSink(Log* l) : log(l) {}
  void OnReceive(CCmMessageBlock& data, ICmTransport* t, CCmTransportParameter*) override {
    log->Add("recv:" + std::to_string(reinterpret_cast<uintptr_t>(t)) + ":" + data.FlattenChained());
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override {}
  Log* log;
};

// Opens each indicated transport with the data sink and keeps it.
struct UdpSink : ICmAcceptorConnectorSink {
  explicit UdpSink(Log* l) : data(l), log(l) {}
  void OnConnectIndication(CmResult reason, ICmTransport* t, ICmAcceptorConnectorId*) override {
    // Logged before the transport is opened, so the indication stands ahead of whatever the data
    // sink logs for this transport.
    log->Add("ind:" + std::to_string(reinterpret_cast<uintptr_t>(t)) + ":" + std::to_string(reason));
    // This reference keeps the transport alive after the indication returns; Release() gives it
    // back.
    t->AddReference();
    t->OpenWithSink(&data);
    std::lock_guard<std::mutex> lock(mu);
    transports.push_back(t);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return transports.size();
  }
  // Called on the network thread, the one that also appends transports, so the list does not
  // change under the loop. Clearing it makes a second call do nothing and lets the next transport
  // take index 0 again.
  void Release() {
    for (ICmTransport* t : transports) t->ReleaseReference();
    transports.clear();
  }
  std::mutex mu;
  std::vector<ICmTransport*> transports;
  DataSink data;
  Log* log;
};

// A plain client socket, bound to loopback at construction so that its source port is known before
// it sends anything. It owns the descriptor and closes it when destroyed.
struct Peer {
  explicit Peer(int family = AF_INET) : family(family) {
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The port in the zeroed address is 0, so the system picks a free one. The length passed has
    // to be that of the family's own address type.
    bind(fd, reinterpret_cast<sockaddr*>(&ss), family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }
  ~Peer() { close(fd); }
  void SendTo(uint16_t port, const std::string& data) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof *a;
    }
    // A failed assertion leaves only SendTo, not the calling test. An empty string is valid input:
    // it sends a datagram of no bytes, and the expected result is 0.
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(data.size()));
  }
  uint16_t Port() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  int family;
  int fd;
};

class AcceptorUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    // Taken once the library is up, so the descriptors it already holds belong to the baseline and
    // are not mistaken for leaks.
    fdsBefore = cmtest::OpenFdCount();
  }
  void TearDown() override {
    // Transports and listeners are let go on their own thread, the sink's references first.
    // Listeners that a test already stopped are stopped again here, which StopListen answers with
    // CM_OK.
    OnNet([&] {
      sink.Release();
      for (CCmAcceptorUdp* a : acceptors) {
        a->StopListen(0);
        a->ReleaseReference();
      }
      return CM_OK;
    });
    // Deletions deferred by the releases run on the network thread; this empty call waits behind
    // them before the library is cleaned up.
    OnNet([] { return CM_OK; });
    CleanupTP();
    // Fewer descriptors than at the start are fine, since the cleanup may close some of the
    // library's own. The peers of the test body are already closed here.
    EXPECT_TRUE(testkit::wait_until([&] { return cmtest::OpenFdCount() <= fdsBefore; }));
  }
  // A listening UDP listener on loopback; its port.
  uint16_t Listen(CCmAcceptorUdp*& out, const char* ip = "127.0.0.1", int interval = 1) {
    uint16_t port = 0;
    OnNet([&] {
      out = new CCmAcceptorUdp();
      out->AddReference();
      // Noted before listening starts, so TearDown releases the listener even when StartListen
      // fails.
      acceptors.push_back(out);
      CCmInetAddr addr = cmtest::Numeric(ip, 0);
      CmResult rv = out->StartListen(&sink, addr, interval);
      EXPECT_EQ(rv, CM_OK);
      CCmSocketBase probe;
      // Port 0 was asked for, so the real one has to be read from the bound socket. The probe
      // borrows the handle and drops it below, leaving it with the listener.
      probe.SetHandle(out->GetHandle());
      CCmInetAddr local;
      probe.GetLocalAddr(local);
      probe.SetHandle(CM_INVALID_HANDLE);
      port = local.GetPort();
      return rv;
    });
    return port;
  }
  // Read on the network thread, which owns the count.
  int PeerCount(CCmAcceptorUdp* a) {
    int n = 0;
    OnNet([&] {
      n = a->GetPeerCount();
      return CM_OK;
    });
    return n;
  }
  // Builds the same decimal text the sinks log for a transport, so expected events can be spelled
  // out. Transports count from 0 in order of indication; an index not yet reached throws.
  std::string Id(size_t i) {
    std::lock_guard<std::mutex> lock(sink.mu);
    return std::to_string(reinterpret_cast<uintptr_t>(sink.transports.at(i)));
  }

  // Declared ahead of the sink, which keeps its address, and so destroyed after it.
  Log log;
  UdpSink sink{&log};
  std::vector<CCmAcceptorUdp*> acceptors;
  int fdsBefore = 0;
};

TEST_F(AcceptorUdpTest, FirstDatagramIndicatesThenDeliversLaterOnesOnlyDeliver) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    // The second address starts from an empty log; the release further down empties the transport
    // list as well, so Id(0) is again the transport of this round.
    log.events.clear();
    CCmAcceptorUdp* a = nullptr;
    const uint16_t port = Listen(a, ip);
    Peer p(std::string(ip) == "::1" ? AF_INET6 : AF_INET);
    p.SendTo(port, "one");
    p.SendTo(port, "two");
    // Two datagrams from one source make three events: one indication and two deliveries.
    ASSERT_TRUE(testkit::wait_until([&] { return log.Get().size() == 3; }));
    const std::string id = Id(0);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"ind:" + id + ":0", "recv:" + id + ":one", "recv:" + id + ":two"}));
    OnNet([&] {
      uintptr_t mark = 0;
      sink.transports[0]->GetOption(CM_OPT_TRANSPORT_USER_DATA, &mark);
      // The same mark as on transports of the TCP listener: 2 for one made by a listener.
      EXPECT_EQ(mark, 2u);
      CCmInetAddr peer;
      sink.transports[0]->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &peer);
      EXPECT_EQ(peer.GetPort(), p.Port());
      // Replies go to the peer over the shared socket.
      CCmMessageBlock mb(5, "reply", CCmMessageBlock::DONT_DELETE, 5);
      EXPECT_EQ(sink.transports[0]->SendData(mb), CM_OK);
      sink.Release();
      return a->StopListen(0);
    });
    // Zeroed and longer than the reply, so the 5 bytes received end in a null and compare as a
    // string.
    char buf[16] = {};
    pollfd pf{p.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1);
    EXPECT_EQ(recv(p.fd, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "reply");
  }
}

TEST_F(AcceptorUdpTest, TransportsPerSourcePortAndPerListener) {
  CCmAcceptorUdp *a = nullptr, *b = nullptr;
  const uint16_t pa = Listen(a), pb = Listen(b);
  Peer p1, p2;
  p1.SendTo(pa, "x");
  // Waiting after each send fixes the order of the transports: 0 is p1 at a, 1 is p2 at a, 2 is p1
  // at b. Hence a ends with two peers and b with one, although p1 used the same source port for
  // both.
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Count() == 1; }));
  p2.SendTo(pa, "y");
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Count() == 2; }));
  p1.SendTo(pb, "z");
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Count() == 3; }));
  EXPECT_NE(Id(0), Id(1));
  EXPECT_NE(Id(0), Id(2));
  EXPECT_EQ(PeerCount(a), 2);
  EXPECT_EQ(PeerCount(b), 1);
}

TEST_F(AcceptorUdpTest, EmptyAndOversizedDatagramsReachNobody) {
  CCmAcceptorUdp* a = nullptr;
  const uint16_t port = Listen(a);
  Peer p;
  p.SendTo(port, "");
  p.SendTo(port, std::string(20000, 'x'));
  // Sent last from the same socket, so its delivery shows that the listener is past the two before
  // it. Either of those reaching the sink would add a "recv" entry and break the comparison.
  p.SendTo(port, "after");
  ASSERT_TRUE(testkit::wait_until([&] { return log.Get().size() == 2; }));
  const std::string id = Id(0);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"ind:" + id + ":0", "recv:" + id + ":after"}));
}

TEST_F(AcceptorUdpTest, ConnectMakesThePseudoConnectionTheDatagramFindsIt) {
  CCmAcceptorUdp* a = nullptr;
  const uint16_t port = Listen(a);
  Peer p;
  CCmInetAddr peer("127.0.0.1", p.Port());
  EXPECT_EQ(OnNet([&] { return static_cast<CmResult>(a->Connect(peer)); }), CM_OK);
  // No wait is needed: Connect indicates the transport before it returns, and OnNet returns after
  // Connect.
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(OnNet([&] { return static_cast<CmResult>(a->Connect(peer)); }), CM_OK);
  EXPECT_EQ(sink.Count(), 1u);
  p.SendTo(port, "hi");
  // Two events in all: the indication from the first Connect, then this delivery. The datagram
  // adds no indication, as its source address already has a transport.
  ASSERT_TRUE(testkit::wait_until([&] { return log.Get().size() == 2; }));
  EXPECT_EQ(log.Get()[1], "recv:" + Id(0) + ":hi");
  EXPECT_EQ(sink.Count(), 1u);
}

TEST_F(AcceptorUdpTest, RemoveTransportAfterStopListenOnlyTraces) {
  CCmAcceptorUdp* a = nullptr;
  const uint16_t port = Listen(a);
  Peer p;
  p.SendTo(port, "hi");
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Count() == 1; }));
  Capture capture;
  // Stopping and disconnecting share one call on the network thread, so no other work gets between
  // them. The second StopListen shows that stopping a stopped listener succeeds.
  OnNet([&] {
    EXPECT_EQ(a->StopListen(0), CM_OK);
    EXPECT_EQ(a->StopListen(0), CM_OK);
    // The sink's transport goes away after its listener stopped.
    sink.transports[0]->Disconnect(0);
    return CM_OK;
  });
  EXPECT_TRUE(capture.contains("CCmAcceptorUdp::RemoveTransport, the acceptor is stopped."));
  // It can listen again.
  CCmInetAddr addr = cmtest::Numeric("127.0.0.1", 0);
  EXPECT_EQ(OnNet([&] { return a->StartListen(&sink, addr, 1); }), CM_OK);
}

// The network thread's reactor, except that it refuses every registration.
class RefusingReactor : public ICmReactor {
 public:
  // Takes over the properties of the real reactor, so code that asks for them sees no difference.
  // The real one is borrowed and has to outlive this object.
  explicit RefusingReactor(ICmReactor* aReal) : ICmReactor(aReal->GetProperty()), m_pReal(aReal) {}
  CmResult PostEvent(ICmEvent* aEvent, EPriority aPriority) override { return m_pReal->PostEvent(aEvent, aPriority); }
  CmResult SendEvent(ICmEvent* aEvent) override { return m_pReal->SendEvent(aEvent); }
  uint32_t GetPendingEventsCount() override { return m_pReal->GetPendingEventsCount(); }
  CmResult ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval, uint32_t aCount) override {
    return m_pReal->ScheduleTimer(aEh, aToken, aInterval, aCount);
  }
  CmResult CancelTimer(ICmTimerHandler* aEh) override { return m_pReal->CancelTimer(aEh); }
  CmResult Open() override { return CM_OK; }
  CmResult RegisterHandler(ACmEventHandler*, ACmEventHandler::MASK) override {
    // The count lets the test tell a refused registration from a StartListen that failed earlier.
    ++refused;
    return CM_ERROR_FAILURE;
  }
  CmResult RemoveHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) override {
    return m_pReal->RemoveHandler(aEh, aMask);
  }
  CmResult NotifyHandler(ACmEventHandler* aEh, ACmEventHandler::MASK aMask) override {
    return m_pReal->NotifyHandler(aEh, aMask);
  }
  CmResult RunEventLoop() override { return CM_OK; }
  CmResult StopEventLoop() override { return CM_OK; }
  CmResult Close() override { return CM_OK; }
  int refused = 0;

 private:
  ICmReactor* m_pReal;
};

// A UDP listener whose listening reactor the test chooses.
class ReactorUdpListener : public CCmAcceptorUdp {
 public:
  // Takes effect for the next StartListen, so it is called on the network thread while the
  // listener is not listening.
  void UseListenReactor(ICmReactor* aReactor) { m_pReactorListen = aReactor; }
};

TEST_F(AcceptorUdpTest, RefusedRegistrationLeavesNoSocketOpen) {
  RefusingReactor refusing(cmtest::NetReactor());
  ReactorUdpListener* listener = nullptr;
  OnNet([&] {
    listener = new ReactorUdpListener();
    listener->AddReference();
    acceptors.push_back(listener);
    // The refusing reactor is a local of this test, while the listener lives until TearDown. The
    // real reactor therefore has to be put back before the test ends.
    listener->UseListenReactor(&refusing);
    return CM_OK;
  });
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    OnNet([&] {
      // Both counts are taken on the network thread around the attempt, so no other work of that
      // thread can open or close a descriptor in between and they must match exactly.
      const int before = cmtest::OpenFdCount();
      EXPECT_EQ(listener->StartListen(&sink, cmtest::Numeric(ip, 0), 1), CM_ERROR_FAILURE);
      EXPECT_EQ(listener->GetHandle(), CM_INVALID_HANDLE);
      EXPECT_EQ(cmtest::OpenFdCount(), before);
      return CM_OK;
    });
  }
  // One refusal per address: both attempts got as far as registering, so a socket did exist that
  // had to be closed.
  EXPECT_EQ(refusing.refused, 2);
  // Nothing of the refused attempts stays behind: the same listener then
  // listens and indicates as any other.
  OnNet([&] {
    listener->UseListenReactor(cmtest::NetReactor());
    EXPECT_EQ(listener->StartListen(&sink, cmtest::Numeric("127.0.0.1", 0), 1), CM_OK);
    return CM_OK;
  });
  CCmSocketBase probe;
  OnNet([&] {
    probe.SetHandle(listener->GetHandle());
    return CM_OK;
  });
  CCmInetAddr local;
  probe.GetLocalAddr(local);
  probe.SetHandle(CM_INVALID_HANDLE);
  Peer peer;
  peer.SendTo(local.GetPort(), "hi");
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Count() == 1; }));
}

TEST_F(AcceptorUdpTest, PreconditionsAndPeerCap) {
  CCmAcceptorUdp* a = nullptr;
  const uint16_t port = Listen(a, "127.0.0.1", 0);
  CCmInetAddr addr = cmtest::Numeric("127.0.0.1", 0);
  EXPECT_EQ(OnNet([&] { return a->StartListen(&sink, addr, 1); }), CM_ERROR_ALREADY_INITIALIZED);
  CCmAcceptorUdp* b = nullptr;
  OnNet([&] {
    b = new CCmAcceptorUdp();
    b->AddReference();
    acceptors.push_back(b);
    EXPECT_EQ(b->StartListen(nullptr, addr, 1), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(b->StartListen(&sink, cmtest::Named("x.test", 1), 1), CM_ERROR_INVALID_ARG);
    CCmInetAddr foreign = cmtest::Numeric("192.0.2.1", 0);
    EXPECT_EQ(b->StartListen(&sink, foreign, 1), CM_ERROR_NETWORK_SOCKET_ERROR);
    EXPECT_EQ(b->GetHandle(), CM_INVALID_HANDLE);
    uint32_t v = 0;
    // The option can be read although this listener has never listened successfully; it reports
    // the default size.
    EXPECT_EQ(b->GetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &v), CM_OK);
    EXPECT_EQ(v, 262144u);
    a->SetMaxPeers(3);
    return CM_OK;
  });
  // Spoofable sources: past the cap, new peers are dropped; known ones go on.
  Capture capture;
  // Held by pointer because Peer closes its descriptor in the destructor and has no move: a
  // growing vector of plain Peers would copy them and close sockets still in use.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<Peer>());
    peers.back()->SendTo(port, "p" + std::to_string(i));
  }
  // Comes from a known peer after all the others, so its delivery means the six datagrams before
  // it have been handled.
  peers[0]->SendTo(port, "again");
  ASSERT_TRUE(testkit::wait_until([&] { return capture.contains("too many peers"); }));
  // With a cap of 3, p0, p1 and p2 give an indication and a delivery each, which makes 6; "again"
  // is the seventh. The datagrams p3, p4 and p5 leave no event.
  ASSERT_TRUE(testkit::wait_until([&] { return log.Get().size() == 7; }));
  OnNet([] { return CM_OK; });
  EXPECT_EQ(sink.Count(), 3u);
  EXPECT_EQ(PeerCount(a), 3);
  // A peer that leaves makes room.
  OnNet([&] {
    sink.transports[0]->Disconnect(0);
    return CM_OK;
  });
  // Disconnect takes the peer off the listener at once, from 3 to 2, even though the sink still
  // holds its reference to the transport.
  EXPECT_EQ(PeerCount(a), 2);
  peers[5]->SendTo(port, "late");
  // The sink does not drop disconnected transports, so the newcomer raises its count from 3 to 4
  // while the listener is back at 3 peers.
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Count() == 4; }));
}

TEST_F(AcceptorUdpTest, RandomDatagramsFromManyPeersKeepTheListenerWorking) {
  CCmAcceptorUdp* a = nullptr;
  const uint16_t port = Listen(a, "127.0.0.1", 0);
  OnNet([&] {
    a->SetMaxPeers(16);
    return CM_OK;
  });
  std::vector<std::unique_ptr<Peer>> peers;
  // The first peer is known before the flood: the kernel may drop any of the
  // flood's datagrams when the listener falls behind.
  peers.push_back(std::make_unique<Peer>());
  peers.back()->SendTo(port, "hello");
  ASSERT_TRUE(testkit::wait_until([&] { return sink.Count() >= 1; }));
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed: each run sends the same sizes and bytes.
  // The unsigned arithmetic wraps by definition.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 40; ++i) {
    // Peer 0 exists already; skipping it keeps index i and peer i together.
    if (i > 0) peers.push_back(std::make_unique<Peer>());
    for (int k = 0; k < 5; ++k) {
      // Lengths run from 0 to 19999, so empty datagrams can occur too.
      std::string d(next() % 20000, '\0');
      // The top byte is used because the low bits of such a generator repeat after short periods.
      for (char& ch : d) ch = static_cast<char>(next() >> 24);
      peers[i]->SendTo(port, d);
    }
  }
  // The listener still answers a known peer afterwards.
  OnNet([] { return CM_OK; });
  // Only upper bounds can be checked: 40 peers send, but how many of them get through before the
  // cap of 16 depends on what the kernel dropped.
  EXPECT_LE(sink.Count(), 16u);
  EXPECT_LE(PeerCount(a), 16);
  // The kernel may drop this one too while the flood fills the socket's
  // buffer: it is sent again until it arrives.
  const size_t before = log.Get().size();
  auto arrived = [&] {
    const auto ev = log.Get();
    // Looks only at events logged after the flood was counted, and for the text anywhere in the
    // entry, since the transport's address stands before it.
    for (size_t i = before; i < ev.size(); ++i) {
      if (ev[i].find("still here") != std::string::npos) return true;
    }
    return false;
  };
  bool seen = false;
  // Up to 20 sends with a wait of one second each, ending at the first that arrives. Peer 0 was
  // known before the flood, so the cap cannot shut it out.
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    peers[0]->SendTo(port, "still here");
    seen = testkit::wait_until(arrived, std::chrono::milliseconds(1000));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
