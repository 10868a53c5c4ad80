// The packet cipher of the migration channel: AES-256-CTR over a packet's whole
// data area with a fresh random 16-byte IV per packet, under a 32-byte key that
// travels between the parts of this process as standard Base64 text.
//
// There is no built-in key: an empty or malformed key text, or one that does
// not decode to exactly 32 bytes, gives no cipher. Key bytes are wiped when a
// cipher goes.
#ifndef MIGRATION_SRC_IPC_PACKET_CIPHER_H_
#define MIGRATION_SRC_IPC_PACKET_CIPHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace crypto {

class exception : public std::exception {
 public:
  explicit exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

inline constexpr std::size_t kKeySize = 32;

// Standard Base64 ("+", "/", "=" padding) of the key bytes; empty for empty input.
std::string encodeKeyText(const std::string& key);

// Pads `text` with "=" to a multiple of 4 and decodes it (standard alphabet
// only); true when that gives exactly 32 bytes. `key` is wiped otherwise.
bool decodeKeyText(const std::string& text, std::array<std::uint8_t, kKeySize>& key);

// One key, ready to encipher and decipher data areas. Thread-safe (each call
// makes its own cipher context).
class packet_cipher {
 public:
  // Null when the key text does not give a 32-byte key.
  static std::shared_ptr<packet_cipher> fromKeyText(const std::string& keyText);
  explicit packet_cipher(const std::array<std::uint8_t, kKeySize>& key) : key_(key) {}
  ~packet_cipher();
  packet_cipher(const packet_cipher&) = delete;
  packet_cipher& operator=(const packet_cipher&) = delete;

  // Makes a random IV into `iv` and enciphers `data` in place. Throws
  // crypto::exception when no random bytes are to be had; false when the
  // cipher fails (the data may then be partly changed).
  bool encipher(std::uint8_t* data, std::size_t size, std::uint8_t iv[16]) const;
  // Deciphers `data` in place under `iv`; false when the cipher fails.
  bool decipher(std::uint8_t* data, std::size_t size, const std::uint8_t iv[16]) const;

 private:
  bool run(std::uint8_t* data, std::size_t size, const std::uint8_t iv[16]) const;
  std::array<std::uint8_t, kKeySize> key_;
};

}  // namespace crypto

#endif  // MIGRATION_SRC_IPC_PACKET_CIPHER_H_
