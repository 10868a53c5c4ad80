/*
 * Drives VpVideoToImageFrameCalculator with scripted clock ticks and checks which picture of a
 * generated video comes out at which time. Most tests write a small file, describe the input as a
 * list of Tick, pass it to run, and turn the output frames back into picture numbers with
 * pictures_shown. A zero frame counts as picture 0 and silence leaves no entry, so one list checks
 * order, blanks and gaps together. run queues the whole script before starting, so the test that
 * must act between ticks drives a CalculatorGraph by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "hostlibs/vidmill/testing/media_files.h"
#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"
#include "velmora_effects/src/resource_path.h"

namespace norvane::video_source_test {
namespace {

namespace fs = std::filesystem;
using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::MakePacket;
using mediapipe::Packet;
using mediapipe::Timestamp;
using trv::vp::test::solid_byte;
using vidmill::testing::VideoPicture;

// SELECT and RESET are always declared here, but a test may leave them without packets. The node
// then has to play without a verdict, as ASlowClockShowsTheLastPictureDue shows.
std::string node(bool loop, bool warmup) {
  return std::string(
             "calculator: \"VpVideoToImageFrameCalculator\" input_stream: \"CLOCK:clock\" "
             "input_stream: \"PATH:path\" input_stream: \"SELECT:select\" input_stream: \"RESET:reset\" "
             "output_stream: \"OUTPUT_IMAGE:out\" "
             "options { [mediapipe.VelmoraVideoToImageFrameCalculatorOptions.ext] { loop: ") +
         (loop ? "true" : "false") + " warmup: " + (warmup ? "true" : "false") + " } }";
}

// One tick: a clock packet, and a path, a select verdict and a reset when given.
struct Tick {
  // Microseconds, used as the timestamp of each packet of the tick.
  int64_t ts;
  // Without a value no packet is sent, which means the path has not changed. That differs from an
  // empty string, which is sent and asks the node to stop showing the video.
  std::optional<std::string> path;
  std::optional<int32_t> select;
  std::optional<bool> reset;
};

absl::Status run(CalculatorRunner& runner, const std::vector<Tick>& ticks) {
  auto& in = *runner.MutableInputs();
  for (const Tick& t : ticks) {
    // The clock's value is always 0, since the tests place a tick by its timestamp alone. The
    // other packets of the tick carry the same timestamp, so the node receives them as one input
    // set.
    in.Tag("CLOCK").packets.push_back(MakePacket<int>(0).At(Timestamp(t.ts)));
    if (t.path) in.Tag("PATH").packets.push_back(MakePacket<std::string>(*t.path).At(Timestamp(t.ts)));
    if (t.select) in.Tag("SELECT").packets.push_back(MakePacket<int32_t>(*t.select).At(Timestamp(t.ts)));
    if (t.reset) in.Tag("RESET").packets.push_back(MakePacket<bool>(*t.reset).At(Timestamp(t.ts)));
  }
  // The packets are all queued by now, and Run returns only when the graph has finished, so a test
  // cannot step in between two ticks.
  return runner.Run();
}

// Picture i (from 1) of the test videos has luma kGrey(i); shown as BGRA
// through the limited-range conversion its blue is about 1.164 (Y - 16).
int grey_of(int picture) { return 20 + 12 * (picture - 1); }
// The duration is in units of the time base given to the writer. The cast to a byte holds up to 20
// pictures (20 + 12 * 19 = 248); a 21st would need 260 and wrap around.
std::vector<VideoPicture> numbered(int count, int64_t duration) {
  std::vector<VideoPicture> pictures;
  for (int i = 1; i <= count; ++i) pictures.push_back({static_cast<uint8_t>(grey_of(i)), duration});
  return pictures;
}
// The picture a frame shows (0: all zero, -1: no picture matches).
int picture_in(const ImageFrame& f, int count) {
  const uint8_t* px = f.PixelData();
  // This test has to come first. Picture 1 has an expected blue of 1.164 * (20 - 16), about 4.7,
  // so an all-zero frame would lie within the tolerance of 6 and be taken for picture 1.
  if (solid_byte(f) == 0) return 0;
  int best = -1;
  // Neighbouring pictures differ by 12 * 1.164, about 14, in blue. A tolerance of 6 is less than
  // half of that, so a value can match one picture at most, with some room for rounding and coding
  // loss.
  double best_error = 6;
  for (int i = 1; i <= count; ++i) {
    // Only the first byte is read, the blue of the top left pixel, which is enough because each
    // picture is a single grey. Picture 3 has luma 44, so about 32.6 is expected.
    const double error = std::abs(px[0] - 1.164 * (grey_of(i) - 16));
    if (error < best_error) {
      best_error = error;
      best = i;
    }
  }
  return best;
}
std::vector<int> pictures_shown(const CalculatorRunner& runner, int count) {
  std::vector<int> shown;
  // Entries follow the output order and a silent tick adds none, so comparing the whole list also
  // catches a frame too many or too few.
  for (const Packet& p : runner.Outputs().Tag("OUTPUT_IMAGE").packets) shown.push_back(picture_in(p.Get<ImageFrame>(), count));
  return shown;
}

std::vector<std::string> logged(trv::vp::test::LogCapture& log, mediapipe::LogSeverity severity) {
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    // The severity must be equal, not just at least as high, so a test for errors is not disturbed
    // by other log lines.
    if (r.severity == severity) lines.push_back(r.message);
  }
  return lines;
}

class VpVideoToImageFrameCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate folders.
    // SetUp still clears the folder, because an aborted run may have left files under a reused
    // process id.
    dir_ = fs::path(::testing::TempDir()) /
           ("video_source_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The resources folder is set outside the fixture and would outlast it, so it is reset here
    // for the tests that follow.
    velmora::effects::set_resources_dir("");
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // An mp4 of `count` numbered pictures of 40 ms.
  std::string mp4(const std::string& name, int count, int w = 32, int h = 16) {
    // With a time base of 1/25 s, a duration of 1 gives the 40 ms. EXPECT is used because ASSERT
    // returns without a value and cannot stand in a function that returns a string.
    EXPECT_TRUE(vidmill::testing::write_mp4(dir_ / name, w, h, {1, 25}, numbered(count, 1)));
    return file(name);
  }

  fs::path dir_;
};

TEST_F(VpVideoToImageFrameCalculatorTest, FortyMsPicturesUnderAThirtyHertzClock) {
  const std::string video = mp4("a.mp4", 15);
  struct Case {
    const char* name;
    int64_t (*tick)(int64_t k);
    std::vector<int> shown;
  };
  // Picture n is due from (n - 1) * 40000 µs, so the one to show at time t is t / 40000 + 1,
  // rounded down. Tick 7 of the first row is at 233333, which gives 6 a second time; tick 8 is at
  // 266666 and gives 7.
  const std::vector<Case> cases = {
      {"floor(k 10^6 / 30)", [](int64_t k) { return k * 1000000 / 30; },
       {1, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 10, 11, 11, 12}},
      // 199 998 µs is still before picture 6 is due at 200 000.
      {"k 33333", [](int64_t k) { return k * 33333; }, {1, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalculatorRunner runner(node(true, false));
    std::vector<Tick> ticks;
    // The path comes with the first tick only, and the video must keep playing from it on the
    // ticks that bring none.
    for (int64_t k = 0; k < 15; ++k) ticks.push_back({c.tick(k), k == 0 ? std::optional(video) : std::nullopt, 1, {}});
    ASSERT_TRUE(run(runner, ticks).ok());
    EXPECT_EQ(pictures_shown(runner, 15), c.shown);
    const ImageFrame& f = runner.Outputs().Tag("OUTPUT_IMAGE").packets[0].Get<ImageFrame>();
    EXPECT_EQ(f.Format(), ImageFormat::SBGRA);
    EXPECT_EQ(f.Width(), 32);
    EXPECT_EQ(f.Height(), 16);
    EXPECT_EQ(f.WidthStep(), 32 * 4);
  }
}

TEST_F(VpVideoToImageFrameCalculatorTest, FramesHavePackedRowsAtEveryWidth) {
  // 32 pixels: rows of 128 bytes, the reused buffers' alignment adds
  // nothing; 30 pixels: rows of 120 bytes, which that alignment would pad.
  for (const int w : {32, 30}) {
    SCOPED_TRACE(w);
    const std::string video = mp4("w" + std::to_string(w) + ".mp4", 4, w, 16);
    CalculatorRunner runner(node(true, false));
    std::vector<Tick> ticks;
    // Ticks fall exactly on the due times, so each one brings the next picture and every decoded
    // picture gets its row layout checked.
    for (int64_t k = 0; k < 4; ++k) ticks.push_back({k * 40000, k == 0 ? std::optional(video) : std::nullopt, 1, {}});
    ASSERT_TRUE(run(runner, ticks).ok());
    EXPECT_EQ(pictures_shown(runner, 4), (std::vector<int>{1, 2, 3, 4}));
    for (const Packet& p : runner.Outputs().Tag("OUTPUT_IMAGE").packets) {
      const ImageFrame& f = p.Get<ImageFrame>();
      EXPECT_EQ(f.Width(), w);
      EXPECT_EQ(f.WidthStep(), w * 4);
      EXPECT_TRUE(f.IsContiguous());
    }
  }
}

TEST_F(VpVideoToImageFrameCalculatorTest, ASlowClockShowsTheLastPictureDue) {
  const std::string video = mp4("a.mp4", 10);
  CalculatorRunner runner(node(true, false));
  // Pictures that fell due between two ticks are skipped, not queued: 100000 / 40000 is 2.5, which
  // gives picture 3, and 300000 / 40000 is 7.5, which gives picture 8.
  ASSERT_TRUE(run(runner, {{0, video, {}, {}}, {100000, {}, {}, {}}, {200000, {}, {}, {}}, {300000, {}, {}, {}}}).ok());
  EXPECT_THAT(pictures_shown(runner, 10), ::testing::ElementsAre(1, 3, 6, 8));
}

// The overlay's life: a warm-up frame before any path, the video once, one
// zero frame of its size at the end, silence until RESET true (which is
// ignored while playing), then the video from its start.
TEST_F(VpVideoToImageFrameCalculatorTest, NonLoopingVideoEndsBlanksOnceAndWaitsForReset) {
  const std::string video = mp4("a.mp4", 3);
  CalculatorRunner runner(node(false, true));
  // Play time counts from the tick that brought the path, 40000, so picture 3 is due at 120000 and
  // the end is reached at 160000. The reset at 80000 changes nothing, the false one at 240000 does
  // not start anything, and the true one at 280000 does.
  ASSERT_TRUE(run(runner, {{0, {}, {}, {}},
                           {20000, {}, {}, {}},
                           {40000, video, {}, {}},
                           {80000, {}, {}, true},
                           {120000, {}, {}, {}},
                           {160000, {}, {}, {}},
                           {200000, {}, {}, {}},
                           {240000, {}, {}, false},
                           {280000, {}, {}, true},
                           {320000, {}, {}, {}}})
                  .ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  std::vector<int64_t> times;
  for (const Packet& p : out) times.push_back(p.Timestamp().Value());
  // There is no output at 20000, because the warm-up frame is sent once, and none at 200000 or
  // 240000, because the end is blanked once.
  EXPECT_THAT(times, ::testing::ElementsAre(0, 40000, 80000, 120000, 160000, 280000, 320000));
  EXPECT_THAT(pictures_shown(runner, 3), ::testing::ElementsAre(0, 1, 2, 3, 0, 1, 2));
  ASSERT_EQ(out.size(), 7u);
  // Before a video is known the warm-up frame is 16x16. The blank at the end has the video's own
  // 32x16.
  EXPECT_EQ(out[0].Get<ImageFrame>().Width(), 16);
  EXPECT_EQ(out[0].Get<ImageFrame>().Height(), 16);
  EXPECT_EQ(out[4].Get<ImageFrame>().Width(), 32);
  EXPECT_EQ(out[4].Get<ImageFrame>().Height(), 16);
}

TEST_F(VpVideoToImageFrameCalculatorTest, LoopingVideoGoesFromLastToFirstWithoutBlank) {
  const std::string video = mp4("a.mp4", 3);
  CalculatorRunner runner(node(true, false));
  std::vector<Tick> ticks;
  for (int k = 0; k < 8; ++k) ticks.push_back({k * 40000, k == 0 ? std::optional(video) : std::nullopt, 1, {}});
  ASSERT_TRUE(run(runner, ticks).ok());
  // One round lasts 3 * 40 = 120 ms, so the tick at 120000 already shows picture 1 again and no
  // tick is spent on a zero frame.
  EXPECT_THAT(pictures_shown(runner, 3), ::testing::ElementsAre(1, 2, 3, 1, 2, 3, 1, 2));
}

TEST_F(VpVideoToImageFrameCalculatorTest, EmptyPathWhilePlayingBlanksOnceAtTheVideosSize) {
  const std::string video = mp4("hd.mp4", 4, 1280, 720);
  CalculatorRunner runner(node(true, false));
  trv::vp::test::LogCapture log;
  // The empty path at 80000 gives the zero frame. The tick at 120000 has no path and the one at
  // 160000 repeats the empty path, and neither may produce another frame.
  ASSERT_TRUE(run(runner, {{0, video, 1, {}}, {40000, {}, 1, {}}, {80000, std::string(), 1, {}}, {120000, {}, 1, {}},
                           {160000, std::string(), 1, {}}})
                  .ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].Timestamp(), Timestamp(80000));
  const ImageFrame& f = out[2].Get<ImageFrame>();
  EXPECT_EQ(f.Width(), 1280);
  EXPECT_EQ(f.Height(), 720);
  EXPECT_EQ(solid_byte(f), 0);
  EXPECT_THAT(logged(log, mediapipe::INFO), ::testing::Contains("VpVideoToImageFrameCalculator: received empty path"));
}

TEST_F(VpVideoToImageFrameCalculatorTest, SelectOtherThanOneIsSilentAndTheVideoStartsOver) {
  const std::string video = mp4("a.mp4", 5);
  for (int32_t off : {0, 2}) {
    SCOPED_TRACE(off);
    CalculatorRunner runner(node(true, false));
    // The path is repeated on every tick, and the 2 at 40000 shows that an unchanged path does not
    // restart the video. Had play time run on while deselected, the tick at 160000 would show
    // picture 5 and not 1.
    ASSERT_TRUE(run(runner, {{0, video, 1, {}}, {40000, video, 1, {}}, {80000, video, off, {}},
                             {120000, video, off, {}}, {160000, video, 1, {}}, {200000, video, 1, {}}})
                    .ok());
    EXPECT_THAT(pictures_shown(runner, 5), ::testing::ElementsAre(1, 2, 1, 2));
  }
}

// GIF pictures come out as BGRA without conversion; 0-delay pictures are
// paced at the minimum picture time, so even an all-0 GIF ends a tick.
TEST_F(VpVideoToImageFrameCalculatorTest, GifPicturesOfZeroDelayNeverStallATick) {
  // Each pair is a grey level and a delay in hundredths of a second, so 4 means 40 ms.
  ASSERT_TRUE(vidmill::testing::write_file_bytes(
      dir_ / "a.gif", vidmill::testing::make_gif(16, 8, {{10, 4}, {60, 0}, {110, 0}, {160, 4}})));
  ASSERT_TRUE(vidmill::testing::write_file_bytes(dir_ / "zero.gif",
                                                 vidmill::testing::make_gif(8, 8, {{10, 0}, {60, 0}, {110, 0}})));
  {
    CalculatorRunner runner(node(true, false));
    ASSERT_TRUE(run(runner, {{0, file("a.gif"), {}, {}}, {40000, {}, {}, {}}, {60000, {}, {}, {}}}).ok());
    const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
    ASSERT_EQ(out.size(), 3u);
    std::vector<int> blue;
    for (const Packet& p : out) blue.push_back(p.Get<ImageFrame>().PixelData()[0]);
    // At 40000 the first picture's 40 ms are over and 60 is due. By 60000 both zero-delay pictures
    // must have passed to reach 160, so each may last 10 ms at most, yet more than nothing, or 60
    // would not have been seen.
    EXPECT_THAT(blue, ::testing::ElementsAre(10, 60, 160));
  }
  {
    CalculatorRunner runner(node(true, false));
    // Ten seconds between ticks: hundreds of rounds of the file, then the picture due.
    ASSERT_TRUE(run(runner, {{0, file("zero.gif"), {}, {}}, {10000000, {}, {}, {}}}).ok());
    // One frame per tick, however many pictures were passed over in between.
    EXPECT_EQ(runner.Outputs().Tag("OUTPUT_IMAGE").packets.size(), 2u);
  }
}

// A path from the settings that cannot be played is logged and blanks the
// layer like an empty path; the graph run goes on.
TEST_F(VpVideoToImageFrameCalculatorTest, UnplayablePathsBlankTheLayerAndKeepRunning) {
  // The size differs from the 32x16 default of mp4 and from the 16x16 warm-up frame, so the checks
  // below prove that the blank takes the size of the video that was playing.
  const std::string good = mp4("good.mp4", 3, 48, 32);
  fs::copy_file(good, dir_ / "a.MP4");
  fs::copy_file(good, dir_ / "a.avi");
  fs::copy_file(good, dir_ / ".mp4");
  fs::create_directories(dir_ / "folder.mp4");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The case
  // therefore also shows that such a path cannot hold up the tick.
  ASSERT_EQ(::mkfifo(file("fifo.mp4").c_str(), 0600), 0);
  const std::vector<uint8_t> bytes = vidmill::testing::read_file_bytes(good);
  // 40 bytes do not even cover the 48-byte head of the file.
  ASSERT_TRUE(vidmill::testing::write_file_bytes(dir_ / "cut.mp4", {bytes.begin(), bytes.begin() + 40}));
  ASSERT_TRUE(vidmill::testing::write_file_bytes(dir_ / "empty.gif", {}));
  // A valid picture of another type under a .gif name: the extension is accepted, so the refusal
  // has to come from opening the content.
  ASSERT_TRUE(vidmill::testing::write_png(dir_ / "still.gif", 4, 4, 1, 2, 3));
  struct Case {
    std::string name;
    const char* log;
  };
  // The extension is compared with its case, so .MP4 is refused. A name that is only .mp4 counts
  // as a file name without an extension, which is why its message ends after the word extension.
  const std::vector<Case> cases = {
      {"a.MP4", "Unsupported background video file extension .MP4"},
      {"a.avi", "Unsupported background video file extension .avi"},
      {".mp4", "Unsupported background video file extension "},
      {"missing.mp4", "Initialize video process API failed"},
      {"folder.mp4", "Initialize video process API failed"},
      {"fifo.mp4", "Initialize video process API failed"},
      {"cut.mp4", "Initialize video process API failed"},
      {"empty.gif", "Initialize video process API failed"},
      {"still.gif", "Initialize video process API failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalculatorRunner runner(node(true, false));
    trv::vp::test::LogCapture log;
    // The bad path is sent twice. The second time must give neither a frame nor another log line,
    // so a setting that stays wrong does not fill the log at clock rate.
    ASSERT_TRUE(run(runner, {{0, good, 1, {}}, {40000, file(c.name), 1, {}}, {80000, file(c.name), 1, {}}}).ok());
    const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].Timestamp(), Timestamp(40000));
    EXPECT_EQ(out[1].Get<ImageFrame>().Width(), 48);
    EXPECT_EQ(out[1].Get<ImageFrame>().Height(), 32);
    EXPECT_EQ(solid_byte(out[1].Get<ImageFrame>()), 0);
    EXPECT_THAT(logged(log, mediapipe::ERROR), ::testing::ElementsAre(c.log));
  }
}

TEST_F(VpVideoToImageFrameCalculatorTest, RelativeNamesStayInsideTheResourcesFolder) {
  // The folders must exist before mp4 can write into them. The file outside is a playable video
  // too, so a zero frame for it cannot come from a missing file.
  fs::create_directories(dir_ / "res" / "bg");
  mp4("res/bg/a.mp4", 2);
  mp4("outside.mp4", 2);
  velmora::effects::set_resources_dir((dir_ / "res").string());
  CalculatorRunner runner(node(true, false));
  trv::vp::test::LogCapture log;
  // The third path starts in an existing subfolder and climbs out from there, so looking only for
  // a leading .. would let it through. Each of the two differing paths gives its own zero frame.
  ASSERT_TRUE(run(runner, {{0, std::string("bg/a.mp4"), 1, {}}, {40000, std::string("../outside.mp4"), 1, {}},
                           {80000, std::string("bg/../../outside.mp4"), 1, {}}})
                  .ok());
  EXPECT_THAT(pictures_shown(runner, 2), ::testing::ElementsAre(1, 0, 0));
}

// Deleting the file makes the decoder's restart at the end fail: the video
// ends as without looping, instead of decoding for ever.
TEST_F(VpVideoToImageFrameCalculatorTest, AFailedRestartEndsTheLoopingVideo) {
  const std::string video = mp4("a.mp4", 2);
  // A graph driven by hand, because the file has to be deleted between two ticks, which run cannot
  // do.
  mediapipe::CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(mediapipe::ParseTextProtoOrDie<mediapipe::CalculatorGraphConfig>(
                      "input_stream: \"clock\" input_stream: \"path\" node { calculator: "
                      "\"VpVideoToImageFrameCalculator\" input_stream: \"CLOCK:clock\" input_stream: "
                      "\"PATH:path\" output_stream: \"OUTPUT_IMAGE:out\" }"))
                  .ok());
  std::vector<int> shown;
  ASSERT_TRUE(graph
                  .ObserveOutputStream("out",
                                       [&shown](const Packet& p) {
                                         shown.push_back(picture_in(p.Get<ImageFrame>(), 2));
                                         return absl::OkStatus();
                                       })
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(graph.AddPacketToInputStream("clock", MakePacket<int>(0).At(Timestamp(k * 40000))).ok());
    ASSERT_TRUE(graph.AddPacketToInputStream("path", MakePacket<std::string>(video).At(Timestamp(k * 40000))).ok());
    // Waiting on every tick makes sure the packet is processed before the next step. On the first
    // tick it also keeps the removal from overtaking the opening of the file.
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
    // The file goes once the calculator has opened it.
    if (k == 0) fs::remove(video);
  }
  // WaitUntilDone would not return while an input stream could still deliver packets.
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // The restart falls due at 80000 and fails, which gives the zero frame. The three later ticks
  // send the same path again and stay silent, so the node does not try to reopen it each time.
  EXPECT_THAT(shown, ::testing::ElementsAre(1, 2, 0));
}

// A conversion that fails does not stop Process: the tick shows zeros of the
// picture's size, never a released buffer.
TEST_F(VpVideoToImageFrameCalculatorTest, FailedConversionShowsZeros) {
  const std::string video = mp4("a.mp4", 2);
  // Declared before the runner, so the scope is still in place when the runner and its calculator
  // are destroyed.
  vidmill::testing::ScopedVidmillTesting testing;
  vidmill::testing::fail_method(VP_METHOD_COLORSPACE_CONVERT, VP_RET_UNSUPPORTED);
  CalculatorRunner runner(node(true, false));
  ASSERT_TRUE(run(runner, {{0, video, {}, {}}, {40000, {}, {}, {}}}).ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  // A frame at both ticks shows that play goes on after the first failed conversion.
  ASSERT_EQ(out.size(), 2u);
  for (const Packet& p : out) {
    EXPECT_EQ(p.Get<ImageFrame>().Width(), 32);
    EXPECT_EQ(solid_byte(p.Get<ImageFrame>()), 0);
  }
}

// A new path closes the open file before opening the next; the decoder goes
// before the environment share it was made under.
TEST_F(VpVideoToImageFrameCalculatorTest, ReleasesTheOpenFileAndTheEnvironment) {
  const std::string a = mp4("a.mp4", 2);
  const std::string b = mp4("b.mp4", 2);
  // Other code in the process may hold shares as well, so the test compares with this starting
  // count and not with zero.
  const int users = MediaDecoderEnvironmentUsers();
  std::vector<vidmill::testing::Call> calls;
  {
    vidmill::testing::ScopedVidmillTesting recording;
    {
      CalculatorRunner runner(node(true, false));
      ASSERT_TRUE(run(runner, {{0, a, {}, {}}, {40000, b, {}, {}}}).ok());
      ASSERT_EQ(runner.Outputs().Tag("OUTPUT_IMAGE").packets.size(), 2u);
      // The share is still held after the run and goes only with the runner, hence the inner block
      // around it.
      EXPECT_EQ(MediaDecoderEnvironmentUsers(), users + 1);
    }
    // Taken after the runner is gone, so that its last release is in the list, but while the
    // recording scope is still open.
    calls = vidmill::testing::take_calls();
  }
  EXPECT_EQ(MediaDecoderEnvironmentUsers(), users);
  using Op = vidmill::testing::Call::Op;
  std::vector<Op> ops;
  for (const auto& c : calls) {
    // Parameter calls are left out, so the order below depends only on opening, decoding and
    // closing.
    if (c.method == VP_METHOD_MEDIA_DECODE && c.op != Op::kSetParam) ops.push_back(c.op);
  }
  // Each open is preceded by a release, even the first one, when no file is open yet. Each file is
  // decoded once because it is shown for a single tick.
  EXPECT_THAT(ops, ::testing::ElementsAre(Op::kUninit, Op::kInit, Op::kProcess, Op::kUninit, Op::kInit,
                                          Op::kProcess, Op::kUninit));
}

// Damaged files: a clear outcome at every tick, never a crash or a hang.
TEST_F(VpVideoToImageFrameCalculatorTest, BrokenVideosNeverCrash) {
  const std::vector<uint8_t> good = vidmill::testing::read_file_bytes(mp4("good.mp4", 4));
  ASSERT_FALSE(good.empty());
  std::vector<std::vector<uint8_t>> variants;
  // The cuts range from a few bytes of the head to a file that lacks only its last byte, so
  // reading can fail while opening as well as later on.
  for (size_t cut : {size_t{8}, size_t{100}, good.size() / 3, good.size() / 2, good.size() - 1}) {
    variants.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  // The first picture's data damaged (the mp4 muxer writes the pictures
  // right after the file's 48-byte head).
  std::vector<uint8_t> damaged = good;
  // Starting at 64 leaves the head intact, so the file should open and the damage is met while
  // decoding. The upper limit stays inside short files.
  for (size_t i = 64; i < std::min<size_t>(damaged.size(), 400); ++i) damaged[i] = 0;
  variants.push_back(std::move(damaged));
  // A fixed seed gives the same damaged files on every run, so a failing variant can be found
  // again by its number in the trace.
  std::mt19937 rng(77);
  for (int n = 0; n < 10; ++n) {
    std::vector<uint8_t> flipped = good;
    // The value lies between 1 and 255 and is never 0, so each xor really changes the byte it
    // hits.
    for (int k = 0; k < 4; ++k) flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    variants.push_back(std::move(flipped));
  }
  for (size_t v = 0; v < variants.size(); ++v) {
    SCOPED_TRACE(v);
    const std::string name = "broken" + std::to_string(v) + ".mp4";
    ASSERT_TRUE(vidmill::testing::write_file_bytes(dir_ / name, variants[v]));
    CalculatorRunner runner(node(true, false));
    std::vector<Tick> ticks;
    // Ten ticks of 40 ms cover the four pictures two and a half times, so the restart at the end
    // is tried on damaged files too.
    for (int k = 0; k < 10; ++k) ticks.push_back({k * 40000, k == 0 ? std::optional(file(name)) : std::nullopt, {}, {}});
    const absl::Status status = run(runner, ticks);
    // Either outcome is accepted, but a run that fails must do so with this one message.
    if (!status.ok()) {
      EXPECT_THAT(std::string(status.message()), ::testing::HasSubstr("The width or height of the decoded frame is 0"));
    }
    for (const Packet& p : runner.Outputs().Tag("OUTPUT_IMAGE").packets) {
      const ImageFrame& f = p.Get<ImageFrame>();
      EXPECT_GT(f.Width(), 0);
      EXPECT_GT(f.Height(), 0);
      // Touch the last byte, for the sanitizer.
      volatile uint8_t last = f.PixelData()[f.PixelDataSize() - 1];
      (void)last;
    }
  }
}

TEST_F(VpVideoToImageFrameCalculatorTest, ContractNamesTheMissingPort) {
  struct Case {
    const char* config;
    const char* missing;
  };
  // Each config leaves out one of the three required ports, and the message must quote the
  // condition that failed. SELECT and RESET are missing from all three and are not complained
  // about, as they are optional.
  for (const Case& c : {Case{"input_stream: \"PATH:p\" output_stream: \"OUTPUT_IMAGE:o\"", "clock(cc).IsConnected()"},
                        Case{"input_stream: \"CLOCK:c\" output_stream: \"OUTPUT_IMAGE:o\"", "path(cc).IsConnected()"},
                        Case{"input_stream: \"CLOCK:c\" input_stream: \"PATH:p\"", "image_out(cc).IsConnected()"}}) {
    CalculatorRunner runner(std::string("calculator: \"VpVideoToImageFrameCalculator\" ") + c.config);
    EXPECT_THAT(std::string(runner.Run().message()), ::testing::HasSubstr(c.missing));
  }
}

}  // namespace
}  // namespace norvane::video_source_test
