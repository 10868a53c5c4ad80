// The proxy manager with scripted sources in its slots and settings from a
// registry tree of the test's own.
#include "commkit/http/cm_http_proxy_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/http/testing/scripted_proxy_source.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {
namespace http_proxy_manager_test {

using platform::registry::Hive;
using Reg = cmtest::RegistryRoot;
using Type = CCmHttpProxyInfo::PROXY_TYPE;
using cmtest::OnNet;
constexpr auto NEXT_OK = ICmHttpProxyInfoGetter::NEXT_OK;
constexpr auto NEXT_NONE = ICmHttpProxyInfoGetter::NEXT_NONE;
constexpr auto NEXT_PENDING = ICmHttpProxyInfoGetter::NEXT_PENDING;

const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kConnections[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const char kWpad[] = "http://wpad/wpad.dat";
const char kPac[] = "http://cfg/proxy.pac";

// Copies the four bytes in the machine's own byte order. Text puts such a word in front of the
// characters as their length, so Text("") is four zero bytes and no terminator is written.
std::string Word(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Text(const std::string& s) { return Word(static_cast<uint32_t>(s.size())) + s; }

// Records what the manager tells an observer. The three vectors grow together, so one index
// describes one call. The lock is needed because a call can arrive on the network thread while the
// test thread polls Count.
struct Observer : ICmObserver {
  void OnObserve(const char* topic, void* data) override {
    std::lock_guard<std::mutex> lock(mu);
    topics.push_back(topic ? topic : "");
    // A notice without data is stored as -1, which lets a test tell it from a reason of 0.
    reasons.push_back(data ? *static_cast<int32_t*>(data) : -1);
    threads.push_back(CCmThreadManager::GetThreadSelfId());
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return reasons.size();
  }
  std::mutex mu;
  std::vector<std::string> topics;
  std::vector<long> reasons;
  std::vector<uint32_t> threads;
};

// Builds a manager from a private registry tree and scripted sources. A test first adds its
// sources to the factory, then calls Build, and after that changes a source's answers and asks for
// hosts through Ask. The browser type and its source are static, so TearDown puts them back for
// the next test.
class ProxyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    // A fixed browser type lets the settings be read without asking anything for the type;
    // FailedSettingsReadThenReloads shows the read failing when it is left on BROWSE_ASK.
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
  }
  void TearDown() override {
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_ASK);
    CCmHttpProxySettingWin32::SetBrowserTypeSourceForTesting(nullptr);
  }
  // Settings with the given sources; a manager built from them.
  void Build(bool wpad, bool pac, const std::string& manual, const std::string& bypass = "") {
    if (wpad) {
      // The record is a run of words and length-prefixed texts with the script address last. The
      // empty texts still take four bytes each, and dropping one would shift the address away from
      // where the reader expects it.
      const std::string record =
          Word(70) + Word(1) + Word(9) + Text("") + Text("") + Text("") + Word(0) + Text(kWpad);
      ASSERT_EQ(Reg::SetValue(Hive::kCurrentUser, kConnections, "DefaultConnectionSettings",
                              platform::registry::kBinary, record), 0);
    }
    if (pac) {
      ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "AutoConfigURL", kPac), 0);
    }
    if (!manual.empty()) {
      ASSERT_EQ(Reg::SetDword(Hive::kCurrentUser, kSettings, "ProxyEnable", 1), 0);
      ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyServer", manual), 0);
      ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyOverride", bypass), 0);
    }
    // The registry values have to be in place by now, because InitGetterArray(1) reads them and
    // starts the sources. The empty braces give the manager no credential sources.
    manager = CCmHttpProxyManager::MakeForTesting({});
    ASSERT_EQ(manager->InitGetterArray(1), 0);
  }
  // The host's answer as "host:port", "none" or "pending".
  std::string Ask(const std::string& host, uint16_t port = 80) {
    CCmHttpProxyInfo* pi = nullptr;
    const auto rv = manager->GetProxyInfo(host, port, pi);
    if (rv == NEXT_PENDING) return "pending";
    if (rv != NEXT_OK) return "none";
    std::string text = pi->GetHostName() + ":" + std::to_string(pi->GetPort());
    // A successful GetProxyInfo hands the caller a reference. The text is copied out first, since
    // the record may go away with the release.
    pi->ReleaseReference();
    return text;
  }
  // Reads the cached candidates of a host without asking any source. A host with no entry is
  // expected to give an empty list, and the cursor is the index of the candidate in use.
  std::vector<CCmString> List(const std::string& host, uint32_t* cursor = nullptr) {
    std::vector<CCmString> list;
    uint32_t c = 0;
    manager->GetCacheEntry(host, list, c);
    if (cursor) *cursor = c;
    return list;
  }

  Reg root;
  cmtest::ScriptedSourceFactory factory;
  dvologger::testing::Capture capture;
  // Declared last so that it is destroyed first, while the registry tree, the source factory and
  // the log capture still exist.
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager;
};

TEST_F(ProxyManagerTest, SlotsFromTheSettingsAndInsAddresses) {
  struct Case {
    const char* address;
    int ins;
  } cases[] = {{"http://h/a.ins", 1}, {"http://h/A.INS ", 1}, {"http://h/a.pac", 0}, {".ins", 0}, {" .ins ", 0}};
  for (const Case& c : cases) {
    // The source is registered before the manager is built, as the slot looks it up by address
    // while starting. A new manager per row keeps one row's slot from carrying over into the next.
    cmtest::ScriptedProxySource* s = factory.Add(c.address);
    ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "AutoConfigURL", c.address), 0);
    manager = CCmHttpProxyManager::MakeForTesting({});
    ASSERT_EQ(manager->InitGetterArray(1), 0);
    EXPECT_EQ(s->isIns, c.ins) << c.address;
    EXPECT_EQ(manager->GetSourceState(1), CCmHttpProxyManager::SOURCE_READY);
    // The source is started with the address as configured: the trailing blank that the suffix
    // test skips is still there.
    EXPECT_EQ(s->started, std::vector<CCmString>{c.address});
    EXPECT_EQ(manager->IsBrowerProxySet(), 1);
  }
}

TEST_F(ProxyManagerTest, ScriptAddressWithoutSourceIsDone) {
  CmSetHttpScriptSourceFactory(nullptr);
  Build(true, true, "");
  // Slot 0 holds the detected script address, slot 1 the configured one and slot 2 the manual
  // proxies. The first two fail to start without a factory, and the third has nothing to offer
  // because Build got no manual text.
  EXPECT_EQ(manager->GetSourceState(0), CCmHttpProxyManager::SOURCE_DONE);
  EXPECT_EQ(manager->GetSourceState(1), CCmHttpProxyManager::SOURCE_DONE);
  EXPECT_EQ(manager->GetSourceState(2), CCmHttpProxyManager::SOURCE_DONE);
  EXPECT_TRUE(capture.contains("InitGetterArray, StartUp() failed! i=0 rv=10004"));
  EXPECT_TRUE(capture.contains("InitGetterArray, StartUp() failed! i=1 rv=10004"));
  EXPECT_EQ(manager->IsBrowerProxySet(), 0);
  capture.clear();
  EXPECT_EQ(Ask("h"), "none");
  EXPECT_TRUE(capture.contains("CCmHttpProxyManager::GetProxyInfo,that has no proxy for the host"));
  EXPECT_EQ(manager->GetCacheSize(), 0u);
  CCmHttpProxyInfo* out = nullptr;
  // An empty proxy text creates nothing: the result is 0, the out pointer stays null and the cache
  // gets no entry for the host.
  EXPECT_EQ(manager->CreateProxyInfo("h", "", Type::PROXY_HTTP, out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(manager->GetCacheSize(), 0u);
}

// A new host's list starts with its own candidates, followed by the current candidate of hosts
// already cached. A yields P1 and P2 with P1 current, so B becomes Q1, P1. C brings P1 itself, so
// of the two current ones, P1 and Q1, just Q1 is added.
TEST_F(ProxyManagerTest, EarlierHostsCurrentCandidatesAreAppended) {
  cmtest::ScriptedProxySource* s = factory.Add(kWpad);
  s->perHost["A"] = {{"P1:1", Type::PROXY_HTTP}, {"P2:2", Type::PROXY_HTTP}};
  s->perHost["B"] = {{"Q1:3", Type::PROXY_HTTP}};
  s->perHost["C"] = {{"P1:1", Type::PROXY_HTTP}};
  Build(true, false, "");
  EXPECT_EQ(Ask("A"), "P1:1");
  EXPECT_EQ(Ask("B"), "Q1:3");
  EXPECT_EQ(List("B"), (std::vector<CCmString>{"Q1", "P1"}));
  EXPECT_EQ(Ask("C"), "P1:1");
  EXPECT_EQ(List("C"), (std::vector<CCmString>{"P1", "Q1"}));  // P1 not twice
  // A hit appends nothing, even after A's cursor moved.
  EXPECT_EQ(manager->ClearCacheProxy("A", 80), CM_ERROR_FOUND);
  EXPECT_EQ(Ask("B"), "Q1:3");
  EXPECT_EQ(List("B").size(), 2u);
  // A, B and C cost one question each; the repeated question for B was answered from the cache.
  EXPECT_EQ(s->AskedCount(), 3u);
  // Case makes two entries; ports share one.
  s->perHost["*"] = {{"Z:9", Type::PROXY_HTTP}};
  EXPECT_EQ(Ask("host", 80), "Z:9");
  EXPECT_EQ(Ask("host", 8080), "Z:9");
  EXPECT_EQ(Ask("HOST", 80), "Z:9");
  // Two more questions, not three: "host" is asked once for both ports, and "HOST" is a separate
  // key.
  EXPECT_EQ(s->AskedCount(), 5u);
}

// ClearCacheProxy gives up the current candidate and moves the cursor on. With P1 and P2, the
// first call finds P2 and returns CM_ERROR_FOUND; the second runs off the end and returns
// CM_ERROR_NOT_FOUND, after which the host has no proxy until Rewind.
TEST_F(ProxyManagerTest, CursorsTable) {
  cmtest::ScriptedProxySource* s = factory.Add(kWpad);
  s->perHost["two"] = {{"P1:1", Type::PROXY_HTTP}, {"P2:2", Type::PROXY_HTTP}};
  s->perHost["dupfirst"] = {{"P1:1", Type::PROXY_HTTP}, {"P2:2", Type::PROXY_HTTP}, {"P1:1", Type::PROXY_HTTP}};
  s->perHost["duplast"] = {{"P1:1", Type::PROXY_HTTP}, {"P2:2", Type::PROXY_HTTP}, {"P2:2", Type::PROXY_HTTP}};
  Build(true, false, "");
  EXPECT_EQ(Ask("two"), "P1:1");
  EXPECT_EQ(manager->ClearCacheProxy("two", 0), CM_ERROR_FOUND);
  EXPECT_EQ(Ask("two"), "P2:2");
  EXPECT_EQ(manager->ClearCacheProxy("two", 0), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(Ask("two"), "none");
  EXPECT_EQ(manager->ClearCacheProxy("two", 0), CM_ERROR_NOT_FOUND);
  manager->Rewind();
  EXPECT_EQ(Ask("two"), "P1:1");
  CCmHttpProxyInfo* pi = nullptr;
  // GetNextProxyInfo also moves the cursor, but running out behaves differently: the call that
  // returns NEXT_NONE puts the cursor back at the start, so the next Ask gives P1 again without a
  // Rewind.
  ASSERT_EQ(manager->GetNextProxyInfo("two", 0, pi), NEXT_OK);
  EXPECT_EQ(pi->GetHostName(), "P2");
  pi->ReleaseReference();
  EXPECT_EQ(manager->GetNextProxyInfo("two", 0, pi), NEXT_NONE);
  EXPECT_EQ(Ask("two"), "P1:1");
  EXPECT_EQ(manager->GetNextProxyInfo("nobody", 0, pi), NEXT_NONE);
  EXPECT_EQ(manager->ClearCacheProxy("nobody", 0), CM_ERROR_NOT_FOUND);
  uint32_t cursor = 9;
  Ask("dupfirst");
  // A repeated candidate is not stored twice, yet the cursor ends on the entry it repeats. P1, P2,
  // P1 leaves two entries and cursor 0; P1, P2, P2 leaves two entries and cursor 1.
  EXPECT_EQ(List("dupfirst", &cursor).size(), 2u);
  EXPECT_EQ(cursor, 0u);
  Ask("duplast");
  EXPECT_EQ(List("duplast", &cursor).size(), 2u);
  EXPECT_EQ(cursor, 1u);
}

TEST_F(ProxyManagerTest, PendingAndNoneAnswersOfTheSlots) {
  cmtest::ScriptedProxySource* wpad = factory.Add(kWpad);
  cmtest::ScriptedProxySource* pac = factory.Add(kPac);
  pac->perHost["*"] = {{"pac:1", Type::PROXY_HTTP}};
  Build(true, true, "http=manual:2");
  // Slots are asked in order, and a pending answer ends the walk at once, so the script in slot 1
  // is not asked yet. Going on would let a later slot decide before an earlier one has had its
  // say.
  wpad->answer = NEXT_PENDING;
  EXPECT_EQ(Ask("h1"), "pending");
  EXPECT_EQ(pac->AskedCount(), 0u);
  // A slot that answers none is marked done and the walk goes on. The script's proxy becomes
  // current, and the manual one is still added behind it as a fallback.
  wpad->answer = NEXT_NONE;
  EXPECT_EQ(Ask("h1"), "pac:1");
  EXPECT_EQ(List("h1"), (std::vector<CCmString>{"pac", "manual"}));
  EXPECT_EQ(manager->GetSourceState(0), CCmHttpProxyManager::SOURCE_DONE);
  EXPECT_EQ(Ask("h2"), "pac:1");
  // Both questions were for h1, one pending and one none. For h2 the finished slot is skipped.
  EXPECT_EQ(wpad->AskedCount(), 2u);  // never asked again
}

TEST_F(ProxyManagerTest, FailureNoticeRestartsTheSlot) {
  cmtest::ScriptedProxySource* pac = factory.Add(kPac);
  pac->perHost["*"] = {{"pac:1", Type::PROXY_HTTP}};
  Build(false, true, "");
  EXPECT_EQ(Ask("cached"), "pac:1");
  // The notice just marks the slot for restart; the source is started again later, by the first
  // question that is not answered from the cache.
  pac->Notify(20019, 0);
  EXPECT_EQ(manager->GetSourceState(1), CCmHttpProxyManager::SOURCE_RESTART);
  EXPECT_EQ(Ask("cached"), "pac:1");  // a hit does not restart it
  EXPECT_EQ(pac->StartCount(), 1u);
  // This uncached host triggers the restart. The answer is pending because the source has only
  // just been started, though the slot already reads as ready again.
  EXPECT_EQ(Ask("new"), "pending");
  EXPECT_EQ(pac->started, (std::vector<CCmString>{kPac, kPac}));
  EXPECT_EQ(manager->GetSourceState(1), CCmHttpProxyManager::SOURCE_READY);
  pac->Notify(20020, 0);
  // Now the restart itself fails. The slot goes to done instead of staying in restart, so later
  // questions do not try the start again.
  pac->startResult = CM_ERROR_FAILURE;
  EXPECT_EQ(Ask("new"), "none");
  EXPECT_EQ(manager->GetSourceState(1), CCmHttpProxyManager::SOURCE_DONE);
  EXPECT_TRUE(capture.contains("GetProxyInfo, StartUp() failed! proxy = http://cfg/proxy.pac j =1 rv=10001"));
  // Any other reason changes nothing.
  cmtest::ScriptedProxySource other;
  // This source sits in none of the manager's slots, so there is no slot for its notices to
  // restart.
  other.manager = manager.get();
  other.AddReference();
  other.Notify(20019, 0);
  other.Notify(0, 1);
}

// With the browser type unknown the settings cannot be read, and InitGetterArray(1) reports it.
// Passing 0 does not read the settings again: it rewinds the cached lists and succeeds. Once the
// type is known, passing 1 on the same manager reads the settings and fills the slots.
TEST_F(ProxyManagerTest, FailedSettingsReadThenReloads) {
  CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_ASK);
  CCmHttpProxySettingWin32::SetBrowserTypeSourceForTesting(nullptr, true);
  manager = CCmHttpProxyManager::MakeForTesting({});
  ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "AutoConfigURL", kPac), 0);
  // No relay answers the browser type here: the read fails.
  EXPECT_EQ(manager->InitGetterArray(1), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("InitGetterArray, GetProxySetting() failed!"));
  EXPECT_EQ(CCmHttpProxyManager::GetBrowerType(), ICmHttpProxySetting::BROWSE_ASK);
  capture.clear();
  EXPECT_EQ(manager->InitGetterArray(0), 0);
  EXPECT_TRUE(capture.contains("CCmHttpProxyManager::Rewind()"));
  EXPECT_FALSE(capture.contains("GetProxySetting"));
  CCmHttpProxySettingWin32::SetBrowserTypeSourceForTesting(nullptr);
  factory.Add(kPac);
  CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
  EXPECT_EQ(manager->InitGetterArray(1), 0);
  EXPECT_EQ(manager->GetSourceState(1), CCmHttpProxyManager::SOURCE_READY);
}

TEST_F(ProxyManagerTest, ManualSourceAndBypassThroughTheManager) {
  Build(false, false, "127.0.0.1:3128", "*.local;10.0.0.0/8");
  // The manual text had no scheme, so it is kept under "http=".
  EXPECT_EQ(manager->GetSourceAddress(2), "http=127.0.0.1:3128");
  EXPECT_EQ(Ask("example.org"), "127.0.0.1:3128");
  // The host matches the "*.local" rule, so the answer is a direct record, which shows as host
  // "DIRECT" and port 0.
  EXPECT_EQ(Ask("a.local"), "DIRECT:0");
  CCmHttpProxyInfo* pi = nullptr;
  ASSERT_EQ(manager->GetProxyInfo("example.org", 80, pi), NEXT_OK);
  EXPECT_EQ(pi->IsNamedByScript(), 0);  // the settings named it
  pi->ReleaseReference();
  // A script naming the same proxy for the host does not take that away;
  // a proxy only a script names is marked.
  CCmHttpProxyInfo* again = nullptr;
  // The last argument says that a script named the proxy. Here the record for this host already
  // came from the settings, and that origin wins.
  ASSERT_EQ(manager->CreateProxyInfo("example.org", "127.0.0.1:3128", Type::PROXY_HTTP, again, 1), 1);
  EXPECT_EQ(again->IsNamedByScript(), 0);
  again->ReleaseReference();
  CCmHttpProxyInfo* scripted = nullptr;
  ASSERT_EQ(manager->CreateProxyInfo("example.org", "evil.example:80", Type::PROXY_HTTP, scripted, 1), 1);
  EXPECT_EQ(scripted->IsNamedByScript(), 1);
  scripted->ReleaseReference();
  CCmString script = "kept";
  EXPECT_EQ(manager->GetSource(2)->GetProxyScript(script), NEXT_OK);
}

TEST_F(ProxyManagerTest, ProgressRecords) {
  Build(false, false, "");
  // The values are never read; the two addresses serve as distinct owners of progress records.
  int h = 0, g = 0;
  manager->UpdateProxyProgressStatus("A", CCmHttpProxyManager::PROCESS_CONNECTING, &h);
  manager->UpdateProxyProgressStatus("B", CCmHttpProxyManager::PROCESS_CONNECTED, &h);
  manager->UpdateProxyProgressStatus("A", CCmHttpProxyManager::PROCESS_PASSED, &g);
  // The lookup goes by proxy name, not by owner: g asks and gets the state recorded by h, since
  // that record for A was made first.
  EXPECT_EQ(manager->GetProxyProgress("A", &g), CCmHttpProxyManager::PROCESS_CONNECTING);  // the older record
  manager->UpdateProxyProgress("A", ICmHttpProxyProgress::PROCESS_AUTHENTICATING, &h);     // one record updated
  EXPECT_EQ(manager->GetProxyProgress("A", nullptr), CCmHttpProxyManager::PROCESS_AUTHENTICATING);
  // Drops both records of h, for A and for B. What remains for A is g's PASSED, and h can see it
  // although it belongs to g; B has no record left.
  manager->RemoveProxyAccess(&h);
  EXPECT_EQ(manager->GetProxyProgress("A", &h), CCmHttpProxyManager::PROCESS_PASSED);
  EXPECT_EQ(manager->GetProxyProgress("B", &h), CCmHttpProxyManager::PROCESS_NONE);
  EXPECT_TRUE(capture.contains(", has no find Active Proxy"));
}

// An observer is tied to the thread that added it. A notice raised on that thread calls it
// directly with the reason; for another thread an event is posted, which arrives later and carries
// no data.
TEST_F(ProxyManagerTest, ObserversOnTheNotifyingThreadAndOnAnother) {
  cmtest::ScriptedProxySource* pac = factory.Add(kPac);
  Build(false, true, "");
  Observer here, there, leaver;
  EXPECT_EQ(manager->AddObserver(nullptr), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(manager->RemoveObserver(nullptr), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(manager->RemoveObserver(&here), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(manager->AddObserver(&here), 0);
  EXPECT_EQ(manager->AddObserver(&here), CM_ERROR_FOUND);
  uint32_t netThread = 0;
  // Adding from inside OnNet registers both observers for the network thread and also yields that
  // thread's id for the check below.
  ASSERT_EQ(OnNet([&] {
              netThread = CCmThreadManager::GetThreadSelfId();
              EXPECT_EQ(manager->AddObserver(&there), 0);
              return manager->AddObserver(&leaver);
            }),
            0);
  // Hold the network thread so that the leaver can leave before its event.
  std::atomic<bool> release{false};
  // The event spins on a local of this test, so the function must not return before release is
  // set. A fatal assertion between here and that line would leave the network thread reading a
  // dead variable.
  CCmThreadManager::Instance()->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)->PostEvent(new cmtest::FnEvent([&] {
    while (!release.load()) std::this_thread::yield();
    return CM_OK;
  }));
  // Calls here before returning and queues events for there and leaver behind the blocking one.
  // Removing leaver while its event is still queued must be enough to keep it from being called.
  pac->Notify(20019, 0);
  EXPECT_EQ(manager->RemoveObserver(&leaver), 0);
  release = true;
  // Runs behind the events queued earlier, so once it returns the blocking event is over and the
  // notices have had their turn.
  ASSERT_EQ(OnNet([] { return CM_OK; }), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return there.Count() == 1; }));
  EXPECT_EQ(here.reasons, std::vector<long>{20019});
  EXPECT_EQ(here.topics, std::vector<std::string>{"HttpProxyManager"});
  EXPECT_EQ(there.reasons, std::vector<long>{-1});  // null data on its own thread
  EXPECT_EQ(there.threads, std::vector<uint32_t>{netThread});
  EXPECT_EQ(leaver.Count(), 0u);
  // One-shot: a second notice reaches nobody.
  pac->Notify(0, 1);
  // Flushes the network queue again; without it, an unwanted second call could still be waiting
  // when the counts are compared.
  ASSERT_EQ(OnNet([] { return CM_OK; }), 0);
  EXPECT_EQ(here.Count(), 1u);
  EXPECT_EQ(there.Count(), 1u);
}

TEST_F(ProxyManagerTest, NoticeWithoutDataTellsEveryObserver) {
  Build(false, false, "");
  Observer a, b;
  ASSERT_EQ(manager->AddObserver(&a), 0);
  ASSERT_EQ(manager->AddObserver(&b), 0);
  // Called directly with null data, so even observers on the calling thread record -1. Being told
  // also removes them, which is why both later calls no longer find an observer.
  manager->OnObserve("HttpProxyInfoGetterFile", nullptr);
  EXPECT_EQ(a.reasons, std::vector<long>{-1});
  EXPECT_EQ(b.reasons, std::vector<long>{-1});
  EXPECT_EQ(manager->RemoveObserver(&b), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(manager->OnObserverEvent(&a), CM_ERROR_NOT_FOUND);
}

// A credential source that answers from a script and records the requests.
struct ScriptedCredentials : ICmHttpAuthInfoGetter {
  GETTER_RESULT GetAuthInfoBlocked(const CCmString& show, int type, CCmString& user, CCmString& pw,
                                   ICmObserver*) override {
    shows.push_back(show);
    types.push_back(type);
    // The parameter hides the member of the same name, hence this->.
    user = this->user;
    pw = password;
    return result;
  }
  void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
  void SaveAuthInfo() override {}
  void ClearCurrentAuthInfo() override { ++cleared; }
  std::vector<CCmString> shows;
  std::vector<int> types;
  CCmString user = "u", password = "secret-pw";
  GETTER_RESULT result = GETTER_SUCCESS;
  int cleared = 0;
};
// The source functions below are lambdas without captures, so they reach the fixture's objects
// through these globals. SetUp has to point them at the current fixture before a manager can ask
// for a source.
ScriptedCredentials* g_relay;
ScriptedCredentials* g_saved;
ScriptedCredentials* g_upper;
ScriptedCredentials* g_dialog;

// Gives a manager four scripted credential sources that record what they were asked, plus one HTTP
// proxy record to ask for. All four answer successfully with the name "u" unless a test changes
// that, so which of them was consulted shows in their shows lists.
class ProxyCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_relay = &relay;
    g_saved = &saved;
    g_upper = &upper;
    g_dialog = &dialog;
    CCmHttpProxyManager::CredentialSources sources;
    sources.pfnRelay = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_relay); };
    sources.pfnSaved = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_saved); };
    sources.pfnUpperLayer = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_upper); };
    sources.pfnDialog = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_dialog); };
    manager = CCmHttpProxyManager::MakeForTesting(sources);
    proxy = new CCmHttpProxyInfo;
    // This is the fixture's own reference, given back in TearDown; it keeps the record alive
    // through the test whatever the manager does with its own.
    proxy->AddReference();
    proxy->Init("proxy.example", 3128, Type::PROXY_HTTP);
  }
  void TearDown() override { proxy->ReleaseReference(); }
  ScriptedCredentials relay, saved, upper, dialog;
  CCmHttpProxyInfo* proxy = nullptr;
  dvologger::testing::Capture capture;
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager;
};

// The scheme is the first word and is compared without case; Digest is asked for as type 0, like
// Basic, and NTLM as type 1. The source is shown "host:port", a line break and the realm. The last
// realm wins, so "a" then "last" gives "last"; an unquoted realm ends at a blank, and an unclosed
// quote runs to the end. Result 4 means that no source was asked, so the -9 in those rows is never
// compared.
TEST_F(ProxyCredentialsTest, SchemeAndRealmTable) {
  struct Case {
    const char* challenge;
    int result;
    int type;
    const char* show;
  } cases[] = {
      {"Basic realm=\"two words\"", 1, 0, "proxy.example:3128\ntwo words"},
      {"basic realm=plain rest", 1, 0, "proxy.example:3128\nplain"},
      {"Digest realm=\"a\", REALM=\"last\"", 1, 0, "proxy.example:3128\nlast"},
      {"ntlm", 1, 1, "proxy.example:3128\n"},
      {"Basic", 1, 0, "proxy.example:3128\n"},
      {"Basic realm=\"unclosed", 1, 0, "proxy.example:3128\nunclosed"},
      {"Basic realm=", 1, 0, "proxy.example:3128\n"},
      {"Basic\trealm=\"tab\"", 1, 0, "proxy.example:3128\ntab"},
      {"Negotiate abc", 4, -9, nullptr},
      {"BasicX realm=x", 4, -9, nullptr},  // another scheme, not Basic
      {"Basic;realm=x", 4, -9, nullptr},   // no scheme word at all
      {" Basic realm=x", 4, -9, nullptr},  // a leading blank gives an empty scheme
      {"", 4, -9, nullptr},
  };
  for (const Case& c : cases) {
    upper.shows.clear();
    upper.types.clear();
    // With 0 as the last argument the stored sources are left out, so upper is the one asked
    // although relay and saved would answer too.
    EXPECT_EQ(manager->GetAuthInfoFromDialog(c.challenge, proxy, nullptr, 0), c.result) << c.challenge;
    if (c.show) {
      ASSERT_EQ(upper.shows.size(), 1u) << c.challenge;
      EXPECT_EQ(upper.shows[0], c.show);
      EXPECT_EQ(upper.types[0], c.type);
    } else {
      EXPECT_TRUE(upper.shows.empty()) << c.challenge;
    }
  }
  EXPECT_EQ(proxy->GetUserName(), "u");
  EXPECT_EQ(proxy->GetPasswd(), "secret-pw");
  EXPECT_EQ(manager->GetAuthInfoFromDialog("Basic", nullptr, nullptr, 0), 4);
  // The password was handed over in several rows above, and no captured log line may contain it.
  for (const auto& line : capture.texts()) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
}

// With 1 as the last argument the relay is asked first, then the saved store, then the active
// source. A successful answer with an empty name counts as no answer. Stored sources are shown the
// bare "host:port", without the realm part.
TEST_F(ProxyCredentialsTest, StoredSourcesFirstOnlyWithAName) {
  relay.user = "";
  saved.user = "saved-user";
  EXPECT_EQ(manager->GetAuthInfoFromDialog("Basic realm=r", proxy, nullptr, 1), 1);
  EXPECT_EQ(relay.shows, std::vector<CCmString>{"proxy.example:3128"});
  EXPECT_EQ(saved.shows, std::vector<CCmString>{"proxy.example:3128"});
  EXPECT_TRUE(upper.shows.empty());
  EXPECT_EQ(proxy->GetUserName(), "saved-user");
  saved.user = "";
  // Both stored names are now empty, so this call falls through to upper, its first question.
  EXPECT_EQ(manager->GetAuthInfoFromDialog("NTLM", proxy, nullptr, 1), 1);
  EXPECT_EQ(saved.shows.back(), "proxy.example:3128");
  EXPECT_EQ(upper.shows.size(), 1u);
  relay.user = "relay-user";
  EXPECT_EQ(manager->GetAuthInfoFromDialog("Basic", proxy, nullptr, 1), 1);
  EXPECT_EQ(proxy->GetUserName(), "relay-user");
  // Still one: the relay had a name again and the search ended there.
  EXPECT_EQ(upper.shows.size(), 1u);
}

// Stored proxy credentials (the relay's, the saved store's) answer only a
// proxy that no script alone named; a server's 401 and a script's proxy
// go to the active source, which is shown who asks.
TEST_F(ProxyCredentialsTest, StoredProxyCredentialsOnlyForNamedProxies) {
  CCmHttpProxyInfo* server = nullptr;
  ASSERT_EQ(manager->CreateWwwAuthenticateInfo("origin.example:80", server), 0);
  CCmHttpProxyInfo* scripted = new CCmHttpProxyInfo;
  scripted->AddReference();
  scripted->Init("evil.example", 8080, Type::PROXY_HTTP);
  // This mark alone sets the record apart from the fixture's proxy; type and form of address are
  // the same.
  scripted->SetNamedByScript(1);
  struct Case {
    const char* name;
    CCmHttpProxyInfo* record;
    const char* challenge;
    bool storedAsked;
    const char* user;
  } cases[] = {
      {"settings proxy", proxy, "Basic realm=r", true, "relay-user"},
      {"settings proxy ntlm", proxy, "NTLM", true, "relay-user"},
      {"server basic", server, "Basic realm=r", false, "prompt-user"},
      {"server digest", server, "Digest realm=r, nonce=n", false, "prompt-user"},
      {"server ntlm", server, "NTLM", false, "prompt-user"},
      {"script proxy", scripted, "Basic realm=r", false, "prompt-user"},
  };
  relay.user = "relay-user";
  saved.user = "saved-user";
  upper.user = "prompt-user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.shows.clear();
    saved.shows.clear();
    upper.shows.clear();
    // The records are reused between rows, so a name left from an earlier row could satisfy the
    // check at the end.
    c.record->SetUserName("");
    EXPECT_EQ(manager->GetAuthInfoFromDialog(c.challenge, c.record, nullptr, 1), 1);
    EXPECT_EQ(!relay.shows.empty(), c.storedAsked);
    // Empty in all rows: either the relay has already answered, or the stored sources are skipped
    // altogether.
    EXPECT_TRUE(saved.shows.empty());
    EXPECT_EQ(upper.shows.size(), c.storedAsked ? 0u : 1u);
    EXPECT_EQ(c.record->GetUserName(), c.user);
  }
  // Without the relay's answer the saved store is asked, for a named proxy
  // only.
  relay.user = "";
  for (CCmHttpProxyInfo* record : {proxy, server, scripted}) {
    saved.shows.clear();
    record->SetUserName("");
    EXPECT_EQ(manager->GetAuthInfoFromDialog("Basic realm=r", record, nullptr, 1), 1);
    EXPECT_EQ(saved.shows.size(), record == proxy ? 1u : 0u);
    EXPECT_EQ(record->GetUserName(), record == proxy ? "saved-user" : "prompt-user");
  }
  server->ReleaseReference();
  scripted->ReleaseReference();
}

TEST_F(ProxyCredentialsTest, LogonCredentialsOnlyForHostsTheBypassRulesName) {
  // This fixture has no registry tree of its own, so the test brings one, and it sets and restores
  // the browser type itself.
  cmtest::RegistryRoot root;
  CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
  ASSERT_EQ(Reg::SetDword(Hive::kCurrentUser, kSettings, "ProxyEnable", 1), 0);
  ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyServer", "127.0.0.1:3128"), 0);
  ASSERT_EQ(Reg::SetString(Hive::kCurrentUser, kSettings, "ProxyOverride", "*.corp.example;10.*"), 0);
  EXPECT_EQ(manager->MayUseLogonCredentials("intranet.corp.example", 80), 0);  // no settings read yet
  ASSERT_EQ(manager->InitGetterArray(1), 0);
  EXPECT_EQ(manager->MayUseLogonCredentials("intranet.corp.example", 80), 1);
  EXPECT_EQ(manager->MayUseLogonCredentials("10.1.2.3", 443), 1);
  EXPECT_EQ(manager->MayUseLogonCredentials("www.example.org", 80), 0);
  EXPECT_EQ(manager->MayUseLogonCredentials("corp.example.evil.org", 80), 0);
  CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_ASK);
}

TEST_F(ProxyCredentialsTest, ActiveSourceChosenOnceAndDialogFlag) {
  EXPECT_EQ(manager->GetHttpAuthInfoGetter(), nullptr);
  upper.result = ICmHttpAuthInfoGetter::GETTER_PENDING;
  // Pending comes back as 5 and raises the dialog flag, which stays up until it is cleared. The
  // cancelled answer below comes back as 2 and leaves the flag down.
  EXPECT_EQ(manager->GetAuthInfoFromDialog("Basic", proxy, nullptr, 0), 5);
  EXPECT_EQ(manager->IsAuthDialogPopup(), 1);
  manager->ClearAuthDialogFlag();
  EXPECT_EQ(manager->IsAuthDialogPopup(), 0);
  // Comes too late to change anything: the first request has already settled on upper, and the
  // manager keeps that choice. The next test makes the same call before any request and gets the
  // dialog.
  manager->SetGetAuthFromUpper(0);
  upper.result = ICmHttpAuthInfoGetter::GETTER_CANCELLED;
  EXPECT_EQ(manager->GetAuthInfoFromDialog("Basic", proxy, nullptr, 0), 2);
  EXPECT_EQ(manager->IsAuthDialogPopup(), 0);
  EXPECT_TRUE(dialog.shows.empty());
  EXPECT_EQ(manager->GetHttpAuthInfoGetter(), &upper);
  manager->ClearActiveAuthInfo();
  EXPECT_EQ(upper.cleared, 1);
}

TEST_F(ProxyCredentialsTest, DialogChosenWhenTheHostDoesNotAnswerAndNoneAvailable) {
  manager->SetGetAuthFromUpper(0);
  EXPECT_EQ(manager->GetAuthInfoFromDialog("Basic", proxy, nullptr, 0), 1);
  EXPECT_EQ(dialog.shows.size(), 1u);
  // With no sources at all the result is 4, the same as for an unusable challenge; the log line
  // tells the two apart.
  auto bare = CCmHttpProxyManager::MakeForTesting({});
  EXPECT_EQ(bare->GetAuthInfoFromDialog("Basic", proxy, nullptr, 1), 4);
  EXPECT_TRUE(capture.contains("GetAuthInfoFromDialog, can't init dialog."));
}

// Equal server texts share one record, and each successful call hands out a reference of its own,
// so a and b are released separately although they are the same object. The text is compared with
// case, which gives "SRV:8080" its own record.
TEST_F(ProxyCredentialsTest, ServerRecordsAreSharedPerServer) {
  CCmHttpProxyInfo* a = nullptr;
  CCmHttpProxyInfo* b = nullptr;
  CCmHttpProxyInfo* c = nullptr;
  ASSERT_EQ(manager->CreateWwwAuthenticateInfo("srv:8080", a), 0);
  ASSERT_EQ(manager->CreateWwwAuthenticateInfo("srv:8080", b), 0);
  ASSERT_EQ(manager->CreateWwwAuthenticateInfo("SRV:8080", c), 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->GetProxyType(), Type::PROXY_WWW_AUTH);
  // A non-null start value that is never dereferenced: it shows that a failed call sets the out
  // pointer to null itself.
  CCmHttpProxyInfo* d = reinterpret_cast<CCmHttpProxyInfo*>(1);
  EXPECT_NE(manager->CreateWwwAuthenticateInfo(":80", d), 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_TRUE(capture.contains("CreateWwwAuthenticateInfo, Init() failed!"));
  a->ReleaseReference();
  b->ReleaseReference();
  c->ReleaseReference();
}

}  // namespace http_proxy_manager_test
}  // namespace
