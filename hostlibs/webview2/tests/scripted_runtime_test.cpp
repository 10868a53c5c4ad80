/*
 * Exercises the loader functions and the scripted runtime the way a host would: make a call with a
 * completion handler, pump, then look at what the handler was given. The two handler classes
 * forward a completion to a lambda, which records it in the test's locals. Because a runtime
 * serves the loader call of the whole process, each test that needs one keeps it as a local, and
 * the loader test without one relies on none being alive.
 */
#include "hostlibs/webview2/testing/scripted_runtime.h"

#include <gtest/gtest.h>

#include <functional>

#include "hostlibs/com/object.h"

namespace {

using webview2::testing::ScriptedRuntime;

// Adapts a lambda to the environment completion interface. The lambdas capture locals by
// reference, so those must outlive the last delivery; the environment arrives as a raw pointer,
// and a test that needs it later stores it in a ComPtr.
class EnvHandler : public com::Object<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  explicit EnvHandler(std::function<void(HRESULT, ICoreWebView2Environment*)> f) : f_(std::move(f)) {}
  HRESULT Invoke(HRESULT code, ICoreWebView2Environment* env) override {
    f_(code, env);
    return S_OK;
  }

 private:
  std::function<void(HRESULT, ICoreWebView2Environment*)> f_;
};

// The same adapter for controller completions; the controller is null when the completion reports
// a failure.
class ControllerHandler : public com::Object<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> {
 public:
  explicit ControllerHandler(std::function<void(HRESULT, ICoreWebView2Controller*)> f) : f_(std::move(f)) {}
  HRESULT Invoke(HRESULT code, ICoreWebView2Controller* c) override {
    f_(code, c);
    return S_OK;
  }

 private:
  std::function<void(HRESULT, ICoreWebView2Controller*)> f_;
};

TEST(WebView2Loader, WithoutRuntimeAnswersNotFound) {
  // The failure comes back as the call's own result, so a completion on top of it would be an
  // error.
  auto handler = com::Make<EnvHandler>([](HRESULT, ICoreWebView2Environment*) { ADD_FAILURE(); });
  EXPECT_EQ(CreateCoreWebView2EnvironmentWithOptions(u"", u"", nullptr, handler.Get()), HRESULT_FILE_NOT_FOUND);
}

TEST(WebView2Options, DefaultsAndTexts) {
  com::ComPtr<ICoreWebView2EnvironmentOptions> options;
  ASSERT_EQ(CreateCoreWebView2EnvironmentOptions(u"119.0.2151.40", options.GetAddressOf()), S_OK);
  LPWSTR text = nullptr;
  options->get_Language(&text);
  EXPECT_EQ(std::u16string(text), u"");
  // Each text is freed before the pointer is reused for the next getter, which would otherwise
  // leak it.
  CoTaskMemFree(text);
  options->put_Language(u"de_DE");
  options->get_Language(&text);
  EXPECT_EQ(std::u16string(text), u"de_DE");
  CoTaskMemFree(text);
  options->get_TargetCompatibleBrowserVersion(&text);
  EXPECT_EQ(std::u16string(text), u"119.0.2151.40");
  CoTaskMemFree(text);
  com::ComPtr<ICoreWebView2EnvironmentOptions5> five;
  EXPECT_EQ(options.As(&five), S_OK);
}

TEST(ScriptedRuntime, CompletionsWaitForThePumpAndFollowTheScript) {
  ScriptedRuntime runtime;
  com::ComPtr<ICoreWebView2Environment> env;
  int calls = 0;
  auto handler = com::Make<EnvHandler>([&](HRESULT code, ICoreWebView2Environment* e) {
    ++calls;
    EXPECT_EQ(code, S_OK);
    env = e;
  });
  ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(u"/b", u"/d", nullptr, handler.Get()), S_OK);
  // The call has succeeded, yet the handler has not run: its completion is queued until Pump.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(runtime.Pump(), 1);
  ASSERT_EQ(calls, 1);
  ASSERT_TRUE(env);

  // Scripts the completion, not the call: the call below still returns S_OK, and E_FAIL arrives
  // only through the handler.
  runtime.SetNextControllerOutcome(E_FAIL);
  HRESULT seen = S_OK;
  // A non-null marker that is not dereferenced: finding null afterwards proves the handler ran and
  // was given no controller.
  ICoreWebView2Controller* seen_controller = reinterpret_cast<ICoreWebView2Controller*>(1);
  auto ch = com::Make<ControllerHandler>([&](HRESULT code, ICoreWebView2Controller* c) {
    seen = code;
    seen_controller = c;
  });
  EXPECT_EQ(env->CreateCoreWebView2Controller(42, ch.Get()), S_OK);
  runtime.Pump();
  EXPECT_EQ(seen, E_FAIL);
  EXPECT_EQ(seen_controller, nullptr);

  // The other way to fail: the call itself returns E_ABORT and queues nothing, hence no pending
  // completion.
  runtime.FailNextControllerCall(E_ABORT);
  EXPECT_EQ(env->CreateCoreWebView2Controller(42, ch.Get()), E_ABORT);
  EXPECT_EQ(runtime.Pending(), 0);

  // Takes effect on the environment that already exists, and for this one id: version 4 is still
  // answered.
  runtime.RemoveInterface(ICoreWebView2Environment5::kIid);
  com::ComPtr<ICoreWebView2Environment5> five;
  EXPECT_EQ(env.As(&five), E_NOINTERFACE);
  com::ComPtr<ICoreWebView2Environment4> four;
  EXPECT_EQ(env.As(&four), S_OK);

  auto log = runtime.Calls();
  ASSERT_FALSE(log.empty());
  // The log is oldest first, so the loader call stays in front of the later controller calls; null
  // options are written as such.
  EXPECT_EQ(log.front(), "CreateEnvironment(browser=/b, data=/d, options=(null))");
}

TEST(ScriptedRuntime, UndeliveredCompletionsAreDroppedWithTheRuntime) {
  bool called = false;
  // Made outside the runtime's scope, so its reference count can be examined once the runtime is
  // gone.
  auto handler = com::Make<EnvHandler>([&](HRESULT, ICoreWebView2Environment*) { called = true; });
  {
    ScriptedRuntime runtime;
    ASSERT_EQ(CreateCoreWebView2EnvironmentWithOptions(u"", u"", nullptr, handler.Get()), S_OK);
  }
  EXPECT_FALSE(called);
  // AddRef returns the new count: one for the test's pointer plus this one makes 2. A runtime that
  // had kept its reference to the handler would make it 3.
  EXPECT_EQ(handler->AddRef(), 2u);
  handler->Release();
}

}  // namespace
