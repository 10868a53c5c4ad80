// VelmoraFlowControlCalculator: admits CLOCK packets onto THROTTLED at a paced
// rate and limits how many are in the pipeline at once; each admitted packet
// comes back as one LOOPBACK packet (a back edge) when the pipeline is done
// with it. From the acknowledgements it measures latency and throughput and
// adapts the admission period and the in-flight limit; OVERLOAD reports, at
// every CLOCK, the verdict of the latest acknowledgement.
//
// Rates come from the settings (render_fps, or inference_fps with the option
// `inference`). Time is the steady clock of the counters (perf::clock()).
//
// After a long run of refusals the frames in flight are written off, so that
// acknowledgements that never come back cannot block admission for ever. A
// stage that is only slow (a compositor building its views on a loaded
// machine) still answers those frames later: such an answer is known by its
// timestamp and frees no slot, or every write-off would leave the pipeline
// holding frames that the in-flight count no longer sees, and admission
// would queue them in front of the slow stage.
#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <memory>

#include "calculators/velmora/velmora_flow_control_calc.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/port/logging.h"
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
//     calculator: "VelmoraFlowControlCalculator"
//     name: "InferenceFlowController"
//     input_stream: "CLOCK:throttled_input_bgra"
//     input_stream: "VELMORA_CONFIG:cached_config"
//     input_stream: "LOOPBACK:inference_flow_trigger"
//     output_stream: "THROTTLED:throttled_inference_input"
//     output_stream: "OVERLOAD:inference_overload"
//     input_stream_info { tag_index: "LOOPBACK" back_edge: true }
//     input_stream_handler {
//       input_stream_handler: "SyncSetInputStreamHandler"
//       options {
//         [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
//           sync_set { tag_index: "CLOCK" tag_index: "VELMORA_CONFIG" }
//           sync_set { tag_index: "LOOPBACK" }
//         }
//       }
//     }
//     options {
//       [mediapipe.VelmoraFlowControlCalculatorOptions.ext] { inference: true }
//     }
//   }
class VelmoraFlowControlCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<VelmoraConfig> config_in{"VELMORA_CONFIG"};
  static constexpr Input<AnyType> loopback{"LOOPBACK"};
  static constexpr Output<AnyType> throttled{"THROTTLED"};
  static constexpr Output<bool>::Optional overload_out{"OVERLOAD"};
  MEDIAPIPE_NODE_CONTRACT(clock, config_in, loopback, throttled, overload_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(loopback(cc).IsConnected());
    RET_CHECK(config_in(cc).IsConnected());
    RET_CHECK(throttled(cc).IsConnected());
    cc->SetProcessTimestampBounds(false);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    inference_ = cc->Options<mediapipe::VelmoraFlowControlCalculatorOptions>().inference();
    if (inference_) {
      perf::register_counter("velmora_pre_inference_fps", output_fps_);
      perf::register_counter("velmora_inference_latency", latency_);
      perf::register_counter("velmora_inference_in_flight", in_flight_stat_);
      perf::register_counter("velmora_inference_target_period", period_stat_);
    } else {
      perf::register_counter("flow_control_input_fps", input_fps_);
      perf::register_counter("velmora_render_fps", output_fps_);
      perf::register_counter("velmora_latency", latency_);
      perf::register_counter("velmora_in_flight", in_flight_stat_);
      perf::register_counter("velmora_target_period", period_stat_);
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (!config_in(cc).IsEmpty()) apply_settings(*config_in(cc));
    if (!clock(cc).IsEmpty()) offer(cc);
    if (!loopback(cc).IsEmpty()) acknowledge(cc->InputTimestamp().Value());
    return absl::OkStatus();
  }

 private:
  static constexpr int kRingSlots = 32;
  static constexpr std::uint64_t kMinInFlight = 3;
  // The ring keeps at most kRingSlots - 1 admission times; more in flight
  // could not be matched with their acknowledgements.
  static constexpr std::uint64_t kMaxInFlight = 32;
  static constexpr float kFpsPerInFlightSlot = 15.0f;
  static constexpr std::int64_t kHighLatencyMs = 80;
  static constexpr std::int64_t kLowLatencyMs = 40;
  static constexpr std::int64_t kReviewIntervalNs = 1000000000;
  // Twice the starting rate of 30; it does not follow later rates.
  static constexpr std::uint64_t kMaxRefusals = 60;
  // Periods beyond about eleven days mean a rate that no camera has; holding
  // them there keeps every period in nanoseconds far inside 64 bits.
  static constexpr float kMaxPeriodUs = 1e12f;
  static constexpr std::uint64_t kRefusalLogPeriod = 100;

  void apply_settings(const VelmoraConfig& config) {
    const float fps = inference_ ? config.inference_fps : config.render_fps;
    overload_threshold_ = config.fps_overload_threshold;
    if (!(fps > 0.0f) || !std::isfinite(fps)) {
      LOG(WARNING) << (inference_ ? "inference_fps " : "render_fps ") << fps
                   << " is no usable rate; keeping " << target_fps_;
      return;
    }
    target_fps_ = fps;
    const float period = std::fmin((1.0f / target_fps_) * 1000000.0f, kMaxPeriodUs);
    target_period_us_ = static_cast<std::int64_t>(period);
    period_us_ = target_period_us_ * 3 / 4;
    const float slots = std::fmin(std::roundf(target_fps_ / kFpsPerInFlightSlot), static_cast<float>(kMaxInFlight));
    max_in_flight_ = std::max(static_cast<std::uint64_t>(slots), kMinInFlight);
  }

  void offer(CalculatorContext* cc) {
    input_fps_->tick();
    if (first_clock_) {
      last_emit_ns_ = perf::steady_now_ns() - period_us_ * 1000 - 1000000;
      first_clock_ = false;
    }
    const std::int64_t now = perf::steady_now_ns();
    if (period_us_ * 1000 + last_emit_ns_ < now && in_flight_ < max_in_flight_) {
      emit_times_[head_] = perf::steady_now_ns();
      head_ = (head_ + 1) % kRingSlots;
      if (head_ == tail_) tail_ = (tail_ + 1) % kRingSlots;
      ++in_flight_;
      last_admitted_ = cc->InputTimestamp().Value();
      in_flight_stat_->push(static_cast<double>(in_flight_));
      throttled(cc).Send(clock(cc).packet());
      last_emit_ns_ = perf::steady_now_ns();
      refused_ = 0;
    } else {
      // Every refused frame is dropped without a composite: counted by
      // reason, logged at the first and then every kRefusalLogPeriod-th.
      const bool too_soon = !(period_us_ * 1000 + last_emit_ns_ < now);
      ++(too_soon ? refused_too_soon_ : refused_at_limit_);
      if ((refused_too_soon_ + refused_at_limit_) % kRefusalLogPeriod == 1) {
        LOG(INFO) << (inference_ ? "inference" : "render") << " flow control: "
                  << refused_too_soon_ + refused_at_limit_ << " frames not admitted (" << refused_too_soon_
                  << " inside the admission period, " << refused_at_limit_ << " at the in-flight limit of "
                  << max_in_flight_ << ")";
      }
      ++refused_;
      // Acknowledgements that never come back would block admission for
      // ever; after this many refusals the pipeline counts as empty again.
      if (refused_ > kMaxRefusals) {
        if (in_flight_ > 0) written_off_until_ = last_admitted_;
        in_flight_ = 0;
        head_ = tail_ = 0;
      }
    }
    overload_out(cc).Send(overload_);
  }

  // `timestamp`: the acknowledged frame's.
  void acknowledge(std::int64_t timestamp) {
    output_fps_->tick();
    // A frame written off at a reset: its slot was freed then, and its
    // admission time is gone from the ring.
    if (timestamp <= written_off_until_) return;
    if (in_flight_ > 0) --in_flight_;
    if (first_loopback_) {
      last_loopback_ns_ = perf::steady_now_ns();
      first_loopback_ = false;
    }
    std::int64_t emitted;
    if (head_ == tail_) {
      emitted = perf::steady_now_ns();
    } else {
      emitted = emit_times_[tail_];
      tail_ = (tail_ + 1) % kRingSlots;
    }
    const std::int64_t t = perf::steady_now_ns();
    const std::int64_t latency_ms = (t - emitted) / 1000000;
    latency_->push(static_cast<double>(latency_ms));

    const double output_rate = output_fps_->fps();
    const double input_rate = input_fps_->fps();
    const bool low_throughput = static_cast<double>(overload_threshold_ * target_fps_) > output_rate;
    const bool input_short = static_cast<double>(target_fps_) > input_rate;
    overload_ = latency_ms > kHighLatencyMs || (low_throughput && !input_short);

    if (t > last_adjust_ns_ + kReviewIntervalNs) {
      if (latency_ms > kHighLatencyMs) {
        max_in_flight_ = std::max(max_in_flight_ - 1, kMinInFlight);
      } else if (latency_ms < kLowLatencyMs && max_in_flight_ < kMaxInFlight) {
        ++max_in_flight_;
      }
      last_adjust_ns_ = t;
    }

    const std::int64_t elapsed_us = (t - last_loopback_ns_) / 1000;
    const std::int64_t diff = target_period_us_ - elapsed_us;
    if (diff > 0) {
      period_us_ = std::min(period_us_ + diff / 100, period_us_ * 105 / 100);
    } else if (in_flight_ <= max_in_flight_) {
      period_us_ = std::max(period_us_ - (diff < 0 ? -diff : diff) / 100, period_us_ * 95 / 100);
    }
    if (period_us_ > target_period_us_ * 3 / 2) {
      period_us_ = target_period_us_ * 3 / 2;
    } else if (period_us_ < target_period_us_ / 2) {
      period_us_ = target_period_us_ / 2;
    }
    period_stat_->push(static_cast<double>(static_cast<float>(period_us_) / 1000.0f));
    overload_ = overload_ && period_us_ < target_period_us_ * 3 / 4;
    last_loopback_ns_ = t;
  }

  float target_fps_ = 30.0f;
  float overload_threshold_ = 0.8f;  // the settings default, until a record comes
  bool inference_ = false;
  std::int64_t target_period_us_ = 33333;
  std::int64_t period_us_ = 24999;
  std::int64_t last_emit_ns_ = 0;
  std::int64_t emit_times_[kRingSlots] = {};
  int head_ = 0;
  int tail_ = 0;
  bool first_clock_ = true;
  bool first_loopback_ = true;
  std::int64_t last_loopback_ns_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t max_in_flight_ = 3;
  std::int64_t last_adjust_ns_ = 0;
  bool overload_ = false;
  std::uint64_t refused_ = 0;
  // Timestamp of the latest admitted frame, and of the latest frame written
  // off at a reset (answers up to it free no slot).
  std::int64_t last_admitted_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t written_off_until_ = std::numeric_limits<std::int64_t>::min();
  std::uint64_t refused_too_soon_ = 0;  // for the whole run
  std::uint64_t refused_at_limit_ = 0;

  std::shared_ptr<perf::FPSCounter> input_fps_ = std::make_shared<perf::FPSCounter>();
  std::shared_ptr<perf::FPSCounter> output_fps_ = std::make_shared<perf::FPSCounter>();
  std::shared_ptr<perf::RunningStat> latency_ = std::make_shared<perf::RunningStat>();
  std::shared_ptr<perf::RunningStat> in_flight_stat_ = std::make_shared<perf::RunningStat>();
  std::shared_ptr<perf::RunningStat> period_stat_ = std::make_shared<perf::RunningStat>();
};
MEDIAPIPE_REGISTER_NODE(VelmoraFlowControlCalculator);

}  // namespace velmora
