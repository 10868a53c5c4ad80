// The auto-configuration file sources: downloads from http_peer (404,
// refusals, 401, silence) and from files, the retry bound, INS files, PAC
// evaluation per destination, and end to end through the proxy manager
// from an "AutoConfigURL" in a registry tree of the test's own.
#include "commkit/http/cm_http_proxy_getter_file.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_clock.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/testing/micros_clock.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_js_engine.h"
#include "commkit/http/cm_http_pac_resolver.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/testing/held_resolver.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "platform/no_destructor.h"
#include "platform/testing/fake_clock.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/window.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/wait/wait.h"

namespace {
namespace http_proxy_getter_file_test {

namespace fs = std::filesystem;
using cmtest::OnNet;
using Base = CCmHttpProxyInfoGetterFileBase;
using cmtest::HeldResolver;
using NR = ICmHttpProxyInfoGetter::NextReturn;

const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kPac[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == \"bad.example\") throw \"no\";\n"
    "  if (host == \"direct.example\") return \"PROXY p1:8080; DIRECT\";\n"
    "  if (url.substring(0, 8) == \"https://\") return \"PROXY secure:8443\";\n"
    "  if (url.substring(0, 7) == \"http://\") return \"PROXY p1:8080\";\n"
    "  return \"PROXY wrong:1\";\n"
    "}\n";

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Records the sources' notices (on the network thread).
struct Recorder : ICmObserver {
  struct Seen {
    std::string topic;
    CCmHttpProxyGetterNotice notice;
  };
  void OnObserve(const char* topic, void* data) override {
    std::lock_guard<std::mutex> lock(mu);
    Seen s{topic ? topic : "", {}};
    if (data) s.notice = *static_cast<CCmHttpProxyGetterNotice*>(data);
    seen.push_back(s);
  }
  std::vector<Seen> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  size_t Count() { return Get().size(); }
  std::mutex mu;
  std::vector<Seen> seen;
};

// A credential source that cancels every request, or whose dialog is up.
struct Credentials : ICmHttpAuthInfoGetter {
  GETTER_RESULT GetAuthInfoBlocked(const CCmString&, int, CCmString&, CCmString&, ICmObserver*) override {
    ++asked;
    return GETTER_CANCELLED;
  }
  void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
  int DialogPopup() override { return dialogUp; }
  void SaveAuthInfo() override { ++saved; }
  std::atomic<int> asked{0};
  std::atomic<int> saved{0};
  int dialogUp = 0;
};
Credentials* g_credentials = nullptr;

// A progress sink with only a credential source: what a source without a
// manager of its own consults.
struct DialogProgress : ICmHttpProxyProgress {
  void UpdateProxyProgress(const CCmString&, PROCESS_STATUS, void*) override {}
  void RemoveProxyAccess(void*) override {}
  ICmHttpAuthInfoGetter* GetHttpAuthInfoGetter() override { return g_credentials; }
};

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    g_credentials = &credentials;
    CCmHttpProxyManager::CredentialSources sources;
    sources.pfnUpperLayer = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_credentials); };
    manager = CCmHttpProxyManager::MakeForTesting(sources);
    CmSetHttpProxyProgress(manager.get());
    dir = root.path() / "files";
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (HasFailure()) {
      const auto lines = capture.texts();
      for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
    }
    Drop();
    CmSetHttpProxyProgress(nullptr);
    manager.reset();
    CmSetPacEngineLimits(CmPacEngineLimits{});
    g_credentials = nullptr;
  }
  // Makes a source (on the network thread) and starts it on url.
  long Start(const std::string& url, bool ins = false, bool ownManager = true,
             const platform::Clock& clock = platform::Clock::real()) {
    long rv = -1;
    OnNet([&] {
      CCmHttpProxyManager* m = ownManager ? manager.get() : nullptr;
      source = ins ? static_cast<Base*>(new CCmHttpProxyInfoGetterInsFile(&recorder, m))
                   : static_cast<Base*>(new CCmHttpProxyInfoGetterPacFile(&recorder, m, clock));
      source->AddReference();
      rv = source->StartUp(url);
      return CM_OK;
    });
    return rv;
  }
  void Drop() {
    if (!source) return;
    OnNet([&] {
      source->ReleaseReference();
      return CM_OK;
    });
    source = nullptr;
  }
  std::string File(const std::string& name, const std::string& text) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return "file://" + p.string();
  }
  std::string Url(const httppeer::HttpPeer& peer, const char* path) {
    return "http://127.0.0.1:" + std::to_string(peer.Port()) + path;
  }
  // The settings name `url` as the configured script, whose source
  // `factory` makes; the manager reads them.
  void ReadScriptSettings(const std::string& url, CmHttpScriptSourceFactory factory) {
    ASSERT_EQ(cmtest::RegistryRoot::SetString(platform::registry::Hive::kCurrentUser, kSettings, "AutoConfigURL",
                                              url),
              0);
    CmSetHttpScriptSourceFactory(factory);
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
    long init = -1;
    OnNet([&] {
      init = manager->InitGetterArray(1);
      return CM_OK;
    });
    ASSERT_EQ(init, 0);
  }
  // The same, once the script is downloaded.
  void ConfigureScript(const std::string& url, CmHttpScriptSourceFactory factory) {
    ASSERT_NO_FATAL_FAILURE(ReadScriptSettings(url, factory));
    ASSERT_TRUE(testkit::wait_until([&] {
      auto* script = static_cast<Base*>(manager->GetSource(1));
      return script && script->GetState() == Base::STATE_DOWNLOADED;
    }));
  }
  bool WaitNotices(size_t n) {
    return testkit::wait_until([&] { return recorder.Count() >= n; });
  }
  bool WaitState(int state) {
    return testkit::wait_until([&] { return source->GetState() == state; });
  }
  // The candidates the source files for a destination, as host names.
  std::vector<CCmString> Ask(const CCmString& host, unsigned short port, NR* answer = nullptr, int* reset = nullptr) {
    const int r = source->Reset(host, port);
    if (reset) *reset = r;
    CCmHttpProxyInfo* pi = nullptr;
    const NR a = source->GetNextProxyInfo(host, port, pi);
    if (pi) pi->ReleaseReference();
    if (answer) *answer = a;
    std::vector<CCmString> names;
    uint32_t cursor = 0;
    manager->GetCacheEntry(host, names, cursor);
    return names;
  }

  cmtest::RegistryRoot root;
  fs::path dir;
  dvologger::testing::Capture capture;
  Credentials credentials;
  Recorder recorder;
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager;
  Base* source = nullptr;
};

TEST_F(FileSourceTest, NotFoundEndsAtOnceWithOneFailure) {
  httppeer::HttpPeer peer;
  peer.Push("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  ASSERT_EQ(Start(Url(peer, "/proxy.pac")), 0);
  ASSERT_TRUE(WaitNotices(1));
  EXPECT_EQ(source->GetState(), Base::STATE_FAILED);
  const auto seen = recorder.Get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].topic, "HttpProxyInfoGetterFile");
  EXPECT_EQ(seen[0].notice.m_pSource, static_cast<ICmHttpProxyInfoGetter*>(source));
  EXPECT_EQ(seen[0].notice.m_Reason, CM_ERROR_FAILURE);
  EXPECT_EQ(seen[0].notice.m_bSuccess, 0);
  EXPECT_EQ(peer.Requests(), 1);
  EXPECT_EQ(peer.Connections(), 1);
  // A failed source answers nothing.
  CCmString script;
  EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_NONE);
  NR answer;
  Ask("h.example", 80, &answer);
  EXPECT_EQ(answer, ICmHttpProxyInfoGetter::NEXT_NONE);
}

TEST_F(FileSourceTest, EmptyBodyEndsAtOnce) {
  httppeer::HttpPeer peer;
  peer.Push(Ok(""));
  ASSERT_EQ(Start(Url(peer, "/proxy.pac")), 0);
  ASSERT_TRUE(WaitNotices(1));
  EXPECT_EQ(source->GetState(), Base::STATE_FAILED);
  EXPECT_EQ(recorder.Get()[0].notice.m_Reason, CM_ERROR_FAILURE);
  EXPECT_EQ(peer.Connections(), 1);
}

// Four attempts over the source's life: three refusals are survived, a
// fourth is not, and nothing tries a fifth time.
TEST_F(FileSourceTest, RefusedAttemptsAreRetriedThreeTimes) {
  for (int refusals : {3, 4}) {
    SCOPED_TRACE(refusals);
    recorder.seen.clear();
    httppeer::HttpPeer peer;
    peer.RefuseNext(refusals);
    peer.Push(Ok(kPac));
    ASSERT_EQ(Start(Url(peer, "/proxy.pac")), 0);
    ASSERT_TRUE(WaitNotices(1));
    const auto seen = recorder.Get();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(peer.Refused(), std::min(refusals, 4));
    if (refusals == 3) {
      EXPECT_EQ(seen[0].notice.m_bSuccess, 1);
      EXPECT_EQ(source->GetState(), Base::STATE_DOWNLOADED);
      EXPECT_EQ(peer.Requests(), 1);
      CCmString script;
      EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_OK);
      EXPECT_EQ(script, kPac);
      // Done: StartUp downloads nothing more.
      long again = -1;
      OnNet([&] {
        again = source->StartUp(Url(peer, "/proxy.pac"));
        return CM_OK;
      });
      EXPECT_EQ(again, 0);
      EXPECT_TRUE(capture.contains("CCmHttpProxyInfoGetterFileBase::StartUp already has been downloaded"));
      EXPECT_EQ(peer.Connections(), 1);
    } else {
      EXPECT_EQ(seen[0].notice.m_bSuccess, 0);
      EXPECT_NE(seen[0].notice.m_Reason, 0);
      EXPECT_EQ(source->GetState(), Base::STATE_FAILED);
      EXPECT_EQ(source->GetRetryCount(), 4);
      EXPECT_EQ(peer.Connections(), 0);
    }
    Drop();
  }
}

TEST_F(FileSourceTest, CancelledAuthenticationEndsWithoutRetry) {
  httppeer::HttpPeer peer;
  peer.Push("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"pac\"\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(Start(Url(peer, "/proxy.pac")), 0);
  ASSERT_TRUE(WaitNotices(1));
  EXPECT_EQ(source->GetState(), Base::STATE_AUTH_FAILED);
  EXPECT_EQ(recorder.Get()[0].notice.m_Reason, CM_ERROR_HTTP_AUTH_CANCELLED);
  EXPECT_EQ(credentials.asked.load(), 1);
  EXPECT_EQ(peer.Requests(), 1);
  EXPECT_EQ(source->GetRetryCount(), 1);
}

TEST_F(FileSourceTest, StartUpRefusesBadAddresses) {
  struct Case {
    std::string url;
    long rv;
  } cases[] = {
      {"", CM_ERROR_INVALID_ARG},
      {"::not a url", CM_ERROR_FAILURE},
      {"file://" + (dir / "missing.pac").string(), CM_ERROR_FAILURE},
      {"file://" + dir.string(), CM_ERROR_FAILURE},  // a folder, not a file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Start(c.url), c.rv) << c.url;
    EXPECT_EQ(source->GetState(), Base::STATE_NONE) << c.url;
    Drop();
  }
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(FileSourceTest, FileIsReadWithoutTimerOrStatus) {
  // A file that is no HTTP response at all is still the script.
  ASSERT_EQ(Start(File("p.pac", kPac)), 0);
  ASSERT_TRUE(WaitNotices(1));
  EXPECT_EQ(recorder.Get()[0].notice.m_bSuccess, 1);
  EXPECT_EQ(source->GetState(), Base::STATE_DOWNLOADED);
  EXPECT_FALSE(capture.contains("CCmHttpProxyInfoGetterFileBase::OnReceive, len="));
  EXPECT_EQ(source->GetRetryCount(), 0);
  CCmString script;
  EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(script, kPac);
}

TEST_F(FileSourceTest, ScriptAnswersPerDestination) {
  ASSERT_EQ(Start(File("p.pac", kPac)), 0);
  ASSERT_TRUE(WaitNotices(1));
  using V = std::vector<CCmString>;
  EXPECT_EQ(Ask("plain.example", 80), (V{"p1", "DIRECT"}));
  EXPECT_EQ(Ask("secure.example", 443), (V{"secure", "DIRECT"}));
  EXPECT_EQ(Ask("other.example", 8443), (V{"p1", "DIRECT"}));  // only 443 is https
  // "DIRECT" twice in the text, once in the cache.
  EXPECT_EQ(Ask("direct.example", 80), (V{"p1", "DIRECT"}));
  EXPECT_TRUE(capture.contains("Reset after add direct, proxy list = PROXY p1:8080; DIRECT;DIRECT"));
  // A script that fails for one destination answers nothing for it alone.
  NR answer;
  int reset = -1;
  EXPECT_TRUE(Ask("bad.example", 80, &answer, &reset).empty());
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(answer, ICmHttpProxyInfoGetter::NEXT_NONE);
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfoGetterPacFile::Reset, FindProxyFromURL failed! strUrl=http://bad.example"));
  EXPECT_EQ(Ask("again.example", 80, &answer), (V{"p1", "DIRECT"}));
  EXPECT_EQ(answer, ICmHttpProxyInfoGetter::NEXT_OK);
}

TEST_F(FileSourceTest, BareMyIpAddressAndAlertEvaluate) {
  ASSERT_EQ(Start(File("p.pac",
                       "function FindProxyForURL(url, host) {\n"
                       "  alert(\"asked for \" + host);\n"
                       "  var me = myIpAddress;\n"
                       "  return me.length > 0 ? \"PROXY ip:1\" : \"PROXY none:1\";\n"
                       "}\n")),
            0);
  ASSERT_TRUE(WaitNotices(1));
  int reset = -1;
  EXPECT_EQ(Ask("h.example", 80, nullptr, &reset), (std::vector<CCmString>{"ip", "DIRECT"}));
  EXPECT_EQ(reset, 1);
}

// Bad scripts: each fails within the engine's bounds and answers NEXT_NONE.
TEST_F(FileSourceTest, BadScriptsAnswerNothing) {
  CmPacEngineLimits limits;
  limits.exec_timeout_ms = 100;
  limits.heap_limit_bytes = 4u * 1024u * 1024u;
  CmSetPacEngineLimits(limits);
  const char* scripts[] = {
      "",
      "function FindProxyForURL(url, host) { return \"PROXY a:1\"",
      "throw 1;",
      "function FindProxyForURL(url, host) { for (;;) {} }",
      "function FindProxyForURL(url, host) { var a = []; for (;;) a.push(new Array(1000)); }",
      "function FindProxyForURL(url, host) { return 42; }",
      "function FindProxyForURL(url, host) { return FindProxyForURL(url, host); }",
      "var FindProxyForURL = 3;",
  };
  int i = 0;
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    recorder.seen.clear();
    ASSERT_EQ(Start(File("bad" + std::to_string(i) + ".pac", script)), 0);
    ASSERT_TRUE(WaitNotices(1));
    EXPECT_EQ(source->GetState(), Base::STATE_DOWNLOADED);
    NR answer;
    const std::string host = "h" + std::to_string(i++) + ".example";
    EXPECT_TRUE(Ask(host, 80, &answer).empty());
    EXPECT_EQ(answer, ICmHttpProxyInfoGetter::NEXT_NONE);
    Drop();
  }
}

TEST_F(FileSourceTest, SilentServerTimesOutOnTheClock) {
  static std::optional<cmtest::FakeClock> clock;
  clock.emplace();
  httppeer::HttpPeer peer;  // answers nothing
  ASSERT_EQ(Start(Url(peer, "/proxy.pac")), 0);
  CCmString script;
  EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_PENDING);
  NR answer;
  Ask("h.example", 80, &answer);
  EXPECT_EQ(answer, ICmHttpProxyInfoGetter::NEXT_PENDING);
  // The look-up and the connect run on timers too: the clock moves on in
  // small steps, so that each attempt connects long before its time-out.
  ASSERT_TRUE(testkit::wait_until([&] {
    clock->AdvanceMs(1000);
    OnNet([] { return CM_OK; });  // wakes the reactor to look at its timers
    return recorder.Count() >= 1;
  }));
  EXPECT_EQ(recorder.Get()[0].notice.m_Reason, CM_ERROR_TIMEOUT);
  EXPECT_EQ(source->GetState(), Base::STATE_FAILED);
  EXPECT_EQ(peer.Connections(), 4);
  Drop();
  clock.reset();
}

TEST_F(FileSourceTest, TimeOutWaitsWhileTheCredentialDialogIsUp) {
  static std::optional<cmtest::FakeClock> clock;
  clock.emplace();
  DialogProgress progress;
  CmSetHttpProxyProgress(&progress);
  credentials.dialogUp = 1;
  httppeer::HttpPeer peer;
  ASSERT_EQ(Start(Url(peer, "/proxy.pac"), false, false), 0);
  ASSERT_TRUE(testkit::wait_until([&] {
    clock->AdvanceMs(1000);
    OnNet([] { return CM_OK; });
    return capture.contains("the auth dialog popup, waiting for user action");
  }));
  EXPECT_EQ(source->GetState(), Base::STATE_DOWNLOADING);
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_EQ(peer.Connections(), 1);
  Drop();
  CmSetHttpProxyProgress(manager.get());
  clock.reset();
}

TEST(InsValue, LinesAndCarriageReturns) {
  struct Case {
    const char* text;
    const char* name;
    long rv;
    const char* value;
  } cases[] = {
      {"[A]\r\nAutoConfig=1\r\nAutoConfigJSURL=http://h/p.pac\r\n", "AutoConfigJSURL", 0, "http://h/p.pac"},
      {"AutoConfig=1\nX=2", "AutoConfig", 0, "1"},
      {"AutoConfig=1", "AutoConfig", 0, "1"},  // no line feed at all
      {"AutoConfig=\r\n", "AutoConfig", 0, ""},
      {"AutoConfig=1\r", "AutoConfig", 0, "1\r"},  // a CR only counts before a LF
      {"x AutoConfig=7\n", "AutoConfig", 0, "7"},  // anywhere, not only at a line start
      {"autoconfig=1\n", "AutoConfig", CM_ERROR_NOT_FOUND, ""},
      {"AutoConfigJSURL=u\n", "AutoConfig", CM_ERROR_NOT_FOUND, ""},
      {"", "AutoConfig", CM_ERROR_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    CCmString value;
    EXPECT_EQ(CCmHttpProxyInfoGetterInsFile::GetInsValue(c.text, c.name, value), c.rv) << c.text;
    if (c.rv == 0) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST_F(FileSourceTest, InsFilesThatCannotBeUsed) {
  struct Case {
    const char* ins;
    long reason;
  } cases[] = {
      {"[AutoConfig]\r\nAutoConfig=0\r\nAutoConfigJSURL=http://h/p.pac\r\n", CM_ERROR_INVALID_ARG},
      {"AutoConfig=1", CM_ERROR_NOT_FOUND},
      {"AutoConfigJSURL=http://h/p.pac", CM_ERROR_NOT_FOUND},
      {"", CM_ERROR_NOT_FOUND},
      {"no lines at all and nothing useful", CM_ERROR_NOT_FOUND},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ins);
    recorder.seen.clear();
    ASSERT_EQ(Start(File("f" + std::to_string(i++) + ".ins", c.ins), true), 0);
    ASSERT_TRUE(WaitNotices(1));
    EXPECT_EQ(source->GetState(), Base::STATE_FAILED);
    EXPECT_EQ(recorder.Get()[0].notice.m_Reason, c.reason);
    CCmString script;
    EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_NONE);
    Drop();
  }
}

// The INS file over HTTP names the script, which the inner source fetches
// from the same server; the INS source answers through it.
TEST_F(FileSourceTest, InsFileNamesTheScript) {
  httppeer::HttpPeer peer;
  const std::string ins = "[AutoConfig]\r\nAutoConfig=1\r\nAutoConfigJSURL=" + Url(peer, "/p.pac") + "\r\n";
  peer.Push(Ok(ins));
  httppeer::Reply held;
  held.bytes = Ok(kPac);
  held.hold = true;
  peer.Push(held);
  ASSERT_EQ(Start(Url(peer, "/proxy.ins"), true), 0);
  ASSERT_TRUE(peer.WaitRequests(2));
  // The script is still on its way.
  CCmString script;
  EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_PENDING);
  NR answer;
  Ask("h.example", 80, &answer);
  EXPECT_EQ(answer, ICmHttpProxyInfoGetter::NEXT_PENDING);
  EXPECT_EQ(source->GetState(), Base::STATE_DOWNLOADED);
  peer.ReleaseHeld();
  ASSERT_TRUE(WaitNotices(1));
  const auto seen = recorder.Get();
  EXPECT_EQ(seen[0].notice.m_pSource, static_cast<ICmHttpProxyInfoGetter*>(source));
  EXPECT_EQ(seen[0].notice.m_bSuccess, 1);
  EXPECT_NE(peer.Received(1).find("GET /p.pac "), std::string::npos);
  EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(script, kPac);
  EXPECT_EQ(Ask("h.example", 80, &answer), (std::vector<CCmString>{"p1", "DIRECT"}));
  EXPECT_EQ(answer, ICmHttpProxyInfoGetter::NEXT_OK);
}

// An INS file from the network may not point the script at a local file
// (its text would be read and evaluated); one the settings name as a file
// may. Traces give a script's size and hash, never its text.
TEST_F(FileSourceTest, InsFileFromTheNetworkNamesNoLocalFile) {
  const std::string secret = "var secret = 'local-file-secret-7f3a';\n";
  const std::string script = File("local.pac", secret + kPac);
  {
    httppeer::HttpPeer peer;
    const std::string ins = "[AutoConfig]\r\nAutoConfig=1\r\nAutoConfigJSURL=" + script + "\r\n";
    peer.Push(Ok(ins));
    ASSERT_EQ(Start(Url(peer, "/proxy.ins"), true), 0);
    ASSERT_TRUE(WaitNotices(1));
    EXPECT_EQ(source->GetState(), Base::STATE_FAILED);
    EXPECT_EQ(recorder.Get()[0].notice.m_Reason, CM_ERROR_INVALID_ARG);
    EXPECT_TRUE(capture.contains("a file script refused for the INS file at http://127.0.0.1:"));
    CCmString text;
    EXPECT_EQ(source->GetProxyScript(text), ICmHttpProxyInfoGetter::NEXT_NONE);
    EXPECT_EQ(peer.Requests(), 1);
    Drop();
  }
  recorder.seen.clear();
  // The settings name the INS file as a file: its file script is used.
  ASSERT_EQ(Start(File("local.ins", "[AutoConfig]\r\nAutoConfig=1\r\nAutoConfigJSURL=" + script + "\r\n"), true), 0);
  ASSERT_TRUE(WaitNotices(1));
  EXPECT_EQ(recorder.Get()[0].notice.m_bSuccess, 1);
  NR answer;
  EXPECT_EQ(Ask("h.example", 80, &answer), (std::vector<CCmString>{"p1", "DIRECT"}));
  // Twice more for other hosts: the text is never traced, its digest is.
  Ask("i.example", 80);
  Ask("j.example", 80);
  EXPECT_FALSE(capture.contains("local-file-secret-7f3a"));
  EXPECT_FALSE(capture.contains("PROXY wrong:1"));
  const std::string digest = "size=" + std::to_string(secret.size() + std::strlen(kPac)) + " sha256=";
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfoGetterPacFile::OnReceiveResonpse, script " + digest));
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfoGetterPacFile::Reset, host = j.example script " + digest));
}

// The manager end to end: the configured script address from the
// registry, a first query that is pending, the observer told when the
// script arrives, then the script's candidates.
struct Waiter : ICmObserver {
  void OnObserve(const char* topic, void*) override {
    if (std::string(topic) == "HttpProxyManager") ++told;
  }
  std::atomic<int> told{0};
};

TEST_F(FileSourceTest, AutoConfigUrlEndToEnd) {
  httppeer::HttpPeer peer;
  httppeer::Reply held;
  held.bytes = Ok(kPac);
  held.hold = true;
  peer.Push(held);
  ASSERT_NO_FATAL_FAILURE(ReadScriptSettings(Url(peer, "/proxy.pac"), &CmMakeHttpScriptSource));
  EXPECT_EQ(manager->GetSourceState(1), CCmHttpProxyManager::SOURCE_READY);
  CCmHttpProxyInfo* pi = nullptr;
  EXPECT_EQ(manager->GetProxyInfo("dest.example", 80, pi), ICmHttpProxyInfoGetter::NEXT_PENDING);
  EXPECT_EQ(pi, nullptr);
  Waiter waiter;
  ASSERT_EQ(manager->AddObserver(&waiter), 0);
  peer.ReleaseHeld();
  // The observer is told on its own thread, this test's main thread.
  ASSERT_TRUE(testkit::wait_until([&] {
    platform::window::pump(5);
    return waiter.told.load() == 1;
  }));
  ASSERT_EQ(manager->GetProxyInfo("dest.example", 80, pi), ICmHttpProxyInfoGetter::NEXT_OK);
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->GetHostName(), "p1");
  EXPECT_EQ(pi->GetPort(), 8080);
  EXPECT_EQ(pi->GetProxyType(), CCmHttpProxyInfo::PROXY_HTTP);
  // The script named it, no setting: stored credentials and Basic stay away.
  EXPECT_EQ(pi->IsNamedByScript(), 1);
  pi->ReleaseReference();
  pi = nullptr;
  ASSERT_EQ(manager->GetNextProxyInfo("dest.example", 80, pi), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(pi->GetProxyType(), CCmHttpProxyInfo::PROXY_DIRECT);
  pi->ReleaseReference();
  // A destination the script fails for gets nothing from it.
  pi = nullptr;
  EXPECT_EQ(manager->GetProxyInfo("bad.example", 80, pi), ICmHttpProxyInfoGetter::NEXT_NONE);
  EXPECT_EQ(pi, nullptr);
  // The source goes with the manager, on the network thread.
  OnNet([&] {
    manager.reset();
    return CM_OK;
  });
}

// The wall clock the scripts' dates read; the monotonic clock is the real one.
std::atomic<int64_t> g_fileTestWallMicros{1000000000};
int64_t FileTestWall() { return g_fileTestWallMicros.load(); }
const parlune::NoDestructor<cmtest::MicrosClock> kFileTestClock(&cmtest::RealMonotonicMicros, &FileTestWall);

// A script that runs long for one destination holds no lock that the
// progress records, the dialog flag, the observers, a cached host or a host
// not asked before need: they answer while it runs (here it runs until they
// have answered).
TEST_F(FileSourceTest, AScriptRunningLongHoldsNothingOthersWaitFor) {
  CmSetClockForTesting(kFileTestClock.get());
  CmPacEngineLimits limits = CmGetPacEngineLimits();
  limits.exec_timeout_ms = 60000;  // a hang limit only: the test ends the script itself
  CmSetPacEngineLimits(limits);
  const char kSlow[] =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"slow.example\") { while (Date.now() < 2000000000) {} return \"PROXY slow:1\"; }\n"
      "  return \"PROXY p1:8080\";\n"
      "}\n";
  httppeer::HttpPeer peer;
  peer.Push(Ok(kSlow));
  ASSERT_NO_FATAL_FAILURE(ConfigureScript(Url(peer, "/proxy.pac"), &CmMakeHttpScriptSource));
  CCmHttpProxyInfo* pi = nullptr;
  ASSERT_EQ(manager->GetProxyInfo("quick.example", 80, pi), ICmHttpProxyInfoGetter::NEXT_OK);
  pi->ReleaseReference();
  std::atomic<int> answer{-1};
  CCmString slowProxy;
  std::thread slow([&] {
    CCmHttpProxyInfo* got = nullptr;
    answer = manager->GetProxyInfo("slow.example", 80, got);
    if (got) {
      slowProxy = got->GetHostName();
      got->ReleaseReference();
    }
  });
  // (Whatever fails below, the script is let go and the thread joined.)
  EXPECT_TRUE(testkit::wait_until(
      [&] { return capture.contains("CCmHttpProxyInfoGetterPacFile::Reset, host = slow.example"); }));
  // While the script runs:
  manager->UpdateProxyProgress("p1", ICmHttpProxyProgress::PROCESS_CONNECTING, this);
  EXPECT_EQ(manager->GetProxyProgress("p1", this), ICmHttpProxyProgress::PROCESS_CONNECTING);
  EXPECT_EQ(manager->IsAuthDialogPopup(), 0);
  pi = nullptr;
  EXPECT_EQ(manager->GetProxyInfo("quick.example", 80, pi), ICmHttpProxyInfoGetter::NEXT_OK);
  if (pi) pi->ReleaseReference();
  // A new host is evaluated, and filed, meanwhile (on a thread of its own,
  // so that a walk waiting for the slow one fails the wait, not the test).
  std::atomic<int> otherAnswer{-1};
  CCmString otherProxy;
  std::thread other([&] {
    CCmHttpProxyInfo* got = nullptr;
    const int rv = manager->GetProxyInfo("other.example", 80, got);
    if (got) {
      otherProxy = got->GetHostName();
      got->ReleaseReference();
    }
    otherAnswer = rv;
  });
  EXPECT_TRUE(testkit::wait_until([&] { return otherAnswer.load() != -1; }, std::chrono::milliseconds(20000)));
  Waiter waiter;
  EXPECT_EQ(manager->AddObserver(&waiter), 0);
  EXPECT_EQ(manager->RemoveObserver(&waiter), 0);
  manager->RemoveProxyAccess(this);
  EXPECT_EQ(answer.load(), -1);  // still running
  g_fileTestWallMicros = 3000000000000;
  slow.join();
  other.join();
  EXPECT_EQ(otherAnswer.load(), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(otherProxy, "p1");
  EXPECT_EQ(answer.load(), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(slowProxy, "slow");
  CmSetClockForTesting(nullptr);
  OnNet([&] {
    manager.reset();
    return CM_OK;
  });
}

// A script from the network that names many hosts whose name server never
// answers costs one look-up time-out, inside the evaluation's time limit,
// not one per name; the names past the cap are not looked up at all. The
// answers stay with the script once every name was answered: the next
// destination asks the literal names again (they were late the first time),
// the one after it asks only for itself.
TEST_F(FileSourceTest, LookUpsEndWithinTheTimeLimitOncePerScript) {
  HeldResolver::Install();
  HeldResolver::SetAddress("ok-1.test", "192.0.2.1");
  platform::testing::FakeClock clock;
  std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  return \"PROXY \" + (dnsResolve(\"ok-1.test\") == \"192.0.2.1\" ? \"ok\" : \"none\") +\n"
      "         \":1; PROXY \" + (isResolvable(\"hang-1.test\") ? \"hung\" : \"free\") + \":2\";\n"
      "}\n"
      "function unused() {\n";
  for (int i = 1; i <= 128; ++i) script += "  dnsResolve(\"hang-" + std::to_string(i) + ".test\");\n";
  script += "}\n";
  ASSERT_EQ(Start(File("names.pac", script), false, true, clock), 0);
  ASSERT_TRUE(WaitNotices(1));
  const CmPacEngineLimits limits = CmGetPacEngineLimits();
  const size_t hanging = limits.max_resolved_names - 1;  // all but ok-1.test
  using V = std::vector<CCmString>;
  std::atomic<bool> done{false};
  V first;
  std::thread asker([&] {
    first = Ask("h.example", 80);
    done = true;
  });
  // The names are asked at once, and the evaluation waits for them only
  // until the look-up time-out.
  EXPECT_TRUE(testkit::wait_until([&] { return HeldResolver::Waiting() == hanging; }, std::chrono::milliseconds(20000)));
  // ok-1.test has answered and its look-up has ended: only the held ones
  // are still running when the time-out comes.
  EXPECT_TRUE(testkit::wait_until([&] { return CmPacLookupsRunning() == hanging; }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(clock.await_blocked(1));
  clock.advance(std::chrono::milliseconds(limits.name_timeout_ms));
  EXPECT_TRUE(testkit::wait_until([&] { return done.load(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(HeldResolver::Waiting(), hanging);  // still unanswered
  HeldResolver::ReleaseAll();
  asker.join();
  EXPECT_EQ(first, (V{"ok", "free", "DIRECT"}));
  EXPECT_EQ(HeldResolver::Asked("hang-1.test"), 1);
  EXPECT_EQ(HeldResolver::Asked("hang-" + std::to_string(hanging) + ".test"), 1);
  EXPECT_EQ(HeldResolver::Asked("hang-" + std::to_string(hanging + 1) + ".test"), 0);
  EXPECT_TRUE(capture.contains("names not answered in time"));
  EXPECT_TRUE(testkit::wait_until([] { return CmPacLookupsRunning() == 0; }));
  EXPECT_EQ(Ask("i.example", 80), (V{"ok", "free", "DIRECT"}));
  EXPECT_EQ(HeldResolver::Asked("i.example"), 1);
  EXPECT_EQ(HeldResolver::Asked("ok-1.test"), 2);
  EXPECT_EQ(HeldResolver::Asked("hang-1.test"), 2);
  // A third destination: only it and this machine are looked up.
  EXPECT_EQ(Ask("j.example", 80), (V{"ok", "free", "DIRECT"}));
  EXPECT_EQ(HeldResolver::Asked("j.example"), 1);
  EXPECT_EQ(HeldResolver::Asked("ok-1.test"), 2);
  EXPECT_EQ(HeldResolver::Asked("hang-1.test"), 2);
  EXPECT_TRUE(testkit::wait_until([] { return CmPacLookupsRunning() == 0; }));
  Drop();
  HeldResolver::Uninstall();
}

// A configuration file past the bound fails the download the way a file
// past it does: at once, without a further attempt, with 10009; a script
// at the bound is taken. Bodies of a known length and chunked ones alike.
TEST_F(FileSourceTest, DownloadsStopAtTheFileBound) {
  // Evaluating a script of a whole MiB may take seconds on a slow machine:
  // here the time limit is only a hang limit.
  CmPacEngineLimits limits = CmGetPacEngineLimits();
  limits.exec_timeout_ms = 60000;
  CmSetPacEngineLimits(limits);
  const size_t bound = static_cast<size_t>(Base::kMaxFileSize);
  auto padded = [](std::string text, size_t size) {
    text += "//";
    text.resize(size, 'x');
    return text;
  };
  auto chunked = [](const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size + "\r\n" + body +
           "\r\n0\r\n\r\n";
  };
  const std::string ins = "[AutoConfig]\r\nAutoConfig=1\r\nAutoConfigJSURL=http://127.0.0.1:9/p.pac\r\n;";
  struct Case {
    const char* name;
    bool ins;
    std::string reply;
    bool taken;
  } cases[] = {
      {"script at the bound", false, Ok(padded(kPac, bound)), true},
      {"script past the bound", false, Ok(padded(kPac, bound + 1)), false},
      {"chunked script past the bound", false, chunked(padded(kPac, bound + 1)), false},
      {"INS file past the bound", true, Ok(padded(ins, bound + 1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.seen.clear();
    httppeer::HttpPeer peer;
    peer.Push(c.reply);
    ASSERT_EQ(Start(Url(peer, c.ins ? "/proxy.ins" : "/proxy.pac"), c.ins), 0);
    ASSERT_TRUE(WaitNotices(1));
    const auto seen = recorder.Get();
    EXPECT_EQ(peer.Requests(), 1);
    if (c.taken) {
      EXPECT_EQ(seen[0].notice.m_bSuccess, 1);
      EXPECT_EQ(source->GetState(), Base::STATE_DOWNLOADED);
      CCmString script;
      EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_OK);
      EXPECT_EQ(script.size(), bound);
      EXPECT_EQ(Ask("h.example", 80), (std::vector<CCmString>{"p1", "DIRECT"}));
    } else {
      EXPECT_EQ(seen[0].notice.m_bSuccess, 0);
      EXPECT_EQ(seen[0].notice.m_Reason, CM_ERROR_NOT_AVAILABLE);
      EXPECT_EQ(source->GetState(), Base::STATE_FAILED);
      EXPECT_TRUE(capture.contains("the file size must be less than 1M. url=" + Url(peer, c.ins ? "/proxy.ins" : "/proxy.pac")));
      CCmString script;
      EXPECT_EQ(source->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_NONE);
    }
    Drop();
  }
}

// The PAC source under load, through the manager: its look-ups, its
// evaluations and its engines share bounds of the process; the source and
// its look-ups wait on the test's clock.
platform::testing::FakeClock* g_loadClock = nullptr;
ICmHttpProxyInfoGetter* MakeOnLoadClock(const CCmString&, int aIsIns, ICmObserver* aObserver,
                                        ICmHttpProxySourceHost* aManager) {
  return aIsIns ? nullptr : new CCmHttpProxyInfoGetterPacFile(aObserver, aManager, *g_loadClock);
}

// A script whose top level runs until the test moves the wall clock on.
const char kUntilReleased[] =
    "while (Date.now() < 2000000000) {}\n"
    "function FindProxyForURL(url, host) { return \"PROXY slow:1\"; }\n";
const char kSplitHorizon[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (isInNet(dnsResolve(host), \"10.0.0.0\", \"255.0.0.0\")) return \"DIRECT\";\n"
    "  return \"PROXY outside:1\";\n"
    "}\n";

class PacUnderLoadTest : public FileSourceTest {
 protected:
  void SetUp() override {
    FileSourceTest::SetUp();
    HeldResolver::Install();
    HeldResolver::SetAddress("intranet.corp", "10.1.2.3");
    HeldResolver::SetAddress("wiki.corp", "10.0.0.7");
    g_loadClock = &clock;
    g_fileTestWallMicros = 1000000000;
    CmSetClockForTesting(kFileTestClock.get());
  }
  void TearDown() override {
    HeldResolver::ReleaseAll();
    g_fileTestWallMicros = 3000000000000;
    EXPECT_TRUE(testkit::wait_until([] { return CmPacLookupsRunning() == 0; }));
    OnNet([&] {
      manager.reset();
      return CM_OK;
    });
    CmSetHttpScriptSourceFactory(&CmMakeHttpScriptSource);
    HeldResolver::Uninstall();
    CmSetClockForTesting(nullptr);
    FileSourceTest::TearDown();
  }
  // The host name of the manager's candidate for the host, or "none".
  std::string Query(const std::string& host) {
    CCmHttpProxyInfo* pi = nullptr;
    const NR rv = manager->GetProxyInfo(host, 80, pi);
    if (rv == ICmHttpProxyInfoGetter::NEXT_PENDING) return "pending";
    if (rv != ICmHttpProxyInfoGetter::NEXT_OK || !pi) return "none";
    const std::string name = pi->GetHostName();
    pi->ReleaseReference();
    return name;
  }
  // Every look-up of the process asks a name whose server never answers.
  void HoldEveryLookUp() {
    std::vector<CmPacLookup> names(kMaxPacLookupThreads);
    for (std::size_t i = 0; i < names.size(); ++i) names[i].name = "hang-" + std::to_string(i) + ".held";
    std::thread holder([&] { CmPacResolveNames(names, clock.deadline_after(std::chrono::seconds(1)), clock); });
    EXPECT_TRUE(testkit::wait_until([] { return HeldResolver::Waiting() == kMaxPacLookupThreads; }));
    EXPECT_TRUE(clock.await_blocked(1));
    clock.advance(std::chrono::seconds(1));
    holder.join();
    EXPECT_EQ(CmPacLookupsRunning(), kMaxPacLookupThreads);
  }
  // Asks for every host at once, each on a thread of its own.
  struct Askers {
    void Ask(PacUnderLoadTest& test, const std::vector<std::string>& hosts) {
      got.assign(hosts.size(), std::string());
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        threads.emplace_back([this, &test, host = hosts[i], i] {
          const std::string answer = test.Query(host);
          std::lock_guard<std::mutex> lock(mu);
          got[i] = answer;
        });
      }
    }
    std::size_t Count(const std::string& answer) {
      std::lock_guard<std::mutex> lock(mu);
      return static_cast<std::size_t>(std::count(got.begin(), got.end(), answer));
    }
    void Join() {
      for (std::thread& t : threads) t.join();
      threads.clear();
    }
    std::mutex mu;
    std::vector<std::string> got;
    std::vector<std::thread> threads;
  };

  platform::testing::FakeClock clock;
};

// While every look-up of the process is taken by names whose server never
// answers, a destination is evaluated without the names its script asks
// for. That answer serves the request at hand, but it is neither kept nor
// final, nor are the script's literal names: once the look-ups have ended,
// the next request evaluates again and gets the destination's own answer,
// which is then final.
TEST_F(PacUnderLoadTest, AnswersMadeWithoutTheirNamesServeOneRequestOnly) {
  struct Case {
    const char* name;
    std::string script;
    const char* host;
    const char* inside;
  };
  const Case cases[] = {
      {"split horizon on the destination's address", kSplitHorizon, "intranet.corp", "DIRECT"},
      {"a literal name's address",
       "function FindProxyForURL(url, host) {\n"
       "  return dnsResolve(\"wiki.corp\") == \"10.0.0.7\" ? \"PROXY inside:1\" : \"PROXY outside:1\";\n"
       "}\n",
       "app.corp", "inside"},
  };
  const auto nameTimeout = std::chrono::milliseconds(CmGetPacEngineLimits().name_timeout_ms);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ConfigureScript(File("load" + std::to_string(n++) + ".pac", c.script), &MakeOnLoadClock));
    HoldEveryLookUp();
    std::string first;
    std::thread asker([&] { first = Query(c.host); });
    // Its look-ups wait for a free one until their time-out.
    EXPECT_TRUE(clock.await_blocked(1));
    clock.advance(nameTimeout);
    asker.join();
    EXPECT_EQ(first, "outside");
    EXPECT_TRUE(capture.contains("names not looked up: too many look-ups at once"));
    HeldResolver::ReleaseAll();
    ASSERT_TRUE(testkit::wait_until([] { return CmPacLookupsRunning() == 0; }));
    EXPECT_EQ(Query(c.host), c.inside);
    EXPECT_EQ(Query(c.host), c.inside);  // from the cache
    EXPECT_EQ(HeldResolver::Asked(c.host), 1);
    HeldResolver::Install();
    HeldResolver::SetAddress("intranet.corp", "10.1.2.3");
    HeldResolver::SetAddress("wiki.corp", "10.0.0.7");
  }
}

// A look-up that finds every one taken waits for one to end, within its
// time-out: the destination then gets its own answer, final at once.
TEST_F(PacUnderLoadTest, ALookUpWaitsForAFreeOne) {
  ASSERT_NO_FATAL_FAILURE(ConfigureScript(File("split.pac", kSplitHorizon), &MakeOnLoadClock));
  HoldEveryLookUp();
  std::string first;
  std::thread asker([&] { first = Query("intranet.corp"); });
  EXPECT_TRUE(clock.await_blocked(1));
  // Two end: one for the destination, one for this machine's name.
  HeldResolver::Release("hang-0.held");
  HeldResolver::Release("hang-1.held");
  asker.join();
  EXPECT_EQ(first, "DIRECT");
  EXPECT_EQ(Query("intranet.corp"), "DIRECT");  // from the cache
  EXPECT_EQ(HeldResolver::Asked("intranet.corp"), 1);
}

// Askers of a destination that is being evaluated wait for that
// evaluation; the walk files what it found.
TEST_F(PacUnderLoadTest, OneEvaluationPerDestinationAtATime) {
  CmPacEngineLimits limits = CmGetPacEngineLimits();
  limits.exec_timeout_ms = 60000;  // a hang limit only: the test ends the script itself
  CmSetPacEngineLimits(limits);
  ASSERT_NO_FATAL_FAILURE(ConfigureScript(File("slow.pac", kUntilReleased), &MakeOnLoadClock));
  Askers askers;
  askers.Ask(*this, {"same.example", "same.example", "same.example"});
  // One runs the script; the two others wait for it on the clock.
  EXPECT_TRUE(testkit::wait_until([&] { return CmPacEnginesAlive() == 1 && clock.blocked() == 2; }));
  g_fileTestWallMicros = 3000000000000;
  askers.Join();
  EXPECT_EQ(askers.Count("slow"), 3u);
  EXPECT_EQ(HeldResolver::Asked("same.example"), 1);
}

// At most kMaxPacEngines engines are alive at once; an evaluation that
// finds none free waits until its deadline, then serves its request
// without an answer that would stand: nothing is filed, and the next
// request evaluates.
TEST_F(PacUnderLoadTest, EnginesAliveAreBounded) {
  CmPacEngineLimits limits = CmGetPacEngineLimits();
  limits.exec_timeout_ms = 60000;  // on the test's clock for the waits; a hang limit for the scripts
  CmSetPacEngineLimits(limits);
  ASSERT_NO_FATAL_FAILURE(ConfigureScript(File("slow.pac", kUntilReleased), &MakeOnLoadClock));
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < kMaxPacEngines + 2; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
  Askers askers;
  askers.Ask(*this, hosts);
  EXPECT_TRUE(testkit::wait_until([&] { return CmPacEnginesAlive() == kMaxPacEngines && clock.blocked() == 2; }));
  clock.advance(std::chrono::milliseconds(limits.exec_timeout_ms));
  EXPECT_TRUE(testkit::wait_until([&] { return askers.Count("none") == 2; }));
  EXPECT_EQ(CmPacEnginesAlive(), kMaxPacEngines);
  EXPECT_TRUE(capture.contains("CKvoScriptHost::CreateEngine, no engine free in time"));
  g_fileTestWallMicros = 3000000000000;
  askers.Join();
  EXPECT_EQ(askers.Count("slow"), kMaxPacEngines);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (askers.got[i] != "none") continue;
    std::vector<CCmString> candidates;
    uint32_t cursor = 0;
    EXPECT_FALSE(manager->GetCacheEntry(hosts[i], candidates, cursor)) << hosts[i];
    EXPECT_EQ(Query(hosts[i]), "slow");
  }
}

}  // namespace http_proxy_getter_file_test
}  // namespace
