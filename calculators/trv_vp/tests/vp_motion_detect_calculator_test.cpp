/*
 * Feeds VpMotionDetectCalculator synthetic frames and masks and checks its NEED_INFERENCE verdict
 * per frame, the vidmill calls behind it and the log. frame draws a striped backdrop with an
 * object whose column a test moves to create motion, and mask supplies an unchanging zero mask.
 * run plays a list of packets under recording and returns an Outcome, which verdicts and
 * process_calls reduce to what a test compares. The verdict depends on earlier frames, so the
 * order of the packets matters: the same picture can give true or false depending on what was
 * examined before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"
#include "velmora/settings/settings.h"

namespace trv::vp {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Image;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using vidmill::testing::Call;
using vidmill::testing::PictureShape;
using ::testing::HasSubstr;

const char kNode[] =
    "calculator: \"VpMotionDetectCalculator\" input_stream: \"LAST_MASK:mask\" input_stream: \"IMAGE:image\" "
    "input_stream: \"VELMORA_CONFIG:config\" output_stream: \"NEED_INFERENCE:need\"";

// A frame of `format` (rows aligned to `alignment` bytes) with a backdrop of
// vertical stripes two pixels wide and a bright square at column `object_x`;
// object_x < 0 draws none.
Packet frame(int64_t ts, int width, int height, int object_x, ImageFormat::Format format = ImageFormat::SBGRA,
             uint32_t alignment = 16) {
  // The alignment pads the rows: 250 BGRA pixels take 1000 bytes, which become 1008 at the default
  // of 16 and stay 1000 at 1. Rows are therefore written through WidthStep below.
  auto f = std::make_shared<ImageFrame>(format, width, height, alignment);
  const int channels = f->NumberOfChannels();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = f->MutablePixelData() + static_cast<std::ptrdiff_t>(y) * f->WidthStep();
    for (int x = 0; x < width; ++x) {
      // The object is a quarter of the width and the upper half of the height: 64 x 72 pixels in a
      // 256 x 144 frame, 16 x 18 in a 64 x 36 one.
      const bool object = object_x >= 0 && x >= object_x && x < object_x + width / 4 && y < height / 2;
      const int backdrop = (x / 2) % 2 == 0 ? 30 : 180;
      // Adding the channel index gives the channels of a backdrop pixel different values, such as
      // 30, 31, 32 and 33. The indexing assumes one byte per channel, so a float format cannot be
      // drawn here.
      for (int c = 0; c < channels; ++c) row[x * channels + c] = static_cast<uint8_t>(object ? 250 : backdrop + c);
    }
  }
  return mediapipe::MakePacket<Image>(std::move(f)).At(Timestamp(ts));
}
// The content is zero in every mask, so a change of verdict in these tests comes from the frames
// or from a mask's shape and format.
Packet mask(int64_t ts, int width, int height, ImageFormat::Format format = ImageFormat::GRAY8) {
  auto f = std::make_shared<ImageFrame>(format, width, height);
  f->SetToZero();
  return mediapipe::MakePacket<Image>(std::move(f)).At(Timestamp(ts));
}
// Only this one switch differs from the default configuration. In the tests, 1 bypasses detection
// and 2 turns it back on.
Packet settings(int64_t ts, int32_t skip_static_frame) {
  velmora::VelmoraConfig c;
  c.skip_inference.skip_static_frame = skip_static_frame;
  return mediapipe::MakePacket<velmora::VelmoraConfig>(c).At(Timestamp(ts));
}

struct Outcome {
  std::vector<std::pair<int64_t, bool>> decisions;
  std::vector<Call> calls;
  std::vector<mediapipe::LogRecord> logs;
};

// The seam and the log capture are set up before the runner, so that its construction is covered,
// and both are read before they go out of scope. The status is checked with EXPECT because ASSERT
// returns without a value and does not compile in a function that returns one.
Outcome run(const std::vector<std::pair<std::string, Packet>>& inputs, const std::string& node = kNode) {
  vidmill::testing::ScopedVidmillTesting seam;
  test::LogCapture logs;
  CalculatorRunner runner(node);
  EXPECT_TRUE(test::run_node(runner, inputs).ok());
  Outcome r;
  for (const Packet& p : runner.Outputs().Tag("NEED_INFERENCE").packets) {
    r.decisions.emplace_back(p.Timestamp().Value(), p.Get<bool>());
  }
  r.calls = vidmill::testing::take_calls();
  r.logs = logs.records();
  return r;
}

// Drops the timestamps, so a test that cares when a verdict was sent has to look at decisions
// itself.
std::vector<bool> verdicts(const Outcome& r) {
  std::vector<bool> v;
  for (const auto& d : r.decisions) v.push_back(d.second);
  return v;
}
int process_calls(const Outcome& r, int method) {
  int n = 0;
  for (const Call& c : r.calls) n += c.op == Call::Op::kProcess && c.method == method;
  return n;
}

// Each node leaves out one required port, and the failure must quote the condition on that very
// port.
TEST(VpMotionDetectCalculatorTest, ContractNamesWhatIsMissing) {
  struct Case {
    std::string node, condition;
  };
  const Case cases[] = {
      {"calculator: \"VpMotionDetectCalculator\" input_stream: \"IMAGE:i\" output_stream: \"NEED_INFERENCE:n\"",
       "last_mask_in(cc).IsConnected()"},
      {"calculator: \"VpMotionDetectCalculator\" input_stream: \"LAST_MASK:m\" output_stream: \"NEED_INFERENCE:n\"",
       "image_in(cc).IsConnected()"},
      {"calculator: \"VpMotionDetectCalculator\" input_stream: \"LAST_MASK:m\" input_stream: \"IMAGE:i\"",
       "k_output(cc).IsConnected()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.condition));
  }
}

// No settings ever: every frame is examined; before the first detection the
// answer is true, a still frame then false, a moved object true.
TEST(VpMotionDetectCalculatorTest, StillFramesSkipAndMotionInfers) {
  // Frame 2 is the first one examined, hence true. Frame 3 is the same picture (false), in frame 4
  // the object moves from column 10 to 150 (true), and frame 5 is still again (false). Frame 6
  // moves the object back but has no mask, so it repeats false unexamined. That leaves four motion
  // calls, for frames 2 to 5.
  const Outcome r = run({{"IMAGE", frame(1, 256, 144, 10)},  // no mask yet: the initial verdict
                     {"LAST_MASK", mask(2, 256, 144)}, {"IMAGE", frame(2, 256, 144, 10)},
                     {"LAST_MASK", mask(3, 256, 144)}, {"IMAGE", frame(3, 256, 144, 10)},
                     {"LAST_MASK", mask(4, 256, 144)}, {"IMAGE", frame(4, 256, 144, 150)},
                     {"LAST_MASK", mask(5, 256, 144)}, {"IMAGE", frame(5, 256, 144, 150)},
                     {"IMAGE", frame(6, 256, 144, 10)}});  // no mask: the previous verdict again
  ASSERT_EQ(r.decisions.size(), 6u);
  EXPECT_EQ(r.decisions[0].first, 1);
  EXPECT_EQ(r.decisions[5].first, 6);
  EXPECT_EQ(verdicts(r), (std::vector<bool>{true, true, false, true, false, false}));
  EXPECT_EQ(process_calls(r, VP_METHOD_MOTION_DETECT), 4);
  EXPECT_TRUE(r.logs.empty());
}

TEST(VpMotionDetectCalculatorTest, SettingsSwitchBypassesDetection) {
  // The setting of 1 arrives at 3 and still holds at 4, where no settings packet comes; both
  // frames answer true. At 5 detection is on again and compares with frame 2, the last one
  // examined, so the unchanged picture gives false. The three conversions and three motion calls
  // belong to frames 1, 2 and 5.
  const Outcome r = run({{"LAST_MASK", mask(1, 64, 36)}, {"IMAGE", frame(1, 64, 36, 0)},
                     {"LAST_MASK", mask(2, 64, 36)}, {"IMAGE", frame(2, 64, 36, 0)},
                     {"VELMORA_CONFIG", settings(3, 1)}, {"LAST_MASK", mask(3, 64, 36)}, {"IMAGE", frame(3, 64, 36, 0)},
                     {"LAST_MASK", mask(4, 64, 36)}, {"IMAGE", frame(4, 64, 36, 0)},
                     {"VELMORA_CONFIG", settings(5, 2)}, {"LAST_MASK", mask(5, 64, 36)}, {"IMAGE", frame(5, 64, 36, 0)}});
  EXPECT_EQ(verdicts(r), (std::vector<bool>{true, false, true, true, false}));
  // Frames 3 and 4 ran no vidmill call.
  EXPECT_EQ(process_calls(r, VP_METHOD_COLORSPACE_CONVERT), 3);
  EXPECT_EQ(process_calls(r, VP_METHOD_MOTION_DETECT), 3);
}

TEST(VpMotionDetectCalculatorTest, SizeChangeReinitialisesBothMethods) {
  const Outcome r = run({{"LAST_MASK", mask(1, 256, 144)}, {"IMAGE", frame(1, 256, 144, 0)},
                     {"LAST_MASK", mask(2, 256, 144)}, {"IMAGE", frame(2, 256, 144, 0)},
                     {"LAST_MASK", mask(3, 320, 180)}, {"IMAGE", frame(3, 320, 180, 0)},
                     {"LAST_MASK", mask(4, 320, 180)}, {"IMAGE", frame(4, 320, 180, 0)}});
  // A new size starts the motion method afresh: its first call answers true.
  EXPECT_EQ(verdicts(r), (std::vector<bool>{true, false, true, false}));
  // From the last motion Process of 256 x 144 on: release, prepare, convert
  // into a B, G, R picture of the new size (3 * 320 * 180 = 172800 bytes).
  size_t i = 0;
  int seen = 0;
  // Stops one past the second motion Process, the last for 256 x 144, so that i is the index of
  // the first call made for the new size.
  for (; i < r.calls.size() && seen < 2; ++i) {
    seen += r.calls[i].op == Call::Op::kProcess && r.calls[i].method == VP_METHOD_MOTION_DETECT;
  }
  // Seven calls are read through the pointer below; this assertion keeps those reads inside the
  // vector.
  ASSERT_LE(i + 7, r.calls.size());
  const Call* c = &r.calls[i];
  EXPECT_EQ(c[0].op, Call::Op::kUninit);
  EXPECT_EQ(c[0].method, VP_METHOD_MOTION_DETECT);
  EXPECT_EQ(c[1].op, Call::Op::kInit);
  EXPECT_EQ(c[1].method, VP_METHOD_MOTION_DETECT);
  EXPECT_TRUE(c[1].has_param);
  // The verdict parameter is set again after the new Init, before the method processes its first
  // picture of the new size.
  EXPECT_EQ(c[2].op, Call::Op::kSetParam);
  EXPECT_EQ(c[2].param_id, VP_PARAM_MOTION_VERDICT);
  EXPECT_EQ(c[3].op, Call::Op::kUninit);
  EXPECT_EQ(c[3].method, VP_METHOD_COLORSPACE_CONVERT);
  EXPECT_EQ(c[4].op, Call::Op::kInit);
  EXPECT_EQ(c[4].method, VP_METHOD_COLORSPACE_CONVERT);
  EXPECT_EQ(c[5].op, Call::Op::kProcess);
  EXPECT_EQ(c[5].source, (PictureShape{VP_FMT_BGRA, 320, 180}));
  EXPECT_EQ(c[5].destination, (PictureShape{VP_FMT_BGRP, 320, 180}));
  EXPECT_EQ(c[6].op, Call::Op::kProcess);
  EXPECT_EQ(c[6].source, (PictureShape{VP_FMT_RGB, 320, 180}));
  // The same size again prepares nothing more.
  for (size_t k = i + 7; k < r.calls.size(); ++k) EXPECT_EQ(r.calls[k].op, Call::Op::kProcess);
}

// Frames whose rows are padded (width_step > 4 * width) are read by their
// step: the same pixels packed and then padded are still. 250 BGRA pixels
// take 1000 bytes, padded to 1008: rows read 1000 bytes apart would slide by
// two pixels a row and turn every other row's stripes over.
TEST(VpMotionDetectCalculatorTest, PaddedRowsAreReadByTheirStep) {
  // The test needs two different row steps for the same picture. If the default alignment ever
  // stopped padding 250 pixels, frames 1 and 2 would have one layout and their comparison would
  // show nothing.
  ASSERT_EQ(frame(0, 250, 20, 0).Get<Image>().step(), 1008);
  ASSERT_EQ(frame(0, 250, 20, 0, ImageFormat::SBGRA, 1).Get<Image>().step(), 1000);
  const Outcome r = run({{"LAST_MASK", mask(1, 250, 20)}, {"IMAGE", frame(1, 250, 20, 0, ImageFormat::SBGRA, 1)},
                     {"LAST_MASK", mask(2, 250, 20)}, {"IMAGE", frame(2, 250, 20, 0)},
                     {"LAST_MASK", mask(3, 250, 20)}, {"IMAGE", frame(3, 250, 20, 120)}});
  // Frame 2 holds the pixels of frame 1 in padded rows and counts as still. Frame 3 moves the
  // object to column 120, which shows that motion is still found in padded rows.
  EXPECT_EQ(verdicts(r), (std::vector<bool>{true, false, true}));
}

// A frame or mask the methods cannot read safely, or a failed vidmill call,
// leaves the verdict as it was (false after a still frame), and logs once.
TEST(VpMotionDetectCalculatorTest, UnreadableInputKeepsTheVerdict) {
  struct Case {
    const char* what;
    Packet image, last_mask;
    // Zero means that no call is made to fail and the packets themselves are the trouble; any
    // other value names the method that fails from the third frame on.
    int fail_method;
  };
  // The odd packet sits at timestamp 3 in each case. Where its image can be read, the object is at
  // column 30 and not at 0, so examining it would answer true; a verdict of false therefore shows
  // that the earlier one was kept.
  const Case cases[] = {
      {"RGB image", frame(3, 64, 36, 30, ImageFormat::SRGB), mask(3, 64, 36), 0},
      {"empty image", mediapipe::MakePacket<Image>().At(Timestamp(3)), mask(3, 64, 36), 0},
      {"mask of another width", frame(3, 64, 36, 30), mask(3, 32, 36), 0},
      {"mask of another height", frame(3, 64, 36, 30), mask(3, 64, 72), 0},
      {"four-channel mask", frame(3, 64, 36, 30), mask(3, 64, 36, ImageFormat::SBGRA), 0},
      {"float mask", frame(3, 64, 36, 30), mask(3, 64, 36, ImageFormat::VEC32F1), 0},
      {"empty mask", frame(3, 64, 36, 30), mediapipe::MakePacket<Image>().At(Timestamp(3)), 0},
      {"conversion fails", frame(3, 64, 36, 30), mask(3, 64, 36), VP_METHOD_COLORSPACE_CONVERT},
      {"motion method fails", frame(3, 64, 36, 30), mask(3, 64, 36), VP_METHOD_MOTION_DETECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vidmill::testing::ScopedVidmillTesting seam;
    test::LogCapture logs;
    CalculatorRunner runner(kNode);
    if (c.fail_method == 0) {
      auto& in = *runner.MutableInputs();
      // Only the third mask and the third image come from the case. The two ordinary frames before
      // it bring the verdict to false, and the two after it show that detection recovers.
      in.Tag("LAST_MASK").packets = {mask(1, 64, 36), mask(2, 64, 36), c.last_mask, mask(4, 64, 36),
                                     mask(5, 64, 36)};
      in.Tag("IMAGE").packets = {frame(1, 64, 36, 0), frame(2, 64, 36, 0), c.image, frame(4, 64, 36, 30),
                                 frame(5, 64, 36, 30)};
      ASSERT_TRUE(runner.Run().ok());
      std::vector<bool> got;
      for (const Packet& p : runner.Outputs().Tag("NEED_INFERENCE").packets) got.push_back(p.Get<bool>());
      // Frame 4 moved against frame 2, the last one examined.
      EXPECT_EQ(got, (std::vector<bool>{true, false, false, true, false}));
      // One record for five frames: only the bad third frame logs, and the good ones around it
      // stay silent.
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_THAT(logs.records()[0].message, HasSubstr("verdict kept"));
    } else {
      // The method fails from the third frame on, once the first two are through.
      ASSERT_TRUE(runner.StartRun().ok());
      // No settings packet will come. Closing the stream says so, as an open stream without
      // packets can hold back frames that wait for its timestamp.
      ASSERT_TRUE(runner.CloseInput("VELMORA_CONFIG").ok());
      for (int64_t ts : {1, 2}) {
        ASSERT_TRUE(runner.AddPacket("LAST_MASK", mask(ts, 64, 36)).ok());
        ASSERT_TRUE(runner.AddPacket("IMAGE", frame(ts, 64, 36, 0)).ok());
      }
      // The graph works on its own threads, so without this wait the failure below could already
      // hit frame 1 or 2.
      ASSERT_TRUE(runner.WaitUntilIdle().ok());
      vidmill::testing::fail_method(c.fail_method, 9);
      ASSERT_TRUE(runner.AddPacket("LAST_MASK", c.last_mask).ok());
      ASSERT_TRUE(runner.AddPacket("IMAGE", c.image).ok());
      // Finish closes the inputs that are still open and waits for the graph, so the outputs are
      // complete when they are read. The run itself must end well despite the failed call.
      ASSERT_TRUE(runner.Finish().ok());
      std::vector<bool> got;
      for (const Packet& p : runner.Outputs().Tag("NEED_INFERENCE").packets) got.push_back(p.Get<bool>());
      // Only three frames are sent in this branch: the first examined (true), a still one (false),
      // and the failed one, which repeats false although its object moved.
      EXPECT_EQ(got, (std::vector<bool>{true, false, false}));
      ASSERT_EQ(logs.records().size(), 1u);
      // A failed call logs the text of the check on its return value, where the unreadable input
      // above logs that the verdict was kept.
      EXPECT_THAT(logs.records()[0].message, HasSubstr("VP_RET_SUCCESS"));
    }
  }
}

}  // namespace
}  // namespace trv::vp
