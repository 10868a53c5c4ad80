#include "common/crypto/aes_ctr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace aes_ctr_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The published CTR-AES256 known-answer vector: four blocks from a counter
// whose low bytes carry (…fe ff -> …ff 00), so the 128-bit increment shows.
const Bytes kKey = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kCounter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = FromHex(
    "601ec313775789a5b7a7f504bbf3d228"
    "f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988d"
    "dfc9c58db67aada613c2dd08457941a6");

TEST(AesCtr, MatchesTheKnownAnswerBothWays) {
  ASSERT_TRUE(parlune::crypto::aes256_ctr_available());
  Bytes out(kPlain.size());
  ASSERT_TRUE(parlune::crypto::aes256_ctr(kKey.data(), kCounter.data(), kPlain.data(), out.data(), kPlain.size()));
  EXPECT_EQ(out, kCipher);
  Bytes back(kCipher.size());
  ASSERT_TRUE(parlune::crypto::aes256_ctr(kKey.data(), kCounter.data(), kCipher.data(), back.data(), kCipher.size()));
  EXPECT_EQ(back, kPlain);
}

// Lengths that end inside a block, at one, and in place: every one is the
// vector's prefix (counter mode is a key stream, so a cut changes nothing
// before it).
TEST(AesCtr, AnyLengthInPlaceOrNotGivesThePrefix) {
  for (std::size_t size : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{33},
                           kPlain.size()}) {
    SCOPED_TRACE(size);
    Bytes out(size);
    ASSERT_TRUE(parlune::crypto::aes256_ctr(kKey.data(), kCounter.data(), kPlain.data(), out.data(), size));
    EXPECT_EQ(out, Bytes(kCipher.begin(), kCipher.begin() + static_cast<std::ptrdiff_t>(size)));
    Bytes in_place(kPlain.begin(), kPlain.begin() + static_cast<std::ptrdiff_t>(size));
    ASSERT_TRUE(parlune::crypto::aes256_ctr(kKey.data(), kCounter.data(), in_place.data(), in_place.data(), size));
    EXPECT_EQ(in_place, out);
  }
}

TEST(AesCtr, ZeroBytesSucceedAndTooManyFail) {
  std::uint8_t byte = 0x5a;
  EXPECT_TRUE(parlune::crypto::aes256_ctr(kKey.data(), kCounter.data(), &byte, &byte, 0));
  EXPECT_EQ(byte, 0x5a);
  // Refused before any byte is touched, so the one-byte buffer is never overrun.
  EXPECT_FALSE(parlune::crypto::aes256_ctr(kKey.data(), kCounter.data(), &byte, &byte, std::size_t{1} << 31));
  EXPECT_EQ(byte, 0x5a);
}

}  // namespace
}  // namespace aes_ctr_test
