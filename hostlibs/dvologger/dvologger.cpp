/*
 * Routes log records from the C functions and from LogController through one threshold check, then
 * either to an active testing capture or to an spdlog logger. DVOLog writes to a process-wide
 * output chosen on first use or by DVOLogger_initialize, while each LogController writes to its
 * own rotating file. Named loggers, the output and the capture buffer share one State, with one
 * mutex for loggers and output and another for the capture.
 */
#include "hostlibs/dvologger/dvologger.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/no_destructor.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/clock.h"

// Handed out as a bare pointer that stays valid for the life of the process. The name does not
// change after creation, and the level is atomic because log calls read it without a lock.
struct DVOLogger {
  std::string name;
  std::atomic<int> level{0};  // 0: the process default
};

namespace {

using dvologger::testing::Record;

// Accepts only a whole number from 2 to 5. "3" gives 3, while "3x", "9" and an empty text give the
// fallback.
int parse_level(const char* text, int fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < DVOLOG_ERROR || v > DVOLOG_DEBUG) return fallback;
  return static_cast<int>(v);
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("dvologger", std::move(sink));
  // write_line builds the complete line, so spdlog must add nothing of its own.
  logger->set_pattern("%v");
  // Filtering is done by threshold_passes; the lowest spdlog level keeps spdlog from dropping
  // records a second time.
  logger->set_level(spdlog::level::trace);
  // Warnings and errors reach the file at once. Info and debug lines may stay buffered until a
  // later flush.
  logger->flush_on(spdlog::level::warn);
  return logger;
}

// Returns null when the file cannot be opened, so that each caller can choose its own fallback.
std::shared_ptr<spdlog::logger> open_file_logger(const std::string& path) {
  try {
    return make_logger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path));
  } catch (const spdlog::spdlog_ex&) {
    return nullptr;
  }
}

// Process-wide state. Never destroyed, so records written while the process
// exits (static destructors of other libraries) still find it.
struct State {
  std::mutex mu;  // guards loggers, output
  // Entries are never erased, and unique_ptr keeps each logger's address fixed. std::less<> allows
  // lookup by string_view.
  std::map<std::string, std::unique_ptr<DVOLogger>, std::less<>> loggers;
  std::shared_ptr<spdlog::logger> output;
  // Read once, when State is created; later changes to the variable have no effect.
  int default_level = parse_level(std::getenv("DVOLOG_LEVEL"), DVOLOG_INFO);

  std::mutex capture_mu;  // guards capturing, all_levels, records
  std::condition_variable capture_free;
  bool capturing = false;
  // Atomic because threshold_passes reads it without taking capture_mu.
  std::atomic<bool> all_levels{false};
  std::vector<Record> records;

  // Picks the output on the first write and keeps it: DVOLOG_FILE if it opens, else stderr. The
  // returned shared_ptr keeps the logger alive for a writer even if DVOLogger_initialize replaces
  // the output meanwhile.
  std::shared_ptr<spdlog::logger> current_output() {
    std::lock_guard<std::mutex> lock(mu);
    if (!output) {
      const char* file = std::getenv("DVOLOG_FILE");
      if (file != nullptr && *file != '\0') output = open_file_logger(file);
      if (!output) output = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    return output;
  }
};

// Created on first use, so code running in static initializers of other libraries can already log.
State& state() {
  static parlune::NoDestructor<State> s;
  return *s;
}

const char* level_name(int level) {
  switch (level) {
    case DVOLOG_ERROR: return "ERROR";
    case DVOLOG_WARNING: return "WARN";
    case DVOLOG_INFO: return "INFO";
    case DVOLOG_DEBUG: return "DEBUG";
    default: return "LEVEL";
  }
}

spdlog::level::level_enum spd_level(int level) {
  switch (level) {
    case DVOLOG_ERROR: return spdlog::level::err;
    case DVOLOG_WARNING: return spdlog::level::warn;
    case DVOLOG_DEBUG: return spdlog::level::debug;
    default: return spdlog::level::info;
  }
}

// Local time with milliseconds, which are the remainder of the epoch time: 5250 ms since the epoch
// gives 250.
std::string timestamp() {
  const auto now = platform::Clock::real().system_now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

bool threshold_passes(const DVOLogger* logger, int level) {
  State& s = state();
  if (s.all_levels.load(std::memory_order_relaxed)) return true;
  // 0 means the logger has no level of its own and follows the process default.
  const int own = logger ? logger->level.load(std::memory_order_relaxed) : 0;
  // Lower numbers are more severe, so threshold 3 passes levels 2 and 3 and stops 4 and 5.
  return level <= (own != 0 ? own : s.default_level);
}

// Hands a record to the capture when one is active; returns false otherwise.
bool capture_record(const std::string& logger, int level, const char* file, int line, const char* function,
                    const std::string& message) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.capture_mu);
  // Tested under the same lock as the append, so no record can slip into the buffer after its
  // capture has ended.
  if (!s.capturing) return false;
  s.records.push_back(Record{logger, level, file ? file : "", line, function ? function : "", message});
  return true;
}

// Produces lines such as "<time> ERROR [zad] host/main.cpp:7 wWinMain - started". The message is
// an argument and not the format, so braces in it are printed as they are.
void write_line(spdlog::logger& out, const std::string& logger, int level, const char* file, int line,
                const char* function, const std::string& message) {
  out.log(spd_level(level), "{} {} [{}] {}:{} {} - {}", timestamp(), level_name(level), logger, file ? file : "",
          line, function ? function : "", message);
}

}  // namespace

extern "C" {

// The lock covers both lookup and insertion, so two threads asking for a new name get the same
// logger.
DVOLogger* DVOLogger_getLogger(const char* name) {
  if (name == nullptr) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.loggers.find(std::string_view(name));
  if (it == s.loggers.end()) {
    auto logger = std::make_unique<DVOLogger>();
    logger->name = name;
    it = s.loggers.emplace(name, std::move(logger)).first;
  }
  return it->second.get();
}

void DVOLog(DVOLogger* logger, int level, const char* file, int line, const char* function, const char* message) {
  // The threshold comes first so that a suppressed record costs no string copy.
  if (logger == nullptr || !threshold_passes(logger, level)) return;
  const std::string text = message ? message : "";
  // A captured record stops here, so it does not even cause the output to be opened.
  if (capture_record(logger->name, level, file, line, function, text)) return;
  write_line(*state().current_output(), logger->name, level, file, line, function, text);
}

int DVOLog_isDebugEnabled(DVOLogger* logger) { return logger != nullptr && threshold_passes(logger, DVOLOG_DEBUG); }

// Values outside 2..5 are ignored, including 0; once set, a logger cannot go back to following the
// default.
void DVOLog_setLevel(DVOLogger* logger, int level) {
  if (logger == nullptr || level < DVOLOG_ERROR || level > DVOLOG_DEBUG) return;
  logger->level.store(level, std::memory_order_relaxed);
}

int DVOLog_getLevel(DVOLogger* logger) {
  if (logger == nullptr) return 0;
  const int own = logger->level.load(std::memory_order_relaxed);
  return own != 0 ? own : state().default_level;
}

void DVOLogger_initialize(const char* path) {
  if (path == nullptr || *path == '\0') return;
  const char* env = std::getenv("DVOLOG_FILE");
  if (env != nullptr && *env != '\0') return;
  // Opened before the lock is taken. If this fails, the current output stays in place.
  auto file = open_file_logger(path);
  if (!file) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.output = std::move(file);
}

}  // extern "C"

namespace DVO::dvologger {

Configuration::Configuration(std::string path, unsigned maxFileSizeMb, unsigned maxFiles, unsigned flushEveryRecords,
                             std::string beginMarker, std::string endMarker)
    : path_(std::move(path)),
      maxFileSizeMb_(maxFileSizeMb),
      maxFiles_(maxFiles),
      flushEveryRecords_(flushEveryRecords),
      beginMarker_(std::move(beginMarker)),
      endMarker_(std::move(endMarker)) {}

struct LogController::Impl {
  std::shared_ptr<Configuration> configuration;
  std::shared_ptr<spdlog::logger> file;  // null when the file could not be opened
  std::mutex mu;                         // guards pending
  unsigned pending = 0;
};

// The configuration must not be null. An unopenable file is tolerated: the controller then writes
// nothing but still feeds a capture.
LogController::LogController(std::shared_ptr<Configuration> configuration) : impl_(std::make_unique<Impl>()) {
  impl_->configuration = std::move(configuration);
  const Configuration& c = *impl_->configuration;
  try {
    // A size of 0 counts as 1 MiB; 10 gives 10 * 1024 * 1024 = 10485760 bytes.
    const std::size_t max_size = std::size_t{c.maxFileSizeMb() == 0 ? 1u : c.maxFileSizeMb()} * 1024 * 1024;
    impl_->file = make_logger(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        c.path(), max_size, c.maxFiles() == 0 ? 1 : c.maxFiles()));
  } catch (const spdlog::spdlog_ex&) {
    impl_->file = nullptr;
  }
  if (impl_->file && !c.beginMarker().empty()) {
    impl_->file->info("{}", c.beginMarker());
    // The marker is logged at info, which does not flush by itself.
    impl_->file->flush();
  }
}

// The end marker goes in before the last flush, so it is in the file once the controller is gone.
LogController::~LogController() {
  if (impl_->file) {
    if (!impl_->configuration->endMarker().empty()) impl_->file->info("{}", impl_->configuration->endMarker());
    impl_->file->flush();
  }
}

void LogController::log(const std::string& loggerName, int level, const char* file, int line, const char* function,
                        const std::string& message) {
  // The threshold comes from the process-wide logger of this name, so DVOLog_setLevel on it also
  // governs this file.
  DVOLogger* logger = DVOLogger_getLogger(loggerName.c_str());
  if (!threshold_passes(logger, level)) return;
  // Comes before the file check, so records are captured even when the file could not be opened.
  if (capture_record(loggerName, level, file, line, function, message)) return;
  if (!impl_->file) return;
  write_line(*impl_->file, loggerName, level, file, line, function, message);
  const unsigned every = impl_->configuration->flushEveryRecords();
  std::lock_guard<std::mutex> lock(impl_->mu);
  // With a setting of 3, the third record flushes and counting restarts. 0 turns this counting
  // off, leaving the flush that warnings and errors cause.
  if (every != 0 && ++impl_->pending >= every) {
    impl_->pending = 0;
    impl_->file->flush();
  }
}

void LogController::flush() {
  if (impl_->file) impl_->file->flush();
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Restarts the count, so the next automatic flush waits for a full batch again.
  impl_->pending = 0;
}

}  // namespace DVO::dvologger

namespace dvologger::testing {

// Blocks until no other capture is active, then starts with an empty buffer. A thread must end its
// own capture before making another, or the wait never finishes.
Capture::Capture(bool all_levels) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.capture_mu);
  s.capture_free.wait(lock, [&] { return !s.capturing; });
  s.capturing = true;
  s.records.clear();
  s.all_levels.store(all_levels);
}

// Restores normal thresholds and empties the buffer before the next capture can start. Waking one
// waiter is enough, since only one can proceed.
Capture::~Capture() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.capture_mu);
    s.capturing = false;
    s.all_levels.store(false);
    s.records.clear();
  }
  s.capture_free.notify_one();
}

// Returns a copy, so callers can walk the records while other threads go on logging.
std::vector<Record> Capture::records() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.capture_mu);
  return s.records;
}

std::vector<std::string> Capture::texts(const std::string& logger) const {
  std::vector<std::string> out;
  for (const Record& r : records()) {
    // An empty logger name selects the records of all loggers.
    if (logger.empty() || r.logger == logger) out.push_back(r.text);
  }
  return out;
}

bool Capture::contains(const std::string& needle) const {
  for (const Record& r : records()) {
    if (r.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::size_t Capture::size() const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.capture_mu);
  return s.records.size();
}

void Capture::clear() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.capture_mu);
  s.records.clear();
}

}  // namespace dvologger::testing
