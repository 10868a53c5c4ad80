// KeypointsRenderCalculator: faces to a drawing description. Per face its
// box as a black normalised rectangle, then a green normalised point on
// every landmark; faces in input order. Stateless, nothing configurable.
//
// Input FACES_DATA (NormalizedLandmarkListCollection); output RENDER_DATA
// (RenderData), one per input packet, empty for an empty collection.
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/util/render_data.pb.h"

namespace mediapipe {

// In a graph file (none of ours uses it):
//   node {
//     calculator: "KeypointsRenderCalculator"
//     input_stream: "FACES_DATA:faces_out"
//     output_stream: "RENDER_DATA:keypoints_render_data"
//   }
class KeypointsRenderCalculator : public api2::Node {
 public:
  static constexpr api2::Input<NormalizedLandmarkListCollection>::Optional keypoints_in{"FACES_DATA"};
  static constexpr api2::Output<RenderData>::Optional render_out{"RENDER_DATA"};
  MEDIAPIPE_NODE_CONTRACT(keypoints_in, render_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(keypoints_in(cc).IsConnected());
    RET_CHECK(render_out(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (keypoints_in(cc).IsEmpty()) return absl::OkStatus();
    RenderData render;
    for (const NormalizedLandmarkList& face : keypoints_in(cc)->landmark_list()) {
      const auto& box = face.box();
      RenderAnnotation* outline = render.add_render_annotations();
      outline->mutable_color()->set_r(0);
      outline->mutable_color()->set_g(0);
      outline->mutable_color()->set_b(0);
      outline->set_thickness(1.0);
      auto* rect = outline->mutable_rectangle();
      rect->set_left(box.x() - 0.5f * box.w());
      rect->set_right(box.x() + 0.5f * box.w());
      rect->set_top(box.y() - 0.5f * box.h());
      rect->set_bottom(box.y() + 0.5f * box.h());
      rect->set_normalized(true);
      rect->set_rotation(0.0);
      for (const NormalizedLandmark& l : face.landmark()) {
        RenderAnnotation* dot = render.add_render_annotations();
        dot->mutable_color()->set_r(0);
        dot->mutable_color()->set_g(255);
        dot->mutable_color()->set_b(0);
        auto* point = dot->mutable_point();
        point->set_x(l.x());
        point->set_y(l.y());
        point->set_normalized(true);
      }
    }
    render_out(cc).Send(std::move(render));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(KeypointsRenderCalculator);

}  // namespace mediapipe
