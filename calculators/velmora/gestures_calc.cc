// GesturesCalculator: per-frame gesture scores to gesture events. The best
// class of each frame enters a sliding vote whose length follows the measured
// call rate (two thirds of a second of calls); "namaste" and "clap" come from
// mixture rules; a class must win the vote for a run of frames before it is
// announced. LABEL carries the gesture's name when it starts, "none" when it
// ends and "" on every other processed frame; gesture_mode 0 turns it off.
//
// Inputs INPUT_TENSOR (Tensor of float32 scores, one per class) and
// VELMORA_CONFIG; output LABEL (std::string). The rate is measured on
// perf::clock(). Only the nine known classes take part in the vote: scores
// past them are ignored (logged once), a tensor of another element type is
// not read.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/tensor.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/perf/perf_manager.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::Tensor;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

namespace {

constexpr int kClasses = 9;
constexpr std::array<const char*, kClasses> kLabels = {"clap",  "none",    "thumb",     "thumb_down", "wave",
                                                       "heart", "namaste", "clap_join", "wave_two"};
constexpr int kClap = 0, kNone = 1, kWave = 4, kNamaste = 6, kClapJoin = 7, kWaveTwo = 8;
constexpr int64_t kRateWindowNs = 1'000'000'000;

}  // namespace

// In a graph file:
//   node {
//     calculator: "GesturesCalculator"
//     name: "GesturesLabeler"
//     input_stream: "INPUT_TENSOR:gesture_tensor"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     output_stream: "LABEL:gesture_label"
//   }
class GesturesCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<Tensor> tensor_in{"INPUT_TENSOR"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<std::string> label_out{"LABEL"};
  MEDIAPIPE_NODE_CONTRACT(tensor_in, velmora_config, label_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(tensor_in(cc).IsConnected());
    RET_CHECK(label_out(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override {
    window_start_ns_ = perf::steady_now_ns();
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const int64_t now = perf::steady_now_ns();
    if (now - window_start_ns_ >= kRateWindowNs) {
      window_ = static_cast<int32_t>(static_cast<float>(calls_) * 0.667f);
      if (window_ == 0) window_ = 1;
      calls_ = 0;
      window_start_ns_ = now;
    }
    ++calls_;

    if (!velmora_config(cc).IsEmpty()) gesture_mode_ = velmora_config(cc)->gesture_mode;
    if (gesture_mode_ == 0) {
      if (current_ == kNone) {
        label_out(cc).Send(std::string());
      } else {
        label_out(cc).Send(std::string(kLabels[kNone]));
        current_ = kNone;
        last_vote_ = kNone;
        run_ = 0;
        votes_.clear();
        counts_.fill(0);
        mode_ = kNone;
        mode_count_ = 0;
      }
      return absl::OkStatus();
    }
    if (tensor_in(cc).IsEmpty()) return absl::OkStatus();
    const Tensor& tensor = *tensor_in(cc);
    if (tensor.element_type() != Tensor::ElementType::kFloat32) {
      LOG(ERROR) << "gesture tensor is not of float32 scores; frame skipped";
      return absl::OkStatus();
    }
    const int n = tensor.shape().dims.empty() ? 0 : tensor.shape().num_elements();
    if (n > kClasses && !warned_extra_) {
      warned_extra_ = true;
      LOG(WARNING) << "gesture tensor has " << n << " scores; only the first " << kClasses << " classes count";
    }
    int k = 0;
    {
      auto view = tensor.GetCpuReadView();
      const float* scores = view.buffer<float>();
      const int considered = std::min(n, kClasses);
      for (int i = 1; i < considered; ++i) {
        if (scores[i] > scores[k]) k = i;
      }
    }
    const int v = vote(k);
    run_ = v == last_vote_ ? run_ + 1 : 0;
    if (v == current_) {
      label_out(cc).Send(std::string());
    } else {
      const float factor = (v == kWave || v == kWaveTwo) ? 1.75f : 1.0f;
      required_run_ = static_cast<int32_t>(static_cast<float>(window_) * factor);
      if (run_ >= required_run_) {
        current_ = v;
        label_out(cc).Send(std::string(kLabels[v]));
      } else if (current_ == kNone) {
        label_out(cc).Send(std::string());
      } else {
        current_ = kNone;
        label_out(cc).Send(std::string(kLabels[kNone]));
      }
    }
    last_vote_ = v;
    return absl::OkStatus();
  }

 private:
  int vote(int k) {
    const int64_t excess = static_cast<int64_t>(votes_.size()) - window_ + 1;
    for (int64_t i = 0; i < excess; ++i) {
      const int c = votes_.front();
      votes_.pop_front();
      --counts_[c];
      if (c == mode_) mode_count_ = counts_[c];
    }
    votes_.push_back(k);
    if (++counts_[k] > mode_count_) {
      mode_ = k;
      mode_count_ = counts_[k];
    }
    const float w = static_cast<float>(window_);
    const float clap = static_cast<float>(counts_[kClap]);
    const float namaste = static_cast<float>(counts_[kNamaste]);
    const float join = static_cast<float>(counts_[kClapJoin]);
    if (namaste > w * 0.33f && (namaste + 1.0f) / (clap + 1.0f) > 2.0f) return kNamaste;
    if (clap > 0.0f && namaste + join > 0.0f && namaste + join + clap > w * 0.33f) {
      const float x = (namaste + join + 1.0f) / (clap + 1.0f);
      if (x > 0.05f && x < 8.0f) return kClap;
    }
    if (mode_ == kClap || mode_ == kNamaste || mode_ == kClapJoin) return kNone;
    return static_cast<float>(counts_[mode_]) > w * 0.33f ? mode_ : kNone;
  }

  int32_t gesture_mode_ = 1;
  int32_t window_ = 20;
  int32_t required_run_ = 20;
  int64_t window_start_ns_ = 0;
  int32_t calls_ = 0;
  std::deque<int> votes_;
  std::array<int32_t, kClasses> counts_{};
  int mode_ = kNone;
  int32_t mode_count_ = 0;
  int current_ = kNone;
  int last_vote_ = kNone;
  int32_t run_ = 0;
  bool warned_extra_ = false;
};
MEDIAPIPE_REGISTER_NODE(GesturesCalculator);

}  // namespace velmora
