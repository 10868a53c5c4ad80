// The task executor and the executor wrapper of the softphone handler.
#include "headset/plugin/CallControlPluginLibrary/task_executor.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/softphone_event_handler_executor.h"
#include "headset/plugin/tests/fake_host.h"
#include "testkit/wait/wait.h"

namespace {

using ccpluginlibrary::CSoftphoneEventHandlerExecutor;
using ccpluginlibrary::CTaskExecutor;

// Waits, without a bound on speed, for the worker to run everything queued
// before this call.
void Drain(const std::shared_ptr<CTaskExecutor>& executor) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  executor->AddTask([&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
}

class TaskExecutorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (executor) executor->DestroyInstance();
    executor.reset();
  }
  std::shared_ptr<CTaskExecutor> executor = CTaskExecutor::GetInstance();
};

TEST_F(TaskExecutorTest, TasksFromTwoThreadsRunOneAtATimeInTheOrderAdded) {
  std::mutex m;
  std::vector<int> order, ran;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto poster = [&](int base) {
    for (int i = 0; i < 200; ++i) {
      std::lock_guard<std::mutex> lock(m);  // the order of adding is the order of this lock
      order.push_back(base + i);
      CTaskExecutor::PostTask([&, v = base + i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        std::lock_guard<std::mutex> lock2(m);
        ran.push_back(v);
        running.fetch_sub(1);
      });
    }
  };
  std::thread a(poster, 0), b(poster, 1000);
  a.join();
  b.join();
  Drain(executor);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ran, order);
  EXPECT_FALSE(overlapped);
}

TEST_F(TaskExecutorTest, ATasksOwnTaskRunsAfterEveryQueuedOneAndNeverOnThePoster) {
  std::vector<std::string> ran;
  std::mutex m;
  std::condition_variable cv;
  bool gate = false;
  const auto poster = std::this_thread::get_id();
  std::thread::id worker;
  bool sameThread = false;
  executor->AddTask([&] {
    worker = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return gate; });  // hold the worker until the others are queued
    ran.push_back("first");
    CTaskExecutor::PostTask([&] {
      sameThread = std::this_thread::get_id() == poster;
      ran.push_back("child");
    });
  });
  executor->AddTask([&] { ran.push_back("second"); });
  executor->AddTask([&] { ran.push_back("third"); });
  {
    std::lock_guard<std::mutex> lock(m);
    gate = true;
  }
  cv.notify_all();
  Drain(executor);
  Drain(executor);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third", "child"}));
  EXPECT_NE(worker, poster);
  EXPECT_FALSE(sameThread);
}

TEST_F(TaskExecutorTest, PostTaskWithoutAnInstanceDrops) {
  executor->DestroyInstance();
  bool ran = false;
  CTaskExecutor::PostTask([&] { ran = true; });
  Drain(executor);
  EXPECT_FALSE(ran);
  // A later GetInstance makes a new executor.
  auto fresh = CTaskExecutor::GetInstance();
  EXPECT_NE(fresh, executor);
  fresh->DestroyInstance();
}

TEST_F(TaskExecutorTest, QueuedTasksRunBeforeTheDestructorReturns) {
  executor->DestroyInstance();
  int count = 0;
  std::mutex m;
  std::condition_variable cv;
  bool gate = false;
  executor->AddTask([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return gate; });
  });
  for (int i = 0; i < 50; ++i) executor->AddTask([&] { ++count; });
  {
    std::lock_guard<std::mutex> lock(m);
    gate = true;
  }
  cv.notify_all();
  executor.reset();  // the last reference: joins after the queue ran
  EXPECT_EQ(count, 50);
}

TEST_F(TaskExecutorTest, TasksAddedWhileTheDestructorWaitsStillRunBeforeItReturns) {
  executor->DestroyInstance();
  CTaskExecutor* raw = executor.get();
  std::vector<int> ran;  // the worker's until the executor is gone
  std::function<void(int)> chain = [&](int n) {
    ran.push_back(n);
    if (n < 5) raw->AddTask([&chain, n] { chain(n + 1); });
  };
  const pid_t destroyer = testkit::current_thread_id();
  executor->AddTask([&] {
    // Once the destructor waits for the queue, this task starts a chain in
    // which each task adds the next.
    testkit::wait_until([&] { return testkit::blocked_in_syscall(destroyer, {SYS_futex}); });
    raw->AddTask([&chain] { chain(1); });
  });
  executor.reset();  // the last reference
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
}

// Hands what it recorded to `out` when it is destroyed.
class HandingHandler : public plugin_test::RecordingHandler {
 public:
  explicit HandingHandler(std::vector<std::string>& out) : out_(out) {}
  ~HandingHandler() override { out_ = Take(); }

 private:
  std::vector<std::string>& out_;
};

TEST_F(TaskExecutorTest, WrapperRunsOnTheWorkerKeepsTheHandlerAliveAndIsInertAfterReset) {
  std::vector<std::string> recorded;
  auto inner = std::make_shared<HandingHandler>(recorded);
  std::weak_ptr<HandingHandler> watch = inner;
  CSoftphoneEventHandlerExecutor wrapper(inner);
  // Hold the worker, queue events, then let the owner drop its handler.
  std::mutex m;
  std::condition_variable cv;
  bool gate = false;
  executor->AddTask([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return gate; });
  });
  wrapper.SendIncomingCall("7");
  wrapper.SendActiveDeviceChanged(true, "hs");
  wrapper.SendMuteStatus(true);
  wrapper.ResetSoftphoneHandler();
  wrapper.SendEndCall("7");
  wrapper.SendLoginEvent("n", "b", "v");
  inner.reset();  // only the queued tasks hold it now
  {
    std::lock_guard<std::mutex> lock(m);
    gate = true;
  }
  cv.notify_all();
  Drain(executor);
  EXPECT_TRUE(watch.expired());  // the last task let it go; the wrapper dropped it at the reset
  EXPECT_EQ(recorded, (std::vector<std::string>{"SendIncomingCall 7", "SendActiveDeviceChanged 1 hs",
                                                "SendMuteStatus 1", "ResetSoftphoneHandler"}));
}

}  // namespace
