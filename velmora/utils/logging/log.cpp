/*
 * Records take two routes from a writer to the appenders of the one installed logger. On the
 * normal route a builder gathers text in a stream, its destructor calls write_record, and that
 * fills in time and thread before handing the record on. The crash route, write_crash_record,
 * carries bare pointers instead of strings. Both load the global logger pointer once and give up
 * when it is null or the severity is above its maximum.
 */
#include "velmora/utils/logging/log.h"

#include <atomic>

#include "common/function_name/function_name.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace velmora::logging {
namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// appenders added before it was published.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_crash_mode{false};

}  // namespace

// The switch has no default; the return after it gives "NONE" for a value cast from outside the
// enumerators.
std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::none: return "NONE";
    case Severity::fatal: return "FATAL";
    case Severity::error: return "ERROR";
    case Severity::warning: return "WARN";
    case Severity::info: return "INFO";
    case Severity::debug: return "DEBUG";
    case Severity::verbose: return "VERB";
  }
  return "NONE";
}

Logger& Logger::add_appender(Appender* appender) {
  if (appender != nullptr) appenders_.push_back(appender);
  return *this;
}

void Logger::write(const Record& record) const {
  if (!enabled(record.severity)) return;
  for (Appender* appender : appenders_) appender->write(record);
}

void Logger::write_crash(const CrashRecord& record) const {
  if (!enabled(record.severity)) return;
  for (Appender* appender : appenders_) appender->write_crash(record);
}

void enter_crash_mode() { g_crash_mode.store(true); }
bool in_crash_mode() { return g_crash_mode.load(std::memory_order_relaxed); }

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_logger(Logger* logger) { g_logger.store(logger, std::memory_order_release); }

// The macros have already tested the severity, but direct callers have not, and the logger may
// have changed since. One load serves the test, the clock and the write, so all three use the same
// logger.
void write_record(Severity severity, std::string function, int line, std::string message) {
  const Logger* current = logger();
  if (current == nullptr || !current->enabled(severity)) return;
  Record record;
  record.severity = severity;
  record.time = current->clock().system_now();
  record.thread_id = platform::window::current_thread_id();
  record.function = std::move(function);
  record.line = line;
  record.message = std::move(message);
  current->write(record);
}

void write_crash_record(Severity severity, const char* function, int line, const char* message) {
  const Logger* current = logger();
  if (current == nullptr || !current->enabled(severity)) return;
  CrashRecord record;
  record.severity = severity;
  // The clock reads through clock_gettime, and the thread id is gettid:
  // both may be called from a signal handler. Not platform::Clock::real():
  // its first use builds a static under the compiler's guard, which a
  // handler must not take.
  record.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  record.thread_id = platform::window::current_thread_id();
  // Null becomes empty text, so appenders can walk both strings without a null test.
  record.function = function != nullptr ? function : "";
  record.line = line;
  record.message = message != nullptr ? message : "";
  current->write_crash(record);
}

namespace log_internal {

// Runs at the end of the logging statement, once every << has added its text.
RecordBuilder::~RecordBuilder() {
  write_record(severity_, parlune::qualified_function_name(pretty_function_), line_, stream_.str());
}

NamedRecordBuilder::~NamedRecordBuilder() { write_record(severity_, std::move(function_), line_, stream_.str()); }

}  // namespace log_internal
}  // namespace velmora::logging
