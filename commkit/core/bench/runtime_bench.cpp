// Benchmarks of the networking library's run time, each against a baseline
// measured in the same run:
//   events posted from one thread and dispatched on the network thread's
//   reactor, against a std::mutex + std::condition_variable + std::deque
//   queue drained by a consumer thread;
//   100,000 timers scheduled, half of them cancelled, the rest fired, on the
//   timing wheel and on the ordered list, against a std::multimap.
// Each comparison is printed after the runs (testkit/bench_ratio), each side
// the median of its repetitions.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "commkit/core/cm_clock.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_timer_queue.h"
#include "commkit/core/bench/bench_main.h"
#include "commkit/core/testing/micros_clock.h"
#include "platform/no_destructor.h"
#include "hostlibs/dvologger/dvologger.h"

namespace {

constexpr int kEvents = 20000;
constexpr int kTimers = 100000;

// ------------------------------------------------------------ events

// Written by the consuming thread alone while a batch runs, so that counting
// costs both sides the same and adds no traffic between the two processors;
// the last event of a batch wakes the posting thread.
std::atomic<int> g_fired{0};
std::atomic<bool> g_batchDone{false};

class CountEvent : public ICmEvent {
 public:
  CmResult OnEventFire() override {
    if (g_fired.fetch_add(1, std::memory_order_relaxed) + 1 == kEvents) {
      g_batchDone.store(true, std::memory_order_release);
      g_batchDone.notify_one();
    }
    return CM_OK;
  }
};

// The posting thread and the consuming thread run on two fixed processors
// (the first two this process may use), so that a repetition does not
// depend on where the scheduler happened to put them.
// The processors the program started with, read before anything is pinned.
const cpu_set_t& StartingCpus() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    sched_getaffinity(0, sizeof(s), &s);
    return s;
  }();
  return set;
}

int AllowedCpu(int nth) {
  const cpu_set_t& set = StartingCpus();
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set) && nth-- == 0) return cpu;
  return -1;
}

void PinCallingThread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

class PinEvent : public ICmEvent {
 public:
  explicit PinEvent(int cpu) : cpu_(cpu) {}
  CmResult OnEventFire() override {
    PinCallingThread(cpu_);
    return CM_OK;
  }

 private:
  int cpu_;
};

// Pins the caller to the first processor and the consumer to the second;
// without two processors nothing is pinned.
template <class PinConsumer>
void PinBoth(PinConsumer&& pinConsumer) {
  const int poster = AllowedCpu(0), consumer = AllowedCpu(1);
  if (poster < 0 || consumer < 0) return;
  PinCallingThread(poster);
  pinConsumer(consumer);
}

void UnpinCallingThread() { pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &StartingCpus()); }

// One batch: kEvents posted, then waited for (asleep, so that the wait
// takes nothing from the consumer) until all have fired.
template <class Post>
void Batch(Post&& post) {
  g_fired.store(0, std::memory_order_relaxed);
  g_batchDone.store(false, std::memory_order_relaxed);
  for (int i = 0; i < kEvents; ++i) post(new CountEvent);
  while (!g_batchDone.load(std::memory_order_acquire)) g_batchDone.wait(false, std::memory_order_acquire);
}

void BM_CmCrossThreadEvents(benchmark::State& state) {
  CCmThreadManager* mgr = CCmThreadManager::Instance();
  ICmEventQueue* net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
  PinBoth([net](int cpu) { net->SendEvent(new PinEvent(cpu)); });
  auto post = [net](ICmEvent* e) { net->PostEvent(e); };
  Batch(post);
  for (auto _ : state) Batch(post);
  state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
  UnpinCallingThread();
}

// The baseline: a consumer thread draining a locked deque of events.
class BaselineQueue {
 public:
  BaselineQueue() : consumer_([this] { Run(); }) {}
  ~BaselineQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }
  void Post(ICmEvent* e) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wasEmpty = events_.empty();
      events_.push_back(e);
    }
    if (wasEmpty) cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !events_.empty(); });
      if (stop_ && events_.empty()) return;
      ICmEvent* e = events_.front();
      events_.pop_front();
      lock.unlock();
      e->OnEventFire();
      e->OnDestorySelf();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ICmEvent*> events_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_BaselineCrossThreadEvents(benchmark::State& state) {
  BaselineQueue queue;
  PinBoth([&queue](int cpu) { queue.Post(new PinEvent(cpu)); });
  auto post = [&queue](ICmEvent* e) { queue.Post(e); };
  Batch(post);
  for (auto _ : state) Batch(post);
  state.SetItemsProcessed(int64_t(state.iterations()) * kEvents);
  UnpinCallingThread();
}

// ------------------------------------------------------------ timers

std::atomic<int64_t> g_now{1000000000};
int64_t FakeNow() { return g_now.load(std::memory_order_relaxed); }
const parlune::NoDestructor<cmtest::MicrosClock> kFakeClock(&FakeNow, &FakeNow);

struct Handler : ICmTimerHandler {
  int fired = 0;
  void OnTimeout(const CCmTimeValue&, void*) override { ++fired; }
};

CCmTimeValue IntervalOf(int i) {
  const int ms = 10 + (i * 7919) % 1000;  // spread over one second
  return CCmTimeValue(ms / 1000, (ms % 1000) * 1000);
}

void BM_OrderedListTimers(benchmark::State& state) {
  CmSetClockForTesting(kFakeClock.get());
  std::vector<Handler> handlers(kTimers);
  for (auto _ : state) {
    CCmTimerQueueOrderedList queue;
    for (int i = 0; i < kTimers; ++i) queue.ScheduleTimer(&handlers[i], nullptr, IntervalOf(i), 1);
    for (int i = 0; i < kTimers; i += 2) queue.CancelTimer(&handlers[i]);
    g_now += 2000000;
    benchmark::DoNotOptimize(queue.CheckExpire());
  }
  CmSetClockForTesting(nullptr);
  int64_t fired = 0;
  for (const Handler& h : handlers) fired += h.fired;
  state.counters["fired"] = static_cast<double>(fired) / static_cast<double>(state.iterations());
}

void BM_WheelTimers(benchmark::State& state) {
  std::vector<Handler> handlers(kTimers);
  CCmTimerQueueCalendar wheel(10, 7200000, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) wheel.ScheduleTimer(&handlers[i], nullptr, IntervalOf(i), 1);
    for (int i = 0; i < kTimers; i += 2) wheel.CancelTimer(&handlers[i]);
    for (int tick = 0; tick < 102; ++tick) wheel.TimerTick();
  }
  int64_t fired = 0;
  for (const Handler& h : handlers) fired += h.fired;
  state.counters["fired"] = static_cast<double>(fired) / static_cast<double>(state.iterations());
}

// The baseline does the same work: each timer scheduled (replacing the
// handler's earlier one, found through a handler index), half of them
// cancelled through the index, the rest popped in expiry order and fired.
void BM_MultimapTimers(benchmark::State& state) {
  std::vector<Handler> handlers(kTimers);
  using Timers = std::multimap<int64_t, ICmTimerHandler*>;
  for (auto _ : state) {
    Timers timers;
    std::unordered_map<ICmTimerHandler*, Timers::iterator> index;
    const int64_t now = 0;
    for (int i = 0; i < kTimers; ++i) {
      const CCmTimeValue iv = IntervalOf(i);
      const int64_t expiry = now + int64_t{iv.GetSec()} * 1000000 + iv.GetUsec();
      auto [at, fresh] = index.try_emplace(&handlers[i]);
      if (!fresh) timers.erase(at->second);
      at->second = timers.emplace(expiry, &handlers[i]);
    }
    for (int i = 0; i < kTimers; i += 2) {
      auto found = index.find(&handlers[i]);
      timers.erase(found->second);
      index.erase(found);
    }
    const CCmTimeValue nowTv;
    while (!timers.empty()) {
      auto first = timers.begin();
      ICmTimerHandler* h = first->second;
      index.erase(h);
      timers.erase(first);
      h->OnTimeout(nowTv, nullptr);
    }
  }
  int64_t fired = 0;
  for (const Handler& h : handlers) fired += h.fired;
  state.counters["fired"] = static_cast<double>(fired) / static_cast<double>(state.iterations());
}

// Every run is repeated (interleaved with the others, see main) and compared
// by its median: one run is easily disturbed by a busy machine. The event
// runs start with a warm-up batch each, so that neither side pays for its
// first allocations or a cold consumer thread inside the measurement; they
// are short and many, so that the interleaving shares a slow spell of the
// machine finely between the two sides.
constexpr int kRepetitions = 7;
constexpr int kEventRepetitions = 21;
BENCHMARK(BM_CmCrossThreadEvents)->UseRealTime()->MinTime(0.1)->Repetitions(kEventRepetitions);
BENCHMARK(BM_BaselineCrossThreadEvents)->UseRealTime()->MinTime(0.1)->Repetitions(kEventRepetitions);
BENCHMARK(BM_WheelTimers)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_OrderedListTimers)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_MultimapTimers)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

PARLUNE_BENCHMARK_BASELINE(BM_CmCrossThreadEvents, BM_BaselineCrossThreadEvents,
                           {.name = "event dispatch rate, ours vs locked deque", .counter = "items_per_second"});
PARLUNE_BENCHMARK_BASELINE(BM_WheelTimers, BM_MultimapTimers, {.name = "timing wheel vs std::multimap"});
PARLUNE_BENCHMARK_BASELINE(BM_OrderedListTimers, BM_MultimapTimers, {.name = "ordered timer list vs std::multimap"});

}  // namespace

int main(int argc, char** argv) { return cmbench::Run(argc, argv); }
