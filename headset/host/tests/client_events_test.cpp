// The client events, delivered to the process object's handler in-process.
#include <algorithm>

#include "headset/host/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace client_events_test {
namespace {

using namespace headset_test;

// Starts each test with one plug-in already registered, the table of recorder 1, added without
// version information. Recorders note each callback as a text that begins with their number, which
// is why expected calls here start with "1 ". The table is a member because the host knows a
// plug-in by the table's address, which has to stay valid for the whole test.
class ClientEvents : public HostFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the registration below needs the host it prepares.
    HostFixture::SetUp();
    a_ = Recorder<1>::Table();
    ASSERT_EQ(Api().cwrapper_registerCallback(&a_), 0);
  }
  AccessoryCallbacks a_;
};

TEST_F(ClientEvents, AllFortyFourNamesHaveAHandler) { EXPECT_EQ(handler_->HandlerCount(), 44u); }

// Nine events share one layout: the current call, n listed calls, then n. With the event name
// counted, that makes n + 3 fields. A valid message replaces the stored list and calls the
// matching callback; a malformed one must do neither.
TEST_F(ClientEvents, CallEventsStoreTheListAndReachTheirCallback) {
  const struct {
    const char* event;
    const char* callback;
  } events[] = {{"Incoming", "onIncoming"},   {"CallWaiting", "onCallWaiting"}, {"RemoteAlerting", "onRemoteAlerting"},
                {"Busy", "onBusy"},           {"Reorder", "onReorder"},         {"Connected", "onConnected"},
                {"Hold", "onHold"},           {"OffHook", "onOffHook"},         {"OnHook", "onOnHook"}};
  std::int32_t base = 0;
  for (const auto& e : events) {
    // New ids for each event, so a list left over from the previous event cannot match.
    base += 10;
    // Six fields for n = 3: the name, the current call, three listed calls and the count.
    Deliver(Msg(e.event, {CallRecord(base), CallRecord(base + 1), CallRecord(base + 2), CallRecord(base + 3), I(3)}));
    // For the first event this reads "1 onIncoming 10 3 11 12 13": recorder, callback, current id,
    // count and the listed ids.
    const std::string want = std::string("1 ") + e.callback + " " + std::to_string(base) + " 3 " +
                             std::to_string(base + 1) + " " + std::to_string(base + 2) + " " + std::to_string(base + 3);
    EXPECT_EQ(Calls::Get().Take(), std::vector<std::string>{want}) << e.event;
    EXPECT_EQ(handler_->CallCount(), 3) << e.event;
  }
  // Field-count rules: none of these changes the list or calls a plug-in.
  const std::vector<std::string> dropped = {
      Msg("Incoming", {CallRecord(1), CallRecord(2), CallRecord(3), I(3)}),      // count 3, 5 fields
      Msg("OnHook", {CallRecord(1), I(0)}),                                       // count 0
      Msg("Incoming", {CallRecord(1), CallRecord(2), I(-1 + 1)}),                 // count 0 with 4 fields
      Msg("CallWaiting", {I(-1)}),                                                // below its minimum of 3
      Msg("Incoming", {CallRecord(1).substr(0, 148), CallRecord(2), I(1)}),       // current record too short
      Msg("Incoming", {CallRecord(1), B64(std::string(113, 'x').data(), 113), I(1)}),  // record too long
      Msg("Hold", {CallRecord(1), CallRecord(2), B64("\1\0\0", 3)}),              // count of 3 bytes
  };
  for (const auto& m : dropped) {
    Deliver(m);
    EXPECT_TRUE(Calls::Get().Take().empty()) << m;
    // The 3 is left from OnHook, the last valid event above.
    EXPECT_EQ(handler_->CallCount(), 3);
  }
  // 25 announced, 28 fields: 20 kept.
  std::vector<std::string> fields{CallRecord(500)};
  for (int i = 0; i < 25; ++i) fields.push_back(CallRecord(600 + i));
  // The announced count still has to agree with the fields (25 + 3 = 28, name included); the limit
  // of 20 is applied to a message that is otherwise valid.
  fields.push_back(I(25));
  Deliver(MsgV("Connected", fields));
  const auto calls = Calls::Get().Take();
  ASSERT_EQ(calls.size(), 1u);
  // Only the start is compared: the current id 500, the reduced count 20 and the first two listed
  // ids.
  EXPECT_EQ(calls[0].rfind("1 onConnected 500 20 600 601", 0), 0u) << calls[0];
  EXPECT_EQ(handler_->CallCount(), 20);
  // Zeroed so that a callId of 0 marks a record the host did not write.
  AccessoryCallInfo copies[20] = {};
  AccessoryCallInfo* out[20];
  for (int i = 0; i < 20; ++i) out[i] = &copies[i];
  out[1] = nullptr;
  // The result is the stored total, not the number copied: room for 3 is offered, 2 records are
  // written because one entry is null, and 20 is returned. A caller must therefore not read that
  // many entries from its array without comparing with its own size.
  EXPECT_EQ(Api().cwrapper_getAllCallInfo(out, 3), 20);
  EXPECT_EQ(copies[0].callId, 600);
  EXPECT_EQ(copies[1].callId, 0);  // its entry was null
  EXPECT_EQ(copies[2].callId, 602);
  EXPECT_EQ(copies[3].callId, 0);  // beyond the number offered
}

// Checks for each event how strictly its fields are read. Voicemail with a second field is
// dropped, whereas ActiveDeviceChanged and VideoStarted accept extra fields and ignore them. An
// integer of the wrong width or a text that is not base64 drops the whole event, so a plug-in
// never sees part of one.
TEST_F(ClientEvents, SimpleEventsPassTheirFieldsOrAreDropped) {
  const struct {
    std::string message;
    std::string call;  // empty: nothing reaches the plug-in
  } cases[] = {
      {Msg("SpeakerVolumeChanged", {I(2), I(70)}), "1 onSpeakerVolumeChanged 2 70"},
      {Msg("SpeakerVolumeChanged", {I(2)}), ""},
      {Msg("SpeakerVolumeChanged", {I(2), S(70)}), ""},  // an int16 where an int32 belongs
      {Msg("SpeakerAudioMute", {I(1)}), "1 onSpeakerAudioMute 1"},
      {Msg("Voicemail", {I(4)}), "1 onVoicemail 4"},
      {Msg("Voicemail", {I(4), I(5)}), ""},
      {Msg("SetDeviceMicrophoneVolume", {T("hs1"), I(30)}), "1 onSetDeviceMicrophoneVolume hs1 30"},
      {Msg("SetDeviceSpeakerVolume", {T("hs1"), I(31)}), "1 onSetDeviceSpeakerVolume hs1 31"},
      {Msg("ActiveDeviceChanged", {I(3), T("hs2"), T("Desk Set"), T("extra")}), "1 onActiveDeviceChanged 3 hs2 Desk Set"},
      {Msg("ActiveDeviceChanged", {I(3), T("hs2")}), ""},
      {Msg("PhoneRegistrationStatusChanged", {I(2)}), "1 onPhoneRegistrationStatusChanged 2"},
      {Msg("DialDigitsEntered", {T("123#")}), "1 onDialDigitsEntered 123#"},
      {Msg("SetLocale", {T("fr-FR")}), "1 setLocale fr-FR"},
      {Msg("VideoStarted", {T("ignored")}), "1 onVideoStarted"},
      {Msg("VideoStopped", {}), "1 onVideoStopped"},
      {Msg("MicrophoneAudioMute", {}), "1 onAudioMute"},
      {Msg("MicrophoneAudioUnmute", {}), "1 onAudioUnmute"},
      // A text of 2048 bytes loses its last byte; one with a NUL ends there.
      {Msg("SetLocale", {T(std::string(2047, 'a') + "b")}), "1 setLocale " + std::string(2047, 'a')},
      {Msg("SetLocale", {T(std::string("de\0XX", 5))}), "1 setLocale de"},
      {Msg("SetLocale", {"not*base64"}), ""},
      {Msg("UpdateCallInfoVector", {I(1), I(2)}), ""},
      {Msg("FlushLog", {}), ""},
      {Msg("NoSuchEvent", {}), ""},
  };
  for (const auto& c : cases) {
    Deliver(c.message);
    // Takes the recorded calls on each round, so that one case cannot satisfy or spoil the next.
    const auto calls = Calls::Get().Take();
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty()) << c.message;
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.message;
    }
  }
  // None of these events, delivered or dropped, makes the host answer the client.
  EXPECT_TRUE(Sent().empty());
}

// The mute flag belongs to the host, not to the plug-ins, so it has to follow the client's events
// even when there is nobody to call.
TEST_F(ClientEvents, MuteEventsSetTheFlagEvenWithoutPlugins) {
  router_->UnregisterCallbacks(&a_);
  const auto api = Api();
  EXPECT_EQ(api.cwrapper_isMicrophoneMuted(), 0);
  Deliver(Msg("MicrophoneAudioMute", {}));
  EXPECT_EQ(api.cwrapper_isMicrophoneMuted(), 1);
  Deliver(Msg("MicrophoneAudioUnmute", {}));
  EXPECT_EQ(api.cwrapper_isMicrophoneMuted(), 0);
  // A plug-in's own mute request changes the flag at once, without waiting for the client to send
  // the matching event back.
  EXPECT_EQ(api.cwrapper_audioMute("d"), 0);
  EXPECT_EQ(api.cwrapper_isMicrophoneMuted(), 1);
  EXPECT_EQ(api.cwrapper_audioUnmute("d"), 0);
  EXPECT_EQ(api.cwrapper_isMicrophoneMuted(), 0);
}

// Covers both ways of reading subscribers: a non-null entry is filled by copying, a null entry
// receives a pointer to a record the host owns. Such a pointer must stay readable after the list
// it came from is replaced.
TEST_F(ClientEvents, SubscriberListsAreReplacedWholeAndLentSafely) {
  Deliver(Msg("NotifySubscriberNumbers", {SubscriberRecord("alice"), SubscriberRecord("bob"), SubscriberRecord("carol"), I(3)}));
  EXPECT_EQ(Calls::Get().Take(), std::vector<std::string>{"1 notifySubscriberInfo 3 alice bob carol"});
  // Dropped: wrong count, n of 0, a short record.
  Deliver(Msg("NotifySubscriberNumbers", {SubscriberRecord("x"), I(2)}));
  // The dropped messages must also leave the stored list alone, which shows further down when
  // three subscribers starting with alice are still returned.
  Deliver(Msg("NotifySubscriberNumbers", {I(0)}));
  Deliver(Msg("NotifySubscriberNumbers", {SubscriberRecord("x").substr(0, 8), I(1)}));
  Deliver(Msg("ReturnSubscriberInfo", {I(0), T("unread")}));
  EXPECT_TRUE(Calls::Get().Take().empty());

  const auto api = Api();
  AccessorySubscriberInfo mine{};
  // One entry with its own record and three null ones, to get both behaviours from a single call.
  AccessorySubscriberInfo* out[4] = {&mine, nullptr, nullptr, nullptr};
  // Here the result is limited by the room offered, unlike getAllCallInfo, which returns the
  // stored total. Room for 0 gives 0, and room for 4 with three stored gives 3.
  EXPECT_EQ(api.cwrapper_getSubscriberInfo(out, 0), 0);
  EXPECT_EQ(api.cwrapper_getSubscriberInfo(out, 4), 3);
  EXPECT_STREQ(mine.loginId, "alice");  // copied into the caller's own record
  ASSERT_NE(out[1], nullptr);
  // Kept across the next delivery to see that the record is neither freed nor overwritten.
  const AccessorySubscriberInfo* lent = out[1];
  // A later list replaces the host's, but what was lent stays readable.
  Deliver(Msg("ReturnSubscriberInfo", {I(1), SubscriberRecord("dave"), T("unread")}));
  EXPECT_STREQ(lent->loginId, "bob");
  AccessorySubscriberInfo* again[2] = {nullptr, nullptr};
  // The new list has one entry, so 1 is returned although two were asked for; the old names are no
  // longer handed out.
  EXPECT_EQ(api.cwrapper_getSubscriberInfo(again, 2), 1);
  EXPECT_STREQ(again[0]->loginId, "dave");
}

// In these answers the count comes first and fields after the announced records are left unread.
// They update the host's state only; a plug-in reads it by asking.
TEST_F(ClientEvents, ListAnswersReplaceTheCallListWithoutCallingPlugins) {
  Deliver(Msg("ReturnAllCallInfo", {I(2), CallRecord(7), CallRecord(8), T("unread")}));
  EXPECT_EQ(handler_->CallCount(), 2);
  // A count of 0 does not clear the list: the two calls stored before remain.
  Deliver(Msg("ReturnAllCallInfo", {I(0), T("unread")}));
  EXPECT_EQ(handler_->CallCount(), 2);
  Deliver(Msg("ReturnVoicemailsNum", {S(1), I(6)}));
  EXPECT_TRUE(Calls::Get().Take().empty());
  // The stored voicemail value reaches a plug-in only through the replay.
  const auto state = handler_->GetReplayState();
  EXPECT_EQ(state.voicemail, 6);
}

// Optional callbacks are chosen by the version given at registration, not by whether the slot is
// set. Recorder 1 has each slot filled but gave no version, and recorder 2 gave 0x1FF; neither is
// reached by any of these events. Recorder 4, at 0x400, gets the capability query but not
// HeadsetControlChange, which begins with recorder 5 at 0x500.
TEST_F(ClientEvents, OptionalCallbacksFollowTheRegisteredVersion) {
  // Table 1 (registered without version information) has every slot filled.
  AccessoryCallbacks v300 = Recorder<3>::Table(), v400 = Recorder<4>::Table(), v500 = Recorder<5>::Table(),
                     v6ff = Recorder<6>::Table(), v700 = Recorder<7>::Table(), v1ff = Recorder<2>::Table();
  const auto api = Api();
  const std::pair<AccessoryCallbacks*, std::int16_t> tables[] = {
      {&v1ff, 0x1FF}, {&v300, 0x300}, {&v400, 0x400}, {&v500, 0x500}, {&v6ff, 0x6FF}, {&v700, 0x700}};
  for (const auto& [t, v] : tables) {
    ASSERT_EQ(api.cwrapper_registerCallbackWithVersionInfo(t, AccessoryApiId{1, 1, v}), 0);
  }
  const struct {
    std::string message;
    std::vector<int> called;  // recorder numbers reached
  } cases[] = {
      {Msg("StartUpgrade", {T("/fw.bin")}), {3, 4, 5, 6, 7}},
      {Msg("HeadsetConfigCheck", {T("1.0")}), {3, 4, 5, 6, 7}},
      {Msg("GetHeadsetCapabilityByDeviceId", {T("d"), I(2)}), {4, 5, 6, 7}},
      {Msg("HeadsetControlChange", {T("d"), I(1), I(2)}), {5, 6, 7}},
      {Msg("SendHeadsetTestCmd", {T("t")}), {6, 7}},
      {Msg("UiToHeadsetChannel", {T("{}")}), {7}},
  };
  for (const auto& c : cases) {
    Deliver(c.message);
    std::vector<int> who;
    // stoi reads the leading recorder number and stops at the space after it.
    for (const auto& call : Calls::Get().Take()) who.push_back(std::stoi(call));
    std::sort(who.begin(), who.end());  // walks go by address, not by number
    EXPECT_EQ(who, c.called) << c.message;
    // Discards answers that the called plug-ins caused, so they do not pile up from case to case.
    Sent();
  }
}

// Events that ask for something call each eligible plug-in in turn and send one answer for each.
// The recorder's number is worked into the results, so an answer can be traced to its table.
// Recorder 1 is registered as well, and the exact lists show that it adds no answer.
TEST_F(ClientEvents, AnswersGoBackToTheClientPerPlugin) {
  AccessoryCallbacks t3 = Recorder<3>::Table(), t7 = Recorder<7>::Table();
  const auto api = Api();
  api.cwrapper_registerCallbackWithVersionInfo(&t3, AccessoryApiId{1, 1, 0x300});
  api.cwrapper_registerCallbackWithVersionInfo(&t7, AccessoryApiId{1, 1, 0x700});
  // The router walks its tables by address, and the compiler decides where these two locals lie,
  // so the expected order has to be worked out at run time.
  const bool threeFirst = &t3 < &t7;
  auto ordered = [&](std::string a3, std::string a7) {
    return threeFirst ? std::vector<std::string>{a3, a7} : std::vector<std::string>{a7, a3};
  };

  Deliver(Msg("GetHeadsetConfig", {I(4)}));
  // The config value is the requested 4 times ten plus the recorder number: 43 from recorder 3 and
  // 47 from recorder 7.
  EXPECT_EQ(Sent(), ordered(Msg("returnHeadsetConfig", {I(43)}), Msg("returnHeadsetConfig", {I(47)})));
  Deliver(Msg("SetHeadsetConfig", {I(4), I(10)}));
  EXPECT_EQ(Sent(), ordered(Msg("returnSetHeadsetConfig", {S(13)}), Msg("returnSetHeadsetConfig", {S(17)})));
  // The plug-in fills all 5 bytes without a terminator: the host ends the text.
  Deliver(Msg("GetHeadsetFirmwareVersion", {I(5)}));
  EXPECT_EQ(Sent(), ordered(Msg("returnHeadsetFirmwareVersion", {S(3), T("vvvvv"), I(5)}),
                            Msg("returnHeadsetFirmwareVersion", {S(7), T("vvvvv"), I(5)})));
  // Only 0x700 reaches capabilities; its count of 1000 is clamped to the 2 given.
  Deliver(Msg("GetHeadsetCapabilityByDeviceId", {T("dev"), I(2)}));
  // The values 107 and 207 are the two entries filled by recorder 7. Trusting its count of 1000
  // would mean reading far past the two entries that were lent.
  EXPECT_EQ(Sent(), std::vector<std::string>{Msg("returnHeadsetCapabilityByDeviceId", {S(7), I(107), I(207)})});
  // With room for no entries there is nothing to report, so no answer is sent.
  Deliver(Msg("GetHeadsetCapabilityByDeviceId", {T("dev"), I(0)}));
  EXPECT_TRUE(Sent().empty());
  Deliver(Msg("GetSettingsPage", {T("dev"), I(64)}));
  // A single answer, because recorder 3 at 0x300 is not asked for a settings page.
  EXPECT_EQ(Sent(), std::vector<std::string>{Msg("returnSettingsPage", {S(7), T("/page/dev")})});
  // A size far beyond the cap is lent as 64 KiB.
  Deliver(Msg("GetSettingsPage", {T("dev"), I(1 << 30)}));
  // The recorder notes the size it was given: 1 << 30 was requested and 65536 arrives, so a large
  // number from the client cannot cause an equally large allocation.
  EXPECT_EQ(Calls::Get().Take().back(), "7 onGetSettingsPage dev 65536");
  Sent();
  // Nonzero results are reported: N % 2 is 1 for both tables.
  Deliver(Msg("ResetHeadsetConfig", {}));
  // Both plug-ins fail (3 % 2 and 7 % 2 are 1), and each failure is reported with a message of its
  // own.
  EXPECT_EQ(Sent(), ordered(Msg("logMessage", {T("Reset headset config fail.")}),
                            Msg("logMessage", {T("Reset headset config fail.")})));
  Deliver(Msg("Settings", {T("dev"), T("cmd")}));
  EXPECT_EQ(Sent(), std::vector<std::string>{Msg("logMessage", {T("Unable to onSettings on the plug-in.")})});
  Deliver(Msg("HeadsetControlChange", {T("dev"), I(1), I(0)}));
  EXPECT_EQ(Sent(), std::vector<std::string>{Msg("returnHeadsetControlChange", {S(7)})});
  std::vector<std::uint8_t> url(1104, 0);
  url[1103] = 9;
  Deliver(Msg("HeadsetConfigUrl", {B64(url.data(), url.size())}));
  Deliver(Msg("HeadsetConfigUrl", {B64(url.data(), 1000)}));  // wrong size: dropped
  Calls::Get().Take();
  // The plain table registered without version information got none of it.
  for (const auto& c : Calls::Get().Take()) EXPECT_NE(c.rfind("1 ", 0), 0u) << c;
}

// A response may come in several packages that share a sequence number. They are kept until the
// last missing index arrives, joined by index whatever their order of arrival, and delivered once;
// the entry is then removed.
TEST_F(ClientEvents, HttpResponsesAreReassembledOnceInIndexOrder) {
  AccessoryCallbacks t = Recorder<3>::Table();
  Api().cwrapper_registerCallbackWithVersionInfo(&t, AccessoryApiId{1, 1, 0x300});
  // Field order on the wire: the piece of text, the return code, the sequence number, the number
  // of packages and the zero-based index.
  auto package = [](const std::string& piece, int code, int seq, int total, int index) {
    return Msg("HttpResponse", {T(piece), I(code), I(seq), I(total), I(index)});
  };
  Deliver(package("whole", 200, 9, 1, 0));
  EXPECT_EQ(Calls::Get().Take(), std::vector<std::string>{"3 onHttpResponse whole 200 9"});
  // A response with a total of 1 is complete on arrival and leaves nothing in the cache.
  EXPECT_EQ(handler_->HttpCacheSize(), 0u);

  // Two responses interleaved, each out of order.
  Deliver(package("C", 500, 1, 3, 2));
  Deliver(package("x", 200, 2, 2, 1));
  Deliver(package("A", 500, 1, 3, 0));
  EXPECT_TRUE(Calls::Get().Take().empty());
  // Two entries are open, one for each sequence number; neither has all its pieces yet.
  EXPECT_EQ(handler_->HttpCacheSize(), 2u);
  Deliver(package("B", 201, 1, 3, 1));
  Deliver(package("w", 204, 2, 2, 0));
  // The return code is that of the package that arrived last, not of the highest index. For
  // sequence 1 it is B's 201 although A and C carried 500, and for sequence 2 it is 204 from index
  // 0.
  EXPECT_EQ(Calls::Get().Take(), (std::vector<std::string>{"3 onHttpResponse ABC 201 1", "3 onHttpResponse wx 204 2"}));
  EXPECT_EQ(handler_->HttpCacheSize(), 0u);

  // Out-of-range packages are dropped without opening an entry.
  for (const auto& m : {package("p", 0, 5, 3, 3), package("p", 0, 5, 3, -1), package("p", 0, 5, 0, 0),
                        package("p", 0, 5, 1025, 0), Msg("HttpResponse", {T("p"), I(0), I(5), I(2)})}) {
    Deliver(m);
  }
  // Index 3 of 3, index -1, totals of 0 and 1025 and a message without its index must all be
  // refused before an entry is made, or entries that can never be completed would fill the cache.
  EXPECT_EQ(handler_->HttpCacheSize(), 0u);
  EXPECT_TRUE(Calls::Get().Take().empty());

  // The cache holds at most 256 open responses.
  for (int seq = 100; seq < 100 + 300; ++seq) Deliver(package("p", 0, seq, 2, 0));
  // The loop opened 300 responses, sequence 100 to 399, each lacking its second half, so 44 of
  // them had to give way. The limit bounds the memory that unfinished responses can hold.
  EXPECT_EQ(handler_->HttpCacheSize(), CEventDataHandler::kMaxHttpCacheEntries);
  // The newest survive: completing one of them delivers it.
  Deliver(package("q", 0, 399, 2, 1));
  EXPECT_EQ(Calls::Get().Take(), std::vector<std::string>{"3 onHttpResponse pq 0 399"});
}

// Phone numbers, dialled digits, channel payloads, HTTP bodies and request data pass through the
// host in both directions, and none of them may appear in its log. What is logged instead is a
// mask or a size.
TEST_F(ClientEvents, NumbersPayloadsAndResponsesStayOutOfTheLog) {
  // Set up before the first delivery so that every record written by the events and calls below is
  // searched.
  dvologger::testing::Capture capture;
  Deliver(Msg("Incoming", {CallRecord(1, "5550199"), CallRecord(2, "5550199"), I(1)}));
  Deliver(Msg("DialDigitsEntered", {T("8675309")}));
  Deliver(Msg("UiToHeadsetChannel", {T("{\"secret\":1}")}));
  Deliver(Msg("HttpResponse", {T("token=abc"), I(200), I(1), I(1), I(0)}));
  // First of two packages, so it stays in the cache; a response that is only stored must be kept
  // out of the log as well.
  Deliver(Msg("HttpResponse", {T("token=def"), I(200), I(2), I(2), I(0)}));
  const auto api = Api();
  api.cwrapper_makecall("dev", "4155550123");
  api.cwrapper_sendDigit("dev", '9');
  api.cwrapper_sendHttpRequest(1, "https://host.invalid/?key=k", "password=p", 3);
  for (const char* secret : {"5550199", "8675309", "secret", "token=", "4155550123", "key=k", "password"}) {
    EXPECT_FALSE(capture.contains(secret)) << secret;
  }
  // The mask has one star for each character: seven for 5550199 here, ten for the number dialled
  // in the next check, where the device id stays readable.
  EXPECT_TRUE(capture.contains("Let headset handle event: Incoming: call info num : 1, remote party number : *******"));
  EXPECT_TRUE(capture.contains("on event to Parlune, event: makeCall, deviceId: dev, digits: **********"));
  // The 9 is the length of "token=abc", logged in place of the text.
  EXPECT_TRUE(capture.contains("Let headset handle event <HttpResponse> ret code: 200, seq num:1response size:9"));
}

}  // namespace
}  // namespace client_events_test
