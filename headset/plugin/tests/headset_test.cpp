// The headset with a scripted lock and channel: idling on arrival, shadow
// writes while another process holds the lock, the on-hook discard interval
// and which events reach the controller.
#include "headset/plugin/CallControlPluginLibrary/headset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/device_io.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/device_fakes.h"
#include "platform/testing/fake_clock.h"

namespace {

using ccpluginlibrary::CHeadset;
using ccpluginlibrary::CTaskExecutor;
using ccpluginlibrary::HeadsetEvent;
using ccpluginlibrary::HeadsetSeams;
using plugin_test::FakeChannel;
using plugin_test::FakeDevice;
using plugin_test::FakeLock;
using ulkora::dci::CallControl;
using plugin_test::kHang;

using plugin_test::SafeLogger;

using Forwarded = std::tuple<std::string, HeadsetEvent, bool>;

// Make is not called from SetUp, because creating the headset already tries to take the lock. A
// test sets lock->other first if another process is to hold it.
class HeadsetTest : public ::testing::Test {
 protected:
  // The headset is released on the worker where it lives, before the executor that runs it is
  // destroyed.
  void TearDown() override {
    OnExecutor([&] { headset.reset(); });
    executor->DestroyInstance();
    executor.reset();
  }
  // Runs `fn` on the executor's worker, where the headset lives, and waits.
  void OnExecutor(const std::function<void()>& fn) { ASSERT_TRUE(plugin_test::RunOnExecutor(*executor, fn, kHang)); }
  void Make() {
    HeadsetSeams seams;
    // Hands out the test's own lock and stores the headset's callback in it, so that Grant can
    // play the arrival of the lock at a moment the test chooses.
    seams.make_lock = [this](const std::string& identity, std::function<void()> acquired) {
      identity_ = identity;
      lock->acquired = std::move(acquired);
      return lock;
    };
    seams.clock = &clock;
    seams.worker_timing.read_wait_ms = 20;
    OnExecutor([&] {
      headset = CHeadset::Create(device, channel, &logger, seams);
      // Set in the same task that creates the headset, so no other task on the worker can run in
      // between. The callback fires on the worker while the test thread reads or waits, hence the
      // mutex.
      headset->SetHeadsetEventCallback([this](const std::string& id, HeadsetEvent e, bool pressed) {
        std::lock_guard<std::mutex> l(forwarded_mutex);
        forwarded.emplace_back(id, e, pressed);
        forwarded_cv.notify_all();
      });
    });
  }
  // The empty task waits for what the lock's callback queued, so writes can be checked as soon as
  // this returns.
  void Grant() {
    lock->Grant();
    OnExecutor([] {});
  }
  // With nullopt no state is set first, which exercises a write with nothing to send.
  bool Write(std::optional<std::uint8_t> state) {
    bool result = false;
    OnExecutor([&] {
      if (state) headset->SetOutputState(*state);
      result = headset->WriteOutputState();
    });
    return result;
  }
  // Goes past the channel and its reader. The made-up id shows that the headset forwards the id it
  // is given, not its own.
  void Event(CallControl::Input input, bool pressed) {
    OnExecutor([&] { headset->OnInputEvent("hs-id", input, pressed); });
  }
  std::vector<Forwarded> Forwards() {
    std::lock_guard<std::mutex> l(forwarded_mutex);
    return forwarded;
  }

  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
  SafeLogger logger;
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<CHeadset> headset;
  platform::testing::FakeClock clock;  // the discard interval's; read, never waited on
  std::string identity_;
  std::mutex forwarded_mutex;
  std::condition_variable forwarded_cv;
  std::vector<Forwarded> forwarded;
};

TEST_F(HeadsetTest, IdentityComesFromTheDevice) {
  Make();
  const zoduzozud::HeadsetInfo& info = headset->GetDeviceInfo();
  EXPECT_EQ(info.instanceId, "USB\\VID_0B0E&PID_2456\\A1");
  // The lock is named after the instance id, so its users agree on the same headset.
  EXPECT_EQ(identity_, info.instanceId);
  EXPECT_EQ(info.deviceName, "Headset \xC3\xA9");
  EXPECT_EQ(info.serialNo, "SN-1");
  EXPECT_EQ(info.vid, 0x0B0E);
  EXPECT_EQ(info.pid, 0x2456);
  EXPECT_EQ(logger.Count("Device FW BCD: 123"), 1);
}

TEST_F(HeadsetTest, ANewHeadsetIsIdledOnceWhenTheLockArrivesAndReleasesIt) {
  Make();
  // The lock was free, so creation asks for it at once, but nothing is written until it is
  // granted. With no state waiting, the grant writes idle and gives the lock back.
  EXPECT_EQ(lock->acquires, 1);
  EXPECT_TRUE(channel->Written().empty());
  Grant();
  EXPECT_EQ(channel->Written(), std::vector<std::uint8_t>{0x80});
  EXPECT_EQ(lock->releases, 1);
  EXPECT_FALSE(lock->IsLockAcquired());
}

TEST_F(HeadsetTest, AStateWaitsWhileAnotherProcessHoldsTheLock) {
  lock->other = true;
  Make();
  EXPECT_EQ(lock->acquires, 0);
  // Returns false because nothing was written, yet the state is kept: the grant writes 0x82
  // instead of idling, and the lock stays held for the writes that follow.
  EXPECT_FALSE(Write(0x82));
  EXPECT_TRUE(channel->Written().empty());
  Grant();
  EXPECT_EQ(channel->Written(), std::vector<std::uint8_t>{0x82});
  EXPECT_EQ(lock->releases, 0);
  EXPECT_TRUE(Write(0x89));
  EXPECT_EQ(channel->Written(), (std::vector<std::uint8_t>{0x82, 0x89}));
}

TEST_F(HeadsetTest, MuteOnlyIsWrittenBeforeTheLaterState) {
  lock->other = true;
  Make();
  Write(0x94);
  Write(0x82);
  Grant();
  // A later state replaces an earlier waiting one in general use of a single slot, but mute only
  // must survive it, so both bytes arrive, mute first.
  EXPECT_EQ(channel->Written(), (std::vector<std::uint8_t>{0x94, 0x82}));
}

TEST_F(HeadsetTest, WriteWithoutAStateIdlesAndReleases) {
  Make();
  Grant();
  // The first grant idles the headset and releases the lock. This second one finds that already
  // done and leaves the lock held, which the writes below rely on.
  lock->Grant();
  OnExecutor([] {});
  const int releases = lock->releases;
  EXPECT_TRUE(Write(0x82));
  // The 0x82 was used up by the previous write, so there is nothing to send: the headset is idled
  // with 0x80 and the lock released once more.
  EXPECT_TRUE(Write(std::nullopt));
  EXPECT_EQ(channel->Written().back(), 0x80);
  EXPECT_EQ(lock->releases, releases + 1);
}

TEST_F(HeadsetTest, FailedWritesReportFalseAndKeepNothing) {
  lock->other = true;
  Make();
  Grant();
  channel->write_result = ulkora::dci::kIoFailure;
  EXPECT_FALSE(Write(0x82));
  // The code follows the text without a space, and the exception text "gone" below does the same;
  // the matches depend on it.
  EXPECT_EQ(logger.Count("Write to device failed with error4005"), 1);
  // Cleared so that the next failure can only come from the exception.
  channel->write_result = 0;
  channel->throw_on_write = true;
  EXPECT_FALSE(Write(0x82));
  EXPECT_EQ(logger.Count("Exception in Headset state update to DCIgone"), 1);
}

TEST_F(HeadsetTest, OnHookRightAfterTheLockArrivesIsDiscarded) {
  lock->other = true;
  Make();
  // With a state waiting, the grant keeps the lock; without one it could idle and release, and
  // there would be no held lock to test.
  Write(0x82);
  Grant();  // the discard interval starts at the clock's now
  // 49 ms lies inside the interval and one more makes 50, which is already outside. The discarded
  // event is not even logged as received.
  clock.advance(std::chrono::milliseconds(49));
  Event(CallControl::HookSwitch, false);
  EXPECT_TRUE(Forwards().empty());
  EXPECT_EQ(logger.CountPrefix("Received event "), 0);
  EXPECT_EQ(logger.Count("OnHook event ignored since received within discard time interval after acquiring the lock."),
            1);
  clock.advance(std::chrono::milliseconds(1));
  Event(CallControl::HookSwitch, false);
  Event(CallControl::HookSwitch, false);  // the interval has ended
  EXPECT_EQ(Forwards(), (std::vector<Forwarded>{{"hs-id", HeadsetEvent::HookSwitch, false},
                                                {"hs-id", HeadsetEvent::HookSwitch, false}}));
  // The first on hook after the interval clears it, so the second passes without another reset
  // line.
  EXPECT_EQ(logger.Count("Reset discard time"), 1);
}

TEST_F(HeadsetTest, WhichEventsPassWithoutTheLock) {
  struct Case {
    CallControl::Input input;
    bool pressed;
    HeadsetEvent event;
    // Applies while nobody holds the lock. While another process holds it, no row is forwarded.
    bool forwarded_when_free;
  };
  const Case cases[] = {
      {CallControl::HookSwitch, true, HeadsetEvent::HookSwitch, true},
      {CallControl::Redial, false, HeadsetEvent::Redial, true},
      {CallControl::Mute, false, HeadsetEvent::Mute, true},
      {CallControl::Flash, false, HeadsetEvent::Flash, false},
      {CallControl::Drop, false, HeadsetEvent::Drop, false},
      {CallControl::HookSwitch, false, HeadsetEvent::HookSwitch, false},
      {static_cast<CallControl::Input>(0x0A), false, HeadsetEvent::Mute, true},  // Mute is tested before Flash
  };
  // Set before Make so that the headset does not ask for the lock on creation; it never holds it
  // in this test.
  lock->other = true;
  Make();
  for (const Case& c : cases) {
    lock->other = false;
    const std::size_t before = Forwards().size();
    Event(c.input, c.pressed);
    EXPECT_EQ(Forwards().size(), before + (c.forwarded_when_free ? 1 : 0)) << int(c.input);
    if (c.forwarded_when_free) {
      EXPECT_EQ(Forwards().back(), Forwarded("hs-id", c.event, c.pressed));
    }
    lock->other = true;
    Event(c.input, c.pressed);
    // Compared with the same count as above: the second pass, with the lock held elsewhere, must
    // add nothing.
    EXPECT_EQ(Forwards().size(), before + (c.forwarded_when_free ? 1 : 0)) << int(c.input);
  }
  // At least one such line for each of the seven rows, from the pass where another process holds
  // the lock.
  EXPECT_GE(logger.CountPrefix("Lock is not acquired so ignoring headset event: "), 7);
  const int received = logger.CountPrefix("Received event ");
  Event(CallControl::None, false);
  EXPECT_EQ(logger.Count("Received event None from instance hs-id\n"), 1);
  // An input of None adds exactly one received line, the one with the trailing newline.
  EXPECT_EQ(logger.CountPrefix("Received event "), received + 1);
}

TEST_F(HeadsetTest, ButtonReportsFromTheDeviceReachTheCallback) {
  Make();
  Grant();
  lock->Grant();
  OnExecutor([] {});
  channel->Input(0x00);
  channel->Input(0x01);
  std::unique_lock<std::mutex> l(forwarded_mutex);
  // The predicate is checked before waiting, so a press forwarded before this line is not missed.
  ASSERT_TRUE(forwarded_cv.wait_for(l, kHang, [&] { return !forwarded.empty(); }));
  // Coming through the channel, the event carries the device's own instance id.
  EXPECT_EQ(forwarded.front(), Forwarded("USB\\VID_0B0E&PID_2456\\A1", HeadsetEvent::HookSwitch, true));
}

TEST_F(HeadsetTest, ALockCallbackAfterTheHeadsetIsGoneDoesNothing) {
  lock->other = true;
  Make();
  Write(0x82);
  // The test's lock still has the callback, and 0x82 is still waiting. The grant must not reach
  // the destroyed headset, so nothing is written.
  OnExecutor([&] { headset.reset(); });
  Grant();
  EXPECT_TRUE(channel->Written().empty());
}

TEST_F(HeadsetTest, InactiveIdlesWhenHoldingAndReleases) {
  lock->other = true;
  Make();
  Write(0x82);
  Grant();
  OnExecutor([&] { headset->SetAsInactiveDevice(); });
  // The lock is held, so the headset is idled with 0x80 before it is let go; releasing first would
  // leave 0x82 on it.
  EXPECT_EQ(channel->Written(), (std::vector<std::uint8_t>{0x82, 0x80}));
  EXPECT_FALSE(lock->IsLockAcquired());
}

}  // namespace
