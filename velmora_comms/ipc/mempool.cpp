/*
 * Keeps two lists of slot indices inside shared memory, so that processes mapping the same bytes
 * can hand slots to each other. Both lists thread through one node array, and a slot moves between
 * them by a pop from one and a push to the other. Each of these operations holds its list's spin
 * byte while it relinks, and the lists must have been initialised first. Links are indices rather
 * than pointers, because the segment may be mapped at a different address in each process.
 */
#include "velmora_comms/ipc/mempool.h"

#include <atomic>
#include <thread>

namespace velmora::ipc {
namespace {

constexpr std::size_t kHeadOffset = 0;
constexpr std::size_t kTailOffset = 4;
constexpr std::size_t kSpinOffset = 8;
constexpr std::size_t kListStride = 12;

std::atomic_ref<std::int32_t> atomic_word(std::int32_t* p) { return std::atomic_ref<std::int32_t>(*p); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

mempool::mempool(void* base, ring_geometry geometry)
    : base_(static_cast<unsigned char*>(base)), geometry_(geometry) {}

std::int32_t* mempool::word(std::size_t offset) const {
  return reinterpret_cast<std::int32_t*>(base_ + offset);
}

std::size_t mempool::list_offset(slot_list_id list) const {
  return list == slot_list_id::available ? 0 : kListStride;
}

// The exchange returns the previous value, so 0 means the caller now holds the byte. After false
// the caller holds nothing and must not touch the list.
bool mempool::take_spin(slot_list_id list) {
  std::atomic_ref<std::uint8_t> spin(base_[list_offset(list) + kSpinOffset]);
  if (spin.exchange(1) == 0) return true;
  const auto give_up = std::chrono::steady_clock::now() + kSpinBound;
  for (unsigned round = 1;; ++round) {
    cpu_relax();
    if (spin.exchange(1) == 0) return true;
    // Reading the clock and yielding only every 64th round keeps short waits cheap.
    if (round % 64 == 0) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::yield();
    }
  }
}

void mempool::give_spin(slot_list_id list) {
  std::atomic_ref<std::uint8_t>(base_[list_offset(list) + kSpinOffset]).exchange(0);
}

void mempool::initialise() {
  const std::int32_t depth = geometry_.depth;
  // Both spin bytes are taken before any link is written, so list operations wait for finished
  // lists. With depth 3 the next links become 1, 2, -1 and the prev links -1, 0, 1; all slots
  // start out available.
  std::atomic_ref<std::uint8_t>(base_[list_offset(slot_list_id::available) + kSpinOffset]).store(1);
  std::atomic_ref<std::uint8_t>(base_[list_offset(slot_list_id::filled) + kSpinOffset]).store(1);
  for (std::int32_t i = 0; i < depth; ++i) {
    const std::size_t node = kHeaderSize + kNodeSize * static_cast<std::size_t>(i);
    atomic_word(word(node + 0)).store(i + 1 < depth ? i + 1 : -1);
    atomic_word(word(node + 4)).store(i - 1);
    atomic_word(word(node + 8)).store(i);
  }
  atomic_word(word(kHeadOffset)).exchange(0);
  atomic_word(word(kTailOffset)).exchange(depth - 1);
  atomic_word(word(kListStride + kHeadOffset)).exchange(-1);
  atomic_word(word(kListStride + kTailOffset)).exchange(-1);
  give_spin(slot_list_id::filled);
  give_spin(slot_list_id::available);
}

// Four zero words mean untouched, zero-filled memory. An initialised ring cannot show them,
// because slot 0 would have to head both lists at once.
bool mempool::initialised() const {
  for (std::size_t offset : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{16}}) {
    if (atomic_word(word(offset)).load() != 0) return true;
  }
  return false;
}

std::int32_t mempool::pop_front(slot_list_id list) {
  if (!take_spin(list)) return -1;
  const std::size_t at = list_offset(list);
  auto head_word = atomic_word(word(at + kHeadOffset));
  auto tail_word = atomic_word(word(at + kTailOffset));
  std::int32_t h = head_word.load();
  if (h < 0 || h >= geometry_.depth) {
    give_spin(list);
    return -1;
  }
  // Succeeds only when h is the sole node: with head and tail both 2, the tail becomes -1 here and
  // the head takes node 2's next link, also -1.
  std::int32_t expected_tail = h;
  tail_word.compare_exchange_strong(expected_tail, -1);
  const std::int32_t next = node_next(h);
  std::int32_t expected_head = h;
  if (!head_word.compare_exchange_strong(expected_head, next)) {
    give_spin(list);
    return -1;
  }
  give_spin(list);
  return h;
}

bool mempool::push_back(std::int32_t node, slot_list_id list) {
  if (node < 0 || node >= geometry_.depth) return false;
  const std::size_t n = kHeaderSize + kNodeSize * static_cast<std::size_t>(node);
  atomic_word(word(n + 0)).store(-1);
  atomic_word(word(n + 4)).store(-1);
  if (!take_spin(list)) return false;
  const std::size_t at = list_offset(list);
  auto head_word = atomic_word(word(at + kHeadOffset));
  auto tail_word = atomic_word(word(at + kTailOffset));
  const std::int32_t t = tail_word.load();
  atomic_word(word(n + 4)).store(t);
  const std::int32_t self = node;  // a node always stands for the slot of its own index
  // The head changes only if the list was empty. Pushing 4 onto a list with head 1 and tail 3
  // leaves the head, moves the tail to 4 and links node 3 to 4.
  std::int32_t empty = -1;
  head_word.compare_exchange_strong(empty, self);
  std::int32_t expected_tail = t;
  if (tail_word.compare_exchange_strong(expected_tail, self) && t >= 0 && t < geometry_.depth) {
    atomic_word(word(kHeaderSize + kNodeSize * static_cast<std::size_t>(t))).store(self);
  }
  give_spin(list);
  return true;
}

// The index is not checked here. With depth 6 and slots of 2073744 bytes, slot 2 starts at 96 + 2
// * 2073744 = 4147584.
unsigned char* mempool::slot(std::int32_t index) const {
  return base_ + geometry_.slots_offset() + static_cast<std::size_t>(index) * geometry_.slot_size;
}

std::int32_t mempool::head(slot_list_id list) const {
  return atomic_word(word(list_offset(list) + kHeadOffset)).load();
}
std::int32_t mempool::tail(slot_list_id list) const {
  return atomic_word(word(list_offset(list) + kTailOffset)).load();
}
std::uint8_t mempool::spin_byte(slot_list_id list) const {
  return std::atomic_ref<std::uint8_t>(base_[list_offset(list) + kSpinOffset]).load();
}
std::int32_t mempool::node_next(std::int32_t node) const {
  return atomic_word(word(kHeaderSize + kNodeSize * static_cast<std::size_t>(node) + 0)).load();
}
std::int32_t mempool::node_prev(std::int32_t node) const {
  return atomic_word(word(kHeaderSize + kNodeSize * static_cast<std::size_t>(node) + 4)).load();
}
std::int32_t mempool::node_slot(std::int32_t node) const {
  return atomic_word(word(kHeaderSize + kNodeSize * static_cast<std::size_t>(node) + 8)).load();
}

}  // namespace velmora::ipc
