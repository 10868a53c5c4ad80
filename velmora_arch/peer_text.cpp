/*
 * Cuts text at a byte limit, writes control bytes as hex escapes and appends the full size if
 * anything was cut.
 */
#include "velmora_arch/peer_text.h"

namespace velmora {

std::string printable_peer_text(std::string_view text, std::size_t max_bytes) {
  std::size_t keep = text.size();
  if (keep > max_bytes) {
    // With a limit of 1, the two-byte character C3 A9 is dropped whole, since text[1] is a
    // continuation byte.
    keep = max_bytes;
    // Back over UTF-8 continuation bytes so no character is split.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(keep + 32);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      // One input byte becomes four characters, so the result can be longer than max_bytes, which
      // limits only the input kept.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (keep < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace velmora
