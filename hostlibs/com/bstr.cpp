/*
 * Builds, measures and frees strings whose pointer lies four bytes inside their task-memory block,
 * just after the byte count. Every allocation ends in SysAllocStringLen, which writes that count,
 * and the length and free functions step back over it. A non-null pointer from elsewhere must
 * therefore not be passed to them.
 */
#include "hostlibs/com/bstr.h"

#include <cstring>
#include <limits>

#include "platform/text.h"

BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
  // Keeps the whole block within 32 bits: the limit is 2147483643 units, or 4294967286 bytes, and
  // the 4-byte prefix and 2-byte terminator bring that to 4294967292.
  constexpr std::uint32_t kMaxUnits = (std::numeric_limits<std::uint32_t>::max() - 8) / sizeof(char16_t);
  if (length > kMaxUnits || (text == nullptr && length > 0)) return nullptr;
  const std::uint32_t bytes = length * sizeof(char16_t);
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(sizeof(std::uint32_t) + bytes + sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, sizeof bytes);
  auto* units = reinterpret_cast<char16_t*>(block + sizeof(std::uint32_t));
  // The text may be null here, and memcpy must not be given a null pointer even for zero bytes.
  if (length > 0) std::memcpy(units, text, bytes);
  units[length] = u'\0';
  return units;
}

BSTR SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<std::uint32_t>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  CoTaskMemFree(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
}

std::uint32_t SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t), sizeof bytes);
  return bytes;
}

std::uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(char16_t); }

namespace com {

BSTR AllocBstrUtf8(std::string_view utf8) {
  std::u16string units = platform::text::utf8_to_utf16(utf8).value_or(std::u16string());
  return SysAllocStringLen(units.data(), static_cast<std::uint32_t>(units.size()));
}

std::u16string_view BstrView(BSTR text) { return std::u16string_view(text == nullptr ? u"" : text, SysStringLen(text)); }

std::string BstrToUtf8(BSTR text) { return platform::text::utf16_to_utf8(BstrView(text)).value_or(std::string()); }

}  // namespace com
