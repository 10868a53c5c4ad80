/*
 * Tests the native window behind a browser: its styles and bounds, its queue of deferred tasks,
 * its parent, and the manager that owns a set of windows. Some tests reach the window through a
 * ready browser, others drive a manager directly with a hand-made context. A recurring point is
 * that the window object can outlive its native window; it then answers with zero values and
 * writes a report instead of acting.
 */
#include "browserhost/tests/browser_test_support.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"

namespace browser_test {
namespace {

class WindowTest : public BrowserTest {
 protected:
  // Builds by hand what a window needs when no browser makes it: the popup flag and an initialised
  // environment. The caller need not wait for the environment, because the native window exists as
  // soon as CreateBrowserWindow returns.
  std::shared_ptr<wv2::BrowserWindowContext> Context(bool popup) {
    auto ctx = wv2::CreateBrowserWindowContext();
    ctx->SetPopup(popup);
    auto env = WebViewEnv::Create(L"", L"/tmp/browserhost-test-profile");
    env->Init(WebViewEnvOptions::Create());
    ctx->SetEnv(env);
    return ctx;
  }
  // Filters the recorded calls down to the bounds given to the web view, in call order.
  std::vector<std::string> Bounds() const {
    std::vector<std::string> out;
    for (const auto& call : runtime_.Calls())
      if (call.rfind("put_Bounds(", 0) == 0) out.push_back(call);
    return out;
  }
};

TEST_F(WindowTest, EmptyBoundsGiveTheDefaultPlaceAndWmSizeTheClientArea) {
  auto browser = Make(RECT{0, 0, 0, 0});
  Settle();
  auto window = browser->GetBrowserWindow();
  const RECT r = window->GetBounds();
  EXPECT_EQ(r.right - r.left, 0);
  EXPECT_EQ(r.bottom - r.top, 0);
  // The loop also passes when there was no such call; it only rules out any other size.
  for (const auto& call : Bounds()) EXPECT_EQ(call, "put_Bounds(0,0,0,0)");
  runtime_.ClearCalls();
  // The move gives position 5,5 and size 800 by 600. The web view gets 0,0,800,600, since its
  // bounds are relative to the client area, while GetBounds answers in screen coordinates.
  window::move_window(window->GetHwnd(), 5, 5, 800, 600);
  EXPECT_EQ(Bounds(), std::vector<std::string>{"put_Bounds(0,0,800,600)"});
  window::Rect screen;
  window::get_window_rect(window->GetHwnd(), screen);
  const RECT now = window->GetBounds();
  EXPECT_EQ(now.left, screen.left);
  EXPECT_EQ(now.bottom, screen.bottom);
  ready_->browsers.clear();
}

// Only a window that has a parent and is not a popup becomes a child. Without a parent the popup
// style is used even though the flag is false, as in the third case.
TEST_F(WindowTest, StylesOfChildAndPopupWindows) {
  auto manager = wv2::CreateBrowserWindowManager();
  struct Case {
    HWND parent;
    bool popup;
    std::uint32_t style;
  };
  const Case cases[] = {
      {parent_, false, window::WS_CHILD | window::WS_CLIPSIBLINGS | window::WS_CLIPCHILDREN},
      {parent_, true, window::WS_POPUPWINDOW | window::WS_CLIPSIBLINGS | window::WS_CLIPCHILDREN},
      {0, false, window::WS_POPUPWINDOW | window::WS_CLIPSIBLINGS | window::WS_CLIPCHILDREN},
  };
  for (const auto& c : cases) {
    auto w = manager->CreateBrowserWindow(c.parent, RECT{1, 2, 301, 202}, Context(c.popup), nullptr);
    ASSERT_NE(w->GetHwnd(), 0u);
    // The whole style is compared, so an unexpected visible bit would fail here too.
    EXPECT_EQ(window::get_style(w->GetHwnd()), c.style);  // hidden until a command shows it
    EXPECT_EQ(window::get_ex_style(w->GetHwnd()), window::WS_EX_CONTROLPARENT);
  }
  Settle();
}

// Tasks wait for the message loop and run in the order they were queued. Task 3 closes the window
// while task 4 is already waiting, so 4 is dropped and the list ends at 1, 2, 3.
TEST_F(WindowTest, DeferredTasksRunOnceInOrderAndDieWithTheWindow) {
  auto browser = MakeReady();
  ready_->browsers.clear();
  auto window = browser->GetBrowserWindow();
  std::vector<int> ran;
  wv2::testing::RunAsync(*window, [&] { ran.push_back(1); });
  wv2::testing::RunAsync(*window, [&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  Settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A task may close its own window.
  wv2::testing::RunAsync(*window, [&] {
    ran.push_back(3);
    window->Close();
  });
  wv2::testing::RunAsync(*window, [&] { ran.push_back(4); });
  Settle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(window->GetHwnd(), 0u);
  debug_.Take();
  // With the native window gone there is nothing to post to; the report is written during the call
  // itself, as no Settle comes between.
  wv2::testing::RunAsync(*window, [&] { ran.push_back(5); });
  EXPECT_EQ(debug_.Take(),
            Lines{"failed to run async message., CHECK failure: hwnd_ && ::IsWindow(hwnd_)\n"});
  // Commands now find no pane.
  browser->Execute(std::make_shared<wv2::HistoryAction>(0), true);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: pane_\n"});
}

TEST_F(WindowTest, PendingTasksAreDroppedByWmDestroy) {
  auto browser = MakeReady();
  ready_->browsers.clear();
  auto window = browser->GetBrowserWindow();
  int ran = 0;
  wv2::testing::RunAsync(*window, [&] { ++ran; });
  wv2::testing::RunAsync(*window, [&] { ++ran; });
  // Destroys the native window directly, without Close, so the object has to learn of it from the
  // window's own messages.
  window::destroy_window(window->GetHwnd());
  Settle();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(window->GetHwnd(), 0u);
}

// SetParentWindow returns the previous parent, or 0 when it refuses. The steps below use that
// result to see which parent is in force.
TEST_F(WindowTest, ParentChanges) {
  auto browser = MakeReady();
  ready_->browsers.clear();
  auto window = browser->GetBrowserWindow();
  EXPECT_EQ(window->SetParentWindow(parent_), parent_);
  window::Handle other = window::create_window_ex(0, "BrowserTestParent", window::WS_POPUP, 0, 0, 10, 10, 0);
  EXPECT_EQ(window->SetParentWindow(other), parent_);
  EXPECT_EQ(window::get_parent(window->GetHwnd()), other);
  EXPECT_EQ(window->SetParentWindow(0), 0u);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: hParent && ::IsWindow(hParent)\n"});
  // Getting other back shows that the refused call with 0 left the parent as it was.
  EXPECT_EQ(window->SetParentWindow(other), other);
  // The client destroys the parent: the browser window goes with it.
  const HWND old = window->GetHwnd();
  window::destroy_window(other);
  EXPECT_FALSE(window::is_window(old));
  EXPECT_EQ(window->GetHwnd(), 0u);
  EXPECT_EQ(window->SetParentWindow(parent_), 0u);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: hwnd_ && ::IsWindow(hwnd_)\n"});
  window->SetBounds(RECT{0, 0, 1, 1});
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: false\n"});
  const RECT r = window->GetBounds();
  // The bitwise or is 0 only when all four edges are 0.
  EXPECT_EQ(r.left | r.top | r.right | r.bottom, 0);
}

TEST_F(WindowTest, TheFirstWindowStaysMainAndEveryWindowIsVisitedInOrder) {
  auto manager = wv2::CreateBrowserWindowManager();
  auto first = manager->CreateBrowserWindow(parent_, RECT{0, 0, 10, 10}, Context(false), nullptr);
  auto second = manager->CreateBrowserWindow(parent_, RECT{0, 0, 10, 10}, Context(false), nullptr);
  // Creating a second window does not take over the main role; that needs the explicit
  // SetMainWindow below.
  EXPECT_EQ(manager->GetMainWindow(), first);
  // Keeps strong references, so the window objects survive the manager's end further down.
  struct Order : wv2::BrowserWindowVisitor {
    std::vector<std::shared_ptr<wv2::BrowserWindow>> seen;
    void Visit(std::shared_ptr<wv2::BrowserWindow>& w) override { seen.push_back(w); }
  } order;
  manager->Visit(&order);
  EXPECT_EQ(order.seen, (std::vector<std::shared_ptr<wv2::BrowserWindow>>{first, second}));
  manager->SetMainWindow(second);
  EXPECT_EQ(manager->GetMainWindow(), second);
  manager->Visit(nullptr);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: visitor\n"});
  // No context: a window object without a native window.
  auto bare = manager->CreateBrowserWindow(parent_, RECT{0, 0, 10, 10}, nullptr, nullptr);
  EXPECT_EQ(bare->GetHwnd(), 0u);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: context_\n"});
  Settle();
  // Read before the manager goes, because the object answers 0 afterwards.
  const HWND a = first->GetHwnd();
  manager.reset();  // closes every window
  EXPECT_FALSE(window::is_window(a));
  // The test still holds the object, so it can be asked safely, but its native window is gone.
  EXPECT_EQ(first->GetHwnd(), 0u);
}

}  // namespace
}  // namespace browser_test
