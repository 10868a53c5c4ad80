#include "commkit/core/cm_clock.h"

#include <time.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<const CmClockSource*> g_source{nullptr};

}  // namespace

int64_t CmMonotonicMicros() {
  if (const CmClockSource* s = g_source.load(std::memory_order_acquire)) return s->monotonic_micros();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t CmCoarseMonotonicMicros() {
  if (const CmClockSource* s = g_source.load(std::memory_order_acquire)) return s->monotonic_micros();
  timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return CmMonotonicMicros();
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

int64_t CmWallMicros() {
  if (const CmClockSource* s = g_source.load(std::memory_order_acquire)) return s->wall_micros();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CmSetClockSourceForTesting(const CmClockSource* source) { g_source.store(source, std::memory_order_release); }
