// VelmoraResolutionThrottleCalculator: the size every camera frame is scaled
// to. While OVERLOAD stays true for longer than overload_duration_ms the
// target shrinks by downscale_factor, snapped to twice the frame's reduced
// aspect ratio and never below minimum_resolution; it grows back only when
// the frame size changes. Disabled, the target is each frame's own size.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "velmora/settings/settings.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFrame;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

namespace {

using Size = std::pair<int, int>;

// roundf(value / unit) * unit, or false when the settings push it outside
// the int range (a huge or non-finite factor).
bool snap(float value, int unit, int* out) {
  const double snapped = static_cast<double>(std::round(value / static_cast<float>(unit))) * unit;
  if (!(snapped >= std::numeric_limits<int>::min() && snapped <= std::numeric_limits<int>::max())) return false;
  *out = static_cast<int>(snapped);
  return true;
}

}  // namespace

// In a graph file:
//   node {
//     calculator: "VelmoraResolutionThrottleCalculator"
//     input_stream: "INPUT:throttled_input"
//     input_stream: "VELMORA_CONFIG:cached_config"
//     input_stream: "OVERLOAD:overload"
//     output_stream: "SIZE:global_downsample_size"
//   }
class VelmoraResolutionThrottleCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<ImageFrame> input{"INPUT"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Input<bool> overload{"OVERLOAD"};
  static constexpr Output<Size> output{"SIZE"};
  MEDIAPIPE_NODE_CONTRACT(input, velmora_config, overload, output);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(input(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(overload(cc).IsConnected());
    RET_CHECK(output(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (!velmora_config(cc).IsEmpty()) settings_ = velmora_config(cc)->resolution_throttle;
    if (input(cc).IsEmpty()) {
      output(cc).Send(target_);
      return absl::OkStatus();
    }
    const Size frame{input(cc)->Width(), input(cc)->Height()};
    // An empty dimension has no aspect ratio to step by: such a frame is
    // scaled to its own size and leaves the throttle as it was.
    if (!settings_.enabled || frame.first <= 0 || frame.second <= 0) {
      output(cc).Send(frame);
      return absl::OkStatus();
    }
    if (frame != last_input_) {
      last_input_ = frame;
      target_ = frame;
      armed_ = false;
    }
    // No flag at a frame's timestamp is no overload.
    const bool overloaded = !overload(cc).IsEmpty() && *overload(cc);
    if (overloaded) {
      const int64_t now = cc->InputTimestamp().Value();
      if (!armed_) {
        armed_ = true;
        start_ = now;
      }
      const double elapsed_s = static_cast<double>(now) / 1e6 - static_cast<double>(start_) / 1e6;
      if (elapsed_s > static_cast<double>(settings_.overload_duration_ms / 1000.0f)) {
        armed_ = false;
        step();
      }
    } else {
      armed_ = false;
    }
    output(cc).Send(target_);
    return absl::OkStatus();
  }

 private:
  void step() {
    const int g = std::gcd(last_input_.first, last_input_.second);
    const int unit_w = 2 * (last_input_.first / g);
    const int unit_h = 2 * (last_input_.second / g);
    const float factor = settings_.downscale_factor;
    const float sw = std::round(static_cast<float>(target_.first) * factor);
    const float sh = std::round(static_cast<float>(target_.second) * factor);
    int w = 0;
    int h = 0;
    if (!snap(sw, unit_w, &w) || !snap(sh, unit_h, &h)) return;
    // A factor of 0 or below would make an empty or negative size, which no
    // scaler can produce; the target stays as it is.
    if (w <= 0 || h <= 0) return;
    if (w >= settings_.minimum_resolution.first && h >= settings_.minimum_resolution.second) target_ = {w, h};
  }

  ResolutionThrottleConfig settings_;  // disabled until the first settings
  Size last_input_{0, 0};
  Size target_{0, 0};
  bool armed_ = false;
  int64_t start_ = 0;
};
MEDIAPIPE_REGISTER_NODE(VelmoraResolutionThrottleCalculator);

}  // namespace velmora
