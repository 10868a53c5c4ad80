// The wizard window and its panels, driven through the window library's
// control tree and WM_COMMAND clicks.
#include <gtest/gtest.h>

#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/parlune_utils/parlune_utils.h"
#include "hostlibs/qel/testing/qel_testing.h"
#include "migration/plugin/migration_progress_window.h"
#include "migration/plugin/plugin_module.h"
#include "migration/plugin/tests/test_host.h"
#include "platform/text.h"

namespace {

using migration_plugin::MigrationProgressWindow;
using QEL::testing::Control;
namespace ids = migration_plugin::wizard_ids;

// Writes each call as a short text, with its argument after a colon, so a test can compare the
// whole sequence at once, order included. StartMigration(2) becomes "start:2", and the origin is
// written as its number.
struct RecordingController final : MigrationUIController {
  void SelectMigrationOption() override { calls.push_back("select"); }
  void StartMigration(std::int32_t mask) override { calls.push_back("start:" + std::to_string(mask)); }
  void StopMigration() override { calls.push_back("stop"); }
  void StartMigrationLater() override { calls.push_back("later"); }
  void SetMigrationOrigin(migration::MigrationOriginType origin) override {
    calls.push_back("origin:" + std::to_string(origin));
  }
  std::vector<std::string> calls;
};

// Gives each test a reset window library, its own host, configuration service and controller, and
// a wizard that has no dialog until the test calls create. The wizard is handed plain pointers to
// the host and the controller, so both must outlive it; it is declared last and so is destroyed
// first, even without TearDown.
class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL::testing::reset();
    // A fatal failure here ends SetUp and skips the test body, so no test runs against missing
    // dialog resources. TearDown still runs, and resetting the null wizard is harmless.
    ASSERT_TRUE(QEL::Application::current()->loadResource(migration_plugin::resourceInstance(), "QELRES.XML", 0));
    host = std::make_unique<plugin_test::TestHost>(std::make_shared<std::vector<std::string>>());
    // The module gets a plain pointer to a host that the fixture owns. TearDown takes it back
    // before the host is destroyed, so the module is not left with a dangling pointer between
    // tests.
    migration_plugin::setModuleHost(host.get());
    config = std::make_shared<DVOUnified::ConfigServiceImpl>();
    wizard = std::make_shared<MigrationProgressWindow>(host.get(), config, &controller);
  }
  void TearDown() override {
    // The wizard has to go before the windows are counted: the check is that its destructor leaves
    // none behind, also when a test ends with the dialog still open.
    wizard.reset();
    EXPECT_EQ(QEL::testing::liveWindows(), 0u) << "every window is destroyed";
    migration_plugin::setModuleHost(nullptr);
  }

  // Returns the control tree by value, as it is at the moment of the call. A test must take a new
  // one after each click or change of state. A missing dialog fails the test but still yields an
  // empty Control, because ASSERT_TRUE cannot be used in a function that returns a value.
  Control tree() {
    auto t = QEL::testing::tree(wizard->dialog());
    EXPECT_TRUE(t.has_value());
    return t.value_or(Control{});
  }
  QEL::HWND item(std::int32_t id) { return QEL::getDlgItem(wizard->dialog(), id); }
  void click(std::int32_t id) { QEL::testing::click(item(id)); }
  // The result points into the tree passed in, so that tree must live as long as the reference is
  // used. A temporary tree lasts to the end of the full expression, which is enough for a single
  // EXPECT. A missing id throws, so the test fails with the id named rather than reading through
  // null.
  const Control& control(const Control& t, std::int32_t id) {
    const Control* c = QEL::testing::findControl(t, id);
    if (c == nullptr) throw std::runtime_error("no control " + std::to_string(id));
    return *c;
  }

  std::unique_ptr<plugin_test::TestHost> host;
  std::shared_ptr<DVOUnified::ConfigServiceImpl> config;
  RecordingController controller;
  std::shared_ptr<MigrationProgressWindow> wizard;
};

// Walks one open wizard through the rows in order, and the order matters for the picture. State 3
// does not set one: after state 2 the header still has 20093, but in the last row, after state 5,
// it still has 20118.
TEST_F(WizardTest, EachStateShowsItsContainerContentAndPicture) {
  struct Case {
    int state;
    int container;
    int content;
    int picture;  // on 20047 afterwards
  } cases[] = {{0, ids::kHeaderContainer, ids::kWelcomeContent, 20061},
               {1, ids::kHeaderContainer, ids::kSelectionContent, 20093},
               {2, ids::kHeaderContainer, ids::kProgressContent, 20093},
               {3, ids::kHeaderContainer, ids::kLaunchContent, 20093},
               {4, ids::kFullContainer, ids::kFailureContent, 20093},
               {5, ids::kHeaderContainer, ids::kSuccessContent, 20118},
               {3, ids::kHeaderContainer, ids::kLaunchContent, 20118}};
  wizard->create(false);
  {
    Control t = tree();
    EXPECT_FALSE(control(t, ids::kFullContainer).visible) << "hidden when the dialog starts";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    wizard->setProgressState(c.state);
    Control t = tree();
    const int other = c.container == ids::kHeaderContainer ? ids::kFullContainer : ids::kHeaderContainer;
    EXPECT_TRUE(control(t, c.container).visible);
    EXPECT_FALSE(control(t, other).visible);
    const Control* content = QEL::testing::findObject(t, c.content);
    ASSERT_NE(content, nullptr);
    // The failure content sits directly in the full container, while the other steps put theirs
    // into the step area of the header container. Exactly one child shows that the content of the
    // row before was taken out.
    const Control& parent = c.state == 4 ? control(t, ids::kFullContainer) : control(t, ids::kStepArea);
    ASSERT_EQ(parent.children.size(), 1u) << "only the current step";
    EXPECT_EQ(parent.children[0].objectId, c.content);
    EXPECT_EQ(control(t, ids::kHeaderPicture).picture, c.picture);
  }
  // The last row left the launch content in the step area, so an empty area here shows that an
  // unknown state also removes the old content.
  wizard->setProgressState(9);
  Control t = tree();
  EXPECT_TRUE(control(t, ids::kStepArea).children.empty()) << "an unknown state shows nothing";
}

// Theme and skin are set before create, so the dialog is built with them. The header pictures
// differ from those of the default theme in the test above: 20097 instead of 20061 for state 0,
// and 20098 instead of 20093 for state 1.
TEST_F(WizardTest, TheDarkThemeTakesTheDarkSelectionPictureAndSkin) {
  QEL::testing::setTheme(QEL::kThemeDark);
  ASSERT_TRUE(QEL::Application::current()->loadResource(migration_plugin::resourceInstance(), nullptr, 0, "SKIN_DARK"));
  wizard->create(false);
  wizard->setProgressState(0);
  Control t = tree();
  EXPECT_EQ(t.background, "#24282B");
  EXPECT_EQ(QEL::testing::findObject(t, 20128)->picture, 20045);
  EXPECT_EQ(control(t, ids::kHeaderPicture).picture, 20097);
  EXPECT_EQ(QEL::testing::findObject(t, 20058)->picture, 20096);
  EXPECT_EQ(control(t, ids::kSecondaryButton).picture, 20131);
  EXPECT_EQ(QEL::testing::findObject(t, 20059)->textColor, "#FFFFFF");
  EXPECT_EQ(QEL::testing::findObject(t, 20059)->text,
            L"All the things you loved about Parlune now live in Sarnet. To enjoy a seamless experience, let's move "
            L"all your important stuff to its new home.");
  wizard->setProgressState(1);
  EXPECT_EQ(control(tree(), ids::kHeaderPicture).picture, 20098);
}

// The mask passed to StartMigration is 1 for contacts plus 2 for preferences. Both boxes start
// checked; the first click clears contacts and leaves "start:2", the next clears preferences and
// leaves 0. At 0 the primary button is disabled, yet the test's click on it is still expected to
// report "start:0".
TEST_F(WizardTest, TheSelectionMaskFollowsTheCheckBoxes) {
  wizard->create(true);
  wizard->setProgressState(1);
  auto state = [this] {
    Control t = tree();
    return std::make_tuple(control(t, ids::kContactsBox).checked, control(t, ids::kPreferencesBox).checked,
                           control(t, ids::kPrimaryButton).enabled);
  };
  EXPECT_EQ(state(), std::make_tuple(true, true, true));
  struct Step {
    int box;
    bool contacts, preferences, enabled;
    const char* start;
  } walk[] = {{ids::kContactsBox, false, true, true, "start:2"},
              {ids::kPreferencesBox, false, false, false, "start:0"},
              {ids::kContactsBox, true, false, true, "start:1"},
              {ids::kPreferencesBox, true, true, true, "start:3"}};
  for (const Step& step : walk) {
    click(step.box);
    EXPECT_EQ(state(), std::make_tuple(step.contacts, step.preferences, step.enabled));
    // Cleared on each step, so the comparison sees just the start that this click caused.
    controller.calls.clear();
    click(ids::kPrimaryButton);
    EXPECT_EQ(controller.calls, (std::vector<std::string>{step.start}));
  }
  // A new selection step starts again from both boxes.
  click(ids::kContactsBox);
  wizard->setProgressState(1);
  EXPECT_EQ(state(), std::make_tuple(true, true, true));
}

// The text is chosen when the selection step is entered, so each row sets the key first and then
// enters state 1 again. "TRUE" and "1" count as virtualised; an unset key, an empty value and "no"
// do not.
TEST_F(WizardTest, ThePreferencesTextLeavesOutDevicesWhenVirtualised) {
  const std::pair<const wchar_t*, int> cases[] = {{nullptr, 102}, {L"", 102}, {L"TRUE", 103}, {L"1", 103},
                                                  {L"no", 102}};
  wizard->create(true);
  for (const auto& [value, id] : cases) {
    // The null row leaves the key unset and has to stay first, because a value set by one row
    // remains in the configuration for the rows after it.
    if (value != nullptr) config->setValue("IsVirtualisedEnv", value);
    wizard->setProgressState(1);
    EXPECT_EQ(control(tree(), ids::kPreferencesText).text,
              id == 102 ? L"Start calls with video on or off, mute calls and chat notifications, audio and video "
                          L"device selection"
                        : L"Start calls with video on or off, mute calls and chat notifications")
        << (value ? platform::text::wide_to_utf8(value).value_or("") : "unset");
  }
}

// The box is checked when the value is "true" in either case used here; "yes" does not count. In a
// manual start it is hidden but still follows the key.
TEST_F(WizardTest, TheReminderBoxIsHiddenWhenManualAndFollowsItsKey) {
  struct Case {
    bool manual;
    const wchar_t* value;
    bool visible, checked;
  } cases[] = {{true, L"true", false, true}, {false, L"TRUE", true, true}, {false, L"false", true, false},
               {false, L"yes", true, false}};
  for (const Case& c : cases) {
    config->setValue("AutoShowMigrationDialog", c.value);
    wizard->create(c.manual);
    wizard->setProgressState(0);
    Control t = tree();
    EXPECT_EQ(control(t, ids::kReminderBox).visible, c.visible);
    EXPECT_EQ(control(t, ids::kReminderBox).checked, c.checked);
    wizard->close();
  }
  // The loop leaves the key at "yes", so the box starts unchecked. The first click therefore
  // checks it and writes "true", and the second writes "false".
  wizard->create(false);
  wizard->setProgressState(0);
  click(ids::kReminderBox);
  EXPECT_EQ(config->getEntry("AutoShowMigrationDialog").value, L"true");
  click(ids::kReminderBox);
  EXPECT_EQ(config->getEntry("AutoShowMigrationDialog").value, L"false");
  EXPECT_TRUE(controller.calls.empty());
}

// Each row opens the wizard, enters one step and presses one button, then compares the calls and
// whether the window is still there. The calls are compared in order: trying again after a failure
// must report the origin before it selects the option. Cancelling differs by step: "later" on
// selection, "stop" on launch and nothing on failure.
TEST_F(WizardTest, ButtonsCloseStopOrPostponeAsTheirStepSays) {
  struct Case {
    const char* name;
    int state;
    int button;  // 0: the caption's close (WM_CLOSE)
    bool closes;
    std::vector<std::string> calls;
  } cases[] = {{"welcome Next", 0, 1, false, {"select"}},
               {"welcome Later", 0, 2, true, {"later"}},
               {"selection Cancel", 1, 2, true, {"later"}},
               {"launch Cancel", 3, 2, true, {"stop"}},
               {"failure try again", 4, 1, false, {"origin:3", "select"}},
               {"failure Cancel", 4, 2, true, {}},
               {"success OK", 5, 1, true, {}},
               {"caption close while launching", 3, 0, true, {"stop"}},
               {"caption close on the welcome step", 0, 0, true, {"stop"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.calls.clear();
    wizard->create(true);
    wizard->setProgressState(c.state);
    if (c.button == 0) {
      QEL::sendMessage(wizard->dialog(), QEL::WM_CLOSE, 0, 0);
    } else {
      click(c.button);
    }
    EXPECT_EQ(controller.calls, c.calls);
    EXPECT_EQ(wizard->isWindow(), !c.closes);
    // Rows that do not close the wizard themselves leave it open, so it has to be closed here
    // before the next row calls create.
    wizard->close();
    wizard->close();  // closing a closed wizard does nothing
  }
}

// Entering the same state twice must destroy the old content window and make a new one, so the
// handle changes while the number of live windows stays the same. The clicks at the end check the
// controls as well: an old panel still listening could toggle the box twice or report a second
// start.
TEST_F(WizardTest, ARepeatedStateReplacesItsPanelAndContent) {
  wizard->create(true);
  wizard->setProgressState(1);
  QEL::HWND first = wizard->currentContent();
  std::size_t windows = QEL::testing::liveWindows();
  wizard->setProgressState(1);
  EXPECT_NE(wizard->currentContent(), first);
  EXPECT_FALSE(QEL::isWindow(first));
  EXPECT_EQ(QEL::testing::liveWindows(), windows);
  click(ids::kContactsBox);
  click(ids::kPrimaryButton);
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"start:2"}));
}

// Both a wizard that was not yet created and one that was closed again count as having no window.
// The first is logged at level 2; before the second, the enabled level drops to 1, so the count
// stays at the one earlier entry.
TEST_F(WizardTest, AStateWithoutTheDialogIsLoggedAndIgnored) {
  wizard->setProgressState(1);
  ASSERT_EQ(host->logs.size(), 1u);
  EXPECT_EQ(host->logs[0].level, 2);
  EXPECT_EQ(host->logs[0].message, L"MigrationProgressWindow is not window.");
  wizard->create(true);
  wizard->close();
  host->enabledLevel = 1;
  wizard->setProgressState(0);
  EXPECT_EQ(host->logs.size(), 1u) << "not logged when level 2 is off";
  EXPECT_EQ(QEL::testing::liveWindows(), 0u);
}

TEST_F(WizardTest, PanelsOfAGoneWizardDoNothingToIt) {
  wizard->create(true);
  wizard->setProgressState(4);
  // Both handles are taken while the wizard exists, because it cannot be asked for them after the
  // reset.
  QEL::HWND cancel = item(ids::kSecondaryButton);
  QEL::HWND dialog = wizard->dialog();
  wizard.reset();
  EXPECT_FALSE(QEL::isWindow(dialog));
  QEL::testing::click(cancel);  // a dead control: nothing happens
  EXPECT_TRUE(controller.calls.empty());
}

// The request is queued, not carried out inside bringToFront: the dialog is not yet in front
// straight after the call and is once the queue has been pumped.
TEST_F(WizardTest, BringingToFrontWaitsForTheQueue) {
  parluneutils::attachUiThread();
  wizard->create(true);
  wizard->bringToFront();
  EXPECT_NE(platform::window::foreground_window(), wizard->dialog());
  // Pumps until a round handles no message, so that messages queued while others are handled are
  // also carried out.
  while (platform::window::pump(0) > 0) {
  }
  EXPECT_EQ(platform::window::foreground_window(), wizard->dialog());
  parluneutils::detachUiThread();
}

}  // namespace
