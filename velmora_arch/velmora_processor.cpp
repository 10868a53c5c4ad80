// velmora_processor: the effects processor program.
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
    return velmora::RunSolution(std::move(args));
  });
}
