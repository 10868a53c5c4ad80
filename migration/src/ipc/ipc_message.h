// The message record at the start of a migration packet's data area, shared
// byte by byte with the team-messaging client (little-endian).
#ifndef MIGRATION_SRC_IPC_IPC_MESSAGE_H_
#define MIGRATION_SRC_IPC_IPC_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace migration {

struct IpcMessage {
  enum MessageType : std::int16_t {
    Ready = 0,
    DataKey = 1,   // announces a string stream: the data key
    DataPath = 2,  // announces a string stream: the export folder
    OrvialState = 3,
    Finished = 4,
  };
  enum OrvialStates : std::uint16_t {
    VerifyDataSuccess = 0,
    AccountNotMatch = 1,
    VerifyDataFail = 2,
  };

  static constexpr std::size_t kNameSize = 37;  // 36 characters and a zero byte

  std::int16_t type;
  char reserved[37];  // neither written nor read
  char name[kNameSize];
  std::uint32_t value;  // stream length (types 1 and 2), verdict (type 3)

  // The name up to its first zero byte, at most 36 characters.
  std::string nameText() const {
    const void* zero = std::memchr(name, 0, kNameSize - 1);
    return std::string(name, zero ? static_cast<const char*>(zero) - name : kNameSize - 1);
  }
  // Writes at most 36 characters and a zero byte.
  void setName(const std::string& text) {
    const std::size_t n = text.size() < kNameSize - 1 ? text.size() : kNameSize - 1;
    std::memcpy(name, text.data(), n);
    name[n] = 0;
  }
};

static_assert(offsetof(IpcMessage, type) == 0);
static_assert(offsetof(IpcMessage, name) == 39);
static_assert(offsetof(IpcMessage, value) == 76);
static_assert(sizeof(IpcMessage) == 80);

}  // namespace migration

#endif  // MIGRATION_SRC_IPC_IPC_MESSAGE_H_
