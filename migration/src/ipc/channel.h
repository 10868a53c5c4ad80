// One side of one migration ring in named shared memory.
//
// For a topic T the ring is the mapping T + "_shm" and the auto-reset events
// T + "_evt_avl" (a reader freed a slot) and T + "_evt_fld" (a writer queued a
// slot). The side that finds no mapping creates and initialises it; the other
// side opens it unchanged. A channel is a reader (mode 0) or a writer (mode 1).
//
// Packets never stay in shared memory in the clear on this side: `read` copies
// the oldest queued slot out and frees it before the packet function sees the
// copy, and `write` lets the filler work on a private copy that is moved into
// the slot only when the filler succeeds. Both copies are wiped afterwards.
//
// The ring itself is the shared ring template (common/shm_ring) with the
// migration's traits (mempool.h): a lock byte held longer than the bound, or a
// list that holds an impossible index (a peer that died or wrote garbage),
// marks the ring broken: every later `read` and `write` fails at once.
//
// Thread safety: list work, `write` and `close` of one side are serialised by
// the ring's in-process recursive mutex (fillers run under it, packet
// functions do not); `stop` may be called from any thread and wakes every
// waiter of this side.
#ifndef MIGRATION_SRC_IPC_CHANNEL_H_
#define MIGRATION_SRC_IPC_CHANNEL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace parlune::shm_ring {
template <class Traits>
class ring;
}  // namespace parlune::shm_ring

namespace ipc {

struct ring_traits;

class basic_channel {
 public:
  static constexpr int kReader = 0;
  static constexpr int kWriter = 1;
  static constexpr int kWaitForever = -1;

  using packet_function = std::function<void(std::uint8_t* packet)>;
  // Fills a private copy of the slot; false leaves the slot unqueued.
  using packet_filler = std::function<bool(std::uint8_t* packet)>;

  basic_channel(int mode, std::int32_t slots, std::size_t slot_size);
  ~basic_channel();
  basic_channel(const basic_channel&) = delete;
  basic_channel& operator=(const basic_channel&) = delete;

  // Makes the events, then opens or creates the mapping. On failure the
  // channel is closed and false returned.
  bool open(const std::string& topic);
  bool createEvents(const std::string& topic);

  // Reader only: hands the oldest queued packet to `fn`, waiting up to
  // `wait_ms` (kWaitForever: no limit) for one. False on time-out, after a
  // stop once nothing is queued, on a broken ring or on a writer.
  bool read(const packet_function& fn, int wait_ms);

  // Writer only: queues one packet that `filler` writes, waiting for a free
  // slot up to `wait_ms` in all (kWaitForever: until a slot frees or the ring
  // stops). With `overwrite` and no free slot the oldest unread packet is
  // reused. False when the filler failed (the slot goes back to the free
  // list), on a stop, a time-out, a broken ring or a reader. Without a filler
  // the slot goes back and the result is true.
  bool write(const packet_filler& filler, bool overwrite, int wait_ms);

  // Sets the stop flag and wakes every waiter of this side; later waits of
  // this side end at once.
  void stop();
  // Stops, closes the events and unmaps the view.
  void close();

  bool stopped() const;
  bool broken() const;
  int mode() const { return mode_; }
  std::size_t slot_size() const { return slot_size_; }
  std::int32_t slots() const { return slots_; }
  std::size_t mapping_size() const;

 private:
  using core = parlune::shm_ring::ring<ring_traits>;

  const int mode_;
  const std::int32_t slots_;
  const std::size_t slot_size_;
  const std::shared_ptr<core> ring_;
};

// A ring of `Slots` packets of type Packet.
template <class Packet, std::int32_t Slots>
class channel : public basic_channel {
 public:
  using packet_type = Packet;
  explicit channel(int mode) : basic_channel(mode, Slots, sizeof(Packet)) {}

  bool read(const std::function<void(Packet&)>& fn, int wait_ms) {
    return basic_channel::read([&fn](std::uint8_t* bytes) { fn(*reinterpret_cast<Packet*>(bytes)); }, wait_ms);
  }
  bool write(const std::function<bool(Packet&)>& filler, bool overwrite, int wait_ms) {
    if (!filler) return basic_channel::write(nullptr, overwrite, wait_ms);
    return basic_channel::write(
        [&filler](std::uint8_t* bytes) { return filler(*reinterpret_cast<Packet*>(bytes)); }, overwrite, wait_ms);
  }
};

}  // namespace ipc

#endif  // MIGRATION_SRC_IPC_CHANNEL_H_
