/*
 * Splits the kernel's NUL-separated record of the process's arguments into strings, and wraps
 * getpid for the process id.
 */
#include "platform/command_line.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace platform::command_line {

std::optional<std::vector<std::string>> own_arguments() {
  // The kernel's copy: each argument ends in a NUL, an empty one included.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    // A tail without a closing NUL still counts as the last argument.
    if (end == std::string::npos) {
      arguments.push_back(raw.substr(start));
      break;
    }
    arguments.push_back(raw.substr(start, end - start));
    // Steps over the NUL: "a\0\0b\0" gives "a", "" and "b", and the final NUL starts no further
    // argument.
    start = end + 1;
  }
  return arguments;
}

long own_process_id() { return static_cast<long>(::getpid()); }

}  // namespace platform::command_line
