// The GPU compositor node: its contract, every composite being the image of
// its own timestamp, the modes as pixels, the view chain's table and rebuild
// triggers, the face meshes, a failed compositor and hostile settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calculators/velmora/tests/compositor_test_support.h"
#include "velmora_effects/src/materials/blur_material.h"
#include "velmora_effects/src/materials/facemesh_materials.h"
#include "velmora_effects/src/materials/view_space_materials.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/view.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::ImageFrame;
using test::Bgra;
using test::Image;
using ::testing::HasSubstr;
using Calc = VelmoraEffectsCompositorCalculator;
using FaceGeometry = mediapipe::face_geometry::FaceGeometry;

int max_difference(const Bgra& a, const Bgra& b) {
  int d = 0;
  for (int i = 0; i < 4; ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
  return d;
}

std::vector<const ImageFrame*> outputs(CalculatorRunner& runner) {
  std::vector<const ImageFrame*> out;
  for (const auto& p : runner.Outputs().Tag("OUTPUT_IMAGE").packets) out.push_back(&p.Get<ImageFrame>());
  return out;
}

std::vector<int64_t> output_timestamps(CalculatorRunner& runner) {
  std::vector<int64_t> out;
  for (const auto& p : runner.Outputs().Tag("OUTPUT_IMAGE").packets) out.push_back(p.Timestamp().Value());
  return out;
}

// A face with the canonical capacities' shape: a small triangle fan.
FaceGeometry face(const Eigen::Matrix4f& pose, int vertices = 4, int floats_per_vertex = 5) {
  FaceGeometry f;
  for (int v = 0; v < vertices; ++v) {
    for (int k = 0; k < floats_per_vertex; ++k) f.mutable_mesh()->add_vertex_buffer(float(v + k) * 0.1f);
  }
  for (int t = 1; t + 1 < vertices; ++t) {
    f.mutable_mesh()->add_index_buffer(0);
    f.mutable_mesh()->add_index_buffer(uint32_t(t));
    f.mutable_mesh()->add_index_buffer(uint32_t(t + 1));
  }
  auto* m = f.mutable_pose_transform_matrix();
  m->set_rows(4);
  m->set_cols(4);
  for (int i = 0; i < 16; ++i) m->add_packed_data(pose.data()[i]);  // column-major
  return f;
}

Eigen::Matrix4f translation(float x, float y, float z) {
  Eigen::Affine3f t = Eigen::Affine3f::Identity();
  t.translate(Eigen::Vector3f(x, y, z));
  return t.matrix();
}

}  // namespace

namespace test {

CompositorNodeTest::Snapshot CompositorNodeTest::snapshot(const Calc::FrameState& s) {
  Snapshot out;
  out.timestamp = s.timestamp;
  out.rebuilt = s.rebuilt;
  out.views = *s.views;
  out.composite = s.composite_material;
  out.brb = s.brb_material;
  out.reuse = s.reuse_material;
  out.face = s.face_material;
  out.quad = s.quad_material;
  out.has_behavior = s.has_behavior;
  if (s.face_container) {
    for (const auto& placeholder : s.face_container->children) {
      out.placeholders_visible.push_back(placeholder->visible);
      out.poses.push_back(placeholder->transform.matrix());
      auto mesh = placeholder->find("facemesh");
      out.meshes_visible.push_back(mesh && mesh->visible);
    }
  }
  return out;
}

void CompositorNodeTest::feed(CalculatorRunner& runner, int64_t ts, const VelmoraConfig* config,
                              const std::vector<std::string>& leave_out) {
  auto left_out = [&](const std::string& tag) {
    for (const auto& l : leave_out) {
      if (l == tag) return true;
    }
    return false;
  };
  auto& in = *runner.MutableInputs();
  const std::pair<const char*, TextureInput*> textures[] = {{"IMAGE_TEXTURE", &camera_},
                                                            {"MASK_TEXTURE", &mask_},
                                                            {"BACKGROUND_TEXTURE", &background_},
                                                            {"OVERLAY_COLOR_TEXTURE", &overlay_color_},
                                                            {"OVERLAY_ALPHA_TEXTURE", &overlay_alpha_}};
  for (const auto& [tag, input] : textures) {
    if (!left_out(tag)) in.Tag(tag).packets.push_back(input->packet(ts));
  }
  const mediapipe::Timestamp t(ts);
  if (!left_out("BRB_TOGGLE")) in.Tag("BRB_TOGGLE").packets.push_back(mediapipe::MakePacket<bool>(brb_).At(t));
  if (!left_out("MULTI_FACE_GEOMETRY")) {
    in.Tag("MULTI_FACE_GEOMETRY").packets.push_back(mediapipe::MakePacket<std::vector<FaceGeometry>>(faces_).At(t));
  }
  if (config) in.Tag("VELMORA_CONFIG").packets.push_back(mediapipe::MakePacket<VelmoraConfig>(*config).At(t));
  if (!left_out("REBUILD")) in.Tag("REBUILD").packets.push_back(mediapipe::MakePacket<bool>(rebuild_).At(t));
  if (!left_out("SKIP_INFERENCE")) {
    in.Tag("SKIP_INFERENCE").packets.push_back(mediapipe::MakePacket<bool>(skip_).At(t));
  }
}

}  // namespace test

namespace {

using test::CompositorNodeTest;

// ---------------------------------------------------------------------------
// Contract.

TEST(CompositorNodeContract, FirstUnconnectedPortFailsInContractOrder) {
  const std::vector<std::pair<std::string, std::string>> ports = {
      {"IMAGE_TEXTURE", "image_in"},          {"MASK_TEXTURE", "mask_in"},
      {"BACKGROUND_TEXTURE", "background_in"}, {"OVERLAY_COLOR_TEXTURE", "overlay_color_in"},
      {"OVERLAY_ALPHA_TEXTURE", "overlay_alpha_in"}, {"BRB_TOGGLE", "brb_enabled"},
      {"MULTI_FACE_GEOMETRY", "face_geometries"}, {"VELMORA_CONFIG", "velmora_config"},
      {"REBUILD", "rebuild"},                 {"SKIP_INFERENCE", "skip_inference"},
      {"OUTPUT_IMAGE", "image_out"}};
  for (size_t i = 0; i < ports.size(); ++i) {
    // This port and every later one unconnected: the first one is named.
    std::vector<std::string> skip;
    for (size_t k = i; k < ports.size(); ++k) skip.push_back(ports[k].first);
    CalculatorRunner runner(test::node_config(skip));
    const absl::Status status = runner.Run();
    EXPECT_FALSE(status.ok()) << ports[i].first;
    EXPECT_THAT(std::string(status.message()), HasSubstr(ports[i].second + "(cc).IsConnected()"));
  }
}

// ---------------------------------------------------------------------------
// Frames and timestamps.

TEST_F(CompositorNodeTest, EveryCompositeIsTheImageOfItsOwnTimestamp) {
  CalculatorRunner runner(test::node_config());
  std::vector<Image> inputs;
  const VelmoraConfig defaults;
  for (int i = 0; i < 5; ++i) {
    inputs.push_back(test::make_image(kWidth, kHeight, [i](int x, int y) {
      return Bgra{uint8_t(40 * i + x), uint8_t(7 * y + i), uint8_t(200 - 9 * i), 255};
    }));
    camera_.set(inputs.back());
    rebuild_ = i == 3;  // a rebuild in the middle of the sequence
    feed(runner, i + 1, i == 0 ? &defaults : nullptr);
  }
  ASSERT_TRUE(runner.Run().ok());
  const auto out = outputs(runner);
  ASSERT_EQ(out.size(), inputs.size());
  EXPECT_EQ(output_timestamps(runner), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i]->Format(), mediapipe::ImageFormat::SBGRA);
    EXPECT_EQ(test::image_of(*out[i]).bytes, inputs[i].bytes) << "frame " << i;
  }
  ASSERT_EQ(frames_.size(), 5u);
  EXPECT_TRUE(frames_[0].rebuilt);
  EXPECT_FALSE(frames_[1].rebuilt);
  EXPECT_TRUE(frames_[3].rebuilt);
}

TEST_F(CompositorNodeTest, WidthNotAMultipleOfFourKeepsSixteenByteRows) {
  const Image odd = test::make_image(9, 5, [](int x, int y) { return Bgra{uint8_t(x * 20), uint8_t(y * 40), 7, 255}; });
  camera_.set(odd);
  mask_.set(test::solid(9, 5, {0, 0, 255, 255}));
  background_.set(test::solid(9, 5, {1, 2, 3, 255}));
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig defaults;
  feed(runner, 1, &defaults);
  feed(runner, 2);
  ASSERT_TRUE(runner.Run().ok());
  const auto out = outputs(runner);
  ASSERT_EQ(out.size(), 2u);
  for (const ImageFrame* frame : out) {
    EXPECT_EQ(frame->Width(), 9);
    EXPECT_EQ(frame->WidthStep(), 48);
    EXPECT_EQ(test::image_of(*frame).bytes, odd.bytes);
  }
}

TEST_F(CompositorNodeTest, ToBackbufferEmitsAZeroFilledFrame) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with([](EffectsConfig& e) { e.render.to_backbuffer = true; });
  feed(runner, 1, &config);
  ASSERT_TRUE(runner.Run().ok());
  const auto out = outputs(runner);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->Width(), kWidth);
  EXPECT_EQ(out[0]->Height(), kHeight);
  const Image img = test::image_of(*out[0]);
  EXPECT_EQ(img.bytes, std::vector<uint8_t>(img.bytes.size(), 0));
}

TEST_F(CompositorNodeTest, MissingInputsSkipTheFrameAndSettingsStillApply) {
  test::LogCapture logs;
  CalculatorRunner runner(test::node_config());
  // Settings at a timestamp without a camera texture: applied, nothing sent.
  const VelmoraConfig vbr = test::settings_with([](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::VBR; });
  runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(
      mediapipe::MakePacket<VelmoraConfig>(vbr).At(mediapipe::Timestamp(1)));
  feed(runner, 2, nullptr, {"MASK_TEXTURE"});           // no mask: skipped
  feed(runner, 3, nullptr, {"OVERLAY_ALPHA_TEXTURE"});  // no overlay alpha: skipped although no overlay is set
  feed(runner, 4, nullptr, {"REBUILD"});                // no rebuild packet: logged only
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_EQ(output_timestamps(runner), (std::vector<int64_t>{4}));
  EXPECT_EQ(logs.count("Compositor settings updated"), 1);
  EXPECT_GE(logs.count("empty rebuild packet"), 1);
  // The settings of timestamp 1 are the ones drawn: mask on everywhere shows
  // the camera in VBR.
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<effects::ReplacementMaterial>(frames_[0].composite), nullptr);
}

TEST_F(CompositorNodeTest, InputSizeChangeResizesAndRebuilds) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig defaults;
  feed(runner, 1, &defaults);
  const Image big = test::make_image(24, 12, [](int x, int y) { return Bgra{uint8_t(x * 9), uint8_t(y * 19), 99, 255}; });
  camera_.set(big);
  mask_.set(test::solid(24, 12, {0, 0, 255, 255}));
  background_.set(test::solid(24, 12, {1, 2, 3, 255}));
  feed(runner, 2);
  ASSERT_TRUE(runner.Run().ok());
  const auto out = outputs(runner);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Width(), kWidth);
  EXPECT_EQ(out[1]->Width(), 24);
  EXPECT_EQ(test::image_of(*out[1]).bytes, big.bytes);
  EXPECT_EQ(compositor_->width(), 24u);
  EXPECT_TRUE(frames_[1].rebuilt);
}

// Both effects streams' nodes share the compositor: the other node resizing
// it to its own frames must not change the size of this node's views.
TEST_F(CompositorNodeTest, ViewsKeepTheNodesFrameSizeWhenAnotherNodeResizedTheCompositor) {
  CalculatorRunner runner(test::node_config());
  VelmoraEffectsCompositorCalculator::set_frame_observer_for_testing(
      [this](const VelmoraEffectsCompositorCalculator::FrameState& state) {
        frames_.push_back(snapshot(state));
        if (state.timestamp == 1) compositor_->resize(24, 12);
      });
  const VelmoraConfig defaults;
  feed(runner, 1, &defaults);
  // A new camera texture of the same size: the chain is built again.
  camera_.recreate();
  feed(runner, 2);
  ASSERT_TRUE(runner.Run().ok());
  const auto out = outputs(runner);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_TRUE(frames_[1].rebuilt);
  EXPECT_EQ(compositor_->width(), 24u);
  for (const ImageFrame* frame : out) {
    EXPECT_EQ(frame->Width(), kWidth);
    EXPECT_EQ(frame->Height(), kHeight);
  }
  EXPECT_EQ(test::image_of(*out[1]).bytes, test::image_of(*out[0]).bytes);
}

// ---------------------------------------------------------------------------
// Modes as pixels: the mask holds the person in the left half.

class CompositorModeTest : public CompositorNodeTest {
 protected:
  void SetUp() override {
    CompositorNodeTest::SetUp();
    // Vertical one-pixel stripes: a blur turns them grey, pass-through not.
    camera_.set(test::make_image(kWidth, kHeight, [](int x, int) {
      return x % 2 ? Bgra{250, 250, 250, 255} : Bgra{5, 5, 5, 255};
    }));
    mask_.set(test::make_image(kWidth, kHeight, [](int x, int) {
      return x < kWidth / 2 ? Bgra{0, 0, 255, 255} : Bgra{0, 0, 0, 255};
    }));
  }
  Image run_one(const VelmoraConfig& config) {
    CalculatorRunner runner(test::node_config());
    feed(runner, 1, &config);
    EXPECT_TRUE(runner.Run().ok());
    const auto out = outputs(runner);
    if (out.size() != 1u) {
      ADD_FAILURE() << "no composite";
      return Image{};
    }
    return test::image_of(*out[0]);
  }
  Bgra camera_at(int x) const { return x % 2 ? Bgra{250, 250, 250, 255} : Bgra{5, 5, 5, 255}; }
};

TEST_F(CompositorModeTest, ReplacementShowsTheBackgroundOutsideTheMask) {
  const Image img = run_one(test::settings_with([](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::VBR; }));
  ASSERT_EQ(img.width, kWidth);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Bgra want = x < kWidth / 2 ? camera_at(x) : Bgra{200, 10, 20, 255};
      EXPECT_LE(max_difference(img.at(x, y), want), 1) << x << "," << y;
    }
  }
}

TEST_F(CompositorModeTest, ForegroundIsTransparentOutsideTheMask) {
  const Image img =
      run_one(test::settings_with([](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::FOREGROUND; }));
  ASSERT_EQ(img.width, kWidth);
  // Outside the person the material writes transparent black; the layout
  // scene's quad blends it over main_view's cleared frame, whose colour then
  // shows, the same everywhere.
  const Bgra outside = img.at(kWidth - 1, 3);
  EXPECT_GT(max_difference(outside, Bgra{200, 10, 20, 255}), 30);
  for (int x = 0; x < kWidth; ++x) {
    EXPECT_LE(max_difference(img.at(x, 3), x < kWidth / 2 ? camera_at(x) : outside), 1) << x;
  }
}

TEST_F(CompositorModeTest, BlurSoftensTheBackgroundOnly) {
  // Stripes in the person, one bright column in the background.
  camera_.set(test::make_image(kWidth, kHeight, [this](int x, int) {
    return x < kWidth / 2 ? camera_at(x) : x == 12 ? Bgra{250, 250, 250, 255} : Bgra{5, 5, 5, 255};
  }));
  const Image img = run_one(test::settings_with([](EffectsConfig& e) {
    e.preprocess.material = CompositeMaterial::BLUR;
    e.preprocess.blur_strength = 2;
  }));
  ASSERT_EQ(img.width, kWidth);
  // Well inside the person: sharp stripes.
  for (int x = 1; x < 4; ++x) EXPECT_LE(max_difference(img.at(x, 4), camera_at(x)), 2) << x;
  // The bright column spreads both ways.
  EXPECT_LT(img.at(12, 4)[0], 240);
  int left = 0, right = 0;
  for (int x = 9; x < 12; ++x) left = std::max(left, int(img.at(x, 4)[0]));
  for (int x = 13; x < 16; ++x) right = std::max(right, int(img.at(x, 4)[0]));
  EXPECT_GT(left, 15);
  EXPECT_GT(right, 15);
}

TEST_F(CompositorModeTest, PassThroughIsTheCameraImage) {
  const Image img = run_one(VelmoraConfig());
  ASSERT_EQ(img.width, kWidth);
  for (int x = 0; x < kWidth; ++x) EXPECT_EQ(img.at(x, 2), camera_at(x)) << x;
}

TEST_F(CompositorModeTest, OverlayAndVignette) {
  overlay_alpha_.set(test::make_image(kWidth, kHeight, [](int, int y) {
    return y < kHeight / 2 ? Bgra{0, 0, 255, 255} : Bgra{0, 0, 0, 255};
  }));
  const Image overlaid = run_one(test::settings_with([](EffectsConfig& e) { e.scene.overlay_groups.resize(1); }));
  ASSERT_EQ(overlaid.width, kWidth);
  EXPECT_LE(max_difference(overlaid.at(5, 1), Bgra{0, 255, 0, 255}), 1);  // overlay where its alpha is on
  EXPECT_EQ(overlaid.at(5, 6), camera_at(5));

  const Image vignetted = run_one(test::settings_with([](EffectsConfig& e) {
    e.postprocess.vignette = true;
    e.postprocess.vignette_inner_radius = 0.1f;
    e.postprocess.vignette_outer_radius = 0.3f;
  }));
  ASSERT_EQ(vignetted.width, kWidth);
  EXPECT_LT(vignetted.at(0, 0)[0], 3);  // the corner is dark
  EXPECT_LE(max_difference(vignetted.at(7, 4), camera_at(7)), 12);
}

TEST_F(CompositorModeTest, RainReplacesTheBackgroundWithTheBackdrop) {
  const Image img = run_one(test::settings_with([](EffectsConfig& e) {
    e.preprocess.material = CompositeMaterial::VBR;
    e.preprocess.rain_enabled = true;
  }));
  ASSERT_EQ(img.width, kWidth);
  for (int x = 0; x < kWidth / 2; ++x) EXPECT_LE(max_difference(img.at(x, 4), camera_at(x)), 1) << x;
  int differs_from_background = 0;
  for (int x = kWidth / 2; x < kWidth; ++x) {
    differs_from_background += max_difference(img.at(x, 4), Bgra{200, 10, 20, 255}) > 30 ? 1 : 0;
  }
  EXPECT_EQ(differs_from_background, kWidth / 2);
}

TEST_F(CompositorModeTest, LookupTableViewsGradeTheCamera) {
  // Plain identity keeps the picture; an inverted table for the person only
  // inverts the left half; for the background only, the right half.
  const Image identity = run_one(test::settings_with([](EffectsConfig& e) { e.preprocess.lut_path = "luts/identity.png"; }));
  const Image person = run_one(test::settings_with([](EffectsConfig& e) { e.preprocess.foreground_lut_path = "luts/inverted.png"; }));
  const Image outside = run_one(test::settings_with([](EffectsConfig& e) { e.preprocess.background_lut_path = "luts/inverted.png"; }));
  ASSERT_EQ(identity.width, kWidth);
  ASSERT_EQ(person.width, kWidth);
  ASSERT_EQ(outside.width, kWidth);
  for (int x = 0; x < kWidth; ++x) {
    const Bgra c = camera_at(x);
    const Bgra inverted = {uint8_t(255 - c[0]), uint8_t(255 - c[1]), uint8_t(255 - c[2]), 255};
    EXPECT_LE(max_difference(identity.at(x, 4), c), 6) << x;
    EXPECT_LE(max_difference(person.at(x, 4), x < kWidth / 2 ? inverted : c), 6) << x;
    EXPECT_LE(max_difference(outside.at(x, 4), x < kWidth / 2 ? c : inverted), 6) << x;
  }
}

TEST_F(CompositorModeTest, SkippedInferenceInBlurReusesThePreviousOutputWithoutDepth) {
  for (const bool depth : {false, true}) {
    frames_.clear();
    CalculatorRunner runner(test::node_config());
    const VelmoraConfig config = test::settings_with([depth](EffectsConfig& e) {
      e.preprocess.material = CompositeMaterial::BLUR;
      e.render.depth = depth;
    });
    camera_.set(test::solid(kWidth, kHeight, {40, 80, 120, 255}));
    feed(runner, 1, &config);
    camera_.set(test::solid(kWidth, kHeight, {220, 20, 60, 255}));
    skip_ = true;
    feed(runner, 2);
    skip_ = false;
    ASSERT_TRUE(runner.Run().ok());
    const auto out = outputs(runner);
    ASSERT_EQ(out.size(), 2u);
    const Image second = test::image_of(*out[1]);
    // The person is the current camera; the rest is the previous composite.
    EXPECT_LE(max_difference(second.at(2, 4), Bgra{220, 20, 60, 255}), 1) << depth;
    EXPECT_LE(max_difference(second.at(13, 4), Bgra{40, 80, 120, 255}), 1) << depth;
    // The view table is unchanged by the copy.
    ASSERT_EQ(frames_[1].views.size(), 1u);
    EXPECT_EQ(frames_[1].views[0].flags, depth ? 6u : 4u);
  }
}

TEST(CompositorNodeResources, TheBuildsResourcesFolderIsComplete) {
  const std::string root = VELMORA_TEST_RESOURCES;
  for (const char* file : {"textures/canonical_face_smooth_mask.png.dds", "textures/backgrounds/london_cloudy.png.dds",
                           "textures/luts/identity.png.dds", "textures/luts/inverted.png.dds",
                           "scenes/gltf/layout.gltf", "shaders/glsl/view_space/passthrough.fs.bin"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/" + file)) << file;
  }
  // No default background: the background is always an input.
  EXPECT_FALSE(std::filesystem::exists(root + "/textures/backgrounds/default.png.dds"));
}

// ---------------------------------------------------------------------------
// The view chain.

struct ChainCase {
  const char* name;
  void (*change)(EffectsConfig&);
  bool other_background_ratio;
  std::vector<std::pair<std::string, uint32_t>> views;
};

class CompositorChainTest : public CompositorNodeTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(CompositorChainTest, BuildsTheTablesChain) {
  const ChainCase& c = GetParam();
  if (c.other_background_ratio) background_.set(test::solid(8, 8, {1, 2, 3, 255}));
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with(c.change);
  feed(runner, 1, &config);
  ASSERT_TRUE(runner.Run().ok());
  ASSERT_EQ(frames_.size(), 1u);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& v : frames_[0].views) got.emplace_back(v.name, v.flags);
  EXPECT_EQ(got, c.views);
  EXPECT_EQ(outputs(runner).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompositorChainTest,
    ::testing::Values(
        ChainCase{"Defaults", [](EffectsConfig&) {}, false, {{"main_view", 6}}},
        ChainCase{"OtherBackgroundRatioAddsTheCrop",
                  [](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::VBR; }, true,
                  {{"view", 0}, {"main_view", 6}}},
        ChainCase{"ThreeLookupTablesFirst",
                  [](EffectsConfig& e) {
                    e.preprocess.lut_path = "luts/identity.png";
                    e.preprocess.foreground_lut_path = "luts/identity.png";
                    e.preprocess.background_lut_path = "luts/identity.png";
                  },
                  false, {{"view", 0}, {"view", 0}, {"view", 0}, {"main_view", 6}}},
        ChainCase{"RainOverTheReplacedBackground",
                  [](EffectsConfig& e) {
                    e.preprocess.material = CompositeMaterial::VBR;
                    e.preprocess.rain_enabled = true;
                  },
                  false, {{"rain_view", 0}, {"main_view", 6}}},
        // The background's views are drawn only where the composite shows it.
        ChainCase{"BlurDrawsNoBackgroundViews",
                  [](EffectsConfig& e) {
                    e.preprocess.material = CompositeMaterial::BLUR;
                    e.preprocess.rain_enabled = true;
                  },
                  true, {{"main_view", 6}}},
        ChainCase{"PassthroughDrawsNoBackgroundViews", [](EffectsConfig& e) { e.preprocess.rain_enabled = true; },
                  true, {{"main_view", 6}}},
        ChainCase{"SmoothingFacePrePass", [](EffectsConfig& e) { e.facemesh.material = 3; }, false,
                  {{"preprocess_view", 0}, {"main_view", 6}}},
        ChainCase{"UnknownFaceMaterialStillPrePasses", [](EffectsConfig& e) { e.facemesh.material = 9; }, false,
                  {{"preprocess_view", 0}, {"main_view", 6}}},
        ChainCase{"OverlayThenVignette",
                  [](EffectsConfig& e) {
                    e.scene.overlay_groups.resize(1);
                    e.postprocess.vignette = true;
                  },
                  false, {{"main_view", 6}, {"overlay_view", 4}, {"postprocess_view", 4}}},
        ChainCase{"MultisampledWithoutDepth",
                  [](EffectsConfig& e) {
                    e.render.depth = false;
                    e.render.MSAA = true;
                  },
                  false, {{"main_view", 5}}},
        ChainCase{"NeitherDepthNorMultisampling", [](EffectsConfig& e) { e.render.depth = false; }, false,
                  {{"main_view", 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompositorNodeTest, MaterialsOfTheModes) {
  struct Case {
    CompositeMaterial mode;
    bool composite_is_passthrough, composite_is_replacement, composite_is_masked_blur, composite_is_foreground;
    bool brb_is_blur;
  };
  const Case cases[] = {{CompositeMaterial::VBR, false, true, false, false, false},
                        {CompositeMaterial::BLUR, false, false, true, false, true},
                        {CompositeMaterial::FOREGROUND, false, false, false, true, true},
                        {CompositeMaterial::PASSTHROUGH, true, false, false, false, true}};
  for (const Case& c : cases) {
    frames_.clear();
    CalculatorRunner runner(test::node_config());
    const VelmoraConfig config = test::settings_with([&c](EffectsConfig& e) { e.preprocess.material = c.mode; });
    feed(runner, 1, &config);
    ASSERT_TRUE(runner.Run().ok());
    ASSERT_EQ(frames_.size(), 1u);
    const auto& f = frames_[0];
    const int mode = int(c.mode);
    EXPECT_EQ(std::dynamic_pointer_cast<effects::PassthroughMaterial>(f.composite) != nullptr,
              c.composite_is_passthrough) << mode;
    EXPECT_EQ(std::dynamic_pointer_cast<effects::ReplacementMaterial>(f.composite) != nullptr,
              c.composite_is_replacement) << mode;
    EXPECT_EQ(std::dynamic_pointer_cast<effects::MaskedBlurMaterial>(f.composite) != nullptr,
              c.composite_is_masked_blur) << mode;
    EXPECT_EQ(std::dynamic_pointer_cast<effects::ForegroundMaterial>(f.composite) != nullptr,
              c.composite_is_foreground) << mode;
    EXPECT_EQ(std::dynamic_pointer_cast<effects::BlurMaterial>(f.brb) != nullptr &&
                  std::dynamic_pointer_cast<effects::MaskedBlurMaterial>(f.brb) == nullptr,
              c.brb_is_blur) << mode;
    if (c.mode == CompositeMaterial::VBR) {
      EXPECT_NE(std::dynamic_pointer_cast<effects::PassthroughMaterial>(f.brb), nullptr);
    }
    EXPECT_NE(std::dynamic_pointer_cast<effects::ReplacementMaterial>(f.reuse), nullptr);
    EXPECT_EQ(f.quad, f.composite);
    EXPECT_EQ(f.face, nullptr);
  }
}

// main_view's output texture is refreshed only where something samples it:
// a view after it, or the blur's reuse material on skipped inference. Read
// back as the last view, it is not (the pixel tests above read it so).
TEST_F(CompositorNodeTest, MainViewOutputIsRefreshedOnlyWhereSampled) {
  struct Case {
    const char* name;
    void (*set)(EffectsConfig&);
    bool sampled;
  };
  const Case cases[] = {
      {"replacement", [](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::VBR; }, false},
      {"pass-through", [](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::PASSTHROUGH; }, false},
      {"blur", [](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::BLUR; }, true},
      {"overlay", [](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::VBR; e.scene.overlay_groups.resize(1); }, true},
      {"vignette", [](EffectsConfig& e) { e.preprocess.material = CompositeMaterial::VBR; e.postprocess.vignette = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames_.clear();
    CalculatorRunner runner(test::node_config());
    const VelmoraConfig config = test::settings_with(c.set);
    feed(runner, 1, &config);
    ASSERT_TRUE(runner.Run().ok());
    ASSERT_EQ(frames_.size(), 1u);
    const auto& views = frames_[0].views;
    const auto main_view = std::find_if(views.begin(), views.end(), [](const auto& v) { return v.name == "main_view"; });
    ASSERT_NE(main_view, views.end());
    ASSERT_TRUE(bgfx::isValid(main_view->view->output_texture()));
    EXPECT_EQ(main_view->view->output_sampled(), c.sampled);
  }
}

// The composite reads a picture of its own size without the filter (the same
// texels at a fraction of the cost); smaller or larger pictures, and the
// reduced blur result, keep it.
TEST_F(CompositorNodeTest, CompositeReadsPicturesOfItsOwnSizeUnfiltered) {
  constexpr uint32_t kPlain = 330;  // U/V clamp, point min/mag
  constexpr uint32_t kOwn = UINT32_MAX;
  struct Case {
    const char* name;
    CompositeMaterial mode;
    int mask_width, background_width;  // heights keep the camera's ratio, except -1: 16x16
    std::vector<uint32_t> flags;       // of the composite's inputs, in order
  };
  const Case cases[] = {
      {"ReplacementAllOfOneSize", CompositeMaterial::VBR, kWidth, kWidth, {kPlain, kPlain, kPlain}},
      {"ReplacementSmallerMaskLargerBackground", CompositeMaterial::VBR, kWidth / 2, kWidth * 2, {kPlain, kOwn, kOwn}},
      {"ReplacementCroppedBackgroundView", CompositeMaterial::VBR, kWidth, -1, {kPlain, kPlain, kPlain}},
      {"BlurAllOfOneSize", CompositeMaterial::BLUR, kWidth, kWidth, {kPlain, kPlain, kOwn}},
      {"BlurSmallerMask", CompositeMaterial::BLUR, kWidth / 2, kWidth, {kPlain, kOwn, kOwn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames_.clear();
    mask_.set(test::solid(c.mask_width, c.mask_width * kHeight / kWidth, {0, 0, 255, 255}));
    if (c.background_width < 0) {
      background_.set(test::solid(16, 16, {200, 10, 20, 255}));
    } else {
      background_.set(test::solid(c.background_width, c.background_width * kHeight / kWidth, {200, 10, 20, 255}));
    }
    CalculatorRunner runner(test::node_config());
    const VelmoraConfig config = test::settings_with([&c](EffectsConfig& e) { e.preprocess.material = c.mode; });
    feed(runner, 1, &config);
    ASSERT_TRUE(runner.Run().ok());
    ASSERT_EQ(frames_.size(), 1u);
    ASSERT_NE(frames_[0].composite, nullptr);
    std::vector<uint32_t> got;
    for (const auto& input : frames_[0].composite->inputs) got.push_back(input.sampler_flags);
    EXPECT_EQ(got, c.flags);
    if (auto blur = std::dynamic_pointer_cast<effects::MaskedBlurMaterial>(frames_[0].composite)) {
      // The downsample pass reads between texels: filtered.
      auto quad =
          std::dynamic_pointer_cast<effects::PrimitiveObject>(blur->downsample_view->scene()->find("preprocess"));
      ASSERT_NE(quad, nullptr);
      for (const auto& input : quad->primitives.at(0)->material->inputs) EXPECT_EQ(input.sampler_flags, kOwn);
    }
    EXPECT_EQ(outputs(runner).size(), 1u);
  }
}

TEST_F(CompositorNodeTest, UnknownModeDrawsAPassThroughInsteadOfNothing) {
  test::LogCapture logs;
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with([](EffectsConfig& e) {
    e.preprocess.material = static_cast<CompositeMaterial>(9);
    e.facemesh.material = 1;  // the pre-pass draws the compositing material too
  });
  feed(runner, 1, &config);
  ASSERT_TRUE(runner.Run().ok());
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].composite, nullptr);
  EXPECT_EQ(frames_[0].brb, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<effects::PassthroughMaterial>(frames_[0].quad), nullptr);
  EXPECT_EQ(logs.count("Compositor view material"), 0);
  const auto out = outputs(runner);
  ASSERT_EQ(out.size(), 1u);
  // Pass-through of the camera, drawn twice (pre-pass, main view).
  Image camera = test::make_image(kWidth, kHeight, [](int x, int y) {
    return Bgra{uint8_t(16 * x), uint8_t(30 * y), uint8_t(255 - 8 * x), 255};
  });
  EXPECT_EQ(test::image_of(*out[0]).bytes, camera.bytes);
}

TEST_F(CompositorNodeTest, RebuildTriggers) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig defaults;
  feed(runner, 1, &defaults);                         // first build
  feed(runner, 2, &defaults);                         // equal settings: no rebuild
  const VelmoraConfig rain = test::settings_with([](EffectsConfig& e) { e.preprocess.rain_intensity = 0.7f; });
  feed(runner, 3, &rain);                             // one setting changed: rebuild
  feed(runner, 4);                                    // nothing changed
  background_.recreate();
  feed(runner, 5);                                    // a re-created texture: rebuild
  rebuild_ = true;
  feed(runner, 6);                                    // rebuild packet
  feed(runner, 7);                                    // and again
  ASSERT_TRUE(runner.Run().ok());
  ASSERT_EQ(frames_.size(), 7u);
  std::vector<bool> rebuilt;
  for (const auto& f : frames_) rebuilt.push_back(f.rebuilt);
  EXPECT_EQ(rebuilt, (std::vector<bool>{true, false, true, false, true, true, true}));
  EXPECT_EQ(outputs(runner).size(), 7u);
}

// A user changes the effect during a call: from every material to every
// other, a blur strength change, and effects off then on again. The person
// moves and the camera changes at every frame, so every composite must keep
// the person where this frame's mask puts it, with this frame's pixels; a
// replacement shows the client's picture around the person.
TEST_F(CompositorNodeTest, EveryCompositeAfterAnEffectChangeKeepsThePerson) {
  struct Material {
    const char* name;
    CompositeMaterial mode;
    int32_t blur_strength;
  };
  const Material materials[] = {{"blur", CompositeMaterial::BLUR, 2},
                                {"stronger blur", CompositeMaterial::BLUR, 4},
                                {"replacement", CompositeMaterial::VBR, 2},
                                {"foreground", CompositeMaterial::FOREGROUND, 2},
                                {"pass-through", CompositeMaterial::PASSTHROUGH, 2}};
  constexpr size_t kMaterials = std::size(materials);
  struct Step {
    size_t from, to;
    bool effects_off_between;
  };
  std::vector<Step> steps;
  for (size_t a = 0; a < kMaterials; ++a) {
    for (size_t b = 0; b < kMaterials; ++b) {
      if (a != b) steps.push_back({a, b, false});
      steps.push_back({a, b, true});
    }
  }
  constexpr int kPersonWidth = 6;
  constexpr int kFramesPerEffect = 2;
  const Bgra picture_colour{200, 10, 20, 255};
  auto in_person = [](int x, int64_t ts) {
    const int left = int(ts % 3) * 3;
    return x >= left && x < left + kPersonWidth;
  };
  auto camera_at = [](int x, int64_t ts) {
    return Bgra{uint8_t(x % 2 ? 250 : 5), uint8_t(20 + 9 * (ts % 20)), uint8_t(60 + 7 * (ts % 20)), 255};
  };
  // Until the client's picture comes, the graph hands over an empty 16 x 16
  // image; the picture comes with the first replacement settings.
  background_.set(test::solid(16, 16, {0, 0, 0, 0}));
  bool picture_sent = false;

  struct Fed {
    int64_t ts;
    size_t step;
    size_t material;
    bool settled;  // not the effect's first frame
  };
  std::vector<Fed> fed;
  // Snapshots would keep every chain's views and programs alive, and the
  // renderer's handles would run out long before the last effect.
  VelmoraEffectsCompositorCalculator::set_frame_observer_for_testing(nullptr);
  CalculatorRunner runner(test::node_config());
  int64_t ts = 0;
  auto feed_effect = [&](size_t step, size_t m) {
    const VelmoraConfig config = test::settings_with([&](EffectsConfig& e) {
      e.preprocess.material = materials[m].mode;
      e.preprocess.blur_strength = materials[m].blur_strength;
    });
    if (materials[m].mode == CompositeMaterial::VBR && !picture_sent) {
      background_.set(test::solid(40, 20, picture_colour));  // another aspect: the crop view draws it
      picture_sent = true;
    }
    for (int i = 0; i < kFramesPerEffect; ++i) {
      ++ts;
      camera_.set(test::make_image(kWidth, kHeight, [&](int x, int) { return camera_at(x, ts); }));
      mask_.set(test::make_image(kWidth, kHeight, [&](int x, int) {
        return in_person(x, ts) ? Bgra{0, 0, 255, 255} : Bgra{0, 0, 0, 255};
      }));
      feed(runner, ts, i == 0 ? &config : nullptr);
      fed.push_back({ts, step, m, i > 0});
    }
  };
  for (size_t s = 0; s < steps.size(); ++s) {
    feed_effect(s, steps[s].from);
    // Effects off: the stream's gates let nothing through to the node.
    if (steps[s].effects_off_between) ts += 3;
    feed_effect(s, steps[s].to);
  }
  ASSERT_TRUE(runner.Run().ok());

  std::map<int64_t, const ImageFrame*> composites;
  for (const auto& p : runner.Outputs().Tag("OUTPUT_IMAGE").packets) {
    composites[p.Timestamp().Value()] = &p.Get<ImageFrame>();
  }
  for (const Fed& f : fed) {
    const Step& step = steps[f.step];
    SCOPED_TRACE(std::string(materials[step.from].name) + " then " + materials[step.to].name +
                 (step.effects_off_between ? " with effects off between" : "") + ", frame " +
                 std::to_string(f.ts) + " in " + materials[f.material].name);
    const auto found = composites.find(f.ts);
    // None at the change itself is fine: the client keeps its last good one.
    // Composites keep coming, though.
    if (found == composites.end()) {
      EXPECT_FALSE(f.settled) << "no composite";
      continue;
    }
    const Image img = test::image_of(*found->second);
    ASSERT_EQ(img.width, kWidth);
    int person_lost = 0, background_wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (in_person(x, f.ts)) {
          person_lost += max_difference(img.at(x, y), camera_at(x, f.ts)) > 2 ? 1 : 0;
        } else if (materials[f.material].mode == CompositeMaterial::VBR) {
          background_wrong += max_difference(img.at(x, y), picture_colour) > 2 ? 1 : 0;
        } else if (materials[f.material].mode == CompositeMaterial::PASSTHROUGH) {
          background_wrong += max_difference(img.at(x, y), camera_at(x, f.ts)) > 2 ? 1 : 0;
        }
      }
    }
    EXPECT_EQ(person_lost, 0);
    EXPECT_EQ(background_wrong, 0);
  }
}

// ---------------------------------------------------------------------------
// Faces and the quad's material per frame.

TEST_F(CompositorNodeTest, FacesArePlacedInOrderAndHiddenOtherwise) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with([](EffectsConfig& e) { e.facemesh.material = 1; });
  feed(runner, 1, &config);  // no faces
  faces_ = {face(translation(1, 2, -30)), face(translation(-3, 0, -40))};
  feed(runner, 2);  // two faces
  faces_.assign(6, face(translation(0, 0, -30)));
  feed(runner, 3);  // six: skipped
  FaceGeometry row_major = face(Eigen::Matrix4f::Identity());
  Eigen::Matrix4f pose = translation(5, 6, -7);
  row_major.mutable_pose_transform_matrix()->clear_packed_data();
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) row_major.mutable_pose_transform_matrix()->add_packed_data(pose(r, c));
  }
  row_major.mutable_pose_transform_matrix()->set_layout(mediapipe::MatrixData::ROW_MAJOR);
  faces_ = {row_major};
  feed(runner, 4);
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_EQ(output_timestamps(runner), (std::vector<int64_t>{1, 2, 4}));
  ASSERT_EQ(frames_.size(), 3u);
  EXPECT_EQ(frames_[0].placeholders_visible, std::vector<bool>(5, false));
  EXPECT_EQ(frames_[1].placeholders_visible, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_TRUE(frames_[1].poses[0].isApprox(translation(1, 2, -30)));
  EXPECT_TRUE(frames_[1].poses[1].isApprox(translation(-3, 0, -40)));
  EXPECT_TRUE(frames_[1].meshes_visible[0]);
  EXPECT_TRUE(frames_[2].poses[0].isApprox(pose));
}

TEST_F(CompositorNodeTest, FaceMaterialZeroShowsThePlaceholderButNotTheMesh) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config;  // facemesh.material 0
  faces_ = {face(translation(0, 0, -30))};
  feed(runner, 1, &config);
  ASSERT_TRUE(runner.Run().ok());
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(frames_[0].placeholders_visible[0]);
  EXPECT_FALSE(frames_[0].meshes_visible[0]);
  EXPECT_EQ(outputs(runner).size(), 1u);
}

TEST_F(CompositorNodeTest, BeRightBackAndSkippedInferenceChooseTheQuadsMaterial) {
  struct Case {
    CompositeMaterial mode;
    bool brb, skip, missing_brb_and_faces;
    const char* want;  // "brb", "reuse", "composite"
  };
  const Case cases[] = {{CompositeMaterial::BLUR, true, false, false, "brb"},
                        {CompositeMaterial::VBR, true, true, false, "brb"},
                        {CompositeMaterial::BLUR, false, true, false, "reuse"},
                        {CompositeMaterial::VBR, false, true, false, "composite"},
                        {CompositeMaterial::FOREGROUND, false, true, false, "composite"},
                        {CompositeMaterial::PASSTHROUGH, false, true, false, "composite"},
                        {CompositeMaterial::BLUR, true, false, true, "composite"}};
  for (const Case& c : cases) {
    frames_.clear();
    CalculatorRunner runner(test::node_config());
    const VelmoraConfig config = test::settings_with([&c](EffectsConfig& e) {
      e.preprocess.material = c.mode;
      e.facemesh.material = 1;
    });
    brb_ = c.brb;
    skip_ = c.skip;
    faces_ = {face(translation(0, 0, -30))};
    if (c.missing_brb_and_faces) {
      feed(runner, 1, &config, {"BRB_TOGGLE", "MULTI_FACE_GEOMETRY"});
    } else {
      feed(runner, 1, &config);
    }
    ASSERT_TRUE(runner.Run().ok());
    ASSERT_EQ(frames_.size(), 1u) << c.want;
    const auto& f = frames_[0];
    const std::string want = c.want;
    EXPECT_EQ(f.quad, want == "brb" ? f.brb : want == "reuse" ? f.reuse : f.composite) << int(c.mode) << want;
    // Be-right-back hides the faces; without a face packet there is none.
    EXPECT_EQ(f.placeholders_visible[0], !c.brb && !c.missing_brb_and_faces) << int(c.mode) << want;
    EXPECT_EQ(outputs(runner).size(), 1u);
  }
}

TEST_F(CompositorNodeTest, MalformedFacesAreNotDrawnAndTheFrameIsKept) {
  test::LogCapture logs;
  FaceGeometry past_count = face(translation(0, 0, -30));
  past_count.mutable_mesh()->add_index_buffer(4);  // four vertices: 4 is past the end
  FaceGeometry three_by_three = face(translation(0, 0, -30));
  three_by_three.mutable_pose_transform_matrix()->set_rows(3);
  three_by_three.mutable_pose_transform_matrix()->set_cols(3);
  const std::vector<std::pair<const char*, FaceGeometry>> cases = {
      {"more vertices than the buffer", face(translation(0, 0, -30), 469)},
      {"more indices than the buffer", face(translation(0, 0, -30), 468 * 3)},
      {"four floats per vertex", face(translation(0, 0, -30), 5, 4)},
      {"index past the vertex count", past_count},
      {"pose 3 x 3", three_by_three}};
  for (const auto& [what, bad] : cases) {
    frames_.clear();
    CalculatorRunner runner(test::node_config());
    const VelmoraConfig config = test::settings_with([](EffectsConfig& e) { e.facemesh.material = 1; });
    faces_ = {bad, face(translation(1, 1, -30))};
    feed(runner, 1, &config);
    feed(runner, 2);
    ASSERT_TRUE(runner.Run().ok()) << what;
    EXPECT_EQ(outputs(runner).size(), 2u) << what;
    ASSERT_EQ(frames_.size(), 2u) << what;
    EXPECT_EQ(frames_[0].placeholders_visible, (std::vector<bool>{false, true, false, false, false})) << what;
  }
  EXPECT_EQ(logs.count("face not drawn"), 5);  // once per node, not once per frame
}

TEST_F(CompositorNodeTest, AFaceIsDrawnWhereThePipelinesCameraPutsIt) {
  // 64 x 32 frames; the person mask is empty, so VBR shows the background
  // everywhere except where the textured face mesh covers it (its texture,
  // a lookup strip, is green above 100 along the middle row).
  constexpr int kW = 64, kH = 32;
  camera_.set(test::solid(kW, kH, {10, 200, 10, 255}));
  mask_.set(test::solid(kW, kH, {0, 0, 0, 255}));
  background_.set(test::solid(kW, kH, {200, 10, 20, 255}));
  FaceGeometry square;
  for (const auto& [x, y] : {std::pair{-10.0f, 10.0f}, {10.0f, 10.0f}, {-10.0f, -10.0f}, {10.0f, -10.0f}}) {
    for (float v : {x, y, 0.0f, 0.0f, 0.0f}) square.mutable_mesh()->add_vertex_buffer(v);
  }
  for (uint32_t i : {0u, 1u, 2u, 1u, 3u, 2u}) square.mutable_mesh()->add_index_buffer(i);
  auto* m = square.mutable_pose_transform_matrix();
  m->set_rows(4);
  m->set_cols(4);
  const Eigen::Matrix4f pose = translation(10, 0, -60);
  for (int i = 0; i < 16; ++i) m->add_packed_data(pose.data()[i]);
  faces_ = {square};
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with([](EffectsConfig& e) {
    e.preprocess.material = CompositeMaterial::VBR;
    e.facemesh.material = 2;
    e.facemesh.texture_path = "luts/identity.png";
  });
  feed(runner, 1, &config);
  ASSERT_TRUE(runner.Run().ok());
  const auto out = outputs(runner);
  ASSERT_EQ(out.size(), 1u);
  const Image img = test::image_of(*out[0]);
  // Vertical field of view 63 degrees, aspect 16:9: the centre at 10 / 60
  // across lands at x = 32 + 32 * (1 / 6) / (tan(31.5 deg) * 16 / 9) = 36.9;
  // the square spans about 32.0 to 41.8 across and 11.6 to 20.4 down.
  const Bgra background = {200, 10, 20, 255};
  std::string rows;
  for (int y = 0; y < kH; y += 2) {
    for (int x = 0; x < kW; ++x) rows += img.at(x, y)[1] > 100 ? 'F' : img.at(x, y)[0] > 100 ? '.' : '?';
    rows += "\n";
  }
  EXPECT_GT(img.at(37, 16)[1], 100) << rows;
  EXPECT_GT(img.at(34, 13)[1], 100);
  EXPECT_GT(img.at(40, 19)[1], 100);
  for (const auto& [x, y] : {std::pair{29, 16}, {45, 16}, {37, 8}, {37, 24}, {16, 16}}) {
    EXPECT_LE(max_difference(img.at(x, y), background), 1) << x << "," << y;
  }
}

TEST_F(CompositorNodeTest, TemplateThatDoesNotLoadDropsOnlyFramesWithFaces) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with([](EffectsConfig& e) {
    e.facemesh.material = 1;
    e.scene.gltf_templates = {"scenes/gltf/no_such_template.gltf"};
  });
  feed(runner, 1, &config);  // no face: drawn
  faces_ = {face(translation(0, 0, -30))};
  feed(runner, 2);  // a face: no placeholders, skipped
  faces_.clear();
  feed(runner, 3);
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_EQ(output_timestamps(runner), (std::vector<int64_t>{1, 3}));
}

TEST_F(CompositorNodeTest, GltfBackgroundSceneHasItsViewAndClock) {
  test::LogCapture logs;
  CalculatorRunner runner(test::node_config());
  const std::string layout = std::string(VELMORA_TEST_RESOURCES) + "/scenes/gltf/layout.gltf";
  const VelmoraConfig scene = test::settings_with([&layout](EffectsConfig& e) {
    e.preprocess.material = CompositeMaterial::VBR;
    e.preprocess.scene_path = layout;
  });
  feed(runner, 1, &scene);
  feed(runner, 2);
  const VelmoraConfig missing = test::settings_with([](EffectsConfig& e) {
    e.preprocess.material = CompositeMaterial::VBR;
    e.preprocess.scene_path = "/no/such/file.gltf";
  });
  feed(runner, 3, &missing);
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_EQ(outputs(runner).size(), 3u);
  ASSERT_EQ(frames_.size(), 3u);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& v : frames_[0].views) got.emplace_back(v.name, v.flags);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"bg_view", 1}, {"main_view", 6}}));
  EXPECT_TRUE(frames_[0].has_behavior);
  EXPECT_TRUE(frames_[1].has_behavior);
  EXPECT_TRUE(frames_[2].has_behavior);  // over whatever the failed scene holds
  EXPECT_EQ(logs.count("GLTF error: "), 1);
  EXPECT_EQ(logs.count("GLTF scene path: /no/such/file.gltf"), 1);
}

// ---------------------------------------------------------------------------
// Failures.

TEST(CompositorNodeFailed, BuildsNothingLogsOnceAndEmitsNothing) {
  test::LogCapture logs;
  auto compositor = std::make_shared<effects::Compositor>(
      64, 64, bgfx::TextureFormat::BGRA8, bgfx::RendererType::Direct3D11, 0u, std::make_shared<effects::NWHWrapper>(),
      nullptr, std::make_shared<effects::DeviceWrapper>());
  effects::compositor_singleton = compositor;
  compositor->start(true);
  ASSERT_EQ(compositor->state(), effects::Compositor::State::kFailed);
  {
    CalculatorRunner runner(test::node_config());
    auto& in = *runner.MutableInputs();
    // Inputs without textures: a failed compositor has no renderer to make
    // them with, and the node must not reach for them.
    for (int ts = 1; ts <= 3; ++ts) {
      const mediapipe::Timestamp t(ts);
      for (const char* tag : {"IMAGE_TEXTURE", "MASK_TEXTURE", "BACKGROUND_TEXTURE", "OVERLAY_COLOR_TEXTURE",
                              "OVERLAY_ALPHA_TEXTURE"}) {
        in.Tag(tag).packets.push_back(
            mediapipe::Adopt(new std::unique_ptr<FrameTexturePair>(nullptr)).At(t));
      }
      in.Tag("VELMORA_CONFIG").packets.push_back(mediapipe::MakePacket<VelmoraConfig>().At(t));
    }
    ASSERT_TRUE(runner.Run().ok());
    EXPECT_TRUE(runner.Outputs().Tag("OUTPUT_IMAGE").packets.empty());
  }
  EXPECT_EQ(logs.count("Compositor failed"), 1);
  compositor->shutdown();
  effects::compositor_singleton.reset();
}

struct HostileCase {
  const char* name;
  void (*change)(EffectsConfig&);
};

class CompositorHostileTest : public CompositorNodeTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(CompositorHostileTest, EmitsOrSkipsNeverFails) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with(GetParam().change);
  faces_ = {face(translation(0, 0, -30))};
  feed(runner, 1, &config);
  feed(runner, 2);
  feed(runner, 3, nullptr, {"BRB_TOGGLE", "MULTI_FACE_GEOMETRY"});
  ASSERT_TRUE(runner.Run().ok());
  for (const ImageFrame* frame : outputs(runner)) {
    EXPECT_EQ(frame->Width(), kWidth);
    EXPECT_EQ(frame->Height(), kHeight);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CompositorHostileTest,
    ::testing::Values(
        HostileCase{"UnknownMode", [](EffectsConfig& e) { e.preprocess.material = static_cast<CompositeMaterial>(-4); }},
        HostileCase{"BlurStrengthTooHigh",
                    [](EffectsConfig& e) {
                      e.preprocess.material = CompositeMaterial::BLUR;
                      e.preprocess.blur_strength = 99;
                    }},
        HostileCase{"BlurStrengthNegative", [](EffectsConfig& e) { e.preprocess.blur_strength = -1; }},
        HostileCase{"BrightnessOutOfRange",
                    [](EffectsConfig& e) {
                      e.preprocess.material = CompositeMaterial::BLUR;
                      e.preprocess.blur_brightness = 7.0f;
                    }},
        HostileCase{"BrightnessNaN", [](EffectsConfig& e) { e.preprocess.blur_brightness = std::nanf(""); }},
        HostileCase{"LutClimbsOut", [](EffectsConfig& e) { e.preprocess.lut_path = "../../../etc/passwd"; }},
        HostileCase{"LutAbsolute", [](EffectsConfig& e) { e.preprocess.foreground_lut_path = "/etc/passwd"; }},
        HostileCase{"LutMissing", [](EffectsConfig& e) { e.preprocess.background_lut_path = "no/such/lut.png"; }},
        HostileCase{"FaceTextureClimbsOut",
                    [](EffectsConfig& e) {
                      e.facemesh.material = 2;
                      e.facemesh.texture_path = "..\\..\\secret";
                    }},
        HostileCase{"FaceTextureEmpty", [](EffectsConfig& e) { e.facemesh.material = 2; }},
        HostileCase{"UnknownFaceMaterial", [](EffectsConfig& e) { e.facemesh.material = 77; }},
        HostileCase{"SmoothingOutOfRange",
                    [](EffectsConfig& e) {
                      e.facemesh.material = 3;
                      e.facemesh.smoothing_strength = 1000;
                    }},
        HostileCase{"SceneMissing",
                    [](EffectsConfig& e) {
                      e.preprocess.material = CompositeMaterial::VBR;
                      e.preprocess.scene_path = "/no/such/scene.gltf";
                    }},
        HostileCase{"TemplateMissing", [](EffectsConfig& e) { e.scene.gltf_templates = {"../x.gltf", ""}; }},
        HostileCase{"VignetteInverted",
                    [](EffectsConfig& e) {
                      e.postprocess.vignette = true;
                      e.postprocess.vignette_inner_radius = 5.0f;
                      e.postprocess.vignette_outer_radius = -1.0f;
                    }},
        HostileCase{"RainIntensityHuge",
                    [](EffectsConfig& e) {
                      e.preprocess.material = CompositeMaterial::VBR;
                      e.preprocess.rain_enabled = true;
                      e.preprocess.rain_intensity = 1e30f;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompositorNodeTest, NamesThatClimbOutOfTheTexturesFolderAreRefused) {
  test::LogCapture logs;
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig config = test::settings_with([](EffectsConfig& e) {
    e.preprocess.lut_path = "luts/../../scenes/gltf/layout";
    e.facemesh.material = 2;
    e.facemesh.texture_path = "..\\textures\\luts\\identity.png";
  });
  feed(runner, 1, &config);
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_EQ(outputs(runner).size(), 1u);
  EXPECT_EQ(logs.count("lookup table name refused"), 1);
  EXPECT_EQ(logs.count("face texture name refused"), 1);
}

TEST_F(CompositorNodeTest, RebuildThatFailsKeepsThePreviousChainAndRetries) {
  CalculatorRunner runner(test::node_config());
  const VelmoraConfig good;
  const VelmoraConfig bad = test::settings_with([](EffectsConfig& e) { e.preprocess.blur_strength = 99; });
  feed(runner, 1, &good);
  feed(runner, 2, &bad);   // the blur of the brb material throws: skipped
  feed(runner, 3);         // still pending, still failing: skipped
  feed(runner, 4, &bad);   // the same settings again: still pending, skipped
  feed(runner, 5, &good);  // working settings again: rebuilt and drawn
  ASSERT_TRUE(runner.Run().ok());
  EXPECT_EQ(output_timestamps(runner), (std::vector<int64_t>{1, 5}));
}

}  // namespace
}  // namespace velmora
