#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "velmora/settings/settings.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Timestamp;
using mediapipe::face_geometry::FaceGeometry;

constexpr const char* kBrbNode =
    "calculator: \"BRBCalculator\" input_stream: \"MULTI_FACE_GEOMETRY:g\" input_stream: \"VELMORA_CONFIG:c\" "
    "output_stream: \"BRB_TOGGLE:b\"";

VelmoraConfig brb_config(bool enabled, bool always_on = false, bool reset = false) {
  VelmoraConfig c;
  for (EffectsConfig& e : c.effects_config_channels) {
    e.brb.enabled = enabled;
    e.brb.always_on = always_on;
    e.brb.reset = reset;
  }
  return c;
}

// One input at a time; the other stream's bound moves past the same
// timestamp (an empty packet), so every call is processed at once.
class BrbDriver {
 public:
  explicit BrbDriver(int64_t start_us = 0) : runner_(kBrbNode), t_(start_us) { EXPECT_TRUE(runner_.StartRun().ok()); }
  ~BrbDriver() { EXPECT_TRUE(runner_.Finish().ok()); }

  // The value sent, if any, for a frame `step_ms` after the last call.
  std::optional<bool> faces(int n, int64_t step_ms = 40) {
    t_ += step_ms * 1000;
    std::vector<FaceGeometry> list(n);
    EXPECT_TRUE(runner_.AddPacket("MULTI_FACE_GEOMETRY",
                                  mediapipe::MakePacket<std::vector<FaceGeometry>>(list).At(Timestamp(t_)))
                    .ok());
    EXPECT_TRUE(runner_.AddPacket("VELMORA_CONFIG", mediapipe::Packet().At(Timestamp(t_))).ok());
    return settle();
  }
  std::optional<bool> settings(const VelmoraConfig& c, int64_t step_ms = 40) {
    t_ += step_ms * 1000;
    EXPECT_TRUE(runner_.AddPacket("VELMORA_CONFIG", mediapipe::MakePacket<VelmoraConfig>(c).At(Timestamp(t_))).ok());
    EXPECT_TRUE(runner_.AddPacket("MULTI_FACE_GEOMETRY", mediapipe::Packet().At(Timestamp(t_))).ok());
    return settle();
  }
  // Frames without faces until one sends; the elapsed ms then (-1: none).
  int64_t absent_until_sent(int64_t limit_ms, int n = 0) {
    for (int64_t ms = 40; ms <= limit_ms; ms += 40) {
      if (faces(n).has_value()) return ms;
    }
    return -1;
  }

 private:
  std::optional<bool> settle() {
    EXPECT_TRUE(runner_.WaitUntilIdle().ok());
    const auto& out = runner_.Outputs().Tag("BRB_TOGGLE").packets;
    if (out.size() == seen_) return std::nullopt;
    seen_ = out.size();
    EXPECT_EQ(out.back().Timestamp(), Timestamp(t_));
    return out.back().Get<bool>();
  }

  CalculatorRunner runner_;
  int64_t t_;
  size_t seen_ = 0;
};

TEST(BRBCalculatorTest, DisabledBeforeAnySettings) {
  BrbDriver d;
  EXPECT_EQ(d.faces(0), false);
  EXPECT_EQ(d.faces(0), std::nullopt);
  EXPECT_EQ(d.faces(1), std::nullopt);
}

TEST(BRBCalculatorTest, HysteresisAtTheDefaultTimes) {
  // Start far out on the steady clock (about 11.6 days of microseconds):
  // frames 40 ms apart still count in full.
  for (int64_t start : {int64_t{0}, int64_t{1'000'000'000'000}}) {
    SCOPED_TRACE(start);
    BrbDriver d(start);
    EXPECT_EQ(d.settings(brb_config(true)), false);
    EXPECT_EQ(d.faces(0), std::nullopt);  // the first frame sets the time base
    EXPECT_EQ(d.absent_until_sent(6000), 5000);
    // Present again: false after 2000 ms of faces.
    EXPECT_EQ(d.absent_until_sent(3000, 1), 2000);
  }
}

TEST(BRBCalculatorTest, OneFaceRestartsTheAbsence) {
  BrbDriver d;
  d.settings(brb_config(true));
  d.faces(0);
  EXPECT_EQ(d.absent_until_sent(4960), -1);  // 4960 ms absent, nothing sent
  EXPECT_EQ(d.faces(1), std::nullopt);
  EXPECT_EQ(d.absent_until_sent(6000), 5000);
}

TEST(BRBCalculatorTest, AlwaysOnOnlyWhenEnabled) {
  {
    BrbDriver d;
    d.settings(brb_config(true, true));
    EXPECT_EQ(d.faces(1), true);
    EXPECT_EQ(d.faces(0), std::nullopt);
    EXPECT_EQ(d.faces(1), std::nullopt);
  }
  BrbDriver d;
  EXPECT_EQ(d.settings(brb_config(false, true)), false);
  EXPECT_EQ(d.absent_until_sent(6000), -1);
}

TEST(BRBCalculatorTest, SettingsPacketSendsFalseAndTheNextFrameTrueAgain) {
  BrbDriver d;
  d.settings(brb_config(true));
  d.faces(0);
  ASSERT_EQ(d.absent_until_sent(6000), 5000);
  EXPECT_EQ(d.settings(brb_config(true)), false);  // unchanged settings
  EXPECT_EQ(d.faces(0), true);
  // A changed record restarts the count.
  VelmoraConfig changed = brb_config(true);
  for (EffectsConfig& e : changed.effects_config_channels) e.brb.update_expected_size_interval_ms = 100.0f;
  EXPECT_EQ(d.settings(changed), false);
  EXPECT_EQ(d.faces(0), std::nullopt);
}

TEST(BRBCalculatorTest, ResetInTheSettingsRestartsTheCount) {
  BrbDriver d;
  d.settings(brb_config(true));
  d.faces(0);
  EXPECT_EQ(d.absent_until_sent(4000), -1);
  d.settings(brb_config(true, false, true));
  // Reset on arrival and again on the next frame, which still adds the whole
  // 80 ms since the last counted frame: sent after 4960 ms more.
  EXPECT_EQ(d.absent_until_sent(6000), 4960);
}

TEST(BRBCalculatorTest, UnconnectedInputFailsTheContract) {
  CalculatorRunner runner("calculator: \"BRBCalculator\" input_stream: \"MULTI_FACE_GEOMETRY:g\" "
                          "output_stream: \"BRB_TOGGLE:b\"");
  const absl::Status status = runner.Run();
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string(status.message()).find("velmora_config(cc).IsConnected()"), std::string::npos) << status;
}

}  // namespace
}  // namespace velmora
