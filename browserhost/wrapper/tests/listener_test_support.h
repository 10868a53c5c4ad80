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
#include "browserhost/wrapper/basic/testing/scripted_web_view_test.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/components/lifespan_component.h"

namespace listener_test {

class PaneFixture : public wrapper_testing::ScriptedWebViewTest {
 protected:
  void SetUp() override {
    ScriptedWebViewTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // pane would be built on a half-made environment.
    if (HasFatalFailure()) return;
    pane_ = WebViewPane::Create(0x55, RECT{0, 0, 640, 480});
    ASSERT_EQ(pane_->CreateWebView(env_, options_), 0);
    Settle();
    // Ten is the number of components the pane attaches, so this also shows that creation has
    // finished. Adding a component to the pane means changing it here.
    ASSERT_EQ(pane_->ComponentCount(), 10u);
    // Tests then see only the calls they cause, not those of creation.
    runtime_.ClearCalls();
  }
  void TearDown() override {
    if (pane_) pane_->ClearComponents();
  }
  // The number of listeners the pane's registry keeps alive; 0 also when the components have been
  // cleared.
  std::size_t Registered() const {
    auto* lifespan = pane_->FindComponent<LifespanComponent>();
    return lifespan ? lifespan->GetListenerMgr()->listeners().size() : 0;
  }
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    // rfind with position 0 matches at the start alone, so a call that merely contains the prefix
    // is left out.
    for (const auto& call : runtime_.Calls())
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
  }

  std::shared_ptr<WebViewPane> pane_;
};

}  // namespace listener_test

#endif  // BROWSERHOST_WRAPPER_TESTS_LISTENER_TEST_SUPPORT_H_
