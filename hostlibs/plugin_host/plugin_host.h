// The client's plug-in host, as its plug-ins see it: the interfaces a plug-in
// implements (IParlunePlugin and the shell-menu and hub event sinks), the ones
// the host hands it (the host itself, its shell menu and message box) and the
// plain service locator. Slot order is the host's: every interface is a
// COM-style table, so the order of the virtual functions below is the ABI.
//
// Threads: the host calls a plug-in, and a plug-in calls the host, on the
// client's UI thread only.
#ifndef HOSTLIBS_PLUGIN_HOST_PLUGIN_HOST_H_
#define HOSTLIBS_PLUGIN_HOST_PLUGIN_HOST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "hostlibs/com/bstr.h"
#include "hostlibs/com/com.h"

struct IParluneShellMenu;
struct IParluneMessageBox;

// The values of the host's interface ids are its own.
struct IParlunePluginHost : IUnknown {
  static constexpr IID kIid{0x6a1f43d2, 0x90c4, 0x4b8e, {0xa1, 0x37, 0x52, 0x0e, 0x4d, 0x7c, 0x19, 0xb0}};
  using Parent = IUnknown;
  virtual void log(std::int32_t level, const char* sourceFile, std::string moduleName, std::int32_t line,
                   const char* functionName, const std::wstring& message) = 0;
  virtual std::uint8_t isLogEnabled(std::int32_t level) = 0;
  virtual std::int32_t newCommandId() = 0;
  virtual std::wstring applicationTitle() = 0;
  // Passed with a resource name to the window library when a plug-in loads
  // its window resources.
  virtual std::int32_t resourceSelector() = 0;

 protected:
  ~IParlunePluginHost() = default;
};

// Not a COM interface: the host keeps it alive for the plug-in's lifetime.
struct IParluneServiceLocator {
  virtual void* serviceCount() = 0;
  // "ParluneServiceFactory" yields the client's DVOUnified::ServiceFactory;
  // null for a name the host does not know.
  virtual void* getService(BSTR name) = 0;

 protected:
  ~IParluneServiceLocator() = default;
};

struct IParluneShellMenu : IUnknown {
  static constexpr IID kIid{0x2b7e91c4, 0x5d30, 0x4f12, {0x8c, 0x6a, 0x03, 0x9f, 0xe1, 0x44, 0x7a, 0x25}};
  using Parent = IUnknown;
  // The five trailing values are the host's item flags; plug-ins pass them unchanged.
  virtual HRESULT addItem(void* menu, BSTR menuName, std::int32_t commandId, BSTR commandName, BSTR displayText,
                          std::int32_t value1, std::int32_t value2, std::int32_t value3, std::int32_t value4,
                          std::int32_t value5) = 0;
  virtual HRESULT removeItem(void* menu, std::int32_t commandId) = 0;

 protected:
  ~IParluneShellMenu() = default;
};

// What a plug-in hands the message box, by value. The strings belong to the
// caller and stay valid for the length of the call.
struct MessageBoxRequest {
  BSTR applicationTitle = nullptr;
  BSTR title = nullptr;
  BSTR text = nullptr;
  BSTR fourth = nullptr;
  std::uint8_t flag = 0;
  std::int32_t firstNumber = 0;
  std::int32_t kind = 0;
  std::int32_t secondNumber = 0;
  BSTR buttonLabels[4] = {nullptr, nullptr, nullptr, nullptr};
};

struct IParluneMessageBox : IUnknown {
  static constexpr IID kIid{0x91d3c0a7, 0x1e26, 0x4c55, {0xb8, 0x0d, 0x7f, 0x62, 0x3a, 0xc9, 0x5e, 0x14}};
  using Parent = IUnknown;
  // Writes the user's choice into *answer (1 accept, 91 the extra button of
  // kind 5) and leaves it alone when the box was dismissed otherwise.
  virtual HRESULT show(std::int32_t value1, std::int32_t value2, MessageBoxRequest request, std::int32_t value3,
                       std::int32_t* answer, std::int32_t value4) = 0;

 protected:
  ~IParluneMessageBox() = default;
};

// The plug-in itself. The slots the host only notifies through do nothing in
// the plug-ins we build; their arguments are the host's.
struct IParlunePlugin : IUnknown {
  static constexpr IID kIid{0xc4e2a815, 0x7b39, 0x4d06, {0x9e, 0x21, 0x6d, 0x58, 0x0a, 0xf3, 0xb2, 0x7c}};
  using Parent = IUnknown;
  virtual HRESULT initializePlugin(IParlunePluginHost* host, IParluneServiceLocator* serviceLocator) = 0;
  virtual HRESULT onPluginsLoaded() = 0;
  virtual HRESULT uninitializePlugin(std::intptr_t reserved) = 0;
  virtual HRESULT onSignedIn() = 0;
  virtual HRESULT onSignedOut() = 0;
  virtual HRESULT onPresenceChanged(std::intptr_t value) = 0;
  virtual HRESULT onLanguageChanged(std::intptr_t value) = 0;
  virtual HRESULT onCallEvent(std::intptr_t value1, std::intptr_t value2, std::intptr_t value3) = 0;
  virtual HRESULT onServiceEvent(std::shared_ptr<void> event, std::int32_t value1, std::int32_t value2) = 0;
  virtual HRESULT onNetworkChanged(std::intptr_t value) = 0;
  virtual HRESULT onConversationEvent(std::intptr_t value1, std::intptr_t value2, std::intptr_t value3) = 0;
  virtual HRESULT onCommand(std::intptr_t value1, std::intptr_t value2) = 0;

 protected:
  ~IParlunePlugin() = default;
};

struct IParluneShellMenuEvents : IUnknown {
  static constexpr IID kIid{0x5f0b7d36, 0xa2c8, 0x41e9, {0x83, 0x54, 0xe6, 0x1d, 0x97, 0x0b, 0x3c, 0x48}};
  using Parent = IUnknown;
  virtual HRESULT onShellMenuLoaded(void* menu, BSTR menuName, void* context) = 0;
  virtual HRESULT onShellMenuItemState(std::int32_t value1, std::int32_t value2, std::shared_ptr<void> state) = 0;
  virtual HRESULT onShellMenuShowing(void* menu) = 0;
  virtual HRESULT onShellMenuUnloaded(void* menu) = 0;
  virtual HRESULT onShellMenuCommandExecuted(std::int32_t commandId, std::int32_t value, void* context,
                                             std::int32_t secondValue) = 0;

 protected:
  ~IParluneShellMenuEvents() = default;
};

struct IParluneHubEvents : IUnknown {
  static constexpr IID kIid{0xe83a6f19, 0x4c07, 0x4b7a, {0xa5, 0x92, 0x1b, 0xd0, 0x6e, 0x38, 0xc4, 0x71}};
  using Parent = IUnknown;
  virtual HRESULT onHubLoaded(std::int32_t firstValue, std::int32_t secondValue, HWND hubWindow) = 0;
  virtual HRESULT onHubUnloaded(std::int32_t value) = 0;
  virtual HRESULT onHubActivated(std::intptr_t value1, std::intptr_t value2) = 0;
  virtual HRESULT onHubResized(std::intptr_t value1, std::intptr_t value2) = 0;
  virtual HRESULT onHubTabChanged(std::intptr_t value1, std::intptr_t value2, std::intptr_t value3,
                                  std::intptr_t value4) = 0;
  virtual HRESULT onHubState(std::int32_t value1, std::int32_t value2, std::shared_ptr<void> state) = 0;
  virtual HRESULT onHubMessage(std::intptr_t value1, std::intptr_t value2, std::intptr_t value3) = 0;

 protected:
  ~IParluneHubEvents() = default;
};

// The class factory interface of in-process servers.
struct IClassFactory : IUnknown {
  static constexpr IID kIid{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  using Parent = IUnknown;
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

// The entry points of an in-process server, as the host finds them with dlsym.
using DllGetClassObjectFn = HRESULT (*)(const GUID& classId, const IID& riid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();

#endif  // HOSTLIBS_PLUGIN_HOST_PLUGIN_HOST_H_
