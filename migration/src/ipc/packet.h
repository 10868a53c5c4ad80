// One slot of a migration ring: identifier text, IV and the enciphered data area.
#ifndef MIGRATION_SRC_IPC_PACKET_H_
#define MIGRATION_SRC_IPC_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace ipc {

inline constexpr std::size_t kIdSize = 37;  // 36 characters and a zero byte
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kDataOffset = 56;

template <class Message, std::size_t DataSize>
struct packet {
  static_assert(std::is_trivially_copyable_v<Message> && sizeof(Message) <= DataSize);
  static constexpr std::size_t kDataSize = DataSize;

  char id[kIdSize];  // handler id of a message, stream name of a chunk
  std::uint8_t iv[kIvSize];
  std::uint8_t unused[3];  // never written
  std::uint8_t data[DataSize];

  // The identifier text up to its first zero byte, at most 36 characters.
  std::string idText() const {
    const void* zero = std::memchr(id, 0, kIdSize - 1);
    return std::string(id, zero ? static_cast<const char*>(zero) - id : kIdSize - 1);
  }
  void setId(const std::string& text) {
    const std::size_t n = text.size() < kIdSize - 1 ? text.size() : kIdSize - 1;
    std::memcpy(id, text.data(), n);
    id[n] = 0;
  }
  // The data area seen as a message (the slot is plain bytes in shared memory).
  Message& message() { return *reinterpret_cast<Message*>(data); }
  const Message& message() const { return *reinterpret_cast<const Message*>(data); }
};

}  // namespace ipc

#endif  // MIGRATION_SRC_IPC_PACKET_H_
