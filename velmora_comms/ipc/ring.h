// The untyped core of an effects ring: the shared ring template with the
// effects IPC's traits (mempool.h). The segment is "<name>_shm", the events
// "<name>_evt_avl" and "<name>_evt_fld".
//
// A write waits up to its time-out at a time for a free slot and gives up at
// the first wait that times out; a read likewise for a written slot. Read
// handlers get slots in place and may keep them (the release function owns
// the mapping); a close that is not immediate keeps the view until the last
// kept slot comes back.
#ifndef VELMORA_COMMS_IPC_RING_H_
#define VELMORA_COMMS_IPC_RING_H_

#include "common/shm_ring/ring.h"
#include "velmora_comms/ipc/mempool.h"

namespace velmora::ipc {

using ring = parlune::shm_ring::ring<ring_traits>;

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_RING_H_
