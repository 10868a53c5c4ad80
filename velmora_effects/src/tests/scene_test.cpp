// The scene graph: world-transform caching, visibility, lookup, draw order,
// the primitive's call order on the recorder and the full-screen quad scene.
#include "velmora_effects/src/scene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "deps/bgfx/shader_container.h"
#include "velmora_effects/src/camera.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/materials/material.h"
#include "velmora_effects/src/tests/test_support.h"

namespace velmora::effects {
namespace {

using bgfx::testing::EventKind;
using test::events_of;

Eigen::Affine3f translation(float x, float y, float z) {
  return Eigen::Affine3f(Eigen::Translation3f(x, y, z));
}

// Writes its name into a shared log instead of drawing.
class LoggingPrimitive : public Primitive {
 public:
  // A null material and invalid buffers suffice because render is overridden and touches neither,
  // so these tests need no graphics fixture. The log is borrowed and must outlive the primitive;
  // the tests declare it first.
  LoggingPrimitive(std::string name, std::vector<std::string>* log)
      : Primitive(bgfx::IndexBufferHandle BGFX_INVALID_HANDLE, bgfx::VertexBufferHandle BGFX_INVALID_HANDLE,
                  nullptr, 0),
        name_(std::move(name)),
        log_(log) {}
  void render(bgfx::ViewId, const Eigen::Affine3f& transform) override {
    log_->push_back(name_ + "@" + std::to_string(transform.translation().x()));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

std::shared_ptr<PrimitiveObject> drawing(const std::string& name, std::vector<std::string>* log,
                                         std::vector<std::shared_ptr<Object>> children = {}) {
  return std::make_shared<PrimitiveObject>(
      std::vector<std::shared_ptr<Primitive>>{std::make_shared<LoggingPrimitive>(name, log)}, name,
      std::move(children));
}

TEST(SceneGraph, WorldTransformsAreCachedUntilMarkedDirty) {
  std::vector<std::string> log;
  auto leaf = drawing("leaf", &log);
  leaf->transform = translation(1, 0, 0);
  auto middle = std::make_shared<Object>("middle", std::vector<std::shared_ptr<Object>>{leaf});
  middle->transform = translation(10, 0, 0);
  Scene scene({middle});
  // World x is 10 + 1 = 11; the second render must repeat it rather than add to it.
  scene.render(10);
  scene.render(10);
  EXPECT_EQ(log, (std::vector<std::string>{"leaf@11.000000", "leaf@11.000000"}));

  log.clear();
  // Changing transform alone has no effect: the first render still uses the cached 11, and
  // mark_dirty makes the next one compute 10 + 2 = 12.
  leaf->transform = translation(2, 0, 0);
  scene.render(10);
  leaf->mark_dirty();
  scene.render(10);
  EXPECT_EQ(log, (std::vector<std::string>{"leaf@11.000000", "leaf@12.000000"}));

  log.clear();
  middle->transform = translation(20, 0, 0);
  // Just the parent is marked, yet the leaf moves to 20 + 2 = 22.
  middle->mark_dirty();
  scene.render(10);
  EXPECT_EQ(log, (std::vector<std::string>{"leaf@22.000000"})) << "a parent refreshes its subtree";
}

TEST(SceneGraph, HiddenObjectsAreNeitherDrawnNorUpdatedButTheRootIs) {
  std::vector<std::string> log;
  auto child = drawing("child", &log);
  auto hidden = drawing("hidden", &log, {child});
  auto root = drawing("root", &log, {hidden});
  // The visible flag takes effect when a parent walks its children, so calling render on an
  // invisible root still draws it. This first pass also clears the dirty flags and caches 0 as
  // each world x.
  root->visible = false;
  root->render(10, Eigen::Affine3f::Identity());
  hidden->visible = false;
  hidden->transform = translation(5, 0, 0);
  // Marking the root reaches hidden too; since the next walk skips it, its flag stays set and
  // child keeps the old x of 0.
  root->mark_dirty();
  log.clear();
  root->render(10, Eigen::Affine3f::Identity());
  EXPECT_EQ(log, (std::vector<std::string>{"root@0.000000"}));
  EXPECT_TRUE(hidden->dirty) << "a hidden object keeps its dirty flag";
  EXPECT_EQ(child->world_transform.translation().x(), 0.0f);
  // No further mark_dirty is needed: the flag kept while hidden makes this render pick up the 5.
  hidden->visible = true;
  log.clear();
  root->render(10, Eigen::Affine3f::Identity());
  EXPECT_EQ(log, (std::vector<std::string>{"child@5.000000", "hidden@5.000000", "root@0.000000"}))
      << "children first, then the object's own primitives";
}

TEST(SceneGraph, SceneTransformAppliesOnce) {
  std::vector<std::string> log;
  auto child = drawing("child", &log);
  child->transform = translation(1, 0, 0);
  Scene scene({child});
  // The child ends at 3 + 1 = 4; applying the scene's transform twice would give 7.
  scene.transform = translation(3, 0, 0);
  scene.render(10);
  EXPECT_EQ(log, (std::vector<std::string>{"child@4.000000"}));
}

TEST(SceneGraph, FindSearchesSelfThenChildrenDepthFirst) {
  // Two objects below the root are named "x". Depth-first order finds deep, under the first child,
  // before later, where a breadth-first search would return later.
  auto deep = std::make_shared<Object>("x", std::vector<std::shared_ptr<Object>>{});
  auto first = std::make_shared<Object>("first", std::vector<std::shared_ptr<Object>>{deep});
  auto later = std::make_shared<Object>("x", std::vector<std::shared_ptr<Object>>{});
  auto root = std::make_shared<Object>("root", std::vector<std::shared_ptr<Object>>{first, later});
  EXPECT_EQ(root->find("x"), deep);
  EXPECT_EQ(root->find("root"), root);
  EXPECT_EQ(root->find("nothing"), nullptr);
  auto same = std::make_shared<Object>("x", std::vector<std::shared_ptr<Object>>{deep});
  EXPECT_EQ(same->find("x"), same);
  deep->visible = false;
  EXPECT_EQ(root->find("x"), deep) << "visibility plays no part";
  EXPECT_EQ(PrimitiveObject().name, "primitives");
}

class SceneRecorderTest : public test::NoopTest {};

TEST_F(SceneRecorderTest, ViewportQuadSceneHoldsChildrenThenCameraThenQuad) {
  auto extra = std::make_shared<Object>("extra", std::vector<std::shared_ptr<Object>>{});
  ViewportQuadScene scene(nullptr, {extra});
  ASSERT_EQ(scene.children.size(), 3u);
  EXPECT_EQ(scene.children[0], extra);
  EXPECT_NE(std::dynamic_pointer_cast<ViewCamera>(scene.children[1]), nullptr);
  auto quad = std::dynamic_pointer_cast<Quad>(scene.children[2]);
  ASSERT_NE(quad, nullptr);
  EXPECT_EQ(quad->name, "preprocess");
  EXPECT_EQ(quad->primitives[0]->state, uint64_t(15));
  EXPECT_TRUE(quad->transform.matrix().isApprox(Eigen::Vector4f(10000, 10000, 1, 1).asDiagonal().toDenseMatrix()));
  EXPECT_TRUE(quad->rest_transform.matrix().isIdentity());
  EXPECT_EQ(scene.name, "scene");
}

// A material that only submits, for watching the primitive's draw state.
class BareMaterial : public Material {
 public:
  // The name bare.vs must match the file that the test below writes as bare.vs.bin.
  BareMaterial() : Material("bare.vs", "", {}, "bare") {}
};

TEST_F(SceneRecorderTest, PrimitiveSetsItsDrawStateThenSubmitsThroughItsMaterial) {
  test::TempDir resources;
  bgfx::ShaderContainer shader;
  shader.source = "void main() {}";
  const auto bytes = bgfx::encode_shader(shader);
  std::filesystem::create_directories(resources.path() / "shaders/dx9");
  std::ofstream(resources.path() / "shaders/dx9/bare.vs.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // The shader file and the resources folder must be in place before BareMaterial is constructed,
  // since its program is expected to be valid straight after.
  set_resources_dir(resources.path().string());
  auto material = std::make_shared<BareMaterial>();
  ASSERT_TRUE(bgfx::isValid(material->program));
  const float vertices[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const uint16_t indices[] = {0, 1, 2};
  // A dynamic vertex buffer is paired with a static index buffer so that the recorded draw shows
  // whether the primitive keeps the two kinds apart.
  const auto vb = bgfx::createDynamicVertexBuffer(bgfx::copy(vertices, sizeof(vertices)), PositionVertex::layout);
  const auto ib = bgfx::createIndexBuffer(bgfx::copy(indices, sizeof(indices)));
  auto object = std::make_shared<PrimitiveObject>(
      std::vector<std::shared_ptr<Primitive>>{std::make_shared<Primitive>(ib, vb, material, 0x1234)}, "mesh",
      std::vector<std::shared_ptr<Object>>{});
  object->transform = translation(1, 2, 3);
  // bgfx::frame hands the queued draw to the renderer; without it there would be no Draw event to
  // find.
  on_worker([&] {
    object->render(10, Eigen::Affine3f::Identity());
    bgfx::frame();
  });
  const auto draws = events_of(EventKind::Draw);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].draw.state, 0x1234u);
  EXPECT_EQ(draws[0].draw.vertex_buffer, vb.idx);
  EXPECT_TRUE(draws[0].draw.vertex_dynamic);
  EXPECT_EQ(draws[0].draw.index_buffer, ib.idx);
  EXPECT_FALSE(draws[0].draw.index_dynamic);
  ASSERT_EQ(draws[0].draw.transform.size(), 16u);
  // The matrix is stored by columns, so the translation (1, 2, 3) sits in elements 12 to 14.
  EXPECT_EQ(draws[0].draw.transform[12], 1.0f);
  EXPECT_EQ(draws[0].draw.transform[14], 3.0f);
  // object holds the last reference to the primitive, whose destruction releases both buffers. The
  // log is cleared after that, so the events counted below were recorded during frame(), when the
  // queued destruction is carried out.
  object.reset();
  bgfx::testing::clear_recorded_events();
  frame();
  EXPECT_EQ(events_of(EventKind::Destroy, "index_buffer").size(), 1u);
  EXPECT_EQ(events_of(EventKind::Destroy, "dynamic_vertex_buffer").size(), 1u);
}

}  // namespace
}  // namespace velmora::effects
