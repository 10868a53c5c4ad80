/*
 * Feeds encoded PNG, JPEG and BMP bytes to a background-image decoder and checks the packed BGRA
 * picture or the error that comes back. The fixture writes small PNG and JPEG files into a folder
 * of its own and reads them back as bytes, BMP bytes are built in memory, and encoded() wraps them
 * as the decoder's input. The tests then look at pixels, image details, captured log lines,
 * recorded vidmill calls and the count of environment users. A log capture or call recorder has to
 * exist before the call it observes.
 */
#include "velmora_arch/bg_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"
#include "hostlibs/vidmill/testing/media_files.h"
#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"

namespace {

namespace fs = std::filesystem;
using velmora::comms::media::ImageFormat;

using LogCapture = mediapipe::testing::LogCapture;

// Builds a captured line as the severity's number, a space and the text, so the expectation
// follows the enum value.
std::string error_line(const char* text) { return std::to_string(static_cast<int>(mediapipe::ERROR)) + " " + text; }

// An encoded image as the graph container hands it over: the file's bytes,
// described as `size` x 1 elements of one byte.
std::shared_ptr<BGImage> encoded(const std::vector<uint8_t>& bytes, ImageFormat format) {
  auto image = std::make_shared<BGImage>();
  image->details.width = bytes.size();
  image->details.height = 1;
  image->details.format = format;
  // The array deleter matches new[]; a plain shared_ptr<unsigned char> would release the block
  // with delete. The extra byte gives even an empty input a real allocation.
  std::shared_ptr<unsigned char> data(new unsigned char[bytes.size() + 1], std::default_delete<unsigned char[]>());
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  image->data = data;
  return image;
}

class BGDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folder apart from those of other tests, also when several
    // test processes run at once.
    dir_ = fs::path(::testing::TempDir()) /
           ("bg_decoder_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<uint8_t> png(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    // Each call overwrites the same a.png, but the returned vector is a copy, so pictures from
    // earlier calls stay valid.
    EXPECT_TRUE(vidmill::testing::write_png(dir_ / "a.png", w, h, b, g, r));
    return vidmill::testing::read_file_bytes(dir_ / "a.png");
  }
  std::vector<uint8_t> jpeg(int w, int h, uint8_t grey) {
    EXPECT_TRUE(vidmill::testing::write_jpeg(dir_ / "a.jpg", w, h, grey));
    return vidmill::testing::read_file_bytes(dir_ / "a.jpg");
  }

  fs::path dir_;
};

TEST_F(BGDecoderTest, DecodesPngJpegAndBmpToPackedBgra) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ImageFormat format;
    int w, h;
    uint8_t b, g, r;
    // Largest allowed difference per colour channel: 0 for the lossless cases, 2 for JPEG, where a
    // grey of 120 may come back as 118 to 122.
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"png", png(37, 23, 0, 0, 255), ImageFormat::PNG, 37, 23, 0, 0, 255, 0},
      {"jpeg", jpeg(40, 30, 120), ImageFormat::JPG, 40, 30, 120, 120, 120, 2},
      {"bmp", vidmill::testing::make_bmp(13, 7, 5, 6, 7), ImageFormat::BMP, 13, 7, 5, 6, 7, 0},
      {"bmp 32", vidmill::testing::make_bmp(4, 9, 50, 60, 70, 32, true), ImageFormat::BMP, 4, 9, 50, 60, 70, 0},
  };
  // Capture starts before the decoder is made, because the line checked below is logged during
  // creation.
  LogCapture log;
  auto decoder = create_bg_decoder();
  ASSERT_NE(decoder, nullptr);
  EXPECT_THAT(log.lines(), ::testing::Contains(std::to_string(static_cast<int>(mediapipe::INFO)) +
                                               " create_bg_decoder() - VP implementation"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BGDecodeResult result = decoder->decode_to_bgra(encoded(c.bytes, c.format));
    ASSERT_FALSE(result.error) << result.error.message();
    ASSERT_NE(result.image, nullptr);
    const auto& d = result.image->details;
    EXPECT_EQ(d.width, static_cast<uint64_t>(c.w));
    EXPECT_EQ(d.height, static_cast<uint64_t>(c.h));
    EXPECT_EQ(d.format, ImageFormat::BGRA);
    EXPECT_FALSE(d.pixel_size().has_value());
    EXPECT_EQ(d.timestamp, 0u);
    EXPECT_EQ(d.processing_time_us, 0u);
    EXPECT_EQ(d.latency_us, 0u);
    EXPECT_EQ(d.stream_id, 0u);
    // Four bytes per pixel and no row padding: the 37 x 23 png must give 37 * 23 * 4 = 3404
    // elements. The pixel loop relies on this when it reads pixel i at byte i * 4.
    ASSERT_EQ(d.num_elems(), static_cast<uint64_t>(c.w) * c.h * 4);
    const unsigned char* px = result.image->data.get();
    for (int i = 0; i < c.w * c.h; ++i) {
      ASSERT_NEAR(px[i * 4 + 0], c.b, c.tolerance) << i;
      ASSERT_NEAR(px[i * 4 + 1], c.g, c.tolerance) << i;
      ASSERT_NEAR(px[i * 4 + 2], c.r, c.tolerance) << i;
      ASSERT_EQ(px[i * 4 + 3], 255) << i;
    }
  }
}

TEST_F(BGDecoderTest, TheImageOutlivesTheDecoderAndTheEnvironmentIsGivenBack) {
  // Other users may already exist, so the later checks compare with this starting count and not
  // with zero.
  const int users = MediaDecoderEnvironmentUsers();
  std::shared_ptr<BGImage> image;
  {
    auto decoder = create_bg_decoder();
    EXPECT_EQ(MediaDecoderEnvironmentUsers(), users + 1);
    BGDecodeResult first = decoder->decode_to_bgra(encoded(png(8, 8, 1, 2, 3), ImageFormat::PNG));
    // A second decode reuses the decoder's buffers; the first image keeps its own.
    BGDecodeResult second = decoder->decode_to_bgra(encoded(png(8, 8, 9, 9, 9), ImageFormat::PNG));
    ASSERT_FALSE(first.error);
    ASSERT_FALSE(second.error);
    image = first.image;
  }
  // The decoder died with the block above, so its use of the environment must have ended although
  // `image` still holds a decoded picture.
  EXPECT_EQ(MediaDecoderEnvironmentUsers(), users);
  ASSERT_NE(image, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, std::memcmp(image->data.get() + i * 4, "\x01\x02\x03\xff", 4));
}

TEST_F(BGDecoderTest, FailuresGiveNoImageAndInvalidArgument) {
  auto decoder = create_bg_decoder();
  const std::vector<uint8_t> garbage(100, 0x5a);
  std::vector<uint8_t> jpeg_bytes = jpeg(16, 16, 50);
  struct Case {
    const char* name;
    std::shared_ptr<BGImage> image;
    const char* log;
    // True when the input gets as far as the library, so a kProcess call must be recorded; false
    // when it is refused earlier.
    bool reaches_vidmill;
  };
  auto no_data = encoded(garbage, ImageFormat::PNG);
  // The details still describe 100 bytes, but there is no buffer behind them.
  no_data->data.reset();
  auto zero_count = encoded(garbage, ImageFormat::PNG);
  zero_count->details.width = 0;
  auto fraction = encoded(garbage, ImageFormat::PNG);
  fraction->details.set_pixel_size(0);
  const std::vector<Case> cases = {
      {"no image", nullptr, "BGDecoderImpl::decode_to_bgra provided image was empty.", false},
      {"garbage", encoded(garbage, ImageFormat::PNG), "VP decoder failed to process image.", true},
      {"cut jpeg", encoded({jpeg_bytes.begin(), jpeg_bytes.begin() + 20}, ImageFormat::JPG),
       "VP decoder failed to process image.", true},
      {"no data", no_data, "VP decoder failed to process image.", false},
      {"zero count", zero_count, "VP decoder failed to process image.", false},
      {"zero pixel size", fraction, "VP decoder failed to process image.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case lets ElementsAre demand exactly one line without seeing those of
    // earlier cases. The decoder is shared, so a failure must not upset the next decode.
    LogCapture log;
    vidmill::testing::ScopedVidmillTesting recording;
    BGDecodeResult result = decoder->decode_to_bgra(c.image);
    EXPECT_EQ(result.image, nullptr);
    EXPECT_EQ(result.error, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(result.error.value(), 22);
    EXPECT_EQ(&result.error.category(), &std::generic_category());
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(error_line(c.log)));
    bool processed = false;
    for (const auto& call : vidmill::testing::take_calls()) processed |= call.op == vidmill::testing::Call::Op::kProcess;
    EXPECT_EQ(processed, c.reaches_vidmill);
  }
}

// Every format cut short and with flipped bytes: an image or error 22, never
// a crash.
TEST_F(BGDecoderTest, BrokenBytesNeverCrash) {
  auto decoder = create_bg_decoder();
  const std::vector<std::vector<uint8_t>> sources = {png(30, 20, 1, 2, 3), jpeg(30, 20, 90),
                                                     vidmill::testing::make_bmp(30, 20, 4, 5, 6)};
  // The fixed seed repeats the same flips on every run, so a failing variant can be reproduced.
  std::mt19937 rng(99);
  for (const auto& good : sources) {
    std::vector<std::vector<uint8_t>> variants;
    for (size_t cut : {size_t{1}, size_t{8}, size_t{54}, good.size() / 2, good.size() - 1}) {
      variants.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(std::min(cut, good.size())));
    }
    for (int n = 0; n < 12; ++n) {
      std::vector<uint8_t> flipped = good;
      // Flips land in the first 64 bytes, or anywhere in a shorter file. XOR with 1 to 255 always
      // changes the byte it hits, though a later flip at the same place can undo it.
      for (int k = 0; k < 3; ++k) flipped[rng() % std::min<size_t>(flipped.size(), 64)] ^= static_cast<uint8_t>(1 + rng() % 255);
      variants.push_back(std::move(flipped));
    }
    for (const auto& bytes : variants) {
      // All variants are labelled PNG, so JPEG and BMP bytes also test a declared format that
      // disagrees with the content.
      BGDecodeResult result = decoder->decode_to_bgra(encoded(bytes, ImageFormat::PNG));
      if (result.error) {
        EXPECT_EQ(result.image, nullptr);
        continue;
      }
      ASSERT_NE(result.image, nullptr);
      const uint64_t n = *result.image->details.num_elems();
      // Touches the far end of the buffer, where a too small allocation would show; volatile keeps
      // the read from being optimised away.
      volatile unsigned char last = result.image->data.get()[n - 1];
      (void)last;
    }
  }
}

}  // namespace
