/*
 * Turns the clock hands found in scene models to the current time of day. The constructor searches
 * each model once and keeps shared pointers to the hands alone, leaving the base class lists
 * empty. update() then reads the time source once, derives three angles from that one reading and
 * writes them into the hands' transforms.
 */
#include "velmora_effects/src/behavior.h"

#include <Eigen/Geometry>
#include <cmath>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/static_tables.h"

namespace velmora::effects {

Behavior::Behavior(std::vector<std::shared_ptr<Object>> objects, std::vector<std::shared_ptr<void>> resources)
    : objects_(std::move(objects)), resources_(std::move(resources)) {}

AnalogClockBehavior::AnalogClockBehavior(std::vector<std::shared_ptr<Object>> objects, LocalTimeSource local_time,
                                         const platform::Clock& clock)
    : Behavior({}, {}), local_time_(std::move(local_time)) {
  if (!local_time_) local_time_ = [source = &clock] { return source->local_now(); };
  for (const auto& object : objects) {
    if (!object) continue;
    if (auto hand = object->find(tables::kClockHandHour)) hour_hands_.push_back(std::move(hand));
    if (auto hand = object->find(tables::kClockHandMinute)) minute_hands_.push_back(std::move(hand));
    if (auto hand = object->find(tables::kClockHandSecond)) second_hands_.push_back(std::move(hand));
  }
}

void AnalogClockBehavior::update() {
  const std::tm now = local_time_();
  const float s = std::fmod(float(now.tm_sec), 60.0f);
  const float m = std::fmod(float(now.tm_min), 60.0f);
  const float h = std::fmod(float(now.tm_hour), 12.0f);
  constexpr float kTwoPi = 6.2831855f;
  // The hour hand creeps with minutes and seconds: 15:30:00 wraps to 3, giving 3.5 twelfths of a
  // turn, about 1.83 radians or 105 degrees.
  hour_angle_ = (h + m / 60.0f + s / 3600.0f) * kTwoPi / 12.0f;
  minute_angle_ = (s / 60.0f + m) * kTwoPi / 60.0f;
  second_angle_ = s * kTwoPi / 60.0f;

  auto turn = [](const std::vector<std::shared_ptr<Object>>& hands, float angle) {
    for (const auto& hand : hands) {
      // Starting from rest_transform, not the current transform, keeps the rotations of earlier
      // frames from adding up.
      hand->transform = hand->rest_transform * Eigen::AngleAxisf(angle, Eigen::Vector3f::UnitX());
      hand->mark_dirty();
    }
  };
  turn(hour_hands_, hour_angle_);
  turn(minute_hands_, minute_angle_);
  turn(second_hands_, second_angle_);
}

}  // namespace velmora::effects
