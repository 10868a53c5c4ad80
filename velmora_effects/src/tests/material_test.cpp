// Materials on the recording backend: what each draw binds and uploads, and
// what each material destroys.
#include "velmora_effects/src/materials/material.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "deps/bgfx/shader_container.h"
#include "velmora_effects/src/materials/center_crop_material.h"
#include "velmora_effects/src/materials/unlit_material.h"
#include "velmora_effects/src/materials/view_space_materials.h"
#include "velmora_effects/src/materials/vignette_material.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/texture.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;
using bgfx::testing::Event;
using bgfx::testing::EventKind;
using test::events_of;

// Stands for an absent input wherever a material takes a raw texture handle.
constexpr bgfx::TextureHandle kInvalid = BGFX_INVALID_HANDLE;

// Stub files are written for these names only. A material that loads a shader not listed here
// finds no file, so a new shader has to be added before its material can be tested.
const char* const kShaders[] = {
    "view_space/view_space.vs",      "view_space/passthrough.fs",     "view_space/scale.fs",
    "view_space/lut/lut.fs",         "view_space/lut/masked_lut.fs",  "view_space/lut/unmasked_lut.fs",
    "view_space/replacement.fs",     "view_space/foreground.fs",      "view_space/vignette.fs",
    "pos_normal_uv/pos_normal_uv.vs", "pos_normal_uv/unlit.fs",       "pos_normal_uv/blinn_phong.fs",
};

// The recorder compiles nothing: each program is a container with a stub.
class MaterialTest : public test::NoopTest {
 protected:
  // Writes a stub for each shader into the dx9 folder, the one used by the no-op renderer, and
  // then points the lookup at the temporary folder. This has to happen before a test constructs a
  // material, since materials load their program on construction.
  void SetUp() override {
    NoopTest::SetUp();
    for (const char* name : kShaders) {
      bgfx::ShaderContainer shader;
      const std::string n = name;
      // The stage comes from the name's suffix: ".vs" gives a vertex shader, anything else a
      // fragment shader.
      shader.stage = n.ends_with(".vs") ? bgfx::ShaderContainer::Stage::Vertex : bgfx::ShaderContainer::Stage::Fragment;
      shader.source = "void main() {}";
      const auto bytes = bgfx::encode_shader(shader);
      const fs::path path = tmp_.path() / "shaders/dx9" / (n + ".bin");
      fs::create_directories(path.parent_path());
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before anything loads it.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    set_resources_dir(tmp_.path().string());
  }

  // Textures made here belong to the fixture, which destroys them in TearDown. One that a material
  // is to own must be created directly instead, or it would be destroyed twice.
  bgfx::TextureHandle texture() {
    const bgfx::TextureHandle t = bgfx::createTexture2D(4, 4, false, 1, bgfx::TextureFormat::BGRA8, 330);
    owned_.push_back(t);
    return t;
  }
  // The textures are destroyed while the renderer set up by the base class is still there; the
  // base tear-down therefore comes last.
  void TearDown() override {
    for (bgfx::TextureHandle t : owned_) bgfx::destroy(t);
    NoopTest::TearDown();
  }

  // The draws of one render of a full-screen pass with `material`.
  std::vector<Event> draw(const std::shared_ptr<Material>& material) {
    auto view = std::make_shared<View>(std::make_shared<ViewportQuadScene>(material), "pass", 0, 1, 330, 8, 8);
    // Clearing after the view is built leaves only this render's events in the recording.
    bgfx::testing::clear_recorded_events();
    view->render_sync(true);
    // The draws are copied out before the view is released and another frame runs, so neither can
    // affect what is returned.
    const auto draws = events_of(EventKind::Draw);
    view.reset();
    frame();  // the view's own objects go before the caller looks at destroys
    return draws;
  }
  // Reduces a draw to pairs of stage and texture index, in recorded order. An unbound stage has no
  // entry, so a position in this list is not a stage number.
  static std::vector<std::pair<uint8_t, uint16_t>> stages(const Event& draw) {
    std::vector<std::pair<uint8_t, uint16_t>> out;
    for (const auto& t : draw.draw.textures) out.emplace_back(t.stage, t.texture);
    return out;
  }
  // Sees only the names recorded since the last clear, so a caller has to create its material and
  // run a frame first.
  static std::vector<std::string> shader_names() {
    std::vector<std::string> names;
    for (const auto& e : events_of(EventKind::SetName, "shader")) names.push_back(e.detail);
    return names;
  }
  // A substring match, so the recorded name may hold more than the path asked for.
  static bool named(const std::string& name) {
    for (const auto& n : shader_names()) {
      if (n.find(name) != std::string::npos) return true;
    }
    return false;
  }

  test::TempDir tmp_;
  std::vector<bgfx::TextureHandle> owned_;
};

TEST_F(MaterialTest, InvalidRawInputLeavesOnlyItsStageUnbound) {
  const bgfx::TextureHandle a = texture();
  const bgfx::TextureHandle c = texture();
  auto material = std::make_shared<ReplacementMaterial>(a, kInvalid, c);
  const auto draws = draw(material);
  ASSERT_EQ(draws.size(), 1u);
  // The third input stays on stage 2 and does not move up into the gap left at stage 1.
  EXPECT_EQ(stages(draws[0]), (std::vector<std::pair<uint8_t, uint16_t>>{{0, a.idx}, {2, c.idx}}));
  // Index 1 is the second bound texture, which is the one on stage 2.
  EXPECT_EQ(draws[0].draw.textures[1].sampler, "s_background");
  // For bgfx this value means that the sampling flags given when the texture was created apply.
  EXPECT_EQ(draws[0].draw.textures[1].flags, UINT32_MAX);
  EXPECT_EQ(draws[0].draw.program, material->program.idx);
  // Only colour and alpha are written: an exact match leaves no room for depth testing, depth
  // writing or blending.
  EXPECT_EQ(draws[0].draw.state, uint64_t(BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A));
}

TEST_F(MaterialTest, TextureAndViewSourcesAreReadAtEachBind) {
  auto ring = std::make_shared<Texture>(bgfx::TextureFormat::BGRA8, 4, 4, BGFX_TEXTURE_BLIT_DST, 1);
  auto plain = std::make_shared<View>(nullptr, "plain", 0, 1, 330, 4, 4);
  auto explicit_attachments = std::make_shared<View>(nullptr, "explicit", View::kDepth, 1, 330, 4, 4);
  // One input of each kind: a Texture, a view whose output is the first attachment of its frame
  // buffer, and a view created with an explicit attachment flag and read through output_texture().
  auto material = std::make_shared<ReplacementMaterial>(ring, plain, explicit_attachments);
  auto first = draw(material);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(stages(first[0]), (std::vector<std::pair<uint8_t, uint16_t>>{
                                  {0, ring->get_render_handle().idx},
                                  {1, bgfx::getTexture(plain->frame_buffer(), 0).idx},
                                  {2, explicit_attachments->output_texture().idx}}));
  // The index is saved before advance(), because the render handle changes with it.
  const uint16_t before = ring->get_render_handle().idx;
  ring->advance();
  // The material is the same object as before, so the new texture in this draw shows that the
  // handle is looked up at each bind and not stored at construction.
  auto second = draw(material);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].draw.textures[0].texture, before);
  EXPECT_EQ(second[0].draw.textures[0].texture, ring->get_render_handle().idx);
}

TEST_F(MaterialTest, OwnedLookupTableIsDestroyedOtherInputsOnlyReleased) {
  const bgfx::TextureHandle input = texture();
  const bgfx::TextureHandle mask = texture();
  // Created directly and not through texture(), because the material below takes it over and
  // destroys it.
  const bgfx::TextureHandle lut = bgfx::createTexture2D(1024, 32, false, 1, bgfx::TextureFormat::BGRA8, 0);
  auto shared = std::make_shared<Texture>(bgfx::TextureFormat::BGRA8, 4, 4, 0, 0);
  {
    // The final true hands the lookup table to the material; the input and the mask remain the
    // fixture's.
    auto masked = std::make_shared<MaskedLUTMaterial>(input, mask, lut, true);
    auto plain = std::make_shared<LUTMaterial>(shared, kInvalid);
    frame();
    EXPECT_TRUE(named("view_space/lut/unmasked_lut.fs"));
    const auto draws = draw(masked);
    ASSERT_EQ(draws.size(), 1u);
    // The stages do not follow the constructor's arguments: the mask is passed before the table,
    // but the table sits on stage 1 and the mask on stage 2.
    EXPECT_EQ(stages(draws[0]),
              (std::vector<std::pair<uint8_t, uint16_t>>{{0, input.idx}, {1, lut.idx}, {2, mask.idx}}));
    EXPECT_EQ(draws[0].draw.textures[2].sampler, "s_mask");
    // Cleared just before the scope ends, so that the destroys counted below are those of the two
    // materials going away.
    bgfx::testing::clear_recorded_events();
  }
  // The destroys are queued by bgfx, so a frame has to pass before they can be counted.
  frame();
  std::vector<uint16_t> destroyed;
  for (const auto& e : events_of(EventKind::Destroy, "texture")) destroyed.push_back(e.handle);
  EXPECT_EQ(destroyed, std::vector<uint16_t>{lut.idx});
  // One program for each of the two materials.
  EXPECT_EQ(events_of(EventKind::Destroy, "program").size(), 2u);
  // The count is back to the test's own reference, so the material held the shared texture and let
  // go of it.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST_F(MaterialTest, BorrowedInputsDestroyOnlyTheProgram) {
  const bgfx::TextureHandle input = texture();
  const bgfx::UniformHandle sampler = bgfx::createUniform("s_input", bgfx::UniformType::Sampler);
  {
    std::vector<MaterialInput> inputs;
    // Both flags of the input are true, and so is the last constructor argument below. With this
    // combination the material leaves the texture and the sampler alone and destroys just its
    // program.
    inputs.push_back({input, sampler, true, true});
    auto material = std::make_shared<Material>("view_space/view_space.vs", "view_space/passthrough.fs",
                                               std::move(inputs), "borrowing", true);
    frame();
    bgfx::testing::clear_recorded_events();
  }
  frame();
  EXPECT_EQ(events_of(EventKind::Destroy, "program").size(), 1u);
  EXPECT_TRUE(events_of(EventKind::Destroy, "texture").empty());
  EXPECT_TRUE(events_of(EventKind::Destroy, "uniform").empty());
  // The sampler has survived the material, so the test that created it destroys it.
  bgfx::destroy(sampler);
}

TEST_F(MaterialTest, UniformsSharedByNameOutliveTheirFirstOwner) {
  const bgfx::TextureHandle input = texture();
  auto first = std::make_shared<CenterCropMaterial>(input, 16.0f / 9.0f, 4.0f / 3.0f);
  auto second = std::make_shared<CenterCropMaterial>(input, 1.0f, 2.0f);
  // bgfx gives the same handle for a uniform name that already exists and counts its users.
  // Destroying the first material therefore lowers the count, and the second can still upload.
  EXPECT_EQ(first->u_scale_bias.idx, second->u_scale_bias.idx);
  first.reset();
  const auto draws = draw(second);
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].draw.uniform_updates.size(), 1u);
  EXPECT_EQ(draws[0].draw.uniform_updates[0].name, "u_scale_bias");
  // Scale in x and y, then bias in x and y. The target is twice as wide as the source, so half the
  // height is shown: 1 / 2 = 0.5, starting at (1 - 0.5) / 2 = 0.25.
  EXPECT_EQ(draws[0].draw.uniform_updates[0].values, (std::vector<float>{1.0f, 0.5f, 0.0f, 0.25f}));
}

TEST(CenterCrop, ScaleBiasShowsTheMiddle) {
  struct Case {
    float source, target;
    std::array<float, 4> want;
  };
  // A source wider than the target is cropped in x: (4/3) / (16/9) = 0.75, with a bias of (1 -
  // 0.75) / 2 = 0.125. The second case swaps the two ratios and so the axes.
  const Case cases[] = {
      {16.0f / 9.0f, 4.0f / 3.0f, {0.75f, 1.0f, 0.125f, 0.0f}},
      {4.0f / 3.0f, 16.0f / 9.0f, {1.0f, 0.75f, 0.0f, 0.125f}},
      {1.0f, 2.0f, {1.0f, 0.5f, 0.0f, 0.25f}},
  };
  // No renderer: the material still computes its values (its handles are
  // invalid and it destroys none of them).
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    CenterCropMaterial material(kInvalid, c.source, c.target);
    ::testing::internal::GetCapturedStdout();
    // Ratios such as 16/9 have no exact float value, hence the small tolerance.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(material.scale_bias[i], c.want[i], 1e-6f) << c.source << " " << i;
  }
}

TEST(CenterCrop, BrokenPreconditionIsReportedAndShowsTheWholeInput) {
  struct Case {
    float source, target;
    const char* text;
  };
  // Each case breaks exactly one condition, and the text is the condition as it must appear on
  // stderr. Equal ratios count as a broken one too, since there would be nothing to crop.
  const Case cases[] = {
      {0.0f, 1.0f, "source_aspect_ratio > 0.0f"},
      {1.0f, -1.0f, "target_aspect_ratio > 0.0f"},
      {1.5f, 1.5f, "source_aspect_ratio != target_aspect_ratio"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Construction has to finish despite the broken condition; it reports and carries on rather
    // than stopping the process.
    CenterCropMaterial material(kInvalid, c.source, c.target);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_NE(err.find("center_crop"), std::string::npos) << err;
    // Scale 1 and bias 0 map the input onto itself. These values are assigned and not computed
    // from the ratios, so they can be compared exactly.
    EXPECT_EQ(material.scale_bias, (std::array<float, 4>{1.0f, 1.0f, 0.0f, 0.0f}));
  }
}

TEST_F(MaterialTest, VignetteUploadsItsRadii) {
  auto material = std::make_shared<VignetteMaterial>(texture(), 0.25f, 0.5f);
  const auto draws = draw(material);
  ASSERT_EQ(draws.size(), 1u);
  ASSERT_EQ(draws[0].draw.uniform_updates.size(), 1u);
  EXPECT_EQ(draws[0].draw.uniform_updates[0].name, "u_vignette_radius");
  // The two radii fill x and y, and the rest of the four-component uniform is uploaded as zero.
  EXPECT_EQ(draws[0].draw.uniform_updates[0].values, (std::vector<float>{0.25f, 0.5f, 0.0f, 0.0f}));
}

TEST_F(MaterialTest, UnlitHasTextureAndDepthOverride) {
  auto without = std::make_shared<UnlitMaterial>(kInvalid, Vec4{1, 0, 0, 1}, 7);
  // Only the first component tells whether there is a texture; the other three are 1 in both
  // cases.
  EXPECT_EQ(without->has_texture, (Vec4{0, 1, 1, 1}));
  auto ring = std::make_shared<Texture>(bgfx::TextureFormat::Unknown, 4, 4, 0, 0);
  auto with_ring = std::make_shared<UnlitMaterial>(ring, Vec4{1, 1, 1, 1});
  // Passing a Texture object sets the flag, even though its format here is Unknown.
  EXPECT_EQ(with_ring->has_texture, (Vec4{1, 1, 1, 1}));
  EXPECT_EQ(without->name, "unlit_material");

  const auto draws = draw(without);
  ASSERT_EQ(draws.size(), 1u);
  // The material's third argument replaces the depth of the draw.
  EXPECT_EQ(draws[0].draw.depth, 7u) << "the primitive submits depth 0";
  // Without a texture no stage is bound at all, and the shader has to rely on the u_has_texture
  // value uploaded below.
  EXPECT_TRUE(draws[0].draw.textures.empty());
  ASSERT_EQ(draws[0].draw.uniform_updates.size(), 2u);
  EXPECT_EQ(draws[0].draw.uniform_updates[0].name, "u_base_color");
  EXPECT_EQ(draws[0].draw.uniform_updates[0].values, (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(draws[0].draw.uniform_updates[1].name, "u_has_texture");
  EXPECT_EQ(draws[0].draw.uniform_updates[1].values, (std::vector<float>{0, 1, 1, 1}));
}

TEST_F(MaterialTest, BlinnPhongUploadsItsParametersFirstWithItsOwnProgram) {
  const bgfx::TextureHandle t = texture();
  std::array<Vec4, 6> params{};
  for (int i = 0; i < 6; ++i) params[i] = {float(i), 0.5f, 1.0f, 2.0f};
  // Cleared before the material is built, because the program destroyed during its construction is
  // one of the events checked.
  bgfx::testing::clear_recorded_events();
  auto material = std::make_shared<BlinnPhongMaterial>(t, Vec4{0.5f, 0.5f, 0.5f, 1.0f}, params);
  frame();
  EXPECT_TRUE(named("pos_normal_uv/blinn_phong.fs"));
  EXPECT_EQ(material->name, "blinn_phong_material");
  EXPECT_EQ(events_of(EventKind::Destroy, "program").size(), 1u) << "the unlit program is replaced";
  const auto draws = draw(material);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].draw.program, material->program.idx);
  std::vector<std::string> order;
  for (const auto& u : draws[0].draw.uniform_updates) order.push_back(u.name);
  // The order is fixed: the material's own parameters go first, followed by the two uniforms it
  // shares with the unlit material.
  EXPECT_EQ(order, (std::vector<std::string>{"u_params", "u_base_color", "u_has_texture"}));
  // Six vectors of four floats are uploaded as one array of 24.
  EXPECT_EQ(draws[0].draw.uniform_updates[0].values.size(), 24u);
  // Index 20 is 5 * 4, the first component of the last vector, which the loop above set to 5. It
  // shows that the whole array arrives in order.
  EXPECT_EQ(draws[0].draw.uniform_updates[0].values[20], 5.0f);
  EXPECT_EQ(stages(draws[0]), (std::vector<std::pair<uint8_t, uint16_t>>{{0, t.idx}}));
  material.reset();
  bgfx::testing::clear_recorded_events();
  frame();
  // The texture was only borrowed, so it stays alive for the fixture to destroy.
  EXPECT_TRUE(events_of(EventKind::Destroy, "texture").empty());
}

}  // namespace
}  // namespace velmora::effects
