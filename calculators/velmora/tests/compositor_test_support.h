// The GPU compositor node under a CalculatorRunner, on the real compositor
// (OpenGL, Mesa's software rasteriser) whose task loop runs on a thread of
// the test, with the build's resources folder, inputs in real
// FrameTexturePairs and the framework's log records captured.
#ifndef CALCULATORS_VELMORA_TESTS_COMPOSITOR_TEST_SUPPORT_H_
#define CALCULATORS_VELMORA_TESTS_COMPOSITOR_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calculators/velmora/frame_texture.h"
#include "calculators/velmora/velmora_effects_compositor_calc.h"
#include "deps/bgfx/bgfx.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"
#include "velmora/settings/settings.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/resource_path.h"

namespace velmora::test {

using Bgra = std::array<uint8_t, 4>;
using Pixel = std::function<Bgra(int x, int y)>;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;  // BGRA, tight rows, top first
  Bgra at(int x, int y) const {
    const size_t i = (size_t(y) * width + x) * 4;
    return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
  }
};

inline Image make_image(int width, int height, const Pixel& pixel) {
  Image img{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Bgra p = pixel(x, y);
      img.bytes.insert(img.bytes.end(), p.begin(), p.end());
    }
  }
  return img;
}

inline Image solid(int width, int height, Bgra colour) {
  return make_image(width, height, [colour](int, int) { return colour; });
}

// The tight pixels of an SBGRA frame.
inline Image image_of(const mediapipe::ImageFrame& frame) {
  Image img{frame.Width(), frame.Height(), {}};
  for (int y = 0; y < frame.Height(); ++y) {
    const uint8_t* row = frame.PixelData() + size_t(y) * frame.WidthStep();
    img.bytes.insert(img.bytes.end(), row, row + size_t(frame.Width()) * 4);
  }
  return img;
}

using LogCapture = mediapipe::testing::LogCapture;

// One input of the node: a texture that lives across timestamps (as the
// upload node keeps its texture while the size stays) and fresh pixels.
class TextureInput {
 public:
  void set(const Image& img) {
    if (!texture_ || texture_->info.width != img.width || texture_->info.height != img.height) {
      const auto w = static_cast<uint16_t>(img.width);
      const auto h = static_cast<uint16_t>(img.height);
      constexpr uint64_t kFlags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
      bgfx::TextureHandle handle = bgfx::createTexture2D(w, h, false, 1, bgfx::TextureFormat::BGRA8, kFlags, nullptr);
      bgfx::TextureInfo info{};
      bgfx::calcTextureSize(info, w, h, 1, false, false, 1, bgfx::TextureFormat::BGRA8);
      texture_ = std::make_shared<BgfxTexture>(handle, info);
    }
    image_ = img;
  }
  // A new texture for the same image (the upload node re-creates its
  // texture when the size changes; a newer serial number).
  void recreate() {
    texture_.reset();
    set(image_);
  }
  mediapipe::Packet packet(int64_t ts) const {
    auto frame = std::make_unique<mediapipe::ImageFrame>(mediapipe::ImageFormat::SBGRA, image_.width,
                                                         image_.height, 1);
    std::copy(image_.bytes.begin(), image_.bytes.end(), frame->MutablePixelData());
    auto pair = std::make_unique<FrameTexturePair>(mediapipe::Adopt(frame.release()), texture_);
    return mediapipe::Adopt(new std::unique_ptr<FrameTexturePair>(std::move(pair))).At(mediapipe::Timestamp(ts));
  }
  const std::shared_ptr<BgfxTexture>& texture() const { return texture_; }

 private:
  std::shared_ptr<BgfxTexture> texture_;
  Image image_;
};

inline std::string node_config(const std::vector<std::string>& skip = {}) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"IMAGE_TEXTURE", "image"},        {"MASK_TEXTURE", "mask"},
      {"BACKGROUND_TEXTURE", "background"}, {"OVERLAY_COLOR_TEXTURE", "overlay_color"},
      {"OVERLAY_ALPHA_TEXTURE", "overlay_alpha"}, {"BRB_TOGGLE", "brb"},
      {"MULTI_FACE_GEOMETRY", "faces"},  {"VELMORA_CONFIG", "config"},
      {"REBUILD", "rebuild"},            {"SKIP_INFERENCE", "skip"}};
  auto skipped = [&](const std::string& tag) {
    for (const auto& s : skip) {
      if (s == tag) return true;
    }
    return false;
  };
  std::string config = "calculator: \"VelmoraEffectsCompositorCalculator\" ";
  for (const auto& [tag, name] : inputs) {
    if (!skipped(tag)) config += "input_stream: \"" + tag + ":" + name + "\" ";
  }
  if (!skipped("OUTPUT_IMAGE")) config += "output_stream: \"OUTPUT_IMAGE:out\" ";
  return config;
}

inline VelmoraConfig settings_with(const std::function<void(EffectsConfig&)>& change) {
  VelmoraConfig config;
  change(config.active_effects());
  return config;
}

// A published, started OpenGL compositor per test, and the node's frame
// observer collecting what each frame looked like before it rendered.
class CompositorNodeTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 16;
  static constexpr int kHeight = 8;

  void SetUp() override {
    effects::set_resources_dir(VELMORA_TEST_RESOURCES);
    compositor_ = std::make_shared<effects::Compositor>(64, 64, bgfx::TextureFormat::BGRA8,
                                                        bgfx::RendererType::OpenGL, 0u,
                                                        std::make_shared<effects::NWHWrapper>(), nullptr,
                                                        std::make_shared<effects::DeviceWrapper>());
    effects::compositor_singleton = compositor_;
    compositor_->start(true);
    ASSERT_EQ(compositor_->state(), effects::Compositor::State::kReady) << compositor_->error();
    VelmoraEffectsCompositorCalculator::set_frame_observer_for_testing(
        [this](const VelmoraEffectsCompositorCalculator::FrameState& state) { frames_.push_back(snapshot(state)); });
    // The node creates and destroys bgfx objects on its own thread; the
    // inputs are made here, before any frame renders.
    camera_.set(make_image(kWidth, kHeight, [](int x, int y) {
      return Bgra{uint8_t(16 * x), uint8_t(30 * y), uint8_t(255 - 8 * x), 255};
    }));
    mask_.set(solid(kWidth, kHeight, {0, 0, 255, 255}));
    background_.set(solid(kWidth, kHeight, {200, 10, 20, 255}));
    overlay_color_.set(solid(kWidth, kHeight, {0, 255, 0, 255}));
    overlay_alpha_.set(solid(kWidth, kHeight, {0, 0, 0, 255}));
  }

  void TearDown() override {
    VelmoraEffectsCompositorCalculator::set_frame_observer_for_testing(nullptr);
    // Views, materials and textures go while the renderer is still up.
    frames_.clear();
    camera_ = mask_ = background_ = overlay_color_ = overlay_alpha_ = TextureInput();
    compositor_->shutdown();
    effects::compositor_singleton.reset();
    compositor_.reset();
    effects::set_resources_dir("");
  }

  struct Snapshot {
    int64_t timestamp = 0;
    bool rebuilt = false;
    std::vector<VelmoraEffectsCompositorCalculator::ViewEntry> views;
    std::shared_ptr<effects::Material> composite, brb, reuse, face, quad;
    std::vector<bool> placeholders_visible;
    std::vector<bool> meshes_visible;
    std::vector<Eigen::Matrix4f> poses;
    bool has_behavior = false;
  };
  static Snapshot snapshot(const VelmoraEffectsCompositorCalculator::FrameState& s);

  // Feeds every input at `ts`; `config` only when given.
  void feed(mediapipe::CalculatorRunner& runner, int64_t ts, const VelmoraConfig* config = nullptr,
            const std::vector<std::string>& leave_out = {});

  std::shared_ptr<effects::Compositor> compositor_;
  TextureInput camera_, mask_, background_, overlay_color_, overlay_alpha_;
  std::vector<Snapshot> frames_;
  std::vector<mediapipe::face_geometry::FaceGeometry> faces_;
  bool brb_ = false;
  bool skip_ = false;
  bool rebuild_ = false;
};

}  // namespace velmora::test

#endif  // CALCULATORS_VELMORA_TESTS_COMPOSITOR_TEST_SUPPORT_H_
