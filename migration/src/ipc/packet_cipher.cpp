/*
 * Turns Base64 key text into a cipher and runs AES-256 in counter mode over data areas in place.
 * fromKeyText decodes the text through decodeKeyText and gives a cipher only for a key of exactly
 * 32 bytes. encipher draws a new IV and hands it back to the caller, who must pass the same one to
 * decipher. Temporary copies of the key are wiped on the way.
 */
#include "migration/src/ipc/packet_cipher.h"

#include <cjose/base64.h>
#include <cjose/util.h>
#include <openssl/rand.h>

#include "common/crypto/aes_ctr.h"
#include "common/encoding/secure_string.h"

namespace crypto {
namespace {

// cjose's decoder asserts on some malformed groups instead of failing, so the
// text is checked first: standard alphabet, "=" only at the end (at most two),
// and no group of a single character.
bool wellFormedBase64(const std::string& padded) {
  if (padded.empty() || padded.size() % 4 != 0) return false;
  std::size_t data = padded.size();
  while (data > 0 && padded[data - 1] == '=') --data;
  // "A===" fails here, since it has three padding characters.
  if (padded.size() - data > 2 || data % 4 == 1) return false;
  // Padding inside the text fails too, as "=" is not in the alphabet: "AB=C" is refused.
  for (std::size_t i = 0; i < data; ++i) {
    const char c = padded[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string encodeKeyText(const std::string& key) {
  if (key.empty()) return {};
  char* out = nullptr;
  std::size_t outLength = 0;
  cjose_err err{};
  if (!cjose_base64_encode(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), &out, &outLength, &err)) {
    return {};
  }
  std::string text(out, outLength);
  // The buffer holds the key as text, so it is wiped before it goes back through cjose's own
  // deallocator.
  dvo::secureWipe(out, outLength);
  cjose_get_dealloc()(out);
  return text;
}

bool decodeKeyText(const std::string& text, std::array<std::uint8_t, kKeySize>& key) {
  // Wiped first, so that each failing return below leaves no earlier key in the caller's array.
  dvo::secureWipe(key.data(), key.size());
  if (text.empty()) return false;
  std::string padded = text;
  while (padded.size() % 4 != 0) padded.push_back('=');
  if (!wellFormedBase64(padded)) {
    dvo::secureWipe(padded.data(), padded.size());
    return false;
  }
  std::uint8_t* out = nullptr;
  std::size_t outLength = 0;
  cjose_err err{};
  const bool decoded = cjose_base64_decode(padded.data(), padded.size(), &out, &outLength, &err);
  dvo::secureWipe(padded.data(), padded.size());
  if (!decoded) return false;
  // A longer key is refused, not cut. 43 characters without padding gain one "=" and decode to 32
  // bytes.
  const bool fits = outLength == kKeySize;
  if (fits) std::copy(out, out + kKeySize, key.begin());
  dvo::secureWipe(out, outLength);
  cjose_get_dealloc()(out);
  return fits;
}

std::shared_ptr<packet_cipher> packet_cipher::fromKeyText(const std::string& keyText) {
  std::array<std::uint8_t, kKeySize> key{};
  if (!decodeKeyText(keyText, key)) return nullptr;
  auto cipher = std::make_shared<packet_cipher>(key);
  dvo::secureWipe(key.data(), key.size());
  return cipher;
}

packet_cipher::~packet_cipher() { dvo::secureWipe(key_.data(), key_.size()); }

bool packet_cipher::run(std::uint8_t* data, std::size_t size, const std::uint8_t iv[16]) const {
  // Counter mode: enciphering and deciphering are the same operation.
  return parlune::crypto::aes256_ctr(key_.data(), iv, data, data, size);
}

bool packet_cipher::encipher(std::uint8_t* data, std::size_t size, std::uint8_t iv[16]) const {
  // Drawn before the data is touched, so the throw leaves it unchanged. Repeating an IV under one
  // key would repeat the key stream.
  if (RAND_bytes(iv, 16) != 1) throw exception("RAND_Bytes failed to generate random bytes");
  return run(data, size, iv);
}

bool packet_cipher::decipher(std::uint8_t* data, std::size_t size, const std::uint8_t iv[16]) const {
  return run(data, size, iv);
}

}  // namespace crypto
