// The typed shared-memory ring (`pipe`), its interface, the slot record and
// the listener: a reader thread bound to one ring that hands every written
// slot to a handler.
//
// A slot record is the 56-byte prefix (the sender id, at most 36 characters
// and a NUL, then bytes nobody writes) followed by the payload P of S bytes.
#ifndef VELMORA_COMMS_IPC_PIPE_H_
#define VELMORA_COMMS_IPC_PIPE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "velmora_comms/ipc/mempool.h"
#include "velmora_comms/ipc/ring.h"
#include "velmora_comms/ipc/shared_handle.h"

namespace velmora::ipc {

template <typename P, std::size_t S = sizeof(P)>
struct packet {
  static_assert(sizeof(P) == S, "payload type and payload size disagree");
  static_assert(alignof(P) <= 8, "slots are 8-byte aligned");
  using payload_type = P;
  static constexpr std::size_t payload_size = S;

  char sender_id[kSenderIdCapacity];
  unsigned char reserved[kSlotPrefixSize - kSenderIdCapacity];
  P payload;
};

template <typename Slot>
constexpr bool check_slot_layout() {
  static_assert(offsetof(Slot, sender_id) == 0);
  static_assert(offsetof(Slot, reserved) == kSenderIdCapacity);
  static_assert(offsetof(Slot, payload) == kSlotPrefixSize);
  static_assert(sizeof(Slot) == kSlotPrefixSize + Slot::payload_size);
  return true;
}

// Policy types that add no behaviour.
struct null_dispatcher {};
struct null_logger {};

template <typename Slot>
class pipe_interface {
 public:
  using release_function = std::function<void()>;
  using slot_handler = std::function<bool(Slot& slot, const release_function& release)>;
  using slot_writer = std::function<void(Slot& slot)>;
  using stop_flag = std::shared_ptr<std::atomic<bool>>;

  class listener_interface {
   public:
    virtual ~listener_interface() = default;
    virtual void start(slot_handler handler) = 0;
    virtual void stop() = 0;
    virtual void poll() = 0;
  };

  virtual ~pipe_interface() = default;
  virtual std::int32_t in_use_count() const = 0;
  virtual bool open(const std::string& name) = 0;
  virtual void close(bool immediate) = 0;
  virtual bool read(const slot_handler& handler, const stop_flag& stop, std::int32_t timeout_ms) = 0;
  virtual bool write(const slot_writer& writer, bool overwrite, std::int32_t timeout_ms) = 0;
  virtual std::shared_ptr<listener_interface> create_listener() = 0;
};

template <typename Slot, std::int32_t D, typename Dispatcher = null_dispatcher, typename Logger = null_logger>
class pipe;

// Reads its ring on a thread of its own until stopped. Always owned through a
// shared pointer. The reader thread owns what it touches (the stop flag, the
// ring and the handler, in a state of its own), never the listener itself, so
// whoever drops the listener joins the thread.
// `stop` joins the reader thread; called from the handler itself (on the
// reader thread) it cannot, and only asks the thread to end: the next `stop`
// or the destructor on another thread joins it (receive_endpoint keeps a
// listener stopped that way until then).
template <typename Pipe>
class listener : public Pipe::listener_interface, public std::enable_shared_from_this<listener<Pipe>> {
 public:
  using slot_handler = typename Pipe::slot_handler;

  explicit listener(std::shared_ptr<Pipe> ring) : state_(std::make_shared<state>()) {
    state_->pipe.store(std::move(ring));
  }
  ~listener() override {
    stop();
    // Only when the last owner let go on the reader thread itself: the thread
    // ends on its own and touches nothing but the state it owns.
    if (mReader.joinable()) mReader.detach();
  }

  void start(slot_handler handler) override {
    stop();
    // A fresh state: a reader thread that stopped itself may still run its
    // handler out of the old one.
    auto next = std::make_shared<state>();
    next->handler = std::move(handler);
    std::shared_ptr<Pipe> ring = state_->pipe.load();
    next->pipe.store(ring);
    state_ = next;
    if (!ring) return;
    next->stop->store(false);
    mReader = std::thread([next] {
      while (!next->stop->load()) {
        if (std::shared_ptr<Pipe> current = next->pipe.load()) current->read(next->handler, next->stop, 500);
      }
    });
  }

  void stop() override {
    const std::shared_ptr<state> current = state_;
    std::shared_ptr<Pipe> ring = current->pipe.load();
    const bool was_running = ring && !current->stop->exchange(true);
    if (was_running) ring->signal_filled();
    if (mReader.joinable() && mReader.get_id() != std::this_thread::get_id()) mReader.join();
    if (was_running) current->pipe.store(nullptr);
  }

  void poll() override {
    const std::shared_ptr<state> current = state_;
    while (!current->stop->load()) {
      std::shared_ptr<Pipe> ring = current->pipe.load();
      if (!ring || !ring->read(current->handler, current->stop, 500)) return;
    }
  }

 private:
  struct state {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(true);
    shared_handle<Pipe> pipe;
    slot_handler handler;
  };

  std::shared_ptr<state> state_;
  std::thread mReader;
};

template <typename Slot, std::int32_t D, typename Dispatcher, typename Logger>
class pipe : public pipe_interface<Slot>, public std::enable_shared_from_this<pipe<Slot, D, Dispatcher, Logger>> {
 public:
  using base = pipe_interface<Slot>;
  using typename base::listener_interface;
  using typename base::release_function;
  using typename base::slot_handler;
  using typename base::slot_writer;
  using typename base::stop_flag;

  static constexpr std::int32_t depth = D;
  static constexpr ring_geometry geometry{D, sizeof(Slot)};
  static_assert(sizeof(Slot) == kSlotPrefixSize + Slot::payload_size);

  // 0 reader or 1 writer; nothing is opened.
  explicit pipe(std::int32_t mode) : ring_(ring::make(mode, geometry)) {}
  ~pipe() override { close(true); }

  std::int32_t in_use_count() const override { return ring_->in_use_count(); }
  bool open(const std::string& name) override { return ring_->open(name); }
  void close(bool immediate) override { ring_->close(immediate); }

  bool read(const slot_handler& handler, const stop_flag& stop, std::int32_t timeout_ms) override {
    return ring_->read(adapt(handler), stop, timeout_ms);
  }
  bool try_read(const slot_handler& handler) { return ring_->try_read(adapt(handler)); }

  bool write(const slot_writer& writer, bool overwrite, std::int32_t timeout_ms) override {
    return ring_->write(adapt(writer), overwrite, timeout_ms);
  }
  bool try_write(const slot_writer& writer, bool overwrite) { return ring_->try_write(adapt(writer), overwrite); }

  std::shared_ptr<listener_interface> create_listener() override {
    return std::make_shared<listener<pipe>>(this->shared_from_this());
  }

  void signal_filled() { ring_->signal_filled(); }
  // The untyped core (tests and diagnostics).
  const std::shared_ptr<ring>& core() const { return ring_; }

 private:
  static ring::slot_handler adapt(const slot_handler& handler) {
    if (!handler) return {};
    return [&handler](unsigned char* slot, const release_function& release) {
      return handler(*reinterpret_cast<Slot*>(slot), release);
    };
  }
  static ring::slot_writer adapt(const slot_writer& writer) {
    if (!writer) return {};
    return [&writer](unsigned char* slot) {
      writer(*reinterpret_cast<Slot*>(slot));
      return true;
    };
  }

  std::shared_ptr<ring> ring_;
};

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_PIPE_H_
