// What the processor's entry reads from its command line and hands to the
// run loop and the processor controller. A plain value: copied, never shared.
#ifndef VELMORA_ARCH_PROCESSOR_ARGS_H_
#define VELMORA_ARCH_PROCESSOR_ARGS_H_

#include <cstdint>
#include <string>

namespace velmora {

struct ProcessorArgs {
  std::string ipc_send_topic;
  std::string ipc_recv_topic;
  std::string model_quality;  // not validated here: "low", "med" or "high" expected
  std::int32_t heartbeat_timeout = 0;  // seconds, 0 never
  std::string crash_dump_path;  // UTF-8; the path flags come from the system's copy of the command line
  std::string log_path;
  std::string resource_path;
};

}  // namespace velmora

#endif  // VELMORA_ARCH_PROCESSOR_ARGS_H_
