// The exported proxy functions and their notification objects, over a proxy
// manager of the test's own (scripted script sources, settings from a
// registry tree of the test's own).
#include "commkit/http/cm_http_proxy_exports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_http_proxy_getter_upper_layer.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/http/testing/scripted_proxy_source.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {
namespace http_proxy_exports_test {

using platform::registry::Hive;
using Reg = cmtest::RegistryRoot;
using Type = CCmHttpProxyInfo::PROXY_TYPE;
using cmtest::OnNet;

// Calls the exported functions as a host application would and compares their result codes, lists
// and callbacks. Build() writes the settings, makes a manager and installs it behind the exports;
// queries then run on the network thread. When the scripted source answers that it is pending, a
// notification object stays behind, and the source's Notify makes it ask again and hand the result
// to the registered function. Those functions record into the HostCalls that g_calls points to,
// which the tests read back. A manager is taken out of the exports before it is deleted.
const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kPac[] = "http://cfg/proxy.pac";

std::string Show(const std::vector<ProxyEntry>& list) {
  std::string text;
  for (const ProxyEntry& e : list) {
    if (!text.empty()) text += " ";
    text += e.host + ":" + std::to_string(e.port) + "/" + std::to_string(e.type);
  }
  return text;
}

// What the host application's functions were called with.
struct HostCalls {
  struct List {
    std::string host;
    unsigned short port;
    std::string list;
    int value;
    // The thread the function was called on, taken inside the call, so a test can check where the
    // host's code runs.
    uint32_t thread;
  };
  std::mutex mu;
  std::vector<List> lists;
  std::vector<std::string> scripts;
  std::vector<std::pair<int, std::string>> notifications;  // event, data text
  std::vector<int> values;
  std::vector<std::pair<std::string, std::string>> setProxy;
  std::vector<std::pair<std::string, unsigned short>> resets;
  std::vector<ICmObserver*> observers;
  // Takes the lock, so it can be polled while the network thread may be adding an entry.
  std::size_t ListCount() {
    std::lock_guard<std::mutex> lock(mu);
    return lists.size();
  }
  std::size_t ScriptCount() {
    std::lock_guard<std::mutex> lock(mu);
    return scripts.size();
  }
};
// The registered functions are plain ones without a context pointer to the fixture, so they find
// the running test's record here. It must be set before they are registered and stay set until no
// more calls can come.
HostCalls* g_calls = nullptr;

void OnList(const char* host, unsigned short port, std::vector<ProxyEntry>* list, int value) {
  std::lock_guard<std::mutex> lock(g_calls->mu);
  // The list is turned into text during the call, so nothing has to be kept of a vector that
  // belongs to the caller.
  g_calls->lists.push_back({host, port, Show(*list), value, CCmThreadManager::GetThreadSelfId()});
}
void OnScript(CCmString* script) {
  std::lock_guard<std::mutex> lock(g_calls->mu);
  g_calls->scripts.push_back(*script);
}
void OnNotification(int event, void* data, int value) {
  std::lock_guard<std::mutex> lock(g_calls->mu);
  // A std::string must not be built from a null pointer, so missing data is recorded as "(null)".
  g_calls->notifications.push_back({event, data ? static_cast<const char*>(data) : "(null)"});
  g_calls->values.push_back(value);
}
void HostSetProxy(const CCmString& host, const CCmString& list) {
  std::lock_guard<std::mutex> lock(g_calls->mu);
  g_calls->setProxy.push_back({host, list});
}
void HostReset(const CCmString& host, unsigned short port) {
  std::lock_guard<std::mutex> lock(g_calls->mu);
  g_calls->resets.push_back({host, port});
}
void HostRegister(ICmObserver* observer) {
  std::lock_guard<std::mutex> lock(g_calls->mu);
  // Kept for comparing addresses only; the tests do not call through it.
  g_calls->observers.push_back(observer);
}

class ProxyExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    g_calls = &calls;
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
    // The 7 is handed back with every call of OnList, and the tests check that it arrives
    // unchanged.
    RegisterProxyNotifactionCallback(&OnList, 7);
    RegisterProxyScriptNotfication(&OnScript);
  }
  void TearDown() override {
    // The functions are unregistered first, so that a late notification finds nothing to call. The
    // manager leaves the exports next and is then deleted on the network thread, where the notices
    // arrive, so none of them can run in the middle of it.
    RegisterProxyNotifactionCallback(nullptr, 0);
    RegisterProxyScriptNotfication(nullptr);
    CmSetHttpHostProxySource(nullptr);
    CmSetExportedProxyManagerForTesting(nullptr);
    OnNet([&] {
      manager.reset();
      return CM_OK;
    });
    // The notifications' deferred deletions run before the next test.
    for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
    // The browser type is shared by the whole process and would otherwise carry over into other
    // tests.
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_ASK);
    g_calls = nullptr;
  }
  // A manager with the configured script in slot 1 (scripted) and the
  // manual list, if any, in slot 2.
  void Build(bool pac, const std::string& manual) {
    // Writes only the values it is asked for and removes none, which is why tests that build
    // several times use a new registry tree for each case.
    if (pac) {
      ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "AutoConfigURL", kPac), 0);
      // A source already there is kept. A loop over cases sets the pointer to null first to get a
      // new one with default answers.
      if (!source) source = factory.Add(kPac);
    }
    if (!manual.empty()) {
      ASSERT_EQ(Reg::SetDword(Hive::kCurrentUser, kSettings, "ProxyEnable", 1), 0);
      ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyServer", manual), 0);
    }
    manager = CCmHttpProxyManager::MakeForTesting({});
    ASSERT_EQ(manager->InitGetterArray(1), 0);
    CmSetExportedProxyManagerForTesting(manager.get());
  }
  // The exported call on the network thread (where the notices arrive).
  int Query(const std::string& host, std::vector<ProxyEntry>& list, bool reload = false, int* browser = nullptr) {
    // Lies outside the codes 0 to 3 that the tests expect, so a call that did not take place shows
    // up as a mismatch.
    int rv = -1;
    OnNet([&] {
      int type = -1;
      rv = GetProxyInfo(host.c_str(), 443, browser ? browser : &type, &list, reload);
      return CM_OK;
    });
    return rv;
  }
  // The source's end of work, told on the network thread (the notice's
  // data then reaches the observers as the address of the reason).
  void NotifyOnNet(long reason = 0) {
    OnNet([&] {
      // The second argument tells success: reason 0 passes 1, while a reason such as 20019 passes
      // 0.
      source->Notify(reason, reason == 0);
      return CM_OK;
    });
  }

  Reg root;
  cmtest::ScriptedSourceFactory factory;
  // Handed out by the factory and not freed here; null as long as no script is configured.
  cmtest::ScriptedProxySource* source = nullptr;
  dvologger::testing::Capture capture;
  HostCalls calls;
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager;
};

TEST_F(ProxyExportsTest, EveryCandidateInTheManagersOrder) {
  Build(false, "http=10.0.0.1:3128;https=10.0.0.2:443;socks=10.0.0.3:1080");
  std::vector<ProxyEntry> list;
  int browser = -1;
  EXPECT_EQ(Query("origin.test", list, false, &browser), 0);
  EXPECT_EQ(browser, static_cast<int>(ICmHttpProxySetting::BROWSE_IE));
  EXPECT_EQ(Show(list), "10.0.0.1:3128/1 10.0.0.2:443/2 10.0.0.3:1080/3");
  // The trace counts from 0, so item 2 is the third candidate.
  EXPECT_TRUE(capture.contains("GetProxyInfo, item 2 : addr = 10.0.0.3 port = 1080 type = 3"));
  // What the list held stays in front and counts.
  std::vector<ProxyEntry> more{{"held", 1, 1}};
  EXPECT_EQ(Query("origin.test", more), 0);
  EXPECT_EQ(Show(more), "held:1/1 10.0.0.1:3128/1 10.0.0.2:443/2 10.0.0.3:1080/3");
  // The host cache was filled on the way.
  std::vector<CCmString> cached;
  uint32_t cursor = 9;
  ASSERT_TRUE(manager->GetCacheEntry("origin.test", cached, cursor));
  // Three and not four: the entry the caller held went into the list but not into the cache.
  EXPECT_EQ(cached.size(), 3u);
}

// The code joins two facts, whether the script is still pending and whether the list has entries.
// Finished gives 0 with entries and 3 without; pending gives 2 with entries and 1 without. What
// the caller held counts as an entry: a pending script and one held entry give 2.
TEST_F(ProxyExportsTest, ResultCodes) {
  struct Case {
    const char* name;
    bool pac;
    const char* manual;
    bool pending;
    bool held;
    int rv;
  };
  const Case cases[] = {
      {"nothing", false, "", false, false, 3},
      {"nothing but what was held", false, "", false, true, 0},
      {"manual only", false, "http=10.0.0.1:3128", false, false, 0},
      {"pending, nothing yet", true, "", true, false, 1},
      {"pending with the manual candidates", true, "http=10.0.0.1:3128", true, false, 2},
      {"pending with what was held", true, "", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    // Gives each case a tree of its own, so that a script address or proxy list written by an
    // earlier case cannot add candidates.
    Reg fresh;
    source = nullptr;
    Build(c.pac, c.manual);
    if (source) source->answer = c.pending ? ICmHttpProxyInfoGetter::NEXT_PENDING : ICmHttpProxyInfoGetter::NEXT_OK;
    std::vector<ProxyEntry> list;
    if (c.held) list.push_back({"held", 1, 1});
    EXPECT_EQ(Query("origin.test", list), c.rv);
    if (c.pending) {
      // Let the waiting notification go before the manager does.
      source->answer = ICmHttpProxyInfoGetter::NEXT_OK;
      NotifyOnNet();
    }
    // Has to be done before the loop body ends, because the manager was built on this case's
    // registry tree.
    CmSetExportedProxyManagerForTesting(nullptr);
    OnNet([&] {
      manager.reset();
      return CM_OK;
    });
  }
}

// The first call returns what is known at once, and the registered function gets the full list
// after the notice. All three cases expect the same list: the notice only triggers a new query, so
// neither its reason nor its thread alters the outcome.
TEST_F(ProxyExportsTest, APendingQueryCallsTheListFunctionWithTheFinishedList) {
  struct Case {
    const char* name;
    bool sameThread;  // notice on the registering thread: data is the reason
    long reason;
  };
  const Case cases[] = {
      {"notice on the registering thread", true, 0},
      {"notice with a failure reason", true, 20019},
      {"notice from another thread", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    Reg fresh;
    source = nullptr;
    calls.lists.clear();
    Build(true, "http=10.0.0.1:3128");
    source->answer = ICmHttpProxyInfoGetter::NEXT_PENDING;
    std::vector<ProxyEntry> list;
    EXPECT_EQ(Query("origin.test", list), 2);
    EXPECT_EQ(calls.ListCount(), 0u);
    // The script has run: its candidates follow.
    source->answer = ICmHttpProxyInfoGetter::NEXT_OK;
    // Set after the first query, so that this candidate can reach the list only through the query
    // the notification makes.
    source->perHost["origin.test"] = {{"10.0.0.5:8080", CCmHttpProxyInfo::PROXY_HTTP}};
    if (c.sameThread) {
      NotifyOnNet(c.reason);
    } else {
      source->Notify(c.reason, 1);
    }
    // A notice from the test's own thread is handled later on the network thread, so the call has
    // to be waited for.
    ASSERT_TRUE(testkit::wait_until([&] { return calls.ListCount() == 1; }));
    uint32_t net = 0;
    OnNet([&] {
      net = CCmThreadManager::GetThreadSelfId();
      return CM_OK;
    });
    std::lock_guard<std::mutex> lock(calls.mu);
    EXPECT_EQ(calls.lists[0].host, "origin.test");
    EXPECT_EQ(calls.lists[0].port, 443);
    EXPECT_EQ(calls.lists[0].value, 7);
    // The manual candidate stands in front although the script's slot comes first: it was already
    // in the list when the script was still pending. The finished list keeps it there, without a
    // second copy, and adds the script's candidate behind it.
    EXPECT_EQ(calls.lists[0].list, "10.0.0.1:3128/1 10.0.0.5:8080/1");
    // The function is called on the network thread even when the notice came from another one.
    EXPECT_EQ(calls.lists[0].thread, net);
  }
}

TEST_F(ProxyExportsTest, ARepeatedQueryStillPendingCallsNowAndAgainLater) {
  Build(true, "http=10.0.0.1:3128");
  source->answer = ICmHttpProxyInfoGetter::NEXT_PENDING;
  std::vector<ProxyEntry> list;
  EXPECT_EQ(Query("origin.test", list), 2);
  // The source still answers pending here, so the function gets the unfinished list and the
  // notification goes on waiting; the next notice brings the second call.
  NotifyOnNet();
  // No wait is needed, because a notice given on the network thread is handled before
  // NotifyOnNet() returns.
  ASSERT_EQ(calls.ListCount(), 1u);
  EXPECT_EQ(calls.lists[0].list, "10.0.0.1:3128/1");
  source->answer = ICmHttpProxyInfoGetter::NEXT_OK;
  NotifyOnNet();
  ASSERT_EQ(calls.ListCount(), 2u);
  // The same text as before, since no script candidates were set for this host.
  EXPECT_EQ(calls.lists[1].list, "10.0.0.1:3128/1");
}

TEST_F(ProxyExportsTest, WithoutAListFunctionNothingIsCalled) {
  Build(true, "");
  RegisterProxyNotifactionCallback(nullptr, 0);
  source->answer = ICmHttpProxyInfoGetter::NEXT_PENDING;
  std::vector<ProxyEntry> list;
  EXPECT_EQ(Query("origin.test", list), 1);
  source->answer = ICmHttpProxyInfoGetter::NEXT_OK;
  NotifyOnNet();
  // The notification does run its query again, finds no candidates and ends there; unlike the
  // script notification it leaves no trace about a missing function.
  EXPECT_TRUE(capture.contains("CHttpProxyGetterNotifaction::OnObserve, topic = HttpProxyManager proxy list size = 0"));
  EXPECT_FALSE(capture.contains("call back not be registed"));
  EXPECT_EQ(calls.ListCount(), 0u);
}

TEST_F(ProxyExportsTest, Script) {
  struct Case {
    const char* name;
    bool pac;
    ICmHttpProxyInfoGetter::NextReturn answer;
    int rv;
    const char* script;  // after the call (it held "old")
  };
  // A result of 0 does not promise a text: without a script source the call succeeds and leaves
  // the caller's string alone. The string also keeps "old" when there is no script, 3, or it is
  // still pending, 1.
  const Case cases[] = {
      {"script", true, ICmHttpProxyInfoGetter::NEXT_OK, 0, "function FindProxyForURL(u,h){return \"DIRECT\";}"},
      {"no script source", false, ICmHttpProxyInfoGetter::NEXT_OK, 0, "old"},
      {"no script", true, ICmHttpProxyInfoGetter::NEXT_NONE, 3, "old"},
      {"pending", true, ICmHttpProxyInfoGetter::NEXT_PENDING, 1, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    Reg fresh;
    source = nullptr;
    Build(c.pac, "http=10.0.0.1:3128");
    if (source) {
      source->script = "function FindProxyForURL(u,h){return \"DIRECT\";}";
      source->scriptAnswer = c.answer;
    }
    CCmString script = "old";
    int browser = -1;
    int rv = -1;
    OnNet([&] {
      rv = GetProxyScript(&browser, script, false);
      return CM_OK;
    });
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(script, c.script);
    EXPECT_EQ(browser, static_cast<int>(ICmHttpProxySetting::BROWSE_IE));
    if (c.answer == ICmHttpProxyInfoGetter::NEXT_PENDING) {
      source->scriptAnswer = ICmHttpProxyInfoGetter::NEXT_OK;
      NotifyOnNet();
      // After a pending answer the text is delivered through OnScript, once the notice has made
      // the notification ask again.
      ASSERT_EQ(calls.ScriptCount(), 1u);
      EXPECT_EQ(calls.scripts[0], source->script);
    }
    CmSetExportedProxyManagerForTesting(nullptr);
    OnNet([&] {
      manager.reset();
      return CM_OK;
    });
  }
}

TEST_F(ProxyExportsTest, AScriptNotificationWhoseQueryFailsHandsOnAnEmptyText) {
  Build(true, "");
  source->script = "x";
  source->scriptAnswer = ICmHttpProxyInfoGetter::NEXT_PENDING;
  CCmString script;
  OnNet([&] {
    int browser = 0;
    return GetProxyScript(&browser, script, false) == 1 ? CM_OK : CM_ERROR_FAILURE;
  });
  source->scriptAnswer = ICmHttpProxyInfoGetter::NEXT_NONE;
  NotifyOnNet(20020);
  ASSERT_EQ(calls.ScriptCount(), 1u);
  // The function is called even on failure, with an empty text, so a waiting host application
  // learns that no script is coming.
  EXPECT_EQ(calls.scripts[0], "");
  EXPECT_TRUE(capture.contains("CHttpProxyScriptGetterNotifaction::OnObserve cannot get it"));
  // Without a script function only the error is traced.
  RegisterProxyScriptNotfication(nullptr);
  source->scriptAnswer = ICmHttpProxyInfoGetter::NEXT_PENDING;
  OnNet([&] {
    int browser = 0;
    return GetProxyScript(&browser, script, false);
  });
  source->scriptAnswer = ICmHttpProxyInfoGetter::NEXT_OK;
  NotifyOnNet();
  EXPECT_TRUE(capture.contains("CHttpProxyScriptGetterNotifaction::OnObserve call back not be registed"));
  // Still the one call from the first half, as the second notice found no function to call.
  EXPECT_EQ(calls.ScriptCount(), 1u);
}

TEST_F(ProxyExportsTest, ReloadReadsTheSettingsAgain) {
  Build(false, "http=10.0.0.1:3128");
  std::vector<ProxyEntry> list;
  EXPECT_EQ(Query("origin.test", list), 0);
  ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyServer", "http=10.0.0.9:8080"), 0);
  // Entries already in the list stay in front of the new ones, so without clearing it the address
  // from the query before would show up again.
  list.clear();
  EXPECT_EQ(Query("origin.test", list), 0);
  EXPECT_EQ(Show(list), "10.0.0.1:3128/1");
  // The script query's reload keeps the host cache.
  CCmString script;
  int browser = 0;
  EXPECT_EQ(GetProxyScript(&browser, script, true), 0);
  EXPECT_EQ(manager->GetCacheSize(), 1u);
  list.clear();
  EXPECT_EQ(Query("origin.test", list, true), 0);
  EXPECT_EQ(Show(list), "10.0.0.9:8080/1");
}

TEST_F(ProxyExportsTest, WithoutAManager) {
  // No settings at all: the process's manager stands in; the null list is refused.
  Build(false, "");
  EXPECT_EQ(GetProxyInfo(nullptr, 0, nullptr, nullptr, false), 3);
  EXPECT_TRUE(capture.contains("Assert failed: list"));
  std::vector<ProxyEntry> list;
  // The host name and the browser pointer may be null; only the missing list is traced as a failed
  // assertion. The result is 3 in both calls.
  EXPECT_EQ(GetProxyInfo(nullptr, 0, nullptr, &list, false), 3);
  EXPECT_TRUE(list.empty());
}

// The ending of the topic picks the event: "_g" gives 2 and passes the data on, "_i" gives 3 with
// null data. The comparison is case-sensitive, so "_G" is unknown, and a known topic without a
// registered function is traced in the same way.
TEST_F(ProxyExportsTest, CredentialNotificationTopics) {
  struct Case {
    const char* topic;
    bool function;
    int event;  // 0: none
  };
  const Case cases[] = {
      {"HttpAuthInfoGetterByUpperLayer_g", true, 2},   {"HttpAuthInfoGetterByUpperLayer_i", true, 3},
      {"HttpAuthInfoGetterByUpperLayer_G", true, 0},   {"HttpProxyManager", true, 0},
      {"HttpAuthInfoGetterByUpperLayer_g", false, 0},  {nullptr, true, 0},
  };
  Build(false, "");
  char text[] = "proxy.test:3128";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic ? c.topic : "(null)");
    calls.notifications.clear();
    // Emptied for each case, so that a trace left by an earlier one cannot satisfy the check
    // below.
    capture.clear();
    RegisterProxyNotifaction(c.function ? &OnNotification : nullptr, 42);
    CHttpProxyNotifaction::Instance()->OnObserve(c.topic, text);
    if (c.event) {
      ASSERT_EQ(calls.notifications.size(), 1u);
      EXPECT_EQ(calls.notifications[0].first, c.event);
      EXPECT_EQ(calls.notifications[0].second, c.event == 2 ? text : "(null)");
      EXPECT_EQ(calls.values[0], 42);
    } else {
      EXPECT_TRUE(calls.notifications.empty());
      EXPECT_TRUE(capture.contains("CHttpProxyNotifaction::OnObserve unknow topic = "));
    }
  }
  RegisterProxyNotifaction(nullptr, 0);
}

TEST_F(ProxyExportsTest, HostSourceFunctions) {
  Build(false, "");
  // Without a table the process's host-supplied source takes the list.
  SetProxyList("h.process", "PROXY p:1");
  CCmHttpProxyInfoGetterByUpperLayer::HostEntry entry;
  ASSERT_TRUE(CCmHttpProxyInfoGetterByUpperLayer::Instance()->GetProxyList("h.process", entry));
  ASSERT_FALSE(entry.m_List.empty());
  EXPECT_EQ(entry.m_List[0].first, "p:1");
  ClearProxyUpperlayerConfiguration("h.process");
  // Clearing leaves the host's entry in place with an empty list, so the look-up still succeeds.
  ASSERT_TRUE(CCmHttpProxyInfoGetterByUpperLayer::Instance()->GetProxyList("h.process", entry));
  EXPECT_TRUE(entry.m_List.empty());
  CmHttpHostProxySource table;
  table.pfnSetProxy = &HostSetProxy;
  table.pfnReset = &HostReset;
  table.pfnRegisterNotifaction = &HostRegister;
  // From here on the exported functions go to the table's functions instead of the process's own
  // source.
  CmSetHttpHostProxySource(&table);
  SetProxyList("h.test", "PROXY p:1; DIRECT");
  SetProxyList(nullptr, nullptr);
  ClearProxyUpperlayerConfiguration("h.test");
  ClearProxyUpperlayerConfiguration(nullptr);
  RegisterProxyNotifaction(&OnNotification, 1);
  RegisterProxyNotifaction(nullptr, 0);
  // Taken only after the last exported call: the host functions lock the same mutex on this
  // thread, and it is not recursive.
  std::lock_guard<std::mutex> lock(calls.mu);
  ASSERT_EQ(calls.setProxy.size(), 2u);
  EXPECT_EQ(calls.setProxy[0], std::make_pair(std::string("h.test"), std::string("PROXY p:1; DIRECT")));
  // A null host or list arrives as an empty string, whereas clearing with a null host passes the
  // name "ANY", as checked below.
  EXPECT_EQ(calls.setProxy[1], std::make_pair(std::string(), std::string()));
  ASSERT_EQ(calls.resets.size(), 2u);
  EXPECT_EQ(calls.resets[0], std::make_pair(std::string("h.test"), static_cast<unsigned short>(0)));
  EXPECT_EQ(calls.resets[1], std::make_pair(std::string("ANY"), static_cast<unsigned short>(0)));
  ASSERT_EQ(calls.observers.size(), 2u);
  EXPECT_EQ(calls.observers[0], CHttpProxyNotifaction::Instance());
  // Removing the function also takes the observer away, by registering null in its place.
  EXPECT_EQ(calls.observers[1], nullptr);
}

TEST_F(ProxyExportsTest, TracedOnlyAndNoPasswordInTraces) {
  Build(false, "");
  SetProxyServerAddress("h", "10.0.0.1", 3128, 1);
  BookProxyUsernameAndPassword("p", 3128, "user");
  SetProxyUsernameAndPassword("p:3128", "user", "s3cret-word");
  SetProxyUsernameAndPassword(nullptr, nullptr, nullptr);
  EXPECT_TRUE(capture.contains("SetProxyServerAddress,szHost = h, IP=10.0.0.1, Port=3128, Type=1"));
  EXPECT_TRUE(capture.contains("username=user password=****"));
  EXPECT_TRUE(capture.contains("SetProxyUsernameAndPassword szHostPort = p:3128 username=user password=***"));
  EXPECT_FALSE(capture.contains("s3cret-word"));
  std::vector<ProxyEntry> list;
  // The address given to SetProxyServerAddress did not become a candidate: the query finds
  // nothing, returns 3 and leaves the cache empty.
  EXPECT_EQ(Query("origin.test", list), 3);
  EXPECT_EQ(manager->GetCacheSize(), 0u);
}

}  // namespace http_proxy_exports_test
}  // namespace
