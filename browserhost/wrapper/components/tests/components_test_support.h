// A created controller over the scripted runtime, with a task runner the test
// drains, for the component tests.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_TESTS_COMPONENTS_TEST_SUPPORT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_TESTS_COMPONENTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "browserhost/wrapper/basic/webview_controller.h"
#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"
#include "hostlibs/webview2/testing/scripted_runtime.h"

namespace components_test {

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = WebViewEnv::Create(L"", L"/tmp/profile");
    ASSERT_EQ(env_->Init(WebViewEnvOptions::Create()), 0);
    options_ = WebViewCreateOptions::Create();
    options_->SetTaskRunner([this](WebViewCreateOptions::Task task) {
      tasks_.push_back(std::move(task));
      return 1;
    });
    WebViewController::Create(env_, options_, [this](std::shared_ptr<WebViewController> c) { controller_ = c; },
                              0x77);
    runtime_.Pump();
    RunTasks();
    ASSERT_TRUE(controller_);
    runtime_.ClearCalls();
  }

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

  bool Called(const std::string& call) const {
    auto calls = runtime_.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  webview2::testing::ScriptedRuntime runtime_;
  std::shared_ptr<WebViewEnv> env_;
  std::shared_ptr<WebViewCreateOptions> options_;
  std::vector<WebViewCreateOptions::Task> tasks_;
  std::shared_ptr<WebViewController> controller_;
};

}  // namespace components_test

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_TESTS_COMPONENTS_TEST_SUPPORT_H_
