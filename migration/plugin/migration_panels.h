// The panels of the wizard's interactive steps. Each subclasses the content
// window it is attached to and takes its WM_COMMANDs; each reaches the wizard
// only through a weak reference, so a command after the wizard is gone does
// nothing to it.
#ifndef MIGRATION_PLUGIN_MIGRATION_PANELS_H_
#define MIGRATION_PLUGIN_MIGRATION_PANELS_H_

#include <cstdint>
#include <memory>

#include "hostlibs/qel/qel.h"
#include "migration/plugin/migration_ui_controller.h"

namespace DVOUnified {
class ConfigService;
}

namespace migration_plugin {

class MigrationProgressWindow;

class Panel : public QEL::MessageHandler {
 public:
  virtual ~Panel();
  // Subclasses the content window.
  virtual void attach(QEL::HWND content);
  bool ProcessWindowMessage(QEL::HWND window, std::uint32_t message, QEL::WPARAM wparam, QEL::LPARAM lparam,
                            QEL::LRESULT& result, std::uint32_t mapId) override;
  QEL::HWND content() const { return content_; }

 protected:
  Panel(MigrationUIController* controller, std::weak_ptr<MigrationProgressWindow> wizard)
      : controller_(controller), wizard_(std::move(wizard)) {}
  // True when the command was this panel's.
  virtual bool onCommand(std::int32_t controlId) = 0;
  void closeWizard();

  QEL::HWND content_ = 0;
  MigrationUIController* controller_;
  std::weak_ptr<MigrationProgressWindow> wizard_;
};

class WelcomePanel final : public Panel {
 public:
  WelcomePanel(MigrationUIController* controller, std::shared_ptr<DVOUnified::ConfigService> config,
               std::weak_ptr<MigrationProgressWindow> wizard);
  // Hides the reminder box when opened from the menu and checks it when
  // "AutoShowMigrationDialog" is "true" in any case.
  void setUp(bool openedManually);

 private:
  bool onCommand(std::int32_t controlId) override;
  std::shared_ptr<DVOUnified::ConfigService> config_;
};

class ExportSelectionPanel final : public Panel {
 public:
  ExportSelectionPanel(MigrationUIController* controller, std::shared_ptr<DVOUnified::ConfigService> config,
                       std::weak_ptr<MigrationProgressWindow> wizard);
  // Both boxes checked (mask 3), the start button enabled, and the
  // preferences description with or without the device selection.
  void initialize();
  std::int32_t mask() const { return mask_; }

 private:
  bool onCommand(std::int32_t controlId) override;
  std::shared_ptr<DVOUnified::ConfigService> config_;
  std::int32_t mask_ = 0;
};

class LaunchOrvialPanel final : public Panel {
 public:
  LaunchOrvialPanel(MigrationUIController* controller, std::weak_ptr<MigrationProgressWindow> wizard)
      : Panel(controller, std::move(wizard)) {}

 private:
  bool onCommand(std::int32_t controlId) override;
};

class FailedPanel final : public Panel {
 public:
  FailedPanel(MigrationUIController* controller, std::weak_ptr<MigrationProgressWindow> wizard)
      : Panel(controller, std::move(wizard)) {}

 private:
  bool onCommand(std::int32_t controlId) override;
};

class SucceedPanel final : public Panel {
 public:
  SucceedPanel(MigrationUIController* controller, std::weak_ptr<MigrationProgressWindow> wizard)
      : Panel(controller, std::move(wizard)) {}

 private:
  bool onCommand(std::int32_t controlId) override;
};

}  // namespace migration_plugin

#endif  // MIGRATION_PLUGIN_MIGRATION_PANELS_H_
