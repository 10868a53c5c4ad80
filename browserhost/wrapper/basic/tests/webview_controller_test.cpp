/*
 * Drives the controller wrapper against a scripted runtime in which both the runtime's answers and
 * the posted tasks wait until the test lets them go. A test creates the wrapper, calls Pump to
 * deliver the runtime's completions, then RunAll to run the created step they queued, and looks at
 * the callback count and at Inspect's answers in between. Weak pointers show when pending work
 * stops keeping the wrapper alive. The last two tests cover the handlers of the create options on
 * their own.
 */
#include "browserhost/wrapper/basic/webview_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"
#include "hostlibs/com/com_ptr.h"
#include "hostlibs/webview2/testing/scripted_runtime.h"
#include "hostlibs/webview2/webview2.h"

namespace {

using webview2::testing::ScriptedRuntime;

constexpr HWND kParent = 0x1234;

// A task runner that runs tasks only when the test says so, as the window's
// posted tasks do.
struct DeferredTasks {
  std::vector<WebViewCreateOptions::Task> tasks;
  int RunAll() {
    int ran = 0;
    while (!tasks.empty()) {
      // The task leaves the queue before it runs, so it may queue another one without disturbing
      // the loop; that one runs in the same call and is counted too.
      auto task = std::move(tasks.front());
      tasks.erase(tasks.begin());
      task();
      ++ran;
    }
    return ran;
  }
};

class ControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<WebViewCreateOptions> MakeOptions() {
    auto options = WebViewCreateOptions::Create();
    // The runner refers to the fixture's queue, so the options must not be given tasks once the
    // fixture is gone.
    options->SetTaskRunner([this](WebViewCreateOptions::Task task) {
      deferred_.tasks.push_back(std::move(task));
      return 1;
    });
    return options;
  }
  std::shared_ptr<WebViewEnv> MakeEnv(bool ready) {
    auto env = WebViewEnv::Create(L"", L"/tmp/profile");
    EXPECT_EQ(env->Init(WebViewEnvOptions::Create()), 0);
    if (ready) runtime_.Pump();
    return env;
  }
  // Answers of Inspect for an id: known, and with an object.
  static std::pair<bool, bool> Ask(RawInspector& inspector, const GUID& iid) {
    // The inspector's own address serves as a marker: a refused id has to leave it in place, so
    // {false, true} would mean that `out` was written after all. For a known id the second value
    // tells whether an object came, and its reference is released here.
    void* out = &inspector;
    bool known = inspector.Inspect(iid, &out);
    if (!known) return {false, out != &inspector};
    bool object = out != nullptr;
    if (object) static_cast<IUnknown*>(out)->Release();
    return {true, object};
  }

  ScriptedRuntime runtime_;
  DeferredTasks deferred_;
};

TEST_F(ControllerTest, CreatedCallbackRunsOnceWithTheObjectCreateReturned) {
  auto env = MakeEnv(true);
  std::vector<WebViewController*> seen;
  auto controller = WebViewController::Create(
      env, MakeOptions(), [&](std::shared_ptr<WebViewController> c) { seen.push_back(c.get()); }, kParent);
  ASSERT_TRUE(controller);
  // Before the runtime answers, the wrapper knows its ids but has nothing to hand out.
  EXPECT_EQ(Ask(*controller, ICoreWebView2Controller::kIid), std::make_pair(true, false));
  EXPECT_EQ(Ask(*controller, ICoreWebView2Controller4::kIid), std::make_pair(true, false));
  runtime_.Pump();
  EXPECT_TRUE(seen.empty()) << "the created step is deferred through the task runner";
  EXPECT_EQ(Ask(*controller, ICoreWebView2Controller::kIid), std::make_pair(true, true));
  EXPECT_EQ(deferred_.RunAll(), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], controller.get());
  EXPECT_EQ(Ask(*controller, ICoreWebView2Controller3::kIid), std::make_pair(true, true));
  EXPECT_EQ(Ask(*controller, ICoreWebView2::kIid), std::make_pair(false, false));
  EXPECT_EQ(controller->GetEnv(), env);
  auto calls = runtime_.Calls();
  // 4660 is kParent, 0x1234, in decimal: the parent window reaches the runtime unchanged.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateCoreWebView2Controller(parent=4660)"), calls.end());
}

// A request made before the environment arrived used to be dropped, so no
// web view ever came from a runtime that answers later.
TEST_F(ControllerTest, RequestBeforeTheEnvironmentArrivesIsMadeWhenItDoes) {
  auto env = MakeEnv(false);
  int created = 0;
  std::weak_ptr<WebViewController> weak =
      WebViewController::Create(env, MakeOptions(), [&](std::shared_ptr<WebViewController>) { ++created; }, kParent);
  EXPECT_FALSE(weak.expired()) << "the waiting request keeps the object";
  // The environment's completion runs the waiting request, which queues the controller's creation,
  // and the same Pump delivers that as well.
  EXPECT_EQ(runtime_.Pump(), 2) << "environment, then controller";
  EXPECT_EQ(deferred_.RunAll(), 1);
  EXPECT_EQ(created, 1);
  // The reference passed from the waiting request to the completion handler and then to the queued
  // task, so running that task let go of the last one.
  EXPECT_TRUE(weak.expired()) << "the callback kept nothing";
}

TEST_F(ControllerTest, NoControllerWhenTheEnvironmentCannotCome) {
  struct Case {
    const char* name;
    bool init;
    bool fail_completion;
  };
  // In the first case WhenReady refuses the request, so the wrapper dies as soon as Create's
  // result is dropped. In the second the request waits until Pump delivers the failure, which
  // drops it.
  const Case cases[] = {{"never initialised", false, false}, {"creation fails", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = WebViewEnv::Create(L"", L"");
    if (c.init) {
      if (c.fail_completion) runtime_.SetNextEnvironmentOutcome(E_FAIL);
      ASSERT_EQ(env->Init(WebViewEnvOptions::Create()), 0);
    }
    int created = 0;
    std::weak_ptr<WebViewController> weak =
        WebViewController::Create(env, MakeOptions(), [&](std::shared_ptr<WebViewController>) { ++created; }, kParent);
    runtime_.Pump();
    deferred_.RunAll();
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(ControllerTest, FailedCompletionLeavesTheControllerEmpty) {
  auto env = MakeEnv(true);
  runtime_.SetNextControllerOutcome(E_FAIL);
  int created = 0;
  auto controller =
      WebViewController::Create(env, MakeOptions(), [&](std::shared_ptr<WebViewController>) { ++created; }, kParent);
  runtime_.Pump();
  // A failed completion returns before it posts anything, so there is no task to run.
  EXPECT_EQ(deferred_.RunAll(), 0);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(Ask(*controller, ICoreWebView2Controller::kIid), std::make_pair(true, false));
}

TEST_F(ControllerTest, WithoutEnvironmentInspectRefusesEverything) {
  // Without an environment the wrapper is still made, but it starts no request and refuses even
  // the controller's own id.
  auto controller = WebViewController::Create(nullptr, MakeOptions(), nullptr, kParent);
  ASSERT_TRUE(controller);
  EXPECT_EQ(Ask(*controller, ICoreWebView2Controller::kIid), std::make_pair(false, false));
}

TEST_F(ControllerTest, WithoutTaskRunnerTheCreatedStepNeverRuns) {
  auto env = MakeEnv(true);
  int created = 0;
  // These options have no runner, so the created step is dropped together with the reference it
  // captured. Nobody else holds the wrapper, which therefore ends during Pump.
  std::weak_ptr<WebViewController> weak = WebViewController::Create(
      env, WebViewCreateOptions::Create(), [&](std::shared_ptr<WebViewController>) { ++created; }, kParent);
  runtime_.Pump();
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(weak.expired());
}

TEST_F(ControllerTest, CoreViewFollowsItsController) {
  auto env = MakeEnv(true);
  std::shared_ptr<WebViewController> controller;
  // The result of Create can be ignored here because the pending request holds the wrapper until
  // the callback stores it.
  WebViewController::Create(env, MakeOptions(), [&](std::shared_ptr<WebViewController> c) { controller = c; },
                            kParent);
  runtime_.Pump();
  deferred_.RunAll();
  ASSERT_TRUE(controller);

  auto view = WebViewCoreView::Create(controller);
  EXPECT_EQ(Ask(*view, ICoreWebView2::kIid), std::make_pair(true, true));
  EXPECT_EQ(Ask(*view, ICoreWebView2_12::kIid), std::make_pair(true, true));
  EXPECT_EQ(Ask(*view, ICoreWebView2Controller::kIid), std::make_pair(false, false));

  // The view has its own counted reference to the web view but only a weak one to the wrapper.
  // Once the wrapper is gone it refuses its ids, although it still holds the object.
  std::weak_ptr<WebViewController> weak = controller;
  controller.reset();
  EXPECT_EQ(Ask(*view, ICoreWebView2::kIid), std::make_pair(false, false)) << "controller expired";
  auto late = WebViewCoreView::Create(weak);
  EXPECT_EQ(Ask(*late, ICoreWebView2::kIid), std::make_pair(false, false));
}

TEST_F(ControllerTest, CoreViewOfAControllerNotYetCreatedIsEmpty) {
  auto env = MakeEnv(true);
  auto controller = WebViewController::Create(env, MakeOptions(), nullptr, kParent);
  // The view fetches the web view in its constructor, so one made this early stays empty even if
  // the controller arrives later.
  auto view = WebViewCoreView::Create(controller);
  EXPECT_EQ(Ask(*view, ICoreWebView2::kIid), std::make_pair(true, false));
  EXPECT_EQ(Ask(*view, ICoreWebView2_2::kIid), std::make_pair(true, false));
}

TEST(WebViewCreateOptions, WithoutHandlersEverythingAnswersZero) {
  auto options = WebViewCreateOptions::Create();
  bool ran = false;
  // Without a runner the task is neither run nor kept, so the answer is 0 and not the task's 5.
  EXPECT_EQ(options->RunTask([&] {
    ran = true;
    return 5;
  }),
            0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(options->NotifyCreated(3), 0);
  EXPECT_EQ(options->Notify(), 0);
  EXPECT_EQ(options->GetName(), L"");
  options->SetName(L"pane \U0001F600");
  EXPECT_EQ(options->GetName(), L"pane \U0001F600");
}

TEST(WebViewCreateOptions, HandlersReceiveWhatIsPassed) {
  auto options = WebViewCreateOptions::Create();
  std::vector<int> created;
  int notified = 0;
  options->SetCreatedHandler([&](int v) { created.push_back(v); });
  options->SetNotifyHandler([&] { ++notified; });
  // The caller gets the runner's result rather than the task's: the task gives 7, the runner adds
  // 100, and RunTask answers 107.
  options->SetTaskRunner([](WebViewCreateOptions::Task task) { return task() + 100; });
  EXPECT_EQ(options->RunTask([] { return 7; }), 107);
  EXPECT_EQ(options->NotifyCreated(0), 0);
  EXPECT_EQ(options->Notify(), 0);
  EXPECT_EQ(created, std::vector<int>{0});
  EXPECT_EQ(notified, 1);
}

}  // namespace
