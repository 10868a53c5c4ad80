// GUIDs for the names of string streams.
#ifndef MIGRATION_SRC_IPC_GUID_H_
#define MIGRATION_SRC_IPC_GUID_H_

#include <cstdint>
#include <functional>
#include <string>

namespace lumo {

struct guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};
static_assert(sizeof(guid) == 16);

// A random (version 4) GUID; the all-zero GUID when no random bytes are to be had.
guid createGuid();

// The process-wide generator of stream names; createGuid unless replaced.
// An empty function restores the default. Thread-safe.
using guid_generator = std::function<guid()>;
void setGuidGenerator(guid_generator generator);
guid generateGuid();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case.
std::string toString(const guid& value);

// True for 36 characters in that form (lower-case hexadecimal digits).
bool isGuidText(const std::string& text);

}  // namespace lumo

#endif  // MIGRATION_SRC_IPC_GUID_H_
