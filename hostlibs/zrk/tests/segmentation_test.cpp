// The installed models on photographs with people: the mask must be high
// over the person and low over the background.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop

#include "hostlibs/zrk/ml_engine.h"
#include "hostlibs/zrk/tests/test_models.h"
#include "hostlibs/zrk/tflite/graph.h"
#include "hostlibs/zrk/tflite/xnn_executor.h"

namespace zrk::testing::segmentation_test {
namespace {

constexpr int kH = 144, kW = 256;

struct Region {
  int x, y, w, h;  // in the 256x144 frame
};

struct Photo {
  const char* name;
  const char* path;
  cv::Rect crop;  // the 16:9 part of the photograph given to the model
  std::vector<Region> person;
  std::vector<Region> background;
};

// Regions, in the 256x144 frame the model sees:
// - astronaut.png, rows 48..335 of the 512x512 portrait: the face (x 95..125,
//   y 25..55) and the orange suit below the collar ring (x 60..160, y 115..140)
//   are the person; the flag in the top-left corner and the grey wall in the
//   top-right corner above the model shuttle are background.
// - messi5.jpg, the whole 548x342 frame: the striped shirt (x 100..125,
//   y 60..85) is the person; the grass in the bottom-left corner and the
//   blurred stands in the top-left corner are background.
const std::vector<Photo> kPhotos = {
    {"Astronaut", ZRK_ASTRONAUT_PNG, cv::Rect(0, 48, 512, 288),
     {{95, 25, 30, 30}, {60, 115, 100, 25}},
     {{0, 0, 20, 20}, {232, 0, 24, 24}}},
    {"Messi", ZRK_MESSI_JPG, cv::Rect(0, 0, 548, 342),
     {{100, 60, 25, 25}},
     {{0, 118, 70, 26}, {0, 0, 40, 40}}},
};

double mean_over(const float* mask, const Region& r) {
  double sum = 0;
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) sum += mask[y * kW + x];
  }
  return sum / (r.w * r.h);
}

struct SegmentationCase {
  std::string model;
  Photo photo;
};
void PrintTo(const SegmentationCase& c, std::ostream* os) { *os << c.model << " " << c.photo.name; }

class SegmentationTest : public ::testing::TestWithParam<SegmentationCase> {};

TEST_P(SegmentationTest, MaskIsHighOnThePersonAndLowOnTheBackground) {
  const auto& [model, photo] = GetParam();
  ASSERT_FALSE(installed_model(model).empty()) << "model " << model << " is not installed: run scripts/install-deps";
  ASSERT_TRUE(std::filesystem::exists(photo.path)) << photo.path << " missing (Debian package of scripts/packages/zrk.txt)";
  cv::Mat image = cv::imread(photo.path, cv::IMREAD_COLOR);  // BGR, as the graph's frames
  ASSERT_FALSE(image.empty());
  cv::Mat frame;
  cv::resize(image(photo.crop), frame, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);

  MLEngine e;
  e.create("Tensorflow-Lite", "photo", "CPU", model);
  float* in = static_cast<float*>(e.getLayerData(e.getInputLayerNames().front()));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const cv::Vec3b px = frame.at<cv::Vec3b>(y, x);
      for (int k = 0; k < 3; ++k) in[k * kH * kW + y * kW + x] = px[k];
    }
  }
  e.infer();
  const float* mask = static_cast<const float*>(e.getLayerData("segmentation"));
  for (const Region& r : photo.person) {
    EXPECT_GT(mean_over(mask, r), 200.0) << photo.name << " person region at " << r.x << "," << r.y;
  }
  for (const Region& r : photo.background) {
    EXPECT_LT(mean_over(mask, r), 40.0) << photo.name << " background region at " << r.x << "," << r.y;
  }
  // The same frame again: identical mask (the runner is deterministic) and
  // a motion score of 1.
  std::vector<float> first(mask, mask + kH * kW);
  e.infer();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), mask));
  EXPECT_FLOAT_EQ(static_cast<const float*>(e.getLayerData("motion"))[0], 1.0f);
}

void write_frame(MLEngine& e, const cv::Mat& frame) {
  float* in = static_cast<float*>(e.getLayerData("input"));
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      for (int k = 0; k < 3; ++k) in[k * kH * kW + y * kW + x] = frame.at<cv::Vec3b>(y, x)[k];
    }
  }
}

TEST(MotionTest, SeparatesSensorNoiseFromMovementOnAPhotograph) {
  // With the skip threshold of 0.985: one level of noise on every pixel is a
  // still scene, the person moving by four pixels is a change.
  cv::Mat image = cv::imread(ZRK_ASTRONAUT_PNG, cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty());
  cv::Mat frame, noisy, moved;
  cv::resize(image(cv::Rect(0, 48, 512, 288)), frame, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
  cv::Mat noise(frame.size(), CV_8UC3);
  cv::randu(noise, 0, 2);  // fixed default seed
  cv::add(frame, noise, noisy);
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 4, 0, 1, 0);
  cv::warpAffine(frame, moved, shift, frame.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);

  MLEngine e;
  e.create("OpenVINO", "n", "CPU", "reference");
  const float* motion = static_cast<const float*>(e.getLayerData("motion"));
  write_frame(e, frame);
  e.infer();
  write_frame(e, noisy);
  e.infer();
  EXPECT_GT(*motion, 0.985f);
  write_frame(e, moved);
  e.infer();
  EXPECT_LT(*motion, 0.985f);
}

// The engine's own steps around the model, worked out here one value at a
// time: the mask must be the model runner's output on the same input to the
// bit, and the motion score the plain double sums.
TEST(EngineStepsTest, MaskAndMotionMatchTheModelRunnerToTheBit) {
  const std::string model = installed_model("low");
  ASSERT_FALSE(model.empty());
  cv::Mat image = cv::imread(ZRK_ASTRONAUT_PNG, cv::IMREAD_COLOR), frame;
  ASSERT_FALSE(image.empty());
  cv::resize(image(cv::Rect(0, 48, 512, 288)), frame, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
  cv::Mat moved;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 4, 0, 1, 0);
  cv::warpAffine(frame, moved, shift, frame.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
  constexpr size_t kPlane = size_t{kH} * kW;
  auto byte = [](float v) { return v > 0.0f ? std::min(v, 255.0f) : 0.0f; };  // NaN -> 0
  const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  // Each frame from the photograph's value v at index i.
  const std::vector<std::pair<const char*, std::function<float(float, size_t)>>> frames = {
      {"photo", [](float v, size_t) { return v; }},
      {"photo with fractions", [](float v, size_t i) { return v * 0.93f + static_cast<float>(i % 13) * 0.071f; }},
      {"out of range", [&](float v, size_t i) {
         const float odd[] = {kNaN, kInf, -kInf, -0.0f, -3.5f, 300.25f, 255.0f, 254.999f};
         return i % 5 == 0 ? odd[(i / 5) % 8] : v;
       }},
      {"photo moved", [&](float, size_t i) {
         const size_t k = i / kPlane, at = i % kPlane;
         return static_cast<float>(moved.at<cv::Vec3b>(static_cast<int>(at / kW), static_cast<int>(at % kW))[k]);
       }},
  };

  MLEngine e;
  e.create("Tensorflow-Lite", "n", "CPU", "low");
  auto* in = static_cast<float*>(e.getLayerData("input"));
  const auto* mask = static_cast<const float*>(e.getLayerData("segmentation"));
  const auto* upsampled = static_cast<const float*>(e.getLayerData("segmentation_upsampled"));
  const zrk::tflite::Graph graph = zrk::tflite::load_graph(read_file(model));
  zrk::tflite::XnnExecutor runner(graph, 1);
  std::vector<float> previous, expected_mask(kPlane);
  for (const auto& [name, make] : frames) {
    SCOPED_TRACE(name);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        for (int k = 0; k < 3; ++k) {
          const size_t i = k * kPlane + static_cast<size_t>(y) * kW + x;
          in[i] = make(frame.at<cv::Vec3b>(y, x)[k], i);
        }
      }
    }
    e.infer();

    for (size_t i = 0; i < kPlane; ++i) {
      for (size_t c = 0; c < 3; ++c) runner.input()[3 * i + c] = byte(in[(2 - c) * kPlane + i]) * (1.0f / 255.0f);
    }
    runner.run();
    for (size_t i = 0; i < kPlane; ++i) expected_mask[i] = byte(runner.output()[i] * 255.0f);
    EXPECT_EQ(std::memcmp(mask, expected_mask.data(), kPlane * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(upsampled, expected_mask.data(), kPlane * sizeof(float)), 0);

    float expected_motion = 0.0f;
    if (!previous.empty()) {
      double low = 0.0, high = 0.0;
      for (size_t i = 0; i < 3 * kPlane; ++i) {
        low += std::min(byte(in[i]), previous[i]);
        high += std::max(byte(in[i]), previous[i]);
      }
      expected_motion = static_cast<float>(low / high);
    }
    EXPECT_EQ(static_cast<const float*>(e.getLayerData("motion"))[0], expected_motion);
    previous.resize(3 * kPlane);
    for (size_t i = 0; i < 3 * kPlane; ++i) previous[i] = byte(in[i]);
  }
}

std::vector<SegmentationCase> cases() {
  std::vector<SegmentationCase> all;
  for (const char* model : {"low", "medium"}) {
    for (const Photo& p : kPhotos) all.push_back({model, p});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Photos, SegmentationTest, ::testing::ValuesIn(cases()), [](const auto& info) {
  return info.param.model + "_" + info.param.photo.name;
});

}  // namespace
}  // namespace zrk::testing::segmentation_test
