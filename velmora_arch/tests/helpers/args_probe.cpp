// The processor's entry with a scripted run loop, for the command-line tests.
//
// ARGS_PROBE_OUT: file that receives the ProcessorArgs handed to the run loop
//   (one "name=value" line each), where the renderer would look for the
//   resource "probe.txt", and this file's name as the compiler gave it.
// ARGS_PROBE_RESULT: "ok" (default), "fail" (an error result), "throw",
//   "hold" (keep running until the file ARGS_PROBE_RELEASE exists, at most 60 s)
//   or "segv" (an invalid write on the main thread).
// ARGS_PROBE_LOCK_TIMEOUT_MS: the instance lock wait (default 5000).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testkit/wait/wait.h"
#include "velmora_arch/processor_main.h"
#include "velmora_effects/src/resource_path.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : value;
}

// Not inlined, so that the report names it.
__attribute__((noinline)) void crash_by_invalid_write(volatile int* target) {
  *target = 1;
}

velmora::comms::VelmoraResult run(const velmora::ProcessorArgs& args) {
  if (const std::string out = env("ARGS_PROBE_OUT"); !out.empty()) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << "ipc_send_topic=" << args.ipc_send_topic << "\n"
         << "ipc_recv_topic=" << args.ipc_recv_topic << "\n"
         << "model_quality=" << args.model_quality << "\n"
         << "heartbeat_timeout=" << args.heartbeat_timeout << "\n"
         << "crash_dump_path=" << args.crash_dump_path << "\n"
         << "log_path=" << args.log_path << "\n"
         << "resource_path=" << args.resource_path << "\n"
         << "resource_lookup=" << velmora::effects::get_resource_path("probe.txt") << "\n"
         << "source=" << __FILE__ << "\n";
  }
  const std::string mode = env("ARGS_PROBE_RESULT", "ok");
  if (mode == "fail") return velmora::comms::VelmoraResult::failure("scripted run loop failure");
  if (mode == "throw") throw std::runtime_error("scripted run loop exception");
  if (mode == "segv") crash_by_invalid_write(nullptr);
  if (mode == "hold") {
    const std::filesystem::path release = env("ARGS_PROBE_RELEASE");
    (void)testkit::wait_until([&] { return std::filesystem::exists(release); }, std::chrono::seconds(60));
  }
  return velmora::comms::VelmoraResult::success();
}

}  // namespace

int main(int argc, char** argv) {
  velmora::ProcessorMainOptions options;
  options.lock_timeout = std::chrono::milliseconds(std::atoi(env("ARGS_PROBE_LOCK_TIMEOUT_MS", "5000").c_str()));
  return velmora::processor_main(argc, argv, run, options);
}
