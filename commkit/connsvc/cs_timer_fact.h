// Elapsed-time stamps of the framed connections.
//
// A stamp keeps one start tick (microseconds of TickPolicy) and answers the
// time since then in microseconds, milliseconds or seconds. A start after
// now is a counter that went back past the start (a 32-bit tick wraps);
// the stamp then answers 0 and traces, unless the start lies within a year
// of the counter's top, where it counts on across the wrap.
//
// Constructing a stamp pins the constructing thread to processor 0: the
// framed connections are built on the network thread, which so stays on one
// processor once the first of them exists. A refused pin is traced and the
// stamp works all the same. reset() never pins.
//
// Thread safety: none; a stamp belongs to one connection on its thread.
#ifndef COMMKIT_CONNSVC_CS_TIMER_FACT_H_
#define COMMKIT_CONNSVC_CS_TIMER_FACT_H_

#include <cstdint>
#include <limits>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_tick_policy.h"
#include "commkit/core/kvotrace.h"

// Pins the calling thread to processor 0; traces the failure on behalf of
// `aStamp`.
CM_EXPORT void CsPinThreadForStamp(const void* aStamp);

// Replaces what pins the thread: returns 0 or an error number. Null restores
// the system's pinning.
using CsThreadPinner = int (*)();
CM_EXPORT void CsSetThreadPinnerForTesting(CsThreadPinner aPinner);

template <class TickPolicy>
class timer_fact {
 public:
  explicit timer_fact(int64_t aStart = -1) {
    CsPinThreadForStamp(this);
    reset(aStart);
  }
  timer_fact(const timer_fact&) = default;
  timer_fact& operator=(const timer_fact&) = default;

  // -1 stands for now.
  void reset(int64_t aStart = -1) { m_llTag = aStart == -1 ? now() : aStart; }

  static int64_t now() { return TickPolicy::now(); }

  int64_t elapsed() const { return Elapsed(1, 31535999999999LL, "timer_fact::elapsed"); }
  int64_t elapsed_mills() const { return Elapsed(1000, 31535999999LL, "timer_fact::elapsed_mills"); }
  int64_t elapsed_sec() const { return Elapsed(1000000, 31535999LL, "timer_fact::elapsed_sec"); }

  bool overtime_mills(int64_t aLimit) const { return elapsed_mills() >= aLimit; }
  bool overtime_sec(int64_t aLimit) const { return elapsed_sec() >= aLimit; }

  int64_t start() const { return m_llTag; }

 private:
  // Both sides are divided before subtracting, so the answer is in whole
  // units of the counter's own readings.
  int64_t Elapsed(int64_t aUnit, int64_t aYear, const char* aName) const {
    const int64_t n = now() / aUnit;
    const int64_t s = m_llTag / aUnit;
    if (s <= n) return n - s;
    const int64_t r = (std::numeric_limits<int64_t>::max() - m_llTag) / aUnit;
    if (r > aYear) {
      CM_WARNING_TRACE(aName << " over one year, no support, remain = " << r
                             << " this=" << static_cast<const void*>(this));
      CM_INFO_TRACE(aName << " now_t = " << n << " tag_ = " << s << " remain = " << r
                          << " this=" << static_cast<const void*>(this));
      return 0;
    }
    return r != 0 ? n + r : n - s;
  }

  int64_t m_llTag = 0;
};

using CCsTimerFact = timer_fact<tick_policy>;

#endif  // COMMKIT_CONNSVC_CS_TIMER_FACT_H_
