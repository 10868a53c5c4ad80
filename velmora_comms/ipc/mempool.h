// The layout of a ring's shared-memory segment and the two slot lists kept in
// it. Both processes of a ring read and write these bytes directly, so every
// field has a fixed width and offset (no pointer-sized field):
//
//   0   available head, tail (int32), spin byte, 3 unused bytes
//   12  filled head, tail (int32), spin byte, 3 unused bytes
//   24  D nodes of 12 bytes: next, prev, slot (int32)
//   B   D slots of `slot_size` bytes, B = 24 + 12 D rounded up to 8
//
// List words change only by atomic exchange or compare-and-swap while the
// list's spin byte is held. The spin byte is held for a few instructions; a
// side that cannot take it within a bound (its peer died holding it) gives up
// and the list operation fails, so a dead peer cannot hang the survivor.
#ifndef VELMORA_COMMS_IPC_MEMPOOL_H_
#define VELMORA_COMMS_IPC_MEMPOOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora::ipc {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kNodeSize = 12;
inline constexpr std::size_t kSlotPrefixSize = 56;
inline constexpr std::size_t kSenderIdCapacity = 37;  // 36 characters and a NUL

struct ring_geometry {
  std::int32_t depth;     // D
  std::size_t slot_size;  // 56 + S

  constexpr std::size_t slots_offset() const {
    return (kHeaderSize + kNodeSize * static_cast<std::size_t>(depth) + 7) / 8 * 8;
  }
  constexpr std::size_t mapping_size() const {
    return slots_offset() + static_cast<std::size_t>(depth) * slot_size;
  }
};

enum class slot_list_id { available, filled };

// A view over a mapped segment; does not own the mapping.
class mempool {
 public:
  // How long a list operation tries to take a spin byte before it fails.
  static constexpr std::chrono::milliseconds kSpinBound{100};

  mempool(void* base, ring_geometry geometry);

  // Initialises a freshly created (zero-filled) segment: node i gets next i+1,
  // prev i-1 and slot i (the last next -1); available = 0..D-1, filled empty.
  // Both spin bytes are held meanwhile, so a side that attaches early waits.
  void initialise();

  // False while the creator has not initialised the lists yet: a live ring
  // never holds slot 0 on both lists, so four zero list words mean "not yet".
  bool initialised() const;

  // Index of the oldest node of `list`, taken off it; -1 when the list is
  // empty or its spin byte could not be had within kSpinBound.
  std::int32_t pop_front(slot_list_id list);
  // Appends `node`; false when the spin byte could not be had.
  bool push_back(std::int32_t node, slot_list_id list);

  unsigned char* slot(std::int32_t index) const;

  // Raw words, for tests and diagnostics.
  std::int32_t head(slot_list_id list) const;
  std::int32_t tail(slot_list_id list) const;
  std::uint8_t spin_byte(slot_list_id list) const;
  std::int32_t node_next(std::int32_t node) const;
  std::int32_t node_prev(std::int32_t node) const;
  std::int32_t node_slot(std::int32_t node) const;

 private:
  std::int32_t* word(std::size_t offset) const;
  std::size_t list_offset(slot_list_id list) const;
  bool take_spin(slot_list_id list);
  void give_spin(slot_list_id list);

  unsigned char* base_;
  ring_geometry geometry_;
};

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_MEMPOOL_H_
