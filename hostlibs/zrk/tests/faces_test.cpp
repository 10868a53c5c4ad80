// The faces head on photographs: the detector, the turned crop and the
// landmark model together, through the engine's layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop

#include "hostlibs/zrk/faces.h"
#include "hostlibs/zrk/ml_engine.h"
#include "hostlibs/zrk/model_folder.h"
#include "hostlibs/zrk/tests/test_models.h"

namespace zrk::testing::faces_test {
namespace {

constexpr int kH = 144, kW = 256, kV = 1439, kSlots = 5, kPoints = 478;

struct FacePhoto {
  const char* name;
  const char* path;
  cv::Rect region;  // empty: the whole photograph
  int faces;
  float cx, cy;     // the face's box centre as fractions of the region
};
void PrintTo(const FacePhoto& p, std::ostream* os) { *os << p.name; }

const std::vector<FacePhoto> kFacePhotos = {
    {"Astronaut", ZRK_ASTRONAUT_PNG, {}, 1, 0.43f, 0.22f},
    // The whole photograph's faces are too small for the short-range detector.
    {"MessiRegion", ZRK_MESSI_JPG, cv::Rect(117, 25, 240, 135), 1, -1, -1},
    {"Coffee", ZRK_COFFEE_PNG, {}, 0, -1, -1},
    {"Fruits", ZRK_FRUITS_JPG, {}, 0, -1, -1},
};

// The photograph (or its region) at 256 x 144 in the input layer's planar
// B, G, R.
void fill_input(const FacePhoto& photo, float* in) {
  cv::Mat image = cv::imread(photo.path, cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty()) << photo.path;
  cv::Mat frame;
  cv::resize(photo.region.empty() ? image : image(photo.region), frame, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
  const size_t plane = size_t{kH} * kW;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const cv::Vec3b px = frame.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) in[c * plane + y * kW + x] = px[c];
      in[3 * plane + y * kW + x] = 0.0f;
    }
}

class FacesTest : public ::testing::TestWithParam<FacePhoto> {};

TEST_P(FacesTest, FindsTheFacesWithLandmarksInsideTheirBoxes) {
  const FacePhoto& photo = GetParam();
  ASSERT_FALSE(installed_model("low").empty()) << "models are not installed: run scripts/install-deps";
  ASSERT_TRUE(std::filesystem::exists(photo.path)) << photo.path << " missing (Debian package of scripts/packages/zrk.txt)";
  MLEngine e;
  e.create("OpenVINO", "faces", "CPU", "low");
  EXPECT_THAT(e.getLayerDims("faces_and_landmarks"), ::testing::ElementsAre(1, 1, 1, kSlots, kV));
  fill_input(photo, static_cast<float*>(e.getLayerData("input")));
  e.infer();
  const float* f = static_cast<const float*>(e.getLayerData("faces_and_landmarks"));
  int found = 0;
  for (int n = 0; n < kSlots; ++n) {
    const float* p = f + n * kV;
    if (p[kV - 1] > 0.5f) {
      ++found;
      continue;
    }
    for (int v = 0; v < kV; ++v) ASSERT_EQ(p[v], 0.0f) << "empty slot " << n << " value " << v;
  }
  ASSERT_EQ(found, photo.faces);
  if (found == 0) return;

  const float* p = f;  // the best face
  const float cx = p[0], cy = p[1], w = p[2], h = p[3];
  if (photo.cx >= 0) {
    EXPECT_NEAR(cx, photo.cx, 0.05f);
    EXPECT_NEAR(cy, photo.cy, 0.05f);
  }
  // Every landmark inside the box grown by half; z finite.
  for (int i = 0; i < kPoints; ++i) {
    const float x = p[4 + i], y = p[4 + kPoints + i], z = p[4 + 2 * kPoints + i];
    EXPECT_LE(std::fabs(x - cx), 0.75f * w) << "landmark " << i;
    EXPECT_LE(std::fabs(y - cy), 0.75f * h) << "landmark " << i;
    EXPECT_TRUE(std::isfinite(z)) << "landmark " << i;
  }
  // Each iris centre within a fifth of the box width of one of the
  // detector's eye points (in frame pixels); the finder run on the same
  // planes gives those points.
  detail::FaceFinder finder(resourcesFolder() + "/" + detail::kFaceDetectorFile,
                            resourcesFolder() + "/" + detail::kFaceLandmarkFile, 1);
  std::vector<float> out(kSlots * kV);
  finder.find(static_cast<const float*>(e.getLayerData("input")), out.data());
  ASSERT_EQ(finder.detections().size(), 1u);
  EXPECT_EQ(out, std::vector<float>(f, f + kSlots * kV));
  const auto& eyes = finder.detections()[0].keypoints;
  for (int iris : {468, 473}) {
    const float ix = p[4 + iris] * kW, iy = p[4 + kPoints + iris] * kH;
    const float best = std::min(std::hypot(ix - eyes[0] * kW, iy - eyes[1] * kH),
                                std::hypot(ix - eyes[2] * kW, iy - eyes[3] * kH));
    EXPECT_LE(best, w * kW / 5) << "iris " << iris;
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, FacesTest, ::testing::ValuesIn(kFacePhotos),
                         [](const auto& info) { return std::string(info.param.name); });

// The faces head left out: no face in the layer, the masks and the motion
// exactly as with it; taken in again, the face is back. Only the faces layer
// can be left out.
TEST(FacesLeftOutTest, ZeroFacesAndTheSameMasks) {
  ASSERT_FALSE(installed_model("low").empty()) << "models are not installed: run scripts/install-deps";
  const FacePhoto& photo = kFacePhotos[0];
  ASSERT_EQ(photo.faces, 1);
  struct Run {
    std::vector<float> faces, mask, small_mask, motion;
  };
  auto run = [&](MLEngine& e) {
    fill_input(photo, static_cast<float*>(e.getLayerData("input")));
    e.infer();
    auto layer = [&](const char* name, size_t n) {
      const float* p = static_cast<const float*>(e.getLayerData(name));
      return std::vector<float>(p, p + n);
    };
    return Run{layer("faces_and_landmarks", kSlots * kV), layer("segmentation_upsampled", kH * kW),
               layer("segmentation", kH * kW), layer("motion", 1)};
  };
  MLEngine with_faces;
  with_faces.create("OpenVINO", "faces", "CPU", "low");
  MLEngine without;
  without.create("OpenVINO", "faces", "CPU", "low");
  without.setOutputEnabled("faces_and_landmarks", false);
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    const Run on = run(with_faces);
    const Run off = run(without);
    EXPECT_GT(on.faces[kV - 1], 0.5f) << "the photograph's face";
    EXPECT_EQ(off.faces, std::vector<float>(kSlots * kV, 0.0f));
    EXPECT_EQ(off.mask, on.mask);
    EXPECT_EQ(off.small_mask, on.small_mask);
    EXPECT_EQ(off.motion, on.motion);
  }
  without.setOutputEnabled("faces_and_landmarks", true);
  EXPECT_EQ(run(without).faces, run(with_faces).faces);
  for (const char* layer : {"segmentation", "motion", "input", "nonsense"}) {
    EXPECT_THROW(without.setOutputEnabled(layer, false), std::invalid_argument) << layer;
  }
}

// A resources folder holding the installed models, one face model replaced.
TEST(FaceModelsTest, MissingOrDamagedFaceModelFailsCreateNamingTheFile) {
  const std::string low = installed_model("low");
  ASSERT_FALSE(low.empty()) << "models are not installed: run scripts/install-deps";
  const std::filesystem::path models = std::filesystem::path(low).parent_path().parent_path();
  struct Damage {
    const char* file;
    std::function<void(std::vector<uint8_t>&)> change;  // null: file removed
  };
  const std::vector<Damage> damages = {
      {"face_detection_short_range.tflite", nullptr},
      {"face_landmark_with_attention.tflite", nullptr},
      {"face_detection_short_range.tflite", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }},
      {"face_landmark_with_attention.tflite", [](std::vector<uint8_t>& b) { b.resize(1000); }},
      // The segmentation model is no face detector.
      {"face_detection_short_range.tflite", [&](std::vector<uint8_t>& b) { b = read_file(low); }},
      // Nor is the detector a landmark model.
      {"face_landmark_with_attention.tflite",
       [&](std::vector<uint8_t>& b) { b = read_file((models / "faces" / "face_detection_short_range.tflite").string()); }},
  };
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) /
                                     ("zrk-faces-" + std::to_string(::getpid()));
  for (const Damage& d : damages) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "models" / "velmora");
    std::filesystem::copy(models, root / "models" / "velmora", std::filesystem::copy_options::recursive);
    const std::filesystem::path target = root / "models" / "velmora" / "faces" / d.file;
    if (d.change) {
      std::vector<uint8_t> bytes = read_file(target.string());
      d.change(bytes);
      std::ofstream(target, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    } else {
      std::filesystem::remove(target);
    }
    setResourcesFolder(root.string());
    MLEngine e;
    try {
      e.create("OpenVINO", "faces", "CPU", "low");
      ADD_FAILURE() << d.file << " accepted";
    } catch (const std::runtime_error& ex) {
      EXPECT_THAT(ex.what(), ::testing::HasSubstr(target.string()));
    }
    setResourcesFolder("");
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zrk::testing::faces_test
