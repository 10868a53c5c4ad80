/*
 * Makes random 128-bit identifiers, writes them as 36-character text and checks such text. A
 * replaceable generator is shared by the whole process behind a mutex. generateGuid uses it when
 * one is set and createGuid otherwise, and toString turns the result into a form that isGuidText
 * accepts.
 */
#include "migration/src/ipc/guid.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/random.h"

namespace lumo {
namespace {

std::mutex& generatorMutex() {
  static std::mutex mutex;
  return mutex;
}

guid_generator& generator() {
  static guid_generator instance;
  return instance;
}

}  // namespace

guid createGuid() {
  std::uint8_t bytes[16];
  if (!platform::random::secure_bytes(bytes, sizeof bytes)) return guid{};
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  guid value;
  // The bytes go in highest first, so the text shows them in the order drawn: 12 34 56 78 becomes
  // 0x12345678 and prints as "12345678".
  value.data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  value.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  value.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(value.data4, bytes + 8, 8);
  return value;
}

void setGuidGenerator(guid_generator replacement) {
  std::lock_guard lock(generatorMutex());
  generator() = std::move(replacement);
}

guid generateGuid() {
  // The generator runs from a copy, outside the mutex, so it may call setGuidGenerator itself
  // without deadlock.
  guid_generator current;
  {
    std::lock_guard lock(generatorMutex());
    current = generator();
  }
  return current ? current() : createGuid();
}

std::string toString(const guid& value) {
  // Room for 32 digits, 4 hyphens and the closing zero byte.
  char text[37];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(value.data1), value.data2, value.data3, value.data4[0], value.data4[1],
                value.data4[2], value.data4[3], value.data4[4], value.data4[5], value.data4[6], value.data4[7]);
  return text;
}

bool isGuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace lumo
