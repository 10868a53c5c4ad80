// Handlers in a receive endpoint's chain. Each packet passes the chain in order;
// a handler that accepts it decides, by its result, whether the packet goes on,
// and may leave the chain by setting its done flag.
//
// Handlers run on the receive thread, under the chain's mutex.
#ifndef MIGRATION_SRC_IPC_PACKET_HANDLER_H_
#define MIGRATION_SRC_IPC_PACKET_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding/secure_string.h"
#include "migration/src/ipc/packet_cipher.h"

namespace ipc {

template <class Packet>
class packet_handler {
 public:
  virtual ~packet_handler() = default;
  virtual bool accept(const Packet& packet) = 0;
  // True lets the packet go on to the next handler.
  virtual bool handle(Packet& packet, bool& done) = 0;
};

// Deciphers every packet in place; a packet that does not decipher (or any
// packet, when the handler has no key) goes no further.
template <class Packet>
class decrypt_handler : public packet_handler<Packet> {
 public:
  explicit decrypt_handler(const std::string& keyText) : cipher_(crypto::packet_cipher::fromKeyText(keyText)) {}
  bool hasKey() const { return cipher_ != nullptr; }

  bool accept(const Packet&) override { return true; }
  bool handle(Packet& packet, bool&) override {
    return cipher_ && cipher_->decipher(packet.data, Packet::kDataSize, packet.iv);
  }

 private:
  std::shared_ptr<crypto::packet_cipher> cipher_;
};

// Collects the chunks of one announced stream: packets whose identifier is the
// stream's name, each carrying the next piece (at most one data area less one
// byte) followed by a zero byte. A chunk without that zero byte after its piece
// is not a chunk of ours (garbled, or under another key) and is dropped. The
// buffer is wiped when the receiver goes.
template <class Packet>
class data_receiver : public packet_handler<Packet> {
 public:
  static constexpr std::size_t kChunkSize = Packet::kDataSize - 1;

  data_receiver(std::string name, std::size_t length) : name_(std::move(name)), length_(length), buffer_(length) {}
  ~data_receiver() override { dvo::secureWipe(buffer_.data(), buffer_.size()); }

  const std::string& name() const { return name_; }
  std::size_t length() const { return length_; }
  std::size_t received() const { return received_; }

  bool accept(const Packet& packet) override { return packet.idText() == name_; }

  bool handle(Packet& packet, bool& done) override {
    const std::size_t missing = length_ - received_;
    const std::size_t piece = missing > kChunkSize ? kChunkSize : missing;
    if (packet.data[piece] != 0) return false;
    std::copy(packet.data, packet.data + piece, buffer_.begin() + static_cast<std::ptrdiff_t>(received_));
    received_ += piece;
    if (received_ == length_) {
      completion();
      done = true;
    }
    return false;
  }

  // Called once, when the announced length has arrived.
  virtual void completion() = 0;

 protected:
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }

 private:
  std::string name_;
  std::size_t length_;
  std::size_t received_ = 0;
  std::vector<std::uint8_t> buffer_;
};

template <class Packet>
class string_data_receiver : public data_receiver<Packet> {
 public:
  using completion_function = std::function<void(const std::string&)>;

  string_data_receiver(std::string name, std::size_t length, completion_function done)
      : data_receiver<Packet>(std::move(name), length), done_(std::move(done)) {}

  void completion() override {
    if (!done_) return;
    const auto& bytes = this->buffer();
    std::string text(bytes.begin(), bytes.end());
    done_(text);
    dvo::secureWipe(text.data(), text.size());
  }

 private:
  completion_function done_;
};

}  // namespace ipc

#endif  // MIGRATION_SRC_IPC_PACKET_HANDLER_H_
