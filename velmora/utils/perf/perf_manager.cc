/*
 * Holds the process's current clock in an atomic pointer and the registered counters in one table
 * made on first use. A null pointer stands for the real clock, so the fallback is chosen at each
 * read rather than stored. Registering and finding hold the table's mutex for the whole call, the
 * warning about a replaced name included.
 */
#include "velmora/utils/perf/perf_manager.h"

#include <atomic>

#include "deps/mediapipe/framework/port/logging.h"

namespace perf {
namespace {

std::atomic<const platform::Clock*> g_clock{nullptr};

template <class Map, class Value>
void store(Map& map, const std::string& name, Value value, const char* kind) {
  // `value` is copied here, not moved, so it is still whole when the name is taken and the branch
  // below moves it in.
  auto [it, inserted] = map.try_emplace(name, value);
  if (!inserted) {
    LOG(WARNING) << "the " << kind << " \"" << name << "\" was registered before; the new one replaces it";
    it->second = std::move(value);
  }
}

}  // namespace

const platform::Clock& clock() {
  const platform::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : platform::Clock::real();
}

const platform::Clock* set_clock_for_testing(const platform::Clock* clock) {
  // One atomic swap returns the pointer to restore later, null when the real clock was in use.
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().steady_now().time_since_epoch()).count();
}

PerfManager& PerfManager::instance() {
  static PerfManager manager;
  return manager;
}

void PerfManager::register_counter(const std::string& name, std::shared_ptr<FPSCounter> counter) {
  std::lock_guard<std::mutex> lock(mutex_);
  store(counters_, name, std::move(counter), "rate counter");
}

void PerfManager::register_counter(const std::string& name, std::shared_ptr<RunningStat> stat) {
  std::lock_guard<std::mutex> lock(mutex_);
  store(stats_, name, std::move(stat), "statistic");
}

std::shared_ptr<FPSCounter> PerfManager::find_counter(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second;
}

std::shared_ptr<RunningStat> PerfManager::find_stat(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stats_.find(name);
  return it == stats_.end() ? nullptr : it->second;
}

}  // namespace perf
