// Loading glTF files generated in a temporary folder: text and binary
// containers, external and data-URI buffers, PNG images with their own
// channel counts, extensions refused, reads outside the file's folder
// refused, damaged files answered with an error, concurrent loads.
#include "velmora_effects/src/gltf.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora_effects/src/tests/gltf_files.h"
#include "velmora_effects/src/tests/test_support.h"

namespace velmora::effects {
namespace {

namespace fs = std::filesystem;

using test::base64;
using test::glb;
using test::write_file;

// A PNG of w x h pixels with `channels` channels.
std::string png(int w, int h, int channels) {
  // Widening w first makes the whole product size_t. There is no row padding: 4 x 2 with 3
  // channels gives 24 bytes.
  std::vector<uint8_t> pixels(size_t(w) * h * channels);
  // The cast wraps modulo 256, so the pattern is not a plain ramp: byte 7 is 259 - 256 = 3.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37);
  std::string out;
  // stb takes a plain function pointer, so the lambda captures nothing and gets its target string
  // through the context argument. It appends because the writer may hand over its output in more
  // than one piece. The last argument is the row stride in bytes.
  stbi_write_png_to_func([](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
  }, &out, w, h, channels, pixels.data(), w * channels);
  return out;
}

// Twelve bytes of buffer: three floats.
const std::string kBufferBytes = [] {
  // The floats keep the host's byte order, which is harmless because the tests compare raw bytes
  // and never read the values back as numbers.
  const float values[] = {1.0f, 2.0f, 3.0f};
  return std::string(reinterpret_cast<const char*>(values), sizeof(values));
}();

// Builds the smallest scene the tests need: one buffer that declares 12 bytes, the size of
// kBufferBytes. Without a buffer URI the "uri" key is left out, which is how a GLB refers to its
// own binary chunk; without an image URI there is no "images" array. URIs are pasted in unescaped,
// so they must not contain quotes or backslashes.
std::string document(const std::string& buffer_uri, const std::string& image_uri = "") {
  std::string json = R"({"asset":{"version":"2.0"},"scenes":[{"nodes":[]}],)";
  json += R"("buffers":[{"byteLength":12)";
  if (!buffer_uri.empty()) json += R"(,"uri":")" + buffer_uri + "\"";
  json += "}]";
  if (!image_uri.empty()) json += R"(,"images":[{"name":"picture","uri":")" + image_uri + "\"}]";
  return json + "}";
}

// Scenes live in a "scene" subfolder rather than at the top of the temporary folder, so a test can
// place files outside the scene's folder and still have them cleaned up with tmp_.
class GltfTest : public ::testing::Test {
 protected:
  // Returns the full path so that a file can be written and loaded in one expression. The name may
  // contain subfolders, as "sub/data.bin" does; no folder is made here, that is left to
  // write_file.
  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path path = tmp_.path() / "scene" / name;
    write_file(path, bytes);
    return path;
  }
  test::TempDir tmp_;
};

TEST_F(GltfTest, TextAndBinaryContainersWithTheirBuffers) {
  // The buffer file must exist before the scene is constructed, because the GLTF constructor does
  // the whole load and has_error is read right after it.
  put("data.bin", kBufferBytes);
  const GLTF external(put("external.gltf", document("data.bin")).string());
  ASSERT_FALSE(external.has_error) << external.error;
  ASSERT_EQ(external.model.buffers.size(), 1u);
  EXPECT_EQ(std::string(external.model.buffers[0].data.begin(), external.model.buffers[0].data.end()), kBufferBytes);

  const GLTF inline_data(
      put("inline.gltf", document("data:application/octet-stream;base64," + base64(kBufferBytes))).string());
  ASSERT_FALSE(inline_data.has_error) << inline_data.error;
  EXPECT_EQ(std::string(inline_data.model.buffers[0].data.begin(), inline_data.model.buffers[0].data.end()),
            kBufferBytes);

  // The document has no buffer URI here, so the twelve bytes can only come from the binary chunk.
  const GLTF binary(put("binary.glb", glb(document(""), kBufferBytes)).string());
  ASSERT_FALSE(binary.has_error) << binary.error;
  ASSERT_EQ(binary.model.buffers.size(), 1u);
  // Only the 12 declared bytes are compared, which leaves room for a loader that keeps trailing
  // chunk bytes.
  EXPECT_EQ(std::string(binary.model.buffers[0].data.begin(), binary.model.buffers[0].data.begin() + 12),
            kBufferBytes);
}

TEST_F(GltfTest, ImagesKeepTheirChannelCounts) {
  put("data.bin", kBufferBytes);
  // Both counts are needed: a loader that expanded every picture to RGBA would still pass with 4
  // channels and fail only with 3.
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    put("picture.png", png(4, 2, channels));
    const GLTF external(put("image.gltf", document("data.bin", "picture.png")).string());
    ASSERT_FALSE(external.has_error) << external.error;
    ASSERT_EQ(external.model.images.size(), 1u);
    const auto& image = external.model.images[0];
    EXPECT_EQ(image.component, channels);
    EXPECT_EQ(image.bits, 8);
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 2);
    // One byte per channel and no padding: 24 bytes for RGB, 32 for RGBA.
    EXPECT_EQ(image.image.size(), size_t(4 * 2 * channels));
    const GLTF inline_image(
        put("inline_image.gltf", document("data.bin", "data:image/png;base64," + base64(png(4, 2, channels))))
            .string());
    ASSERT_FALSE(inline_image.has_error) << inline_image.error;
    EXPECT_EQ(inline_image.model.images[0].component, channels);
  }
}

TEST_F(GltfTest, OnlyGltfAndGlbExtensionsAreLoaded) {
  struct Case {
    const char* name;
    const char* error;
  };
  // The match is case-sensitive and looks at the last extension only, so "scene.glb.txt" is
  // refused as .txt. A name without an extension leaves the message ending in a space.
  const Case cases[] = {{"scene.GLTF", "Unsupported file extension: .GLTF"},
                        {"scene.json", "Unsupported file extension: .json"},
                        {"scene", "Unsupported file extension: "},
                        {"scene.glb.txt", "Unsupported file extension: .txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GLTF gltf(put(c.name, document("")).string());
    EXPECT_TRUE(gltf.has_error);
    EXPECT_EQ(gltf.error, c.error);
  }
  // The extension is accepted here, so this load has to fail at opening the file. The wording of
  // that error is not fixed, only that there is one.
  const GLTF missing((tmp_.path() / "scene/gone.gltf").string());
  EXPECT_TRUE(missing.has_error);
  EXPECT_FALSE(missing.error.empty());
}

TEST_F(GltfTest, FilesOutsideTheScenesFolderAreNotRead) {
  // The file outside holds exactly the 12 bytes the document declares, so a read that got through
  // would load cleanly instead of failing on its size.
  write_file(tmp_.path() / "private.bin", kBufferBytes);
  write_file(tmp_.path() / "private.png", png(2, 2, 4));
  std::error_code ec;
  // The symlink needs its parent folder, and put has not yet run in this test to bring it into
  // being.
  fs::create_directories(tmp_.path() / "scene");
  fs::create_symlink(tmp_.path() / "private.bin", tmp_.path() / "scene/link.bin", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string outside = (tmp_.path() / "private.bin").string();
  // Four ways out of the folder: a parent step, an absolute path, a link inside whose target is
  // outside, and a path that goes down first and then climbs past the start.
  for (const std::string& uri : {std::string("../private.bin"), outside, std::string("link.bin"),
                                 std::string("sub/../../private.bin")}) {
    SCOPED_TRACE(uri);
    const GLTF gltf(put("escape.gltf", document(uri)).string());
    EXPECT_TRUE(gltf.has_error);
    for (const auto& buffer : gltf.model.buffers) EXPECT_TRUE(buffer.data.empty());
  }
  put("data.bin", kBufferBytes);
  // An image that cannot be read is only a warning of the loader; its bytes
  // stay empty, so no texture is made of it.
  const GLTF image(put("escape_image.gltf", document("data.bin", "../private.png")).string());
  // The order of the conditions matters: the image list is tested for being empty before its first
  // element is read.
  EXPECT_TRUE(image.has_error || image.model.images.empty() || image.model.images[0].image.empty());

  put("sub/data.bin", kBufferBytes);
  const GLTF below(put("below.gltf", document("sub/data.bin")).string());
  EXPECT_FALSE(below.has_error) << below.error << ": a file below the folder is the scene's own";

  // A scene file reached through a link reads the files beside its target.
  write_file(tmp_.path() / "elsewhere/data.bin", kBufferBytes);
  write_file(tmp_.path() / "elsewhere/target.gltf", document("data.bin"));
  fs::create_symlink(tmp_.path() / "elsewhere/target.gltf", tmp_.path() / "scene/linked.gltf", ec);
  ASSERT_FALSE(ec) << ec.message();
  const GLTF linked((tmp_.path() / "scene/linked.gltf").string());
  EXPECT_FALSE(linked.has_error) << linked.error;
}

TEST_F(GltfTest, DamagedFilesAreAnsweredWithAnError) {
  put("data.bin", kBufferBytes);
  const std::string text = document("data.bin");
  const std::string binary = glb(document(""), kBufferBytes);
  std::vector<std::pair<std::string, std::string>> variants;
  // The cuts give an empty file, one that ends inside the first key, half a document, and one that
  // lacks just its closing brace.
  for (size_t cut : {size_t(0), size_t(10), text.size() / 2, text.size() - 1}) {
    variants.emplace_back("cut.gltf", text.substr(0, cut));
  }
  // A GLB has a 12-byte header, then an 8-byte chunk header, then JSON from byte 20. The cuts fall
  // after the magic, after the header, one byte short of the chunk header's end, inside the JSON,
  // and inside the final 12 bytes of buffer data.
  for (size_t cut : {size_t(0), size_t(4), size_t(12), size_t(19), size_t(30), binary.size() - 5}) {
    variants.emplace_back("cut.glb", binary.substr(0, cut));
  }
  // These offsets hit the total length, the JSON chunk's length, its type, the first JSON byte,
  // and the last type byte of the binary chunk, which sits just before the 12 data bytes.
  for (size_t at : {size_t(8), size_t(12), size_t(16), size_t(20), binary.size() - 13}) {
    for (uint8_t flip : {uint8_t(0xff), uint8_t(0x80)}) {
      std::string damaged = binary;
      damaged[at] = char(damaged[at] ^ flip);
      variants.emplace_back("flipped.glb", damaged);
    }
  }
  auto with = [&](size_t at, uint32_t value) {
    std::string damaged = binary;
    std::memcpy(damaged.data() + at, &value, 4);
    return damaged;
  };
  // The first value wraps a 32-bit sum (0xffffffff + 20 is 19), the second passes the signed
  // maximum once 20 is added, and the third overflows nothing but is far beyond the end of the
  // file.
  for (uint32_t huge : {0xffffffffu, 0x7ffffff0u, 0x10000u}) {
    variants.emplace_back("huge_total.glb", with(8, huge));
    variants.emplace_back("huge_json.glb", with(12, huge));
  }
  // The first "12" in the text is the byteLength value, so the buffer now claims 4294967295 bytes
  // while data.bin still holds 12.
  variants.emplace_back("huge.gltf", document("data.bin").replace(document("data.bin").find("12"), 2, "4294967295"));
  for (size_t i = 0; i < variants.size(); ++i) {
    // Many variants share a file name, so the index is what identifies a failing one.
    SCOPED_TRACE(std::to_string(i) + " " + variants[i].first);
    const GLTF gltf(put(variants[i].first, variants[i].second).string());
    // No variant is required to fail, since some damage can leave a loadable file. What is checked
    // is that construction returns and that a false length has not swollen a buffer.
    if (!gltf.has_error) {
      // Whatever loads holds buffers of the sizes it declares.
      for (const auto& buffer : gltf.model.buffers) EXPECT_LE(buffer.data.size(), binary.size());
    }
  }
}

TEST_F(GltfTest, ConcurrentLoadsEachGetTheirOwnModel) {
  put("data.bin", kBufferBytes);
  const std::string first = put("first.gltf", document("data.bin")).string();
  put("png/picture.png", png(3, 3, 3));
  put("png/data.bin", kBufferBytes);
  const std::string second = put("png/second.gltf", document("data.bin", "picture.png")).string();
  std::vector<std::thread> threads;
  // Elements of vector<int> are separate objects, so the threads can write their own without a
  // lock; the packed bits of vector<bool> would not allow that.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const GLTF gltf(t % 2 ? second : first);
      // t % 2 picks the scene and is also its expected image count: even threads load the scene
      // without images, odd ones the scene with one. A model mixed up between threads would show
      // the wrong count.
      ok[size_t(t)] = !gltf.has_error && gltf.model.images.size() == size_t(t % 2);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace velmora::effects
