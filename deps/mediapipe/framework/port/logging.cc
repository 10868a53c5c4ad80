#include "deps/mediapipe/framework/port/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace mediapipe {
namespace {

class StderrSink : public LogSink {
 public:
  void Send(const LogRecord& r) override {
    static const char kLetters[] = {'I', 'W', 'E', 'F'};
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stderr, "%c %s:%d] %s\n", kLetters[r.severity & 3], r.file, r.line,
                 r.message.c_str());
  }

 private:
  std::mutex mu_;
};

StderrSink& DefaultSink() {
  static StderrSink* sink = new StderrSink();  // never destroyed: used during exit
  return *sink;
}

std::atomic<LogSink*> g_sink{nullptr};
std::atomic<int> g_vlog_level{0};
std::atomic<FatalRecordHook> g_fatal_hook{nullptr};

}  // namespace

LogSink* SetLogSink(LogSink* sink) { return g_sink.exchange(sink); }
FatalRecordHook SetFatalRecordHook(FatalRecordHook hook) { return g_fatal_hook.exchange(hook); }
void SetVLogLevel(int level) { g_vlog_level.store(level); }
int GetVLogLevel() { return g_vlog_level.load(std::memory_order_relaxed); }

namespace logging_internal {

std::string QualifiedFunctionName(const char* pretty) {
  // clang names an unnamed namespace "(anonymous namespace)", gcc
  // "{anonymous}": one spelling, and no parenthesis or space inside a name.
  std::string spelled(pretty);
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  for (size_t at = spelled.find(kClangAnonymous); at != std::string::npos;
       at = spelled.find(kClangAnonymous, at)) {
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  std::string_view s(spelled);
  // Drop the parameter list: the first '(' at template depth 0 that follows a name.
  int depth = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      // "operator()" keeps its first pair of parentheses.
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string_view head = s.substr(0, paren);
  // Drop the return type: the last space at template depth 0.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  std::string_view name = head.substr(start);
  // Drop template arguments of the function itself ("f<int>" -> "f").
  if (!name.empty() && name.back() == '>') {
    depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++depth;
      else if (name[i] == '<' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  return std::string(name);
}

LogMessage::LogMessage(const char* file, int line, const char* function, LogSeverity severity,
                       int verbosity)
    : file_(file), line_(line), function_(function), severity_(severity), verbosity_(verbosity) {}

LogMessage::~LogMessage() {
  LogRecord record;
  record.severity = severity_;
  record.verbosity = verbosity_;
  record.file = file_;
  record.line = line_;
  record.function = QualifiedFunctionName(function_);
  record.message = stream_.str();
  LogSink* sink = g_sink.load();
  if (sink != nullptr) {
    sink->Send(record);
  } else {
    DefaultSink().Send(record);
  }
  if (severity_ == FATAL) {
    if (FatalRecordHook hook = g_fatal_hook.load()) hook(record);
  }
}

}  // namespace logging_internal
}  // namespace mediapipe
