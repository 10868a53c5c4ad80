/*
 * Checks that the settings and view components pass their calls on to the runtime, and what they
 * give when there is nothing to call. The first test looks for calls the scripted runtime
 * recorded, or sets a value and reads it back through the same component. The second closes the
 * web view or drops the controller object, then expects start values from the getters and an empty
 * call list.
 */
#include <gtest/gtest.h>

#include "browserhost/wrapper/components/memo_components.h"
#include "browserhost/wrapper/components/settings_component.h"
#include "browserhost/wrapper/components/tests/components_test_support.h"
#include "browserhost/wrapper/components/view_component.h"
#include "hostlibs/com/com_ptr.h"

namespace {

using components_test::ComponentTest;

using SettingsViewTest = ComponentTest;

TEST_F(SettingsViewTest, ReachTheRuntimeSettingsAndController) {
  SettingsComponent settings(controller_);
  settings.DisableDevTools();
  settings.DisableStatusBar();
  EXPECT_TRUE(Called("put_AreDevToolsEnabled(0)"));
  EXPECT_TRUE(Called("put_IsStatusBarEnabled(0)"));

  settings.SetUserAgent(L"Agent \U0001F600/1");
  std::wstring agent;
  settings.GetUserAgent(agent);
  EXPECT_EQ(agent, L"Agent \U0001F600/1");
  settings.SetUserAgent(L"");
  EXPECT_TRUE(Called("put_UserAgent()"));

  EXPECT_TRUE(settings.GetDefaultContextMenusEnabled());
  settings.SetDefaultContextMenusEnabled(false);
  EXPECT_FALSE(settings.GetDefaultContextMenusEnabled());

  ViewComponent view(controller_);
  view.bounds = RECT{50, 40, 10, 0};  // inverted: passed as it is
  view.ApplyBounds();
  EXPECT_TRUE(Called("put_Bounds(50,40,10,0)"));
  EXPECT_DOUBLE_EQ(view.GetZoomFactor(), 1.0);
  view.SetZoomFactor(1.5);
  EXPECT_DOUBLE_EQ(view.GetZoomFactor(), 1.5);
  std::wstring source = L"stale";
  view.GetSource(source);
  EXPECT_EQ(source, L"about:blank");
}

TEST_F(SettingsViewTest, WithoutAWebViewGettersGiveTheirStartAndNothingReachesTheRuntime) {
  struct Case {
    const char* name;
    bool close;  // else the controller object is released
  };
  for (const Case& c : {Case{"closed", true}, Case{"released", false}}) {
    SCOPED_TRACE(c.name);
    // The fixture has already been set up once for this test; each case spoils its controller, so
    // each starts from a new one.
    SetUp();
    SettingsComponent settings(controller_);
    ViewComponent view(controller_);
    MemoComponent memo(controller_);
    BackgroundComponent background(controller_);
    if (c.close) {
      com::ComPtr<ICoreWebView2Controller> runtime;
      controller_->Inspect(ICoreWebView2Controller::kIid, reinterpret_cast<void**>(runtime.GetAddressOf()));
      runtime->Close();
    } else {
      controller_.reset();
    }
    // Forgets the calls made by setup and by Close, so the list checked at the end holds this
    // case's own.
    runtime_.ClearCalls();
    std::wstring agent = L"x", source = L"y";
    settings.GetUserAgent(agent);
    view.GetSource(source);
    EXPECT_EQ(agent, L"");
    EXPECT_EQ(source, L"");
    EXPECT_FALSE(settings.GetDefaultContextMenusEnabled());
    settings.SetUserAgent(L"ua");
    settings.DisableDevTools();
    // Zoom and bounds go through the controller object, not the web view, so they are tried only
    // where that object is gone.
    if (!c.close) {
      EXPECT_DOUBLE_EQ(view.GetZoomFactor(), 1.0);
      view.SetZoomFactor(2.0);
      view.ApplyBounds();
    }
    // front() is evaluated only when the check fails, which is when the list has an entry.
    EXPECT_TRUE(runtime_.Calls().empty()) << runtime_.Calls().front();
  }
}

}  // namespace
