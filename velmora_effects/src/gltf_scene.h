// GLTFScene: the first scene of a loaded glTF file (gltf.h) as a scene graph.
// Every glTF texture becomes a bgfx texture, every glTF material an effects
// material (unlit with "KHR_materials_unlit", a pass-through with the extra
// "velmora_material": "passthrough", else Blinn-Phong), every mesh a list of
// Primitives with their own buffers, and every node reachable from the
// scene's node list an Object, a PrimitiveObject or a PerspectiveCamera.
//
// The builder takes a narrow subset of glTF (float attributes in tightly
// packed, contiguous views of one buffer; 16-bit indices; triangle lists;
// TRS transforms; 8-bit RGB/RGBA and 16-bit RGBA images). Each departure is
// one line on std::cerr. The file comes from settings, so from outside: every
// index and size is checked before it is used; what cannot be built safely is
// left out with a message (a texture that cannot be made stops the build),
// node graphs that are not trees are cut, and the depth and the number of
// objects of a build are bounded.
//
// Ownership: the scene holds its GLTF (textures and index buffers reference
// the model's bytes), owns its textures and its packed vertex data; buffers
// belong to their primitives, materials to their last holder.
//
// Thread rules: build and destroy on one thread (the compositor calculator's);
// render as any scene (scene.h).
#ifndef VELMORA_EFFECTS_SRC_GLTF_SCENE_H_
#define VELMORA_EFFECTS_SRC_GLTF_SCENE_H_

#include <Eigen/Geometry>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deps/bgfx/bgfx.h"
#include "velmora_effects/src/gltf.h"
#include "velmora_effects/src/scene.h"

namespace velmora::effects {

class Material;

// Render states of glTF primitives: a double-sided material (or none), and
// any other material (culled clockwise).
inline constexpr uint64_t kGltfDoubleSidedState = UINT64_C(0x010000400656501F);
inline constexpr uint64_t kGltfCullingState = UINT64_C(0x010000500656501F);

// Bounds of one build, so that a node shared many times over (a graph that
// is a tree only in name) cannot make the build explode.
inline constexpr int kGltfMaxNodeDepth = 64;
inline constexpr std::size_t kGltfMaxObjects = 10000;

class GLTFScene : public Scene {
 public:
  // Builds at once; is_valid tells the result. REQUIRES: gltf not null.
  explicit GLTFScene(std::shared_ptr<GLTF> gltf);
  ~GLTFScene() override;
  GLTFScene(const GLTFScene&) = delete;
  GLTFScene& operator=(const GLTFScene&) = delete;

  bool is_valid = false;
  std::shared_ptr<GLTF> gltf;
  std::map<std::string, std::shared_ptr<Material>> materials;
  std::map<std::size_t, bgfx::TextureHandle> textures;
  std::map<std::string, std::vector<std::shared_ptr<Primitive>>> meshes;
  std::vector<std::vector<uint8_t>> vertex_data;

 private:
  bool build();
  bgfx::TextureHandle build_texture(const tinygltf::Texture& texture);
  std::shared_ptr<Material> build_material(const tinygltf::Material& material);
  // Null when the primitive is left out.
  std::shared_ptr<Primitive> build_primitive(const tinygltf::Primitive& primitive);
  // Invalid when the indices cannot be used; *max_index is the largest index.
  bgfx::IndexBufferHandle build_index_buffer(const tinygltf::Primitive& primitive, uint32_t* max_index);
  // Invalid when no attribute can be used; *vertex_count is the count packed.
  bgfx::VertexBufferHandle build_vertex_buffer(const tinygltf::Primitive& primitive, std::size_t* vertex_count);
  // False when the attribute cannot be added (after its message).
  bool add_vertex_attribute(bgfx::VertexLayout& layout, const tinygltf::Accessor& accessor, const std::string& name);
  // Null when the node is left out. `path` holds the nodes above it.
  std::shared_ptr<Object> build_node(int index, std::vector<int>& path);

  // The white unlit material of primitives that name none.
  std::shared_ptr<Material> default_material_;
  std::size_t objects_built_ = 0;
  bool object_limit_reported_ = false;
};

// translation x rotation x scale of the node; the identity (after a message)
// for a 16-element matrix.
Eigen::Affine3f node_transform(const tinygltf::Node& node);

// A valid GLTFScene of `gltf` prepared with setup_template_nodes(false,
// false, material), else (no gltf, or a scene that did not build) a
// ViewportQuadScene of `material`. `objects` is accepted and not used.
std::shared_ptr<Scene> make_scene(std::shared_ptr<Material> material, std::shared_ptr<GLTF> gltf,
                                  std::vector<std::shared_ptr<Object>> objects = {});

// Empties (unless keep_template_primitives) and shows or hides the object
// named "facemesh_template"; gives the primitives of "preprocess" `material`
// when it is not null. Always true.
bool setup_template_nodes(std::shared_ptr<Object> scene, bool keep_template_primitives, bool template_visible,
                          std::shared_ptr<Material> material);

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_GLTF_SCENE_H_
