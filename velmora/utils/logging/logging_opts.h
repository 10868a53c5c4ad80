// Flags of the processor's logging set-up.
#ifndef VELMORA_UTILS_LOGGING_LOGGING_OPTS_H_
#define VELMORA_UTILS_LOGGING_LOGGING_OPTS_H_

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, log_to_terminal);
ABSL_DECLARE_FLAG(bool, spdlog_async);

#endif  // VELMORA_UTILS_LOGGING_LOGGING_OPTS_H_
