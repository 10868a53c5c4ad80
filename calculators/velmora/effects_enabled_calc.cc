// EffectsEnabledCalculator: at every timestamp, true on ENABLED when the
// chosen switch of the active effects configuration is on, else true on
// DISABLED. The first timestamp always says ENABLED. CLOCK is never read; it
// makes Process run at every frame.
#include <exception>
#include <string>

#include "calculators/velmora/effects_enabled_calc.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/settings/settings.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::api2::AnyType;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file:
//   node {
//     calculator: "EffectsEnabledCalculator"
//     input_stream: "CLOCK:pre_throttled_input"
//     input_stream: "VELMORA_CONFIG:pre_cached_config"
//     output_stream: "ENABLED:stream_enabled"
//     output_stream: "DISABLED:stream_disabled"
//     options {
//       [mediapipe.EffectsEnabledCalculatorOptions.ext] { flag: "stream" }
//     }
//   }
class EffectsEnabledCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<bool> enabled{"ENABLED"};
  static constexpr Output<bool> disabled{"DISABLED"};
  MEDIAPIPE_NODE_CONTRACT(clock, velmora_config, enabled, disabled);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(enabled(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    const std::string& flag = cc->Options<mediapipe::EffectsEnabledCalculatorOptions>().flag();
    if (!velmora_config(cc).IsEmpty()) {
      const bool is_stream = flag == "stream";
      if (!is_stream && flag != "render") {
        LOG(ERROR) << "EffectsEnabledCalculator - Unknown flag: " << flag;
        return absl::OkStatus();
      }
      try {
        const EffectsConfig& active = velmora_config(cc)->active_effects();
        switch_on_ = is_stream ? active.enabled : active.render.enabled;
        LOG(INFO) << (is_stream ? "EffectsEnabledCalculator - Stream enabled: "
                                : "EffectsEnabledCalculator - Render enabled: ")
                  << (switch_on_ ? 1 : 0);
      } catch (const std::exception& e) {
        // A record built in-process with an index outside its channel list:
        // the last good switch stays in effect.
        LOG(ERROR) << "settings without a valid active channel (" << e.what() << "); keeping the last switch";
      }
    }
    if (switch_on_ || first_) {
      enabled(cc).Send(true);
    } else {
      disabled(cc).Send(true);
    }
    first_ = false;
    return absl::OkStatus();
  }

 private:
  bool switch_on_ = false;
  bool first_ = true;
};
MEDIAPIPE_REGISTER_NODE(EffectsEnabledCalculator);

}  // namespace velmora
