#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::GraphRunner;
using mediapipe::Packet;
using mediapipe::Timestamp;
using test::config_packet;
using test::ScopedFakeClock;

platform::testing::FakeClock* g_pipeline_clock = nullptr;

// The pipeline behind the controller: each admitted frame's payload is the
// time it takes in milliseconds; the node moves the fake clock on by that
// much, then acknowledges. A payload of -1 is never acknowledged; one of
// kHeldFrame is held, as a slow stage holds it, until a RELEASE packet (the
// number of held frames to answer, oldest first) comes.
constexpr int kHeldFrame = -2;
class TestDelayedAckCalculator : public mediapipe::api2::Node {
 public:
  static constexpr mediapipe::api2::Input<int> kFrame{"FRAME"};
  static constexpr mediapipe::api2::Input<int>::Optional kRelease{"RELEASE"};
  static constexpr mediapipe::api2::Output<int> kAck{"ACK"};
  MEDIAPIPE_NODE_CONTRACT(kFrame, kRelease, kAck, mediapipe::api2::StreamHandler("ImmediateInputStreamHandler"),
                          mediapipe::api2::TimestampChange::Arbitrary());
  absl::Status Process(mediapipe::CalculatorContext* cc) override {
    if (!kFrame(cc).IsEmpty()) {
      const int delay_ms = *kFrame(cc);
      if (delay_ms == kHeldFrame) held_.push_back(cc->InputTimestamp());
      if (delay_ms >= 0) {
        g_pipeline_clock->advance(std::chrono::milliseconds(delay_ms));
        kAck(cc).Send(1);
      }
    }
    if (!kRelease(cc).IsEmpty()) {
      for (int n = *kRelease(cc); n > 0 && !held_.empty(); --n) {
        kAck(cc).Send(1, held_.front());
        held_.erase(held_.begin());
      }
    }
    return absl::OkStatus();
  }

 private:
  std::vector<Timestamp> held_;
};
MEDIAPIPE_REGISTER_NODE(TestDelayedAckCalculator);

std::string graph(bool inference) {
  return std::string(R"pb(
    input_stream: "frames"
    input_stream: "settings"
    input_stream: "release"
    output_stream: "throttled"
    output_stream: "overload"
    node {
      calculator: "VelmoraConfigStreamingCalculator"
      input_stream: "CLOCK:frames"
      input_stream: "VELMORA_CONFIG:settings"
      output_stream: "OUTPUT:cached"
    }
    node {
      calculator: "VelmoraFlowControlCalculator"
      input_stream: "CLOCK:frames"
      input_stream: "VELMORA_CONFIG:cached"
      input_stream: "LOOPBACK:ack"
      output_stream: "THROTTLED:throttled"
      output_stream: "OVERLOAD:overload"
      input_stream_info { tag_index: "LOOPBACK" back_edge: true }
      input_stream_handler {
        input_stream_handler: "SyncSetInputStreamHandler"
        options {
          [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
            sync_set { tag_index: "CLOCK" tag_index: "VELMORA_CONFIG" }
            sync_set { tag_index: "LOOPBACK" }
          }
        }
      }
      options { [mediapipe.VelmoraFlowControlCalculatorOptions.ext] { inference: )pb") +
         (inference ? "true" : "false") + R"pb( } }
    }
    node {
      calculator: "TestDelayedAckCalculator"
      input_stream: "FRAME:throttled"
      input_stream: "RELEASE:release"
      output_stream: "ACK:ack"
    }
  )pb";
}

class FlowControlTest : public ::testing::Test {
 protected:
  void SetUp() override { g_pipeline_clock = &*clock_; }
  void TearDown() override {
    if (started_) {
      EXPECT_TRUE(runner_->Finish().ok());
    }
    g_pipeline_clock = nullptr;
  }

  void start(bool inference = false) {
    runner_ = std::make_unique<GraphRunner>(graph(inference));
    runner_->ObserveStream("ack");
    ASSERT_TRUE(runner_->StartRun().ok());
    started_ = true;
  }
  void restart(bool inference = false) {
    if (started_) {
      EXPECT_TRUE(runner_->Finish().ok());
    }
    started_ = false;
    start(inference);
  }
  void settings(const VelmoraConfig& config) {
    ASSERT_TRUE(runner_->AddPacket("settings", config_packet(config, ++ts_)).ok());
  }
  // Offers a frame that the pipeline takes `delay_ms` over (negative: never
  // acknowledged); returns whether it was admitted.
  bool frame(int delay_ms) {
    const size_t before = runner_->Output("throttled").packets.size();
    EXPECT_TRUE(runner_->AddPacket("frames", mediapipe::MakePacket<int>(delay_ms).At(Timestamp(++ts_))).ok());
    EXPECT_TRUE(runner_->WaitUntilIdle().ok());
    return runner_->Output("throttled").packets.size() > before;
  }
  // Offers held frames 100 ms apart (always past the period) until one is
  // refused; returns how many were admitted.
  int admitted_until_refused() {
    int n = 0;
    for (; n < 40; ++n) {
      clock_.advance_ms(100);
      if (!frame(-1)) break;
    }
    return n;
  }
  bool last_overload() {
    auto out = runner_->Output("overload");
    EXPECT_FALSE(out.packets.empty());
    EXPECT_EQ(out.packets.back().Timestamp(), Timestamp(ts_));
    return out.packets.back().Get<bool>();
  }
  std::shared_ptr<perf::RunningStat> stat(const char* name) {
    return perf::PerfManager::instance().find_stat(name);
  }

  ScopedFakeClock clock_;
  std::unique_ptr<GraphRunner> runner_;
  bool started_ = false;
  int64_t ts_ = 0;
};

VelmoraConfig rates(float render_fps, float inference_fps = 30.0f) {
  VelmoraConfig c;
  c.render_fps = render_fps;
  c.inference_fps = inference_fps;
  return c;
}

TEST_F(FlowControlTest, DefaultPeriodAndFirstAcknowledgement) {
  start();
  EXPECT_TRUE(frame(-1));  // the first frame is due at once
  EXPECT_FALSE(last_overload());
  clock_.advance_us(24999);
  EXPECT_FALSE(frame(-1));  // not strictly past the period of 24999 us
  clock_.advance_us(1);
  EXPECT_TRUE(frame(0));    // second in flight, acknowledged at once
  // Latency 0 (the oldest admission time is taken: 25 ms), period 24999 +
  // 33333 / 100 after an acknowledgement with no time since the previous one.
  EXPECT_EQ(stat("velmora_latency")->count(), 1);
  EXPECT_EQ(stat("velmora_latency")->mean(), 25.0);
  EXPECT_DOUBLE_EQ(stat("velmora_target_period")->mean(), static_cast<double>(25332.0f / 1000.0f));
}

TEST_F(FlowControlTest, SecondAcknowledgementOneSecondLaterIsCappedAtFivePercent) {
  start();
  EXPECT_TRUE(frame(0));  // period 25332
  clock_.advance_ms(1000);
  settings(rates(30));    // back to 24999
  EXPECT_TRUE(frame(0));  // 1 s since the previous acknowledgement
  auto period = stat("velmora_target_period");
  ASSERT_EQ(period->count(), 2);
  EXPECT_DOUBLE_EQ(period->min(), static_cast<double>(23749.0f / 1000.0f));
  EXPECT_DOUBLE_EQ(period->max(), static_cast<double>(25332.0f / 1000.0f));
}

TEST_F(FlowControlTest, RatesFromSettings) {
  const struct {
    float fps;
    int64_t period_us;
    double first_ack_period_ms;
    int limit;
  } cases[] = {
      {60, 12499, 12665.0f / 1000.0f, 4},  // target 16666
      {24, 31249, 31665.0f / 1000.0f, 3},  // target 41666
      {1e30f, 0, 0.0, 32},                 // the limit is capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    restart();
    settings(rates(c.fps));
    EXPECT_EQ(admitted_until_refused(), c.limit);

    restart();
    settings(rates(c.fps));
    EXPECT_TRUE(frame(-1));
    clock_.advance_us(c.period_us);
    EXPECT_FALSE(frame(-1));
    clock_.advance_us(1);
    EXPECT_TRUE(frame(0));
    EXPECT_DOUBLE_EQ(stat("velmora_target_period")->mean(), c.first_ack_period_ms);
  }
}

TEST_F(FlowControlTest, BadRatesKeepThePreviousRate) {
  test::LogCapture logs;
  start();
  settings(rates(60));
  EXPECT_TRUE(frame(-1));
  for (float bad : {0.0f, -30.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    settings(rates(bad));
    EXPECT_FALSE(frame(-1));  // carries the record; too early to be admitted
  }
  clock_.advance_us(12500);  // past the period of 60 fps, not of 30
  EXPECT_TRUE(frame(-1));
  EXPECT_EQ(logs.count(mediapipe::WARNING, "is no usable rate"), 4);
}

TEST_F(FlowControlTest, FourthFrameRefusedWithThreeInFlightAndOverloadOnEveryClock) {
  start();
  EXPECT_EQ(admitted_until_refused(), 3);
  auto overload = runner_->Output("overload");
  EXPECT_EQ(overload.packets.size(), 4u);
  for (const Packet& p : overload.packets) EXPECT_FALSE(p.Get<bool>());
}

TEST_F(FlowControlTest, RefusedFramesAreCountedAndLoggedWithTheirReason) {
  // The first refusal is logged with the counts by reason, then every 100th.
  const struct {
    bool at_limit;
    const char* line;
  } cases[] = {
      {false, "render flow control: 1 frames not admitted (1 inside the admission period, 0 at the in-flight limit "
              "of 3)"},
      {true, "render flow control: 1 frames not admitted (0 inside the admission period, 1 at the in-flight limit "
             "of 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    restart();
    if (c.at_limit) {
      EXPECT_EQ(admitted_until_refused(), 3);
    } else {
      EXPECT_TRUE(frame(-1));
      EXPECT_FALSE(frame(-1));
    }
    EXPECT_EQ(log.count(mediapipe::LogSeverity::INFO, c.line), 1);
    for (int i = 0; i < 98; ++i) frame(-1);
    EXPECT_EQ(log.count(mediapipe::LogSeverity::INFO, "render flow control: "), 1) << "logged again before 101";
  }
}

TEST_F(FlowControlTest, SixtyOneRefusalsEmptyThePipeline) {
  start();
  EXPECT_EQ(admitted_until_refused(), 3);  // one refusal
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(frame(-1));
  clock_.advance_ms(100);
  EXPECT_FALSE(frame(-1));  // the 61st refusal resets
  EXPECT_TRUE(frame(-1));   // due, and the pipeline counts as empty
  EXPECT_EQ(admitted_until_refused(), 2);
}

// A slow stage holds the frames in flight through the reset: they still
// come back, and their answers must not free the slots of the frames
// admitted after the reset, or the pipeline would hold more frames than the
// limit while the count shows the limit.
TEST_F(FlowControlTest, AnswersOfFramesWrittenOffAtAResetFreeNoSlot) {
  start();
  for (int i = 0; i < 3; ++i) {
    clock_.advance_ms(100);
    EXPECT_TRUE(frame(kHeldFrame));
  }
  for (int i = 0; i < 61; ++i) EXPECT_FALSE(frame(kHeldFrame));  // the 61st refusal resets
  for (int i = 0; i < 3; ++i) {
    clock_.advance_ms(100);
    EXPECT_TRUE(frame(kHeldFrame)) << "admitted after the reset: " << i;
  }
  // The stage lets the three frames from before the reset go.
  ASSERT_TRUE(runner_->AddPacket("release", mediapipe::MakePacket<int>(3).At(Timestamp(++ts_))).ok());
  ASSERT_TRUE(runner_->WaitUntilIdle().ok());
  ASSERT_EQ(runner_->Output("ack").packets.size(), 3u);
  clock_.advance_ms(100);
  EXPECT_FALSE(frame(kHeldFrame)) << "three frames are still in flight";
  // Their own answers free their slots.
  ASSERT_TRUE(runner_->AddPacket("release", mediapipe::MakePacket<int>(1).At(Timestamp(++ts_))).ok());
  ASSERT_TRUE(runner_->WaitUntilIdle().ok());
  clock_.advance_ms(100);
  EXPECT_TRUE(frame(kHeldFrame));
  EXPECT_FALSE(frame(kHeldFrame));
}

TEST_F(FlowControlTest, LatencyAgainstTheLimit) {
  // Latency 81 lowers the limit (60 fps: 4) and 80 does not; 39 raises it
  // (30 fps: 3) and 40 does not. The first acknowledgement comes more than
  // a second after start, so it reviews the limit.
  const struct {
    float fps;
    int latency;
    int limit_after;
  } cases[] = {{60, 81, 3}, {60, 80, 4}, {30, 39, 4}, {30, 40, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency);
    restart();
    settings(rates(c.fps));
    EXPECT_TRUE(frame(c.latency));
    EXPECT_EQ(admitted_until_refused(), c.limit_after);
  }
}

TEST_F(FlowControlTest, OverloadAfterHighLatency) {
  for (int latency : {80, 81}) {
    SCOPED_TRACE(latency);
    restart();
    EXPECT_TRUE(frame(0));  // period 25332
    EXPECT_FALSE(last_overload());
    clock_.advance_ms(100);
    // Acknowledged 100 + latency ms after the previous one: the period drops
    // below its starting value, so a high latency reports overload.
    EXPECT_TRUE(frame(latency));
    EXPECT_FALSE(last_overload());  // sent before the acknowledgement
    clock_.advance_ms(100);
    frame(-1);
    EXPECT_EQ(last_overload(), latency == 81);
  }
}

TEST_F(FlowControlTest, LoopbackWithoutAdmissionMeasuresZero) {
  // Driven directly: an acknowledgement that matches no admission.
  mediapipe::CalculatorRunner runner(
      "calculator: \"VelmoraFlowControlCalculator\" input_stream: \"CLOCK:f\" input_stream: \"VELMORA_CONFIG:c\" "
      "input_stream: \"LOOPBACK:l\" output_stream: \"THROTTLED:t\"");
  runner.MutableInputs()->Tag("LOOPBACK").packets.push_back(mediapipe::MakePacket<int>(1).At(Timestamp(1)));
  ASSERT_TRUE(runner.Run().ok());
  auto latency = stat("velmora_latency");
  EXPECT_EQ(latency->count(), 1);
  EXPECT_EQ(latency->mean(), 0.0);
}

TEST_F(FlowControlTest, NamesEachInstanceRegisters) {
  auto sentinel = std::make_shared<perf::FPSCounter>();
  perf::register_counter("flow_control_input_fps", sentinel);
  start(/*inference=*/true);
  auto& table = perf::PerfManager::instance();
  EXPECT_EQ(table.find_counter("flow_control_input_fps"), sentinel);
  auto pre = table.find_counter("velmora_pre_inference_fps");
  ASSERT_NE(pre, nullptr);
  for (const char* name : {"velmora_inference_latency", "velmora_inference_in_flight", "velmora_inference_target_period"}) {
    EXPECT_NE(table.find_stat(name), nullptr) << name;
  }
  // The inference rate paces this instance.
  settings(rates(30, 60));
  EXPECT_TRUE(frame(-1));
  clock_.advance_us(12500);
  EXPECT_TRUE(frame(0));
  EXPECT_EQ(pre->stats().count(), 0);  // ticked once
  EXPECT_EQ(table.find_stat("velmora_inference_latency")->count(), 1);
  restart(false);
  EXPECT_NE(table.find_counter("flow_control_input_fps"), sentinel);
  EXPECT_NE(table.find_counter("velmora_render_fps"), nullptr);
}

TEST(FlowControlContractTest, NamesTheMissingPort) {
  const std::string all[] = {"input_stream: \"CLOCK:f\"", "input_stream: \"LOOPBACK:l\"",
                             "input_stream: \"VELMORA_CONFIG:c\"", "output_stream: \"THROTTLED:t\""};
  const char* texts[] = {"clock(cc).IsConnected()", "loopback(cc).IsConnected()", "config_in(cc).IsConnected()",
                         "throttled(cc).IsConnected()"};
  for (int missing = 0; missing < 4; ++missing) {
    std::string node = "calculator: \"VelmoraFlowControlCalculator\" ";
    for (int i = 0; i < 4; ++i) {
      if (i != missing) node += all[i] + " ";
    }
    mediapipe::CalculatorRunner runner(node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(texts[missing]), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
