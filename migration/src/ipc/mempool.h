// The migration ring's layout choices for the shared ring (common/shm_ring):
//
// Layout (signed 32-bit little-endian words): free head at 0, free tail at 4,
// free lock byte at 8; filled head at 12, filled tail at 16, filled lock byte
// at 20; then one 12-byte node per slot (next, previous, slot index) from 24;
// then the slots, right after the nodes. Node i always names slot i.
//
// A lock byte held longer than 200 ms (a peer that died holding it), or a list
// that holds an impossible index, marks the ring broken: every later read and
// write of that side fails at once. Writes wait for a free slot up to their
// limit in all (-1: no limit); a write on a reader ring fails at once.
#ifndef MIGRATION_SRC_IPC_MEMPOOL_H_
#define MIGRATION_SRC_IPC_MEMPOOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/shm_ring/ring.h"
#include "common/shm_ring/slot_lists.h"

namespace ipc {

struct ring_traits {
  static constexpr std::size_t slot_alignment = 1;
  static constexpr std::chrono::milliseconds spin_bound{200};
  static constexpr bool latch_faults = true;
  static constexpr parlune::shm_ring::write_wait write_waits = parlune::shm_ring::write_wait::whole_write;
  static constexpr bool wrong_mode_write_waits = false;
  static constexpr bool negative_timeout_waits_forever = true;

  // The channel's log lines (logger "migration").
  static void event_failed(const std::string& name);
  static void segment_missing(const std::string& name);
  static void segment_failed(const std::string& name);
  static void ring_broken(const std::string& name, const char* what);
};

using ring_geometry = parlune::shm_ring::ring_geometry<ring_traits>;
using mempool = parlune::shm_ring::slot_lists<ring_traits>;

}  // namespace ipc

#endif  // MIGRATION_SRC_IPC_MEMPOOL_H_
