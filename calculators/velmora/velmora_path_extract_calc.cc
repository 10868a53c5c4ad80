// VelmoraPathExtractCalculator: at every timestamp sends on PATH the path
// field of the active effects configuration that its binding names, repeating
// the last one on ticks without settings. CLOCK is never read.
#include <exception>
#include <string>

#include "calculators/velmora/velmora_path_extract_calc.pb.h"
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
//     calculator: "VelmoraPathExtractCalculator"
//     name: "GetBackgroundVideoPath"
//     input_stream: "CLOCK:clock_packet"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     output_stream: "PATH:background_path"
//     options {
//       [mediapipe.VelmoraPathExtractCalculatorOptions.ext] { binding: "background_path" }
//     }
//   }
class VelmoraPathExtractCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<std::string> path_out{"PATH"};
  MEDIAPIPE_NODE_CONTRACT(clock, velmora_config, path_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(path_out(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    const std::string binding = cc->Options<mediapipe::VelmoraPathExtractCalculatorOptions>().binding();
    if (!velmora_config(cc).IsEmpty() && binding == "background_path") {
      try {
        path_ = velmora_config(cc)->active_effects().preprocess.background_path;
      } catch (const std::exception& e) {
        // A record built in-process with an index outside its channel list:
        // the last good path stays.
        LOG(ERROR) << "settings without a valid active channel (" << e.what() << "); keeping the last path";
      }
    }
    path_out(cc).Send(path_);
    return absl::OkStatus();
  }

 private:
  std::string path_;
};
MEDIAPIPE_REGISTER_NODE(VelmoraPathExtractCalculator);

}  // namespace velmora
