// The clock behaviour through its local-time seam: hand angles and
// transforms for the edge times, scenes without hands or with duplicates, and
// transforms set by others between frames.
#include "velmora_effects/src/behavior.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "velmora_effects/src/scene.h"

namespace velmora::effects {
namespace {

// Leaves the other tm fields zero and skips mktime, so an unusual value such as second 60 reaches
// the behaviour as written.
std::tm at(int hour, int minute, int second) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

std::shared_ptr<Object> node(const std::string& name, std::vector<std::shared_ptr<Object>> children = {}) {
  return std::make_shared<Object>(name, std::move(children));
}

// A clock whose hands rest at distinct places, inside a scene.
struct Clock {
  Clock() {
    hour = node("clock_hand_hour");
    minute = node("clock_hand_minute");
    second = node("clock_hand_second");
    // A turn about X does not commute with the hour hand's shift along Y or the minute hand's
    // shift along Z, so multiplying rest pose and turn in the wrong order shows up in
    // expect_turned. The second hand's stretch along X does commute and would hide it.
    hour->rest_transform = Eigen::Translation3f(0, 1, 0) * Eigen::Affine3f::Identity();
    minute->rest_transform = Eigen::Translation3f(0, 0, 2) * Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitY());
    second->rest_transform = Eigen::Affine3f(Eigen::Scaling(2.0f, 1.0f, 1.0f));
    for (auto& hand : {hour, minute, second}) hand->transform = hand->rest_transform;
    // The hour hand is nested in one branch and the other two lie one level deeper in another, so
    // finding all three takes a full descent.
    scene = std::make_shared<Scene>(std::vector<std::shared_ptr<Object>>{
        node("face", {hour}), node("body", {node("inner", {minute, second})})});
  }
  std::shared_ptr<Object> hour, minute, second;
  std::shared_ptr<Scene> scene;
};

// The expected pose has the turn to the right of the rest pose, so the hand turns about its own X
// axis and keeps its resting place.
void expect_turned(const Object& hand, float angle) {
  const Eigen::Affine3f want = hand.rest_transform * Eigen::AngleAxisf(angle, Eigen::Vector3f::UnitX());
  EXPECT_TRUE(hand.transform.matrix().isApprox(want.matrix(), 1e-5f)) << hand.name << "\n" << hand.transform.matrix();
  EXPECT_TRUE(hand.dirty) << hand.name;
}

// Hour and minute hands move continuously: 9:45:30 is (9 + 45/60 + 30/3600) / 12 of a turn,
// 5.1094518 radians, and (45 + 30/60) / 60 of a turn, 4.7647491. Second 60 has to become 0 before
// it enters the minute angle, which then stays at 59/60 of a turn.
TEST(AnalogClock, AnglesAndHandTransformsForEdgeTimes) {
  struct Case {
    std::tm time;
    float hour, minute, second;
  };
  const Case cases[] = {
      {at(0, 0, 0), 0.0f, 0.0f, 0.0f},
      {at(12, 0, 0), 0.0f, 0.0f, 0.0f},
      {at(15, 30, 0), 1.8325958f, 3.1415927f, 0.0f},
      {at(9, 45, 30), 5.1094518f, 4.7647491f, 3.1415927f},
      {at(23, 59, 60), (11.0f + 59.0f / 60.0f) * 6.2831855f / 12.0f, 59.0f * 6.2831855f / 60.0f,
       0.0f},  // a leap second reduces to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.time.tm_hour) + ":" + std::to_string(c.time.tm_min) + ":" +
                 std::to_string(c.time.tm_sec));
    Clock clock;
    std::tm now = c.time;
    AnalogClockBehavior behaviour({clock.scene}, [&now] { return now; });
    ASSERT_EQ(behaviour.hour_hands(), std::vector<std::shared_ptr<Object>>{clock.hour});
    ASSERT_EQ(behaviour.minute_hands(), std::vector<std::shared_ptr<Object>>{clock.minute});
    ASSERT_EQ(behaviour.second_hands(), std::vector<std::shared_ptr<Object>>{clock.second});
    // Cleared so that a raised flag afterwards comes from update() and not from building the scene
    // or the behaviour.
    for (auto& hand : {clock.hour, clock.minute, clock.second}) hand->dirty = false;
    behaviour.update();
    EXPECT_NEAR(behaviour.hour_angle(), c.hour, 1e-6f);
    EXPECT_NEAR(behaviour.minute_angle(), c.minute, 1e-6f);
    EXPECT_NEAR(behaviour.second_angle(), c.second, 1e-6f);
    expect_turned(*clock.hour, c.hour);
    expect_turned(*clock.minute, c.minute);
    expect_turned(*clock.second, c.second);
    // Holds for the midnight and noon rows, where a zero angle makes the turn the identity.
    if (c.hour == 0.0f && c.minute == 0.0f) {
      EXPECT_TRUE(clock.hour->transform.isApprox(clock.hour->rest_transform)) << "the rest pose";
    }
  }
}

TEST(AnalogClock, SceneWithoutHandsOnlyComputesTheAngles) {
  // The name differs from clock_hand_hour, so the node must neither be picked up as a hand nor
  // moved by update().
  auto scene = std::make_shared<Scene>(std::vector<std::shared_ptr<Object>>{node("clock", {node("Hand_Hour")})});
  AnalogClockBehavior behaviour({scene}, [] { return at(15, 30, 0); });
  EXPECT_TRUE(behaviour.hour_hands().empty());
  EXPECT_TRUE(behaviour.minute_hands().empty());
  EXPECT_TRUE(behaviour.second_hands().empty());
  behaviour.update();
  EXPECT_NEAR(behaviour.minute_angle(), 3.1415927f, 1e-6f);
  EXPECT_TRUE(scene->find("Hand_Hour")->transform.isApprox(Eigen::Affine3f::Identity()));
}

TEST(AnalogClock, DuplicateNamesDriveOnlyTheFirstDepthFirst) {
  auto deep = node("clock_hand_hour");
  auto later = node("clock_hand_hour");
  // The nested hand comes first depth first, while a breadth-first search would meet the shallower
  // one before it.
  auto scene = std::make_shared<Scene>(
      std::vector<std::shared_ptr<Object>>{node("a", {node("b", {deep})}), later});
  AnalogClockBehavior behaviour({scene}, [] { return at(3, 0, 0); });
  ASSERT_EQ(behaviour.hour_hands(), std::vector<std::shared_ptr<Object>>{deep});
  behaviour.update();
  expect_turned(*deep, 3.0f * 6.2831855f / 12.0f);
  EXPECT_TRUE(later->transform.isApprox(Eigen::Affine3f::Identity()));

  // Each given object contributes its own first match.
  AnalogClockBehavior both({scene, later}, [] { return at(3, 0, 0); });
  // The second argument is itself a hand, so the search has to test the given object as well as
  // its descendants. Matches follow the order of the given objects.
  EXPECT_EQ(both.hour_hands(), (std::vector<std::shared_ptr<Object>>{deep, later}));
}

TEST(AnalogClock, TransformSetBetweenFramesIsReplaced) {
  Clock clock;
  std::tm now = at(9, 45, 30);
  // The clock source captures now by reference, so assigning to it below changes what the next
  // update() sees.
  AnalogClockBehavior behaviour({clock.scene}, [&now] { return now; });
  behaviour.update();
  clock.minute->transform = Eigen::Affine3f(Eigen::Translation3f(5, 5, 5));
  clock.hour->transform.rotate(Eigen::AngleAxisf(1.0f, Eigen::Vector3f::UnitZ()));
  now = at(9, 45, 31);
  behaviour.update();
  expect_turned(*clock.minute, (31.0f / 60.0f + 45.0f) * 6.2831855f / 60.0f);
  expect_turned(*clock.hour, (9.0f + 45.0f / 60.0f + 31.0f / 3600.0f) * 6.2831855f / 12.0f);
  // The same time again gives the same transforms: nothing accumulates.
  const Eigen::Affine3f second = clock.second->transform;
  behaviour.update();
  EXPECT_TRUE(clock.second->transform.isApprox(second));
}

// The real time is unknown here, so only ranges are checked; whole seconds from 0 to 59 reach at
// most 59/60 of a turn, about 6.178.
TEST(AnalogClock, DefaultSourceIsTheLocalTime) {
  Clock clock;
  AnalogClockBehavior behaviour({clock.scene});
  behaviour.update();
  EXPECT_GE(behaviour.second_angle(), 0.0f);
  EXPECT_LT(behaviour.second_angle(), 6.2831855f);
  EXPECT_GE(behaviour.hour_angle(), 0.0f);
  EXPECT_LT(behaviour.hour_angle(), 6.2831855f + 1e-4f);
}

}  // namespace
}  // namespace velmora::effects
