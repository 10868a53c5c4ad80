// The processor's frame rate through the library at 1280x720: the library's
// helper (what do_vbg calls) fed a new camera frame at every call, back to
// back, in blur (client mode 5) and background-image (client mode 11) mode,
// at the library's rates (24/s) and with render_fps and inference_fps raised
// to 60 through the controller's settings, to show the processor's capacity;
// and, without a baseline, at the library's rates with the calls paced by a
// camera of 30 frames/s, what a client fed by a camera gets.
// One iteration is one new composite: its time is the time per new composite.
//
// Each frame carries its number in a 4 x 4 block code drawn on the person
// (where both modes show the camera unchanged), so that a composite names the
// frame it was made from: "age" is how many frames it is behind the frame just
// sent, and a composite is new when it names a later frame than the one
// before.
//
// The baseline is the CPU peer doing the same job per frame in the same run:
// the segmentation model the library's quality runs (its medium quality, the
// "medium" model) alone on the engine (faces left out), then an OpenCV
// Gaussian of the blur's support (47 taps) or the background image, blended by
// the mask enlarged to 1280x720.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop

#include "hostlibs/zrk/ml_engine.h"
#include "libbackdrop/vbg_helper.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "velmora/settings/velmora_settings.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kShifts = 32;  // distinct frames: the photograph moved 0..31 pixels
constexpr int kCell = 8;     // code cell, luma pixels
constexpr int kBits = 16;
const char* const kPhoto = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
const char* const kBackgroundPhoto = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

cv::Mat fill(const cv::Mat& picture, int width, int height) {
  const double scale = std::max(double(width) / picture.cols, double(height) / picture.rows);
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  return scaled(cv::Rect((scaled.cols - width) / 2, (scaled.rows - height) / 2, width, height)).clone();
}

struct Clip {
  std::vector<cv::Mat> bgr;                        // kShifts frames
  std::vector<std::vector<unsigned char>> i420;    // the same as I420
  cv::Mat background;                              // 1280x720 BGR
  cv::Mat background_bgra;                         // the same as BGRA
};

const Clip* clip() {
  static const std::optional<Clip> made = []() -> std::optional<Clip> {
    const cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    const cv::Mat back = cv::imread(kBackgroundPhoto, cv::IMREAD_COLOR);
    if (photo.empty() || back.empty()) return std::nullopt;
    Clip c;
    const cv::Mat wide = fill(photo, kWidth + kShifts, kHeight);
    for (int s = 0; s < kShifts; ++s) {
      c.bgr.push_back(wide(cv::Rect(s, 0, kWidth, kHeight)).clone());
      cv::Mat yuv;
      cv::cvtColor(c.bgr.back(), yuv, cv::COLOR_BGR2YUV_I420);
      c.i420.emplace_back(yuv.data, yuv.data + yuv.total());
    }
    c.background = fill(back, kWidth, kHeight);
    cv::cvtColor(c.background, c.background_bgra, cv::COLOR_BGR2BGRA);
    return c;
  }();
  return made ? &*made : nullptr;
}

// The code's top-left corner in the frame: a block the composites of both
// modes show unchanged (found once, in blur mode, on a still frame).
struct Code {
  int x = -1;
  int y = -1;
};
Code g_code;

void draw_code(unsigned char* y_plane, uint32_t number) {
  for (int b = 0; b < kBits; ++b) {
    const unsigned char v = ((number >> b) & 1) ? 235 : 16;
    const int x0 = g_code.x + (b % 4) * kCell;
    const int y0 = g_code.y + (b / 4) * kCell;
    for (int y = y0; y < y0 + kCell; ++y) std::memset(y_plane + size_t(y) * kWidth + x0, v, kCell);
  }
}

// The number a composite carries; nullopt when a cell is unreadable.
std::optional<uint32_t> read_code(const unsigned char* y_plane) {
  uint32_t number = 0;
  for (int b = 0; b < kBits; ++b) {
    const int x0 = g_code.x + (b % 4) * kCell + 2;
    const int y0 = g_code.y + (b / 4) * kCell + 2;
    int sum = 0;
    for (int y = y0; y < y0 + kCell - 4; ++y) {
      for (int x = x0; x < x0 + kCell - 4; ++x) sum += y_plane[size_t(y) * kWidth + x];
    }
    const int mean = sum / ((kCell - 4) * (kCell - 4));
    if (mean > 80 && mean < 170) return std::nullopt;
    if (mean >= 170) number |= 1u << b;
  }
  return number;
}

// The library's helper, started in a client mode, with the rates given.
struct Library {
  std::shared_ptr<backdrop::VelmoraVbgHelper> helper = std::make_shared<backdrop::VelmoraVbgHelper>();
  std::filesystem::path dir;
  std::string error;

  Library(int client_mode, float fps) {
    char pattern[] = "/tmp/frame_rate_bench_XXXXXX";
    dir = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    ::setenv("PARLUNE_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("DVOLOG_FILE", "/dev/null", 0);
    // The background image as the client hands it over: a raw BGRA file.
    const std::filesystem::path background = dir / "background_1280x720.bgra";
    if (FILE* f = std::fopen(background.c_str(), "wb")) {
      std::fwrite(clip()->background_bgra.data, 1, clip()->background_bgra.total() * 4, f);
      std::fclose(f);
    }
    std::error_code ec = helper->init();
    if (!ec) ec = helper->setLogDir(dir.string());
    if (!ec) ec = helper->setBackgroundPath(background.string());
    if (!ec) ec = helper->setBlurStrength(backdrop::mode_for_client(client_mode));
    if (!ec) ec = helper->start();
    if (!ec && fps != 24.0f) {
      auto settings = helper->controller()->get_settings();
      ec = settings->set_render_fps(fps);
      if (!ec) ec = settings->set_inference_fps(fps);
    }
    if (ec) error = ec.message();
  }
  ~Library() {
    helper->uninit();
    helper.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // One call on a copy of frame `i` carrying `number`; the composite (or the
  // frame, when there was none) is left in `buffer`.
  bool call(std::vector<unsigned char>& buffer, size_t i, uint32_t number, bool coded) {
    buffer = clip()->i420[i % kShifts];
    if (coded) draw_code(buffer.data(), number);
    return !helper->processVbgI420(buffer.data(), kHeight, kWidth);
  }
};

// Finds a block of the code's size inside the person: where the composite of
// a still frame equals the frame and the frame is not flat (so a blur would
// have shown).
bool find_code_place() {
  if (g_code.x >= 0) return true;
  Library library(5, 24.0f);
  if (!library.error.empty()) return false;
  std::vector<unsigned char> buffer;
  const auto until = Clock::now() + std::chrono::seconds(20);
  int composites = 0;
  while (Clock::now() < until && composites < 48) composites += library.call(buffer, 0, 0, false);
  if (composites < 48) return false;
  const unsigned char* camera = clip()->i420[0].data();
  const int size = 4 * kCell;
  double best = 1e9;
  for (int y = kHeight / 4; y + size < kHeight; y += 8) {
    for (int x = 0; x + size + kShifts < kWidth; x += 8) {
      double diff = 0, sum = 0, squares = 0;
      // The block must hold in every shifted frame: check the span it moves over.
      for (int yy = y; yy < y + size; ++yy) {
        for (int xx = x; xx < x + size + kShifts; ++xx) {
          const double c = camera[size_t(yy) * kWidth + xx];
          diff = std::max(diff, std::abs(c - buffer[size_t(yy) * kWidth + xx]));
          sum += c;
          squares += c * c;
        }
      }
      const double n = double(size) * (size + kShifts);
      const double spread = std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
      if (diff <= 3 && spread > 12 && diff - spread * 0.01 < best) {
        best = diff - spread * 0.01;
        g_code = {x, y};
      }
    }
  }
  return g_code.x >= 0;
}

// Client mode, the library's frames per second, and the camera's: 0 calls
// back to back, else each call waits for the camera's next frame time.
void run_library(benchmark::State& state, int mode, float fps, int camera_fps) {
  if (clip() == nullptr) return state.SkipWithError("photographs of opencv-doc missing");
  if (!find_code_place()) return state.SkipWithError("no place on the person for the frame code (processor?)");
  Library library(mode, fps);
  if (!library.error.empty()) return state.SkipWithError(library.error.c_str());
  std::vector<unsigned char> buffer;
  uint32_t sent = 0;
  // Until composites flow.
  for (int i = 0; i < 500 && !library.call(buffer, sent, sent, true); ++i) ++sent;
  std::optional<uint32_t> last;
  double ages = 0;
  int64_t news = 0, calls = 0, unreadable = 0, max_age = 0;
  const auto begin = Clock::now();
  const Clock::duration frame_time =
      camera_fps > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / camera_fps))
                     : Clock::duration::zero();
  auto next_frame = begin;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (;;) {
      if (camera_fps > 0) {
        // A camera delivers on its own clock; a late call takes the next frame at once.
        std::this_thread::sleep_until(next_frame);
        next_frame = std::max(next_frame + frame_time, Clock::now());
      }
      ++sent;
      ++calls;
      if (!library.call(buffer, sent, sent & 0xffff, true)) continue;
      const std::optional<uint32_t> code = read_code(buffer.data());
      if (!code) {
        ++unreadable;
        continue;
      }
      const int64_t age = int64_t(sent & 0xffff) - int64_t(*code);
      if (last && *code == *last) continue;  // the same composite again
      last = code;
      if (age < 0 || age > 1000) {
        ++unreadable;
        continue;
      }
      ages += double(age);
      max_age = std::max(max_age, age);
      ++news;
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  state.counters["new_per_s"] = double(news) / seconds;
  state.counters["calls_per_s"] = double(calls) / seconds;
  state.counters["age_frames"] = news > 0 ? ages / double(news) : 0.0;
  state.counters["max_age"] = double(max_age);
  state.counters["unreadable"] = double(unreadable);
}

// Arguments: client mode, frames per second.
void BM_LibraryFrameRate(benchmark::State& state) {
  run_library(state, int(state.range(0)), float(state.range(1)), 0);
}

// Arguments: client mode, frames per second, camera frames per second. What a
// client fed by a camera gets; no baseline.
void BM_LibraryAtCameraRate(benchmark::State& state) {
  run_library(state, int(state.range(0)), float(state.range(1)), int(state.range(2)));
}

// Argument: client mode (the rate argument only pairs the runs).
void BM_CpuPeer(benchmark::State& state) {
  if (clip() == nullptr) return state.SkipWithError("photographs of opencv-doc missing");
  const bool blur = state.range(0) == 5;
  zrk::MLEngine engine;
  try {
    engine.create("Tensorflow-Lite", "peer", "CPU", "medium");
    engine.setOutputEnabled("faces_and_landmarks", false);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  float* input = static_cast<float*>(engine.getLayerData("input"));
  const size_t plane = size_t{256} * 144;
  cv::Mat small, mask(144, 256, CV_8UC1), mask_big, blurred, out;
  size_t i = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const cv::Mat& frame = clip()->bgr[i++ % kShifts];
    cv::resize(frame, small, cv::Size(256, 144), 0, 0, cv::INTER_AREA);
    for (int y = 0; y < 144; ++y) {
      const cv::Vec3b* row = small.ptr<cv::Vec3b>(y);
      for (int x = 0; x < 256; ++x) {
        for (int k = 0; k < 3; ++k) input[k * plane + size_t(y) * 256 + x] = row[x][k];
        input[3 * plane + size_t(y) * 256 + x] = mask.at<uint8_t>(y, x);
      }
    }
    engine.infer();
    const float* m = static_cast<const float*>(engine.getLayerData("segmentation_upsampled"));
    for (size_t p = 0; p < plane; ++p) mask.data[p] = uint8_t(std::clamp(m[p], 0.0f, 255.0f));
    cv::resize(mask, mask_big, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
    if (blur) {
      cv::GaussianBlur(frame, blurred, cv::Size(47, 47), 21.0 / std::sqrt(2.0));
    } else {
      blurred = clip()->background;
    }
    cv::Mat weights, inverse;
    mask_big.convertTo(weights, CV_32F, 1.0 / 255.0);
    inverse = 1.0 - weights;
    cv::blendLinear(frame, blurred, weights, inverse, out);
    benchmark::DoNotOptimize(out.data);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += took;
    state.SetIterationTime(took);
  }
  state.counters["new_per_s"] = seconds > 0 ? double(state.iterations()) / seconds : 0.0;
}

}  // namespace

// A client offers more frames than the library's rate admits; the refused
// ones and the render controller's adaptive period settle into a cycle of
// several seconds (runs of refusals, then runs of admissions), so the rates
// at the library's 24/s are taken over 25-40 seconds of composites, not over
// a part of one cycle.
BENCHMARK(BM_LibraryFrameRate)
    ->ArgsProduct({{5, 11}, {24}})
    ->Iterations(600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryFrameRate)
    ->ArgsProduct({{5, 11}, {60}})
    ->Iterations(120)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryAtCameraRate)
    ->ArgsProduct({{5, 11}, {24}, {30}})
    ->Iterations(720)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuPeer)->ArgsProduct({{5, 11}, {24, 60}})->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);
PARLUNE_BENCHMARK_BASELINE(BM_LibraryFrameRate, BM_CpuPeer);
