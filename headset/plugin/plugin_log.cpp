#include "headset/plugin/plugin_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kLoggerName = "Norvane.AmbrelParlunePlugin";
constexpr const char* kPrefix = "[OstrelPlugin]";
constexpr int kLongestMessage = 1022;

// All guarded by LogMutex().
AccessoryLoggerApi g_logger;
void* g_loggerHandle;  // written, if at all, by the host's OpenLogger
char g_logBuffer[1024];

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

int InitPluginLogger(AccessoryGetApiFn getAccessoryAPI) {
  if (getAccessoryAPI == nullptr) return -1;
  AccessoryLoggerApi table{};
  if (getAccessoryAPI(AccessoryApiId{ACCESSORY_LOGGER, 1, 0}, &table) == -1) return -1;
  // A host that is shutting down answers 0 without filling the table: an empty
  // slot is a failure, never a call.
  if (table.OpenLogger == nullptr || table.LogMessage == nullptr) return -1;
  std::lock_guard<std::mutex> lock(LogMutex());
  g_loggerHandle = nullptr;
  const std::string name = kLoggerName;  // a copy of our own: the host gets no pointer into our constants
  if (table.OpenLogger(name.c_str(), &g_loggerHandle) == -1) return -1;
  g_logger = table;
  return 0;
}

void ClearPluginLogger() {
  std::lock_guard<std::mutex> lock(LogMutex());
  g_logger = AccessoryLoggerApi{};
  g_loggerHandle = nullptr;
}

void PluginLog(int level, const char* format, ...) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (g_logger.LogMessage == nullptr) return;
  int length = -1;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    length = std::vsnprintf(g_logBuffer, sizeof g_logBuffer, format, args);
    va_end(args);
  }
  std::string line = kPrefix;
  if (length < 0) {
    line += "Message encoding error";
    level = kPluginLogError;
  } else if (length > kLongestMessage) {
    line += "Message exceeds length limit";
    level = kPluginLogError;
  } else {
    line.append(g_logBuffer, static_cast<std::size_t>(length));
  }
  // The host formats printf-style: the line goes in as data.
  g_logger.LogMessage(&g_loggerHandle, level, "%s", line.c_str());
}
