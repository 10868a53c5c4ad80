/*
 * Turns the controller's options and the current instance number into the argument list and the
 * log and crash-dump paths of one launch. The options can be replaced from another thread, so the
 * methods read them through options(), which copies them under options_mutex_ and leaves the
 * caller working without the lock.
 */
#include "velmora/process/velmora_process_manager.h"

#include <algorithm>
#include <filesystem>

namespace velmora {

// Only the last extension is split off: "logs/velmora.log" with instance 2 gives
// "logs/velmora_2.log", while "a.tar.gz" gives "a.tar_2.gz".
std::string per_instance_path(const std::string& path, std::int32_t instance) {
  const std::filesystem::path p(path);
  const std::string name = p.stem().string() + "_" + std::to_string(instance) + p.extension().string();
  if (!p.has_parent_path()) return name;
  return (p.parent_path() / name).string();
}

VelmoraProcessManager::VelmoraProcessManager(ControllerOptions options, platform::Clock& clock)
    : GeneralProcessManager(clock), options_(std::move(options)) {}

void VelmoraProcessManager::set_options(ControllerOptions options) {
  std::lock_guard<std::mutex> lock(options_mutex_);
  options_ = std::move(options);
}

ControllerOptions VelmoraProcessManager::options() {
  std::lock_guard<std::mutex> lock(options_mutex_);
  return options_;
}

std::vector<std::string> VelmoraProcessManager::build_command_line() {
  const ControllerOptions o = options();
  // Clamped before the division, which drops the remainder: 7999 ms becomes 7 seconds, and 0 or
  // 4999 ms becomes 5.
  const std::int64_t seconds = std::max<std::int64_t>(o.heartbeat_timeout_ms, 5000) / 1000;
  return {executable_path_,
          "--heartbeat_timeout",
          std::to_string(seconds),
          "--crash_dump_path",
          crash_dump_path_for(),
          "--log_path",
          log_path_for(),
          "--config",
          config_provider ? config_provider() : std::string(),
          "--resource_path",
          o.resource_path,
          "--ipc_send_topic",
          o.recv_topic,
          "--ipc_recv_topic",
          o.send_topic};
}

std::string VelmoraProcessManager::log_path_for(std::optional<std::int32_t> instance) {
  return per_instance_path(options().log_path, instance.value_or(instance_id()));
}

std::string VelmoraProcessManager::crash_dump_path_for(std::optional<std::int32_t> instance) {
  return per_instance_path(options().crash_path, instance.value_or(instance_id()));
}

}  // namespace velmora
