/*
 * Set-up builds a logger with a rolling file and perhaps a console, stores the objects in a
 * process-wide keeper and publishes the logger, after which the logging macros reach it. The other
 * entry points funnel into init_plog: the default one first derives a path from the program name
 * and the time, and the glog one adds a notice.
 */
#include "velmora/utils/logging/logging.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/flags/flag.h"
#include "platform/no_destructor.h"
#include "platform/clock.h"
#include "velmora/utils/logging/appenders.h"
#include "velmora/utils/logging/logging_opts.h"

namespace velmora::logging {
namespace {

// Loggers and appenders live until exit: records may be written from any
// thread up to the end, and a replaced logger may still be in use.
struct Keep {
  std::mutex mutex;
  std::vector<std::unique_ptr<Logger>> loggers;
  std::vector<std::unique_ptr<Appender>> appenders;
};

Keep& keep() {
  static parlune::NoDestructor<Keep> kept;  // used during exit
  return *kept;
}

// The size test comes first because the subtraction is unsigned: for "a" and ".csv" it would wrap
// and substr would throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool logtostderr_from_env() {
  // The null test must precede the string_view, which may not be built from a null pointer.
  const char* value = std::getenv("GLOG_logtostderr");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return text == "true" || text == "1";
}

void init_plog(const std::string& path, Severity severity, std::uint64_t max_size_mb, int max_files) {
  // Saturates instead of wrapping: 50 gives 52428800 bytes, while anything above 17592186044415
  // gives UINT64_MAX.
  const std::uint64_t max_bytes =
      max_size_mb > UINT64_MAX / kBytesPerMegabyte ? UINT64_MAX : max_size_mb * kBytesPerMegabyte;
  const bool to_terminal = absl::GetFlag(FLAGS_log_to_terminal) || logtostderr_from_env();
  const LogFormat format = to_terminal || ends_with(path, ".csv") ? LogFormat::kCsv : LogFormat::kText;
  {
    Keep& kept = keep();
    std::lock_guard lock(kept.mutex);
    auto logger = std::make_unique<Logger>(severity);
    auto file = std::make_unique<RollingFileAppender>(format, std::filesystem::path(path), max_bytes, max_files);
    logger->add_appender(file.get());
    kept.appenders.push_back(std::move(file));
    if (to_terminal) {
      auto console = std::make_unique<ConsoleAppender>(stdout);
      logger->add_appender(console.get());
      kept.appenders.push_back(std::move(console));
    }
    // Published only after every appender is attached, since the logger's appender list has no
    // lock of its own.
    set_logger(logger.get());
    kept.loggers.push_back(std::move(logger));
  }
  // Needs the logger installed above, and is itself dropped when the maximum severity is below
  // info.
  VELMORA_PLOG_AS(info, "init_plog") << "Initialized logging with plog.";
}

void init_logging(const std::string& path, Severity severity, std::uint64_t max_size_mb, int max_files) {
  init_plog(path, severity, max_size_mb, max_files);
}

std::string default_log_path(std::string_view program_path, const platform::Clock& clock) {
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  const std::tm local = clock.local_now();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  // Only the last path component is used, so "/usr/bin/tool" gives "tool_<stamp>.log"; an empty
  // program path gives a name that starts with the underscore.
  std::string name = std::filesystem::path(program_path).filename().string();
  name.append("_").append(stamp).append(".log");
  return (temp / name).string();
}

std::string init_default_logging(std::string_view program_path) {
  std::string path = default_log_path(program_path);
  init_logging(path, Severity::info, 50, 3);
  return path;
}

}  // namespace velmora::logging

namespace google {

void InitGoogleLogging(const char* program_path) {
  const std::string path = velmora::logging::init_default_logging(program_path == nullptr ? "" : program_path);
  const std::string text =
      "Initialized logging with the default path: " + path + " Prefer direct use of init_logging instead.\n";
  VELMORA_PLOG_AS(warning, "google::InitGoogleLogging") << text;
  // Written directly, so the notice reaches standard output even when no console appender is
  // attached.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace google
