/*
 * Checks how the enumerator turns device nodes into devices, tells listeners about them and
 * follows arrivals and removals while tracking. Most tests plug devices into a simulator and
 * compare a listener's recorded events and the captured log lines with exact expectations. The two
 * tracker classes are also tested alone, with register and unregister functions that only count
 * and with a job queue read directly by the test. Discovery is tested on sysfs trees built in a
 * temporary folder, which PARLUNE_HID_ROOT puts in place of the system's own. Fixtures stop
 * tracking and release devices before the state those depend on goes away.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/device_tracker.h"
#include "headset/devices/dci/pdevice_enumerator.h"
#include "headset/devices/dci/tests/support.h"
#include "platform/window.h"
#include "testkit/wait/wait.h"

namespace ulkora::dci {
namespace {

namespace fs = std::filesystem;
using testing::CaptureSink;
using testing::DciTest;

// Records every callback as a short text; waits are bounded only to catch hangs.
class RecordingListener : public DeviceListener {
 public:
  // The tag goes in front of each recorded event, so that tests with several listeners can tell
  // them apart.
  explicit RecordingListener(std::string tag = "") : tag_(std::move(tag)) {}
  void device_added(std::shared_ptr<Device> d) override { push("added " + name(d), d); }
  void device_removed(std::shared_ptr<Device> d) override { push("removed " + name(d), d); }
  void component_added(std::shared_ptr<Device> d, int c) override { push("component+ " + std::to_string(c), d); }
  void component_removed(std::shared_ptr<Device> d, int c) override { push("component- " + std::to_string(c), d); }
  void device_state_changed(std::shared_ptr<Device> d, int s) override { push("state " + std::to_string(s), d); }
  void device_status_changed(std::shared_ptr<Device> d, int s) override { push("status " + std::to_string(s), d); }
  void device_settings_changed(std::shared_ptr<Device> d, const settings_t& s) override {
    push("settings " + std::to_string(s.size()), d);
  }
  void device_connections_changed(std::shared_ptr<Device> d) override { push("connections", d); }
  void device_firmware_activation(std::shared_ptr<Device> d, int v, const std::wstring& t) override {
    push("firmware " + std::to_string(v) + " " + platform::text::wide_to_utf8_replacing(t), d);
  }
  void device_firmware_activation(std::shared_ptr<Device> d, int v) override {
    push("firmware " + std::to_string(v), d);
  }
  void tracking_started() override { push("started", nullptr); }
  void tracking_stopped() override { push("stopped", nullptr); }

  // Returns a copy taken under the lock, because during tracking events may be added on another
  // thread while the test looks.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::shared_ptr<Device> last_device() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  static std::string name(const std::shared_ptr<Device>& d) {
    // Answers "-" for a missing device, so that a callback with a null pointer shows up in the
    // record instead of crashing the test.
    return d ? platform::text::wide_to_utf8_replacing(d->product_name()) : "-";
  }
  void push(std::string e, std::shared_ptr<Device> d) {
    // Guards this listener's own record only. The vector behind order_ is shared between listeners
    // that each lock their own mutex, so it suits tests whose callbacks come from a single thread.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(tag_ + e);
    // Events without a device, such as started and stopped, leave the last one in place. The
    // shared pointer keeps a removed device alive, so a test can still ask for its state.
    if (d) last_ = std::move(d);
    if (order_ != nullptr) order_->push_back(tag_);
  }
  const std::string tag_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::shared_ptr<Device> last_;

 public:
  // The test owns the vector and has to set this back to null before the vector dies, since the
  // enumerator may hold the listener for longer.
  std::vector<std::string>* order_ = nullptr;  // shared by several listeners in one test
};

// An empty rule list accepts every record.
std::shared_ptr<DeviceFilter> accept_all() { return std::make_shared<DefaultDeviceFilter>(std::vector<device_id_t>{}); }

// Sets only the vendor and the usage pairs of a single rule; a vendor of 0 matches any vendor.
std::shared_ptr<DeviceFilter> rule(std::uint16_t vid, std::vector<usage_t> usages) {
  device_id_t r;
  r.vendor_id = vid;
  r.usages = std::move(usages);
  return std::make_shared<DefaultDeviceFilter>(std::vector<device_id_t>{r});
}

class EnumeratorTest : public DciTest {
 protected:
  void SetUp() override {
    DciTest::SetUp();
    enumerator_ = std::dynamic_pointer_cast<PDeviceEnumerator>(create_device_enumerator(false));
    listener_ = std::make_shared<RecordingListener>();
    enumerator_->add_listener(listener_);
  }
  void TearDown() override {
    // Tracking ends first, so that no tracking thread is adding devices while they are released.
    // Tests that never started tracking or already stopped it come through here too, so stopping
    // has to be harmless in both cases.
    enumerator_->stop_device_tracking();
    enumerator_->release_devices();
    enumerator_.reset();
    DciTest::TearDown();
  }
  // Gives the full path below the simulator's root as wide text, the form in which
  // remove_any_device looks up a node.
  std::wstring node_path(const std::string& node) {
    return *platform::text::utf8_to_wide((sim_.root() / "dev" / node).string());
  }
  // Hides the member of the same name in DciTest. Tests here use this enumerator, while code in
  // the base class still sees its own.
  std::shared_ptr<PDeviceEnumerator> enumerator_;
  std::shared_ptr<RecordingListener> listener_;
};

TEST_F(EnumeratorTest, GroupsInterfacesAndChoosesTheDeviceClass) {
  sim_.command("device 1-1 1a2b 0101 0100 HS1 Head Set");
  const std::string hs_a = sim_.command("headset 1-1 ffff 2 2 3");
  const std::string hs_b = sim_.command("headset 1-1 ff58 2 2 3");
  sim_.command("device 1-2 1a2b 0500 0100 BL1 Busy Light");
  sim_.command("busylight 1-2");
  sim_.command("device 1-3 2222 0001 0100 X9 Other Maker");
  sim_.command("headset 1-3 ffff 2 2 3");

  // The returned list belongs to the enumerator. After the removals below, the same reference
  // shows one entry without another enumeration.
  const device_list_t& list = enumerator_->enumerate_devices(accept_all());
  ASSERT_EQ(list.size(), 2u);
  // Both devices share the vendor 1a2b, so the product decides between the generic class and
  // AblDevice. The device of vendor 2222 passes the filter but is still left out.
  EXPECT_NE(dynamic_cast<PUnknownUsbDevice*>(list[0].get()), nullptr);
  EXPECT_EQ(list[0]->product_name(), L"Head Set");
  EXPECT_EQ(list[0]->unique_id(), L"usb\\Head_Set#HS1");
  EXPECT_NE(dynamic_cast<AblDevice*>(list[1].get()), nullptr);
  EXPECT_EQ(listener_->events(), (std::vector<std::string>{"added Head Set", "added Busy Light"}));
  // The headset has two nodes. The first creates the device with one added event; the second finds
  // it by identity and contributes only its usage ff58:0001, without an event.
  EXPECT_EQ(sink_.count("Enum: device 1a2b:0101:0100 'Head Set' already detected, just add UP/Us"), 1);
  EXPECT_EQ(sink_.count("Enum: - adding UP/U ff58:0001"), 1);
  EXPECT_EQ(sink_.count("Enum: adding new device 1a2b:0101:0100 'Head Set' ('HS1')"), 1);
  EXPECT_EQ(sink_.count("DCI generic handler is used for CallControl"), 1);
  EXPECT_EQ(sink_.count("device vendor is not supported by DCI, device will be ignored"), 1);

  // Both collections belong to the device: removing one leaves it, the last removes it.
  enumerator_->remove_any_device(accept_all(), node_path(hs_b), 1);
  EXPECT_EQ(listener_->events().size(), 2u);
  // No device owns this path, so the call changes nothing and tells nobody.
  enumerator_->remove_any_device(accept_all(), node_path("hidraw99"), 1);
  EXPECT_EQ(listener_->events().size(), 2u);
  enumerator_->remove_any_device(accept_all(), node_path(hs_a), 1);
  EXPECT_EQ(listener_->events().back(), "removed Head Set");
  ASSERT_EQ(list.size(), 1u);
  // The list has dropped the device, but the listener still holds it. Its state error is 1003, so
  // other holders can notice the removal too.
  EXPECT_EQ(listener_->last_device()->state_error(), 1003);  // marked removed
}

TEST_F(EnumeratorTest, FilterRejectsACollectionOfAKnownDevice) {
  sim_.command("device 2-1 1a2b 0101 0100 HS2 Head Set");
  sim_.command("headset 2-1 ffff 2 2 3");
  sim_.command("headset 2-1 ff58 2 2 3");
  sim_.command("device 2-2 1a2b 0500 0100 BL2 Busy Light");
  sim_.command("busylight 2-2");
  // The filter judges each collection on its own. Only ffff:0001 passes, so the headset enters the
  // list with one collection and neither its ff58 collection nor the busylight gets in.
  const auto& list = enumerator_->enumerate_devices(rule(0x1A2B, {{0xFFFF, 1}}));
  ASSERT_EQ(list.size(), 1u);
  // The rejected collection is dropped before the grouping step, otherwise its device would be
  // logged as already detected.
  EXPECT_EQ(sink_.count("already detected"), 0);
  EXPECT_EQ(sink_.count("device vendor is not supported"), 0);
  EXPECT_THROW(enumerator_->enumerate_devices(nullptr), std::invalid_argument);
}

TEST_F(EnumeratorTest, ListenersInOrderDuplicatesAndPayloadMismatch) {
  std::vector<std::string> order;
  auto a = std::make_shared<RecordingListener>("a:");
  auto b = std::make_shared<RecordingListener>("b:");
  enumerator_->remove_all_listeners();
  // Listener a is registered twice on purpose: duplicates are kept, and each event reaches it once
  // per registration, in the order of registration.
  for (auto& l : {a, b, a}) {
    l->order_ = &order;
    enumerator_->add_listener(l);
  }
  sim_.command("device 3-1 1a2b 0101 0100 HS3 Head Set");
  sim_.command("headset 3-1 ffff 2 2 3");
  const auto& list = enumerator_->enumerate_devices(accept_all());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"a:", "b:", "a:"}));
  const std::shared_ptr<Device> d = list[0];
  // The event kind picks the callback and also fixes which payload type has to be in the variant.
  // State 7 therefore arrives as device_state_changed with 7.
  enumerator_->send_event(event_t{event_t::kStateChanged, event_t::state_v{7}}, d);
  enumerator_->send_event(event_t{event_t::kFirmwareActivationText, event_t::int_text_v{3, L"fw"}}, d);
  enumerator_->send_event(event_t{event_t::kSettingsChanged, settings_t{{L"k", L"v"}}}, d);
  EXPECT_EQ(b->events(), (std::vector<std::string>{"b:added Head Set", "b:state 7", "b:firmware 3 fw", "b:settings 1"}));
  // One line per registration: a, b and a again.
  EXPECT_EQ(sink_.count("CDeviceEnumerator::send_event: Sending device_state_changed('Head Set', 7) to listener"), 3);
  order.clear();
  try {
    // A status event carrying a state payload is a mismatch. The payload is fetched before the
    // first listener is called, so the exception with code 1000 leaves no listener informed while
    // others are not.
    enumerator_->send_event(event_t{event_t::kStatusChanged, event_t::state_v{1}}, d);
    ADD_FAILURE() << "no exception";
  } catch (const dci_exception& e) {
    EXPECT_EQ(e.code(), 1000);
    EXPECT_STREQ(e.what(), "Invalid variant type specificed in ulkora::dci::variant::get");
  }
  EXPECT_TRUE(order.empty());  // nobody was called
  // One call takes out both registrations of a, which is why only b answers the next event.
  enumerator_->remove_listener(a);
  enumerator_->send_event(event_t{event_t::kConnectionsChanged, {}}, d);
  EXPECT_EQ(order, (std::vector<std::string>{"b:"}));
  // The enumerator still holds b after the test body, while order is gone by then.
  for (auto& l : {a, b}) l->order_ = nullptr;
}

// Tracking through device events, and through the notification window when
// the simulator sends no events.
class TrackingTest : public EnumeratorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TrackingTest, TracksArrivalLateInterfaceAndRemoval) {
  const bool events = GetParam();
  if (!events) sim_.command("uevents off");
  // The notification window can watch only folders that exist. Without this one the audio class
  // would not be tracked when events are off.
  fs::create_directories(sim_.root() / "dev/snd");
  sim_.command("device 4-1 1a2b 0500 0100 BL4 Busy Light");
  sim_.command("busylight 4-1");
  enumerator_->start_device_tracking(accept_all());
  // A second start while tracking runs is refused and leaves the running one as it is.
  EXPECT_THROW(enumerator_->start_device_tracking(accept_all()), std::logic_error);
  // Started, then the busylight of the first pass.
  ASSERT_TRUE(testkit::wait_until([&] { return listener_->count() >= 2; }));
  sim_.command("device 4-2 1a2b 0101 0100 HS4 Head Set");
  sim_.command("headset 4-2 ffff 2 2 3");
  // The headset has to be known before its further interfaces arrive, otherwise they could be
  // grouped in the first look and the two joining lines would be missing.
  ASSERT_TRUE(testkit::wait_until([&] { return listener_->count() >= 3; }));
  sim_.command("headset 4-2 ff58 2 2 3");  // a late interface joins the headset
  sim_.command("audio 4-2");                 // and so does its audio interface
  (void)testkit::wait_until([&] { return sink_.count("'Head Set' already detected") >= 2; }, std::chrono::seconds(30));
  sim_.command("unplug 4-2");
  // Unplugging takes away three interfaces but must give a single removed event, the fourth in the
  // list.
  ASSERT_TRUE(testkit::wait_until([&] { return listener_->count() >= 4; }));
  // Stopping adds the last event, so the full comparison follows it.
  enumerator_->stop_device_tracking();
  EXPECT_EQ(listener_->events(), (std::vector<std::string>{"started", "added Busy Light", "added Head Set",
                                                           "removed Head Set", "stopped"}));
  // Two joins: the ff58 collection and the audio interface, which carries the usage ffad:ffad.
  EXPECT_EQ(sink_.count("'Head Set' already detected, just add UP/Us"), 2);
  EXPECT_EQ(sink_.count("Enum: - adding UP/U ffad:ffad"), 1);
  EXPECT_EQ(sink_.count("Enum: starting PnP job handler"), 1);
  EXPECT_EQ(sink_.count("Enum: PnP tracking thread terminated"), 1);
  EXPECT_EQ(sink_.count("Enum: PnP notification callback registered for device kind: 1"), events ? 1 : 0);
  // Two with device events, one for the HID class and one for the audio class. In window mode
  // these callbacks are not used at all, hence 0.
  EXPECT_EQ(sink_.count("Enum: PnP notification callback unregistered"), events ? 2 : 0);
}

// The name function gives the two runs readable suffixes in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(BothTrackers, TrackingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "DeviceEvents" : "NotificationWindow"; });

TEST_F(EnumeratorTest, UnwatchableClassesStillEnumerateOnce) {
  // No device events, and the simulator made no node folder yet: neither
  // class can be watched, and tracking goes on with the first pass only.
  sim_.command("uevents off");
  // A device without a headset or busylight has no interface to report, so the first pass adds
  // nothing.
  sim_.command("device 5-1 1a2b 0101 0100 HS5 Head Set");
  enumerator_->start_device_tracking(accept_all());
  ASSERT_TRUE(testkit::wait_until([&] { return listener_->count() >= 1; }));
  (void)testkit::wait_until([&] { return sink_.count("Enum: starting PnP job handler") != 0; },
                            std::chrono::seconds(30));
  enumerator_->stop_device_tracking();
  EXPECT_EQ(listener_->events(), (std::vector<std::string>{"started", "stopped"}));
  // One line for each of the two interface classes, HID and audio. Neither failure stops the
  // tracking start.
  EXPECT_EQ(sink_.count("Unable to register for device notification"), 2);
  // Tracking has ended by now, so the refusal comes from the missing filter and not from a tracker
  // still running.
  EXPECT_THROW(enumerator_->start_device_tracking(nullptr), std::invalid_argument);
}

class DeviceTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/dcitrackXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("PARLUNE_HID_ROOT", root_.c_str(), 1);
    // Only dev is made and not dev/snd, so the audio class has no folder to watch in these tests.
    fs::create_directories(root_ / "dev");
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_HID_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    fs::remove_all(root_, ec);
  }
  // Jobs until `count` arrived, as (arrival, kind, path).
  std::vector<std::string> take(job_queue_t& queue, std::size_t count) {
    std::vector<std::string> seen;
    // Without this, run would wait for jobs and nothing would ever close the queue.
    if (count == 0) return seen;
    queue.run([&](const job_t& j) {
      const auto& e = dynamic_cast<const enum_job_t&>(j);
      seen.push_back(std::string(e.arrival ? "+" : "-") + std::to_string(e.kind) + " " +
                     platform::text::wide_to_utf8_replacing(e.path));
      // Closing from inside the handler is what makes run return after the last wanted job.
      // Anything still queued is dropped, so a test can take from a queue once. With fewer jobs
      // than asked for, the call keeps waiting.
      if (seen.size() == count) queue.close();
    });
    return seen;
  }
  fs::path root_;
};

TEST_F(DeviceTrackerTest, NodeChangesReachTheQueueThroughTheWindow) {
  // Declared before the tracker, which keeps a pointer to it and so has to go first.
  job_queue_t queue;
  auto tracker = std::make_unique<Windows7DeviceTracker>(&queue, register_device_notification,
                                                         unregister_device_notification);
  // The window exists from construction on, before start registers anything for it.
  ASSERT_NE(tracker->window(), 0u);
  tracker->start(interface_classes());  // the audio folder is missing: only HID is watched
  std::ofstream(root_ / "dev/hidraw7") << "";
  // Lies in the watched folder but is no hidraw node. A job for it would come between the two
  // expected ones and break the comparison.
  std::ofstream(root_ / "dev/tty0") << "";
  fs::remove(root_ / "dev/hidraw7");
  const std::string path = (root_ / "dev/hidraw7").string();
  EXPECT_EQ(take(queue, 2), (std::vector<std::string>{"+1 " + path, "-1 " + path}));
  tracker.reset();
}

TEST_F(DeviceTrackerTest, WindowMessagesTable) {
  job_queue_t queue;
  int registered = 0, unregistered = 0;
  // Answers 1 and then 2. The answers must not be 0, as the tracker needs real handles to give
  // back later.
  auto fake_register = [&](std::uintptr_t, const device_broadcast_t&) -> std::uintptr_t { return ++registered; };
  auto fake_unregister = [&](std::uintptr_t) {
    ++unregistered;
    return true;
  };
  Windows7DeviceTracker a(&queue, fake_register, fake_unregister);
  Windows7DeviceTracker b(&queue, fake_register, fake_unregister);
  // Two trackers live at once in one process, so each needs a window class name of its own.
  EXPECT_NE(a.class_name(), b.class_name());
  const std::wstring other_guid = L"{F18A0E88-C30C-11D0-8815-00A0C906BED8}";
  namespace win = platform::window;
  struct Case {
    std::uint32_t message;
    std::uintptr_t event;
    device_broadcast_t broadcast;
  };
  auto send = [&](const Case& c) {
    // The window procedure gets the address of the broadcast, which only has to live until
    // send_message returns with the answer.
    return win::send_message(a.window(), c.message, c.event, reinterpret_cast<win::LParam>(&c.broadcast));
  };
  EXPECT_EQ(send({win::WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {32, 5, kHidClassGuid, L"early"}}), 1);  // no table: kind 0
  a.start(interface_classes());
  // One registration per interface class. Tracker b never starts and so adds none.
  EXPECT_EQ(registered, 2);
  const std::vector<Case> table = {
      {win::WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {32, 5, kHidClassGuid, L"a"}},
      {win::WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, {32, 5, kHidClassGuid, L"q"}},  // pushes nothing
      {win::WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {32, 3, kHidClassGuid, L"t"}},  // another device type: nothing
      {win::WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {32, 5, other_guid, L"g"}},     // a class not in the table: nothing
      {win::WM_USER, DBT_DEVICEARRIVAL, {32, 5, kAudioClassGuid, L"u"}},
      {win::WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, {32, 5, kHidClassGuid, L"a"}},
  };
  // The answer is 1 for each message, whether it leads to a job or not.
  for (const auto& c : table) EXPECT_EQ(send(c), 1) << platform::text::wide_to_utf8_replacing(c.broadcast.name);
  // Of the six messages three become jobs, in sending order. The first is "a" and not "early",
  // which shows that the message sent before start left nothing in the queue. Kind 1 is HID and
  // kind 4 is audio.
  EXPECT_EQ(take(queue, 3), (std::vector<std::string>{"+1 a", "+4 u", "-1 a"}));
  a.stop();
  a.stop();
  // Two handles, each given back once; the second stop finds nothing left to do.
  EXPECT_EQ(unregistered, 2);
}

TEST_F(DeviceTrackerTest, CallbackTableAndRegistrationThatStopsAtTheFirstFailure) {
  job_queue_t queue;
  CaptureSink sink;
  InstallDciLogger(&sink, true);
  std::vector<std::wstring> registered;
  int unregistered = 0;
  auto fake_register = [&](const std::wstring& guid, void*, cm_callback_t, std::uintptr_t& h) {
    registered.push_back(guid);
    // Handles count up from 1, as the size is read after the push.
    h = registered.size();
    return 0;
  };
  // The comma counts the call and then returns 0, which the tracker reads as success.
  auto fake_unregister = [&](std::uintptr_t) { return ++unregistered, 0; };
  {
    // The inner scope destroys the tracker before the counts are checked, so they also show that
    // its destructor does not unregister a second time.
    DeviceTracker t(&queue, fake_register, fake_unregister);
    t.start(interface_classes());
    const std::wstring other = L"{F18A0E88-C30C-11D0-8815-00A0C906BED8}";
    struct Case {
      std::uint32_t action;
      cm_notify_event_t event;
    };
    const std::vector<Case> cases = {
        {CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, {0, kHidClassGuid, L"a"}},
        {CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, {2, kHidClassGuid, L"handle"}},  // another filter type: nothing
        {CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, {0, other, L"g"}},                // kind 0: nothing
        {7, {0, kHidClassGuid, L"x"}},                                             // another action: nothing
        {CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, {0, kAudioClassGuid, L"s"}},
        {CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, {0, kHidClassGuid, L"a"}},
    };
    // The callback is static and finds its tracker through the context pointer. It answers 0 for
    // ignored notifications as well.
    for (const auto& c : cases) EXPECT_EQ(DeviceTracker::callback(1, &t, c.action, c.event), 0u);
    EXPECT_EQ(take(queue, 3), (std::vector<std::string>{"+1 a", "-4 s", "-1 a"}));
    t.stop();
    t.stop();
  }
  EXPECT_EQ(registered, (std::vector<std::wstring>{kHidClassGuid, kAudioClassGuid}));
  EXPECT_EQ(unregistered, 2);
  EXPECT_EQ(sink.count("Enum: PnP notification callback unregistered"), 2);

  registered.clear();
  auto failing = [&](const std::wstring& guid, void*, cm_callback_t, std::uintptr_t&) {
    registered.push_back(guid);
    // A result other than 0 means failure. It ends the registration loop, so the list of tried
    // classes stops at one.
    return 19;
  };
  {
    DeviceTracker t(&queue, failing, fake_unregister);
    t.start(interface_classes());
    t.stop();
  }
  EXPECT_EQ(registered.size(), 1u);  // the audio class is not tried
  EXPECT_EQ(sink.count("Enum: could not register PnP notifications"), 1);
  // Still the two from the first tracker: nothing was registered here, so stop has nothing to give
  // back.
  EXPECT_EQ(unregistered, 2);
  RemoveDciLogger();
}

// Discovery on sysfs trees that the test writes itself.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dcitreeXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("PARLUNE_HID_ROOT", root_.c_str(), 1);
    InstallDciLogger(&sink_, true);
    // Created after the root variable and the logger are in place, so that discovery looks at the
    // test's tree and its lines reach sink_.
    enumerator_ = std::dynamic_pointer_cast<PDeviceEnumerator>(create_device_enumerator(false));
    listener_ = std::make_shared<RecordingListener>();
    enumerator_->add_listener(listener_);
  }
  void TearDown() override {
    enumerator_->release_devices();
    enumerator_.reset();
    // The sockets stay open until the devices that may be connected to them are gone.
    for (int fd : listeners_) ::close(fd);
    RemoveDciLogger();
    ::unsetenv("PARLUNE_HID_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void put(const fs::path& p, const std::string& text) {
    // Parent folders are made as needed, so a test can name a deep path without preparing it.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path usb(const std::string& name, const std::string& vid, const std::string& pid, const std::string& serial) {
    // Mirrors how sysfs shows a USB device: one folder with an attribute file per value, each
    // ending in a newline.
    const fs::path d = root_ / "sys/devices/pci0/usb1" / name;
    put(d / "idVendor", vid + "\n");
    put(d / "idProduct", pid + "\n");
    put(d / "bcdDevice", "0100\n");
    put(d / "manufacturer", "Maker\n");
    put(d / "product", "Tree Set\n");
    put(d / "serial", serial + "\n");
    return d;
  }
  fs::path iface(const fs::path& usb_dir, int n) {
    // Interface 3 of device 1-4 becomes the folder 1-4/1-4:1.3 with the number "03". The fixed
    // leading zero fits numbers from 0 to 9.
    const fs::path d = usb_dir / (usb_dir.filename().string() + ":1." + std::to_string(n));
    put(d / "bInterfaceNumber", "0" + std::to_string(n) + "\n");
    return d;
  }
  // A HID device folder below `parent` with hidraw node `node`.
  void hid(const fs::path& parent, const std::string& vid, const std::string& pid, const std::string& node,
           const std::vector<std::uint8_t>& descriptor, bool make_node = true) {
    // substr(6) cuts off "hidraw", so node hidraw4 of 1A2B:0104 gives the folder name
    // 0003:1A2B:0104.4. Node names must start with that word.
    const fs::path h = parent / ("0003:" + vid + ":" + pid + "." + node.substr(6));
    put(h / "uevent", "HID_ID=0003:0000" + vid + ":0000" + pid + "\nHID_NAME=tree\n");
    put(h / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
    fs::create_directories(h / "hidraw" / node);
    // The link is relative to its own folder: two levels up from hidraw/<node> is the HID folder
    // again. Discovery can follow it from the class entry and climb to the USB device.
    fs::create_directory_symlink("../..", h / "hidraw" / node / "device");
    fs::create_directories(root_ / "sys/class/hidraw");
    fs::create_directory_symlink(h / "hidraw" / node, root_ / "sys/class/hidraw" / node);
    // Without the node the device is still listed in sysfs but cannot be opened.
    if (make_node) listen_at(root_ / "dev" / node);
  }
  // A node that accepts connections, as the simulator's do.
  void listen_at(const fs::path& p) {
    fs::create_directories(p.parent_path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A socket address has a small fixed space for its path. The strict comparison leaves room for
    // the ending zero that strcpy writes.
    ASSERT_LT(p.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, p.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nobody accepts the connections. The backlog lets a connect succeed anyway, which is all that
    // opening a node needs here.
    ASSERT_EQ(::listen(fd, 8), 0);
    listeners_.push_back(fd);
  }
  void sound(const fs::path& parent, const std::string& card) {
    const fs::path c = parent / "sound" / card;
    fs::create_directories(c);
    // Leads from the card folder two levels up to the USB interface, as the link for HID nodes
    // does.
    fs::create_directory_symlink("../..", c / "device");
    fs::create_directories(root_ / "sys/class/sound");
    fs::create_directory_symlink(c, root_ / "sys/class/sound" / card);
  }
  const std::vector<std::uint8_t> kHeadset{0x06, 0xFF, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x06, 0x13, 0xFF,
                                           0x09, 0x20, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0};
  fs::path root_;
  std::vector<int> listeners_;
  CaptureSink sink_;
  std::shared_ptr<PDeviceEnumerator> enumerator_;
  std::shared_ptr<RecordingListener> listener_;
};

TEST_F(DiscoveryTest, AudioJoinsItsUsbDeviceAndCarriesTheAudioUsage) {
  const fs::path dev = usb("1-4", "1a2b", "0101", "T1");
  // The HID node sits on interface 3 and the sound card on interface 0. What joins them is the USB
  // folder 1-4 above both. The vendor is written in lower case there and in upper case in the HID
  // name, which must not matter.
  hid(iface(dev, 3), "1A2B", "0101", "hidraw0", kHeadset);
  sound(iface(dev, 0), "card2");
  const auto& list = enumerator_->enumerate_devices(accept_all());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(sink_.count("KS Audio interface added"), 1);
  EXPECT_EQ(sink_.count("Enum: - adding UP/U ffad:ffad"), 1);
  EXPECT_EQ(sink_.count("already detected"), 1);
  EXPECT_EQ(listener_->events(), std::vector<std::string>{"added Tree Set"});
  // Removing the HID node leaves the audio interface, so the device stays.
  enumerator_->remove_any_device(accept_all(), *platform::text::utf8_to_wide((root_ / "dev/hidraw0").string()), 1);
  EXPECT_EQ(list.size(), 1u);
  // The card has no hidraw path, so it is removed under the path made from its card name, with
  // kind 4 for audio. As the last interface it takes the device with it.
  enumerator_->remove_any_device(accept_all(), PDeviceEnumerator::sound_card_path("card2"), 4);
  EXPECT_EQ(list.size(), 0u);

  // A rule on another usage page rejects the audio interface on its own.
  enumerator_->release_devices();
  auto other = std::dynamic_pointer_cast<PDeviceEnumerator>(create_device_enumerator(false));
  // With the class entry gone only the sound card is found, so the rules below judge the audio
  // usage alone.
  fs::remove(root_ / "sys/class/hidraw/hidraw0");
  EXPECT_TRUE(other->enumerate_devices(rule(0, {{0xFF00, 0}})).empty());
  // Usage half 0 in the rule leaves the usage open, so page 0xFFAD is enough to match ffad:ffad.
  EXPECT_EQ(other->enumerate_devices(rule(0, {{0xFFAD, 0}})).size(), 1u);
  other->release_devices();
}

TEST_F(DiscoveryTest, BadTreesAreSkippedWithTheirLines) {
  // Below a node that is no USB device.
  hid(root_ / "sys/devices/virtual/misc", "1A2B", "0101", "hidraw1", kHeadset);
  // A USB device folder without its ids is not a USB device either.
  const fs::path bare = root_ / "sys/devices/pci0/usb1/1-5";
  fs::create_directories(bare);
  // iface adds only the interface number, so the folder above still lacks idVendor and idProduct.
  hid(iface(bare, 0), "1A2B", "0102", "hidraw2", kHeadset);
  // A tree deeper than the walk goes.
  fs::path deep = root_ / "sys/devices/pci0/usb1/1-6";
  usb("1-6", "1a2b", "0103", "T6");
  // Forty nested folders, named .0010 to .0049, each with a report_descriptor so that it looks
  // like a HID device. The USB device at the top exists, but the climb gives up before reaching
  // it.
  for (int i = 0; i < 40; ++i) {
    deep /= "0003:1A2B:0103.00" + std::to_string(10 + i);
    put(deep / "report_descriptor", "");
  }
  hid(deep, "1A2B", "0103", "hidraw3", kHeadset);
  // A descriptor the parser refuses.
  const fs::path dev7 = usb("1-7", "1a2b", "0104", "T7");
  hid(iface(dev7, 0), "1A2B", "0104", "hidraw4", {0x06, 0xFF});
  // Nodes that cannot be opened: the maker's path logs, another vendor's is silent.
  const fs::path dev8 = usb("1-8", "1a2b", "0105", "T8");
  hid(iface(dev8, 0), "1A2B", "0105", "hidraw5", kHeadset, false);
  const fs::path dev9 = usb("1-9", "3333", "0105", "T9");
  hid(iface(dev9, 0), "3333", "0105", "hidraw6", kHeadset, false);
  // A class entry whose device link loops.
  fs::create_directories(root_ / "sys/devices/loop/hidraw/hidraw7");
  // The link points to its own name, so resolving it can never end and the system reports an error
  // instead.
  fs::create_directory_symlink("device", root_ / "sys/devices/loop/hidraw/hidraw7/device");
  fs::create_directory_symlink(root_ / "sys/devices/loop/hidraw/hidraw7", root_ / "sys/class/hidraw/hidraw7");
  listen_at(root_ / "dev/hidraw7");
  // A class entry leading outside the root.
  fs::create_directory_symlink("/sys/devices", root_ / "sys/class/hidraw/hidraw8");
  // This node and hidraw7 accept connections, so it is their class entries and not a failed open
  // that gets them ignored.
  listen_at(root_ / "dev/hidraw8");

  // None of the nine bad entries may stop the pass or produce a device.
  EXPECT_TRUE(enumerator_->enumerate_devices(accept_all()).empty());
  EXPECT_TRUE(listener_->events().empty());
  EXPECT_EQ(sink_.count("ignore device"), 5);  // hidraw1, 2, 3, 7 and 8
  EXPECT_EQ(sink_.count("parent device is not of class HIDClass, USB, or MEDIA"), 2);
  EXPECT_EQ(sink_.count("Enum: failed to get device parent"), 1);
  EXPECT_EQ(sink_.count("Enum: HidP_GetCaps failed"), 1);
  EXPECT_EQ(sink_.count("refused:"), 1);
  // Only the node of the supported vendor is worth a line; hidraw6 of vendor 3333 leaves no trace.
  EXPECT_EQ(sink_.count("Enum: could not open device path"), 1);
  EXPECT_EQ(sink_.count("hidraw6' ["), 0);
}

TEST_F(DiscoveryTest, UnlistableClassFolderThrowsSystemError) {
  // A plain file stands where the folder should be, so listing it fails. That is reported as an
  // exception, unlike an empty folder, which would look like no devices.
  put(root_ / "sys/class/hidraw", "not a folder");
  EXPECT_THROW(enumerator_->enumerate_devices(accept_all()), std::system_error);
  EXPECT_EQ(sink_.count("Enum: could not get device interface list size"), 1);
}

}  // namespace
}  // namespace ulkora::dci
