// Texture sizes, vertex layouts and packing, the shader container and the DDS
// reader's refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/shader_container.h"
#include "deps/bgfx/testing/dds_writer.h"
#include "deps/bgfx/testing/log_capture.h"
#include "deps/bgfx/tests/render_helpers.h"

namespace bgfx {
namespace {

// One input row and the result it must give. The storage is in bytes and sums the levels of the
// mip chain when mips is set.
struct SizeCase {
  TextureFormat::Enum format;
  uint16_t width, height;
  bool mips;
  uint32_t storage;
  uint8_t num_mips;
  uint8_t bpp;
};
class TextureSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TextureSize, MatchesTheFormat) {
  const SizeCase& c = GetParam();
  TextureInfo info;
  // Depth 1, no cube map and a single layer are fixed here, so only the size, the mip flag and the
  // format vary between cases.
  calcTextureSize(info, c.width, c.height, 1, false, c.mips, 1, c.format);
  EXPECT_EQ(info.storageSize, c.storage);
  EXPECT_EQ(info.numMips, c.num_mips);
  EXPECT_EQ(info.bitsPerPixel, c.bpp);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.depth, 1);
  EXPECT_EQ(info.numLayers, 1);
  EXPECT_FALSE(info.cubeMap);
  EXPECT_EQ(info.format, c.format);
}

// The rows are plain products, such as 640 * 360 * 4 = 921600. The mipmapped 4x4 case adds its
// levels: (16 + 4 + 1) texels * 4 bytes = 84 in 3 levels.
INSTANTIATE_TEST_SUITE_P(Formats, TextureSize,
                         ::testing::Values(SizeCase{TextureFormat::BGRA8, 640, 360, false, 921600, 1, 32},
                                           SizeCase{TextureFormat::R8, 500, 1, false, 500, 1, 8},
                                           SizeCase{TextureFormat::R16, 3, 3, false, 18, 1, 16},
                                           SizeCase{TextureFormat::R32F, 3, 5, false, 60, 1, 32},
                                           SizeCase{TextureFormat::RGB8, 2, 2, false, 12, 1, 24},
                                           SizeCase{TextureFormat::RGBA16, 4, 4, false, 128, 1, 64},
                                           SizeCase{TextureFormat::BGRA8, 4, 4, true, 84, 3, 32},
                                           SizeCase{TextureFormat::D24S8, 2, 2, false, 16, 1, 32},
                                           SizeCase{TextureFormat::D16, 2, 2, false, 8, 1, 16}),
                         [](const auto& info) {
                           // The index keeps the names unique, which GoogleTest requires: BGRA8
                           // occurs twice, so the format number alone would clash.
                           return "Case" + std::to_string(info.index) + "Format" + std::to_string(info.param.format);
                         });

TEST(VertexLayoutTest, StridesAndOffsetsOfTheRendererLayouts) {
  VertexLayout pos;
  pos.begin().add(Attrib::Position, 3, AttribType::Float).end();
  EXPECT_EQ(pos.getStride(), 12);

  VertexLayout pos_color;
  pos_color.begin()
      .add(Attrib::Position, 3, AttribType::Float)
      .add(Attrib::Color0, 4, AttribType::Uint8, true)
      .end();
  // Attributes are packed in the order they are added: three floats take bytes 0 to 11, the four
  // colour bytes follow at 12, and the stride is 16.
  EXPECT_EQ(pos_color.getStride(), 16);
  EXPECT_EQ(pos_color.getOffset(Attrib::Color0), 12);

  VertexLayout pnt;
  pnt.begin()
      .add(Attrib::Position, 3, AttribType::Float)
      .add(Attrib::Normal, 3, AttribType::Float)
      .add(Attrib::TexCoord0, 2, AttribType::Float)
      .end();
  EXPECT_EQ(pnt.getStride(), 32);
  EXPECT_EQ(pnt.getOffset(Attrib::TexCoord0), 24);
  EXPECT_TRUE(pnt.has(Attrib::Normal));
  EXPECT_FALSE(pnt.has(Attrib::Color0));
  // Layouts with different attributes must hash differently, or code that compares hashes would
  // take one for the other.
  EXPECT_NE(pnt.m_hash, pos.m_hash);

  uint8_t num;
  AttribType::Enum type;
  bool normalized, as_int;
  // Decoding must hand back what add() was given, including the normalized flag; as_int was left
  // at its default.
  pos_color.decode(Attrib::Color0, num, type, normalized, as_int);
  EXPECT_EQ(num, 4);
  EXPECT_EQ(type, AttribType::Uint8);
  EXPECT_TRUE(normalized);
  EXPECT_FALSE(as_int);
}

TEST(VertexLayoutTest, PackAndUnpackEachType) {
  VertexLayout layout;
  layout.begin()
      .add(Attrib::Position, 3, AttribType::Float)
      .add(Attrib::Color0, 4, AttribType::Uint8, true)
      .add(Attrib::TexCoord0, 2, AttribType::Half)
      .end();
  // Room for two vertices, zeroed. Packing goes to index 1 only, so a wrong stride or index would
  // show up in vertex 0.
  std::vector<uint8_t> data(layout.getStride() * 2, 0);
  const float position[4] = {1.5f, -2.0f, 3.25f, 0};
  const float colour[4] = {1.0f, 0.0f, 0.5f, 1.0f};
  const float uv[4] = {0.25f, 0.75f, 0, 0};
  vertexPack(position, false, Attrib::Position, layout, data.data(), 1);
  vertexPack(colour, false, Attrib::Color0, layout, data.data(), 1);
  vertexPack(uv, false, Attrib::TexCoord0, layout, data.data(), 1);
  const uint8_t* second = data.data() + layout.getStride();
  // The colour starts at byte 12 of the vertex. Normalized floats scale by 255, and 0.5 gives
  // 127.5, which must round up to 128.
  EXPECT_EQ(second[12], 255);
  EXPECT_EQ(second[13], 0);
  EXPECT_EQ(second[14], 128);
  float out[4];
  vertexUnpack(out, Attrib::Position, layout, data.data(), 1);
  EXPECT_EQ(out[0], 1.5f);
  EXPECT_EQ(out[1], -2.0f);
  EXPECT_EQ(out[2], 3.25f);
  vertexUnpack(out, Attrib::TexCoord0, layout, data.data(), 1);
  // Exact comparison works because 0.25 and 0.75 have exact half-float representations; a value
  // such as 0.1 would come back changed.
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], 0.75f);
  vertexUnpack(out, Attrib::Position, layout, data.data(), 0);
  EXPECT_EQ(out[0], 0.0f);  // vertex 0 untouched
}

TEST(ShaderContainerTest, RoundTripsAndRefusesBrokenContainers) {
  ShaderContainer in;
  in.stage = ShaderContainer::Stage::Fragment;
  in.source = "void main() {}";
  auto bytes = encode_shader(in);
  // The stage is part of the magic, so the first four bytes already tell a fragment shader
  // container from others.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "FSHG");
  ShaderContainer out;
  ASSERT_TRUE(decode_shader(bytes.data(), uint32_t(bytes.size()), out));
  EXPECT_EQ(out.stage, ShaderContainer::Stage::Fragment);
  EXPECT_EQ(out.source, in.source);

  std::string error;
  // Each refusal is matched by a word of its message, so that a container rejected for the wrong
  // reason still fails the test. Five bytes cannot hold the fixed fields; dropping only the last
  // byte contradicts the stored length.
  EXPECT_FALSE(decode_shader(bytes.data(), 5, out, &error));
  EXPECT_NE(error.find("shorter"), std::string::npos);
  EXPECT_FALSE(decode_shader(bytes.data(), uint32_t(bytes.size() - 1), out, &error));
  EXPECT_NE(error.find("length"), std::string::npos);
  // This edit stays in the buffer, so it has to come after the length checks, which need a correct
  // magic.
  bytes[0] = 'X';
  EXPECT_FALSE(decode_shader(bytes.data(), uint32_t(bytes.size()), out, &error));
  EXPECT_NE(error.find("magic"), std::string::npos);
}

// Starts the recording backend before each test and shuts it down afterwards, so handles and
// capabilities don't carry over from one test to the next.
class NoopRenderer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::init_renderer(RendererType::Noop)); }
  void TearDown() override { shutdown(); }
};

TEST_F(NoopRenderer, ReportsItsTypeAndCapabilities) {
  EXPECT_EQ(getRendererType(), RendererType::Noop);
  EXPECT_TRUE(getCaps()->supported & BGFX_CAPS_TEXTURE_READ_BACK);
  EXPECT_TRUE(getCaps()->supported & BGFX_CAPS_TEXTURE_BLIT);
  EXPECT_GE(getCaps()->limits.maxFBAttachments, 2u);
  EXPECT_STREQ(getRendererName(RendererType::OpenGL), "OpenGL");
  EXPECT_TRUE(isTextureValid(0, false, 1, TextureFormat::BGRA8, BGFX_TEXTURE_RT | 330));
  EXPECT_TRUE(isTextureValid(0, false, 1, TextureFormat::D24S8, BGFX_TEXTURE_RT_MSAA_X16 | BGFX_TEXTURE_RT_WRITE_ONLY));
  // The refusals cover a block-compressed format, a cube map and a volume texture of depth 4.
  EXPECT_FALSE(isTextureValid(0, false, 1, TextureFormat::BC3, 0));
  EXPECT_FALSE(isTextureValid(0, true, 1, TextureFormat::BGRA8, 0));
  EXPECT_FALSE(isTextureValid(4, false, 1, TextureFormat::BGRA8, 0));
}

TEST_F(NoopRenderer, DdsMipChainAndSkip) {
  // Four levels, 8x4, 4x2, 2x1 and 1x1, make 43 texels or 172 bytes. The height stops at 1 while
  // the width still halves.
  std::vector<uint8_t> pixels((8 * 4 + 4 * 2 + 2 * 1 + 1 * 1) * 4, 7);
  const auto file = testing::encode_dds(TextureFormat::BGRA8, 8, 4, pixels, 4);
  TextureInfo info;
  EXPECT_TRUE(isValid(createTexture(copy(file.data(), uint32_t(file.size())), 0, 0, &info)));
  EXPECT_EQ(info.width, 8);
  EXPECT_EQ(info.numMips, 4);
  EXPECT_EQ(info.storageSize, pixels.size());
  // Skipping one level makes 4x2 the new top, which leaves 3 of the 4 levels.
  EXPECT_TRUE(isValid(createTexture(copy(file.data(), uint32_t(file.size())), 0, 1, &info)));
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.numMips, 3);
  EXPECT_TRUE(isValid(createTexture(copy(file.data(), uint32_t(file.size())), 0, 9, &info)));
  EXPECT_EQ(info.width, 1);  // skipping past the end keeps the smallest level

  const auto gray = testing::encode_dds(TextureFormat::R8, 3, 3, std::vector<uint8_t>(9, 1));
  EXPECT_TRUE(isValid(createTexture(copy(gray.data(), uint32_t(gray.size())), 0, 0, &info)));
  EXPECT_EQ(info.format, TextureFormat::R8);
}

// The function damages a valid file in one place, and the reason is a piece of the log line that
// this damage must produce.
struct BadDdsCase {
  const char* name;
  void (*spoil)(std::vector<uint8_t>&);
  const char* reason;
};
// The renderer fixture is already a Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BadDds : public NoopRenderer, public ::testing::WithParamInterface<BadDdsCase> {};

TEST_P(BadDds, IsRefusedWithAnInvalidHandle) {
  // The DX10 header is needed because some cases edit its fields. The 64 bytes are 4 * 4 texels of
  // 4 bytes, so the file is valid until it is spoiled.
  auto file = testing::encode_dds(TextureFormat::BGRA8, 4, 4, std::vector<uint8_t>(64, 1), 1, true);
  GetParam().spoil(file);
  testing::LogCapture log;
  TextureInfo info;
  EXPECT_FALSE(isValid(createTexture(copy(file.data(), uint32_t(file.size())), 0, 0, &info)));
  // A refusal must also overwrite the info, so a caller that ignores the handle does not read a
  // stale or random size.
  EXPECT_EQ(info.format, TextureFormat::Unknown);
  EXPECT_TRUE(log.contains(GetParam().reason)) << ::testing::PrintToString(log.lines());
}

// Overwrites four bytes in the machine's own byte order. The caller must keep at + 4 within the
// file, since nothing is checked here.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); }

// The offsets follow the DDS layout the writer uses: 16 is the width, 84 the four-cc, 112 the
// second caps field, 128 the DXGI format and 140 the array size. The lambdas capture nothing,
// which lets them convert to the plain function pointer in the case.
INSTANTIATE_TEST_SUITE_P(
    Files, BadDds,
    ::testing::Values(BadDdsCase{"NotDds", [](auto& f) { f[0] = 'X'; }, "not a DDS image"},
                      BadDdsCase{"CutOff", [](auto& f) { f.resize(f.size() - 1); }, "cut off"},
                      BadDdsCase{"Compressed", [](auto& f) { put32(f, 84, 0x31545844); }, "four-cc"},
                      BadDdsCase{"CubeMap", [](auto& f) { put32(f, 112, 0x200); }, "cube maps"},
                      BadDdsCase{"UnknownDxgi", [](auto& f) { put32(f, 128, 71); }, "DXGI format 71"},
                      BadDdsCase{"TextureArray", [](auto& f) { put32(f, 140, 6); }, "single 2D texture"},
                      BadDdsCase{"HugeSize", [](auto& f) { put32(f, 16, 0x7fffffff); }, "size out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bgfx
