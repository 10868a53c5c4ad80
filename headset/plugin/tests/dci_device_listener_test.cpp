// The device event adapter: which controller gets an arrival or a removal,
// on the executor, and what happens when the executor or the target is gone.
#include "headset/plugin/CallControlPluginLibrary/dci_device_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/device_fakes.h"

namespace {

using ccpluginlibrary::CDciDeviceListener;
using ccpluginlibrary::CTaskExecutor;
using ccpluginlibrary::IDeviceEventListener;
using plugin_test::FakeDevice;
using plugin_test::kHang;

using plugin_test::SafeLogger;

// Runs on the executor only; the test reads it after draining.
class RecordingTarget : public IDeviceEventListener {
 public:
  explicit RecordingTarget(std::string name) : name_(std::move(name)) {}
  void OnDeviceAdded(const std::shared_ptr<ulkora::dci::Device>&) override { Add("added"); }
  void OnDeviceRemoved(const std::shared_ptr<ulkora::dci::Device>&) override { Add("removed"); }
  // Both targets write to one journal under one mutex, so the order between the two controllers
  // can be seen as well. The thread flag only ever goes from true to false, so one call on the
  // test's thread is enough to fail the later check.
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(*journal_mutex);
    journal->push_back(name_ + " " + what);
    on_executor_thread = on_executor_thread && std::this_thread::get_id() != test_thread;
  }
  // Borrowed from the fixture and null until SetUp fills them in; Add uses both without a check,
  // so that must happen before the first event.
  std::vector<std::string>* journal = nullptr;
  std::mutex* journal_mutex = nullptr;
  std::thread::id test_thread = std::this_thread::get_id();
  bool on_executor_thread = true;

 private:
  std::string name_;
};

// Queues an empty task behind those already posted and waits for it, so earlier tasks have run
// when it returns. A failed ASSERT marks the test as failed but leaves only this helper, not the
// test body.
void DrainListenerExecutor(const std::shared_ptr<CTaskExecutor>& executor) {
  ASSERT_TRUE(plugin_test::RunOnExecutor(*executor, nullptr, kHang));
}

class DciDeviceListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* t : {headsets.get(), busylights.get()}) {
      t->journal = &journal;
      t->journal_mutex = &journal_mutex;
    }
    // The type code is the only difference between the two fake devices (the headset keeps 0), so
    // it alone sends this one to the busylight controller.
    busylight->type = 400;
  }
  void TearDown() override {
    // Null when a test has already destroyed the executor itself.
    if (executor) executor->DestroyInstance();
  }
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(journal_mutex);
    return journal;
  }
  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
  std::vector<std::string> journal;
  std::mutex journal_mutex;
  std::shared_ptr<RecordingTarget> headsets = std::make_shared<RecordingTarget>("headsets");
  std::shared_ptr<RecordingTarget> busylights = std::make_shared<RecordingTarget>("busylights");
  SafeLogger logger;
  // Takes the address of `logger`, which is declared above it and so is destroyed after it.
  CDciDeviceListener adapter{headsets, busylights, &logger};
  std::shared_ptr<FakeDevice> headset = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeDevice> busylight = std::make_shared<FakeDevice>();
};

TEST_F(DciDeviceListenerTest, EachKindGoesToItsControllerInPostingOrder) {
  adapter.device_added(headset);
  adapter.device_added(busylight);
  adapter.device_removed(busylight);
  adapter.device_removed(headset);
  DrainListenerExecutor(executor);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"headsets added", "busylights added", "busylights removed",
                                                 "headsets removed"}));
  EXPECT_TRUE(headsets->on_executor_thread);
  EXPECT_TRUE(busylights->on_executor_thread);
  const std::string id = "USB\\VID_0B0E&PID_2456\\A1";
  // Entries 0 and 3 are the headset's arrival and removal; 1 and 2 belong to the busylight. The
  // wide device id appears as narrow text.
  EXPECT_EQ(logger.Lines()[0], (std::pair<int, std::string>{1, "Received Device Added Event " + id}));
  EXPECT_EQ(logger.Lines()[3], (std::pair<int, std::string>{1, "Received Device Removed Event " + id}));
}

TEST_F(DciDeviceListenerTest, OtherEventsOnlyLog) {
  const std::string id = "USB\\VID_0B0E&PID_2456\\A1";
  adapter.component_added(headset, 1);
  adapter.component_removed(headset, 1);
  adapter.device_state_changed(headset, 1);
  adapter.device_status_changed(headset, 1);
  adapter.device_settings_changed(headset, {});
  adapter.device_connections_changed(headset);
  adapter.device_firmware_activation(headset, 1, L"x");
  // The overload without the string logs a different text, "Received Device Notification", with no
  // space before the id.
  adapter.device_firmware_activation(headset, 1);
  adapter.tracking_started();
  adapter.tracking_stopped();
  // Without draining, an empty journal could also mean that a posted task had not run yet.
  DrainListenerExecutor(executor);
  EXPECT_TRUE(Journal().empty());
  std::vector<std::string> texts;
  for (const auto& l : logger.Lines()) texts.push_back(l.second);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Received Device Component Added Event " + id, "Received Device Component Removed Event " + id,
                       "Received Device State Changed Event " + id, "Received Device Status Changed Event " + id,
                       "Received Device Setting Changed Event " + id, "Received Device Connections Changed Event " + id,
                       "Received Device Firmware Activation Event " + id, "Received Device Notification" + id,
                       "Started Device tracking", "Stopped Device tracking"}));
}

TEST_F(DciDeviceListenerTest, WithoutAnExecutorOnlyTheLineIsWritten) {
  // The local reference is cleared as well, so TearDown does not destroy the executor a second
  // time.
  executor->DestroyInstance();
  executor.reset();
  std::weak_ptr<FakeDevice> device = headset;
  adapter.device_added(headset);
  // The test gives up its own reference, so the device can only still exist if the adapter or a
  // queued task holds it.
  headset.reset();
  EXPECT_TRUE(device.expired());  // the dropped task released its reference
  EXPECT_EQ(logger.Lines().size(), 1u);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(DciDeviceListenerTest, ATaskForAControllerThatIsGoneDoesNothing) {
  std::mutex hold;
  std::unique_lock<std::mutex> holding(hold);
  // Keeps the worker blocked on `hold`, so the arrival posted next stays queued until the target
  // is gone.
  executor->AddTask([&] { std::lock_guard<std::mutex> wait(hold); });
  adapter.device_added(headset);
  // This drops the test's reference while the task is pending. The task must not have kept the
  // target alive, or "headsets added" would reach the journal, which the fixture owns and which
  // outlives the target.
  headsets.reset();
  // Must come before the drain, whose task waits behind the blocked one and would time out after
  // kHang.
  holding.unlock();
  DrainListenerExecutor(executor);
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
