// The running process's own command line and id, as the system keeps them,
// independent of what main() did with argv.
#ifndef PLATFORM_COMMAND_LINE_H_
#define PLATFORM_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

namespace platform::command_line {

// The arguments the process was started with, program path first, each as
// its raw bytes (no encoding check). std::nullopt when they cannot be read.
std::optional<std::vector<std::string>> own_arguments();

// The calling process's id.
long own_process_id();

}  // namespace platform::command_line

#endif  // PLATFORM_COMMAND_LINE_H_
