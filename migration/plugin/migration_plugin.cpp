/*
 * Offers and runs the export of a user's contacts and settings from the Parlune host to Orvial.
 * Initialization looks up the services, draws the channel id and prepares the menu item; the
 * wizard then opens from a menu click or a timer. The wizard's panels call back here, a short
 * timer starts the migration service, and the states it reports become wizard steps, a launch
 * address or a new reminder. Timers, subscriptions and service callbacks hold a weak token instead
 * of the object, so they do nothing once it is destroyed.
 */
#include "migration/plugin/migration_plugin.h"

#include <new>
#include <typeinfo>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/parlune_utils/parlune_utils.h"
#include "hostlibs/pluginery/pluginery.h"
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"
#include "migration/plugin/migration_progress_window.h"
#include "platform/installed_products.h"
#include "platform/url_open.h"
#include "platform/window.h"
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
// Ten digits and twelve letters make 22, the terminator left out. 256 / 22 is 11, so the limit
// below is 242: bytes 0 to 241 give each character 11 chances, and 242 to 255 are drawn again.
constexpr unsigned kAlphabetSize = sizeof(kAlphabet) - 1;
// The largest multiple of the alphabet size that a byte reaches: bytes at or
// above it are drawn again, so every character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kAlphabetSize * kAlphabetSize;

constexpr std::int32_t kMenuTextId = 101;

// Services are registered under the type's typeid name, so the factory must use the same spelling.
// A missing service or one of another type comes back as null, and the users of each service check
// for that.
template <typename Service>
std::shared_ptr<Service> lookUp(DVOUnified::ServiceFactory* factory) {
  if (factory == nullptr) return nullptr;
  return std::dynamic_pointer_cast<Service>(factory->getService(typeid(Service).name()));
}

// Accepts "true" in any mix of ASCII case and nothing else: "TRUE" passes, while "1" or "true "
// with a trailing space does not.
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

// Query values are percent-encoded, so that an account holding "&", "=" or
// "#" cannot add or replace a parameter of the launch address.
std::string percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 positive, so that the shift below yields an index from
  // 0 to 15. Multi-byte characters are encoded byte by byte; "a+b" becomes "a%2Bb".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The caller owns the result and frees it with SysFreeString. Text that cannot be converted
// becomes an empty string.
BSTR wideToBstr(const std::wstring& text) {
  std::u16string units = platform::text::wide_to_utf16(text).value_or(std::u16string());
  return SysAllocStringLen(units.data(), static_cast<std::uint32_t>(units.size()));
}

// The host's shell menu; null without a host or when it has none.
com::ComPtr<IParluneShellMenu> ShellMenuOf(IParlunePluginHost* host) {
  com::ComPtr<IParluneShellMenu> menu;
  if (host == nullptr ||
      FAILED(host->QueryInterface(IParluneShellMenu::kIid, reinterpret_cast<void**>(menu.ReleaseAndGetAddressOf())))) {
    return nullptr;
  }
  return menu;
}

}  // namespace

// Draws 32 random bytes at a time until enough have been accepted; rejected bytes may make another
// round necessary. When the random source fails, the result is empty, never a partial id.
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

// The token is a shared pointer to the object's address and does not own the object. Callbacks
// keep weak references to it and lock them before each use.
Parlune2OrvialMigrationPlugin::Parlune2OrvialMigrationPlugin()
    : alive_(std::make_shared<Parlune2OrvialMigrationPlugin*>(this)) {
  moduleAddObject();
}

Parlune2OrvialMigrationPlugin::~Parlune2OrvialMigrationPlugin() {
  moduleRemoveObject();
  // Dropped before the members, so that a callback arriving during the teardown already finds the
  // token expired.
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
  wizard_.reset();
  // The record owns both strings; SysFreeString accepts null, so this also holds when the plugin
  // was never initialized.
  SysFreeString(menu_item_.displayText);
  SysFreeString(menu_item_.commandName);
}

// The casts matter because each base interface has its own address within the object. IUnknown is
// answered through IParlunePlugin, since COM identity needs the same pointer every time. A
// successful answer carries a reference that the caller must release.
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
  // Relaxed order is enough here: whoever adds a reference already holds one, so the object cannot
  // disappear meanwhile.
  return static_cast<ULONG>(references_.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG Parlune2OrvialMigrationPlugin::Release() {
  // Acquire-release order makes the other threads' last writes visible before the delete. The
  // count is kept in a local because no member may be read after it.
  std::int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT Parlune2OrvialMigrationPlugin::initializePlugin(IParlunePluginHost* host,
                                                        IParluneServiceLocator* serviceLocator) {
  // The host and the service factory are stored module-wide, as the menu, the wizard and the
  // message boxes fetch them from there later.
  setModuleHost(host);
  // The host calls on its UI thread: posted work comes back to it.
  parluneutils::attachUiThread();
  channel_id_ = makeChannelId();

  // Stays null without a locator; each lookup then yields null and the features that depend on a
  // service fall away one by one.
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

  // Frees the strings of an earlier initialization before they are replaced.
  SysFreeString(menu_item_.displayText);
  SysFreeString(menu_item_.commandName);
  menu_item_.displayText = wideToBstr(Pluginery::getLocalizedString(resourceInstance(), kMenuTextId));
  // The id comes from the host and is how a click on the item is recognised later; without a host
  // it is -1.
  menu_item_.commandId = host != nullptr ? host->newCommandId() : -1;
  menu_item_.commandName = com::AllocBstrUtf8(kCommandName);

  theme_subscription_ = subscribe(kThemeKey, [](Parlune2OrvialMigrationPlugin& self) { self.applyThemeSkin(); });
  // A theme other than the default may be active already, so the skin is loaded now and not only
  // on the next change.
  if (QEL::getTheme() != QEL::kThemeDefault) applyThemeSkin();
  enable_subscription_ =
      subscribe(kEnableKey, [](Parlune2OrvialMigrationPlugin& self) { self.onEnableMigrationChanged(); });

  migration_service_ = obtainMigrationService();
  return S_OK;
}

// Delivers changes through a plain function and the weak token, so a subscription that outlives
// the object cannot reach it. Without a config service there is nothing to subscribe to and the
// result is null.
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

// Disconnects only what still exists and is still connected, so a second call does no harm.
// Services, timers and the wizard are left as they are.
HRESULT Parlune2OrvialMigrationPlugin::uninitializePlugin(std::intptr_t) {
  for (auto* handle : {&theme_subscription_, &enable_subscription_}) {
    if (auto subscription = handle->lock()) {
      if (subscription->isConnected()) subscription->disconnect();
    }
  }
  return S_OK;
}

// Service events are not used; the reference is dropped and success reported. The two state
// handlers below do the same.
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
  // The host reports other menus here too; only the hub window's menu takes the item.
  if (com::BstrView(menuName) != std::u16string_view(u"HubWindowMenu")) return S_OK;
  // Remembered even while the feature is off, so that a later change of the setting can add the
  // item without the menu being loaded again.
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

// Called both when the menu loads and when the setting turns on. Before the hub menu is known
// there is nothing to add to, and the load handler reads the setting itself.
void Parlune2OrvialMigrationPlugin::addMigrationMenu() {
  if (hub_menu_ == nullptr) {
    MIGRATION_PLUGIN_STEP("hub menu is 0");
    return;
  }
  MIGRATION_PLUGIN_STEP("add migration to orvial menu.");
  const com::ComPtr<IParluneShellMenu> menu = ShellMenuOf(moduleHost());
  if (!menu) return;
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
  const com::ComPtr<IParluneShellMenu> menu = ShellMenuOf(moduleHost());
  if (!menu) return;
  // The item is found by the command id it was added with.
  menu->removeItem(hub_menu_, menu_item_.commandId);
}

// Reads the setting again instead of taking the value from the notification. An undefined entry
// reads as empty and therefore removes the item.
void Parlune2OrvialMigrationPlugin::onEnableMigrationChanged() {
  if (equalsTrue(readConfigString(kEnableKey))) {
    addMigrationMenu();
  } else {
    removeMigrationMenu();
  }
}

// An id of 0 means no timer is recorded. It is cleared after the end so that the same id is not
// ended twice.
void Parlune2OrvialMigrationPlugin::endRecordedTimer() {
  if (timer_id_ == 0) return;
  Pluginery::endTimer(timer_id_);
  timer_id_ = 0;
}

// Kept apart from the offer timer, so that cancelling a delayed start leaves a scheduled offer
// alone.
void Parlune2OrvialMigrationPlugin::endStartTimer() {
  if (start_timer_id_ == 0) return;
  Pluginery::endTimer(start_timer_id_);
  start_timer_id_ = 0;
}

HRESULT Parlune2OrvialMigrationPlugin::onShellMenuCommandExecuted(std::int32_t commandId, std::int32_t, void*,
                                                                  std::int32_t) {
  // Commands of other items arrive here as well and are passed over with success.
  if (commandId != menu_item_.commandId) return S_OK;
  MIGRATION_PLUGIN_STEP("start migration by click menu.");
  SetMigrationOrigin(migration::Manual);
  showMigrationWizard(true);
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onHubLoaded(std::int32_t, std::int32_t, HWND hubWindow) {
  // A timed offer is made only while the feature is on and no earlier migration has been recorded
  // as succeeded; reactToState writes that record.
  if (equalsTrue(readConfigString(kEnableKey)) && !equalsTrue(readConfigString("ExportMigrationDataSucceed"))) {
    // The 15-bit generator keeps the quotient in 0..175: 5 to 180 whole minutes.
    const std::uint32_t draw = static_cast<std::uint32_t>(offerDraw());
    const std::uint32_t delay = 300000u + 60000u * (draw / 187u);
    MIGRATION_PLUGIN_STEP("schedule migration after " << delay << " milliseconds.");
    // The offer and the 24-hour reminder share one id, so the old timer is ended before its id is
    // overwritten.
    endRecordedTimer();
    std::weak_ptr<Parlune2OrvialMigrationPlugin*> token = alive_;
    timer_id_ = Pluginery::startTimer(
        delay,
        [token] {
          auto alive = token.lock();
          if (!alive) return;
          Parlune2OrvialMigrationPlugin& self = **alive;
          MIGRATION_PLUGIN_STEP("start migration by automation.");
          self.SetMigrationOrigin(migration::Launch);
          self.showMigrationWizard(false);
        },
        1, false);
  }
  // Kept whether or not an offer was scheduled: the window is minimized after a successful export.
  hub_window_ = hubWindow;
  return S_OK;
}

HRESULT Parlune2OrvialMigrationPlugin::onHubUnloaded(std::int32_t) {
  endRecordedTimer();
  if (wizard_) wizard_->close();
  return S_OK;
}

// The check closes the wizard when it finds no suitable product, so the window is created again
// before state 4 is shown. When the check passes, the open window moves on to state 1.
void Parlune2OrvialMigrationPlugin::SelectMigrationOption() {
  MIGRATION_PLUGIN_STEP("select data to export...");
  if (verifyIfCanMigrate()) {
    if (wizard_) wizard_->setProgressState(1);
    return;
  }
  if (!wizard_) return;
  wizard_->create(true);
  wizard_->setProgressState(4);
}

// Replaces whatever offer is pending, so repeated calls do not pile up reminders. The delay is 24
// x 60 x 60 x 1000 = 86400000 milliseconds.
void Parlune2OrvialMigrationPlugin::StartMigrationLater() {
  endRecordedTimer();
  MIGRATION_PLUGIN_STEP("trigger start migration after 24 hour.");
  std::weak_ptr<Parlune2OrvialMigrationPlugin*> token = alive_;
  timer_id_ = Pluginery::startTimer(
      86400000u,
      [token] {
        auto alive = token.lock();
        if (!alive) return;
        Parlune2OrvialMigrationPlugin& self = **alive;
        MIGRATION_PLUGIN_STEP("start migration again.");
        self.SetMigrationOrigin(migration::Reminder);
        self.showMigrationWizard(false);
      },
      0, true);
}

void Parlune2OrvialMigrationPlugin::showMigrationWizard(bool manual) {
  auto config = lookUp<DVOUnified::ConfigService>(moduleServiceFactory());
  // Only timed offers respect this setting; a menu click opens the wizard regardless. A value of
  // "true" suppresses the offer, and an undefined entry lets it through.
  if (!manual && config) {
    DVOUnified::ConfigEntry entry = config->getEntry("AutoShowMigrationDialog");
    if (entry.defined && equalsTrue(entry.value)) return;
  }
  // An open wizard makes the pending offer pointless.
  endRecordedTimer();
  // The wizard object is created once and reused; only its window is created anew after a close.
  if (!wizard_) wizard_ = std::make_shared<MigrationProgressWindow>(moduleHost(), config, this);
  // A window that is already open keeps its current step and only comes to the front, so a click
  // during a run does not reset it to state 0.
  if (!wizard_->isWindow()) {
    wizard_->create(manual);
    wizard_->setProgressState(0);
  }
  wizard_->bringToFront();
}

// Looks for an installed product that can take the data. When there is none, it closes the wizard,
// tells the user and may open the download address, then returns false.
bool Parlune2OrvialMigrationPlugin::verifyIfCanMigrate() {
  auto config = lookUp<DVOUnified::ConfigService>(moduleServiceFactory());
  auto read = [&config](const char* key) {
    if (!config) return std::wstring();
    DVOUnified::ConfigEntry entry = config->getEntry(key);
    return entry.defined ? entry.value : std::wstring();
  };
  // The setting lists further product names separated by semicolons: "First App;Second App" gives
  // two names.
  const std::vector<std::wstring> names = parluneutils::split(read("SarnetMigrationDetectionStrings"), L';');
  std::string found;
  for (const std::string& code : platform::installed_products::product_codes()) {
    auto name = platform::installed_products::product_name(code);
    // Installed products without a readable name are skipped.
    if (!name) continue;
    const std::wstring wide = parluneutils::toWideString(*name);
    // Three ways to match: the name contains "Sarnet Orvial" in exactly this case, the whole name
    // is "Sarnet" in any case, or the whole name equals a listed one in any case.
    bool match = name->find("Sarnet Orvial") != std::string::npos ||
                 TBMCoreUtils::caseInsensitiveStringCompare(wide, L"Sarnet") == 0;
    for (const std::wstring& listed : names) {
      // An empty piece (";;" or an unset key) names no product.
      if (!listed.empty() && TBMCoreUtils::caseInsensitiveStringCompare(wide, listed) == 0) match = true;
    }
    if (match) {
      found = code;
      break;
    }
  }
  if (!found.empty()) return true;

  MIGRATION_PLUGIN_STEP("Sarnet orvial is not installed or version is too low.");
  if (wizard_) wizard_->close();
  const std::wstring address = read("SarnetOrvialDownloadURL");
  // Without an address there is nothing to offer, so the box only informs and its answer is
  // ignored.
  if (address.empty()) {
    showQuestionBox(104, 111, 0);
    return false;
  }
  // 91 is the answer of a kind 5 box that leads to the download; any other answer ends here.
  if (showQuestionBox(104, 105, 5) == 91) {
    // Only web addresses: a path or another scheme would open or run
    // whatever the setting names.
    const std::wstring lower = parluneutils::toLowercase(address);
    // Only the start of the lowercase copy is tested; the address is opened as it was written,
    // since the rest of it may depend on case.
    if (lower.rfind(L"http://", 0) == 0 || lower.rfind(L"https://", 0) == 0) {
      platform::url_open::open(parluneutils::toString(address));
    } else {
      MIGRATION_PLUGIN_STEP("download address is not a web address, not opened.");
    }
  }
  return false;
}

// Returns the answer the box stores. Without a host or a message box the preset stands, 91 for
// kind 5 and 1 otherwise, so callers go on as if the user had agreed.
std::int32_t Parlune2OrvialMigrationPlugin::showQuestionBox(std::int32_t titleId, std::int32_t textId,
                                                            std::int32_t kind) {
  std::int32_t answer = kind == 5 ? 91 : 1;
  IParlunePluginHost* host = moduleHost();
  if (host == nullptr) return answer;
  com::ComPtr<IParluneMessageBox> box;
  if (FAILED(host->QueryInterface(IParluneMessageBox::kIid, reinterpret_cast<void**>(box.ReleaseAndGetAddressOf()))) ||
      !box) {
    return answer;
  }
  MessageBoxRequest request;
  request.applicationTitle = wideToBstr(host->applicationTitle());
  request.title = wideToBstr(Pluginery::getLocalizedString(resourceInstance(), titleId));
  request.text = wideToBstr(Pluginery::getLocalizedString(resourceInstance(), textId));
  request.firstNumber = 1;
  request.kind = kind;
  if (kind == 5) request.buttonLabels[0] = wideToBstr(Pluginery::getLocalizedString(resourceInstance(), 110));
  box->show(0, 0, request, 0, &answer, 0);
  // The request's strings belong to this method and are freed as soon as show returns, so the box
  // must not use them afterwards.
  SysFreeString(request.applicationTitle);
  SysFreeString(request.title);
  SysFreeString(request.text);
  for (BSTR label : request.buttonLabels) SysFreeString(label);
  return answer;
}

// Shows state 2 first and starts the run a second later. A second call ends the pending timer, so
// only the latest mask is used.
void Parlune2OrvialMigrationPlugin::StartMigration(std::int32_t mask) {
  MIGRATION_PLUGIN_STEP("start migration...");
  if (wizard_) wizard_->setProgressState(2);
  endStartTimer();
  std::weak_ptr<Parlune2OrvialMigrationPlugin*> token = alive_;
  start_timer_id_ = Pluginery::startTimer(
      1000,
      [token, mask] {
        if (auto alive = token.lock()) (*alive)->startRun(mask);
      },
      1, false);
}

void Parlune2OrvialMigrationPlugin::startRun(std::int32_t mask) {
  // This timer has fired, so its id is forgotten before anything else; a later stop must not end
  // it.
  start_timer_id_ = 0;
  // Mask 3 exports both, 1 only contacts, and 2 only settings. Anything without the contacts bit
  // counts as settings; the export panel keeps its start button disabled at 0.
  const migration::MigrationType type = (mask & 3) == 3 ? migration::ContactsAndSettings
                                        : (mask & 1) != 0 ? migration::Contacts
                                                          : migration::Settings;
  MIGRATION_PLUGIN_STEP("export data:" << static_cast<int>(type));
  if (!migration_service_) {
    MIGRATION_PLUGIN_STEP("fail to start migration, maybe migratio is in process");
    return;
  }
  std::weak_ptr<Parlune2OrvialMigrationPlugin*> token = alive_;
  // The service may report from its worker after this object is gone: the
  // callbacks reach the object only through the token, and the reaction is
  // posted, so it also runs only while the object lives.
  bool started = migration_service_->startMigration(
      origin_type_, type, channel_id_,
      [token](migration::PreferenceSettingKey key) {
        // The service needs the value as the return value, so it is read directly on the calling
        // thread and not posted. An expired token gives an empty string.
        auto alive = token.lock();
        return alive ? (*alive)->getPreferenceValue(key) : std::string();
      },
      [token](migration::MigrationState state) {
        parluneutils::dispatchForExecution([token, state] {
          if (auto alive = token.lock()) (*alive)->reactToState(state);
        });
      });
  if (!started) MIGRATION_PLUGIN_STEP("fail to start migration, maybe migratio is in process");
}

void Parlune2OrvialMigrationPlugin::StopMigration() {
  // Ended first, so that a run still waiting out its one-second delay does not begin after the
  // stop.
  endStartTimer();
  if (migration_service_) migration_service_->stopMigration();
}

// Posts the reaction just as the callback given to the service does, so reactToState has a single
// way in.
void Parlune2OrvialMigrationPlugin::onMigrationSateChanged(migration::MigrationState state) {
  std::weak_ptr<Parlune2OrvialMigrationPlugin*> token = alive_;
  parluneutils::dispatchForExecution([token, state] {
    if (auto alive = token.lock()) (*alive)->reactToState(state);
  });
}

// The ipc_id is the channel id also given to the service, so both ends can use the same channel.
// Without a roster service or an own contact the account parameter stays empty.
std::string Parlune2OrvialMigrationPlugin::launchUrl() {
  std::string account;
  if (roster_service_) {
    if (auto self = roster_service_->getSelfContact()) account = self->getAccount();
  }
  return "sarnetorvial://parlunemigration?emailAddress=" + percentEncode(account) +
         "&ipc_id=" + percentEncode(channel_id_);
}

// Runs as posted work. The wizard may be missing in any state, so each branch checks for it and
// still does its other work.
void Parlune2OrvialMigrationPlugin::reactToState(migration::MigrationState state) {
  MIGRATION_PLUGIN_STEP("MigrationState: " << static_cast<int>(state));
  switch (state) {
    case migration::ParluneDataExportSuccess:
      // The wizard moves on before the other application is launched and the hub window minimized.
      if (wizard_) wizard_->setProgressState(3);
      platform::url_open::open(launchUrl());
      if (hub_window_ != 0) platform::window::show_window(hub_window_, platform::window::SW_MINIMIZE);
      break;
    case migration::ParluneDataExportFail:
    case migration::OrvialVerifyDataFail:
    case migration::OrvialAccountNotMatch:
    case migration::TimeOut:
      // These failures schedule a reminder in 24 hours before state 4 is shown, so closing the
      // wizard does not lose the offer.
      StartMigrationLater();
      if (wizard_) wizard_->setProgressState(4);
      break;
    case migration::NoDataToMigrate:
      // Answer 1 goes back to state 1 for another choice of data; any other answer closes the
      // wizard.
      if (showQuestionBox(113, 114, 1) == 1) {
        if (wizard_) wizard_->setProgressState(1);
      } else if (wizard_) {
        wizard_->close();
      }
      break;
    case migration::OrvialVerifyDataSuccess:
      // Ends a pending offer and records the success, which keeps onHubLoaded from scheduling
      // another.
      endRecordedTimer();
      if (config_service_) config_service_->setValue("ExportMigrationDataSucceed", L"true");
      if (wizard_) wizard_->close();
      break;
    default:
      break;
  }
}

// Answers one setting as text. An empty string means there is no value to pass on, as with a
// missing service, an unselected device or an unknown key.
std::string Parlune2OrvialMigrationPlugin::getPreferenceValue(migration::PreferenceSettingKey key) {
  using namespace migration;
  const bool virtualised = TBMCoreUtils::toBool(readConfigString("IsVirtualisedEnv"));
  const int k = static_cast<int>(key);
  // The device keys rely on the order of the enum: four per device, in the order speaker,
  // microphone, ringer, camera, with PlayRingerOnAllDevices last.
  if (k >= 0 && k <= PlayRingerOnAllDevices) {
    // In a virtualised environment no device setting is exported.
    if (virtualised || !media_device_service_) return {};
    std::shared_ptr<DVOUnified::MediaDevice> device;
    // A key of 6 gives role 6 / 4 = 1, the microphone, and field 6 % 4 = 2, its device interface.
    // PlayRingerOnAllDevices is not part of this pattern and asks for the ringer.
    const int role = k == PlayRingerOnAllDevices ? 2 : k / 4;
    switch (role) {
      case 0: device = media_device_service_->getSelectedSpeaker(); break;
      case 1: device = media_device_service_->getSelectedMicrophone(); break;
      case 2: device = media_device_service_->getSelectedRinger(); break;
      default: device = media_device_service_->getSelectedCamera(); break;
    }
    if (k == PlayRingerOnAllDevices) {
      if (!device) return {};
      // Ringing on all devices shows up as a special selection id of the ringer, not as a setting
      // of its own.
      return device->selectionId == "PlayRingerOnAllDevices" ? "True" : "False";
    }
    if (!device) return {};
    switch (k % 4) {
      case 0:
      case 1: return device->selectionId;
      case 2: return device->deviceInterface;
      default: return device->hardwareId;
    }
  }
  switch (key) {
    case GroupMessageNotifications:
    case MentionNotifications: {
      if (!system_service_ || !conversation_service_) return {};
      // In this mode, chat mode 1 turns on both notifications, mode 2 only mentions, and any other
      // mode neither.
      if (system_service_->isTmmMode()) {
        const int mode = conversation_service_->getChatNotificationMode();
        if (key == GroupMessageNotifications) return mode == 1 ? "True" : "False";
        return mode == 1 || mode == 2 ? "True" : "False";
      }
      // With the legacy notification on, no value is given; otherwise mentions are on and group
      // messages off.
      if (conversation_service_->isLegacyNotificationEnabled()) return {};
      return key == GroupMessageNotifications ? "False" : "True";
    }
    case IncomingMessageAlertSound:
      return parluneutils::toString(readConfigString("ChatAlertUserSetting"));
    case IncomingCallAlertSound:
      return parluneutils::toString(readConfigString("RingtoneName"));
    case DesktopMessageSoundNotifications:
      if (!conversation_service_) return {};
      return conversation_service_->isMessageSoundEnabled() ? "True" : "False";
    case DesktopCallSoundNotifications: {
      const std::wstring ringtone = readConfigString("RingtoneName");
      // An empty ringtone name or one that begins with "-" counts as no sound.
      return ringtone.empty() || ringtone[0] == L'-' ? "False" : "True";
    }
    case SendVideoAutomatically:
      return Pluginery::TelephonyUtils::getStartCallWithVideo(moduleServiceFactory()) ? "True" : "False";
    case SuppressOneToOneCallNotifications:
      // The meaning is reversed: call alerts that are shown give "False" for suppression.
      return parluneutils::toBool(parluneutils::toLowercase(readConfigString("ShowCallAlerts")), false) ? "False"
                                                                                                         : "True";
    default:
      return {};
  }
}

}  // namespace migration_plugin
