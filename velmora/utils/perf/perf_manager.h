// Performance counters: running statistics, rate counters and the one
// process-wide table that keeps registered counters alive until exit.
//
// RunningStat and FPSCounterBase allocate nothing per sample and use constant
// memory. They are not locked: one owner writes and reads each of them (a
// node's Process, which the graph runs serially, or the processor's handler).
// The table's copies are never read back; only registration is shared, and it
// takes the table's lock.
//
// Time: counters read the steady clock through perf::clock(), the real clock
// unless a test installs another (set_clock_for_testing, or
// testing/scoped_fake_clock.h); the pacing calculators read the same clock so
// one fake drives a whole graph. The calculators are made by the graph, so the
// clock is the process's, not one handed to each.
#ifndef VELMORA_UTILS_PERF_PERF_MANAGER_H_
#define VELMORA_UTILS_PERF_PERF_MANAGER_H_

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/clock.h"

namespace perf {

// The clock that counters and calculators read. Never null.
const platform::Clock& clock();
// Installs `clock` (not owned; nullptr: the real clock again) and returns the
// one installed before. REQUIRES: no counter ticks and no graph runs while it
// changes; the clock outlives its use.
const platform::Clock* set_clock_for_testing(const platform::Clock* clock);
// Steady time in nanoseconds of perf::clock().
std::int64_t steady_now_ns();

// Count, mean, spread, minimum and maximum of a stream of samples. The mean is
// Welford's for the first 30 samples and a moving average (weight 1/30) after
// that; the sum of squared deviations keeps accumulating over all samples.
class RunningStat {
 public:
  static constexpr int kWindow = 30;

  // Restarts the count only; means, sums and extremes keep their values.
  void clear() { n_ = 0; }

  void push(double x) {
    if (x < min_value_) min_value_ = x;
    if (x > max_value_) max_value_ = x;
    ++n_;
    if (n_ == 1) {
      old_mean_ = new_mean_ = x;
      old_sum_ = 0.0;
      return;
    }
    const double k = static_cast<double>(std::min(n_, kWindow));
    const double d = x - old_mean_;
    new_mean_ = old_mean_ + d / k;
    const double s = (x - new_mean_) * d + old_sum_;
    old_sum_ = new_sum_ = s;
    old_mean_ = new_mean_;
  }

  int count() const { return n_; }
  double mean() const { return n_ > 0 ? new_mean_ : 0.0; }
  double variance() const { return n_ > 1 ? new_sum_ / (n_ - 1) : 0.0; }
  double stddev() const { return std::sqrt(variance()); }
  double min() const { return min_value_; }
  double max() const { return max_value_; }

 private:
  int n_ = 0;
  double old_mean_ = 0.0;
  double new_mean_ = 0.0;
  double old_sum_ = 0.0;
  double new_sum_ = 0.0;
  double min_value_ = std::numeric_limits<double>::max();
  // The smallest positive normal double, as the counters have always started.
  double max_value_ = std::numeric_limits<double>::min();
};

// A mutex that does nothing.
struct DummyMutex {
  void lock() {}
  void unlock() {}
};

// Locks `Mutex` around counter updates when `kEnabled`; otherwise nothing.
template <bool kEnabled, class Mutex>
class ConditionalLock {
 public:
  void lock() {
    if constexpr (kEnabled) mutex_.lock();
  }
  void unlock() {
    if constexpr (kEnabled) mutex_.unlock();
  }

 private:
  Mutex mutex_;
};

using NoLock = ConditionalLock<false, DummyMutex>;

// Turns calls of tick into intervals (milliseconds) fed into `stats`; the
// rate is 1000 / mean interval, +infinity before the second tick.
template <class LockPolicy = NoLock>
class FPSCounterBase {
 public:
  static constexpr std::int64_t kNeverTicked = std::numeric_limits<std::int64_t>::min();

  explicit FPSCounterBase(std::string name = {}) : name_(std::move(name)) {}

  void tick() {
    std::lock_guard<LockPolicy> guard(lock_);
    const std::int64_t now = steady_now_ns();
    if (last_tick_ns_ == kNeverTicked) {
      last_tick_ns_ = now;
      stats_.clear();
      return;
    }
    const double interval = static_cast<double>(now - last_tick_ns_) / 1000000.0;
    last_tick_ns_ = now;
    last_interval_ms_ = interval;
    stats_.push(interval);
  }

  // 1000 / mean interval; +infinity while no interval was recorded (and when
  // every interval was 0).
  double fps() const {
    const double mean = stats_.mean();
    if (mean == 0.0) return std::numeric_limits<double>::infinity();
    return 1000.0 / mean;
  }

  const RunningStat& stats() const { return stats_; }
  double last_interval_ms() const { return last_interval_ms_; }
  const std::string& name() const { return name_; }

 private:
  std::int64_t last_tick_ns_ = kNeverTicked;
  RunningStat stats_;
  std::string name_;
  double last_interval_ms_ = 0.0;
  LockPolicy lock_;
};

using FPSCounter = FPSCounterBase<>;

// The process-wide table of registered counters and statistics, by name; the
// two kinds are separate name spaces. Entries live until exit.
class PerfManager {
 public:
  static PerfManager& instance();

  // Stores `counter` under `name`. A name registered before is replaced (with
  // a warning): a graph built again in the same process registers its names
  // again, and the newest objects are the live ones.
  void register_counter(const std::string& name, std::shared_ptr<FPSCounter> counter);
  void register_counter(const std::string& name, std::shared_ptr<RunningStat> stat);

  // For tests and diagnostics: the entry under `name`, or null.
  std::shared_ptr<FPSCounter> find_counter(const std::string& name) const;
  std::shared_ptr<RunningStat> find_stat(const std::string& name) const;

 private:
  PerfManager() = default;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FPSCounter>> counters_;  // guarded by mutex_
  std::map<std::string, std::shared_ptr<RunningStat>> stats_;    // guarded by mutex_
};

inline void register_counter(const std::string& name, std::shared_ptr<FPSCounter> counter) {
  PerfManager::instance().register_counter(name, std::move(counter));
}
inline void register_counter(const std::string& name, std::shared_ptr<RunningStat> stat) {
  PerfManager::instance().register_counter(name, std::move(stat));
}

}  // namespace perf

#endif  // VELMORA_UTILS_PERF_PERF_MANAGER_H_
