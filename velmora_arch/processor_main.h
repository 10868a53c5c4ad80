// The entry of velmora_processor up to the run loop: flags, logging, the
// instance lock and crash reports, the resources folder, then the run loop
// given by the caller, whose outcome becomes the exit code (0 after an
// orderly run, 1 after any failure). A help request (--help, --helpfull and
// the library's other help flags) prints the help and returns 0 before
// anything else; an unknown flag beside it still fails.
//
// Runs on the main thread; the run loop keeps it until shutdown.
#ifndef VELMORA_ARCH_PROCESSOR_MAIN_H_
#define VELMORA_ARCH_PROCESSOR_MAIN_H_

#include <chrono>
#include <functional>

#include "velmora_arch/processor_args.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora {

using RunSolutionFunction = std::function<comms::VelmoraResult(ProcessorArgs)>;

struct ProcessorMainOptions {
  // How long to wait for the instance lock; tests shorten it.
  std::chrono::milliseconds lock_timeout{5000};
};

int processor_main(int argc, char** argv, const RunSolutionFunction& run_solution,
                   const ProcessorMainOptions& options = {});

}  // namespace velmora

#endif  // VELMORA_ARCH_PROCESSOR_MAIN_H_
