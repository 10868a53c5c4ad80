/*
 * Feeds solid-colour BGRA images to bgra_composite_to_i420 and checks the size and details of the
 * result, the bytes found in each plane, and the refusal of input that cannot be converted. Each
 * image starts in the helper bgra, which fills in both details and pixels; some refusal cases then
 * alter one field of such an image. Because an image has one colour throughout, each plane can be
 * checked byte by byte without a reference picture.
 */
#include "velmora_arch/composite_i420.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#if defined(PARLUNE_SANITIZER_TSAN)
#include <opencv2/core.hpp>
#endif

namespace velmora {
namespace {

#if defined(PARLUNE_SANITIZER_TSAN)
// OpenCV hands large conversions to TBB, whose own synchronisation the
// thread sanitizer cannot see (TBB is not instrumented); one thread keeps
// the conversion on the calling thread there.
[[maybe_unused]] const bool kSerialOpenCv = [] {
  // Zero turns OpenCV's threading off. The lambda runs while the globals are initialised, so this
  // holds before the first test starts.
  cv::setNumThreads(0);
  return true;
}();
#endif

SolutionImage bgra(std::uint64_t width, std::uint64_t height, unsigned char b, unsigned char g, unsigned char r) {
  SolutionImage image;
  image.details.width = width;
  image.details.height = height;
  image.details.format = comms::media::ImageFormat::BGRA;
  image.details.timestamp = 4242;
  image.details.processing_time_us = 17;
  image.details.stream_id = 1;
  const std::size_t size = width * height * 4;
  // A shared_ptr<unsigned char> would release with plain delete; memory from new[] needs the array
  // deleter.
  image.data = std::shared_ptr<unsigned char>(new unsigned char[size], std::default_delete<unsigned char[]>());
  for (std::size_t i = 0; i < size; i += 4) {
    image.data.get()[i] = b;
    image.data.get()[i + 1] = g;
    image.data.get()[i + 2] = r;
    image.data.get()[i + 3] = 255;
  }
  return image;
}

TEST(ProcessorCompositeI420, SizesIncludingOddOnesCroppedToEven) {
  const struct {
    std::uint64_t width, height, out_width, out_height;
  } cases[] = {{640, 480, 640, 480}, {1280, 720, 1280, 720}, {641, 480, 640, 480}, {640, 481, 640, 480},
               {3, 3, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::string error;
    const auto out = bgra_composite_to_i420(bgra(c.width, c.height, 255, 255, 255), &error);
    ASSERT_TRUE(out.has_value()) << error;
    EXPECT_EQ(out->details.width, c.out_width);
    EXPECT_EQ(out->details.height, c.out_height);
    EXPECT_EQ(out->details.format, comms::media::ImageFormat::I420);
    EXPECT_EQ(out->details.timestamp, 4242u);
    EXPECT_EQ(out->details.processing_time_us, 17u);
    EXPECT_EQ(out->details.stream_id, 1);
    // I420 holds one luma byte per pixel and two chroma planes of a quarter of that size: 3x3 is
    // cropped to 2x2, giving 4 + 1 + 1 = 6 bytes.
    EXPECT_EQ(out->bytes.size(), c.out_width * c.out_height * 3 / 2);
    EXPECT_EQ(out->details.num_elems(), std::optional<std::uint64_t>(out->bytes.size()));
  }
}

TEST(ProcessorCompositeI420, PlanesHoldTheConvertedColour) {
  const auto white = bgra_composite_to_i420(bgra(4, 2, 255, 255, 255), nullptr);
  const auto black = bgra_composite_to_i420(bgra(4, 2, 0, 0, 0), nullptr);
  ASSERT_TRUE(white && black);
  // 8 luma bytes, then 2 U and 2 V: white is bright with neutral chroma.
  for (int i = 0; i < 8; ++i) {
    // The bounds admit both common luma ranges, 16 to 235 and 0 to 255.
    EXPECT_GT(white->bytes[i], 230);
    EXPECT_LT(black->bytes[i], 25);
  }
  for (int i = 8; i < 12; ++i) {
    EXPECT_NEAR(white->bytes[i], 128, 2);
    EXPECT_NEAR(black->bytes[i], 128, 2);
  }
  // Pure blue: U high, V low.
  const auto blue = bgra_composite_to_i420(bgra(2, 2, 255, 0, 0), nullptr);
  ASSERT_TRUE(blue);
  // A 2x2 image has four luma bytes, so byte 4 is its single U and byte 5 its single V.
  EXPECT_GT(blue->bytes[4], 200);
  EXPECT_LT(blue->bytes[5], 140);
}

TEST(ProcessorCompositeI420, RefusesWhatItCannotConvert) {
  SolutionImage no_pixels = bgra(4, 4, 0, 0, 0);
  no_pixels.data.reset();
  SolutionImage mask = bgra(4, 4, 0, 0, 0);
  mask.details.format = comms::media::ImageFormat::Mask;
  SolutionImage huge = bgra(2, 2, 0, 0, 0);
  // The buffer still holds only 16 bytes, so the refusal has to come from the details, before
  // pixels are read.
  huge.details.width = std::uint64_t{1} << 40;
  const struct {
    const char* name;
    SolutionImage image;
  } cases[] = {{"no pixels", no_pixels}, {"not BGRA", mask}, {"1 wide", bgra(1, 4, 0, 0, 0)},
               {"1 high", bgra(4, 1, 0, 0, 0)}, {"huge", huge}};
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(bgra_composite_to_i420(c.image, &error).has_value()) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace velmora
