// The untyped core of a shared-memory ring: one writing and one reading
// process, D equal slots, the `available` and `filled` lists in the segment,
// and two named events ("<name>_evt_avl", "<name>_evt_fld") with which each
// side wakes the other. The segment is "<name>_shm".
//
// Opening: the first side creates the segment exclusively and initialises it
// before the other can use it; the other side attaches without reinitialising
// and refuses a segment smaller than this ring's geometry.
//
// Slots handed to a read handler stay off both lists until released. The
// release function keeps the mapping alive, so bytes of a kept slot stay valid
// for as long as the holder keeps the release function (or an image built on
// it), even after `close`.
//
// Thread safety: every operation may be called from any thread; the in-process
// lock serialises list work, writer callables run under it, read handlers do
// not.
#ifndef VELMORA_COMMS_IPC_RING_H_
#define VELMORA_COMMS_IPC_RING_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velmora_comms/ipc/mempool.h"
#include "velmora_comms/ipc/named_event.h"
#include "velmora_comms/ipc/sharedmemory.h"

namespace velmora::ipc {

class ring : public std::enable_shared_from_this<ring> {
 public:
  enum : std::int32_t { kReader = 0, kWriter = 1 };

  using release_function = std::function<void()>;
  // Gets the slot in place; returns true to give it back at once, false to
  // keep it until the release function is called (exactly once, any thread).
  using slot_handler = std::function<bool(unsigned char* slot, const release_function& release)>;
  using slot_writer = std::function<void(unsigned char* slot)>;
  using stop_flag = std::shared_ptr<std::atomic<bool>>;

  static std::shared_ptr<ring> make(std::int32_t mode, ring_geometry geometry);
  ~ring();
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;

  std::int32_t mode() const { return mode_; }
  const ring_geometry& geometry() const { return geometry_; }
  std::int32_t in_use_count() const { return in_use_.load(); }

  bool open(const std::string& name);
  // Stops the ring for good and releases the events and the segment. With
  // `immediate` false and slots still kept, the view stays until the last kept
  // slot comes back (reads may still hand out written slots meanwhile).
  void close(bool immediate);
  bool stopped() const { return stop_.load(); }

  // Reader mode: hands at most one written slot to `handler`, waiting up to
  // timeout_ms at a time for one.
  bool read(const slot_handler& handler, const stop_flag& stop, std::int32_t timeout_ms);
  bool try_read(const slot_handler& handler);
  // Writer mode: fills one free slot, waiting up to timeout_ms at a time for
  // one. False when nothing was written (stopped, closed, timed out, or the
  // segment's lists could not be had).
  bool write(const slot_writer& writer, bool overwrite, std::int32_t timeout_ms);
  bool try_write(const slot_writer& writer, bool overwrite);

  // Wakes a read that waits on this process's side.
  void signal_filled() { filled_event_.set(); }

  // Diagnostics and tests: the segment's lists while the view is mapped.
  std::shared_ptr<platform::SharedMemory> mapping() const;
  bool created_segment() const { return memory_.created(); }

 private:
  enum class write_outcome { written, no_slot, failed };

  ring(std::int32_t mode, ring_geometry geometry);
  bool open_segment(const std::string& name);
  write_outcome write_once(const slot_writer& writer, bool overwrite);
  void give_back(std::int32_t node);
  void release_view_locked();

  const std::int32_t mode_;
  const ring_geometry geometry_;
  memory memory_;
  named_event filled_event_;
  named_event available_event_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int32_t> in_use_{0};
  // Set by a close that waits for kept slots; guarded by memory_.mutex().
  bool release_when_idle_ = false;
};

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_RING_H_
