/*
 * Maps the process manager's codes to fixed texts and builds error codes that all refer to one
 * shared category object.
 */
#include "velmora/process/process_error.h"

#include "platform/no_destructor.h"

namespace velmora {

const char* process_error::name() const noexcept { return "ProcessError"; }

std::string process_error::message(int code) const {
  if (!message_text.empty()) return message_text;
  switch (code) {
    case already_running:
      return "Velmora process manager already has a running instance";
    case no_executable:
      return "No executable specified";
    case not_started:
      return "Process manager has not been started.";
    case crash_handler_failed:
      return "Process manager failed to setup crash handler";
    default:
      return "Unknown process related error";
  }
}

const process_error& process_error::instance() {
  // Error categories compare by address, so two codes of equal value match only if both point to
  // this one object.
  static const parlune::NoDestructor<process_error> category;
  return *category;
}

std::error_code make_process_error(int code) { return std::error_code(code, process_error::instance()); }

}  // namespace velmora
