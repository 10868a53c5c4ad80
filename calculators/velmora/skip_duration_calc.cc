// SkipDuratonCalc: per CLOCK packet, whether the model runs (NEED_INFERENCE)
// or the previous outputs are reused (SKIP_INFERENCE, always the negation).
// A changing scene (MOTION below the threshold) is inferred every frame; in a
// static scene the span between inferences grows by the increment per
// inference, from the minimum until it reaches the maximum, and falls back to
// the minimum at the next change. The span counts as over half an increment
// early. Time is the steady clock of the counters (perf::clock()).
#include <cstdint>

#include "deps/mediapipe/framework/api2/node.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/perf/perf_manager.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::api2::AnyType;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file:
//   node {
//     calculator: "SkipDuratonCalc"
//     input_stream: "CLOCK:throttled_input"
//     input_stream: "MOTION:motion_tensor"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     input_stream_info { tag_index: "MOTION" back_edge: true }
//     output_stream: "NEED_INFERENCE:need_inference"
//     output_stream: "SKIP_INFERENCE:skip_inference"
//     input_stream_handler {
//       input_stream_handler: "SyncSetInputStreamHandler"
//       options {
//         [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
//           sync_set { tag_index: "CLOCK" tag_index: "VELMORA_CONFIG" }
//           sync_set { tag_index: "MOTION" }
//         }
//       }
//     }
//   }
class SkipDuratonCalc : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<float> tensor_in{"MOTION"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<bool> need_inference{"NEED_INFERENCE"};
  static constexpr Output<bool> skip_inference{"SKIP_INFERENCE"};
  MEDIAPIPE_NODE_CONTRACT(clock, tensor_in, velmora_config, need_inference, skip_inference);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(tensor_in(cc).IsConnected());
    RET_CHECK(need_inference(cc).IsConnected());
    RET_CHECK(skip_inference(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    cc->SetProcessTimestampBounds(false);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override {
    last_inference_ns_ = perf::steady_now_ns();
    skip_duration_ms_ = min_ms_;
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (!velmora_config(cc).IsEmpty()) {
      const SkipInferenceConfig& skip = velmora_config(cc)->skip_inference;
      threshold_ = skip.skip_inference_iou_threshold;
      max_ms_ = skip.max_skip_duration_ms;
      min_ms_ = skip.min_skip_duration_ms;
      increment_ms_ = skip.skip_time_increment_ms;
      skip_mode_ = skip.skip_static_frame;
      if (increment_ms_ != 0) half_increment_ms_ = increment_ms_ / 2;
    }
    if (!tensor_in(cc).IsEmpty()) motion_ = *tensor_in(cc);
    if (clock(cc).IsEmpty()) return absl::OkStatus();

    bool need = true;
    if (skip_mode_ != 1) {
      const std::int64_t elapsed_ms = (perf::steady_now_ns() - last_inference_ns_) / 1000000;
      const bool changed = threshold_ > motion_;
      need = changed || half_increment_ms_ + elapsed_ms >= skip_duration_ms_;
      if (need) {
        last_inference_ns_ = perf::steady_now_ns();
        if (changed) {
          skip_duration_ms_ = min_ms_;
        } else if (skip_duration_ms_ < max_ms_) {
          skip_duration_ms_ += increment_ms_;
        }
      }
    }
    need_inference(cc).Send(need);
    skip_inference(cc).Send(!need);
    return absl::OkStatus();
  }

 private:
  float threshold_ = 1.0f;
  std::int64_t max_ms_ = 0;
  std::int64_t min_ms_ = 0;
  std::int64_t increment_ms_ = 0;
  std::int64_t half_increment_ms_ = 0;
  std::int64_t skip_duration_ms_ = 0;
  std::int64_t last_inference_ns_ = 0;
  float motion_ = 0.0f;
  std::int32_t skip_mode_ = 0;
};
MEDIAPIPE_REGISTER_NODE(SkipDuratonCalc);

}  // namespace velmora
