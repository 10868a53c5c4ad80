// CompositorSelectCalculator: at every frame, the compositor the settings ask
// for (render_device: 0 GPU, 1 CPU) on SELECTED_COMPOSITOR, and on
// REBUILD_COMPOSITOR whether that choice changed at this timestamp. The value
// goes on as received; the switch container decides what an unknown index does.
#include <cstdint>

#include "deps/mediapipe/framework/api2/node.h"
#include "velmora/settings/settings.h"

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::api2::AnyType;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

// In a graph file:
//   node {
//     calculator: "CompositorSelectCalculator"
//     input_stream: "CLOCK:image_bgfx_texture"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     output_stream: "SELECTED_COMPOSITOR:selected_compositor"
//     output_stream: "REBUILD_COMPOSITOR:rebuild_compositor"
//   }
class CompositorSelectCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<velmora::VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<int32_t> selected_compositor{"SELECTED_COMPOSITOR"};
  static constexpr Output<bool> rebuild_compositor{"REBUILD_COMPOSITOR"};
  MEDIAPIPE_NODE_CONTRACT(clock, velmora_config, selected_compositor, rebuild_compositor);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(selected_compositor(cc).IsConnected());
    RET_CHECK(rebuild_compositor(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (!velmora_config(cc).IsEmpty()) {
      const int32_t device = velmora_config(cc)->render_device;
      rebuild_ = device != selected_compositor_;
      selected_compositor_ = device;
    }
    selected_compositor(cc).Send(selected_compositor_);
    rebuild_compositor(cc).Send(rebuild_);
    rebuild_ = false;
    return absl::OkStatus();
  }

 private:
  int32_t selected_compositor_ = 0;
  bool rebuild_ = false;
};
MEDIAPIPE_REGISTER_NODE(CompositorSelectCalculator);
