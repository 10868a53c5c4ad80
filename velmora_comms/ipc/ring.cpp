/*
 * Passes fixed-size slots between a writer and a reader that may live in different processes,
 * through one shared segment with a list of available nodes and a list of filled ones. A write
 * normally moves a node from available to filled and signals the filled event; a read pops it,
 * hands the slot to a handler and puts the node back, signalling the available event. open has to
 * succeed before either works, and a close takes effect once. Inside the process the memory mutex
 * guards the view and its deferred release, while in_use_ counts the slots that readers hold.
 */
#include "velmora_comms/ipc/ring.h"

#include <chrono>
#include <thread>

#include "platform/shared_memory.h"

namespace velmora::ipc {
namespace {

// How long an opener keeps trying while the other side is creating the
// segment at the same moment.
constexpr auto kOpenRaceWindow = std::chrono::milliseconds(500);

std::string format_name(const std::string& ring_name, const char* suffix) {
  // The names are formatted into 1024-byte buffers.
  std::string name = ring_name + suffix;
  // 1023 characters and the terminating null fill such a buffer exactly, so a longer result is cut
  // to that length.
  if (name.size() > 1023) name.resize(1023);
  return name;
}

}  // namespace

std::shared_ptr<ring> ring::make(std::int32_t mode, ring_geometry geometry) {
  // try_read takes weak_from_this, which is empty unless a shared_ptr owns the ring; release
  // functions would then return no slot.
  return std::shared_ptr<ring>(new ring(mode, geometry));
}

ring::ring(std::int32_t mode, ring_geometry geometry) : mode_(mode), geometry_(geometry) {}

ring::~ring() { close(true); }

bool ring::open(const std::string& name) {
  if (!available_event_.open(format_name(name, "_evt_avl")) || !filled_event_.open(format_name(name, "_evt_fld"))) {
    // close sets stop_, so after a failed open a write on this ring returns false at once.
    close(true);
    return false;
  }
  std::lock_guard lock(memory_.mutex());
  if (!open_segment(format_name(name, "_shm"))) {
    close(true);
    return false;
  }
  return true;
}

bool ring::open_segment(const std::string& name) {
  const std::size_t size = geometry_.mapping_size();
  // One deadline covers the whole loop, including the wait for the lists, so retries do not extend
  // it.
  const auto give_up = std::chrono::steady_clock::now() + kOpenRaceWindow;
  for (;;) {
    std::error_code ec;
    if (memory_.open(name, size, ec)) {
      // Attach without reinitialising, once the creator has set the lists up.
      mempool pool(memory_.view(), geometry_);
      while (!pool.initialised()) {
        if (std::chrono::steady_clock::now() >= give_up) {
          memory_.close();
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
      if (memory_.create(name, size, ec)) {
        mempool(memory_.view(), geometry_).initialise();
        return true;
      }
      // file_exists means the other side created the segment between the failed open and this
      // create, so the loop goes round and attaches to it.
      if (ec != std::errc::file_exists) return false;
    } else if (!sizing) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
}

void ring::release_view_locked() {
  release_when_idle_ = false;
  memory_.close();
}

void ring::close(bool immediate) {
  // The first close decides: after a deferred close, the destructor's immediate one returns here.
  if (stop_.exchange(true)) return;
  filled_event_.close();
  available_event_.close();
  std::lock_guard lock(memory_.mutex());
  if (memory_.view() == nullptr) return;
  if (!immediate && in_use_.load() != 0) {
    // Nobody attaches to a closed ring; the view stays for the kept slots.
    memory_.unlink_name();
    release_when_idle_ = true;
    return;
  }
  release_view_locked();
}

std::shared_ptr<platform::SharedMemory> ring::mapping() const { return memory_.mapping(); }

ring::write_outcome ring::write_once(const slot_writer& writer, bool overwrite) {
  std::lock_guard lock(memory_.mutex());
  unsigned char* view = memory_.view();
  if (view == nullptr) return write_outcome::failed;
  mempool pool(view, geometry_);
  std::int32_t node = pool.pop_front(slot_list_id::available);
  // The head of the filled list is the oldest unread packet, which overwriting gives up. Slots
  // held by readers are on neither list, so they cannot be taken.
  if (node < 0 && overwrite) node = pool.pop_front(slot_list_id::filled);
  if (node < 0) return write_outcome::no_slot;
  if (!writer) {
    pool.push_back(node, slot_list_id::available);
    filled_event_.set();
    return write_outcome::written;
  }
  writer(pool.slot(node));
  if (!pool.push_back(node, slot_list_id::filled)) return write_outcome::failed;
  filled_event_.set();
  return write_outcome::written;
}

bool ring::write(const slot_writer& writer, bool overwrite, std::int32_t timeout_ms) {
  for (;;) {
    if (stop_.load()) return false;
    if (mode_ == kWriter) {
      switch (write_once(writer, overwrite)) {
        case write_outcome::written:
          return true;
        case write_outcome::failed:
          return false;
        case write_outcome::no_slot:
          break;
      }
    }
    if (!available_event_.is_open()) return false;
    // A wake-up is no claim on a slot, since another writer may take it first; hence the loop
    // tries again, and each wait gets the full time-out.
    if (!available_event_.wait(timeout_ms)) return false;
  }
}

bool ring::try_write(const slot_writer& writer, bool overwrite) {
  if (mode_ != kWriter || stop_.load()) return false;
  return write_once(writer, overwrite) == write_outcome::written;
}

void ring::give_back(std::int32_t node) {
  std::lock_guard lock(memory_.mutex());
  unsigned char* view = memory_.view();
  if (view == nullptr) return;
  mempool(view, geometry_).push_back(node, slot_list_id::available);
  in_use_.fetch_sub(1);
  available_event_.set();
  if (release_when_idle_ && in_use_.load() == 0) release_view_locked();
}

bool ring::try_read(const slot_handler& handler) {
  std::int32_t node = -1;
  unsigned char* slot = nullptr;
  std::shared_ptr<platform::SharedMemory> mapping;
  {
    std::lock_guard lock(memory_.mutex());
    unsigned char* view = memory_.view();
    if (view == nullptr) return false;
    mempool pool(view, geometry_);
    node = pool.pop_front(slot_list_id::filled);
    if (node < 0) return false;
    // Counting under the mutex keeps a deferred close from seeing zero and dropping the view while
    // the handler, which runs unlocked, still uses the slot.
    in_use_.fetch_add(1);
    slot = pool.slot(node);
    mapping = memory_.mapping();
  }
  if (handler) {
    // Refers to the ring without owning it; owns the mapping so the slot's
    // bytes stay valid while the release function (or a copy) lives.
    std::weak_ptr<ring> weak = weak_from_this();
    auto released = std::make_shared<std::atomic<bool>>(false);
    release_function release = [weak, mapping, node, released] {
      if (released->exchange(true)) return;  // a second call changes nothing
      if (std::shared_ptr<ring> self = weak.lock()) self->give_back(node);
    };
    // False means the handler keeps the slot and has to call release later; true returns it here,
    // with no effect if the handler already did.
    if (!handler(slot, release)) return true;
    release();
    return true;
  }
  give_back(node);
  return true;
}

bool ring::read(const slot_handler& handler, const stop_flag& stop, std::int32_t timeout_ms) {
  if (mode_ != kReader) return false;
  // Tried before any stop check, so a packet already queued is still delivered after a deferred
  // close.
  if (try_read(handler)) return true;
  for (;;) {
    if (timeout_ms == 0 || !filled_event_.is_open()) return false;
    if (!filled_event_.wait(timeout_ms)) return false;
    if (stop_.load() || (stop && stop->load())) return false;
    if (try_read(handler)) return true;
  }
}

}  // namespace velmora::ipc
