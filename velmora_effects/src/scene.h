// The scene graph: trees of named Objects whose PrimitiveObjects carry
// Primitives (one draw call each). Rendering a tree into a view id updates the
// cached world transforms of dirty objects and submits every visible
// primitive; cameras in the tree set the view's transform (camera.h).
//
// Thread rules: no locks. Trees are built on the owner's thread and rendered
// on the compositor's worker; a tree is never changed while it renders.
// Every object is created with std::make_shared of its concrete class.
#ifndef VELMORA_EFFECTS_SRC_SCENE_H_
#define VELMORA_EFFECTS_SRC_SCENE_H_

#include <Eigen/Geometry>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "deps/bgfx/bgfx.h"

namespace velmora::effects {

class Material;

class Object : public std::enable_shared_from_this<Object> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Object(const std::string& name, std::vector<std::shared_ptr<Object>> children);
  virtual ~Object() = default;

  // Recomputes world_transform = parent * transform when dirty, then renders
  // the visible children. The object's own `visible` is its parent's concern.
  virtual void render(bgfx::ViewId view, const Eigen::Affine3f& parent);
  // Marks this object and its whole subtree, hidden parts included.
  virtual void mark_dirty();
  // This object, else the first match depth-first in child order, else null.
  // Throws std::bad_weak_ptr for an object not owned by a shared pointer.
  virtual std::shared_ptr<Object> find(const std::string& name);

  bool dirty = true;
  std::string name;
  std::vector<std::shared_ptr<Object>> children;
  Eigen::Affine3f rest_transform = Eigen::Affine3f::Identity();
  Eigen::Affine3f transform = Eigen::Affine3f::Identity();
  Eigen::Affine3f world_transform = Eigen::Affine3f::Identity();
  bool visible = true;
};

// The root of what a view draws; its name is "scene".
class Scene : public Object {
 public:
  explicit Scene(std::vector<std::shared_ptr<Object>> children = {});
  using Object::render;
  // Renders the tree with the identity as the parent, so the scene's own
  // transform applies once.
  virtual void render(bgfx::ViewId view);
};

// One draw call: owns both buffers (whole buffers are drawn), shares its
// material.
class Primitive {
 public:
  using IndexBuffer = std::variant<bgfx::IndexBufferHandle, bgfx::DynamicIndexBufferHandle>;
  using VertexBuffer = std::variant<bgfx::VertexBufferHandle, bgfx::DynamicVertexBufferHandle>;

  Primitive(IndexBuffer index_buffer, VertexBuffer vertex_buffer, std::shared_ptr<Material> material,
            uint64_t state);
  virtual ~Primitive();
  Primitive(const Primitive&) = delete;
  Primitive& operator=(const Primitive&) = delete;

  // prepare, transform, buffers, state, submit (depth 0, discard all), then
  // discard whatever draw state is left. REQUIRES: a material.
  virtual void render(bgfx::ViewId view, const Eigen::Affine3f& transform);

  IndexBuffer index_buffer;
  VertexBuffer vertex_buffer;
  std::shared_ptr<Material> material;
  uint64_t state;
};

class PrimitiveObject : public Object {
 public:
  PrimitiveObject();
  PrimitiveObject(std::vector<std::shared_ptr<Primitive>> primitives, std::string name,
                  std::vector<std::shared_ptr<Object>> children);
  // The children first, then the object's own primitives.
  void render(bgfx::ViewId view, const Eigen::Affine3f& parent) override;

  std::vector<std::shared_ptr<Primitive>> primitives;
};

// A quad from (-1, -1) to (1, 1) in its plane, texture coordinate v = 1 at
// y = 1; its buffers reference constant tables.
class Quad : public PrimitiveObject {
 public:
  Quad(std::shared_ptr<Material> material, std::string name, uint64_t state);
};

// The full-screen pass: the given children, a ViewCamera, then a Quad named
// "preprocess" scaled far past the view so that it covers every pixel.
class ViewportQuadScene : public Scene {
 public:
  ViewportQuadScene(std::shared_ptr<Material> material, std::vector<std::shared_ptr<Object>> children = {});
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_SCENE_H_
