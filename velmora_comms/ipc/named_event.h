// Holder of one named auto-reset event of a ring (the shared ring's holder):
// counts this process's waiters so that `close` wakes them all before it lets
// the event go.
#ifndef VELMORA_COMMS_IPC_NAMED_EVENT_H_
#define VELMORA_COMMS_IPC_NAMED_EVENT_H_

#include "common/shm_ring/named_event.h"

namespace velmora::ipc {

using named_event = parlune::shm_ring::named_event;

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_NAMED_EVENT_H_
