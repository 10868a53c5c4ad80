/*
 * Installs two process-wide hooks that turn framework records and communicator lines into
 * write_record calls, so both end in one logger.
 */
#include "velmora_arch/log_routes.h"

#include <string>

#include "deps/mediapipe/framework/port/logging.h"
#include "platform/no_destructor.h"
#include "velmora/utils/logging/log.h"
#include "velmora_comms/controller/comms_log.h"

namespace velmora::logging {
namespace {

Severity severity_of(const mediapipe::LogRecord& record) {
  // Tested before the severity, so a record with verbosity above 0 is verbose whatever severity it
  // carries.
  if (record.verbosity > 0) return Severity::verbose;
  switch (record.severity) {
    case mediapipe::INFO: return Severity::info;
    case mediapipe::WARNING: return Severity::warning;
    case mediapipe::ERROR: return Severity::error;
    case mediapipe::FATAL: return Severity::fatal;
  }
  return Severity::info;
}

class FrameworkSink final : public mediapipe::LogSink {
 public:
  void Send(const mediapipe::LogRecord& record) override {
    write_record(severity_of(record), record.function, record.line, record.message);
  }
};

}  // namespace

void route_framework_logs() {
  // Never destroyed, so the pointer given to SetLogSink stays valid through static destruction.
  static parlune::NoDestructor<FrameworkSink> sink;  // the framework logs during exit
  mediapipe::SetLogSink(sink.get());
}

void route_comms_logs() {
  velmora::comms::set_processor_log_sink([](const char* where, int source_line, const std::string& line) {
    // A null name becomes an empty string, because building a std::string from a null pointer is
    // undefined.
    write_record(Severity::info, where == nullptr ? std::string() : std::string(where), source_line, line);
  });
}

}  // namespace velmora::logging
