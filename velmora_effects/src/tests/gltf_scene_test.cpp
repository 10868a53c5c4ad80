// Building scenes from glTF files generated in a temporary folder: the
// message of every check with whether the build goes on, the texture and
// material tables, interleaving, render states, node transforms and cameras,
// graphs that are not trees, make_scene and setup_template_nodes, damaged
// files, and a generated scene drawn through its own camera on OpenGL.
#include "velmora_effects/src/gltf_scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "velmora_effects/src/camera.h"
#include "velmora_effects/src/materials/blur_material.h"
#include "velmora_effects/src/materials/unlit_material.h"
#include "velmora_effects/src/materials/view_space_materials.h"
#include "velmora_effects/src/static_tables.h"
#include "velmora_effects/src/tests/gltf_files.h"
#include "velmora_effects/src/tests/test_support.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test::base64;
using test::glb;
using test::write_file;

// An 8-bit PNG written with stb.
std::string png8(int w, int h, int channels) {
  // The pixels follow a fixed pattern modulo 256, so a failing case repeats exactly: byte 7 is 7 *
  // 37 + 5 = 264, stored as 8.
  std::vector<uint8_t> pixels(size_t(w) * h * channels);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + 5);
  std::string out;
  // stb takes a plain function pointer, so the lambda captures nothing and gets the string through
  // the context pointer. It appends because stb may deliver the data in more than one call. The
  // last argument is the row stride, here without padding.
  stbi_write_png_to_func([](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
  }, &out, w, h, channels, pixels.data(), w * channels);
  return out;
}

// The bitwise, reflected CRC-32 that PNG chunks carry: it starts from all ones and is complemented
// at the end.
uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG stores its integers with the high byte first. The braces build a string of exactly four
// characters, so zero bytes are kept, where a C string would end at the first one.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A 16-bit PNG (stb writes only 8 bits): colour type 2 (RGB) or 6 (RGBA),
// the image data in one stored deflate block.
std::string png16(int w, int h, int channels) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // Each PNG row starts with a filter type byte; 0 means that the samples follow unfiltered.
    raw += '\0';
    // 16-bit samples are big-endian, so substr(2) keeps the low two of the four bytes. For y = 1,
    // i = 2 the value is 977 + 262 = 1239, written as 04 D7.
    for (int i = 0; i < w * channels; ++i) raw += be32(uint32_t((y * 977 + i * 131) & 0xFFFF)).substr(2);
  }
  // Adler-32 of the uncompressed rows, which ends a zlib stream. It must cover the filter bytes
  // too, so it runs over raw after all rows are in place.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored deflate block has a 16-bit length, so the rows with their filter bytes must fit in
  // 65535 bytes. A 2x3 RGBA image needs 3 * (1 + 16) = 51.
  const uint16_t len = uint16_t(raw.size());
  // The two-byte zlib header. The next byte, 1, marks the last block and the stored type, after
  // which the length begins on a byte boundary.
  std::string z = "\x78\x01";
  z += '\x01';
  // Deflate writes the length with the low byte first, unlike the rest of a PNG, followed by its
  // complement. 51 becomes 33 00 CC FF.
  z += char(len & 0xFF);
  z += char(len >> 8);
  z += char(~len & 0xFF);
  z += char((~len >> 8) & 0xFF);
  z += raw + be32((b << 16) | a);
  // A chunk's length counts the data alone, while its checksum covers the type and the data.
  auto chunk = [](const std::string& type, const std::string& data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc32(type + data));
  };
  // The header chunk is 13 bytes: width, height, bit depth, colour type, then three zeros for
  // compression, filter method and no interlacing.
  std::string ihdr = be32(uint32_t(w)) + be32(uint32_t(h));
  ihdr += char(16);
  ihdr += char(channels == 4 ? 6 : 2);
  ihdr += std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// A unit quad in the xy plane (corners at +-0.5), its attributes in three
// views: positions at 0, normals at 48, texture coordinates at 96, indices
// at 128.
struct SceneFile {
  // Tests edit this document before write(). The buffer has no uri here: write() sets the uri and
  // the length on a copy, so the same object can be written as each kind in turn.
  json doc;
  // The bytes of buffer 0. Tests patch them by offset, for example 128 + 2 * i for the low byte of
  // index i, and write() takes the buffer's length from here.
  std::string bin;

  SceneFile() {
    // The corners run counter-clockwise seen from +z, the side the normals point to.
    const float positions[4][3] = {{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {-0.5f, 0.5f, 0}};
    const float normals[4][3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    const float uvs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Two triangles sharing the diagonal from corner 0 to corner 2. Vertex 3 is used by the last
    // index alone, so a test that cuts the vertices to three has just that index to change.
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    bin.append(reinterpret_cast<const char*>(positions), sizeof(positions));
    bin.append(reinterpret_cast<const char*>(normals), sizeof(normals));
    bin.append(reinterpret_cast<const char*>(uvs), sizeof(uvs));
    bin.append(reinterpret_cast<const char*>(indices), sizeof(indices));
    // The view offsets follow from the arrays above: 4 * 12 = 48 bytes of positions, 48 of
    // normals, 4 * 8 = 32 of texture coordinates and 12 of indices, 140 in all. The attribute
    // names are deliberately in another order than the views, which the interleaving tests depend
    // on.
    doc = json::parse(R"({
      "asset": {"version": "2.0"},
      "scenes": [{"nodes": [0]}],
      "nodes": [{"name": "root", "mesh": 0, "translation": [1, 2, 3]}],
      "meshes": [{"name": "quad", "primitives": [
        {"attributes": {"TEXCOORD_0": 2, "POSITION": 0, "NORMAL": 1}, "indices": 3, "material": 0}]}],
      "materials": [{"name": "red", "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1]},
                     "extensions": {"KHR_materials_unlit": {}}}],
      "accessors": [
        {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3"},
        {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC3"},
        {"bufferView": 2, "componentType": 5126, "count": 4, "type": "VEC2"},
        {"bufferView": 3, "componentType": 5123, "count": 6, "type": "SCALAR"}],
      "bufferViews": [
        {"buffer": 0, "byteOffset": 0, "byteLength": 48, "target": 34962},
        {"buffer": 0, "byteOffset": 48, "byteLength": 48, "target": 34962},
        {"buffer": 0, "byteOffset": 96, "byteLength": 32, "target": 34962},
        {"buffer": 0, "byteOffset": 128, "byteLength": 12, "target": 34963}],
      "buffers": [{"byteLength": 140}]
    })");
  }

  // A texture of an image file "<name>.png" beside the scene, with a sampler
  // when min_filter is not 0; returns the texture's index.
  int add_texture(const std::string& name, const std::string& png, int min_filter = 0, int wrap_s = 10497) {
    images.emplace_back(name + ".png", png);
    // Indexing a missing key creates a null value, and push_back turns null into an array, so the
    // first texture needs no special case.
    doc["images"].push_back({{"name", name}, {"uri", name + ".png"}});
    json texture = {{"source", int(doc["images"].size()) - 1}};
    // With 0 the texture names no sampler at all, which is a case of its own in the filter table
    // test.
    if (min_filter != 0) {
      // The magnifying filter and the T wrap are fixed, so differences in the created texture come
      // from min_filter and wrap_s.
      doc["samplers"].push_back({{"minFilter", min_filter}, {"magFilter", 9729}, {"wrapS", wrap_s}, {"wrapT", 10497}});
      texture["sampler"] = int(doc["samplers"].size()) - 1;
    }
    doc["textures"].push_back(texture);
    return int(doc["textures"].size()) - 1;
  }

  // Writes the file (".gltf" with an external .bin, ".data.gltf" with a data
  // URI, ".glb" with a BIN chunk) and returns its path.
  fs::path write(const fs::path& folder, const std::string& kind = ".gltf") const {
    json d = doc;
    // The length follows bin, so a test may grow or cut the bytes without touching the document.
    // Other buffers keep the length they were given, and an edit of this one's length is
    // overwritten.
    d["buffers"][0]["byteLength"] = bin.size();
    // The extra files are written for the .glb kind as well, because its images are still referred
    // to by a uri relative to the scene.
    for (const auto& [file, bytes] : images) write_file(folder / file, bytes);
    if (kind == ".glb") {
      const fs::path path = folder / "scene.glb";
      // Buffer 0 keeps no uri here, which in a .glb means that its bytes are in the BIN chunk.
      write_file(path, glb(d.dump(), bin));
      return path;
    }
    if (kind == ".data.gltf") {
      d["buffers"][0]["uri"] = "data:application/octet-stream;base64," + base64(bin);
    } else {
      d["buffers"][0]["uri"] = "scene.bin";
      write_file(folder / "scene.bin", bin);
    }
    // Both text kinds end up as scene.gltf; ".data.gltf" merely selects how the buffer is stored.
    // Two writes into one folder overwrite each other, so callers use a folder per file.
    const fs::path path = folder / "scene.gltf";
    write_file(path, d.dump());
    return path;
  }

  // File name and bytes of what write() puts beside the scene. Mostly PNGs, but the case with two
  // buffers passes its second .bin through here too.
  std::vector<std::pair<std::string, std::string>> images;
};

// What a build wrote to std::cerr, and the scene.
struct Built {
  std::shared_ptr<GLTFScene> scene;
  std::string messages;
};

// The model is loaded before the capture starts, so messages holds what the construction of the
// scene prints and nothing from parsing. A load error shows up here because the build repeats it.
Built build_from(std::shared_ptr<GLTF> gltf) {
  ::testing::internal::CaptureStderr();
  auto scene = std::make_shared<GLTFScene>(std::move(gltf));
  return {scene, ::testing::internal::GetCapturedStderr()};
}

// Gives each loaded file a numbered folder of its own (f0, f1, ...), so the rows of a table test
// cannot pick up each other's scene.bin or images.
class GltfSceneTest : public test::NoopTest {
 protected:
  std::shared_ptr<GLTF> load(const SceneFile& file, const std::string& kind = ".gltf") {
    const fs::path folder = tmp_.path() / ("f" + std::to_string(files_++));
    auto gltf = std::make_shared<GLTF>(file.write(folder, kind).string());
    // This records a failure but does not stop the test, and the model is returned anyway. Callers
    // that go on to edit the model check has_error again first.
    EXPECT_FALSE(gltf->has_error) << gltf->error;
    return gltf;
  }
  Built build(const SceneFile& file, const std::string& kind = ".gltf") { return build_from(load(file, kind)); }

  test::TempDir tmp_;
  int files_ = 0;
};

// Offset and count are in floats, not bytes: floats_of(bytes, 8, 8) reads bytes 32 to 63, the
// second vertex of a 32-byte layout. There is no bounds check, so tests assert the size of the
// buffer first. memcpy avoids reading the bytes through a float pointer.
std::vector<float> floats_of(const std::vector<uint8_t>& bytes, size_t first, size_t n) {
  std::vector<float> out(n);
  std::memcpy(out.data(), bytes.data() + first * 4, n * 4);
  return out;
}

TEST_F(GltfSceneTest, ConstantTablesAsTheRendererReadsThem) {
  EXPECT_EQ(blur_kernel_params.at(4).taps, 24u);
  EXPECT_EQ(blur_kernel_params.at(4).sigma, 21.0f);
  EXPECT_EQ(blur_kernel_params.count(5), 0u);
  EXPECT_EQ(compute_kernel(2, 1.0f).size(), 14u) << "the blur reads the shared table";
  EXPECT_EQ(tables::gltf_attributes.size(), 17u);
  EXPECT_EQ(tables::gltf_attributes.at("INDICIES"), bgfx::Attrib::Indices);
  EXPECT_EQ(tables::gltf_attributes.count("INDICES"), 0u);
  EXPECT_EQ(tables::gltf_attributes.at("TEXCOORD_7"), bgfx::Attrib::TexCoord7);
  // No name may lead to the skinning weights, in agreement with the later case where WEIGHTS_0 is
  // reported as an unsupported attribute.
  for (const auto& [name, attribute] : tables::gltf_attributes) EXPECT_NE(attribute, bgfx::Attrib::Weight) << name;
  EXPECT_EQ(tables::gltf_components.at(TINYGLTF_TYPE_MAT4), 16);
  // The scene without a file must hold a node under the name in the table, because setup code
  // finds the quad by that name. A null material is enough for the lookup.
  auto viewport = std::make_shared<ViewportQuadScene>(nullptr);
  EXPECT_NE(viewport->find(tables::kPreprocess), nullptr);
}

TEST_F(GltfSceneTest, BuildsTheQuadFromEveryContainer) {
  for (const std::string kind : {".gltf", ".data.gltf", ".glb"}) {
    SCOPED_TRACE(kind);
    const Built b = build(SceneFile(), kind);
    ASSERT_TRUE(b.scene->is_valid) << b.messages;
    EXPECT_EQ(b.messages, "");
    ASSERT_EQ(b.scene->children.size(), 1u);
    auto root = std::dynamic_pointer_cast<PrimitiveObject>(b.scene->children[0]);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name, "root");
    EXPECT_TRUE(root->transform.translation().isApprox(Eigen::Vector3f(1, 2, 3)));
    // The rest transform starts as a copy of the node's transform, so a later change to one can be
    // compared with the other.
    EXPECT_TRUE(root->rest_transform.matrix().isApprox(root->transform.matrix()));
    ASSERT_EQ(root->primitives.size(), 1u);
    // Pointer equality, not equal content: the node refers to the same primitive object that the
    // scene lists under the mesh name.
    EXPECT_EQ(root->primitives[0], b.scene->meshes.at("quad")[0]) << "shared with the scene's mesh list";
    auto material = std::dynamic_pointer_cast<UnlitMaterial>(root->primitives[0]->material);
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material, b.scene->materials.at("red"));
    EXPECT_EQ(material->name, "red");
    EXPECT_EQ(material->base_color, (Vec4{1, 0, 0, 1}));
    EXPECT_EQ(root->primitives[0]->state, kGltfCullingState);
    ASSERT_EQ(b.scene->vertex_data.size(), 1u);
    // 32-byte vertices: position, normal, texture coordinate, whatever the
    // order of the attribute names.
    const auto& bytes = b.scene->vertex_data[0];
    ASSERT_EQ(bytes.size(), 128u);
    // The second vertex, floats 8 to 15: position (0.5, -0.5, 0), normal (0, 0, 1), texture
    // coordinate (1, 0).
    EXPECT_EQ(floats_of(bytes, 8, 8), (std::vector<float>{0.5f, -0.5f, 0, 0, 0, 1, 1, 0}));
  }
}

TEST_F(GltfSceneTest, InterleavesByBufferViewOrder) {
  // Texture coordinates first in the buffer, then normals, then positions.
  SceneFile file;
  // The same blocks in reverse order: 32 bytes of texture coordinates at 0, normals at 32,
  // positions at 80. They still add up to 128, so the index view keeps its offset.
  std::string bin = file.bin.substr(96, 32) + file.bin.substr(48, 48) + file.bin.substr(0, 48) + file.bin.substr(128);
  file.bin = bin;
  // The views keep their numbers and just their offsets move, so the result shows that the vertex
  // layout follows the offsets and not the view numbers or the attribute names.
  file.doc["bufferViews"][2]["byteOffset"] = 0;
  file.doc["bufferViews"][1]["byteOffset"] = 32;
  file.doc["bufferViews"][0]["byteOffset"] = 80;
  const Built b = build(file);
  ASSERT_TRUE(b.scene->is_valid) << b.messages;
  EXPECT_EQ(b.messages, "");
  const auto& bytes = b.scene->vertex_data.at(0);
  ASSERT_EQ(bytes.size(), 128u);
  // The second vertex again, now as texture coordinate (1, 0), normal (0, 0, 1), position (0.5,
  // -0.5, 0).
  EXPECT_EQ(floats_of(bytes, 8, 8), (std::vector<float>{1, 0, 0, 0, 1, 0.5f, -0.5f, 0}));
}

// Rows the loader itself would refuse or rewrite (it sets the targets of the
// views that primitives use) edit the loaded model instead of the file.
struct MessageCase {
  const char* what;
  // Either edit may be null and is then skipped.
  std::function<void(SceneFile&)> edit_file;
  std::function<void(tinygltf::Model&)> edit_model;  // after loading, before building
  // The whole output of the build, compared exactly, so an additional message fails the row as
  // well.
  std::string messages;
  bool valid;
  // Checked for valid builds alone, since the loop moves on before reading it when the scene is
  // invalid.
  size_t primitives;  // of the mesh "quad"
};

TEST_F(GltfSceneTest, EveryCheckWritesItsLineAndGoesOnOrStops) {
  // Follows when the mesh loses its single primitive. The mesh stays in the table with an empty
  // list and the scene remains valid, which is why such rows expect true and 0.
  const std::string no_prims = "No primitives found for mesh: quad\n";
  // In the layout messages the actual size is the sum of the view lengths, 48 + 48 + 32 = 128, and
  // the expected size is the vertex count times the bytes of the accepted attributes. Dropping the
  // normals gives 4 * 20 = 80, dropping the texture coordinates 4 * 24 = 96. An emptied texture
  // coordinate view reduces both sums to 96, so that row has no layout message.
  const std::vector<MessageCase> cases = {
      {"no scenes", [](SceneFile& f) { f.doc["scenes"] = json::array(); }, nullptr,
       "GLTF Warning: No scenes found\n", false, 0},
      {"two scenes", [](SceneFile& f) { f.doc["scenes"].push_back({{"nodes", {0}}}); }, nullptr,
       "GLTF Warning: Multiple scenes found, using first scene\n", true, 1},
      {"no nodes", [](SceneFile& f) { f.doc["scenes"][0]["nodes"] = json::array(); }, nullptr,
       "GLTF Warning: No nodes found\n", false, 1},
      {"mesh name collision", [](SceneFile& f) { f.doc["meshes"].push_back(f.doc["meshes"][0]); }, nullptr,
       "Mesh name collision: quad\n", true, 1},
      {"mesh without primitives",
       [](SceneFile& f) { f.doc["meshes"].push_back({{"name", "empty"}, {"primitives", json::array()}}); }, nullptr,
       "No primitives found for mesh: empty\n", true, 1},
      {"index accessor byte offset",
       [](SceneFile& f) {
         f.doc["accessors"][3]["byteOffset"] = 2;
         // Five indices from byte 2 end at 2 + 10 = 12, exactly the view's length. With six the
         // range check would refuse the primitive, and the row is about the offset alone.
         f.doc["accessors"][3]["count"] = 5;
       },
       nullptr, "Index buffer accessor byte offset is not 0\n", true, 1},
      {"sparse indices", nullptr, [](tinygltf::Model& m) { m.accessors[3].sparse.isSparse = true; },
       "Index buffer accessor is sparse and not supported\n" + no_prims, true, 0},
      {"32-bit indices", nullptr, [](tinygltf::Model& m) { m.accessors[3].componentType = 5125; },
       "Only unsigned short indices are supported\n" + no_prims, true, 0},
      {"vector indices", nullptr, [](tinygltf::Model& m) { m.accessors[3].type = TINYGLTF_TYPE_VEC2; },
       "Only scalar indices are supported\n" + no_prims, true, 0},
      {"empty index view", nullptr, [](tinygltf::Model& m) { m.bufferViews[3].byteLength = 0; },
       "Index buffer view has zero length\n" + no_prims, true, 0},
      {"strided index view", nullptr, [](tinygltf::Model& m) { m.bufferViews[3].byteStride = 4; },
       "Only tight packed index buffers are supported\n" + no_prims, true, 0},
      {"index view of another target", nullptr, [](tinygltf::Model& m) { m.bufferViews[3].target = 34962; },
       "Only element array index buffers are supported\n", true, 1},
      {"index view past its buffer", nullptr, [](tinygltf::Model& m) { m.bufferViews[3].byteLength = 14; },
       "Index buffer view exceeds buffer size\n" + no_prims, true, 0},
      {"odd index view", [](SceneFile& f) { f.doc["bufferViews"][3]["byteLength"] = 11; }, nullptr,
       "Index buffer view is not a whole number of 16-bit indices\n" + no_prims, true, 0},
      {"index count past its view", [](SceneFile& f) { f.doc["accessors"][3]["count"] = 7; }, nullptr,
       "Index buffer accessor exceeds its view\n" + no_prims, true, 0},
      {"index past the vertices",
       [](SceneFile& f) {
         // The low byte of the third index, which changes from 2 to 9 while the mesh has vertices
         // 0 to 3.
         f.bin[128 + 4] = 9;
       },
       nullptr, "Index 9 is outside the 4 vertices\n" + no_prims, true, 0},
      {"primitive without indices", [](SceneFile& f) { f.doc["meshes"][0]["primitives"][0].erase("indices"); },
       nullptr, "Primitive without indices is not supported\n" + no_prims, true, 0},
      {"vertex accessor byte offset",
       [](SceneFile& f) {
         f.doc["accessors"][2]["byteOffset"] = 4;
         // Three texture coordinates from byte 4 end at 28 of the view's 32 bytes, where four
         // would need 36. All three counts drop together so that the check for differing counts
         // stays quiet. The views still total 128 bytes against 3 * 32 = 96.
         f.doc["accessors"][0]["count"] = 3;
         f.doc["accessors"][1]["count"] = 3;
         f.doc["accessors"][2]["count"] = 3;
         f.bin[128 + 10] = 1;  // the last index, 3, becomes 1
       },
       nullptr,
       "Vertex buffer accessor byte offset is not 0\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 3\n"
       "Actual Layout size: 128\nExpected Layout size: 96\n",
       true, 1},
      {"sparse vertices", nullptr, [](tinygltf::Model& m) { m.accessors[1].sparse.isSparse = true; },
       "Vertex buffer accessor is sparse and not supported\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 4\n"
       "Actual Layout size: 128\nExpected Layout size: 80\n",
       true, 1},
      {"vertex views in two buffers",
       [](SceneFile& f) {
         f.doc["buffers"].push_back({{"byteLength", 48}, {"uri", "second.bin"}});
         // 16 filler bytes and the 32 bytes of texture coordinates make the declared 48. The view
         // then starts at 16, behind the filler.
         f.images.emplace_back("second.bin", std::string(16, '\0') + f.bin.substr(96, 32));
         f.doc["bufferViews"][2]["buffer"] = 1;
         f.doc["bufferViews"][2]["byteOffset"] = 16;
       },
       nullptr,
       "Vertex buffer accessor buffer id is not the same as the first buffer id\n"
       "Vertex buffer accessor buffer view byte offset is not the same as the previous buffer view EOS\n"
       "Vertex buffer accessor buffer view byte offset is not the same as the previous buffer view EOS\n",
       true, 1},
      {"empty vertex view", nullptr, [](tinygltf::Model& m) { m.bufferViews[2].byteLength = 0; },
       "Buffer view has zero length\nVertex buffer accessor exceeds its view: TEXCOORD_0\n",
       true, 1},
      {"strided vertex view", nullptr, [](tinygltf::Model& m) { m.bufferViews[1].byteStride = 12; },
       "Only tight packed buffers are supported\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 4\n"
       "Actual Layout size: 128\nExpected Layout size: 80\n",
       true, 1},
      {"vertex view of another target", nullptr, [](tinygltf::Model& m) { m.bufferViews[0].target = 0; },
       "Only array buffers are supported\n", true, 1},
      {"vertex counts differ", [](SceneFile& f) { f.doc["accessors"][1]["count"] = 3; }, nullptr,
       "Vertex buffer accessor count is not the same as the first accessor count\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 4\n"
       "Actual Layout size: 128\nExpected Layout size: 80\n",
       true, 1},
      {"gap between vertex views",
       [](SceneFile& f) {
         // The four bytes push the texture coordinates from 96 to 100 and the indices from 128 to
         // 132. Both offsets are moved to match, so the data stays right and the gap is the one
         // thing to report.
         f.bin.insert(96, 4, '\0');
         f.doc["bufferViews"][2]["byteOffset"] = 100;
         f.doc["bufferViews"][3]["byteOffset"] = 132;
       },
       nullptr,
       "Vertex buffer accessor buffer view byte offset is not the same as the previous buffer view EOS\n", true, 1},
      {"non-float attribute", [](SceneFile& f) { f.doc["accessors"][2]["componentType"] = 5123; }, nullptr,
       "Only float accessors are supported\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 4\n"
       "Actual Layout size: 128\nExpected Layout size: 96\n",
       true, 1},
      {"unknown attribute",
       [](SceneFile& f) {
         auto& attributes = f.doc["meshes"][0]["primitives"][0]["attributes"];
         // The accessor stays the same under the new name, so its view still counts towards the
         // actual size while the attribute is left out of the layout.
         attributes["WEIGHTS_0"] = attributes["TEXCOORD_0"];
         attributes.erase("TEXCOORD_0");
       },
       nullptr,
       "Unsupported attribute name: WEIGHTS_0\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 4\n"
       "Actual Layout size: 128\nExpected Layout size: 96\n",
       true, 1},
      {"unknown data type", nullptr, [](tinygltf::Model& m) { m.accessors[2].type = 99; },
       "Unsupported data type: 99\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 4\n"
       "Actual Layout size: 128\nExpected Layout size: 96\n",
       true, 1},
      {"vertex count past its view", [](SceneFile& f) {
         // Five elements need 60 bytes of a 48-byte view, or 40 of the 32 for texture coordinates,
         // so each attribute is dropped. The expected size becomes 5 * 0 = 0 and no vertices are
         // left to draw.
         for (int i = 0; i < 3; ++i) f.doc["accessors"][i]["count"] = 5;
       }, nullptr,
       "Vertex buffer accessor exceeds its view: POSITION\nVertex buffer accessor exceeds its view: NORMAL\n"
       "Vertex buffer accessor exceeds its view: TEXCOORD_0\n"
       "Vertex buffer layout size does not match contiguous buffer view size\nVertex Count: 5\n"
       "Actual Layout size: 128\nExpected Layout size: 0\nPrimitive has no usable vertices\n" + no_prims,
       true, 0},
      {"triangle strip", [](SceneFile& f) { f.doc["meshes"][0]["primitives"][0]["mode"] = 5; }, nullptr,
       "Unsupported primitive mode: 5\n", true, 1},
      {"material index out of range", [](SceneFile& f) { f.doc["meshes"][0]["primitives"][0]["material"] = 4; },
       nullptr, "Primitive material index out of range: 4\n", true, 1},
      {"matrix transform",
       [](SceneFile& f) {
         // glTF allows a node either a matrix or separate translation, rotation and scale, so the
         // translation has to go first.
         f.doc["nodes"][0].erase("translation");
         f.doc["nodes"][0]["matrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
       },
       nullptr, "GLTF matrix transform not supported\n", true, 1},
      {"scene node out of range", [](SceneFile& f) { f.doc["scenes"][0]["nodes"].push_back(7); }, nullptr,
       "Node index out of range: 7\n", true, 1},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    SceneFile file;
    if (c.edit_file) c.edit_file(file);
    auto gltf = load(file);
    // load() has already recorded the failure; editing a model that did not load could index empty
    // lists.
    if (gltf->has_error) continue;
    if (c.edit_model) c.edit_model(gltf->model);
    const Built b = build_from(gltf);
    EXPECT_EQ(b.messages, c.messages);
    EXPECT_EQ(b.scene->is_valid, c.valid);
    if (!b.scene->is_valid) {
      // A build that stops leaves no partial tree behind.
      EXPECT_TRUE(b.scene->children.empty());
      continue;
    }
    EXPECT_EQ(b.scene->meshes.at("quad").size(), c.primitives);
    for (const auto& primitive : b.scene->meshes.at("quad")) {
      // Holds also for the row with a material index out of range: the primitive gets a default
      // material instead of a null one.
      ASSERT_NE(primitive->material, nullptr);
      // A triangle list whatever the mode; the default material is double-sided.
      EXPECT_EQ(primitive->state,
                primitive->material == b.scene->materials.at("red") ? kGltfCullingState : kGltfDoubleSidedState);
    }
  }
}

TEST_F(GltfSceneTest, LoadErrorsArePrintedByTheBuild) {
  const fs::path path = tmp_.path() / "scene.obj";
  write_file(path, "{}");
  const Built b = build_from(std::make_shared<GLTF>(path.string()));
  // The file is refused by its extension, whatever it contains. The build prints the loader's
  // error and then its warning line, which appears even though the warning text is empty.
  EXPECT_EQ(b.messages, "GLTF Error: Unsupported file extension: .obj\nGLTF Warning: \n");
  EXPECT_FALSE(b.scene->is_valid);
}

TEST_F(GltfSceneTest, TexturesFollowTheFilterWrapAndFormatTables) {
  struct Case {
    int min_filter;
    int wrap_s;
    std::string png;
    // Compared as a prefix, so whatever else the recorded event says after the flags does not
    // matter.
    std::string detail;  // of the recorded texture
    std::string messages;
  };
  // In bgfx's sampler bits 0x14a is clamp on U and V (0x2 + 0x8) plus point for minifying and
  // magnifying (0x40 + 0x100), and 0x285 is mirror on U and V (0x1 + 0x4) plus anisotropic for
  // both (0x80 + 0x200). As add_texture fixes magFilter and wrapT, this shows that minFilter and
  // wrapS decide both directions. Unknown values are reported and leave the flags at 0.
  const std::vector<Case> cases = {
      {9729, 10497, png8(3, 2, 3), "3x2 RGB8 mips 1 flags 0x0", ""},
      {9728, 33071, png8(2, 2, 4), "2x2 RGBA8 mips 1 flags 0x14a", ""},
      {9987, 33648, png16(2, 3, 4), "2x3 RGBA16 mips 1 flags 0x285", ""},
      {0, 10497, png8(2, 2, 4), "2x2 RGBA8 mips 1 flags 0x0", ""},
      {9986, 33000, png8(2, 2, 3), "2x2 RGB8 mips 1 flags 0x0", "Unsupported filter: 9986\nUnsupported wrap: 33000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    SceneFile file;
    const int texture = file.add_texture("picture", c.png, c.min_filter, c.wrap_s);
    file.doc["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"] = {{"index", texture}};
    // Drops the events of the previous rows, so exactly one creation is expected below.
    bgfx::testing::clear_recorded_events();
    const Built b = build(file);
    ASSERT_TRUE(b.scene->is_valid) << b.messages;
    EXPECT_EQ(b.messages, c.messages);
    ASSERT_EQ(b.scene->textures.size(), 1u);
    frame();
    const auto created = test::events_of(bgfx::testing::EventKind::Create, "texture");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].handle, b.scene->textures.at(0).idx);
    EXPECT_EQ(created[0].detail.substr(0, c.detail.size()), c.detail) << created[0].detail;
    auto material = std::dynamic_pointer_cast<UnlitMaterial>(b.scene->materials.at("red"));
    ASSERT_NE(material, nullptr);
    // std::get throws unless the input holds a plain texture handle, so this checks the kind of
    // source as well as its value.
    EXPECT_EQ(std::get<bgfx::TextureHandle>(material->inputs.at(0).source).idx, b.scene->textures.at(0).idx);
    EXPECT_FALSE(material->inputs.at(0).owns_texture) << "the scene owns its textures";
  }
}

TEST_F(GltfSceneTest, TexturesThatCannotBeMadeStopTheBuild) {
  struct Case {
    const char* what;
    std::string png;
    std::function<void(SceneFile&)> edit_file;
    std::function<void(tinygltf::Model&)> edit_model;
    // Each row expects the specific reason first and then the common stop line.
    std::string messages;
  };
  const std::string stop = "Texture handle is invalid\n";
  // The format message gives the image name, then channels, bits per channel and component type,
  // as in "1 8 5121" for the grey PNG. The byte count rows edit the decoded image after loading: 2
  // * 2 * 4 = 16 bytes are required, and pop_back leaves 15.
  const std::vector<Case> cases = {
      {"grey", png8(2, 2, 1), nullptr, nullptr, "Unsupported format: picture, 1 8 5121\n" + stop},
      {"16-bit RGB", png16(2, 2, 3), nullptr, nullptr, "Unsupported format: picture, 3 16 5123\n" + stop},
      {"no bytes", png8(2, 2, 4), nullptr, [](tinygltf::Model& m) { m.images[0].image.clear(); },
       "Image data is empty: picture\n" + stop},
      {"short bytes", png8(2, 2, 4), nullptr, [](tinygltf::Model& m) { m.images[0].image.pop_back(); },
       "Image data size mismatch: picture\n" + stop},
      {"no source", png8(2, 2, 4), [](SceneFile& f) { f.doc["textures"][0].erase("source"); }, nullptr,
       "Texture has no image source\n" + stop},
      {"source out of range", png8(2, 2, 4), [](SceneFile& f) { f.doc["textures"][0]["source"] = 3; }, nullptr,
       "Texture image index out of range: 3\n" + stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneFile file;
    file.add_texture("picture", c.png);
    // A second texture with nothing wrong, there to show that the build stops at the first failure
    // instead of skipping it.
    file.add_texture("second", png8(2, 2, 4));
    if (c.edit_file) c.edit_file(file);
    auto gltf = load(file);
    if (gltf->has_error) continue;
    if (c.edit_model) c.edit_model(gltf->model);
    const Built b = build_from(gltf);
    EXPECT_EQ(b.messages, c.messages);
    EXPECT_FALSE(b.scene->is_valid);
    EXPECT_TRUE(b.scene->children.empty());
    EXPECT_TRUE(b.scene->textures.empty()) << "the second texture is never made";
  }
}

// The extras value "passthrough" selects the passthrough material, KHR_materials_unlit the unlit
// one, and anything else becomes Blinn-Phong. A base colour texture is handed on as a handle that
// the material does not own.
TEST_F(GltfSceneTest, MaterialRules) {
  SceneFile file;
  const int texture = file.add_texture("picture", png8(2, 2, 4));
  file.doc["materials"] = json::parse(R"([
    {"name": "lit", "pbrMetallicRoughness": {"baseColorFactor": [0.5, 0.25, 1, 1], "baseColorTexture": {"index": 0}}},
    {"name": "through", "extras": {"velmora_material": "passthrough"},
     "pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}},
    {"name": "other", "extras": {"velmora_material": "glass"}},
    {"name": "plain", "extensions": {"KHR_materials_unlit": {}}},
    {"name": "missing", "pbrMetallicRoughness": {"baseColorTexture": {"index": 5}},
     "extensions": {"KHR_materials_unlit": {}}}])");
  const Built b = build(file);
  ASSERT_TRUE(b.scene->is_valid) << b.messages;
  EXPECT_EQ(b.messages, "");
  const uint16_t handle = b.scene->textures.at(size_t(texture)).idx;
  // Reads the first input as a plain handle; an input without a texture holds the invalid handle,
  // not an empty slot.
  auto raw = [](const std::shared_ptr<Material>& m) { return std::get<bgfx::TextureHandle>(m->inputs.at(0).source).idx; };

  auto lit = std::dynamic_pointer_cast<BlinnPhongMaterial>(b.scene->materials.at("lit"));
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->name, "lit");
  EXPECT_EQ(lit->base_color, (Vec4{0.5f, 0.25f, 1, 1}));
  EXPECT_EQ(raw(lit), handle);
  EXPECT_EQ(lit->params[1], (Vec4{0.1f, 0.1f, 0.1f, 30.0f}));
  EXPECT_EQ(lit->params[4], (Vec4{-1.0f, 0.0f, 0.0f, 0.0f}));

  auto through = std::dynamic_pointer_cast<PassthroughMaterial>(b.scene->materials.at("through"));
  ASSERT_NE(through, nullptr);
  EXPECT_EQ(through->name, "through");
  EXPECT_EQ(raw(through), handle);
  EXPECT_FALSE(through->inputs[0].owns_texture);

  auto other = b.scene->materials.at("other");
  EXPECT_NE(std::dynamic_pointer_cast<BlinnPhongMaterial>(other), nullptr) << "another value is ignored";
  EXPECT_EQ(raw(other), bgfx::kInvalidHandle);

  // "missing" asks for texture 5 of one. It must end up like "plain", with no texture and the flag
  // at 0, and no message is written for it.
  for (const char* name : {"plain", "missing"}) {
    auto unlit = b.scene->materials.at(name);
    EXPECT_NE(std::dynamic_pointer_cast<UnlitMaterial>(unlit), nullptr) << name;
    EXPECT_EQ(std::dynamic_pointer_cast<BlinnPhongMaterial>(unlit), nullptr) << name;
    EXPECT_EQ(raw(unlit), bgfx::kInvalidHandle) << name;
    EXPECT_EQ(std::dynamic_pointer_cast<UnlitMaterial>(unlit)->has_texture[0], 0.0f) << name;
  }
  // Looking up index 5 must not insert a default entry, as operator[] on a map would.
  EXPECT_EQ(b.scene->textures.size(), 1u) << "the lookup adds no entry";
}

TEST_F(GltfSceneTest, StatesFollowDoubleSidedness) {
  SceneFile file;
  file.doc["materials"].push_back({{"name", "both"}, {"doubleSided", true}});
  auto& primitives = file.doc["meshes"][0]["primitives"];
  primitives.push_back(primitives[0]);
  primitives.push_back(primitives[0]);
  // Three copies of one primitive: the first keeps the red material, the second takes the
  // double-sided one, the third has no material.
  primitives[1]["material"] = 1;
  primitives[2].erase("material");
  const Built b = build(file);
  ASSERT_TRUE(b.scene->is_valid) << b.messages;
  const auto& quad = b.scene->meshes.at("quad");
  ASSERT_EQ(quad.size(), 3u);
  // The full values are spelled out so that a change to the constants is noticed. They differ in
  // bit 36 alone, in bgfx's culling field: set for the single-sided material, clear for the
  // double-sided one and for the default.
  EXPECT_EQ(quad[0]->state, UINT64_C(0x010000500656501F));
  EXPECT_EQ(quad[1]->state, UINT64_C(0x010000400656501F));
  EXPECT_EQ(quad[1]->material, b.scene->materials.at("both"));
  EXPECT_EQ(quad[2]->state, UINT64_C(0x010000400656501F));
  auto white = std::dynamic_pointer_cast<UnlitMaterial>(quad[2]->material);
  ASSERT_NE(white, nullptr) << "rendering needs a material";
  EXPECT_EQ(white->base_color, (Vec4{1, 1, 1, 1}));
}

TEST_F(GltfSceneTest, NodeTransformsCamerasAndSharedNodes) {
  SceneFile file;
  // glTF orders a quaternion x, y, z, w, so (0, 0, s, s) is a turn of 90 degrees about z.
  const double s = std::sqrt(0.5);
  file.doc["cameras"] = json::parse(
      R"([{"type": "perspective", "perspective": {"yfov": 0.7854, "aspectRatio": 1.5, "znear": 0.5, "zfar": 50}},
          {"type": "orthographic", "orthographic": {"xmag": 1, "ymag": 1, "znear": 0.1, "zfar": 10}}])");
  file.doc["nodes"] = json::array();
  file.doc["nodes"].push_back({{"name", "trs"}, {"translation", {1, 2, 3}}, {"rotation", {0, 0, s, s}},
                               {"scale", {2, 3, 4}}, {"children", {2, 3}}});
  file.doc["nodes"].push_back({{"name", "eye"}, {"camera", 0}, {"translation", {0, 0, 5}}});
  file.doc["nodes"].push_back({{"name", "shared"}, {"mesh", 0}, {"rotation", {0, 0, 1}}});
  file.doc["nodes"].push_back({{"name", "flat"}, {"camera", 1}, {"children", {2}}});
  // Node 2 is listed as a root as well as being a child of nodes 0 and 3.
  file.doc["scenes"][0]["nodes"] = {0, 1, 2};
  const Built b = build(file);
  ASSERT_TRUE(b.scene->is_valid) << b.messages;
  EXPECT_EQ(b.messages, "") << "a rotation of three numbers keeps the identity without a message";
  ASSERT_EQ(b.scene->children.size(), 3u);

  const auto& trs = b.scene->children[0];
  // Scale first, then rotation, then translation. The point (1, 0, 0) scales to (2, 0, 0), turns
  // to (0, 2, 0) and moves to (1, 4, 3), which is the first column plus the last.
  Eigen::Matrix4f expected;
  expected << 0, -3, 0, 1,  //
      2, 0, 0, 2,           //
      0, 0, 4, 3,           //
      0, 0, 0, 1;
  EXPECT_TRUE(trs->transform.matrix().isApprox(expected, 1e-5f)) << trs->transform.matrix();
  EXPECT_TRUE(trs->rest_transform.matrix().isApprox(expected, 1e-5f));

  auto eye = std::dynamic_pointer_cast<PerspectiveCamera>(b.scene->children[1]);
  ASSERT_NE(eye, nullptr);
  EXPECT_EQ(eye->name, "eye");
  EXPECT_TRUE(eye->transform.translation().isApprox(Eigen::Vector3f(0, 0, 5))) << "the node's, not the camera's own";
  // The constructor takes degrees and the file radians: 0.7854 is 45 degrees to within rounding,
  // hence the looser tolerance.
  PerspectiveCamera reference(45.0f, 1.5f, 0.5f, 50.0f);
  EXPECT_TRUE(eye->projection.isApprox(reference.projection, 1e-4f)) << "45 degrees";

  // "shared" under the scene, under "trs" and under "flat": three objects.
  auto flat = trs->children.at(1);
  EXPECT_EQ(std::dynamic_pointer_cast<Camera>(flat), nullptr) << "no camera of another type";
  EXPECT_EQ(flat->name, "flat");
  ASSERT_EQ(flat->children.size(), 1u);
  const std::shared_ptr<Object> copies[] = {b.scene->children[2], trs->children.at(0), flat->children[0]};
  for (const auto& copy : copies) {
    EXPECT_EQ(copy->name, "shared");
    EXPECT_TRUE(copy->transform.matrix().isIdentity());
  }
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_NE(copies[1], copies[2]);
}

TEST_F(GltfSceneTest, GraphsThatAreNotTreesEnd) {
  {
    SCOPED_TRACE("cycle");
    SceneFile file;
    // Root leads to "back", whose children are root (already on the path), itself (also on the
    // path) and 9 (no such node). Each is reported in that order and dropped, so "back" ends up
    // without children.
    file.doc["nodes"][0]["children"] = {1};
    file.doc["nodes"].push_back({{"name", "back"}, {"children", {0, 1, 9}}});
    const Built b = build(file);
    ASSERT_TRUE(b.scene->is_valid);
    EXPECT_EQ(b.messages, "Node cycle cut at: root\nNode cycle cut at: back\nNode index out of range: 9\n");
    ASSERT_EQ(b.scene->children[0]->children.size(), 1u);
    EXPECT_TRUE(b.scene->children[0]->children[0]->children.empty());
  }
  {
    SCOPED_TRACE("shared at every level");
    SceneFile file;
    file.doc["nodes"] = json::array();
    // Each node lists the next one twice, so the number of objects doubles per level and would
    // reach 2^40 at the leaf. No node is its own ancestor, so cycle detection does not help; the
    // limit on the total has to end the build. 40 levels stay clear of the depth limit tested
    // below.
    for (int i = 0; i < 40; ++i) file.doc["nodes"].push_back({{"name", "n" + std::to_string(i)}, {"children", {i + 1, i + 1}}});
    file.doc["nodes"].push_back({{"name", "leaf"}, {"mesh", 0}});
    const Built b = build(file);
    ASSERT_TRUE(b.scene->is_valid);
    EXPECT_EQ(b.messages, "Too many nodes: 10000 built\n");
    size_t count = 0;
    // A std::function, because the lambda has to call itself.
    std::function<void(const Object&)> walk = [&](const Object& o) {
      ++count;
      for (const auto& c : o.children) walk(*c);
    };
    walk(*b.scene);
    // The walk counts the scene object itself, which is not one of the built nodes.
    EXPECT_EQ(count, kGltfMaxObjects + 1);
  }
  {
    SCOPED_TRACE("deep chain");
    SceneFile file;
    file.doc["nodes"] = json::array();
    for (int i = 0; i < 100; ++i) file.doc["nodes"].push_back({{"name", "n" + std::to_string(i)}, {"children", {i + 1}}});
    file.doc["nodes"].push_back({{"name", "leaf"}});
    const Built b = build(file);
    ASSERT_TRUE(b.scene->is_valid);
    // The message names n64, which is 64 steps below the first node. The build is cut there with a
    // single message and still counts as valid.
    EXPECT_EQ(b.messages, "Node tree too deep at: n64\n");
  }
  {
    SCOPED_TRACE("mesh and camera out of range");
    SceneFile file;
    file.doc["nodes"].push_back({{"name", "bad_mesh"}, {"mesh", 3}});
    file.doc["nodes"].push_back({{"name", "bad_camera"}, {"camera", 2}});
    // The two bad nodes come before the good one, so the test shows that the build goes on past
    // them.
    file.doc["scenes"][0]["nodes"] = {1, 2, 0};
    const Built b = build(file);
    ASSERT_TRUE(b.scene->is_valid);
    EXPECT_EQ(b.messages, "Node mesh index out of range: bad_mesh\nNode camera index out of range: bad_camera\n");
    ASSERT_EQ(b.scene->children.size(), 1u);
    EXPECT_EQ(b.scene->children[0]->name, "root");
  }
}

TEST_F(GltfSceneTest, MakeSceneAndTemplateNodes) {
  auto material = std::make_shared<UnlitMaterial>(bgfx::TextureHandle BGFX_INVALID_HANDLE, Vec4{0, 1, 0, 1});
  // Without a file there is no scene to build, so make_scene falls back to the quad.
  EXPECT_NE(std::dynamic_pointer_cast<ViewportQuadScene>(make_scene(material, nullptr, {})), nullptr);
  const fs::path bad = tmp_.path() / "scene.txt";
  write_file(bad, "");
  ::testing::internal::CaptureStderr();
  // A file that failed to load gives the same fallback, with the given material on its
  // "preprocess" quad. The messages are captured just to keep the test output quiet.
  auto fallback = make_scene(material, std::make_shared<GLTF>(bad.string()), {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(std::dynamic_pointer_cast<ViewportQuadScene>(fallback), nullptr);
  auto quad = std::dynamic_pointer_cast<PrimitiveObject>(fallback->find("preprocess"));
  ASSERT_NE(quad, nullptr);
  EXPECT_EQ(quad->primitives[0]->material, material);

  SceneFile file;
  // Both names are ones the setup looks for, and both nodes use mesh 0. Emptying the face node
  // below must therefore leave the primitive list of "preprocess" alone.
  file.doc["nodes"] = json::parse(R"([{"name": "preprocess", "mesh": 0, "children": [1]},
                                      {"name": "facemesh_template", "mesh": 0}])");
  auto gltf = load(file);
  auto scene = std::dynamic_pointer_cast<GLTFScene>(make_scene(material, gltf, {}));
  ASSERT_NE(scene, nullptr);
  auto preprocess = std::dynamic_pointer_cast<PrimitiveObject>(scene->find("preprocess"));
  auto face = std::dynamic_pointer_cast<PrimitiveObject>(scene->find("facemesh_template"));
  ASSERT_NE(preprocess, nullptr);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(preprocess->primitives.at(0)->material, material);
  EXPECT_TRUE(face->primitives.empty());
  EXPECT_FALSE(face->visible);

  // A second scene from the same model, built directly, so that setup_template_nodes can be called
  // with other arguments than make_scene passed for the empty options.
  auto kept = std::make_shared<GLTFScene>(gltf);
  EXPECT_TRUE(setup_template_nodes(kept, true, true, nullptr));
  face = std::dynamic_pointer_cast<PrimitiveObject>(kept->find("facemesh_template"));
  EXPECT_EQ(face->primitives.size(), 1u);
  EXPECT_TRUE(face->visible);
  EXPECT_EQ(std::dynamic_pointer_cast<PrimitiveObject>(kept->find("preprocess"))->primitives[0]->material,
            kept->materials.at("red"))
      << "no material given: the file's stays";
}

TEST_F(GltfSceneTest, DestructionFreesTexturesAndBuffers) {
  SceneFile file;
  // No material uses this texture: the scene creates and must free each texture of the file,
  // referenced or not.
  file.add_texture("picture", png8(2, 2, 4));
  auto gltf = load(file);
  bgfx::testing::clear_recorded_events();
  {
    // The scene dies at the end of this block while the model lives on, so the resources have to
    // be released by the scene itself.
    const Built b = build_from(gltf);
    ASSERT_TRUE(b.scene->is_valid) << b.messages;
    frame();
  }
  // Another frame after the scene is gone, before the create and destroy events are compared.
  frame();
  for (const char* resource : {"texture", "vertex_buffer", "index_buffer"}) {
    EXPECT_EQ(test::events_of(bgfx::testing::EventKind::Create, resource).size(),
              test::events_of(bgfx::testing::EventKind::Destroy, resource).size())
        << resource;
  }
  // Equal counts would also hold if nothing had been created, so one real texture is required.
  EXPECT_EQ(test::events_of(bgfx::testing::EventKind::Create, "texture").size(), 1u);
}

// Damaged variants of valid files of both kinds: each is refused or built,
// never read or written out of bounds (the sanitizer stage runs this), and
// every build ends.
TEST_F(GltfSceneTest, DamagedFilesNeverReadOutOfBounds) {
  SceneFile file;
  file.add_texture("picture", png8(2, 2, 4));
  std::vector<std::pair<std::string, std::string>> variants;  // kind, bytes
  for (const std::string kind : {".gltf", ".glb"}) {
    const fs::path folder = tmp_.path() / ("valid" + kind);
    std::ifstream in(file.write(folder, kind), std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as a function declaration.
    const std::string valid((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cuts at every 13th length, starting with the empty file.
    for (size_t cut = 0; cut < valid.size(); cut += 13) variants.emplace_back(kind, valid.substr(0, cut));
    for (size_t at = 0; at < valid.size(); at += 11) {
      std::string flipped = valid;
      // Inverts all eight bits of one byte per variant. In the JSON text, an ASCII character turns
      // into a byte above 127.
      flipped[at] = char(~flipped[at]);
      variants.emplace_back(kind, flipped);
    }
  }
  // Edits that stay well-formed JSON but carry extreme numbers. The values near 2^64 are meant for
  // end computations that wrap: an offset of uint64_t(-2) plus the 12 bytes of the index view
  // gives 10, which looks as if it lay inside the 140-byte buffer. Others point at views,
  // accessors, samplers or nodes that do not exist, or shorten the bytes under unchanged views.
  const std::vector<std::function<void(SceneFile&)>> huge = {
      [](SceneFile& f) { f.doc["accessors"][0]["count"] = 1u << 31; },
      [](SceneFile& f) { f.doc["accessors"][3]["count"] = 4000000000u; },
      [](SceneFile& f) { f.doc["accessors"][1]["byteOffset"] = uint64_t(1) << 62; },
      [](SceneFile& f) { f.doc["accessors"][3]["byteOffset"] = uint64_t(-4); },
      [](SceneFile& f) { f.doc["bufferViews"][0]["byteOffset"] = uint64_t(1) << 40; },
      [](SceneFile& f) { f.doc["bufferViews"][3]["byteOffset"] = uint64_t(-2); },
      [](SceneFile& f) { f.doc["bufferViews"][2]["byteLength"] = uint64_t(-16); },
      [](SceneFile& f) { f.doc["bufferViews"][1]["buffer"] = 7; },
      [](SceneFile& f) { f.doc["accessors"][2]["bufferView"] = 12; },
      [](SceneFile& f) { f.doc["meshes"][0]["primitives"][0]["indices"] = 40; },
      [](SceneFile& f) { f.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = 40; },
      [](SceneFile& f) { f.doc["nodes"][0]["children"] = {0, -1, 1000000}; },
      [](SceneFile& f) { f.doc["textures"][0]["sampler"] = 3; },
      [](SceneFile& f) { f.bin.resize(100); },
      [](SceneFile& f) { f.doc["accessors"][0]["type"] = "MAT4"; },
      [](SceneFile& f) { f.doc["accessors"][2]["type"] = "SCALAR"; },
  };
  std::vector<fs::path> paths;
  for (size_t i = 0; i < variants.size(); ++i) {
    // All variants share the folder "t", so their relative names for the buffer and the image lead
    // to one undamaged copy there.
    const fs::path path = tmp_.path() / "t" / ("v" + std::to_string(i) + variants[i].first);
    write_file(path, variants[i].second);
    paths.push_back(path);
  }
  // The text variants read their buffer and image beside them.
  file.write(tmp_.path() / "t");
  for (size_t i = 0; i < huge.size(); ++i) {
    for (const std::string kind : {".gltf", ".glb"}) {
      // A fresh copy for each edit and kind, so damage does not add up.
      SceneFile damaged = file;
      huge[i](damaged);
      paths.push_back(damaged.write(tmp_.path() / ("h" + std::to_string(i) + kind), kind));
    }
  }
  int built = 0;
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    ::testing::internal::CaptureStderr();
    // Unlike load(), this expects nothing of has_error: being refused is a fine outcome here. The
    // scene is built even then, since it has to cope with a model that failed to load.
    auto gltf = std::make_shared<GLTF>(path.string());
    auto scene = std::make_shared<GLTFScene>(gltf);
    ::testing::internal::GetCapturedStderr();
    built += scene->is_valid;
    for (const auto& [name, primitives] : scene->meshes) {
      // Checked for invalid scenes too, in case a build stopped after its meshes were made.
      for (const auto& p : primitives) EXPECT_NE(p->material, nullptr);
    }
  }
  frame();
  // Guards against a test that passes because each variant is refused before the interesting code
  // runs.
  EXPECT_GT(built, 0) << "some variants still build";
}

// A generated scene seen through its own perspective camera: the red quad in
// the middle, the view's clear colour at the corners.
class GltfScenePixelTest : public test::GlTest {};

TEST_F(GltfScenePixelTest, GeneratedSceneThroughItsCamera) {
  test::TempDir tmp;
  SceneFile file;
  // Switches culling off, so the pixels do not depend on the winding of the quad.
  file.doc["materials"][0]["doubleSided"] = true;
  file.doc["cameras"] = json::parse(
      R"([{"type": "perspective", "perspective": {"yfov": 0.7854, "aspectRatio": 1.0, "znear": 0.1, "zfar": 100}}])");
  // A glTF camera looks along its own -z, so from z = 3 it faces the quad at the origin. Its
  // aspect ratio of 1 matches the 16x16 view.
  file.doc["nodes"] = json::parse(R"([{"name": "eye", "camera": 0, "translation": [0, 0, 3]},
                                      {"name": "quad", "mesh": 0}])");
  file.doc["scenes"][0]["nodes"] = {0, 1};
  for (const std::string kind : {".gltf", ".glb"}) {
    SCOPED_TRACE(kind);
    auto gltf = std::make_shared<GLTF>(file.write(tmp.path() / kind, kind).string());
    ASSERT_FALSE(gltf->has_error) << gltf->error;
    auto scene = std::make_shared<GLTFScene>(gltf);
    ASSERT_TRUE(scene->is_valid);
    View view(scene, "gltf_pixels", View::kReadback, 0, 330, 16, 16);
    view.render_sync(true);
    // The filler differs from both expected colours, so pixels that read_back leaves unwritten
    // fail the checks.
    std::vector<uint8_t> bgra(view.get_output_size(), 0xAB);
    view.read_back(bgra.data(), true);
    // Pixels are four bytes in blue, green, red, alpha order, so red is {0, 0, 255, 255}. The
    // values are returned as int because a failed comparison then prints numbers and not
    // characters.
    auto at = [&](int x, int y) {
      const size_t i = (size_t(y) * 16 + x) * 4;
      return std::vector<int>{bgra[i], bgra[i + 1], bgra[i + 2], bgra[i + 3]};
    };
    EXPECT_EQ(at(8, 8), (std::vector<int>{0, 0, 255, 255})) << "the quad, red";
    EXPECT_EQ(at(7, 7), (std::vector<int>{0, 0, 255, 255}));
    // 0.5 at distance 3 with a 45-degree field of view: 3.2 of the 8 pixels
    // from the centre to the edge.
    EXPECT_EQ(at(8, 5), (std::vector<int>{0, 0, 255, 255}));
    // The quad spans about 8 - 3.2 = 4.8 to 8 + 3.2 = 11.2 on both axes. Pixel 10 has its centre
    // at 10.5, inside, and pixel 12 at 12.5, outside. Pixels 4 and 11, close to the edge, are left
    // out because rounding could decide them.
    EXPECT_EQ(at(10, 8), (std::vector<int>{0, 0, 255, 255})) << "not stretched";
    EXPECT_EQ(at(8, 3), (std::vector<int>{0x30, 0x30, 0x70, 0xff})) << "outside: the clear colour";
    EXPECT_EQ(at(12, 8), (std::vector<int>{0x30, 0x30, 0x70, 0xff}));
    EXPECT_EQ(at(0, 0), (std::vector<int>{0x30, 0x30, 0x70, 0xff}));
    EXPECT_EQ(at(15, 15), (std::vector<int>{0x30, 0x30, 0x70, 0xff}));
  }
}

}  // namespace
}  // namespace velmora::effects
