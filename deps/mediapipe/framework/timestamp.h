// Packet timestamps: signed 64-bit counts of microseconds, with special values
// at both ends of the range.
//
//   Unset < Unstarted < PreStream < Min ... Max < PostStream < OneOverPostStream < Done
//
// A stream carries packets at strictly increasing timestamps between Min and
// Max, optionally one PreStream packet first and one PostStream packet last.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_TIMESTAMP_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_TIMESTAMP_H_

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>

namespace mediapipe {

class TimestampDiff {
 public:
  constexpr TimestampDiff() = default;
  constexpr explicit TimestampDiff(int64_t value) : value_(value) {}
  constexpr int64_t Value() const { return value_; }
  double Seconds() const { return static_cast<double>(value_) / 1e6; }
  constexpr auto operator<=>(const TimestampDiff&) const = default;
  TimestampDiff operator-() const { return TimestampDiff(-value_); }
  TimestampDiff operator+(TimestampDiff o) const { return TimestampDiff(value_ + o.value_); }
  TimestampDiff operator-(TimestampDiff o) const { return TimestampDiff(value_ - o.value_); }

 private:
  int64_t value_ = 0;
};

class Timestamp {
 public:
  // Unset.
  constexpr Timestamp() = default;
  constexpr explicit Timestamp(int64_t microseconds) : value_(microseconds) {}

  constexpr int64_t Value() const { return value_; }
  constexpr int64_t Microseconds() const { return value_; }
  double Seconds() const { return static_cast<double>(value_) / 1e6; }
  static Timestamp FromSeconds(double seconds) { return Timestamp(static_cast<int64_t>(seconds * 1e6)); }

  static constexpr Timestamp Unset() { return Timestamp(kMin64); }
  static constexpr Timestamp Unstarted() { return Timestamp(kMin64 + 1); }
  static constexpr Timestamp PreStream() { return Timestamp(kMin64 + 2); }
  static constexpr Timestamp Min() { return Timestamp(kMin64 + 3); }
  static constexpr Timestamp Max() { return Timestamp(kMax64 - 3); }
  static constexpr Timestamp PostStream() { return Timestamp(kMax64 - 2); }
  static constexpr Timestamp OneOverPostStream() { return Timestamp(kMax64 - 1); }
  static constexpr Timestamp Done() { return Timestamp(kMax64); }

  // Between Min and Max, inclusive.
  constexpr bool IsRangeValue() const { return value_ >= Min().value_ && value_ <= Max().value_; }
  constexpr bool IsSpecialValue() const { return !IsRangeValue(); }
  // A range value, PreStream or PostStream.
  constexpr bool IsAllowedInStream() const {
    return IsRangeValue() || value_ == PreStream().value_ || value_ == PostStream().value_;
  }

  // The smallest timestamp a packet may have after one at this timestamp.
  Timestamp NextAllowedInStream() const;
  // The largest timestamp below this one that a packet may have.
  Timestamp PreviousAllowedInStream() const;
  // Whether a packet at this timestamp may still be followed by another.
  bool HasNextAllowedInStream() const { return NextAllowedInStream() != OneOverPostStream() && *this != Done(); }

  std::string DebugString() const;

  constexpr auto operator<=>(const Timestamp&) const = default;

  // Arithmetic saturates: special values stay as they are, range values stay
  // within Min..Max.
  Timestamp operator+(TimestampDiff d) const;
  Timestamp operator-(TimestampDiff d) const { return *this + (-d); }
  Timestamp operator+(int64_t d) const { return *this + TimestampDiff(d); }
  Timestamp operator-(int64_t d) const { return *this + TimestampDiff(-d); }
  TimestampDiff operator-(Timestamp o) const { return TimestampDiff(value_ - o.value_); }
  Timestamp& operator+=(TimestampDiff d) { return *this = *this + d; }
  Timestamp& operator-=(TimestampDiff d) { return *this = *this - d; }
  Timestamp& operator++() { return *this = *this + 1; }
  Timestamp operator++(int) {
    Timestamp t = *this;
    ++*this;
    return t;
  }

 private:
  static constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  int64_t value_ = kMin64;
};

std::ostream& operator<<(std::ostream& os, Timestamp t);
std::ostream& operator<<(std::ostream& os, TimestampDiff d);

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_TIMESTAMP_H_
