/*
 * Checks the text formats the host exchanges with its client, and the limits of its two queues, by
 * calling the code directly with no threads or pipes. A message is a list of base64 fields joined
 * by '|', which the appenders build and SplitFields takes apart. The whole text is then enciphered
 * and base64 encoded again. The command line uses the same field format without the cipher, and a
 * rejected one must leave an error text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/encoding/encoding.h"
#include "common/encoding/secure_string.h"
#include "headset/host/eventdatahandler.h"
#include "headset/host/fields.h"
#include "headset/host/headsethost.h"

namespace {

using Fields = std::vector<std::string>;

// N delimiters give N + 1 fields, so an empty text is one empty field and a trailing '|' adds an
// empty last one.
TEST(SplitFields, DelimitersGiveOneMoreField) {
  const struct {
    std::string text;
    Fields fields;
  } cases[] = {
      {"", {""}},       {"abc", {"abc"}},          {"a|b", {"a", "b"}},
      {"a||b", {"a", "", "b"}}, {"|", {"", ""}},   {"a|b|", {"a", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.text), c.fields) << c.text;
}

std::vector<std::uint8_t> Decoded(const std::string& field) {
  std::vector<std::uint8_t> out;
  dvo::base64Decode(field, out);
  return out;
}

TEST(Fields, AppendersEncodeTheirKinds) {
  std::string m;
  CEventDataHandler::AppendEventName(m, 3);
  CEventDataHandler::AppendIntField(m, 5);
  CEventDataHandler::AppendIntField(m, -1);
  // Only the low 16 bits are kept: 0x12345 becomes 0x2345, stored low byte first as 45 23.
  CEventDataHandler::AppendShortField(m, 0x12345);
  CEventDataHandler::AppendByteField(m, '7');
  CEventDataHandler::AppendTextField(m, "");
  CEventDataHandler::AppendTextField(m, nullptr);
  const Fields f = SplitFields(m);
  // Six fields mean five delimiters. As the text ends in '|', the empty and the null text together
  // leave no more than one empty last field.
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], dvo::base64Encode("makeCall", 8, false));
  EXPECT_EQ(Decoded(f[1]), (std::vector<std::uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(Decoded(f[2]), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Decoded(f[3]), (std::vector<std::uint8_t>{0x45, 0x23}));
  EXPECT_EQ(Decoded(f[4]), (std::vector<std::uint8_t>{'7'}));
  EXPECT_EQ(f[5], "");
  EXPECT_EQ(m.back(), '|');
  EXPECT_STREQ(kHostEventNames[41], "returnSettingsPage");
}

class PipeCipher : public ::testing::Test {
 protected:
  // A fixed key means these tests need no key file. The source is shared by the whole process, so
  // TearDown takes it away again.
  void SetUp() override {
    dvo::setCipherKeySource([](std::uint8_t key[32]) {
      std::memset(key, 0x3C, 32);
      return true;
    });
  }
  void TearDown() override { dvo::setCipherKeySource(nullptr); }
};

TEST_F(PipeCipher, LengthsFreshIvsAndFailures) {
  // The IV takes 16 bytes and padding is always added. 15 bytes pad to 16, and with the IV make 32
  // bytes or 44 base64 characters; 16 bytes pad to 32, making 48 bytes or 64 characters.
  EXPECT_EQ(CEventDataHandler::EncryptToBase64(std::string(15, 'a')).size(), 44u);
  EXPECT_EQ(CEventDataHandler::EncryptToBase64(std::string(16, 'a')).size(), 64u);
  EXPECT_EQ(CEventDataHandler::EncryptToBase64(""), "");
  const std::string a = CEventDataHandler::EncryptToBase64("name|field");
  const std::string b = CEventDataHandler::EncryptToBase64("name|field");
  EXPECT_NE(a, b);
  EXPECT_EQ(CEventDataHandler::DecryptFromBase64(a), "name|field");
  EXPECT_EQ(CEventDataHandler::DecryptFromBase64(b), "name|field");
  // Up to the first NUL.
  EXPECT_EQ(CEventDataHandler::DecryptFromBase64(CEventDataHandler::EncryptToBase64(std::string("ab\0cd", 5))), "ab");
  // An IV with no cipher text behind it is valid base64 but gives an empty result.
  const std::uint8_t iv_only[16] = {};
  EXPECT_EQ(CEventDataHandler::DecryptFromBase64(dvo::base64Encode(iv_only, 16, false)), "");
  EXPECT_EQ(CEventDataHandler::DecryptFromBase64("EOF"), "");
  EXPECT_EQ(CEventDataHandler::DecryptFromBase64(""), "");
  dvo::setCipherKeySource([](std::uint8_t key[32]) {
    std::memset(key, 0x11, 32);
    return true;
  });
  EXPECT_EQ(CEventDataHandler::DecryptFromBase64(a), "");
}

std::string B64Text(const std::string& s) { return dvo::base64Encode(s.data(), s.size(), false); }
std::string B64Bytes(std::initializer_list<std::uint8_t> b) {
  std::vector<std::uint8_t> v(b);
  return dvo::base64Encode(v.data(), v.size(), false);
}

TEST(CommandLine, ThreeFieldsOrNothing) {
  // Four bytes, low byte first: 0x3039 is 12345.
  const std::string pid = B64Bytes({0x39, 0x30, 0, 0});  // 12345
  const struct {
    const char* name;
    std::string line;
    bool ok;
  } cases[] = {
      {"good", B64Text("in") + "|" + B64Text("out") + "|" + pid, true},
      {"two_fields", B64Text("in") + "|" + B64Text("out"), false},
      {"four_fields", B64Text("in") + "|" + B64Text("out") + "|" + pid + "|" + pid, false},
      {"program_path_in_front", "/usr/bin/ParluneHeadset " + B64Text("in") + "|" + B64Text("out") + "|" + pid, false},
      {"handle_two_bytes", B64Text("in") + "|" + B64Text("out") + "|" + B64Bytes({1, 2}), false},
      {"handle_five_bytes", B64Text("in") + "|" + B64Text("out") + "|" + B64Bytes({1, 2, 3, 4, 5}), false},
      {"name_escapes_folder", B64Text("../x") + "|" + B64Text("out") + "|" + pid, false},
      {"name_with_slash", B64Text("in") + "|" + B64Text("a/b") + "|" + pid, false},
      {"empty_name", B64Text("") + "|" + B64Text("out") + "|" + pid, false},
      {"not_base64", "in|out|" + pid, false},
  };
  for (const auto& c : cases) {
    std::string r, w, error;
    // The -1 is a marker: a rejected line must leave the parent as it was, whichever field was at
    // fault.
    std::int32_t parent = -1;
    EXPECT_EQ(CSHP::ResolveArgv(c.line, r, w, parent, error), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r, "in");
      EXPECT_EQ(w, "out");
      EXPECT_EQ(parent, 12345);
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
      EXPECT_EQ(parent, -1) << c.name;
    }
  }
}

TEST(CommandLine, LongNamesAreCutAndNulEndsThem) {
  const std::string pid = B64Bytes({1, 0, 0, 0});
  std::string r, w, error;
  std::int32_t parent = -1;
  // 2048 characters are one too many, so the name is cut to 2047 rather than refused. The explicit
  // length 5 keeps the NUL and the "cd" behind it in the input, to show that the name ends at the
  // NUL.
  ASSERT_TRUE(CSHP::ResolveArgv(B64Text(std::string(2048, 'n')) + "|" + B64Text(std::string("ab\0cd", 5)) + "|" + pid, r, w,
                                parent, error))
      << error;
  EXPECT_EQ(r.size(), 2047u);
  EXPECT_EQ(w, "ab");
}

}  // namespace

#include "headset/host/datarouter.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

TEST(Queues, SendAndEventQueuesAreBounded) {
  dvologger::testing::Capture capture;
  auto router = std::make_shared<CDataRouter>();
  // The <= sends one text more than fits, 1025 for a limit of 1024. StartThreads is never called,
  // so nothing empties the queue and exactly the last text is dropped.
  for (std::size_t i = 0; i <= CDataRouter::kMaxQueuedTexts; ++i) router->SendDataToParlune("x");
  EXPECT_TRUE(router->HasPendingData());
  EXPECT_TRUE(capture.contains("send queue is full (1024 texts), dropping a text of 1 bytes"));
  CEventDataHandler handler(nullptr, router);
  // StartHandleEvents is not called either, so these messages are only counted against the limit
  // and never deciphered.
  for (std::size_t i = 0; i <= CEventDataHandler::kMaxQueuedEvents; ++i) handler.OnDataToHeadset("y");
  EXPECT_TRUE(capture.contains("event queue is full (1024 messages), dropping a message of 1 bytes"));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.logger, "zad");
    EXPECT_EQ(r.file.rfind("headsethost/src/", 0), 0u) << r.file;
  }
}

}  // namespace
