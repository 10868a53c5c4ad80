/*
 * Derives its clocks from the monotonic counter and the wall clock. Elapsed ticks come straight
 * from the counter; times of day add the counter's advance to an anchor held in a singleton; the
 * broken-down types split either value by division.
 */
#include "commkit/core/cm_tick_policy.h"

#include <time.h>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_clock.h"

// Integer division drops the microseconds: 1234567 becomes 1234000.
int64_t tick_policy::now() { return CmMonotonicMicros() / 1000 * 1000; }

int64_t low_tick_policy::now() { return tick_policy::now(); }

PretInitialationTimer::PretInitialationTimer()
    : m_llFrequency(1000000),
      m_llAnchorCounter(CmMonotonicMicros()),
      m_llAnchorWallUsec(CmWallMicros() / 1000000 * 1000000) {}

int64_t PretInitialationTimer::Now() const { return m_llAnchorWallUsec + (CmMonotonicMicros() - m_llAnchorCounter); }

int64_t timer_policy::now() {
  const PretInitialationTimer* anchor = CCmSingletonT<PretInitialationTimer>::Instance();
  if (!anchor) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pPretInitialationTimer");
    return 0;
  }
  return anchor->Now();
}

tick_type::tick_type() : tick_type(tick_policy::now()) {}

// For example, 3723004005 gives 1 h, 2 min, 3 s, 4 ms and 5 us.
tick_type::tick_type(long long u)
    : hours(static_cast<int32_t>(u / 3600000000LL)),
      minutes(static_cast<int32_t>((u / 60000000LL) % 60)),
      seconds(static_cast<int32_t>((u / 1000000LL) % 60)),
      milliseconds(static_cast<int32_t>((u / 1000) % 1000)),
      microseconds(static_cast<int32_t>(u % 1000)) {}

time_type::time_type() : time_type(timer_policy::now()) {}

time_type::time_type(long long u)
    : sec(0),
      min(0),
      hour(0),
      mday(0),
      mon(0),
      year(0),
      wday(0),
      yday(0),
      isdst(0),
      milliseconds(static_cast<int32_t>((u / 1000) % 1000)),
      microseconds(static_cast<int32_t>(u % 1000)) {
  const time_t t = static_cast<time_t>(u / 1000000);
  struct tm local {};
  if (!localtime_r(&t, &local)) return;
  sec = local.tm_sec;
  min = local.tm_min;
  hour = local.tm_hour;
  mday = local.tm_mday;
  // struct tm counts months from 0 and years from 1900.
  mon = local.tm_mon + 1;
  year = local.tm_year + 1900;
  wday = local.tm_wday;
  yday = local.tm_yday;
  isdst = local.tm_isdst;
}

// From 4294967290 to 10 gives 16.
uint32_t calculate_tick_interval(uint32_t aFrom, uint32_t aTo) { return aTo - aFrom; }
