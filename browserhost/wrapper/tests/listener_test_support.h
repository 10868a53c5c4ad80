// A pane with its web view created over the scripted runtime, for the
// listener tests.
#ifndef BROWSERHOST_WRAPPER_TESTS_LISTENER_TEST_SUPPORT_H_
#define BROWSERHOST_WRAPPER_TESTS_LISTENER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "browserhost/wrapper/basic/event_listener.h"
#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/components/lifespan_component.h"
#include "hostlibs/webview2/testing/scripted_runtime.h"

namespace listener_test {

class PaneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = WebViewEnv::Create(L"", L"/tmp/profile");
    ASSERT_EQ(env_->Init(WebViewEnvOptions::Create()), 0);
    options_ = WebViewCreateOptions::Create();
    options_->SetTaskRunner([this](WebViewCreateOptions::Task task) {
      tasks_.push_back(std::move(task));
      return 1;
    });
    pane_ = WebViewPane::Create(0x55, RECT{0, 0, 640, 480});
    ASSERT_EQ(pane_->CreateWebView(env_, options_), 0);
    Settle();
    ASSERT_EQ(pane_->ComponentCount(), 10u);
    runtime_.ClearCalls();
  }
  void TearDown() override {
    if (pane_) pane_->ClearComponents();
  }
  void Settle() {
    for (int round = 0; round < 10 && (runtime_.Pending() > 0 || !tasks_.empty()); ++round) {
      runtime_.Pump();
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        task();
      }
    }
  }
  std::size_t Registered() const {
    auto* lifespan = pane_->FindComponent<LifespanComponent>();
    return lifespan ? lifespan->GetListenerMgr()->listeners().size() : 0;
  }
  bool Called(const std::string& call) const {
    auto calls = runtime_.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& call : runtime_.Calls())
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
  }

  webview2::testing::ScriptedRuntime runtime_;
  std::shared_ptr<WebViewEnv> env_;
  std::shared_ptr<WebViewCreateOptions> options_;
  std::vector<WebViewCreateOptions::Task> tasks_;
  std::shared_ptr<WebViewPane> pane_;
};

}  // namespace listener_test

#endif  // BROWSERHOST_WRAPPER_TESTS_LISTENER_TEST_SUPPORT_H_
