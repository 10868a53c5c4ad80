// Parlune2OrvialMigrationPlugin: the plug-in object the client loads. It takes
// the host's start-up and shut-down calls and its shell-menu and hub events,
// owns the client services it reads, the migration service and the menu
// entry, and is the controller the wizard's panels call.
//
// Threads: every call comes on the client's UI thread. The reference count is
// atomic; the rest has no lock. Change notifications of the configuration
// service reach the object only while it lives (they hold a weak token).
#ifndef MIGRATION_PLUGIN_MIGRATION_PLUGIN_H_
#define MIGRATION_PLUGIN_MIGRATION_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hostlibs/plugin_host/plugin_host.h"
#include "migration/plugin/migration_ui_controller.h"

namespace DVOUnified {
class ConfigService;
class ConfigSubscription;
class RosterService;
class MediaDeviceService;
class SystemService;
class InstantMessageConversationService;
}  // namespace DVOUnified
namespace migration {
class IMigrationService;
}

namespace migration_plugin {

class MigrationProgressWindow;

// The hub-menu entry: display text, the command id the host handed out (-1
// before start-up) and the command name. The strings belong to the record.
struct MenuItemRecord {
  BSTR displayText = nullptr;
  std::int32_t commandId = -1;
  BSTR commandName = nullptr;
};

inline constexpr char kHubMenuName[] = "HubWindowMenu";
inline constexpr char kCommandName[] = "Migrate2OrvialCommand";
inline constexpr char kThemeKey[] = "ThemeSchema";
inline constexpr char kEnableKey[] = "EnableParlune2OrvialMigration";
inline constexpr std::size_t kChannelIdLength = 8;

// 8 characters of "0123456789abcdefABCDEF" from the kernel's secure generator
// (the id also names the channel whose key derives from it, so it must not be
// guessable). Empty when the generator fails.
std::string makeChannelId();

class Parlune2OrvialMigrationPlugin final : public IParlunePlugin,
                                            public IParluneShellMenuEvents,
                                            public IParluneHubEvents,
                                            public MigrationUIController {
 public:
  // With no reference: the creator's QueryInterface takes the first.
  Parlune2OrvialMigrationPlugin();
  Parlune2OrvialMigrationPlugin(const Parlune2OrvialMigrationPlugin&) = delete;
  Parlune2OrvialMigrationPlugin& operator=(const Parlune2OrvialMigrationPlugin&) = delete;

  // IUnknown, through every interface.
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IParlunePlugin.
  HRESULT initializePlugin(IParlunePluginHost* host, IParluneServiceLocator* serviceLocator) override;
  HRESULT onPluginsLoaded() override { return S_OK; }
  HRESULT uninitializePlugin(std::intptr_t reserved) override;
  HRESULT onSignedIn() override { return S_OK; }
  HRESULT onSignedOut() override { return S_OK; }
  HRESULT onPresenceChanged(std::intptr_t) override { return S_OK; }
  HRESULT onLanguageChanged(std::intptr_t) override { return S_OK; }
  HRESULT onCallEvent(std::intptr_t, std::intptr_t, std::intptr_t) override { return S_OK; }
  HRESULT onServiceEvent(std::shared_ptr<void> event, std::int32_t, std::int32_t) override;
  HRESULT onNetworkChanged(std::intptr_t) override { return S_OK; }
  HRESULT onConversationEvent(std::intptr_t, std::intptr_t, std::intptr_t) override { return S_OK; }
  HRESULT onCommand(std::intptr_t, std::intptr_t) override { return S_OK; }

  // IParluneShellMenuEvents.
  HRESULT onShellMenuLoaded(void* menu, BSTR menuName, void* context) override;
  HRESULT onShellMenuItemState(std::int32_t, std::int32_t, std::shared_ptr<void> state) override;
  HRESULT onShellMenuShowing(void*) override { return S_OK; }
  HRESULT onShellMenuUnloaded(void* menu) override;
  HRESULT onShellMenuCommandExecuted(std::int32_t commandId, std::int32_t value, void* context,
                                     std::int32_t secondValue) override;

  // IParluneHubEvents.
  HRESULT onHubLoaded(std::int32_t firstValue, std::int32_t secondValue, HWND hubWindow) override;
  HRESULT onHubUnloaded(std::int32_t value) override;
  HRESULT onHubActivated(std::intptr_t, std::intptr_t) override { return S_OK; }
  HRESULT onHubResized(std::intptr_t, std::intptr_t) override { return S_OK; }
  HRESULT onHubTabChanged(std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t) override { return S_OK; }
  HRESULT onHubState(std::int32_t, std::int32_t, std::shared_ptr<void> state) override;
  HRESULT onHubMessage(std::intptr_t, std::intptr_t, std::intptr_t) override { return S_OK; }

  // MigrationUIController.
  void SelectMigrationOption() override;
  void StartMigration(std::int32_t mask) override;
  void StopMigration() override;
  void StartMigrationLater() override;
  void SetMigrationOrigin(migration::MigrationOriginType origin) override { origin_type_ = origin; }

  // The hub-menu entry (added only with a stored hub menu and a host that
  // has a shell menu).
  void addMigrationMenu();
  void removeMigrationMenu();
  void onEnableMigrationChanged();

  // The wizard: shown now for the menu (manual), or for the offer and the
  // reminder unless "AutoShowMigrationDialog" is "true".
  void showMigrationWizard(bool manual);
  // True when the target client is installed; otherwise explains it in a
  // message box and offers its (http or https) download address.
  bool verifyIfCanMigrate();
  // The host's answer; the preset one (1, or 91 for kind 5) without a box.
  std::int32_t showQuestionBox(std::int32_t titleId, std::int32_t textId, std::int32_t kind);
  // The service's questions and reports (reports may come on any thread).
  std::string getPreferenceValue(migration::PreferenceSettingKey key);
  void onMigrationSateChanged(migration::MigrationState state);
  // The posted half of onMigrationSateChanged, on the UI thread.
  void reactToState(migration::MigrationState state);
  // The launch address for the signed-in user and this object's channel id.
  std::string launchUrl();
  // The key's value when the configuration service has it defined, else "".
  std::wstring readConfigString(const std::string& key);

  // For tests and the wizard.
  const std::string& channelId() const { return channel_id_; }
  const MenuItemRecord& menuItem() const { return menu_item_; }
  migration::MigrationOriginType originType() const { return origin_type_; }
  void* hubMenu() const { return hub_menu_; }
  HWND hubWindow() const { return hub_window_; }
  const std::shared_ptr<DVOUnified::ConfigService>& configService() const { return config_service_; }
  const std::shared_ptr<DVOUnified::RosterService>& rosterService() const { return roster_service_; }
  const std::shared_ptr<DVOUnified::MediaDeviceService>& mediaDeviceService() const { return media_device_service_; }
  const std::shared_ptr<DVOUnified::SystemService>& systemService() const { return system_service_; }
  const std::shared_ptr<DVOUnified::InstantMessageConversationService>& conversationService() const {
    return conversation_service_;
  }
  const std::shared_ptr<migration::IMigrationService>& migrationService() const { return migration_service_; }
  const std::shared_ptr<MigrationProgressWindow>& wizard() const { return wizard_; }
  std::int32_t timerId() const { return timer_id_; }
  std::int32_t startTimerId() const { return start_timer_id_; }

 private:
  ~Parlune2OrvialMigrationPlugin() override;
  void applyThemeSkin();
  void endRecordedTimer();
  void endStartTimer();
  void startRun(std::int32_t mask);
  std::shared_ptr<DVOUnified::ConfigSubscription> subscribe(const std::string& key, void (*react)(Parlune2OrvialMigrationPlugin&));

  std::atomic<std::int32_t> references_{0};
  MenuItemRecord menu_item_;
  void* hub_menu_ = nullptr;
  HWND hub_window_ = 0;
  std::int32_t timer_id_ = 0;
  // The one-second timer between "Move to Sarnet" and the service's start;
  // kept apart from the offer timer so that closing the wizard can end it.
  std::int32_t start_timer_id_ = 0;
  std::shared_ptr<MigrationProgressWindow> wizard_;
  // Declared so that destruction releases the services first, the migration
  // service after the subscription handles.
  std::shared_ptr<migration::IMigrationService> migration_service_;
  std::weak_ptr<DVOUnified::ConfigSubscription> theme_subscription_;
  std::weak_ptr<DVOUnified::ConfigSubscription> enable_subscription_;
  std::string channel_id_;
  std::shared_ptr<DVOUnified::ConfigService> config_service_;
  std::shared_ptr<DVOUnified::RosterService> roster_service_;
  std::shared_ptr<DVOUnified::MediaDeviceService> media_device_service_;
  std::shared_ptr<DVOUnified::SystemService> system_service_;
  std::shared_ptr<DVOUnified::InstantMessageConversationService> conversation_service_;
  migration::MigrationOriginType origin_type_ = migration::Launch;
  // Held by this object only; change notifications and posted work keep weak
  // references to it and do nothing once it is gone.
  std::shared_ptr<Parlune2OrvialMigrationPlugin*> alive_;
};

}  // namespace migration_plugin

#endif  // MIGRATION_PLUGIN_MIGRATION_PLUGIN_H_
