/*
 * Follows the environment wrapper through its stages: before Init, while the creation is pending,
 * and after the runtime has answered, refused or failed. Init places a creation with the scripted
 * runtime and Pump delivers the completion, so each test decides when the answer comes and how it
 * turns out. What the wrapper then holds is read through Inspect. Further tests cover requests
 * that wait for the environment, the COM apartment the wrapper enters, and the options object.
 */
#include "browserhost/wrapper/basic/webview_env.h"

#include <gtest/gtest.h>

#include <thread>

#include "browserhost/wrapper/basic/webview_env_options.h"
#include "hostlibs/com/com_ptr.h"
#include "hostlibs/webview2/testing/scripted_runtime.h"
#include "hostlibs/webview2/webview2.h"

namespace {

using webview2::testing::ScriptedRuntime;

constexpr GUID kForeign{0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};

// What Inspect answered: whether it knew the id, and whether it gave an object.
struct Answer {
  bool known;
  bool object;
  bool operator==(const Answer&) const = default;
};

Answer Ask(WebViewEnv& env, const GUID& iid) {
  // The marker must survive a refused call. A known id overwrites it with null or with a counted
  // reference, which is released here so that asking leaves no count behind.
  void* sentinel = &env;
  void* out = sentinel;
  bool known = env.Inspect(iid, &out);
  if (!known) {
    EXPECT_EQ(out, sentinel) << "a refused id must leave the out-pointer alone";
    return {false, false};
  }
  bool object = out != nullptr;
  if (object) static_cast<IUnknown*>(out)->Release();
  return {true, object};
}

std::shared_ptr<WebViewEnv> MakeEnv() { return WebViewEnv::Create(L"/opt/runtime", L"/home/u/profile"); }

TEST(WebViewEnv, InspectThroughTheStagesOfCreation) {
  ScriptedRuntime runtime;
  // Taking one interface away separates a known id from an available object: Environment7 still
  // answers {true, false} when the environment is ready, while the higher numbered Environment9
  // comes through.
  runtime.RemoveInterface(ICoreWebView2Environment7::kIid);
  auto env = MakeEnv();
  struct Case {
    const char* stage;
    GUID iid;
    Answer answer;
  };
  const Case before[] = {{"before Init", ICoreWebView2Environment::kIid, {false, false}},
                         {"before Init", ICoreWebView2Environment9::kIid, {false, false}}};
  for (const Case& c : before) EXPECT_EQ(Ask(*env, c.iid), c.answer) << c.stage;

  ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);
  // Init alone turns the wrapper's own ids from refused into known but empty. A foreign id, or one
  // that belongs to the controller, stays refused.
  const Case pending[] = {{"pending", ICoreWebView2Environment::kIid, {true, false}},
                          {"pending", ICoreWebView2Environment2::kIid, {true, false}},
                          {"pending", kForeign, {false, false}},
                          {"pending", ICoreWebView2Controller::kIid, {false, false}}};
  for (const Case& c : pending) EXPECT_EQ(Ask(*env, c.iid), c.answer) << c.stage;

  EXPECT_EQ(runtime.Pump(), 1);
  const Case ready[] = {{"ready", ICoreWebView2Environment::kIid, {true, true}},
                        {"ready", ICoreWebView2Environment2::kIid, {true, true}},
                        {"ready", ICoreWebView2Environment7::kIid, {true, false}},  // the runtime lacks it
                        {"ready", ICoreWebView2Environment9::kIid, {true, true}},
                        {"ready", ICoreWebView2Environment6::kIid, {true, true}},
                        {"ready", kForeign, {false, false}}};
  for (const Case& c : ready) EXPECT_EQ(Ask(*env, c.iid), c.answer) << c.stage;
}

TEST(WebViewEnv, InitWithoutOptionsMakesNoWindow) {
  ScriptedRuntime runtime;
  auto env = MakeEnv();
  // Null options fail before the runtime is called, and the ids stay refused as if Init had never
  // run.
  EXPECT_EQ(env->Init(nullptr), -1);
  EXPECT_EQ(Ask(*env, ICoreWebView2Environment::kIid), (Answer{false, false}));
  EXPECT_TRUE(runtime.Calls().empty());
}

TEST(WebViewEnv, PassesFoldersLanguageVersionAndSingleSignOn) {
  ScriptedRuntime runtime;
  auto env = MakeEnv();
  auto options = WebViewEnvOptions::Create();
  options->SetLanguage(L"de_DE");
  ASSERT_EQ(env->Init(options), 0);
  ASSERT_EQ(runtime.Calls().size(), 1u);
  // Only the language and the folders come from this test; the version and sso=0 appear without
  // being set.
  EXPECT_EQ(runtime.Calls()[0],
            "CreateEnvironment(browser=/opt/runtime, data=/home/u/profile, language=de_DE, "
            "version=119.0.2151.40, sso=0)");
}

TEST(WebViewEnv, EmptyFoldersReachTheRuntimeAsEmptyTexts) {
  ScriptedRuntime runtime;
  auto env = WebViewEnv::Create(L"", L"");
  ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);
  ASSERT_EQ(runtime.Calls().size(), 1u);
  // A reverse search from position 0 can match only at the start, so this compares a prefix and
  // leaves the fields after the language open.
  EXPECT_EQ(runtime.Calls()[0].rfind("CreateEnvironment(browser=, data=, language=en_US", 0), 0u)
      << runtime.Calls()[0];
}

TEST(WebViewEnv, RefusedCreationFailsInitAndLeavesNoEnvironment) {
  ScriptedRuntime runtime;
  runtime.FailNextEnvironmentCall(static_cast<HRESULT>(0x80070005u));
  auto env = MakeEnv();
  EXPECT_EQ(env->Init(WebViewEnvOptions::Create()), -1);
  // The refused call left no completion to deliver. Unlike Init without options, it did get far
  // enough for the ids to be known, so the next check expects {true, false}.
  EXPECT_EQ(runtime.Pump(), 0);
  EXPECT_EQ(Ask(*env, ICoreWebView2Environment::kIid), (Answer{true, false}));
}

TEST(WebViewEnv, WithoutAnyRuntimeInitFails) {
  // No scripted runtime exists in this test, so Init has nothing to create an environment with.
  auto env = MakeEnv();
  EXPECT_EQ(env->Init(WebViewEnvOptions::Create()), -1);
}

TEST(WebViewEnv, FailedCompletionLeavesNoEnvironment) {
  ScriptedRuntime runtime;
  runtime.SetNextEnvironmentOutcome(E_FAIL);
  auto env = MakeEnv();
  // Init reports only that the request was accepted; the failure comes with Pump, which counts it
  // as one delivered completion.
  ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);
  EXPECT_EQ(runtime.Pump(), 1);
  EXPECT_EQ(Ask(*env, ICoreWebView2Environment::kIid), (Answer{true, false}));
}

TEST(WebViewEnv, LateCompletionOfAReplacedCreationChangesNothing) {
  ScriptedRuntime runtime;
  auto env = MakeEnv();
  ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);  // would succeed
  // The outcome applies to the next creation only, so the pending first one still succeeds. Its
  // environment must not be stored, because the second Init has replaced it, and the second brings
  // none.
  runtime.SetNextEnvironmentOutcome(E_FAIL);
  ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);  // fails
  EXPECT_EQ(runtime.Pump(), 2);
  EXPECT_EQ(runtime.Environments().size(), 1u) << "the first creation did answer";
  EXPECT_EQ(Ask(*env, ICoreWebView2Environment::kIid), (Answer{true, false}));
}

TEST(WebViewEnv, CompletionAfterTheEnvironmentIsGoneDoesNothing) {
  ScriptedRuntime runtime;
  auto env = MakeEnv();
  ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);
  std::weak_ptr<WebViewEnv> weak = env;
  // The pending creation must not own the wrapper, which ends here. Its completion is still
  // delivered and counted below, and has to cope with the wrapper being gone.
  env.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(runtime.Pump(), 1);
}

TEST(WebViewEnv, WaitingRequestsRunOnceTheEnvironmentArrivesOrAreDropped) {
  ScriptedRuntime runtime;
  auto env = MakeEnv();
  int ran = 0;
  // WhenReady returns true only when it has kept the request for later. Before Init, and again
  // once the environment is there, it returns false without running the callback, which is why
  // `ran` is still 1 at the end.
  EXPECT_FALSE(env->WhenReady([&] { ++ran; })) << "no creation under way";
  ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);
  EXPECT_TRUE(env->WhenReady([&] { ++ran; }));
  runtime.Pump();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(env->WhenReady([&] { ++ran; })) << "ready: the caller goes ahead itself";

  runtime.SetNextEnvironmentOutcome(E_FAIL);
  auto failing = MakeEnv();
  ASSERT_EQ(failing->Init(WebViewEnvOptions::Create()), 0);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  EXPECT_TRUE(failing->WhenReady([&ran, token] { ++ran; }));
  // From here the waiting callback holds the only token, so an expired `held` proves that the
  // callback was destroyed and not merely skipped.
  token.reset();
  runtime.Pump();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(held.expired()) << "a failed creation drops what waited for it";
}

TEST(WebViewEnv, BalancesItsApartment) {
  // A new thread has entered no apartment yet, so the depth counts from 0. In the first block the
  // wrapper enters one and leaves it when it ends. In the second the thread is already
  // multithreaded and the wrapper's own attempt is refused, so its end must not undo the entry
  // made here: the depth stays 1.
  std::thread([] {
    {
      auto env = MakeEnv();
      EXPECT_EQ(com::ApartmentDepth(), 1);
    }
    EXPECT_EQ(com::ApartmentDepth(), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    { auto env = MakeEnv(); }
    EXPECT_EQ(com::ApartmentDepth(), 1) << "a refused apartment is not left";
    CoUninitialize();
  }).join();
}

TEST(WebViewEnvOptions, LanguageDefaultsAndSetters) {
  struct Case {
    std::wstring set;
    std::wstring expected;
  };
  // An empty language reads back as the default; other texts come back exactly as set, with an
  // underscore or with hyphens.
  const Case cases[] = {{L"", L"en_US"}, {L"fr_FR", L"fr_FR"}, {L"zh-Hant-TW", L"zh-Hant-TW"}};
  for (const Case& c : cases) {
    auto options = WebViewEnvOptions::Create();
    options->SetLanguage(c.set);
    EXPECT_EQ(options->GetLanguage(), c.expected);
  }
  auto options = WebViewEnvOptions::Create();
  EXPECT_FALSE(options->GetAllowSingleSignOnUsingOSPrimaryAccount());
  options->SetAllowSingleSignOnUsingOSPrimaryAccount(true);
  EXPECT_TRUE(options->GetAllowSingleSignOnUsingOSPrimaryAccount());
  EXPECT_EQ(options->GetAdditionalBrowserArguments(), L"");
  options->SetAdditionalBrowserArguments(L"--flag \U0001F600");
  EXPECT_EQ(options->GetAdditionalBrowserArguments(), L"--flag \U0001F600");
}

TEST(WebViewEnvOptions, InspectAnswersOnlyItsOwnIds) {
  auto options = WebViewEnvOptions::Create();
  for (const GUID& id : {kWebViewEnvOptionsId, kWebViewEnvOptionsAltId}) {
    com::ComPtr<ICoreWebView2EnvironmentOptions> sdk;
    EXPECT_TRUE(options->Inspect(id, reinterpret_cast<void**>(sdk.GetAddressOf())));
    EXPECT_TRUE(sdk);
  }
  void* untouched = &options;
  // The SDK's id for the options interface is refused, although the objects handed out above are
  // of that very interface.
  EXPECT_FALSE(options->Inspect(ICoreWebView2EnvironmentOptions::kIid, &untouched));
  EXPECT_EQ(untouched, &options);
}

}  // namespace
