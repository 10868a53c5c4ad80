/*
 * Moves enciphered packets over shared rings. A string travels as an announcement with a new name
 * and its length, followed by chunks that carry this name as their id. On the receiving side one
 * thread does the reading, deciphering and callbacks. The stream list has no lock, so once that
 * thread runs, streams must be added from within its callbacks.
 */
#include "testkit/fake_orvial/peer_rings.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/encoding/secure_string.h"

namespace fake_orvial {
namespace {

constexpr std::int32_t kNoLimit = -1;

// Plain text of a packet never outlives its use.
struct WipedPacket {
  Packet packet{};
  ~WipedPacket() { dvo::secureWipe(&packet, sizeof packet); }
};

}  // namespace

bool Sender::open(const std::string& topic) {
  close();
  auto ring = Ring::make(Ring::kWriter, kGeometry);
  // The ring is kept only once it has opened; after a failure the sender has none and sends return
  // false.
  if (!ring->open(topic)) return false;
  ring_ = std::move(ring);
  return true;
}

void Sender::close() {
  if (ring_) ring_->close(true);
  ring_.reset();
}

// Enciphers the caller's packet in place, so a packet must be filled anew for each call.
bool Sender::put(Packet& packet) {
  // Enciphered before it reaches the slot: no plain text in shared memory.
  if (!ring_ || !cipher_.seal(packet)) return false;
  return ring_->write(
      [&packet](unsigned char* slot) {
        std::memcpy(slot, &packet, sizeof packet);
        return true;
      },
      false, kNoLimit);
}

bool Sender::send(const std::string& id, const Message& message) {
  WipedPacket p;
  setId(p.packet, id);
  writeMessage(p.packet, message);
  return put(p.packet);
}

// A text of two full chunks and 5 bytes goes out as an announcement and three chunks, the last
// with 5 bytes. An empty text is the announcement alone.
bool Sender::sendString(const std::string& id, std::int16_t type, const std::string& text) {
  Message announce;
  announce.type = type;
  announce.name = newGuidText();
  announce.value = static_cast<std::uint32_t>(text.size());
  if (!send(id, announce)) return false;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t piece = std::min(kChunkSize, text.size() - offset);
    WipedPacket p;
    setId(p.packet, announce.name);
    std::memcpy(p.packet.data, text.data() + offset, piece);
    // The receiver checks for this zero, so the data area must have room for one byte beyond a
    // full chunk.
    p.packet.data[piece] = 0;
    if (!put(p.packet)) return false;
    offset += piece;
  }
  return true;
}

Receiver::Stream::~Stream() { dvo::secureWipe(text.data(), text.size()); }

bool Receiver::open(const std::string& topic) {
  close();
  auto ring = Ring::make(Ring::kReader, kGeometry);
  if (!ring->open(topic)) return false;
  ring_ = std::move(ring);
  return true;
}

void Receiver::start(MessageFunction onMessage) {
  if (!ring_ || thread_.joinable()) return;
  // Set before the thread exists, so the thread can read it without a lock.
  onMessage_ = std::move(onMessage);
  stop_->store(false);
  thread_ = std::thread([this] { run(); });
}

// The thread uses the ring and the streams, so it is told to stop and joined before either goes
// away. Calling this from a callback would make the thread join itself.
void Receiver::close() {
  stop_->store(true);
  if (ring_) ring_->stop();
  if (thread_.joinable()) thread_.join();
  if (ring_) ring_->close(true);
  ring_.reset();
  streams_.clear();
}

void Receiver::expectStream(const std::string& name, std::size_t length, TextFunction done) {
  // No chunk follows an empty stream, so it is finished here, before the call returns.
  if (length == 0) {
    if (done) done(std::string());
    return;
  }
  Stream& stream = streams_.emplace_back();
  stream.name = name;
  stream.length = length;
  stream.done = std::move(done);
}

void Receiver::run() {
  while (!stop_->load()) {
    WipedPacket p;
    const bool got = ring_->read_and_return(
        [&p](unsigned char* slot) { std::memcpy(&p.packet, slot, sizeof p.packet); }, stop_, kNoLimit);
    if (got) {
      handle(p.packet);
    } else if (ring_->stopped() || ring_->broken()) {
      break;
    }
  }
}

void Receiver::handle(Packet& packet) {
  // A packet that does not decipher is nobody's.
  if (!cipher_.open(packet)) return;
  const std::string id = idText(packet);
  // Open streams are tried before the message callback, so a packet bearing a stream's name is not
  // parsed as a message.
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->name != id) continue;
    // The sender's piece size is worked out again from what is still due, since a chunk carries no
    // length of its own.
    const std::size_t piece = std::min(kChunkSize, it->length - it->text.size());
    // Without the zero byte after its piece this is no chunk of the stream.
    if (packet.data[piece] != 0) return;
    it->text.append(reinterpret_cast<const char*>(packet.data), piece);
    if (it->text.size() == it->length) {
      // The stream is taken off the list before the callback runs, because the callback may add
      // streams. Erasing destroys the stream's text, hence the copy, which is wiped afterwards.
      const TextFunction done = std::move(it->done);
      std::string text = it->text;
      streams_.erase(it);
      if (done) done(text);
      dvo::secureWipe(text.data(), text.size());
    }
    return;
  }
  // Packets with other ids arrive here too, so the callback has to check the id.
  if (onMessage_) onMessage_(id, readMessage(packet));
}

}  // namespace fake_orvial
