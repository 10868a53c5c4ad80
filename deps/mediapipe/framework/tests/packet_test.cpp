// Packets and timestamps.
#include "deps/mediapipe/framework/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/expect_fatal.h"

namespace mediapipe {
namespace {

// Covers the packet as a shared, typed payload with its own timestamp, and the order and stepping
// rules of timestamps. Copies of a packet point to one payload, which decides when it may be
// consumed. Reading with the wrong type is logged at FATAL and yields a default value, which
// FatalCounter makes countable. The timestamp tests then walk through the special values around
// the normal range.
TEST(PacketTest, PayloadIsSharedAndTimestampIsPerCopy) {
  Packet p = MakePacket<std::string>("hello");
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_EQ(p.Timestamp(), Timestamp::Unset());
  Packet q = p.At(Timestamp(5));
  EXPECT_EQ(q.Timestamp(), Timestamp(5));
  EXPECT_EQ(p.Timestamp(), Timestamp::Unset());
  // Equal addresses show that At made a new packet around the same string instead of copying it.
  EXPECT_EQ(&p.Get<std::string>(), &q.Get<std::string>());
  EXPECT_TRUE(Packet().IsEmpty());
  EXPECT_TRUE(p.ValidateAsType<std::string>().ok());
  EXPECT_FALSE(p.ValidateAsType<int>().ok());
  EXPECT_FALSE(Packet().ValidateAsType<int>().ok());
}

TEST(PacketTest, AdoptAndConsumeMoveOnlyPayloads) {
  // The payload is itself a unique_ptr, which cannot be copied, so Adopt takes over a
  // heap-allocated one.
  Packet p = Adopt(new std::unique_ptr<int>(new int(9)));
  EXPECT_EQ(*p.Get<std::unique_ptr<int>>(), 9);
  Packet shared = p;
  EXPECT_FALSE(p.Consume<std::unique_ptr<int>>().ok());  // shared
  // Dropping the second packet leaves p as the sole holder, and the Consume that failed before now
  // succeeds and empties p.
  shared = Packet();
  auto owned = p.Consume<std::unique_ptr<int>>();
  ASSERT_TRUE(owned.ok());
  // The three dereferences go through the status wrapper, the returned owner and the payload's own
  // unique_ptr.
  EXPECT_EQ(***owned, 9);
  EXPECT_TRUE(p.IsEmpty());
  int local = 3;
  // The packet merely points to the local variable, which must outlive it. As it does not own the
  // value, it cannot give it away, and Consume fails.
  Packet foreign = PointToForeign(&local);
  EXPECT_EQ(&foreign.Get<int>(), &local);
  EXPECT_FALSE(foreign.Consume<int>().ok());
}

// Counts FATAL records instead of storing them, and restores the earlier sink when it goes out of
// scope.
class FatalCounter : public LogSink {
 public:
  FatalCounter() { previous_ = SetLogSink(this); }
  ~FatalCounter() override { SetLogSink(previous_); }
  void Send(const LogRecord& r) override { fatal += r.severity == FATAL; }
  int fatal = 0;

 private:
  LogSink* previous_;
};

TEST(PacketTest, WrongTypeIsLoggedAndReadsDefault) {
  ScopedExpectFatal expect_fatal;
  FatalCounter counter;
  Packet p = MakePacket<int>(1);
  EXPECT_EQ(p.Get<std::string>(), "");
  EXPECT_EQ(Packet().Get<int>(), 0);
  // One record comes from asking an int packet for a string, the other from reading an empty
  // packet.
  EXPECT_EQ(counter.fatal, 2);
}

struct TimestampCase {
  Timestamp t;
  Timestamp next;
  Timestamp previous;
};

class TimestampStepTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampStepTest, NextAndPreviousAllowed) {
  EXPECT_EQ(GetParam().t.NextAllowedInStream(), GetParam().next);
  EXPECT_EQ(GetParam().t.PreviousAllowedInStream(), GetParam().previous);
}

// Normal values step by one, but the ends are special. Max is followed by PostStream. PreStream
// and PostStream both step to OneOverPostStream, since a packet at either must be the sole one in
// its stream. Going back from Min gives PreStream.
INSTANTIATE_TEST_SUITE_P(
    Values, TimestampStepTest,
    ::testing::Values(TimestampCase{Timestamp(5), Timestamp(6), Timestamp(4)},
                      TimestampCase{Timestamp::Min(), Timestamp::Min() + 1, Timestamp::PreStream()},
                      TimestampCase{Timestamp::Max(), Timestamp::PostStream(), Timestamp::Max() - 1},
                      TimestampCase{Timestamp::PreStream(), Timestamp::OneOverPostStream(), Timestamp::Unstarted()},
                      TimestampCase{Timestamp::PostStream(), Timestamp::OneOverPostStream(), Timestamp::Max()},
                      TimestampCase{Timestamp::Done(), Timestamp::OneOverPostStream(), Timestamp::PostStream()}));

TEST(TimestampTest, OrderArithmeticAndText) {
  EXPECT_LT(Timestamp::Unset(), Timestamp::Unstarted());
  EXPECT_LT(Timestamp::Unstarted(), Timestamp::PreStream());
  EXPECT_LT(Timestamp::PreStream(), Timestamp::Min());
  EXPECT_LT(Timestamp::Max(), Timestamp::PostStream());
  EXPECT_LT(Timestamp::OneOverPostStream(), Timestamp::Done());
  EXPECT_EQ(Timestamp(10) + 5, Timestamp(15));
  EXPECT_EQ(Timestamp(10) - Timestamp(4), TimestampDiff(6));
  // Adding 5 to Max must not spill into the special values that lie above it.
  EXPECT_EQ(Timestamp::Max() + 5, Timestamp::Max());        // saturates
  EXPECT_EQ(Timestamp::PostStream() + 5, Timestamp::PostStream());  // special values stay
  EXPECT_TRUE(Timestamp(0).IsRangeValue());
  EXPECT_FALSE(Timestamp::PreStream().IsRangeValue());
  EXPECT_TRUE(Timestamp::PreStream().IsAllowedInStream());
  EXPECT_FALSE(Timestamp::Done().IsAllowedInStream());
  // Values count microseconds, so 1500000 is 1.5 seconds.
  EXPECT_EQ(Timestamp(1500000).Seconds(), 1.5);
  EXPECT_EQ(Timestamp(42).DebugString(), "42");
  EXPECT_EQ(Timestamp::Unset().DebugString(), "Timestamp::Unset()");
  EXPECT_EQ(Timestamp().Value(), Timestamp::Unset().Value());
}

}  // namespace
}  // namespace mediapipe
