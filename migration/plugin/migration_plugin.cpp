#include "migration/plugin/migration_plugin.h"

#include <new>
#include <typeinfo>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/service_factory.h"
#include "hostlibs/dvounified/system_service.h"
#include "hostlibs/pluginery/pluginery.h"
#include "hostlibs/qel/qel.h"
#include "migration/plugin/plugin_module.h"
#include "migration/src/migration_service.h"
#include "platform/random.h"
#include "platform/text.h"

namespace migration_plugin {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefABCDEF";
constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;
// The largest multiple of the alphabet size that a byte reaches: bytes at or
// above it are drawn again, so every character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kAlphabetSize * kAlphabetSize;

constexpr std::int32_t kMenuTextId = 101;

template <typename Service>
std::shared_ptr<Service> lookUp(DVOUnified::ServiceFactory* factory) {
  if (factory == nullptr) return nullptr;
  return std::dynamic_pointer_cast<Service>(factory->getService(typeid(Service).name()));
}

bool equalsTrue(const std::wstring& value) {
  static const std::wstring kTrue = L"true";
  if (value.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    wchar_t c = value[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

BSTR wideToBstr(const std::wstring& text) {
  std::u16string units = platform::text::wide_to_utf16(text).value_or(std::u16string());
  return SysAllocStringLen(units.data(), static_cast<std::uint32_t>(units.size()));
}

}  // namespace

std::string makeChannelId() {
  std::string id;
  unsigned char pool[32];
  while (id.size() < kChannelIdLength) {
    if (!platform::random::secure_bytes(pool, sizeof pool)) return {};
    for (unsigned char byte : pool) {
      if (byte >= kAcceptBelow) continue;
      id.push_back(kAlphabet[byte % kAlphabetSize]);
      if (id.size() == kChannelIdLength) break;
    }
  }
  return id;
}

Parlune2OrvialMigrationPlugin::Parlune2OrvialMigrationPlugin()
    : alive_(std::make_shared<Parlune2OrvialMigrationPlugin*>(this)) {
  moduleAddObject();
}

Parlune2OrvialMigrationPlugin::~Parlune2OrvialMigrationPlugin() {
  moduleRemoveObject();
  alive_.reset();
  // The members go in declaration order reversed: services, channel id,
  // subscription handles, the migration service; then the record's strings.
  conversation_service_.reset();
  system_service_.reset();
  media_device_service_.reset();
  roster_service_.reset();
  config_service_.reset();
  channel_id_.clear();
  enable_subscription_.reset();
  theme_subscription_.reset();
  migration_service_.reset();
  SysFreeString(menu_item_.displayText);
  SysFreeString(menu_item_.commandName);
}

HRESULT Parlune2OrvialMigrationPlugin::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IUnknown::kIid) || IsEqualGUID(riid, IParlunePlugin::kIid)) {
    *object = static_cast<IParlunePlugin*>(this);
  } else if (IsEqualGUID(riid, IParluneShellMenuEvents::kIid)) {
    *object = static_cast<IParluneShellMenuEvents*>(this);
  } else if (IsEqualGUID(riid, IParluneHubEvents::kIid)) {
    *object = static_cast<IParluneHubEvents*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG Parlune2OrvialMigrationPlugin::AddRef() {
  return static_cast<ULONG>(references_.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG Parlune2OrvialMigrationPlugin::Release() {
  std::int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT Parlune2OrvialMigrationPlugin::initializePlugin(IParlunePluginHost* host,
                                                        IParluneServiceLocator* serviceLocator) {
  setModuleHost(host);
  channel_id_ = makeChannelId();

  DVOUnified::ServiceFactory* factory = nullptr;
  if (serviceLocator != nullptr) {
    com::Bstr name("ParluneServiceFactory");
    factory = static_cast<DVOUnified::ServiceFactory*>(serviceLocator->getService(name.Get()));
  }
  setModuleServiceFactory(factory);

  config_service_ = lookUp<DVOUnified::ConfigService>(factory);
  roster_service_ = lookUp<DVOUnified::RosterService>(factory);
  media_device_service_ = lookUp<DVOUnified::MediaDeviceService>(factory);
  system_service_ = lookUp<DVOUnified::SystemService>(factory);
  conversation_service_ = lookUp<DVOUnified::InstantMessageConversationService>(factory);

  QEL::Application::current()->loadResource(resourceInstance(), "QELRES.XML",
                                            host != nullptr ? host->resourceSelector() : 0);

  SysFreeString(menu_item_.displayText);
  SysFreeString(menu_item_.commandName);
  menu_item_.displayText = wideToBstr(Pluginery::getLocalizedString(resourceInstance(), kMenuTextId));
  menu_item_.commandId = host != nullptr ? host->newCommandId() : -1;
  menu_item_.commandName = com::AllocBstrUtf8(kCommandName);

  theme_subscription_ = subscribe(kThemeKey, [](Parlune2OrvialMigrationPlugin& self) { self.applyThemeSkin(); });
  if (QEL::getTheme() != QEL::kThemeDefault) applyThemeSkin();
  enable_subscription_ =
      subscribe(kEnableKey, [](Parlune2OrvialMigrationPlugin& self) { self.onEnableMigrationChanged(); });

  migration_service_ = obtainMigrationService();
  return S_OK;
}

std::shared_ptr<DVOUnified::ConfigSubscription> Parlune2OrvialMigrationPlugin::subscribe(
    const std::string& key, void (*react)(Parlune2OrvialMigrationPlugin&)) {
  if (!config_service_) return nullptr;
  std::weak_ptr<Parlune2OrvialMigrationPlugin*> token = alive_;
  return config_service_->subscribe(key, [token, react](const std::string&, const std::wstring&) {
    if (auto alive = token.lock()) react(**alive);
  });
}

void Parlune2OrvialMigrationPlugin::applyThemeSkin() {
  QEL::Application::current()->loadResource(resourceInstance(), nullptr, 0, QEL::getThemeSkinName());
}

HRESULT Parlune2OrvialMigrationPlugin::uninitializePlugin(std::intptr_t) {
  for (auto* handle : {&theme_subscription_, &enable_subscription_}) {
    if (auto subscription = handle->lock()) {
      if (subscription->isConnected()) subscription->disconnect();
    }
  }
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onServiceEvent(std::shared_ptr<void> event, std::int32_t, std::int32_t) {
  event.reset();
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onShellMenuItemState(std::int32_t, std::int32_t, std::shared_ptr<void> state) {
  state.reset();
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onHubState(std::int32_t, std::int32_t, std::shared_ptr<void> state) {
  state.reset();
  return S_OK;
}

std::wstring Parlune2OrvialMigrationPlugin::readConfigString(const std::string& key) {
  if (!config_service_) return {};
  DVOUnified::ConfigEntry entry = config_service_->getEntry(key);
  return entry.defined ? entry.value : std::wstring();
}

HRESULT Parlune2OrvialMigrationPlugin::onShellMenuLoaded(void* menu, BSTR menuName, void*) {
  if (com::BstrView(menuName) != std::u16string_view(u"HubWindowMenu")) return S_OK;
  hub_menu_ = menu;
  std::wstring enabled = readConfigString(kEnableKey);
  MIGRATION_PLUGIN_STEP("EnableParlune2OrvialMigration : " << enabled);
  if (equalsTrue(enabled)) addMigrationMenu();
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onShellMenuUnloaded(void* menu) {
  if (menu != hub_menu_) return S_OK;
  MIGRATION_PLUGIN_STEP("remove migration to team menu.");
  removeMigrationMenu();
  return S_OK;
}

void Parlune2OrvialMigrationPlugin::addMigrationMenu() {
  if (hub_menu_ == nullptr) {
    MIGRATION_PLUGIN_STEP("hub menu is 0");
    return;
  }
  MIGRATION_PLUGIN_STEP("add migration to orvial menu.");
  IParlunePluginHost* host = moduleHost();
  if (host == nullptr) return;
  com::ComPtr<IParluneShellMenu> menu;
  if (FAILED(host->QueryInterface(IParluneShellMenu::kIid, reinterpret_cast<void**>(menu.ReleaseAndGetAddressOf()))) ||
      !menu) {
    return;
  }
  com::Bstr menuName(kHubMenuName);
  menu->addItem(hub_menu_, menuName.Get(), menu_item_.commandId, menu_item_.commandName, menu_item_.displayText, 0,
                1, 0, 0, 0);
}

void Parlune2OrvialMigrationPlugin::removeMigrationMenu() {
  if (hub_menu_ == nullptr) {
    MIGRATION_PLUGIN_STEP("hub menu is 0");
    return;
  }
  MIGRATION_PLUGIN_STEP("remove migration to orvial menu.");
  IParlunePluginHost* host = moduleHost();
  if (host == nullptr) return;
  com::ComPtr<IParluneShellMenu> menu;
  if (FAILED(host->QueryInterface(IParluneShellMenu::kIid, reinterpret_cast<void**>(menu.ReleaseAndGetAddressOf()))) ||
      !menu) {
    return;
  }
  menu->removeItem(hub_menu_, menu_item_.commandId);
}

void Parlune2OrvialMigrationPlugin::onEnableMigrationChanged() {
  if (equalsTrue(readConfigString(kEnableKey))) {
    addMigrationMenu();
  } else {
    removeMigrationMenu();
  }
}

// The offer, the wizard and the run are not part of this object yet: the
// menu command and hub events only keep what later steps need.
HRESULT Parlune2OrvialMigrationPlugin::onShellMenuCommandExecuted(std::int32_t commandId, std::int32_t, void*,
                                                                  std::int32_t) {
  if (commandId != menu_item_.commandId) return S_OK;
  MIGRATION_PLUGIN_STEP("start migration by click menu.");
  SetMigrationOrigin(migration::Manual);
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onHubLoaded(std::int32_t, std::int32_t, HWND hubWindow) {
  hub_window_ = hubWindow;
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onHubUnloaded(std::int32_t) { return S_OK; }

void Parlune2OrvialMigrationPlugin::SelectMigrationOption() { MIGRATION_PLUGIN_STEP("select data to export..."); }

void Parlune2OrvialMigrationPlugin::StartMigration(std::int32_t) { MIGRATION_PLUGIN_STEP("start migration..."); }

void Parlune2OrvialMigrationPlugin::StopMigration() {
  if (migration_service_) migration_service_->stopMigration();
}

void Parlune2OrvialMigrationPlugin::StartMigrationLater() {
  MIGRATION_PLUGIN_STEP("trigger start migration after 24 hour.");
}

}  // namespace migration_plugin
