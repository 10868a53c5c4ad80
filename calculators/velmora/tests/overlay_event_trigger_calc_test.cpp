/*
 * Steps OverlayEventTriggerCalculator through a graph one frame at a time under a fake clock and
 * checks its reset flag and two overlay paths. The fixture's frame() sends settings or a timestamp
 * bound, a gesture label and a frame, waits for the graph to go idle and returns the newest
 * outputs. Tests move the clock between frames, so waits of seconds or years take no real time.
 * They cover start, gesture, loop and timer triggers, their precedence in list order, and bad
 * settings. TearDown then checks that each frame gave one packet on each output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::GraphRunner;
using mediapipe::Timestamp;
using test::config_packet;
using test::ScopedFakeClock;

constexpr char kOverlayTriggerGraph[] = R"pb(
  input_stream: "frames"
  input_stream: "gesture"
  input_stream: "settings"
  output_stream: "reset"
  output_stream: "color"
  output_stream: "alpha"
  node {
    calculator: "OverlayEventTriggerCalculator"
    input_stream: "CLOCK:frames"
    input_stream: "GESTURE:gesture"
    input_stream: "VELMORA_CONFIG:settings"
    output_stream: "RESET:reset"
    output_stream: "COLOR_PATH:color"
    output_stream: "ALPHA_PATH:alpha"
  }
)pb";

// Both paths are derived from the id, so an expected path shows which overlay won.
OverlayConfig overlay(const std::string& id) {
  OverlayConfig o;
  o.unique_id = id;
  o.video_color = id + "_color.mp4";
  o.video_alpha = id + "_alpha.mp4";
  return o;
}

// Puts the overlays in channel 0 and leaves the active index at its default.
VelmoraConfig with_overlays(const std::vector<OverlayConfig>& overlays) {
  VelmoraConfig c;
  c.effects_config_channels.at(0).scene.overlay_groups = overlays;
  return c;
}

// What one frame sent: reset is true on a frame where an overlay triggers, and the paths name the
// current overlay, empty before the first trigger.
struct Out {
  bool reset;
  std::string color;
  std::string alpha;
  bool operator==(const Out&) const = default;
};
// Lets GoogleTest print readable values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << (o.reset ? "reset " : "keep ") << o.color << " " << o.alpha;
}

// Frames one at a time, the fake wall clock moved between them.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runner_.StartRun().ok()); }
  void TearDown() override {
    ASSERT_TRUE(runner_.Finish().ok());
    // Exactly one packet on every output per frame, at the frame's timestamp.
    for (const char* s : {"reset", "color", "alpha"}) {
      const auto packets = runner_.Output(s).packets;
      ASSERT_EQ(packets.size(), static_cast<size_t>(ts_)) << s;
      // Frame timestamps start at 1 because frame() increments ts_ before using it.
      for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].Timestamp(), Timestamp(i + 1)) << s;
    }
  }

  Out frame(const std::optional<VelmoraConfig>& settings = std::nullopt, const std::string& label = "") {
    ++ts_;
    auto* graph = runner_.graph();
    if (settings) {
      EXPECT_TRUE(runner_.AddPacket("settings", config_packet(*settings, ts_)).ok());
    } else {
      // Promises that no settings packet will come at or before this timestamp. Under MediaPipe's
      // default input policy the node would otherwise keep waiting for that stream and the frame
      // would give no output.
      EXPECT_TRUE(graph->SetInputStreamTimestampBound("settings", Timestamp(ts_ + 1)).ok());
    }
    // A label goes out on each frame; the empty string stands for no gesture.
    EXPECT_TRUE(runner_.AddPacket("gesture", mediapipe::MakePacket<std::string>(label).At(Timestamp(ts_))).ok());
    EXPECT_TRUE(runner_.AddPacket("frames", mediapipe::MakePacket<int>(0).At(Timestamp(ts_))).ok());
    // The node must finish before the outputs are read and before the test moves the clock for the
    // next frame.
    EXPECT_TRUE(runner_.WaitUntilIdle().ok());
    // Outputs pile up over the whole run, so back() is the newest packet. A frame that sent
    // nothing after earlier ones did is caught by the count in TearDown.
    const auto reset = runner_.Output("reset").packets;
    const auto color = runner_.Output("color").packets;
    const auto alpha = runner_.Output("alpha").packets;
    if (reset.empty() || color.empty() || alpha.empty()) {
      ADD_FAILURE() << "no output at " << ts_;
      return {};
    }
    return {reset.back().Get<bool>(), color.back().Get<std::string>(), alpha.back().Get<std::string>()};
  }
  // Frames one second apart until an overlay triggers; the seconds waited.
  int seconds_to_trigger(int limit) {
    // The clock moves before each frame, so a result of 1 means the first frame sent here
    // triggered. -1 means that no overlay triggered within the limit.
    for (int s = 1; s <= limit; ++s) {
      clock_.advance_ms(1000);
      if (frame().reset) return s;
    }
    return -1;
  }

  // Declared before runner_ so that the fake clock is in place before the graph is built and
  // outlives it.
  ScopedFakeClock clock_;
  GraphRunner runner_{kOverlayTriggerGraph};
  // Timestamp of the last frame, which is also the number of frames sent.
  int64_t ts_ = 0;
};

const Out kNone{false, "", ""};
Out triggered(const std::string& id) { return {true, id + "_color.mp4", id + "_alpha.mp4"}; }
Out kept(const std::string& id) { return {false, id + "_color.mp4", id + "_alpha.mp4"}; }

TEST_F(OverlayTest, NoOverlaysSendFalseAndEmptyPaths) {
  // Output is due on each frame, even before the first settings packet has arrived.
  EXPECT_EQ(frame(), kNone);
  EXPECT_EQ(frame(with_overlays({})), kNone);
  EXPECT_EQ(frame(), kNone);
}

TEST_F(OverlayTest, StartTriggersOnceThenPathsRepeat) {
  OverlayConfig start = overlay("start");
  start.play_on_start = true;
  EXPECT_EQ(frame(with_overlays({start})), triggered("start"));
  EXPECT_EQ(frame(), kept("start"));
  EXPECT_EQ(frame(), kept("start"));
  // New settings without overlays keep the current paths.
  EXPECT_EQ(frame(with_overlays({})), kept("start"));
}

TEST_F(OverlayTest, GestureTriggersOnItsExactLabel) {
  OverlayConfig wave = overlay("wave");
  wave.gesture_trigger = "Thumb_Up";
  EXPECT_EQ(frame(with_overlays({wave})), kNone);
  // The empty braces mean no new settings. A different case or a trailing space is no match.
  EXPECT_EQ(frame({}, "thumb_up"), kNone);
  EXPECT_EQ(frame({}, "Thumb_Up "), kNone);
  EXPECT_EQ(frame({}, "Thumb_Up"), triggered("wave"));
  EXPECT_EQ(frame({}, ""), kept("wave"));
}

TEST_F(OverlayTest, LoopTriggersEveryFrameAndBlocksLaterOverlays) {
  OverlayConfig looping = overlay("loop");
  looping.loop = true;
  OverlayConfig later = overlay("later");
  later.play_on_start = true;
  later.gesture_trigger = "Victory";
  later.time_trigger = true;
  later.min_trigger_s = later.max_trigger_s = 0;
  // The list is searched in order and the first overlay that is due wins, so the loop hides the
  // start, gesture and 0 s timer triggers of the one behind it.
  EXPECT_EQ(frame(with_overlays({looping, later})), triggered("loop"));
  EXPECT_EQ(frame({}, "Victory"), triggered("loop"));
  clock_.advance_ms(5000);
  EXPECT_EQ(frame(), triggered("loop"));
  // An earlier overlay's start trigger still wins over the loop.
  OverlayConfig first = later;
  // With its 0 s timer left on, this overlay could be due again on the next frame and hide the
  // loop.
  first.time_trigger = false;
  EXPECT_EQ(frame(with_overlays({first, looping})), triggered("later"));
  EXPECT_EQ(frame(), triggered("loop"));
}

TEST_F(OverlayTest, MinAboveMaxIsDueAtOnce) {
  OverlayConfig timed = overlay("timed");
  timed.time_trigger = true;
  timed.min_trigger_s = 10;
  timed.max_trigger_s = 5;
  // No whole number lies in 10 to 5, so there is no wait: it triggers now and again on the next
  // frame, though the clock stands still.
  EXPECT_EQ(frame(with_overlays({timed})), triggered("timed"));
  EXPECT_EQ(frame(), triggered("timed"));
}

TEST_F(OverlayTest, TimerWaitsWholeSecondsWithinItsBounds) {
  OverlayConfig timed = overlay("timed");
  timed.time_trigger = true;
  timed.min_trigger_s = 3;
  timed.max_trigger_s = 9;
  EXPECT_EQ(frame(with_overlays({timed})), kNone);
  // Each trigger restarts the timers; every wait is drawn anew within bounds.
  for (int i = 0; i < 6; ++i) {
    const int s = seconds_to_trigger(20);
    EXPECT_GE(s, 3);
    EXPECT_LE(s, 9);
  }
  // A 100 ms step does not change the whole-second deadline.
  timed.min_trigger_s = timed.max_trigger_s = 2.9f;
  // The new settings start a new wait, and 2.9 s is cut to 2 s: nothing at 1.9 s, a trigger at 2.0
  // s.
  EXPECT_EQ(frame(with_overlays({timed})), kept("timed"));
  clock_.advance_ms(1900);
  EXPECT_EQ(frame(), kept("timed"));
  clock_.advance_ms(100);
  EXPECT_EQ(frame(), triggered("timed"));
}

TEST_F(OverlayTest, TimeTriggerRestartsEveryTimer) {
  OverlayConfig a = overlay("a");
  a.time_trigger = true;
  a.min_trigger_s = a.max_trigger_s = 5;
  OverlayConfig b = overlay("b");
  b.time_trigger = true;
  b.min_trigger_s = b.max_trigger_s = 8;
  EXPECT_EQ(frame(with_overlays({a, b})), kNone);  // deadlines 5 s and 8 s
  // The trigger comes at 5 s. The next frame, at 6 s, draws new deadlines of 11 s for a and 14 s
  // for b, so the second call counts 6 seconds. Had b kept its old deadline, that call would
  // return 3 with b's path.
  EXPECT_EQ(seconds_to_trigger(20), 5);
  EXPECT_EQ(runner_.Output("color").packets.back().Get<std::string>(), "a_color.mp4");
  // b's timer was restarted too: it would have been due at 8 s, but a comes
  // round first again, 5 s after the frame that drew the new deadlines.
  EXPECT_EQ(seconds_to_trigger(20), 6);
  EXPECT_EQ(runner_.Output("color").packets.back().Get<std::string>(), "a_color.mp4");
}

TEST_F(OverlayTest, GestureTriggerRestartsTimers) {
  OverlayConfig wave = overlay("wave");
  wave.gesture_trigger = "Open_Palm";
  OverlayConfig timed = overlay("timed");
  timed.time_trigger = true;
  timed.min_trigger_s = timed.max_trigger_s = 4;
  // The first deadline is 4 s. The gesture at 3 s cancels it, so the frame at 4 s just draws a new
  // one, due at 8 s: nothing at 7 s, a trigger at 8 s.
  EXPECT_EQ(frame(with_overlays({wave, timed})), kNone);
  clock_.advance_ms(3000);
  EXPECT_EQ(frame({}, "Open_Palm"), triggered("wave"));
  clock_.advance_ms(1000);
  EXPECT_EQ(frame(), kept("wave"));  // new deadline drawn here: 4 s from now
  clock_.advance_ms(3000);
  EXPECT_EQ(frame(), kept("wave"));
  clock_.advance_ms(1000);
  EXPECT_EQ(frame(), triggered("timed"));
}

TEST_F(OverlayTest, HugeWaitingTimesStayDefined) {
  OverlayConfig timed = overlay("timed");
  timed.time_trigger = true;
  // Both bounds are finite floats far beyond a 64-bit integer, and converting such a value
  // directly is undefined in C++. The wait must simply be too long to end.
  timed.min_trigger_s = 1e30f;
  timed.max_trigger_s = 3e38f;
  EXPECT_EQ(frame(with_overlays({timed})), kNone);
  // A century is about 3.15e12 ms, so the LL keeps the product out of 32-bit arithmetic.
  clock_.advance_ms(1000LL * 3600 * 24 * 365 * 100);
  EXPECT_EQ(frame(), kNone);
  // A NaN bound compares false both ways: no waiting time.
  timed.min_trigger_s = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(frame(with_overlays({timed})), triggered("timed"));
}

TEST_F(OverlayTest, InvalidActiveIndexKeepsTheLastOverlays) {
  OverlayConfig looping = overlay("loop");
  looping.loop = true;
  VelmoraConfig bad = with_overlays({});
  bad.active_effects_config = 4;  // built in-process; the reader refuses such records
  test::LogCapture logs;
  EXPECT_EQ(frame(with_overlays({looping})), triggered("loop"));
  // The bad record lists no overlays, so a loop that still triggers proves that the earlier list
  // stayed in use.
  EXPECT_EQ(frame(bad), triggered("loop"));
  EXPECT_EQ(logs.count(mediapipe::ERROR, "keeping the last overlays"), 1);
}

TEST(OverlayEventTriggerCalculatorTest, ContractNamesTheMissingPort) {
  // Ports and texts run in parallel, and the first three are inputs, which the i < 3 test below
  // relies on. A new port must keep both arrays and that bound in step.
  const std::vector<std::string> ports = {"CLOCK:f",   "GESTURE:g",      "VELMORA_CONFIG:c",
                                          "RESET:r",   "COLOR_PATH:cp",  "ALPHA_PATH:ap"};
  const char* texts[] = {"clock(cc).IsConnected()", "gesture(cc).IsConnected()",
                         "velmora_config(cc).IsConnected()", "reset(cc).IsConnected()",
                         "color_path(cc).IsConnected()", "alpha_path(cc).IsConnected()"};
  for (size_t missing = 0; missing < ports.size(); ++missing) {
    std::string node = "calculator: \"OverlayEventTriggerCalculator\"";
    for (size_t i = 0; i < ports.size(); ++i) {
      if (i == missing) continue;
      node += std::string(i < 3 ? " input_stream: \"" : " output_stream: \"") + ports[i] + "\"";
    }
    mediapipe::CalculatorRunner runner(node);
    // No packets are needed, because the contract check fails before any would be processed.
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(texts[missing]), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
