// CCmTimeValue: the library's time and interval type (seconds and
// microseconds, both signed 32-bit). Every timer interval, time-out, wait
// and time of day is one.
//
// Normal form, kept by every operation that normalises: |usec| < 1000000 and
// the microseconds never have the opposite sign of a nonzero seconds field
// (minus half a second is (0, -500000)). Results that leave the 32-bit
// seconds range saturate at its ends instead of wrapping, so "never"
// (s_tvMax) plus anything stays "never".
#ifndef COMMKIT_CORE_CM_TIME_VALUE_H_
#define COMMKIT_CORE_CM_TIME_VALUE_H_

#include <sys/time.h>

#include <cstdint>

#include "commkit/core/cm_defines.h"

class CM_EXPORT CCmTimeValue {
 public:
  constexpr CCmTimeValue() : m_lSec(0), m_lUsec(0) {}
  // Not normalised (there is nothing to normalise).
  constexpr explicit CCmTimeValue(int32_t aSec) : m_lSec(aSec), m_lUsec(0) {}
  CCmTimeValue(int32_t aSec, int32_t aUsec) { Set(aSec, aUsec); }
  explicit CCmTimeValue(const timeval& aTv) { Set(aTv); }
  // Seconds and fraction, each truncated toward zero.
  explicit CCmTimeValue(double aSec) { Set(aSec); }

  void Set(int32_t aSec, int32_t aUsec);
  void Set(const timeval& aTv);
  void Set(double aSec);
  // ms / 1000 seconds and (ms % 1000) x 1000 microseconds (signs agree).
  void SetByTotalMsec(int32_t aMilliseconds);

  int32_t GetSec() const { return m_lSec; }
  int32_t GetUsec() const { return m_lUsec; }
  // seconds x 1000 + usec / 1000, wrapping at 32 bits as the interface's
  // 32-bit result does.
  int32_t GetTotalInMsec() const;

  CCmTimeValue& operator+=(const CCmTimeValue& aRight);
  CCmTimeValue& operator-=(const CCmTimeValue& aRight);

  // The current wall-clock time since 1 January 1970 (UTC).
  static CCmTimeValue GetTimeOfDay();

  static const CCmTimeValue s_tvZero;  // (0, 0)
  static const CCmTimeValue s_tvMax;   // (2147483647, 999999), "never"

 private:
  friend CM_EXPORT CCmTimeValue operator+(const CCmTimeValue&, const CCmTimeValue&);
  friend CM_EXPORT CCmTimeValue operator-(const CCmTimeValue&, const CCmTimeValue&);
  struct Raw {};
  constexpr CCmTimeValue(int32_t aSec, int32_t aUsec, Raw) : m_lSec(aSec), m_lUsec(aUsec) {}
  void SetNormalized(int64_t aSec, int64_t aUsec);

  int32_t m_lSec;
  int32_t m_lUsec;
};
static_assert(sizeof(CCmTimeValue) == 8, "CCmTimeValue is two 32-bit fields");

CM_EXPORT CCmTimeValue operator+(const CCmTimeValue& aLeft, const CCmTimeValue& aRight);
CM_EXPORT CCmTimeValue operator-(const CCmTimeValue& aLeft, const CCmTimeValue& aRight);

inline bool operator==(const CCmTimeValue& a, const CCmTimeValue& b) {
  return a.GetSec() == b.GetSec() && a.GetUsec() == b.GetUsec();
}
inline bool operator!=(const CCmTimeValue& a, const CCmTimeValue& b) { return !(a == b); }
inline bool operator<(const CCmTimeValue& a, const CCmTimeValue& b) {
  return a.GetSec() < b.GetSec() || (a.GetSec() == b.GetSec() && a.GetUsec() < b.GetUsec());
}
inline bool operator>(const CCmTimeValue& a, const CCmTimeValue& b) { return b < a; }
inline bool operator<=(const CCmTimeValue& a, const CCmTimeValue& b) { return !(b < a); }
inline bool operator>=(const CCmTimeValue& a, const CCmTimeValue& b) { return !(a < b); }

#endif  // COMMKIT_CORE_CM_TIME_VALUE_H_
