// Endpoints over the rings: the writing end (`send_endpoint`), the reading end
// (`receive_endpoint`, a listener whose handler gets sender id, payload and
// release function) and the two joined (`send_receive_channel`), plus the
// `factory` policy that makes their rings and listeners.
//
// P is the payload type (VelmoraPacket<N>), S its size and D the ring depth.
//
// Thread safety: the ring and listener pointers change only by atomic
// shared-pointer operations, so reset and stop may run while other threads
// send. The payload handler is assigned before start and not changed while
// the endpoint runs.
#ifndef VELMORA_COMMS_IPC_ENDPOINT_H_
#define VELMORA_COMMS_IPC_ENDPOINT_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "velmora_comms/ipc/pipe.h"

namespace velmora::ipc {

struct factory;

template <typename P, std::int32_t D, std::size_t S = sizeof(P), typename Dispatcher = null_dispatcher,
          typename Logger = null_logger, typename Factory = factory>
class endpoint {
 public:
  using slot_type = packet<P, S>;
  using pipe_type = pipe<slot_type, D, Dispatcher, Logger>;
  using release_function = typename pipe_type::release_function;

  endpoint() = default;
  virtual ~endpoint() { reset(); }
  endpoint(const endpoint&) = delete;
  endpoint& operator=(const endpoint&) = delete;

  bool is_open() const { return pipe_.load() != nullptr; }
  // Slots handed out and not yet returned; -1 while closed.
  std::int32_t pipe_status() const {
    std::shared_ptr<pipe_type> ring = pipe_.load();
    return ring ? ring->in_use_count() : -1;
  }
  // Closes the ring, not immediately: kept slots delay the unmapping.
  void reset() {
    std::shared_ptr<pipe_type> ring = pipe_.exchange(nullptr);
    if (!ring) return;
    name_.clear();
    ring->close(false);
  }
  std::string name() const { return name_; }
  std::shared_ptr<pipe_type> current_pipe() const { return pipe_.load(); }

 protected:
  friend struct velmora::ipc::factory;
  shared_handle<pipe_type> pipe_;
  std::string name_;
};

// Writes the sender id into a slot's prefix: at most 36 characters and a NUL;
// the bytes after the NUL are left as they are.
inline void write_sender_id(char* prefix, const std::string& id) {
  const std::size_t length = std::min<std::size_t>(id.size(), kSenderIdCapacity - 1);
  std::memcpy(prefix, id.data(), length);
  prefix[length] = '\0';
}

// The text at the start of a slot up to its first NUL (at most 36 characters).
inline std::string read_sender_id(const char* prefix) {
  const void* nul = std::memchr(prefix, '\0', kSenderIdCapacity);
  const std::size_t length =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - prefix) : kSenderIdCapacity - 1;
  return std::string(prefix, length);
}

template <typename P, std::int32_t D, std::size_t S = sizeof(P), typename Dispatcher = null_dispatcher,
          typename Logger = null_logger, typename Factory = factory>
class send_endpoint : public endpoint<P, D, S, Dispatcher, Logger, Factory> {
 public:
  using fill_function = std::function<void(P& payload)>;
  using base = endpoint<P, D, S, Dispatcher, Logger, Factory>;
  using slot_type = typename base::slot_type;

  bool start(const std::string& name, bool overwrite) {
    if (!Factory::make_pipe(*this, name, 1)) return false;
    overwrite_ = overwrite;
    return true;
  }

  // Every send returns true only when the packet was written into a slot:
  // false on a closed endpoint, a stopped ring, or no free slot in time.
  bool send(const std::string& id, const fill_function& fill, std::int32_t timeout_ms) {
    std::shared_ptr<typename base::pipe_type> ring = this->pipe_.load();
    if (!ring) return false;
    return ring->write(
        [&](slot_type& slot) {
          write_sender_id(slot.sender_id, id);
          if (fill) fill(slot.payload);
        },
        overwrite_, timeout_ms);
  }

  // An image or other bytes. A byte count above the payload area is refused
  // (nothing is sent), so no reader is ever told of more bytes than there are.
  bool send(const std::string& id, std::int32_t type, const unsigned char* data, std::uint64_t size,
            const fill_function& fill, std::int32_t timeout_ms) {
    if (size > P::capacity) return false;
    return send(
        id,
        [&](P& payload) {
          payload.type = type;
          payload.size = size;
          if (size > 0) {
            if (data != nullptr) {
              std::memcpy(payload.data, data, static_cast<std::size_t>(size));
            } else {
              std::memset(payload.data, 0, static_cast<std::size_t>(size));
            }
          }
          if (fill) fill(payload);
        },
        timeout_ms);
  }

  // A text, cut to capacity - 1 bytes and ended by a NUL; `size` is the
  // length that was stored.
  bool send(const std::string& id, std::int32_t type, const std::string& text, const fill_function& fill,
            std::int32_t timeout_ms) {
    return send(
        id,
        [&](P& payload) {
          const std::size_t length = std::min<std::size_t>(text.size(), P::capacity - 1);
          payload.type = type;
          payload.size = length;
          std::memcpy(payload.data, text.data(), length);
          payload.data[length] = '\0';
          if (fill) fill(payload);
        },
        timeout_ms);
  }

  bool overwrite() const { return overwrite_; }

 private:
  bool overwrite_ = false;
};

template <typename P, std::int32_t D, std::size_t S = sizeof(P), typename Dispatcher = null_dispatcher,
          typename Logger = null_logger, typename Factory = factory>
class receive_endpoint : public endpoint<P, D, S, Dispatcher, Logger, Factory> {
 public:
  using base = endpoint<P, D, S, Dispatcher, Logger, Factory>;
  using pipe_type = typename base::pipe_type;
  using release_function = typename base::release_function;
  using listener_type = typename pipe_type::listener_interface;
  // True: the slot goes back at once. False: the handler keeps it and calls
  // the release function exactly once later, from any thread.
  using payload_handler = std::function<bool(const std::string& sender, const P& payload,
                                             const release_function& release)>;

  ~receive_endpoint() override {
    stop();
    // Joins a reader thread that stopped itself from its handler: the handler
    // runs on this endpoint's members until it returns.
    retired_.store(nullptr);
  }

  bool start(const std::string& name) { return Factory::make_listener(*this, name); }

  // Called from the payload handler (on the reader thread) it does not wait
  // for the thread, which ends once the handler returns; the next stop or the
  // destructor, on another thread, joins it.
  void stop() {
    this->reset();
    std::shared_ptr<listener_type> running = listener_.exchange(nullptr);
    if (!running) return;
    running->stop();
    // Kept until then: dropping a listener joins its thread, which cannot
    // happen on that thread. A listener kept by an earlier stop goes now.
    retired_.store(std::move(running));
  }

  payload_handler handler;

 protected:
  friend struct velmora::ipc::factory;
  shared_handle<listener_type> listener_;
  shared_handle<listener_type> retired_;
};

template <typename P, std::int32_t D, std::size_t S = sizeof(P), typename Dispatcher = null_dispatcher,
          typename Logger = null_logger, typename Factory = factory>
class send_receive_channel {
 public:
  using send_part = send_endpoint<P, D, S, Dispatcher, Logger, Factory>;
  using receive_part = receive_endpoint<P, D, S, Dispatcher, Logger, Factory>;
  using fill_function = typename send_part::fill_function;

  ~send_receive_channel() { stop(); }

  // The receive part is started only when the send part opened.
  bool start(const std::string& send_name, const std::string& receive_name, bool overwrite) {
    if (!sender.start(send_name, overwrite)) return false;
    return receiver.start(receive_name);
  }
  void stop() {
    sender.reset();
    receiver.stop();
  }
  bool is_open() const { return sender.is_open() && receiver.is_open(); }
  std::int32_t pipe_status() const { return sender.pipe_status(); }

  send_part sender;
  receive_part receiver;
};

// Makes the rings of endpoints and the listener of receive endpoints.
struct factory {
  // Mode 0 a reader ring, 1 a writer ring, opened under `name` and stored in
  // the endpoint. Any other mode or a failed open leaves the endpoint as is.
  template <typename Endpoint>
  static bool make_pipe(Endpoint& target, const std::string& name, std::int32_t mode) {
    if (mode != 0 && mode != 1) return false;
    auto ring = std::make_shared<typename Endpoint::pipe_type>(mode);
    if (!ring->open(name)) return false;
    target.pipe_.store(std::move(ring));
    target.name_ = name;
    return true;
  }

  template <typename Receiver>
  static bool make_listener(Receiver& target, const std::string& name) {
    using pipe_type = typename Receiver::pipe_type;
    using slot_type = typename Receiver::slot_type;
    if (!make_pipe(target, name, 0)) return false;
    std::shared_ptr<pipe_type> ring = target.pipe_.load();
    std::shared_ptr<typename pipe_type::listener_interface> reader = ring->create_listener();
    if (!reader) return false;
    Receiver* self = &target;
    reader->start([self](slot_type& slot, const typename pipe_type::release_function& release) {
      const std::string sender = read_sender_id(slot.sender_id);
      if (!self->handler) return true;
      return self->handler(sender, slot.payload, release);
    });
    target.listener_.store(std::move(reader));
    return true;
  }
};

}  // namespace velmora::ipc

#endif  // VELMORA_COMMS_IPC_ENDPOINT_H_
