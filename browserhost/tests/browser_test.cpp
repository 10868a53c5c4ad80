/*
 * Tests the life of a browser object: asynchronous creation, commands run at once or posted,
 * closing, and the final release, also from a second thread. Most checks watch two shared things,
 * the reference count of the app object behind all browsers and the lines written to the debugger
 * output. Work that is posted stays queued until Settle pumps the messages, so the expectations
 * before and after a Settle show what ran immediately and what was deferred.
 */
#include <thread>

#include "browserhost/tests/browser_test_support.h"
#include "hostlibs/com/com.h"

namespace browser_test {
namespace {

// Builds a zoom command that just reads: the callback stores the percentage and leaves the change
// flag alone. The target is shared, so a posted command may run after the caller's scope has
// ended.
auto ZoomProbe(std::shared_ptr<int> seen) {
  auto update = std::make_shared<evts::ZoomScaleUpdate>();
  update->callback = [seen](int& percent, bool*) { *seen = percent; };
  return std::make_shared<wv2::ZoomAction>(update);
}

TEST_F(BrowserTest, ReadyOnceWithTheBrowserTheClientHolds) {
  auto browser = Make();
  // Make returns before the client callback has run; Settle delivers the completions that lead to
  // it.
  EXPECT_EQ(ready_->runs, 0);
  Settle();
  ASSERT_EQ(ready_->runs, 1);
  EXPECT_EQ(ready_->browsers[0], browser);
  EXPECT_EQ(browser->GetContext(), context_);
  ASSERT_TRUE(browser->GetBrowserWindow());
  EXPECT_NE(browser->GetBrowserWindow()->GetHwnd(), 0u);
  EXPECT_EQ(debug_.Take(), Lines{});
  // The log holds a strong reference; dropping it lets the browser go at the end of the test body,
  // before TearDown destroys the parent window.
  ready_->browsers.clear();
}

// A failed creation still returns a browser object, but one without a window. Its commands are
// dropped silently and the client callback is not run.
TEST_F(BrowserTest, FailedChecksOfCreationAndExecution) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<wv2::BrowserContext>(BrowserTest&)> context;
    Lines expected;
  };
  const Case cases[] = {
      {"no context", [](BrowserTest&) { return std::shared_ptr<wv2::BrowserContext>(); },
       {"CHECK failure: (manager_ && context_)\n"}},
      {"no settings",
       [](BrowserTest&) {
         return base::MakeDisposable<wv2::BrowserContext, wv2::BrowserContextImpl>(
             std::shared_ptr<wv2::Settings>(), std::shared_ptr<wv2::RuntimeInstaller>());
       },
       {"CHECK failure: settings\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = c.context(*this);
    ClientCallback callback(ready_);
    auto browser = wv2::MakeBrowser(parent_, RECT{0, 0, 10, 10}, false, context, &callback);
    ASSERT_TRUE(browser);
    EXPECT_EQ(debug_.Take(), c.expected);
    EXPECT_FALSE(browser->GetBrowserWindow());
    // Starts at -1, which no zoom percentage equals, so an unchanged value proves the callback did
    // not run.
    auto seen = std::make_shared<int>(-1);
    browser->Execute(ZoomProbe(seen), true);  // reaches no window
    Settle();
    EXPECT_EQ(*seen, -1);
    EXPECT_EQ(debug_.Take(), Lines{});
  }
  EXPECT_EQ(ready_->runs, 0);
}

TEST_F(BrowserTest, NoClientCallbackIsReportedWhenTheViewIsReady) {
  auto browser = wv2::MakeBrowser(parent_, RECT{0, 0, 10, 10}, false, context_, nullptr);
  Settle();
  // Creation goes through without a callback: one report is written and the window exists all the
  // same.
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: cb_call\n"});
  EXPECT_TRUE(browser->GetBrowserWindow());
}

TEST_F(BrowserTest, EmptyFolderSettingsReadAsEmptyTexts) {
  settings_->SetUserDataFolder(nullptr);
  settings_->SetBrowserFolder(nullptr);
  settings_->SetLanguage(nullptr);
  settings_->SetWebViewName(nullptr);
  auto browser = Make();
  Settle();
  EXPECT_EQ(ready_->runs, 1);
  ready_->browsers.clear();
  const auto calls = runtime_.Calls();
  ASSERT_FALSE(calls.empty());
  // rfind with position 0 tests for a prefix, so the options after the language are not compared.
  // The null language comes out as en_US, the null folders as empty texts.
  EXPECT_EQ(calls[0].rfind("CreateEnvironment(browser=, data=, language=en_US", 0), 0u) << calls[0];
}

// A context without settings makes browsers that open no window, which leaves just the app count
// to watch. It goes from -1 to 2, 1, back to -1, then to 1.
TEST_F(BrowserTest, TwoBrowsersShareOneAppAndItsApartment) {
  auto bare = base::MakeDisposable<wv2::BrowserContext, wv2::BrowserContextImpl>(
      std::shared_ptr<wv2::Settings>(), std::shared_ptr<wv2::RuntimeInstaller>());
  // -1 means that no app exists at all; a living app counts its browsers from 1.
  ASSERT_EQ(wv2::testing::BrowserAppRefCount(), -1);
  const int depth = com::ApartmentDepth();
  auto first = Make(RECT{}, false, bare);
  auto second = Make(RECT{}, false, bare);
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), 2);
  // Two browsers deepen the apartment by one level, not two: it is entered for the app and left
  // when the app goes.
  EXPECT_EQ(com::ApartmentDepth(), depth + 1);
  first.reset();
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), 1);
  // The second one's posted commands still run.
  second->Close();
  // Discards what creation and Close wrote, so the next check sees only the posted command's line.
  debug_.Take();
  second->Execute(ZoomProbe(std::make_shared<int>()), false);
  Settle();
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: manager_\n"});
  second.reset();
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), -1);
  EXPECT_EQ(com::ApartmentDepth(), depth);
  // A later browser makes a new app.
  auto third = Make(RECT{}, false, bare);
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), 1);
}

TEST_F(BrowserTest, APostedCommandKeepsTheBrowserUntilItRan) {
  auto browser = MakeReady();
  ready_->browsers.clear();
  auto seen = std::make_shared<int>(-1);
  browser->Execute(ZoomProbe(seen), false);
  browser.reset();
  // The test has let go of its last reference, and the count of 1 comes from the queued command.
  // Once that has read the default zoom of 100, the browser and the app go.
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), 1);
  EXPECT_EQ(*seen, -1);
  Settle();
  EXPECT_EQ(*seen, 100);
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), -1);
}

TEST_F(BrowserTest, ExecuteAfterCloseOnlyReports) {
  auto browser = MakeReady();
  browser->Close();
  EXPECT_FALSE(browser->GetContext());
  EXPECT_FALSE(browser->GetBrowserWindow());
  // Close and the two getters together write a single line.
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: manager_\n"});
  auto seen = std::make_shared<int>(-1);
  browser->Execute(ZoomProbe(seen), true);
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: manager_\n"});
  browser->Execute(ZoomProbe(seen), false);
  // A posted command is not checked when it is queued; the report comes when its message is
  // dispatched.
  EXPECT_EQ(debug_.Take(), Lines{});
  Settle();
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: manager_\n"});
  EXPECT_EQ(*seen, -1);
}

TEST_F(BrowserTest, ABrowserMadeOnAnotherThreadPostsToTheFirstOnesThread) {
  auto first = MakeReady();
  auto bare = base::MakeDisposable<wv2::BrowserContext, wv2::BrowserContextImpl>(
      std::shared_ptr<wv2::Settings>(), std::shared_ptr<wv2::RuntimeInstaller>());
  // Capturing by reference is sound because the thread is joined before the captured locals leave
  // their scope.
  std::thread other([&] {
    auto second = wv2::MakeBrowser(0, RECT{}, false, bare, nullptr);
    EXPECT_EQ(wv2::testing::BrowserAppRefCount(), 2);
    second->Close();
    // Also empties the list of thread ids, so the check of Threads below concerns only the posted
    // command.
    debug_.Take();
    second->Execute(ZoomProbe(std::make_shared<int>()), false);
  });
  other.join();
  EXPECT_EQ(debug_.Take(), Lines{});
  Settle();
  // Must come before Take, which clears the ids together with the lines.
  EXPECT_EQ(debug_.Threads(), std::vector<std::uint32_t>{window::current_thread_id()});
  EXPECT_EQ(debug_.Take(), Lines{"CHECK failure: manager_\n"});
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), 1);
}

TEST_F(BrowserTest, ALastReleaseOnAnotherThreadIsCarriedToTheUiThread) {
  auto browser = MakeReady();
  ready_->browsers.clear();
  // Read now, because the browser can no longer be asked once it is moved into the thread.
  const HWND hwnd = browser->GetBrowserWindow()->GetHwnd();
  // The log was emptied above, so this reset drops the last reference the test side holds. The
  // lambda is mutable because resetting changes its captured copy.
  std::thread other([moved = std::move(browser)]() mutable { moved.reset(); });
  other.join();
  // Nothing of it went on the other thread: its window and the app are still here.
  EXPECT_TRUE(window::is_window(hwnd));
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), 1);
  Settle();
  EXPECT_FALSE(window::is_window(hwnd));
  EXPECT_EQ(wv2::testing::BrowserAppRefCount(), -1);
}

}  // namespace
}  // namespace browser_test
