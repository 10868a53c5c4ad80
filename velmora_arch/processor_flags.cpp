/*
 * Defines the processor's flags at global scope, as ABSL_FLAG requires; the defaults hold until
 * processor_main parses the arguments.
 */
#include "velmora_arch/processor_flags.h"

#include "absl/flags/flag.h"

ABSL_FLAG(std::string, ipc_send_topic, "result", "Name of the outgoing IPC topic. Defaults to 'result'");
// Also names the instance lock, "source.lock" by default, so a second processor on the same topic
// exits with 1.
ABSL_FLAG(std::string, ipc_recv_topic, "source", "Name of the incoiming IPC topic. Defaults to 'source'");
// Any string parses; the controller's start refuses an unknown name before the graph runs.
ABSL_FLAG(std::string, model_quality, "med", "low|med|high");
ABSL_FLAG(std::int32_t, heartbeat_timeout, 0,
          "Specify a number of seconds as an integer. Processor will never timeout if zero seconds is specified or "
          "no argument is passed.");
ABSL_FLAG(std::string, crash_dump_path, velmora::kDefaultCrashDumpPath,
          "Specify a path for crash stacks to be dumped.");
ABSL_FLAG(std::string, log_path, "", "Specify a path for logs to be written to.");
ABSL_FLAG(std::string, resource_path, "",
          "Specify a path for the resources folder. Defaults to empty string and fallback methods will be used in "
          "such cases.");
// Accepted and not read: the settings arrive over the control channel after
// the handshake.
ABSL_FLAG(std::string, config, "", "Velmora process full configuration file path.");
ABSL_FLAG(std::string, runfiles_argv0, "",
          "Program path used for the runfiles lookup when the processor is started by a test client.");
// Reaches the logger only when log_path is set; processor_main cuts 4096 to kMaxLogSizeMb, 1024.
ABSL_FLAG(std::uint64_t, log_size_mb, 50, "Maximum log file size before it gets truncated");
