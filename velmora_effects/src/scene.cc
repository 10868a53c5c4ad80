/*
 * Walks a tree of objects, caches their world transforms and issues one bgfx draw per primitive.
 * Rendering hands the parent's world transform down; an object recomputes its own only while its
 * dirty flag is set, so whoever changes a transform after a render must call mark_dirty on that
 * object. Children are rendered in list order, before the object's own primitives.
 */
#include "velmora_effects/src/scene.h"

#include <utility>

#include "velmora_effects/src/camera.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/materials/material.h"
#include "velmora_effects/src/static_tables.h"

namespace velmora::effects {
namespace {

// x y z u v; constants referenced by every quad's buffers, never copied.
constexpr float kQuadVertices[4][5] = {
    {-1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 0.0f, 1.0f, 1.0f},
    {-1.0f, -1.0f, 0.0f, 0.0f, 0.0f},
    {1.0f, -1.0f, 0.0f, 1.0f, 0.0f},
};
// Both triangles run counter-clockwise seen from +z with y up, and share the diagonal from vertex
// 1 to vertex 2.
constexpr uint16_t kQuadIndices[6] = {1, 0, 2, 1, 2, 3};

}  // namespace

Object::Object(const std::string& name_in, std::vector<std::shared_ptr<Object>> children_in)
    : name(name_in), children(std::move(children_in)) {}

void Object::render(bgfx::ViewId view, const Eigen::Affine3f& parent) {
  if (dirty) {
    world_transform = parent * transform;
    dirty = false;
  }
  for (const auto& child : children) {
    // A hidden child keeps its dirty flag, so it picks up the current parent transform when it is
    // next shown.
    if (child->visible) child->render(view, world_transform);
  }
}

void Object::mark_dirty() {
  dirty = true;
  // Descends because render tests each object's own flag: a child left clean under a moved parent
  // would keep its old world transform.
  for (const auto& child : children) child->mark_dirty();
}

std::shared_ptr<Object> Object::find(const std::string& wanted) {
  if (wanted == name) return shared_from_this();
  for (const auto& child : children) {
    if (auto found = child->find(wanted)) return found;
  }
  return nullptr;
}

Scene::Scene(std::vector<std::shared_ptr<Object>> children_in) : Object("scene", std::move(children_in)) {}

void Scene::render(bgfx::ViewId view) { Object::render(view, Eigen::Affine3f::Identity()); }

Primitive::Primitive(IndexBuffer index_buffer_in, VertexBuffer vertex_buffer_in,
                     std::shared_ptr<Material> material_in, uint64_t state_in)
    : index_buffer(index_buffer_in), vertex_buffer(vertex_buffer_in), material(std::move(material_in)),
      state(state_in) {}

Primitive::~Primitive() {
  std::visit([](auto handle) {
    if (bgfx::isValid(handle)) bgfx::destroy(handle);
  }, index_buffer);
  std::visit([](auto handle) {
    if (bgfx::isValid(handle)) bgfx::destroy(handle);
  }, vertex_buffer);
}

void Primitive::render(bgfx::ViewId view, const Eigen::Affine3f& transform) {
  material->prepare(view, transform.data());
  // An Affine3f stores a full column-major 4 x 4 matrix, so data() gives the 16 floats bgfx reads.
  bgfx::setTransform(transform.data(), 1);
  std::visit([](auto handle) { bgfx::setVertexBuffer(0, handle); }, vertex_buffer);
  std::visit([](auto handle) { bgfx::setIndexBuffer(handle); }, index_buffer);
  bgfx::setState(state, 0);
  material->submit(view, 0, BGFX_DISCARD_ALL);
  // If a material's submit issued no draw, the buffers and state set above would otherwise carry
  // over into the next one.
  bgfx::discard(BGFX_DISCARD_ALL);
}

PrimitiveObject::PrimitiveObject() : PrimitiveObject({}, "primitives", {}) {}

PrimitiveObject::PrimitiveObject(std::vector<std::shared_ptr<Primitive>> primitives_in, std::string name_in,
                                 std::vector<std::shared_ptr<Object>> children_in)
    : Object(name_in, std::move(children_in)), primitives(std::move(primitives_in)) {}

void PrimitiveObject::render(bgfx::ViewId view, const Eigen::Affine3f& parent) {
  // Must come first: it refreshes world_transform, which the primitives then use.
  Object::render(view, parent);
  for (const auto& primitive : primitives) primitive->render(view, world_transform);
}

Quad::Quad(std::shared_ptr<Material> material, std::string name_in, uint64_t state_in)
    : PrimitiveObject({}, std::move(name_in), {}) {
  // makeRef keeps only a pointer that bgfx reads later, so the data must outlive this call, as the
  // static tables do. Four vertices of 5 floats make 80 bytes.
  const bgfx::VertexBufferHandle vb = bgfx::createVertexBuffer(
      bgfx::makeRef(kQuadVertices, sizeof(kQuadVertices)), PositionTexcoordVertex::layout, BGFX_BUFFER_NONE);
  // BGFX_BUFFER_NONE selects 16-bit indices, matching the uint16_t table.
  const bgfx::IndexBufferHandle ib =
      bgfx::createIndexBuffer(bgfx::makeRef(kQuadIndices, sizeof(kQuadIndices)), BGFX_BUFFER_NONE);
  primitives.push_back(std::make_shared<Primitive>(ib, vb, std::move(material), state_in));
}

ViewportQuadScene::ViewportQuadScene(std::shared_ptr<Material> material, std::vector<std::shared_ptr<Object>> children_in)
    : Scene(std::move(children_in)) {
  children.push_back(std::make_shared<ViewCamera>());
  auto quad =
      std::make_shared<Quad>(std::move(material), tables::kPreprocess, BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A);
  // Corners at -1 and 1 move to -10000 and 10000 while z stays 0. The new quad is still dirty from
  // construction, so no mark_dirty is needed.
  quad->transform.scale(Eigen::Vector3f(10000.0f, 10000.0f, 1.0f));
  children.push_back(std::move(quad));
}

}  // namespace velmora::effects
