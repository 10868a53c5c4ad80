// A created controller over the scripted runtime, with a task runner the test
// drains, for the component tests.
#ifndef BROWSERHOST_WRAPPER_COMPONENTS_TESTS_COMPONENTS_TEST_SUPPORT_H_
#define BROWSERHOST_WRAPPER_COMPONENTS_TESTS_COMPONENTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "browserhost/wrapper/basic/testing/scripted_web_view_test.h"
#include "browserhost/wrapper/basic/webview_controller.h"

namespace components_test {

class ComponentTest : public wrapper_testing::ScriptedWebViewTest {
 protected:
  void SetUp() override {
    ScriptedWebViewTest::SetUp();
    if (HasFatalFailure()) return;
    WebViewController::Create(env_, options_, [this](std::shared_ptr<WebViewController> c) { controller_ = c; },
                              0x77);
    runtime_.Pump();
    RunTasks();
    ASSERT_TRUE(controller_);
    runtime_.ClearCalls();
  }

  std::shared_ptr<WebViewController> controller_;
};

}  // namespace components_test

#endif  // BROWSERHOST_WRAPPER_COMPONENTS_TESTS_COMPONENTS_TEST_SUPPORT_H_
