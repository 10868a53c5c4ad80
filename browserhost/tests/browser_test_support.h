// A browser on the scripted runtime in a window of the test, with the
// debugger output captured line by line.
#ifndef BROWSERHOST_TESTS_BROWSER_TEST_SUPPORT_H_
#define BROWSERHOST_TESTS_BROWSER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browserhost/base/action.h"
#include "browserhost/base/dispose.h"
#include "browserhost/wv2/browser.h"
#include "browserhost/wv2/browser_window.h"
#include "browserhost/wv2/interfaces.h"
#include "browserhost/wv2/settings.h"
#include "hostlibs/webview2/testing/scripted_runtime.h"
#include "platform/debug_output.h"
#include "platform/window.h"

namespace browser_test {

namespace window = platform::window;

// Every text written to the debugger output while it exists.
class DebugLines {
 public:
  // Installs a sink that captures this, so the object must stay in place while it is installed.
  // The sink that was set before is kept for the destructor.
  DebugLines() {
    previous_ = platform::debug_output::set_sink([this](std::string_view text) {
      // Text can arrive from any thread, as the tests with a second thread show, so both lists are
      // guarded by one lock.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(text);
      threads_.push_back(window::current_thread_id());
    });
  }
  ~DebugLines() { platform::debug_output::set_sink(previous_); }
  // Returns the lines and empties both lists under one lock, so that line i and thread i keep
  // belonging together.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.clear();
    return std::exchange(lines_, {});
  }
  // The thread that wrote each line not yet taken.
  std::vector<std::uint32_t> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::uint32_t> threads_;
  platform::debug_output::Sink previous_;
};

using Lines = std::vector<std::string>;

// The client's creation callback: counts its runs and keeps the browser it got.
struct ReadyLog {
  int runs = 0;
  std::vector<std::shared_ptr<wv2::Browser>> browsers;
};

class ClientCallback : public wv2::ICreateBrowserCallback {
 public:
  explicit ClientCallback(std::shared_ptr<ReadyLog> log) : log_(std::move(log)) {}
  // The clone shares the log, so a run through it is counted in the test's log even after the
  // original callback is gone.
  std::unique_ptr<wv2::ICreateBrowserCallback> Clone() override { return std::make_unique<ClientCallback>(log_); }
  void Run(std::shared_ptr<wv2::Browser>&& browser) override {
    ++log_->runs;
    log_->browsers.push_back(std::move(browser));
  }

 private:
  std::shared_ptr<ReadyLog> log_;
};

inline window::LResult ParentProc(window::Handle h, std::uint32_t m, window::WParam w, window::LParam l) {
  return window::def_window_proc(h, m, w, l);
}

// Gives each test its own parent window, settings, context and scripted runtime. Nothing
// asynchronous proceeds by itself: a test starts something, then calls Settle to let it finish.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for each test, but a window class is registered once per process, hence the
    // static.
    static const bool registered = window::register_class({"BrowserTestParent", &ParentProc, 0});
    (void)registered;
    parent_ = window::create_window_ex(0, "BrowserTestParent", window::WS_POPUP, 0, 0, 1024, 768, 0);
    ASSERT_NE(parent_, 0u);
    settings_ = base::MakeDisposable<wv2::Settings, wv2::SettingsImpl>();
    settings_->SetUserDataFolder(wv2::MakeSharedWString(L"/tmp/browserhost-test-profile"));
    // The context shares settings_, so a test may still change the settings after SetUp and before
    // it makes a browser.
    context_ = base::MakeDisposable<wv2::BrowserContext, wv2::BrowserContextImpl>(settings_,
                                                                                std::shared_ptr<wv2::RuntimeInstaller>());
  }

  void TearDown() override {
    // Lets pending completions and deferred releases finish while the parent still exists. The
    // second Settle handles what destroying the parent sets off.
    Settle();
    if (window::is_window(parent_)) window::destroy_window(parent_);
    Settle();
  }

  std::shared_ptr<wv2::Browser> Make(RECT bounds = RECT{0, 0, 800, 600}, bool popup = false,
                                     std::shared_ptr<wv2::BrowserContext> context = nullptr) {
    // This callback dies when Make returns, long before the view is ready, so MakeBrowser has to
    // work with a clone and not with the pointer.
    ClientCallback callback(ready_);
    return wv2::MakeBrowser(parent_, bounds, popup, context ? context : context_, &callback);
  }

  // Runs the runtime's completions and the thread's messages until neither
  // has anything left.
  void Settle() {
    // A completion can post messages and a message can start new runtime work, so the loop ends
    // only after a round in which both were idle. The limit of 100 rounds turns an endless
    // exchange into a failure instead of a hang.
    for (int round = 0; round < 100; ++round) {
      const int delivered = runtime_.Pump();
      const int dispatched = window::pump(0);
      if (delivered == 0 && dispatched <= 0) return;
    }
    ADD_FAILURE() << "the runtime and the messages did not settle";
  }

  // Clears the lines and calls of the creation, so a test sees only its own. ready_->browsers
  // still holds a reference; a test that depends on the last release must clear it.
  std::shared_ptr<wv2::Browser> MakeReady() {
    auto browser = Make();
    Settle();
    EXPECT_EQ(ready_->runs, 1);
    debug_.Take();
    runtime_.ClearCalls();
    return browser;
  }

  // Compares the whole text of a call, arguments included; a prefix does not match.
  bool Called(const std::string& call) const {
    auto calls = runtime_.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  int CountCalls(const std::string& call) const {
    auto calls = runtime_.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  // Declared first and therefore destroyed last, after the log, the context and the settings have
  // released their objects.
  webview2::testing::ScriptedRuntime runtime_;
  DebugLines debug_;
  window::Handle parent_ = 0;
  std::shared_ptr<wv2::Settings> settings_;
  std::shared_ptr<wv2::BrowserContext> context_;
  std::shared_ptr<ReadyLog> ready_ = std::make_shared<ReadyLog>();
};

}  // namespace browser_test

#endif  // BROWSERHOST_TESTS_BROWSER_TEST_SUPPORT_H_
