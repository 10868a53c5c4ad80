// The headset controller with scripted devices, locks and enumerator: the
// in-process headset lock between handler pairs, announcements to the
// listeners, button routing, and tracking start and stop.
#include "headset/plugin/CallControlPluginLibrary/headset_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "headset/devices/dci/dci_exception.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/device_fakes.h"
#include "testkit/wait/wait.h"

namespace {

using ccpluginlibrary::CHeadsetController;
using ccpluginlibrary::CTaskExecutor;
using ccpluginlibrary::HeadsetEvent;
using ccpluginlibrary::HeadsetSeams;
using ccpluginlibrary::IHeadsetEventListener;
using plugin_test::FakeChannel;
using plugin_test::FakeDevice;
using plugin_test::FakeLock;
using plugin_test::kHang;

using plugin_test::SafeLogger;

// Every listener writes into one journal (only on the executor's worker).
class JournalListener : public IHeadsetEventListener {
 public:
  // The journal pointer is borrowed. The fixture declares its journal before its two listeners, so
  // the listeners are destroyed first and the pointer outlives its users.
  JournalListener(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}
  // Entries are flat strings such as "A connect X 1", so one vector comparison checks the order
  // across listeners as well as the content.
  void HeadsetConnectEvent(const zoduzozud::HeadsetInfo& info, bool connected) override {
    journal_->push_back(name_ + " connect " + info.instanceId + (connected ? " 1" : " 0"));
  }
  void ActiveDeviceEvent(const std::string& id, bool active) override {
    journal_->push_back(name_ + " active " + id + (active ? " 1" : " 0"));
  }
  // The event is written as its number, which is why a Redial release reads "A input X 4 0": event
  // 4, pressed 0.
  void HeadsetInputEvent(const std::string& id, HeadsetEvent event, bool pressed) override {
    journal_->push_back(name_ + " input " + id + " " + std::to_string(static_cast<int>(event)) +
                        (pressed ? " 1" : " 0"));
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

// Enumerator that never finds a device by itself. It keeps the listener it was given and records
// start, stop and release in order; tests deliver devices through Add or through the kept
// listener.
class FakeEnumerator : public ulkora::dci::DeviceEnumerator {
 public:
  void add_listener(std::shared_ptr<ulkora::dci::DeviceListener> l) override {
    // Throws before the listener is stored, so after a refused registration the listener field
    // stays null.
    if (throw_on_add) throw ulkora::dci::dci_exception(1001, L"no tracking here");
    listener = l;
  }
  // Does not clear the listener field, so the adapter can still be reached after the controller
  // has stopped tracking.
  void remove_listener(const std::shared_ptr<ulkora::dci::DeviceListener>&) override {}
  void remove_all_listeners() override {}
  const ulkora::dci::device_list_t& enumerate_devices(std::shared_ptr<ulkora::dci::DeviceFilter>) override {
    // The interface returns a reference, so the empty list has to be a member and not a local.
    return list_;
  }
  void start_device_tracking(std::shared_ptr<ulkora::dci::DeviceFilter> filter) override {
    // A start without a filter throws before anything is recorded, so "start" in calls also proves
    // that a filter was passed.
    if (!filter) throw std::invalid_argument("empty filter");
    calls.push_back("start");
  }
  void stop_device_tracking() override { calls.push_back("stop"); }
  void release_devices() override { calls.push_back("release"); }
  // Has to be set before Make, because the listener is added while the controller is being
  // created.
  bool throw_on_add = false;
  std::shared_ptr<ulkora::dci::DeviceListener> listener;
  std::vector<std::string> calls;

 private:
  ulkora::dci::device_list_t list_;
};

class HeadsetControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // The controller is stopped and released on the worker, and only then is the executor destroyed;
  // the other way round there would be no worker left to run the task. The null check covers tests
  // that have already dropped their controller.
  void TearDown() override {
    OnExecutor([&] {
      if (controller) controller->StopDeviceTracking();
      controller.reset();
    });
    executor->DestroyInstance();
    executor.reset();
  }
  // Builds the controller from the current enumerator field. A test that needs another enumerator
  // drops the first controller, replaces the field and calls this again.
  void Make() {
    HeadsetSeams seams;
    // The lock between processes starts out held, so only the lock between handler pairs decides
    // who may write. The acquired callback is dropped, so the 0x80 that a headset writes when its
    // lock arrives does not show up in these tests' write lists.
    seams.make_lock = [this](const std::string& identity, std::function<void()>) {
      auto lock = std::make_shared<FakeLock>();
      lock->held = true;
      lock->keep_held = true;
      locks[identity] = lock;
      return lock;
    };
    seams.worker_timing.read_wait_ms = 20;
    OnExecutor([&] {
      controller = CHeadsetController::GetInstance(&logger, {}, nullptr, enumerator, nullptr, seams);
    });
  }
  // Waits for the task, so lambdas may capture locals by reference and results can be read on the
  // next line. A task that does not finish within kHang is a test failure.
  void OnExecutor(const std::function<void()>& fn) { ASSERT_TRUE(plugin_test::RunOnExecutor(*executor, fn, kHang)); }
  // Makes a device whose writes and button input go through a FakeChannel that the test can look
  // up in channels under the same id.
  std::shared_ptr<FakeDevice> Device(const std::wstring& id) {
    auto device = std::make_shared<FakeDevice>();
    device->id = id;
    auto channel = std::make_shared<FakeChannel>();
    channels[platform_id(id)] = channel;
    // The controller owns what the device hands out; the test keeps a view.
    device->make_call_control = [channel]() -> std::unique_ptr<ulkora::dci::CallControl> {
      // The device must hand out a unique_ptr while the test keeps its own hold on the channel, so
      // this wrapper is what gets owned and it passes each call on. Every wrapper from one device
      // shares one channel, so the write list carries on if the device is removed and added again.
      struct Forward : ulkora::dci::CallControl {
        std::shared_ptr<FakeChannel> to;
        int write_state(std::uint8_t& s, std::int64_t& t) override { return to->write_state(s, t); }
        int read_state(std::uint8_t& s, std::int64_t& t) override { return to->read_state(s, t); }
        int cancel() override { return to->cancel(); }
      };
      auto f = std::make_unique<Forward>();
      f->to = channel;
      return f;
    };
    return device;
  }
  // Narrows character by character, which is only right for ASCII ids such as L"X".
  static std::string platform_id(const std::wstring& id) { return std::string(id.begin(), id.end()); }
  // Calls the controller directly on the worker, past the enumerator and its listener adapter.
  void Add(const std::shared_ptr<FakeDevice>& d) {
    OnExecutor([&] { controller->OnDeviceAdded(d); });
  }
  void Remove(const std::shared_ptr<FakeDevice>& d) {
    OnExecutor([&] { controller->OnDeviceRemoved(d); });
  }
  // Flags come in the order off hook, hold, ringer, mute: (false, false, true, false) is a ringing
  // headset, byte 0x89. The result is false when the request was not written, for example while
  // another pair holds the headset.
  bool Update(zoduzozud::ISoftphoneEventHandler* h, bool offHook, bool hold, bool ringer, bool mute) {
    bool r = false;
    OnExecutor([&] { r = controller->UpdateHeadsetState(h, nullptr, offHook, hold, ringer, mute); });
    return r;
  }
  void Register(zoduzozud::ISoftphoneEventHandler* h, IHeadsetEventListener* l) {
    OnExecutor([&] { controller->AddSoftphoneEventHandler(h, l); });
  }

  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
  SafeLogger logger;
  std::shared_ptr<FakeEnumerator> enumerator = std::make_shared<FakeEnumerator>();
  std::shared_ptr<CHeadsetController> controller;
  std::map<std::string, std::shared_ptr<FakeLock>> locks;
  std::map<std::string, std::shared_ptr<FakeChannel>> channels;
  // Written on the worker. Tests read it directly only when OnExecutor has already waited for the
  // writing task; input from a channel arrives on its own time and is read through the executor.
  std::vector<std::string> journal;
  // Handler identities only; the controller never calls them.
  int handler_a = 0, handler_b = 0;
  // The address of an int serves as the identity. Two separate ints give two distinct pointers,
  // and neither may be dereferenced as a handler.
  zoduzozud::ISoftphoneEventHandler* A = reinterpret_cast<zoduzozud::ISoftphoneEventHandler*>(&handler_a);
  zoduzozud::ISoftphoneEventHandler* B = reinterpret_cast<zoduzozud::ISoftphoneEventHandler*>(&handler_b);
  JournalListener la{"A", &journal}, lb{"B", &journal};
};

// Each flag adds its own bits to the base 0x80: off hook 0x02, ringer 0x09, mute 0x14, hold 0x40.
// Off hook with mute is therefore 0x80 | 0x02 | 0x14 = 0x96.
TEST_F(HeadsetControllerTest, StateByteComposition) {
  EXPECT_EQ(CHeadsetController::ComposeState(false, false, false, false), 0x80);
  EXPECT_EQ(CHeadsetController::ComposeState(false, false, true, false), 0x89);
  EXPECT_EQ(CHeadsetController::ComposeState(true, false, false, false), 0x82);
  EXPECT_EQ(CHeadsetController::ComposeState(true, false, false, true), 0x96);
  EXPECT_EQ(CHeadsetController::ComposeState(false, true, false, false), 0xC0);
  EXPECT_EQ(CHeadsetController::ComposeState(true, true, true, true), 0xDF);
}

TEST_F(HeadsetControllerTest, AnIdlePairHandsTheHeadsetToTheWaitingOne) {
  auto x = Device(L"X");
  Register(A, &la);
  Register(B, &lb);
  Add(x);
  EXPECT_TRUE(Update(A, true, false, false, false));
  // A holds the headset, so B's ringing request is refused but remembered; the write list still
  // has A's byte alone.
  EXPECT_FALSE(Update(B, false, false, true, false));
  EXPECT_EQ(channels["X"]->Written(), std::vector<std::uint8_t>{0x82});
  EXPECT_TRUE(Update(A, false, false, false, false));
  // Going idle writes A's 0x80 and passes the headset on, and B's remembered request follows as
  // 0x89 without a second call from B.
  EXPECT_EQ(channels["X"]->Written(), (std::vector<std::uint8_t>{0x82, 0x80, 0x89}));
  // B holds it now: A's request waits.
  EXPECT_FALSE(Update(A, true, false, false, false));
  EXPECT_EQ(channels["X"]->Written().size(), 3u);
}

TEST_F(HeadsetControllerTest, ARemovedHolderHandsTheHeadsetOn) {
  auto x = Device(L"X");
  Register(A, &la);
  Register(B, &lb);
  Add(x);
  Update(A, true, false, false, false);
  Update(B, false, false, true, false);
  // A leaves while still off hook. Its removal has to idle the headset before B's waiting 0x89 is
  // written, the same sequence as when A goes idle itself.
  OnExecutor([&] { controller->RemoveSoftphoneEventHandler(A, &la); });
  EXPECT_EQ(channels["X"]->Written(), (std::vector<std::uint8_t>{0x82, 0x80, 0x89}));
}

TEST_F(HeadsetControllerTest, AnIdleWaiterIsNeverChosen) {
  auto x = Device(L"X");
  Register(A, &la);
  Register(B, &lb);
  Add(x);
  Update(A, true, false, false, false);
  Update(A, false, false, false, false);
  // B is registered but has asked for nothing, so A's release ends with 0x80 and no third write
  // follows.
  EXPECT_EQ(channels["X"]->Written(), (std::vector<std::uint8_t>{0x82, 0x80}));
}

TEST_F(HeadsetControllerTest, RegistrationAnnouncesHeadsetsInIdOrder) {
  auto y = Device(L"Y"), x = Device(L"X");
  // Y arrives first on purpose: the announcements and the choice of the active device must follow
  // the ids, not the order of arrival.
  Add(y);
  Add(x);
  Register(A, &la);
  // All connect entries come before the active one, so a listener knows the headset before it
  // hears that it is active.
  EXPECT_EQ(journal, (std::vector<std::string>{"A connect X 1", "A connect Y 1", "A active X 1"}));
  std::string active;
  OnExecutor([&] { active = controller->GetActiveDevice(&la); });
  EXPECT_EQ(active, "X");
}

TEST_F(HeadsetControllerTest, ArrivalAndRemovalOfTheActiveDevice) {
  auto x = Device(L"X");
  Register(A, &la);
  Add(x);
  Remove(x);
  Add(x);
  // On removal too, connect comes before active. The returning device becomes active again without
  // anyone selecting it.
  EXPECT_EQ(journal, (std::vector<std::string>{"A connect X 1", "A active X 1", "A connect X 0", "A active X 0",
                                                "A connect X 1", "A active X 1"}));
}

TEST_F(HeadsetControllerTest, UnsupportedDeviceStaysAndIsNotDriven) {
  auto x = Device(L"X");
  Register(A, &la);
  bool set = false;
  // The name is accepted although no headset is present. It marks the pair as using a device the
  // controller does not drive, so the update below returns false and logs why.
  OnExecutor([&] { set = controller->SetActiveDevice(A, "UnsupportedDevice"); });
  EXPECT_TRUE(set);
  EXPECT_FALSE(Update(A, true, false, false, false));
  EXPECT_EQ(logger.Count("Active device is not set or not supported"), 1);
  Add(x);
  // In the arrival test X also became active by itself; here the choice of "UnsupportedDevice"
  // stands and only the connection is announced.
  EXPECT_EQ(journal, (std::vector<std::string>{"A connect X 1"}));
  OnExecutor([&] { set = controller->SetActiveDevice(A, "UnsupportedDevice"); });
  // Selecting what is already selected returns false.
  EXPECT_FALSE(set);
}

TEST_F(HeadsetControllerTest, ButtonsGoToTheHolderOrToEveryPair) {
  auto x = Device(L"X");
  Register(A, &la);
  Register(B, &lb);
  Add(x);
  // Drops the connect and active entries, so the counts below start from zero and cover input
  // alone.
  journal.clear();
  channels["X"]->Input(0x00);
  // Bit 0x04 goes up here and down on the next line. Only the release reaches the listeners, so
  // the press leaves no entry.
  channels["X"]->Input(0x04);
  channels["X"]->Input(0x00);  // Redial released
  // Channel input reaches the journal asynchronously, so its size is polled, and each look runs on
  // the worker that appends to it.
  auto wait_journal = [&](std::size_t n) {
    return testkit::wait_until([&] {
      std::size_t size = 0;
      OnExecutor([&] { size = journal.size(); });
      return size >= n;
    });
  };
  // Both entries of the first press must be in before B takes the headset; otherwise that press
  // could be routed to B alone.
  ASSERT_TRUE(wait_journal(2));
  Update(B, true, false, false, false);
  channels["X"]->Input(0x04);
  channels["X"]->Input(0x00);
  // Two entries from the press without a holder plus one from the press while B holds make three.
  ASSERT_TRUE(wait_journal(3));
  OnExecutor([&] {
    EXPECT_EQ(journal, (std::vector<std::string>{"A input X 4 0", "B input X 4 0", "B input X 4 0"}));
  });
}

TEST_F(HeadsetControllerTest, DevicesWithoutCallControlAreIgnored) {
  auto none = Device(L"N");
  // Two ways to have no call control: this device has no factory to make one, the next one throws
  // when asked. Each has its own log line, and neither device is announced.
  none->make_call_control = nullptr;
  auto failing = Device(L"F");
  failing->throw_on_call_control = true;
  Register(A, &la);
  Add(none);
  Add(failing);
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(logger.Count("Unable to obtain call control, ignoring device N"), 1);
  EXPECT_EQ(logger.Count("Ignoring device F"), 1);
}

TEST_F(HeadsetControllerTest, StopTwiceThenStartAndLateArrivals) {
  OnExecutor([&] { controller->StartDeviceTracking(); });
  OnExecutor([&] { controller->StartDeviceTracking(); });
  EXPECT_EQ(logger.Count("Device tracking already enabled"), 1);
  OnExecutor([&] { controller->StopDeviceTracking(); });
  OnExecutor([&] { controller->StopDeviceTracking(); });
  // The repeated start and the repeated stop leave no trace here. Devices are released only after
  // tracking has stopped.
  EXPECT_EQ(enumerator->calls, (std::vector<std::string>{"start", "stop", "release"}));
  EXPECT_EQ(logger.Count("Stopping device tracking"), 1);
  // Stopping is final for this controller: a later start is refused with a log line, and a device
  // arriving afterwards is dropped.
  OnExecutor([&] { controller->StartDeviceTracking(); });
  EXPECT_EQ(logger.Count("Invalid device enumerator"), 1);
  auto x = Device(L"X");
  Add(x);
  EXPECT_EQ(logger.Count("HeadsetController instance is not valid, returning"), 1);
}

TEST_F(HeadsetControllerTest, AControllerWithoutFilterRefusesToTrack) {
  // The controller from SetUp is bound to the first enumerator, so it goes before the field is
  // replaced.
  OnExecutor([&] {
    controller->StopDeviceTracking();
    controller.reset();
  });
  enumerator = std::make_shared<FakeEnumerator>();
  enumerator->throw_on_add = true;
  Make();
  EXPECT_EQ(logger.Count("Caught DCI exception when adding listener: no tracking here"), 1);
  OnExecutor([&] { controller->StartDeviceTracking(); });
  // The fake throws on a null filter instead of recording it, so the empty list alone would not
  // settle who refused; the log line shows that the controller did.
  EXPECT_TRUE(enumerator->calls.empty());
  EXPECT_EQ(logger.Count("No device filter, device tracking not started"), 1);
}

TEST_F(HeadsetControllerTest, DeviceTasksAfterTheControllerIsGoneDoNothing) {
  // Taken while the controller still exists, so that the adapter can be called after the
  // controller has gone.
  std::shared_ptr<ulkora::dci::DeviceListener> adapter = enumerator->listener;
  ASSERT_TRUE(adapter);
  OnExecutor([&] {
    controller->StopDeviceTracking();
    controller.reset();
  });
  auto x = Device(L"X");
  adapter->device_added(x);
  // An empty task queued behind whatever device_added posted; once it has run, the count below is
  // final.
  OnExecutor([] {});
  // The device name is logged as UTF-8, hence the two escaped bytes.
  EXPECT_EQ(logger.Count("(Added) Device Info Headset \xC3\xA9 instance id X"), 0);
}

}  // namespace
