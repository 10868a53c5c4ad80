/*
 * Exercises the library's one-shot, delete and precise timers against real threads. The fixture
 * takes the thread manager and the network thread's event queue, and tests hand lambdas to that
 * queue because a plain timer is registered with the thread that calls Schedule. SendEvent brings
 * the lambda's result back, so a finished call also shows that the network thread has got past it.
 * Firings arrive asynchronously, so sinks count in atomics and tests poll those counts.
 */
#include "commkit/core/cm_timer_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/clock.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::FnEvent;
using dvologger::testing::Capture;

class TimerWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = CCmThreadManager::Instance();
    ASSERT_NE(mgr, nullptr);
    net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
    ASSERT_NE(net, nullptr);
  }
  void TearDown() override { CleanupTP(); }
  // Runs fn on the network thread.
  CmResult OnNet(std::function<CmResult()> fn) { return net->SendEvent(new FnEvent(std::move(fn))); }
  CCmThreadManager* mgr = nullptr;
  ICmEventQueue* net = nullptr;
};

struct Sink : CCmTimerWrapperIDSink {
  std::atomic<int> fired{0};
  void OnTimer(CCmTimerWrapperID*) override { ++fired; }
};

TEST_F(TimerWrapperTest, ThreadWithoutTimerQueue) {
  Capture capture;
  Sink sink;
  CmResult rv = 0;
  // A bare std::thread has no timer queue, so Schedule must fail there and not wait for a firing.
  // The join comes before rv is read, which is why a plain variable is enough.
  std::thread([&] {
    CCmTimerWrapperID id;
    rv = id.Schedule(&sink, CCmTimeValue(1), 1);
  }).join();
  EXPECT_EQ(rv, CM_ERROR_NULL_POINTER);
  EXPECT_TRUE(capture.contains("CCmTimerWrapperID::Schedule, this thread doesn't suppport TimerQueue! this="));
  CCmTimerWrapperID never;
  EXPECT_EQ(never.Cancel(), CM_OK);
}

TEST_F(TimerWrapperTest, RescheduleOneShotAndCancel) {
  Sink first, second;
  auto* id = new CCmTimerWrapperID;
  EXPECT_EQ(OnNet([&] { return id->Schedule(&first, CCmTimeValue(0, 20000), 1); }), CM_OK);
  // CM_ERROR_FOUND here reports that an earlier registration was replaced, not that scheduling
  // failed: the second sink still fires after its 20 ms.
  EXPECT_EQ(OnNet([&] { return id->Schedule(&second, CCmTimeValue(0, 20000), 1); }), CM_ERROR_FOUND);
  ASSERT_TRUE(testkit::wait_until([&] { return second.fired == 1; }));
  // The replaced registration was due no later than the one that fired: had
  // it stayed, it would have fired in that turn, which this round trip ends.
  EXPECT_EQ(OnNet([] { return CM_OK; }), CM_OK);
  EXPECT_EQ(first.fired, 0);
  EXPECT_EQ(second.fired, 1);
  EXPECT_EQ(OnNet([&] { return id->Cancel(); }), CM_ERROR_NOT_FOUND);  // the one-shot ran out
  // The wrapper is deleted on the network thread, the one it was scheduled on.
  EXPECT_EQ(OnNet([&] {
    delete id;
    return CM_OK;
  }), CM_OK);
}

// A transport-like object deleted through its delete timer.
std::atomic<int> g_deleted{0};
// The destructor is the only evidence of deletion, and its counter is shared by several tests, so
// each of them resets g_deleted before it creates an object.
class Deferred : public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread> {
 public:
  ~Deferred() override { ++g_deleted; }
};

TEST_F(TimerWrapperTest, LastReleaseInsideACallbackDeletesAfterItReturns) {
  g_deleted = 0;
  // Starting at -1 tells a lambda that never ran apart from one that saw no deletion, which stores
  // 0.
  int deletedWhileInCallback = -1;
  EXPECT_EQ(OnNet([&] {
    auto* obj = new Deferred;
    obj->AddReference();
    obj->ReleaseReference();          // the last reference, inside a callback
    deletedWhileInCallback = g_deleted;  // still alive here
    return CM_OK;
  }), CM_OK);
  EXPECT_EQ(deletedWhileInCallback, 0);
  ASSERT_TRUE(testkit::wait_until([&] { return g_deleted == 1; }));
}

TEST_F(TimerWrapperTest, LaunchFallsBackWhenTheThreadHasNoTimerQueue) {
  g_deleted = 0;
  ACmThread* t = nullptr;
  ASSERT_EQ(mgr->CreateUserTaskThread(t, 1, 0, -1), CM_OK);  // events only
  Capture capture;
  EXPECT_EQ(t->GetEventQueue()->SendEvent(new FnEvent([&] {
    auto* obj = new Deferred;
    obj->AddReference();
    obj->ReleaseReference();
    return CM_OK;
  })), CM_OK);
  // With no timer queue on this thread the delete timer cannot be scheduled, yet the object must
  // still go. The wait comes before Stop, so the thread is still there to run the deletion.
  ASSERT_TRUE(testkit::wait_until([&] { return g_deleted == 1; }));  // by an event of that thread
  EXPECT_TRUE(capture.contains("CCmTimerDeleteT::Launch, ScheduleTimer() failde! rv=10005"));
  t->Stop();
  t->Join();
  t->Destory(0);
}

TEST_F(TimerWrapperTest, LaunchTwiceIsRefused) {
  struct Owner {};
  Owner* owner = nullptr;
  CCmTimerDeleteT<Owner> deleter(owner);
  EXPECT_EQ(OnNet([&] { return deleter.Launch(); }), CM_OK);
  Capture capture;
  EXPECT_EQ(OnNet([&] { return deleter.Launch(); }), CM_ERROR_ALREADY_INITIALIZED);
  EXPECT_TRUE(capture.contains("Assert failed: !m_bHaveLaunched"));
  // The first Launch left deleter registered, and deleter is a local of this test, so it is taken
  // out of the queue before it goes out of scope. This runs on the network thread because
  // TT_CURRENT means the calling thread.
  OnNet([&] { return mgr->GetThreadTimerQueue(CCmThreadManager::TT_CURRENT)->CancelTimer(&deleter); });
}

struct PreciseSink : CCmTimerPreciseWrapperIDSink {
  std::atomic<int> fired{0};
  std::atomic<uint32_t> tid{0};
  // The thread id is stored before the count goes up, so a test that has seen fired rise also
  // reads a tid that was set.
  void OnTimer(CCmTimerPreciseWrapperID*) override {
    tid = CmGetThreadSelfId();
    ++fired;
  }
};

TEST_F(TimerWrapperTest, PreciseTimerRules) {
  CCmTimerPreciseWrapperID id;
  PreciseSink sink;
  // Cancelling a precise timer that was never scheduled is an error, whereas CCmTimerWrapperID
  // returns CM_OK in the same case.
  EXPECT_EQ(id.Cancel(), CM_ERROR_FAILURE);
  EXPECT_EQ(id.Schedule(&sink, CCmTimeValue(0, 50000), 0, CCmThreadManager::TT_CURRENT), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(id.Schedule(&sink, CCmTimeValue(0, 50000), 0, CCmThreadManager::TT_TIMER_PRECISE), CM_ERROR_INVALID_ARG);
  // The target must be a concrete thread: the two special types above are refused as bad
  // arguments, while an id that matches no thread gives the null pointer error.
  EXPECT_EQ(id.Schedule(&sink, CCmTimeValue(0, 50000), 0, 4242), CM_ERROR_NULL_POINTER);
  EXPECT_NE(mgr->GetThread(CCmThreadManager::TT_TIMER_PRECISE), nullptr);  // the precise thread runs
}

TEST_F(TimerWrapperTest, PreciseTimerFiresOnTheTargetThread) {
  CCmTimerPreciseWrapperID id;
  PreciseSink sink;
  const auto start = platform::Clock::real().steady_now();
  ASSERT_EQ(id.Schedule(&sink, CCmTimeValue(0, 50000), 0, CCmThreadManager::TT_NETWORK), CM_OK);
  EXPECT_EQ(id.GetStatus(), 1);
  ASSERT_TRUE(testkit::wait_until([&] { return sink.fired >= 2; }));
  // A count of 0 keeps the timer repeating. Two firings 50 ms apart are due at about 100 ms, and
  // the bound of 90 leaves 10 ms of slack.
  EXPECT_GE(platform::Clock::real().steady_now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(sink.tid.load(), mgr->GetThread(CCmThreadManager::TT_NETWORK)->GetThreadId());
  EXPECT_EQ(id.Cancel(), CM_OK);
  EXPECT_EQ(id.GetStatus(), 0);
}

TEST_F(TimerWrapperTest, FiringQueuedForADestroyedWrapperReachesNobody) {
  PreciseSink sink;
  // Block the network thread so the firing events queue up behind.
  std::atomic<bool> go{false};
  // PostEvent returns at once, whereas SendEvent would wait here for a handler that itself waits
  // for go. The lambda holds go by reference, so the test must not end before it has run.
  net->PostEvent(new FnEvent([&] {
    go.wait(false);
    return CM_OK;
  }));
  {
    CCmTimerPreciseWrapperID id;
    ASSERT_EQ(id.Schedule(&sink, CCmTimeValue(0, 10000), 0, CCmThreadManager::TT_NETWORK), CM_OK);
    // Firings queued behind the blocker, however slowly the machine runs.
    ASSERT_TRUE(testkit::wait_until([&] { return net->GetPendingEventsCount() >= 1; }));
  }  // destroyed with firings still queued
  go = true;
  go.notify_all();
  // This event is queued behind the blocker and the firings, so once it returns they have been
  // handled and a count of zero means something.
  EXPECT_EQ(OnNet([] { return CM_OK; }), CM_OK);
  EXPECT_EQ(sink.fired, 0);
}

}  // namespace
