// Owner of a ring's mapped segment inside one process (the shared ring's
// segment owner): the mapping is held through a shared pointer, so kept slots
// stay mapped until their last holder lets go.
#ifndef VELMORA_COMMS_IPC_SHAREDMEMORY_H_
#define VELMORA_COMMS_IPC_SHAREDMEMORY_H_

#include "common/shm_ring/segment.h"

namespace velmora::ipc {

using memory = parlune::shm_ring::segment;

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_SHAREDMEMORY_H_
