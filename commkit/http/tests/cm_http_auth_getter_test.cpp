// The host application's credential source on the main thread and the
// prompt source with a scripted prompter.
#include "commkit/http/cm_http_auth_getter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_http_auth_saved.h"
#include "commkit/http/testing/registry_root.h"
#include "commkit/http/tests/main_thread_pump.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/window.h"

namespace {
namespace http_auth_getter_test {

constexpr auto OK = ICmHttpAuthInfoGetter::GETTER_SUCCESS;
constexpr auto CANCELLED = ICmHttpAuthInfoGetter::GETTER_CANCELLED;
constexpr auto INTERRUPTED = ICmHttpAuthInfoGetter::GETTER_INTERRUPTED;
constexpr auto FAILED = ICmHttpAuthInfoGetter::GETTER_FAILED;
constexpr auto PENDING = ICmHttpAuthInfoGetter::GETTER_PENDING;

using cmtest::PumpUntil;

// The host: answers each "_g" request from a script, on the main thread.
struct Host : ICmObserver {
  void OnObserve(const char* topic, void* data) override {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::string(topic) + "|" + static_cast<const char*>(data));
    mainThread = CCmThreadManager::IsEqualCurrentThread(CCmThreadManager::TT_MAIN) == 1;
    if (answer && std::string(topic) == "HttpAuthInfoGetterByUpperLayer_g") answer();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  std::mutex mu;
  std::vector<std::string> requests;
  std::function<void()> answer;
  bool mainThread = false;
};

class AuthSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    keyDir = root.path().string() + "-key";
    ::setenv("PARLUNE_CREDENTIAL_KEY_DIR", keyDir.c_str(), 1);
  }
  void TearDown() override {
    CCmHttpAuthInfoGetterByUpperLayer::SetAfterPostHookForTesting(nullptr);
    CCmHttpAuthInfoGetterByUpperLayer::SetAnswerWaitLimitMs(120000);
    CmSetHttpProxyPrompter(nullptr);
    ::unsetenv("PARLUNE_CREDENTIAL_KEY_DIR");
    std::filesystem::remove_all(keyDir);
  }
  cmtest::RegistryRoot root;
  std::string keyDir;
  dvologger::testing::Capture capture;
};

TEST_F(AuthSourceTest, UpperLayerCacheAndHeldAnswer) {
  CCmHttpAuthInfoGetterByUpperLayer source;
  CCmString u, p;
  EXPECT_EQ(source.GetAuthInfoBlocked("px:1\nrealm", -1, u, p, nullptr), FAILED);
  EXPECT_EQ(source.GetAuthInfoBlocked("px:1\nrealm", 0, u, p, nullptr), CANCELLED);  // no host, nothing held
  source.SetUserNameAndPassword("px:1\nrealm", "", "x", 0);  // an empty name changes nothing
  EXPECT_FALSE(source.GetAuthInfo("px:1", u, p));
  source.SetUserNameAndPassword("px:1\nrealm", "user", "pw-secret", 0);
  EXPECT_EQ(source.GetAuthInfoBlocked(" px:1 \nother realm", 0, u, p, nullptr), OK);  // key is host:port
  EXPECT_EQ(u, "user");
  EXPECT_EQ(p, "pw-secret");
  EXPECT_EQ(source.GetAuthInfoBlocked("px:1", -1, u, p, nullptr), OK);
  source.ClearCurrentAuthInfo();
  EXPECT_EQ(source.GetAuthInfoBlocked("px:1", -1, u, p, nullptr), FAILED);
  // The answer held from earlier, for its own host only: another host's
  // request never receives it.
  u.clear();
  EXPECT_EQ(source.GetAuthInfoBlocked("px:1\nr", 0, u, p, nullptr), OK);
  EXPECT_EQ(u, "user");
  source.ClearCurrentAuthInfo();
  u.clear();
  p.clear();
  EXPECT_EQ(source.GetAuthInfoBlocked("px:2\nr", 0, u, p, nullptr), CANCELLED);
  EXPECT_EQ(u, "");
  EXPECT_EQ(p, "");
  for (const auto& line : capture.texts()) EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
}

TEST_F(AuthSourceTest, UpperLayerAsksTheHostOnTheMainThread) {
  CCmHttpAuthInfoGetterByUpperLayer source;
  Host host;
  host.answer = [&] { source.SetUserNameAndPassword("", "main-user", "main-pw", 0); };
  source.RegisterNotifaction(&host);
  CCmString u, p;
  // On the main thread: answered before the request returns.
  EXPECT_EQ(source.GetAuthInfoBlocked("a:1\nr", 0, u, p, nullptr), OK);
  EXPECT_EQ(u, "main-user");
  EXPECT_EQ(host.requests, std::vector<std::string>{"HttpAuthInfoGetterByUpperLayer_g|a:1\nr"});
  // From another thread: it waits while the main thread runs the request.
  host.answer = [&] { source.SetUserNameAndPassword("", "net-user", "net-pw", 0); };
  std::atomic<int> result{0};
  CCmString tu, tp;
  std::thread asker([&] { result = source.GetAuthInfoBlocked("b:2\nr", 0, tu, tp, nullptr); });
  ASSERT_TRUE(PumpUntil([&] { return result.load() != 0; }));
  asker.join();
  EXPECT_EQ(result.load(), OK);
  EXPECT_EQ(tu, "net-user");
  EXPECT_TRUE(host.mainThread);
  EXPECT_EQ(source.DialogPopup(), 0);
}

std::atomic<bool> g_answered{false};

TEST_F(AuthSourceTest, AnswerGivenBeforeTheWaitBeginsIsNotLost) {
  CCmHttpAuthInfoGetterByUpperLayer source;
  Host host;
  host.answer = [&] {
    source.SetUserNameAndPassword("", "early", "early-pw", 0);
    g_answered = true;
  };
  source.RegisterNotifaction(&host);
  g_answered = false;
  // The asker stops between posting and waiting until the host has answered.
  CCmHttpAuthInfoGetterByUpperLayer::SetAfterPostHookForTesting([] {
    while (!g_answered.load()) std::this_thread::yield();
  });
  std::atomic<int> result{0};
  CCmString u, p;
  std::thread asker([&] { result = source.GetAuthInfoBlocked("c:3\nr", 0, u, p, nullptr); });
  ASSERT_TRUE(PumpUntil([&] { return result.load() != 0; }));
  asker.join();
  EXPECT_EQ(result.load(), OK);
  EXPECT_EQ(u, "early");
}

TEST_F(AuthSourceTest, HostThatDoesNotAnswerEndsTheWaitAsCancelled) {
  CCmHttpAuthInfoGetterByUpperLayer source;
  Host host;  // never answers
  source.RegisterNotifaction(&host);
  CCmHttpAuthInfoGetterByUpperLayer::SetAnswerWaitLimitMs(200);
  std::atomic<int> result{0};
  CCmString u, p;
  std::thread asker([&] { result = source.GetAuthInfoBlocked("d:4\nr", 0, u, p, nullptr); });
  ASSERT_TRUE(PumpUntil([&] { return result.load() != 0; }));
  asker.join();
  EXPECT_EQ(result.load(), CANCELLED);
  EXPECT_TRUE(capture.contains("no answer within 200 ms"));
  // An interrupt releases a waiting caller and withdraws the request.
  CCmHttpAuthInfoGetterByUpperLayer::SetAnswerWaitLimitMs(60000);
  result = 0;
  std::thread second([&] { result = source.GetAuthInfoBlocked("e:5\nr", 0, u, p, nullptr); });
  ASSERT_TRUE(PumpUntil([&] { return host.Count() == 2 && source.DialogPopup() == 1; }));
  source.InterruptGetAuthInfoBlocked(nullptr, 0);  // bCancelDialog 0: nothing
  source.InterruptGetAuthInfoBlocked(nullptr, 1);
  ASSERT_TRUE(PumpUntil([&] { return result.load() != 0 && host.Count() == 3; }));
  second.join();
  EXPECT_EQ(result.load(), CANCELLED);
  EXPECT_EQ(host.requests.back(), "HttpAuthInfoGetterByUpperLayer_i|e:5\nr");
}

// An answer that names no host goes to the one host being asked about, and
// to nobody while two are: with a proxy's question waiting on a network
// thread and a server's asked on the main thread, the proxy's password
// given without its host:port must not become the server's.
TEST_F(AuthSourceTest, AnswerWithoutHostPortOnlyForTheOneHostAsked) {
  CCmHttpAuthInfoGetterByUpperLayer source;
  Host host;  // records; answers only when told
  source.RegisterNotifaction(&host);
  std::atomic<int> proxyResult{0};
  CCmString pu, pp;
  std::thread proxyAsker([&] { proxyResult = source.GetAuthInfoBlocked("proxy.test:8080\npx", 0, pu, pp, nullptr); });
  ASSERT_TRUE(PumpUntil([&] { return host.Count() == 1 && source.DialogPopup() == 1; }));
  // The host answers the proxy's question, naming no host, while the
  // server's question is open.
  host.answer = [&] { source.SetUserNameAndPassword("", "puser", "proxy-pw", 0); };
  CCmString su, sp;
  EXPECT_EQ(source.GetAuthInfoBlocked("origin.test:80\nsite", 0, su, sp, nullptr), CANCELLED);
  EXPECT_EQ(su, "");
  EXPECT_EQ(sp, "");
  CCmString u, p;
  EXPECT_FALSE(source.GetAuthInfo("origin.test:80", u, p));
  EXPECT_FALSE(source.GetAuthInfo("proxy.test:8080", u, p));
  EXPECT_TRUE(capture.contains("an answer without host:port refused, questions waiting = 2"));
  // Now only the proxy is asked about: the same answer without host:port
  // is the proxy's.
  host.answer = nullptr;
  source.SetUserNameAndPassword("", "puser", "proxy-pw", 0);
  ASSERT_TRUE(PumpUntil([&] { return proxyResult.load() != 0; }));
  proxyAsker.join();
  EXPECT_EQ(proxyResult.load(), OK);
  EXPECT_EQ(pu, "puser");
  EXPECT_EQ(pp, "proxy-pw");
  // Nobody asked: an answer without host:port is kept for nobody.
  source.SetUserNameAndPassword("", "late", "late-pw", 0);
  EXPECT_TRUE(capture.contains("an answer without host:port refused, questions waiting = 0"));
  EXPECT_TRUE(source.GetAuthInfo("proxy.test:8080", u, p));
  EXPECT_EQ(u, "puser");
  EXPECT_FALSE(source.GetAuthInfo("origin.test:80", u, p));
}

// A prompter that answers from a queue of scripted steps.
struct Prompter : ICmProxyPrompter {
  struct Step {
    int result;
    CCmString user, password, domain;
    int save;
    std::function<void()> whileOpen;
  };
  int Run(CCmProxyPrompt& prompt) override {
    shown.push_back(prompt);
    if (steps.empty()) return PROMPT_CANCEL;
    Step step = steps.front();
    steps.pop_front();
    ended = 0;
    if (step.whileOpen) step.whileOpen();
    if (ended) return ended;
    prompt.m_strUserName = step.user;
    prompt.m_strPassword = step.password;
    prompt.m_strDomain = step.domain;
    prompt.m_bSave = step.save;
    return step.result;
  }
  void End(int result) override { ended = result; }
  std::deque<Step> steps;
  std::vector<CCmProxyPrompt> shown;
  int ended = 0;
};

struct AnswerObserver : ICmObserver {
  void OnObserve(const char* topic, void* data) override {
    auto* a = static_cast<CCmHttpAuthInfoAnswer*>(data);
    got.push_back(std::string(topic) + "|" + std::to_string(a->m_Result) + "|" + a->m_strUserName + "|" +
                  a->m_strPassword);
  }
  std::vector<std::string> got;
};

TEST_F(AuthSourceTest, PromptAnswersAndQueuedCallers) {
  CCmHttpAuthInfoGetterWin32 dialog;
  CCmString u, p;
  EXPECT_EQ(dialog.GetAuthInfoBlocked("px:1\nrealm", 0, u, p, nullptr), FAILED);  // no prompter
  Prompter prompter;
  CmSetHttpProxyPrompter(&prompter);
  AnswerObserver queued;
  AnswerObserver otherHost;
  int second = 0;
  int third = 0;
  prompter.steps.push_back({ICmProxyPrompter::PROMPT_OK, "", "ignored", "", 0, nullptr});  // empty name: stays open
  prompter.steps.push_back({ICmProxyPrompter::PROMPT_OK, "alice", "pw1", "", 1, [&] {
                              CCmString u2, p2;
                              second = dialog.GetAuthInfoBlocked("px:1\nrealm", 0, u2, p2, &queued);
                              third = dialog.GetAuthInfoBlocked("other:2\nr", 0, u2, p2, &otherHost);
                            }});
  EXPECT_EQ(dialog.GetAuthInfoBlocked("px:1\nrealm", 0, u, p, nullptr), OK);
  EXPECT_EQ(second, PENDING);
  EXPECT_EQ(third, PENDING);
  EXPECT_EQ(u, "alice");
  EXPECT_EQ(p, "pw1");
  ASSERT_EQ(prompter.shown.size(), 2u);
  EXPECT_EQ(prompter.shown[0].m_nTemplate, 26503);
  EXPECT_EQ(prompter.shown[0].m_strFirewall, "px:1");
  EXPECT_EQ(prompter.shown[0].m_strRealm, "realm");
  ASSERT_TRUE(PumpUntil([&] { return !queued.got.empty() && !otherHost.got.empty(); }));
  platform::window::pump(20);
  EXPECT_EQ(queued.got, std::vector<std::string>{"AuthInfoGetter|1|alice|pw1"});
  // What was typed for px:1 never reaches the caller that asked for another
  // host: its request fails and it asks again.
  EXPECT_EQ(otherHost.got, std::vector<std::string>{"AuthInfoGetter|4||"});
  // The save box: SaveAuthInfo stores them.
  dialog.SaveAuthInfo();
  CCmString su, sp;
  EXPECT_EQ(CHttpAuthInfoGetterFromSaved::Instance()->GetAuthInfoBlocked("px:1", 0, su, sp, nullptr), OK);
  EXPECT_EQ(su, "alice");
  // A refusal: asked again with the last name and no password, store not read.
  EXPECT_EQ(dialog.GetAuthInfoBlocked("px:1\nrealm", -1, u, p, nullptr), OK);  // the current request again
  dialog.ClearCurrentAuthInfo();
  prompter.steps.push_back({ICmProxyPrompter::PROMPT_CANCEL, "", "", "", 0, nullptr});
  EXPECT_EQ(dialog.GetAuthInfoBlocked("px:1\nrealm", 0, u, p, nullptr), CANCELLED);
  EXPECT_EQ(prompter.shown.back().m_strUserName, "alice");
  EXPECT_TRUE(prompter.shown.back().m_strPassword.empty());
}

TEST_F(AuthSourceTest, InterruptClosesThePromptAndQueuedCallersHearIt) {
  CCmHttpAuthInfoGetterWin32 dialog;
  Prompter prompter;
  CmSetHttpProxyPrompter(&prompter);
  AnswerObserver queued, leaver;
  prompter.steps.push_back({ICmProxyPrompter::PROMPT_OK, "never", "never", "", 0, [&] {
                              CCmString u2, p2;
                              EXPECT_EQ(dialog.GetAuthInfoBlocked("q:1\nr", 0, u2, p2, &queued), PENDING);
                              EXPECT_EQ(dialog.GetAuthInfoBlocked("q:1\nr", 0, u2, p2, &leaver), PENDING);
                              EXPECT_EQ(dialog.DialogPopup(), 1);
                              dialog.InterruptGetAuthInfoBlocked(&leaver, 0);  // only leaves the queue
                              EXPECT_EQ(prompter.ended, 0);
                              dialog.InterruptGetAuthInfoBlocked(nullptr, 1);
                            }});
  CCmString u, p;
  EXPECT_EQ(dialog.GetAuthInfoBlocked("q:1\nr", 0, u, p, nullptr), INTERRUPTED);
  ASSERT_TRUE(PumpUntil([&] { return !queued.got.empty(); }));
  platform::window::pump(20);
  EXPECT_EQ(queued.got.size(), 1u);
  EXPECT_EQ(queued.got[0].substr(0, 17), "AuthInfoGetter|3|");
  EXPECT_TRUE(leaver.got.empty());
  // A busy prompt seen from a thread without an event queue cannot queue.
  prompter.steps.push_back({ICmProxyPrompter::PROMPT_CANCEL, "", "", "", 0, [&] {
                              int r = 0;
                              std::thread t([&] {
                                CCmString u2, p2;
                                r = dialog.GetAuthInfoBlocked("z:1\nr", 0, u2, p2, &queued);
                              });
                              t.join();
                              EXPECT_EQ(r, FAILED);
                            }});
  EXPECT_EQ(dialog.GetAuthInfoBlocked("q:1\nr", 0, u, p, nullptr), CANCELLED);
}

TEST_F(AuthSourceTest, NtlmPromptSplitsAndJoinsTheDomain) {
  ASSERT_EQ(CHttpAuthInfoGetterFromSaved::Instance()->SaveAuthInfo("n:1", 1, "CORP\\bob", "old"), 0);
  CCmHttpAuthInfoGetterWin32 dialog;
  Prompter prompter;
  CmSetHttpProxyPrompter(&prompter);
  prompter.steps.push_back({ICmProxyPrompter::PROMPT_OK, "bob", "new", "DOM", 0, nullptr});
  CCmString u, p;
  EXPECT_EQ(dialog.GetAuthInfoBlocked("n:1\n", 1, u, p, nullptr), OK);
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_EQ(prompter.shown[0].m_nTemplate, 26504);
  EXPECT_EQ(prompter.shown[0].m_strDomain, "CORP");
  EXPECT_EQ(prompter.shown[0].m_strUserName, "bob");
  EXPECT_EQ(prompter.shown[0].m_strPassword, "old");
  EXPECT_EQ(prompter.shown[0].m_bSave, 1);
  EXPECT_EQ(u, "DOM\\bob");
  // OK without the save box removes the saved entry until confirmed.
  CCmString su, sp;
  EXPECT_EQ(CHttpAuthInfoGetterFromSaved::Instance()->GetAuthInfoBlocked("n:1", 1, su, sp, nullptr), FAILED);
}

}  // namespace http_auth_getter_test
}  // namespace
