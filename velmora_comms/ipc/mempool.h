// The layout of an effects ring's segment: the shared ring layout (slot
// lists, spin bytes, nodes) with the slot array 8-byte aligned, and the slot
// record's prefix. Both processes of a ring read and write these bytes
// directly:
//
//   0   available head, tail (int32), spin byte, 3 unused bytes
//   12  filled head, tail (int32), spin byte, 3 unused bytes
//   24  D nodes of 12 bytes: next, prev, slot (int32)
//   B   D slots of `slot_size` bytes, B = 24 + 12 D rounded up to 8
//
// A spin byte that cannot be had within 100 ms (a peer died holding it) fails
// the list operation, which then reads as "no slot": the ring stays usable.
#ifndef VELMORA_COMMS_IPC_MEMPOOL_H_
#define VELMORA_COMMS_IPC_MEMPOOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/shm_ring/ring.h"
#include "common/shm_ring/slot_lists.h"

namespace velmora::ipc {

inline constexpr std::size_t kHeaderSize = parlune::shm_ring::kHeaderSize;
inline constexpr std::size_t kNodeSize = parlune::shm_ring::kNodeSize;
inline constexpr std::size_t kSlotPrefixSize = 56;
inline constexpr std::size_t kSenderIdCapacity = 37;  // 36 characters and a NUL

struct ring_traits : parlune::shm_ring::quiet_hooks {
  static constexpr std::size_t slot_alignment = 8;
  static constexpr std::chrono::milliseconds spin_bound{100};
  static constexpr bool latch_faults = false;
  static constexpr parlune::shm_ring::write_wait write_waits = parlune::shm_ring::write_wait::each_wait;
  static constexpr bool wrong_mode_write_waits = true;
  static constexpr bool negative_timeout_waits_forever = false;
};

using ring_geometry = parlune::shm_ring::ring_geometry<ring_traits>;
using slot_list_id = parlune::shm_ring::list;
using mempool = parlune::shm_ring::slot_lists<ring_traits>;

static_assert(ring_geometry{1, 1048720}.slots_offset() == 40);
static_assert(ring_geometry{6, 2073744}.slots_offset() == 96);
static_assert(ring_geometry{10, 8294544}.slots_offset() == 144);

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_MEMPOOL_H_
