/*
 * Feeds hand-built face tensors to KeypointsCalculator and checks which candidates come out as
 * faces. faces_tensor lays candidates out as rows of one tensor packet, run_keypoints sends that
 * packet through a fresh one-node runner, and scores reduces the result to confidences for table
 * tests. The cases cover the score filter, overlap suppression, face order and landmark mapping,
 * then tensors of other layouts, the landmark record's optional fields and a missing input. Scores
 * and coordinates are compared exactly, so expected values must be built with the same float
 * arithmetic as the input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/framework/formats/tensor.h"

namespace mediapipe {
namespace {

// Floats per candidate row: 4 box values, 478 x, 478 y, 478 z and the score, so 4 + 3 * 478 + 1 =
// 1439. The score sits at index 1438.
constexpr int kV = 1439;

// One detection: box centre, box size and raw score. A box spans cx - w / 2 to cx + w / 2, and
// likewise in y.
struct Candidate {
  float cx, cy, w, h, score;
};

// A face tensor [batch, 1, 1, candidates, 1439]; landmark i of candidate r
// gets x = r + i / 1000, y = -x, z = 2x so that a test can tell them apart.
Packet faces_tensor(const std::vector<Candidate>& cs, int batch = 1, int64_t t = 1) {
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape({batch, 1, 1, static_cast<int>(cs.size()), kV}));
  {
    // The inner block ends the write view before the tensor is moved into the packet.
    auto view = tensor.GetCpuWriteView();
    float* d = view.buffer<float>();
    std::fill(d, d + tensor.shape().num_elements(), 0.9f);  // later batch entries: faces that must not show
    for (size_t r = 0; r < cs.size(); ++r) {
      float* p = d + r * kV;
      p[0] = cs[r].cx;
      p[1] = cs[r].cy;
      p[2] = cs[r].w;
      p[3] = cs[r].h;
      // Coordinates are stored by axis, not by point: x fills 4 to 481, y 482 to 959 and z 960 to
      // 1437.
      for (int i = 0; i < 478; ++i) {
        const float x = static_cast<float>(r) + static_cast<float>(i) / 1000.0f;
        p[4 + i] = x;
        p[482 + i] = -x;
        p[960 + i] = 2 * x;
      }
      p[kV - 1] = cs[r].score;
    }
  }
  return MakePacket<Tensor>(std::move(tensor)).At(Timestamp(t));
}

// Sends one packet and returns a copy of the face list, since the runner dies with this call. An
// output packet is required even when no face is found, so an empty list is a real answer, while a
// missing packet records a failure.
std::vector<NormalizedLandmarkList> run_keypoints(Packet tensor) {
  CalculatorRunner runner("calculator: \"KeypointsCalculator\" input_stream: \"INPUT_TENSOR:t\" "
                          "output_stream: \"FACES_DATA:f\"");
  // Read before the move below empties the packet.
  const Timestamp at = tensor.Timestamp();
  runner.MutableInputs()->Tag("INPUT_TENSOR").packets.push_back(std::move(tensor));
  EXPECT_TRUE(runner.Run().ok());
  const auto& out = runner.Outputs().Tag("FACES_DATA").packets;
  EXPECT_EQ(out.size(), 1u);
  if (out.size() != 1) return {};
  EXPECT_EQ(out[0].Timestamp(), at);
  return out[0].Get<std::vector<NormalizedLandmarkList>>();
}

// The scores of the faces sent, in order.
std::vector<float> scores(const std::vector<NormalizedLandmarkList>& faces) {
  std::vector<float> s;
  for (const auto& f : faces) s.push_back(f.confidence());
  return s;
}

TEST(KeypointsCalculatorTest, FilterAndSuppressionEdgeCases) {
  struct Case {
    const char* what;
    std::vector<Candidate> in;
    std::vector<float> kept;
  };
  // The kept scores are listed in descending score order, not input order. Overlap is the shared
  // area divided by the area of the lower-scored box: 0.01 / 0.01 = 1 drops a small box inside a
  // large one, while 0.01 / 0.16 = 0.0625 lets the large one survive around the small one. The
  // score cases fit a squared score held against 0.3: 0.5477 gives about 0.29998, 0.5478 about
  // 0.30008 and -0.6 gives 0.36.
  const std::vector<Case> cases = {
      {"no candidate passes", {{0.5f, 0.5f, 0.2f, 0.2f, 0.1f}}, {}},
      {"0.5477 fails, 0.5478 passes, -0.6 passes",
       {{0.1f, 0.1f, 0.1f, 0.1f, 0.5477f}, {0.5f, 0.5f, 0.1f, 0.1f, 0.5478f}, {0.8f, 0.8f, 0.1f, 0.1f, -0.6f}},
       {0.5478f, -0.6f}},
      {"identical boxes", {{0.5f, 0.5f, 0.2f, 0.2f, 0.7f}, {0.5f, 0.5f, 0.2f, 0.2f, 0.9f}}, {0.9f}},
      {"small inside large is dropped", {{0.5f, 0.5f, 0.4f, 0.4f, 0.9f}, {0.5f, 0.5f, 0.1f, 0.1f, 0.7f}}, {0.9f}},
      {"large around small survives", {{0.5f, 0.5f, 0.4f, 0.4f, 0.7f}, {0.5f, 0.5f, 0.1f, 0.1f, 0.9f}},
       {0.9f, 0.7f}},
      // Other box [0, 1] x [0, 1], the best [0.75, 1.75] x [0, 1.2]: 0.25 / 1.
      {"overlap below the threshold", {{0.5f, 0.5f, 1.0f, 1.0f, 0.7f}, {1.25f, 0.6f, 1.0f, 1.2f, 0.9f}},
       {0.9f, 0.7f}},
      // Overlap exactly 0.375 = 3 / 8 in binary-exact values; 0.5 x 0.75 / 1.
      {"overlap above the threshold", {{0.5f, 0.5f, 1.0f, 1.0f, 0.7f}, {1.25f, 0.375f, 1.5f, 0.75f, 0.9f}}, {0.9f}},
      {"touching boxes", {{0.25f, 0.5f, 0.5f, 0.5f, 0.7f}, {0.75f, 0.5f, 0.5f, 0.5f, 0.9f}}, {0.9f, 0.7f}},
      {"zero width is never suppressed", {{0.5f, 0.5f, 0.4f, 0.4f, 0.9f}, {0.5f, 0.5f, 0.0f, 0.1f, 0.7f}},
       {0.9f, 0.7f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scores(run_keypoints(faces_tensor(c.in))), c.kept);
  }
}

TEST(KeypointsCalculatorTest, OverlapEqualToTheThresholdKeepsTheCandidate) {
  // Other box [0, 1] x [0, 1]; the best [0, 1] x [-0.3f, 0.3f] (halving is
  // exact), so the overlap is 1 * 0.3f / 1, exactly the threshold.
  const std::vector<Candidate> in = {{0.5f, 0.5f, 1.0f, 1.0f, 0.7f}, {0.5f, 0.0f, 1.0f, 0.6f, 0.9f}};
  // Both survive, so a box is dropped just when its overlap is strictly above the threshold.
  EXPECT_EQ(scores(run_keypoints(faces_tensor(in))), (std::vector<float>{0.9f, 0.7f}));
}

TEST(KeypointsCalculatorTest, ThreeFacesInScoreOrderWithTheirLandmarks) {
  const auto faces = run_keypoints(faces_tensor(
      {{0.1f, 0.1f, 0.1f, 0.1f, 0.7f}, {0.5f, 0.5f, 0.1f, 0.2f, 0.95f}, {0.9f, 0.9f, 0.1f, 0.1f, 0.8f}}));
  ASSERT_EQ(faces.size(), 3u);
  const char* ids[] = {"0", "1", "2"};
  // Input rows by falling score: 0.95 is row 1, 0.8 row 2 and 0.7 row 0. The face id follows this
  // output position, not the row.
  const int candidate[] = {1, 2, 0};
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const auto& f = faces[n];
    EXPECT_EQ(f.faceid(), ids[n]);
    ASSERT_EQ(f.landmark_size(), 478);
    // The last landmark exposes a wrong axis offset or count; for the first face x is 1 + 0.477.
    // The expression mirrors faces_tensor so that the exact comparison holds.
    const float x = static_cast<float>(candidate[n]) + 477.0f / 1000.0f;
    EXPECT_EQ(f.landmark(477).x(), x);
    EXPECT_EQ(f.landmark(477).y(), -x);
    EXPECT_EQ(f.landmark(477).z(), 2 * x);
    EXPECT_FALSE(f.landmark(0).has_visibility());
    EXPECT_FALSE(f.landmark(0).has_presence());
  }
  EXPECT_EQ(faces[0].box().x(), 0.5f);
  EXPECT_EQ(faces[0].box().h(), 0.2f);
  EXPECT_EQ(faces[0].confidence(), 0.95f);
}

TEST(KeypointsCalculatorTest, OnlyTheFirstBatchEntryCounts) {
  // The second entry is filled with 0.9 everywhere: a face it would add.
  const auto faces = run_keypoints(faces_tensor({{0.2f, 0.2f, 0.1f, 0.1f, 0.1f}}, 2));
  // The first entry's score of 0.1 fails the filter, so a face here could come just from the
  // second entry.
  EXPECT_TRUE(faces.empty());
}

TEST(KeypointsCalculatorTest, OtherLayoutsGiveNoFaces) {
  struct Case {
    const char* what;
    Tensor::ElementType type;
    std::vector<int> dims;
  };
  const std::vector<Case> cases = {
      {"rank 4", Tensor::ElementType::kFloat32, {1, 1, 2, kV}},
      {"rank 6", Tensor::ElementType::kFloat32, {1, 1, 1, 1, 1, kV}},
      {"short rows", Tensor::ElementType::kFloat32, {1, 1, 1, 2, 1438}},
      {"long rows", Tensor::ElementType::kFloat32, {1, 1, 1, 1, 1440}},
      {"bytes", Tensor::ElementType::kUInt8, {1, 1, 1, 1, kV}},
      {"empty batch", Tensor::ElementType::kFloat32, {0, 1, 1, 1, kV}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tensor tensor(c.type, Tensor::Shape(c.dims));
    {
      auto view = tensor.GetCpuWriteView();
      // Four 0x3f bytes read as a float of about 0.747, which would pass the score filter. A row
      // read despite its wrong layout would therefore show up as a face.
      std::fill_n(view.buffer<uint8_t>(), tensor.shape().num_elements() * Tensor::ElementSize(c.type), 0x3f);
    }
    EXPECT_TRUE(run_keypoints(MakePacket<Tensor>(std::move(tensor)).At(Timestamp(3))).empty());
  }
}

TEST(KeypointsCalculatorTest, RecordsWithoutTheAddedFieldsReadAsDefaults) {
  NormalizedLandmarkList list;
  list.add_landmark()->set_x(0.5f);
  // Unset fields report no presence, yet their getters still return zeros, so a reader must ask
  // has_box() to tell a missing box from a zero one.
  EXPECT_FALSE(list.has_box());
  EXPECT_FALSE(list.has_confidence());
  EXPECT_FALSE(list.has_faceid());
  EXPECT_EQ(list.box().x(), 0.0f);
  EXPECT_EQ(list.box().w(), 0.0f);
  // The schema spells the name faceID although the C++ accessor is faceid(); lookup by name is
  // case-sensitive.
  EXPECT_EQ(NormalizedLandmarkList::descriptor()->FindFieldByName("faceID")->full_name(),
            "mediapipe.NormalizedLandmarkList.faceID");
}

TEST(KeypointsCalculatorTest, UnconnectedPortsFailTheContract) {
  CalculatorRunner runner("calculator: \"KeypointsCalculator\" output_stream: \"FACES_DATA:f\"");
  const absl::Status status = runner.Run();
  EXPECT_FALSE(status.ok());
  // The failure must quote the unmet condition, which tells a graph author which port is missing.
  EXPECT_THAT(std::string(status.message()), ::testing::HasSubstr("tensor_in(cc).IsConnected()"));
}

}  // namespace
}  // namespace mediapipe
