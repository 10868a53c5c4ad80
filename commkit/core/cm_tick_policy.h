// Clock policies: 64-bit microsecond clocks for elapsed time and for times
// of day, and their broken-down forms for display.
//
// tick_policy / low_tick_policy: a millisecond tick times 1000, taken from
// the 64-bit monotonic clock, so elapsed times never wrap (a 32-bit
// millisecond tick would wrap after 49.7 days). Where the interface keeps
// 32-bit ticks (calculate_tick_interval), intervals are taken modulo 2^32.
//
// timer_policy: microseconds since 1 January 1970 (UTC), anchored at first
// use at the wall clock in whole seconds and then advancing with the
// monotonic clock, not with later steps of the system clock.
#ifndef COMMKIT_CORE_CM_TICK_POLICY_H_
#define COMMKIT_CORE_CM_TICK_POLICY_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"

struct CM_EXPORT tick_policy {
  static int64_t now();
};

struct CM_EXPORT low_tick_policy {
  static int64_t now();
};

struct CM_EXPORT timer_policy {
  static int64_t now();
};

// The anchor of timer_policy, one per process, held by a singleton of the
// clean-up list (made again on the next use after clean-up).
class CM_EXPORT PretInitialationTimer {
 public:
  PretInitialationTimer();

  int64_t Now() const;

 private:
  [[maybe_unused]] int64_t m_llFrequency;       // counter units per second (the monotonic clock counts microseconds)
  int64_t m_llAnchorCounter;   // monotonic microseconds at the anchor
  int64_t m_llAnchorWallUsec;  // wall clock at the anchor, whole seconds in microseconds
};

// A microsecond tick broken down. Hours are unbounded.
struct CM_EXPORT tick_type {
  tick_type();
  explicit tick_type(long long aMicroseconds);

  int32_t hours;
  int32_t minutes;
  int32_t seconds;
  int32_t milliseconds;
  int32_t microseconds;
};

// A timer_policy time broken down in local time. When the conversion fails,
// the nine calendar fields are 0.
struct CM_EXPORT time_type {
  time_type();
  explicit time_type(long long aMicroseconds);

  int32_t sec;
  int32_t min;
  int32_t hour;
  int32_t mday;
  int32_t mon;   // 1 to 12
  int32_t year;  // four digits
  int32_t wday;
  int32_t yday;
  int32_t isdst;
  int32_t milliseconds;
  int32_t microseconds;
};

struct CM_EXPORT formatted_ticker {
  static tick_type now() { return tick_type(tick_policy::now()); }
};

struct CM_EXPORT formatted_timer {
  static time_type now() { return time_type(timer_policy::now()); }
};

// to - from in 32-bit unsigned arithmetic: right across a wrap of the
// counter between the two readings.
CM_EXPORT uint32_t calculate_tick_interval(uint32_t aFrom, uint32_t aTo);

#endif  // COMMKIT_CORE_CM_TICK_POLICY_H_
