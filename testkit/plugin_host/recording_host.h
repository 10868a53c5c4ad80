// The host side that plugin_host gives a plug-in: IParlunePluginHost with its
// shell menu and message box, and the plain service locator. Every call the
// plug-in makes is written to the record at once, with all its fields, so
// that a test reads what happened even when the program ends early.
//
// Threads: the plug-in calls the host on the UI thread; the record is
// guarded anyway, as a plug-in may log from any thread.
#ifndef TESTKIT_PLUGIN_HOST_RECORDING_HOST_H_
#define TESTKIT_PLUGIN_HOST_RECORDING_HOST_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostlibs/plugin_host/plugin_host.h"

namespace plugin_host {

// One line per event, flushed at once. Fields are separated by "|"; "|",
// "\" and line breaks inside a field are escaped with "\". The host's lines:
//   log|<level>|<source file>|<module path>|<line>|<function>|<message>
//   command-id|<id>
//   menu-add|hub-menu or other-menu|<menu name>|<command id>|<command name>|<text>|<five values>
//   menu-remove|hub-menu or other-menu|<command id>
//   box|<the four numbers>|<application title>|<title>|<text>|<fourth>|<flag>|
//       <first number>|<kind>|<second number>|<four labels>|<preset answer>|<answer>
//   locator|<name>|found or none
// A null string is "<null>". The script adds its own (script.h).
class Record {
 public:
  explicit Record(std::FILE* out) : out_(out) {}
  void write(const std::string& line);
  static std::string field(const std::string& text);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

struct HostOptions {
  bool shellMenu = true;
  bool messageBox = true;
  // What the user picks in a message box; nullopt leaves the plug-in's preset.
  std::optional<std::int32_t> boxAnswer;
  // Levels up to this one are enabled; -1 disables logging.
  std::int32_t logLevel = 5;
};

// Lives as long as the program; reference counts are recorded, never freed.
class RecordingHost final : public IParlunePluginHost, public IParluneShellMenu, public IParluneMessageBox {
 public:
  RecordingHost(Record& record, void* hubMenu) : record_(record), hubMenu_(hubMenu) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }

  void log(std::int32_t level, const char* sourceFile, std::string moduleName, std::int32_t line,
           const char* functionName, const std::wstring& message) override;
  std::uint8_t isLogEnabled(std::int32_t level) override;
  std::int32_t newCommandId() override;
  std::wstring applicationTitle() override { return L"Norvane Parlune"; }
  std::int32_t resourceSelector() override { return 1; }

  HRESULT addItem(void* menu, BSTR menuName, std::int32_t commandId, BSTR commandName, BSTR displayText,
                  std::int32_t value1, std::int32_t value2, std::int32_t value3, std::int32_t value4,
                  std::int32_t value5) override;
  HRESULT removeItem(void* menu, std::int32_t commandId) override;
  HRESULT show(std::int32_t value1, std::int32_t value2, MessageBoxRequest request, std::int32_t value3,
               std::int32_t* answer, std::int32_t value4) override;

  HostOptions options;
  std::int32_t lastCommandId() const { return lastCommandId_.load(); }
  std::int32_t references() const { return references_.load(); }
  // Whether a log message equal to `text` has come.
  bool logged(const std::wstring& text);

 private:
  std::string menuName(void* menu) const;

  Record& record_;
  void* hubMenu_;
  std::atomic<std::int32_t> references_{0};
  std::atomic<std::int32_t> lastCommandId_{0};
  std::atomic<std::int32_t> nextCommandId_{30001};
  std::mutex mutex_;
  std::vector<std::wstring> messages_;  // guarded by mutex_
};

// "ParluneServiceFactory" yields the factory given (which may be null); any
// other name yields null. Every request is recorded.
class RecordingLocator final : public IParluneServiceLocator {
 public:
  RecordingLocator(Record& record, void* factory) : record_(record), factory_(factory) {}
  void* serviceCount() override { return nullptr; }
  void* getService(BSTR name) override;

 private:
  Record& record_;
  void* factory_;
};

}  // namespace plugin_host

#endif  // TESTKIT_PLUGIN_HOST_RECORDING_HOST_H_
