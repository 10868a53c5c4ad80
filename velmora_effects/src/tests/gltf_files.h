// Pieces of the glTF files the loader and scene tests write: base64 text for
// data URIs and the binary container.
#ifndef VELMORA_EFFECTS_SRC_TESTS_GLTF_FILES_H_
#define VELMORA_EFFECTS_SRC_TESTS_GLTF_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::effects::test {

// `in` in base64 with '=' padding, as a data URI carries it.
inline std::string base64(const std::string& in) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// `v` as four little-endian bytes.
inline std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A binary container: the header, the JSON chunk padded with spaces and the
// BIN chunk padded with zeros to four bytes.
inline std::string glb(const std::string& json_text, const std::string& bin) {
  std::string j = json_text;
  while (j.size() % 4) j += ' ';
  std::string b = bin;
  while (b.size() % 4) b += '\0';
  const uint32_t total = 12 + 8 + uint32_t(j.size()) + 8 + uint32_t(b.size());
  return "glTF" + le32(2) + le32(total) + le32(uint32_t(j.size())) + le32(0x4E4F534A) + j + le32(uint32_t(b.size())) +
         le32(0x004E4942) + b;
}

}  // namespace velmora::effects::test

#endif  // VELMORA_EFFECTS_SRC_TESTS_GLTF_FILES_H_
