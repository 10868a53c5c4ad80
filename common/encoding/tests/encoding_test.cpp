/*
 * Checks the Base64 codecs against fixed texts and by round trips. A table of cases pins the
 * strict decoder's result codes and bytes, and the other tests compare encoder output with known
 * strings, with the decoder, and with the second encoding path. Inputs come from fixed formulas or
 * a fixed seed, so a failure repeats on each run.
 */
#include "common/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dvo::Base64Codec;
using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
  const char* name;
  bool url;
  std::string text;
  int result;
  Bytes bytes;
  // Lets GoogleTest print a failing case by its name instead of its raw bytes.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesResultAndBytes) {
  const DecodeCase& c = GetParam();
  Bytes out;
  const Base64Codec& codec = c.url ? Base64Codec::url() : Base64Codec::standard();
  EXPECT_EQ(codec.decode(c.text, out), c.result);
  EXPECT_EQ(out, c.bytes);
}

const std::string k72(72, 'A');

// The malformed cases fail at different checks. "QUJD*" has five characters and is refused for its
// length before the table is consulted, while "QU*D" gets as far as the lookup. In
// "url_text_in_standard" no "=" is found, so the eight characters pass the length check and "_" is
// refused. In "bad_line_layout" the second break is expected at 72 + 74 = 146, where an "A"
// stands. "padding_only" needs no padding, so both units are dropped and nothing is left to
// decode.
INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"single_ff", false, "/w==", 0, {0xFF}},
        DecodeCase{"padding_missing", false, "/w", -2, {}},
        DecodeCase{"surplus_padding_dropped", false, "/w===", 0, {0xFF}},
        DecodeCase{"character_after_padding", false, "/w==A", -2, {}},
        DecodeCase{"url_escaped_padding", true, "_w%3D%3D", 0, {0xFF}},
        DecodeCase{"url_text_in_standard", false, "_w%3D%3D", -2, {}},
        DecodeCase{"five_characters", false, "QUJDR", -2, {}},
        DecodeCase{"foreign_character", false, "QUJD*", -2, {}},
        DecodeCase{"foreign_in_group", false, "QU*D", -2, {}},
        DecodeCase{"empty", false, "", -1, {}},
        DecodeCase{"padding_only", false, "==", 0, {}},
        DecodeCase{"plain", false, "QUJD", 0, {'A', 'B', 'C'}},
        DecodeCase{"bad_line_layout", false, k72 + "\r\n" + std::string(10, 'A') + "\r\n" + std::string(70, 'A'), -2,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// 0xFF splits into the values 63 and 48, so the variants differ in the first character as well as
// in the padding.
TEST(Encode, PaddingOfBothVariants) {
  const std::uint8_t ff = 0xFF;
  EXPECT_EQ(Base64Codec::standard().encode(&ff, 1, false), "/w==");
  EXPECT_EQ(Base64Codec::url().encode(&ff, 1, false), "_w%3D%3D");
  EXPECT_EQ(Base64Codec::standard().encode(nullptr, 3, false), "");
  EXPECT_EQ(Base64Codec::standard().encode(&ff, 0, false), "");
  EXPECT_EQ(dvo::base64Encode("AB", 2, false), "QUI=");
}

// 54 bytes fill one line exactly, 55 spill one byte onto a second, 108 fill two, and 1000 end in a
// partial line with padding.
TEST(Encode, LineBreaksEvery72CharactersAndRoundTrip) {
  for (std::size_t n : {54u, 55u, 108u, 1000u}) {
    Bytes in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string text = Base64Codec::standard().encode(in.data(), in.size(), true);
    if (n == 54) {
      EXPECT_EQ(text.size(), 74u);
    }
    if (n == 55) {
      // One byte past the full line: 72 characters, the break at 72, two characters at 74 and the
      // padding at 76.
      EXPECT_EQ(text.substr(72, 2), "\r\n");
      EXPECT_EQ(text.size(), 78u);
      EXPECT_EQ(text.substr(76), "==");
    }
    for (bool url : {false, true}) {
      const Base64Codec& codec = url ? Base64Codec::url() : Base64Codec::standard();
      const std::string t = codec.encode(in.data(), in.size(), true);
      Bytes out;
      EXPECT_EQ(codec.decode(t, out), 0) << n << " url=" << url;
      EXPECT_EQ(out, in) << n << " url=" << url;
    }
  }
}

// The round number is also the length, so 0 to 199 bytes cover each remainder by three many times.
// The high bits of the generator are used because its low bits repeat quickly. Round 0 encodes to
// an empty text, which decode reports as -1.
TEST(Encode, RandomRoundTripsWithoutLineBreaks) {
  unsigned seed = 1;
  for (int round = 0; round < 200; ++round) {
    Bytes in(static_cast<std::size_t>(round));
    for (auto& b : in) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    Bytes out;
    const std::string text = dvo::base64Encode(in.data(), in.size(), false);
    EXPECT_EQ(dvo::base64Decode(text, out), in.empty() ? -1 : 0);
    EXPECT_EQ(out, in);
  }
}

TEST(Encoding, TablesOfBothVariants) {
  const auto& s = dvo::Base64Encoding::instance();
  const auto& u = dvo::Base64urlEncoding::instance();
  EXPECT_EQ(s.getDecodingTable()[static_cast<unsigned char>('+')], 62);
  EXPECT_EQ(u.getDecodingTable()[static_cast<unsigned char>('+')], 255);
  EXPECT_EQ(u.getDecodingTable()[static_cast<unsigned char>('-')], 62);
  EXPECT_EQ(u.getDecodingTable()[static_cast<unsigned char>('_')], 63);
  EXPECT_EQ(s.getDecodingTable()[static_cast<unsigned char>('=')], 0);
  EXPECT_FALSE(s.isPaddingEscaped());
  EXPECT_TRUE(u.isPaddingEscaped());
  EXPECT_EQ(u.getPadding(), "%3D");
  EXPECT_EQ(u.getPlainPadding(), "=");
}

// The unbroken form (behind encode without line breaks) against the broken
// one with its line breaks taken out: two ways to the same characters.
TEST(Codec, UnbrokenFormIsTheBrokenOneWithoutItsLineBreaks) {
  for (bool url : {false, true}) {
    const Base64Codec& codec = url ? Base64Codec::url() : Base64Codec::standard();
    // Small sizes cover the remainders 1, 2 and 0; 100 and 101 bytes also pass the 54-byte line
    // once.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 100u, 101u}) {
      Bytes in(n);
      for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 53 + 250);
      std::string broken = codec.encode(in.data(), n, true);
      for (std::size_t pos = broken.find("\r\n"); pos != std::string::npos; pos = broken.find("\r\n", pos)) {
        broken.erase(pos, 2);
      }
      // "?" is in neither alphabet nor the padding, so a position encodeTo failed to write would
      // show in the comparison.
      std::string text(codec.encodedSize(n), '?');
      codec.encodeTo(in.data(), n, text.data());
      EXPECT_EQ(text, broken) << n << " url=" << url;
      EXPECT_EQ(codec.encode(in.data(), n, false), broken) << n << " url=" << url;
    }
  }
  EXPECT_EQ(Base64Codec::standard().encodedSize(0), 0u);
  EXPECT_EQ(Base64Codec::url().encodedSize(1), 8u);  // two characters and two escaped paddings
}

TEST(Codec, LenientFormDecodesUpToTheFirstForeignCharacter) {
  // "Zm9v\r\nYmFy" stops at the break although more text follows, and "_w%3D%3D" stops at "%" with
  // two characters read, which give one byte. "-_-_" is 62, 63, 62, 63, using both characters
  // special to the URL-safe alphabet.
  const struct {
    bool url;
    const char* text;
    Bytes bytes;
  } cases[] = {
      {false, "Zm9vYmE=", {'f', 'o', 'o', 'b', 'a'}},
      {false, "Zm9v\r\nYmFy", {'f', 'o', 'o'}},
      {false, "Zg", {'f'}},
      {false, "Zm9vY", {'f', 'o', 'o'}},  // a lone final character gives nothing
      {false, "", {}},
      {false, "_w==", {}},  // the URL-safe alphabet is foreign to the standard one
      {true, "_w%3D%3D", {0xFF}},
      {true, "-_-_", {0xFB, 0xFF, 0xBF}},
  };
  for (const auto& c : cases) {
    const Base64Codec& codec = c.url ? Base64Codec::url() : Base64Codec::standard();
    // Sized by the bound and cut afterwards, because whole groups store one byte past their
    // result.
    Bytes out(Base64Codec::leadingDecodeBound(std::string(c.text).size()));
    out.resize(codec.decodeLeading(c.text, out.data()));
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

}  // namespace
