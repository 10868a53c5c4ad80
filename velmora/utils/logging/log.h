// The processor's logger: records with a severity, a time, the writing
// thread, the writing function and its line, handed to every appender of one
// process-wide logger.
//
// Severities run from none (0, always written) to verbose (6). A record is
// built only when the logger exists and its severity is not above the
// logger's maximum, so disabled records cost one test. Until a logger is
// installed every record is dropped.
//
// Thread safety: any thread may write; each appender serialises its own
// output. The installed logger is published once by set-up and never freed,
// so a writer never sees it go away.
#ifndef VELMORA_UTILS_LOGGING_LOG_H_
#define VELMORA_UTILS_LOGGING_LOG_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace velmora::logging {

enum class Severity : int { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

// "NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB".
std::string_view severity_name(Severity severity);

struct Record {
  Severity severity = Severity::info;
  std::chrono::system_clock::time_point time;
  std::uint32_t thread_id = 0;
  std::string function;
  int line = 0;
  std::string message;
};

// A record of the crash path: every field a plain value or text that lives
// for the call, nothing to allocate or free.
struct CrashRecord {
  Severity severity = Severity::none;
  std::int64_t unix_ms = 0;  // wall-clock time, milliseconds since 1970
  std::uint32_t thread_id = 0;
  const char* function = "";
  int line = 0;
  const char* message = "";
};

class Appender {
 public:
  virtual ~Appender() = default;
  // Called from any thread, concurrently; implementations lock.
  virtual void write(const Record& record) = 0;
  // Called on the crashed thread from the crash handler, one call at a time:
  // formats the record into a buffer made with the appender and writes it
  // straight to the output, async-signal-safe (no lock, no allocation), so
  // that a crash inside the appender's own write still gets its record out.
  // The default writes nothing.
  virtual void write_crash(const CrashRecord& record) { (void)record; }
};

class Logger {
 public:
  // `clock` stamps the records (write_record); it outlives the logger.
  explicit Logger(Severity max_severity, const platform::Clock& clock = platform::Clock::real())
      : max_severity_(max_severity), clock_(&clock) {}

  Severity max_severity() const { return max_severity_; }
  const platform::Clock& clock() const { return *clock_; }
  bool enabled(Severity severity) const { return static_cast<int>(severity) <= static_cast<int>(max_severity_); }

  // Appenders are added during set-up, before any other thread writes.
  // Not owned: the appenders outlive the logger.
  Logger& add_appender(Appender* appender);

  // Hands the record to each appender in the order they were added.
  void write(const Record& record) const;
  // The same for a crash record (Appender::write_crash); async-signal-safe.
  void write_crash(const CrashRecord& record) const;

 private:
  Severity max_severity_;
  const platform::Clock* clock_;
  std::vector<Appender*> appenders_;
};

// The installed logger, or nullptr before set-up.
Logger* logger();
// Publishes `logger` (not owned; it must live until exit). A logger replaced
// by a later call stays alive, since another thread may still be writing.
void set_logger(Logger* logger);

// Set by the crash handler when a crash report begins; never left once
// entered. Other threads keep writing as before: every record is in the
// file (the kernel's) once its write returns, so the process's end loses
// none written before it.
void enter_crash_mode();
bool in_crash_mode();

// Writes a record from the crash handler, on the crashed thread: the time
// and thread are read with async-signal-safe calls, and each appender of
// the installed logger formats and writes it without locking or allocating
// (Appender::write_crash). Nothing when no logger is installed or the
// severity is above its maximum.
void write_crash_record(Severity severity, const char* function, int line, const char* message);

// Writes a record with the calling thread and the current time of the
// installed logger's clock.
void write_record(Severity severity, std::string function, int line, std::string message);

namespace log_internal {

inline bool enabled(Severity severity) {
  const Logger* current = logger();
  return current != nullptr && current->enabled(severity);
}

// Collects one record and writes it when destroyed.
class RecordBuilder {
 public:
  RecordBuilder(Severity severity, const char* pretty_function, int line)
      : severity_(severity), pretty_function_(pretty_function), line_(line) {}
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;
  ~RecordBuilder();
  std::ostream& stream() { return stream_; }

 private:
  Severity severity_;
  const char* pretty_function_;
  int line_;
  std::ostringstream stream_;
};

// Same as RecordBuilder, with the function name given as text (records
// written on behalf of another writer, such as the comms hooks).
class NamedRecordBuilder {
 public:
  NamedRecordBuilder(Severity severity, std::string function, int line)
      : severity_(severity), function_(std::move(function)), line_(line) {}
  NamedRecordBuilder(const NamedRecordBuilder&) = delete;
  NamedRecordBuilder& operator=(const NamedRecordBuilder&) = delete;
  ~NamedRecordBuilder();
  std::ostream& stream() { return stream_; }

 private:
  Severity severity_;
  std::string function_;
  int line_;
  std::ostringstream stream_;
};

struct Voidify {
  void operator&(std::ostream&) {}
};

}  // namespace log_internal
}  // namespace velmora::logging

// VELMORA_PLOG(info) << "text" << value;  the record names the enclosing function.
#define VELMORA_PLOG(severity)                                                              \
  !::velmora::logging::log_internal::enabled(::velmora::logging::Severity::severity)       \
      ? (void)0                                                                            \
      : ::velmora::logging::log_internal::Voidify() &                                      \
            ::velmora::logging::log_internal::RecordBuilder(                               \
                ::velmora::logging::Severity::severity, __PRETTY_FUNCTION__, __LINE__)     \
                .stream()

// The same with an explicit function name.
#define VELMORA_PLOG_AS(severity, function)                                                 \
  !::velmora::logging::log_internal::enabled(::velmora::logging::Severity::severity)       \
      ? (void)0                                                                            \
      : ::velmora::logging::log_internal::Voidify() &                                      \
            ::velmora::logging::log_internal::NamedRecordBuilder(                          \
                ::velmora::logging::Severity::severity, (function), __LINE__)              \
                .stream()

#endif  // VELMORA_UTILS_LOGGING_LOG_H_
