// The start-up options of the effects controller, copied into the controller
// and into its process manager.
#ifndef VELMORA_PROCESS_CONTROLLER_OPTIONS_H_
#define VELMORA_PROCESS_CONTROLLER_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// A plain record; hosts fill every field before asking for a controller.
struct ControllerOptions {
  std::string send_topic;  // channels the controller writes; the child's receive topic
  std::string recv_topic;  // channels the controller reads; the child's send topic
  std::int64_t heartbeat_interval_ms = 0;
  std::int64_t heartbeat_timeout_ms = 0;  // also handed to the child
  std::string log_path;       // the child's log file; made per launch by the manager
  std::string crash_path;     // the child's crash dump, likewise; its folder is watched
  std::string resource_path;  // the child's resources folder
  std::string processor_path; // the processor executable
  std::size_t log_size_mb = 0;  // only the controller factory reads it
};

}  // namespace velmora

#endif  // VELMORA_PROCESS_CONTROLLER_OPTIONS_H_
