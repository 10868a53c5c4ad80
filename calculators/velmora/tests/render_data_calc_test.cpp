// KeypointsRenderCalculator and GestureToRenderDataCalculator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/util/render_data.pb.h"

namespace mediapipe {
namespace {

// Runs a one-input node to its end and returns a copy of its RENDER_DATA packets. Inputs must be
// in ascending timestamp order, as MediaPipe requires within a stream. A failed run is recorded as
// a test failure, but the packets that did arrive are still returned.
std::vector<Packet> run_render(const std::string& node, const std::string& in_tag, std::vector<Packet> inputs) {
  CalculatorRunner runner(node);
  for (Packet& p : inputs) runner.MutableInputs()->Tag(in_tag).packets.push_back(std::move(p));
  EXPECT_TRUE(runner.Run().ok());
  return runner.Outputs().Tag("RENDER_DATA").packets;
}

// Renders one collection and requires exactly one packet at the input's timestamp, even for an
// empty collection. On any other count it records a failure and returns an empty RenderData, so
// that callers need no check of their own.
RenderData render_faces(const NormalizedLandmarkListCollection& faces, int64_t t = 5) {
  const auto out = run_render("calculator: \"KeypointsRenderCalculator\" input_stream: \"FACES_DATA:f\" "
                       "output_stream: \"RENDER_DATA:r\"",
                       "FACES_DATA", {MakePacket<NormalizedLandmarkListCollection>(faces).At(Timestamp(t))});
  EXPECT_EQ(out.size(), 1u);
  if (out.size() != 1) return {};
  EXPECT_EQ(out[0].Timestamp(), Timestamp(t));
  return out[0].Get<RenderData>();
}

NormalizedLandmarkList face(int landmarks, bool with_box, float cx = 0.5f, float cy = 0.5f, float w = 0.2f,
                            float h = 0.4f) {
  NormalizedLandmarkList f;
  // Without the flag the box stays unset, which differs from a box of zeros for code that asks
  // has_box().
  if (with_box) {
    f.mutable_box()->set_x(cx);
    f.mutable_box()->set_y(cy);
    f.mutable_box()->set_w(w);
    f.mutable_box()->set_h(h);
  }
  for (int i = 0; i < landmarks; ++i) {
    auto* l = f.add_landmark();
    // x grows with the index, so a point can be matched to its landmark.
    l->set_x(0.1f * static_cast<float>(i));
    l->set_y(1.5f);  // outside the frame: passes unchanged
    l->set_z(9.0f);
  }
  return f;
}

TEST(KeypointsRenderCalculatorTest, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<NormalizedLandmarkList> faces;
    int annotations;
  };
  // Each face gives one rectangle, with or without a box, plus one point per landmark. The last
  // case is therefore (1 + 3) + (1 + 2) = 7.
  const std::vector<Case> cases = {
      {"empty collection", {}, 0},
      {"box without landmarks", {face(0, true)}, 1},
      {"two faces", {face(3, true), face(2, false)}, 1 + 3 + 1 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NormalizedLandmarkListCollection in;
    for (const auto& f : c.faces) *in.add_landmark_list() = f;
    EXPECT_EQ(render_faces(in).render_annotations_size(), c.annotations);
  }
}

TEST(KeypointsRenderCalculatorTest, RectangleThenPointsWithTheirStyles) {
  NormalizedLandmarkListCollection in;
  *in.add_landmark_list() = face(2, true);
  *in.add_landmark_list() = face(1, false);
  const RenderData r = render_faces(in);
  // Index 0 is the first face's rectangle and 1 and 2 are its points; 3 is the second face's
  // rectangle and 4 its point. The assertion also guards the fixed indexes used below.
  ASSERT_EQ(r.render_annotations_size(), 5);
  const auto& box = r.render_annotations(0);
  ASSERT_TRUE(box.has_rectangle());
  // Centre and size become edges: 0.5 - 0.2 / 2 = 0.4 on the left and 0.5 + 0.4 / 2 = 0.7 at the
  // bottom. The inputs are floats and the edges doubles, so a small tolerance is needed.
  EXPECT_NEAR(box.rectangle().left(), 0.4, 1e-6);
  EXPECT_NEAR(box.rectangle().right(), 0.6, 1e-6);
  EXPECT_NEAR(box.rectangle().top(), 0.3, 1e-6);
  EXPECT_NEAR(box.rectangle().bottom(), 0.7, 1e-6);
  EXPECT_TRUE(box.rectangle().normalized());
  // Rotation and thickness are checked for presence too, because an unset field would read as its
  // default and hide the difference.
  EXPECT_TRUE(box.rectangle().has_rotation());
  EXPECT_TRUE(box.has_thickness());
  EXPECT_EQ(box.thickness(), 1.0);
  EXPECT_EQ(box.color().r(), 0);
  EXPECT_EQ(box.color().g(), 0);
  EXPECT_EQ(box.color().b(), 0);
  // The first face's second landmark, chosen because its x is not zero as the first one's is.
  const auto& dot = r.render_annotations(2);
  ASSERT_TRUE(dot.has_point());
  // The float is widened to double; the literal 0.1 is a different double and would not compare
  // equal.
  EXPECT_EQ(dot.point().x(), static_cast<double>(0.1f));
  EXPECT_EQ(dot.point().y(), 1.5);
  EXPECT_TRUE(dot.point().normalized());
  // Points leave the thickness unset, unlike the rectangles.
  EXPECT_FALSE(dot.has_thickness());
  EXPECT_EQ(dot.color().g(), 255);
  // The face without a box: a zero rectangle at 0, 0 before its point.
  const auto& empty = r.render_annotations(3);
  ASSERT_TRUE(empty.has_rectangle());
  EXPECT_EQ(empty.rectangle().left(), 0.0);
  EXPECT_EQ(empty.rectangle().bottom(), 0.0);
  EXPECT_TRUE(r.render_annotations(4).has_point());
  for (const auto& a : r.render_annotations()) EXPECT_FALSE(a.has_line() || a.has_text());
}

TEST(GestureToRenderDataCalculatorTest, OneTextAnnotationPerLabel) {
  const auto out = run_render("calculator: \"GestureToRenderDataCalculator\" input_stream: \"INPUT_LABEL:l\" "
                       "output_stream: \"RENDER_DATA:r\"",
                       "INPUT_LABEL",
                       {MakePacket<std::string>("thumb").At(Timestamp(1)), MakePacket<std::string>("").At(Timestamp(2))});
  // An empty label still gives a packet with one annotation, whose text is empty. With each label
  // overwriting the last, a display is cleared rather than left with old text.
  ASSERT_EQ(out.size(), 2u);
  const char* texts[] = {"thumb", ""};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].Timestamp(), Timestamp(i + 1));
    const RenderData& r = out[i].Get<RenderData>();
    ASSERT_EQ(r.render_annotations_size(), 1);
    const auto& a = r.render_annotations(0);
    EXPECT_EQ(a.thickness(), 2.0);
    EXPECT_EQ(a.color().b(), 255);
    EXPECT_EQ(a.color().r(), 0);
    ASSERT_TRUE(a.has_text());
    EXPECT_EQ(a.text().display_text(), texts[i]);
    EXPECT_EQ(a.text().left(), 40.0);
    EXPECT_EQ(a.text().baseline(), 40.0);
    EXPECT_EQ(a.text().font_height(), 15.0);
    EXPECT_TRUE(a.text().has_font_face());
    EXPECT_TRUE(a.text().has_left() && a.text().has_baseline() && a.text().has_font_height());
    // Unset normalized reads as false, so left, baseline and font height are pixel values, not
    // fractions of the frame. The centring flags must stay unset too, leaving the position to left
    // and baseline.
    EXPECT_FALSE(a.text().has_normalized());
    EXPECT_FALSE(a.text().has_center_horizontally());
    EXPECT_FALSE(a.text().has_center_vertically());
  }
}

// Each node text leaves out one port, and the status message must contain the condition for that
// port. A run that succeeded would have an empty message, so the substring check fails in that
// case as well.
TEST(RenderDataCalculatorsTest, UnconnectedPortsFailTheContract) {
  struct Case {
    std::string node;
    std::string condition;
  };
  const std::vector<Case> cases = {
      {"calculator: \"KeypointsRenderCalculator\" output_stream: \"RENDER_DATA:r\"", "keypoints_in(cc).IsConnected()"},
      {"calculator: \"KeypointsRenderCalculator\" input_stream: \"FACES_DATA:f\"", "render_out(cc).IsConnected()"},
      {"calculator: \"GestureToRenderDataCalculator\" output_stream: \"RENDER_DATA:r\"",
       "gesture_label(cc).IsConnected()"},
      {"calculator: \"GestureToRenderDataCalculator\" input_stream: \"INPUT_LABEL:l\"",
       "render_out(cc).IsConnected()"},
  };
  for (const Case& c : cases) {
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_THAT(std::string(status.message()), ::testing::HasSubstr(c.condition)) << c.node;
  }
}

}  // namespace
}  // namespace mediapipe
