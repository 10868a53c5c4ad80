// SettingsChannelSwitchCalculator: splits each settings record into two full
// copies, the one on STREAM_ONE selecting effects channel 0 and the one on
// STREAM_TWO channel 1. CLOCK is never read; at a timestamp without a record
// nothing is sent and no bound moves.
#include <exception>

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
//     calculator: "SettingsChannelSwitchCalculator"
//     name: "SettingsChannel"
//     input_stream: "CLOCK:throttled_input"
//     input_stream: "INPUT:cached_config"
//     output_stream: "STREAM_ONE:stream_one_config"
//     output_stream: "STREAM_TWO:stream_two_config"
//   }
class SettingsChannelSwitchCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<VelmoraConfig> velmora_config{"INPUT"};
  static constexpr Output<VelmoraConfig> output_one{"STREAM_ONE"};
  static constexpr Output<VelmoraConfig> output_two{"STREAM_TWO"};
  MEDIAPIPE_NODE_CONTRACT(clock, velmora_config, output_one, output_two);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(output_one(cc).IsConnected());
    RET_CHECK(output_two(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (velmora_config(cc).IsEmpty()) {
      output_one(cc).Send(mediapipe::Packet());
      output_two(cc).Send(mediapipe::Packet());
      return absl::OkStatus();
    }
    const VelmoraConfig& in = *velmora_config(cc);
    // Both streams need their own channel; a record that cannot give them one
    // is dropped and the streams keep the settings they had.
    if (!in.has_valid_channels()) {
      LOG(ERROR) << "settings with " << in.effects_config_channels.size() << " channels and active index "
                 << in.active_effects_config << " cannot feed two streams; dropped";
      return absl::OkStatus();
    }
    VelmoraConfig one(in);
    VelmoraConfig two(in);
    try {
      one.set_active_effects_config(0);
      two.set_active_effects_config(1);
    } catch (const std::exception& e) {
      LOG(ERROR) << "settings channel switch failed (" << e.what() << "); dropped";
      return absl::OkStatus();
    }
    output_one(cc).Send(std::move(one));
    output_two(cc).Send(std::move(two));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(SettingsChannelSwitchCalculator);

}  // namespace velmora
