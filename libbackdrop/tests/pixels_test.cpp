// What the processor does to the pixels, through the helper behind the
// exports: off returns the input, blur keeps the person and smooths the
// background, mode 11 puts the image behind the person. The helper waits for
// each composite longer than a client's frame allows, so that a slow machine
// shows late pixels rather than none. Needs the real processor's segmentation; with the
// stand-in staged (it returns every frame unchanged) the cases are skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"
#include "libbackdrop/vbg_helper.h"
#include "testkit/wait/wait.h"

namespace {

using namespace std::chrono_literals;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// What the helper logs when a frame's composite did not arrive in time.
constexpr const char* kLateComposite = "get composite out of time cost";
// The helper's message when the processor had no room for the frame.
constexpr const char* kFrameNotSent = "Failed to send image to Velmora";
// How long each frame waits for its composite here: longer than any composite
// takes on a busy machine, short enough that a frame the processor dropped
// costs little.
constexpr std::chrono::milliseconds kPatientCompositeWait = 3s;

std::string staged_processor() {
  std::ifstream kind(std::filesystem::canonical("/proc/self/exe").parent_path() / "processor_kind.txt");
  std::string name;
  std::getline(kind, name);
  return name;
}

cv::Mat fill_frame(const cv::Mat& picture) {
  const double scale = std::max(static_cast<double>(kWidth) / picture.cols, static_cast<double>(kHeight) / picture.rows);
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  return scaled(cv::Rect((scaled.cols - kWidth) / 2, (scaled.rows - kHeight) / 2, kWidth, kHeight)).clone();
}

std::vector<unsigned char> to_i420(const cv::Mat& bgr) {
  cv::Mat yuv;
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
  return std::vector<unsigned char>(yuv.data, yuv.data + yuv.total());
}

// The luma plane as a matrix over the frame's bytes.
cv::Mat luma(std::vector<unsigned char>& i420) { return cv::Mat(kHeight, kWidth, CV_8UC1, i420.data()); }

double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) { return cv::mean(cv::abs(a - b) + cv::abs(b - a))[0]; }

// High-frequency energy: the mean absolute Laplacian.
double detail(const cv::Mat& plane) {
  cv::Mat lap;
  cv::Laplacian(plane, lap, CV_32F);
  return cv::mean(cv::abs(lap))[0];
}

class Pixels : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(PARLUNE_SANITIZER_TSAN)
    GTEST_SKIP() << "the segmentation under ThreadSanitizer is too slow for these waits; the normal and ASan stages "
                    "run them";
#endif
    if (staged_processor() != "velmora_processor") {
      GTEST_SKIP() << "the staged processor is the stand-in (" << staged_processor()
                   << "), which has no segmentation: build velmora_processor to run these";
    }
    char pattern[] = "/tmp/backdrop_pixels_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    ::setenv("PARLUNE_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    const cv::Mat photo = cv::imread(BACKDROP_TEST_PHOTO_DIR "/building.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    background_ = fill_frame(photo);
    cv::Mat bgra;
    cv::cvtColor(background_, bgra, cv::COLOR_BGR2BGRA);
    std::ofstream out(dir_ / "bg.bgra", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bgra.data), static_cast<std::streamsize>(bgra.total() * 4));
    out.close();
    helper_ = std::make_shared<backdrop::VelmoraVbgHelper>();
    helper_->set_composite_wait_for_testing(kPatientCompositeWait);
    ASSERT_FALSE(helper_->setLogDir(dir_.string()));
    ASSERT_FALSE(helper_->setBackgroundPath((dir_ / "bg.bgra").string()));
    const std::error_code started = helper_->start();
    ASSERT_FALSE(started) << started.message();
  }
  void TearDown() override {
    if (helper_) helper_->uninit();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The composite of `input` once the processor has settled on it: the same
  // frame is sent until the composites show this frame's person (a composite
  // may be of an earlier frame) and then for 10 composites more. Only frames
  // whose composite arrived within the wait count: after a late one the helper
  // hands back the composite it had before, which may be of an earlier frame
  // or effect, however often it is asked (the helper logs such a frame). A
  // failed frame starts the count again, unless the processor merely had no
  // room for it: the processor was started anew or is about to be (its
  // stored composites are dropped, so every restart shows as failures), and
  // composites from before tell nothing about those after.
  std::vector<unsigned char> composite_of(std::vector<unsigned char> input, const cv::Rect& person) {
    std::vector<unsigned char> last;
    int settled = -1;
    dvologger::testing::Capture capture(false);
    (void)testkit::wait_until(
        [&] {
          std::vector<unsigned char> frame = input;
          capture.clear();
          if (const std::error_code outcome = helper_->processVbgI420(frame.data(), kHeight, kWidth)) {
            if (outcome.message() != kFrameNotSent) settled = -1;
            return false;
          }
          if (capture.contains(kLateComposite)) return false;
          last = frame;
          if (settled >= 0 || mean_abs_diff(luma(last)(person), luma(input)(person)) < 10.0) ++settled;
          return settled >= 10;
        },
        90s);
    EXPECT_GE(settled, 10) << "the composites did not settle within the time";
    // BACKDROP_PIXELS_DUMP=<folder> keeps the composites for a look.
    const char* dump = std::getenv("BACKDROP_PIXELS_DUMP");
    if (dump != nullptr && !last.empty()) {
      cv::Mat yuv(kHeight * 3 / 2, kWidth, CV_8UC1, last.data());
      cv::Mat bgr;
      cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
      cv::imwrite(std::string(dump) + "/composite_" + std::to_string(dumped_++) + ".png", bgr);
    }
    return last;
  }
  // Sets the mode as set_vbg_mode does.
  void set_mode(int mode) {
    const std::error_code outcome = helper_->setBlurStrength(backdrop::mode_for_client(mode));
    ASSERT_FALSE(outcome) << outcome.message();
  }
  int dumped_ = 0;

  std::shared_ptr<backdrop::VelmoraVbgHelper> helper_;

  std::filesystem::path dir_;
  cv::Mat background_;
};

struct Photo {
  const char* path;
  cv::Rect person;      // inside the person in the 1280x720 frame
  cv::Rect background;  // background only
};

const Photo kPhotos[] = {
    {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png", {300, 250, 200, 200}, {1080, 20, 180, 160}},
    {BACKDROP_TEST_PHOTO_DIR "/messi5.jpg", {520, 240, 140, 200}, {60, 600, 400, 100}},
};

TEST_F(Pixels, OffReturnsTheInput) {
  set_mode(0);
  for (const Photo& photo : kPhotos) {
    SCOPED_TRACE(photo.path);
    auto input = to_i420(fill_frame(cv::imread(photo.path, cv::IMREAD_COLOR)));
    auto output = composite_of(input, photo.person);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_LT(mean_abs_diff(luma(output), luma(input)), 3.0);
  }
}

TEST_F(Pixels, BlurKeepsThePersonAndSmoothsTheBackground) {
  set_mode(5);
  for (const Photo& photo : kPhotos) {
    SCOPED_TRACE(photo.path);
    auto input = to_i420(fill_frame(cv::imread(photo.path, cv::IMREAD_COLOR)));
    auto output = composite_of(input, photo.person);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_LT(mean_abs_diff(luma(output)(photo.person), luma(input)(photo.person)), 10.0);
    EXPECT_LT(detail(luma(output)(photo.background)), 0.6 * detail(luma(input)(photo.background)));
  }
}

TEST_F(Pixels, BackgroundImageGoesBehindThePerson) {
  set_mode(11);
  auto bg = to_i420(background_);
  for (const Photo& photo : kPhotos) {
    SCOPED_TRACE(photo.path);
    auto input = to_i420(fill_frame(cv::imread(photo.path, cv::IMREAD_COLOR)));
    auto output = composite_of(input, photo.person);
    ASSERT_EQ(output.size(), input.size());
    EXPECT_LT(mean_abs_diff(luma(output)(photo.person), luma(input)(photo.person)), 10.0);
    EXPECT_LT(mean_abs_diff(luma(output)(photo.background), luma(bg)(photo.background)), 12.0);
  }
}

}  // namespace
