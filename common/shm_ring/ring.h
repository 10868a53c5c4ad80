// The untyped core of a shared-memory ring: one writing and one reading
// process, D equal slots, the `available` and `filled` lists in the segment
// (slot_lists.h), and two named events ("<name>_evt_avl", "<name>_evt_fld")
// with which each side wakes the other. The segment is "<name>_shm".
//
// Opening: the first side creates the segment exclusively and initialises it
// before the other can use it; the other side attaches without reinitialising
// and refuses a segment smaller than this ring's geometry.
//
// Slots handed to a keeping read handler stay off both lists until released.
// The release function keeps the mapping alive, so bytes of a kept slot stay
// valid for as long as the holder keeps the release function, even after
// `close`.
//
// Thread safety: every operation may be called from any thread; the segment's
// in-process lock serialises list work, writer callables run under it, read
// handlers do not.
//
// What differs between the components that use a ring is fixed at compile time
// by a traits type:
//
//   struct traits : parlune::shm_ring::quiet_hooks {
//     static constexpr std::size_t slot_alignment = 8;           // slot array start (slot_lists.h)
//     static constexpr std::chrono::milliseconds spin_bound{100};  // spin byte give-up
//     // A list fault (spin byte held past the bound, impossible index) marks
//     // the ring broken: every later read and write fails at once. Without
//     // it a fault reads as "no slot" this time.
//     static constexpr bool latch_faults = false;
//     static constexpr write_wait write_waits = write_wait::each_wait;
//     // A write on a reader ring waits as for a free slot (else: false at once).
//     static constexpr bool wrong_mode_write_waits = true;
//     // A negative time-out waits without limit (else it is taken as 0).
//     static constexpr bool negative_timeout_waits_forever = false;
//   };
//
// and the hooks of quiet_hooks, which a component may hide with its own
// (its log lines).
#ifndef COMMON_SHM_RING_RING_H_
#define COMMON_SHM_RING_RING_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/shm_ring/named_event.h"
#include "common/shm_ring/segment.h"
#include "common/shm_ring/slot_lists.h"
#include "platform/clock.h"

namespace parlune::shm_ring {

enum class write_wait {
  // Each wait for a free slot lasts up to the time-out; the first wait that
  // ends unsignalled ends the write.
  each_wait,
  // The time-out bounds the whole write; single waits are not judged.
  whole_write,
};

// Hooks that say nothing.
struct quiet_hooks {
  static void event_failed(const std::string& /*name*/) {}
  static void segment_missing(const std::string& /*name*/) {}
  static void segment_failed(const std::string& /*name*/) {}
  static void ring_broken(const std::string& /*name*/, const char* /*what*/) {}
};

inline const char* describe(list_result result) {
  return result == list_result::lock_timeout ? "a list lock stayed taken (peer gone?)" : "a list holds a bad index";
}

template <class Traits>
class ring : public std::enable_shared_from_this<ring<Traits>> {
 public:
  enum : std::int32_t { kReader = 0, kWriter = 1 };

  using traits_type = Traits;
  using geometry_type = ring_geometry<Traits>;
  using release_function = std::function<void()>;
  // Gets the slot in place; returns true to give it back at once, false to
  // keep it until the release function is called (exactly once, any thread).
  using slot_handler = std::function<bool(unsigned char* slot, const release_function& release)>;
  // Fills the slot in place; false leaves it unwritten (it goes back to
  // `available` and the write reports false).
  using slot_writer = std::function<bool(unsigned char* slot)>;
  using stop_flag = std::shared_ptr<std::atomic<bool>>;

  // The give-up deadlines (a whole write's time-out, the open race, the spin
  // bound) are read on `clock`. REQUIRES: `clock` outlives the ring.
  static std::shared_ptr<ring> make(std::int32_t mode, geometry_type shape,
                                    const platform::Clock& clock = platform::Clock::real()) {
    return std::shared_ptr<ring>(new ring(mode, shape, clock));
  }
  ~ring() { close(true); }
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;

  std::int32_t mode() const { return mode_; }
  const geometry_type& geometry() const { return geometry_; }
  std::int32_t in_use_count() const { return in_use_.load(); }
  bool stopped() const { return stop_.load(); }
  bool broken() const { return broken_.load(); }

  // Opens or creates the events, then the segment. On failure the ring is
  // closed for good. A stopped ring does not open again.
  bool open(const std::string& name) {
    if (stop_.load()) return false;
    if (!open_events(name)) {
      close(true);
      return false;
    }
    std::lock_guard lock(segment_.mutex());
    if (!open_segment(format_name(name, "_shm"))) {
      close(true);
      return false;
    }
    return true;
  }
  bool open_events(const std::string& name) {
    const std::string available = format_name(name, "_evt_avl");
    const std::string filled = format_name(name, "_evt_fld");
    if (!available_.open(available)) {
      Traits::event_failed(available);
      return false;
    }
    if (!filled_.open(filled)) {
      Traits::event_failed(filled);
      return false;
    }
    return true;
  }

  // Ends every wait of this process on the ring and makes later writes fail;
  // reads still hand out what is queued but no longer wait.
  void stop() {
    stop_.store(true);
    available_.interrupt();
    filled_.interrupt();
  }

  // Stops the ring for good and releases the events and the segment. With
  // `immediate` false and slots still kept, the view stays until the last kept
  // slot comes back (reads may still hand out written slots meanwhile).
  void close(bool immediate) {
    if (closed_.exchange(true)) return;
    stop_.store(true);
    filled_.close();
    available_.close();
    std::lock_guard lock(segment_.mutex());
    if (segment_.view() == nullptr) return;
    if (!immediate && in_use_.load() != 0) {
      // Nobody attaches to a closed ring; the view stays for the kept slots.
      segment_.unlink_name();
      release_when_idle_ = true;
      return;
    }
    release_view_locked();
  }

  // Reader mode: hands at most one written slot to `handler`, waiting up to
  // timeout_ms at a time for one.
  bool read(const slot_handler& handler, const stop_flag& stop, std::int32_t timeout_ms) {
    return read_loop([&] { return try_read(handler); }, stop, timeout_ms);
  }
  bool try_read(const slot_handler& handler) {
    if (!handler) return take([](unsigned char*) {});
    std::int32_t node = -1;
    unsigned char* slot = nullptr;
    std::shared_ptr<platform::SharedMemory> mapping;
    if (!pop_filled(node, slot, mapping)) return false;
    // Refers to the ring without owning it; owns the mapping so the slot's
    // bytes stay valid while the release function (or a copy) lives.
    std::weak_ptr<ring> weak = this->weak_from_this();
    auto released = std::make_shared<std::atomic<bool>>(false);
    release_function release = [weak, mapping, node, released] {
      if (released->exchange(true)) return;  // a second call changes nothing
      if (std::shared_ptr<ring> self = weak.lock()) self->give_back(node);
    };
    if (handler(slot, release)) release();
    return true;
  }
  // Reader mode: hands at most one written slot to `use` (callable with the
  // slot's bytes) and gives it back as soon as `use` returns.
  template <class Use>
  bool read_and_return(Use&& use, const stop_flag& stop, std::int32_t timeout_ms) {
    return read_loop([&] { return take(use); }, stop, timeout_ms);
  }

  // Writer mode: fills one free slot (see write_wait for how long it waits
  // for one). False when nothing was written: stopped, closed, broken, timed
  // out, the writer refused, or the segment's lists could not be had. An
  // empty writer takes a slot and gives it back unwritten (true).
  bool write(const slot_writer& writer, bool overwrite, std::int32_t timeout_ms) {
    if constexpr (!Traits::wrong_mode_write_waits) {
      if (mode_ != kWriter) return false;
    }
    const std::int32_t timeout = effective(timeout_ms);
    const auto deadline = clock_->steady_now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    for (;;) {
      if (stop_.load() || broken_.load()) return false;
      if (mode_ == kWriter) {
        switch (write_once(writer, overwrite)) {
          case write_outcome::written:
            return true;
          case write_outcome::refused:
          case write_outcome::failed:
            return false;
          case write_outcome::no_slot:
            break;
        }
      }
      if (!available_.is_open()) return false;
      if constexpr (Traits::write_waits == write_wait::each_wait) {
        if (!available_.wait(timeout)) return false;
      } else {
        std::int32_t wait = -1;
        if (timeout >= 0) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_->steady_now());
          if (left.count() <= 0) return false;
          wait = static_cast<std::int32_t>(left.count());
        }
        available_.wait(wait);
      }
    }
  }
  bool try_write(const slot_writer& writer, bool overwrite) {
    if (mode_ != kWriter || stop_.load() || broken_.load()) return false;
    return write_once(writer, overwrite) == write_outcome::written;
  }

  // Wakes a read that waits on this process's side.
  void signal_filled() { filled_.set(); }

  // Diagnostics and tests: the segment while the view is mapped.
  std::shared_ptr<platform::SharedMemory> mapping() const { return segment_.mapping(); }
  bool created_segment() const { return segment_.created(); }
  // Threads of this process waiting on either event of the ring right now.
  std::int32_t waiting_threads() const { return available_.waiting() + filled_.waiting(); }

 private:
  enum class write_outcome { written, refused, no_slot, failed };

  ring(std::int32_t mode, geometry_type shape, const platform::Clock& clock)
      : mode_(mode), geometry_(shape), clock_(&clock) {}

  static std::string format_name(const std::string& ring_name, const char* suffix) {
    // The names are formatted into 1024-byte buffers.
    std::string name = ring_name + suffix;
    if (name.size() > 1023) name.resize(1023);
    return name;
  }

  static std::int32_t effective(std::int32_t timeout_ms) {
    if constexpr (Traits::negative_timeout_waits_forever) {
      return timeout_ms < 0 ? -1 : timeout_ms;
    } else {
      return timeout_ms < 0 ? 0 : timeout_ms;
    }
  }

  bool stopping(const stop_flag& stop) const { return stop_.load() || (stop && stop->load()); }

  template <class TryOnce>
  bool read_loop(TryOnce&& try_once, const stop_flag& stop, std::int32_t timeout_ms) {
    if (mode_ != kReader) return false;
    const std::int32_t timeout = effective(timeout_ms);
    for (;;) {
      if (broken_.load()) return false;
      if (try_once()) return true;
      if (timeout == 0 || stopping(stop) || !filled_.is_open()) return false;
      if (!filled_.wait(timeout)) return false;
      if (stopping(stop)) return false;
    }
  }

  // Caller holds the segment lock. True when the ring is to be given up.
  bool fault(list_result result) {
    if constexpr (Traits::latch_faults) {
      if (!broken_.exchange(true)) Traits::ring_broken(segment_name_, describe(result));
      return true;
    } else {
      (void)result;
      return false;
    }
  }

  bool open_segment(const std::string& name) {
    // How long an opener keeps trying while the other side is creating the
    // segment at the same moment.
    constexpr auto kOpenRaceWindow = std::chrono::milliseconds(500);
    segment_name_ = name;
    const std::size_t size = geometry_.mapping_size();
    const auto give_up = clock_->steady_now() + kOpenRaceWindow;
    bool announced = false;
    for (;;) {
      std::error_code ec;
      if (segment_.open(name, size, ec)) {
        // Attach without reinitialising, once the creator has set the lists up.
        slot_lists<Traits> pool(segment_.view(), geometry_, *clock_);
        while (!pool.initialised()) {
          if (clock_->steady_now() >= give_up) {
            segment_.close();
            Traits::segment_failed(name);
            return false;
          }
          std::this_thread::yield();
        }
        return true;
      }
      const bool missing = ec == std::errc::no_such_file_or_directory;
      // Too small: either the creator has not sized it yet, or it is not ours.
      const bool sizing = ec == std::errc::message_size;
      if (missing) {
        if (!announced) {
          Traits::segment_missing(name);
          announced = true;
        }
        if (segment_.create(name, size, ec)) {
          slot_lists<Traits>(segment_.view(), geometry_, *clock_).initialise();
          return true;
        }
        if (ec != std::errc::file_exists) {
          Traits::segment_failed(name);
          return false;
        }
      } else if (!sizing) {
        Traits::segment_failed(name);
        return false;
      }
      if (clock_->steady_now() >= give_up) {
        Traits::segment_failed(name);
        return false;
      }
      std::this_thread::yield();
    }
  }

  void release_view_locked() {
    release_when_idle_ = false;
    segment_.close();
  }

  write_outcome write_once(const slot_writer& writer, bool overwrite) {
    std::lock_guard lock(segment_.mutex());
    unsigned char* view = segment_.view();
    if (view == nullptr) return write_outcome::failed;
    slot_lists<Traits> pool(view, geometry_, *clock_);
    std::int32_t node = -1;
    list_result got = pool.pop_front(list::available, node);
    if (got != list_result::ok && overwrite && (got == list_result::empty || !Traits::latch_faults)) {
      got = pool.pop_front(list::filled, node);
    }
    if (got == list_result::empty) return write_outcome::no_slot;
    if (got != list_result::ok) return fault(got) ? write_outcome::failed : write_outcome::no_slot;
    const bool written = writer ? writer(pool.slot(node)) : false;
    const list_result queued = pool.push_back(node, written ? list::filled : list::available);
    if (queued != list_result::ok) {
      fault(queued);
      return write_outcome::failed;
    }
    filled_.set();
    // A slot that went back unwritten is free again for a waiting writer.
    if (!written) available_.set();
    return written || !writer ? write_outcome::written : write_outcome::refused;
  }

  // Takes the oldest written slot off `filled` for this process.
  bool pop_filled(std::int32_t& node, unsigned char*& slot, std::shared_ptr<platform::SharedMemory>& mapping) {
    std::lock_guard lock(segment_.mutex());
    unsigned char* view = segment_.view();
    if (view == nullptr) return false;
    slot_lists<Traits> pool(view, geometry_, *clock_);
    const list_result got = pool.pop_front(list::filled, node);
    if (got != list_result::ok) {
      if (got != list_result::empty) fault(got);
      return false;
    }
    in_use_.fetch_add(1);
    slot = pool.slot(node);
    mapping = segment_.mapping();
    return true;
  }

  template <class Use>
  bool take(Use&& use) {
    std::int32_t node = -1;
    unsigned char* slot = nullptr;
    std::shared_ptr<platform::SharedMemory> mapping;  // keeps the bytes mapped during `use`
    if (!pop_filled(node, slot, mapping)) return false;
    use(slot);
    give_back(node);
    return true;
  }

  void give_back(std::int32_t node) {
    std::lock_guard lock(segment_.mutex());
    unsigned char* view = segment_.view();
    if (view == nullptr) return;
    const list_result back = slot_lists<Traits>(view, geometry_, *clock_).push_back(node, list::available);
    if (back != list_result::ok) fault(back);
    in_use_.fetch_sub(1);
    available_.set();
    if (release_when_idle_ && in_use_.load() == 0) release_view_locked();
  }

  const std::int32_t mode_;
  const geometry_type geometry_;
  const platform::Clock* clock_;
  segment segment_;
  named_event filled_;
  named_event available_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> broken_{false};
  std::atomic<std::int32_t> in_use_{0};
  // Guarded by segment_.mutex().
  bool release_when_idle_ = false;
  std::string segment_name_;
};

}  // namespace parlune::shm_ring

#endif  // COMMON_SHM_RING_RING_H_
