// The cipher of the application messages exchanged with the maker's desktop
// application. The peer's format fixes it: AES-256 keyed from the link's two
// key constants and the client id, one all-zero nonce for every message, no
// tag; the cipher text is exactly as long as the plain text. This is GCM
// without its tag, that is AES in counter mode from GCM's first data block,
// which is how it is computed here.
//
// It is weak, and kept only because the peer speaks nothing else: every
// message of a client, both ways, is enciphered with the same keystream, so
// a reader of two messages has the exclusive-or of their texts (and with one
// text known, the other), and nothing detects a changed message (a flipped
// cipher bit flips the same text bit). Mending it needs the peer to change
// too: a nonce of its own for every message (sent with it), or a counter per
// direction that is never reused under one key, and a MAC (or GCM's tag)
// over nonce and cipher text, checked before anything is deciphered. What
// keeps other processes off the link today is the owner-only shared objects
// and the transport's sender check.
//
// Thread safety: no state changes after construction; Encrypt and Decrypt may
// run on several threads at once.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_CRYPTOR_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_CRYPTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/ipc_message.h"

namespace ostrel_sdk::internal::secure_ipc {

class ICryptor {
 public:
  virtual ~ICryptor() = default;
  virtual std::vector<std::uint8_t> Encrypt(const std::vector<std::uint8_t>& plain) = 0;
  virtual std::vector<std::uint8_t> Decrypt(const std::vector<std::uint8_t>& cipher) = 0;
};

class CCryptor : public ICryptor {
 public:
  // The largest text either way: one transport record's data.
  static constexpr std::size_t kMaxEncryptSize = 1023;
  static constexpr std::size_t kMaxDecryptSize = 1024;

  // `keyInput` is empty (version 1.0 peers: the key mixes both constants) or
  // the 16-byte client id (mixed with constant A). Each constant is 32
  // hexadecimal digits, used as its ASCII bytes; a missing or malformed one
  // leaves the object without a key, logged, and every call then gives an
  // empty result. Never throws for a cipher failure. `logger` may be null.
  CCryptor(const std::vector<std::uint8_t>& keyInput, ISecureIPCLogger* logger, const std::string& keyConstantA,
           const std::string& keyConstantB);
  ~CCryptor() override;
  CCryptor(const CCryptor&) = delete;
  CCryptor& operator=(const CCryptor&) = delete;

  // Empty for an empty input, a missing key or more than kMaxEncryptSize bytes.
  std::vector<std::uint8_t> Encrypt(const std::vector<std::uint8_t>& plain) override;
  // Empty for an empty input, a missing key or more than kMaxDecryptSize bytes.
  std::vector<std::uint8_t> Decrypt(const std::vector<std::uint8_t>& cipher) override;

  bool HasKey() const { return engineReady_; }

  // True when `text` is 32 hexadecimal digits.
  static bool ValidKeyConstant(const std::string& text);

 private:
  // Runs the counter-mode keystream over `in`; false when the engine fails.
  bool Transform(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) const;
  void Log(int level, const std::string& text);

  std::vector<std::uint8_t> keyBytes_;
  bool engineReady_ = false;
  ISecureIPCLogger* logger_;
};

}  // namespace ostrel_sdk::internal::secure_ipc

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_CRYPTOR_H_
