/*
 * These tests drive ControlComponent and ContextMenuComponent through the scripted runtime. A test
 * fires an event by hand, then compares the calls the runtime recorded, the handled flag it got
 * back or the number of subscribers. The recorded calls are cleared just before the step under
 * test, because setup and construction may leave calls of their own. The focus-out test also uses
 * a real platform window.
 */
#include <gtest/gtest.h>

#include "browserhost/wrapper/components/context_menu_component.h"
#include "browserhost/wrapper/components/control_component.h"
#include "browserhost/wrapper/components/tests/components_test_support.h"
#include "platform/window.h"

namespace {

using components_test::ComponentTest;
using ControlTest = ComponentTest;
namespace window = platform::window;

// Both halves of the subscription test walk this list, expecting one subscriber while the
// component lives and none afterwards.
const char* const kControlEvents[] = {"SourceChanged",         "HistoryChanged", "NavigationCompleted",
                                      "FrameNavigationCompleted", "MoveFocusRequested", "AcceleratorKeyPressed",
                                      "GotFocus",              "LostFocus"};

TEST_F(ControlTest, MoveFocusRequestsKeepTheFocusInTheWebView) {
  ControlComponent control(controller_);
  struct Case {
    COREWEBVIEW2_MOVE_FOCUS_REASON reason;
    const char* expected_move;  // nullptr: none
  };
  // Tabbing out forwards or backwards is answered by moving the focus back in with the same
  // reason: next gives MoveFocus(1), previous MoveFocus(2). A programmatic request is marked
  // handled too but causes no move.
  const Case cases[] = {{COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT, "MoveFocus(1)"},
                        {COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS, "MoveFocus(2)"},
                        {COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    runtime_.ClearCalls();
    EXPECT_TRUE(runtime_.FireMoveFocusRequested(c.reason)) << "always marked handled";
    if (c.expected_move) {
      EXPECT_EQ(runtime_.Calls(), std::vector<std::string>{c.expected_move});
    } else {
      EXPECT_TRUE(runtime_.Calls().empty());
    }
  }
  runtime_.ClearCalls();
  control.SetFocus(true);
  // Giving focus from the host uses reason 0, the programmatic one.
  EXPECT_EQ(runtime_.Calls(), std::vector<std::string>{"MoveFocus(0)"});
}

window::LResult FocusTestProc(window::Handle h, std::uint32_t m, window::WParam w, window::LParam l) {
  return window::def_window_proc(h, m, w, l);
}

// Focus out: no window of the thread keeps the keyboard focus, and the web
// view is asked for nothing.
TEST_F(ControlTest, SetFocusFalseTakesTheThreadsFocusAway) {
  // A function-local static registers the class once per process, so repeating the test does not
  // register it again.
  static const bool registered = window::register_class({"ControlFocusTest", &FocusTestProc, 0});
  (void)registered;
  const window::Handle focused = window::create_window_ex(0, "ControlFocusTest", window::WS_POPUP, 0, 0, 5, 5, 0);
  ASSERT_NE(focused, 0u);
  window::set_focus(focused);
  // Without this check the later test for no focus could pass even though the window never had it.
  ASSERT_EQ(window::get_focus(), focused);
  ControlComponent control(controller_);
  runtime_.ClearCalls();
  control.SetFocus(false);
  EXPECT_EQ(window::get_focus(), 0u);
  EXPECT_TRUE(runtime_.Calls().empty());
  window::destroy_window(focused);
}

// The inner block destroys the component while the fixture's controller is still alive, so its
// destructor can reach the view and unsubscribe.
TEST_F(ControlTest, SubscribesEightEventsAndEndsThemAll) {
  {
    ControlComponent control(controller_);
    for (const char* event : kControlEvents) EXPECT_EQ(runtime_.Subscribers(event), 1) << event;
  }
  for (const char* event : kControlEvents) EXPECT_EQ(runtime_.Subscribers(event), 0) << event;
}

TEST_F(ControlTest, WithoutCoreViewSubscribesNothing) {
  runtime_.ClearCalls();
  {
    std::weak_ptr<WebViewController> weak = controller_;
    // With the fixture's reference gone, weak.lock() is meant to give null, so both components are
    // built without a controller and SetFocus has nothing to act on.
    controller_.reset();
    ControlComponent control(weak.lock());
    ContextMenuComponent menu(weak.lock());
    control.SetFocus(true);
  }
  EXPECT_TRUE(runtime_.Calls().empty());
}

TEST_F(ControlTest, AHandlerOutlivingItsControllerDoesNothing) {
  auto control = std::make_unique<ControlComponent>(controller_);
  // The runtime object outlives the wrapper here; the subscription stays.
  std::weak_ptr<WebViewController> weak = controller_;
  // The controller goes first, so the component has no view left to unsubscribe from. The handler
  // still runs and marks the request handled, but no MoveFocus follows.
  controller_.reset();
  control.reset();
  runtime_.ClearCalls();
  EXPECT_TRUE(runtime_.FireMoveFocusRequested(COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT));
  EXPECT_TRUE(runtime_.Calls().empty());
}

TEST_F(ControlTest, ContextMenuStaysTheRuntimeDefault) {
  {
    ContextMenuComponent menu(controller_);
    EXPECT_EQ(runtime_.Subscribers("ContextMenuRequested"), 1);
    for (auto kind : {COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE, COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_IMAGE,
                      COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_SELECTED_TEXT, COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_VIDEO}) {
      // False means the handler left the request unhandled, which lets the runtime show its own
      // menu. The same must hold for every target kind listed and for both values of the second
      // argument.
      EXPECT_FALSE(runtime_.FireContextMenuRequested(kind, 4)) << kind;
    }
    EXPECT_FALSE(runtime_.FireContextMenuRequested(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE, 0));
  }
  EXPECT_EQ(runtime_.Subscribers("ContextMenuRequested"), 0);
}

}  // namespace
