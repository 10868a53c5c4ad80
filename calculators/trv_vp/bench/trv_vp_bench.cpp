// The CPU road of a camera frame against the libraries doing the same work
// directly: (a) I420 -> BGRA -> 256 x 144 through the converter and the
// downsample node, (b) the CPU compositor's BLUR and VBR at 1280 x 720.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "calculators/velmora/frame_texture.h"
#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "velmora/settings/settings.h"

namespace {

using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;

constexpr int kW = 1280, kH = 720;
// Frames per iteration: the graph runs are waited for once per batch, so that
// thread wake-ups on a busy machine do not stand in for the work.
constexpr int kBatch = 8;

// Fills each row, padding included, with a slow diagonal ramp that wraps at 256, so the input is
// the same in every run. x counts bytes, not pixels: with seed 1, byte 14 of row 10 is 14 / 7 + 10
// / 5 + 1 = 5. Different seeds keep the image, mask and background from being equal.
std::unique_ptr<ImageFrame> smooth_frame(ImageFormat::Format format, int w, int h, int seed) {
  auto frame = std::make_unique<ImageFrame>(format, w, h, ImageFrame::kDefaultAlignmentBoundary);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = frame->MutablePixelData() + static_cast<std::ptrdiff_t>(y) * frame->WidthStep();
    for (int x = 0; x < frame->WidthStep(); ++x) row[x] = static_cast<uint8_t>((x / 7 + y / 5 + seed) & 0xff);
  }
  return frame;
}

// Runs one packet set per iteration through `graph` and waits for its output.
class GraphDriver {
 public:
  // The steps are chained with &&, so the first failure skips the rest and leaves ok_ false. The
  // observer has to be attached before StartRun. A malformed text ends the program in
  // ParseTextProtoOrDie instead.
  explicit GraphDriver(const std::string& text) {
    auto config = mediapipe::ParseTextProtoOrDie<mediapipe::CalculatorGraphConfig>(text);
    ok_ = graph_.Initialize(config).ok() &&
          graph_.ObserveOutputStream("out", [this](const Packet&) {
            ++outputs_;
            return absl::OkStatus();
          }).ok() &&
          graph_.StartRun({}).ok();
  }
  // WaitUntilDone can return only once the inputs are closed. The wait also keeps the observer,
  // which writes through this, from running after the driver has gone.
  ~GraphDriver() {
    graph_.CloseAllInputStreams().IgnoreError();
    graph_.WaitUntilDone().IgnoreError();
  }
  bool ok() const { return ok_; }
  mediapipe::CalculatorGraph& graph() { return graph_; }
  int outputs() const { return outputs_; }

 private:
  mediapipe::CalculatorGraph graph_;
  bool ok_ = false;
  int outputs_ = 0;  // written on a scheduler thread; read after WaitUntilIdle
};

// ts counts the frames sent and is compared with the observer's count at the end, so a graph that
// loses frames reports an error instead of a flattering time.
void BM_ConvertAndDownsampleGraph(benchmark::State& state) {
  GraphDriver driver(R"pb(
    input_stream: "in"
    output_stream: "out"
    node {
      calculator: "VpColorspaceConvertCalculator"
      input_stream: "IMAGE:in"
      output_stream: "IMAGE:bgra"
      options { [mediapipe.VpColorspaceConvertCalculatorOptions.ext] { format_in: I420 format_out: bgra } }
    }
    node {
      calculator: "VpDownsampleCalculator"
      input_stream: "IMAGE_FRAME:bgra"
      output_stream: "IMAGE:out"
      options { [mediapipe.VpDownsampleCalculatorOptions.ext] { output_width: 256 output_height: 144 scale_mode: STRETCH } }
    }
  )pb");
  if (!driver.ok()) return state.SkipWithError("graph did not start");
  // The I420 picture is stored as one 8-bit plane of 1280 x 1080: 720 rows of Y, then U and V of
  // 640 x 360 each, which fill 180 rows apiece.
  Packet frame = mediapipe::Adopt(smooth_frame(ImageFormat::YCBCR420P, kW, kH * 3 / 2, 1).release());
  int64_t ts = 0;
  for (auto _ : state) {
    // At shares the same pixels under a new timestamp, so no input is built inside the measured
    // loop. Timestamps must rise within a stream, so ts runs on across batches.
    for (int i = 0; i < kBatch; ++i) driver.graph().AddPacketToInputStream("in", frame.At(Timestamp(++ts))).IgnoreError();
    driver.graph().WaitUntilIdle().IgnoreError();
  }
  if (driver.outputs() != ts) state.SkipWithError("frames lost");
}
// Measured in wall time, since the nodes run on the graph's scheduler threads and the calling
// thread's CPU time would miss them.
BENCHMARK(BM_ConvertAndDownsampleGraph)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Does both steps on the calling thread. libyuv names ARGB by the 32-bit word; in little-endian
// memory the bytes are B, G, R, A, which matches SBGRA.
void BM_LibyuvConvertAndScale(benchmark::State& state) {
  auto i420 = smooth_frame(ImageFormat::YCBCR420P, kW, kH * 3 / 2, 1);
  const uint8_t* y = i420->PixelData();
  // These offsets and the strides below hold only while the rows have no padding, so kW must stay
  // a multiple of the default alignment. U starts at byte 921600 and V at 921600 + 230400 =
  // 1152000.
  const uint8_t* u = y + kW * kH;
  const uint8_t* v = u + kW * kH / 4;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
    // New buffers each time, as the nodes make new frames.
    auto bgra = std::make_unique<ImageFrame>(ImageFormat::SBGRA, kW, kH, ImageFrame::kDefaultAlignmentBoundary);
    auto small = std::make_unique<ImageFrame>(ImageFormat::SBGRA, 256, 144, ImageFrame::kDefaultAlignmentBoundary);
    libyuv::I420ToARGB(y, kW, u, kW / 2, v, kW / 2, bgra->MutablePixelData(), bgra->WidthStep(), kW, kH);
    // Both sizes are 16:9 and the factor is 5 each way (1280 / 256 = 720 / 144), so this covers
    // the same picture as STRETCH in the graph.
    libyuv::ARGBScale(bgra->PixelData(), bgra->WidthStep(), kW, kH, small->MutablePixelData(), small->WidthStep(), 256,
                      144, libyuv::kFilterBox);
    benchmark::DoNotOptimize(small->PixelData());
    }
  }
}
BENCHMARK(BM_LibyuvConvertAndScale)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Target: at most 1.1 times libyuv's time.
PARLUNE_BENCHMARK_BASELINE(BM_ConvertAndDownsampleGraph, BM_LibyuvConvertAndScale,
                           {.min_speed = parlune::bench::TimeAtMost(1.1)});

// The packet's payload type is the unique_ptr, not the pair, and a reader must ask for exactly
// that type. The second half of the pair stays null, so only the ImageFrame is supplied.
Packet pair_packet(std::unique_ptr<ImageFrame> frame) {
  return mediapipe::MakePacket<std::unique_ptr<velmora::FrameTexturePair>>(
      std::make_unique<velmora::FrameTexturePair>(mediapipe::Adopt(frame.release()), nullptr));
}

// range(0): 1 BLUR, 0 VBR; range(1): background width (height 9/16 of it).
void BM_CpuCompositor(benchmark::State& state) {
  GraphDriver driver(R"pb(
    input_stream: "image" input_stream: "mask" input_stream: "background" input_stream: "config"
    input_stream: "overlay" input_stream: "brb" input_stream: "faces" input_stream: "rebuild"
    output_stream: "out"
    node {
      calculator: "VpCompositorCalculator"
      input_stream: "IMAGE_TEXTURE:image" input_stream: "MASK_TEXTURE:mask"
      input_stream: "BACKGROUND_TEXTURE:background" input_stream: "OVERLAY_COLOR_TEXTURE:overlay"
      input_stream: "OVERLAY_ALPHA_TEXTURE:overlay" input_stream: "BRB_TOGGLE:brb"
      input_stream: "MULTI_FACE_GEOMETRY:faces" input_stream: "VELMORA_CONFIG:config"
      input_stream: "REBUILD:rebuild" output_stream: "OUTPUT_IMAGE:out"
    }
  )pb");
  if (!driver.ok()) return state.SkipWithError("graph did not start");
  // 1280 gives 720 rows, 1920 gives 1080.
  const int bw = static_cast<int>(state.range(1)), bh = bw * 9 / 16;
  Packet image = pair_packet(smooth_frame(ImageFormat::SBGRA, kW, kH, 1));
  Packet mask = pair_packet(smooth_frame(ImageFormat::GRAY8, kW, kH, 2));
  Packet background = pair_packet(smooth_frame(ImageFormat::SBGRA, bw, bh, 3));
  velmora::VelmoraConfig settings;
  settings.effects_config_channels.at(0).preprocess.material =
      state.range(0) == 1 ? velmora::CompositeMaterial::BLUR : velmora::CompositeMaterial::VBR;
  auto& graph = driver.graph();
  // Sent once, before the first frame at timestamp 1, so the node has to keep it for the whole
  // run. It must not produce an output of its own, or the count at the end would be one above ts.
  graph.AddPacketToInputStream("config", mediapipe::MakePacket<velmora::VelmoraConfig>(settings).At(Timestamp(0)))
      .IgnoreError();
  int64_t ts = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const Timestamp t(++ts);
      graph.AddPacketToInputStream("image", image.At(t)).IgnoreError();
      graph.AddPacketToInputStream("mask", mask.At(t)).IgnoreError();
      graph.AddPacketToInputStream("background", background.At(t)).IgnoreError();
      // Under MediaPipe's default input policy a node runs for a timestamp only when each input
      // has a packet there or a bound beyond it. Without these bounds the images would wait in
      // their queues. For frame 3 the bound becomes 4: nothing more will come at 3 or earlier.
      for (const char* idle : {"config", "overlay", "brb", "faces", "rebuild"}) {
        graph.SetInputStreamTimestampBound(idle, t.NextAllowedInStream()).IgnoreError();
      }
    }
    graph.WaitUntilIdle().IgnoreError();
  }
  if (driver.outputs() != ts) state.SkipWithError("frames lost");
}

// The same work with OpenCV: copy of the camera image, the blur or the
// resized background, and the mask blend (the formula vidmill uses).
void BM_OpenCvCompositor(benchmark::State& state) {
  const int bw = static_cast<int>(state.range(1)), bh = bw * 9 / 16;
  auto image = smooth_frame(ImageFormat::SBGRA, kW, kH, 1);
  auto mask = smooth_frame(ImageFormat::GRAY8, kW, kH, 2);
  auto background = smooth_frame(ImageFormat::SBGRA, bw, bh, 3);
  // The Mats point into the frames' memory without owning it, so the frames must outlive them.
  const cv::Mat camera(kH, kW, CV_8UC4, image->MutablePixelData(), image->WidthStep());
  const cv::Mat alpha(kH, kW, CV_8UC1, mask->MutablePixelData(), mask->WidthStep());
  const cv::Mat back(bh, bw, CV_8UC4, background->MutablePixelData(), background->WidthStep());
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
    // The blend below writes into out, so each round needs a fresh copy to leave the camera image
    // intact.
    cv::Mat out = camera.clone();
    cv::Mat other;
    if (state.range(0) == 1) {
      // With an empty size OpenCV derives the kernel from the sigma: 10 gives 61 x 61 for 8-bit
      // pixels.
      cv::GaussianBlur(camera, other, cv::Size(0, 0), 10.0, 10.0, cv::BORDER_REFLECT_101);
    } else if (bw != kW) {
      // Taken for the 1920 x 1080 background, which shrinks by 1.5 each way.
      cv::resize(back, other, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
    } else {
      // Shares the pixels without a copy, which is enough because the blend only reads other.
      other = back;
    }
    for (int y = 0; y < kH; ++y) {
      uint8_t* d = out.ptr<uint8_t>(y);
      const uint8_t* s = other.ptr<uint8_t>(y);
      const uint8_t* m = alpha.ptr<uint8_t>(y);
      for (int x = 0; x < kW; ++x) {
        const uint32_t a = m[x], b = 255 - a;
        for (int c = 0; c < 4; ++c) {
          // Rounded division by 255 without a divide. For d = 200, s = 100, a = 51: v = 10200 +
          // 20400 + 128 = 30728, and (30728 + 120) >> 8 = 120. Mask 255 keeps the camera byte and
          // 0 takes the other one; the alpha channel is blended too.
          const uint32_t v = d[4 * x + c] * a + s[4 * x + c] * b + 128;
          d[4 * x + c] = static_cast<uint8_t>((v + (v >> 8)) >> 8);
        }
      }
    }
    benchmark::DoNotOptimize(out.data);
    }
  }
}

// The cases are blur, VBR with a background of frame size, and VBR with one that must be shrunk.
// Both lists have to stay equal for the comparison to pair like with like.
BENCHMARK(BM_CpuCompositor)->Args({1, kW})->Args({0, kW})->Args({0, 1920})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCvCompositor)->Args({1, kW})->Args({0, kW})->Args({0, 1920})->Unit(benchmark::kMicrosecond)->UseRealTime();
// Target: no slower than OpenCV.
PARLUNE_BENCHMARK_BASELINE(BM_CpuCompositor, BM_OpenCvCompositor, {.min_speed = parlune::bench::TimeAtMost(1.0)});

}  // namespace
