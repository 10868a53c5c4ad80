/*
 * Checks CCryptor against cipher texts worked out on the spot by two independent routes. KeyOf
 * rebuilds the key from the test's constants, GcmCipherText feeds it to OpenSSL's GCM, and HandCtr
 * builds the same key stream block by block; both must give the bytes that Encrypt returns. The
 * remaining tests cover how the key input and the two constants enter the key, which inputs are
 * refused and with what log lines, and that neither key constant nor text reaches the log.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/cryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/tests/test_logger.h"

namespace {

using ostrel_sdk::internal::secure_ipc::CCryptor;
using secure_ipc_test::TestLogger;
using Bytes = std::vector<std::uint8_t>;

const std::string kA = "0123456789abcdef0123456789ABCDEF";
const std::string kB = "fedcba9876543210fedcba9876543210";
// A key input is either empty or exactly 16 bytes like this one; the refusal test shows that 15
// bytes give no key.
const Bytes kId = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x46, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// The constants enter as their characters, not as decoded hex. Each character of kA is XORed with
// the matching character of kB when the input is empty, or else with the 16-byte input used twice
// over. With kId, key[0] is '0' (0x30) ^ 0x10 = 0x20, and key[16] is again 0x20, because kA[16] is
// also '0' and the input wraps round. A non-empty input must hold at least 16 bytes.
Bytes KeyOf(const Bytes& input) {
  Bytes key(32);
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t b = input.empty() ? static_cast<std::uint8_t>(kB[i]) : input[i % 16];
    key[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kA[i]) ^ b);
  }
  return key;
}

// The peer's cipher text: GCM under the zero nonce, tag thrown away.
Bytes GcmCipherText(const Bytes& key, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::array<unsigned char, 12> nonce{};
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  // The nonce length is set after the cipher is chosen and before the nonce is given, so key and
  // nonce have to come in a separate third call.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  // GCM is a stream mode, so the final step adds no bytes and the result is as long as the plain
  // text. The 16 spare bytes in the buffer are cut off below.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Counter mode by hand: each block of key stream is AES of the counter block
// nonce(12 zero bytes) || big-endian 32-bit counter, starting at 2.
Bytes HandCtr(const Bytes& key, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(plain.size());
  for (std::size_t block = 0; block * 16 < plain.size(); ++block) {
    std::array<unsigned char, 16> counter{};
    // GCM with a 12-byte nonce keeps counter 1 for its tag, so the data starts at 2. For 1023
    // bytes the last block is number 63 and uses counter 65.
    const std::uint32_t c = static_cast<std::uint32_t>(block + 2);
    counter[12] = static_cast<unsigned char>(c >> 24);
    counter[13] = static_cast<unsigned char>(c >> 16);
    counter[14] = static_cast<unsigned char>(c >> 8);
    counter[15] = static_cast<unsigned char>(c);
    std::array<unsigned char, 16> stream{};
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, stream.data(), &n, counter.data(), 16), 1);
    // The second bound ends a partial last block: for 17 bytes, block 1 uses one byte of its key
    // stream and drops the other 15.
    for (std::size_t i = 0; i < 16 && block * 16 + i < plain.size(); ++i) {
      out[block * 16 + i] = static_cast<std::uint8_t>(plain[block * 16 + i] ^ stream[i]);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The letters repeat every 26 bytes, out of step with the 16-byte blocks, so swapped or repeated
// blocks would show.
Bytes Text(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  return b;
}

TEST(Cryptor, MatchesGcmAndAHandMadeCounterMode) {
  for (const Bytes& input : {Bytes{}, kId}) {
    CCryptor cryptor(input, nullptr, kA, kB);
    ASSERT_TRUE(cryptor.HasKey());
    // The sizes lie on both sides of the 16-byte block edge and run up to 1023, the largest text
    // that Encrypt takes.
    for (std::size_t n : {1u, 15u, 16u, 17u, 100u, 512u, 513u, 1023u}) {
      const Bytes plain = Text(n);
      const Bytes sealed = cryptor.Encrypt(plain);
      ASSERT_EQ(sealed.size(), n);
      EXPECT_EQ(sealed, GcmCipherText(KeyOf(input), plain)) << n;
      EXPECT_EQ(sealed, HandCtr(KeyOf(input), plain)) << n;
      // Equal key and text give equal cipher text, which lets other tests recompute the bytes they
      // expect in a record.
      EXPECT_EQ(cryptor.Encrypt(plain), sealed) << "one nonce for every message";
      EXPECT_EQ(cryptor.Decrypt(sealed), plain);
    }
  }
}

TEST(Cryptor, KeyInputsGiveDistinctKeys) {
  Bytes other = kId;
  // One flipped bit in the last input byte changes key bytes 15 and 31, which is enough to change
  // the cipher text.
  other[15] ^= 1;
  const Bytes plain = Text(40);
  const Bytes v1 = CCryptor({}, nullptr, kA, kB).Encrypt(plain);
  const Bytes v2 = CCryptor(kId, nullptr, kA, kB).Encrypt(plain);
  const Bytes v2b = CCryptor(other, nullptr, kA, kB).Encrypt(plain);
  EXPECT_NE(v1, v2);
  EXPECT_NE(v2, v2b);
  // Version 2.0 keys do not need the second constant.
  EXPECT_EQ(CCryptor(kId, nullptr, kA, "").Encrypt(plain), v2);
}

TEST(Cryptor, RefusalsGiveEmptyResultsWithTheirLines) {
  TestLogger log;
  CCryptor good(kId, &log, kA, kB);
  EXPECT_FALSE(log.Has("Failed to initialize cryptographic engine"));
  EXPECT_TRUE(good.Encrypt({}).empty());
  EXPECT_TRUE(log.Has("Data or Key is empty to encrypt"));
  EXPECT_TRUE(good.Decrypt({}).empty());
  EXPECT_TRUE(log.Has("Data or Key is empty to decrypt"));
  EXPECT_TRUE(good.Encrypt(Text(1024)).empty()) << "above one record's data";
  // Decrypt's limit is one byte higher than Encrypt's: 1024 bytes pass here and 1025 are refused.
  EXPECT_EQ(good.Decrypt(Text(1024)).size(), 1024u);
  EXPECT_TRUE(good.Decrypt(Text(1025)).empty());

  // Each row departs from a working set of arguments in one point, so a refusal can be put down to
  // that point.
  const struct {
    Bytes input;
    std::string a, b;
  } bad[] = {
      {kId, "", kB},                                   // no constant A
      {kId, "0123456789abcdef0123456789abcdeg", kB},   // not hex
      {kId, "0123456789abcdef", kB},                   // short
      {{}, kA, ""},                                    // version 1.0 without B
      {Bytes(15, 1), kA, kB},                          // a key input that is not a client id
  };
  for (const auto& c : bad) {
    TestLogger l;
    CCryptor cryptor(c.input, &l, c.a, c.b);
    EXPECT_FALSE(cryptor.HasKey());
    EXPECT_TRUE(l.Has("Invalid Key for Encrypt/Decrypt"));
    EXPECT_TRUE(l.Has("Failed to initialize cryptographic engine"));
    EXPECT_TRUE(cryptor.Encrypt(Text(5)).empty());
    EXPECT_TRUE(cryptor.Decrypt(Text(5)).empty());
    // A missing key is reported with the same line as empty data, even though five bytes were
    // passed in.
    EXPECT_TRUE(l.Has("Data or Key is empty to encrypt"));
  }
}

TEST(Cryptor, LogsNeitherKeysNorTexts) {
  TestLogger log;
  {
    CCryptor cryptor(kId, &log, kA, kB);
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    cryptor.Decrypt(cryptor.Encrypt(plain));
  }
  // The cryptor's block has ended by now, so what it logs while being destroyed is part of the
  // checks below.
  EXPECT_TRUE(log.Has("Uninitialize Cryptographic Engine"));
  EXPECT_TRUE(log.Has("Encryption Success"));
  EXPECT_TRUE(log.Has("Decryption success"));
  EXPECT_FALSE(log.Contains("secret"));
  EXPECT_FALSE(log.Contains(kA));
}

}  // namespace
