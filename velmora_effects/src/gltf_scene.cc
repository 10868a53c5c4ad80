/*
 * Turns the first scene of a parsed glTF model into bgfx resources and a tree of objects, all
 * inside the constructor. build() works in dependency order: textures, then materials that look
 * textures up by index, then meshes whose primitives look materials up by name, then nodes that
 * look meshes up by name. These lookups go through the scene's maps, so each stage has to be
 * filled before the next one reads it. Textures and index buffers point straight into the model's
 * bytes, while vertices are repacked into vertex_data. make_scene falls back to a viewport quad
 * when the build fails.
 */
#include "velmora_effects/src/gltf_scene.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <limits>
#include <tuple>
#include <utility>

#include "velmora_effects/src/camera.h"
#include "velmora_effects/src/materials/material.h"
#include "velmora_effects/src/materials/unlit_material.h"
#include "velmora_effects/src/materials/view_space_materials.h"
#include "velmora_effects/src/static_tables.h"

namespace velmora::effects {
namespace {

// The constant tables keep bgfx's numbers; these are the ones they use.
static_assert(bgfx::TextureFormat::RGB8 == 53 && bgfx::TextureFormat::RGBA8 == 59 &&
              bgfx::TextureFormat::RGBA16 == 63);
static_assert(bgfx::Attrib::Indices == 8 && bgfx::Attrib::TexCoord0 == 10 && bgfx::Attrib::TexCoord7 == 17);
static_assert((BGFX_SAMPLER_MIN_POINT | BGFX_SAMPLER_MAG_POINT) == 0x140 &&
              (BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP) == 0x0A &&
              (BGFX_SAMPLER_U_MIRROR | BGFX_SAMPLER_V_MIRROR) == 0x05);

// The checks below compare with these. A wrong component type makes the data unusable, while a
// wrong view target is only reported.
constexpr int kFloat = TINYGLTF_COMPONENT_TYPE_FLOAT;
constexpr int kUnsignedShort = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
constexpr int kArrayBuffer = TINYGLTF_TARGET_ARRAY_BUFFER;
constexpr int kElementArrayBuffer = TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER;

// The Blinn-Phong parameters every glTF material gets (unlit_material.h
// gives their meaning).
constexpr std::array<Vec4, 6> kBlinnPhongParams = {{
    {0.3f, 0.3f, 0.3f, 0.0f},
    {0.1f, 0.1f, 0.1f, 30.0f},
    {0.5f, 0.5f, 1.0f, 0.0f},
    {0.8f, 0.8f, 0.8f, 1.0f},
    {-1.0f, 0.0f, 0.0f, 0.0f},
    {0.2f, 0.2f, 0.2f, 1.0f},
}};

// A negative index, which tinygltf uses for an absent reference, counts as out of range, so
// callers for which absence is legal test for it first.
template <typename T>
bool in_range(int index, const std::vector<T>& list) {
  return index >= 0 && std::size_t(index) < list.size();
}

// [offset, offset + length) lies inside [0, size), without overflow.
bool fits(std::size_t offset, std::size_t length, std::size_t size) {
  // The subtraction cannot wrap once offset <= size holds. With size 100 and offset 90, a length
  // of 10 fits and 11 does not.
  return offset <= size && length <= size - offset;
}

}  // namespace

// A failed build still leaves a complete object: the textures made so far are in the map, and the
// destructor frees them.
GLTFScene::GLTFScene(std::shared_ptr<GLTF> gltf_in) : Scene(), gltf(std::move(gltf_in)) { is_valid = build(); }

GLTFScene::~GLTFScene() {
  // The textures reference the model's image bytes; they go before gltf.
  for (auto& [index, handle] : textures) {
    // build() stores valid handles only, but the map is public, so the check covers entries put
    // there from elsewhere.
    if (bgfx::isValid(handle)) bgfx::destroy(handle);
  }
}

// Stops with false when there is no file, a load error, no scene, a texture that cannot be made,
// or no top-level node left. A primitive or node that fails is only dropped. Whatever was built
// before a false return stays in the maps until the scene is destroyed.
bool GLTFScene::build() {
  if (!gltf) {
    std::cerr << "GLTF Error: no file" << std::endl;
    return false;
  }
  if (gltf->has_error) {
    std::cerr << "GLTF Error: " << gltf->error << std::endl;
    std::cerr << "GLTF Warning: " << gltf->warning << std::endl;
    return false;
  }
  const tinygltf::Model& model = gltf->model;
  if (model.scenes.empty()) {
    std::cerr << "GLTF Warning: No scenes found" << std::endl;
    return false;
  }
  if (model.scenes.size() > 1) std::cerr << "GLTF Warning: Multiple scenes found, using first scene" << std::endl;

  // The keys are glTF texture indices, the same numbers a material's baseColorTexture carries. Two
  // textures that name one image with different samplers get a bgfx texture each.
  for (std::size_t i = 0; i < model.textures.size(); ++i) {
    const bgfx::TextureHandle handle = build_texture(model.textures[i]);
    if (!bgfx::isValid(handle)) {
      std::cerr << "Texture handle is invalid" << std::endl;
      return false;
    }
    textures[i] = handle;
  }
  // Keyed by name: of two materials with the same name the later replaces the earlier, and
  // primitives that refer to either one get it.
  for (const tinygltf::Material& material : model.materials) materials[material.name] = build_material(material);

  for (const tinygltf::Mesh& mesh : model.meshes) {
    std::vector<std::shared_ptr<Primitive>> primitives;
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
      if (auto built = build_primitive(primitive)) primitives.push_back(std::move(built));
    }
    // On a collision the later mesh replaces the earlier one for every node that uses the name. A
    // mesh without primitives is still stored, so its nodes become PrimitiveObjects with an empty
    // list.
    if (meshes.count(mesh.name) != 0) std::cerr << "Mesh name collision: " << mesh.name << std::endl;
    if (primitives.empty()) std::cerr << "No primitives found for mesh: " << mesh.name << std::endl;
    meshes[mesh.name] = std::move(primitives);
  }

  // Shared by all the root nodes, and empty again between them because build_node pops what it
  // pushes.
  std::vector<int> path;
  for (int index : model.scenes[0].nodes) {
    if (auto object = build_node(index, path)) children.push_back(std::move(object));
  }
  if (!children.empty()) return true;
  std::cerr << "GLTF Warning: No nodes found" << std::endl;
  return false;
}

// Checks the whole image before bgfx sees it, since the texture will read its pixels straight from
// the model. A bad sampler is only reported and leaves default flags; a bad image gives an invalid
// handle, which stops the build.
bgfx::TextureHandle GLTFScene::build_texture(const tinygltf::Texture& texture) {
  const tinygltf::Model& model = gltf->model;
  if (texture.source < 0) {
    std::cerr << "Texture has no image source" << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  if (!in_range(texture.source, model.images)) {
    std::cerr << "Texture image index out of range: " << texture.source << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  const tinygltf::Image& image = model.images[std::size_t(texture.source)];
  // Zero flags mean bgfx's defaults, linear filtering and repeat wrapping. They stay for a texture
  // without a sampler and for values the tables do not hold.
  uint64_t filter = 0;
  uint64_t wrap = 0;
  if (texture.sampler >= 0 && !in_range(texture.sampler, model.samplers)) {
    std::cerr << "Texture sampler index out of range: " << texture.sampler << std::endl;
  } else if (texture.sampler >= 0) {
    const tinygltf::Sampler& sampler = model.samplers[std::size_t(texture.sampler)];
    // Only minFilter and wrapS are looked up; magFilter and wrapT have no effect on the flags.
    if (auto it = tables::gltf_filters.find(sampler.minFilter); it != tables::gltf_filters.end()) {
      filter = it->second;
    } else {
      std::cerr << "Unsupported filter: " << sampler.minFilter << std::endl;
    }
    if (auto it = tables::gltf_wraps.find(sampler.wrapS); it != tables::gltf_wraps.end()) {
      wrap = it->second;
    } else {
      std::cerr << "Unsupported wrap: " << sampler.wrapS << std::endl;
    }
  }
  // Pixel type, bit depth and channel count select the format together. No conversion is done, so
  // a combination without an entry cannot be loaded.
  const auto format_it = tables::gltf_image_formats.find({image.pixel_type, image.bits, image.component});
  if (format_it == tables::gltf_image_formats.end()) {
    std::cerr << "Unsupported format: " << image.name << ", " << image.component << " " << image.bits << " "
              << image.pixel_type << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  const auto format = bgfx::TextureFormat::Enum(format_it->second);
  if (image.image.empty()) {
    std::cerr << "Image data is empty: " << image.name << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  // bgfx sizes textures in 16 bits; a larger (or negative) size would wrap.
  if (image.width < 1 || image.height < 1 || image.width > 0xFFFF || image.height > 0xFFFF) {
    std::cerr << "Image size is not supported: " << image.name << ", " << image.width << "x" << image.height
              << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  // Asks bgfx how many bytes a single 2D image without mips takes in this format. A 4 x 2 RGBA8
  // image needs 4 * 2 * 4 = 32 bytes. Any other length is refused, because bgfx reads by the
  // format's size and not by what the decoder delivered.
  bgfx::TextureInfo info;
  bgfx::calcTextureSize(info, uint16_t(image.width), uint16_t(image.height), 1, false, false, 1, format);
  if (image.image.size() != info.storageSize) {
    std::cerr << "Image data size mismatch: " << image.name << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  // makeRef does not copy, so the image bytes must stay in place while bgfx may read them; the
  // gltf member keeps them alive. The cast loses nothing, as the length has just matched the
  // 32-bit storageSize.
  return bgfx::createTexture2D(uint16_t(image.width), uint16_t(image.height), false, 1, format, filter | wrap,
                               bgfx::makeRef(image.image.data(), uint32_t(image.image.size())));
}

// The passthrough request in the extras wins over KHR_materials_unlit and ignores the base colour
// factor. Without it, the unlit extension decides between the other two kinds.
std::shared_ptr<Material> GLTFScene::build_material(const tinygltf::Material& material) {
  const bool unlit = material.extensions.count("KHR_materials_unlit") != 0;
  bgfx::TextureHandle texture = BGFX_INVALID_HANDLE;
  // An index of -1 means no texture. An index beyond the model's textures misses in the map, and
  // both cases hand the invalid handle on to the material without a message.
  if (const int index = material.pbrMetallicRoughness.baseColorTexture.index; index >= 0) {
    if (auto it = textures.find(std::size_t(index)); it != textures.end()) texture = it->second;
  }
  // A value that is not a string, or is any other text, falls through to the ordinary materials.
  if (material.extras.IsObject() && material.extras.Has("velmora_material")) {
    const tinygltf::Value& kind = material.extras.Get("velmora_material");
    if (kind.IsString() && kind.Get<std::string>() == "passthrough") {
      auto passthrough = std::make_shared<PassthroughMaterial>(texture);
      passthrough->name = material.name;
      return passthrough;
    }
  }
  Vec4 colour = {1.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<double>& factor = material.pbrMetallicRoughness.baseColorFactor;
  // Any other length leaves the colour white after a message.
  if (factor.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) colour[i] = float(factor[i]);
  } else {
    std::cerr << "Material base colour factor is not four numbers: " << material.name << std::endl;
  }
  std::shared_ptr<Material> made;
  if (unlit) {
    made = std::make_shared<UnlitMaterial>(texture, colour, 0);
  } else {
    made = std::make_shared<BlinnPhongMaterial>(texture, colour, kBlinnPhongParams);
  }
  made->name = material.name;
  return made;
}

// Makes both buffers first and only then compares them, since the largest index is known from one
// and the vertex count from the other. Until Primitive takes the two handles at the end, each
// early return has to destroy what already exists.
std::shared_ptr<Primitive> GLTFScene::build_primitive(const tinygltf::Primitive& primitive) {
  const tinygltf::Model& model = gltf->model;
  if (primitive.indices < 0) {
    std::cerr << "Primitive without indices is not supported" << std::endl;
    return nullptr;
  }
  uint32_t max_index = 0;
  const bgfx::IndexBufferHandle index_buffer = build_index_buffer(primitive, &max_index);
  if (!bgfx::isValid(index_buffer)) return nullptr;
  std::size_t vertex_count = 0;
  const bgfx::VertexBufferHandle vertex_buffer = build_vertex_buffer(primitive, &vertex_count);
  // With 24 vertices the largest index allowed is 23. When the vertex buffer failed,
  // build_vertex_buffer has printed the reason already, so only a bad index gets a message here.
  if (!bgfx::isValid(vertex_buffer) || max_index >= vertex_count) {
    if (bgfx::isValid(vertex_buffer)) {
      std::cerr << "Index " << max_index << " is outside the " << vertex_count << " vertices" << std::endl;
      // Its packed bytes stay in vertex_data: bgfx may not have read them yet.
      bgfx::destroy(vertex_buffer);
    }
    bgfx::destroy(index_buffer);
    return nullptr;
  }

  std::shared_ptr<Material> material;
  // Double-sided is the start value, so a primitive without a usable material is not culled.
  uint64_t state = kGltfDoubleSidedState;
  if (primitive.material >= 0 && !in_range(primitive.material, model.materials)) {
    std::cerr << "Primitive material index out of range: " << primitive.material << std::endl;
  } else if (primitive.material >= 0) {
    const tinygltf::Material& gltf_material = model.materials[std::size_t(primitive.material)];
    // The material comes from the map by name, but doubleSided is read from the primitive's own
    // glTF material, so two primitives that share a material name can still differ in culling.
    if (auto it = materials.find(gltf_material.name); it != materials.end()) material = it->second;
    if (!gltf_material.doubleSided) state = kGltfCullingState;
  }
  if (!material) {
    // Rendering needs a material: the plain white one, double-sided.
    if (!default_material_) {
      // Made for the first primitive that needs it and then shared by the others of this scene.
      default_material_ = std::make_shared<UnlitMaterial>(bgfx::TextureHandle BGFX_INVALID_HANDLE,
                                                          Vec4{1.0f, 1.0f, 1.0f, 1.0f}, 0);
    }
    material = default_material_;
    state = kGltfDoubleSidedState;
  }
  // The table's bits are added to the render state. An unknown mode is only reported, and the
  // primitive is made without them.
  if (auto it = tables::gltf_primitive_modes.find(primitive.mode); it != tables::gltf_primitive_modes.end()) {
    state |= it->second;
  } else {
    std::cerr << "Unsupported primitive mode: " << primitive.mode << std::endl;
  }
  return std::make_shared<Primitive>(index_buffer, vertex_buffer, std::move(material), state);
}

// Follows accessor, view and buffer in turn, checking each reference before it is used to reach
// the next. The accessor decides how much is read, not the view.
bgfx::IndexBufferHandle GLTFScene::build_index_buffer(const tinygltf::Primitive& primitive, uint32_t* max_index) {
  const tinygltf::Model& model = gltf->model;
  if (!in_range(primitive.indices, model.accessors)) {
    std::cerr << "Index buffer accessor index out of range: " << primitive.indices << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  const tinygltf::Accessor& accessor = model.accessors[std::size_t(primitive.indices)];
  if (!in_range(accessor.bufferView, model.bufferViews)) {
    std::cerr << "Index buffer view index out of range: " << accessor.bufferView << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  const tinygltf::BufferView& view = model.bufferViews[std::size_t(accessor.bufferView)];
  if (!in_range(view.buffer, model.buffers)) {
    std::cerr << "Index buffer index out of range: " << view.buffer << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  const tinygltf::Buffer& buffer = model.buffers[std::size_t(view.buffer)];

  // Every departure is printed before any of them rejects the buffer, so one run shows them all. A
  // non-zero accessor offset and a different target do not reject it: the offset is added to the
  // data pointer below, and the target does not change how the bytes are read.
  if (accessor.byteOffset != 0) std::cerr << "Index buffer accessor byte offset is not 0" << std::endl;
  if (accessor.sparse.isSparse) std::cerr << "Index buffer accessor is sparse and not supported" << std::endl;
  if (accessor.componentType != kUnsignedShort) std::cerr << "Only unsigned short indices are supported" << std::endl;
  if (accessor.type != TINYGLTF_TYPE_SCALAR) std::cerr << "Only scalar indices are supported" << std::endl;
  if (view.byteLength == 0) std::cerr << "Index buffer view has zero length" << std::endl;
  if (view.byteStride != 0) std::cerr << "Only tight packed index buffers are supported" << std::endl;
  if (view.target != kElementArrayBuffer) std::cerr << "Only element array index buffers are supported" << std::endl;
  const bool view_fits = fits(view.byteOffset, view.byteLength, buffer.data.size());
  if (!view_fits) std::cerr << "Index buffer view exceeds buffer size" << std::endl;

  // What is read: the accessor's indices, inside its view, as 16-bit values.
  if (!view_fits || view.byteLength == 0 || accessor.componentType != kUnsignedShort ||
      accessor.type != TINYGLTF_TYPE_SCALAR || view.byteStride != 0 || accessor.sparse.isSparse) {
    return BGFX_INVALID_HANDLE;
  }
  // An odd view length is refused even when the accessor itself would fit.
  if (view.byteLength % 2 != 0) {
    std::cerr << "Index buffer view is not a whole number of 16-bit indices" << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  // Dividing keeps a huge count from wrapping, and the offset test has to precede the subtraction.
  // A 12-byte view with an accessor offset of 4 leaves 8 bytes, or 4 indices: a count of 4 passes
  // and 5 does not. The last test keeps the byte count within the 32-bit size that makeRef takes.
  if (accessor.count == 0 || accessor.byteOffset > view.byteLength ||
      accessor.count > (view.byteLength - accessor.byteOffset) / 2 ||
      accessor.count * 2 > std::numeric_limits<uint32_t>::max()) {
    std::cerr << "Index buffer accessor exceeds its view" << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  const std::size_t bytes = accessor.count * 2;
  const unsigned char* data = buffer.data.data() + view.byteOffset + accessor.byteOffset;
  // Found by reading the data, not from the maximum the accessor may declare, because
  // build_primitive relies on it to keep indices inside the vertices.
  uint32_t largest = 0;
  for (std::size_t i = 0; i < accessor.count; ++i) {
    uint16_t index;
    // The offsets come from the file and may leave data unaligned for uint16_t, so the value is
    // copied out instead of read through a cast pointer.
    std::memcpy(&index, data + i * 2, 2);
    largest = std::max<uint32_t>(largest, index);
  }
  *max_index = largest;
  // A reference into the model, like the textures. Without BGFX_BUFFER_INDEX32 in the flags, bgfx
  // takes the indices as 16-bit.
  return bgfx::createIndexBuffer(bgfx::makeRef(data, uint32_t(bytes)), BGFX_BUFFER_NONE);
}

// Turns separate attribute views, such as all positions followed by all normals, into interleaved
// vertices. It collects and sorts the attributes, judges each one, adds the usable ones to a
// layout, then packs them vertex by vertex. A dropped attribute does not fail the primitive as
// long as another one remains.
bgfx::VertexBufferHandle GLTFScene::build_vertex_buffer(const tinygltf::Primitive& primitive,
                                                        std::size_t* vertex_count) {
  const tinygltf::Model& model = gltf->model;
  // By the time a Record exists, its accessor, view and buffer have been range-checked, so the
  // later loops index the model directly.
  struct Record {
    std::size_t view_offset;
    int accessor;
    std::string name;
  };
  std::vector<Record> records;
  for (const auto& [name, accessor_index] : primitive.attributes) {
    if (!in_range(accessor_index, model.accessors)) {
      std::cerr << "Vertex buffer accessor index out of range: " << name << std::endl;
      continue;
    }
    const tinygltf::Accessor& accessor = model.accessors[std::size_t(accessor_index)];
    if (!in_range(accessor.bufferView, model.bufferViews)) {
      std::cerr << "Vertex buffer view index out of range: " << name << std::endl;
      continue;
    }
    const tinygltf::BufferView& view = model.bufferViews[std::size_t(accessor.bufferView)];
    if (!in_range(view.buffer, model.buffers) ||
        !fits(view.byteOffset, view.byteLength, model.buffers[std::size_t(view.buffer)].data.size())) {
      std::cerr << "Vertex buffer view exceeds buffer size: " << name << std::endl;
      continue;
    }
    records.push_back({view.byteOffset, accessor_index, name});
  }
  // The attributes arrive in name order; sorting by place in the file lets the contiguity check
  // and the layout follow the data. NORMAL at offset 288 and POSITION at 0 become POSITION,
  // NORMAL. Equal offsets keep their name order.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.view_offset < b.view_offset; });

  // The checks of the file's layout, in the order they are reported. An
  // attribute whose bytes cannot be read as its vertices is left out of the
  // layout; the rest is packed.
  std::vector<bool> usable(records.size(), true);
  int buffer_id = -1;
  std::size_t count = 0;
  std::size_t base_offset = 0;
  std::size_t running = 0;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const tinygltf::Accessor& accessor = model.accessors[std::size_t(records[r].accessor)];
    const tinygltf::BufferView& view = model.bufferViews[std::size_t(accessor.bufferView)];
    // The first attribute in the file sets the reference for the others, and its count is the
    // vertex count even if it is itself left out later.
    if (r == 0) {
      buffer_id = view.buffer;
      count = accessor.count;
      base_offset = view.byteOffset;
    }
    if (accessor.byteOffset != 0) std::cerr << "Vertex buffer accessor byte offset is not 0" << std::endl;
    if (accessor.sparse.isSparse) {
      std::cerr << "Vertex buffer accessor is sparse and not supported" << std::endl;
      usable[r] = false;
    }
    if (view.buffer != buffer_id) {
      std::cerr << "Vertex buffer accessor buffer id is not the same as the first buffer id" << std::endl;
    }
    if (view.byteLength == 0) std::cerr << "Buffer view has zero length" << std::endl;
    if (view.byteStride != 0) {
      std::cerr << "Only tight packed buffers are supported" << std::endl;
      usable[r] = false;
    }
    if (view.target != kArrayBuffer) std::cerr << "Only array buffers are supported" << std::endl;
    if (r != 0 && accessor.count != count) {
      std::cerr << "Vertex buffer accessor count is not the same as the first accessor count" << std::endl;
      usable[r] = false;
    }
    // running is the sum of the view lengths so far. After 24 positions in a 288-byte view, the
    // next view should start 288 bytes past the first. A gap is only reported, because each
    // attribute is read from its own view.
    if (view.byteOffset < base_offset || view.byteOffset - base_offset != running) {
      std::cerr << "Vertex buffer accessor buffer view byte offset is not the same as the previous buffer view EOS"
                << std::endl;
    }
    running += view.byteLength;
    // Every vertex of the attribute must lie inside its view.
    const auto components = tables::gltf_components.find(accessor.type);
    // An accessor type missing from the table is passed over here; add_vertex_attribute reports it
    // and drops the attribute.
    if (usable[r] && components != tables::gltf_components.end()) {
      // Four bytes per component, as only float accessors are kept. A VEC3 takes 12 bytes, so a
      // 288-byte view holds 24 vertices and a count of 25 drops the attribute.
      const std::size_t per_vertex = std::size_t(components->second) * 4;
      if (accessor.byteOffset > view.byteLength || count > (view.byteLength - accessor.byteOffset) / per_vertex) {
        std::cerr << "Vertex buffer accessor exceeds its view: " << records[r].name << std::endl;
        usable[r] = false;
      }
    }
  }

  bgfx::VertexLayout layout;
  layout.begin(bgfx::RendererType::Noop);
  for (std::size_t r = 0; r < records.size(); ++r) {
    const tinygltf::Accessor& accessor = model.accessors[std::size_t(records[r].accessor)];
    if (usable[r]) {
      // The order of the calls fixes the offsets: POSITION then NORMAL, both VEC3, land at 0 and
      // 12 with a stride of 24. The result goes back into usable because the packing loop must
      // skip whatever the layout lacks.
      usable[r] = add_vertex_attribute(layout, accessor, records[r].name);
    } else {
      // Its messages, but not into the layout.
      bgfx::VertexLayout unused;
      add_vertex_attribute(unused.begin(bgfx::RendererType::Noop), accessor, records[r].name);
    }
  }
  layout.end();

  const std::size_t stride = layout.getStride();
  // The sizes also differ once an attribute has been dropped: 24 vertices with 576 bytes of
  // positions and normals need only 288 without the normals. This is reported and the build goes
  // on.
  if (stride * count != running) {
    std::cerr << "Vertex buffer layout size does not match contiguous buffer view size" << std::endl;
    std::cerr << "Vertex Count: " << count << std::endl;
    std::cerr << "Actual Layout size: " << running << std::endl;
    std::cerr << "Expected Layout size: " << stride * count << std::endl;
  }
  // A zero stride means no attribute reached the layout. A primitive without attributes ends here
  // too, with count still 0.
  if (stride == 0 || count == 0) {
    std::cerr << "Primitive has no usable vertices" << std::endl;
    return BGFX_INVALID_HANDLE;
  }
  // count is bounded by the bytes of a view, so the product cannot wrap.
  if (stride * count > std::numeric_limits<uint32_t>::max()) {
    std::cerr << "Vertex buffer is too large: " << count << " vertices" << std::endl;
    return BGFX_INVALID_HANDLE;
  }

  // Packed at the layout's size, whatever the views add up to.
  std::vector<uint8_t> packed(stride * count, 0);
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (!usable[r]) continue;
    const tinygltf::Accessor& accessor = model.accessors[std::size_t(records[r].accessor)];
    const tinygltf::BufferView& view = model.bufferViews[std::size_t(accessor.bufferView)];
    const unsigned char* source =
        model.buffers[std::size_t(view.buffer)].data.data() + view.byteOffset + accessor.byteOffset;
    // The two at() lookups cannot throw: a record is still usable only if add_vertex_attribute
    // found its type and name in the same tables.
    const std::size_t components = tables::gltf_components.at(accessor.type);
    const std::size_t read = std::min<std::size_t>(components, 4);
    const auto attribute = bgfx::Attrib::Enum(tables::gltf_attributes.at(records[r].name));
    for (std::size_t i = 0; i < count; ++i) {
      // vertexPack takes four floats whatever the attribute's size, so absent components stay
      // zero. For a VEC2, vertex 5 is read from byte 5 * 2 * 4 = 40 and fills the first two
      // values.
      float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      std::memcpy(values, source + i * components * 4, read * 4);
      bgfx::vertexPack(values, accessor.normalized, attribute, layout, packed.data(), uint32_t(i));
    }
  }
  // bgfx gets a reference to these bytes, so they must not be freed or resized while it may read
  // them. When vertex_data grows, its inner vectors are moved and keep their storage, so
  // references given out for earlier primitives stay valid.
  vertex_data.push_back(std::move(packed));
  const std::vector<uint8_t>& bytes = vertex_data.back();
  *vertex_count = count;
  return bgfx::createVertexBuffer(bgfx::makeRef(bytes.data(), uint32_t(bytes.size())), layout, BGFX_BUFFER_NONE);
}

// Runs all three checks before giving up, so each problem of an attribute is reported. The layout
// is changed only on success.
bool GLTFScene::add_vertex_attribute(bgfx::VertexLayout& layout, const tinygltf::Accessor& accessor,
                                     const std::string& name) {
  bool ok = true;
  if (accessor.componentType != kFloat) {
    std::cerr << "Only float accessors are supported" << std::endl;
    ok = false;
  }
  const auto attribute = tables::gltf_attributes.find(name);
  if (attribute == tables::gltf_attributes.end()) {
    std::cerr << "Unsupported attribute name: " << name << std::endl;
    ok = false;
  }
  const auto components = tables::gltf_components.find(accessor.type);
  if (components == tables::gltf_components.end()) {
    std::cerr << "Unsupported data type: " << accessor.type << std::endl;
    ok = false;
  }
  if (!ok) return false;
  layout.add(bgfx::Attrib::Enum(attribute->second), components->second, bgfx::AttribType::Float,
             accessor.normalized, false);
  return true;
}

// Builds the tree depth first. The index, cycle, depth and object-count checks come before
// anything is made, and a null return drops the node with everything below it while its siblings
// go on.
std::shared_ptr<Object> GLTFScene::build_node(int index, std::vector<int>& path) {
  const tinygltf::Model& model = gltf->model;
  if (!in_range(index, model.nodes)) {
    std::cerr << "Node index out of range: " << index << std::endl;
    return nullptr;
  }
  const tinygltf::Node& node = model.nodes[std::size_t(index)];
  // Only ancestors are compared. A node that lists its own parent as a child is cut there, while a
  // node listed by two different parents is built twice, as separate objects.
  if (std::find(path.begin(), path.end(), index) != path.end()) {
    std::cerr << "Node cycle cut at: " << node.name << std::endl;
    return nullptr;
  }
  // path holds the ancestors, so a root has none and the deepest node allowed has 63, which makes
  // 64 levels.
  if (path.size() >= std::size_t(kGltfMaxNodeDepth)) {
    std::cerr << "Node tree too deep at: " << node.name << std::endl;
    return nullptr;
  }
  // The count runs over the whole scene. A chain of 20 nodes that each list the next one twice
  // would unfold into 2^20 - 1 objects, about a million, well within the depth limit. The message
  // is printed once, since every remaining node ends up here.
  if (objects_built_ >= kGltfMaxObjects) {
    if (!object_limit_reported_) std::cerr << "Too many nodes: " << kGltfMaxObjects << " built" << std::endl;
    object_limit_reported_ = true;
    return nullptr;
  }
  if (node.mesh >= 0 && !in_range(node.mesh, model.meshes)) {
    std::cerr << "Node mesh index out of range: " << node.name << std::endl;
    return nullptr;
  }
  if (node.camera >= 0 && !in_range(node.camera, model.cameras)) {
    std::cerr << "Node camera index out of range: " << node.name << std::endl;
    return nullptr;
  }
  const Eigen::Affine3f transform = node_transform(node);

  std::shared_ptr<Object> object;
  const tinygltf::Camera* camera = node.camera >= 0 ? &model.cameras[std::size_t(node.camera)] : nullptr;
  // A perspective camera wins over a mesh on the same node, and a camera of another type keeps the
  // mesh out as well.
  if (camera != nullptr && camera->type == "perspective") {
    const tinygltf::PerspectiveCamera& p = camera->perspective;
    // glTF stores yfov in radians and the division turns it into degrees: 0.7854 becomes about 45.
    object = std::make_shared<PerspectiveCamera>(float(p.yfov * 180.0 / 3.1415927410125732), float(p.aspectRatio),
                                                 float(p.znear), float(p.zfar));
    object->name = node.name;
  } else if (camera == nullptr && node.mesh >= 0) {
    auto primitives = std::make_shared<PrimitiveObject>();
    primitives->name = node.name;
    if (auto it = meshes.find(model.meshes[std::size_t(node.mesh)].name); it != meshes.end()) {
      // Copies the list of pointers, not the primitives: nodes with the same mesh share its
      // Primitives, but each can empty its own list.
      primitives->primitives = it->second;
    }
    object = std::move(primitives);
  } else {
    // No camera and no mesh, or a camera of another type: a plain object
    // that keeps its transform and children.
    object = std::make_shared<Object>(node.name, std::vector<std::shared_ptr<Object>>{});
  }
  object->transform = transform;
  object->rest_transform = transform;
  // Counted before the children, so the recursion below already sees this node in the total.
  ++objects_built_;

  // The node is on the path only while its children are built. Without the matching pop, later
  // siblings would look like its descendants and could be cut as cycles or as too deep.
  path.push_back(index);
  for (int child : node.children) {
    if (auto built = build_node(child, path)) object->children.push_back(std::move(built));
  }
  path.pop_back();
  return object;
}

// A part that is missing or has the wrong length keeps its default: no translation, no rotation,
// unit scale.
Eigen::Affine3f node_transform(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    std::cerr << "GLTF matrix transform not supported" << std::endl;
    return Eigen::Affine3f::Identity();
  }
  Eigen::Vector3f translation(0.0f, 0.0f, 0.0f);
  // In glTF order x, y, z, w, so the identity has its 1 last. Eigen's constructor takes w first,
  // which is why q[3] leads below.
  float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  Eigen::Vector3f scale(1.0f, 1.0f, 1.0f);
  if (node.translation.size() == 3) {
    translation = Eigen::Vector3f(float(node.translation[0]), float(node.translation[1]), float(node.translation[2]));
  }
  if (node.rotation.size() == 4) {
    for (int i = 0; i < 4; ++i) q[i] = float(node.rotation[std::size_t(i)]);
  }
  if (node.scale.size() == 3) scale = Eigen::Vector3f(float(node.scale[0]), float(node.scale[1]), float(node.scale[2]));
  // The quaternion as stored (x, y, z, w), not normalised.
  const Eigen::Quaternionf rotation(q[3], q[0], q[1], q[2]);
  Eigen::Affine3f m = Eigen::Affine3f::Identity();
  // Scale acts first, then rotation, then translation. With scale 2, a quarter turn about z and
  // translation (1, 0, 0), the point (1, 0, 0) goes to (2, 0, 0), then (0, 2, 0), then (1, 2, 0).
  m.linear() = rotation.toRotationMatrix() * scale.asDiagonal();
  m.translation() = translation;
  return m;
}

// A GLTFScene that did not build is released, with all it had made, before the fallback is
// created. material is moved only there, where nothing else needs it.
std::shared_ptr<Scene> make_scene(std::shared_ptr<Material> material, std::shared_ptr<GLTF> gltf,
                                  std::vector<std::shared_ptr<Object>>) {
  if (gltf) {
    auto scene = std::make_shared<GLTFScene>(std::move(gltf));
    if (scene->is_valid) {
      setup_template_nodes(scene, false, false, material);
      return scene;
    }
  }
  return std::make_shared<ViewportQuadScene>(std::move(material));
}

bool setup_template_nodes(std::shared_ptr<Object> scene, bool keep_template_primitives, bool template_visible,
                          std::shared_ptr<Material> material) {
  if (auto facemesh = scene->find(tables::kFacemeshTemplate)) {
    // Only a PrimitiveObject has a list to empty; an object of another kind with this name is
    // still shown or hidden.
    if (auto primitives = std::dynamic_pointer_cast<PrimitiveObject>(facemesh); primitives && !keep_template_primitives) {
      primitives->primitives.clear();
    }
    facemesh->visible = template_visible;
  }
  // The cast gives null both for a missing node and for one of another kind, so either case is
  // skipped.
  if (auto preprocess = std::dynamic_pointer_cast<PrimitiveObject>(scene->find(tables::kPreprocess))) {
    if (material) {
      // Primitives are shared through their mesh, so another node that uses the same mesh gets the
      // material too.
      for (const auto& primitive : preprocess->primitives) primitive->material = material;
    }
  }
  return true;
}

}  // namespace velmora::effects
