/*
 * Keeps the free and the filled list of a ring's slots inside one block of raw bytes, linked by
 * node index instead of pointer. take_head unlinks the first node of a list and append links a
 * node at the end, so nodes leave in the order they came. Each list has its own lock byte, and
 * both calls hold it while they change head and tail. A lock that can't be had in time or an
 * impossible index comes back as a result code, with no retry here.
 */
#include "migration/src/ipc/mempool.h"

#include <atomic>
#include <thread>

namespace ipc {
namespace {

constexpr std::size_t kHeadOffset = 0;
constexpr std::size_t kTailOffset = 4;
constexpr std::size_t kLockOffset = 8;
constexpr std::size_t kListStride = 12;

std::size_t list_base(list_id list) { return list == list_id::free_list ? 0 : kListStride; }

std::atomic_ref<std::int32_t> atomic_word(std::int32_t* p) { return std::atomic_ref<std::int32_t>(*p); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

mempool::mempool(void* base, std::int32_t slots, std::size_t slot_size)
    : base_(static_cast<std::uint8_t*>(base)), slots_(slots), slot_size_(slot_size) {}

std::int32_t* mempool::word(std::size_t offset) const { return reinterpret_cast<std::int32_t*>(base_ + offset); }

// Tries once without reading the clock, then spins, checking the time and yielding every 64th
// round. On false the byte still belongs to its holder, so the caller must neither touch the list
// nor unlock it. The acquire pairs with the release in unlock, which makes the previous holder's
// changes visible.
bool mempool::lock(list_id list) {
  std::atomic_ref<std::uint8_t> byte(base_[list_base(list) + kLockOffset]);
  if (byte.exchange(1, std::memory_order_acquire) == 0) return true;
  const auto give_up = std::chrono::steady_clock::now() + kLockBound;
  for (unsigned round = 1;; ++round) {
    cpu_relax();
    if (byte.exchange(1, std::memory_order_acquire) == 0) return true;
    if (round % 64 == 0) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::yield();
    }
  }
}

void mempool::unlock(list_id list) {
  std::atomic_ref<std::uint8_t>(base_[list_base(list) + kLockOffset]).store(0, std::memory_order_release);
}

void mempool::initialise() {
  // Both locks stay taken until the lists are set up, so an opener that sees
  // the first list words waits on them instead of reading half a ring.
  std::atomic_ref<std::uint8_t>(base_[list_base(list_id::free_list) + kLockOffset]).store(1);
  std::atomic_ref<std::uint8_t>(base_[list_base(list_id::filled_list) + kLockOffset]).store(1);
  // Chains all nodes into the free list. With 3 slots the next words are 1, 2, -1 and the previous
  // words -1, 0, 1; the free head becomes 0 and the tail 2.
  for (std::int32_t i = 0; i < slots_; ++i) {
    const std::size_t n = node_offset(i);
    atomic_word(word(n + 0)).store(i + 1 < slots_ ? i + 1 : -1);
    atomic_word(word(n + 4)).store(i - 1);
    atomic_word(word(n + 8)).store(i);
  }
  // This is the first list word written, and -1 already makes initialised() true, so the nodes
  // must be complete and both locks taken before it.
  atomic_word(word(kListStride + kHeadOffset)).store(-1);
  atomic_word(word(kListStride + kTailOffset)).store(-1);
  atomic_word(word(kHeadOffset)).store(0);
  atomic_word(word(kTailOffset)).store(slots_ - 1);
  unlock(list_id::free_list);
  unlock(list_id::filled_list);
}

bool mempool::initialised() const {
  // Tests both heads and tails. Four zeros mean untouched zero-filled memory: in a ring that is
  // set up, node 0 can't be the only node of both lists at once.
  for (std::size_t offset : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{16}}) {
    if (atomic_word(word(offset)).load() != 0) return true;
  }
  return false;
}

list_result mempool::take_head(list_id list, std::int32_t& node) {
  node = -1;
  if (!lock(list)) return list_result::lock_timeout;
  const std::size_t at = list_base(list);
  auto head = atomic_word(word(at + kHeadOffset));
  auto tail = atomic_word(word(at + kTailOffset));
  const std::int32_t h = head.load();
  list_result result = list_result::empty;
  if (h == -1) {
    result = list_result::empty;
  } else if (!valid(h)) {
    result = list_result::corrupt;
  } else {
    const std::int32_t next = node_next(h);
    // The successor is checked before anything is written, so a bad index never becomes the head.
    if (next != -1 && !valid(next)) {
      result = list_result::corrupt;
    } else {
      std::int32_t expected_tail = h;
      // Succeeds only when head and tail are the same node; otherwise the tail stays as it is.
      tail.compare_exchange_strong(expected_tail, -1);  // the list held one node
      std::int32_t expected_head = h;
      if (head.compare_exchange_strong(expected_head, next)) {
        node = h;
        result = list_result::ok;
      }
    }
  }
  unlock(list);
  return result;
}

list_result mempool::append(list_id list, std::int32_t node) {
  // The caller must own the node, in neither list, because its links are reset before the lock is
  // taken.
  if (!valid(node)) return list_result::corrupt;
  const std::size_t n = node_offset(node);
  atomic_word(word(n + 0)).store(-1);
  atomic_word(word(n + 4)).store(-1);
  if (!lock(list)) return list_result::lock_timeout;
  const std::size_t at = list_base(list);
  auto head = atomic_word(word(at + kHeadOffset));
  auto tail = atomic_word(word(at + kTailOffset));
  const std::int32_t t = tail.load();
  list_result result = list_result::ok;
  if (t != -1 && !valid(t)) {
    result = list_result::corrupt;
  } else {
    // Appending 7 to the list 2, 5 sets 7's previous to 5, leaves head 2, moves the tail to 7 and
    // sets 5's next to 7. In an empty list both exchanges replace -1, so 7 becomes head and tail.
    atomic_word(word(n + 4)).store(t);
    std::int32_t empty = -1;
    head.compare_exchange_strong(empty, node);
    std::int32_t expected_tail = t;
    if (tail.compare_exchange_strong(expected_tail, node) && t != -1) {
      atomic_word(word(node_offset(t) + 0)).store(node);
    }
  }
  unlock(list);
  return result;
}

// The index is not checked here. Under the header's layout, 4 slots put slot 0 at 24 + 4 * 12 =
// 72.
std::uint8_t* mempool::slot(std::int32_t index) const {
  return base_ + kHeaderSize + kNodeSize * static_cast<std::size_t>(slots_) +
         slot_size_ * static_cast<std::size_t>(index);
}

std::int32_t mempool::head(list_id list) const { return atomic_word(word(list_base(list) + kHeadOffset)).load(); }
std::int32_t mempool::tail(list_id list) const { return atomic_word(word(list_base(list) + kTailOffset)).load(); }
std::uint8_t mempool::lock_byte(list_id list) const {
  return std::atomic_ref<std::uint8_t>(base_[list_base(list) + kLockOffset]).load();
}
std::int32_t mempool::node_next(std::int32_t node) const { return atomic_word(word(node_offset(node) + 0)).load(); }
std::int32_t mempool::node_previous(std::int32_t node) const {
  return atomic_word(word(node_offset(node) + 4)).load();
}
std::int32_t mempool::node_slot(std::int32_t node) const { return atomic_word(word(node_offset(node) + 8)).load(); }

}  // namespace ipc
