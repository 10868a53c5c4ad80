// The tables handed to plug-ins and the call-control and logger functions.
#include <atomic>
#include <functional>
#include <thread>

#include "headset/host/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace accessory_api_test {
namespace {

using namespace headset_test;

// Views the table as 38 plain pointers and counts those that are set. The static_assert ties the
// number 38 to the struct, so adding or removing a slot stops the build until this helper and the
// expected counts are updated. The second loop catches gaps: with slot 5 null and 30 others set, n
// is 30, and index 5 then fails the check because it lies below n.
int FilledSlots(const AccessoryCallControlApi& api) {
  void* slots[38];
  static_assert(sizeof slots == sizeof api);
  std::memcpy(slots, &api, sizeof slots);
  int n = 0;
  for (void* s : slots) n += s != nullptr;
  // Filled slots are always a prefix of the table.
  for (int i = 0; i < n; ++i) EXPECT_NE(slots[i], nullptr) << i;
  return n;
}

class AccessoryApi : public HostFixture {};

// Newer versions only add slots at the end: 28 at first, 31 from 0x200, 34 from 0x300, 37 from
// 0x500 and 38 from 0x700. The cases sit on both sides of each step, for example 0x2FF with 31 and
// 0x300 with 34. The version is a signed 16-bit value, so 0x8000 and -1 are negative and get the
// base table, not the fullest one.
TEST_F(AccessoryApi, CallControlSlotsFollowTheFeatureVersion) {
  const struct {
    std::int16_t version;
    int slots;
    // Number of optional slot groups the version brings in; one request logs one "Plugin support "
    // line for each of them.
    int blockLines;
  } cases[] = {{0, 28, 0},      {0x1FF, 28, 0}, {0x200, 31, 1}, {0x2FF, 31, 1},
               {0x300, 34, 2},  {0x4FF, 34, 2}, {0x500, 37, 3}, {0x6FF, 37, 3},
               {0x700, 38, 4},  {0x7FFF, 38, 4}, {static_cast<std::int16_t>(0x8000), 28, 0}, {-1, 28, 0}};
  for (const auto& c : cases) {
    dvologger::testing::Capture capture;
    // The middle field of the id must not influence the result, so the same version is asked for
    // with three different values.
    for (std::int16_t reserved : {0, 1, 99}) {
      AccessoryCallControlApi api{};
      ASSERT_EQ(getAccessoryAPI(AccessoryApiId{ACCESSORY_CALL_CONTROL, reserved, c.version}, &api), 0);
      EXPECT_EQ(FilledSlots(api), c.slots) << c.version;
    }
    int blockLines = 0;
    // rfind with start position 0 can match only at the beginning of the text, so this adds 1 for
    // a level 4 record that starts with the phrase and 0 otherwise.
    for (const auto& r : capture.records()) blockLines += r.text.rfind("Plugin support ", 0) == 0 && r.level == 4;
    // One capture spans the three requests of the inner loop, hence the factor 3: version 0x300
    // has two groups and gives 6 lines.
    EXPECT_EQ(blockLines, 3 * c.blockLines) << c.version;
    EXPECT_TRUE(capture.contains("getAccessoryAPI: ACCESSORY_CALL_CONTRO"));
  }
}

// The logger table is filled without regard to call-control slots, and an unknown type must return
// -1, log the number and leave the caller's table as it was.
TEST_F(AccessoryApi, LoggerTableAndUnknownTypes) {
  AccessoryLoggerApi logger{};
  ASSERT_EQ(getAccessoryAPI(AccessoryApiId{ACCESSORY_LOGGER, 1, 0x7FFF}, &logger), 0);
  ASSERT_NE(logger.OpenLogger, nullptr);
  ASSERT_NE(logger.LogMessage, nullptr);
  // A marker value that is only compared, never dereferenced. OpenLogger reports success and
  // leaves the handle untouched.
  void* handle = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(logger.OpenLogger("plugin", &handle), 0);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
  for (std::int16_t type : {0, 3, -1}) {
    dvologger::testing::Capture capture;
    AccessoryCallControlApi api{};
    EXPECT_EQ(getAccessoryAPI(AccessoryApiId{type, 1, 0x700}, &api), -1);
    // The table was zeroed above, so a count of 0 shows that the refused request wrote no slot.
    EXPECT_EQ(FilledSlots(api), 0);
    EXPECT_TRUE(capture.contains("getAccessoryAPI: Unknown API type " + std::to_string(type)));
  }
}

// Each case pairs one call through the table with the one message it must put on the wire, so
// field order and integer width are both pinned: resetResponse sends its result with S where
// upgradeResult uses I. A null number leaves the field out of makeCall, while an empty number
// sends an empty field.
TEST_F(AccessoryApi, EveryCallControlFunctionSendsItsExactMessage) {
  // At 0x700 all 38 slots are filled, so none of the calls below goes through a null pointer.
  const auto api = Api(0x700);
  const struct {
    const char* name;
    std::function<int()> call;
    std::string message;
  } cases[] = {
      {"makecall", [&] { return api.cwrapper_makecall("dev", "123"); }, Msg("makeCall", {T("dev"), T("123")})},
      {"makecall_null", [&] { return api.cwrapper_makecall("dev", nullptr); }, Msg("makeCall", {T("dev")})},
      {"makecall_empty", [&] { return api.cwrapper_makecall("dev", ""); }, Msg("makeCall", {T("dev"), ""})},
      {"answercall", [&] { return api.cwrapper_answercall("dev"); }, Msg("answerCall", {T("dev")})},
      {"answerWithType", [&] { return api.cwrapper_answerCallWithDeviceType(4); },
       Msg("answerCallWithDeviceType", {I(4)})},
      {"endCall", [&] { return api.cwrapper_endCall("dev"); }, Msg("endCall", {T("dev")})},
      {"sendDigit", [&] { return api.cwrapper_sendDigit("dev", '#'); }, Msg("sendDigit", {T("dev"), Byte('#')})},
      {"audioMute", [&] { return api.cwrapper_audioMute("dev"); }, Msg("microphoneAudioMute", {T("dev")})},
      {"audioUnmute", [&] { return api.cwrapper_audioUnmute("dev"); }, Msg("microphoneAudioUnmute", {T("dev")})},
      {"startVideo", [&] { return api.cwrapper_startVideo(); }, Msg("startVideo", {})},
      {"stopVideo", [&] { return api.cwrapper_stopVideo("why"); }, Msg("stopVideo", {T("why")})},
      {"isVideoSending", [&] { return api.cwrapper_isVideoSending(); }, Msg("isVideoSending", {})},
      {"volumeUp", [&] { return api.cwrapper_volumeUp("dev"); }, Msg("speakerVolumeUp", {T("dev")})},
      {"volumeDown", [&] { return api.cwrapper_volumeDown("dev"); }, Msg("speakerVolumeDown", {T("dev")})},
      {"micVolume", [&] { return api.cwrapper_onDeviceMicVolumeChanged("dev", 12); },
       Msg("onDeviceMicrophoneVolumeChanged", {T("dev"), I(12)})},
      {"speakerVolume", [&] { return api.cwrapper_onDeviceSpeakerVolumeChanged("dev", -3); },
       Msg("onDeviceSpeakerVolumeChanged", {T("dev"), I(-3)})},
      {"hold", [&] { return api.cwrapper_hold("dev"); }, Msg("hold", {T("dev")})},
      {"resume", [&] { return api.cwrapper_resume("dev"); }, Msg("resume", {T("dev")})},
      {"redial", [&] { return api.cwrapper_redial("dev"); }, Msg("redial", {T("dev")})},
      {"activeDevice", [&] { return api.cwrapper_activeDeviceChanged("dev"); }, Msg("activeDeviceChanged", {T("dev")})},
      {"audioDisconnected", [&] { return api.cwrapper_audioDisconnected("dev"); },
       Msg("audioDisconnected", {T("dev")})},
      {"rejectCall", [&] { return api.cwrapper_rejectCall("dev"); }, Msg("rejectCall", {T("dev")})},
      {"dialVoicemail", [&] { return api.cwrapper_dialVoicemail("dev"); }, Msg("dialVoicemail", {T("dev")})},
      {"setDefaultAudioPath", [&] { return api.cwrapper_setDefaultAudioPath(2); }, Msg("setDefaultDeviceType", {I(2)})},
      {"checkVersion", [&] { return api.cwrapper_checkVersion("dev", "usb", "1.2"); },
       Msg("checkVersion", {T("dev"), T("usb"), T("1.2")})},
      {"upgradeResult", [&] { return api.cwrapper_upgradeResult("dev", 1); }, Msg("upgradeResult", {T("dev"), I(1)})},
      {"sendHttpRequest", [&] { return api.cwrapper_sendHttpRequest(2, "http://u", "d", 77); },
       Msg("sendHttpRequest", {I(2), T("http://u"), T("d"), I(77)})},
      {"checkNewVersionFirmware", [&] { return api.cwrapper_checkNewVersionFirmware("dev", "2.0", "fw"); },
       Msg("checkNewVersionFirmware", {T("dev"), T("2.0"), T("fw")})},
      {"resetResponse", [&] { return api.cwrapper_resetResponse("dev", -2); }, Msg("resetResponse", {T("dev"), S(-2)})},
      {"onHeadsetControlUpdate", [&] { return api.cwrapper_onHeadsetControlUpdate("dev", 3, 4); },
       Msg("onHeadsetControlUpdate", {T("dev"), I(3), I(4)})},
      {"notifySettings", [&] { return api.cwrapper_notifySettings("dev", "{}"); },
       Msg("notifySettings", {T("dev"), T("{}")})},
      {"settingsReady", [&] { return api.cwrapper_settingsReady("dev", "/p"); },
       Msg("settingsReady", {T("dev"), T("/p")})},
      {"headsetToUIChannel", [&] { return api.cwrapper_headsetToUIChannel("{\"a\":1}"); },
       Msg("headsetToUIChannel", {T("{\"a\":1}")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    // Comparing with a one-element list also rejects extra messages. It relies on Sent() handing
    // over what was sent since it was last called, otherwise the second case would see two
    // messages.
    EXPECT_EQ(Sent(), std::vector<std::string>{c.message}) << c.name;
  }
  // The queries and registrations send nothing.
  std::int32_t voicemails = 42;
  // Success is returned while the caller's variable keeps its 42, so a plug-in cannot learn the
  // number of voicemails from this call.
  EXPECT_EQ(api.cwrapper_getVoicemails(&voicemails), 0);
  EXPECT_EQ(voicemails, 42);
  // With no array and no room the call still returns the stored number of calls.
  EXPECT_EQ(api.cwrapper_getAllCallInfo(nullptr, 0), handler_->CallCount());
  AccessoryCallbacks t = Recorder<1>::Table();
  dvologger::testing::Capture capture;
  // Registration with version information writes both log lines checked below, the second coming
  // from the step that adds the table to the router.
  EXPECT_EQ(api.cwrapper_registerCallbackWithVersionInfo(&t, AccessoryApiId{1, 1, 0x300}), 0);
  EXPECT_TRUE(capture.contains("on event to Parlune, event: RegisterCallbackWithVersionInfo"));
  EXPECT_TRUE(capture.contains("on event to Parlune, event: AddCallBksParluneToHeadset"));
  EXPECT_EQ(router_->RegisteredCount(), 1u);
  EXPECT_EQ(api.cwrapper_unregisterCallback(&t), 0);
  EXPECT_EQ(router_->RegisteredCount(), 0u);
  EXPECT_TRUE(Sent().empty());
}

// The test thread plays the event thread and replaces the lists 200 times while a second thread
// reads them as a plug-in would. The ids and names follow a pattern, so a half-replaced record
// would show up as a value outside it.
TEST_F(AccessoryApi, PluginThreadsCallWhileTheClientReplacesTheCallList) {
  // The state lock keeps copies whole while the event thread replaces the list.
  const auto api = Api();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    AccessoryCallInfo record{};
    AccessoryCallInfo* out[1] = {&record};
    while (!stop) {
      const std::int32_t n = api.cwrapper_getAllCallInfo(out, 1);
      // Before the first list arrives n may be 0 and the record is still zeroed, so the pattern is
      // checked only once something was copied.
      if (n > 0) {
        EXPECT_EQ(record.callId % 1000, 7);
      }
      // Reset to null on each round so that the host lends its own record; a pointer left from the
      // last round would be taken as the caller's buffer and written to.
      AccessorySubscriberInfo* subs[1] = {nullptr};
      if (api.cwrapper_getSubscriberInfo(subs, 1) == 1) {
        EXPECT_EQ(subs[0]->loginId[0], 'u');
      }
      api.cwrapper_isMicrophoneMuted();
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The ids are 7, 1007, 2007 and so on, which all leave 7 when divided by 1000.
    Deliver(Msg("ReturnAllCallInfo", {I(1), CallRecord(i * 1000 + 7), T("")}));
    Deliver(Msg("NotifySubscriberNumbers", {SubscriberRecord("u" + std::to_string(i)), I(1)}));
    Deliver(Msg(i % 2 ? "MicrophoneAudioMute" : "MicrophoneAudioUnmute", {}));
  }
  // The flag must be set before the join, since the reader loops until it sees it. The join in
  // turn must come before the locals that the lambda captured by reference go away.
  stop = true;
  reader.join();
}

// Texts of up to 2047 bytes go to the client unchanged. From 2048 on, only the first 200 bytes and
// the 63-byte note are forwarded, 263 bytes in all, while the local log still receives the whole
// text.
TEST_F(AccessoryApi, LogMessageForwardsLongTextsCut) {
  AccessoryLoggerApi logger{};
  ASSERT_EQ(getAccessoryAPI(AccessoryApiId{ACCESSORY_LOGGER, 1, 0}, &logger), 0);
  const std::string note = "... (*** log is too long, please find the full log in zad.log).";
  ASSERT_EQ(note.size(), 63u);
  const struct {
    std::size_t length;
    std::string forwarded;
  } cases[] = {{0, ""}, {5, std::string(5, 'x')}, {2047, std::string(2047, 'x')}, {2048, std::string(200, 'x') + note},
               {5000, std::string(200, 'x') + note}};
  for (const auto& c : cases) {
    dvologger::testing::Capture capture;
    const std::string text(c.length, 'x');
    // The null handle shows that logging does not depend on a prior OpenLogger.
    logger.LogMessage(nullptr, 3, "%s", text.c_str());
    EXPECT_EQ(Sent(), std::vector<std::string>{Msg("logMessage", {I(3), T(c.forwarded)})}) << c.length;
    bool whole = false;
    // Looks for one record with the uncut text and the caller's level. For length 0 this means
    // that an empty text is logged too.
    for (const auto& r : capture.records()) whole |= r.function == "LogMessage" && r.text == text && r.level == 3;
    EXPECT_TRUE(whole) << c.length;
  }
  // The arguments after the format are expanded printf-style before the text is forwarded.
  logger.LogMessage(nullptr, 5, "call %d of %s", 2, "three");
  EXPECT_EQ(Sent(), std::vector<std::string>{Msg("logMessage", {I(5), T("call 2 of three")})});
}

}  // namespace
}  // namespace accessory_api_test
