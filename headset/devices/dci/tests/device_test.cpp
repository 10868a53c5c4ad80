#include <atomic>
#include <memory>
#include <mutex>
#include "common/task_runner/reaper.h"
#include "headset/devices/dci/tests/support.h"
#include "headset/devices/dci/thread.h"
#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"

namespace ulkora::dci {
namespace {

using testing::CaptureSink;
using testing::DciTest;

TEST(DciLoggerTest, LevelsLimitsAndFirstSinkWins) {
  logger().info(L"nobody listens %d\n", 1);  // no effect, no failure
  CaptureSink first, second;
  InstallDciLogger(&first, false);
  InstallDciLogger(&second, true);
  logger().trace(L"t");
  logger().info(L"i");
  logger().error(L"e");
  logger().critical(L"c");
  logger().warning(L"w");
  logger().debug(L"%s", std::wstring(600, L'x').c_str());
  logger().info(L"caf\u00e9 %S", "ok");
  RemoveDciLogger();
  logger().info(L"after removal");
  const auto lines = first.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], (std::pair<int, std::string>{1, "[DCI] t"}));
  EXPECT_EQ(lines[1], (std::pair<int, std::string>{1, "[DCI] i"}));
  EXPECT_EQ(lines[2], (std::pair<int, std::string>{3, "[DCI] e"}));
  EXPECT_EQ(lines[3], (std::pair<int, std::string>{3, "[DCI] c"}));
  EXPECT_EQ(lines[4], (std::pair<int, std::string>{0, "[DCI] w"}));
  EXPECT_EQ(lines[5], (std::pair<int, std::string>{3, "[DCI] Message exceeds length limit"}));
  EXPECT_EQ(lines[6], (std::pair<int, std::string>{1, "[DCI] caf\xc3\xa9 ok"}));
  EXPECT_TRUE(second.lines().empty());
}

class WorkerTest : public DciTest {};

TEST_F(WorkerTest, ThreadLifecycleAndQueue) {
  thread_t worker(L"w");
  EXPECT_EQ(worker.start([] { throw dci_exception(1003, L"gone"); }), 0);
  EXPECT_EQ(worker.terminate(), 0);
  EXPECT_EQ(sink_.count("thread [w] terminated due to unhandled DCI exception: error 1003, message: gone"), 1);
  EXPECT_EQ(worker.terminate(), 0);  // task already returned
  EXPECT_EQ(worker.start([] {}), 0);  // idle again
  worker.terminate();

  // wait_for_terminate's time-out runs on the worker's clock.
  platform::testing::FakeClock clock;
  thread_t waiter(L"v", clock);
  std::atomic<int> answer{-1};
  std::thread timed([&] { answer = waiter.wait_for_terminate(100) ? 1 : 0; });
  ASSERT_TRUE(clock.await_blocked(1));
  clock.advance(std::chrono::milliseconds(99));  // just before its time-out: it waits on
  EXPECT_EQ(answer, -1);
  clock.advance(std::chrono::milliseconds(1));
  timed.join();
  EXPECT_EQ(answer, 0);
  // A request during the wait answers it at once, with no time passed.
  std::thread requested([&] { answer = waiter.wait_for_terminate(60000) ? 1 : 0; });
  ASSERT_TRUE(clock.await_blocked(1));
  waiter.request_terminate();
  requested.join();
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(waiter.wait_for_terminate(0));  // the flag stays set

  job_queue_t q;
  int handled = 0;
  q.push(std::make_unique<job_t>());
  q.push(std::make_unique<job_t>());
  q.close();
  q.run([&](const job_t&) { ++handled; });
  EXPECT_EQ(handled, 0);
  job_queue_t q2;
  std::atomic<int> handled2{0};
  std::thread runner([&] { q2.run([&](const job_t&) { ++handled2; }); });
  q2.push(std::make_unique<job_t>());
  // Closed only once the job was handled: a close that comes first drops it.
  EXPECT_TRUE(testkit::wait_until([&] { return handled2 != 0; }));
  q2.close();
  runner.join();
  EXPECT_EQ(handled2, 1);
}

TEST(WorkerLifetimeTest, DestroyedFromInsideItsOwnTaskEndsCleanly) {
  // The last owner lets go inside the task; the ending worker must not touch
  // the freed object (AddressSanitizer sees it if it does). No capture logger
  // is installed: the worker logs its last line after the test can know it
  // ended, so a logger the test removed would be read after it went.
  std::atomic<bool> done{false};
  auto owner = std::make_unique<thread_t>(L"self");
  thread_t* raw = owner.get();
  std::mutex m;
  std::unique_ptr<thread_t> held;
  {
    std::lock_guard<std::mutex> lock(m);
    held = std::move(owner);
  }
  ASSERT_EQ(raw->start([&] {
    std::unique_ptr<thread_t> last;
    {
      std::lock_guard<std::mutex> lock(m);
      last = std::move(held);
    }
    last.reset();
    done = true;
  }), 0);
  EXPECT_TRUE(testkit::wait_until([&] { return done.load(); }));
  // The worker's runner was handed to the reaper, which stops it once the
  // task has taken its last steps; only then may the test's objects go.
  parlune::tasks::wait_for_reaper();
}

class ThrowingDevice : public PUnknownUsbDevice {
 public:
  using PUnknownUsbDevice::PUnknownUsbDevice;
  void nested_enumeration() override { throw dci_exception(1111, L"recovering"); }
};

class DeviceTest : public DciTest {};

TEST_F(DeviceTest, IdentityReturnedDevicesAndRemoval) {
  sim_.command("device 5-1 1a2b 0400 0100 A1B2 Head Set 1");
  auto d = make_device<PUnknownUsbDevice>(sim_.command("headset 5-1 ffff 2 2 3"));
  EXPECT_EQ(d->unique_id(), L"usb\\Head_Set_1#A1B2");
  device_id_t other;
  other.vendor_id = 0x1A2B;
  other.product_id = 0x400;
  other.serial = L"A1B2C";
  EXPECT_FALSE(d->check_for_returned_device(other));
  EXPECT_EQ(sink_.count("waiting for 'A1B2', but detected 'A1B2C'"), 1);
  sim_.command("device 5-2 1a2b 0401 0100 - No Serial");
  auto n = make_device<PUnknownUsbDevice>(sim_.command("headset 5-2 ffff 2 2 3"));
  other.product_id = 0x401;
  EXPECT_TRUE(n->check_for_returned_device(other));
  other.product_id = 0x402;
  EXPECT_FALSE(n->check_for_returned_device(other));
  EXPECT_EQ(d->state_error(), 0);
  d->set_removed();
  EXPECT_EQ(d->state_error(), 1003);
  sink_.clear();
  n.reset();  // never-started nested enumeration: returns at once
  EXPECT_GE(sink_.count("Enumeration thread not started, simply returning"), 1);
}

TEST_F(DeviceTest, LateInterfaceFoundOnALaterAttempt) {
  sim_.command("device 6-1 1a2b 0500 0100 B1 Busy Light");
  auto d = make_device<AblDevice>(sim_.command("headset 6-1 ffff 2 2 3"));
  std::thread late([&] {
    // Added once the first look has missed it, so a later one finds it.
    EXPECT_TRUE(testkit::wait_until([&] { return sink_.count("I/O interface is not yet there, waiting") != 0; }));
    const std::string node = sim_.command("busylight 6-1");
    auto [pid, id] = identify(node);
    std::lock_guard<std::mutex> lock(enumerator_->device_mutex());
    d->add_subdevice(pid, id);
  });
  auto io = d->create_io_interface();
  late.join();
  EXPECT_NE(io, nullptr);
  EXPECT_EQ(sink_.count("I/O interface is not yet there, waiting"), 1);
}

TEST_F(DeviceTest, NestedEnumerationRunsAndEnds) {
  sim_.command("device 7-1 1a2b 0400 0100 N1 Nested");
  auto d = make_device<ThrowingDevice>(sim_.command("headset 7-1 ffff 2 2 3"));
  d->start_nested_enumeration();
  // The run may end before or while terminate waits: both are fine.
  d->terminate_nested_enumeration();
  EXPECT_EQ(sink_.count("device [Nested] is in recovery, stop nested enumeration: recovering"), 1);
  d->terminate_nested_enumeration();
  EXPECT_GE(sink_.count("already terminated"), 1);
}

}  // namespace
}  // namespace ulkora::dci
