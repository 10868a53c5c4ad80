// The detection connector: the race of its attempts with
// scripted connectors put in place of the manager's (the 0x8000 leg
// included), and a real race over loopback through the fault relay.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "commkit/connsvc/tests/cs_net_fixture.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/transport/cm_acceptor_connector_thread_proxy.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_detection_connector.h"
#include "commkit/transport/cm_transport_thread_proxy.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/fault_relay/fault_relay.h"
#include "testkit/wait/wait.h"

namespace {
namespace detection_connector_test {

using csnet::NetFixture;
using dvologger::testing::Capture;

// A transport that only answers its liveness and counts its disconnects.
class FakeTransport : public ICmTransport, public CCmReferenceControlT<CCmMutexThread> {
 public:
  // `alive` is the answer to CM_OPT_TRANSPORT_IS_ALIVE. With 0 the fake stands for a connection
  // that was reported as made but is no longer live.
  explicit FakeTransport(int alive) : alive_(alive) {}
  uint32_t AddReference() override { return CCmReferenceControlT::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT::ReleaseReference(); }
  CmResult OpenWithSink(ICmTransportSink* s) override {
    sink_ = s;
    return CM_OK;
  }
  ICmTransportSink* GetSink() override { return sink_; }
  CmResult SendData(CCmMessageBlock&, CCmTransportParameter*) override { return CM_OK; }
  CmResult SetOption(uint32_t, void*) override { return CM_ERROR_INVALID_ARG; }
  // Liveness is the one question it answers, as an int written through `arg`. Other options are
  // refused and leave `arg` untouched.
  CmResult GetOption(uint32_t cmd, void* arg) override {
    if (cmd != CM_OPT_TRANSPORT_IS_ALIVE) return CM_ERROR_INVALID_ARG;
    *static_cast<int*>(arg) = alive_;
    return CM_OK;
  }
  // Records the reason and tells no sink, so a test can count how often, and with what reason, the
  // detector gave a transport up.
  CmResult Disconnect(CmResult reason) override {
    disconnects.push_back(reason);
    return CM_OK;
  }
  std::vector<CmResult> disconnects;

 private:
  // Private, so the object cannot be put on the stack or deleted directly and has to go through
  // its reference count.
  ~FakeTransport() override = default;
  int alive_;
  ICmTransportSink* sink_ = nullptr;
};

// A connector the test drives: it records its calls and reports what the
// test tells it to.
class FakeConnector : public ICmConnector, public CCmReferenceControlT<CCmMutexThread> {
 public:
  explicit FakeConnector(unsigned long type) : type(type) {}
  uint32_t AddReference() override { return CCmReferenceControlT::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT::ReleaseReference(); }
  int IsConnector() override { return 1; }
  // Writes down the peer as "address:port" and the time-out in milliseconds: 7 seconds become
  // 7000, and a null time-out becomes -1. Nothing is connected; the outcome comes later through
  // Indicate, or at once if `failAtOnce` is set.
  void AsycConnect(ICmAcceptorConnectorSink* s, const CCmInetAddr& peer, CCmTimeValue* timeout,
                   CCmInetAddr*) override {
    sink = s;
    peers.push_back(std::string(peer.GetIpDisplayName().c_str()) + ":" + std::to_string(peer.GetPort()));
    timeouts.push_back(timeout ? timeout->GetTotalInMsec() : -1);
    // Calls the sink before AsycConnect has returned, which puts the detector back into its own
    // code while it is still starting attempts.
    if (failAtOnce) s->OnConnectIndication(failAtOnce, nullptr, this);
  }
  void CancelConnect(CmResult reason) override { cancels.push_back(reason); }
  // Usable once AsycConnect has supplied the sink, so an attempt that has not been started cannot
  // report. The tests call it on the network thread.
  void Indicate(CmResult reason, ICmTransport* t) { sink->OnConnectIndication(reason, t, this); }

  unsigned long type;
  ICmAcceptorConnectorSink* sink = nullptr;
  std::vector<std::string> peers;
  std::vector<int> timeouts;  // ms, -1 for none
  std::vector<CmResult> cancels;
  CmResult failAtOnce = 0;

 private:
  ~FakeConnector() override = default;
};

// The user of a detector.
struct User : ICmAcceptorConnectorSink {
  // The three lists grow together, so one index describes one indication. No reference is taken on
  // the transport.
  void OnConnectIndication(CmResult reason, ICmTransport* t, ICmAcceptorConnectorId* id) override {
    reasons.push_back(reason);
    transports.push_back(t);
    ids.push_back(id);
  }
  std::vector<CmResult> reasons;
  std::vector<ICmTransport*> transports;
  std::vector<ICmAcceptorConnectorId*> ids;
};

// The manager's factory with scripted types: a scripted type gets a new
// fake connector, a refused one its result; the rest go to the manager.
struct Script {
  // Looked up before `scripted`, so a type named in both is refused.
  std::map<unsigned long, CmResult> refuse;
  std::vector<unsigned long> scripted;
  // Holds a reference of its own on each fake, which keeps the recorded calls readable after the
  // detector has let its connectors go.
  std::vector<CCmComAutoPtr<FakeConnector>> made;
  // Every type asked for, in order, including those refused or passed on to the manager; it shows
  // how the detector takes a type word apart.
  std::vector<unsigned long> asked;
  CmProxyConnectionFactory real{};
};
// The factory is a pair of plain function pointers that cannot carry state, so the running test's
// script is reached through this global.
Script* g_script = nullptr;

CmResult ScriptedCreateClient(unsigned long type, ICmConnector*& out) {
  out = nullptr;
  g_script->asked.push_back(type);
  auto r = g_script->refuse.find(type);
  if (r != g_script->refuse.end()) return r->second;
  for (unsigned long t : g_script->scripted) {
    if (t == type) {
      auto* c = new FakeConnector(type);
      // This reference goes to the caller with `out`; the one kept in `made` is separate.
      c->AddReference();
      g_script->made.emplace_back(c);
      out = c;
      return CM_OK;
    }
  }
  return g_script->real.create_client(type, out);
}

class DetectionTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // Saved before the replacement goes in, both for types that are not scripted and for putting
    // the factory back at the end.
    script.real = CmGetProxyConnectionFactory();
    ASSERT_NE(script.real.create_client, nullptr);
    g_script = &script;
    CmSetProxyConnectionFactory({&ScriptedCreateClient, script.real.create_server});
  }
  void TearDown() override {
    // The detector is released on the network thread, where its timers and callbacks run, and
    // before the script drops its references to the fakes.
    OnNet([&] {
      if (det) det->ReleaseReference();
      det = nullptr;
      script.made.clear();
      return CM_OK;
    });
    // The real factory returns before `g_script` becomes null, since ScriptedCreateClient uses
    // that pointer without a check.
    CmSetProxyConnectionFactory(script.real);
    g_script = nullptr;
    NetFixture::TearDown();
  }
  // A detector with two scripted attempts of types 0x11 and 0x12.
  void MakeTwo(CCmTimeValue* second, CCmTimeValue* first = nullptr) {
    script.scripted = {0x11, 0x12};
    OnNet([&] {
      ICmDetectionConnector* d = nullptr;
      EXPECT_EQ(mgr->CreateDetectionConnectionClient(d), CM_OK);
      det = static_cast<CCmDetectionConnector*>(d);
      EXPECT_EQ(det->AddConnection(0x11, CCmInetAddr("10.0.0.1", 1), first), CM_OK);
      // The order of adding is the priority, so this one ranks below 0x11. The tests use its time
      // in two ways: 0 or 5 seconds hold back a connection it has already made, while -3 delays
      // the start of its connecting by three seconds.
      EXPECT_EQ(det->AddConnection(0x12, CCmInetAddr("10.0.0.2", 2), second), CM_OK);
      return CM_OK;
    });
    // Needs `made` to be empty on entry, because the two fakes are taken by position. A test that
    // calls this twice clears the list in between.
    ASSERT_EQ(script.made.size(), 2u);
    a = script.made[0].Get();
    b = script.made[1].Get();
  }
  // What the network thread reports, read there.
  bool OnNetHolds(const std::function<bool()>& pred) {
    bool ok = false;
    OnNet([&] {
      ok = pred();
      return CM_OK;
    });
    return ok;
  }
  // Returns a pointer without a reference for the caller. The temporary reference keeps the fake
  // alive until `trpts` has taken its own, which lasts as long as the fixture; `disconnects` can
  // thus be read after the detector is gone.
  FakeTransport* Trpt(int alive) {
    auto* t = new FakeTransport(alive);
    t->AddReference();
    trpts.emplace_back(t);
    t->ReleaseReference();
    return t;
  }
  Script script;
  // The fixture owns one reference. A test that releases it early sets the pointer to null, or
  // TearDown would release it again.
  CCmDetectionConnector* det = nullptr;
  // Borrowed from `script.made`; clearing that list leaves `a` and `b` unusable until they are
  // assigned again.
  FakeConnector* a = nullptr;
  FakeConnector* b = nullptr;
  User user;
  std::vector<CCmComAutoPtr<FakeTransport>> trpts;
};

TEST_F(DetectionTest, TheManagersTypeRacesDirectTcpAndTheProxyLeg) {
  script.scripted = {1, 0x8000};
  ICmConnector* c = nullptr;
  OnNet([&] { return mgr->CreateConnectionClient(0x8001, c); });
  ASSERT_NE(c, nullptr);
  det = dynamic_cast<CCmDetectionConnector*>(c);
  ASSERT_NE(det, nullptr);
  EXPECT_EQ(det->AttemptCount(), 2u);
  // 0x8001 is 0x8000 and 1 together; the manager makes it a detector with one attempt for each
  // part, the direct one first and so with the higher priority.
  EXPECT_EQ(script.asked, (std::vector<unsigned long>{1, 0x8000}));
  ASSERT_EQ(script.made.size(), 2u);
  a = script.made[0].Get();
  b = script.made[1].Get();
  FakeTransport* ta = Trpt(1);
  OnNet([&] {
    CCmTimeValue timeout(7);
    CCmInetAddr local("127.0.0.9", 9);
    det->AsycConnect(&user, CCmInetAddr("192.0.2.7", 443), &timeout, &local);
    return CM_OK;
  });
  // Both attempts have the caller's peer and time-out.
  EXPECT_EQ(a->peers, (std::vector<std::string>{"192.0.2.7:443"}));
  EXPECT_EQ(b->peers, (std::vector<std::string>{"192.0.2.7:443"}));
  EXPECT_EQ(a->timeouts, (std::vector<int>{7000}));
  EXPECT_EQ(b->timeouts, (std::vector<int>{7000}));
  // Direct TCP connects first with a live connection: it wins at once.
  OnNet([&] {
    a->Indicate(CM_OK, ta);
    // Checked inside the same closure: the top attempt wins before Indicate returns, without
    // waiting for a timer.
    EXPECT_EQ(user.reasons, (std::vector<CmResult>{CM_OK}));
    return CM_OK;
  });
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{ta}));
  EXPECT_EQ(user.ids, (std::vector<ICmAcceptorConnectorId*>{det}));
  // The loser is cancelled with CM_OK here. When the lower attempt wins at its check timer, the
  // loser gets CM_ERROR_NETWORK_CONNECT_TIMEOUT instead.
  EXPECT_EQ(b->cancels, (std::vector<CmResult>{CM_OK}));
  EXPECT_TRUE(a->cancels.empty());
  EXPECT_TRUE(ta->disconnects.empty());
  // The proxy leg connecting later is disconnected and never reaches the user.
  FakeTransport* tb = Trpt(1);
  OnNet([&] {
    b->Indicate(CM_OK, tb);
    return CM_OK;
  });
  Settle();
  EXPECT_EQ(tb->disconnects, (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(user.reasons.size(), 1u);
  // Releasing the detector disconnects the won transport when it goes.
  OnNet([&] {
    det->ReleaseReference();
    det = nullptr;
    // Still empty right after the release, because the detector's deletion is deferred. That is
    // why the test then waits for the disconnect instead of checking at once.
    EXPECT_TRUE(ta->disconnects.empty());
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return OnNetHolds([&] { return ta->disconnects.size() >= 1; }); }));
  EXPECT_EQ(ta->disconnects, (std::vector<CmResult>{CM_OK}));
}

TEST_F(DetectionTest, TheSecondConnectingFirstWinsAtItsCheckTimer) {
  CCmTimeValue zero;
  MakeTwo(&zero, &zero);
  FakeTransport* tb = Trpt(1);
  OnNet([&] {
    det->StartDetectionConnect(&user);
    // StartDetectionConnect got no time-out, so the connectors are given none, recorded as -1.
    EXPECT_EQ(a->timeouts, (std::vector<int>{-1}));
    EXPECT_EQ(a->peers, (std::vector<std::string>{"10.0.0.1:1"}));
    EXPECT_EQ(b->peers, (std::vector<std::string>{"10.0.0.2:2"}));
    // The lower attempt connects while the first is still open. Even with a waiting time of zero
    // it must let a timer pass go by, which gives the first attempt a last chance.
    b->Indicate(CM_OK, tb);
    EXPECT_TRUE(user.reasons.empty());  // it waits for the next timer pass
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return OnNetHolds([&] { return !user.reasons.empty(); }); }));
  EXPECT_EQ(user.reasons, (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{tb}));
  EXPECT_EQ(a->cancels, (std::vector<CmResult>{CM_ERROR_NETWORK_CONNECT_TIMEOUT}));
  EXPECT_TRUE(b->cancels.empty());
}

TEST_F(DetectionTest, TheFirstConnectingBeforeTheCheckTimerTakesTheRace) {
  CCmTimeValue zero;
  MakeTwo(&zero, &zero);
  FakeTransport* ta = Trpt(1);
  FakeTransport* tb = Trpt(1);
  OnNet([&] {
    det->StartDetectionConnect(&user);
    // Both indications happen in one closure. The network thread is busy with it, so the check
    // timer that the lower attempt has just scheduled cannot run before the first attempt reports
    // and takes the race.
    b->Indicate(CM_OK, tb);
    a->Indicate(CM_OK, ta);
    return CM_OK;
  });
  Settle();
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{ta}));
  EXPECT_EQ(b->cancels, (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(tb->disconnects, (std::vector<CmResult>{CM_OK}));
  EXPECT_TRUE(ta->disconnects.empty());
}

TEST_F(DetectionTest, AWaitingTimeOfFiveSecondsCountsFromTheConnection) {
  CCmTimeValue five(5);
  MakeTwo(&five);
  FakeTransport* tb = Trpt(1);
  OnNet([&] {
    det->StartDetectionConnect(&user);
    return CM_OK;
  });
  // The connection is made at second 1, so its five seconds end at 6. After four more the clock
  // shows 5, where a wait counted from the start would already be over, and nothing may be
  // reported; the next second brings the result.
  Advance(1);
  OnNet([&] {
    b->Indicate(CM_OK, tb);
    return CM_OK;
  });
  Advance(4);
  Settle();
  EXPECT_TRUE(user.reasons.empty());
  Advance(1);
  ASSERT_TRUE(testkit::wait_until([&] { return OnNetHolds([&] { return !user.reasons.empty(); }); }));
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{tb}));
  EXPECT_EQ(a->cancels, (std::vector<CmResult>{CM_ERROR_NETWORK_CONNECT_TIMEOUT}));
}

TEST_F(DetectionTest, ADelayedAttemptStartsLaterOrWhenTheOneBeforeFails) {
  CCmTimeValue minus3(-3);
  MakeTwo(&minus3);
  OnNet([&] {
    // Given to the second attempt in full: it starts at second 3 and still gets 4000 ms, not the
    // single second that would be left.
    CCmTimeValue timeout(4);
    det->StartDetectionConnect(&user, &timeout);
    return CM_OK;
  });
  EXPECT_TRUE(b->peers.empty());
  Advance(2);
  EXPECT_TRUE(b->peers.empty());
  Advance(1);
  ASSERT_TRUE(testkit::wait_until([&] { return OnNetHolds([&] { return !b->peers.empty(); }); }));
  EXPECT_EQ(b->peers, (std::vector<std::string>{"10.0.0.2:2"}));
  EXPECT_EQ(b->timeouts, (std::vector<int>{4000}));

  // Again, with the first attempt failing after one second.
  OnNet([&] {
    // The old detector goes before the list of fakes is cleared, and MakeTwo then finds `made`
    // empty and can fill it for the second run.
    det->ReleaseReference();
    det = nullptr;
    return CM_OK;
  });
  script.made.clear();
  MakeTwo(&minus3);
  OnNet([&] {
    det->StartDetectionConnect(&user);
    return CM_OK;
  });
  Advance(1);
  OnNet([&] {
    // The failure at second 1 starts the second attempt at once, without waiting for second 3. The
    // peers are checked straight after the closure, with no wait in between.
    a->Indicate(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr);
    return CM_OK;
  });
  EXPECT_EQ(b->peers, (std::vector<std::string>{"10.0.0.2:2"}));
  EXPECT_EQ(b->timeouts, (std::vector<int>{-1}));
  // Takes the clock to 4, past the 3 seconds at which the delayed start had been due.
  Advance(3);
  Settle();
  EXPECT_EQ(b->peers.size(), 1u);  // the delay timer starts nothing more
  EXPECT_TRUE(user.reasons.empty());
}

TEST_F(DetectionTest, EveryAttemptFailingTellsTheLastReasonOnce) {
  CCmTimeValue zero;
  MakeTwo(&zero, &zero);
  OnNet([&] {
    det->StartDetectionConnect(&user);
    a->Indicate(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr);
    EXPECT_TRUE(user.reasons.empty());
    // Nothing was said about the first failure while this attempt was still open. It is the last
    // to end, so its reason goes to the user and the earlier CONNECT_ERROR is dropped.
    b->Indicate(CM_ERROR_NETWORK_CONNECT_TIMEOUT, nullptr);
    return CM_OK;
  });
  Settle();
  EXPECT_EQ(user.reasons, (std::vector<CmResult>{CM_ERROR_NETWORK_CONNECT_TIMEOUT}));
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{nullptr}));
  EXPECT_EQ(a->cancels, (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(b->cancels, (std::vector<CmResult>{CM_OK}));
}

TEST_F(DetectionTest, ATopPriorityConnectionThatIsNotLiveCountsAsFailed) {
  CCmTimeValue zero;
  MakeTwo(&zero, &zero);
  FakeTransport* dead = Trpt(0);
  FakeTransport* tb = Trpt(1);
  OnNet([&] {
    det->StartDetectionConnect(&user);
    // The connector reports success, yet the transport answers 0 when asked for its liveness. The
    // attempt is treated as failed, so the user hears nothing and the second one stays in the
    // race.
    a->Indicate(CM_OK, dead);
    EXPECT_TRUE(user.reasons.empty());
    b->Indicate(CM_OK, tb);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return OnNetHolds([&] { return !user.reasons.empty(); }); }));
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{tb}));
  // Both failing connected: 20005 at the check timer of the second.
  user = User();
  // The same detector is started again after a finished race, which requires the results of the
  // first run to be cleared by the new start.
  OnNet([&] {
    det->StartDetectionConnect(&user);
    a->Indicate(CM_OK, dead);
    b->Indicate(CM_OK, Trpt(0));
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return OnNetHolds([&] { return !user.reasons.empty(); }); }));
  // Neither connector reported an error. The detector supplies this reason itself, because no live
  // connection is left when the second is checked.
  EXPECT_EQ(user.reasons, (std::vector<CmResult>{CM_ERROR_NETWORK_CONNECT_ERROR}));
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{nullptr}));
}

TEST_F(DetectionTest, NoProxyAvailableConnectsAgainThroughTheFallback) {
  script.scripted = {0x8, 0x4, 0x8000, 0x1, 0x2};
  OnNet([&] {
    ICmDetectionConnector* d = nullptr;
    EXPECT_EQ(mgr->CreateDetectionConnectionClient(d), CM_OK);
    det = static_cast<CCmDetectionConnector*>(d);
    EXPECT_EQ(det->AddConnection(0x40008, CCmInetAddr("10.0.0.8", 8)), CM_OK);
    EXPECT_EQ(det->AddConnection(0x48000, CCmInetAddr("10.0.0.9", 9)), CM_OK);
    EXPECT_EQ(det->AddConnection(0x40002, CCmInetAddr("10.0.0.10", 10)), CM_OK);  // no fallback
    return CM_OK;
  });
  // The 0x40000 bit asks for a fallback and is taken off before the factory is asked. 0x40008
  // becomes 0x8 with 0x4 behind it, 0x48000 becomes 0x8000 with 0x1, and 0x40002 becomes 0x2
  // alone. Three attempts thus need five connectors.
  EXPECT_EQ(script.asked, (std::vector<unsigned long>{0x8, 0x4, 0x8000, 0x1, 0x2}));
  ASSERT_EQ(script.made.size(), 5u);
  FakeConnector* main = script.made[0].Get();
  FakeConnector* back = script.made[1].Get();
  FakeConnector* proxy = script.made[2].Get();
  FakeConnector* proxyBack = script.made[3].Get();
  FakeConnector* plain = script.made[4].Get();
  FakeTransport* t = Trpt(1);
  OnNet([&] {
    CCmTimeValue timeout(9);
    det->StartDetectionConnect(&user, &timeout);
    // No proxy for the main connector sends the same attempt through its fallback at once, with
    // the same peer and the whole nine seconds again. It does not count as a failure of the
    // attempt.
    main->Indicate(CM_ERROR_NETWORK_NO_PROXY, nullptr);
    EXPECT_EQ(back->peers, (std::vector<std::string>{"10.0.0.8:8"}));
    EXPECT_EQ(back->timeouts, (std::vector<int>{9000}));
    // 20021 without a fallback is a failure like any other.
    plain->Indicate(CM_ERROR_NETWORK_NO_PROXY, nullptr);
    EXPECT_TRUE(user.reasons.empty());
    // The fallback keeps the rank of the attempt it belongs to. This is the first one, so it wins
    // immediately although the proxy attempt is still open.
    back->Indicate(CM_OK, t);
    return CM_OK;
  });
  EXPECT_EQ(user.transports, (std::vector<ICmTransport*>{t}));
  EXPECT_EQ(proxy->cancels, (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(proxyBack->cancels, (std::vector<CmResult>{CM_OK}));
  // Cancelled along with its attempt even though it was not started; a fallback connects only
  // after its main connector has reported the lack of a proxy.
  EXPECT_TRUE(proxyBack->peers.empty());
}

TEST_F(DetectionTest, RefusedTypesAndAMissingManager) {
  script.scripted = {0x11};
  script.refuse = {{0x99, CM_ERROR_INVALID_ARG}, {0x4, CM_ERROR_INVALID_ARG}};
  OnNet([&] {
    ICmDetectionConnector* d = nullptr;
    EXPECT_EQ(mgr->CreateDetectionConnectionClient(d), CM_OK);
    det = static_cast<CCmDetectionConnector*>(d);
    // The factory's CM_ERROR_INVALID_ARG does not get through: AddConnection answers with
    // CM_ERROR_FAILURE and adds no attempt.
    EXPECT_EQ(det->AddConnection(0x99, CCmInetAddr()), CM_ERROR_FAILURE);
    EXPECT_EQ(det->AttemptCount(), 0u);
    // A sink is never called without attempts.
    det->StartDetectionConnect(&user);
    return CM_OK;
  });
  Settle();
  EXPECT_TRUE(user.reasons.empty());
  // A refused fallback only leaves the attempt without one.
  script.scripted = {0x8};
  OnNet([&] {
    EXPECT_EQ(det->AddConnection(0x40008, CCmInetAddr()), CM_OK);
    EXPECT_EQ(det->AttemptCount(), 1u);
    det->StartDetectionConnect(&user);
    // The fallback type 0x4 was refused, so there is nothing to switch to. The attempt fails with
    // this reason, and being the only one it ends the race inside the call.
    script.made[0]->Indicate(CM_ERROR_NETWORK_NO_PROXY, nullptr);
    return CM_OK;
  });
  EXPECT_EQ(user.reasons, (std::vector<CmResult>{CM_ERROR_NETWORK_NO_PROXY}));
  // No manager's factory: 10001, nothing added.
  CmSetProxyConnectionFactory({nullptr, nullptr});
  OnNet([&] {
    // 0x11 was scripted at the start, so the failure comes from the empty factory and not from the
    // type. The attempt added earlier stays.
    EXPECT_EQ(det->AddConnection(0x11, CCmInetAddr()), CM_ERROR_FAILURE);
    EXPECT_EQ(det->AttemptCount(), 1u);
    return CM_OK;
  });
}

TEST_F(DetectionTest, AConnectorFailingInsideItsCallStillTellsOnce) {
  CCmTimeValue zero;
  script.scripted = {0x11, 0x12};
  MakeTwo(&zero, &zero);
  // Each fake now fails inside AsycConnect, while StartDetectionConnect is still running. The
  // detector must neither report the first failure while the second attempt is to come, nor report
  // twice when both have failed.
  a->failAtOnce = CM_ERROR_NETWORK_CONNECT_ERROR;
  b->failAtOnce = CM_ERROR_NETWORK_SOCKET_ERROR;
  OnNet([&] {
    det->StartDetectionConnect(&user);
    return CM_OK;
  });
  Settle();
  EXPECT_EQ(user.reasons, (std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR}));
  // The user may release the detector inside its indication.
  user = User();
  struct Releaser : User {
    // Points to the fixture's own `det`, so clearing it inside the callback also keeps TearDown
    // from releasing the detector a second time.
    CCmDetectionConnector** det = nullptr;
    void OnConnectIndication(CmResult r, ICmTransport* t, ICmAcceptorConnectorId* id) override {
      User::OnConnectIndication(r, t, id);
      (*det)->ReleaseReference();
      *det = nullptr;
    }
  } releaser;
  releaser.det = &det;
  FakeTransport* ta = Trpt(1);
  // The first attempt waits for Indicate again, while the second still fails inside its call. That
  // failure stays silent because the first is open, so the user sees a single CM_OK.
  a->failAtOnce = 0;
  OnNet([&] {
    det->StartDetectionConnect(&releaser);
    a->Indicate(CM_OK, ta);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] { return OnNetHolds([&] { return ta->disconnects.size() >= 1; }); }));
  EXPECT_EQ(releaser.reasons, (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(det, nullptr);
  EXPECT_EQ(ta->disconnects, (std::vector<CmResult>{CM_OK}));  // the detector went
}

// Real connectors over loopback: the first attempt goes to a relay that
// refuses, the second (waiting time 5 s) straight to the listener and wins
// after its wait; then the relay accepts and the first attempt wins at once.
TEST_F(DetectionTest, ARealRaceThroughTheRelay) {
  const uint16_t port = StartServer(1);
  ASSERT_NE(port, 0);
  faultrelay::TcpRelay relay(port);
  ASSERT_NE(relay.Port(), 0);
  relay.Refuse(true);
  // Adds the relay first, as the top attempt, and the listener second. It overwrites `det`, so the
  // earlier detector has to be released before the next call.
  auto make = [&] {
    OnNet([&] {
      ICmDetectionConnector* d = nullptr;
      EXPECT_EQ(mgr->CreateDetectionConnectionClient(d), CM_OK);
      det = static_cast<CCmDetectionConnector*>(d);
      CCmTimeValue zero;
      CCmTimeValue wait(5);
      EXPECT_EQ(det->AddConnection(1, CCmInetAddr("127.0.0.1", relay.Port()), &zero), CM_OK);
      EXPECT_EQ(det->AddConnection(1, CCmInetAddr("127.0.0.1", port), &wait), CM_OK);
      det->StartDetectionConnect(&client);
      return CM_OK;
    });
  };
  // In place before the race starts, so the trace that marks the scheduled timer cannot be missed.
  Capture capture;
  make();
  // The second attempt connects and waits its five seconds, counted on the
  // driven clock from when its connector reports.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return capture.contains("Priority != TOP_PRIORITY, have a chance, schedule timer"); }));
  ASSERT_TRUE(testkit::wait_until([&] { return server.Conns() == 1; }));
  // The clock is moved only after the trace has shown the timer set; moved earlier, these seconds
  // would not count towards the wait. Four leave the race open and the fifth completes the five.
  Advance(4);
  Settle();
  EXPECT_TRUE(client.Indications().empty());
  Advance(1);
  ASSERT_TRUE(testkit::wait_until([&] { return !client.Indications().empty(); }));
  ASSERT_EQ(client.Indications(), (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(relay.Connections(), 0u);
  // The won transport carries data to the listener.
  ASSERT_EQ(Send(client.Conn(0), "hello"), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return !server.received.empty(); }); }));
  EXPECT_EQ(server.With([&] { return server.received; }), (std::vector<std::string>{"hello"}));

  relay.Refuse(false);
  OnNet([&] {
    det->ReleaseReference();
    det = nullptr;
    return CM_OK;
  });
  make();
  ASSERT_TRUE(testkit::wait_until([&] { return client.Indications().size() >= 2; }));
  ASSERT_EQ(client.Indications(), (std::vector<CmResult>{CM_OK, CM_OK}));
  ASSERT_TRUE(testkit::wait_until([&] { return relay.Connections() >= 1; }));
  // With the relay accepting, the first attempt wins without the clock being moved, so the five
  // seconds of the second play no part.
  EXPECT_EQ(relay.Connections(), 1u);
}

// Used from a library user thread: the attempts' connectors are proxies,
// the outcome and the check timer come on that thread, and the won
// transport is the proxy of the real one.
TEST_F(DetectionTest, OffTheNetworkThreadEverythingComesOnTheUsersThread) {
  const uint16_t port = StartServer(1);
  ASSERT_NE(port, 0);
  faultrelay::TcpRelay relay(port);
  ASSERT_NE(relay.Port(), 0);
  relay.Refuse(true);
  ACmThread* thread = nullptr;
  ASSERT_EQ(CCmThreadManager::Instance()->CreateUserTaskThread(thread), CM_OK);
  // The counterpart of OnNet for the user's thread. It too waits for the closure to finish, so
  // locals may be captured by reference.
  auto onUser = [&](std::function<CmResult()> fn) {
    return thread->GetEventQueue()->SendEvent(new cmtest::FnEvent(std::move(fn)));
  };
  struct ThreadUser : User {
    void OnConnectIndication(CmResult r, ICmTransport* t, ICmAcceptorConnectorId* id) override {
      // The indication comes on the user's thread while the test thread polls `reasons`, so both
      // sides take the lock.
      std::lock_guard<std::mutex> lock(mu);
      onThread = CCmThreadManager::GetThreadSelfId();
      // Keeps the won transport alive for the test, which takes it out of the list later; this
      // reference is given back together with the detector at the end.
      if (t) t->AddReference();
      User::OnConnectIndication(r, t, id);
    }
    std::mutex mu;
    uint32_t onThread = 0;
  } tu;
  ICmDetectionConnector* d = nullptr;
  onUser([&] {
    EXPECT_EQ(mgr->CreateDetectionConnectionClient(d), CM_OK);
    CCmTimeValue zero;
    EXPECT_EQ(d->AddConnection(1, CCmInetAddr("127.0.0.1", relay.Port()), &zero), CM_OK);
    EXPECT_EQ(d->AddConnection(1, CCmInetAddr("127.0.0.1", port), &zero), CM_OK);
    d->StartDetectionConnect(&tu);
    return CM_OK;
  });
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard<std::mutex> lock(tu.mu);
    return !tu.reasons.empty();
  }));
  ICmTransport* won = nullptr;
  {
    std::lock_guard<std::mutex> lock(tu.mu);
    EXPECT_EQ(tu.reasons, (std::vector<CmResult>{CM_OK}));
    // The connecting happens on the network thread, so equal ids prove that the result was carried
    // over to the thread that started the race.
    EXPECT_EQ(tu.onThread, thread->GetThreadId());
    won = tu.transports.at(0);
  }
  ASSERT_NE(won, nullptr);
  EXPECT_NE(dynamic_cast<CCmTransportThreadProxy*>(won), nullptr);
  onUser([&] {
    won->OpenWithSink(&client);
    CCmMessageBlock mb(2);
    mb.Write("hi", 2);
    return won->SendData(mb);
  });
  ASSERT_TRUE(testkit::wait_until([&] { return server.With([&] { return server.received.size() == 1; }); }));
  EXPECT_EQ(server.With([&] { return server.received[0]; }), "hi");
  // The transport and the detector are given up on the thread that used them, the transport
  // disconnected before its reference goes.
  onUser([&] {
    won->Disconnect(0);
    won->ReleaseReference();
    d->ReleaseReference();
    return CM_OK;
  });
  // Each event runs behind those already queued, so these round trips give work put off by the
  // releases its turn before `tu` and the relay go out of scope.
  for (int i = 0; i < 3; ++i) onUser([] { return CM_OK; });
}

}  // namespace detection_connector_test
}  // namespace
