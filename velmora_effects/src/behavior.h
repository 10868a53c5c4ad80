// Behaviours animate objects of a scene once per frame, before the scene is
// drawn. AnalogClockBehavior turns the hands of a clock model to the local
// time of day.
//
// Thread rules: update() runs on the compositor node's thread and writes
// transforms of objects only that node's views draw, before they render.
#ifndef VELMORA_EFFECTS_SRC_BEHAVIOR_H_
#define VELMORA_EFFECTS_SRC_BEHAVIOR_H_

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.h"

namespace velmora::effects {

class Object;

class Behavior {
 public:
  Behavior(std::vector<std::shared_ptr<Object>> objects, std::vector<std::shared_ptr<void>> resources);
  virtual void update() = 0;

 protected:
  // Behaviours are held through shared pointers made for the concrete class,
  // never deleted through this base.
  ~Behavior() = default;

  std::vector<std::shared_ptr<Object>> objects_;
  std::vector<std::shared_ptr<void>> resources_;  // kept alive with the behaviour
};

// Finds, in each given object's tree, the first "clock_hand_hour",
// "clock_hand_minute" and "clock_hand_second" (depth first) and shares them
// with the scene. Each update() sets every hand's transform to its
// rest_transform times a rotation about its own X axis by the hand's angle
// (right-handed: a positive angle turns Y towards Z), and marks it dirty.
class AnalogClockBehavior : public Behavior {
 public:
  // The local calendar time now; tests hand in their own.
  using LocalTimeSource = std::function<std::tm()>;

  // Without a source the hands read the local time of `clock`.
  // REQUIRES: `clock` outlives the behavior.
  explicit AnalogClockBehavior(std::vector<std::shared_ptr<Object>> objects, LocalTimeSource local_time = {},
                               const platform::Clock& clock = platform::Clock::real());
  virtual ~AnalogClockBehavior() = default;

  void update() override;

  const std::vector<std::shared_ptr<Object>>& hour_hands() const { return hour_hands_; }
  const std::vector<std::shared_ptr<Object>>& minute_hands() const { return minute_hands_; }
  const std::vector<std::shared_ptr<Object>>& second_hands() const { return second_hands_; }
  float hour_angle() const { return hour_angle_; }
  float minute_angle() const { return minute_angle_; }
  float second_angle() const { return second_angle_; }

 private:
  std::vector<std::shared_ptr<Object>> hour_hands_;
  std::vector<std::shared_ptr<Object>> minute_hands_;
  std::vector<std::shared_ptr<Object>> second_hands_;
  float hour_angle_ = 0.0f;
  float minute_angle_ = 0.0f;
  float second_angle_ = 0.0f;
  LocalTimeSource local_time_;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_BEHAVIOR_H_
