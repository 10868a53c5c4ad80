// VelmoraProcessManager: the process manager of the effects processor. Adds
// the processor's command line, the per-instance log and crash-dump paths, the
// copy of the controller's options and the provider of the "--config" text.
#ifndef VELMORA_PROCESS_VELMORA_PROCESS_MANAGER_H_
#define VELMORA_PROCESS_VELMORA_PROCESS_MANAGER_H_

#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "velmora/process/controller_options.h"
#include "velmora/process/general_process_manager.h"

namespace velmora {

class VelmoraProcessManager : public GeneralProcessManager {
 public:
  // `clock`: see GeneralProcessManager.
  explicit VelmoraProcessManager(ControllerOptions options, platform::Clock& clock = platform::Clock::real());

  // The 15 elements: program, "--heartbeat_timeout" and whole seconds (at
  // least 5), "--crash_dump_path", "--log_path", "--config" and the provider's
  // text, "--resource_path", then "--ipc_send_topic" with recv_topic and
  // "--ipc_recv_topic" with send_topic (the controller's topics swapped).
  std::vector<std::string> build_command_line() override;
  // The configured path's stem, "_", the instance (the current one when none
  // is given) and the extension, in the path's folder.
  std::string log_path_for(std::optional<std::int32_t> instance = std::nullopt) override;
  std::string crash_dump_path_for(std::optional<std::int32_t> instance = std::nullopt) override;

  // Replaces the whole copy of the options; the next launch uses it.
  void set_options(ControllerOptions options);
  ControllerOptions options();

  // Returns the current settings as JSON text; assigned by the controller
  // before start, called anew for every command line.
  std::function<std::string()> config_provider;

 private:
  std::mutex options_mutex_;  // guards options_
  ControllerOptions options_;
};

// stem + "_" + instance + extension of `path`, in its folder (the file name
// alone without a folder).
std::string per_instance_path(const std::string& path, std::int32_t instance);

}  // namespace velmora

#endif  // VELMORA_PROCESS_VELMORA_PROCESS_MANAGER_H_
