/*
 * Checks how CJsonMessageUtil turns a CIPCMessage into JSON text and back. Written texts are
 * compared character for character, so key order, indentation and the form of each value are all
 * pinned down. Reading is checked for its tolerance: a missing or bad key is reported in the log
 * but leaves the message id and the other fields standing, while a text without a known id gives
 * id 0. The log serves as a second output, both for the error lines and to show that message
 * contents stay out of it.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/json_message_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/tests/test_logger.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace json_message_test {
namespace {

using namespace ostrel_sdk::internal::secure_ipc;
using secure_ipc_test::TestLogger;

// Fields that a test does not set keep their defaults and can still show up in the text, such as
// the "0" for MuteStatus in the MSG_HS_CALL_MUTE case.
CIPCMessage Make(std::int32_t id) {
  CIPCMessage m;
  m.messageId = id;
  return m;
}

// Flags are written in two forms: MuteStatus as "1" or "0", the other flags as "true" or "false".
// Changing either form, the order of the keys or the closing newline fails the comparison.
TEST(JsonMessageUtil, WritesEachKindInThePrettyForm) {
  CIPCMessage login = Make(MSG_SP_LOGIN);
  login.softphoneName = "P";
  login.offhookSupport = true;
  CIPCMessage mute = Make(MSG_SP_MUTE);
  mute.muteStatus = true;
  CIPCMessage device = Make(MSG_SP_ACTIVE_DEVICE_CHANGED);
  // One backslash in memory becomes two in the JSON text, and four in the expected C++ literal.
  device.deviceDetails.deviceInstanceId = "dev\\1";
  device.deviceDetails.pid = "7";  // not written for this id
  device.supportedDevice = true;
  CIPCMessage incoming = Make(MSG_INCOMING_CALL);
  incoming.callId = "a\"b";
  CIPCMessage available = Make(MSG_HS_AVAILABLE);
  // The values follow the struct's member order: instance id, serial number, name, path, PID, VID.
  // The text has another order, with the headset name first, so the two must not be aligned with
  // each other.
  available.deviceDetails = {"inst", "sn", "Name", "path", "166", "1234"};
  CIPCMessage status = Make(MSG_SP_LOGIN_STATUS);
  status.status = true;
  CIPCMessage info = Make(MSG_SYSTEM_INFO);
  info.productDetails = {"Ulkora Connect", "4.6"};
  CIPCMessage mute16 = Make(MSG_HS_CALL_MUTE);
  mute16.deviceDetails.deviceInstanceId = "i";

  const struct {
    CIPCMessage message;
    std::string text;
  } cases[] = {
      {login,
       "{\n    \"MessageId\": \"MSG_SP_LOGIN\",\n    \"SoftphoneName\": \"P\",\n    \"OffhookSupport\": \"true\",\n"
       "    \"RedialSupport\": \"false\"\n}\n"},
      {mute, "{\n    \"MessageId\": \"MSG_SP_MUTE\",\n    \"MuteStatus\": \"1\"\n}\n"},
      {device,
       "{\n    \"MessageId\": \"MSG_SP_ACTIVE_DEVICE_CHANGED\",\n    \"DeviceInstanceId\": \"dev\\\\1\",\n"
       "    \"SupportedDevice\": \"true\"\n}\n"},
      {incoming, "{\n    \"MessageId\": \"MSG_INCOMING_CALL\",\n    \"CallId\": \"a\\\"b\"\n}\n"},
      {available,
       "{\n    \"MessageId\": \"MSG_HS_AVAILABLE\",\n    \"HeadsetName\": \"Name\",\n    \"DeviceInstanceId\": \"inst\",\n"
       "    \"DeviceSerialNo\": \"sn\",\n    \"HeadsetPath\": \"path\",\n    \"PID\": \"166\",\n    \"VID\": \"1234\"\n}\n"},
      {status, "{\n    \"MessageId\": \"MSG_SP_LOGIN_STATUS\",\n    \"Status\": \"true\"\n}\n"},
      {info,
       "{\n    \"MessageId\": \"MSG_SYSTEM_INFO\",\n    \"ProductName\": \"Ulkora Connect\",\n    \"Version\": \"4.6\"\n}\n"},
      {mute16, "{\n    \"MessageId\": \"MSG_HS_CALL_MUTE\",\n    \"DeviceInstanceId\": \"i\",\n    \"MuteStatus\": \"0\"\n}\n"},
      {Make(0), "{\n}\n"},
      {Make(24), "{\n}\n"},
  };
  TestLogger log;
  CJsonMessageUtil util(&log);
  for (const auto& c : cases) {
    EXPECT_EQ(util.MessageToJsonStr(c.message), c.text) << "id " << c.message.messageId;
    // Every text reads back into the same id.
    if (c.message.messageId >= 1 && c.message.messageId <= 23) {
      // Just the ids are compared, because reading may report keys that the writer leaves out: for
      // MSG_SP_ACTIVE_DEVICE_CHANGED the reader looks for PID and VID, which are not written. Ids
      // 0 and 24 are skipped since their text is an empty object with no id to read.
      EXPECT_EQ(util.JsonStrToMessage(c.text).messageId, c.message.messageId);
    }
  }
  EXPECT_TRUE(log.Has("JsonMessageUtil constructor"));
  EXPECT_TRUE(log.Has("CJsonMessageUtil - SystemInformation"));
}

// A failing key does not stop the reading. All failures of one text are gathered into a single
// line, joined by a colon, and the id is still returned. A key that is absent is reported as a bad
// path, a value that cannot be converted as bad data.
TEST(JsonMessageUtil, ReadsRecordsAndReportsEachFailingKey) {
  const struct {
    std::string text;
    std::int32_t id;
    std::vector<std::string> errorParts;  // in the one error line, in order; empty: no error line
  } cases[] = {
      {R"({"MessageId":"MSG_HS_ACCEPT_CALL"})", 11, {"While parsing key CallId, exception caught for bad path: "}},
      {R"({"MessageId":"MSG_SP_ACTIVE_DEVICE_CHANGED","DeviceInstanceId":"d","SupportedDevice":"true"})",
       9,
       {"While parsing key PID, exception caught for bad path: ", ":While parsing key VID"}},
      {R"({"MessageId":"MSG_SP_MUTE","MuteStatus":"maybe"})", 6, {"While parsing key MuteStatusException caught for bad data: "}},
      {R"({"MessageId":"MSG_SP_MUTE","MuteStatus":"true"})", 6, {}},
  };
  for (const auto& c : cases) {
    TestLogger log;
    CJsonMessageUtil util(&log);
    const CIPCMessage m = util.JsonStrToMessage(c.text);
    EXPECT_EQ(m.messageId, c.id) << c.text;
    std::string error;
    // Other lines may be logged at the same level, so the error line is picked out by its wording.
    // It stays empty if there is none, which is what the last case expects.
    for (const auto& [level, line] : log.Lines()) {
      if (level == 3 && line.find("While parsing key") != std::string::npos) error = line;
    }
    std::size_t at = 0;
    for (const auto& part : c.errorParts) {
      // Each search starts at the previous hit, so the parts must appear in the given order. Once
      // a part is missing, the position is npos and every later part fails as well.
      at = error.find(part, at);
      EXPECT_NE(at, std::string::npos) << c.text << " lacks " << part << " in " << error;
    }
    if (c.errorParts.empty()) {
      EXPECT_EQ(error, "") << c.text;
    }
  }
  TestLogger log;
  CJsonMessageUtil util(&log);
  // PID and VID are absent here, yet the other two fields are filled. SupportedDevice is given as
  // "1" and MuteStatus below as "true", each the opposite of the written form: the reader takes
  // both forms for either flag.
  const CIPCMessage device =
      util.JsonStrToMessage(R"({"MessageId":"MSG_SP_ACTIVE_DEVICE_CHANGED","DeviceInstanceId":"d","SupportedDevice":"1"})");
  EXPECT_EQ(device.deviceDetails.deviceInstanceId, "d");
  EXPECT_TRUE(device.supportedDevice);
  EXPECT_TRUE(util.JsonStrToMessage(R"({"MessageId":"MSG_SP_MUTE","MuteStatus":"true"})").muteStatus);
  const CIPCMessage hs = util.JsonStrToMessage(
      R"({"MessageId":"MSG_HS_AVAILABLE","HeadsetName":"N","DeviceInstanceId":"I","DeviceSerialNo":"S",)"
      R"("HeadsetPath":"P","PID":"166","VID":"1234"})");
  EXPECT_EQ(hs.deviceDetails.headsetName, "N");
  EXPECT_EQ(hs.deviceDetails.pid, "166");
  EXPECT_EQ(hs.deviceDetails.vid, "1234");
}

// There are two ways to end at id 0. Text that is not JSON gives the read_json line; valid JSON
// without a known name under MessageId gives the unhandled line, as with the array that merely
// contains a known name.
TEST(JsonMessageUtil, OutsideTextsGiveIdZeroWithTheirLines) {
  // The row that starts with a zero byte passes its length of 3 explicitly; built from the literal
  // alone, the string would end at that byte and be empty.
  const struct {
    std::string text;
    std::string line;  // a level-3 line that begins so
  } cases[] = {
      {R"({"MessageId":"MSG_NOT_OURS"})", "Unhandled Event: "},
      {"not json", "Exception during read_json: "},
      {std::string("\x00\xff{", 3), "Exception during read_json: "},
      {R"({"CallId":"1"})", "Unhandled Event: "},
      {"", "Exception during read_json: "},
      {R"(["MSG_SP_LOGIN"])", "Unhandled Event: "},
  };
  for (const auto& c : cases) {
    TestLogger log;
    CJsonMessageUtil util(&log);
    const CIPCMessage m = util.JsonStrToMessage(c.text);
    EXPECT_EQ(m.messageId, 0);
    // This matters for the row that has a CallId and no MessageId: without a known id, no field is
    // taken over.
    EXPECT_EQ(m.callId, "");
    bool found = false;
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test.
    for (const auto& [level, line] : log.Lines()) found = found || (level == 3 && line.rfind(c.line, 0) == 0);
    EXPECT_TRUE(found) << c.line;
    if (c.line == "Unhandled Event: ") {
      EXPECT_EQ(log.Count("Unhandled Event: "), 1);
    }
  }
}

// The valid ids run from 1 to 23, and the numbers next to either end give an empty name.
TEST(JsonMessageUtil, NamesEveryIdOnce) {
  EXPECT_EQ(CJsonMessageUtil::MessageIdToName(1), "MSG_SP_LOGIN");
  EXPECT_EQ(CJsonMessageUtil::MessageIdToName(23), "MSG_SYSTEM_INFO");
  EXPECT_EQ(CJsonMessageUtil::MessageIdToName(0), "");
  EXPECT_EQ(CJsonMessageUtil::MessageIdToName(24), "");
  CJsonMessageUtil util(nullptr);
  for (std::int32_t id = 1; id <= 23; ++id) {
    // These texts carry nothing but the id. Kinds that need more keys still return their id, and
    // the null logger shows that error lines can go nowhere.
    EXPECT_EQ(util.JsonStrToMessage("{\"MessageId\":\"" + CJsonMessageUtil::MessageIdToName(id) + "\"}").messageId, id);
  }
}

TEST(JsonMessageUtil, LogsNoMessageText) {
  TestLogger log;
  CJsonMessageUtil util(&log);
  CIPCMessage m = Make(MSG_INCOMING_CALL);
  m.callId = "secret-call-4711";
  // The call id passes through the writer and then the reader, so the log lines of both directions
  // are covered.
  util.JsonStrToMessage(util.MessageToJsonStr(m));
  EXPECT_FALSE(log.Contains("secret-call-4711"));
}

}  // namespace
}  // namespace json_message_test
