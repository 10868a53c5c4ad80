#include "migration/plugin/tests/test_host.h"

#include <typeinfo>

#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/system_service.h"

namespace plugin_test {

// Clears the result first, so a refused query leaves null behind. Each branch casts to the
// interface asked for, because the bases lie at different addresses and the type is lost in the
// void pointer. The two offer flags let a test play a host that lacks that interface.
HRESULT TestHost::QueryInterface(REFIID riid, void** object) {
  *object = nullptr;
  if (IsEqualGUID(riid, IUnknown::kIid) || IsEqualGUID(riid, IParlunePluginHost::kIid)) {
    *object = static_cast<IParlunePluginHost*>(this);
  } else if (IsEqualGUID(riid, IParluneShellMenu::kIid) && offerShellMenu) {
    *object = static_cast<IParluneShellMenu*>(this);
  } else if (IsEqualGUID(riid, IParluneMessageBox::kIid) && offerMessageBox) {
    *object = static_cast<IParluneMessageBox*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Records whatever it is given, without looking at the level. Filtering is up to the caller, who
// has to ask isLogEnabled first; a line logged without asking would thus show up in a test.
void TestHost::log(std::int32_t level, const char* sourceFile, std::string moduleName, std::int32_t line,
                   const char* functionName, const std::wstring& message) {
  logs.push_back({level, sourceFile, std::move(moduleName), line, functionName, message});
}

// The limit itself is included: with enabledLevel 5, level 5 gives 1 and level 6 gives 0.
std::uint8_t TestHost::isLogEnabled(std::int32_t level) { return level <= enabledLevel ? 1 : 0; }

// Returns the same number on each call unless a test changes nextCommandId, so several plug-in
// objects on one host share their command id.
std::int32_t TestHost::newCommandId() {
  events_->push_back("host:newCommandId");
  return nextCommandId;
}

std::int32_t TestHost::resourceSelector() {
  events_->push_back("host:resourceSelector");
  return 77;
}

HRESULT TestHost::addItem(void* menu, BSTR menuName, std::int32_t commandId, BSTR commandName, BSTR displayText,
                          std::int32_t value1, std::int32_t value2, std::int32_t value3, std::int32_t value4,
                          std::int32_t value5) {
  // The strings are converted to copies of their own, because the record is read after the call,
  // when the caller may have freed them. The menu pointer is kept only for comparison.
  menuCalls.push_back({true, menu, com::BstrToUtf8(menuName), commandId, com::BstrToUtf8(commandName),
                       com::BstrToUtf8(displayText), {value1, value2, value3, value4, value5}});
  return S_OK;
}

HRESULT TestHost::removeItem(void* menu, std::int32_t commandId) {
  // Uses the same record as addItem, with the flag false and the texts empty, so one list shows
  // additions and removals in order.
  menuCalls.push_back({false, menu, "", commandId, "", "", {}});
  return S_OK;
}

HRESULT TestHost::show(std::int32_t, std::int32_t, MessageBoxRequest request, std::int32_t, std::int32_t* answer,
                       std::int32_t) {
  // The incoming value of answer is recorded before the next step can overwrite it. If no
  // boxAnswer is set, the caller keeps the value it passed in.
  boxCalls.push_back({com::BstrToUtf8(request.applicationTitle), com::BstrToUtf8(request.title),
                      com::BstrToUtf8(request.text), request.fourth == nullptr, request.flag, request.firstNumber,
                      request.kind, request.secondNumber, com::BstrToUtf8(request.buttonLabels[0]),
                      request.buttonLabels[1] == nullptr && request.buttonLabels[2] == nullptr &&
                          request.buttonLabels[3] == nullptr,
                      *answer});
  if (boxAnswer) *answer = *boxAnswer;
  return S_OK;
}

// Knows a single name and gives null for others. The factory is lent, not handed over, and passes
// through a void pointer, so the receiver has to cast it back to the right type.
void* TestLocator::getService(BSTR name) {
  std::string text = com::BstrToUtf8(name);
  events_->push_back("locator:" + text);
  return text == "ParluneServiceFactory" ? factory_ : nullptr;
}

// Turns the compiler's type names into short ones that tests can compare; an unlisted type is
// recorded under its full name. The entry is written before the lookup, so a request for a missing
// service is seen as well.
std::shared_ptr<DVOUnified::UnifiedService> RecordingFactory::getService(const std::string& typeName) {
  const std::pair<const char*, const char*> names[] = {
      {typeid(DVOUnified::ConfigService).name(), "config"},
      {typeid(DVOUnified::RosterService).name(), "roster"},
      {typeid(DVOUnified::MediaDeviceService).name(), "mediaDevice"},
      {typeid(DVOUnified::SystemService).name(), "system"},
      {typeid(DVOUnified::InstantMessageConversationService).name(), "conversation"}};
  std::string shortName = typeName;
  for (const auto& [full, brief] : names) {
    if (typeName == full) shortName = brief;
  }
  events_->push_back("factory:" + shortName);
  return ServiceFactory::getService(typeName);
}

namespace {

// Passes everything on to the real subscription. A disconnect is recorded even if that one has
// already ended, which lets a test see whether the caller checked isConnected first.
class RecordingSubscription final : public DVOUnified::ConfigSubscription {
 public:
  RecordingSubscription(Events events, std::string key, std::shared_ptr<DVOUnified::ConfigSubscription> inner)
      : events_(std::move(events)), key_(std::move(key)), inner_(std::move(inner)) {}
  bool isConnected() const override { return inner_->isConnected(); }
  void disconnect() override {
    events_->push_back("disconnect:" + key_);
    inner_->disconnect();
  }

 private:
  Events events_;
  std::string key_;
  std::shared_ptr<DVOUnified::ConfigSubscription> inner_;
};

}  // namespace

std::shared_ptr<DVOUnified::ConfigSubscription> RecordingConfig::subscribe(const std::string& key,
                                                                           ChangeHandler handler) {
  events_->push_back("subscribe:" + key);
  // The handler goes to the real store, so setValue still triggers it. The wrapper is both
  // returned and kept in the list, which lets a test end a subscription behind the plug-in's back.
  auto subscription = std::make_shared<RecordingSubscription>(events_, key, store_.subscribe(key, std::move(handler)));
  subscriptions.push_back(subscription);
  return subscription;
}

}  // namespace plugin_test
