/*
 * Checks the library's CRC-16, Base64, case-blind search, module path and load-time texts against
 * fixed expected values. Most tests walk a table or a row of small inputs, with the edges (empty,
 * null, cut short, too long) beside the ordinary ones. Output strings often start with junk, which
 * shows that a call replaces the old content. Where an assertion is expected to trace, a Capture
 * is opened before the call so that the line can be found afterwards.
 */
#include "commkit/core/cm_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "commkit/core/cm_message_block.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(Crc16Test, CheckValues) {
  const struct {
    uint16_t start;
    const char* data;
    uint16_t want;
  } cases[] = {
      {0x0000, "123456789", 0xBB3D},  // CRC-16/ARC check value
      {0xFFFF, "123456789", 0x4B37},  // CRC-16/MODBUS check value
      {0x0000, "", 0x0000},
      {0x1234, "", 0x1234},
      {0x0000, "A", 0x30C0},
  };
  for (const auto& c : cases) {
    // The first argument is both the start value and the place for the result, so the returned
    // value and crc are checked separately. With no data the start value comes back, as 0x1234
    // does.
    uint16_t crc = c.start;
    EXPECT_EQ(CalcCRC16(crc, Bytes(c.data), static_cast<uint32_t>(std::strlen(c.data))), c.want) << c.data;
    EXPECT_EQ(crc, c.want);
  }
  // Continuing over two pieces equals one pass.
  uint16_t crc = 0;
  CalcCRC16(crc, Bytes("1234"), 4);
  CalcCRC16(crc, Bytes("56789"), 5);
  EXPECT_EQ(crc, 0xBB3D);
}

TEST(Crc16Test, NullDataChangesNothing) {
  dvologger::testing::Capture capture;
  uint16_t crc = 0x55;
  // The return value and the running value part ways here: the call returns 0, but crc keeps 0x55,
  // so a caller that carries on with crc loses nothing.
  EXPECT_EQ(CalcCRC16(crc, nullptr, 4), 0);
  EXPECT_EQ(crc, 0x55);
  EXPECT_TRUE(capture.contains("Assert failed: pData"));
}

TEST(Crc16Test, OverAChain) {
  // The chain is a, empty, b with 4 + 0 + 5 bytes, which puts a block without storage between two
  // that hold data.
  CCmMessageBlock a(4), b(5), empty(0);
  a.Write("1234", 4);
  b.Write("56789", 5);
  a.Append(&empty);
  empty.Append(&b);
  dvologger::testing::Capture capture;
  uint16_t crc = 0;
  EXPECT_EQ(CalcCRC16_m(crc, a, 9), 0xBB3D);
  EXPECT_TRUE(capture.contains("Assert failed: pData"));  // the block without storage is skipped
  crc = 0;
  EXPECT_EQ(CalcCRC16_m(crc, a, 1000), 0xBB3D);  // stops at the end of the chain
  crc = 0;
  uint16_t want = 0;
  CalcCRC16(want, Bytes("123456"), 6);
  // Six bytes end inside the last block: all of "1234" and then only "56" of "56789".
  EXPECT_EQ(CalcCRC16_m(crc, a, 6), want);
}

struct Base64Case {
  std::string raw;
  std::string encoded;
};

TEST(Base64Test, Rfc4648Vectors) {
  // The last row needs its explicit length, since its first byte is zero and would end a C string.
  // Its bits 00000000 11111111 11111110 split into 0, 15, 63 and 62, which are A, P, / and +, so
  // it covers the two characters that are not letters or digits.
  const Base64Case cases[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"},
                              {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    CCmString encoded("junk");
    CM_Base64Encode(c.raw.data(), static_cast<unsigned>(c.raw.size()), encoded);
    EXPECT_EQ(encoded, c.encoded);
    CCmString decoded("junk");
    CM_Base64Decode(c.encoded.c_str(), decoded);
    EXPECT_EQ(decoded, c.raw) << c.encoded;
  }
}

TEST(Base64Test, DecodeEdges) {
  // Each character carries 6 bits and only whole bytes come out: a final group of two holds 12
  // bits and gives one byte, three hold 18 and give two, and one holds too few for any.
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {" \t Zm9vYmFy", "foobar"},     // leading blanks skipped
      {"Zm9v=YmFy", "foo"},           // stops at the first '='
      {"Zm9vYg", "foob"},             // final group of two: one byte
      {"Zm9vYmE", "fooba"},           // final group of three: two bytes
      {"Zm9vY", "foo"},               // a lone final character gives nothing
      {"Zm9v\nYmFy", "foo"},          // any other character ends the input
      {"Zm\x80" "9v", ""},            // bytes from 128 end it too (group of two: "f")
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    CCmString out("junk");
    CM_Base64Decode(c.text, out);
    // The literal is written in two pieces because a hex escape takes in every hex digit after it,
    // and the 9 would become part of it.
    if (c.text && std::string(c.text) == "Zm\x80" "9v") {
      EXPECT_EQ(out, "f");
    } else {
      EXPECT_EQ(out, c.want) << (c.text ? c.text : "(null)");
    }
  }
}

TEST(Base64Test, LongRoundTrip) {
  std::string raw(100000, '\0');
  // As 131 is odd, any 256 consecutive positions hold all 256 byte values.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 131 + 7);
  // The three lengths leave remainders 1, 0 and 2 when divided by 3, so both kinds of padding and
  // none are covered. For 100000 the encoded size is 100002 / 3 * 4 = 133336.
  for (size_t len : {raw.size(), raw.size() - 1, raw.size() - 2}) {
    CCmString encoded, decoded;
    CM_Base64Encode(raw.data(), static_cast<unsigned>(len), encoded);
    EXPECT_EQ(encoded.size(), (len + 2) / 3 * 4);
    CM_Base64Decode(encoded.c_str(), decoded);
    EXPECT_EQ(decoded, raw.substr(0, len));
  }
}

TEST(StrCaseRStrTest, LastOccurrenceIgnoringCase) {
  const char* text = "aXbXc";
  // The results are compared as pointers, so the position counts and not just the text: X stands
  // at 1 and 3, and the later one must win. An empty needle finds nothing, unlike with strstr.
  EXPECT_EQ(CM_strcaserstr(text, "x"), text + 3);
  EXPECT_EQ(CM_strcaserstr(text, "AXB"), text);
  EXPECT_EQ(CM_strcaserstr(text, "c"), text + 4);
  EXPECT_EQ(CM_strcaserstr(text, "y"), nullptr);
  EXPECT_EQ(CM_strcaserstr(text, ""), nullptr);
  EXPECT_EQ(CM_strcaserstr("", "x"), nullptr);
  EXPECT_EQ(CM_strcaserstr(nullptr, "x"), nullptr);
  EXPECT_EQ(CM_strcaserstr(text, nullptr), nullptr);
  EXPECT_EQ(CM_strcaserstr("ab", "abc"), nullptr);
}

TEST(UtilTest, ModulePathIsTheLibrarysFolder) {
  const CCmString path = GetModuelPath();
  ASSERT_FALSE(path.empty());
  // The trailing slash is part of the result, so a file name can be appended directly.
  EXPECT_EQ(path.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::string(path)) / "libcommkit.so")) << path;
}

TEST(UtilTest, LoadTimeTexts) {
  EXPECT_EQ(g_strCmDefaultUserAgent, "halvix");
  EXPECT_EQ(g_strCmAuthBasic, "Basic");
  EXPECT_EQ(g_strCmAuthDigest, "Digest");
  EXPECT_EQ(g_strCmAuthNtlm, "NTLM");
  EXPECT_EQ(g_strCmProxyDirect, "DIRECT");
  EXPECT_EQ(g_strCmProxyProxy, "PROXY");
  EXPECT_EQ(g_strCmProxySocks, "SOCKS");
  EXPECT_EQ(g_strCmProxyAny, "ANY");
  EXPECT_EQ(g_strCmConfigFileName, "sarnet.cfg");
  // Searching backwards from position 0 can match only at the start, so this pins the prefix and
  // leaves the rest of the list open.
  EXPECT_EQ(g_strCmDefaultCipherList.rfind("HIGH:MEDIUM:", 0), 0u);
}

}  // namespace
