// The factory interface the client obtains from DllEBGetClassObject, and the
// module's three exports.
#ifndef BROWSERHOST_CLASS_FACTORY_H_
#define BROWSERHOST_CLASS_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "browserhost/wv2/interfaces.h"
#include "browserhost/wv2/runtime_installer.h"
#include "browserhost/wv2/settings.h"

// The client reaches the library through this table of virtual functions, so the order and
// signatures of the methods are part of the binary interface: inserting, removing or reordering
// one breaks a client built against the older table. Standard library types cross the boundary
// too, so both sides need compatible builds of that library.
class IWv2ClassFactory : public IDispose {
 public:
  virtual std::shared_ptr<wv2::Browser> CreateBrowser(HWND parent, RECT bounds, bool popup,
                                                      std::shared_ptr<wv2::BrowserContext> context,
                                                      wv2::ICreateBrowserCallback* callback) = 0;
  virtual std::shared_ptr<wv2::Settings> CreateSettings() = 0;
  // The folder is a pointer to a text, so a null folder and an empty one are different arguments.
  virtual std::shared_ptr<wv2::RuntimeInstaller> CreateRuntimeInstaller(
      const std::shared_ptr<std::wstring>& folder) = 0;
  // Takes what the two creators above return, so settings and installer are made before the
  // context, and the context before the browser.
  virtual std::shared_ptr<wv2::BrowserContext> CreateBrowserContext(
      std::shared_ptr<wv2::Settings> settings, std::shared_ptr<wv2::RuntimeInstaller> installer) = 0;
};

// Holds nothing; any number may exist and they are interchangeable.
class ClassFactoryImpl : public IWv2ClassFactory {
 public:
  std::shared_ptr<wv2::Browser> CreateBrowser(HWND parent, RECT bounds, bool popup,
                                              std::shared_ptr<wv2::BrowserContext> context,
                                              wv2::ICreateBrowserCallback* callback) override;
  std::shared_ptr<wv2::Settings> CreateSettings() override;
  std::shared_ptr<wv2::RuntimeInstaller> CreateRuntimeInstaller(const std::shared_ptr<std::wstring>& folder) override;
  std::shared_ptr<wv2::BrowserContext> CreateBrowserContext(std::shared_ptr<wv2::Settings> settings,
                                                            std::shared_ptr<wv2::RuntimeInstaller> installer) override;
  bool Dispose() override;
};

// C linkage keeps the exported names unmangled, so they can be looked up by plain name; the
// visibility attribute exports them even when the library is built with hidden symbols.
#define BROWSERHOST_EXPORT extern "C" __attribute__((visibility("default")))

BROWSERHOST_EXPORT GUID DllEBGetId();
BROWSERHOST_EXPORT std::int32_t DllEBGetClassObject(GUID class_id, GUID interface_id, IWv2ClassFactory** factory);
BROWSERHOST_EXPORT std::int32_t DllEBCanUnloadNow();

#endif  // BROWSERHOST_CLASS_FACTORY_H_
