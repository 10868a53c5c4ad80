// The constant tables the renderer reads, row by row.
#include "velmora_effects/src/static_tables.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "deps/bgfx/bgfx.h"

namespace {

namespace t = velmora::tables;

// EXPECT_STREQ compares characters; a plain equality check on C strings would compare addresses.
TEST(RegistryTablesTest, SceneObjectNames) {
  EXPECT_STREQ(t::kFacemeshTemplate, "facemesh_template");
  EXPECT_STREQ(t::kClockHandHour, "clock_hand_hour");
  EXPECT_STREQ(t::kClockHandMinute, "clock_hand_minute");
  EXPECT_STREQ(t::kClockHandSecond, "clock_hand_second");
  EXPECT_STREQ(t::kClockHandOrigin, "clock_hand_origin");
  EXPECT_STREQ(t::kPreprocess, "preprocess");
}

TEST(RegistryTablesTest, BlurKernels) {
  struct Row {
    int strength;
    float sigma;
    std::uint64_t taps;
  };
  // Strengths run from 0 to 4, and the size check below keeps a sixth entry from going unnoticed.
  const Row rows[] = {{0, 5.0f, 5}, {1, 10.0f, 9}, {2, 13.0f, 14}, {3, 17.0f, 18}, {4, 21.0f, 24}};
  ASSERT_EQ(t::blur_kernel_params.size(), 5u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.strength);
    const t::BlurKernelParams& p = t::blur_kernel_params.at(r.strength);
    EXPECT_TRUE(p.paired_sampling);
    EXPECT_EQ(p.offset_scale, 1.0f);
    EXPECT_EQ(p.offset_falloff, 0.0f);
    // Exact float comparison works here because these whole-number sigmas have exact float values.
    EXPECT_EQ(p.sigma, r.sigma);
    EXPECT_EQ(p.taps, r.taps);
  }
  // A strength past the last row throws; it is not clamped to 4. The cast to void marks the result
  // as deliberately dropped.
  EXPECT_THROW((void)t::blur_kernel_params.at(5), std::out_of_range);
  // Counting neither throws nor inserts, so it can probe a missing key.
  EXPECT_EQ(t::blur_kernel_params.count(-1), 0u);
}

TEST(RegistryTablesTest, GltfAttributes) {
  const std::pair<const char*, int> rows[] = {
      {"POSITION", 0},    {"NORMAL", 1},      {"TANGENT", 2},     {"BITANGENT", 3},   {"COLOR_0", 4},
      {"COLOR_1", 5},     {"COLOR_2", 6},     {"COLOR_3", 7},     {"INDICIES", 8},    {"TEXCOORD_0", 10},
      {"TEXCOORD_1", 11}, {"TEXCOORD_2", 12}, {"TEXCOORD_3", 13}, {"TEXCOORD_4", 14}, {"TEXCOORD_5", 15},
      {"TEXCOORD_6", 16}, {"TEXCOORD_7", 17}};
  // Seventeen entries and seventeen distinct names found below mean the table holds exactly these.
  EXPECT_EQ(t::gltf_attributes.size(), 17u);
  for (const auto& [name, value] : rows) {
    // Checked first because at() would throw on a missing name and lose the message that names it.
    ASSERT_EQ(t::gltf_attributes.count(name), 1u) << name;
    EXPECT_EQ(t::gltf_attributes.at(name), value) << name;
  }
  // The key is spelled "INDICIES" in the table, and a lookup with the usual spelling must find
  // nothing.
  EXPECT_EQ(t::gltf_attributes.count("INDICES"), 0u);
  // Walks the table itself, not the rows: values go from 8 straight to 10, and no name may map to
  // the 9 between them.
  for (const auto& [name, value] : t::gltf_attributes) EXPECT_NE(value, 9) << name << " is Weight";
}

TEST(RegistryTablesTest, GltfConversions) {
  // Whole maps are compared here and in the next three checks, so an extra, missing or changed
  // entry fails.
  EXPECT_EQ(t::gltf_components,
            (std::map<int, std::uint8_t>{{65, 1}, {2, 2}, {3, 3}, {4, 4}, {34, 4}, {35, 9}, {36, 16}}));
  EXPECT_EQ(t::gltf_filters, (std::map<int, std::uint64_t>{{9729, 0}, {9728, 0x140}, {9987, 0x280}}));
  EXPECT_EQ(t::gltf_wraps, (std::map<int, std::uint64_t>{{10497, 0}, {33071, 0x0A}, {33648, 0x05}}));
  EXPECT_EQ(t::gltf_primitive_modes, (std::map<int, std::uint64_t>{{4, 0}}));
  ASSERT_EQ(t::gltf_image_formats.size(), 3u);
  EXPECT_EQ(t::gltf_image_formats.at(std::make_tuple(5121, 8, 3)), bgfx::TextureFormat::RGB8);
  EXPECT_EQ(t::gltf_image_formats.at(std::make_tuple(5121, 8, 4)), bgfx::TextureFormat::RGBA8);
  EXPECT_EQ(t::gltf_image_formats.at(std::make_tuple(5123, 16, 4)), bgfx::TextureFormat::RGBA16);
  // The three numbers form one key and must match together: (5123, 16, 4) has a format, while the
  // same pair with 3 has none.
  EXPECT_EQ(t::gltf_image_formats.count(std::make_tuple(5123, 16, 3)), 0u);
}

}  // namespace
