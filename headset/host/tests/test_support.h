// Helpers of the host's in-process tests: field encodings, a fixture around
// the process object's handler (its data router runs no thread, so what the
// host sends stays queued and is deciphered here), and recording callback
// tables that tell apart which table was called.
#ifndef HEADSET_HOST_TESTS_TEST_SUPPORT_H_
#define HEADSET_HOST_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/encoding/encoding.h"
#include "common/encoding/secure_string.h"
#include "headset/host/accessory_api.h"
#include "headset/host/datarouter.h"
#include "headset/host/eventdatahandler.h"
#include "headset/host/eventrouter.h"
#include "headset/host/fields.h"
#include "headset/host/headsethost.h"

namespace headset_test {

// Where the build writes the test plug-ins (a folder inside the host's own).
inline const std::filesystem::path kPluginDir = HEADSET_TEST_PLUGIN_DIR;

inline std::string B64(const void* data, std::size_t n) { return dvo::base64Encode(data, n, false); }
// Encodes size() bytes, so no terminating NUL is included, while NULs inside the string are kept.
inline std::string T(const std::string& text) { return B64(text.data(), text.size()); }
// Encodes the value as four bytes, lowest first, whatever the machine's byte order: 258 becomes 02
// 01 00 00. Going through the unsigned type gives negative values their two's complement bytes, so
// -1 becomes FF FF FF FF.
inline std::string I(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                             static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  return B64(b, 4);
}
// Encodes the low 16 bits, lowest byte first: 0x700 becomes 00 07. Higher bits are dropped.
inline std::string S(int v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  return B64(b, 2);
}
inline std::string Byte(char c) { return B64(&c, 1); }

// A plain message: the name and the already encoded fields.
inline std::string Msg(const std::string& name, std::initializer_list<std::string> fields) {
  // The bar is not in the Base64 alphabet, so an encoded field cannot be mistaken for a separator.
  // Fields are appended as given and must already be encoded; an empty one leaves nothing between
  // its bars.
  std::string m = T(name);
  for (const auto& f : fields) m += "|" + f;
  return m;
}
// Same format as Msg, for a field list put together at run time, which an initializer_list cannot
// hold.
inline std::string MsgV(const std::string& name, const std::vector<std::string>& fields) {
  std::string m = T(name);
  for (const auto& f : fields) m += "|" + f;
  return m;
}

// Encodes the raw bytes of the struct, so the result follows the layout of AccessoryCallInfo in
// this build.
inline std::string CallRecord(std::int32_t callId, const std::string& number = "5550100") {
  AccessoryCallInfo r{};
  r.callId = callId;
  r.stateCode = 7;
  // The struct starts zeroed and the copy stops one byte short of the array, so a number that is
  // too long is cut and still terminated.
  std::strncpy(r.remotePartyNumber, number.c_str(), sizeof r.remotePartyNumber - 1);
  return B64(&r, sizeof r);
}
inline std::string SubscriberRecord(const std::string& login) {
  AccessorySubscriberInfo r{};
  std::strncpy(r.loginId, login.c_str(), sizeof r.loginId - 1);
  return B64(&r, sizeof r);
}

// What recording tables were called with, in call order.
class Calls {
 public:
  // The recording callbacks are plain function pointers and cannot carry an object, so they reach
  // their log through this single instance, created on first use. Tables of every N share it,
  // which preserves the order of calls across tables.
  static Calls& Get() {
    static Calls calls;
    return calls;
  }
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns and clears the log under one lock, so an entry added from another thread lands in
    // this result or in the next one, never in neither.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Table number N: every slot records "N <callback> <arguments>" and answers
// as a plug-in would (results derived from N so answers tell tables apart).
template <int N>
struct Recorder {
  static std::string P() { return std::to_string(N) + " "; }
  // Unlike the plug-in's version, this one reads the current call unconditionally, so `c` must not
  // be null.
  static std::string Calls(AccessoryCallInfo* c, AccessoryCallInfo** l, std::int32_t n) {
    std::string s = std::to_string(c->callId) + " " + std::to_string(n);
    for (std::int32_t i = 0; i < n; ++i) s += " " + std::to_string(l[i]->callId);
    return s;
  }
  // Before `::` the lookup skips functions, so `Calls` means the log class here and not the member
  // function of the same name just above.
  static void Add(const std::string& s) { Calls::Get().Add(P() + s); }
  static AccessoryCallbacks Table() {
    // Starts with null slots, so a callback added to the struct but not assigned below stays null.
    AccessoryCallbacks t{};
    // The comma operator records first and then yields the status, which keeps the lambda to one
    // expression. Without captures it converts to the function pointer the slot needs; N is a
    // template argument and needs no capture.
    t.onAudioMute = [] { return Add("onAudioMute"), AccessoryStatus{0}; };
    t.onAudioUnmute = [] { return Add("onAudioUnmute"), AccessoryStatus{0}; };
    t.onVideoStarted = [] { return Add("onVideoStarted"), AccessoryStatus{0}; };
    t.onVideoStopped = [] { return Add("onVideoStopped"), AccessoryStatus{0}; };
// For N = 2, an onHold with current call 7 and the list 7, 8 records "2 onHold 7 2 7 8": table,
// callback, current id, count, ids.
#define REC_CALL(slot) \
  t.slot = [](AccessoryCallInfo* c, AccessoryCallInfo** l, std::int32_t n) { return Add(#slot " " + Calls(c, l, n)), AccessoryStatus{0}; }
    REC_CALL(onOffHook);
    REC_CALL(onReorder);
    REC_CALL(onBusy);
    REC_CALL(onIncoming);
    REC_CALL(onCallWaiting);
    REC_CALL(onConnected);
    REC_CALL(onHold);
    REC_CALL(onOnHook);
    REC_CALL(onRemoteAlerting);
#undef REC_CALL
    t.onSpeakerVolumeChanged = [](std::int32_t a, std::int32_t b) {
      return Add("onSpeakerVolumeChanged " + std::to_string(a) + " " + std::to_string(b)), AccessoryStatus{0};
    };
    t.onSpeakerAudioMute = [](std::int32_t a) { return Add("onSpeakerAudioMute " + std::to_string(a)), AccessoryStatus{0}; };
    t.onActiveDeviceChanged = [](std::int32_t a, const char* id, const char* name) {
      return Add("onActiveDeviceChanged " + std::to_string(a) + " " + id + " " + name), AccessoryStatus{0};
    };
    t.onVoicemail = [](std::int32_t a) { return Add("onVoicemail " + std::to_string(a)), AccessoryStatus{0}; };
    t.onSetDeviceMicrophoneVolume = [](const char* id, std::int32_t a) {
      return Add(std::string("onSetDeviceMicrophoneVolume ") + id + " " + std::to_string(a)), AccessoryStatus{0};
    };
    t.onSetDeviceSpeakerVolume = [](const char* id, std::int32_t a) {
      return Add(std::string("onSetDeviceSpeakerVolume ") + id + " " + std::to_string(a)), AccessoryStatus{0};
    };
    t.onPhoneRegistrationStatusChanged = [](std::int32_t a) {
      return Add("onPhoneRegistrationStatusChanged " + std::to_string(a)), AccessoryStatus{0};
    };
    t.notifySubscriberInfo = [](AccessorySubscriberInfo** r, std::int32_t n) {
      std::string s = "notifySubscriberInfo " + std::to_string(n);
      for (std::int32_t i = 0; i < n; ++i) s += std::string(" ") + r[i]->loginId;
      return Add(s), AccessoryStatus{0};
    };
    t.onDialDigitsEntered = [](const char* d) { return Add(std::string("onDialDigitsEntered ") + d), AccessoryStatus{0}; };
    t.setLocale = [](const char* d) { return Add(std::string("setLocale ") + d), AccessoryStatus{0}; };
    t.onStartUpgrade = [](const char* d) { return Add(std::string("onStartUpgrade ") + d), AccessoryStatus{0}; };
    t.onHttpResponse = [](const char* r, std::int32_t code, std::int32_t seq) {
      return Add(std::string("onHttpResponse ") + r + " " + std::to_string(code) + " " + std::to_string(seq)),
             AccessoryStatus{0};
    };
    t.onGetHeadsetConfig = [](std::int32_t type) {
      Add("onGetHeadsetConfig " + std::to_string(type));
      // Argument and table both show in the answer: type 3 gives 31 from table 1 and 32 from table
      // 2.
      return type * 10 + N;
    };
    t.onSetHeadsetConfig = [](std::int32_t type, std::int32_t level) {
      Add("onSetHeadsetConfig " + std::to_string(type) + " " + std::to_string(level));
      // Level 5 comes back as 7 from table 2.
      return static_cast<AccessoryStatus>(level + N);
    };
    t.onHeadsetConfigUrl = [](void* r) {
      // Reads the same byte as the plug-in does, so the record needs at least 1104 bytes here too.
      return Add("onHeadsetConfigUrl " + std::to_string(static_cast<unsigned char*>(r)[1103])), AccessoryStatus{0};
    };
    t.onHeadsetConfigCheck = [](const char* v) { return Add(std::string("onHeadsetConfigCheck ") + v), AccessoryStatus{0}; };
    // Odd tables answer 1 and even ones 0, so this result separates tables 1 and 2 but not 1 and
    // 3.
    t.onResetHeadsetConfig = [] { return Add("onResetHeadsetConfig"), static_cast<AccessoryStatus>(N % 2); };
    t.onGetHeadsetFirmwareVersion = [](char* buffer, std::int32_t size) {
      Add("onGetHeadsetFirmwareVersion " + std::to_string(size));
      std::memset(buffer, 'v', static_cast<std::size_t>(size));  // no terminator
      return static_cast<AccessoryStatus>(N);
    };
    t.onGetHeadsetCapabilityByDeviceId = [](const char* id, std::int32_t** e, std::int32_t* count) {
      // Each N has its own static array, so the pointers handed out stay valid after the return
      // and name their table: table 2 offers 102, 202 and 302.
      static std::int32_t values[3] = {100 + N, 200 + N, 300 + N};
      Add(std::string("onGetHeadsetCapabilityByDeviceId ") + id + " " + std::to_string(*count));
      // Bounded by the caller's room as well as by the three values, so a smaller array is not
      // overrun.
      for (std::int32_t i = 0; i < *count && i < 3; ++i) e[i] = &values[i];
      *count = 1000;  // more than it was given
      return static_cast<AccessoryStatus>(N);
    };
    t.onHeadsetControlChange = [](const char* id, std::int32_t a, std::int32_t b) {
      Add(std::string("onHeadsetControlChange ") + id + " " + std::to_string(a) + " " + std::to_string(b));
      return static_cast<AccessoryStatus>(N);
    };
    t.onGetSettingsPage = [](const char* id, char* buffer, std::int32_t size) {
      Add(std::string("onGetSettingsPage ") + id + " " + std::to_string(size));
      std::snprintf(buffer, static_cast<std::size_t>(size), "/page/%s", id);
      return static_cast<AccessoryStatus>(N);
    };
    t.onSettings = [](const char* id, const char* c) {
      return Add(std::string("onSettings ") + id + " " + c), static_cast<AccessoryStatus>(N % 2);
    };
    t.onSendHeadsetTestCmd = [](const char* c) {
      return Add(std::string("onSendHeadsetTestCmd ") + c), static_cast<AccessoryStatus>(N % 2);
    };
    t.onUiToHeadsetChannel = [](const char* j) { return Add(std::string("onUiToHeadsetChannel ") + j), AccessoryStatus{0}; };
    return t;
  }
};

// The process object's handler, with a fixed pipe key and an empty queue.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be in place before the test makes the host encipher anything, since Sent deciphers with
    // the same key.
    dvo::setCipherKeySource([](std::uint8_t key[32]) {
      std::memset(key, 0x5A, 32);
      return true;
    });
    shp_ = CSHP::GetInstance();
    handler_ = shp_->eventDataHandler();
    // A handler object that already has its events, for instance from an earlier test, is not
    // registered a second time.
    if (handler_->HandlerCount() == 0) handler_->RegisterEventHandlers();
    router_ = handler_->eventRouter();
    // Messages and recorded calls left by earlier activity are thrown away here, so a test sees
    // only what it caused.
    shp_->dataRouter()->TakePendingForTesting();
    Calls::Get().Take();
  }
  void TearDown() override {
    // The router works with pointers to tables, and a table that was a local of the test body is
    // gone by now. Removing what is still registered keeps a later event from calling through it.
    for (AccessoryCallbacks* t : router_->RegisteredTables()) router_->UnregisterCallbacks(t);
    shp_->dataRouter()->TakePendingForTesting();
    dvo::setCipherKeySource(nullptr);
  }

  // Hands the text to the handler without enciphering it, so tests can pass the result of Msg or
  // MsgV directly.
  void Deliver(const std::string& plain) { handler_->DeserializeAndSendEvent(plain); }
  // The call-control table for a feature version.
  static AccessoryCallControlApi Api(std::int16_t version = 0x700) {
    // Zeroed first, so a slot the host does not fill for the requested version reads as null.
    AccessoryCallControlApi api{};
    // An ASSERT macro needs a function returning void. With EXPECT a refusal is recorded as a
    // failure and the table is still returned.
    EXPECT_EQ(getAccessoryAPI(AccessoryApiId{ACCESSORY_CALL_CONTROL, 1, version}, &api), 0);
    return api;
  }
  // Everything the host queued for the client, deciphered.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // Taking empties the queue, so a second call returns only what was sent since the first.
    for (const auto& m : shp_->dataRouter()->TakePendingForTesting()) {
      // The "EOF" marker is compared and passed on as plain text; everything else is deciphered.
      out.push_back(m == "EOF" ? m : CEventDataHandler::DecryptFromBase64(m));
    }
    return out;
  }

  std::shared_ptr<CSHP> shp_;
  std::shared_ptr<CEventDataHandler> handler_;
  std::shared_ptr<CEventRouter> router_;
};

}  // namespace headset_test

#endif  // HEADSET_HOST_TESTS_TEST_SUPPORT_H_
