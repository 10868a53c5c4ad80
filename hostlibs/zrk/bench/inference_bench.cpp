// The installed person-segmentation models, 144x256 ("low", landscape) and
// 256x256 ("medium", square), run on the CPU.
//
//   BM_<Model>Xnnpack/threads:N    one inference through the XNNPACK executor
//   BM_<Model>PlainLoops           the same operators of the same model as
//                                  plain loops on one thread: the baseline,
//                                  the same arithmetic in the simplest code
//   BM_EngineLandscape/threads:N   the engine's whole infer with the "low"
//                                  model (input planes, model, mask, face
//                                  detector, motion) on a frame without a
//                                  face; its baseline is
//   BM_LandscapeModels/threads:N   the two models that infer runs, bare, on
//                                  the same input, so the ratio is what the
//                                  engine's own steps add
//   BM_FacesHead                   the faces head per frame: a 640x360 frame
//                                  with one face (the astronaut) brought to
//                                  the 256x144 planes, detector, crop and
//                                  landmark model; its baseline is
//   BM_SegmentationHead            the "low" segmentation per frame from the
//                                  same frame (resize, planes, model, mask)
//
// N runs up to the number of processors this process may use (its
// affinity), which is always one of the counts.
//
// Before timing, each executor's output is checked against the plain loops'
// on the same input, so that the two sides compute the same thing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop

#include "hostlibs/zrk/backends.h"
#include "hostlibs/zrk/faces.h"
#include "hostlibs/zrk/model_folder.h"
#include "hostlibs/zrk/network.h"
#include "hostlibs/zrk/testing/plain_executor.h"
#include "hostlibs/zrk/tflite/graph.h"
#include "hostlibs/zrk/tflite/xnn_executor.h"
#include "testkit/bench_ratio/bench_ratio.h"

namespace {

using zrk::tflite::Graph;

// The model's outputs are probabilities; the two executors sum in different
// orders, nothing more.
constexpr float kTolerance = 1e-3f;

const Graph* load(const char* model_id) {
  std::ifstream in(zrk::modelFilePath(model_id), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return nullptr;
  try {
    return new Graph(zrk::tflite::load_graph(bytes));  // kept for the whole run
  } catch (const zrk::tflite::ModelError&) {
    return nullptr;
  }
}

const Graph* model(const char* model_id) {
  static const Graph* low = load("low");
  static const Graph* medium = load("medium");
  return std::string_view(model_id) == "low" ? low : medium;
}

template <class Executor>
void fill_input(Executor& e) {
  for (size_t i = 0; i < e.input_size(); ++i) e.input()[i] = static_cast<float>((i * 37) % 256) / 255.0f;
}

// The plain loops' output for the test input, worked out once per model.
const std::vector<float>& plain_output(const char* model_id) {
  static std::vector<float> outputs[2];
  std::vector<float>& out = outputs[std::string_view(model_id) == "low" ? 0 : 1];
  if (out.empty()) {
    zrk::tflite::PlainExecutor plain(*model(model_id));
    fill_input(plain);
    plain.run();
    out.assign(plain.output(), plain.output() + plain.output_size());
  }
  return out;
}

void run_xnnpack(benchmark::State& state, const char* model_id) {
  const Graph* graph = model(model_id);
  if (graph == nullptr) return state.SkipWithError("model is not installed (scripts/install-deps)");
  zrk::tflite::XnnExecutor executor(*graph, static_cast<size_t>(state.range(0)));
  fill_input(executor);
  executor.run();
  const std::vector<float>& expected = plain_output(model_id);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!(std::fabs(executor.output()[i] - expected[i]) <= kTolerance)) {
      return state.SkipWithError("XNNPACK and the plain loops disagree");
    }
  }
  for (auto _ : state) {
    executor.run();
    benchmark::DoNotOptimize(executor.output()[0]);
  }
}

void run_plain(benchmark::State& state, const char* model_id) {
  const Graph* graph = model(model_id);
  if (graph == nullptr) return state.SkipWithError("model is not installed (scripts/install-deps)");
  zrk::tflite::PlainExecutor executor(*graph);
  fill_input(executor);
  for (auto _ : state) {
    executor.run();
    benchmark::DoNotOptimize(executor.output()[0]);
  }
}

void BM_LandscapeXnnpack(benchmark::State& state) { run_xnnpack(state, "low"); }
void BM_LandscapePlainLoops(benchmark::State& state) { run_plain(state, "low"); }
void BM_SquareXnnpack(benchmark::State& state) { run_xnnpack(state, "medium"); }
void BM_SquarePlainLoops(benchmark::State& state) { run_plain(state, "medium"); }

// The engine's input planes: B, G, R and the previous mask.
void fill_planes(std::vector<float>& planes) {
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>((i * 37) % 256);
}

void BM_EngineLandscape(benchmark::State& state) {
  if (model("low") == nullptr) return state.SkipWithError("model is not installed (scripts/install-deps)");
  std::unique_ptr<zrk::detail::Network> network;
  try {
    network = zrk::detail::make_segmentation_network("Tensorflow-Lite", zrk::modelFilePath("low"),
                                                     static_cast<size_t>(state.range(0)));
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  fill_planes(network->layer(zrk::detail::kInputLayer).data);
  network->infer();  // warm-up
  // The baseline runs the detector alone, not the landmark model.
  if (network->layer(zrk::detail::kFacesLayer).data[zrk::detail::kFaceValues - 1] != 0.0f) {
    return state.SkipWithError("a face was found in the test input");
  }
  for (auto _ : state) network->infer();
}

// The two models the engine's infer runs on that input, through the same
// runner and nothing else: the segmentation model on the planes as RGB in
// 0..1, the face detector on them halved into its letterboxed square (the
// landmark model runs only for a face, and this input has none).
void BM_LandscapeModels(benchmark::State& state) {
  using zrk::detail::kHeight;
  using zrk::detail::kWidth;
  const Graph* graph = model("low");
  if (graph == nullptr) return state.SkipWithError("model is not installed (scripts/install-deps)");
  const size_t threads = static_cast<size_t>(state.range(0));
  std::unique_ptr<zrk::tflite::XnnExecutor> segmentation, detector;
  try {
    segmentation = std::make_unique<zrk::tflite::XnnExecutor>(*graph, threads);
    const Graph faces = zrk::tflite::load_graph(
        zrk::detail::read_model_file(zrk::resourcesFolder() + "/" + zrk::detail::kFaceDetectorFile));
    detector = std::make_unique<zrk::tflite::XnnExecutor>(faces, threads);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const size_t plane = size_t{kHeight} * kWidth;
  std::vector<float> planes(zrk::detail::kPlanes * plane);
  fill_planes(planes);
  float* rgb = segmentation->input();
  for (size_t i = 0; i < plane; ++i) {
    for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = planes[(2 - c) * plane + i] * (1.0f / 255.0f);
  }
  constexpr int kSide = 128, kTop = (kSide - kSide * kHeight / kWidth) / 2;
  float* square = detector->input();
  std::fill(square, square + detector->input_size(), -1.0f);
  for (int y = 0; y < kSide * kHeight / kWidth; ++y) {
    for (int x = 0; x < kSide; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        const float* p = planes.data() + (2 - c) * plane + static_cast<size_t>(2 * y) * kWidth + 2 * x;
        const size_t at = (static_cast<size_t>(y + kTop) * kSide + x) * 3 + c;
        square[at] = (p[0] + p[1] + p[kWidth] + p[kWidth + 1]) / 510.0f - 1.0f;
      }
    }
  }
  segmentation->run();  // warm-up, as the engine row has
  detector->run();
  for (auto _ : state) {
    segmentation->run();
    detector->run();
    benchmark::DoNotOptimize(segmentation->output()[0]);
    benchmark::DoNotOptimize(detector->output()[0]);
  }
}

// The astronaut photo as a 640x360 camera frame (its 512x288 band at row 48).
const cv::Mat& camera_frame() {
  static const cv::Mat frame = [] {
    cv::Mat photo = cv::imread(ZRK_ASTRONAUT_PNG, cv::IMREAD_COLOR), out;
    if (!photo.empty()) cv::resize(photo(cv::Rect(0, 48, 512, 288)), out, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
    return out;
  }();
  return frame;
}

// One frame's step shared by both heads: the camera frame to planar B, G, R.
void frame_to_planes(const cv::Mat& frame, cv::Mat& small, std::vector<float>& planes) {
  using zrk::detail::kHeight;
  using zrk::detail::kWidth;
  cv::resize(frame, small, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
  const size_t plane = size_t{kHeight} * kWidth;
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* row = small.ptr<uint8_t>(y);
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) planes[c * plane + static_cast<size_t>(y) * kWidth + x] = row[3 * x + c];
    }
  }
}

void BM_FacesHead(benchmark::State& state) {
  if (camera_frame().empty()) return state.SkipWithError("astronaut.png is missing");
  const std::string root = zrk::resourcesFolder() + "/";
  std::unique_ptr<zrk::detail::FaceFinder> finder;
  try {
    finder = std::make_unique<zrk::detail::FaceFinder>(root + zrk::detail::kFaceDetectorFile,
                                                       root + zrk::detail::kFaceLandmarkFile, 1);
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  cv::Mat small;
  std::vector<float> planes(size_t{zrk::detail::kPlanes} * zrk::detail::kHeight * zrk::detail::kWidth, 0.0f);
  std::vector<float> out(size_t{zrk::detail::kFaceSlots} * zrk::detail::kFaceValues);
  frame_to_planes(camera_frame(), small, planes);
  finder->find(planes.data(), out.data());
  if (finder->detections().size() != 1) return state.SkipWithError("the frame's face is not found");
  for (auto _ : state) {
    frame_to_planes(camera_frame(), small, planes);
    finder->find(planes.data(), out.data());
    benchmark::DoNotOptimize(out[0]);
  }
}

void BM_SegmentationHead(benchmark::State& state) {
  const Graph* graph = model("low");
  if (graph == nullptr || camera_frame().empty()) return state.SkipWithError("model or photo missing");
  zrk::tflite::XnnExecutor executor(*graph, 1);
  cv::Mat small;
  const size_t plane = size_t{zrk::detail::kHeight} * zrk::detail::kWidth;
  std::vector<float> planes(zrk::detail::kPlanes * plane, 0.0f), mask(plane);
  for (auto _ : state) {
    frame_to_planes(camera_frame(), small, planes);
    float* rgb = executor.input();
    for (size_t i = 0; i < plane; ++i) {
      rgb[3 * i + 0] = planes[2 * plane + i] / 255.0f;
      rgb[3 * i + 1] = planes[plane + i] / 255.0f;
      rgb[3 * i + 2] = planes[i] / 255.0f;
    }
    executor.run();
    for (size_t i = 0; i < plane; ++i) mask[i] = zrk::detail::to_byte_range(executor.output()[i] * 255.0f);
    benchmark::DoNotOptimize(mask[0]);
  }
}

// Thread counts fit on the processors this process may use (its affinity,
// not the machine's count): more inference threads than processors measure
// the waits of the threads that are not running, not the executor.
void landscape_threads(benchmark::internal::Benchmark* b) {
  for (int64_t n : parlune::bench::ThreadCounts({1, 2, 4})) b->Arg(n);
}
void one_and_all_threads(benchmark::internal::Benchmark* b) {
  for (int64_t n : parlune::bench::ThreadCounts({1})) b->Arg(n);
}

BENCHMARK(BM_LandscapeXnnpack)->ArgName("threads")->Apply(landscape_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LandscapePlainLoops)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquareXnnpack)->ArgName("threads")->Apply(one_and_all_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SquarePlainLoops)->Unit(benchmark::kMillisecond);
// The engine row is noisy on a shared machine: its pair runs repeated (each
// side is the median of its repetitions), best with
// --benchmark_enable_random_interleaving=true.
constexpr int kRepetitions = 5;
BENCHMARK(BM_EngineLandscape)->ArgName("threads")->Apply(one_and_all_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_LandscapeModels)->ArgName("threads")->Apply(one_and_all_threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

PARLUNE_BENCHMARK_BASELINE(BM_LandscapeXnnpack, BM_LandscapePlainLoops);
PARLUNE_BENCHMARK_BASELINE(BM_SquareXnnpack, BM_SquarePlainLoops);
PARLUNE_BENCHMARK_BASELINE(BM_EngineLandscape, BM_LandscapeModels);
BENCHMARK(BM_FacesHead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentationHead)->Unit(benchmark::kMillisecond)->UseRealTime();
PARLUNE_BENCHMARK_BASELINE(BM_FacesHead, BM_SegmentationHead);

}  // namespace
