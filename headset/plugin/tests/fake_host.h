// An in-process fake of the host's accessory API for the shell's tests: a
// scriptable getAccessoryAPI, a logger table that records every line, a
// call-control table that records every request, and a hook that decides what
// CreateCallControlInstance returns.
#ifndef HEADSET_PLUGIN_TESTS_FAKE_HOST_H_
#define HEADSET_PLUGIN_TESTS_FAKE_HOST_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "headset/host/accessory_api.h"
#include "headset/plugin/CallControlPluginLibrary/icall_control_interface.h"
#include "headset/plugin/CallControlPluginLibrary/isoftphone_event_handler.h"

namespace plugin_test {

struct LogLine {
  std::int32_t level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

struct FakeHostScript {
  bool refuseLogger = false;        // getAccessoryAPI answers -1 for the logger table
  bool emptyLogger = false;         // ... answers 0 and fills nothing
  bool refuseCallControl = false;   // ... -1 for the call-control table
  bool emptyCallControl = false;    // ... 0 and fills nothing
  AccessoryStatus openLoggerResult = 0;
  AccessoryStatus registerResult = 0;
  AccessoryStatus unregisterResult = 0;
  std::int32_t microphoneMuted = 0;
  std::vector<AccessoryCallInfo> calls;  // what getAllCallInfo copies, and its answer
  std::int32_t callCountAnswer = -1;     // overrides the answer when >= 0
};

class FakeHost {
 public:
  static FakeHost& Get();
  // Clears the script, the records and the hook.
  void Reset();

  FakeHostScript script;
  std::function<zoduzozud::ICallControlInterface*(zoduzozud::ILogger*, zoduzozud::ICallControlListener*)> create;

  std::vector<LogLine> Lines();
  std::vector<std::string> Lines(std::int32_t level);
  bool Logged(const std::string& textWithoutPrefix);
  // Requests in call order ("getAccessoryAPI 2", "answerCall dev", ...).
  std::vector<std::string> Requests();
  AccessoryCallbacks* registered = nullptr;

  void AddLine(std::int32_t level, std::string text);
  void AddRequest(std::string request);

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<std::string> requests_;
};

AccessoryStatus FakeGetAccessoryAPI(AccessoryApiId id, void* table);

// Every call, in order, as "<operation> <arguments>".
class RecordingHandler : public zoduzozud::ISoftphoneEventHandler {
 public:
  std::vector<std::string> Take();
  void ResetSoftphoneHandler() override { Add("ResetSoftphoneHandler"); }
  void SendLoginEvent(const std::string& n, const std::string& b, const std::string& v) override {
    Add("SendLoginEvent " + n + " " + b + " " + v);
  }
  void SendLogoutEvent() override { Add("SendLogoutEvent"); }
  void SendOutgoingCall(const std::string& id) override { Add("SendOutgoingCall " + id); }
  void SendIncomingCall(const std::string& id) override { Add("SendIncomingCall " + id); }
  void SendActiveCall(const std::string& id) override { Add("SendActiveCall " + id); }
  void SendHoldCall(const std::string& id) override { Add("SendHoldCall " + id); }
  void SendEndCall(const std::string& id) override { Add("SendEndCall " + id); }
  // Appended, not a + chain: g++ 12 warns wrongly on the chain.
  void SendActiveDeviceChanged(bool s, const std::string& id) override {
    std::string call = s ? "SendActiveDeviceChanged 1 " : "SendActiveDeviceChanged 0 ";
    call += id;
    Add(call);
  }
  void SendMuteStatus(bool m) override { Add(m ? "SendMuteStatus 1" : "SendMuteStatus 0"); }
  void RequestSystemInformation() override { Add("RequestSystemInformation"); }

 private:
  void Add(std::string s);
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An interface handing out `handler` (may be null).
class StubInterface : public zoduzozud::ICallControlInterface {
 public:
  explicit StubInterface(std::shared_ptr<zoduzozud::ISoftphoneEventHandler> handler) : handler_(std::move(handler)) {}
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> GetSoftphoneEventHandler() override { return handler_; }
  std::string GetVersion() override { return "1.4.1.2340"; }

 private:
  std::shared_ptr<zoduzozud::ISoftphoneEventHandler> handler_;
};

}  // namespace plugin_test

#endif  // HEADSET_PLUGIN_TESTS_FAKE_HOST_H_
