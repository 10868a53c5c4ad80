// The library's clock seam. Everything in the library that measures time
// reads it here: the monotonic clock for elapsed times, time-outs and timers
// (it never steps and never wraps), the wall clock only where a time of day
// is shown. Both are read through a platform::Clock (the real one unless a
// test installs its own to drive time without sleeping).
#ifndef COMMKIT_CORE_CM_CLOCK_H_
#define COMMKIT_CORE_CM_CLOCK_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"

// Microseconds of the monotonic clock, from an arbitrary origin.
CM_EXPORT int64_t CmMonotonicMicros();
// The same clock read cheaply, to within a few milliseconds (the kernel's
// tick): for the coarse checks done on every event (load reports, slow-event
// reports), where a precise reading would cost more than the work measured.
// Only compare it with its own readings.
CM_EXPORT int64_t CmCoarseMonotonicMicros();
// Microseconds since 1 January 1970 (UTC).
CM_EXPORT int64_t CmWallMicros();

namespace platform {
class Clock;
}

// Replaces the clock the library reads (steady_now for the monotonic
// readings, system_now for the wall clock); null restores
// platform::Clock::real(). The clock must stay valid until it is replaced.
CM_EXPORT void CmSetClockForTesting(const platform::Clock* clock);

#endif  // COMMKIT_CORE_CM_CLOCK_H_
