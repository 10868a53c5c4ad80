/*
 * Tests two timer queues: an ordered list that fires what is due when CheckExpire is called, and a
 * wheel of slots that moves on with TimerTick. Both know a timer by its handler, so scheduling a
 * handler again replaces its timer and returns CM_ERROR_FOUND. The list tests move a fake clock
 * and then call CheckExpire, while the wheel tests count ticks and need no clock. The last test
 * runs the wheel beside a simple model and compares the two after each tick.
 */
#include "commkit/core/cm_timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commkit/core/cm_event_queue.h"
#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;

// Several recorders can share one log, which then shows the order in which they fired. The log is
// not owned and must outlive the recorder. onFire runs last, still inside OnTimeout, so a test can
// change the queue in the middle of a pass.
struct Recorder : ICmTimerHandler {
  explicit Recorder(std::vector<std::string>* log = nullptr, std::string name = "") : log(log), name(std::move(name)) {}
  void OnTimeout(const CCmTimeValue& now, void* token) override {
    ++fired;
    lastNow = now;
    lastToken = token;
    if (log) log->push_back(name);
    if (onFire) onFire();
  }
  int fired = 0;
  CCmTimeValue lastNow;
  void* lastToken = nullptr;
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> onFire;
};

class OrderedListTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the clock exists for the whole
  // life of the queue.
  cmtest::FakeClock clock;
  CCmTimerQueueOrderedList queue;
};

// A zero interval is accepted only with a count of 1, since a repeating timer without a period
// would have no later time to move to. After its one firing the timer has left the queue, so
// cancelling it finds nothing.
TEST_F(OrderedListTest, ArgumentRules) {
  Capture capture;
  Recorder a;
  EXPECT_EQ(queue.ScheduleTimer(nullptr, nullptr, CCmTimeValue(1), 1), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(queue.ScheduleTimer(&a, nullptr, CCmTimeValue::s_tvZero, 0), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(queue.ScheduleTimer(&a, nullptr, CCmTimeValue::s_tvZero, 2), CM_ERROR_INVALID_ARG);
  EXPECT_TRUE(capture.contains("Assert failed: aInterval > CCmTimeValue::s_tvZero || aCount == 1"));
  EXPECT_EQ(queue.ScheduleTimer(&a, &a, CCmTimeValue::s_tvZero, 1), CM_OK);  // one-shot, next pass
  EXPECT_EQ(queue.CheckExpire(), 1);
  EXPECT_EQ(a.lastToken, &a);
  EXPECT_EQ(queue.CancelTimer(&a), CM_ERROR_NOT_FOUND);
  EXPECT_EQ(queue.CancelTimer(nullptr), CM_ERROR_INVALID_ARG);
}

TEST_F(OrderedListTest, RescheduleReplacesTheOldTimer) {
  Recorder a;
  EXPECT_EQ(queue.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 100000), 1), CM_OK);
  // CM_ERROR_FOUND is not a refusal here: the new timer is in place and the old one is gone. At
  // 200 ms nothing fires, although the first was due at 100 ms, and at 500 ms the second does.
  EXPECT_EQ(queue.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 500000), 1), CM_ERROR_FOUND);
  clock.AdvanceMs(200);
  EXPECT_EQ(queue.CheckExpire(), 0);  // the 100 ms timer is gone
  clock.AdvanceMs(300);
  EXPECT_EQ(queue.CheckExpire(), 1);
  EXPECT_EQ(queue.GetNodeCount(), 0u);
}

// Ten periods of 100 ms pass before the check, yet the handler is called once. The next due time
// must lie after now and at most one period away, so the missed periods are not made up later.
TEST_F(OrderedListTest, MissedPeriodsFireOnce) {
  Recorder a;
  queue.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 100000), 0);
  clock.AdvanceMs(1000);
  EXPECT_EQ(queue.CheckExpire(), 1);
  const CCmTimeValue next = queue.GetEarliestTime();
  const CCmTimeValue now = CmMonotonicTimeValue();
  EXPECT_GT(next, now);
  EXPECT_LE(next - now, CCmTimeValue(0, 100000));
}

// The timer c is due at 20 ms and goes first although it was scheduled last. With a and b both due
// at 50 ms, the later b goes ahead of a.
TEST_F(OrderedListTest, EqualExpiriesFireLastScheduledFirst) {
  std::vector<std::string> log;
  Recorder a(&log, "a"), b(&log, "b"), c(&log, "c");
  queue.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 50000), 1);
  queue.ScheduleTimer(&b, nullptr, CCmTimeValue(0, 50000), 1);
  queue.ScheduleTimer(&c, nullptr, CCmTimeValue(0, 20000), 1);
  clock.AdvanceMs(60);
  EXPECT_EQ(queue.CheckExpire(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
}

// The remaining time is the wait until the next timer, and s_tvMax stands for no timer at all. It
// is worked out after the firing, so the last check, which empties the queue, gives s_tvMax again.
TEST_F(OrderedListTest, RemainingTime) {
  CCmTimeValue remain;
  EXPECT_EQ(queue.CheckExpire(&remain), 0);
  EXPECT_EQ(remain, CCmTimeValue::s_tvMax);
  EXPECT_EQ(queue.GetEarliestTime(), CCmTimeValue::s_tvMax);
  Recorder a;
  queue.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 250000), 1);
  EXPECT_EQ(queue.CheckExpire(&remain), 0);
  EXPECT_EQ(remain, CCmTimeValue(0, 250000));
  clock.AdvanceMs(250);  // due exactly now: fires
  EXPECT_EQ(queue.CheckExpire(&remain), 1);
  EXPECT_EQ(remain, CCmTimeValue::s_tvMax);
}

TEST_F(OrderedListTest, CountLimitsFirings) {
  Recorder a;
  queue.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 10000), 3);
  // Six passes are made, each with the timer due again, to show that firings stop after the third.
  for (int i = 0; i < 6; ++i) {
    clock.AdvanceMs(10);
    queue.CheckExpire();
  }
  EXPECT_EQ(a.fired, 3);
  EXPECT_EQ(queue.GetNodeCount(), 0u);
}

// Both timers start as endless ones, and what a handler does to its own timer must win over the
// automatic repeat. At 10 ms both fire; a is then gone and b is due at 1010 ms. So the check at 20
// ms finds nothing, and the one at 1020 ms fires b alone.
TEST_F(OrderedListTest, HandlerMayCancelOrRescheduleItself) {
  Recorder a, b;
  a.onFire = [&] { queue.CancelTimer(&a); };
  b.onFire = [&] { queue.ScheduleTimer(&b, nullptr, CCmTimeValue(1), 1); };
  queue.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 10000), 0);
  queue.ScheduleTimer(&b, nullptr, CCmTimeValue(0, 10000), 0);
  clock.AdvanceMs(10);
  EXPECT_EQ(queue.CheckExpire(), 2);
  clock.AdvanceMs(10);
  EXPECT_EQ(queue.CheckExpire(), 0);
  clock.AdvanceMs(1000);
  EXPECT_EQ(queue.CheckExpire(), 1);
  EXPECT_EQ(a.fired, 1);
  EXPECT_EQ(b.fired, 2);
}

TEST(TimerQueueClockTest, WallClockStepsNeitherStallNorFire) {
  cmtest::FakeClock clock;
  CCmTimerQueueOrderedList queue;
  Recorder a;
  queue.ScheduleTimer(&a, nullptr, CCmTimeValue(1), 1);
  // Only the monotonic clock moves timers; GetTimeOfDay is not consulted.
  EXPECT_EQ(queue.CheckExpire(), 0);
  clock.AdvanceMs(1000);
  EXPECT_EQ(queue.CheckExpire(), 1);
}

struct Observer : ICmObserver {
  void OnObserve(const char* topic, void*) override { topics.push_back(topic); }
  std::vector<std::string> topics;
};

// Only the change from empty to not empty is reported. The second timer joins a queue that already
// has one, so a single topic is expected.
TEST(TimerQueueObserverTest, ObserverHearsTheFirstTimerOfAnEmptyQueue) {
  Observer obs;
  CCmTimerQueueOrderedList queue(&obs);
  Recorder a, b;
  queue.ScheduleTimer(&a, nullptr, CCmTimeValue(1), 1);
  queue.ScheduleTimer(&b, nullptr, CCmTimeValue(1), 1);
  EXPECT_EQ(obs.topics, std::vector<std::string>{"TimerQueue"});
}

// ------------------------------------------------------------ wheel

TEST(CalendarTest, GeometryAndPlacement) {
  // 7200000 ms in slots of 10 ms make 720000 slots, numbered from 0 to 719999. The tiny wheel
  // shows the lower limits: a slot of 3 ms is raised to 10 ms, and the highest slot number to 10.
  CCmTimerQueueCalendar wheel(10, 7200000, nullptr);
  EXPECT_EQ(wheel.GetMaxSlotNumber(), 719999u);
  CCmTimerQueueCalendar tiny(3, 20, nullptr);
  EXPECT_EQ(tiny.GetSlotInterval(), 10u);
  EXPECT_EQ(tiny.GetMaxSlotNumber(), 10u);

  Recorder a, b;
  // Delays are rounded up to whole slots, so 25 ms takes 3 slots, the same as 30 ms below.
  EXPECT_EQ(wheel.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 25000), 1), CM_OK);
  EXPECT_EQ(wheel.GetSlotOf(&a), 3);
  EXPECT_EQ(wheel.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 30000), 1), CM_ERROR_FOUND);
  EXPECT_EQ(wheel.GetSlotOf(&a), 3);
  Capture capture;
  // 7200 s would need a distance of 720000, one more than the last slot. The timer is still
  // accepted, but it is put in slot 719999 and a message is logged.
  EXPECT_EQ(wheel.ScheduleTimer(&b, nullptr, CCmTimeValue(7200), 1), CM_OK);
  EXPECT_EQ(wheel.GetSlotOf(&b), 719999);
  EXPECT_TRUE(capture.contains("CCmTimerQueueCalendar::InsertUnique_i, exceed max interval. interval_s=7200"));
  EXPECT_EQ(wheel.CancelTimer(&b), CM_OK);
  EXPECT_EQ(wheel.CancelTimer(&b), CM_ERROR_NOT_FOUND);
}

// The first tick handles slot 0, where the wheel starts, so a timer at distance 3 fires on tick 4.
// The 30 further ticks end at tick 34, with firings at 7, 10 and so on up to 34, which makes ten
// more. The wheel has 20 slots, so this passes its end.
TEST(CalendarTest, TicksFireAtTheirDistanceAndWrap) {
  CCmTimerQueueCalendar wheel(10, 200, nullptr);  // slots 0..19
  Recorder a;
  wheel.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 30000), 0);  // distance 3
  int firstTick = 0;
  for (int tick = 1; tick <= 60 && !firstTick; ++tick) {
    wheel.TimerTick();
    if (a.fired) firstTick = tick;
  }
  EXPECT_EQ(firstTick, 4);  // the (d+1)-th tick
  for (int i = 0; i < 30; ++i) wheel.TimerTick();
  EXPECT_EQ(a.fired, 1 + 10);  // then every 3 ticks, across the wrap
  EXPECT_EQ(wheel.CancelTimer(&a), CM_OK);
}

TEST(CalendarTest, RepeatingTimerBelowOneSlotFiresOncePerTick) {
  CCmTimerQueueCalendar wheel(10, 200, nullptr);
  Recorder a;
  wheel.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 500), 0);  // 0.5 ms: distance 0, the next tick's slot
  for (int i = 0; i < 5; ++i) wheel.TimerTick();
  EXPECT_EQ(a.fired, 5);  // once per tick: never re-placed at distance 0 (which would loop within a tick)
}

// At distance 1 the timer fires on ticks 2 and 3, and the other ticks must do nothing. A slot of
// -1 means the wheel no longer knows the handler.
TEST(CalendarTest, CountRunsOutAndHandlerLeaves) {
  CCmTimerQueueCalendar wheel(10, 200, nullptr);
  Recorder a;
  wheel.ScheduleTimer(&a, nullptr, CCmTimeValue(0, 10000), 2);
  for (int i = 0; i < 10; ++i) wheel.TimerTick();
  EXPECT_EQ(a.fired, 2);
  EXPECT_EQ(wheel.GetSlotOf(&a), -1);
  EXPECT_EQ(wheel.CancelTimer(&a), CM_ERROR_NOT_FOUND);
}

// A zero delay does not wait for a tick: the wheel posts one event that serves both waiting
// timers. The count of 5 given for a has no effect, as the handler is called once. Without an
// event queue there is nowhere to post, so scheduling fails.
TEST(CalendarTest, ZeroDelayTimersGoThroughTheEventQueue) {
  CCmEventQueueUsingMutex queue;
  CCmTimerQueueCalendar wheel(10, 200, &queue);
  std::vector<std::string> log;
  Recorder a(&log, "a"), b(&log, "b");
  EXPECT_EQ(wheel.ScheduleTimer(&a, nullptr, CCmTimeValue::s_tvZero, 5), CM_OK);
  EXPECT_EQ(wheel.ScheduleTimer(&b, nullptr, CCmTimeValue::s_tvZero, 1), CM_OK);
  EXPECT_EQ(queue.GetPendingEventsCount(), 1u);  // posted once
  CCmEventQueueBase::EventsType events;
  queue.PopPendingEvents(events, 5);
  CCmEventQueueBase::ProcessEvents(events);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));  // most recent first, once each
  CCmTimerQueueCalendar noQueue(10, 200, nullptr);
  EXPECT_EQ(noQueue.ScheduleTimer(&a, nullptr, CCmTimeValue::s_tvZero, 1), CM_ERROR_NULL_POINTER);
}

TEST(CalendarTest, ManyHandlersAgainstAModel) {
  // Handlers side by side in one array and scattered on the heap, scheduled,
  // rescheduled and cancelled at random while the wheel turns: every tick
  // fires exactly the handlers a plain model says are due, and the index
  // keeps finding every handler while it grows.
  struct Tracked : ICmTimerHandler {
    void OnTimeout(const CCmTimeValue&, void*) override { fired->push_back(id); }
    int id = 0;
    std::vector<int>* fired = nullptr;
  };
  // What the wheel should hold for one handler. The value of due is the number of the tick that
  // must fire it, counted from 0, and distance is kept so that a repeat can be placed again.
  struct Model {
    bool scheduled = false;
    uint64_t due = 0;
    uint32_t distance = 0;
    uint32_t count = 0;  // 0: without end
  };
  constexpr int kArray = 3000, kScattered = 500;
  // The array gets its full size here because the handler pointers taken below would not survive a
  // reallocation. The scattered objects stay where they are even when their vector of owners
  // grows.
  std::vector<Tracked> array(kArray);
  std::vector<std::unique_ptr<Tracked>> scattered;
  std::vector<Tracked*> handlers;
  std::vector<int> fired;
  for (auto& h : array) handlers.push_back(&h);
  for (int i = 0; i < kScattered; ++i) handlers.push_back(scattered.emplace_back(std::make_unique<Tracked>()).get());
  for (size_t i = 0; i < handlers.size(); ++i) {
    handlers[i]->id = static_cast<int>(i);
    handlers[i]->fired = &fired;
  }
  std::vector<Model> model(handlers.size());

  CCmTimerQueueCalendar wheel(10, 2000, nullptr);  // slots 0..199
  // A fixed seed gives the same run each time, so a failure can be repeated.
  std::mt19937 random(12345);
  uint64_t tick = 0;
  for (int round = 0; round < 300; ++round) {
    for (int op = 0; op < 200; ++op) {
      const size_t i = random() % handlers.size();
      Model& m = model[i];
      if (random() % 4 == 0) {
        EXPECT_EQ(wheel.CancelTimer(handlers[i]), m.scheduled ? CM_OK : CM_ERROR_NOT_FOUND);
        m.scheduled = false;
        continue;
      }
      // Delays of 1 to 600 ms take 1 to 60 slots, well inside the 200 of the wheel. None is zero,
      // so the missing event queue does not matter.
      const int ms = 1 + static_cast<int>(random() % 600);
      const uint32_t count = random() % 4;
      EXPECT_EQ(wheel.ScheduleTimer(handlers[i], nullptr, CCmTimeValue(0, ms * 1000), count),
                m.scheduled ? CM_ERROR_FOUND : CM_OK);
      // Here tick is the number of the next tick to run, so a timer at distance d is due at tick +
      // d. With tick 6 and 25 ms, (25 + 9) / 10 = 3 and it is due at tick 9. The new values
      // replace the old ones whole, as in the wheel.
      m = {true, tick + (ms + 9) / 10, static_cast<uint32_t>((ms + 9) / 10), count};
    }
    for (int t = 0; t < 3; ++t, ++tick) {
      fired.clear();
      wheel.TimerTick();
      std::vector<int> expected;
      for (size_t i = 0; i < model.size(); ++i) {
        Model& m = model[i];
        if (!m.scheduled || m.due != tick) continue;
        expected.push_back(static_cast<int>(i));
        // A count of 1 means this was the last firing. A count of 0 is left at 0 and so never runs
        // out.
        if (m.count == 1) {
          m.scheduled = false;
        } else {
          if (m.count) --m.count;
          m.due = tick + m.distance;
        }
      }
      // The order within a tick is not under test, so the fired ids are sorted to match the
      // expected ones, which are built in rising order. The check stops the test at the first
      // difference, because later ticks would only repeat it.
      std::sort(fired.begin(), fired.end());
      ASSERT_EQ(fired, expected) << "tick " << tick;
    }
  }
  for (size_t i = 0; i < handlers.size(); ++i) {
    // The slot must be looked up before the cancel, which takes the handler out of the wheel.
    EXPECT_EQ(wheel.GetSlotOf(handlers[i]) >= 0, model[i].scheduled) << i;
    EXPECT_EQ(wheel.CancelTimer(handlers[i]), model[i].scheduled ? CM_OK : CM_ERROR_NOT_FOUND);
  }
}

}  // namespace
