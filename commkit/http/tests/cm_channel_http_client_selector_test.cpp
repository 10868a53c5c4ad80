// The selector and browser-proxy clients on the network thread: connectors
// the test answers by hand, a scripted proxy manager, timers on the clock
// seam.
#include "commkit/http/cm_channel_http_client_selector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_clock.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/testing/micros_clock.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_http_connector_factory.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "commkit/transport/tests/scripted_transport.h"
#include "platform/no_destructor.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/wait/wait.h"

namespace {
namespace channel_http_client_selector_test {

using cmtest::OnNet;

// A connector that reports only when the test says so.
struct HandConnector : ICmConnector {
  // The count starts at zero, so a new connector has no owner until someone calls this. It is a
  // plain integer, which is why references are taken and dropped on the network thread.
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override {
    // The new count is kept in a local because the object, and refs with it, is gone after the
    // delete.
    const uint32_t n = --refs;
    if (n == 0) delete this;
    return n;
  }
  int IsConnector() override { return 1; }
  // Nothing is started here: the sink is kept so that Report can answer later, and the peer so
  // that tests can check where the channel meant to go. The time-out and the local address are
  // ignored, so a connector that is never answered stays silent for good.
  void AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aPeer, CCmTimeValue*, CCmInetAddr*) override {
    sink = aSink;
    host = aPeer.GetHostName();
    port = aPeer.GetPort();
  }
  // Cancelling only sets a mark. Report checks it, since a cancelled connector must not call its
  // sink any more.
  void CancelConnect(CmResult) override { cancelled = true; }
  uint32_t refs = 0;
  // The type the factory was asked for; tests compare it to tell a direct connector (1) from a
  // proxy-capable one (8).
  uint32_t type = 0;
  ICmAcceptorConnectorSink* sink = nullptr;
  std::string host;
  uint16_t port = 0;
  bool cancelled = false;
};

// Every connector made, kept alive until the test ends (network thread only).
std::vector<HandConnector*>& Made() {
  // The list outlives a single test, so TearDown has to empty it; otherwise index 0 in the next
  // test would be an old connector.
  static std::vector<HandConnector*> made;
  return made;
}

// Matches the factory hook. Each connector leaves with a count of 2, one for Made() and one for
// the caller, so a channel that releases its own still leaves a valid pointer in the list.
CmResult MakeHandConnector(uint32_t aType, ICmConnector*& aOut) {
  auto* c = new HandConnector;
  c->type = aType;
  c->AddReference();  // ours
  Made().push_back(c);
  c->AddReference();  // the caller's
  aOut = c;
  return CM_OK;
}

// The proxy manager as the channels see it: candidates per host, a cursor.
struct ScriptedManager : ICmHttpProxyProgress {
  // Answers 2 while detection is pending, 1 when the candidates are used up and 0 with a
  // candidate. Asking does not move the cursor, so repeated calls give the same candidate until
  // ClearCacheProxy is called.
  int GetProxyInfo(const CCmString&, uint16_t, CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) override {
    // Cleared first, so that the answers 1 and 2 never leave an earlier candidate in the caller's
    // pointer.
    aInfo = nullptr;
    ++asked;
    if (pending) return 2;
    if (cursor >= list.size()) return 1;
    aInfo = list[cursor];
    return 0;
  }
  long ClearCacheProxy(const CCmString&, unsigned short) override {
    // Drops the current candidate and tells whether another is left. With two candidates the
    // cursor goes 0 to 1 (found), then 1 to 2 (not found), and stays at 2 on further calls. Host
    // and port play no part.
    if (cursor != list.size()) ++cursor;
    return cursor < list.size() ? CM_ERROR_FOUND : CM_ERROR_NOT_FOUND;
  }
  long AddObserver(ICmObserver* aObserver) override {
    // There is room for one observer; a second one replaces the first. No reference is taken, so
    // an observer has to remove itself before it goes away.
    observer = aObserver;
    return CM_OK;
  }
  long RemoveObserver(ICmObserver* aObserver) override {
    // A stranger's removal is refused and leaves the registered observer in place.
    if (observer != aObserver) return CM_ERROR_NOT_FOUND;
    observer = nullptr;
    return CM_OK;
  }
  void UpdateProxyProgress(const CCmString&, PROCESS_STATUS, void*) override {}
  void RemoveProxyAccess(void*) override {}
  void Add(const std::string& host, uint16_t port, CCmHttpProxyInfo::PROXY_TYPE type) {
    CCmComAutoPtr<CCmHttpProxyInfo> info(new CCmHttpProxyInfo());
    // A direct entry has no proxy address, so host and port are ignored and callers pass an empty
    // name and 0.
    if (type == CCmHttpProxyInfo::PROXY_DIRECT) {
      info->Init("DIRECT", type);
    } else {
      info->Init(host, port, type);
    }
    list.push_back(info);
  }
  // The notice of the end of detection, on the network thread.
  void Notify() {
    ICmObserver* o = observer;
    // Cleared before the call, so that an observer which registers again from inside OnObserve is
    // not wiped out afterwards. It also makes each registration good for one notice.
    observer = nullptr;
    if (o) o->OnObserve("HttpProxyManager", nullptr);
  }
  std::vector<CCmComAutoPtr<CCmHttpProxyInfo>> list;
  // Index of the current candidate; equal to list.size() when none is left. Tests that run several
  // cases reset it together with the list.
  std::size_t cursor = 0;
  bool pending = false;
  // Counts every question, also those answered with pending or none, so zero proves that the
  // manager was not consulted.
  int asked = 0;
  ICmObserver* observer = nullptr;
};

struct Event {
  std::string what;  // "connect", "receive", "disconnect"
  CmResult reason;
  // Kept to compare identity with Self(). No reference is held, so it must not be followed once
  // the channel has been released.
  ICmChannel* channel;
  std::string data;
};

struct Sink : ICmChannelSink {
  void OnConnect(CmResult reason, ICmChannel* channel) override { Push({"connect", reason, channel, ""}); }
  void OnReceive(CCmMessageBlock& data, ICmTransport* t, CCmTransportParameter*) override {
    // The callback passes a transport, so the cast finds its channel side for comparison with
    // Self(); a transport that is no channel gives null. The data is stored as a string of its
    // own, so it can be read after the block is gone.
    Push({"receive", 0, dynamic_cast<ICmChannel*>(t), data.FlattenChained()});
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport* t) override {
    Push({"disconnect", reason, dynamic_cast<ICmChannel*>(t), ""});
  }
  void Push(Event e) {
    // Callbacks push on the network thread while the test reads from its own; Events() therefore
    // returns a copy made under the same lock.
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Event> events;
};

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    // A baseline, so that TearDown checks only for clients this test left behind.
    countBefore = CCmChannelHttpClient::GetInstanceCount();
    before = CmGetHttpProxyProgress();
    // The virtual call picks up a derived fixture's choice. The clock, the manager and the factory
    // are all in place before a test makes its first channel.
    if (UsesFakeClock()) CmSetClockForTesting(Source());
    CmSetHttpProxyProgress(&manager);
    CmSetHttpConnectorFactory(&MakeHandConnector);
  }
  void TearDown() override {
    // Tests that have already given the channel back set it to null, and this step is then
    // skipped. Otherwise the channel is disconnected before its last reference from the test goes.
    OnNet([&] {
      if (channel) {
        channel->Disconnect(CM_OK);
        channel->ReleaseReference();
        channel = nullptr;
      }
      return CM_OK;
    });
    // Lets work still queued on the network thread finish while the connectors are alive and the
    // test hooks are installed.
    Settle();
    OnNet([&] {
      // Gives back the reference MakeHandConnector took for the list; a connector with no other
      // owner deletes itself here.
      for (HandConnector* c : Made()) c->ReleaseReference();
      Made().clear();
      return CM_OK;
    });
    CmSetHttpConnectorFactory(nullptr);
    CmSetHttpProxyProgress(before);
    CmSetClockForTesting(nullptr);
    // Every inner channel was disconnected.
    EXPECT_EQ(CCmChannelHttpClient::GetInstanceCount(), countBefore);
  }
  static void Settle() {
    // Each call waits for a turn of the network thread. Three of them let work that queues further
    // work run as well.
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
  }
  virtual bool UsesFakeClock() const { return true; }
  // Makes the client through the channel manager (flags 2 or 4: a selector).
  CmResult Make(const std::string& url, uint32_t flags) {
    // On success the fixture holds one reference in channel, which the test or TearDown has to
    // release. The URL reference from CreateUrl is given back whether or not the client could be
    // made.
    return OnNet([&] {
      CCmHttpUrl* u = nullptr;
      CmResult rv = CCmChannelManager::Instance()->CreateUrl(u, url);
      if (rv != CM_OK) return rv;
      rv = CCmChannelManager::Instance()->CreateChannelHttpClient(channel, u, flags);
      u->ReleaseReference();
      return rv;
    });
  }
  CmResult Open() {
    return OnNet([&] { return channel->AsyncOpen(&sink); });
  }
  // Null for a plain client, which is how the flags test tells the two kinds apart. The
  // inner-channel readers below need a real selector.
  CCmChannelHttpClientSelector* Selector() { return dynamic_cast<CCmChannelHttpClientSelector*>(channel); }
  // The inner channels, read on the network thread, which drops them.
  CCmChannelHttpClient* DirectChannel() { return Inner(&CCmChannelHttpClientSelector::GetDirectChannel); }
  CCmChannelHttpClient* ProxyChannel() { return Inner(&CCmChannelHttpClientSelector::GetProxyChannel); }
  CCmChannelHttpClient* Inner(CCmChannelHttpClient* (CCmChannelHttpClientSelector::*get)() const) {
    // The pointer comes back without a reference, so tests look at whether it is set, or at its
    // class, and do not keep it.
    CCmChannelHttpClient* inner = nullptr;
    OnNet([&] {
      inner = (Selector()->*get)();
      return CM_OK;
    });
    return inner;
  }
  std::size_t Connectors() {
    std::size_t n = 0;
    OnNet([&] {
      n = Made().size();
      return CM_OK;
    });
    return n;
  }
  HandConnector* Connector(std::size_t i) {
    HandConnector* c = nullptr;
    OnNet([&] {
      // An index past the end gives null here, while Report throws through at().
      c = i < Made().size() ? Made()[i] : nullptr;
      return CM_OK;
    });
    return c;
  }
  // The connector's outcome: a transport of ours on success.
  void Report(std::size_t i, CmResult reason) {
    OnNet([&] {
      HandConnector* c = Made().at(i);
      EXPECT_FALSE(c->cancelled) << "connector " << i;
      ICmTransport* t = nullptr;
      if (reason == CM_OK) {
        // A transport exists only for a success; a failure reports null. The deque keeps the
        // addresses of earlier transports valid as new ones are added, and channels hold on to
        // those addresses.
        transports.emplace_back();
        t = &transports.back();
      }
      c->sink->OnConnectIndication(reason, t, nullptr);
      return CM_OK;
    });
  }
  // Moves the clock on a second at a time (waking the network thread).
  bool AdvanceUntil(const std::function<bool()>& pred, int seconds) {
    // Small steps give the network thread a turn after every second, so timers fire near their due
    // time and the condition is checked each time. After the last step it is checked once more
    // when queued work has settled.
    for (int i = 0; i < seconds; ++i) {
      now_us += 1000000;
      OnNet([] { return CM_OK; });
      if (pred()) return true;
    }
    Settle();
    return pred();
  }
  void Advance(int seconds) {
    // The condition never holds, so the full time passes: Advance(46) takes 46 steps and goes past
    // the 45 s mark.
    AdvanceUntil([] { return false; }, seconds);
  }
  std::vector<Event> Events() { return sink.Events(); }
  ICmChannel* Self() { return channel; }

  static int64_t Mono() { return now_us.load(); }
  // A fixed offset from the monotonic time, so both clocks move in step when now_us is advanced.
  static int64_t Wall() { return now_us.load() + 1600000000000000LL; }
  // In microseconds, starting at 1000 s. Atomic because the test thread advances it while the
  // network thread reads it. It is not reset between tests, so time never runs backwards within
  // the process.
  static inline std::atomic<int64_t> now_us{1000000000};
  static const platform::Clock* Source() {
    static const parlune::NoDestructor<cmtest::MicrosClock> clock(&Mono, &Wall);
    return clock.get();
  }

  ICmHttpProxyProgress* before = nullptr;
  long countBefore = 0;
  ScriptedManager manager;
  Sink sink;
  ICmChannelHttpClient* channel = nullptr;
  // Transports belong to the fixture and are destroyed after TearDown, by which time the channels
  // that used them have been disconnected.
  std::deque<cmtest::ScriptedTransport> transports;
};

TEST_F(SelectorTest, ChannelManagerFlags) {
  struct Case {
    uint32_t flags;
    bool selector;
    int noProxyTimer;  // 1: no direct start after 45 s
  };
  // Bit 2 or bit 4 gives a selector, and bit 4 also switches off the timed direct start; 6 has
  // both and behaves like 4 in that respect.
  const Case cases[] = {{0, false, 0}, {1, false, 0}, {2, true, 0}, {4, true, 1}, {6, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    ASSERT_EQ(Make("http://origin.test/", c.flags), CM_OK);
    EXPECT_EQ(Selector() != nullptr, c.selector);
    if (c.selector) {
      manager.list.clear();
      manager.cursor = 0;
      manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
      // Connectors of earlier cases stay in the list, so each case counts from here.
      const std::size_t made = Connectors();
      ASSERT_EQ(Open(), CM_OK);
      // The proxy connector is left unanswered. One second past the 45 s mark the count is 2 with
      // the timer, or still 1 without it.
      Advance(46);
      // With the timer the direct channel has been started too.
      EXPECT_EQ(Connectors() - made, c.noProxyTimer ? 1u : 2u);
    }
    // One release by the caller ends the object.
    OnNet([&] {
      channel->Disconnect(CM_OK);
      channel->ReleaseReference();
      channel = nullptr;
      return CM_OK;
    });
  }
  EXPECT_EQ(OnNet([&] {
              ICmChannelHttpClient* none = nullptr;
              return CCmChannelManager::Instance()->CreateChannelHttpClient(none, nullptr, 2);
            }),
            CM_ERROR_INVALID_ARG);
}

TEST_F(SelectorTest, TheProxyChannelAsksTheManagerAndConnectsToTheProxy) {
  manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
  ASSERT_EQ(Make("http://origin.test:8080/a", 2), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  // Only the proxy side has started; the direct side waits for the timer or for a proxy failure.
  ASSERT_EQ(Connectors(), 1u);
  EXPECT_EQ(Connector(0)->host, "10.0.0.1");
  EXPECT_EQ(Connector(0)->port, 3128);
  // The proxy itself is reached directly, never through the proxy road.
  EXPECT_EQ(Connector(0)->type, 1u);
  Report(0, CM_OK);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].what, "connect");
  EXPECT_EQ(Events()[0].reason, CM_OK);
  EXPECT_EQ(Events()[0].channel, Self());
  // The request line carries the whole URL for the proxy.
  OnNet([&] {
    // An empty block sends a request without a body.
    CCmMessageBlock mb(0u);
    return channel->SendData(mb);
  });
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(transports.back().sent.rfind("GET http://origin.test:8080/a HTTP/1.1\r\n", 0), 0u) << transports.back().sent;
  // The response names the selector, and the status comes from the winner.
  OnNet([&] {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The block points into the local string without owning it, so the string has to live until
    // OnReceive returns.
    CCmMessageBlock mb(static_cast<uint32_t>(reply.size()), reply.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(reply.size()));
    transports.back().sink->OnReceive(mb, &transports.back(), nullptr);
    return CM_OK;
  });
  const auto events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].what, "receive");
  EXPECT_EQ(events[1].data, "ok");
  EXPECT_EQ(events[1].channel, Self());
  int32_t status = 0;
  OnNet([&] { return channel->GetResponseStatus(status); });
  EXPECT_EQ(status, 200);
  // Once the proxy has won, the selector lets go of the direct channel it no longer needs.
  EXPECT_EQ(DirectChannel(), nullptr);
  // Nor does the time-out start anything now.
  Advance(50);
  EXPECT_EQ(Connectors(), 1u);
}

// The OnConnect race: who reports what, in which order.
TEST_F(SelectorTest, RaceTable) {
  struct Step {
    enum Kind { kAdvance, kProxy, kDirect } kind;
    int value;  // seconds, or the connector's reason
  };
  struct Case {
    const char* name;
    const char* url;
    uint32_t flags;
    std::vector<Step> steps;
    std::size_t connectors;           // made in all
    std::vector<CmResult> connects;   // OnConnect reasons the user got
    bool directLeft, proxyLeft;       // inner channels still held
  };
  using S = Step;
  // http: the browser-proxy channel, which turns a refused proxy with no
  // other candidate into 10011; https: a plain channel whose connector's
  // reasons (20021 among them) pass unchanged.
  const char* http = "http://origin.test/";
  const char* https = "https://origin.test/";
  // Two rows traced: in "both fail" the proxy's 20005 starts the direct channel at once, and only
  // the direct 20001 reaches the user. In "direct fails first: the proxy decides" the direct 20001
  // is held back at 46 s, and the later proxy failure is reported as 10011. In every row the user
  // gets exactly one OnConnect.
  const Case cases[] = {
      {"proxy wins within 45 s", http, 2, {{S::kAdvance, 30}, {S::kProxy, 0}}, 1, {0}, false, true},
      {"direct competitor wins", http, 2, {{S::kAdvance, 46}, {S::kDirect, 0}}, 2, {0}, true, false},
      {"proxy wins the race", http, 2, {{S::kAdvance, 46}, {S::kProxy, 0}}, 2, {0}, false, true},
      {"proxy fails: direct at once", http, 2, {{S::kProxy, 20005}, {S::kDirect, 0}}, 2, {0}, true, false},
      {"both fail", http, 2, {{S::kProxy, 20005}, {S::kDirect, 20001}}, 2, {20001}, false, false},
      {"direct fails first: the proxy decides", http, 2,
       {{S::kAdvance, 46}, {S::kDirect, 20001}, {S::kProxy, 20005}}, 2, {10011}, true, false},
      {"direct fails first, proxy wins", http, 2, {{S::kAdvance, 46}, {S::kDirect, 20001}, {S::kProxy, 0}}, 2, {0},
       false, true},
      // The direct channel, never started, stays held until the end.
      {"no-proxy flag: no direct start", http, 4, {{S::kAdvance, 100}, {S::kProxy, 20005}}, 1, {10011}, true,
       false},
      {"no-proxy flag, https: the reason passes", https, 4, {{S::kProxy, 20005}}, 1, {20005}, true, false},
      {"no-proxy flag: 20021 starts direct", https, 4, {{S::kProxy, 20021}, {S::kDirect, 0}}, 2, {0}, true, false},
      {"20021 starts direct", https, 2, {{S::kProxy, 20021}, {S::kDirect, 0}}, 2, {0}, true, false},
      {"https proxy fails: direct at once", https, 2, {{S::kProxy, 20005}, {S::kDirect, 20001}}, 2, {20001}, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.list.clear();
    manager.cursor = 0;
    // One candidate: a failure leaves no other (the channel reports 10011
    // then); a test of its own shows the move to the next one.
    manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
    sink.events.clear();
    ASSERT_EQ(Make(c.url, c.flags), CM_OK);
    ASSERT_EQ(Open(), CM_OK);
    // Opening has just made one connector, the proxy side's, so the last index is this case's
    // starting point.
    const std::size_t base = Connectors() - 1;
    // Zero means that no direct connector exists yet. It cannot be a real index, because the
    // direct one is base + 1 and so at least 1.
    std::size_t direct = 0;
    for (const Step& s : c.steps) {
      if (s.kind == S::kAdvance) {
        Advance(s.value);
        if (Connectors() > base + 1) direct = base + 1;
      } else if (s.kind == S::kProxy) {
        Report(base, s.value);
        // A proxy failure can start the direct channel within the same call, so the count is
        // looked at again right after the report.
        if (Connectors() > base + 1) direct = base + 1;
      } else {
        ASSERT_NE(direct, 0u) << "no direct channel was started";
        Report(direct, s.value);
      }
    }
    Settle();
    EXPECT_EQ(Connectors() - base, c.connectors);
    std::vector<CmResult> connects;
    for (const Event& e : Events()) {
      if (e.what == "connect") {
        connects.push_back(e.reason);
        EXPECT_EQ(e.channel, Self());
      }
    }
    EXPECT_EQ(connects, c.connects);
    EXPECT_EQ(DirectChannel() != nullptr, c.directLeft);
    EXPECT_EQ(ProxyChannel() != nullptr, c.proxyLeft);
    OnNet([&] {
      channel->Disconnect(CM_OK);
      channel->ReleaseReference();
      channel = nullptr;
      return CM_OK;
    });
  }
}

TEST_F(SelectorTest, ADirectAnswerRunsTheDirectChannelOnly) {
  // The manager's answer rules out a proxy, so the selector goes straight to the origin without
  // waiting 45 s and drops the proxy channel.
  manager.Add("", 0, CCmHttpProxyInfo::PROXY_DIRECT);
  dvologger::testing::Capture capture;
  ASSERT_EQ(Make("http://origin.test/", 2), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  EXPECT_TRUE(capture.contains("only start direct channel="));
  ASSERT_EQ(Connectors(), 1u);
  EXPECT_EQ(Connector(0)->host, "origin.test");
  EXPECT_EQ(Connector(0)->type, 0x1u);
  EXPECT_EQ(ProxyChannel(), nullptr);
  Report(0, CM_OK);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].reason, CM_OK);
  // No manager answer at all fails the proxy side at once too.
}

TEST_F(SelectorTest, ResponseTimeOut) {
  struct Case {
    // The number itself travels in the pointer argument of SetOption; it is not the address of a
    // value.
    intptr_t option;  // 0: default
    // The two limits bracket the time-out: the default must come after 18 s and by 23 s, and an
    // option of 60 after 58 s and by 63 s. The margin leaves room for the one-second steps.
    int quiet;        // seconds that pass without the time-out
    int fires;        // seconds by which it has fired
  };
  const Case cases[] = {{0, 18, 23}, {60, 58, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    manager.list.clear();
    manager.cursor = 0;
    manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
    sink.events.clear();
    // Flag 4 keeps the timed direct start out of the way, so the only timer of interest is the one
    // for the response.
    ASSERT_EQ(Make("http://origin.test/", 4), CM_OK);
    if (c.option) {
      EXPECT_EQ(OnNet([&] {
                  return channel->SetOption(CM_OPT_CHANNEL_HTTP_RESPONSE_TIMEOUT, reinterpret_cast<void*>(c.option));
                }),
                CM_OK);
    }
    ASSERT_EQ(Open(), CM_OK);
    Report(Connectors() - 1, CM_OK);
    // The request goes out but the transport never answers, which leaves the selector waiting for
    // a response.
    OnNet([&] {
      CCmMessageBlock mb(0u);
      return channel->SendData(mb);
    });
    Advance(c.quiet);
    auto disconnects = [&] {
      int n = 0;
      for (const Event& e : Events()) n += e.what == "disconnect" && e.reason == CM_ERROR_TIMEOUT;
      return n;
    };
    EXPECT_EQ(disconnects(), 0);
    // Both cases have 5 s left here, 23 - 18 and 63 - 58. Asking for exactly one event also
    // rejects a second notice.
    ASSERT_TRUE(AdvanceUntil([&] { return disconnects() == 1; }, c.fires - c.quiet));
    EXPECT_EQ(Events().back().channel, Self());
    EXPECT_EQ(ProxyChannel(), nullptr);
    EXPECT_EQ(DirectChannel(), nullptr);
    // Ended: the same selector cannot be opened again.
    EXPECT_EQ(Open(), CM_ERROR_ALREADY_INITIALIZED);
    // The time-out has already ended the channel, so only the reference is given back, without a
    // Disconnect.
    OnNet([&] {
      channel->ReleaseReference();
      channel = nullptr;
      return CM_OK;
    });
  }
}

TEST_F(SelectorTest, ResponseDataStopsTheTimeOut) {
  manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
  ASSERT_EQ(Make("http://origin.test/", 4), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  Report(0, CM_OK);
  OnNet([&] {
    CCmMessageBlock mb(0u);
    // Request and reply happen in one turn of the network thread, so no timer can run between
    // them.
    channel->SendData(mb);
    // The plain client hands the body on once it is complete.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    CCmMessageBlock reply(static_cast<uint32_t>(head.size()), head.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(head.size()));
    transports.back().sink->OnReceive(reply, &transports.back(), nullptr);
    return CM_OK;
  });
  // Well past the 23 s by which the default time-out would have fired without a response.
  Advance(40);
  bool received = false;
  for (const Event& e : Events()) {
    received = received || (e.what == "receive" && e.data == "body");
    EXPECT_FALSE(e.what == "disconnect" && e.reason == CM_ERROR_TIMEOUT);
  }
  EXPECT_TRUE(received);
}

TEST_F(SelectorTest, ArgumentsAndStates) {
  manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
  ASSERT_EQ(Make("http://origin.test/", 2), CM_OK);
  dvologger::testing::Capture capture;
  OnNet([&] {
    // A refused null sink leaves the selector unopened, so the proper AsyncOpen further down still
    // succeeds.
    EXPECT_EQ(channel->AsyncOpen(nullptr), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetPath(""), CM_ERROR_NOT_FOUND);
    EXPECT_EQ(channel->SetPath("/b"), CM_OK);
    EXPECT_EQ(channel->SetRequestMethod("POST"), CM_OK);
    EXPECT_EQ(channel->SetOrAddRequestHeader("X-A", "1"), CM_OK);
    // A line break in the value would put a second header, X-B, into the request, so the whole
    // value is refused.
    EXPECT_EQ(channel->SetOrAddRequestHeader("X-A", "1\r\nX-B: 2"), CM_ERROR_INVALID_ARG);
    CCmString method;
    EXPECT_EQ(channel->GetRequestMethod(method), CM_OK);
    EXPECT_EQ(method, "POST");
    CCmHttpUrl* url = nullptr;
    EXPECT_EQ(channel->GetUrl(url), CM_OK);
    EXPECT_EQ(url->GetHostName(), "origin.test");
    // GetUrl hands out a reference that the caller has to release.
    url->ReleaseReference();
    EXPECT_EQ(channel->AsyncOpen(&sink), CM_OK);
    EXPECT_EQ(channel->AsyncOpen(&sink), CM_ERROR_ALREADY_INITIALIZED);
    return CM_OK;
  });
  EXPECT_TRUE(capture.contains("Assert failed: aSink"));
  EXPECT_TRUE(capture.contains("Assert failed: !aPath.empty()"));
  EXPECT_TRUE(capture.contains("Assert failed: !m_pSink"));
  OnNet([&] {
    channel->Disconnect(CM_OK);
    // Disconnecting does not make the selector fresh again: opening still reports that it was
    // initialized, while calls that need an inner channel report that there is none.
    EXPECT_EQ(channel->AsyncOpen(&sink), CM_ERROR_ALREADY_INITIALIZED);
    CCmMessageBlock mb(0u);
    EXPECT_EQ(channel->SendData(mb), CM_ERROR_NOT_INITIALIZED);
    int32_t status = 0;
    EXPECT_EQ(channel->GetResponseStatus(status), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(channel->SetOption(CM_OPT_CHANNEL_HTTP_STREAMING, nullptr), CM_ERROR_NOT_INITIALIZED);
    return CM_OK;
  });
  EXPECT_TRUE(capture.contains("Assert failed: m_pDirectChannel && m_pProxyChannel"));
}

// A user that gives the selector back inside OnConnect.
TEST_F(SelectorTest, TheUserMayLetGoInOnConnect) {
  struct LettingGo : ICmChannelSink {
    void OnConnect(CmResult reason, ICmChannel*) override {
      // Recorded before the release, after which the selector may be gone. The sink is a local of
      // the test, so it remains usable.
      reasons.push_back(reason);
      (*channel)->Disconnect(CM_OK);
      (*channel)->ReleaseReference();
      *channel = nullptr;
    }
    void OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) override {}
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult, ICmTransport*) override {}
    // Points at the fixture's own member, so setting it to null also tells TearDown that nothing
    // is left to release.
    ICmChannelHttpClient** channel = nullptr;
    std::vector<CmResult> reasons;
  };
  // Success and failure take different ways to OnConnect, and both must cope with a user that
  // leaves during the call.
  for (CmResult outcome : {CM_OK, CmResult{20005}}) {
    SCOPED_TRACE(outcome);
    manager.list.clear();
    manager.cursor = 0;
    manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
    LettingGo user;
    user.channel = &channel;
    ASSERT_EQ(Make("http://origin.test/", 4), CM_OK);
    ASSERT_EQ(OnNet([&] { return channel->AsyncOpen(&user); }), CM_OK);
    Report(Connectors() - 1, outcome);
    Settle();
    // The refused proxy was the only candidate, so its 20005 reaches the user as
    // CM_ERROR_NOT_FOUND.
    EXPECT_EQ(user.reasons, std::vector<CmResult>{outcome == CM_OK ? CM_OK : CM_ERROR_NOT_FOUND});
    EXPECT_EQ(channel, nullptr);
  }
}

TEST_F(SelectorTest, HttpsUsesAPlainProxyCapableChannel) {
  // The manager's list is empty here, yet opening works, because this road does not depend on its
  // answer.
  ASSERT_EQ(Make("https://origin.test/", 6), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_EQ(Connectors(), 1u);
  // The connector finds the proxy itself; the manager is not asked here.
  EXPECT_EQ(Connector(0)->type, 0x8u);
  EXPECT_EQ(Connector(0)->host, "origin.test");
  EXPECT_EQ(manager.asked, 0);
  EXPECT_EQ(dynamic_cast<CCmChannelHttpClientWithBrowerProxy*>(ProxyChannel()), nullptr);
}

// The browser-proxy channel by itself.
class BrowserProxyTest : public SelectorTest {
 protected:
  void MakeBrowserProxy(const std::string& url) {
    OnNet([&] {
      CCmHttpUrl* u = nullptr;
      CCmChannelManager::Instance()->CreateUrl(u, url);
      auto* c = new CCmChannelHttpClientWithBrowerProxy(u, 2);
      u->ReleaseReference();
      // This is the reference TearDown gives back. The channel is no selector, so Selector() is
      // null in these tests and the inner-channel readers do not apply.
      c->AddReference();
      channel = c;
      return CM_OK;
    });
  }
};

TEST_F(BrowserProxyTest, ARefusedProxyGivesWayToTheNextWithoutTellingTheUser) {
  manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("10.0.0.2", 8080, CCmHttpProxyInfo::PROXY_HTTP);
  MakeBrowserProxy("http://origin.test/");
  ASSERT_EQ(Open(), CM_OK);
  // The failure moves the cursor from 0 to 1, another candidate is found, and a second connector
  // is made before Report returns.
  Report(0, 20005);
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(Connectors(), 2u);
  EXPECT_EQ(Connector(1)->host, "10.0.0.2");
  EXPECT_EQ(Connector(1)->port, 8080);
  // Now the cursor goes from 1 to 2 and the list is used up, so the user hears of the failure
  // once, as not found and not as 20001.
  Report(1, 20001);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].reason, CM_ERROR_NOT_FOUND);
  EXPECT_EQ(Events()[0].channel, Self());
}

TEST_F(BrowserProxyTest, AServerErrorStatusKeepsTheCandidate) {
  manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
  manager.Add("10.0.0.2", 8080, CCmHttpProxyInfo::PROXY_HTTP);
  MakeBrowserProxy("http://origin.test/");
  ASSERT_EQ(Open(), CM_OK);
  // Here the reason is passed on as it is and the candidate is not given up: the cursor stays at 0
  // and the second proxy is not tried.
  Report(0, CM_ERROR_HTTP_SERVER_ERROR_STATUS);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].reason, CM_ERROR_HTTP_SERVER_ERROR_STATUS);
  EXPECT_EQ(manager.cursor, 0u);
  EXPECT_EQ(Connectors(), 1u);
}

TEST_F(BrowserProxyTest, PendingDetectionWaitsForTheNotice) {
  manager.pending = true;
  manager.Add("10.0.0.1", 3128, CCmHttpProxyInfo::PROXY_HTTP);
  MakeBrowserProxy("http://origin.test/");
  ASSERT_EQ(Open(), CM_OK);
  EXPECT_EQ(Connectors(), 0u);
  // The answer 2 makes the channel register with the manager and wait, without making a connector
  // or telling the user.
  ASSERT_NE(manager.observer, nullptr);
  // Has to come before the notice: the channel asks the manager again from inside it and would
  // otherwise be told to wait once more.
  manager.pending = false;
  OnNet([&] {
    manager.Notify();
    return CM_OK;
  });
  ASSERT_EQ(Connectors(), 1u);
  EXPECT_EQ(Connector(0)->host, "10.0.0.1");
  Report(0, CM_OK);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].reason, CM_OK);
}

TEST_F(BrowserProxyTest, NoCandidateAfterTheNoticeIsReported) {
  manager.pending = true;
  MakeBrowserProxy("http://origin.test/");
  dvologger::testing::Capture capture;
  ASSERT_EQ(Open(), CM_OK);
  // With detection over and the list empty, the next question is answered with 1, which the
  // channel reports as a failure of the connect.
  manager.pending = false;
  OnNet([&] {
    manager.Notify();
    return CM_OK;
  });
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].reason, CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("GetProxyInfo() none. addr=origin.test port=80"));
  EXPECT_EQ(Connectors(), 0u);
}

TEST_F(BrowserProxyTest, ADisconnectWhileWaitingLeavesTheManager) {
  manager.pending = true;
  MakeBrowserProxy("http://origin.test/");
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_NE(manager.observer, nullptr);
  OnNet([&] { return channel->Disconnect(CM_OK); });
  // The manager holds a bare pointer, so a channel that stopped waiting without removing itself
  // would be called after its release.
  EXPECT_EQ(manager.observer, nullptr);
}

// Over loopback: the manager answers "DIRECT", so the direct channel,
// through the real connector, serves the request.
class SelectorLoopbackTest : public SelectorTest {
 protected:
  void SetUp() override {
    SelectorTest::SetUp();
    // Has to follow the base SetUp, which installs the hand-made connectors; null brings the real
    // factory back.
    CmSetHttpConnectorFactory(nullptr);
  }
  // Real sockets on the real clock.
  bool UsesFakeClock() const override { return false; }
};

TEST_F(SelectorLoopbackTest, TheDirectChannelServesTheRequest) {
  httppeer::HttpPeer peer;
  httppeer::Reply reply;
  reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello";
  // Queued before the client connects, so the reply is ready when the request arrives.
  peer.Push(reply);
  manager.Add("", 0, CCmHttpProxyInfo::PROXY_DIRECT);
  // With flag 4 no timer starts the direct channel, so it is the manager's direct answer alone
  // that does.
  ASSERT_EQ(Make("http://127.0.0.1:" + std::to_string(peer.Port()) + "/a", 4), CM_OK);
  ASSERT_EQ(Open(), CM_OK);
  // Real sockets answer in their own time, so the test polls the recorded events; no clock is
  // advanced by hand here.
  ASSERT_TRUE(testkit::wait_until([&] { return !Events().empty(); }));
  ASSERT_EQ(Events()[0].what, "connect");
  ASSERT_EQ(Events()[0].reason, CM_OK);
  EXPECT_EQ(Events()[0].channel, Self());
  OnNet([&] {
    CCmMessageBlock mb(0u);
    return channel->SendData(mb);
  });
  ASSERT_TRUE(testkit::wait_until([&] { return Events().size() >= 2; }));
  EXPECT_EQ(Events()[1].what, "receive");
  EXPECT_EQ(Events()[1].data, "hello");
  EXPECT_EQ(Events()[1].channel, Self());
  // A direct request names only the path, unlike the whole URL that is sent to a proxy.
  EXPECT_EQ(peer.Received(0).rfind("GET /a HTTP/1.1\r\n", 0), 0u) << peer.Received(0);
  EXPECT_EQ(peer.Connections(), 1);
}

}  // namespace channel_http_client_selector_test
}  // namespace
