/*
 * Sends one newline-terminated line per failed check to the debug output, treating null text as
 * empty.
 */
#include "browserhost/base/check.h"

#include <string>

#include "platform/debug_output.h"

namespace base {

void ReportFailedCheck(const char* text) {
  std::string line = "CHECK failure: ";
  line += text ? text : "";
  line += "\n";
  platform::debug_output::write(line);
}

}  // namespace base
