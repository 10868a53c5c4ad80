// The product plug-in inside the real host, driven by the fake client, with a
// simulated headset and busylight: host events reach the devices as exact
// reports, the hook switch reaches the client as the host's request, devices
// come and go, and two hosts on one machine share the devices through the
// machine-wide locks.
//
// The busylight lock's name is fixed and machine-wide: this program runs under
// a CTest resource lock and removes the named objects of every lock it used.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include "headset/plugin/CallControlPluginLibrary/global_ipc_lock.h"
#include "headset/plugin/tests/host_session.h"
#include "headset/plugin/tests/support.h"
#include "platform/registry.h"
#include "testkit/fake_client/fake_client.h"
#include "testkit/hid_device_simulator/hid_simulator_client.h"
#include "testkit/machine_lock/machine_lock.h"
#include "testkit/wait/wait.h"

namespace {

namespace reg = platform::registry;
using namespace plugin_test;
using ccpluginlibrary::CGlobalIPCLock;

constexpr const char* kAmbrelKey = "SOFTWARE\\Norvane Systems, Inc.\\Tessaline\\Accessories\\Ambrel";
constexpr const char* kBusylightLock = "SDK_ABL_DEVICE_LOCK";

std::string CallEvent(const std::string& name, std::int32_t id, std::int32_t state,
                      std::vector<std::pair<std::int32_t, std::int32_t>> list) {
  std::string m = T(name) + "|" + CallRecord(id, state);
  for (const auto& [i, s] : list) m += "|" + CallRecord(i, s);
  return m + "|" + I(static_cast<std::int32_t>(list.size()));
}

void RemoveLockObjects(const std::string& identity) {
  boost::interprocess::named_mutex::remove(CGlobalIPCLock::MutexName(identity).c_str());
  boost::interprocess::shared_memory_object::remove(CGlobalIPCLock::MemoryName(identity).c_str());
}

// One host with the product plug-in, on the test's simulator.
class ProductHost {
 public:
  explicit ProductHost(const testkit::HidSimulator& sim) : session_(client_) {
    client_.AddHostVariable("PARLUNE_HID_ROOT", sim.root().string());
    ::setenv("PARLUNE_REGISTRY_ROOT", client_.registryRoot().c_str(), 1);
    long status = -1;
    auto key = reg::Key::create(reg::Hive::kLocalMachine, kAmbrelKey, status);
    if (key) key->set_string("", AMBREL_PRODUCT_PLUGIN);
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
  }
  // Starts the host and loads the plug-in; false on failure.
  bool Start() {
    return client_.Start(PARLUNE_HEADSET_BINARY) && client_.AcceptHost(10000) &&
           client_.SendPlain(Msg("loadlib", {T("Ambrel")})) &&
           session_.WaitLine("NP Plugin initialized successfully");
  }
  bool Send(const std::string& plain) { return client_.SendPlain(plain); }
  // The headset instance of the first "Headset [id] added" line.
  std::string WaitHeadsetAdded() {
    std::string id;
    session_.ReadUntil([&] {
      for (const auto& r : session_.reports()) {
        static const std::string head = "[OstrelPlugin]Headset [";
        if (r.text.rfind(head, 0) == 0 && r.text.size() > head.size() + 7 &&
            r.text.compare(r.text.size() - 7, 7, "] added") == 0) {
          id = r.text.substr(head.size(), r.text.size() - head.size() - 7);
          return true;
        }
      }
      return false;
    });
    return id;
  }
  // Ends the session as the client does; the host's exit code.
  std::optional<int> Stop() {
    if (!client_.SendRaw("EOF")) return std::nullopt;
    session_.ReadUntil([&] { return session_.eof(); });
    return client_.WaitHost(15000);
  }
  void Kill() {
    ::kill(client_.HostPid(), SIGKILL);
    client_.WaitHost(15000);
  }
  Session& session() { return session_; }
  testkit::FakeClient& client() { return client_; }

 private:
  testkit::FakeClient client_;
  Session session_;
};

class ProductEndToEndTest : public ::testing::Test {
 protected:
  // First in and last out: no other run of the machine uses the busylight lock's fixed name
  // from before SetUp until TearDown has removed them.
  testkit::MachineLock machine_lock_{"ambrel_busylight_lock"};
  void SetUp() override {
    serial_ = "E2E" + std::to_string(::getpid());
    sim_.command("device 1-1 1a2b 0400 0100 " + serial_ + " Pro 40");
    headset_ = sim_.command("headset 1-1 ffff 2 2 3");
    sim_.command("device 1-2 1a2b 0500 0100 BL" + serial_ + " Busy Light");
    busylight_ = sim_.command("busylight 1-2");
    sim_.command("autoreply " + busylight_ + " on");
  }
  void TearDown() override {
    for (const std::string& id : headsetIds_) RemoveLockObjects(id);
    RemoveLockObjects(kBusylightLock);
  }
  // The node's written reports satisfy `done`.
  std::function<bool()> Written(const std::string& node,
                                std::function<bool(const std::vector<std::string>&)> done) {
    return [this, node, done = std::move(done)] { return done(sim_.written(node)); };
  }
  // The node's last written report is `report`.
  std::function<bool()> LastIs(const std::string& node, const std::string& report) {
    return Written(node, [report](const std::vector<std::string>& w) { return !w.empty() && w.back() == report; });
  }
  // Starts `host` and waits for its headset; its lock objects go at the end.
  void StartWithHeadset(ProductHost& host, std::string* id) {
    ASSERT_TRUE(host.Start());
    *id = host.WaitHeadsetAdded();
    ASSERT_FALSE(id->empty());
    headsetIds_.push_back(*id);
  }

  testkit::HidSimulator sim_;
  std::string serial_;
  std::string headset_;
  std::string busylight_;
  std::vector<std::string> headsetIds_;
};

// 64-byte ABL request frames as the simulator shows them.
std::string Frame(const std::string& head) { return head + std::string(128 - head.size(), '0'); }
// Red flashing (600 ms on, 600 ms off), volume 5, ring tone 1.
const std::vector<std::string> kRedFlashRinging = {
    Frame("011202ff0000ff000002a08601005802580200"), Frame("01040805"), Frame("0109040101")};

bool EndsWith(const std::vector<std::string>& written, const std::vector<std::string>& tail) {
  return written.size() >= tail.size() && std::equal(tail.begin(), tail.end(), written.end() - tail.size());
}

// A headset's lock objects, which the last host to stop cleanly removes.
bool LockObjectsGone(const std::string& identity) {
  return !std::filesystem::exists("/dev/shm/sem." + CGlobalIPCLock::MutexName(identity)) &&
         !std::filesystem::exists("/dev/shm/" + CGlobalIPCLock::MemoryName(identity));
}

// The named mutex of `identity` exists and nobody holds it.
bool LockIsFree(const std::string& identity) {
  try {
    boost::interprocess::named_mutex mutex(boost::interprocess::open_only, CGlobalIPCLock::MutexName(identity).c_str());
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(ProductEndToEndTest, CallsDriveHeadsetAndBusylightAndTheHookSwitchAnswers) {
  ProductHost host(sim_);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartWithHeadset(host, &id));
  Session& s = host.session();
  const std::string deviceId = "USB\\VID_1A2B&PID_0400\\" + serial_;
  const std::string dev = T(deviceId);
  ASSERT_TRUE(host.Send(Msg("PhoneRegistrationStatusChanged", {I(2)})));
  ASSERT_TRUE(host.Send(Msg("ActiveDeviceChanged", {I(1), dev, T("Headset Pro 40 Mono")})));
  ASSERT_TRUE(s.WaitLine("Setting active device to " + deviceId));
  ASSERT_TRUE(s.WaitLine("[SendActiveDeviceChanged]Active Device Changed with SupportedDevice:[1], "
                         "DeviceInstanceId:[" + id + "]"));

  // Ringing: the headset's ringer, the busylight red, flashing and ringing.
  ASSERT_TRUE(host.Send(CallEvent("Incoming", 7, 7, {{7, 7}})));
  EXPECT_TRUE(testkit::wait_until(LastIs(headset_, "028900")));
  EXPECT_TRUE(testkit::wait_until(Written(busylight_, [](const auto& w) { return EndsWith(w, kRedFlashRinging); })));

  // Off hook at the hook switch answers on the host's device.
  sim_.command("send " + headset_ + " 020100");
  ASSERT_TRUE(s.WaitMessage(Msg("answerCall", {dev})));
  ASSERT_TRUE(host.Send(CallEvent("Connected", 7, 9, {{7, 9}})));
  EXPECT_TRUE(testkit::wait_until(LastIs(headset_, "028200")));
  // Red steady, the ring stopped.
  const std::vector<std::string> redSteady = {Frame("011202ff0000ff000001"), Frame("01040800"), Frame("01090401")};
  EXPECT_TRUE(testkit::wait_until(Written(busylight_, [&](const auto& w) { return EndsWith(w, redSteady); })))
      << ::testing::PrintToString(sim_.written(busylight_));

  ASSERT_TRUE(host.Send(CallEvent("Hold", 7, 10, {{7, 10}})));
  EXPECT_TRUE(testkit::wait_until(LastIs(headset_, "02c000")));
  ASSERT_TRUE(host.Send(CallEvent("Connected", 7, 9, {{7, 9}})));
  EXPECT_TRUE(testkit::wait_until(LastIs(headset_, "028200")));
  ASSERT_TRUE(host.Send(CallEvent("OnHook", 7, 1, {{7, 1}})));
  EXPECT_TRUE(testkit::wait_until(LastIs(headset_, "028000")));
  EXPECT_TRUE(testkit::wait_until(Written(busylight_, [](const auto& w) {
    return EndsWith(w, {Frame("011202" "008000" "008000" "01"), Frame("01040800"), Frame("01090401")});
  }))) << ::testing::PrintToString(sim_.written(busylight_));

  // Unplugged and plugged in again: removed, then announced once more.
  sim_.command("unplug 1-1");
  ASSERT_TRUE(s.WaitLine("Headset [" + id + "] removed"));
  sim_.command("device 1-3 1a2b 0400 0100 " + serial_ + "B Pro 40");
  sim_.command("headset 1-3 ffff 2 2 3");
  const std::string again = "usb\\Pro_40#" + serial_ + "B";
  headsetIds_.push_back(again);
  ASSERT_TRUE(s.WaitLine("Headset [" + again + "] added"));

  ASSERT_EQ(host.Stop(), std::optional<int>(0));
  EXPECT_TRUE(s.eof());
  // Nothing is left held: the busylights' shared lock is free again, and the
  // headsets' own lock objects are gone, the unplugged one's too.
  EXPECT_TRUE(LockIsFree(kBusylightLock));
  EXPECT_TRUE(LockObjectsGone(again));
  EXPECT_TRUE(LockObjectsGone(id));
  // The hook switch made one request, naming the host's device, and it was
  // the first request. Active-device announcements (for the headset as it came
  // up, and for the one plugged in again) may come before or after it.
  std::vector<std::string> others;
  const std::string announcement = T("activeDeviceChanged") + "|";
  for (const std::string& r : s.requests()) {
    if (r.rfind(announcement, 0) != 0) others.push_back(r);
  }
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(others[0], Msg("answerCall", {dev}));
  EXPECT_EQ(std::count(others.begin(), others.end(), Msg("answerCall", {dev})), 1);
}

// A plugged headset with nothing happening costs the client nothing: the
// input read waits without a time-out, so no line is written while idle.
TEST_F(ProductEndToEndTest, AnIdleHeadsetSendsTheClientNoLogLines) {
  ProductHost host(sim_);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartWithHeadset(host, &id));
  Session& s = host.session();
  // Start-up ends once the busylight has taken its first state under its
  // lock, and the idle headset has taken its lock, written its state and let
  // the lock go again.
  ASSERT_TRUE(s.ReadUntil([&] {
    return s.Count("[SetDeviceState]Busylight state was updated with code 0") >= 1 &&
           s.Count("ReleaseLock End:" + CGlobalIPCLock::MutexName(id)) >= 1;
  }));
  const std::size_t before = s.reports().size();
  // Idle for a few of the former read time-outs (250 ms each wrote three lines).
  s.ReadUntil([] { return false; }, 1500);
  std::vector<std::string> idle;
  for (std::size_t i = before; i < s.reports().size(); ++i) idle.push_back(s.reports()[i].text);
  EXPECT_EQ(idle, std::vector<std::string>{});
  // The read still answers at once.
  sim_.command("send " + headset_ + " 020100");
  ASSERT_TRUE(s.WaitLine("[ReceiveInputReport] Input report decimal: 1 hex: 1"));
  ASSERT_EQ(host.Stop(), std::optional<int>(0));
}

// The first host drives headset and busylight; the second keeps its state as
// shadows and writes them once the first is gone and its heartbeat is stale.
class TakeOverTest : public ProductEndToEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TakeOverTest, SecondHostTakesOverAndWritesItsShadow) {
  const bool killed = GetParam();
  const std::string deviceId = "USB\\VID_1A2B&PID_0400\\" + serial_;
  const std::string dev = T(deviceId);
  // The first host is in a connected call: it holds the headset and the
  // busylights.
  ProductHost first(sim_);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartWithHeadset(first, &id));
  ASSERT_TRUE(first.Send(Msg("PhoneRegistrationStatusChanged", {I(2)})));
  ASSERT_TRUE(first.Send(Msg("ActiveDeviceChanged", {I(1), dev, T("Headset Pro 40 Mono")})));
  ASSERT_TRUE(first.session().WaitLine("Setting active device to " + deviceId));
  ASSERT_TRUE(first.Send(CallEvent("Connected", 5, 9, {{5, 9}})));
  ASSERT_TRUE(testkit::wait_until(LastIs(headset_, "028200")));
  const std::vector<std::string> redSteady = {Frame("011202ff0000ff000001"), Frame("01040800"), Frame("01090401")};
  ASSERT_TRUE(testkit::wait_until(Written(busylight_, [&](const auto& w) { return EndsWith(w, redSteady); })));

  // The second host rings: both devices keep its state as shadows.
  ProductHost second(sim_);
  ASSERT_TRUE(second.Start());
  ASSERT_EQ(second.WaitHeadsetAdded(), id);
  ASSERT_TRUE(second.Send(Msg("PhoneRegistrationStatusChanged", {I(2)})));
  ASSERT_TRUE(second.Send(Msg("ActiveDeviceChanged", {I(1), dev, T("Headset Pro 40 Mono")})));
  ASSERT_TRUE(second.session().WaitLine("Setting active device to " + deviceId));
  ASSERT_TRUE(second.Send(CallEvent("Incoming", 7, 7, {{7, 7}})));
  ASSERT_TRUE(second.session().WaitLine("ABL device lock is not acquired so writing to m_eShadowOutput"));
  ASSERT_TRUE(second.session().ReadUntil([&] {
    for (const auto& r : second.session().reports()) {
      if (r.text.find("Global lock is not acquired so writing to m_eShadowOutput137") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(sim_.written(headset_).back(), "028200");
  EXPECT_TRUE(EndsWith(sim_.written(busylight_), redSteady));

  if (killed) {
    first.Kill();
  } else {
    ASSERT_EQ(first.Stop(), std::optional<int>(0));
  }
  // The second host gains both locks and writes what it kept.
  EXPECT_TRUE(testkit::wait_until(LastIs(headset_, "028900")));
  EXPECT_TRUE(testkit::wait_until(Written(busylight_, [](const auto& w) { return EndsWith(w, kRedFlashRinging); })))
      << ::testing::PrintToString(sim_.written(busylight_));
  if (killed) {
    // The dead holder's locks were recovered once its heartbeat went stale.
    EXPECT_TRUE(second.session().WaitLine("Lock acquired process is not alive start recover"));
  }
  // From now on it drives the headset directly, and the hook switch answers.
  sim_.command("send " + headset_ + " 020100");
  ASSERT_TRUE(second.session().WaitMessage(Msg("answerCall", {dev})));
  ASSERT_TRUE(second.Send(CallEvent("Connected", 7, 9, {{7, 9}})));
  EXPECT_TRUE(testkit::wait_until(LastIs(headset_, "028200")));
  ASSERT_EQ(second.Stop(), std::optional<int>(0));
  EXPECT_TRUE(LockIsFree(kBusylightLock));
  EXPECT_TRUE(LockObjectsGone(id));
}

INSTANTIATE_TEST_SUITE_P(FirstHostEnds, TakeOverTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Killed" : "Released"; });

}  // namespace
