/*
 * Tests the decoding of stills, GIFs and movies through the IVidmill interface, on small files
 * written on the spot whose pixels are known beforehand. The fixture gives a test its own
 * directory and a fresh object; open() runs Init on a path, and next() runs Process and leaves the
 * result in pic_ for the checks. Process is expected to hand out the pictures in order, report the
 * end of the media once, and then start over. Later tests patch headers or damage bytes and check
 * which return code comes back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hostlibs/vidmill/testing/media_files.h"
#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"

namespace {

namespace fs = std::filesystem;

// Lets unique_ptr give the object back through DestroyVidmill, the counterpart of CreateVidmill,
// instead of delete. unique_ptr does not call it for a null pointer.
struct VidmillDeleter {
  void operator()(IVidmill* v) const { DestroyVidmill(v); }
};
using VidmillPtr = std::unique_ptr<IVidmill, VidmillDeleter>;

// A failed creation is noted with EXPECT because ASSERT cannot be used in a function that returns
// a value; SetUp then stops the test if the pointer is null.
VidmillPtr make_vidmill() {
  IVidmill* raw = nullptr;
  EXPECT_EQ(CreateVidmill(&raw), VP_RET_SUCCESS);
  return VidmillPtr(raw);
}

using vidmill::testing::make_gif;
using vidmill::testing::TimeBase;
using vidmill::testing::VideoPicture;
using vidmill::testing::write_jpeg;
using vidmill::testing::write_mp4;
using vidmill::testing::write_png;
std::vector<uint8_t> read_all(const fs::path& p) { return vidmill::testing::read_file_bytes(p); }
bool write_all(const fs::path& p, const std::vector<uint8_t>& bytes) { return vidmill::testing::write_file_bytes(p, bytes); }

// Holds one object and one scratch directory per test. The decoder environment is entered before
// the object is made and left after it is gone.
class MediaDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitMediaDecoderEnvironment();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep test processes that run side by side out of each other's
    // files.
    dir_ = fs::path(::testing::TempDir()) /
           ("vidmill_media_" + std::to_string(::getpid()) + "_" + info->name());
    // A directory left by an earlier run with the same process id would otherwise mix its files
    // with this test's.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    vm_ = make_vidmill();
    ASSERT_NE(vm_, nullptr);
    // Static because SetParam receives its address, which has to stay valid after SetUp returns.
    static VPCallback callback = [](void*, int, void*) {};
    ASSERT_EQ(vm_->SetParam(VP_METHOD_MEDIA_DECODE, VP_PARAM_CALLBACK, &callback), VP_RET_SUCCESS);
  }
  void TearDown() override {
    // The object goes first, while the environment is still up; left to the fixture's destructor
    // it would outlive the environment.
    vm_.reset();
    UninitMediaDecoderEnvironment();
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Copies the path into path_ first, since the parameter holds just a C string pointer and a
  // temporary's text would be gone after the call. Returns Init's code unchanged, so a test can
  // expect a refusal as well as a success.
  int open(const fs::path& p, int32_t kind) {
    path_ = p.string();
    SVPMediaDecodeParam param{path_.c_str(), kind, 8, 1};
    return vm_->Init(VP_METHOD_MEDIA_DECODE, &param, false);
  }
  // Clears pic_ before the call so that values of the previous picture cannot satisfy a check. The
  // null source asks for the next picture of the file given to open().
  int next() {
    pic_ = SVPPictureInfo{};
    return vm_->Process(VP_METHOD_MEDIA_DECODE, nullptr, &pic_, 0);
  }
  // The grey level of the picture's first pixel (luma for I420/NV12).
  int grey() const { return pic_.pData[0]; }

  fs::path dir_;
  std::string path_;
  VidmillPtr vm_;
  SVPPictureInfo pic_{};
};

// 37 x 23 is 851 pixels. Both sides are odd, so a row length rounded up to an even number would
// show in the size or in the pixels.
TEST_F(MediaDecodeTest, RedPngDecodesExactlyAsBgra) {
  ASSERT_TRUE(write_png(dir_ / "red.png", 37, 23, 0, 0, 255));
  ASSERT_EQ(open(dir_ / "red.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 37);
  EXPECT_EQ(pic_.iHeight, 23);
  EXPECT_EQ(pic_.iFormat, VP_FMT_BGRA);
  // 3404 bytes: rows of 37 * 4 = 148 bytes follow each other without padding, which the pixel loop
  // below relies on.
  EXPECT_EQ(pic_.iBytes, 37 * 23 * 4);
  EXPECT_EQ(pic_.iDuration, 0);
  for (int i = 0; i < 37 * 23; ++i) {
    // memcmp with a length, because the expected bytes B, G, R, A = 0, 0, 255, 255 begin with
    // zeros that would end a string comparison at once.
    ASSERT_EQ(0, std::memcmp(pic_.pData + i * 4, "\x00\x00\xff\xff", 4)) << "pixel " << i;
  }
  // One picture, then the end, then the picture again.
  EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 37);
}

// The copy called named.png still holds JPEG data, so both rounds pass only if the decoder goes by
// the content and not by the extension.
TEST_F(MediaDecodeTest, JpegDecodesToItsGreyWhateverItsName) {
  ASSERT_TRUE(write_jpeg(dir_ / "grey.jpg", 64, 48, 100));
  fs::copy_file(dir_ / "grey.jpg", dir_ / "named.png");
  for (const char* name : {"grey.jpg", "named.png"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(open(dir_ / name, VP_MEDIA_STILL), VP_RET_SUCCESS);
    ASSERT_EQ(next(), VP_RET_SUCCESS);
    EXPECT_EQ(pic_.iWidth, 64);
    EXPECT_EQ(pic_.iHeight, 48);
    EXPECT_EQ(pic_.iFormat, VP_FMT_BGRA);
    for (int i = 0; i < 64 * 48; ++i) {
      // JPEG is lossy, hence the tolerance of 2 around 100. The check reads the blue byte of each
      // pixel; the next line expects full opacity, as JPEG carries no alpha.
      ASSERT_NEAR(pic_.pData[i * 4], 100, 2);
      ASSERT_EQ(pic_.pData[i * 4 + 3], 255);
    }
  }
}

// Covers both depths in both row orders. A 24-bit row of 7 pixels has 21 bytes and is padded to
// 24, so a reader that ignored the padding would drift by 3 bytes per row.
TEST_F(MediaDecodeTest, BmpDecodesExactlyBothWaysUp) {
  struct Case {
    int bits;
    bool top_down;
  };
  for (const Case& c : {Case{24, false}, Case{32, true}, Case{24, true}, Case{32, false}}) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.top_down ? " top-down" : " bottom-up"));
    // An odd width, so 24-bit rows carry padding.
    std::vector<uint8_t> bytes = vidmill::testing::make_bmp(7, 5, 10, 20, 30, c.bits, c.top_down);
    // Mark the first stored row's first pixel: the bottom row unless top-down.
    bytes[54] = 99;
    ASSERT_TRUE(write_all(dir_ / "a.bmp", bytes));
    ASSERT_EQ(open(dir_ / "a.bmp", VP_MEDIA_STILL), VP_RET_SUCCESS);
    ASSERT_EQ(next(), VP_RET_SUCCESS);
    EXPECT_EQ(pic_.iWidth, 7);
    EXPECT_EQ(pic_.iHeight, 5);
    EXPECT_EQ(pic_.iFormat, VP_FMT_BGRA);
    EXPECT_EQ(pic_.iBytes, 7 * 5 * 4);
    // The marked pixel's index in the decoded picture, whose first row is the top one. Stored
    // top-down, the first stored row is row 0, index 0; stored bottom-up it is row 4 of 5, index 4
    // * 7 = 28.
    const int marked = c.top_down ? 0 : 4 * 7;
    for (int i = 0; i < 7 * 5; ++i) {
      // The mark replaces the first byte of a pixel, which is blue in a BMP, so green and red stay
      // 20 and 30 there too. Alpha is expected as 255 even for 24-bit files, which store none.
      const uint8_t blue = i == marked ? 99 : 10;
      ASSERT_EQ(0, std::memcmp(pic_.pData + i * 4, std::vector<uint8_t>{blue, 20, 30, 255}.data(), 4)) << i;
    }
  }
}

// Without a path Init has nothing to open, and the encoded file arrives as the source picture of
// Process.
TEST_F(MediaDecodeTest, EncodedBytesWithoutPathDecodeAtProcess) {
  ASSERT_TRUE(write_png(dir_ / "a.png", 5, 3, 10, 20, 30));
  std::vector<uint8_t> bytes = read_all(dir_ / "a.png");
  SVPMediaDecodeParam param{nullptr, VP_MEDIA_STILL, 0, 1};
  ASSERT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, &param, false), VP_RET_SUCCESS);
  SVPPictureInfo src{};
  src.pData = bytes.data();
  src.iBytes = static_cast<int32_t>(bytes.size());
  // The second round shows that this mode has no end of media: the same bytes decode again
  // straight away, unlike a still opened by path.
  for (int round = 0; round < 2; ++round) {
    SVPPictureInfo dst{};
    ASSERT_EQ(vm_->Process(VP_METHOD_MEDIA_DECODE, &src, &dst, 0), VP_RET_SUCCESS);
    EXPECT_EQ(dst.iWidth, 5);
    EXPECT_EQ(dst.iHeight, 3);
    EXPECT_EQ(0, std::memcmp(dst.pData, "\x0a\x14\x1e\xff", 4));
  }
  // An empty source (null data, zero bytes) and a null source both have to fail here, because no
  // file was opened that could supply a picture instead.
  SVPPictureInfo none{}, dst{};
  EXPECT_NE(vm_->Process(VP_METHOD_MEDIA_DECODE, &none, &dst, 0), VP_RET_SUCCESS);
  EXPECT_NE(vm_->Process(VP_METHOD_MEDIA_DECODE, nullptr, &dst, 0), VP_RET_SUCCESS);
}

// The delays 5, 0, 0, 12, 3 are expected as 50, 10, 10, 120 and 30 ms. The differing greys would
// reveal a 0-delay picture that was dropped or merged with its neighbour.
TEST_F(MediaDecodeTest, GifGivesEachPictureWithItsDelayThenEndsAndRestarts) {
  // Delays in hundredths: 0-delay pictures among them.
  const std::vector<VideoPicture> pictures = {{10, 5}, {60, 0}, {110, 0}, {160, 12}, {210, 3}};
  ASSERT_TRUE(write_all(dir_ / "a.gif", make_gif(16, 8, pictures)));
  ASSERT_EQ(open(dir_ / "a.gif", VP_MEDIA_GIF), VP_RET_SUCCESS);
  // The second round starts right after the end was reported, without another Init, and must match
  // the first in pixels and durations.
  for (int round = 0; round < 2; ++round) {
    for (const VideoPicture& want : pictures) {
      ASSERT_EQ(next(), VP_RET_SUCCESS) << "round " << round << " grey " << int(want.grey);
      EXPECT_EQ(pic_.iFormat, VP_FMT_BGRA);
      EXPECT_EQ(pic_.iWidth, 16);
      EXPECT_EQ(pic_.iHeight, 8);
      EXPECT_EQ(pic_.iBytes, 16 * 8 * 4);
      EXPECT_EQ(grey(), want.grey);
      // A 0 delay comes out as the file's time unit, one hundredth.
      EXPECT_EQ(pic_.iDuration, std::max<int64_t>(want.duration, 1) * 10);
    }
    EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  }
}

// The pictures have four distinct greys, so a wrong order is noticed as well as a wrong duration.
TEST_F(MediaDecodeTest, Mp4GivesI420PicturesWithTheirDurations) {
  // Durations in 1/25 s: 40, 80, 40 and 120 ms.
  const std::vector<VideoPicture> pictures = {{20, 1}, {90, 2}, {160, 1}, {230, 3}};
  // write_mp4 also returns false when the build has no encoder, so the test is skipped and not
  // failed.
  if (!write_mp4(dir_ / "a.mp4", 32, 16, TimeBase{1, 25}, pictures)) GTEST_SKIP() << "no MPEG-4 encoder";
  ASSERT_EQ(open(dir_ / "a.mp4", VP_MEDIA_MOVIE), VP_RET_SUCCESS);
  for (int round = 0; round < 2; ++round) {
    for (const VideoPicture& want : pictures) {
      ASSERT_EQ(next(), VP_RET_SUCCESS) << "round " << round;
      EXPECT_EQ(pic_.iFormat, VP_FMT_I420);
      EXPECT_EQ(pic_.iWidth, 32);
      EXPECT_EQ(pic_.iHeight, 16);
      // 768 bytes: 32 * 16 = 512 of luma, then two chroma planes of 16 * 8 = 128 each. The checks
      // below pin the layout: luma rows are 32 bytes apart and the first chroma plane begins at
      // byte 512.
      EXPECT_EQ(pic_.iBytes, 32 * 16 * 3 / 2);
      EXPECT_EQ(pic_.iStride[0], 32);
      EXPECT_EQ(pic_.pPlane[1], pic_.pData + 32 * 16);
      // The encoder is lossy, so the luma may be off by up to 3; the greys lie 70 apart and cannot
      // be confused.
      EXPECT_NEAR(grey(), want.grey, 3);
      EXPECT_EQ(pic_.iDuration, want.duration * 40);
    }
    EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  }
}

// Rounding each 33.33 ms picture on its own would give 30 * 33 = 990 ms. A total of 1000 needs
// twenty pictures of 33 ms and ten of 34, so the remainder has to be carried from picture to
// picture.
TEST_F(MediaDecodeTest, Mp4DurationsAddUpToTheStreamsTimeInEveryRound) {
  // 1/30 s pictures: whole milliseconds of 33 or 34, one second in all, so
  // that a player pacing by them keeps the file's rate.
  std::vector<VideoPicture> pictures;
  for (int i = 0; i < 30; ++i) pictures.push_back({static_cast<uint8_t>(20 + 6 * i), 1});
  if (!write_mp4(dir_ / "a.mp4", 32, 16, TimeBase{1, 30}, pictures)) GTEST_SKIP() << "no MPEG-4 encoder";
  ASSERT_EQ(open(dir_ / "a.mp4", VP_MEDIA_MOVIE), VP_RET_SUCCESS);
  // Three rounds, so that a remainder or time offset carried wrongly over the restart shows up as
  // a total other than 1000.
  for (int round = 0; round < 3; ++round) {
    int total = 0;
    for (const VideoPicture& want : pictures) {
      ASSERT_EQ(next(), VP_RET_SUCCESS) << "round " << round;
      EXPECT_NEAR(grey(), want.grey, 3) << "round " << round;
      EXPECT_TRUE(pic_.iDuration == 33 || pic_.iDuration == 34) << pic_.iDuration;
      total += pic_.iDuration;
    }
    EXPECT_EQ(total, 1000) << "round " << round;
    EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  }
}

// The two files differ in size and grey, so one look at a picture tells which file it came from.
TEST_F(MediaDecodeTest, AMovieReplacedOnDiskPlaysTheNewFileFromItsNextRound) {
  if (!write_mp4(dir_ / "a.mp4", 32, 16, TimeBase{1, 25}, {{40, 1}, {80, 1}})) GTEST_SKIP() << "no MPEG-4 encoder";
  // ASSERT and not a skip: the write above has just shown that the encoder is there.
  ASSERT_TRUE(write_mp4(dir_ / "b.mp4", 48, 32, TimeBase{1, 25}, {{200, 1}}));
  ASSERT_EQ(open(dir_ / "a.mp4", VP_MEDIA_MOVIE), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  // The rename puts another file under the path while the first is still open. An open POSIX file
  // keeps its old content, so the current round is expected to finish with grey 80 before the new
  // file appears.
  fs::rename(dir_ / "b.mp4", dir_ / "a.mp4");
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_NEAR(grey(), 80, 3);
  EXPECT_EQ(next(), VP_RET_END_OF_MEDIA);
  // This call begins the next round and has to open the path again, which now leads to the 48
  // pixel wide movie.
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 48);
  EXPECT_NEAR(grey(), 200, 3);
}

// The pictures differ in width (4 and 6), which is how the checks tell which file is being read.
TEST_F(MediaDecodeTest, InitOnANewPathReplacesTheOpenFile) {
  ASSERT_TRUE(write_png(dir_ / "a.png", 4, 4, 1, 2, 3));
  ASSERT_TRUE(write_png(dir_ / "b.png", 6, 2, 4, 5, 6));
  ASSERT_EQ(open(dir_ / "a.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 4);
  // After Uninit the object must refuse Process until the next Init, and not go on with the file
  // it had.
  vm_->Uninit(VP_METHOD_MEDIA_DECODE);
  EXPECT_EQ(next(), VP_RET_NOT_INITIALIZED);
  ASSERT_EQ(open(dir_ / "b.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 6);
  // And without Uninit: the second Init takes the place of the first.
  ASSERT_EQ(open(dir_ / "a.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 4);
}

TEST_F(MediaDecodeTest, EnvironmentCountsItsUsers) {
  // Counts are compared with this starting value and not with 0, because SetUp has already entered
  // the environment once.
  const int before = MediaDecoderEnvironmentUsers();
  InitMediaDecoderEnvironment();
  InitMediaDecoderEnvironment();
  EXPECT_EQ(MediaDecoderEnvironmentUsers(), before + 2);
  UninitMediaDecoderEnvironment();
  UninitMediaDecoderEnvironment();
  EXPECT_EQ(MediaDecoderEnvironmentUsers(), before);
}

// Init has to refuse these paths without getting stuck: a plain open of a FIFO for reading waits
// for a writer, and /dev/zero never runs out of data.
TEST_F(MediaDecodeTest, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.mp4").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.png");
  ASSERT_TRUE(write_all(dir_ / "empty.png", {}));
  struct Case {
    std::string path;
    int32_t kind;
  };
  // The FIFO and the empty file are tried as a still and as a movie, since the kind may lead to a
  // different reader.
  const std::vector<Case> cases = {
      {(dir_ / "fifo.mp4").string(), VP_MEDIA_MOVIE}, {(dir_ / "fifo.mp4").string(), VP_MEDIA_STILL},
      {(dir_ / "folder.png").string(), VP_MEDIA_STILL}, {(dir_ / "missing.png").string(), VP_MEDIA_STILL},
      {(dir_ / "missing.gif").string(), VP_MEDIA_GIF},  {(dir_ / "empty.png").string(), VP_MEDIA_STILL},
      {(dir_ / "empty.png").string(), VP_MEDIA_MOVIE},  {"/dev/zero", VP_MEDIA_MOVIE},
      {"", VP_MEDIA_STILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SVPMediaDecodeParam param{c.path.c_str(), c.kind, 8, 1};
    EXPECT_NE(vm_->Init(VP_METHOD_MEDIA_DECODE, &param, false), VP_RET_SUCCESS);
    // A refused Init must also leave the object uninitialized, so that Process does not run on a
    // half-opened file.
    EXPECT_EQ(next(), VP_RET_NOT_INITIALIZED);
  }
  // A missing path is an argument error for a GIF, whereas a still may be opened without one and
  // take its bytes at Process.
  SVPMediaDecodeParam no_path{nullptr, VP_MEDIA_GIF, 8, 1};
  EXPECT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, &no_path, false), VP_RET_INVALID_ARG);
  SVPMediaDecodeParam bad_kind{path_.c_str(), 9, 8, 1};
  EXPECT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, &bad_kind, false), VP_RET_INVALID_ARG);
  EXPECT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, nullptr, false), VP_RET_INVALID_ARG);
}

// The demuxer is held to the file protocol and to the format the kind names:
// a colon in the name stays part of the name, and a playlist named ".mp4"
// cannot send it to another file.
TEST_F(MediaDecodeTest, OpensOnlyTheNamedFileAsTheNamedFormat) {
  // One picture of grey 50 is enough to recognise this movie when it is read under its other name.
  if (!write_mp4(dir_ / "a.mp4", 32, 16, TimeBase{1, 25}, {{50, 1}})) GTEST_SKIP() << "no MPEG-4 encoder";
  fs::copy_file(dir_ / "a.mp4", dir_ / "file:b.mp4");
  ASSERT_EQ(open(dir_ / "file:b.mp4", VP_MEDIA_MOVIE), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_NEAR(grey(), 50, 3);
  // The playlist is well-formed and points to a movie that does open, so a reader choosing the
  // format by content would succeed here. The test wants VP_RET_BAD_MEDIA instead.
  const std::string playlist = "ffconcat version 1.0\nfile '" + (dir_ / "a.mp4").string() + "'\n";
  ASSERT_TRUE(write_all(dir_ / "list.mp4", std::vector<uint8_t>(playlist.begin(), playlist.end())));
  EXPECT_EQ(open(dir_ / "list.mp4", VP_MEDIA_MOVIE), VP_RET_BAD_MEDIA);
  // An mp4 is not a GIF.
  EXPECT_EQ(open(dir_ / "a.mp4", VP_MEDIA_GIF), VP_RET_BAD_MEDIA);
}

// Both pictures have few pixels, 20000 and 17000, so it is the length of one side that gets them
// refused, and already at Init.
TEST_F(MediaDecodeTest, RefusesPicturesBeyondTheSizeLimit) {
  // A PNG header claiming 20000 × 1: refused before its pixels are allocated.
  ASSERT_TRUE(write_png(dir_ / "wide.png", 20000, 1, 0, 0, 0));
  EXPECT_EQ(open(dir_ / "wide.png", VP_MEDIA_STILL), VP_RET_MEDIA_TOO_LARGE);
  ASSERT_TRUE(write_jpeg(dir_ / "tall.jpg", 1, 17000, 0));
  EXPECT_EQ(open(dir_ / "tall.jpg", VP_MEDIA_STILL), VP_RET_MEDIA_TOO_LARGE);
}

// The CRC-32 of PNG chunks.
uint32_t png_crc(const uint8_t* p, size_t n) {
  // The register starts as all ones and is inverted at the end, as the PNG standard prescribes.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // Handles one bit per step without a branch: 0 - (c & 1) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is mixed in just for set bits.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Overwrites four bytes in place, highest first: 8193 (0x2001) becomes 00 00 20 01. The caller
// makes sure that at + 4 is within the vector.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
// Lowest byte first, in a field of `bytes` bytes: 8193 in two bytes becomes 01 20. Higher bits
// that do not fit the field are dropped.
void put_le(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// A movie whose second video stream claims too many pixels: refused, and
// whatever was set up for the first stream is given back (the address
// sanitizer's leak check sees it otherwise).
TEST_F(MediaDecodeTest, MovieWithAnOversizedSecondStreamIsRefusedAndLeaksNothing) {
  if (!write_mp4(dir_ / "two.mp4", 32, 16, TimeBase{1, 25}, {{50, 1}, {90, 1}}, 2)) {
    GTEST_SKIP() << "no MPEG-4 encoder";
  }
  // The untouched file has to play first; otherwise the refusal further down could come from the
  // two streams and not from the claimed size.
  ASSERT_EQ(open(dir_ / "two.mp4", VP_MEDIA_MOVIE), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 32);
  // The second stream's sample entry becomes an H.264 one of 20000 x 20000
  // (the demuxer takes an MPEG-4 part 2 stream's size from its pictures, not
  // from the entry): "mp4v" turns "avc1", 24 bytes on lie its 16-bit width
  // and height, and its "esds" (which would name MPEG-4 again) turns "free".
  std::vector<uint8_t> bytes = read_all(dir_ / "two.mp4");
  // Collects the positions of a four-letter tag in file order. Stopping 32 bytes before the end
  // keeps the size patch below, which reaches up to 31 bytes past a tag, inside the vector.
  auto find_all = [&bytes](const char* tag) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 32 <= bytes.size(); ++i) {
      if (std::memcmp(bytes.data() + i, tag, 4) == 0) at.push_back(i);
    }
    return at;
  };
  const std::vector<size_t> entries = find_all("mp4v");
  const std::vector<size_t> configs = find_all("esds");
  // Exactly two hits mean that no picture data happens to contain the tag, so index 1 is the
  // second stream's entry.
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(configs.size(), 2u);
  std::memcpy(bytes.data() + entries[1], "avc1", 4);
  std::memcpy(bytes.data() + configs[1], "free", 4);
  // The offsets count from the tag itself: 4 bytes of tag plus 24 give the width at 28, and the
  // height follows at 30. Both are big-endian, so 20000 is stored as 4E 20.
  for (size_t at : {entries[1] + 28, entries[1] + 30}) {
    bytes[at] = 20000 >> 8;
    bytes[at + 1] = 20000 & 0xff;
  }
  ASSERT_TRUE(write_all(dir_ / "claim.mp4", bytes));
  EXPECT_EQ(open(dir_ / "claim.mp4", VP_MEDIA_MOVIE), VP_RET_MEDIA_TOO_LARGE);
  // Repeated to show that a refusal leaves the object fit for another Init with the same answer.
  EXPECT_EQ(open(dir_ / "claim.mp4", VP_MEDIA_MOVIE), VP_RET_MEDIA_TOO_LARGE);
}

// A small real file of each still and GIF whose header then claims another
// size: a few bytes that would make the decoder allocate the claimed pixels.
struct Claim {
  // Its beginning selects the header to patch: "png", "jpeg" or "bmp", and anything else is
  // treated as a GIF. The rest just labels the trace.
  const char* name;
  int32_t kind;
  uint32_t width, height;
  // For stills this code is expected twice: from Init with a path, and from Process when the bytes
  // are handed over.
  int expected;
};

TEST_F(MediaDecodeTest, HeadersClaimingHugePicturesAreRefusedBeforeAllocating) {
  ASSERT_TRUE(write_png(dir_ / "small.png", 4, 4, 1, 2, 3));
  ASSERT_TRUE(write_jpeg(dir_ / "small.jpg", 8, 8, 40));
  const std::vector<uint8_t> png = read_all(dir_ / "small.png");
  const std::vector<uint8_t> jpg = read_all(dir_ / "small.jpg");
  const std::vector<uint8_t> bmp = vidmill::testing::make_bmp(4, 4, 1, 2, 3);
  const std::vector<uint8_t> gif = make_gif(16, 8, {{10, 5}});
  // Returns a patched copy, leaving the small originals intact for the next claim.
  auto claim = [&](const Claim& c) {
    std::vector<uint8_t> b;
    if (std::string(c.name).rfind("png", 0) == 0) {
      b = png;  // IHDR right after the signature: length, type, width, height, ..., CRC
      put_be32(b, 16, c.width);
      put_be32(b, 20, c.height);
      // The checksum covers the chunk type and its 13 data bytes, 17 from offset 12, and is stored
      // at 29. With the old value the file could be refused as corrupt before its size is looked
      // at.
      put_be32(b, 29, png_crc(b.data() + 12, 17));
    } else if (std::string(c.name).rfind("jpeg", 0) == 0) {
      b = jpg;
      // Looks for the baseline frame header FF C0, starting after the two-byte start marker.
      // Behind the marker come two length bytes and one of precision, so the height lies at +5 and
      // the width at +7, both big-endian.
      size_t sof = 2;
      while (sof + 9 < b.size() && !(b[sof] == 0xFF && b[sof + 1] == 0xC0)) ++sof;
      EXPECT_LT(sof + 9, b.size());
      b[sof + 5] = static_cast<uint8_t>(c.height >> 8);
      b[sof + 6] = static_cast<uint8_t>(c.height);
      b[sof + 7] = static_cast<uint8_t>(c.width >> 8);
      b[sof + 8] = static_cast<uint8_t>(c.width);
    } else if (std::string(c.name).rfind("bmp", 0) == 0) {
      b = bmp;
      // Width and height are 32-bit little-endian fields at offsets 18 and 22.
      put_le(b, 18, c.width, 4);
      put_le(b, 22, c.height, 4);
    } else {
      b = gif;  // the logical screen after "GIF89a"
      put_le(b, 6, c.width, 2);
      put_le(b, 8, c.height, 2);
    }
    return b;
  };
  // The limits are probed from two sides: 8193 x 1 is small but too long, while 6000 x 6000 has
  // allowed sides and needs 6000 * 6000 * 4 = 144,000,000 bytes, so the total has to be limited as
  // well.
  const Claim claims[] = {
      {"png 16384 square (1 GiB)", VP_MEDIA_STILL, 16384, 16384, VP_RET_MEDIA_TOO_LARGE},
      {"png 8192 square (256 MiB)", VP_MEDIA_STILL, 8192, 8192, VP_RET_MEDIA_TOO_LARGE},
      {"png 8193 wide", VP_MEDIA_STILL, 8193, 1, VP_RET_MEDIA_TOO_LARGE},
      {"png 6000 square (137 MB)", VP_MEDIA_STILL, 6000, 6000, VP_RET_MEDIA_TOO_LARGE},
      {"jpeg 8193 high", VP_MEDIA_STILL, 8, 8193, VP_RET_MEDIA_TOO_LARGE},
      {"jpeg 6000 square", VP_MEDIA_STILL, 6000, 6000, VP_RET_MEDIA_TOO_LARGE},
      {"bmp 8192 square", VP_MEDIA_STILL, 8192, 8192, VP_RET_MEDIA_TOO_LARGE},
      {"bmp 9000 wide", VP_MEDIA_STILL, 9000, 1, VP_RET_MEDIA_TOO_LARGE},
      {"gif 16384 square", VP_MEDIA_GIF, 16384, 16384, VP_RET_MEDIA_TOO_LARGE},
      {"gif 8193 high", VP_MEDIA_GIF, 16, 8193, VP_RET_MEDIA_TOO_LARGE},
      // Within the limits the header is believed, and the missing pixels
      // are the ordinary failure.
      {"png 8192 by 1", VP_MEDIA_STILL, 8192, 1, VP_RET_BAD_MEDIA},
      {"bmp 8192 by 1", VP_MEDIA_STILL, 8192, 1, VP_RET_BAD_MEDIA},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = claim(c);
    // Confirms that the file stays tiny, so the claimed size comes from the header alone.
    EXPECT_LT(bytes.size(), 4096u);
    const fs::path file = dir_ / "claim";
    ASSERT_TRUE(write_all(file, bytes));
    EXPECT_EQ(open(file, c.kind), c.expected);
    if (c.kind != VP_MEDIA_STILL) continue;
    // The same bytes handed over without a path.
    SVPMediaDecodeParam param{nullptr, VP_MEDIA_STILL, 0, 0};
    // Init succeeds because no file is known yet; the oversized header can first be noticed in
    // Process.
    ASSERT_EQ(vm_->Init(VP_METHOD_MEDIA_DECODE, &param, false), VP_RET_SUCCESS);
    SVPPictureInfo source{};
    source.pData = const_cast<uint8_t*>(bytes.data());
    source.iBytes = static_cast<int32_t>(bytes.size());
    pic_ = SVPPictureInfo{};
    EXPECT_EQ(vm_->Process(VP_METHOD_MEDIA_DECODE, &source, &pic_, 0), c.expected);
  }
  // A picture at the edge decodes.
  ASSERT_TRUE(write_png(dir_ / "edge.png", 8192, 1, 9, 8, 7));
  // Together with the 8193 claims this fixes the limit as inclusive: a side of 8192 is still
  // accepted.
  ASSERT_EQ(open(dir_ / "edge.png", VP_MEDIA_STILL), VP_RET_SUCCESS);
  ASSERT_EQ(next(), VP_RET_SUCCESS);
  EXPECT_EQ(pic_.iWidth, 8192);
  EXPECT_EQ(pic_.iHeight, 1);
}

// Every format cut short and with flipped bytes: a clear failure or a
// picture, never a crash or a hang.
TEST_F(MediaDecodeTest, BrokenFilesNeverCrash) {
  ASSERT_TRUE(write_png(dir_ / "src.png", 40, 30, 1, 2, 3));
  ASSERT_TRUE(write_jpeg(dir_ / "src.jpg", 40, 30, 77));
  ASSERT_TRUE(write_all(dir_ / "src.gif", make_gif(16, 8, {{10, 5}, {60, 0}, {110, 4}})));
  ASSERT_TRUE(write_all(dir_ / "src.bmp", vidmill::testing::make_bmp(9, 6, 1, 2, 3)));
  const bool have_gif = true;
  // Without the encoder just the movie is left out; the other formats are still tested.
  const bool have_mp4 = write_mp4(dir_ / "src.mp4", 32, 16, TimeBase{1, 25}, {{20, 1}, {90, 1}, {160, 1}});
  struct Source {
    const char* name;
    int32_t kind;
    bool present;
  };
  const std::vector<Source> sources = {{"src.png", VP_MEDIA_STILL, true},
                                       {"src.jpg", VP_MEDIA_STILL, true},
                                       {"src.bmp", VP_MEDIA_STILL, true},
                                       {"src.gif", VP_MEDIA_GIF, have_gif},
                                       {"src.mp4", VP_MEDIA_MOVIE, have_mp4}};
  // The fixed seed repeats the same damage for the same source bytes, so a failing variant can be
  // found again by the number in its trace.
  std::mt19937 rng(1234);
  for (const Source& s : sources) {
    if (!s.present) continue;
    const std::vector<uint8_t> good = read_all(dir_ / s.name);
    ASSERT_FALSE(good.empty());
    std::vector<std::vector<uint8_t>> variants;
    // The cuts of 7 and 8 bytes fall just before and at the end of the PNG signature; the last one
    // loses a single byte.
    for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{30}, good.size() / 4, good.size() / 2,
                       good.size() - 1}) {
      // The clamp keeps a fixed cut such as 30 from running past the end of a shorter file.
      variants.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(std::min(cut, good.size())));
    }
    // The first picture damaged: stills lose their first rows, the movies
    // their first picture's data (written right after the head).
    std::vector<uint8_t> damaged = good;
    for (size_t i = 64; i < std::min<size_t>(damaged.size(), 400); ++i) damaged[i] = 0;
    variants.push_back(std::move(damaged));
    for (int n = 0; n < 12; ++n) {
      std::vector<uint8_t> flipped = good;
      // The mask lies between 1 and 255, never 0, so a flip always changes the byte it hits.
      for (int k = 0; k < 4; ++k) flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      variants.push_back(std::move(flipped));
    }
    const fs::path broken = dir_ / (std::string("broken_") + s.name);
    for (size_t v = 0; v < variants.size(); ++v) {
      SCOPED_TRACE(std::string(s.name) + " variant " + std::to_string(v));
      ASSERT_TRUE(write_all(broken, variants[v]));
      // A refusal at Init is as good an outcome as a picture, so the variant is done.
      if (open(broken, s.kind) != VP_RET_SUCCESS) continue;
      // A bounded number of pictures, then the end or a failure.
      int pictures = 0;
      while (next() == VP_RET_SUCCESS) {
        ASSERT_GT(pic_.iWidth, 0);
        ASSERT_GT(pic_.iHeight, 0);
        ASSERT_NE(pic_.pData, nullptr);
        ASSERT_GT(pic_.iBytes, 0);
        // Touch both ends of what the record claims, for the sanitizer.
        volatile uint8_t ends = pic_.pData[0] ^ pic_.pData[pic_.iBytes - 1];
        (void)ends;
        // The sources have at most three pictures, so reaching 1000 means the decoder no longer
        // finds the end.
        ASSERT_LT(++pictures, 1000);
      }
    }
  }
}

}  // namespace
