// The one-to-many session: fan-out to loopback TCP members on the network
// thread, a member too slow to take a message whole, failing members.
#include "commkit/transport/cm_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "testkit/wait/wait.h"

namespace {
namespace session_test {

using cmtest::FnEvent;

// A member's own sink (network thread).
struct Sink : ICmTransportSink {
  void OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) override {}
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  std::vector<CmResult> Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }
  std::mutex mu;
  std::vector<CmResult> disconnects;
};

using WatchedTcp = cmtest::WatchedTcpT<std::atomic<int>>;

// One loopback TCP member: the transport on the network thread, a plain
// peer socket for the test.
struct Member {
  WatchedTcp* tcp = nullptr;
  int peer = -1;
  Sink sink;
};

using cmtest::Pattern;
using cmtest::ReadPeer;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = CCmThreadManager::Instance();
    ASSERT_NE(mgr, nullptr);
    net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
    ASSERT_EQ(CCmSessionManager::Instance()->CreateSessionForward(session), CM_OK);
    ASSERT_NE(session, nullptr);
  }
  void TearDown() override {
    OnNet([&] {
      session->RemoveAllTransports();
      session->ReleaseReference();
      for (auto& m : members) {
        m->tcp->Disconnect(0);
        m->tcp->ReleaseReference();
      }
      return CM_OK;
    });
    EXPECT_TRUE(testkit::wait_until([&] { return gone.load() == static_cast<int>(members.size()); }));
    for (auto& m : members) {
      if (m->peer >= 0) close(m->peer);
    }
    CleanupTP();
  }
  CmResult OnNet(std::function<CmResult()> fn) { return net->SendEvent(new FnEvent(std::move(fn))); }
  // Membership changes reference the member; TCP members count on the
  // network thread only.
  CmResult Add(ICmTransport* t) {
    return OnNet([&] { return session->AddTransport(t); });
  }
  CmResult Remove(ICmTransport* t) {
    return OnNet([&] { return session->RemoveTransport(t); });
  }

  // peerRcvBuf > 0: a small receive window on the peer, so that a peer that
  // does not read fills up soon.
  Member* AddMember(int peerRcvBuf = 0) {
    auto m = std::make_unique<Member>();
    int mine = -1;
    cmtest::LoopbackTcpPair(CM_AF_INET, mine, m->peer, peerRcvBuf);
    Member* raw = m.get();
    OnNet([&] {
      raw->tcp = new WatchedTcp(mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK), &gone);
      raw->tcp->AddReference();
      raw->tcp->GetPeer().Attach(CCmSocketBase::HandleOf(mine));
      return raw->tcp->OpenWithSink(&raw->sink);
    });
    members.push_back(std::move(m));
    return raw;
  }
  // Reads exactly n bytes, or what came before the peer's end or a pause.
  // A send from the test thread (not the network thread); waits until the
  // network thread has run it.
  CmResult SendFromOtherThread(CCmMessageBlock& mb, ICmTransport* except) {
    CCmTransportParameter para;
    const uint32_t len = mb.GetChainedLength();
    CmResult rv = session->SendDataToAll(mb, &para, except);
    EXPECT_EQ(para.m_dwHaveSent, rv == CM_OK ? len : 0u);
    OnNet([] { return CM_OK; });
    return rv;
  }

  CCmThreadManager* mgr = nullptr;
  ICmEventQueue* net = nullptr;
  ICmSessionOneForwardMany* session = nullptr;
  std::vector<std::unique_ptr<Member>> members;
  std::atomic<int> gone{0};
};

TEST_F(SessionTest, ForwardsWholeChainsToEveryMemberButTheSkippedOne) {
  Member* m1 = AddMember();
  Member* m2 = AddMember();
  Member* m3 = AddMember();
  for (Member* m : {m1, m2, m3}) ASSERT_EQ(Add(m->tcp), CM_OK);

  const std::string a = Pattern(1000, 1), b = Pattern(5000, 2);
  std::string ca = a, cb = b;
  CCmMessageBlock first(static_cast<uint32_t>(ca.size()), ca.data(), CCmMessageBlock::DONT_DELETE,
                        static_cast<uint32_t>(ca.size()));
  CCmMessageBlock second(static_cast<uint32_t>(cb.size()), cb.data(), CCmMessageBlock::DONT_DELETE,
                         static_cast<uint32_t>(cb.size()));
  first.Append(&second);
  // From another thread, skipping the second member...
  EXPECT_EQ(SendFromOtherThread(first, m2->tcp), CM_OK);
  EXPECT_EQ(first.GetChainedLength(), 0u);
  first.RewindChained();
  first.AdvanceTopLevelWritePtr(static_cast<uint32_t>(a.size()));
  second.AdvanceTopLevelWritePtr(static_cast<uint32_t>(b.size()));
  // ... and on the network thread, to all.
  EXPECT_EQ(OnNet([&] {
              CCmTransportParameter para;
              CmResult rv = session->SendDataToAll(first, &para, nullptr);
              EXPECT_EQ(para.m_dwHaveSent, a.size() + b.size());
              return rv;
            }),
            CM_OK);
  first.Append(nullptr);

  EXPECT_EQ(ReadPeer(m1->peer, 2 * (a.size() + b.size())), a + b + a + b);
  EXPECT_EQ(ReadPeer(m2->peer, a.size() + b.size()), a + b);
  EXPECT_EQ(ReadPeer(m3->peer, 2 * (a.size() + b.size())), a + b + a + b);
  EXPECT_EQ(ca, a);  // the caller's bytes are left alone
}

TEST_F(SessionTest, MembershipRules) {
  Member* m1 = AddMember();
  Member* m2 = AddMember();
  std::string msg = "hello";
  CCmMessageBlock mb(5, msg.data(), CCmMessageBlock::DONT_DELETE, 5);
  // No members: taken all the same.
  EXPECT_EQ(SendFromOtherThread(mb, nullptr), CM_OK);
  EXPECT_EQ(mb.GetChainedLength(), 0u);

  EXPECT_EQ(Add(nullptr), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(Remove(nullptr), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(Remove(m1->tcp), CM_ERROR_NOT_FOUND);
  // Added twice: the message twice; removed one entry at a time.
  ASSERT_EQ(Add(m1->tcp), CM_OK);
  ASSERT_EQ(Add(m1->tcp), CM_OK);
  ASSERT_EQ(Add(m2->tcp), CM_OK);
  mb.RewindChained();
  mb.AdvanceTopLevelWritePtr(5);
  EXPECT_EQ(SendFromOtherThread(mb, nullptr), CM_OK);
  EXPECT_EQ(ReadPeer(m1->peer, 10), "hellohello");
  EXPECT_EQ(Remove(m1->tcp), CM_OK);
  mb.RewindChained();
  mb.AdvanceTopLevelWritePtr(5);
  EXPECT_EQ(SendFromOtherThread(mb, nullptr), CM_OK);
  EXPECT_EQ(ReadPeer(m1->peer, 5), "hello");
  EXPECT_EQ(Remove(m1->tcp), CM_OK);
  EXPECT_EQ(Remove(m1->tcp), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(OnNet([&] { return session->RemoveAllTransports(); }), CM_OK);
  EXPECT_EQ(Remove(m2->tcp), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(ReadPeer(m2->peer, 10), "hellohello");
}

TEST_F(SessionTest, MemberTooSlowForAWholeMessageIsDroppedAndClosed) {
  Member* fast1 = AddMember();
  Member* slow = AddMember(4096);
  Member* fast2 = AddMember();
  int small = 4096;
  OnNet([&] { return slow->tcp->SetOption(CM_OPT_TRANSPORT_SEND_BUFFER, &small); });
  for (Member* m : {fast1, slow, fast2}) ASSERT_EQ(Add(m->tcp), CM_OK);

  // Nobody reads meanwhile; the fast members' sockets hold all of it, the
  // slow one's far less.
  const size_t kMsg = 8192, kCount = 8;
  std::string expected;
  for (size_t i = 0; i < kCount; ++i) {
    std::string msg = Pattern(kMsg, i);
    expected += msg;
    CCmMessageBlock mb(static_cast<uint32_t>(msg.size()), msg.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(msg.size()));
    EXPECT_EQ(SendFromOtherThread(mb, nullptr), CM_OK);
  }
  // The slow member was told once, on its own thread, and is no member any
  // more; its peer sees the connection end after whole messages only... up to
  // the torn one.
  ASSERT_TRUE(testkit::wait_until([&] { return !slow->sink.Disconnects().empty(); }));
  EXPECT_EQ(slow->sink.Disconnects(), std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
  EXPECT_EQ(Remove(slow->tcp), CM_ERROR_NOT_FOUND);
  std::string got = ReadPeer(slow->peer, expected.size());
  EXPECT_LT(got.size(), expected.size());
  EXPECT_EQ(got, expected.substr(0, got.size()));

  EXPECT_TRUE(ReadPeer(fast1->peer, expected.size()) == expected);
  EXPECT_TRUE(ReadPeer(fast2->peer, expected.size()) == expected);
  EXPECT_TRUE(fast1->sink.Disconnects().empty());
  EXPECT_TRUE(fast2->sink.Disconnects().empty());
}

// A member with a scripted answer to every SendData (network thread).
class ScriptedMember : public ICmTransport {
 public:
  explicit ScriptedMember(CmResult rv, uint32_t take = 0) : rv_(rv), take_(take) {}
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override { return --refs; }
  CmResult OpenWithSink(ICmTransportSink* s) override {
    sink = s;
    return CM_OK;
  }
  ICmTransportSink* GetSink() override { return sink; }
  CmResult SendData(CCmMessageBlock& data, CCmTransportParameter*) override {
    const uint32_t take = rv_ == CM_OK ? data.GetChainedLength() : take_;
    sent += data.FlattenChained().substr(0, take);
    data.AdvanceChainedReadPtr(take);
    return rv_;
  }
  CmResult SetOption(uint32_t, void*) override { return CM_ERROR_INVALID_ARG; }
  CmResult GetOption(uint32_t, void*) override { return CM_ERROR_INVALID_ARG; }
  CmResult Disconnect(CmResult) override {
    sink = nullptr;
    ++disconnects;
    return CM_OK;
  }
  ~ScriptedMember() override = default;

  CmResult rv_;
  uint32_t take_;
  std::atomic<uint32_t> refs{0};
  ICmTransportSink* sink = nullptr;
  std::string sent;
  int disconnects = 0;
};

TEST_F(SessionTest, FailingMembersAreKeptPartialOnesDropped) {
  struct Case {
    CmResult rv;
    uint32_t take;
    bool staysMember;
    const char* sent;
  } cases[] = {
      {CM_OK, 0, true, "message"},
      {CM_ERROR_NETWORK_SOCKET_ERROR, 0, true, ""},
      {CM_ERROR_NOT_INITIALIZED, 0, true, ""},
      {CM_ERROR_PARTIAL_DATA, 3, false, "mes"},
      {CM_ERROR_PARTIAL_DATA, 0, false, ""},
  };
  Member* real = AddMember();
  ASSERT_EQ(Add(real->tcp), CM_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rv);
    ScriptedMember member(c.rv, c.take);
    Sink sink;
    member.OpenWithSink(&sink);
    ASSERT_EQ(Add(&member), CM_OK);
    std::string msg = "message";
    CCmMessageBlock mb(7, msg.data(), CCmMessageBlock::DONT_DELETE, 7);
    EXPECT_EQ(SendFromOtherThread(mb, nullptr), CM_OK);
    EXPECT_EQ(ReadPeer(real->peer, 7), "message");  // the others are not held up
    EXPECT_EQ(member.sent, c.sent);
    if (c.staysMember) {
      EXPECT_EQ(member.disconnects, 0);
      EXPECT_TRUE(sink.Disconnects().empty());
      EXPECT_EQ(Remove(&member), CM_OK);
    } else {
      EXPECT_EQ(member.disconnects, 1);
      EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
      EXPECT_EQ(Remove(&member), CM_ERROR_NOT_FOUND);
    }
    EXPECT_EQ(member.refs.load(), 0u);
  }
}

}  // namespace session_test
}  // namespace
