// RunSolution: the processor once its entry has set it up. Creates the one
// processor controller over the effects graph, initialises and starts it,
// watches the heartbeat, and lends the calling (main) thread to the
// compositor's task loop until the processor shuts down.
#ifndef VELMORA_ARCH_RUN_SOLUTION_H_
#define VELMORA_ARCH_RUN_SOLUTION_H_

#include <memory>

#include "velmora_arch/processor_args.h"
#include "velmora_comms/controller/velmora_error.h"

namespace velmora {

class VelmoraProcessorController;

// Returns when the processor has shut down (success, whatever the trigger),
// or at once with the failure when the controller cannot initialise or
// start. Errors of the thread library leave as exceptions.
comms::VelmoraResult RunSolution(ProcessorArgs args);

// The running controller; null outside RunSolution.
std::shared_ptr<VelmoraProcessorController> processor_controller();

}  // namespace velmora

#endif  // VELMORA_ARCH_RUN_SOLUTION_H_
