/*
 * Runs AES-256 in counter mode over one buffer through OpenSSL; the data is XORed with a
 * keystream, so the same call encrypts and decrypts.
 */
#include "common/crypto/aes_ctr.h"

#include <openssl/evp.h>

#include <climits>

#include "common/crypto/cipher_context.h"

namespace parlune::crypto {

// key must hold 32 bytes, iv 16, and out needs room for size bytes.
bool aes256_ctr(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                std::size_t size) {
  // EVP_EncryptUpdate takes its length as an int.
  if (size > static_cast<std::size_t>(INT_MAX)) return false;
  CipherContext context = new_cipher_context();
  if (!context) return false;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1) return false;
  int written = 0;
  if (size > 0 && EVP_EncryptUpdate(context.get(), out, &written, in, static_cast<int>(size)) != 1) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(context.get(), out + written, &tail) != 1) return false;
  // Counter mode adds no padding: 20 bytes in give written 20 and tail 0.
  return static_cast<std::size_t>(written) + static_cast<std::size_t>(tail) == size;
}

bool aes256_ctr_available() { return EVP_aes_256_ctr() != nullptr; }

}  // namespace parlune::crypto
