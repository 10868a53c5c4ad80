/*
 * Checks the byte count and memory layout of ImageDetails and the name lookups for image formats
 * and packet types. The count cases go through num_elems(), which relies on bytes_per_pixel(), so
 * they cover both the per-format factors and the explicit pixel size that overrides them.
 */
#include "velmora_comms/controller/velmora_packet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora::comms {
namespace {

using media::ImageDetails;
using media::ImageFormat;

ImageDetails details(std::uint64_t width, std::uint64_t height, ImageFormat format) {
  ImageDetails d;
  d.width = width;
  d.height = height;
  d.format = format;
  return d;
}

// I420 takes 1.5 bytes per pixel: 1280 x 720 = 921600 pixels give 1382400, while 641 x 481 =
// 308321 pixels give 462481.5, which is no whole number and so no result. An explicit size of 3
// overrides BGRA's 4, giving 30000.
TEST(ImageDetails, NumElemsFollowsTheFormatOrTheExplicitPixelSize) {
  struct Case {
    std::uint64_t width, height;
    ImageFormat format;
    std::optional<std::uint64_t> pixel_size;
    std::optional<std::uint64_t> expected;
  } const cases[] = {
      {1280, 720, ImageFormat::I420, {}, 1382400},
      {1920, 1080, ImageFormat::BGRA, {}, 8294400},
      {640, 480, ImageFormat::I420, {}, 460800},
      {641, 481, ImageFormat::I420, {}, std::nullopt},
      {1920, 1080, ImageFormat::Mask, {}, 2073600},
      {100, 100, ImageFormat::BGRA, 3, 30000},
      {100, 100, ImageFormat::Unknown, {}, std::nullopt},
      {100, 100, static_cast<ImageFormat>(42), {}, std::nullopt},
      {0, 100, ImageFormat::BGRA, {}, std::nullopt},
      {100, 100, ImageFormat::PNG, {}, 10000},
  };
  for (const Case& c : cases) {
    ImageDetails d = details(c.width, c.height, c.format);
    d.set_pixel_size(c.pixel_size);
    EXPECT_EQ(d.num_elems(), c.expected) << c.width << "x" << c.height << " format "
                                         << static_cast<int>(c.format);
  }
}

// The fixed offsets pin the layout: reordering or resizing fields fails here. The zero check
// covers the whole object, including any padding.
TEST(ImageDetails, FreshDescriptorIsZeroAndCopiesAllBytes) {
  ImageDetails d;
  unsigned char bytes[sizeof(ImageDetails)];
  std::memcpy(bytes, &d, sizeof(d));
  for (unsigned char b : bytes) EXPECT_EQ(b, 0);
  d.set_pixel_size(3);
  d.stream_id = 1;
  std::memcpy(bytes, &d, sizeof(d));
  EXPECT_EQ(bytes[24], 3);
  EXPECT_EQ(bytes[32], 1);
  EXPECT_EQ(bytes[64], 1);
  EXPECT_EQ(d.bytes_per_pixel(), 3.0f);
}

// The 13 packet names cover 0 to 12, so 13 and -1 are the first values outside on either side and
// give an empty view.
TEST(PacketNames, TablesAndOutOfRangeValues) {
  EXPECT_EQ(packet_type_name(0), "Frame");
  EXPECT_EQ(packet_type_name(6), "IPCControl");
  EXPECT_EQ(packet_type_name(12), "BRB");
  EXPECT_EQ(packet_type_name(13), "");
  EXPECT_EQ(packet_type_name(-1), "");
  EXPECT_EQ(media::image_format_name(ImageFormat::I420), "I420");
  EXPECT_EQ(media::image_format_name(ImageFormat::Unknown), "Unknown");
}

}  // namespace
}  // namespace velmora::comms
