// The migration wizard: one non-blocking dialog that shows one step at a
// time. Each step is a content window made from the module's resources inside
// a container of the dialog; the interactive steps have a panel that takes
// the content's commands and calls the plug-in through MigrationUIController.
//
// Always held by a shared pointer (the plug-in's); the panels hold weak
// references to it. Everything runs on the client's UI thread.
#ifndef MIGRATION_PLUGIN_MIGRATION_PROGRESS_WINDOW_H_
#define MIGRATION_PLUGIN_MIGRATION_PROGRESS_WINDOW_H_

#include <cstdint>
#include <memory>

#include "hostlibs/qel/qel.h"
#include "migration/plugin/migration_ui_controller.h"

struct IParlunePluginHost;
namespace DVOUnified {
class ConfigService;
}

namespace migration_plugin {

class WelcomePanel;
class ExportSelectionPanel;
class FailedPanel;
class SucceedPanel;
class LaunchOrvialPanel;

// Control and object ids of the wizard's resources.
namespace wizard_ids {
inline constexpr std::int32_t kDialog = 20039;
inline constexpr std::int32_t kHeaderContainer = 20123;
inline constexpr std::int32_t kFullContainer = 20122;
inline constexpr std::int32_t kHeaderPicture = 20047;
inline constexpr std::int32_t kStepArea = 20067;
inline constexpr std::int32_t kWelcomeContent = 20063;
inline constexpr std::int32_t kSelectionContent = 20078;
inline constexpr std::int32_t kProgressContent = 20069;
inline constexpr std::int32_t kLaunchContent = 20073;
inline constexpr std::int32_t kFailureContent = 20107;
inline constexpr std::int32_t kSuccessContent = 20114;
inline constexpr std::int32_t kPrimaryButton = 1;
inline constexpr std::int32_t kSecondaryButton = 2;
inline constexpr std::int32_t kReminderBox = 20035;
inline constexpr std::int32_t kContactsBox = 20094;
inline constexpr std::int32_t kPreferencesBox = 20095;
inline constexpr std::int32_t kPreferencesText = 20130;
inline constexpr std::int32_t kSelectionPicture = 20093;
inline constexpr std::int32_t kSelectionPictureDark = 20098;
inline constexpr std::int32_t kSuccessPicture = 20118;
}  // namespace wizard_ids

class MigrationProgressWindow : public QEL::MessageHandler,
                                public QEL::AsyncDialogHandler,
                                public std::enable_shared_from_this<MigrationProgressWindow> {
 public:
  MigrationProgressWindow(IParlunePluginHost* host, std::shared_ptr<DVOUnified::ConfigService> config,
                          MigrationUIController* controller);
  virtual ~MigrationProgressWindow();
  MigrationProgressWindow(const MigrationProgressWindow&) = delete;
  MigrationProgressWindow& operator=(const MigrationProgressWindow&) = delete;

  bool ProcessWindowMessage(QEL::HWND window, std::uint32_t message, QEL::WPARAM wparam, QEL::LPARAM lparam,
                            QEL::LRESULT& result, std::uint32_t mapId) override;
  void OnDialogEnded(QEL::HWND) override {}

  // Creates the dialog without a parent and without blocking.
  void create(bool openedManually);
  // 0 welcome, 1 selection, 2 packing, 3 launch, 4 failure, 5 success.
  void setProgressState(std::int32_t state);
  // Destroys the dialog (the object and its panels stay).
  void close();
  // Brings the dialog to the front once the current call has returned.
  void bringToFront();

  QEL::HWND dialog() const { return dialog_; }
  bool isWindow() const { return QEL::isWindow(dialog_); }
  QEL::HWND currentContent() const { return content_; }
  bool openedManually() const { return opened_manually_; }

 private:
  QEL::HWND dialog_ = 0;
  QEL::AsyncDialogRecord record_;
  MigrationUIController* controller_;
  std::shared_ptr<WelcomePanel> welcome_;
  std::shared_ptr<ExportSelectionPanel> selection_;
  std::shared_ptr<FailedPanel> failed_;
  std::shared_ptr<SucceedPanel> succeed_;
  std::shared_ptr<LaunchOrvialPanel> launch_;
  [[maybe_unused]] IParlunePluginHost* host_;  // the host the window was made for; not read after construction
  std::shared_ptr<DVOUnified::ConfigService> config_;
  QEL::HWND content_ = 0;
  bool opened_manually_ = false;
};

}  // namespace migration_plugin

#endif  // MIGRATION_PLUGIN_MIGRATION_PROGRESS_WINDOW_H_
