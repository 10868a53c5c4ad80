// The proxy manager end to end: settings in a registry tree of the test's
// own point at a real tinyproxy (BasicAuth) started for the test; a client
// channel through the manager's candidate fetches a page of a loopback
// origin, answering the proxy's 407 from the credential sources.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/cm_http_auth_getter.h"
#include "commkit/http/cm_http_auth_saved.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/http/tests/main_thread_pump.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/window.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/tinyproxy/tinyproxy_launcher.h"

// Fetches a page through a live proxy and checks what the client, the proxy, the origin and the
// traces saw of it. A test starts the proxy and an origin, lets Manager() write the registry
// settings and build the manager from them, then opens a channel on the network thread. The sink
// sends the request on connect and gathers the reply while the test thread pumps until the page is
// there or the channel has ended. Credentials come from the scripted host, a prompter or the saved
// store. Close() has to run before the fixture's sink goes away.
extern char** environ;

namespace {
namespace http_proxy_end_to_end_test {

namespace fs = std::filesystem;
using cmtest::OnNet;
using platform::registry::Hive;
const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const char kUser[] = "alice";
const char kPassword[] = "Tiny-s3cret";
// The body "hello proxy" is 11 bytes long, so a change to it needs a new Content-Length and new
// texts in Fetch() and the tests.
const char kPage[] = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello proxy";

using cmtest::PumpUntil;

// The callbacks write under the mutex, and the test thread polls through Body() and Ended() while
// the channel is still at work.
struct Sink : ICmChannelSink {
  // The request goes out when the channel is connected (no body).
  void OnConnect(CmResult reason, ICmChannel* channel) override {
    if (reason != CM_OK) return;
    char none = 0;
    // The zero length stands for the empty body; DONT_DELETE keeps the block from freeing a byte
    // that lives on this stack frame.
    CCmMessageBlock mb(0, &none, CCmMessageBlock::DONT_DELETE, 0);
    channel->SendData(mb);
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    // Appends, because the reply may come in several pieces; Fetch() compares the whole text
    // collected so far.
    body += data.FlattenChained();
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the same lock as the ended flag, so a test that has seen Ended() return true can
    // read the reason without the lock.
    disconnect = reason;
    ended = true;
  }
  std::string Body() {
    std::lock_guard<std::mutex> lock(mu);
    return body;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mu);
    return ended;
  }
  std::mutex mu;
  std::string body;
  CmResult disconnect = -1;
  bool ended = false;
};

// The host application: answers each request for credentials with the next
// scripted pair (an empty name cancels).
struct Host : ICmObserver {
  void OnObserve(const char* topic, void*) override {
    if (std::string(topic) != "HttpAuthInfoGetterByUpperLayer_g") return;
    // Once the script has run out the answer is an empty pair, which cancels. The counter goes on
    // regardless: with one scripted pair, a second request would be cancelled and leave next at 2.
    const auto answer = next < answers.size() ? answers[next] : std::pair<std::string, std::string>{};
    ++next;
    source->SetUserNameAndPassword("", answer.first, answer.second, 0);
  }
  CCmHttpAuthInfoGetterByUpperLayer* source = nullptr;
  std::vector<std::pair<std::string, std::string>> answers;
  size_t next = 0;
};

// A prompter that types the user's credentials and ticks the save box.
struct SavingPrompter : ICmProxyPrompter {
  int Run(CCmProxyPrompt& prompt) override {
    ++shown;
    prompt.m_strUserName = kUser;
    prompt.m_strPassword = kPassword;
    prompt.m_bSave = 1;
    return PROMPT_OK;
  }
  void End(int) override {}
  std::atomic<int> shown{0};
};

// The source functions set in Manager() are lambdas without captures, so they reach the getters of
// the running test through these globals, which SetUp points at the new fixture.
CCmHttpAuthInfoGetterByUpperLayer* g_upper;
CCmHttpAuthInfoGetterWin32* g_dialog;

class ProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a socket the peer has closed then fails with EPIPE instead of ending the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    // A sibling of the registry tree, not a directory inside it, so TearDown removes it
    // separately.
    keyDir = root.path().string() + "-key";
    ::setenv("PARLUNE_CREDENTIAL_KEY_DIR", keyDir.c_str(), 1);
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
    g_upper = &upper;
    g_dialog = &dialog;
    host.source = &upper;
    upper.RegisterNotifaction(&host);
  }
  void TearDown() override {
    // The progress hook holds a bare pointer to the manager, so it is taken out before the manager
    // is deleted.
    CmSetHttpProxyProgress(nullptr);
    CmSetHttpProxyPrompter(nullptr);
    manager.reset();
    ::unsetenv("PARLUNE_CREDENTIAL_KEY_DIR");
    std::error_code ec;
    fs::remove_all(keyDir, ec);
  }
  // The settings, a manager built from them and installed for the channels.
  void Manager(uint16_t proxyPort, int fromHost) {
    ASSERT_EQ(cmtest::RegistryRoot::SetDword(Hive::kCurrentUser, kSettings, "ProxyEnable", 1), 0);
    ASSERT_EQ(cmtest::RegistryRoot::SetString(Hive::kCurrentUser, kSettings, "ProxyServer",
                                              "127.0.0.1:" + std::to_string(proxyPort)), 0);
    // Only names under bypass.test go direct. The loopback origin matches no entry and is
    // therefore fetched through the proxy.
    ASSERT_EQ(cmtest::RegistryRoot::SetString(Hive::kCurrentUser, kSettings, "ProxyOverride", "*.bypass.test"), 0);
    CCmHttpProxyManager::CredentialSources sources;
    sources.pfnSaved = &CmGetSavedAuthInfoGetter;
    sources.pfnUpperLayer = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_upper); };
    sources.pfnDialog = [] { return static_cast<ICmHttpAuthInfoGetter*>(g_dialog); };
    manager = CCmHttpProxyManager::MakeForTesting(sources);
    // With 1 the host's scripted answers are used; with 0 the saved store and the prompter's
    // source are left to answer.
    manager->SetGetAuthFromUpper(fromHost);
    ASSERT_EQ(manager->InitGetterArray(1), 0);
    CmSetHttpProxyProgress(manager.get());
  }
  // Fetches the origin's page through the manager's candidate.
  void Fetch(uint16_t originPort) {
    const std::string host = "127.0.0.1";
    CCmHttpProxyInfo* pi = nullptr;
    ASSERT_EQ(manager->GetProxyInfo(host, originPort, pi), ICmHttpProxyInfoGetter::NEXT_OK);
    EXPECT_EQ(pi->GetHostName(), "127.0.0.1");
    EXPECT_EQ(pi->GetProxyType(), CCmHttpProxyInfo::PROXY_HTTP);
    // Creating the channel and opening it happen in one call on the network thread, and the first
    // failing step's result is what the assertion sees.
    ASSERT_EQ(OnNet([&] {
                CCmHttpUrl* u = nullptr;
                CmResult rv = CCmChannelManager::Instance()->CreateUrl(
                    u, "http://127.0.0.1:" + std::to_string(originPort) + "/page");
                if (rv != CM_OK) return rv;
                rv = CCmChannelManager::Instance()->CreateChannelHttpClientWithProxy(channel, u, pi);
                // Released before the result is looked at, so the URL's reference is given back on
                // the failure path too.
                u->ReleaseReference();
                if (rv != CM_OK) return rv;
                return channel->AsyncOpen(&sink);
              }),
              CM_OK);
    pi->ReleaseReference();
    // An early disconnect ends the wait as well, so passing here does not mean that the page
    // arrived; the caller has to check the body or the disconnect reason.
    ASSERT_TRUE(PumpUntil([&] { return sink.Body() == "hello proxy" || sink.Ended(); }));
  }
  // Disconnects and releases on the network thread, where the channel was opened. The pointer is
  // cleared afterwards, which makes a second call, or a call without a channel, do nothing.
  void Close() {
    if (!channel) return;
    OnNet([&] {
      channel->Disconnect(CM_OK);
      channel->ReleaseReference();
      return CM_OK;
    });
    channel = nullptr;
  }
  // Returns null after recording a failure if the proxy did not start, so callers assert on the
  // result before they ask for its port.
  std::unique_ptr<tinyproxy::Proxy> Proxy() {
    std::string error;
    auto proxy = tinyproxy::Proxy::Start(root.path(), kUser, kPassword, &error);
    EXPECT_TRUE(proxy) << error;
    return proxy;
  }
  // Looks for the password in plain and in encoded form, since a search for the plain text would
  // miss a traced header. The encoded literal depends on kUser and kPassword and has to change
  // with them.
  void ExpectNoPasswordTraced() {
    for (const auto& line : capture.texts()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find("wrong-pw"), std::string::npos) << line;
      EXPECT_EQ(line.find("YWxpY2U6VGlueS1zM2NyZXQ="), std::string::npos) << line;  // the Basic value
    }
  }

  cmtest::RegistryRoot root;
  std::string keyDir;
  dvologger::testing::Capture capture;
  CCmHttpAuthInfoGetterByUpperLayer upper;
  CCmHttpAuthInfoGetterWin32 dialog;
  Host host;
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager;
  ICmChannelHttpClient* channel = nullptr;
  Sink sink;
};

TEST_F(ProxyEndToEnd, HostCredentialsAnswerTheProxyAndThePageArrives) {
  auto proxy = Proxy();
  ASSERT_TRUE(proxy);
  httppeer::HttpPeer origin;
  origin.Push(kPage, httppeer::Reply::kClose);
  Manager(proxy->Port(), 1);
  host.answers = {{kUser, kPassword}};
  Fetch(origin.Port());
  EXPECT_EQ(sink.Body(), "hello proxy");
  // One request, because the attempt that the proxy answered with 407 was not passed on to the
  // origin.
  EXPECT_EQ(origin.Requests(), 1);
  EXPECT_EQ(host.next, 1u);
  EXPECT_EQ(manager->GetProxyProgress("127.0.0.1", nullptr), CCmHttpProxyManager::PROCESS_PASSED);
  for (int status : {1, 2, 3, 4}) {
    const std::string text = "status = " + std::to_string(status);
    bool seen = false;
    // The function name and the status must stand in the same trace line; the order of the four
    // statuses is not checked.
    for (const auto& line : capture.texts()) seen = seen || (line.find("UpdateProxyProgress") != std::string::npos &&
                                                             line.find(text) != std::string::npos);
    EXPECT_TRUE(seen) << text;
  }
  Close();
  // A bypassed host goes direct.
  CCmHttpProxyInfo* pi = nullptr;
  ASSERT_EQ(manager->GetProxyInfo("www.bypass.test", 80, pi), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(pi->GetProxyType(), CCmHttpProxyInfo::PROXY_DIRECT);
  pi->ReleaseReference();
  ExpectNoPasswordTraced();
}

// The selector's proxy channel reaches the manager's proxy (no bypass entry
// for it) directly: tinyproxy refuses a CONNECT to itself.
TEST_F(ProxyEndToEnd, TheSelectorReachesTheProxyItselfDirectly) {
  // Started with an empty user and password, as this test supplies no credentials from any source.
  std::string error;
  auto proxy = tinyproxy::Proxy::Start(root.path(), "", "", &error);
  ASSERT_TRUE(proxy) << error;
  httppeer::HttpPeer origin;
  origin.Push(kPage, httppeer::Reply::kClose);
  Manager(proxy->Port(), 0);
  ASSERT_EQ(OnNet([&] {
              CCmHttpUrl* u = nullptr;
              CmResult rv = CCmChannelManager::Instance()->CreateUrl(
                  u, "http://127.0.0.1:" + std::to_string(origin.Port()) + "/page");
              if (rv != CM_OK) return rv;
              // Unlike Fetch(), no candidate is passed; the flag leaves the choice of the proxy to
              // the channel.
              rv = CCmChannelManager::Instance()->CreateChannelHttpClient(channel, u,
                                                                          CCmChannelManager::CFLAG_SELECTOR_PROXY);
              u->ReleaseReference();
              if (rv != CM_OK) return rv;
              return channel->AsyncOpen(&sink);
            }),
            CM_OK);
  ASSERT_TRUE(PumpUntil([&] { return sink.Body() == "hello proxy" || sink.Ended(); }));
  EXPECT_EQ(sink.Body(), "hello proxy");
  int32_t status = 0;
  OnNet([&] { return channel->GetResponseStatus(status); });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(origin.Requests(), 1);
  // The page arriving would not show a refused attempt that was followed by a good one, but the
  // proxy's own log would.
  const std::string log = proxy->Log();
  EXPECT_EQ(log.find("): CONNECT "), std::string::npos) << log;
  EXPECT_EQ(log.find("endless loop"), std::string::npos) << log;
  Close();
}

TEST_F(ProxyEndToEnd, WrongPasswordThreeTimesGivesUpAndACancelEnds) {
  auto proxy = Proxy();
  ASSERT_TRUE(proxy);
  httppeer::HttpPeer origin;
  Manager(proxy->Port(), 1);
  // The fourth wrong pair keeps the script from running out. A further request would otherwise be
  // answered with a cancel and end with 20020, hiding whether the client gave up by itself with
  // 20019.
  host.answers = {{kUser, "wrong-pw"}, {kUser, "wrong-pw"}, {kUser, "wrong-pw"}, {kUser, "wrong-pw"}};
  Fetch(origin.Port());
  EXPECT_TRUE(sink.Ended());
  EXPECT_EQ(sink.disconnect, 20019);
  EXPECT_EQ(origin.Requests(), 0);
  Close();
  ExpectNoPasswordTraced();
}

TEST_F(ProxyEndToEnd, CancelledByTheHostEndsWith20020) {
  auto proxy = Proxy();
  ASSERT_TRUE(proxy);
  httppeer::HttpPeer origin;
  Manager(proxy->Port(), 1);
  host.answers = {{"", ""}};
  Fetch(origin.Port());
  EXPECT_TRUE(sink.Ended());
  EXPECT_EQ(sink.disconnect, 20020);
  Close();
}

// Run by the next test in a process of its own: the store alone answers.
TEST_F(ProxyEndToEnd, DISABLED_ChildAnsweredFromTheStore) {
  // The ports come from the parent through the environment, so a run without it stops here. The
  // parent's key directory and registry tree replace those of SetUp before Manager() reads
  // anything; keyDir still names the child's own, so its TearDown leaves the parent's in place.
  const char* proxyPort = std::getenv("E2E_PROXY_PORT");
  const char* originPort = std::getenv("E2E_ORIGIN_PORT");
  ASSERT_TRUE(proxyPort && originPort);
  ::setenv("PARLUNE_CREDENTIAL_KEY_DIR", std::getenv("E2E_KEY_DIR"), 1);
  ::setenv("PARLUNE_REGISTRY_ROOT", std::getenv("E2E_REGISTRY_ROOT"), 1);
  Manager(static_cast<uint16_t>(std::atoi(proxyPort)), 0);  // the prompter's source, but no prompter
  Fetch(static_cast<uint16_t>(std::atoi(originPort)));
  EXPECT_EQ(sink.Body(), "hello proxy");
  Close();
  ExpectNoPasswordTraced();
}

TEST_F(ProxyEndToEnd, SavedByThePrompterAnswersTheNextProcess) {
  auto proxy = Proxy();
  ASSERT_TRUE(proxy);
  httppeer::HttpPeer origin;
  // Two pages, one for this process and one for the child.
  origin.Push(kPage, httppeer::Reply::kClose);
  origin.Push(kPage, httppeer::Reply::kClose);
  SavingPrompter prompter;
  CmSetHttpProxyPrompter(&prompter);
  Manager(proxy->Port(), 0);
  Fetch(origin.Port());
  EXPECT_EQ(sink.Body(), "hello proxy");
  EXPECT_EQ(prompter.shown.load(), 1);
  Close();
  CCmString user, password;
  // Credentials are stored under the proxy's host and port, so the child has to use the same
  // running proxy to find them.
  ASSERT_EQ(CHttpAuthInfoGetterFromSaved::Instance()->GetAuthInfoBlocked("127.0.0.1:" + std::to_string(proxy->Port()),
                                                                         0, user, password, nullptr),
            ICmHttpAuthInfoGetter::GETTER_SUCCESS);
  EXPECT_EQ(user, kUser);
  // The next process, with the same registry tree and secret.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--gtest_also_run_disabled_tests",
                                "--gtest_filter=ProxyEndToEnd.DISABLED_ChildAnsweredFromTheStore"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list ends with the null that posix_spawn needs.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("E2E_PROXY_PORT", std::to_string(proxy->Port()).c_str(), 1);
  ::setenv("E2E_ORIGIN_PORT", std::to_string(origin.Port()).c_str(), 1);
  ::setenv("E2E_KEY_DIR", keyDir.c_str(), 1);
  ::setenv("E2E_REGISTRY_ROOT", root.path().c_str(), 1);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A gtest run whose filter matches no test can also exit with 0, so the second request is what
  // shows that the child really fetched the page.
  EXPECT_EQ(origin.Requests(), 2);
  EXPECT_EQ(prompter.shown.load(), 1);
  ExpectNoPasswordTraced();
}

}  // namespace http_proxy_end_to_end_test
}  // namespace
