// The interfaces the client holds. Their operation order is part of the
// contract with the client, which is built with the same compiler and library.
#ifndef BROWSERHOST_WV2_INTERFACES_H_
#define BROWSERHOST_WV2_INTERFACES_H_

#include <memory>
#include <string>

#include "browserhost/base/callback.h"
#include "browserhost/base/dispose.h"
#include "browserhost/base/win_types.h"

namespace wv2 {

class Settings;
class RuntimeInstaller;
class BrowserWindow;
class Wv2Action;

class BrowserContext {
 public:
  virtual ~BrowserContext() = default;
  virtual std::shared_ptr<Settings> GetSettings() = 0;
  virtual std::shared_ptr<RuntimeInstaller> GetRuntimeInstaller() = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual std::shared_ptr<BrowserContext> GetContext() = 0;
  virtual std::shared_ptr<BrowserWindow> GetBrowserWindow() = 0;
  virtual void Close() = 0;
  virtual void Execute(std::shared_ptr<Wv2Action> action, bool sync) = 0;
};

class ICreateBrowserCallback : public base::ICloneable<ICreateBrowserCallback> {
 public:
  virtual void Run(std::shared_ptr<Browser>&& browser) = 0;
};

class IBrowserWindowCallback : public base::ICloneable<IBrowserWindowCallback> {
 public:
  virtual void Run(std::shared_ptr<BrowserWindow>&& window) = 0;
};

// Holds the settings and the runtime installer it was made with; immutable.
class BrowserContextImpl : public BrowserContext {
 public:
  BrowserContextImpl(std::shared_ptr<Settings> settings, std::shared_ptr<RuntimeInstaller> installer)
      : settings_(std::move(settings)), installer_(std::move(installer)) {}
  std::shared_ptr<Settings> GetSettings() override { return settings_; }
  std::shared_ptr<RuntimeInstaller> GetRuntimeInstaller() override { return installer_; }

 private:
  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<RuntimeInstaller> installer_;
};

// Made by the browser and the runtime installer of the module.
std::shared_ptr<Browser> MakeBrowser(HWND parent, RECT bounds, bool popup, std::shared_ptr<BrowserContext> context,
                                     ICreateBrowserCallback* callback);
std::shared_ptr<RuntimeInstaller> MakeRuntimeInstaller(const std::shared_ptr<std::wstring>& folder);

}  // namespace wv2

#endif  // BROWSERHOST_WV2_INTERFACES_H_
