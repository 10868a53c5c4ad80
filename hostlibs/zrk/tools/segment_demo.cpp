// Blurs the background of photographs with people, the way the effects engine
// does per frame: the person mask comes from the "low" segmentation model at
// the graph's 256x144 inference size, is enlarged to the photograph, and
// keeps the person sharp over a blurred copy.
//
//   zrk_segment_demo <output folder> <photo>...
// writes <name>_before.png, <name>_mask.png and <name>_after.png per photo.
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "hostlibs/zrk/ml_engine.h"

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 144;

cv::Mat PersonMask(zrk::MLEngine& engine, const cv::Mat& bgr) {
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
  auto* input = static_cast<float*>(engine.getLayerData("input"));
  const int plane = kWidth * kHeight;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const cv::Vec3b p = small.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) input[c * plane + y * kWidth + x] = p[c];
      input[3 * plane + y * kWidth + x] = 0.0f;  // no previous mask
    }
  }
  engine.infer();
  cv::Mat mask(kHeight, kWidth, CV_32F, engine.getLayerData("segmentation"));
  cv::Mat large;
  cv::resize(mask, large, bgr.size(), 0, 0, cv::INTER_LINEAR);
  return large / 255.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <output folder> <photo>...\n", argv[0]);
    return 64;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  zrk::MLEngine engine;
  try {
    engine.create("OpenVINO", "segmentation", "CPU", "low");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot load the segmentation model: %s\n", e.what());
    return 1;
  }
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    const cv::Mat photo = cv::imread(argv[i], cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      ++failures;
      continue;
    }
    const cv::Mat mask = PersonMask(engine, photo);
    cv::Mat blurred;
    cv::GaussianBlur(photo, blurred, cv::Size(0, 0), std::max(photo.cols, photo.rows) / 60.0);
    cv::Mat photo_f, blurred_f, mask3;
    photo.convertTo(photo_f, CV_32FC3);
    blurred.convertTo(blurred_f, CV_32FC3);
    cv::merge(std::vector<cv::Mat>{mask, mask, mask}, mask3);
    cv::Mat after_f = photo_f.mul(mask3) + blurred_f.mul(cv::Scalar::all(1.0) - mask3);
    cv::Mat after, mask8;
    after_f.convertTo(after, CV_8UC3);
    mask.convertTo(mask8, CV_8U, 255.0);
    const std::string stem = std::filesystem::path(argv[i]).stem().string();
    const bool ok = cv::imwrite((out / (stem + "_before.png")).string(), photo) &&
                    cv::imwrite((out / (stem + "_mask.png")).string(), mask8) &&
                    cv::imwrite((out / (stem + "_after.png")).string(), after);
    if (!ok) ++failures;
    std::printf("%s: %s_before.png, %s_mask.png, %s_after.png in %s\n", argv[i], stem.c_str(), stem.c_str(),
                stem.c_str(), out.c_str());
  }
  return failures == 0 ? 0 : 1;
}
