// GestureToRenderDataCalculator: a gesture label to a drawing description,
// one blue text annotation at (40, 40) pixels, font height 15. The label is
// shown as received, "" and "none" included. Stateless.
//
// Input INPUT_LABEL (std::string); output RENDER_DATA (RenderData).
#include <string>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/util/render_data.pb.h"

namespace mediapipe {

// In a graph file (none of ours uses it):
//   node {
//     calculator: "GestureToRenderDataCalculator"
//     input_stream: "INPUT_LABEL:gesture_label"
//     output_stream: "RENDER_DATA:gesture_render_data"
//   }
class GestureToRenderDataCalculator : public api2::Node {
 public:
  static constexpr api2::Input<std::string>::Optional gesture_label{"INPUT_LABEL"};
  static constexpr api2::Output<RenderData>::Optional render_out{"RENDER_DATA"};
  MEDIAPIPE_NODE_CONTRACT(gesture_label, render_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(gesture_label(cc).IsConnected());
    RET_CHECK(render_out(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (gesture_label(cc).IsEmpty()) return absl::OkStatus();
    RenderData render;
    RenderAnnotation* annotation = render.add_render_annotations();
    annotation->set_thickness(2.0);
    annotation->mutable_color()->set_r(0);
    annotation->mutable_color()->set_g(0);
    annotation->mutable_color()->set_b(255);
    auto* text = annotation->mutable_text();
    text->set_display_text(*gesture_label(cc));
    text->set_left(40.0);
    text->set_baseline(40.0);
    text->set_font_height(15.0);
    text->set_font_face(0);
    render_out(cc).Send(std::move(render));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(GestureToRenderDataCalculator);

}  // namespace mediapipe
