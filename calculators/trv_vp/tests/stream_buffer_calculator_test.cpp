/*
 * Checks how a buffering node delays a stream of integers when its settings ask for it. A helper
 * feeds packets numbered from 1 through a fresh runner and returns the payloads, so a delay of N
 * shows as N numbers passing and the count then starting again from 1. Output timestamps follow
 * the current input; only the payloads lag.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "calculators/trv_vp/tests/test_frames.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "velmora/settings/settings.h"

namespace mediapipe {
namespace {

// The data stream has no tag, so the tests reach it with Index(0); the settings stream is reached
// by its tag.
const char kNode[] =
    "calculator: \"StreamBufferCalculator\" input_stream: \"data\" input_stream: \"VELMORA_CONFIG:config\" "
    "output_stream: \"out\"";

Packet config(float render_fps, float inference_fps, int mask_buffer, int64_t ts) {
  velmora::VelmoraConfig c;
  c.render_fps = render_fps;
  c.inference_fps = inference_fps;
  c.mask_buffer = mask_buffer;
  return MakePacket<velmora::VelmoraConfig>(c).At(Timestamp(ts));
}

// Sends packets 1..n (payload = index) at t = 1..n with settings at t = 1;
// returns the payloads received, each checked to carry its call's timestamp.
std::vector<int> run(float render_fps, float inference_fps, int mask_buffer, int n, bool with_config = true) {
  CalculatorRunner runner(kNode);
  if (with_config) runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(config(render_fps, inference_fps, mask_buffer, 1));
  for (int i = 1; i <= n; ++i) runner.MutableInputs()->Index(0).packets.push_back(MakePacket<int>(i).At(Timestamp(i)));
  // EXPECT is used here because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(runner.Run().ok());
  std::vector<int> got;
  const auto& out = runner.Outputs().Index(0).packets;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].Timestamp(), Timestamp(static_cast<int64_t>(i) + 1));
    got.push_back(out[i].Get<int>());
  }
  return got;
}

TEST(StreamBufferCalculatorTest, SizesAndSequences) {
  struct Case {
    const char* what;
    float render, inference;
    int mask_buffer;
    std::vector<int> expected;
  };
  // The length of the expected list is also the number of packets sent. With size 2, packets 1 and
  // 2 pass at once, then packets 3 and 4 carry the payloads 3 - 2 = 1 and 4 - 2 = 2.
  const Case cases[] = {
      {"defaults: size 0", 30, 30, 0, {1, 2, 3, 4}},
      {"inference 1: size 0", 30, 1, 0, {1, 2, 3, 4}},
      {"inference 0.45: size 2", 30, 0.45f, 0, {1, 2, 1, 2}},
      {"inference 0.25: size 3", 30, 0.25f, 0, {1, 2, 3, 1, 2}},
      {"mask_buffer on: no delay", 30, 0.25f, 1, {1, 2, 3, 4, 5}},
      {"inference 0: no delay", 30, 0, 0, {1, 2, 3, 4}},
      {"negative render: no delay", -30, 0.25f, 0, {1, 2, 3, 4}},
      {"infinite rate: no delay", std::numeric_limits<float>::infinity(), 0.25f, 0, {1, 2, 3, 4}},
      {"NaN rate: no delay", std::nanf(""), 0.25f, 0, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.render, c.inference, c.mask_buffer, static_cast<int>(c.expected.size())), c.expected);
  }
  // The rates are ignored here because no settings packet is sent; with one, size 3 would make the
  // fourth payload 1.
  EXPECT_EQ(run(30, 0.25f, 0, 4, /*with_config=*/false), (std::vector<int>{1, 2, 3, 4}));
}

TEST(StreamBufferCalculatorTest, BadRatesWarn) {
  trv::vp::test::LogCapture logs;
  run(30, 0, 0, 1);
  bool warned = false;
  for (const auto& r : logs.records()) warned |= r.severity == WARNING;
  EXPECT_TRUE(warned);
}

TEST(StreamBufferCalculatorTest, AbsurdSizesAreHeldTo300) {
  // With 302 inputs, just two fall after the limit: input 301 carries payload 301 - 300 = 1.
  const std::vector<int> got = run(30, 1e-6f, 0, 302);
  ASSERT_EQ(got.size(), 302u);
  EXPECT_EQ(got[299], 300);  // the first 300 leave at once
  EXPECT_EQ(got[300], 1);    // then the delay is 300 packets
  EXPECT_EQ(got[301], 2);
}

TEST(StreamBufferCalculatorTest, SettingsWithoutDataAndHeldPacketsAtClose) {
  CalculatorRunner runner(kNode);
  // Settings at t = 1 arrive without data and must yield no output, so the three outputs belong to
  // t = 2, 3 and 4.
  runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(config(30, 0.45f, 0, 1));
  runner.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(config(30, 0.45f, 0, 2));
  runner.MutableInputs()->Index(0).packets.push_back(MakePacket<int>(7).At(Timestamp(2)));
  runner.MutableInputs()->Index(0).packets.push_back(MakePacket<int>(8).At(Timestamp(3)));
  runner.MutableInputs()->Index(0).packets.push_back(MakePacket<int>(9).At(Timestamp(4)));
  ASSERT_TRUE(runner.Run().ok());
  const auto& out = runner.Outputs().Index(0).packets;
  ASSERT_EQ(out.size(), 3u);  // 7, 8, then 7 again at t4; 8 and 9 are dropped at Close
  EXPECT_EQ(out[2].Get<int>(), 7);
  EXPECT_EQ(out[2].Timestamp(), Timestamp(4));
}

}  // namespace
}  // namespace mediapipe
