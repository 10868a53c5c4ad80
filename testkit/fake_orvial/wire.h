// The bytes that cross the migration channel, as the team-messaging client
// lays them out: the ring layout choices, the packet record, the message
// fields inside a packet's data area and the packet cipher. Written on its own
// from the channel's rules so that a test of the service against this peer
// checks the service's reading of them; nothing here comes from the service.
#ifndef TESTKIT_FAKE_ORVIAL_WIRE_H_
#define TESTKIT_FAKE_ORVIAL_WIRE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/shm_ring/ring.h"

namespace fake_orvial {

// A ring: 24 header bytes, 12-byte nodes, then the packet slots with no gap.
// A list fault (a peer that died holding a lock byte, or wrote garbage) ends
// this side's use of the ring; a time-out below zero waits without limit.
struct RingTraits {
  static constexpr std::size_t slot_alignment = 1;
  static constexpr std::chrono::milliseconds spin_bound{200};
  static constexpr bool latch_faults = true;
  static constexpr parlune::shm_ring::write_wait write_waits = parlune::shm_ring::write_wait::whole_write;
  static constexpr bool wrong_mode_write_waits = false;
  static constexpr bool negative_timeout_waits_forever = true;

  // To standard error: the peer has no log of its own.
  static void event_failed(const std::string& name);
  static void segment_missing(const std::string& name);
  static void segment_failed(const std::string& name);
  static void ring_broken(const std::string& name, const char* what);
};

using Ring = parlune::shm_ring::ring<RingTraits>;

inline constexpr std::int32_t kSlots = 50;
inline constexpr std::size_t kIdSize = 37;  // 36 characters and a zero byte
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kDataSize = 4096;
inline constexpr std::size_t kChunkSize = kDataSize - 1;  // a chunk's piece is followed by a zero byte

struct Packet {
  char id[kIdSize];  // handler id of a message, stream name of a chunk
  std::uint8_t iv[kIvSize];
  std::uint8_t unused[3];
  std::uint8_t data[kDataSize];  // enciphered on the ring
};

static_assert(offsetof(Packet, iv) == 37);
static_assert(offsetof(Packet, data) == 56);
static_assert(sizeof(Packet) == 4152);

inline constexpr parlune::shm_ring::ring_geometry<RingTraits> kGeometry{kSlots, sizeof(Packet)};
static_assert(kGeometry.slots_offset() == 624);
static_assert(kGeometry.mapping_size() == 208224);

// The identifier text up to its first zero byte, at most 36 characters.
std::string idText(const Packet& packet);
// At most 36 characters and a zero byte.
void setId(Packet& packet, const std::string& text);

// Message types and the message fields at the start of the data area: a
// signed 16-bit type at 0, a zero-terminated name of at most 36 characters at
// 39 and an unsigned 32-bit value at 76, little-endian.
enum MessageType : std::int16_t { kReady = 0, kDataKey = 1, kDataPath = 2, kOrvialState = 3, kFinished = 4 };

struct Message {
  std::int16_t type = 0;
  std::string name;
  std::uint32_t value = 0;
};

Message readMessage(const Packet& packet);
void writeMessage(Packet& packet, const Message& message);

// A 36-character lower-case GUID text (8-4-4-4-12) from secure random bytes;
// a stream's name.
std::string newGuidText();

// AES-256-CTR over the whole data area under a 32-byte key, a fresh random IV
// per packet kept in the packet. The key bytes are wiped when the cipher goes.
class PacketCipher {
 public:
  // `key` must hold 32 bytes; otherwise every seal and open fails.
  explicit PacketCipher(const std::string& key);
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  // Makes the IV and enciphers the data area in place.
  bool seal(Packet& packet) const;
  // Deciphers the data area in place under the packet's IV.
  bool open(Packet& packet) const;

 private:
  bool run(Packet& packet) const;

  std::array<std::uint8_t, 32> key_{};
  bool valid_ = false;
};

}  // namespace fake_orvial

#endif  // TESTKIT_FAKE_ORVIAL_WIRE_H_
