/*
 * Derives one AES-256 key when the object is built and then runs the same counter-mode transform
 * for both directions. The constructor either ends with a full key and a probed engine or leaves
 * the object unable to work; it tells the outcome through the log and engineReady_. Encrypt and
 * Decrypt check for empty data or key, then the engine, then the size, and only then reach
 * Transform. A refusal or an engine failure comes back as an empty vector, so callers test for
 * emptiness.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/cryptor.h"

#include <openssl/crypto.h>

#include <array>
#include <cctype>

#include "common/crypto/aes_ctr.h"

namespace ostrel_sdk::internal::secure_ipc {
namespace {

constexpr std::size_t kKeySize = parlune::crypto::kAes256KeySize;
constexpr std::size_t kClientIdSize = 16;

// GCM's counter block for the first data block under a 12-byte zero nonce:
// the nonce, then the 32-bit counter 2 (1 is the tag's block). Messages stay
// far below 2^32 blocks, so counter mode's 128-bit increment matches GCM's.
constexpr std::array<std::uint8_t, parlune::crypto::kAesCtrIvSize> kFirstDataCounter = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                                         0, 0, 0, 0, 0, 0, 0, 2};

}  // namespace

// The length is tested before the digits, so a text of 31 or 33 characters fails whatever it
// holds. Upper and lower case digits both pass, but they give different keys, because the
// constructor uses the characters and not the number they spell.
bool CCryptor::ValidKeyConstant(const std::string& text) {
  if (text.size() != kKeySize) return false;
  for (const char c : text) {
    // The cast is needed because isxdigit is undefined for a negative char, which a byte above
    // 0x7F gives where char is signed.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

CCryptor::CCryptor(const std::vector<std::uint8_t>& keyInput, ISecureIPCLogger* logger,
                   const std::string& keyConstantA, const std::string& keyConstantB)
    : logger_(logger) {
  const bool mixInput = !keyInput.empty();
  // Nothing is written to keyBytes_ unless both operands of the mix have their full length, so the
  // vector holds either 0 or 32 bytes and never part of a key.
  if (ValidKeyConstant(keyConstantA) && (mixInput ? keyInput.size() == kClientIdSize
                                                  : ValidKeyConstant(keyConstantB))) {
    keyBytes_.resize(kKeySize);
    for (std::size_t i = 0; i < kKeySize; ++i) {
      // The 16-byte id is used twice to cover 32 bytes: i = 17 takes keyInput[1]. If that byte is
      // 0x05 and the constant's character is '1' (0x31), the key byte becomes 0x34.
      const std::uint8_t b = mixInput ? keyInput[i % kClientIdSize] : static_cast<std::uint8_t>(keyConstantB[i]);
      keyBytes_[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(keyConstantA[i]) ^ b);
    }
  }
  if (keyBytes_.size() < kKeySize) {
    Log(3, "Invalid Key for Encrypt/Decrypt");
    Log(3, "Failed to initialize cryptographic engine");
    return;
  }
  // Reached with a full key only. The result is kept because Encrypt and Decrypt refuse to work
  // without the engine, and HasKey reports this flag.
  engineReady_ = parlune::crypto::aes256_ctr_available();
  if (!engineReady_) {
    Log(3, "Failed BCryptOpenAlgorithmProvider");
    Log(3, "Failed to initialize cryptographic engine");
  }
}

CCryptor::~CCryptor() {
  Log(1, "Uninitialize Cryptographic Engine");
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is about
  // to be freed.
  if (!keyBytes_.empty()) OPENSSL_cleanse(keyBytes_.data(), keyBytes_.size());
}

bool CCryptor::Transform(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) const {
  // The output is sized first because the cipher writes through a raw pointer. On failure it is
  // emptied again, so that no half-made text is left to a caller.
  out.assign(in.size(), 0);
  if (!parlune::crypto::aes256_ctr(keyBytes_.data(), kFirstDataCounter.data(), in.data(), out.data(), in.size())) {
    out.clear();
    return false;
  }
  return true;
}

std::vector<std::uint8_t> CCryptor::Encrypt(const std::vector<std::uint8_t>& plain) {
  if (plain.empty() || keyBytes_.empty()) {
    Log(1, "Data or Key is empty to encrypt");
    return {};
  }
  if (!engineReady_) {
    Log(1, "Invaild cryptographic engine");
    return {};
  }
  // The limit itself is allowed: 1023 bytes pass and 1024 are refused. Decrypt accepts one byte
  // more.
  if (plain.size() > kMaxEncryptSize) {
    Log(3, "Encryption failed: " + std::to_string(plain.size()) + " bytes exceed the message limit");
    return {};
  }
  std::vector<std::uint8_t> out;
  if (!Transform(plain, out)) {
    Log(1, "Encryption failed with error -1");
    return {};
  }
  Log(1, "Encryption Success");
  return out;
}

// Counter mode combines the text with the keystream by exclusive-or, so deciphering is the same
// Transform call as enciphering.
std::vector<std::uint8_t> CCryptor::Decrypt(const std::vector<std::uint8_t>& cipher) {
  if (cipher.empty() || keyBytes_.empty()) {
    Log(1, "Data or Key is empty to decrypt");
    return {};
  }
  if (!engineReady_) {
    Log(1, "Failed to initialize crypto");
    return {};
  }
  if (cipher.size() > kMaxDecryptSize) {
    Log(3, "Decryption failed: " + std::to_string(cipher.size()) + " bytes exceed the message limit");
    return {};
  }
  std::vector<std::uint8_t> out;
  if (!Transform(cipher, out)) {
    Log(1, "Decryption failed with error -1");
    return {};
  }
  Log(1, "Decryption success");
  return out;
}

void CCryptor::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

}  // namespace ostrel_sdk::internal::secure_ipc
