// What the wrapper's tests share: the scripted runtime, an initialised
// environment, and create options whose tasks queue up until the test runs
// them (RunTasks, or Settle to let the runtime and the tasks go back and forth
// until both are quiet).
#ifndef BROWSERHOST_WRAPPER_BASIC_TESTING_SCRIPTED_WEB_VIEW_TEST_H_
#define BROWSERHOST_WRAPPER_BASIC_TESTING_SCRIPTED_WEB_VIEW_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"
#include "hostlibs/webview2/testing/scripted_runtime.h"

namespace wrapper_testing {

class ScriptedWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = WebViewEnv::Create(L"", L"/tmp/profile");
    ASSERT_EQ(env_->Init(WebViewEnvOptions::Create()), 0);
    options_ = WebViewCreateOptions::Create();
    options_->SetTaskRunner([this](WebViewCreateOptions::Task task) {
      tasks_.push_back(std::move(task));
      return 1;
    });
  }

  // Runs the queued tasks, those they queue included; how many ran.
  int RunTasks() {
    int ran = 0;
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      task();
      ++ran;
    }
    return ran;
  }

  void Settle() {
    for (int round = 0; round < 10 && (runtime_.Pending() > 0 || !tasks_.empty()); ++round) {
      runtime_.Pump();
      RunTasks();
    }
  }

  bool Called(const std::string& call) const {
    auto calls = runtime_.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  webview2::testing::ScriptedRuntime runtime_;
  std::shared_ptr<WebViewEnv> env_;
  std::shared_ptr<WebViewCreateOptions> options_;
  std::vector<WebViewCreateOptions::Task> tasks_;
};

}  // namespace wrapper_testing

#endif  // BROWSERHOST_WRAPPER_BASIC_TESTING_SCRIPTED_WEB_VIEW_TEST_H_
