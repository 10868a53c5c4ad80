// The registration rule of the solution setters that hold one callback,
// driven through a stand-in for the graph's output stream.
#include "velmora_arch/solution.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using comms::VelmoraResult;

// One output stream: the observers registered on it, each called per packet.
struct FakeStream {
  std::vector<std::function<void(int)>> observers;
  VelmoraResult next_status = VelmoraResult::success();
  int registrations = 0;

  void deliver(int packet) {
    for (auto& observer : observers) observer(packet);
  }
};

// A mask-style setter over a HeldCallback, registering on `stream`.
struct MaskKind {
  HeldCallback<int> held;
  FakeStream stream;

  VelmoraResult set(std::function<void(int)> callback, bool force_observe) {
    return held.set(std::move(callback), force_observe, "Mask callback is empty", [this] {
      ++stream.registrations;
      if (!stream.next_status.ok()) return stream.next_status;
      stream.observers.push_back([this](int packet) { held.call(packet); });
      return VelmoraResult::success();
    });
  }
};

TEST(SolutionHeldCallback, EmptyCallbackIsRefusedAndTheHeldOneStays) {
  MaskKind kind;
  std::vector<int> first;
  ASSERT_TRUE(kind.set([&](int packet) { first.push_back(packet); }, false).ok());

  for (bool force : {false, true}) {
    const VelmoraResult refused = kind.set(nullptr, force);
    EXPECT_EQ(refused.code, VelmoraResult::kFailure);
    EXPECT_EQ(refused.message.value_or(""), "Mask callback is empty");
  }
  kind.stream.deliver(7);
  EXPECT_EQ(first, (std::vector<int>{7}));
  EXPECT_EQ(kind.stream.registrations, 1);
}

TEST(SolutionHeldCallback, RegistrationTable) {
  struct Case {
    const char* name;
    bool second_force;
    int registrations;   // observers asked for after both calls
    int first_calls;     // per delivered packet
    int second_calls;
  };
  const Case cases[] = {
      // A replacement takes effect from the next packet; the first observer
      // calls whichever callback is held.
      {"replace", false, 1, 0, 1},
      // A forced second registration: the held callback runs once per observer.
      {"forced", true, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaskKind kind;
    int first = 0;
    int second = 0;
    ASSERT_TRUE(kind.set([&](int) { ++first; }, false).ok());
    kind.stream.deliver(1);
    EXPECT_EQ(first, 1);
    first = 0;
    ASSERT_TRUE(kind.set([&](int) { ++second; }, c.second_force).ok());
    kind.stream.deliver(2);
    EXPECT_EQ(kind.stream.registrations, c.registrations);
    EXPECT_EQ(first, c.first_calls);
    EXPECT_EQ(second, c.second_calls);
  }
}

TEST(SolutionHeldCallback, FailedRegistrationKeepsTheCallbackAndIsNotRetried) {
  MaskKind kind;
  kind.stream.next_status = VelmoraResult::failure("no such stream");
  const VelmoraResult failed = kind.set([](int) {}, false);
  EXPECT_EQ(failed.code, VelmoraResult::kFailure);
  EXPECT_EQ(failed.message.value_or(""), "no such stream");
  EXPECT_TRUE(kind.held.held());

  kind.stream.next_status = VelmoraResult::success();
  EXPECT_TRUE(kind.set([](int) {}, false).ok());
  EXPECT_EQ(kind.stream.registrations, 1);
  EXPECT_TRUE(kind.stream.observers.empty());

  // Forcing registers again.
  EXPECT_TRUE(kind.set([](int) {}, true).ok());
  EXPECT_EQ(kind.stream.registrations, 2);
  EXPECT_EQ(kind.stream.observers.size(), 1u);
}

TEST(SolutionHeldCallback, CallWithoutCallbackDoesNothing) {
  HeldCallback<std::string> held;
  EXPECT_FALSE(held.held());
  held.call("ignored");
}

}  // namespace
}  // namespace velmora
