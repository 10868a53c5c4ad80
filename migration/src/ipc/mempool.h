// The ring's bookkeeping in shared memory: a free list and a filled list of
// slot nodes, each guarded across processes by a lock byte.
//
// Layout (signed 32-bit little-endian words): free head at 0, free tail at 4,
// free lock byte at 8; filled head at 12, filled tail at 16, filled lock byte
// at 20; then one 12-byte node per slot (next, previous, slot index) from 24;
// then the slots. Node i always names slot i.
//
// Both sides change the lists, so every index read from the mapping is checked
// before use; a list that holds an impossible index, or a lock byte that stays
// taken longer than kLockBound (a peer that died holding it), makes the
// operation fail instead of corrupting memory or spinning for ever.
#ifndef MIGRATION_SRC_IPC_MEMPOOL_H_
#define MIGRATION_SRC_IPC_MEMPOOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ipc {

enum class list_id { free_list = 0, filled_list = 1 };

enum class list_result { ok, empty, lock_timeout, corrupt };

class mempool {
 public:
  static constexpr std::size_t kHeaderSize = 24;
  static constexpr std::size_t kNodeSize = 12;
  static constexpr std::chrono::milliseconds kLockBound{200};

  static constexpr std::size_t mapping_size(std::int32_t slots, std::size_t slot_size) {
    return kHeaderSize + kNodeSize * static_cast<std::size_t>(slots) + slot_size * static_cast<std::size_t>(slots);
  }

  mempool(void* base, std::int32_t slots, std::size_t slot_size);

  // Sets up a zeroed mapping: every node on the free list in order, the
  // filled list empty, both locks free.
  void initialise();
  // False while the mapping is still all zeros in its list words (the creator
  // has not initialised it yet); an initialised ring never reads so.
  bool initialised() const;

  // Takes the head node of a list into `node`.
  list_result take_head(list_id list, std::int32_t& node);
  // Appends `node` to a list.
  list_result append(list_id list, std::int32_t node);

  std::uint8_t* slot(std::int32_t index) const;

  // Read-only views for tests.
  std::int32_t head(list_id list) const;
  std::int32_t tail(list_id list) const;
  std::uint8_t lock_byte(list_id list) const;
  std::int32_t node_next(std::int32_t node) const;
  std::int32_t node_previous(std::int32_t node) const;
  std::int32_t node_slot(std::int32_t node) const;

 private:
  bool lock(list_id list);
  void unlock(list_id list);
  std::int32_t* word(std::size_t offset) const;
  std::size_t node_offset(std::int32_t node) const { return kHeaderSize + kNodeSize * static_cast<std::size_t>(node); }
  bool valid(std::int32_t node) const { return node >= 0 && node < slots_; }

  std::uint8_t* base_;
  std::int32_t slots_;
  std::size_t slot_size_;
};

}  // namespace ipc

#endif  // MIGRATION_SRC_IPC_MEMPOOL_H_
