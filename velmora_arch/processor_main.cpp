#include "velmora_arch/processor_main.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/internal/parse.h"
#include "absl/flags/internal/usage.h"
#include "absl/flags/usage.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/match.h"
#include "platform/command_line.h"
#include "velmora/utils/lock_file/exclusive_lock_file.h"
#include "velmora/utils/logging/log.h"
#include "velmora/utils/logging/logging.h"
#include "velmora/utils/pii_removal/pii_removal.h"
#include "velmora_arch/command_line.h"
#include "velmora_arch/crash_report.h"
#include "velmora_arch/log_routes.h"
#include "velmora_arch/processor_flags.h"
#include "velmora_effects/src/resource_path.h"

namespace velmora {
namespace {

using utils::pii_removal::remove_pii_from_path;

std::string redacted(const std::string& text) { return text.empty() ? text : remove_pii_from_path(text); }

// A failure before the log exists would leave no trace at all.
void report_failure(const std::string& text) {
  if (logging::logger() != nullptr) {
    VELMORA_PLOG_AS(none, "main") << text;
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// The flags library's --help lists only flags of a file named after the
// program; the processor's are defined in its flags file and the logging
// options (both paths as the build spells them, absolute or relative).
bool is_processor_flags_file(absl::string_view path) {
  return absl::StrContains(path, "velmora_arch/processor_flags.") ||
         absl::StrContains(path, "velmora/utils/logging/logging_opts.");
}

void set_up_usage() {
  absl::SetProgramUsageMessage("The effects processor: runs the effects graph over the frames of a client.");
  absl::FlagsUsageConfig config;
  config.contains_help_flags = &is_processor_flags_file;
  config.contains_helpshort_flags = &is_processor_flags_file;
  absl::SetFlagsUsageConfig(config);
}

// absl::ParseCommandLine, less its handling of the help flags, which ends the
// program with exit code 1 once the help is printed; the caller handles them.
// The library's internal entry is the only one of this version that leaves
// them to the caller.
std::vector<char*> parse_flags(int argc, char** argv) {
  namespace fi = absl::flags_internal;
  return fi::ParseCommandLineImpl(argc, argv, fi::ArgvListAction::kRemoveParsedArgs,
                                  fi::UsageFlagsAction::kIgnoreUsage, fi::OnUndefinedFlag::kAbortIfUndefined);
}

}  // namespace

int processor_main(int argc, char** argv, const RunSolutionFunction& run_solution,
                   const ProcessorMainOptions& options) {
  // Unknown flags and values that do not parse end the program here, as the
  // flags library does (a message on standard error, exit code 1).
  set_up_usage();
  const std::vector<char*> positional = parse_flags(argc, argv);
  // Asked for help (or only to check the arguments): a request answered, not
  // a failure, whatever exit code the flags library would give it.
  if (absl::flags_internal::HandleUsageFlags(std::cout, absl::ProgramUsageMessage()) != -1) {
    std::cout.flush();
    return 0;
  }

  std::uint64_t log_size_mb = absl::GetFlag(FLAGS_log_size_mb);
  // Composed now, logged once the log exists.
  std::string size_notice;
  if (log_size_mb > kMaxLogSizeMb) {
    size_notice = "Supplied log size is larger than maximum allowed: " + std::to_string(log_size_mb) + " > " +
                  std::to_string(kMaxLogSizeMb) + ". Reducing it to maximum allowed.";
    log_size_mb = kMaxLogSizeMb;
  }

  const std::string runfiles_argv0 = absl::GetFlag(FLAGS_runfiles_argv0);
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  effects::init_runfiles(runfiles_argv0.empty() ? program : runfiles_argv0);

  std::optional<ProcessorArgs> args;
  try {
    args = parse_command_line();
    VELMORA_PLOG_AS(info, "main") << "velmora_processor parse_command_line finished.";

    if (!args->log_path.empty()) {
      std::fprintf(stdout, "log_path set to : %s\n", args->log_path.c_str());
      std::fflush(stdout);
      logging::init_logging(args->log_path, logging::Severity::info, log_size_mb, 3);
      VELMORA_PLOG_AS(info, "main") << "Max log size set to : " << log_size_mb << "MB";
      VELMORA_PLOG_AS(info, "main") << "Max log files set to : " << 3;
    } else {
      const std::string path = logging::init_default_logging(program);
      VELMORA_PLOG_AS(info, "main") << "No log path specified. Log to default path : " << redacted(path);
      std::fprintf(stdout, "No log path specified. Log to default path.%s\n", path.c_str());
      std::fflush(stdout);
    }
    if (!size_notice.empty()) VELMORA_PLOG_AS(warning, "main") << size_notice;
    logging::route_framework_logs();
    logging::route_comms_logs();
    VELMORA_PLOG_AS(info, "main") << "\n\n---------------------- New Velmora Log Begin ---------------------\n\n";

    const std::string dump_path = crash_dump_file_path();
    VELMORA_PLOG_AS(info, "main") << "Dump file path: " << redacted(dump_path);
    VELMORA_PLOG_AS(info, "main") << "Acquiring lock file with id: " << args->ipc_recv_topic;
    auto lock = std::make_unique<exclusive_lock_file>(args->ipc_recv_topic + ".lock", options.lock_timeout);
    // Another processor on the same receive topic: running beside it would
    // share its rings and make its crash reports ambiguous.
    if (!lock->owned()) {
      VELMORA_PLOG_AS(none, "main") << "Failed to acquire lock file with id: " << args->ipc_recv_topic
                                    << ". Another processor holds it.";
      return 1;
    }
    install_crash_handler(dump_path, std::move(lock));
  } catch (const std::exception& failure) {
    report_failure(failure.what());
    return 1;
  }

  VELMORA_PLOG_AS(info, "main") << "Setting runfiles argv0 to : " << redacted(runfiles_argv0);
  VELMORA_PLOG_AS(info, "main") << "velmora_processor starting. argc = " << argc;
  if (argc > 0) {
    for (int i = 0; i < argc; ++i) {
      VELMORA_PLOG_AS(info, "main") << "arg " << i << " : " << redacted(argv[i] == nullptr ? "" : argv[i]);
    }
    VELMORA_PLOG_AS(info, "main") << "velmora_processor absl::ParseCommandLine finished.";
    for (const char* arg : positional) VELMORA_PLOG_AS(info, "main") << redacted(arg == nullptr ? "" : arg);
  } else {
    VELMORA_PLOG_AS(info, "main") << "No arguments passed to velmora_processor";
  }

  if (runfiles_argv0.empty()) try_set_resource_path();
  VELMORA_PLOG_AS(info, "main") << "velmora_processor pid : " << platform::command_line::own_process_id();

  comms::VelmoraResult result;
  try {
    result = run_solution(*args);
  } catch (const std::exception& failure) {
    VELMORA_PLOG_AS(none, "main") << failure.what();
    return 1;
  }
  // The run is over either way: the instance lock's file goes now.
  release_crash_instance_lock();
  if (result.code != comms::VelmoraResult::kSuccess || result.message.has_value()) {
    VELMORA_PLOG_AS(none, "main") << result.text();
    return 1;
  }
  VELMORA_PLOG_AS(info, "main") << "velmora_processor EXIT_SUCCESS";
  return 0;
}

}  // namespace velmora
