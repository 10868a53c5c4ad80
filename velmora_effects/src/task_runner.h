// The renderer library runs its work on the shared task runner: the
// compositor's worker is a parlune::tasks::TaskRunner, named here as the
// library's own.
#ifndef VELMORA_EFFECTS_SRC_TASK_RUNNER_H_
#define VELMORA_EFFECTS_SRC_TASK_RUNNER_H_

#include "common/task_runner/task_runner.h"

namespace velmora::effects {

using TaskRunner = parlune::tasks::TaskRunner;
using TaskHandle = parlune::tasks::TaskHandle;

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_TASK_RUNNER_H_
