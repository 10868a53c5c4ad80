// The processor's command-line flags (abseil). The logging flags
// log_to_terminal and spdlog_async live with the logger
// (velmora/utils/logging/logging_opts.h).
#ifndef VELMORA_ARCH_PROCESSOR_FLAGS_H_
#define VELMORA_ARCH_PROCESSOR_FLAGS_H_

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, ipc_send_topic);
ABSL_DECLARE_FLAG(std::string, ipc_recv_topic);
ABSL_DECLARE_FLAG(std::string, model_quality);
ABSL_DECLARE_FLAG(std::int32_t, heartbeat_timeout);
ABSL_DECLARE_FLAG(std::string, crash_dump_path);
ABSL_DECLARE_FLAG(std::string, log_path);
ABSL_DECLARE_FLAG(std::string, resource_path);
ABSL_DECLARE_FLAG(std::string, config);
ABSL_DECLARE_FLAG(std::string, runfiles_argv0);
ABSL_DECLARE_FLAG(std::uint64_t, log_size_mb);

namespace velmora {

inline constexpr char kDefaultCrashDumpPath[] = "/tmp/velmora_crash_dump";
inline constexpr std::uint64_t kMaxLogSizeMb = 1024;

}  // namespace velmora

#endif  // VELMORA_ARCH_PROCESSOR_FLAGS_H_
