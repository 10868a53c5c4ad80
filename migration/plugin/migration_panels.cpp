/*
 * Turns clicks in the wizard's pages into calls on the migration controller and the config
 * service. A click reaches the base class as WM_COMMAND, which takes the control id from it and
 * lets the page's own onCommand decide. A page must be attached before it is set up, because its
 * controls are looked up through the content window. Where a click both ends the wizard and
 * informs the controller, the wizard is closed first.
 */
#include "migration/plugin/migration_panels.h"

#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/pluginery/pluginery.h"
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"
#include "migration/plugin/migration_progress_window.h"
#include "migration/plugin/plugin_module.h"

namespace migration_plugin {
namespace {

using namespace wizard_ids;

constexpr char kAutoShowKey[] = "AutoShowMigrationDialog";
constexpr char kVirtualisedKey[] = "IsVirtualisedEnv";
constexpr std::int32_t kPreferencesTextId = 102;
constexpr std::int32_t kPreferencesTextVirtualisedId = 103;

// An absent service, an undefined entry and an empty value all read as an empty string.
std::wstring readValue(const std::shared_ptr<DVOUnified::ConfigService>& config, const char* key) {
  if (!config) return {};
  DVOUnified::ConfigEntry entry = config->getEntry(key);
  return entry.defined ? entry.value : std::wstring();
}

// Any answer other than 1 counts as unchecked.
bool isChecked(QEL::HWND content, std::int32_t id) {
  return QEL::sendMessage(QEL::getDlgItem(content, id), QEL::BM_GETCHECK, 0, 0) == 1;
}

}  // namespace

// Takes the handler off the window, which would otherwise keep sending messages to a destroyed
// panel. A handle of 0 means nothing was attached.
Panel::~Panel() {
  if (content_ != 0) QEL::subclassWindow(content_, nullptr);
}

void Panel::attach(QEL::HWND content) {
  content_ = content;
  QEL::subclassWindow(content, this);
}

// The control id is the low 16 bits of wparam: 0x00010064 gives 0x64, control 100. The high bits
// are dropped, so the kind of notification plays no part.
bool Panel::ProcessWindowMessage(QEL::HWND, std::uint32_t message, QEL::WPARAM wparam, QEL::LPARAM,
                                 QEL::LRESULT& result, std::uint32_t) {
  if (message != QEL::WM_COMMAND) return false;
  result = 0;
  return onCommand(static_cast<std::int32_t>(wparam & 0xFFFF));
}

void Panel::closeWizard() {
  if (auto wizard = wizard_.lock()) wizard->close();
}

WelcomePanel::WelcomePanel(MigrationUIController* controller, std::shared_ptr<DVOUnified::ConfigService> config,
                           std::weak_ptr<MigrationProgressWindow> wizard)
    : Panel(controller, std::move(wizard)), config_(std::move(config)) {}

// Only ever sets the check mark; for any value but "true" the box keeps the state it had.
void WelcomePanel::setUp(bool openedManually) {
  QEL::HWND box = QEL::getDlgItem(content_, kReminderBox);
  QEL::setWindowPos(box, openedManually ? QEL::SWP_HIDE : QEL::SWP_SHOW);
  if (TBMCoreUtils::caseInsensitiveStringCompare(readValue(config_, kAutoShowKey), L"true") == 0) {
    QEL::sendMessage(box, QEL::BM_SETCHECK, 1, 0);
  }
}

bool WelcomePanel::onCommand(std::int32_t controlId) {
  switch (controlId) {
    case kPrimaryButton:
      controller_->SelectMigrationOption();
      return true;
    case kSecondaryButton:
      closeWizard();
      controller_->StartMigrationLater();
      return true;
    case kReminderBox:
      // Reads the box after the click, so it relies on the box having toggled already. A stored
      // "true" makes the plugin skip its timed offers.
      if (config_) config_->setValue(kAutoShowKey, isChecked(content_, kReminderBox) ? L"true" : L"false");
      return true;
    default:
      return false;
  }
}

ExportSelectionPanel::ExportSelectionPanel(MigrationUIController* controller,
                                           std::shared_ptr<DVOUnified::ConfigService> config,
                                           std::weak_ptr<MigrationProgressWindow> wizard)
    : Panel(controller, std::move(wizard)), config_(std::move(config)) {}

void ExportSelectionPanel::initialize() {
  QEL::sendMessage(QEL::getDlgItem(content_, kContactsBox), QEL::BM_SETCHECK, 1, 0);
  QEL::sendMessage(QEL::getDlgItem(content_, kPreferencesBox), QEL::BM_SETCHECK, 1, 0);
  // Must agree with the two checks set above: 1 for contacts plus 2 for preferences.
  mask_ = 3;
  QEL::enableWindow(QEL::getDlgItem(content_, kPrimaryButton), mask_ != 0);
  const bool virtualised = TBMCoreUtils::toBool(readValue(config_, kVirtualisedKey));
  std::wstring text = Pluginery::getLocalizedString(
      resourceInstance(), virtualised ? kPreferencesTextVirtualisedId : kPreferencesTextId);
  QEL::sendMessage(QEL::getDlgItem(content_, kPreferencesText), QEL::WM_SETTEXT, 0,
                   reinterpret_cast<QEL::LPARAM>(text.c_str()));
}

bool ExportSelectionPanel::onCommand(std::int32_t controlId) {
  switch (controlId) {
    case kPrimaryButton:
      controller_->StartMigration(mask_);
      return true;
    case kSecondaryButton:
      closeWizard();
      controller_->StartMigrationLater();
      return true;
    case kContactsBox:
    case kPreferencesBox: {
      // Unchecking contacts turns mask 3 into 2; unchecking preferences as well gives 0, which
      // disables the start button.
      const std::int32_t bit = controlId == kContactsBox ? 1 : 2;
      if (isChecked(content_, controlId)) {
        mask_ |= bit;
      } else {
        mask_ &= ~bit;
      }
      QEL::enableWindow(QEL::getDlgItem(content_, kPrimaryButton), mask_ != 0);
      return true;
    }
    default:
      return false;
  }
}

bool LaunchOrvialPanel::onCommand(std::int32_t controlId) {
  if (controlId != kSecondaryButton) return false;
  closeWizard();
  // Also cancels a run that is still waiting for its delayed start.
  controller_->StopMigration();
  return true;
}

bool FailedPanel::onCommand(std::int32_t controlId) {
  if (controlId == kPrimaryButton) {
    // Set before the new attempt, because the origin is handed to the service when the run starts.
    controller_->SetMigrationOrigin(migration::Retry);
    controller_->SelectMigrationOption();
    return true;
  }
  if (controlId == kSecondaryButton) {
    closeWizard();
    return true;
  }
  return false;
}

bool SucceedPanel::onCommand(std::int32_t controlId) {
  if (controlId != kPrimaryButton) return false;
  closeWizard();
  return true;
}

}  // namespace migration_plugin
