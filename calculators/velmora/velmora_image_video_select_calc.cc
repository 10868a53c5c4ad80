// VelmoraImageVideoSelectCalculator: tells the background file sources which
// of them works on the current path: 0 the still-image source, 1 the video
// source, 2 neither (no path, the background comes from the image stream).
#include <cstdint>
#include <string>

#include "calculators/velmora/media_path.h"
#include "deps/mediapipe/framework/api2/node.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file:
//   node {
//     calculator: "VelmoraImageVideoSelectCalculator"
//     name: "GetBackgroundSelect"
//     input_stream: "PATH:background_path"
//     output_stream: "SELECT:background_select"
//   }
class VelmoraImageVideoSelectCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<std::string> path{"PATH"};
  static constexpr Output<int32_t> select_out{"SELECT"};
  MEDIAPIPE_NODE_CONTRACT(path, select_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(path(cc).IsConnected());
    RET_CHECK(select_out(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    const std::string& file = *path(cc);
    const int32_t code = file.empty() ? 2 : is_video_path(file) ? 1 : 0;
    select_out(cc).Send(code);
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(VelmoraImageVideoSelectCalculator);

}  // namespace velmora
