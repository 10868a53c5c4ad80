/*
 * Turns pairs, timevals, doubles and clock readings into seconds and microseconds held in two
 * 32-bit fields. The pair, timeval and double setters, both compound operators and the clock
 * reader end in SetNormalized, which works in 64 bits so that carries and sums cannot overflow
 * before they are clamped. SetByTotalMsec writes the fields directly, because one division and its
 * remainder already agree in sign.
 */
#include "commkit/core/cm_time_value.h"

#include <cmath>
#include <limits>

#include "commkit/core/cm_clock.h"

namespace {

constexpr int64_t kOneSecondUsec = 1000000;

}  // namespace

constinit const CCmTimeValue CCmTimeValue::s_tvZero;
// The Raw constructor is constexpr and stores the fields as given, which constinit needs; the
// plain two-argument constructor runs SetNormalized and cannot be evaluated at compile time.
constinit const CCmTimeValue CCmTimeValue::s_tvMax(2147483647, 999999, CCmTimeValue::Raw{});

void CCmTimeValue::SetNormalized(int64_t aSec, int64_t aUsec) {
  // Whole seconds out of the microseconds (both directions), then make the
  // signs agree.
  aSec += aUsec / kOneSecondUsec;
  aUsec %= kOneSecondUsec;
  // (1, -300000) becomes (0, 700000), and (-1, 300000) becomes (0, -700000).
  if (aSec > 0 && aUsec < 0) {
    aSec -= 1;
    aUsec += kOneSecondUsec;
  } else if (aSec < 0 && aUsec > 0) {
    aSec += 1;
    aUsec -= kOneSecondUsec;
  }
  // Tested after the carry, so (2147483647, 1500000) is caught too and ends at (2147483647,
  // 999999).
  if (aSec > std::numeric_limits<int32_t>::max()) {
    aSec = std::numeric_limits<int32_t>::max();
    aUsec = kOneSecondUsec - 1;
  } else if (aSec < std::numeric_limits<int32_t>::min()) {
    aSec = std::numeric_limits<int32_t>::min();
    aUsec = -(kOneSecondUsec - 1);
  }
  m_lSec = static_cast<int32_t>(aSec);
  m_lUsec = static_cast<int32_t>(aUsec);
}

void CCmTimeValue::Set(int32_t aSec, int32_t aUsec) { SetNormalized(aSec, aUsec); }

void CCmTimeValue::Set(const timeval& aTv) { SetNormalized(aTv.tv_sec, aTv.tv_usec); }

void CCmTimeValue::Set(double aSec) {
  if (std::isnan(aSec)) {
    SetNormalized(0, 0);
    return;
  }
  constexpr double kMax = static_cast<double>(std::numeric_limits<int32_t>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<int32_t>::min());
  // Clamped before the cast, since converting a double outside the int64_t range is undefined.
  // Values between 2147483647 and 2147483648 pass and keep their fraction.
  if (aSec >= kMax + 1.0) {
    SetNormalized(std::numeric_limits<int32_t>::max(), kOneSecondUsec - 1);
    return;
  }
  if (aSec <= kMin - 1.0) {
    SetNormalized(std::numeric_limits<int32_t>::min(), -(kOneSecondUsec - 1));
    return;
  }
  const double whole = std::trunc(aSec);
  const int64_t sec = static_cast<int64_t>(whole);
  const int64_t usec = static_cast<int64_t>((aSec - whole) * 1000000.0);
  SetNormalized(sec, usec);
}

void CCmTimeValue::SetByTotalMsec(int32_t aMilliseconds) {
  m_lSec = aMilliseconds / 1000;
  m_lUsec = (aMilliseconds % 1000) * 1000;
}

int32_t CCmTimeValue::GetTotalInMsec() const {
  const int64_t ms = static_cast<int64_t>(m_lSec) * 1000 + m_lUsec / 1000;
  // The unsigned casts keep the low 32 bits: s_tvMax is 2147483647999 ms and comes out as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
}

CCmTimeValue& CCmTimeValue::operator+=(const CCmTimeValue& aRight) {
  SetNormalized(static_cast<int64_t>(m_lSec) + aRight.m_lSec, static_cast<int64_t>(m_lUsec) + aRight.m_lUsec);
  return *this;
}

CCmTimeValue& CCmTimeValue::operator-=(const CCmTimeValue& aRight) {
  SetNormalized(static_cast<int64_t>(m_lSec) - aRight.m_lSec, static_cast<int64_t>(m_lUsec) - aRight.m_lUsec);
  return *this;
}

CCmTimeValue operator+(const CCmTimeValue& aLeft, const CCmTimeValue& aRight) {
  CCmTimeValue result(aLeft);
  result += aRight;
  return result;
}

CCmTimeValue operator-(const CCmTimeValue& aLeft, const CCmTimeValue& aRight) {
  CCmTimeValue result(aLeft);
  result -= aRight;
  return result;
}

CCmTimeValue CCmTimeValue::GetTimeOfDay() {
  const int64_t now = CmWallMicros();
  CCmTimeValue tv;
  tv.SetNormalized(now / kOneSecondUsec, now % kOneSecondUsec);
  return tv;
}
