#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Packet;
using mediapipe::Timestamp;
using test::config_packet;
using test::frame;

const char kConfigStreamingNode[] =
    "calculator: \"VelmoraConfigStreamingCalculator\" input_stream: \"CLOCK:frames\" "
    "input_stream: \"VELMORA_CONFIG:config\" output_stream: \"OUTPUT:out\"";

VelmoraConfig with_render_fps(float fps) {
  VelmoraConfig c;
  c.render_fps = fps;
  return c;
}

TEST(VelmoraConfigStreamingCalculatorTest, ReemitsEachNewRecordOnceAtTheNextFrame) {
  Packet a = config_packet(with_render_fps(10), 5);
  Packet b = config_packet(with_render_fps(20), 6);
  Packet c = config_packet(with_render_fps(40), 40);
  const auto out = test::run_steps(kConfigStreamingNode, {
      {"CLOCK", frame(1)},  // before any record: only the bound moves
      {"CLOCK", frame(2)},
      {"VELMORA_CONFIG", a},
      {"VELMORA_CONFIG", b},  // replaces a before a frame came
      {"CLOCK", frame(10)},   // b, once
      {"CLOCK", frame(20)},   // nothing new
      {"VELMORA_CONFIG", c},  // no frame follows for now
      {"CLOCK", frame(50)},
      {"CLOCK", frame(60)},
  });
  ASSERT_EQ(out.packets.size(), 2u);
  EXPECT_EQ(out.packets[0].Timestamp(), Timestamp(10));
  EXPECT_EQ(&out.packets[0].Get<VelmoraConfig>(), &b.Get<VelmoraConfig>());
  EXPECT_EQ(out.packets[1].Timestamp(), Timestamp(50));
  EXPECT_EQ(&out.packets[1].Get<VelmoraConfig>(), &c.Get<VelmoraConfig>());
  // Each frame that sends nothing settles OUTPUT's bound past its timestamp.
  for (int64_t t : {1, 2, 20, 60}) {
    EXPECT_NE(std::find(out.bounds.begin(), out.bounds.end(), Timestamp(t)), out.bounds.end()) << t;
  }
  for (int64_t t : {5, 6, 10, 40, 50}) {
    EXPECT_EQ(std::find(out.bounds.begin(), out.bounds.end(), Timestamp(t)), out.bounds.end()) << t;
  }
}

TEST(VelmoraConfigStreamingCalculatorTest, RecordAndFrameOfOneTimestamp) {
  // Whether the two reach the node in one call or one after the other, the
  // record goes out at the frame's timestamp (repeated: the split is up to
  // the scheduler).
  for (int round = 0; round < 20; ++round) {
    CalculatorRunner runner(kConfigStreamingNode);
    Packet a = config_packet(with_render_fps(10), 7);
    ASSERT_TRUE(runner.StartRun().ok());
    ASSERT_TRUE(runner.AddPacket("VELMORA_CONFIG", a).ok());
    ASSERT_TRUE(runner.AddPacket("CLOCK", frame(7)).ok());
    ASSERT_TRUE(runner.AddPacket("CLOCK", frame(8)).ok());
    ASSERT_TRUE(runner.Finish().ok());
    const auto& out = runner.Outputs().Tag("OUTPUT");
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0].Timestamp(), Timestamp(7));
    EXPECT_EQ(&out.packets[0].Get<VelmoraConfig>(), &a.Get<VelmoraConfig>());
  }
}

TEST(VelmoraConfigStreamingCalculatorTest, LogsEachRecord) {
  test::LogCapture logs;
  test::run_steps(kConfigStreamingNode, {{"VELMORA_CONFIG", config_packet(VelmoraConfig(), 1)}, {"CLOCK", frame(2)}});
  int found = 0;
  for (const auto& r : logs.records()) {
    if (r.message == "Config streamer got new config") {
      ++found;
      EXPECT_EQ(r.severity, mediapipe::INFO);
      EXPECT_NE(r.function.find("VelmoraConfigStreamingCalculator::Process"), std::string::npos);
    }
  }
  EXPECT_EQ(found, 1);
}

TEST(VelmoraConfigStreamingCalculatorTest, ContractNamesTheMissingPort) {
  const struct {
    const char* node;
    const char* text;
  } cases[] = {
      {"calculator: \"VelmoraConfigStreamingCalculator\" input_stream: \"VELMORA_CONFIG:c\" output_stream: \"OUTPUT:o\"",
       "clock(cc).IsConnected()"},
      {"calculator: \"VelmoraConfigStreamingCalculator\" input_stream: \"CLOCK:f\" output_stream: \"OUTPUT:o\"",
       "velmora_config(cc).IsConnected()"},
      {"calculator: \"VelmoraConfigStreamingCalculator\" input_stream: \"CLOCK:f\" input_stream: \"VELMORA_CONFIG:c\"",
       "output(cc).IsConnected()"},
  };
  for (const auto& c : cases) {
    CalculatorRunner runner(c.node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(c.text), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
