// AES-256 in counter mode, the one implementation of it for every component
// (the headset vendor link and the migration channel write their bytes with
// it, so its output is fixed by their peers and files).
//
// The counter block is the 16 bytes of `iv`, incremented as one 128-bit
// big-endian number per 16-byte block of data (the standard increment, as
// OpenSSL's EVP_aes_256_ctr does it). Enciphering and
// deciphering are the same operation. Thread-safe: each call makes its own
// cipher context.
#ifndef COMMON_CRYPTO_AES_CTR_H_
#define COMMON_CRYPTO_AES_CTR_H_

#include <cstddef>
#include <cstdint>

namespace parlune::crypto {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesCtrIvSize = 16;

// Writes `size` bytes of `in` under `key` (kAes256KeySize bytes) from counter
// block `iv` (kAesCtrIvSize bytes) into `out`; `out` may be `in` (in place).
// True when every byte was written; false when OpenSSL fails or `size` is
// beyond what one EVP call takes (INT_MAX), and `out` may then be partly
// written. Zero bytes always succeed.
bool aes256_ctr(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                std::size_t size);

// True when the linked OpenSSL offers AES-256-CTR at all.
bool aes256_ctr_available();

}  // namespace parlune::crypto

#endif  // COMMON_CRYPTO_AES_CTR_H_
