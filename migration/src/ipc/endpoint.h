// The two endpoints of a migration ring: the send endpoint writes message
// packets and string streams, the receive endpoint runs a receive thread that
// passes every packet through its handler chain.
//
// A string stream is one announcing message (type, stream name, length in
// bytes) followed by chunk packets whose identifier is the stream name, each
// holding the next piece of the text (at most one data area less one byte) and
// a zero byte. Pieces are cut by length, so a text may hold zero bytes.
//
// Thread rules: one thread sends at a time; `addHandler` may be called from any
// thread; `stop` and `close` must not race with `open` or `start`.
#ifndef MIGRATION_SRC_IPC_ENDPOINT_H_
#define MIGRATION_SRC_IPC_ENDPOINT_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "migration/src/ipc/channel.h"
#include "migration/src/ipc/guid.h"
#include "migration/src/ipc/log.h"
#include "migration/src/ipc/packet.h"
#include "migration/src/ipc/packet_cipher.h"
#include "migration/src/ipc/packet_handler.h"

namespace ipc {

template <class Message, std::int32_t Slots, std::size_t Size>
class endpoint {
 public:
  using packet_type = packet<Message, Size>;
  using channel_type = channel<packet_type, Slots>;

  const std::string& topic() const { return topic_; }
  bool isOpen() const { return channel_ != nullptr; }

 protected:
  bool openChannel(const std::string& topic, int mode) {
    auto ring = std::make_shared<channel_type>(mode);
    if (!ring->open(topic)) return false;
    channel_ = std::move(ring);
    topic_ = topic;
    return true;
  }
  void closeChannel() {
    if (channel_) channel_->close();
    channel_.reset();
    topic_.clear();
  }

  std::shared_ptr<channel_type> channel_;
  std::string topic_;
};

template <class Message, std::int32_t Slots, std::size_t Size>
class send_endpoint : public endpoint<Message, Slots, Size> {
 public:
  using base = endpoint<Message, Slots, Size>;
  using packet_type = typename base::packet_type;
  using builder = std::function<void(Message&)>;

  ~send_endpoint() { close(); }

  bool open(const std::string& topic) { return this->openChannel(topic, basic_channel::kWriter); }
  void setOverwrite(bool overwrite) { overwrite_ = overwrite; }

  // Installs the packet cipher. Without a 32-byte key the endpoint refuses
  // every later send (nothing leaves in the clear) and false is returned.
  bool enableEncryption(const std::string& keyText) {
    std::shared_ptr<crypto::packet_cipher> cipher = crypto::packet_cipher::fromKeyText(keyText);
    cipher_ = [cipher](packet_type& packet) {
      if (!cipher) return false;
      try {
        std::uint8_t iv[kIvSize];
        if (!cipher->encipher(packet.data, Size, iv)) return false;
        std::memcpy(packet.iv, iv, kIvSize);
        return true;
      } catch (const crypto::exception& error) {
        MIGRATION_LOG(DVOLOG_ERROR, "Failed to encrypt IPC packet: " << error.what());
        return false;
      }
    };
    return cipher != nullptr;
  }

  // Writes one message packet; false when it was not queued.
  bool sendMessage(const std::string& id, const builder& build) {
    auto ring = this->channel_;
    if (!ring) return false;
    return ring->write(
        [&](packet_type& packet) {
          packet.setId(id);
          if (build) build(packet.message());
          return cipher_ ? cipher_(packet) : true;
        },
        overwrite_, basic_channel::kWaitForever);
  }

  // Writes one string stream; false as soon as one of its packets was not queued.
  bool sendString(const std::string& id, std::int16_t type, const std::string& text) {
    const std::string name = lumo::toString(lumo::generateGuid());
    const bool announced = sendMessage(id, [&](Message& message) {
      message.type = type;
      message.value = static_cast<std::uint32_t>(text.size());
      message.setName(name);
    });
    if (!announced) return false;
    auto ring = this->channel_;
    std::size_t offset = 0;
    while (offset < text.size()) {
      const std::size_t left = text.size() - offset;
      const std::size_t piece = left < Size - 1 ? left : Size - 1;
      const bool queued = ring && ring->write(
                                      [&](packet_type& packet) {
                                        packet.setId(name);
                                        std::memcpy(packet.data, text.data() + offset, piece);
                                        packet.data[piece] = 0;
                                        return cipher_ ? cipher_(packet) : true;
                                      },
                                      overwrite_, basic_channel::kWaitForever);
      if (!queued) return false;
      offset += piece;
    }
    return true;
  }

  void close() { this->closeChannel(); }

 private:
  bool overwrite_ = false;
  std::function<bool(packet_type&)> cipher_;
};

template <class Message, std::int32_t Slots, std::size_t Size>
class receive_endpoint : public endpoint<Message, Slots, Size> {
 public:
  using base = endpoint<Message, Slots, Size>;
  using packet_type = typename base::packet_type;
  using channel_type = typename base::channel_type;
  using handler_ptr = std::shared_ptr<packet_handler<packet_type>>;
  using packet_callback = std::function<void(packet_type&)>;
  // Identifier text and message of a packet that passed the chain.
  using message_handler = std::function<void(const std::string&, Message&)>;

  ~receive_endpoint() {
    close();
    // Only when the endpoint is destroyed from its own callback: the thread
    // ends on its own and touches nothing but what it owns.
    for (std::thread* thread : {&thread_, &retired_}) {
      if (thread->joinable()) thread->detach();
    }
  }

  bool open(const std::string& topic) { return this->openChannel(topic, basic_channel::kReader); }

  // Starts the receive thread, which calls `callback` with every packet read.
  // The thread keeps what it uses (ring, stop flag, callback), so it never
  // touches the endpoint itself. A running thread is stopped first (which
  // stops the ring too, so a restarted thread only drains what is queued).
  void start(packet_callback callback) {
    if (thread_.joinable()) stop();
    auto ring = this->channel_;
    if (!ring) return;
    // Held until thread_ names the new thread: a callback of that thread that
    // calls stop() waits here instead of reading thread_ half assigned.
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) {
      // Started from the callback of a thread that stopped itself: that
      // thread is the caller, joined later by a stop on another thread.
      retired_ = std::move(thread_);
    }
    auto stopFlag = std::make_shared<std::atomic<bool>>(false);
    stop_flag_ = stopFlag;
    thread_ = std::thread([ring, stopFlag, callback = std::move(callback)] {
      const std::function<void(packet_type&)> each = [&callback](packet_type& packet) {
        if (callback) callback(packet);
      };
      while (!stopFlag->load()) {
        if (!ring->read(each, basic_channel::kWaitForever) && (ring->stopped() || ring->broken())) break;
      }
    });
  }

  // The packet callback of this system: the handler chain, then (when the
  // chain lets the packet through) the message handler.
  packet_callback chainCallback(message_handler onMessage) const {
    return [chain = chain_, onMessage = std::move(onMessage)](packet_type& packet) {
      if (runChain(*chain, packet) && onMessage) onMessage(packet.idText(), packet.message());
    };
  }

  void addHandler(handler_ptr handler) {
    if (!handler) return;
    std::lock_guard lock(chain_->mutex);
    chain_->handlers.push_back(std::move(handler));
  }
  std::size_t handlerCount() const {
    std::lock_guard lock(chain_->mutex);
    return chain_->handlers.size();
  }
  // Runs the chain on one packet; true when the packet goes on.
  bool runHandlers(packet_type& packet) { return runChain(*chain_, packet); }

  // Ends the receive thread and waits for it. Called on the receive thread
  // itself (from its callback) it only asks the thread to end, which it does
  // once the callback returns; the next stop, start or close on another
  // thread, or the destructor, joins it.
  void stop() {
    std::thread ending[2];
    {
      std::lock_guard lock(thread_mutex_);
      if (stop_flag_) stop_flag_->store(true);
      if (this->channel_) this->channel_->stop();
      std::thread* threads[2] = {&thread_, &retired_};
      for (int i = 0; i < 2; ++i) {
        if (threads[i]->joinable() && threads[i]->get_id() != std::this_thread::get_id()) {
          ending[i] = std::move(*threads[i]);
        }
      }
      stop_flag_.reset();
    }
    // Joined without the lock: the ending thread's callback may call stop().
    for (std::thread& thread : ending) {
      if (thread.joinable()) thread.join();
    }
  }

  void close() {
    stop();
    {
      std::lock_guard lock(chain_->mutex);
      chain_->handlers.clear();
    }
    this->closeChannel();
  }

 private:
  struct chain {
    mutable std::recursive_mutex mutex;
    std::list<handler_ptr> handlers;  // guarded by mutex
  };

  // Walks a snapshot of the chain, so a handler (or a callback it makes) may
  // add handlers or even empty the chain while the walk goes on.
  static bool runChain(chain& handlers, packet_type& packet) {
    std::lock_guard lock(handlers.mutex);
    const std::vector<handler_ptr> snapshot(handlers.handlers.begin(), handlers.handlers.end());
    bool result = true;
    for (const handler_ptr& handler : snapshot) {
      if (!result) break;
      bool done = false;
      if (handler->accept(packet)) result = handler->handle(packet, done);
      if (done) handlers.handlers.remove(handler);
    }
    return result;
  }

  std::shared_ptr<chain> chain_ = std::make_shared<chain>();
  std::mutex thread_mutex_;  // guards stop_flag_, thread_ and retired_ (never held across a join)
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::thread thread_;
  std::thread retired_;  // a thread that stopped itself and was replaced before it was joined
};

// Both directions of one channel: a send endpoint and a receive endpoint.
template <class Message, std::int32_t Slots, std::size_t Size>
class send_receive : public send_endpoint<Message, Slots, Size>, public receive_endpoint<Message, Slots, Size> {
 public:
  using sender_type = send_endpoint<Message, Slots, Size>;
  using receiver_type = receive_endpoint<Message, Slots, Size>;
  sender_type& sender() { return *this; }
  receiver_type& receiver() { return *this; }
  const sender_type& sender() const { return *this; }
  const receiver_type& receiver() const { return *this; }
};

template <class Message, std::int32_t Slots, std::size_t Size>
class send_receive_channel : public send_receive<Message, Slots, Size> {};

}  // namespace ipc

#endif  // MIGRATION_SRC_IPC_ENDPOINT_H_
