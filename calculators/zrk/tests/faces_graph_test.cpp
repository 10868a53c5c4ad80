// One graph from the frame to the face consumers: inference on the "low"
// model over astronaut frames, keypoints, face geometry, be-right-back, and
// gestures to render data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "deps/mediapipe/util/render_data.pb.h"
#include "deps/mediapipe/util/resource_util.h"
#include "hostlibs/zrk/model_folder.h"
#include "velmora/settings/settings.h"

namespace {

using mediapipe::GraphRunner;
using mediapipe::Packet;
using mediapipe::Timestamp;

// Shared by the frame, the "size" packets and the mask checks, so the three stay in agreement.
// Both are half of the cropped 512 x 288 band, which keeps its 16:9 shape.
constexpr int kW = 256, kH = 144;

// The astronaut photo's 512 x 288 band at row 48, brought to 256 x 144 BGRA.
std::shared_ptr<mediapipe::ImageFrame> astronaut_frame() {
  // imread gives an empty Mat instead of throwing when the file can't be read; the test turns the
  // resulting null frame into a failure that prints the path. IMREAD_COLOR forces three BGR
  // channels, which the conversion below relies on.
  cv::Mat photo = cv::imread(ZRK_ASTRONAUT_PNG, cv::IMREAD_COLOR);
  if (photo.empty()) return nullptr;
  cv::Mat small, bgra;
  // The crop needs a photo at least 512 wide and 48 + 288 = 336 high, otherwise OpenCV throws. At
  // exactly half size, INTER_AREA averages each 2 x 2 block.
  cv::resize(photo(cv::Rect(0, 48, 512, 288)), small, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, bgra, cv::COLOR_BGR2BGRA);
  auto frame = std::make_shared<mediapipe::ImageFrame>(mediapipe::ImageFormat::SBGRA, kW, kH, 16);
  // Copied row by row because the two buffers may pad their rows differently: the frame's stride
  // follows its 16-byte alignment, the Mat has its own. Only the kW * 4 = 1024 pixel bytes of a
  // row are written.
  for (int y = 0; y < kH; ++y) std::memcpy(frame->MutablePixelData() + y * frame->WidthStep(), bgra.ptr(y), kW * 4);
  return frame;
}

// The path is spliced unescaped into a quoted text-proto string, so it must hold no quote or
// backslash. "faces_out" is both a graph output and the geometry node's input, which lets the test
// compare the two stages frame by frame.
std::string graph(const std::string& metadata_path) {
  return R"(
    input_stream: "image"
    input_stream: "config"
    input_stream: "size"
    output_stream: "mask"
    output_stream: "faces_out"
    output_stream: "face_geometries"
    output_stream: "brb"
    output_stream: "gesture_render"
    node {
      calculator: "FaceGeometryEnvGeneratorCalculator"
      output_side_packet: "ENVIRONMENT:env"
      options { [mediapipe.FaceGeometryEnvGeneratorCalculatorOptions.ext] { environment {
        origin_point_location: TOP_LEFT_CORNER
        perspective_camera { vertical_fov_degrees: 63.0 near: 1.0 far: 10000.0 } } } }
    }
    node {
      calculator: "ZRKInference"
      name: "LowQuality"
      input_stream: "IN_IMAGE:image"
      output_stream: "OUT_MASK_IMAGE:mask"
      output_stream: "OUT_PREV_MASK_IMAGE:small_mask"
      output_stream: "OUT_KEYPOINTS_TENSOR:landmark_tensor"
      output_stream: "OUT_GESTURE_TENSOR:gesture_tensor"
      output_stream: "OUT_MOTION_TENSOR:motion"
      options { [mediapipe.ZRKInferenceSetting.ext] { model_path: "models/velmora/low/model.sentinel" } }
    }
    node {
      calculator: "KeypointsCalculator"
      input_stream: "INPUT_TENSOR:landmark_tensor"
      output_stream: "FACES_DATA:faces_out"
    }
    node {
      calculator: "FaceGeometryPipelineCalculator"
      input_side_packet: "ENVIRONMENT:env"
      input_stream: "IMAGE_SIZE:size"
      input_stream: "MULTI_FACE_LANDMARKS:faces_out"
      output_stream: "MULTI_FACE_GEOMETRY:face_geometries"
      options { [mediapipe.FaceGeometryPipelineCalculatorOptions.ext] { metadata_path: ")" +
         metadata_path + R"(" } }
    }
    node {
      calculator: "BRBCalculator"
      input_stream: "MULTI_FACE_GEOMETRY:face_geometries"
      input_stream: "VELMORA_CONFIG:config"
      output_stream: "BRB_TOGGLE:brb"
    }
    node {
      calculator: "GesturesCalculator"
      input_stream: "INPUT_TENSOR:gesture_tensor"
      input_stream: "VELMORA_CONFIG:config"
      output_stream: "LABEL:label"
    }
    node {
      calculator: "GestureToRenderDataCalculator"
      input_stream: "INPUT_LABEL:label"
      output_stream: "RENDER_DATA:gesture_render"
    }
  )";
}

TEST(FacesGraphTest, LowInferenceFeedsTheFaceConsumers) {
  ASSERT_FALSE(zrk::modelFilePath("low").empty());
  ASSERT_TRUE(std::filesystem::exists(zrk::modelFilePath("low"))) << "run scripts/install-deps";
  const auto frame = astronaut_frame();
  ASSERT_NE(frame, nullptr) << ZRK_ASTRONAUT_PNG;

  // The graph names the metadata by its resource path, as the effects graph
  // does; the provider finds it in the build's resources folder, where the
  // build installs the face-mesh package's metadata.
  const std::string resource = "face_geometry/data/geometry_pipeline_metadata_landmarks.binarypb";
  // Joined the same way as in the provider below, so this check covers the very file that the
  // provider will open.
  const std::string installed = zrk::resourcesFolder() + "/" + resource;
  ASSERT_TRUE(std::filesystem::exists(installed)) << installed << ": run scripts/install-deps";
  // The provider is process-wide state, so it is set before the graph exists and has to stay until
  // the run is over. It captures nothing and resolves each path against the resources folder.
  mediapipe::SetCustomGlobalResourceProvider([](const std::string& path, std::string* out) {
    std::ifstream in(zrk::resourcesFolder() + "/" + path, std::ios::binary);
    if (!in) return absl::NotFoundError(path);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return absl::OkStatus();
  });
  GraphRunner runner(graph(resource));
  velmora::VelmoraConfig config;
  // Enabled in every channel, so the result doesn't depend on which one is active.
  for (auto& e : config.effects_config_channels) e.brb.enabled = true;
  std::map<std::string, std::vector<Packet>> inputs;
  // The only settings packet, at the first frame's timestamp; the seven later frames run without a
  // new one.
  inputs["config"].push_back(mediapipe::MakePacket<velmora::VelmoraConfig>(config).At(Timestamp(0)));
  constexpr int kFrames = 8;  // one a second
  for (int i = 0; i < kFrames; ++i) {
    // MediaPipe timestamps count microseconds, so i = 7 gives 7,000,000, the seventh second.
    const Timestamp t(int64_t{1'000'000} * i);
    // Every packet wraps the same frame through its shared_ptr, so no pixels are copied and the
    // input is identical at each timestamp.
    inputs["image"].push_back(mediapipe::MakePacket<mediapipe::Image>(mediapipe::Image(frame)).At(t));
    inputs["size"].push_back(mediapipe::MakePacket<std::pair<int, int>>(kW, kH).At(t));
  }
  const absl::Status run = runner.Run(inputs);
  // Reset before the status is asserted: a failed ASSERT returns from the test at once and would
  // leave the provider installed for later tests.
  mediapipe::SetCustomGlobalResourceProvider(nullptr);
  ASSERT_TRUE(run.ok()) << run;

  const auto masks = runner.Output("mask").packets;
  // Has to be an ASSERT, since back() on an empty list is undefined.
  ASSERT_EQ(masks.size(), static_cast<size_t>(kFrames));
  const auto& mask = masks.back().Get<mediapipe::ImageFrame>();
  EXPECT_EQ(mask.Format(), mediapipe::ImageFormat::GRAY8);
  EXPECT_EQ(mask.Width(), kW);
  EXPECT_EQ(mask.Height(), kH);
  // The astronaut's suit is the person, the flag corner background.
  EXPECT_GT(mask.PixelData()[40 * mask.WidthStep() + 110], 200);
  // GRAY8 has one byte per pixel, so the index is row * WidthStep() + column: here row 5, column
  // 5, and above row 40, column 110.
  EXPECT_LT(mask.PixelData()[5 * mask.WidthStep() + 5], 40);

  const auto faces = runner.Output("faces_out").packets;
  const auto geometries = runner.Output("face_geometries").packets;
  // Both counts are asserted before the loop, which indexes the two lists with the same i.
  ASSERT_EQ(faces.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(geometries.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    // One face in every frame: its box about the astronaut's face, and its
    // geometry in front of the camera (the camera looks down -z).
    const auto& lists = faces[i].Get<std::vector<mediapipe::NormalizedLandmarkList>>();
    const auto& geoms = geometries[i].Get<std::vector<mediapipe::face_geometry::FaceGeometry>>();
    ASSERT_EQ(lists.size(), 1u) << "frame " << i;
    ASSERT_EQ(geoms.size(), 1u) << "frame " << i;
    EXPECT_EQ(lists[0].landmark_size(), 478);
    EXPECT_NEAR(lists[0].box().x(), 0.43, 0.05);
    EXPECT_NEAR(lists[0].box().y(), 0.22, 0.08);
    ASSERT_EQ(geoms[0].pose_transform_matrix().packed_data_size(), 16);
    // The matrix is packed by columns, so index 3 * 4 + 2 = 14 is column 3, row 2: the z
    // translation. The size check above keeps that index in range.
    EXPECT_LT(geoms[0].pose_transform_matrix().packed_data(3 * 4 + 2), 0.0f) << "frame " << i;
  }

  // Settings at 0 send false; the user is there in every frame, so nothing
  // changes after that.
  const auto brb = runner.Output("brb").packets;
  ASSERT_EQ(brb.size(), 1u);
  EXPECT_FALSE(brb[0].Get<bool>());

  // Every processed frame gives a label ("" while no gesture) and one text.
  const auto render = runner.Output("gesture_render").packets;
  ASSERT_EQ(render.size(), static_cast<size_t>(kFrames));
  for (const Packet& p : render) EXPECT_EQ(p.Get<mediapipe::RenderData>().render_annotations_size(), 1);
}

}  // namespace
