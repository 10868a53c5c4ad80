/*
 * Drives VpFileToImageFrameCalculator with clock, path and select packets and checks which
 * background frames it sends, at which timestamps, and what it logs. The fixture gives each test
 * its own folder, where the tests write small pictures of one grey level; run queues a list of
 * ticks and runs the graph to its end. Output is expected only on a change: a new picture is sent
 * once, and an empty or unusable path sends one zero frame of the last picture's size. The later
 * tests cover names relative to the resources folder and the order in which the decoder is
 * released.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "hostlibs/vidmill/testing/media_files.h"
#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"
#include "velmora_effects/src/resource_path.h"

namespace norvane::file_source_test {
namespace {

namespace fs = std::filesystem;
using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::MakePacket;
using mediapipe::Packet;
using mediapipe::Timestamp;
using trv::vp::test::solid_byte;

// Every test picture is one grey level, opaque.
bool write_png(const fs::path& p, int w, int h, uint8_t grey) {
  // Equal red, green and blue make the expected colour bytes the same whatever the channel order,
  // so a test can compare one byte with the grey level.
  return vidmill::testing::write_png(p, w, h, grey, grey, grey);
}
using vidmill::testing::write_jpeg;

// Without with_select the SELECT port is not connected at all, which differs from a connected port
// that receives no packets.
std::string node(bool warmup, bool with_select = true) {
  return std::string("calculator: \"VpFileToImageFrameCalculator\" input_stream: \"CLOCK:clock\" "
                     "input_stream: \"PATH:path\" ") +
         (with_select ? "input_stream: \"SELECT:select\" " : "") +
         "output_stream: \"OUTPUT_IMAGE:out\" "
         "options { [mediapipe.VelmoraVideoToImageFrameCalculatorOptions.ext] { warmup: " +
         (warmup ? "true" : "false") + " } }";
}

// One tick: a clock packet, and a path and a select verdict when given.
struct Tick {
  int64_t ts;
  // No value means that no path packet is sent at this tick, while an empty string sends a packet
  // holding an empty path. Only the latter clears the background.
  std::optional<std::string> path;
  // A verdict of 0 lets the picture through and 1 holds it back, as the select test below shows.
  // Leave it unset for a node built without SELECT, which has no such input to fill.
  std::optional<int32_t> select;
};

// Everything is queued before the graph starts, so the ticks must be listed in increasing order of
// timestamp, as a stream requires.
absl::Status run(CalculatorRunner& runner, const std::vector<Tick>& ticks) {
  for (const Tick& t : ticks) {
    runner.MutableInputs()->Tag("CLOCK").packets.push_back(MakePacket<int>(0).At(Timestamp(t.ts)));
    if (t.path) runner.MutableInputs()->Tag("PATH").packets.push_back(MakePacket<std::string>(*t.path).At(Timestamp(t.ts)));
    if (t.select) runner.MutableInputs()->Tag("SELECT").packets.push_back(MakePacket<int32_t>(*t.select).At(Timestamp(t.ts)));
  }
  return runner.Run();
}

class VpFileToImageFrameCalculatorTest : public ::testing::Test {
 protected:
  // Process id and test name together keep tests that run at the same time out of each other's
  // files. A folder left behind under the same name is removed first, so a test starts from an
  // empty one.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("file_source_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The resources folder is set through a free function and outlives the fixture, so it is reset
  // here for the tests that follow. The error_code form of remove_all keeps a failed cleanup from
  // throwing.
  void TearDown() override {
    velmora::effects::set_resources_dir("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(VpFileToImageFrameCalculatorTest, WarmupSendsOneZeroFrameBeforeAnyPath) {
  CalculatorRunner runner(node(true));
  ASSERT_TRUE(run(runner, {{1, {}, {}}, {2, {}, {}}, {3, {}, {}}}).ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp(), Timestamp(1));
  const ImageFrame& f = out[0].Get<ImageFrame>();
  EXPECT_EQ(f.Format(), ImageFormat::SBGRA);
  EXPECT_EQ(f.Width(), 16);
  EXPECT_EQ(f.Height(), 16);
  // solid_byte gives the value shared by the frame's bytes, or -1 when they differ, so 0 means
  // that colour and alpha are both zero.
  EXPECT_EQ(solid_byte(f), 0);
}

TEST_F(VpFileToImageFrameCalculatorTest, NewPngIsSentOnceAtThePathsTimestamp) {
  ASSERT_TRUE(write_png(dir_ / "bg.png", 1280, 720, 90));
  CalculatorRunner runner(node(false));
  // The same path comes three times, but only its first arrival produces a frame; repeating it is
  // no change.
  ASSERT_TRUE(run(runner, {{10, file("bg.png"), 0}, {20, file("bg.png"), 0}, {30, file("bg.png"), 0}}).ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp(), Timestamp(10));
  const ImageFrame& f = out[0].Get<ImageFrame>();
  EXPECT_EQ(f.Format(), ImageFormat::SBGRA);
  EXPECT_EQ(f.Width(), 1280);
  EXPECT_EQ(f.Height(), 720);
  EXPECT_EQ(f.WidthStep(), 1280 * 4);
  const std::vector<uint8_t> bytes = trv::vp::test::packed_bytes(f);
  // Steps from pixel to pixel: byte 0 is a colour channel with the grey level, byte 3 is alpha and
  // must be opaque.
  for (size_t i = 0; i < bytes.size(); i += 4) {
    ASSERT_EQ(bytes[i], 90);
    ASSERT_EQ(bytes[i + 3], 255);
  }
}

TEST_F(VpFileToImageFrameCalculatorTest, JpegIsDecodedToo) {
  ASSERT_TRUE(write_jpeg(dir_ / "bg.jpg", 48, 32, 140));
  CalculatorRunner runner(node(false, false));
  ASSERT_TRUE(run(runner, {{5, file("bg.jpg"), {}}}).ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 1u);
  const ImageFrame& f = out[0].Get<ImageFrame>();
  EXPECT_EQ(f.Width(), 48);
  EXPECT_EQ(f.Height(), 32);
  // JPEG is lossy, so the grey level may be off by up to 2.
  EXPECT_NEAR(f.PixelData()[0], 140, 2);
}

// Traced by tick: 10 sends the picture, 20 has select 1 and sends nothing, 30 goes back to 0 and
// sends the picture again although the path never changed, and 40 brings nothing new.
TEST_F(VpFileToImageFrameCalculatorTest, SelectOffThenOnSendsTheImageAgain) {
  ASSERT_TRUE(write_png(dir_ / "bg.png", 8, 4, 30));
  CalculatorRunner runner(node(false));
  ASSERT_TRUE(run(runner, {{10, file("bg.png"), 0}, {20, file("bg.png"), 1}, {30, file("bg.png"), 0},
                           {40, file("bg.png"), 0}})
                  .ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Timestamp(), Timestamp(10));
  EXPECT_EQ(out[1].Timestamp(), Timestamp(30));
  EXPECT_EQ(out[1].Get<ImageFrame>().Width(), 8);
}

// The zero frame takes its size from the picture shown before, 640 x 360 here. The second empty
// path at 30 sends nothing, since the background is already clear.
TEST_F(VpFileToImageFrameCalculatorTest, EmptyPathClearsWithOneZeroFrameOfTheLastSize) {
  ASSERT_TRUE(write_png(dir_ / "bg.png", 640, 360, 200));
  CalculatorRunner runner(node(false));
  trv::vp::test::LogCapture log;
  ASSERT_TRUE(run(runner, {{10, file("bg.png"), 0}, {20, std::string(), 0}, {30, std::string(), 0}}).ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Timestamp(), Timestamp(20));
  const ImageFrame& f = out[1].Get<ImageFrame>();
  EXPECT_EQ(f.Width(), 640);
  EXPECT_EQ(f.Height(), 360);
  EXPECT_EQ(solid_byte(f), 0);
  bool logged = false;
  for (const auto& r : log.records()) {
    logged |= r.severity == mediapipe::INFO && r.message == "VpFileToImageFrameCalculator: received empty path";
  }
  EXPECT_TRUE(logged);
}

// A path from the settings that cannot be used is logged and clears the
// background like an empty path; the graph run goes on.
TEST_F(VpFileToImageFrameCalculatorTest, UnusablePathsClearTheBackgroundAndKeepRunning) {
  ASSERT_TRUE(write_png(dir_ / "good.png", 64, 32, 50));
  // These files hold valid PNG data, so only their names can be the reason for refusal. The match
  // is case-sensitive, and a file called just .png has no extension for std::filesystem, which is
  // why its message ends after the blank.
  for (const char* name : {"a.JPG", "a.jpeg", ".png", "a.bmp"}) ASSERT_TRUE(write_png(dir_ / name, 4, 4, 1));
  fs::create_directories(dir_ / "folder.png");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // the run would hang if the calculator simply opened it.
  ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);
  {
    std::ofstream cut(dir_ / "cut.png", std::ios::binary);
    // Only the eight-byte PNG signature is written: the file looks like a PNG from its start but
    // holds no picture. The surrounding block closes the stream, so the bytes are on disk before
    // the decoder reads them.
    cut << "\x89PNG\r\n\x1a\n";
  }
  std::ofstream(dir_ / "empty.png").close();
  fs::copy_file(dir_ / "good.png", dir_ / "jpeg_bytes.jpg");  // PNG bytes named ".jpg" still decode
  struct Case {
    std::string name;
    const char* log;  // the error logged; null: the image is sent
  };
  const std::vector<Case> cases = {
      {"a.JPG", "Unsupported background image file extension .JPG"},
      {"a.jpeg", "Unsupported background image file extension .jpeg"},
      {".png", "Unsupported background image file extension "},
      {"a.bmp", "Unsupported background image file extension .bmp"},
      {"missing.png", "Initialize video process API failed"},
      {"folder.png", "Initialize video process API failed"},
      {"fifo.png", "Initialize video process API failed"},
      {"cut.png", "Initialize video process API failed"},
      {"empty.png", "Initialize video process API failed"},
      {"jpeg_bytes.jpg", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalculatorRunner runner(node(false));
    trv::vp::test::LogCapture log;
    // The good picture at 10 gives the zero frame its 64 x 32 size. The bad path comes at 20 and
    // again at 30, yet there are two outputs and one error in total, so a repeated bad path is
    // neither cleared nor logged a second time.
    ASSERT_TRUE(run(runner, {{10, file("good.png"), 0}, {20, file(c.name), 0}, {30, file(c.name), 0}}).ok());
    const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].Timestamp(), Timestamp(20));
    const ImageFrame& f = out[1].Get<ImageFrame>();
    EXPECT_EQ(f.Width(), 64);
    EXPECT_EQ(f.Height(), 32);
    // The copied picture has grey 50 next to alpha 255, so its bytes are not uniform and
    // solid_byte gives -1.
    EXPECT_EQ(solid_byte(f), c.log ? 0 : -1);
    std::vector<std::string> errors;
    for (const auto& r : log.records()) {
      if (r.severity == mediapipe::ERROR) errors.push_back(r.message);
    }
    if (c.log) {
      EXPECT_THAT(errors, ::testing::ElementsAre(c.log));
    } else {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    }
  }
}

TEST_F(VpFileToImageFrameCalculatorTest, RelativeNamesStayInsideTheResourcesFolder) {
  fs::create_directories(dir_ / "res" / "bg");
  ASSERT_TRUE(write_png(dir_ / "res" / "bg" / "a.png", 6, 6, 10));
  // Both refused names lead to this file. It exists and can be decoded, so it is its place outside
  // the resources folder that gets it refused, and not a failed read.
  ASSERT_TRUE(write_png(dir_ / "outside.png", 6, 6, 20));
  velmora::effects::set_resources_dir((dir_ / "res").string());
  CalculatorRunner runner(node(false));
  trv::vp::test::LogCapture log;
  ASSERT_TRUE(run(runner, {{10, std::string("bg/a.png"), 0}, {20, std::string("../outside.png"), 0},
                           {30, std::string("bg/../../outside.png"), 0}})
                  .ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Get<ImageFrame>().PixelData()[0], 10);
  // Each refused name clears the background with one zero frame.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(out[i].Timestamp(), Timestamp(static_cast<int64_t>(i + 1) * 10));
    EXPECT_EQ(solid_byte(out[i].Get<ImageFrame>()), 0);
  }
}

// The decoder's open file is released before the next is opened, and the
// decoder goes before the environment it was made in.
TEST_F(VpFileToImageFrameCalculatorTest, ReleasesTheOpenFileAndTheEnvironment) {
  ASSERT_TRUE(write_png(dir_ / "a.png", 4, 4, 1));
  ASSERT_TRUE(write_png(dir_ / "b.png", 5, 5, 2));
  // The count is taken before the runner exists and compared again after it is gone, so users from
  // elsewhere in the process do not disturb the check.
  const int users = MediaDecoderEnvironmentUsers();
  std::vector<vidmill::testing::Call> calls;
  {
    vidmill::testing::ScopedVidmillTesting recording;
    {
      // The inner block destroys the runner before the calls are taken, so the final release is
      // recorded too. The calls in turn are taken before the recording ends.
      CalculatorRunner runner(node(false));
      ASSERT_TRUE(run(runner, {{10, file("a.png"), 0}, {20, file("b.png"), 0}}).ok());
      ASSERT_EQ(runner.Outputs().Tag("OUTPUT_IMAGE").packets.size(), 2u);
    }
    calls = vidmill::testing::take_calls();
  }
  EXPECT_EQ(MediaDecoderEnvironmentUsers(), users);
  using Op = vidmill::testing::Call::Op;
  std::vector<Op> ops;
  for (const auto& c : calls) {
    if (c.method == VP_METHOD_MEDIA_DECODE && c.op != Op::kSetParam) ops.push_back(c.op);
  }
  // The leading Uninit comes before any file is open. Then each file takes an Init and a Process,
  // with an Uninit between a.png and b.png and one more at the end. SetParam calls are filtered
  // out above, so adding a parameter does not break this list.
  EXPECT_THAT(ops, ::testing::ElementsAre(Op::kUninit, Op::kInit, Op::kProcess, Op::kUninit, Op::kInit,
                                          Op::kProcess, Op::kUninit));
}

// The node lacks PATH, and the failure must quote the condition on that port.
TEST_F(VpFileToImageFrameCalculatorTest, ContractNamesTheMissingPort) {
  CalculatorRunner runner(
      "calculator: \"VpFileToImageFrameCalculator\" input_stream: \"CLOCK:clock\" output_stream: "
      "\"OUTPUT_IMAGE:out\"");
  absl::Status status = runner.Run();
  EXPECT_THAT(std::string(status.message()), ::testing::HasSubstr("path(cc).IsConnected()"));
}

}  // namespace
}  // namespace norvane::file_source_test
