/*
 * Steps, shifts and prints timestamps while respecting the special values at both ends of the
 * 64-bit range. The step methods deal with those values first and use a plain step of one for the
 * rest; operator+ is the base of the other shifting operators, increments included.
 */
#include "deps/mediapipe/framework/timestamp.h"

#include <ostream>

namespace mediapipe {

Timestamp Timestamp::NextAllowedInStream() const {
  // PreStream must be tested first, since a plain step would lead to Min; like PostStream, it gets
  // no successor.
  if (*this == PreStream() || *this >= PostStream()) return OneOverPostStream();
  if (*this < PreStream()) return PreStream();
  if (*this == Max()) return PostStream();
  return Timestamp(value_ + 1);
}

Timestamp Timestamp::PreviousAllowedInStream() const {
  if (*this <= Min()) return *this == Min() ? PreStream() : Unstarted();
  if (*this > PostStream()) return PostStream();
  if (*this == PostStream()) return Max();
  return Timestamp(value_ - 1);
}

Timestamp Timestamp::operator+(TimestampDiff d) const {
  if (IsSpecialValue()) return *this;
  int64_t v = d.Value();
  // Comparing before adding avoids signed overflow, which is undefined. Max - 2 plus 5 gives Max.
  if (v > 0 && value_ > Max().value_ - v) return Max();
  if (v < 0 && value_ < Min().value_ - v) return Min();
  return Timestamp(value_ + v);
}

std::string Timestamp::DebugString() const {
  if (*this == Unset()) return "Timestamp::Unset()";
  if (*this == Unstarted()) return "Timestamp::Unstarted()";
  if (*this == PreStream()) return "Timestamp::PreStream()";
  if (*this == Min()) return "Timestamp::Min()";
  if (*this == Max()) return "Timestamp::Max()";
  if (*this == PostStream()) return "Timestamp::PostStream()";
  if (*this == OneOverPostStream()) return "Timestamp::OneOverPostStream()";
  if (*this == Done()) return "Timestamp::Done()";
  return std::to_string(value_);
}

std::ostream& operator<<(std::ostream& os, Timestamp t) { return os << t.DebugString(); }
std::ostream& operator<<(std::ostream& os, TimestampDiff d) { return os << d.Value(); }

}  // namespace mediapipe
