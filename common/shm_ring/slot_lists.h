// The layout of a ring's shared-memory segment and the two slot lists kept in
// it. Both processes of a ring read and write these bytes directly, so every
// field has a fixed width and offset (no pointer-sized field):
//
//   0   available head, tail (int32), spin byte, 3 unused bytes
//   12  filled head, tail (int32), spin byte, 3 unused bytes
//   24  D nodes of 12 bytes: next, prev, slot (int32); node i names slot i
//   B   D slots of `slot_size` bytes, B = 24 + 12 D rounded up to the
//       component's slot alignment
//
// List words change only by atomic exchange or compare-and-swap while the
// list's spin byte is held. The spin byte is held for a few instructions; a
// side that cannot take it within the component's bound (its peer died holding
// it) gives up and the list operation fails, so a dead peer cannot hang the
// survivor. Every index read from the segment is checked before it is used: a
// peer that wrote garbage makes the operation fail, never a stray write.
//
// Traits (see ring.h) supply `slot_alignment` and `spin_bound`.
#ifndef COMMON_SHM_RING_SLOT_LISTS_H_
#define COMMON_SHM_RING_SLOT_LISTS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace parlune::shm_ring {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kNodeSize = 12;

template <class Traits>
struct ring_geometry {
  static_assert(Traits::slot_alignment > 0 && (Traits::slot_alignment & (Traits::slot_alignment - 1)) == 0,
                "the slot alignment is a power of two");

  std::int32_t depth;     // D
  std::size_t slot_size;  // bytes of one slot record

  constexpr std::size_t slots_offset() const {
    constexpr std::size_t a = Traits::slot_alignment;
    return (kHeaderSize + kNodeSize * static_cast<std::size_t>(depth) + a - 1) / a * a;
  }
  constexpr std::size_t mapping_size() const {
    return slots_offset() + static_cast<std::size_t>(depth) * slot_size;
  }
};

enum class list { available = 0, filled = 1 };

enum class list_result { ok, empty, lock_timeout, corrupt };

// A view over a mapped segment; does not own the mapping.
template <class Traits>
class slot_lists {
 public:
  static constexpr std::chrono::milliseconds kSpinBound = Traits::spin_bound;

  // The spin bound is timed on `clock`. REQUIRES: `clock` outlives the view.
  slot_lists(void* base, ring_geometry<Traits> shape, const platform::Clock& clock = platform::Clock::real())
      : base_(static_cast<unsigned char*>(base)), shape_(shape), clock_(&clock) {}

  // Initialises a freshly created (zero-filled) segment: node i gets next i+1,
  // prev i-1 and slot i (the last next -1); available = 0..D-1, filled empty.
  // Both spin bytes are held meanwhile, so a side that attaches early waits.
  void initialise() {
    const std::int32_t depth = shape_.depth;
    spin(list::available).store(1);
    spin(list::filled).store(1);
    for (std::int32_t i = 0; i < depth; ++i) {
      word(node_offset(i) + kNext).store(i + 1 < depth ? i + 1 : -1);
      word(node_offset(i) + kPrev).store(i - 1);
      word(node_offset(i) + kSlot).store(i);
    }
    word(list_offset(list::available) + kHead).store(0);
    word(list_offset(list::available) + kTail).store(depth - 1);
    word(list_offset(list::filled) + kHead).store(-1);
    word(list_offset(list::filled) + kTail).store(-1);
    spin(list::filled).store(0);
    spin(list::available).store(0);
  }

  // False while the creator has not initialised the lists yet: a live ring
  // never holds slot 0 on both lists, so four zero list words mean "not yet".
  bool initialised() const {
    for (std::size_t offset : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{16}}) {
      if (word(offset).load() != 0) return true;
    }
    return false;
  }

  // Takes the oldest node of `from` into `node` (-1 unless ok).
  list_result pop_front(list from, std::int32_t& node) {
    node = -1;
    if (!take_spin(from)) return list_result::lock_timeout;
    auto head = word(list_offset(from) + kHead);
    auto tail = word(list_offset(from) + kTail);
    const std::int32_t h = head.load();
    list_result result = list_result::empty;
    if (h == -1) {
      result = list_result::empty;
    } else if (!valid(h)) {
      result = list_result::corrupt;
    } else {
      const std::int32_t next = word(node_offset(h) + kNext).load();
      if (next != -1 && !valid(next)) {
        result = list_result::corrupt;
      } else {
        std::int32_t expected_tail = h;
        tail.compare_exchange_strong(expected_tail, -1);  // the list held this node only
        std::int32_t expected_head = h;
        if (head.compare_exchange_strong(expected_head, next)) {
          node = h;
          result = list_result::ok;
        }
      }
    }
    give_spin(from);
    return result;
  }

  // Appends `node` to `to`.
  list_result push_back(std::int32_t node, list to) {
    if (!valid(node)) return list_result::corrupt;
    word(node_offset(node) + kNext).store(-1);
    word(node_offset(node) + kPrev).store(-1);
    if (!take_spin(to)) return list_result::lock_timeout;
    auto head = word(list_offset(to) + kHead);
    auto tail = word(list_offset(to) + kTail);
    const std::int32_t t = tail.load();
    list_result result = list_result::ok;
    if (t != -1 && !valid(t)) {
      result = list_result::corrupt;
    } else {
      word(node_offset(node) + kPrev).store(t);
      std::int32_t empty = -1;
      head.compare_exchange_strong(empty, node);
      std::int32_t expected_tail = t;
      if (tail.compare_exchange_strong(expected_tail, node) && t != -1) word(node_offset(t) + kNext).store(node);
    }
    give_spin(to);
    return result;
  }

  unsigned char* slot(std::int32_t index) const {
    return base_ + shape_.slots_offset() + static_cast<std::size_t>(index) * shape_.slot_size;
  }

  // Raw words, for tests and diagnostics.
  std::int32_t head(list of) const { return word(list_offset(of) + kHead).load(); }
  std::int32_t tail(list of) const { return word(list_offset(of) + kTail).load(); }
  std::uint8_t spin_byte(list of) const { return spin(of).load(); }
  std::int32_t node_next(std::int32_t node) const { return word(node_offset(node) + kNext).load(); }
  std::int32_t node_prev(std::int32_t node) const { return word(node_offset(node) + kPrev).load(); }
  std::int32_t node_slot(std::int32_t node) const { return word(node_offset(node) + kSlot).load(); }

 private:
  static constexpr std::size_t kHead = 0;
  static constexpr std::size_t kTail = 4;
  static constexpr std::size_t kSpin = 8;
  static constexpr std::size_t kListStride = 12;
  static constexpr std::size_t kNext = 0;
  static constexpr std::size_t kPrev = 4;
  static constexpr std::size_t kSlot = 8;

  static std::size_t list_offset(list of) { return of == list::available ? 0 : kListStride; }
  static std::size_t node_offset(std::int32_t node) {
    return kHeaderSize + kNodeSize * static_cast<std::size_t>(node);
  }
  bool valid(std::int32_t node) const { return node >= 0 && node < shape_.depth; }

  std::atomic_ref<std::int32_t> word(std::size_t offset) const {
    return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(base_ + offset));
  }
  std::atomic_ref<std::uint8_t> spin(list of) const {
    return std::atomic_ref<std::uint8_t>(base_[list_offset(of) + kSpin]);
  }

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  bool take_spin(list of) {
    auto byte = spin(of);
    if (byte.exchange(1) == 0) return true;
    const auto give_up = clock_->steady_now() + kSpinBound;
    for (unsigned round = 1;; ++round) {
      cpu_relax();
      if (byte.exchange(1) == 0) return true;
      if (round % 64 == 0) {
        if (clock_->steady_now() >= give_up) return false;
        std::this_thread::yield();
      }
    }
  }
  void give_spin(list of) { spin(of).store(0); }

  unsigned char* base_;
  ring_geometry<Traits> shape_;
  const platform::Clock* clock_;
};

}  // namespace parlune::shm_ring

#endif  // COMMON_SHM_RING_SLOT_LISTS_H_
