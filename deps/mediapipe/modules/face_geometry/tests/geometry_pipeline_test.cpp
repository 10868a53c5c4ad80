// The face-geometry environment and pipeline calculators on a synthetic
// canonical face: a known pose is projected through the camera to screen
// landmarks, and the pipeline must find it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/modules/face_geometry/protos/environment.pb.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "deps/mediapipe/modules/face_geometry/protos/geometry_pipeline_metadata.pb.h"

namespace mediapipe::face_geometry {
namespace {

constexpr int kVertices = 40;
// The 16:9 shape matters: screen_face derives the near plane's width from it, and run() sends the
// same size to the calculator by default, so both sides agree on the aspect ratio.
constexpr int kWidth = 256, kHeight = 144;
// The vertical field of view in degrees and the near distance are used both by the projection in
// screen_face and by environment(). If the two differed, the pipeline would find another
// translation than the one put in.
constexpr double kFov = 63.0, kNear = 1.0;
constexpr double kPi = 3.14159265358979323846;

using Vec = std::array<double, 3>;
using Mat = std::array<double, 9>;

// Builds the metadata from a fixed seed, so each call in one program gives the same face. The
// tests rely on this: run() writes its own copy to disk while the test body compares against a
// second one.
GeometryPipelineMetadata canonical_face() {
  GeometryPipelineMetadata m;
  m.set_input_source(FACE_LANDMARK_PIPELINE);
  Mesh3d* mesh = m.mutable_canonical_mesh();
  mesh->set_vertex_type(Mesh3d::VERTEX_PT);
  mesh->set_primitive_type(Mesh3d::TRIANGLE);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Five floats per vertex: x within 7, y within 9 and z within 4 of the origin, then two texture
  // coordinates mapped from [-1, 1] to [0, 1]. Changing the order or the stride of 5 breaks
  // canonical_vertex and the mesh checks.
  for (int i = 0; i < kVertices; ++i) {
    mesh->add_vertex_buffer(7.0f * u(rng));
    mesh->add_vertex_buffer(9.0f * u(rng));
    mesh->add_vertex_buffer(4.0f * u(rng));
    mesh->add_vertex_buffer(0.5f + 0.5f * u(rng));
    mesh->add_vertex_buffer(0.5f + 0.5f * u(rng));
  }
  // The bound keeps whole triangles only: i runs 0, 3, ..., 36, which gives 13 triangles and 39
  // indices, and vertex 39 belongs to none.
  for (int i = 0; i + 2 < kVertices; i += 3) {
    mesh->add_index_buffer(i);
    mesh->add_index_buffer(i + 1);
    mesh->add_index_buffer(i + 2);
  }
  // Just the even vertices take part in the fit, 20 of 40, with unequal weights: landmark 0 gets
  // 0.5, landmark 2 gets 0.7, landmark 4 gets 0.9 and landmark 6 gets 0.6 again. Odd landmarks can
  // therefore be damaged without touching the basis.
  for (int i = 0; i < kVertices; i += 2) {
    WeightedLandmarkRef* ref = m.add_procrustes_landmark_basis();
    ref->set_landmark_id(i);
    ref->set_weight(0.5f + static_cast<float>(i % 5) * 0.1f);
  }
  return m;
}

// The camera that matches screen_face: same field of view and near distance, and a top-left origin
// because screen_face makes y grow downwards.
Environment environment() {
  Environment e;
  e.set_origin_point_location(TOP_LEFT_CORNER);
  e.mutable_perspective_camera()->set_vertical_fov_degrees(static_cast<float>(kFov));
  e.mutable_perspective_camera()->set_near(static_cast<float>(kNear));
  e.mutable_perspective_camera()->set_far(10000.0f);
  return e;
}

// Row-major product of yaw about y and pitch about x. The pitch matrix is on the right, so a
// column vector is pitched first and then yawed; a yaw of 90 degrees alone turns (0, 0, 1) into
// (1, 0, 0).
Mat rotation(double yaw_deg, double pitch_deg) {
  const double a = yaw_deg * kPi / 180.0, b = pitch_deg * kPi / 180.0;
  const Mat ry = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
  const Mat rx = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
  // Must start at zero, since the loop below adds into it.
  Mat r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += ry[i * 3 + k] * rx[k * 3 + j];
    }
  }
  return r;
}

// Skips the texture pair by the stride of 5: vertex 3 is read from floats 15, 16 and 17.
Vec canonical_vertex(const GeometryPipelineMetadata& m, int i) {
  const auto& vb = m.canonical_mesh().vertex_buffer();
  return {vb[i * 5], vb[i * 5 + 1], vb[i * 5 + 2]};
}

// The canonical face posed by (r, t) and seen by the camera: x, y on the
// screen, z the depth offset from the face's centre in the units of x.
NormalizedLandmarkList screen_face(const GeometryPipelineMetadata& m, const Mat& r, const Vec& t, int extra = 0) {
  // The size of the near plane in metric units: 2 * tan(31.5 degrees) is about 1.226 high, and 256
  // / 144 times that is about 2.179 wide. Dividing by these turns a near-plane position into a
  // fraction of the screen.
  const double near_h = 2.0 * kNear * std::tan(0.5 * kFov * kPi / 180.0);
  const double near_w = near_h * kWidth / kHeight;
  // The camera sits at the origin and looks along negative z, so a translation of -50 means a
  // depth of 50. It must not be 0, as z is divided by it.
  const double centre_depth = -t[2];
  NormalizedLandmarkList list;
  // Landmarks past the mesh repeat its first vertices (index 40 shows vertex 0), which gives lists
  // longer than the canonical mesh.
  for (int i = 0; i < kVertices + extra; ++i) {
    const Vec c = canonical_vertex(m, i % kVertices);
    Vec p{};
    for (int row = 0; row < 3; ++row) p[row] = r[row * 3] * c[0] + r[row * 3 + 1] * c[1] + r[row * 3 + 2] * c[2] + t[row];
    const double depth = -p[2];
    NormalizedLandmark* l = list.add_landmark();
    // Perspective division by the point's own depth, then a shift so that the optical axis lands
    // on 0.5. A point at x = 7 and depth 50 gives 7 / 50 / 2.179 + 0.5, about 0.564.
    l->set_x(static_cast<float>(p[0] * kNear / depth / near_w + 0.5));
    // Taken from 1 because the camera's y points up while the screen's y starts at the top.
    l->set_y(static_cast<float>(1.0 - (p[1] * kNear / depth / near_h + 0.5)));
    // Scaled by the depth of the centre, not of the point, so z stays linear in the offset: 4
    // units behind a centre at depth 50 gives 4 / 50 / 2.179, about 0.037. Nearer points are
    // negative.
    l->set_z(static_cast<float>((depth - centre_depth) * kNear / centre_depth / near_w));
  }
  return list;
}

// Gives each test a directory of its own for metadata files and a way to send one frame through
// the calculator. The files must exist before the runner starts, since the node is told only their
// path.
class FaceGeometryPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // from sharing or deleting each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("face-geometry-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is handed to a calculator.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The path is pasted unescaped into a quoted text-format string, so it must hold no quotes or
  // backslashes.
  static std::string node(const std::string& metadata_path) {
    return "calculator: \"FaceGeometryPipelineCalculator\" input_side_packet: \"ENVIRONMENT:env\" "
           "input_stream: \"IMAGE_SIZE:size\" input_stream: \"MULTI_FACE_LANDMARKS:faces\" "
           "output_stream: \"MULTI_FACE_GEOMETRY:geometry\" "
           "options { [mediapipe.FaceGeometryPipelineCalculatorOptions.ext] { metadata_path: \"" +
           metadata_path + "\" } }";
  }

  // Runs one frame; the status and the geometries sent.
  std::pair<absl::Status, std::vector<FaceGeometry>> run(const std::vector<NormalizedLandmarkList>& faces,
                                                         std::pair<int, int> size = {kWidth, kHeight},
                                                         const Environment& env = environment()) {
    // Written anew on every call; a test that calls run() in a loop just overwrites the same file.
    const std::string path = write("metadata.binarypb", canonical_face().SerializeAsString());
    CalculatorRunner runner(node(path));
    runner.MutableSidePackets()->Tag("ENVIRONMENT") = MakePacket<Environment>(env);
    // Both packets carry timestamp 3, which makes them one frame: the image size belongs to
    // exactly these landmark lists.
    runner.MutableInputs()->Tag("IMAGE_SIZE").packets.push_back(
        MakePacket<std::pair<int, int>>(size).At(Timestamp(3)));
    runner.MutableInputs()->Tag("MULTI_FACE_LANDMARKS").packets.push_back(
        MakePacket<std::vector<NormalizedLandmarkList>>(faces).At(Timestamp(3)));
    const absl::Status status = runner.Run();
    std::vector<FaceGeometry> out;
    const auto& packets = runner.Outputs().Tag("MULTI_FACE_GEOMETRY").packets;
    // A run that sent nothing leaves the vector empty, so an empty result alone does not tell
    // failure from a frame without faces. Callers check the status first.
    if (!packets.empty()) out = packets[0].Get<std::vector<FaceGeometry>>();
    return {status, out};
  }

  std::filesystem::path dir_;
};

// Element (row, col) of a column-major 4 x 4 pose.
double at(const FaceGeometry& g, int row, int col) { return g.pose_transform_matrix().packed_data(col * 4 + row); }

// Round trip: pose the canonical face, project it with screen_face, and compare the pose that
// comes back with the one put in. The mesh is then checked against that pose.
TEST_F(FaceGeometryPipelineTest, FindsAKnownPoseAgain) {
  const GeometryPipelineMetadata m = canonical_face();
  struct Case {
    double yaw, pitch;
    Vec t;
  };
  // One face straight ahead, then two that are turned, off-centre and farther away with opposite
  // signs, so a swapped axis or sign cannot cancel out.
  for (const Case& c : {Case{0, 0, {0, 0, -50}}, Case{25, -10, {4, -3, -60}}, Case{-35, 15, {-6, 5, -90}}}) {
    SCOPED_TRACE(c.yaw);
    const Mat r = rotation(c.yaw, c.pitch);
    auto [status, geometries] = run({screen_face(m, r, c.t)});
    ASSERT_TRUE(status.ok()) << status;
    ASSERT_EQ(geometries.size(), 1u);
    const FaceGeometry& g = geometries[0];
    ASSERT_EQ(g.pose_transform_matrix().packed_data_size(), 16);
    ASSERT_EQ(g.mesh().vertex_buffer_size(), kVertices * 5);
    EXPECT_EQ(g.mesh().index_buffer_size(), m.canonical_mesh().index_buffer_size());
    EXPECT_FALSE(g.has_iris_size());
    // Rotation orthonormal up to the scale, here 1; translation found.
    double scale2 = 0;
    for (int row = 0; row < 3; ++row) scale2 += at(g, row, 0) * at(g, row, 0);
    // Compares every pair of columns: a column with itself must give the squared scale and two
    // different columns must give 0. This catches shear and uneven scale, which a check of one
    // column would miss.
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        double dot = 0;
        for (int row = 0; row < 3; ++row) dot += at(g, row, a) * at(g, row, b);
        EXPECT_NEAR(dot, a == b ? scale2 : 0.0, 1e-4) << a << "," << b;
      }
    }
    EXPECT_NEAR(scale2, 1.0, 1e-3);
    // Walks the row-major expected matrix, so i = 5 is row 1, column 2; at() does the conversion
    // to the column-major pose.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(at(g, i / 3, i % 3), r[i], 1e-3) << i;
    for (int row = 0; row < 3; ++row) EXPECT_NEAR(at(g, row, 3), c.t[row], 0.05) << row;
    // The posed canonical fit points lie on the metric landmarks (the mesh),
    // which keep the canonical texture coordinates.
    for (const WeightedLandmarkRef& ref : m.procrustes_landmark_basis()) {
      // Limited to the basis landmarks, as these are the points that the pose is fitted to.
      const int i = static_cast<int>(ref.landmark_id());
      const Vec cv = canonical_vertex(m, i);
      for (int row = 0; row < 3; ++row) {
        // One row of the pose times (x, y, z, 1): the rotation part on the canonical vertex plus
        // the translation in column 3.
        const double posed = at(g, row, 0) * cv[0] + at(g, row, 1) * cv[1] + at(g, row, 2) * cv[2] + at(g, row, 3);
        EXPECT_NEAR(posed, g.mesh().vertex_buffer(i * 5 + row), 0.02) << i;
      }
      // Compared exactly, without a tolerance, because a texture coordinate must pass through
      // unchanged.
      EXPECT_EQ(g.mesh().vertex_buffer(i * 5 + 3), m.canonical_mesh().vertex_buffer(i * 5 + 3));
    }
    EXPECT_LT(at(g, 2, 3), 0.0);  // in front of the camera
  }
}

// The output has as many geometries as the input has lists, including none for an empty frame,
// which must still succeed.
TEST_F(FaceGeometryPipelineTest, OneGeometryPerList) {
  const GeometryPipelineMetadata m = canonical_face();
  for (size_t n : {0u, 1u, 3u}) {
    std::vector<NormalizedLandmarkList> faces;
    // Each face gets its own pose: for i = 2 a yaw of 20 degrees at z = -70. The 8 extra landmarks
    // make lists of 48 for a mesh of 40, so surplus landmarks must be accepted.
    for (size_t i = 0; i < n; ++i) faces.push_back(screen_face(m, rotation(10.0 * i, 0), {0, 0, -50.0 - 10.0 * i}, 8));
    auto [status, geometries] = run(faces);
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(geometries.size(), n);
  }
}

// Each case spoils one thing in an otherwise good frame, so the failure can only come from that
// thing.
TEST_F(FaceGeometryPipelineTest, BadFramesFailWithoutReadingPastTheLists) {
  const GeometryPipelineMetadata m = canonical_face();
  NormalizedLandmarkList short_list = screen_face(m, rotation(0, 0), {0, 0, -50});
  // Leaves 39 landmarks for 40 vertices, the closest length that is too short.
  short_list.mutable_landmark()->RemoveLast();
  NormalizedLandmarkList nan_list = screen_face(m, rotation(0, 0), {0, 0, -50});
  // Landmark 3 is odd and so outside the fit basis: the frame must be refused even though the bad
  // value is not one of the fitted points.
  nan_list.mutable_landmark(3)->set_z(std::numeric_limits<float>::quiet_NaN());
  struct Case {
    const char* what;
    NormalizedLandmarkList face;
    std::pair<int, int> size;
  };
  const std::vector<Case> cases = {
      {"too few landmarks", short_list, {kWidth, kHeight}},
      {"not finite", nan_list, {kWidth, kHeight}},
      {"zero height", screen_face(m, rotation(0, 0), {0, 0, -50}), {kWidth, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(run({c.face}, c.size).first.ok());
  }
}

TEST_F(FaceGeometryPipelineTest, BadMetadataOrEnvironmentFailsOpen) {
  GeometryPipelineMetadata bad_index = canonical_face();
  // Valid indices are 0 to 39, so 40 is the first one past the end.
  bad_index.mutable_canonical_mesh()->set_index_buffer(0, kVertices);
  GeometryPipelineMetadata bad_basis = canonical_face();
  bad_basis.mutable_procrustes_landmark_basis(0)->set_landmark_id(kVertices + 4);
  GeometryPipelineMetadata partial = canonical_face();
  // Leaves 199 floats, which is not a multiple of 5.
  partial.mutable_canonical_mesh()->mutable_vertex_buffer()->RemoveLast();
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a message", "\xff\xff\xff", "does not parse"},
      {"index past the vertices", bad_index.SerializeAsString(), "index past"},
      {"basis past the vertices", bad_basis.SerializeAsString(), "basis landmark past"},
      {"partial vertex", partial.SerializeAsString(), "whole vertices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No input packets are added, so the error has to come from reading the metadata and not from
    // handling a frame.
    CalculatorRunner runner(node(write("bad.binarypb", c.bytes)));
    runner.MutableSidePackets()->Tag("ENVIRONMENT") = MakePacket<Environment>(environment());
    const absl::Status status = runner.Run();
    // Also proves that the run failed: an OK status has an empty message, which holds none of
    // these texts.
    EXPECT_THAT(std::string(status.message()), ::testing::HasSubstr(c.message));
  }
  // This file was never written; the error must name it so that a wrong path can be recognised.
  CalculatorRunner missing(node((dir_ / "none.binarypb").string()));
  missing.MutableSidePackets()->Tag("ENVIRONMENT") = MakePacket<Environment>(environment());
  EXPECT_THAT(std::string(missing.Run().message()), ::testing::HasSubstr("none.binarypb"));

  // A zero angle would give a near plane of height 0. The metadata is good here and the face list
  // is empty, so only the environment can cause the failure.
  Environment flat = environment();
  flat.mutable_perspective_camera()->set_vertical_fov_degrees(0.0f);
  EXPECT_FALSE(run({}, {kWidth, kHeight}, flat).first.ok());
}

// Runs the generator twice: valid options must come out unchanged as a side packet, and a far
// plane nearer than the near plane must be refused with a message that says so.
TEST(FaceGeometryEnvGeneratorTest, EnvironmentFromOptionsAndRefusal) {
  CalculatorRunner runner(
      "calculator: \"FaceGeometryEnvGeneratorCalculator\" output_side_packet: \"ENVIRONMENT:env\" "
      "options { [mediapipe.FaceGeometryEnvGeneratorCalculatorOptions.ext] { environment { "
      "origin_point_location: TOP_LEFT_CORNER perspective_camera { vertical_fov_degrees: 63.0 near: 1.0 "
      "far: 10000.0 } } } }");
  ASSERT_TRUE(runner.Run().ok());
  const Environment& env = runner.OutputSidePackets().Tag("ENVIRONMENT").Get<Environment>();
  EXPECT_EQ(env.origin_point_location(), TOP_LEFT_CORNER);
  // Exact comparison works because 63 and 10000 are both representable as floats without rounding.
  EXPECT_EQ(env.perspective_camera().vertical_fov_degrees(), 63.0f);
  EXPECT_EQ(env.perspective_camera().far(), 10000.0f);

  CalculatorRunner bad(
      "calculator: \"FaceGeometryEnvGeneratorCalculator\" output_side_packet: \"ENVIRONMENT:env\" "
      "options { [mediapipe.FaceGeometryEnvGeneratorCalculatorOptions.ext] { environment { "
      "origin_point_location: TOP_LEFT_CORNER perspective_camera { vertical_fov_degrees: 63.0 near: 5.0 "
      "far: 1.0 } } } }");
  EXPECT_THAT(std::string(bad.Run().message()), ::testing::HasSubstr("far must be above near"));
}

// Checks that both the value and its presence survive a copy, a merge into an empty message and a
// round trip through bytes. The value 1.25 is exact in binary, so plain equality is enough.
TEST(FaceGeometryRecordTest, IrisSizeTravelsAlong) {
  FaceGeometry g;
  g.set_iris_size(1.25f);
  FaceGeometry copy = g;
  FaceGeometry merged;
  merged.MergeFrom(g);
  FaceGeometry parsed;
  ASSERT_TRUE(parsed.ParseFromString(g.SerializeAsString()));
  for (const FaceGeometry* x : {&copy, &merged, &parsed}) {
    EXPECT_TRUE(x->has_iris_size());
    EXPECT_EQ(x->iris_size(), 1.25f);
  }
}

}  // namespace
}  // namespace mediapipe::face_geometry
