#include "velmora_comms/controller/comms_log.h"

#include <iostream>
#include <mutex>

namespace velmora::comms {
namespace {

std::ostream& default_stream() { return std::cout; }
std::string default_prefix() { return "[COMMS_LOG] - "; }

// The hooks and the mutex that guards them. Function-local statics, so the
// defaults are in place before the first line whatever the order of static
// initialisation is. A hook is copied out under the mutex and called outside
// it, so a hook may itself log.
struct Hooks {
  std::mutex mutex;
  CommsLogStream stream = default_stream;
  CommsLogPrefix prefix = default_prefix;
  ProcessorLogSink processor;  // empty: use the comms log
};

Hooks& hooks() {
  static Hooks instance;
  return instance;
}

// Serialises whole lines so that lines of different threads do not interleave.
std::mutex& line_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void set_comms_log_stream(CommsLogStream stream) {
  if (!stream) stream = default_stream;
  std::lock_guard lock(hooks().mutex);
  hooks().stream = std::move(stream);
}

void set_comms_log_prefix(CommsLogPrefix prefix) {
  if (!prefix) prefix = default_prefix;
  std::lock_guard lock(hooks().mutex);
  hooks().prefix = std::move(prefix);
}

CommsLogStream comms_log_stream() {
  std::lock_guard lock(hooks().mutex);
  return hooks().stream;
}

CommsLogPrefix comms_log_prefix() {
  std::lock_guard lock(hooks().mutex);
  return hooks().prefix;
}

void write_comms_log_line(const std::string& line) {
  const CommsLogStream stream = comms_log_stream();
  const CommsLogPrefix prefix = comms_log_prefix();
  std::ostream& out = stream();
  const std::string head = prefix();
  std::lock_guard lock(line_mutex());
  out << head << line << std::endl;
}

void set_processor_log_sink(ProcessorLogSink sink) {
  std::lock_guard lock(hooks().mutex);
  hooks().processor = std::move(sink);
}

void write_processor_log_line(const LogSite& site, const std::string& line) {
  ProcessorLogSink sink;
  {
    std::lock_guard lock(hooks().mutex);
    sink = hooks().processor;
  }
  if (sink) {
    sink(site.function, site.line, line);
  } else {
    write_comms_log_line(line);
  }
}

}  // namespace velmora::comms
