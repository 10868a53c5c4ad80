/*
 * Checks encrypted text records and plain shared byte storage. The record tests depend on one
 * process-wide key source, which the fixture installs before each test and removes afterwards;
 * some tests replace it midway. Text enters through a constructor, may travel as bytes or base64,
 * and returns through a buffer. The refusals tested here show as empty results or an untouched
 * buffer.
 */
#include "common/encoding/secure_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class SecureStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dvo::setCipherKeySource([](std::uint8_t key[32]) {
      // The largest value is 31 * 7 + 1 = 218, so no byte wraps and all 32 differ.
      for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      return true;
    });
  }
  void TearDown() override { dvo::setCipherKeySource(nullptr); }
};

// The buffer is new on each call, so a refused decrypt gives an empty string, not earlier text.
std::string Decrypt(const dvo::EncryptedString& s) {
  dvo::SecureBuffer buffer;
  s.decryptTo(buffer);
  return std::string(buffer.c_str(), buffer.size());
}

TEST_F(SecureStringTest, RoundTripWithFreshIv) {
  const std::string text = "Incoming|QUJD|";
  dvo::EncryptedString a(text);
  dvo::EncryptedString b(text);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a.toBase64(), b.toBase64());
  // The 14 text bytes are padded to one 16-byte block, stored with the 16-byte IV.
  EXPECT_EQ(a.toBytes().size(), 16u + 16u);
  EXPECT_EQ(Decrypt(a), text);
  EXPECT_EQ(Decrypt(dvo::EncryptedString::fromBase64(b.toBase64())), text);
  // Record lengths: 15 plain bytes give one block, 16 give two.
  EXPECT_EQ(dvo::EncryptedString(std::string(15, 'x')).toBase64().size(), 44u);
  EXPECT_EQ(dvo::EncryptedString(std::string(16, 'x')).toBase64().size(), 64u);
}

TEST_F(SecureStringTest, EmptyAndShortRecords) {
  dvo::EncryptedString empty_text{std::string()};
  EXPECT_TRUE(empty_text.empty());
  EXPECT_EQ(empty_text.toBase64(), "");

  // An IV without ciphertext still counts as a record, while 15 bytes, one short of an IV, do not.
  const std::vector<std::uint8_t> iv_only(16, 0xAB);
  dvo::EncryptedString iv(iv_only);
  EXPECT_FALSE(iv.empty());
  EXPECT_EQ(iv.toBytes(), iv_only);
  dvo::SecureBuffer buffer;
  const std::uint8_t marker[] = "keep";
  auto* kept = new std::uint8_t[5];
  std::memcpy(kept, marker, 5);
  buffer.set(kept, 4);
  iv.decryptTo(buffer);
  EXPECT_STREQ(buffer.c_str(), "keep");  // untouched

  EXPECT_TRUE(dvo::EncryptedString(std::vector<std::uint8_t>(15, 1)).empty());
  EXPECT_TRUE(dvo::EncryptedString::fromBase64("").empty());
  EXPECT_TRUE(dvo::EncryptedString::fromBase64("not base64!").empty());
  EXPECT_TRUE(dvo::EncryptedString::fromBase64("==").empty());
}

TEST_F(SecureStringTest, WrongKeyOrGarbledCiphertextDecryptsToNothing) {
  // Without a MAC, a garbled last block still ends in valid padding about once
  // in 256 tries and decrypts to noise; it never gives the text back, and over
  // a few fresh records the padding check refuses at least once.
  const std::string text = "secret text";
  std::vector<dvo::EncryptedString> records;
  for (int i = 0; i < 8; ++i) records.emplace_back(text);
  auto refused_somewhere = [&](auto decrypt) {
    bool refused = false;
    for (const auto& r : records) {
      const std::string plain = decrypt(r);
      EXPECT_NE(plain, text);
      refused = refused || plain.empty();
    }
    return refused;
  };
  EXPECT_TRUE(refused_somewhere([](const dvo::EncryptedString& r) {
    auto bytes = r.toBytes();
    // The 11 text bytes fit one padded block, so the changed last byte hits the block that holds
    // the whole text.
    bytes.back() ^= 0x55;
    return Decrypt(dvo::EncryptedString(bytes));
  }));
  // The records already exist under the fixture's key; swapping the source now makes only
  // decryption see the new one.
  dvo::setCipherKeySource([](std::uint8_t key[32]) {
    std::memset(key, 9, 32);
    return true;
  });
  EXPECT_TRUE(refused_somewhere([](const dvo::EncryptedString& r) { return Decrypt(r); }));
}

TEST_F(SecureStringTest, NoKeyNoCipher) {
  dvo::setCipherKeySource(nullptr);
  EXPECT_TRUE(dvo::EncryptedString("text").empty());
  std::uint8_t key[32];
  // A nonzero fill makes the zeros checked below prove that the failed call cleared the buffer.
  std::memset(key, 0xEE, sizeof key);
  EXPECT_FALSE(dvo::buildCipherKey(key));
  for (std::uint8_t b : key) EXPECT_EQ(b, 0);
}

TEST(SecureWipe, ZeroesEveryByte) {
  std::uint8_t bytes[64];
  std::memset(bytes, 0xA5, sizeof bytes);
  dvo::secureWipe(bytes, sizeof bytes);
  for (std::uint8_t b : bytes) EXPECT_EQ(b, 0);
}

}  // namespace

TEST(PlainSecureString, KeepsEveryByteAndSharesOneStorage) {
  // The zero bytes inside and at the end would be lost if the length came from a terminator
  // search.
  const char raw[] = {'a', '\0', 'b', '\0'};
  const dvo::SecureString bytes(raw, sizeof raw);
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(std::memcmp(bytes.data(), raw, 4), 0);
  const dvo::SecureString copy = bytes;
  EXPECT_EQ(copy.data(), bytes.data());

  const std::string text("k\0ey", 4);
  const dvo::SecureString fromText(text);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fromText.data()), fromText.size()), text);
  EXPECT_NE(static_cast<const void*>(fromText.data()), static_cast<const void*>(text.data()));

  EXPECT_TRUE(dvo::SecureString(raw, 0).empty());
  // A null pointer gives an empty value even with a nonzero length.
  EXPECT_TRUE(dvo::SecureString(nullptr, 5).empty());
  EXPECT_TRUE(dvo::SecureString().empty());
}
