// Recording stand-ins for the call-control library's collaborators. All of
// them write into one journal, so a test sees listener calls, headset writes
// and busylight writes in their order.
#ifndef HEADSET_PLUGIN_TESTS_LIBRARY_FAKES_H_
#define HEADSET_PLUGIN_TESTS_LIBRARY_FAKES_H_

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/headset_state.h"
#include "headset/plugin/CallControlPluginLibrary/iabl_controller.h"
#include "headset/plugin/CallControlPluginLibrary/icall_control_listener.h"
#include "headset/plugin/CallControlPluginLibrary/iheadset_controller.h"
#include "headset/devices/dci/ilogger.h"

namespace library_test {

using Journal = std::vector<std::string>;

// Implements the library's interfaces with fakes that turn calls into short text lines, which a
// test compares as plain strings. The controller, busylight and listener hold only a reference to
// the journal, so the test must own it and keep it alive longer than they are. The logger keeps
// its own list of levels and texts apart from the journal. Nothing here takes a lock, so calls
// from several threads need ordering by the test.
class RecordingLogger : public zoduzozud::ILogger {
 public:
  void Log(int level, const std::string& text) override { lines.emplace_back(level, text); }
  // Matches the level and the entire text, not a part of it.
  bool Has(int level, const std::string& text) const {
    for (const auto& l : lines) {
      if (l.first == level && l.second == text) return true;
    }
    return false;
  }
  std::vector<std::pair<int, std::string>> lines;
};

class RecordingHeadsetController : public ccpluginlibrary::IHeadsetController {
 public:
  explicit RecordingHeadsetController(Journal& j) : journal(j) {}
  // Registration and device tracking leave no journal line, so expected journals do not list them.
  void AddSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler*, ccpluginlibrary::IHeadsetEventListener*) override {}
  void RemoveSoftphoneEventHandler(zoduzozud::ISoftphoneEventHandler*,
                                   ccpluginlibrary::IHeadsetEventListener*) override {}
  void StartDeviceTracking() override {}
  void StopDeviceTracking() override {}
  bool SetActiveDevice(zoduzozud::ISoftphoneEventHandler*, const std::string& id) override {
    // Written before the result is given, so a refused switch shows in the journal too.
    journal.push_back("SetActiveDevice " + id);
    return setActiveResult;
  }
  std::string GetActiveDevice(ccpluginlibrary::IHeadsetEventListener*) override { return activeDevice; }
  bool UpdateHeadsetState(zoduzozud::ISoftphoneEventHandler* h, ccpluginlibrary::IHeadsetEventListener* l,
                          bool offHook, bool hold, bool ringer, bool mute) override {
    // The longest text with a two-digit state, such as "state 0x82 by listener", takes 23 bytes
    // with its end; snprintf would cut off anything beyond the buffer.
    char line[48];
    // The last word tells which of the two pointers was given: with a handler and a null listener
    // the line ends in "by handler".
    std::snprintf(line, sizeof line, "state 0x%02X by %s", ccpluginlibrary::ComposeHeadsetState(offHook, hold, ringer, mute),
                  h ? (l ? "both" : "handler") : (l ? "listener" : "none"));
    journal.push_back(line);
    return writeResult;
  }
  Journal& journal;
  // Both results report success until a test sets them to false to play a failing device.
  bool setActiveResult = true;
  bool writeResult = true;
  // Set by the test alone: SetActiveDevice does not change it, so GetActiveDevice does not follow
  // a switch by itself.
  std::string activeDevice;
};

class RecordingBusylight : public ccpluginlibrary::IABLController {
 public:
  explicit RecordingBusylight(Journal& j) : journal(j) {}
  void ResetABLController() override { journal.push_back("ResetABL"); }
  bool WriteABLState(const std::string& colour, bool flash, bool ring) override {
    // Flash comes first, then ring: red, flashing and silent gives "abl Red 1 0".
    journal.push_back("abl " + colour + (flash ? " 1" : " 0") + (ring ? " 1" : " 0"));
    return true;
  }
  Journal& journal;
};

// Each callback that leaves a line passes through Add, and headsets are recorded by instance id
// only.
class RecordingListener : public zoduzozud::ICallControlListener {
 public:
  explicit RecordingListener(Journal& j) : journal(j) {}
  void LoginStatusChanged(std::int32_t s) override { Add("LoginStatusChanged " + std::to_string(s)); }
  void HeadsetAdded(const zoduzozud::HeadsetInfo& i) override { Add("HeadsetAdded " + i.instanceId); }
  void HeadsetRemoved(const zoduzozud::HeadsetInfo& i) override { Add("HeadsetRemoved " + i.instanceId); }
  void HeadsetActive(const std::string& id) override { Add("HeadsetActive " + id); }
  void HeadsetInactive(const std::string& id) override { Add("HeadsetInactive " + id); }
  void AcceptCall(const std::string& id) override { Add("AcceptCall " + id); }
  void HoldCall(const std::string& id) override { Add("HoldCall " + id); }
  void ResumeCall(const std::string& id) override { Add("ResumeCall " + id); }
  void EndCall(const std::string& id) override { Add("EndCall " + id); }
  void RejectCall(const std::string& id) override { Add("RejectCall " + id); }
  // Leaves no line, so a call to it cannot be seen in the journal.
  void Unused(std::int32_t) override {}
  void SetMuteStatus(bool m) override { Add(m ? "SetMuteStatus 1" : "SetMuteStatus 0"); }
  void OffHook(const std::string& id) override { Add("OffHook " + id); }
  void Redial() override { Add("Redial"); }
  void ProductInfo(const std::string& n, const std::string& v) override { Add("ProductInfo " + n + " " + v); }
  // Virtual so that a derived listener can act on every recorded callback by overriding this one
  // method.
  virtual void Add(std::string s) { journal.push_back(std::move(s)); }
  Journal& journal;
};

}  // namespace library_test

#endif  // HEADSET_PLUGIN_TESTS_LIBRARY_FAKES_H_
