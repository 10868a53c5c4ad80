/*
 * Checks the event queues: posted events wait in order until a consumer pops a batch and processes
 * it, while a sent event hands its result back to the sender. Events are made with new and then
 * given away; the tests never delete one, and a release counter shows when the queue or the
 * processing lets go of it. SendEvent depends on the thread the queue is bound to, so tests that
 * use it on a running queue bind it first. The reports about slow events and long queues are
 * driven by a fake clock and read from captured log records.
 */
#include "commkit/core/cm_event_queue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/clock.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::FnEvent;
using dvologger::testing::Capture;

TEST(EventQueueTest, NullAndStoppedPosts) {
  Capture capture;
  CCmEventQueueUsingMutex queue;
  EXPECT_EQ(queue.PostEvent(nullptr), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(queue.GetPendingEventsCount(), 0u);
  queue.Stop();
  std::atomic<int> released{0};
  // A refused event is still released by the queue, so the caller must not touch it after the
  // call, whatever the result. The same holds for SendEvent below.
  EXPECT_EQ(queue.PostEvent(new FnEvent(nullptr, &released)), CM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(queue.SendEvent(new FnEvent(nullptr, &released)), CM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(capture.contains("CCmEventQueueBase::PostEvent, has been stopped. this="));
  EXPECT_TRUE(capture.contains("CCmEventQueueBase::SendEvent, has been stopped. this="));
}

TEST(EventQueueTest, PopPendingEventsInBatches) {
  const struct {
    int pending;
    uint32_t max;
    size_t taken;
    // With 7 pending and a limit of 5, the pop takes 5 and reports 2 left. A limit above the
    // number pending takes what is there.
    uint32_t remain;
  } cases[] = {{7, 5, 5, 2}, {5, 5, 5, 0}, {3, 5, 3, 0}};
  for (const auto& c : cases) {
    // The queue releases the events left in it when it goes, so what they
    // touch is declared first.
    std::atomic<int> released{0};
    std::vector<int> order;
    CCmEventQueueUsingMutex queue;
    // The index is captured by value because the event runs after the loop has ended.
    for (int i = 0; i < c.pending; ++i) queue.PostEvent(new FnEvent([&order, i] {
      order.push_back(i);
      return CM_OK;
    }, &released));
    CCmEventQueueBase::EventsType events;
    // Starts at a value no case expects, so a pop that did not write it would show.
    uint32_t remain = 99;
    ASSERT_EQ(queue.PopPendingEvents(events, c.max, &remain), CM_OK);
    EXPECT_EQ(events.size(), c.taken);
    EXPECT_EQ(remain, c.remain);
    EXPECT_EQ(queue.GetPendingEventsCount(), c.remain);
    CCmEventQueueBase::ProcessEvents(events);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));  // posting order
  }
  CCmEventQueueUsingMutex empty;
  CCmEventQueueBase::EventsType events;
  // The remaining count is optional and may be null. An empty queue answers at once with
  // CM_ERROR_NOT_FOUND, as this pop does not wait.
  EXPECT_EQ(empty.PopPendingEvents(events, 5, nullptr), CM_ERROR_NOT_FOUND);
  ICmEvent* one = nullptr;
  EXPECT_EQ(empty.PopOnePendingEvent(one), CM_ERROR_NOT_FOUND);
}

TEST(EventQueueTest, DroppedEventsAreReleasedWithoutFiring) {
  CCmEventQueueUsingMutex queue;
  std::atomic<int> released{0};
  int fired = 0;
  for (int i = 0; i < 4; ++i) queue.PostEvent(new FnEvent([&] {
    ++fired;
    return CM_OK;
  }, &released));
  // Dropping releases the four events without running them, so fired stays 0 while released
  // reaches 4.
  queue.DestoryPendingEvents();
  EXPECT_EQ(queue.GetPendingEventsCount(), 0u);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(released, 4);
  {
    CCmEventQueueUsingConditionVariable dying;
    dying.PostEvent(new FnEvent(nullptr, &released));
  }
  EXPECT_EQ(released, 5);  // a destroyed queue releases what it still held
}

TEST(EventQueueTest, BusyWarningAtMostEveryThreeSeconds) {
  cmtest::FakeClock clock;
  Capture capture;
  CCmEventQueueUsingMutex queue;
  // The fake clock stands still during these posts, and even 150 pending events bring no warning.
  for (int i = 0; i < 150; ++i) queue.PostEvent(new FnEvent(nullptr));
  EXPECT_FALSE(capture.contains("m_dwSize="));
  clock.AdvanceMs(4000);
  queue.PostEvent(new FnEvent(nullptr));
  // The reported size includes the event just posted: 150 + 1 = 151. The next post comes only 1000
  // ms later, inside the quiet time, and logs nothing.
  EXPECT_TRUE(capture.contains("CCmEventQueueBase::PostEvent, m_dwSize=151 m_Tid="));
  capture.clear();
  clock.AdvanceMs(1000);
  queue.PostEvent(new FnEvent(nullptr));
  EXPECT_FALSE(capture.contains("m_dwSize="));
}

TEST(EventQueueTest, SlowEventIsReported) {
  cmtest::FakeClock clock;
  Capture capture;
  ICmEvent* slow = new FnEvent([&] {
    // The event moves the fake clock itself while it runs, so exactly 150 ms are measured without
    // sleeping.
    clock.AdvanceMs(150);
    return CM_OK;
  });
  CCmEventQueueBase::ProcessOneEvent(slow);
  EXPECT_TRUE(capture.contains("CCmEventQueueBase::ProcessOneEvent, report, sec=0 usec=150000 aEvent="));
  capture.clear();
  CCmEventQueueBase::ProcessOneEvent(new FnEvent(nullptr));
  EXPECT_EQ(capture.size(), 0u);
}

TEST(EventQueueTest, SlowEventInABatchIsReportedAlone) {
  // Each event of a batch is timed on its own: the slow one is reported
  // with its own time, its neighbours not at all.
  cmtest::FakeClock clock;
  Capture capture;
  auto advancing = [&](int ms) {
    return new FnEvent([&clock, ms] {
      clock.AdvanceMs(ms);
      return CM_OK;
    });
  };
  ICmEvent* slow = advancing(150);
  // The address is written down before the batch runs, because processing takes the event over.
  std::ostringstream slowName;
  slowName << "aEvent=" << static_cast<void*>(slow);
  // A time summed over the batch would read 60, 210 and 270 ms and report the wrong figures. Timed
  // alone, only the middle event is slow enough.
  CCmEventQueueBase::EventsType events{advancing(60), slow, advancing(60)};
  CCmEventQueueBase::ProcessEvents(events);
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_TRUE(capture.contains("CCmEventQueueBase::ProcessOneEvent, report, sec=0 usec=150000 " + slowName.str()));
}

TEST(EventQueueTest, PopOrWaitTimesOutOnAnEmptyQueue) {
  CCmEventQueueUsingConditionVariable queue;
  CCmEventQueueBase::EventsType events;
  // 10000 usec is 10 ms. Only a lower bound is checked, with 1 ms of slack, because a busy machine
  // may wake the thread late.
  CCmTimeValue tenMs(0, 10000);
  const auto start = platform::Clock::real().steady_now();
  EXPECT_EQ(queue.PopOrWaitPendingEvents(events, &tenMs, 5), CM_ERROR_NOT_FOUND);
  EXPECT_GE(platform::Clock::real().steady_now() - start, std::chrono::milliseconds(9));
  // A post from another thread wakes a waiter without limit, made once the
  // waiter is inside its wait.
  std::atomic<pid_t> waiter{0};
  std::thread poster([&] {
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(waiter.load(), {SYS_futex}); }));
    queue.PostEvent(new FnEvent(nullptr));
  });
  // Has to be stored before the wait starts: the poster watches this thread id and posts once the
  // thread is blocked on a futex.
  waiter = testkit::current_thread_id();
  EXPECT_EQ(queue.PopOrWaitPendingEvents(events, nullptr, 5), CM_OK);
  poster.join();
  EXPECT_EQ(events.size(), 1u);
  CCmEventQueueBase::ProcessEvents(events);
}

TEST(EventQueueTest, SendEventOnOwnThreadRunsAtOnce) {
  CCmEventQueueUsingConditionVariable queue;
  // Binds the queue to the calling thread, which is what lets SendEvent run the event directly
  // instead of handing it to another thread.
  queue.Reset2CurrentThreadId();
  int order = 0;
  queue.PostEvent(new FnEvent([&] {
    // Each event appends a digit, so the sequence can be read from the number: sent first gives 1,
    // then 1 * 10 + 2 = 12. The other order would give 21.
    order = order * 10 + 2;
    return CM_OK;
  }));
  EXPECT_EQ(queue.SendEvent(new FnEvent([&] {
    order = order * 10 + 1;
    return 42;
  })), 42);
  CCmEventQueueBase::EventsType events;
  queue.PopPendingEvents(events, 5);
  CCmEventQueueBase::ProcessEvents(events);
  EXPECT_EQ(order, 12);  // the sent event ran before the queued one
}

TEST(EventQueueTest, SendEventAcrossThreadsReturnsTheResult) {
  CCmEventQueueUsingConditionVariable queue;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> firedOn{0};
  std::atomic<int> released{0};
  std::thread target([&] {
    queue.Reset2CurrentThreadId();
    while (!stop) {
      CCmEventQueueBase::EventsType events;
      // A wait of 2 ms keeps the loop coming back to the stop flag when no event arrives.
      CCmTimeValue wait(0, 2000);
      if (queue.PopOrWaitPendingEvents(events, &wait, 5) == CM_OK) CCmEventQueueBase::ProcessEvents(events);
    }
  });
  // The id is 0 until the target has bound the queue to itself. Sending earlier would not test the
  // hand-over between the two threads.
  ASSERT_TRUE(testkit::wait_until([&] { return queue.GetThreadId() != 0; }));
  EXPECT_EQ(queue.SendEvent(new FnEvent([&] {
    firedOn = CmGetThreadSelfId();
    return 7;
  }, &released)), 7);
  EXPECT_NE(firedOn.load(), CmGetThreadSelfId());
  // The wrapper goes back to the target for deletion; the wrapped event was
  // released there once.
  ASSERT_TRUE(testkit::wait_until([&] { return queue.GetPendingEventsCount() == 0; }));
  EXPECT_EQ(released, 1);
  stop = true;
  target.join();
}

}  // namespace
