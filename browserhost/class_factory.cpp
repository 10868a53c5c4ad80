/*
 * Implements the module's exported entry points and the factory they hand out. A client passes
 * both ids to DllEBGetClassObject, creates objects through the factory it receives, and ends it
 * with Dispose. Settings and an installer go into a browser context, which in turn goes into
 * CreateBrowser.
 */
#include "browserhost/class_factory.h"

#include "browserhost/base/module.h"
#include "browserhost/ids.h"
#include "platform/window.h"

std::shared_ptr<wv2::Browser> ClassFactoryImpl::CreateBrowser(HWND parent, RECT bounds, bool popup,
                                                              std::shared_ptr<wv2::BrowserContext> context,
                                                              wv2::ICreateBrowserCallback* callback) {
  return wv2::MakeBrowser(parent, bounds, popup, std::move(context), callback);
}

std::shared_ptr<wv2::Settings> ClassFactoryImpl::CreateSettings() {
  return base::MakeDisposable<wv2::Settings, wv2::SettingsImpl>();
}

std::shared_ptr<wv2::RuntimeInstaller> ClassFactoryImpl::CreateRuntimeInstaller(
    const std::shared_ptr<std::wstring>& folder) {
  return wv2::MakeRuntimeInstaller(folder);
}

std::shared_ptr<wv2::BrowserContext> ClassFactoryImpl::CreateBrowserContext(
    std::shared_ptr<wv2::Settings> settings, std::shared_ptr<wv2::RuntimeInstaller> installer) {
  return base::MakeDisposable<wv2::BrowserContext, wv2::BrowserContextImpl>(std::move(settings),
                                                                          std::move(installer));
}

// Works only on a factory made with new; its pointer is dead once this returns.
bool ClassFactoryImpl::Dispose() {
  delete this;
  return true;
}

GUID DllEBGetId() { return browserhost::kModuleId; }

// On 1 the caller owns a new factory; on 0, for an unknown id or a null pointer, nothing is
// allocated or written.
std::int32_t DllEBGetClassObject(GUID class_id, GUID interface_id, IWv2ClassFactory** factory) {
  if (!SameGuid(class_id, browserhost::kFactoryClassId)) return 0;
  if (!SameGuid(interface_id, browserhost::kFactoryInterfaceId)) return 0;
  if (factory == nullptr) return 0;
  *factory = new ClassFactoryImpl();
  return 1;
}

// Answers 1 whatever the two unregister calls return.
std::int32_t DllEBCanUnloadNow() {
  platform::window::unregister_class(browserhost::MessageOnlyClassNameUtf8());
  platform::window::unregister_class(browserhost::BrowserWindowClassNameUtf8());
  return 1;
}
