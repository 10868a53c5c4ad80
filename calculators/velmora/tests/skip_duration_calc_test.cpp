#include <gtest/gtest.h>

#include <memory>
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

constexpr char kSkipDurationGraph[] = R"pb(
  input_stream: "frames"
  input_stream: "settings"
  input_stream: "motion"
  output_stream: "need"
  output_stream: "skip"
  node {
    calculator: "VelmoraConfigStreamingCalculator"
    input_stream: "CLOCK:frames"
    input_stream: "VELMORA_CONFIG:settings"
    output_stream: "OUTPUT:cached"
  }
  node {
    calculator: "SkipDuratonCalc"
    input_stream: "CLOCK:frames"
    input_stream: "MOTION:motion"
    input_stream: "VELMORA_CONFIG:cached"
    output_stream: "NEED_INFERENCE:need"
    output_stream: "SKIP_INFERENCE:skip"
    input_stream_handler {
      input_stream_handler: "SyncSetInputStreamHandler"
      options {
        [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
          sync_set { tag_index: "CLOCK" tag_index: "VELMORA_CONFIG" }
          sync_set { tag_index: "MOTION" }
        }
      }
    }
  }
)pb";

VelmoraConfig skip_settings(int mode, float threshold, int min_ms, int increment_ms, int max_ms) {
  VelmoraConfig c;
  c.skip_inference.skip_static_frame = mode;
  c.skip_inference.skip_inference_iou_threshold = threshold;
  c.skip_inference.min_skip_duration_ms = static_cast<std::uint16_t>(min_ms);
  c.skip_inference.skip_time_increment_ms = static_cast<std::uint16_t>(increment_ms);
  c.skip_inference.max_skip_duration_ms = static_cast<std::uint16_t>(max_ms);
  return c;
}

class SkipTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runner_.StartRun().ok()); }
  void TearDown() override {
    ASSERT_TRUE(runner_.Finish().ok());
    const auto need = runner_.Output("need").packets;
    const auto skip = runner_.Output("skip").packets;
    // One packet on each output per frame, at the frame's timestamp, with
    // opposite values; MOTION alone yields nothing.
    ASSERT_EQ(need.size(), frame_ts_.size());
    ASSERT_EQ(skip.size(), frame_ts_.size());
    for (size_t i = 0; i < need.size(); ++i) {
      EXPECT_EQ(need[i].Timestamp(), Timestamp(frame_ts_[i]));
      EXPECT_EQ(skip[i].Timestamp(), Timestamp(frame_ts_[i]));
      EXPECT_NE(need[i].Get<bool>(), skip[i].Get<bool>());
    }
  }

  void settings(const VelmoraConfig& c) { ASSERT_TRUE(runner_.AddPacket("settings", config_packet(c, ++ts_)).ok()); }
  void motion(float score) {
    ASSERT_TRUE(runner_.AddPacket("motion", mediapipe::MakePacket<float>(score).At(Timestamp(++ts_))).ok());
    ASSERT_TRUE(runner_.WaitUntilIdle().ok());
  }
  bool frame() {
    EXPECT_TRUE(runner_.AddPacket("frames", mediapipe::MakePacket<int>(0).At(Timestamp(++ts_))).ok());
    EXPECT_TRUE(runner_.WaitUntilIdle().ok());
    frame_ts_.push_back(ts_);
    const auto need = runner_.Output("need").packets;
    return !need.empty() && need.back().Timestamp() == Timestamp(ts_) && need.back().Get<bool>();
  }
  // Frames every 5 ms for `ms`; the gaps in ms between inferred frames, the
  // first inferred frame counting from the start.
  std::vector<int> gaps(int ms) {
    std::vector<int> out;
    int since = 0;
    for (int t = 0; t < ms; t += 5) {
      if (frame()) {
        out.push_back(since);
        since = 0;
      }
      clock_.advance_ms(5);
      since += 5;
    }
    return out;
  }

  ScopedFakeClock clock_;
  GraphRunner runner_{kSkipDurationGraph};
  int64_t ts_ = 0;
  std::vector<int64_t> frame_ts_;
};

TEST_F(SkipTest, StaticSceneWithDefaultsInfersAfterGrowingGaps) {
  settings(VelmoraConfig());
  EXPECT_TRUE(frame());  // no score yet: 0 counts as change
  clock_.advance_ms(5);
  motion(0.985f);        // equal to the threshold: static
  // Inferred at once (span 0 -> 50), then after 25, 75 and 125 ms.
  EXPECT_EQ(gaps(400), (std::vector<int>{0, 25, 75, 125, 125}));
  // A change is inferred at once and the span falls back to the minimum.
  motion(0.5f);
  EXPECT_TRUE(frame());
  clock_.advance_ms(5);
  EXPECT_TRUE(frame());
  clock_.advance_ms(5);
  motion(0.99f);
  EXPECT_EQ(gaps(110), (std::vector<int>{0, 25, 75}));
}

TEST_F(SkipTest, SkippingOffInfersEveryFrame) {
  settings(skip_settings(1, 0.985f, 0, 50, 150));
  motion(0.999f);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(frame());
    clock_.advance_ms(5);
  }
}

TEST_F(SkipTest, SpanGrowsPastAMaximumThatIsNoMultipleOfTheIncrement) {
  settings(skip_settings(0, 0.985f, 0, 40, 150));
  EXPECT_TRUE(frame());
  motion(0.99f);
  // Spans 40, 80, 120, 160, then 160 again; half an increment is 20 ms.
  EXPECT_EQ(gaps(600), (std::vector<int>{0, 20, 60, 100, 140, 140}));
}

TEST_F(SkipTest, ZeroIncrementKeepsTheHalfIncrement) {
  settings(skip_settings(0, 0.985f, 0, 50, 150));
  EXPECT_TRUE(frame());
  motion(0.99f);
  EXPECT_EQ(gaps(5), (std::vector<int>{0}));  // span 50
  settings(skip_settings(0, 0.985f, 0, 0, 150));
  // The span stays 50; still counted 25 ms early.
  EXPECT_EQ(gaps(100), (std::vector<int>{20, 25, 25, 25}));
}

}  // namespace
}  // namespace velmora
