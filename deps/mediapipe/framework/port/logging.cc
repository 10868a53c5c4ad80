/*
 * Gathers the text of one log statement and delivers it as a record when the message object is
 * destroyed. The record goes to the installed sink, or to stderr when none is set, and a fatal one
 * then reaches the optional hook. Sink, hook and verbosity level are process-wide atomics.
 */
#include "deps/mediapipe/framework/port/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/function_name/function_name.h"
#include "platform/no_destructor.h"

namespace mediapipe {
namespace {

class StderrSink : public LogSink {
 public:
  void Send(const LogRecord& r) override {
    static const char kLetters[] = {'I', 'W', 'E', 'F'};
    std::lock_guard<std::mutex> lock(mu_);
    // Masking with 3 keeps the index within the four letters: 2 gives E, and 4 would wrap to I.
    std::fprintf(stderr, "%c %s:%d] %s\n", kLetters[r.severity & 3], r.file, r.line,
                 r.message.c_str());
  }

 private:
  std::mutex mu_;
};

StderrSink& DefaultSink() {
  static parlune::NoDestructor<StderrSink> sink;  // never destroyed: used during exit
  return *sink;
}

std::atomic<LogSink*> g_sink{nullptr};
std::atomic<int> g_vlog_level{0};
std::atomic<FatalRecordHook> g_fatal_hook{nullptr};

}  // namespace

// Returns the previous sink so the caller can restore it; null selects stderr again. A thread that
// loaded the old sink may still be sending to it.
LogSink* SetLogSink(LogSink* sink) { return g_sink.exchange(sink); }
FatalRecordHook SetFatalRecordHook(FatalRecordHook hook) { return g_fatal_hook.exchange(hook); }
void SetVLogLevel(int level) { g_vlog_level.store(level); }
int GetVLogLevel() { return g_vlog_level.load(std::memory_order_relaxed); }

namespace logging_internal {

LogMessage::LogMessage(const char* file, int line, const char* function, LogSeverity severity,
                       int verbosity)
    : file_(file), line_(line), function_(function), severity_(severity), verbosity_(verbosity) {}

LogMessage::~LogMessage() {
  LogRecord record;
  record.severity = severity_;
  record.verbosity = verbosity_;
  record.file = file_;
  record.line = line_;
  record.function = parlune::qualified_function_name(function_);
  record.message = stream_.str();
  LogSink* sink = g_sink.load();
  if (sink != nullptr) {
    sink->Send(record);
  } else {
    DefaultSink().Send(record);
  }
  if (severity_ == FATAL) {
    // Runs after the sink, so the record has been handed over even if the hook never returns.
    if (FatalRecordHook hook = g_fatal_hook.load()) hook(record);
  }
}

}  // namespace logging_internal
}  // namespace mediapipe
