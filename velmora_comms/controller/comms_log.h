// The two process-wide hooks through which the controller side writes its comms
// log lines: the stream hook gives the output stream (default: standard
// output), the prefix hook gives the line prefix (default "[COMMS_LOG] - ").
//
// Both hooks are called anew for every line, so a replacement takes effect at
// the next line. A host installs its hooks before it creates the engine's
// objects; replacing them later is safe but lines already being written may
// still go to the previous target.
#ifndef VELMORA_COMMS_CONTROLLER_COMMS_LOG_H_
#define VELMORA_COMMS_CONTROLLER_COMMS_LOG_H_

#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace velmora::comms {

using CommsLogStream = std::function<std::ostream&()>;
using CommsLogPrefix = std::function<std::string()>;

// Replace a hook for the whole process. An empty function restores the default.
void set_comms_log_stream(CommsLogStream stream);
void set_comms_log_prefix(CommsLogPrefix prefix);

// Copies of the current hooks (never empty).
CommsLogStream comms_log_stream();
CommsLogPrefix comms_log_prefix();

// Writes one line: the prefix, then the parts, then a line end with flush.
void write_comms_log_line(const std::string& line);

template <typename... Parts>
void comms_log(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts);
  write_comms_log_line(line.str());
}

// Where a processor line was written: the writing class and method as the
// writer names it, and the source line of the call. Made implicitly from the
// name at the call, so the line is the caller's own.
struct LogSite {
  // __builtin_LINE as a default argument is the caller's line in both of our
  // compilers (clang 14 with our standard library has no source_location).
  LogSite(const char* where, int caller_line = __builtin_LINE()) : function(where), line(caller_line) {}
  const char* function;
  int line;
};

// The processor writes the communicator's lines through its own logger at
// info level, with the writing class and method and the source line as
// context. Until the processor installs its sink, the lines go to the comms
// log above.
using ProcessorLogSink = std::function<void(const char* where, int source_line, const std::string& line)>;
void set_processor_log_sink(ProcessorLogSink sink);
void write_processor_log_line(const LogSite& site, const std::string& line);

template <typename... Parts>
void processor_log(LogSite site, const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts);
  write_processor_log_line(site, line.str());
}

}  // namespace velmora::comms

#endif  // VELMORA_COMMS_CONTROLLER_COMMS_LOG_H_
