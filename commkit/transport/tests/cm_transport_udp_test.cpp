// The UDP transport on the network thread: connector-made pairs on IPv4 and
// IPv6 loopback, and listener-made transports over a stand-in listener.
#include "commkit/transport/cm_transport_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "commkit/transport/cm_inet_addr.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {
namespace transport_udp_test {

using cmtest::FnEvent;
using dvologger::testing::Capture;

// Filled on the network thread and read by the test thread through copies made under the lock.
// Entry i of datagrams, transports and paras belongs to the same OnReceive call.
struct Sink : ICmTransportSink {
  // Each call adds one entry, so datagram boundaries can be compared as well as bytes.
  void OnReceive(CCmMessageBlock& data, ICmTransport* t, CCmTransportParameter* para) override {
    std::lock_guard<std::mutex> lock(mu);
    datagrams.push_back(data.FlattenChained());
    transports.push_back(t);
    paras.push_back(para);
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return datagrams.size();
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> lock(mu);
    return datagrams;
  }
  std::vector<CmResult> Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }
  std::mutex mu;
  std::vector<std::string> datagrams;
  std::vector<ICmTransport*> transports;
  // Kept only to be compared with null; the pointers are not followed after the callback.
  std::vector<CCmTransportParameter*> paras;
  std::atomic<int> sends{0};
  std::vector<CmResult> disconnects;
};

// Tells when the deferred deletion after the last release has run.
struct WatchedUdp : CCmTransportUdp {
  // A null listener makes a transport that owns its socket, as a connector would; otherwise the
  // listener's socket is shared.
  WatchedUdp(ICmReactor* r, const CCmInetAddr& peer, ICmUdpTransportListener* l, std::atomic<bool>* gone)
      : CCmTransportUdp(r, peer, l), gone_(gone) {}
  ~WatchedUdp() override { *gone_ = true; }
  std::atomic<bool>* gone_;
};

// A listener that only counts: what a listener-made transport asks of it.
struct FakeListener : ICmUdpTransportListener {
  // Only counts. The listener is a member of the fixture, so reaching zero must not delete it.
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override { return --refs; }
  CmResult RemoveTransport(const CCmInetAddr& peer, CCmTransportUdp* t) override {
    std::lock_guard<std::mutex> lock(mu);
    removed.emplace_back(peer, t);
    // The transport has let go of the shared handle before it calls.
    handle_when_removed = t->GetHandle();
    return CM_OK;
  }
  std::atomic<int> refs{0};
  std::mutex mu;
  std::vector<std::pair<CCmInetAddr, CCmTransportUdp*>> removed;
  // The transport's handle as it stood during the RemoveTransport call, which a test cannot see
  // once that call has returned.
  CM_HANDLE handle_when_removed = nullptr;
};

const char* Loopback(int family) { return family == CM_AF_INET6 ? "::1" : "127.0.0.1"; }

std::string Pattern(size_t n, int seed = 0) { return cmtest::Pattern(n, static_cast<size_t>(seed)); }

// A non-owning block over a string.
std::unique_ptr<CCmMessageBlock> Over(std::string& s) {
  // The block borrows the string's bytes, so the string must outlive it and must not be resized
  // while the block is in use.
  return std::make_unique<CCmMessageBlock>(static_cast<uint32_t>(s.size()), s.data(), CCmMessageBlock::DONT_DELETE,
                                           static_cast<uint32_t>(s.size()));
}

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = CCmThreadManager::Instance();
    ASSERT_NE(mgr, nullptr);
    net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
    reactor = mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK);
    ASSERT_NE(net, nullptr);
    ASSERT_NE(reactor, nullptr);
  }
  void TearDown() override {
    // Every transport made here is released on the network thread; the test
    // ends once their deferred deletions have run.
    OnNet([&] {
      // Tests may have closed a transport already; a second Disconnect answers CM_OK and does
      // nothing. The release here matches the reference taken in Make.
      for (CCmTransportUdp* t : made) {
        t->Disconnect(0);
        t->ReleaseReference();
      }
      return CM_OK;
    });
    for (auto& g : gone) EXPECT_TRUE(testkit::wait_until([&] { return g->load(); }));
    // Holds only descriptors that no transport owns, such as a listener's shared socket. They are
    // closed after the transports using them have gone.
    for (int fd : fds) close(fd);
    CleanupTP();
  }
  CmResult OnNet(std::function<CmResult()> fn) { return net->SendEvent(new FnEvent(std::move(fn))); }

  // On the network thread: a transport toward aPeer over aFd (which it then
  // owns), opened with aSink.
  CCmTransportUdp* Make(const CCmInetAddr& peer, int fd, Sink* sink, ICmUdpTransportListener* listener = nullptr) {
    // The transport keeps a plain pointer to its flag. Each flag is allocated separately, so its
    // address stays valid when the vector grows.
    gone.push_back(std::make_unique<std::atomic<bool>>(false));
    CCmTransportUdp* t = nullptr;
    std::atomic<bool>* flag = gone.back().get();
    CmResult rv = OnNet([&] {
      t = new WatchedUdp(reactor, peer, listener, flag);
      t->AddReference();
      if (listener) {
        // With a listener the handle is only lent: the test keeps the descriptor in fds and closes
        // it. In the other branch the transport takes it over.
        t->GetPeer().SetHandle(CCmSocketBase::HandleOf(fd));
      } else {
        t->GetPeer().Attach(CCmSocketBase::HandleOf(fd));
      }
      return sink ? t->OpenWithSink(sink) : CM_OK;
    });
    EXPECT_EQ(rv, CM_OK);
    // TearDown will release this transport, so a test must not release what it got from here.
    // Disconnecting it early is fine.
    made.push_back(t);
    return t;
  }

  // A bound, non-blocking datagram socket on loopback and its address.
  int BoundSocket(int family, CCmInetAddr& addr) {
    CCmSocketUdp s;
    // Port 0 lets the system choose a free port, and GetLocalAddr below finds out which one it
    // was.
    EXPECT_EQ(s.Open(CCmInetAddr(Loopback(family), 0)), 0);
    EXPECT_EQ(s.Enable(CCmIPCBase::NON_BLOCK), 0);
    EXPECT_EQ(s.GetLocalAddr(addr), 0);
    const int fd = s.Fd();
    // Takes the descriptor away from the local socket object so that its destruction does not
    // close it. The caller owns the returned number.
    s.SetHandle(CM_INVALID_HANDLE);
    return fd;
  }

  // Two connector-made transports connected to each other.
  void MakePair(int family) {
    CCmInetAddr aa, ab;
    // Both sockets must be bound before either is connected, because each connect needs the port
    // the other was given. For UDP, connect exchanges no packets; it fixes the peer and filters
    // out other senders.
    const int fa = BoundSocket(family, aa), fb = BoundSocket(family, ab);
    ASSERT_EQ(connect(fa, ab.GetPtr(), ab.GetSize()), 0);
    ASSERT_EQ(connect(fb, aa.GetPtr(), aa.GetSize()), 0);
    addrA = aa;
    addrB = ab;
    a = Make(ab, fa, &sinkA);
    b = Make(aa, fb, &sinkB);
  }

  // Sends the string as one block on the network thread.
  CmResult Send(CCmTransportUdp* t, std::string& s, CCmTransportParameter* para = nullptr,
                uint32_t* left = nullptr, int* err = nullptr) {
    return OnNet([&] {
      auto block = Over(s);
      // Cleared first and read back within the same event, so the error reported belongs to this
      // send and not to earlier work on the network thread.
      CmSetLastSocketError(0);
      CmResult rv = t->SendData(*block, para);
      // What is still in the block afterwards: zero when the datagram was taken, its full size
      // when it was refused.
      if (left) *left = block->GetChainedLength();
      if (err) *err = CmGetLastSocketError();
      return rv;
    });
  }

  CCmThreadManager* mgr = nullptr;
  ICmEventQueue* net = nullptr;
  ICmReactor* reactor = nullptr;
  std::vector<CCmTransportUdp*> made;
  std::vector<std::unique_ptr<std::atomic<bool>>> gone;
  std::vector<int> fds;
  CCmTransportUdp* a = nullptr;
  CCmTransportUdp* b = nullptr;
  CCmInetAddr addrA, addrB;
  // Members, so that they outlive the transports until TearDown.
  Sink sinkA, sinkB, sinkC;
  FakeListener listener;
};

class UdpPairTest : public UdpTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    UdpTest::SetUp();
    MakePair(GetParam());
  }
};

TEST_P(UdpPairTest, DatagramsMoveBothWaysWithTheirBoundaries) {
  // 16384 bytes is the largest datagram that one receive takes; a later test sends one byte more.
  std::vector<std::string> toB = {Pattern(1), Pattern(1000, 1), Pattern(16384, 2), Pattern(7, 3)};
  for (std::string s : toB) {
    CCmTransportParameter para;
    // Starts at a value the send cannot leave by chance, so the zero below must have come from the
    // block.
    uint32_t left = 99;
    ASSERT_EQ(Send(a, s, &para, &left), CM_OK);
    EXPECT_EQ(para.m_dwHaveSent, s.size());
    EXPECT_EQ(left, 0u);
  }
  std::vector<std::string> toA = {Pattern(300, 4), Pattern(2, 5)};
  for (std::string s : toA) ASSERT_EQ(Send(b, s), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return sinkB.Count() == toB.size() && sinkA.Count() == toA.size(); }));
  EXPECT_EQ(sinkB.Datagrams(), toB);
  EXPECT_EQ(sinkA.Datagrams(), toA);
  EXPECT_TRUE(sinkA.Disconnects().empty());
  EXPECT_TRUE(sinkB.Disconnects().empty());
  std::lock_guard<std::mutex> lock(sinkB.mu);
  for (size_t i = 0; i < sinkB.transports.size(); ++i) {
    EXPECT_EQ(sinkB.transports[i], b);
    // The transport passes no parameter with a received datagram, so a sink must accept null here.
    EXPECT_EQ(sinkB.paras[i], nullptr);
  }
}

TEST_P(UdpPairTest, AChainIsOneDatagramAndTheCallersBytesStay) {
  std::string x = Pattern(10), y = Pattern(200, 1), z = Pattern(3000, 2);
  const std::string whole = x + y + z;
  CmResult rv = OnNet([&] {
    auto bx = Over(x), by = Over(y), bz = Over(z);
    by->Append(bz.get());
    // The chain is now bx, by, bz: 10 + 200 + 3000 = 3210 bytes, which must arrive as a single
    // datagram.
    bx->Append(by.get());
    CCmTransportParameter para;
    CmResult r = a->SendData(*bx, &para);
    EXPECT_EQ(para.m_dwHaveSent, whole.size());
    // Sending moves the blocks' read positions past the data. The bytes themselves stay in x, y
    // and z, as the last check of this test shows.
    EXPECT_EQ(bx->GetChainedLength(), 0u);
    by->Append(nullptr);
    // Each block has its own unique_ptr, so the links are cut before those pointers destroy the
    // blocks one by one.
    bx->Append(nullptr);
    return r;
  });
  EXPECT_EQ(rv, CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return sinkB.Count() == 1; }));
  EXPECT_EQ(sinkB.Datagrams()[0], whole);
  EXPECT_EQ(x + y + z, whole);  // nothing written over
}

TEST_P(UdpPairTest, MoreBlocksThanOneGatherStillMakeOneDatagram) {
  std::vector<std::string> parts;
  for (int i = 0; i < 100; ++i) parts.push_back(Pattern(10, i));
  std::string whole;
  for (const auto& p : parts) whole += p;
  CmResult rv = OnNet([&] {
    std::vector<std::unique_ptr<CCmMessageBlock>> blocks;
    for (auto& p : parts) blocks.push_back(Over(p));
    // Links from the back, so each block receives a tail that is already complete. The loop stops
    // at i = 1, which joins block 0 to the rest and keeps the unsigned index from wrapping.
    for (size_t i = blocks.size() - 1; i > 0; --i) blocks[i - 1]->Append(blocks[i].get());
    CCmTransportParameter para;
    CmResult r = a->SendData(*blocks[0], &para);
    // 100 blocks of 10 bytes give 1000, so the count must cover the whole chain and not just the
    // first gather.
    EXPECT_EQ(para.m_dwHaveSent, whole.size());
    EXPECT_EQ(blocks[0]->GetChainedLength(), 0u);
    for (auto& bl : blocks) bl->Append(nullptr);
    return r;
  });
  EXPECT_EQ(rv, CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return sinkB.Count() == 1; }));
  EXPECT_EQ(sinkB.Datagrams()[0], whole);
}

TEST_P(UdpPairTest, AnEmptyChainSendsNothing) {
  // Must exist before the send, since the assertion text is written during it.
  Capture capture;
  std::string empty;
  CCmTransportParameter para;
  EXPECT_EQ(Send(a, empty, &para), CM_OK);
  EXPECT_EQ(para.m_dwHaveSent, 0u);
  EXPECT_TRUE(capture.contains("Assert failed: dwFill > 0"));
  // The next datagram is the first one B sees.
  std::string one = "one";
  ASSERT_EQ(Send(a, one), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return sinkB.Count() == 1; }));
  EXPECT_EQ(sinkB.Datagrams(), std::vector<std::string>{"one"});
}

TEST_P(UdpPairTest, ATooLongDatagramIsRefusedWholeAndTheTransportGoesOn) {
  // More than the 65535 that UDP's 16-bit length field can express, so the system refuses it for
  // both address families.
  std::string huge = Pattern(70000);
  CCmTransportParameter para;
  uint32_t left = 0;
  int err = 0;
  // A full socket gives the same result. Only the last socket error tells the two apart:
  // CM_WSAEMSGSIZE here, CM_WSAEWOULDBLOCK there.
  EXPECT_EQ(Send(a, huge, &para, &left, &err), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(err, CM_WSAEMSGSIZE);
  EXPECT_EQ(para.m_dwHaveSent, 0u);
  EXPECT_EQ(left, huge.size());  // nothing taken
  std::string small = "after";
  EXPECT_EQ(Send(a, small), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return sinkB.Count() == 1; }));
  EXPECT_EQ(sinkB.Datagrams()[0], "after");
  // Nothing was waiting for room, so no OnSend may follow a refusal for size.
  EXPECT_EQ(sinkA.sends.load(), 0);
}

TEST_P(UdpPairTest, ADatagramLongerThanTheReceiveBufferEndsTheReceiver) {
  // 16385 bytes: more than one receive takes; Winsock reports 10040 and the
  // transport ends, as for any receive error but 10035 and 10054.
  std::string big = Pattern(16385);
  ASSERT_EQ(Send(a, big), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return !sinkB.Disconnects().empty(); }));
  EXPECT_EQ(sinkB.Disconnects(), std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
  // The cut-off datagram is dropped; the sink gets the disconnect and no data.
  EXPECT_EQ(sinkB.Count(), 0u);
  OnNet([&] {
    int alive = 1;
    // On a closed transport this query both fails and writes 0, so callers may use either.
    // Starting at 1 shows that the write took place.
    EXPECT_EQ(b->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(b->GetSink(), nullptr);
    EXPECT_EQ(b->Disconnect(0), CM_OK);
    return CM_OK;
  });
  // Disconnecting a transport that has already ended must not report a second time.
  EXPECT_EQ(sinkB.Disconnects().size(), 1u);
}

TEST_P(UdpPairTest, OptionsAnswerByTheTable) {
  OnNet([&] {
    unsigned long kind = 0;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    EXPECT_EQ(kind, 2u);
    CCmInetAddr peer, local;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &peer), CM_OK);
    EXPECT_TRUE(peer == addrB);
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_LOCAL_ADDR, &local), CM_OK);
    EXPECT_TRUE(local == addrA);
    EXPECT_EQ(local.GetType(), GetParam());
    int alive = 0;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_OK);
    EXPECT_EQ(alive, 1);
    CM_HANDLE h = CM_INVALID_HANDLE;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_HANDLE, &h), CM_OK);
    EXPECT_EQ(h, a->GetHandle());
    // Starts at 7, so the zero below shows that the option was really answered.
    unsigned long pending = 7;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_FIO_NREAD, &pending), CM_OK);
    EXPECT_EQ(pending, 0u);
    // Opening leaves both buffers at the system's sizes.
    const int sysRcv = CmSystemSocketBufferSize(SOCK_DGRAM, SO_RCVBUF);
    const int sysSnd = CmSystemSocketBufferSize(SOCK_DGRAM, SO_SNDBUF);
    int rcv = 0, snd = 0;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &rcv), CM_OK);
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &snd), CM_OK);
    EXPECT_EQ(rcv, sysRcv);
    EXPECT_EQ(snd, sysSnd);
    // A size the user sets counts twice (the system doubles what it is
    // given), and is never below the system's.
    for (int size : {sysRcv / 4, sysRcv}) {
      // With a system size of 200000, asking for 50000 would double to 100000 and stay at 200000,
      // while asking for 200000 gives 400000.
      EXPECT_EQ(a->SetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &size), CM_OK);
      EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &rcv), CM_OK);
      EXPECT_EQ(rcv, std::max(2 * size, sysRcv));
    }
    // User data is one pointer-sized word, passed by address and copied in and out.
    uintptr_t word = 0x5150, back = 0;
    EXPECT_EQ(a->SetOption(CM_OPT_TRANSPORT_USER_DATA, &word), CM_OK);
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_USER_DATA, &back), CM_OK);
    EXPECT_EQ(back, word);
    return CM_OK;
  });
  // What UDP does not support, and bad arguments.
  struct Case {
    const char* name;
    bool set;
    uint32_t id;
    bool nullArg;
    CmResult expected;
  } cases[] = {
      {"set handle", true, CM_OPT_TRANSPORT_HANDLE, false, CM_ERROR_INVALID_ARG},
      {"set keep-alive", true, CM_OPT_TRANSPORT_KEEP_ALIVE, false, CM_ERROR_INVALID_ARG},
      {"set unknown", true, 999, false, CM_ERROR_INVALID_ARG},
      {"set null", true, CM_OPT_TRANSPORT_USER_DATA, true, CM_ERROR_INVALID_ARG},
      {"get type of service", false, CM_OPT_TRANSPORT_TYPE_OF_SERVICE, false, CM_ERROR_INVALID_ARG},
      {"get socket error", false, CM_OPT_SOCKET_ERROR, false, CM_ERROR_INVALID_ARG},
      {"get unknown", false, 999, false, CM_ERROR_INVALID_ARG},
      {"get null", false, CM_OPT_TRANSPORT_KIND, true, CM_ERROR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    OnNet([&] {
      // Large enough for any of the ids' types.
      alignas(8) char arg[256] = {};
      CM_HANDLE keep = a->GetHandle();
      // The argument holds the transport's own valid handle, so setting the handle is refused
      // because of the option and not because of a bad value.
      std::memcpy(arg, &keep, sizeof keep);
      void* p = c.nullArg ? nullptr : arg;
      EXPECT_EQ(c.set ? a->SetOption(c.id, p) : a->GetOption(c.id, p), c.expected) << c.name;
      return CM_OK;
    });
  }
  if (GetParam() == CM_AF_INET) {
    // Type of service is this socket's option only.
    int tos = 0x10, got = 0;
    EXPECT_EQ(OnNet([&] { return a->SetOption(CM_OPT_TRANSPORT_TYPE_OF_SERVICE, &tos); }), CM_OK);
    socklen_t len = sizeof got;
    // The socket is asked directly because the transport refuses to report this option, as the
    // table above shows.
    getsockopt(static_cast<int>(reinterpret_cast<intptr_t>(a->GetHandle())), IPPROTO_IP, IP_TOS, &got, &len);
    EXPECT_EQ(got, tos);
  }
}

TEST_P(UdpPairTest, AClosedTransportAnswersWithoutItsSocket) {
  // The socket and the sink are let go here, in an event of its own. The block below then checks
  // which options still have an answer without them.
  EXPECT_EQ(OnNet([&] { return a->Disconnect(0); }), CM_OK);
  OnNet([&] {
    EXPECT_EQ(a->GetHandle(), CM_INVALID_HANDLE);
    EXPECT_EQ(a->GetSink(), nullptr);
    uintptr_t word = 9, back = 0;
    // No socket check for setting: the word is stored, the socket options fail.
    EXPECT_EQ(a->SetOption(CM_OPT_TRANSPORT_USER_DATA, &word), CM_OK);
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_USER_DATA, &back), CM_OK);
    EXPECT_EQ(back, word);
    int size = 4096, tos = 0x10;
    // These options reach down to the socket and so fail now, unlike the user data, which the
    // transport keeps itself.
    EXPECT_EQ(a->SetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &size), CM_ERROR_NETWORK_SOCKET_ERROR);
    EXPECT_EQ(a->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &size), CM_ERROR_NETWORK_SOCKET_ERROR);
    EXPECT_EQ(a->SetOption(CM_OPT_TRANSPORT_TYPE_OF_SERVICE, &tos), CM_ERROR_NETWORK_SOCKET_ERROR);
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_RECV_BUFFER, &size), CM_ERROR_NETWORK_SOCKET_ERROR);
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &size), CM_ERROR_NETWORK_SOCKET_ERROR);
    unsigned long pending = 0;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_FIO_NREAD, &pending), CM_ERROR_NETWORK_SOCKET_ERROR);
    CCmInetAddr local, peer;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_LOCAL_ADDR, &local), CM_ERROR_NETWORK_SOCKET_ERROR);
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &peer), CM_OK);  // the stored one
    EXPECT_TRUE(peer == addrB);
    int alive = 1;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(alive, 0);
    unsigned long kind = 0;
    EXPECT_EQ(a->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(a->Disconnect(0), CM_OK);
    return CM_OK;
  });
  std::string s = "late";
  CCmTransportParameter para;
  // Set to a stale value on purpose: a refused send must reset it to zero, or a caller would count
  // bytes that never left.
  para.m_dwHaveSent = 5;
  EXPECT_EQ(Send(a, s, &para), CM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(para.m_dwHaveSent, 0u);
  // B still sends; A's socket is gone, so nothing reaches A's old sink.
  std::string toA = "x";
  EXPECT_EQ(Send(b, toA), CM_OK);
  EXPECT_TRUE(sinkA.Disconnects().empty());
}

TEST_P(UdpPairTest, ARefusedDatagramIsTracedAndTheTransportStays) {
  // A third transport toward a port nobody listens on.
  CCmInetAddr nobody;
  // Binding and closing a socket yields a port that was free a moment ago, so nothing is expected
  // to answer there.
  const int probe = BoundSocket(GetParam(), nobody);
  close(probe);
  CCmInetAddr mine;
  const int fd = BoundSocket(GetParam(), mine);
  ASSERT_EQ(connect(fd, nobody.GetPtr(), nobody.GetSize()), 0);
  // A member sink is used because the transport stays open until TearDown, after this function's
  // locals have gone.
  Sink& sink = sinkC;
  CCmTransportUdp* t = Make(nobody, fd, &sink);
  Capture capture;
  std::string s = "anyone?";
  // The send itself succeeds; the refusal comes back later as an ICMP error on the connected
  // socket.
  ASSERT_EQ(Send(t, s), CM_OK);
  // The port-unreachable answer reaches the receive path as Winsock's reset.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return capture.contains("CCmTransportUdp::OnInput, Recv() failed! nRecv=-1 err=10054"); }));
  OnNet([&] {
    int alive = 0;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_OK);
    EXPECT_EQ(alive, 1);
    EXPECT_NE(t->GetSink(), nullptr);
    return CM_OK;
  });
  // The error was taken by that receive: the next datagram goes out.
  std::string again = "still here";
  // Had the error stayed pending on the socket, this send would have returned it.
  EXPECT_EQ(Send(t, again), CM_OK);
  EXPECT_TRUE(sink.Disconnects().empty());
}

INSTANTIATE_TEST_SUITE_P(Families, UdpPairTest, ::testing::Values(CM_AF_INET, CM_AF_INET6));

// A full socket: a datagram socket pair of the local family stands in, since
// loopback UDP never refuses a datagram for want of space.
TEST_F(UdpTest, AFullSocketRefusesWholeDatagramsAndOnSendFollows) {
  int pair[2];
  // Both ends are non-blocking, so the transport sees a full socket at once and the drain loop
  // below ends when nothing is left.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  fds.push_back(pair[1]);
  Sink& sink = sinkC;
  // The pair has no internet address, so an empty one is passed. The socket is already connected,
  // and the transport owns only pair[0].
  CCmTransportUdp* t = Make(CCmInetAddr(), pair[0], &sink);
  std::string datagram = Pattern(1000);
  int sent = 0;
  CmResult rv = CM_OK;
  CCmTransportParameter para;
  uint32_t left = 0;
  int err = 0;
  // The limit keeps the test finite if the socket never fills; the assertion on rv then fails.
  while (sent < 100000) {
    rv = Send(t, datagram, &para, &left, &err);
    if (rv != CM_OK) break;
    ++sent;
  }
  ASSERT_EQ(rv, CM_ERROR_PARTIAL_DATA);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(err, CM_WSAEWOULDBLOCK);
  EXPECT_EQ(para.m_dwHaveSent, 0u);
  EXPECT_EQ(left, datagram.size());
  // OnSend must wait until there is room, and nothing has been read from the other end yet.
  EXPECT_EQ(sink.sends.load(), 0);
  // Drain the other end: every datagram arrives whole.
  char buf[4096];
  int got = 0;
  ssize_t n;
  while ((n = recv(pair[1], buf, sizeof buf, 0)) > 0) {
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), datagram);
    ++got;
  }
  // Every accepted datagram is there and the refused one is not, so a refusal leaves nothing
  // behind in the socket.
  EXPECT_EQ(got, sent);
  // The refused send alone asks for this callback. One OnSend is expected however many datagrams
  // were drained.
  ASSERT_TRUE(testkit::wait_until([&] { return sink.sends.load() == 1; }));
  EXPECT_EQ(Send(t, datagram, &para), CM_OK);
  EXPECT_EQ(para.m_dwHaveSent, datagram.size());
  ASSERT_EQ(recv(pair[1], buf, sizeof buf, 0), static_cast<ssize_t>(datagram.size()));
}

class UdpListenerTest : public UdpTest, public ::testing::WithParamInterface<int> {};

TEST_P(UdpListenerTest, AListenerMadeTransportSharesTheSocketAndNeverClosesIt) {
  CCmInetAddr listenAddr, peerAddr;
  const int shared = BoundSocket(GetParam(), listenAddr);
  const int peer = BoundSocket(GetParam(), peerAddr);
  // The test owns both descriptors; the transport only borrows the shared one.
  fds.push_back(shared);
  fds.push_back(peer);
  Sink& sink = sinkC;
  CCmTransportUdp* t = Make(peerAddr, shared, &sink, &listener);
  // The transport holds a reference to its listener from construction, so the listener cannot go
  // away first.
  EXPECT_EQ(listener.refs.load(), 1);
  OnNet([&] {
    uintptr_t madeByListener = 2;
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_USER_DATA, &madeByListener), CM_OK);
    CCmInetAddr stored;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &stored), CM_OK);
    EXPECT_TRUE(stored == peerAddr);
    int alive = 0;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_OK);
    EXPECT_EQ(alive, 1);
    // What the listener hands over reaches the sink as it is.
    const char datagram[] = "from the listener";
    // The length leaves out the terminating zero, so the sink sees 17 characters.
    t->OnReceiveCallback(datagram, sizeof datagram - 1);
    return CM_OK;
  });
  // No wait is needed: the sink is called inside OnReceiveCallback, which has returned by now.
  EXPECT_EQ(sink.Datagrams(), std::vector<std::string>{"from the listener"});
  // Sending goes to the peer's address from the shared socket.
  std::string s = Pattern(500);
  CCmTransportParameter para;
  ASSERT_EQ(Send(t, s, &para), CM_OK);
  EXPECT_EQ(para.m_dwHaveSent, s.size());
  // The peer socket is non-blocking, so poll waits for the datagram before recvfrom reads it.
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[1024];
  sockaddr_storage from = {};
  socklen_t fromLen = sizeof from;
  ssize_t n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ASSERT_EQ(n, static_cast<ssize_t>(s.size()));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), s);
  CCmInetAddr source;
  source.SetIpAddrPortBySock(&from, static_cast<int>(fromLen));
  // The peer must see the listener's address as the sender, or its replies would not come back to
  // the shared socket.
  EXPECT_TRUE(source == listenAddr);
  // Disconnect: the listener is asked to drop this peer, the socket stays.
  EXPECT_EQ(OnNet([&] { return t->Disconnect(0); }), CM_OK);
  {
    std::lock_guard<std::mutex> lock(listener.mu);
    ASSERT_EQ(listener.removed.size(), 1u);
    EXPECT_TRUE(listener.removed[0].first == peerAddr);
    EXPECT_EQ(listener.removed[0].second, t);
    // Already invalid during the callback, so the transport can no longer touch the shared socket
    // while the listener drops the peer.
    EXPECT_EQ(listener.handle_when_removed, CM_INVALID_HANDLE);
  }
  // fcntl fails on a closed descriptor, so this shows that it is still open. The sendto below
  // shows that the socket still works as well.
  EXPECT_NE(fcntl(shared, F_GETFD), -1);
  EXPECT_EQ(sendto(shared, "x", 1, 0, peerAddr.GetPtr(), peerAddr.GetSize()), 1);
  OnNet([&] {
    int alive = 1;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_IS_ALIVE, &alive), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(t->Disconnect(0), CM_OK);  // once only
    return CM_OK;
  });
  std::lock_guard<std::mutex> lock(listener.mu);
  // The second Disconnect must not ask the listener to remove the peer again.
  EXPECT_EQ(listener.removed.size(), 1u);
}

TEST_P(UdpListenerTest, DestructionTellsTheListenerAndReleasesIt) {
  CCmInetAddr listenAddr, peerAddr;
  const int shared = BoundSocket(GetParam(), listenAddr);
  const int peer = BoundSocket(GetParam(), peerAddr);
  fds.push_back(shared);
  fds.push_back(peer);
  std::atomic<bool> done{false};
  CCmTransportUdp* t = nullptr;
  OnNet([&] {
    // Built without Make, because Make would list the transport for release in TearDown and this
    // test drops the reference itself.
    t = new WatchedUdp(reactor, peerAddr, &listener, &done);
    t->AddReference();
    t->GetPeer().SetHandle(CCmSocketBase::HandleOf(shared));
    EXPECT_EQ(listener.refs.load(), 1);
    t->ReleaseReference();  // never opened: deleted by the deferred deletion
    return CM_OK;
  });
  // The watcher's flag is set before the base destructor tells the listener,
  // so wait for the listener's last reference to go as well.
  ASSERT_TRUE(testkit::wait_until([&] { return done.load() && listener.refs.load() == 0; }));
  std::lock_guard<std::mutex> lock(listener.mu);
  // Even a transport that was never opened or disconnected tells its listener, exactly once, so
  // the listener cannot keep an entry for a deleted one.
  ASSERT_EQ(listener.removed.size(), 1u);
  EXPECT_TRUE(listener.removed[0].first == peerAddr);
  EXPECT_NE(fcntl(shared, F_GETFD), -1);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpListenerTest, ::testing::Values(CM_AF_INET, CM_AF_INET6));

}  // namespace transport_udp_test
}  // namespace
