// Reading the processor's command line into ProcessorArgs.
//
// The three path flags (crash_dump_path, log_path, resource_path) are taken
// from the system's own copy of the command line, not from the flags library,
// and only in the two-token form ("--log_path" then the value); the value must
// be valid UTF-8. Everything here runs on the main thread at start-up.
#ifndef VELMORA_ARCH_COMMAND_LINE_H_
#define VELMORA_ARCH_COMMAND_LINE_H_

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "velmora_arch/processor_args.h"

namespace velmora {

// The token after the last "--<flag>" that has a following token; nullopt
// when there is none or it is empty. Throws std::runtime_error when the
// value is not valid UTF-8.
std::optional<std::string> command_line_value(const std::vector<std::string>& tokens, std::string_view flag);

// command_line_value over the process's own arguments. When they cannot be
// read, says so on standard error and finds nothing.
std::optional<std::string> wide_command_line_value(std::string_view flag);

// What wide_command_line_value finds, or "".
std::string path_flag_value(std::string_view flag);

// The flags library's values for the topics, quality and time-out, and
// path_flag_value for the three paths.
ProcessorArgs parse_command_line();

// `value` when it is not the default; otherwise the default, "_" and the
// local time as "Www Mmm dd hh:mm:ss yyyy" with every blank made "_" (no line
// break, unlike asctime).
std::string crash_dump_file_path_of(const std::string& value, const std::tm& local_time);
// crash_dump_file_path_of the crash_dump_path flag and the local time now
// on `clock`.
std::string crash_dump_file_path(const platform::Clock& clock = platform::Clock::real());

// The resources folder from the flag, else VELMORA_EFFECTS_RESOURCES, with
// back-slashes made forward; given to the renderer when it exists. An empty
// or missing folder is logged and left to the renderer's fallbacks.
void try_set_resource_path();

}  // namespace velmora

#endif  // VELMORA_ARCH_COMMAND_LINE_H_
