// Frames per second of the GPU compositor node on the OpenGL backend (Mesa's
// software rasteriser): the whole 1280x720 chain in blur mode (masked blur,
// strength 2) and in background-replacement mode, with the settings' render
// defaults, in a one-node graph, every frame with new camera and mask pairs
// to upload, the chain rendered and the composite read back. The baseline, in
// the same run, is the renderer's copy road of the same size: one upload, one
// copy draw, one read-back per frame.
//
// The node's frame is synchronous (it returns once its composite is read
// back), so one iteration is one frame fed and waited for; the compositor's
// task loop runs on a thread of its own, as in the processor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "calculators/velmora/frame_texture.h"
#include "calculators/velmora/velmora_effects_compositor_calc.h"
#include "deps/bgfx/bench/texture_road.h"
#include "deps/bgfx/bgfx.h"
#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/packet.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "velmora/settings/settings.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/materials/blur_material.h"
#include "velmora_effects/src/resource_path.h"

namespace velmora {
namespace {

namespace fx = velmora::effects;
using Calc = VelmoraEffectsCompositorCalculator;
using Bgra = std::array<uint8_t, 4>;
using FaceGeometries = Calc::FaceGeometries;

constexpr int kWidth = bgfx::bench::kRoadWidth;
constexpr int kHeight = bgfx::bench::kRoadHeight;
// The first frame builds the chain and compiles its programs; a few more let
// the rasteriser's caches settle before the clock runs.
constexpr int64_t kWarmUpFrames = 4;

const char* const kGraph = R"(
input_stream: "image"
input_stream: "mask"
input_stream: "background"
input_stream: "overlay_color"
input_stream: "overlay_alpha"
input_stream: "brb"
input_stream: "faces"
input_stream: "config"
input_stream: "rebuild"
input_stream: "skip"
output_stream: "out"
node {
  calculator: "VelmoraEffectsCompositorCalculator"
  input_stream: "IMAGE_TEXTURE:image"
  input_stream: "MASK_TEXTURE:mask"
  input_stream: "BACKGROUND_TEXTURE:background"
  input_stream: "OVERLAY_COLOR_TEXTURE:overlay_color"
  input_stream: "OVERLAY_ALPHA_TEXTURE:overlay_alpha"
  input_stream: "BRB_TOGGLE:brb"
  input_stream: "MULTI_FACE_GEOMETRY:faces"
  input_stream: "VELMORA_CONFIG:config"
  input_stream: "REBUILD:rebuild"
  input_stream: "SKIP_INFERENCE:skip"
  output_stream: "OUTPUT_IMAGE:out"
}
)";

mediapipe::Packet frame_packet(const std::function<Bgra(int x, int y)>& pixel) {
  auto frame = std::make_unique<mediapipe::ImageFrame>(mediapipe::ImageFormat::SBGRA, kWidth, kHeight, 1);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = frame->MutablePixelData() + size_t(y) * frame->WidthStep();
    for (int x = 0; x < kWidth; ++x) {
      const Bgra p = pixel(x, y);
      std::copy(p.begin(), p.end(), row + size_t(x) * 4);
    }
  }
  return mediapipe::Adopt(frame.release());
}

// A texture as the upload node makes it for a frame size.
// REQUIRES: the renderer is up.
std::shared_ptr<BgfxTexture> make_texture() {
  constexpr uint64_t kFlags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
  const bgfx::TextureHandle handle =
      bgfx::createTexture2D(kWidth, kHeight, false, 1, bgfx::TextureFormat::BGRA8, kFlags, nullptr);
  bgfx::TextureInfo info{};
  bgfx::calcTextureSize(info, kWidth, kHeight, 1, false, false, 1, bgfx::TextureFormat::BGRA8);
  return std::make_shared<BgfxTexture>(handle, info);
}

// A new pair, so that the node uploads its pixels at this timestamp.
mediapipe::Packet pair_packet(const mediapipe::Packet& frame, const std::shared_ptr<BgfxTexture>& texture) {
  auto pair = std::make_unique<FrameTexturePair>(frame, texture);
  return mediapipe::Adopt(new Calc::TexturePacket(std::move(pair)));
}

// A person in the middle of the picture, moved a little between the two
// masks so that consecutive frames differ.
bool in_person(int x, int y, int shift) {
  const double dx = (x - (kWidth / 2 + shift)) / (kWidth * 0.22);
  const double dy = (y - kHeight * 0.6) / (kHeight * 0.5);
  return dx * dx + dy * dy < 1.0;
}

// The node in a graph of its own on a started OpenGL compositor, fed frame by
// frame from the benchmark's thread.
class CompositorRoad {
 public:
  // Leaves error() non-empty when the road cannot run.
  explicit CompositorRoad(CompositeMaterial material) : material_(material) {
    fx::set_resources_dir(VELMORA_BENCH_RESOURCES);
    compositor_ = std::make_shared<fx::Compositor>(kWidth, kHeight, bgfx::TextureFormat::BGRA8,
                                                   bgfx::RendererType::OpenGL, 0u, std::make_shared<fx::NWHWrapper>(),
                                                   nullptr, std::make_shared<fx::DeviceWrapper>());
    fx::compositor_singleton = compositor_;
    compositor_->start(true);
    if (compositor_->state() != fx::Compositor::State::kReady) {
      error_ = "compositor not ready: " + compositor_->error();
      return;
    }
    for (int k = 0; k < 2; ++k) {
      camera_frames_[k] = frame_packet([k](int x, int y) {
        return Bgra{uint8_t(x + 7 * k), uint8_t(y * 3), uint8_t((x ^ y) + 40 * k), 255};
      });
      mask_frames_[k] = frame_packet([k](int x, int y) {
        return in_person(x, y, 8 * k) ? Bgra{0, 0, 255, 255} : Bgra{0, 0, 0, 255};
      });
    }
    camera_texture_ = make_texture();
    mask_texture_ = make_texture();
    // The other inputs keep one pair each: uploaded once, then reused.
    background_ = pair_packet(frame_packet([](int, int) { return Bgra{200, 10, 20, 255}; }), make_texture());
    overlay_color_ = pair_packet(frame_packet([](int, int) { return Bgra{0, 255, 0, 255}; }), make_texture());
    overlay_alpha_ = pair_packet(frame_packet([](int, int) { return Bgra{0, 0, 0, 255}; }), make_texture());

    Calc::set_frame_observer_for_testing([this](const Calc::FrameState& frame) {
      const bool blur = std::dynamic_pointer_cast<fx::MaskedBlurMaterial>(frame.composite_material) != nullptr;
      if (blur != (material_ == CompositeMaterial::BLUR)) other_chain_ = true;
    });
    absl::Status status =
        graph_->Initialize(mediapipe::ParseTextProtoOrDie<mediapipe::CalculatorGraphConfig>(kGraph));
    if (status.ok()) {
      status = graph_->ObserveOutputStream("out", [this](const mediapipe::Packet& packet) {
        const auto& image = packet.Get<mediapipe::ImageFrame>();
        if (image.Width() != kWidth || image.Height() != kHeight) wrong_size_ = true;
        composites_.fetch_add(1);
        return absl::OkStatus();
      });
    }
    if (status.ok()) status = graph_->StartRun({});
    if (!status.ok()) {
      error_ = "graph: " + std::string(status.message());
      return;
    }
    running_ = true;
  }

  ~CompositorRoad() {
    if (running_) {
      graph_->CloseAllInputStreams().IgnoreError();
      graph_->WaitUntilDone().IgnoreError();
    }
    Calc::set_frame_observer_for_testing(nullptr);
    // The node's views and the inputs' textures go while the renderer is up.
    graph_.reset();
    background_ = overlay_color_ = overlay_alpha_ = mediapipe::Packet();
    camera_texture_.reset();
    mask_texture_.reset();
    compositor_->shutdown();
    fx::compositor_singleton.reset();
    compositor_.reset();
    fx::set_resources_dir("");
  }

  const std::string& error() const { return error_; }

  // Feeds the next frame and waits for its composite; false with error()
  // set when it did not come.
  bool frame() {
    const mediapipe::Timestamp t(next_timestamp_);
    const int k = int(next_timestamp_ % 2);
    absl::Status status = add("image", pair_packet(camera_frames_[k], camera_texture_).At(t));
    if (status.ok()) status = add("mask", pair_packet(mask_frames_[k], mask_texture_).At(t));
    if (status.ok()) status = add("background", background_.At(t));
    if (status.ok()) status = add("overlay_color", overlay_color_.At(t));
    if (status.ok()) status = add("overlay_alpha", overlay_alpha_.At(t));
    if (status.ok()) status = add("brb", mediapipe::MakePacket<bool>(false).At(t));
    if (status.ok()) status = add("faces", mediapipe::MakePacket<FaceGeometries>().At(t));
    if (status.ok()) status = add("rebuild", mediapipe::MakePacket<bool>(false).At(t));
    if (status.ok()) status = add("skip", mediapipe::MakePacket<bool>(false).At(t));
    // The settings come once, as the processor sends them on a change.
    if (status.ok()) {
      status = next_timestamp_ == 0
                   ? add("config", mediapipe::MakePacket<VelmoraConfig>(settings()).At(t))
                   : graph_->SetInputStreamTimestampBound("config", t.NextAllowedInStream());
    }
    if (status.ok()) status = graph_->WaitUntilIdle();
    ++next_timestamp_;
    if (!status.ok()) {
      error_ = "graph: " + std::string(status.message());
    } else if (composites_.load() != next_timestamp_) {
      error_ = "no composite at frame " + std::to_string(next_timestamp_ - 1);
    } else if (wrong_size_) {
      error_ = "composite of the wrong size";
    } else if (other_chain_) {
      error_ = "the chain does not composite with the material asked for";
    }
    return error_.empty();
  }

 private:
  VelmoraConfig settings() const {
    VelmoraConfig config;
    EffectsConfig& e = config.active_effects();
    e.preprocess.material = material_;
    e.preprocess.blur_strength = 2;
    return config;
  }

  absl::Status add(const std::string& stream, mediapipe::Packet packet) {
    return graph_->AddPacketToInputStream(stream, std::move(packet));
  }

  const CompositeMaterial material_;
  std::shared_ptr<fx::Compositor> compositor_;
  std::unique_ptr<mediapipe::CalculatorGraph> graph_ = std::make_unique<mediapipe::CalculatorGraph>();
  bool running_ = false;
  std::string error_;
  std::array<mediapipe::Packet, 2> camera_frames_, mask_frames_;
  std::shared_ptr<BgfxTexture> camera_texture_, mask_texture_;
  mediapipe::Packet background_, overlay_color_, overlay_alpha_;
  int64_t next_timestamp_ = 0;
  // Written on the graph's threads, read after WaitUntilIdle.
  std::atomic<int64_t> composites_{0};
  std::atomic<bool> wrong_size_{false};
  std::atomic<bool> other_chain_{false};
};

void set_frame_rate(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CopyRoad(benchmark::State& state) {
  bgfx::bench::run_copy_road(state);
  set_frame_rate(state);
}

// Argument: the composite material (CompositeMaterial).
void BM_CompositorChain(benchmark::State& state) {
  CompositorRoad road(static_cast<CompositeMaterial>(state.range(0)));
  for (int64_t i = 0; road.error().empty() && i < kWarmUpFrames; ++i) road.frame();
  if (!road.error().empty()) {
    state.SkipWithError(road.error().c_str());
    return;
  }
  const double cpu_start = bgfx::bench::process_cpu_seconds();
  for (auto _ : state) {
    if (!road.frame()) {
      state.SkipWithError(road.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Summed over all threads, as the copy road counts it.
  state.counters["cpu_ms_per_frame"] = (bgfx::bench::process_cpu_seconds() - cpu_start) * 1e3 /
                                       double(std::max<int64_t>(1, state.iterations()));
  set_frame_rate(state);
}

// The copy road first: it brings the renderer up on this thread and shuts it
// down before the compositor brings it up on its own.
BENCHMARK(BM_CopyRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CompositorChain)
    ->ArgName("material")
    ->Arg(static_cast<int>(CompositeMaterial::BLUR))
    ->Arg(static_cast<int>(CompositeMaterial::VBR))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
PARLUNE_BENCHMARK_BASELINE(BM_CompositorChain, BM_CopyRoad);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return parlune::bench::RunWithRatios(argc, argv); }
