// The input worker: events reach the listener on the executor in read order,
// the thread ends on removal, and Stop never hangs or spins.
#include "headset/plugin/CallControlPluginLibrary/input_event_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/device_io.h"
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"
#include "headset/plugin/tests/device_fakes.h"
#include "platform/testing/fake_clock.h"
#include "testkit/proc/proc.h"
#include "testkit/wait/wait.h"

namespace {

using ccpluginlibrary::CInputEventWorker;
using ccpluginlibrary::CTaskExecutor;
using ccpluginlibrary::IInputEventListener;
using ccpluginlibrary::InputWorkerTiming;
using ulkora::dci::CallControl;
using plugin_test::kHang;

using plugin_test::SafeLogger;

// A scripted channel. A read takes the next scripted answer, or waits for one
// up to its time-out (4001; 0 waits without limit). A cancel ends only a read
// that is waiting at that moment, as the device's cancel does: one that comes
// between reads is lost.
class ScriptedCallControl : public CallControl {
 public:
  struct Answer {
    int rc;
    std::uint8_t byte;
    bool throws = false;
  };
  void Push(Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(a);
    cv_.notify_all();
  }
  // Every read answers `rc` from now on.
  void Always(int rc) {
    std::lock_guard<std::mutex> lock(mutex_);
    always_ = rc;
    cv_.notify_all();
  }
  std::thread::id Reader() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reader_;
  }
  // The kernel's id of the thread that read last.
  pid_t ReaderTid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reader_tid_;
  }
  std::int64_t LastTimeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_timeout_;
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  bool WaitReads(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kHang, [&] { return reads_ >= n; });
  }

  int write_state(std::uint8_t&, std::int64_t&) override { return 0; }
  int read_state(std::uint8_t& state, std::int64_t& timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_;
    reader_ = std::this_thread::get_id();
    reader_tid_ = testkit::current_thread_id();
    last_timeout_ = timeout;
    cv_.notify_all();
    if (always_ != 0) return always_;
    const std::uint64_t generation = cancels_;
    const auto ready = [&] { return !answers_.empty() || cancels_ != generation; };
    if (timeout == 0) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout), ready)) {
      return ulkora::dci::kTimeout;
    }
    if (cancels_ != generation) return ulkora::dci::kAborted;
    const Answer a = answers_.front();
    answers_.pop_front();
    if (a.throws) throw ulkora::dci::dci_exception(4005, L"read failed");
    state = a.byte;
    return a.rc;
  }
  int cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cancel_calls_;
    if (lose_ > 0) {
      --lose_;
      return 0;
    }
    ++cancels_;
    cv_.notify_all();
    return 0;
  }
  // The next `n` cancels pass unnoticed, as ones that come between two reads.
  void LoseCancels(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    lose_ = n;
  }
  int CancelCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancel_calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  int always_ = 0;
  int reads_ = 0;
  std::uint64_t cancels_ = 0;
  int lose_ = 0;
  int cancel_calls_ = 0;
  std::thread::id reader_;
  pid_t reader_tid_ = 0;
  std::int64_t last_timeout_ = -1;
};

class RecordingInputListener : public IInputEventListener {
 public:
  void OnInputEvent(const std::string& id, CallControl::Input input, bool pressed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.emplace_back(id, input, pressed);
    threads.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  bool WaitEvents(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kHang, [&] { return events.size() >= n; });
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::tuple<std::string, CallControl::Input, bool>> events;
  std::vector<std::thread::id> threads;
};

void DrainWorkerExecutor(const std::shared_ptr<CTaskExecutor>& executor) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  executor->AddTask([&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, kHang, [&] { return done; }));
}

class InputEventWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    executor->DestroyInstance();
    executor.reset();
  }
  zoduzozud::HeadsetInfo Info() {
    zoduzozud::HeadsetInfo info;
    info.instanceId = "hs-1";
    return info;
  }
  // The plug-in's timing: reads without a limit.
  InputWorkerTiming Fast() { return InputWorkerTiming{}; }
  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
  SafeLogger logger;
  std::shared_ptr<ScriptedCallControl> channel = std::make_shared<ScriptedCallControl>();
  std::shared_ptr<RecordingInputListener> listener = std::make_shared<RecordingInputListener>();
};

TEST_F(InputEventWorkerTest, EventsReachTheListenerInReadOrderOnTheExecutor) {
  CInputEventWorker worker(Info(), channel, listener, &logger, Fast());
  for (std::uint8_t b : {0x00, 0x01, 0x09, 0x01, 0x00}) channel->Push({0, b});
  ASSERT_TRUE(listener->WaitEvents(3));
  worker.Stop();
  DrainWorkerExecutor(executor);
  using E = std::tuple<std::string, CallControl::Input, bool>;
  EXPECT_EQ(listener->events, (std::vector<E>{E{"hs-1", CallControl::HookSwitch, true},
                                              E{"hs-1", CallControl::Mute, false},
                                              E{"hs-1", CallControl::HookSwitch, false}}));
  EXPECT_EQ(logger.Count("[ReceiveInputReport] Input report decimal: 9 hex: 9"), 1);
  for (const auto& t : listener->threads) EXPECT_NE(t, channel->Reader());
}

TEST_F(InputEventWorkerTest, RemovalEndsTheThreadWithoutFurtherReads) {
  CInputEventWorker worker(Info(), channel, listener, &logger, Fast());
  channel->Push({ulkora::dci::kDeviceRemoved, 0});
  ASSERT_TRUE(channel->WaitReads(1));
  // The read thread closes by itself; Stop only joins it.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return logger.Count("[ReceiveInputReport]Device I/O Aborted or Removed. Closing read thread.") != 0; }));
  // Once the thread is gone, nobody can read any more.
  const pid_t reader = channel->ReaderTid();
  ASSERT_NE(reader, 0);
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::proc::thread_state(::getpid(), reader) == 0; }));
  EXPECT_EQ(channel->Reads(), 1);
  worker.Stop();
  EXPECT_EQ(logger.Count("[ReceiveInputReport]Device I/O Aborted or Removed. Closing read thread."), 1);
}

// The plug-in's own timing: reads wait without a limit, so an idle headset
// makes no further reads and writes no line, and Stop still ends the thread
// when its first cancels find no pending read.
TEST_F(InputEventWorkerTest, IdleReadsWaitWithoutLimitAndLogNothing) {
  CInputEventWorker worker(Info(), channel, listener, &logger);
  ASSERT_TRUE(channel->WaitReads(1));
  EXPECT_EQ(channel->LastTimeout(), 0);
  channel->Push({0, 0x01});
  ASSERT_TRUE(listener->WaitEvents(1));
  ASSERT_TRUE(channel->WaitReads(2));
  // One byte read, one read pending: nothing else was logged.
  EXPECT_EQ(channel->Reads(), 2);
  EXPECT_EQ(logger.CountPrefix("[ReceiveInputReport]"), 1);
  channel->LoseCancels(3);
  worker.Stop();
  EXPECT_EQ(channel->CancelCalls(), 4);
  EXPECT_EQ(logger.Count("[ReceiveInputReport]Device I/O Aborted or Removed. Closing read thread."), 1);
}

TEST_F(InputEventWorkerTest, StopRightAfterStartReturns) {
  for (int i = 0; i < 20; ++i) {
    CInputEventWorker worker(Info(), channel, listener, &logger, Fast());
    worker.Stop();
  }
}

TEST_F(InputEventWorkerTest, LastingErrorsPauseAndStopWakesThePause) {
  platform::testing::FakeClock clock;
  InputWorkerTiming timing = Fast();
  timing.errors_before_pause = 3;
  timing.error_pause = std::chrono::hours(1);
  timing.clock = &clock;
  channel->Always(ulkora::dci::kIoFailure);
  CInputEventWorker worker(Info(), channel, listener, &logger, timing);
  // The thread pauses on the clock after its third failed read, before a
  // fourth.
  ASSERT_TRUE(clock.await_blocked(1));
  EXPECT_EQ(channel->Reads(), 3);
  EXPECT_EQ(logger.Count("[ReceiveInputReport]failed (Dci error code 4005)"), 3);
  clock.advance(std::chrono::minutes(59));
  EXPECT_EQ(channel->Reads(), 3);
  // The pause over, the next read fails and pauses again.
  clock.advance(std::chrono::minutes(1));
  ASSERT_TRUE(channel->WaitReads(4));
  ASSERT_TRUE(clock.await_blocked(1));
  EXPECT_EQ(channel->Reads(), 4);
  worker.Stop();
}

TEST_F(InputEventWorkerTest, ExceptionIsLoggedAndReadingGoesOn) {
  CInputEventWorker worker(Info(), channel, listener, &logger, Fast());
  channel->Push({0, 0, true});
  channel->Push({0, 0x01});
  ASSERT_TRUE(listener->WaitEvents(1));
  worker.Stop();
  EXPECT_EQ(logger.Count("[ReceiveInputReport]Exception in input worker threadread failed"), 1);
}

TEST_F(InputEventWorkerTest, EventsForAListenerThatIsGoneAreDropped) {
  std::weak_ptr<RecordingInputListener> gone = listener;
  // The executor's worker is held up until the listener is gone, so the
  // events are queued for a target that no longer exists when they run.
  std::mutex hold;
  std::unique_lock<std::mutex> holding(hold);
  executor->AddTask([&] { std::lock_guard<std::mutex> wait(hold); });
  CInputEventWorker worker(Info(), channel, listener, &logger, Fast());
  channel->Push({0, 0x01});
  channel->Push({0, 0x00});
  ASSERT_TRUE(channel->WaitReads(3));
  worker.Stop();
  listener.reset();
  EXPECT_TRUE(gone.expired());
  holding.unlock();
  DrainWorkerExecutor(executor);
}

}  // namespace
