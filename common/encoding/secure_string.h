// Enciphered texts and wiped buffers.
//
// EncryptedString holds one text enciphered with AES-256-CBC (PKCS#7) under
// the configured 32-byte key and a fresh random IV, and gives it out as the IV
// followed by the ciphertext, or as that record in standard Base64. Every
// buffer of key material, IV, ciphertext or plain text is wiped before it is
// freed.
//
// The key is a setting of the program: setCipherKeySource installs the
// function that produces it, and buildCipherKey asks it afresh for every use,
// so the key never sits in a long-lived buffer of this library.
#ifndef COMMON_ENCODING_SECURE_STRING_H_
#define COMMON_ENCODING_SECURE_STRING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dvo {

// Sets every byte to 0 in a way the compiler may not drop.
void secureWipe(void* data, std::size_t length);

// Fills `key` (32 bytes) from the configured source; false when none is set or
// the source fails (the buffer is then wiped).
using CipherKeySource = std::function<bool(std::uint8_t key[32])>;
void setCipherKeySource(CipherKeySource source);
bool buildCipherKey(std::uint8_t key[32]);

// Owns one byte buffer; wipes and frees it when given new content or destroyed.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  ~SecureBuffer();
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  // Takes ownership of `data` (allocated with new[]); null or 0 leaves it empty.
  void set(std::uint8_t* data, std::size_t length);
  const char* c_str() const { return data_ ? reinterpret_cast<const char*>(data_) : ""; }
  std::size_t size() const { return length_; }
  bool empty() const { return data_ == nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

// Plain bytes that must not outlive their use (a key text, a plaintext on its
// way into a cipher). Copies share one storage; the last copy to go wipes it
// before it is freed. Every byte is kept, zero bytes included. An allocation
// failure propagates as std::bad_alloc. Immutable once made, so copies may be
// read from any thread.
class SecureString {
 public:
  SecureString();
  explicit SecureString(const std::string& text);
  // A copy of exactly `length` bytes at `data`; an empty range (or null data)
  // gives an empty string.
  SecureString(const void* data, std::size_t length);

  const std::uint8_t* data() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Storage;
  std::shared_ptr<const Storage> storage_;
};

struct SecureStringData;

// Copies share the enciphered data; the last one wipes and frees it.
class EncryptedString {
 public:
  EncryptedString();
  explicit EncryptedString(const std::string& plainText);
  explicit EncryptedString(const std::vector<std::uint8_t>& record);

  static EncryptedString fromBase64(const std::string& text);

  bool empty() const;
  std::vector<std::uint8_t> toBytes() const;
  std::string toBase64() const;
  // Deciphers into `buffer` (with a NUL after the plain bytes); leaves it as it
  // was when there is no ciphertext or the cipher fails.
  void decryptTo(SecureBuffer& buffer) const;

 private:
  std::shared_ptr<SecureStringData> data_;
};

}  // namespace dvo

#endif  // COMMON_ENCODING_SECURE_STRING_H_
