// The process manager's error category, "ProcessError", codes 500 to 503.
//
// The plain category (empty message text) is one process-wide object that
// outlives every error code made from it. A category with a message text is
// made only for the report of an error exit of the child; it reads that text
// for every code and lives as long as its owner keeps it.
#ifndef VELMORA_PROCESS_PROCESS_ERROR_H_
#define VELMORA_PROCESS_PROCESS_ERROR_H_

#include <string>
#include <system_error>

namespace velmora {

class process_error : public std::error_category {
 public:
  enum code : int {
    already_running = 500,     // "Velmora process manager already has a running instance"
    no_executable = 501,       // "No executable specified"
    not_started = 502,         // "Process manager has not been started."
    crash_handler_failed = 503 // "Process manager failed to setup crash handler"
  };

  process_error() = default;
  explicit process_error(std::string message_text) : message_text(std::move(message_text)) {}

  const char* name() const noexcept override;
  std::string message(int code) const override;

  // The shared plain category.
  static const process_error& instance();

  std::string message_text;
};

// An error code of `code` in the shared plain category.
std::error_code make_process_error(int code);

}  // namespace velmora

#endif  // VELMORA_PROCESS_PROCESS_ERROR_H_
