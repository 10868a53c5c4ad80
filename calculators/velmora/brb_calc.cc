// BRBCalculator: be-right-back. Switches on after faces have been absent for
// the settings' on-time and off after they have been present for the
// off-time (each uninterrupted), counting time from the frames' timestamps.
// Sends on BRB_TOGGLE only when the value changes; every settings packet
// sends false (under that rule) and a changed brb record restarts the count.
//
// Inputs MULTI_FACE_GEOMETRY (std::vector<FaceGeometry>, only its size is
// read) and VELMORA_CONFIG; output BRB_TOGGLE (bool).
//
// Time differences are taken on the 64-bit timestamps and summed in double
// milliseconds: a float of the microsecond timestamp loses whole frames once
// the steady clock has run for days.
#include <cstdint>
#include <optional>
#include <vector>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "velmora/settings/settings.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::face_geometry::FaceGeometry;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file:
//   node {
//     calculator: "BRBCalculator"
//     name: "BRBProcessor"
//     input_stream: "MULTI_FACE_GEOMETRY:face_geometries"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     output_stream: "BRB_TOGGLE:brb_out"
//   }
class BRBCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<std::vector<FaceGeometry>> face_geometries{"MULTI_FACE_GEOMETRY"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<bool>::Optional brb_out{"BRB_TOGGLE"};
  MEDIAPIPE_NODE_CONTRACT(face_geometries, velmora_config, brb_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(face_geometries(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(brb_out(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (!velmora_config(cc).IsEmpty()) {
      LOG(INFO) << "BRB settings updated";
      try {
        const HysteresisConfig& brb = velmora_config(cc)->active_effects().brb;
        if (!(brb == settings_)) reset();
        settings_ = brb;
      } catch (const std::exception& e) {
        LOG(ERROR) << "settings without a valid active channel (" << e.what() << "); keeping the brb settings";
      }
      send(cc, false);
      return absl::OkStatus();
    }
    if (face_geometries(cc).IsEmpty()) return absl::OkStatus();
    if (!settings_.enabled) {
      send(cc, false);
      return absl::OkStatus();
    }
    if (settings_.always_on) {
      send(cc, true);
      return absl::OkStatus();
    }
    if (settings_.reset) {
      settings_.reset = false;
      reset();
    }
    const int64_t t = cc->InputTimestamp().Value();
    if (!previous_us_) previous_us_ = t;
    const double dt = static_cast<double>(t - *previous_us_) / 1000.0;
    const bool faces = !face_geometries(cc)->empty();
    if (!on_) {
      if (faces) {
        absence_ms_ = presence_ms_ = 0.0;
      } else {
        absence_ms_ += dt;
        if (absence_ms_ >= settings_.on_histeresis_max_ms) {
          on_ = true;
          absence_ms_ = presence_ms_ = 0.0;
        }
      }
    } else if (!faces) {
      absence_ms_ = presence_ms_ = 0.0;
    } else {
      presence_ms_ += dt;
      if (presence_ms_ >= settings_.off_histeresis_max_ms) {
        on_ = false;
        absence_ms_ = presence_ms_ = 0.0;
      }
    }
    send(cc, on_);
    previous_us_ = t;
    return absl::OkStatus();
  }

 private:
  void reset() {
    absence_ms_ = presence_ms_ = 0.0;
    on_ = false;
  }

  void send(CalculatorContext* cc, bool value) {
    if (last_sent_ && *last_sent_ == value) return;
    last_sent_ = value;
    brb_out(cc).Send(value);
  }

  HysteresisConfig settings_;
  bool on_ = false;
  double absence_ms_ = 0.0;
  double presence_ms_ = 0.0;
  std::optional<int64_t> previous_us_;
  std::optional<bool> last_sent_;
};
MEDIAPIPE_REGISTER_NODE(BRBCalculator);

}  // namespace velmora
