/*
 * Runs the wizard's dialog and swaps its inner content as the migration moves through its states.
 * create opens the asynchronous dialog, and setProgressState then replaces the content for each
 * state, in most cases attaching a panel that receives the controller and a weak reference back to
 * this window. The window has to be owned by a shared_ptr, because closing and state changes both
 * take references from it. A close message ends the dialog first and then tells the controller to
 * stop the run.
 */
#include "migration/plugin/migration_progress_window.h"

#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/parlune_utils/parlune_utils.h"
#include "migration/plugin/migration_panels.h"
#include "migration/plugin/plugin_module.h"

namespace migration_plugin {

using namespace wizard_ids;

MigrationProgressWindow::MigrationProgressWindow(IParlunePluginHost* host,
                                                 std::shared_ptr<DVOUnified::ConfigService> config,
                                                 MigrationUIController* controller)
    : controller_(controller), host_(host), config_(std::move(config)) {
  // The record holds a plain pointer to this object, so the dialog must not outlive it; the
  // destructor sees to that.
  record_.handler = this;
}

MigrationProgressWindow::~MigrationProgressWindow() {
  // Panels go first: they unhook themselves from content that still exists.
  welcome_.reset();
  selection_.reset();
  failed_.reset();
  succeed_.reset();
  launch_.reset();
  // close leaves dialog_ set, so the handle is tested before it is destroyed.
  if (QEL::isWindow(dialog_)) QEL::destroyWindow(dialog_);
}

// Opens the dialog without choosing a step; setProgressState does that afterwards. The flag is
// kept for state 0, whose welcome panel takes it in setUp.
void MigrationProgressWindow::create(bool openedManually) {
  opened_manually_ = openedManually;
  dialog_ = QEL::createAsyncDialog(resourceInstance(), kDialog, record_, this);
}

bool MigrationProgressWindow::ProcessWindowMessage(QEL::HWND, std::uint32_t message, QEL::WPARAM, QEL::LPARAM,
                                                   QEL::LRESULT& result, std::uint32_t) {
  result = 0;
  if (message == QEL::WM_INITDIALOG) {
    content_ = 0;
    // Uses the record's handle because dialog_ is assigned only once createAsyncDialog has
    // returned.
    QEL::setWindowPos(QEL::getDlgItem(record_.dialog, kFullContainer), QEL::SWP_HIDE);
    return true;
  }
  if (message == QEL::WM_CLOSE) {
    // The controller may drop this window while it stops the run.
    auto self = shared_from_this();
    close();
    controller_->StopMigration();
    return true;
  }
  return false;
}

void MigrationProgressWindow::setProgressState(std::int32_t state) {
  if (!QEL::isWindow(dialog_)) {
    MIGRATION_PLUGIN_ERROR("MigrationProgressWindow is not window.");
    return;
  }
  if (content_ != 0) {
    QEL::destroyWindow(content_);
    content_ = 0;
  }
  // State 4, the failure page, takes the full container and hides the header; any other value,
  // such as 5, does the reverse.
  const bool full = state == 4;
  QEL::setWindowPos(QEL::getDlgItem(dialog_, kHeaderContainer), full ? QEL::SWP_HIDE : QEL::SWP_SHOW);
  QEL::setWindowPos(QEL::getDlgItem(dialog_, kFullContainer), full ? QEL::SWP_SHOW : QEL::SWP_HIDE);

  // The window owns its panels, so a strong reference back from them would form a cycle and keep
  // both alive.
  std::weak_ptr<MigrationProgressWindow> self = weak_from_this();
  QEL::HWND stepArea = QEL::getDlgItem(dialog_, kStepArea);
  switch (state) {
    case 0: {
      content_ = QEL::createFromObject(resourceInstance(), kWelcomeContent, stepArea);
      welcome_ = std::make_shared<WelcomePanel>(controller_, config_, self);
      welcome_->attach(content_);
      welcome_->setUp(opened_manually_);
      break;
    }
    case 1: {
      const std::int32_t picture = QEL::getTheme() == QEL::kThemeDark ? kSelectionPictureDark : kSelectionPicture;
      QEL::sendMessage(QEL::getDlgItem(dialog_, kHeaderPicture), QEL::QEL_SETPICTURE,
                       static_cast<QEL::WPARAM>(picture), 0);
      content_ = QEL::createFromObject(resourceInstance(), kSelectionContent, stepArea);
      selection_ = std::make_shared<ExportSelectionPanel>(controller_, config_, self);
      selection_->attach(content_);
      selection_->initialize();
      break;
    }
    // Progress content has no panel object, so nothing is attached.
    case 2:
      content_ = QEL::createFromObject(resourceInstance(), kProgressContent, stepArea);
      break;
    case 3:
      content_ = QEL::createFromObject(resourceInstance(), kLaunchContent, stepArea);
      launch_ = std::make_shared<LaunchOrvialPanel>(controller_, self);
      launch_->attach(content_);
      break;
    case 4:
      content_ = QEL::createFromObject(resourceInstance(), kFailureContent, QEL::getDlgItem(dialog_, kFullContainer));
      failed_ = std::make_shared<FailedPanel>(controller_, self);
      failed_->attach(content_);
      break;
    case 5:
      QEL::sendMessage(QEL::getDlgItem(dialog_, kHeaderPicture), QEL::QEL_SETPICTURE,
                       static_cast<QEL::WPARAM>(kSuccessPicture), 0);
      content_ = QEL::createFromObject(resourceInstance(), kSuccessContent, stepArea);
      succeed_ = std::make_shared<SucceedPanel>(controller_, self);
      succeed_->attach(content_);
      break;
    // An unknown state, say 6, has already lost the old content and leaves content_ at 0, so no
    // step is shown.
    default:
      break;
  }
  if (content_ != 0) QEL::layoutAndShow(content_);
}

void MigrationProgressWindow::close() {
  if (!QEL::isWindow(dialog_)) return;
  // The parent is enabled while the dialog still exists; otherwise activation could pass to
  // another application's window when it ends.
  QEL::enableParent(dialog_);
  content_ = 0;
  QEL::endAsyncDialog(record_);
}

void MigrationProgressWindow::bringToFront() {
  // The handle is copied so that the dispatched work does not touch this object, which may be gone
  // by then.
  QEL::HWND dialog = dialog_;
  parluneutils::dispatchForExecution([dialog] { platform::window::set_foreground_window(dialog); });
}

}  // namespace migration_plugin
