/*
 * Converts packets to message fields and back and enciphers their data area. A sender sets the
 * identifier and the message and then seals the packet; a receiver has to open it before reading
 * the message, because type, name and value lie in the enciphered part, while the identifier stays
 * in plain text. The ring's fault callbacks report to standard error.
 */
#include "testkit/fake_orvial/wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/encoding/secure_string.h"
#include "platform/random.h"

namespace fake_orvial {

void RingTraits::event_failed(const std::string& name) {
  std::fprintf(stderr, "fake_orvial: cannot make event %s\n", name.c_str());
}
void RingTraits::segment_missing(const std::string& /*name*/) {}
void RingTraits::segment_failed(const std::string& name) {
  std::fprintf(stderr, "fake_orvial: cannot open or create shared memory %s\n", name.c_str());
}
void RingTraits::ring_broken(const std::string& name, const char* what) {
  std::fprintf(stderr, "fake_orvial: ring %s is unusable: %s\n", name.c_str(), what);
}

namespace {

constexpr std::size_t kTypeOffset = 0;
constexpr std::size_t kNameOffset = 39;
constexpr std::size_t kNameSize = 37;
constexpr std::size_t kValueOffset = 76;

// Searches only the first size - 1 bytes and falls back to that length, so a field without a zero
// byte is not read past its end. With size 37 the result has at most 36 characters. size must be
// at least 1.
std::string boundedText(const char* bytes, std::size_t size) {
  const void* zero = std::memchr(bytes, 0, size - 1);
  return std::string(bytes, zero != nullptr ? static_cast<const char*>(zero) - bytes : size - 1);
}

// Cuts text that is too long: 40 characters into a 37-byte field store 36 and a zero at index 36.
// Bytes after the zero keep their old contents.
void putBoundedText(char* bytes, std::size_t size, const std::string& text) {
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(bytes, text.data(), n);
  bytes[n] = 0;
}

}  // namespace

std::string idText(const Packet& packet) { return boundedText(packet.id, kIdSize); }

void setId(Packet& packet, const std::string& text) { putBoundedText(packet.id, kIdSize, text); }

Message readMessage(const Packet& packet) {
  const std::uint8_t* d = packet.data;
  Message message;
  message.type = static_cast<std::int16_t>(d[kTypeOffset] | (d[kTypeOffset + 1] << 8));
  message.name = boundedText(reinterpret_cast<const char*>(d + kNameOffset), kNameSize);
  // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  message.value = static_cast<std::uint32_t>(d[kValueOffset]) | static_cast<std::uint32_t>(d[kValueOffset + 1]) << 8 |
                  static_cast<std::uint32_t>(d[kValueOffset + 2]) << 16 |
                  static_cast<std::uint32_t>(d[kValueOffset + 3]) << 24;
  return message;
}

void writeMessage(Packet& packet, const Message& message) {
  std::uint8_t* d = packet.data;
  // Going through the unsigned type gives the shift defined bits for negative types: -1 becomes
  // 0xffff and is stored as two 0xff bytes.
  const auto type = static_cast<std::uint16_t>(message.type);
  d[kTypeOffset] = static_cast<std::uint8_t>(type & 0xff);
  d[kTypeOffset + 1] = static_cast<std::uint8_t>(type >> 8);
  putBoundedText(reinterpret_cast<char*>(d + kNameOffset), kNameSize, message.name);
  for (int i = 0; i < 4; ++i) d[kValueOffset + i] = static_cast<std::uint8_t>(message.value >> (8 * i));
}

std::string newGuidText() {
  unsigned char b[16] = {};
  platform::random::secure_bytes(b, sizeof b);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

PacketCipher::PacketCipher(const std::string& key) : valid_(key.size() == key_.size()) {
  if (valid_) std::memcpy(key_.data(), key.data(), key_.size());
}

PacketCipher::~PacketCipher() { dvo::secureWipe(key_.data(), key_.size()); }

bool PacketCipher::seal(Packet& packet) const {
  // run() reads packet.iv, so the IV must be in place first. Counter mode needs a new one per
  // packet, since a repeated IV under one key repeats the key stream.
  if (!valid_ || RAND_bytes(packet.iv, static_cast<int>(kIvSize)) != 1) return false;
  return run(packet);
}

bool PacketCipher::open(Packet& packet) const { return valid_ && run(packet); }

bool PacketCipher::run(Packet& packet) const {
  // Counter mode: one operation both ways.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_.data(), packet.iv) != 1) return false;
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), packet.data, &written, packet.data, static_cast<int>(kDataSize)) != 1) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), packet.data + written, &tail) != 1) return false;
  // Counter mode adds no padding, so the output is exactly as long as the input.
  return static_cast<std::size_t>(written + tail) == kDataSize;
}

}  // namespace fake_orvial
