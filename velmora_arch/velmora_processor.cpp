// velmora_processor: the effects processor program.
#include <cstdio>
#include <string>
#include <utility>

#include "platform/stop_signals.h"
#include "velmora_arch/processor_main.h"
#include "velmora_arch/run_loop.h"
#include "velmora_arch/run_solution.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the block and
  // the run loop's watch alone takes the signals (as a shutdown request).
  platform::stop_signals::block();
  return velmora::processor_main(argc, argv, [](velmora::ProcessorArgs args) {
    // The shutdown runner ends after the run loop, whichever way it left.
    struct StopRunner {
      ~StopRunner() { velmora::processor_shutdown().stop_runner(); }
    } stop_runner;
    velmora::comms::VelmoraResult result = velmora::RunSolution(std::move(args));
    // The client's process manager quotes the last line of standard error
    // when it relaunches the processor: say why it ended.
    const std::string cause = velmora::processor_shutdown().cause();
    if (!cause.empty()) std::fprintf(stderr, "velmora_processor shut down: %s\n", cause.c_str());
    return result;
  });
}
