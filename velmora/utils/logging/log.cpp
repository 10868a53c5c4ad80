#include "velmora/utils/logging/log.h"

#include <atomic>

#include "platform/window.h"

namespace velmora::logging {
namespace {

std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_crash_mode{false};

}  // namespace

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

void enter_crash_mode() { g_crash_mode.store(true); }
bool in_crash_mode() { return g_crash_mode.load(std::memory_order_relaxed); }

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_logger(Logger* logger) { g_logger.store(logger, std::memory_order_release); }

std::string qualified_function_name(std::string_view pretty_function) {
  // clang names an unnamed namespace "(anonymous namespace)", gcc
  // "{anonymous}": one spelling, and no parenthesis or blank inside a name.
  std::string spelled(pretty_function);
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  for (std::size_t at = spelled.find(kClangAnonymous); at != std::string::npos;
       at = spelled.find(kClangAnonymous, at)) {
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  const std::string_view s(spelled);
  // Cut the parameter list: the first '(' outside template brackets, except
  // the one of "operator()".
  int depth = 0;
  std::size_t paren = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0) {
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string_view head = s.substr(0, paren);
  // Cut the return type: up to the last blank outside template brackets.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  std::string_view name = head.substr(start);
  if (!name.empty() && name.back() == '>' && name.find("operator") == std::string_view::npos) {
    depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') {
        ++depth;
      } else if (name[i] == '<' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  return std::string(name);
}

void write_record(Severity severity, std::string function, int line, std::string message) {
  const Logger* current = logger();
  if (current == nullptr || !current->enabled(severity)) return;
  Record record;
  record.severity = severity;
  record.time = std::chrono::system_clock::now();
  record.thread_id = platform::window::current_thread_id();
  record.function = std::move(function);
  record.line = line;
  record.message = std::move(message);
  current->write(record);
}

namespace log_internal {

RecordBuilder::~RecordBuilder() {
  write_record(severity_, qualified_function_name(pretty_function_), line_, stream_.str());
}

NamedRecordBuilder::~NamedRecordBuilder() { write_record(severity_, std::move(function_), line_, stream_.str()); }

}  // namespace log_internal
}  // namespace velmora::logging
