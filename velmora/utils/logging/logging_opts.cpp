#include "velmora/utils/logging/logging_opts.h"

#include "absl/flags/flag.h"

ABSL_FLAG(bool, log_to_terminal, false, "Log to terminal in addition to file.");
// Accepted for the controller side's command lines; the logger writes on the
// calling thread whatever it says.
ABSL_FLAG(bool, spdlog_async, false, "Use async logging where available.");
