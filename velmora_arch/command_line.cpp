#include "velmora_arch/command_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "absl/flags/flag.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/text.h"
#include "velmora/utils/logging/log.h"
#include "velmora/utils/pii_removal/pii_removal.h"
#include "velmora_arch/processor_flags.h"
#include "velmora_effects/src/resource_path.h"

namespace velmora {
namespace {

using utils::pii_removal::remove_pii_from_path;

std::string redacted_argument(const std::string& text) { return text.empty() ? text : remove_pii_from_path(text); }

}  // namespace

std::optional<std::string> command_line_value(const std::vector<std::string>& tokens, std::string_view flag) {
  const std::string name = "--" + std::string(flag);
  const std::string* found = nullptr;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == name) found = &tokens[i + 1];
  }
  if (found == nullptr || found->empty()) return std::nullopt;
  if (!platform::text::is_valid_utf8(*found)) {
    throw std::runtime_error("The value of " + name + " is not valid UTF-8");
  }
  return *found;
}

std::optional<std::string> wide_command_line_value(std::string_view flag) {
  const auto tokens = platform::command_line::own_arguments();
  if (!tokens) {
    std::fputs("Reading the process's command line failed\n", stderr);
    return std::nullopt;
  }
  return command_line_value(*tokens, flag);
}

std::string path_flag_value(std::string_view flag) { return wide_command_line_value(flag).value_or(std::string()); }

ProcessorArgs parse_command_line() {
  ProcessorArgs args;
  args.ipc_send_topic = absl::GetFlag(FLAGS_ipc_send_topic);
  args.ipc_recv_topic = absl::GetFlag(FLAGS_ipc_recv_topic);
  args.model_quality = absl::GetFlag(FLAGS_model_quality);
  args.heartbeat_timeout = absl::GetFlag(FLAGS_heartbeat_timeout);
  args.crash_dump_path = path_flag_value("crash_dump_path");
  args.log_path = path_flag_value("log_path");
  args.resource_path = path_flag_value("resource_path");
  return args;
}

std::string crash_dump_file_path_of(const std::string& value, const std::tm& local_time) {
  if (value != kDefaultCrashDumpPath) return value;
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &local_time);
  std::string path = value + "_" + stamp;
  std::replace(path.begin(), path.end(), ' ', '_');
  return path;
}

std::string crash_dump_file_path(const platform::Clock& clock) {
  return crash_dump_file_path_of(absl::GetFlag(FLAGS_crash_dump_path), clock.local_now());
}

void try_set_resource_path() {
  std::string value = path_flag_value("resource_path");
  VELMORA_PLOG_AS(info, "try_set_resource_path") << "Resources path from args : " << redacted_argument(value);
  if (value.empty()) {
    VELMORA_PLOG_AS(info, "try_set_resource_path")
        << "Resources path arg was empty. Retrieving VELMORA_EFFECTS_RESOURCES environment variable.";
    if (const char* env = std::getenv("VELMORA_EFFECTS_RESOURCES")) value = env;
    VELMORA_PLOG_AS(info, "try_set_resource_path") << "Resources path from environment : " << redacted_argument(value);
    if (value.empty()) {
      VELMORA_PLOG_AS(info, "try_set_resource_path")
          << "No resources path set. Will attempt to locate with fallback methods.";
      return;
    }
  }
  std::replace(value.begin(), value.end(), '\\', '/');
  std::error_code error;
  if (!std::filesystem::is_directory(value, error)) {
    VELMORA_PLOG_AS(none, "try_set_resource_path")
        << "Resources path does not name a folder : " << redacted_argument(value)
        << ". Will attempt to locate with fallback methods.";
    return;
  }
  VELMORA_PLOG_AS(info, "try_set_resource_path") << "Setting resources path to : " << redacted_argument(value);
  effects::set_resources_dir(value);
}

}  // namespace velmora
