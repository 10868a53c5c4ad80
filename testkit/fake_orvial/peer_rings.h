// The two sides of the peer on the channel's rings: a sender that enciphers
// and queues message packets and string streams, and a receiver whose thread
// deciphers every packet, assembles the string streams it was told to expect
// and hands every other packet on as a message.
//
// A string stream is an announcing message (type, stream name, length in
// bytes) and then chunk packets named after the stream, each with the next
// piece of the text (at most one data area less one byte) and a zero byte.
#ifndef TESTKIT_FAKE_ORVIAL_PEER_RINGS_H_
#define TESTKIT_FAKE_ORVIAL_PEER_RINGS_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "testkit/fake_orvial/wire.h"

namespace fake_orvial {

// One thread sends at a time.
class Sender {
 public:
  explicit Sender(const std::string& key) : cipher_(key) {}
  ~Sender() { close(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool open(const std::string& topic);
  // Each waits without limit for a free slot; false when a packet was not queued.
  bool send(const std::string& id, const Message& message);
  bool sendString(const std::string& id, std::int16_t type, const std::string& text);
  void close();

 private:
  bool put(Packet& packet);

  PacketCipher cipher_;
  std::shared_ptr<Ring> ring_;
};

class Receiver {
 public:
  // Called on the receive thread with the identifier text and the message.
  using MessageFunction = std::function<void(const std::string& id, const Message& message)>;
  using TextFunction = std::function<void(const std::string& text)>;

  explicit Receiver(const std::string& key) : cipher_(key) {}
  ~Receiver() { close(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool open(const std::string& topic);
  void start(MessageFunction onMessage);
  // Receive thread only (from the message function): collects the stream of
  // that name and length, then calls `done` with its text once.
  void expectStream(const std::string& name, std::size_t length, TextFunction done);
  // Ends the receive thread, waits for it and lets the ring go.
  void close();

 private:
  struct Stream {
    std::string name;
    std::size_t length = 0;
    std::string text;
    TextFunction done;
    ~Stream();
  };

  void run();
  void handle(Packet& packet);

  PacketCipher cipher_;
  std::shared_ptr<Ring> ring_;
  MessageFunction onMessage_;
  std::list<Stream> streams_;  // receive thread only
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace fake_orvial

#endif  // TESTKIT_FAKE_ORVIAL_PEER_RINGS_H_
