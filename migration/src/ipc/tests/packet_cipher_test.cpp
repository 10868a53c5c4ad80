/*
 * Checks what encrypted streams are built on: base64 key texts, AES-256 in counter mode, and the
 * text form of stream names. fromKeyText gives a cipher for the texts that decodeKeyText accepts
 * and null for the others. encipher hands back the iv it chose, and decipher needs that iv to undo
 * it.
 */
#include "migration/src/ipc/packet_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "migration/src/ipc/guid.h"

namespace crypto {
namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(PacketCipherTest, KeyTextsDecodeOnlyToThirtyTwoBytes) {
  std::string key(32, '\0');
  // Runs from 0xF0 to 0xFF and then on from 0x00 to 0x0F, as the cast keeps the low byte.
  for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(0xF0 + i);
  const std::string text = encodeKeyText(key);
  // 32 bytes are ten groups of three and two bytes over, which makes 11 groups of four characters,
  // the last ending in one '='.
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(encodeKeyText(""), "");

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  std::string urlSafe = text;
  for (char& c : urlSafe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // 31, 32 and 33 bytes all give 44 characters and differ only in padding, so the length of the
  // text settles nothing; the decoded size has to be checked.
  const Case cases[] = {
      {"padded", text, true},
      {"padding left off", text.substr(0, 43), true},
      {"empty: no built-in key", "", false},
      {"url-safe alphabet", urlSafe, urlSafe == text},
      {"31 bytes", encodeKeyText(key.substr(0, 31)), false},
      {"33 bytes", encodeKeyText(key + "x"), false},
      {"not base64", "!!!!not a key!!!!", false},
      {"group of one character", "short", false},
      {"padding inside", "AAAA=AAA", false},
      {"three padding characters", text.substr(0, 41) + "===", false},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, kKeySize> decoded{};
    EXPECT_EQ(decodeKeyText(c.text, decoded), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::memcmp(decoded.data(), key.data(), 32), 0) << c.name;
    }
    EXPECT_EQ(packet_cipher::fromKeyText(c.text) != nullptr, c.ok) << c.name;
  }
  // The test key has "+" or "/" in its text, so the url-safe case is a refusal.
  EXPECT_NE(urlSafe, text);
}

TEST(PacketCipherTest, CounterModeMatchesTheStandardVector) {
  // AES-256 in counter mode, first block of the published example.
  const auto key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto block = fromHex("6bc1bee22e409f96e93d7e117393172a");
  std::array<std::uint8_t, kKeySize> k{};
  std::copy(key.begin(), key.end(), k.begin());
  packet_cipher cipher(k);
  // Counter mode combines data with the same key stream in both directions, so decipher also turns
  // plain text into cipher text. It serves here because it takes a given iv, while encipher makes
  // its own.
  ASSERT_TRUE(cipher.decipher(block.data(), block.size(), iv.data()));
  EXPECT_EQ(block, fromHex("601ec313775789a5b7a7f504bbf3d228"));
}

TEST(PacketCipherTest, EachEncipherTakesAFreshIv) {
  std::array<std::uint8_t, kKeySize> k{};
  k.fill(7);
  packet_cipher cipher(k);
  std::vector<std::uint8_t> a(4096, 0x55), b(4096, 0x55);
  std::uint8_t ivA[16], ivB[16];
  ASSERT_TRUE(cipher.encipher(a.data(), a.size(), ivA));
  ASSERT_TRUE(cipher.encipher(b.data(), b.size(), ivB));
  EXPECT_NE(std::memcmp(ivA, ivB, 16), 0);
  EXPECT_NE(a, b);
  ASSERT_TRUE(cipher.decipher(a.data(), a.size(), ivA));
  EXPECT_EQ(a, std::vector<std::uint8_t>(4096, 0x55));
}

TEST(GuidTest, StreamNamesHaveTheAgreedForm) {
  const std::string name = lumo::toString(lumo::createGuid());
  EXPECT_TRUE(lumo::isGuidText(name)) << name;
  EXPECT_EQ(name[14], '4');
  EXPECT_EQ(lumo::toString(lumo::guid{}), "00000000-0000-0000-0000-000000000000");
  // The eight single bytes are split in the text, two in the fourth group and six in the last.
  // Leading zeros stay, as in 0123abcd and 01.
  lumo::guid g{0x0123abcd, 0x4567, 0x89ef, {1, 2, 3, 4, 5, 6, 7, 0xff}};
  EXPECT_EQ(lumo::toString(g), "0123abcd-4567-89ef-0102-0304050607ff");
  for (const char* bad : {"", "0123ABCD-4567-89ef-0102-0304050607ff", "0123abcd-4567-89ef-0102-0304050607f",
                          "0123abcd+4567-89ef-0102-0304050607ff"}) {
    EXPECT_FALSE(lumo::isGuidText(bad)) << bad;
  }
}

}  // namespace
}  // namespace crypto
