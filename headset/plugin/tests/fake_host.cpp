/*
 * Plays the host's side of the accessory API in the test process. FakeGetAccessoryAPI fills the
 * caller's table with the local functions here, and each of them notes its call in the single
 * FakeHost and answers from its script. Tests set the script first, run the plugin code, then read
 * back the log lines and requests. The records are guarded by a mutex, but the script, the hook
 * and the registered callbacks are read without it, so they should be set before other threads
 * call in. Reset empties all of this between tests.
 */
#include "headset/plugin/tests/fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace plugin_test {

namespace {

// Logged puts this in front of the text it looks for, so tests leave it out there; Lines returns
// texts that still have it.
constexpr const char* kPrefix = "[OstrelPlugin]";

FakeHost& H() { return FakeHost::Get(); }

AccessoryStatus OpenLogger(const char* name, void** handle) {
  // Notes whether the caller passed somewhere to store a handle, but stores nothing there, even
  // when the scripted result is 0.
  H().AddRequest(std::string("OpenLogger ") + name + (handle ? " handle" : " null"));
  return H().script.openLoggerResult;
}

void LogMessage(void*, std::int32_t level, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  // The arguments are only valid during this call, so the text is formatted now instead of being
  // stored with its format. Anything past 4095 characters is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  H().AddLine(level, text);
}

std::int32_t GetAllCallInfo(AccessoryCallInfo** out, std::int32_t n) {
  H().AddRequest("getAllCallInfo " + std::to_string(n));
  const auto& calls = H().script.calls;
  // Copies at most `n` calls and skips null slots, yet the answer below is the full count. With
  // two scripted calls, n = 0 copies nothing and returns 2, and n = 1 copies the first and still
  // returns 2.
  for (std::int32_t i = 0; i < n && i < static_cast<std::int32_t>(calls.size()); ++i) {
    if (out[i]) *out[i] = calls[static_cast<std::size_t>(i)];
  }
  return H().script.callCountAnswer >= 0 ? H().script.callCountAnswer : static_cast<std::int32_t>(calls.size());
}

// The slot name becomes both the function and the recorded word, so answerCall("dev-9") is
// recorded as "answerCall dev-9". A null id is recorded as NULL, because building a string from a
// null pointer is undefined.
#define FAKE_DEVICE_SLOT(name)                                  \
  AccessoryStatus name(const char* id) {                        \
    H().AddRequest(std::string(#name " ") + (id ? id : "NULL")); \
    return 0;                                                   \
  }
FAKE_DEVICE_SLOT(answerCall)
FAKE_DEVICE_SLOT(endCall)
FAKE_DEVICE_SLOT(audioMute)
FAKE_DEVICE_SLOT(audioUnmute)
FAKE_DEVICE_SLOT(hold)
FAKE_DEVICE_SLOT(resume)
FAKE_DEVICE_SLOT(redial)
FAKE_DEVICE_SLOT(activeDeviceChanged)
FAKE_DEVICE_SLOT(rejectCall)
#undef FAKE_DEVICE_SLOT

AccessoryStatus AnswerWithType(std::int32_t type) {
  H().AddRequest("answerCallWithDeviceType " + std::to_string(type));
  return 0;
}
AccessoryStatus DefaultPath(std::int32_t type) {
  H().AddRequest("setDefaultAudioPath " + std::to_string(type));
  return 0;
}
std::int32_t IsMuted() {
  H().AddRequest("isMicrophoneMuted");
  return H().script.microphoneMuted;
}
AccessoryStatus Register(AccessoryCallbacks* callbacks) {
  H().AddRequest("registerCallback");
  // Remembered only when the scripted result is success, so after a refused registration an
  // unregister call is recorded as "other", unless it passes null.
  if (H().script.registerResult == 0) H().registered = callbacks;
  return H().script.registerResult;
}
AccessoryStatus Unregister(AccessoryCallbacks* callbacks) {
  H().AddRequest(callbacks == H().registered ? "unregisterCallback same" : "unregisterCallback other");
  return H().script.unregisterResult;
}

}  // namespace

FakeHost& FakeHost::Get() {
  static FakeHost host;
  return host;
}

void FakeHost::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole script goes back to its defaults, so a test must write its own settings after this
  // call. Tables already handed out keep working, since their functions look up the host on each
  // call.
  script = FakeHostScript{};
  create = nullptr;
  registered = nullptr;
  lines_.clear();
  requests_.clear();
}

std::vector<LogLine> FakeHost::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeHost::Lines(std::int32_t level) {
  std::vector<std::string> out;
  // Works on the copy from Lines(), which takes the lock itself; holding the mutex here as well
  // would deadlock.
  for (const auto& l : Lines()) {
    if (l.level == level) out.push_back(l.text);
  }
  return out;
}

bool FakeHost::Logged(const std::string& text) {
  for (const auto& l : Lines()) {
    // The whole line has to match, at any level; part of a line is not enough.
    if (l.text == kPrefix + text) return true;
  }
  return false;
}

std::vector<std::string> FakeHost::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeHost::AddLine(std::int32_t level, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({level, std::move(text)});
}

void FakeHost::AddRequest(std::string request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
}

AccessoryStatus FakeGetAccessoryAPI(AccessoryApiId id, void* table) {
  auto& s = H().script;
  // Recorded before any refusal, so a failed request for a table shows up too.
  H().AddRequest("getAccessoryAPI " + std::to_string(id.apiType) + " " + std::to_string(id.reserved) + " " +
                 std::to_string(id.featureVersion));
  if (id.apiType == ACCESSORY_LOGGER) {
    if (s.refuseLogger) return -1;
    // Reports success with the table untouched, which lets a test see how the caller handles null
    // functions. The call-control branch does the same.
    if (s.emptyLogger) return 0;
    auto* t = static_cast<AccessoryLoggerApi*>(table);
    t->OpenLogger = &OpenLogger;
    t->LogMessage = &LogMessage;
    return 0;
  }
  if (id.apiType == ACCESSORY_CALL_CONTROL) {
    if (s.refuseCallControl) return -1;
    if (s.emptyCallControl) return 0;
    auto* t = static_cast<AccessoryCallControlApi*>(table);
    t->cwrapper_getAllCallInfo = &GetAllCallInfo;
    t->cwrapper_answercall = &answerCall;
    t->cwrapper_answerCallWithDeviceType = &AnswerWithType;
    t->cwrapper_endCall = &endCall;
    t->cwrapper_audioMute = &audioMute;
    t->cwrapper_audioUnmute = &audioUnmute;
    t->cwrapper_isMicrophoneMuted = &IsMuted;
    t->cwrapper_hold = &hold;
    t->cwrapper_resume = &resume;
    t->cwrapper_redial = &redial;
    t->cwrapper_activeDeviceChanged = &activeDeviceChanged;
    t->cwrapper_registerCallback = &Register;
    t->cwrapper_unregisterCallback = &Unregister;
    t->cwrapper_rejectCall = &rejectCall;
    t->cwrapper_setDefaultAudioPath = &DefaultPath;
    return 0;
  }
  return -1;
}

std::vector<std::string> RecordingHandler::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns the calls so far and leaves the list empty in one step under the lock, so a call made
  // meanwhile lands either in this result or in the next, not in both.
  return std::exchange(calls_, {});
}

void RecordingHandler::Add(std::string s) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(s));
}

}  // namespace plugin_test

// Defined outside the namespace because this is the very function the plugin links to. With no
// hook set it returns null, so a test that needs an interface must set `create` after the last
// Reset. The flag is ignored.
zoduzozud::ICallControlInterface* CreateCallControlInstance(zoduzozud::ILogger* logger,
                                                           zoduzozud::ICallControlListener* listener, bool) {
  auto& create = plugin_test::FakeHost::Get().create;
  return create ? create(logger, listener) : nullptr;
}
