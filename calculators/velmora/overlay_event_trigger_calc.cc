// OverlayEventTriggerCalculator: on every frame, whether an overlay video
// (re)starts (RESET) and the colour and alpha videos of the last overlay that
// triggered. Overlays trigger, first in list order wins, when settings arrive
// (play_on_start), on their gesture, on every frame (loop), or when a random
// waiting time drawn per unique_id has passed (time_trigger).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "platform/random.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/perf/perf_manager.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::api2::AnyType;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;

// Wall clock in 100-ns ticks since 1970.
int64_t wall_ticks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(perf::clock().system_now().time_since_epoch()).count();
}

// `now` plus `wait_s` truncated to whole seconds. The waiting time comes from
// client settings, so any float is possible: a negative or NaN one is due at
// once, and one beyond what the tick count holds waits as long as it can.
int64_t deadline_after(int64_t now, float wait_s) {
  const double seconds = std::trunc(static_cast<double>(wait_s));
  if (!(seconds > 0)) return now;
  const int64_t headroom = now > 0 ? std::numeric_limits<int64_t>::max() - now : std::numeric_limits<int64_t>::max();
  const int64_t max_seconds = headroom / kTicksPerSecond;
  const int64_t whole = seconds >= static_cast<double>(max_seconds) ? max_seconds : static_cast<int64_t>(seconds);
  return now + whole * kTicksPerSecond;
}

}  // namespace

// In a graph file:
//   node {
//     calculator: "OverlayEventTriggerCalculator"
//     name: "OverlayResetTrigger"
//     input_stream: "CLOCK:throttled_input"
//     input_stream: "GESTURE:cloned_gesture_label"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     output_stream: "RESET:overlay_reset_event"
//     output_stream: "COLOR_PATH:overlay_video_color_path"
//     output_stream: "ALPHA_PATH:overlay_video_alpha_path"
//   }
class OverlayEventTriggerCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<std::string> gesture{"GESTURE"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<bool> reset{"RESET"};
  static constexpr Output<std::string> color_path{"COLOR_PATH"};
  static constexpr Output<std::string> alpha_path{"ALPHA_PATH"};
  MEDIAPIPE_NODE_CONTRACT(clock, gesture, velmora_config, reset, color_path, alpha_path);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(gesture(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(reset(cc).IsConnected());
    RET_CHECK(color_path(cc).IsConnected());
    RET_CHECK(alpha_path(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    bool settings_arrived = false;
    if (!velmora_config(cc).IsEmpty()) {
      try {
        overlays_ = velmora_config(cc)->active_effects().scene.overlay_groups;
        timers_.clear();
        settings_arrived = true;
      } catch (const std::exception& e) {
        // A record built in-process with an index outside its channel list:
        // the overlays and timers of the last good settings stay.
        LOG(ERROR) << "settings without a valid active channel (" << e.what() << "); keeping the last overlays";
      }
    }
    const std::string* label = gesture(cc).IsEmpty() ? nullptr : &*gesture(cc);

    const OverlayConfig* triggered = nullptr;
    for (const OverlayConfig& o : overlays_) {
      if (settings_arrived && o.play_on_start) {
        triggered = &o;
        break;
      }
      if (!o.gesture_trigger.empty() && label != nullptr && *label == o.gesture_trigger) {
        timers_.clear();
        triggered = &o;
        break;
      }
      if (o.loop) {
        triggered = &o;
        break;
      }
      auto timer = timers_.find(o.unique_id);
      if (timer == timers_.end()) {
        float wait_s = 0.0f;
        if (!(o.min_trigger_s > o.max_trigger_s)) {
          const float r = static_cast<float>(platform::random::rand15()) / static_cast<float>(platform::random::kRandMax);
          wait_s = (o.max_trigger_s - o.min_trigger_s) * r + o.min_trigger_s;
        }
        timer = timers_.emplace(o.unique_id, deadline_after(wall_ticks(), wait_s)).first;
      }
      // Reached counts as due: two readings of a 100-ns clock can be equal,
      // and a waiting time of 0 is due at once.
      if (o.time_trigger && timer->second <= wall_ticks()) {
        timers_.clear();
        triggered = &o;
        break;
      }
    }

    if (triggered != nullptr) {
      current_alpha_ = triggered->video_alpha;
      current_color_ = triggered->video_color;
    }
    reset(cc).Send(triggered != nullptr);
    alpha_path(cc).Send(current_alpha_);
    color_path(cc).Send(current_color_);
    return absl::OkStatus();
  }

 private:
  std::vector<OverlayConfig> overlays_;
  std::string current_color_;
  std::string current_alpha_;
  std::unordered_map<std::string, int64_t> timers_;
};
MEDIAPIPE_REGISTER_NODE(OverlayEventTriggerCalculator);

}  // namespace velmora
