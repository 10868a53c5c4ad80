/*
 * Drives WebViewPane against a scripted runtime that records each call as text, so a test can
 * check which calls were made and in what order. The fixture makes one pane with a fake parent
 * handle; a test then starts creation with CreateWebView and lets the queued steps finish with
 * Settle or stops part way with Pump. The created handler notes its result and the component count
 * at that moment, which shows whether the components were attached before the window was told. The
 * tests cover refused input, the full attach and teardown, a pane dropped during creation, early
 * bounds and lifecycle observers.
 */
#include "browserhost/wrapper/basic/webview_pane.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "browserhost/wrapper/basic/testing/scripted_web_view_test.h"
#include "browserhost/wrapper/components/context_menu_component.h"
#include "browserhost/wrapper/components/control_component.h"
#include "browserhost/wrapper/components/lifespan_component.h"
#include "browserhost/wrapper/components/memo_components.h"
#include "browserhost/wrapper/components/scenario_authentication.h"
#include "browserhost/wrapper/components/scenario_cookie_management.h"
#include "browserhost/wrapper/components/scenario_monitor_events.h"
#include "browserhost/wrapper/components/settings_component.h"
#include "browserhost/wrapper/components/view_component.h"

namespace {

class PaneTest : public wrapper_testing::ScriptedWebViewTest {
 protected:
  void SetUp() override {
    ScriptedWebViewTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    options_->SetCreatedHandler([this](int result) {
      created_.push_back(result);
      // The handler holds the fixture, not the pane, and so must cope with a pane_ that a test has
      // already reset.
      components_at_created_ = pane_ ? pane_->ComponentCount() : 0;
    });
    pane_ = WebViewPane::Create(0x55, RECT{0, 0, 640, 480});
  }
  // Position of the first exact match in the recorded calls, or -1 when absent. Comparing with 0
  // therefore tests presence: at least 0 means the call was made, below 0 that it was not.
  std::ptrdiff_t IndexOf(const std::string& call) const {
    auto calls = runtime_.Calls();
    auto found = std::find(calls.begin(), calls.end(), call);
    return found == calls.end() ? -1 : found - calls.begin();
  }

  std::shared_ptr<WebViewPane> pane_;
  std::vector<int> created_;
  std::size_t components_at_created_ = 0;
};

TEST_F(PaneTest, RefusesMissingEnvironmentOrOptions) {
  EXPECT_EQ(pane_->CreateWebView(env_, nullptr), -1);
  EXPECT_EQ(pane_->CreateWebView(nullptr, options_), -1);
  // Settling first gives a wrongly queued creation the chance to show itself before the counts are
  // checked.
  Settle();
  EXPECT_EQ(pane_->ComponentCount(), 0u);
  EXPECT_TRUE(created_.empty());
}

TEST_F(PaneTest, AttachesTheTenComponentsInOrderThenTellsTheWindowOnce) {
  ASSERT_EQ(pane_->CreateWebView(env_, options_), 0);  // the environment has not arrived yet
  Settle();
  ASSERT_EQ(pane_->ComponentCount(), 10u);
  EXPECT_EQ(created_, std::vector<int>{0});
  EXPECT_EQ(components_at_created_, 10u);
  EXPECT_NE(pane_->FindComponent<LifespanComponent>(), nullptr);
  EXPECT_NE(pane_->FindComponent<ScenarioAuthentication>(), nullptr);
  EXPECT_GE(IndexOf("put_AreDevToolsEnabled(0)"), 0);
  // Since the line before proves the first index is at least 0, a greater one also proves that the
  // status bar call was made.
  EXPECT_GT(IndexOf("put_IsStatusBarEnabled(0)"), IndexOf("put_AreDevToolsEnabled(0)"));

  // Clearing the log lets the next check compare it whole: SetBounds must cause exactly one
  // runtime call.
  runtime_.ClearCalls();
  pane_->SetBounds(RECT{1, 2, 3, 4});
  EXPECT_EQ(runtime_.Calls(), std::vector<std::string>{"put_Bounds(1,2,3,4)"});
  EXPECT_EQ(pane_->GetBounds().right, 3);

  runtime_.ClearCalls();
  EXPECT_EQ(pane_->ClearComponents(), 0);
  // The destructors leave their marks in reverse order of attachment.
  const char* const marks[] = {"remove_BasicAuthenticationRequested", "remove_SourceChanged",
                               "remove_ContextMenuRequested", "remove_ContainsFullScreenElementChanged",
                               "Controller.Close(parent=85)"};
  // Starting at -1 makes a missing mark fail too, as -1 is not greater than -1; each found mark
  // must lie after the one before it. The last mark's parent=85 is the fixture's handle 0x55.
  std::ptrdiff_t previous = -1;
  for (const char* mark : marks) {
    std::ptrdiff_t at = IndexOf(mark);
    EXPECT_GT(at, previous) << mark;
    previous = at;
  }
  EXPECT_EQ(pane_->ComponentCount(), 0u);
  EXPECT_EQ(pane_->FindComponent<LifespanComponent>(), nullptr);
  EXPECT_EQ(pane_->FindComponent<ViewComponent>(), nullptr);
  for (const char* event : {"NewWindowRequested", "MoveFocusRequested", "ContextMenuRequested",
                            "BasicAuthenticationRequested"})
    EXPECT_EQ(runtime_.Subscribers(event), 0) << event;
}

TEST_F(PaneTest, APaneDestroyedMidCreationGetsNothing) {
  ASSERT_EQ(pane_->CreateWebView(env_, options_), 0);
  runtime_.Pump();  // environment and controller answered, the created step still queued
  std::weak_ptr<WebViewPane> weak = pane_;
  pane_.reset();
  // Expiry proves that the queued creation steps hold no owning reference to the pane.
  EXPECT_TRUE(weak.expired());
  Settle();
  EXPECT_TRUE(created_.empty());
  EXPECT_LT(IndexOf("put_AreDevToolsEnabled(0)"), 0);
}

TEST_F(PaneTest, BoundsBeforeTheComponentsAreOnlyStored) {
  pane_->SetBounds(RECT{5, 6, 7, 8});
  EXPECT_EQ(pane_->GetBounds().left, 5);
  EXPECT_LT(IndexOf("put_Bounds(5,6,7,8)"), 0);
}

TEST_F(PaneTest, ObserversOfAPopulatedPaneSeeTheTeardownInOrder) {
  ASSERT_EQ(pane_->CreateWebView(env_, options_), 0);
  Settle();
  auto* lifespan = pane_->FindComponent<LifespanComponent>();
  ASSERT_NE(lifespan, nullptr);
  std::vector<std::string> log;
  // The ids are registered in descending order, so the expected log, 2 before 5, can only come
  // from ordering by id and not by registration. Both closing calls must also come before the
  // first closed call.
  for (int id : {5, 2}) {
    auto observer = std::make_shared<evts::ObserverLifecycle>();
    std::string p = std::to_string(id);
    observer->OnCreated = [] {};
    observer->OnClosing = [&log, p] { log.push_back(p + " closing"); };
    observer->OnClosed = [&log, p] { log.push_back(p + " closed"); };
    observer->OnNewWindow = [](wv2::SharedWString) {};
    lifespan->SetLifecycleObserver(id, observer);
  }
  pane_.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"2 closing", "5 closing", "2 closed", "5 closed"}));
}

}  // namespace
