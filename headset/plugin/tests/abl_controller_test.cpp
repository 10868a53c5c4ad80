// The busylight controller with a scripted lock: how a colour and two flags
// fill the state, shadowing while another process holds the lock, and the
// list of busylights.
#include "headset/plugin/CallControlPluginLibrary/abl_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/device_fakes.h"

namespace {

using ccpluginlibrary::CABLController;
using ccpluginlibrary::CTaskExecutor;
using plugin_test::FakeDevice;
using plugin_test::FakeLock;
using plugin_test::RecordingBusylight;
using ulkora::dci::BusylightState;
using plugin_test::kHang;

// red, green, blue, light mode, ringtone id, volume id, first and second
// ringtone flags: the fields a busylight receives.
using Fields = std::tuple<int, int, int, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
// Flattens a state so that one EXPECT_EQ compares all eight fields; the order here must match
// Fields, since most neighbours share a type and a swap would still compile.
Fields F(const BusylightState& s) {
  return {s.red, s.green, s.blue, s.light_mode, s.ringtone_id, s.volume_id, s.first_ringtone_flag,
          s.second_ringtone_flag};
}

// The controller is created, used and released in executor tasks, as in the library, while the
// test thread only waits for them. The lock is a fake shared with the controller, so a test
// decides when it counts as held.
class ABLControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OnExecutor([&] {
      controller = CABLController::Create(nullptr, [this](const std::string& identity, std::function<void()> cb) {
        identity_ = identity;
        // Keeping the controller's callback in the fake lets a test grant the lock later, at a
        // moment of its choosing.
        lock->acquired = std::move(cb);
        return lock;
      });
    });
  }
  void TearDown() override {
    // The controller goes first because its release needs a running executor. Destroying the
    // instance afterwards keeps queued work and state from reaching the next test.
    OnExecutor([&] { controller.reset(); });
    executor->DestroyInstance();
    executor.reset();
  }
  // ASSERT_TRUE leaves only this helper: a task that does not finish in time is reported, but the
  // calling test goes on.
  void OnExecutor(const std::function<void()>& fn) { ASSERT_TRUE(plugin_test::RunOnExecutor(*executor, fn, kHang)); }
  std::shared_ptr<FakeDevice> Busylight() {
    auto device = std::make_shared<FakeDevice>();
    device->busylight = std::make_shared<RecordingBusylight>();
    return device;
  }
  // The unchecked cast holds only for devices made by Busylight(), which installs a
  // RecordingBusylight.
  RecordingBusylight& Recorder(const std::shared_ptr<FakeDevice>& d) {
    return static_cast<RecordingBusylight&>(*d->busylight);
  }
  bool Write(const std::string& colour, bool flash, bool ring) {
    bool result = false;
    OnExecutor([&] { result = controller->WriteABLState(colour, flash, ring); });
    return result;
  }
  void Grant() {
    lock->Grant();
    // The empty task acts as a barrier: work the callback queued ahead of it has run by the time
    // the test reads the recorded states.
    OnExecutor([] {});
  }

  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
  std::shared_ptr<CABLController> controller;
  std::string identity_;
};

TEST_F(ABLControllerTest, ColoursAndFlagsFillTheState) {
  struct Step {
    const char* colour;
    bool flash, ring;
    Fields expected;
  };
  // The rows share one controller, so their order matters. After "Blue", the unknown "Purple"
  // still expects 0x00, 0x00, 0xFF, and so do the empty names. An empty name without flash gives
  // light mode 0, with flash 4; ring gives volume 3 and second flag 0, no ring gives volume 0 and
  // second flag 1.
  const Step steps[] = {
      {"Yellow", false, false, {0xFF, 0xFF, 0x00, 1, 1, 0, 0, 1}},
      {"Red", true, true, {0xFF, 0x00, 0x00, 4, 1, 3, 0, 0}},
      {"Green", false, false, {0x00, 0x80, 0x00, 1, 1, 0, 0, 1}},
      {"Blue", false, true, {0x00, 0x00, 0xFF, 1, 1, 3, 0, 0}},
      {"Purple", false, false, {0x00, 0x00, 0xFF, 1, 1, 0, 0, 1}},  // unknown: the colour stays
      {"red", false, false, {0x00, 0x00, 0xFF, 1, 1, 0, 0, 1}},     // names are case-sensitive
      {"", false, false, {0x00, 0x00, 0xFF, 0, 1, 0, 0, 1}},
      {"", true, false, {0x00, 0x00, 0xFF, 4, 1, 0, 0, 1}},
  };
  // With the lock already held, writes reach the device at once instead of being shadowed.
  lock->held = true;
  auto device = Busylight();
  OnExecutor([&] { controller->OnDeviceAdded(device); });
  for (const Step& s : steps) {
    EXPECT_TRUE(Write(s.colour, s.flash, s.ring)) << s.colour;
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(Recorder(device).States().empty());
    EXPECT_EQ(F(Recorder(device).States().back()), s.expected) << s.colour << " " << s.flash << s.ring;
  }
  EXPECT_EQ(identity_, "SDK_ABL_DEVICE_LOCK");
}

// Adding a device while the lock is held sends one state even though nothing was written yet: no
// colour and light mode 0, but ringtone id 1 and second flag 1.
TEST_F(ABLControllerTest, ABusylightBeforeAnyStateIsTurnedOff) {
  lock->held = true;
  auto device = Busylight();
  OnExecutor([&] { controller->OnDeviceAdded(device); });
  ASSERT_EQ(Recorder(device).States().size(), 1u);
  EXPECT_EQ(F(Recorder(device).States()[0]), Fields(0, 0, 0, 0, 1, 0, 0, 1));
}

// Both writes return false while another process has the lock, yet the last one is remembered. The
// grant then sends each busylight a single state, the flashing red one; the earlier green is never
// seen.
TEST_F(ABLControllerTest, StateWaitsForTheLockAndGoesToEveryBusylight) {
  lock->other = true;
  auto first = Busylight(), second = Busylight();
  OnExecutor([&] {
    controller->OnDeviceAdded(first);
    controller->OnDeviceAdded(second);
  });
  EXPECT_GE(lock->acquires.load(), 1);
  EXPECT_FALSE(Write("Green", false, false));
  EXPECT_FALSE(Write("Red", true, true));
  EXPECT_TRUE(Recorder(first).States().empty());
  Grant();
  for (auto* d : {&first, &second}) {
    ASSERT_EQ(Recorder(*d).States().size(), 1u);
    EXPECT_EQ(F(Recorder(*d).States()[0]), Fields(0xFF, 0, 0, 4, 1, 3, 0, 0));
  }
}

// A non-USB device is not listed, so it causes no attempt on the lock, and a write returns false
// even with the lock held because there is nothing to write to.
TEST_F(ABLControllerTest, NonUsbDevicesAreIgnored) {
  auto device = Busylight();
  device->usb = false;
  OnExecutor([&] { controller->OnDeviceAdded(device); });
  EXPECT_EQ(lock->acquires.load(), 0);
  lock->held = true;
  EXPECT_FALSE(Write("Red", false, false));  // no busylight listed
  EXPECT_TRUE(Recorder(device).States().empty());
}

// The state outlives the list of devices: blue is written without the lock, the last removal
// releases it once, and after the device returns the grant delivers that same blue.
TEST_F(ABLControllerTest, RemovingTheLastReleasesAndKeepsTheShadow) {
  auto device = Busylight();
  OnExecutor([&] { controller->OnDeviceAdded(device); });
  EXPECT_FALSE(Write("Blue", false, false));
  OnExecutor([&] { controller->OnDeviceRemoved(device); });
  EXPECT_EQ(lock->releases.load(), 1);
  OnExecutor([&] { controller->OnDeviceAdded(device); });
  Grant();
  ASSERT_EQ(Recorder(device).States().size(), 1u);
  EXPECT_EQ(F(Recorder(device).States()[0]), Fields(0, 0, 0xFF, 1, 1, 0, 0, 1));
}

// One good busylight stays listed while the faulty ones come and go one at a time, so each false
// result has a single cause: a rejected write, a throwing device, then a throwing busylight.
TEST_F(ABLControllerTest, AFailingBusylightGivesFalseAndNothingEscapesTheWriteThread) {
  lock->held = true;
  auto good = Busylight(), rejecting = Busylight(), gone = Busylight(), broken = Busylight();
  Recorder(rejecting).result = 3003;
  gone->throw_on_busylight = true;
  Recorder(broken).throws = true;
  OnExecutor([&] { controller->OnDeviceAdded(good); });
  EXPECT_TRUE(Write("Red", false, false));
  OnExecutor([&] { controller->OnDeviceAdded(rejecting); });
  EXPECT_FALSE(Write("Red", false, false));
  OnExecutor([&] {
    controller->OnDeviceRemoved(rejecting);
    controller->OnDeviceAdded(gone);
  });
  EXPECT_FALSE(Write("Red", false, false));
  OnExecutor([&] {
    controller->OnDeviceRemoved(gone);
    controller->OnDeviceAdded(broken);
  });
  EXPECT_FALSE(Write("Red", false, false));
  OnExecutor([&] {
    controller->OnDeviceRemoved(broken);
  });
  // With the faulty devices removed the result is true again, which also shows that the earlier
  // exceptions left the executor and controller usable.
  EXPECT_TRUE(Write("Green", false, false));
  EXPECT_EQ(F(Recorder(good).States().back()), Fields(0, 0x80, 0, 1, 1, 0, 0, 1));
}

TEST_F(ABLControllerTest, ResetTurnsOffAndReleases) {
  lock->held = true;
  auto device = Busylight();
  OnExecutor([&] { controller->OnDeviceAdded(device); });
  Write("Red", true, true);
  OnExecutor([&] { controller->ResetABLController(); });
  // Off is expressed by light mode 0 and volume 0, not by black: the red 0xFF of the last write
  // stays in the state.
  EXPECT_EQ(F(Recorder(device).States().back()), Fields(0xFF, 0, 0, 0, 1, 0, 0, 1));
  EXPECT_FALSE(lock->held.load());
}

// The fake lock still holds the callback after the controller is destroyed, so the callback must
// cope with its owner being gone. The reset in TearDown then acts on an empty pointer, which is
// harmless.
TEST_F(ABLControllerTest, ALockCallbackAfterTheControllerIsGoneDoesNothing) {
  auto device = Busylight();
  OnExecutor([&] { controller->OnDeviceAdded(device); });
  Write("Red", false, false);
  OnExecutor([&] { controller.reset(); });
  Grant();
  EXPECT_TRUE(Recorder(device).States().empty());
}

}  // namespace
