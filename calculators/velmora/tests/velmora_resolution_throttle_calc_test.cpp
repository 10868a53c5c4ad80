/*
 * Checks the target size that VelmoraResolutionThrottleCalculator sends while overload lasts.
 * Frames, overload flags and settings are queued in a small builder, which runs the node and
 * returns the sizes by timestamp. Once overload has lasted longer than the set duration, the size
 * steps down by the factor, rounded to a unit that keeps the frame's aspect ratio, until a further
 * step would fall below the minimum. The tests cover the timing, what restarts the wait or resets
 * the target, switching the throttle off and on, odd settings and missing ports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image_frame.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using test::config_packet;
using Size = std::pair<int, int>;

const char kThrottleNode[] =
    "calculator: \"VelmoraResolutionThrottleCalculator\" input_stream: \"INPUT:frames\" "
    "input_stream: \"VELMORA_CONFIG:c\" input_stream: \"OVERLOAD:o\" output_stream: \"SIZE:s\"";

// MediaPipe timestamps count microseconds, while the setting is in milliseconds: a duration of
// 2000 is 2 * kSecond.
constexpr int64_t kSecond = 1'000'000;

VelmoraConfig throttle(bool enabled, float duration_ms = 2000, float factor = 0.8f, Size minimum = {320, 180}) {
  VelmoraConfig c;
  c.resolution_throttle.enabled = enabled;
  c.resolution_throttle.overload_duration_ms = duration_ms;
  c.resolution_throttle.downscale_factor = factor;
  c.resolution_throttle.minimum_resolution = minimum;
  return c;
}

// Frames of one size share one payload, so long runs stay small.
Packet frame_of(Size size, ImageFormat::Format format = ImageFormat::GRAY8) {
  // The format is part of the key, so a GRAY8 and an I420 frame of equal size don't share a
  // payload.
  static std::map<std::pair<Size, int>, Packet> made;
  Packet& p = made[{size, format}];
  // Built on first use. Callers get a copy of the packet that shares the pixels, and At() then
  // gives that copy its own timestamp.
  if (p.IsEmpty()) p = mediapipe::MakePacket<ImageFrame>(format, size.first, size.second);
  return p;
}

// Collects input by chained calls; nothing runs until sizes(). Packets are appended as the calls
// come, so the calls for one stream must go in rising timestamp order.
class Throttle {
 public:
  Throttle() : runner_(kThrottleNode) {}
  Throttle& settings(int64_t ts, const VelmoraConfig& c) {
    runner_.MutableInputs()->Tag("VELMORA_CONFIG").packets.push_back(config_packet(c, ts));
    return *this;
  }
  // A frame at `ts`; `overloaded` empty sends no flag.
  Throttle& frame(int64_t ts, Size size, std::optional<bool> overloaded = true,
             ImageFormat::Format format = ImageFormat::GRAY8) {
    runner_.MutableInputs()->Tag("INPUT").packets.push_back(frame_of(size, format).At(Timestamp(ts)));
    if (overloaded) runner_.MutableInputs()->Tag("OVERLOAD").packets.push_back(mediapipe::MakePacket<bool>(*overloaded).At(Timestamp(ts)));
    return *this;
  }
  // Frames every 100 ms in [from, to).
  Throttle& frames(int64_t from, int64_t to, Size size, bool overloaded = true) {
    for (int64_t t = from; t < to; t += kSecond / 10) frame(t, size, overloaded);
    return *this;
  }
  // Runs the node on what was queued, so it must come last in the chain. The map is returned by
  // value and may outlive a temporary Throttle.
  std::map<int64_t, Size> sizes() {
    EXPECT_TRUE(runner_.Run().ok());
    std::map<int64_t, Size> out;
    for (const auto& p : runner_.Outputs().Tag("SIZE").packets) {
      // A second packet at one timestamp would be dropped by the map, so the failed insertion is
      // reported here.
      EXPECT_TRUE(out.emplace(p.Timestamp().Value(), p.Get<Size>()).second) << "two at " << p.Timestamp();
    }
    return out;
  }

 private:
  CalculatorRunner runner_;
};

// The distinct sizes in timestamp order.
std::vector<Size> steps(const std::map<int64_t, Size>& sizes) {
  std::vector<Size> out;
  for (const auto& [ts, s] : sizes) {
    // Merges neighbours only: a size that went down and came back up would show as a further
    // entry.
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

// 1280 x 720 is 16:9 and steps by units of 32 x 18. Each step multiplies by 0.8 and rounds to the
// nearest unit: 1024 * 0.8 = 819.2 is 25.6 units, so 26 units give 832 x 468. From 352 x 198 the
// next would be 8.8, so 9 units or 288 x 162, below the minimum of 320 x 180, and the size stays.
TEST(VelmoraResolutionThrottleCalculatorTest, WorkedExampleStepsDownToTheMinimum) {
  const auto sizes = Throttle().settings(1, throttle(true)).frames(1, 30 * kSecond, {1280, 720}).sizes();
  EXPECT_EQ(steps(sizes), (std::vector<Size>{{1280, 720}, {1024, 576}, {832, 468}, {672, 378}, {544, 306},
                                             {448, 252}, {352, 198}}));
  EXPECT_EQ(sizes.rbegin()->second, Size(352, 198));
  // The first step is taken by the first frame more than 2 s after the start.
  EXPECT_EQ(sizes.at(2 * kSecond + 1), Size(1280, 720));
  // Frames come every 100 ms from 1, so the one at 2 s + 1 is exactly 2 s in and the next, 2.1 s
  // in, is the first past the duration.
  EXPECT_EQ(sizes.at(2 * kSecond + kSecond / 10 + 1), Size(1024, 576));
  for (const auto& [ts, s] : sizes) {
    EXPECT_EQ(s.first % 32, 0) << ts;
    EXPECT_EQ(s.second % 18, 0) << ts;
  }
}

TEST(VelmoraResolutionThrottleCalculatorTest, ExactlyTheDurationDoesNotStep) {
  const auto sizes = Throttle()
                         .settings(kSecond, throttle(true))
                         .frame(kSecond, {1280, 720})
                         .frame(3 * kSecond, {1280, 720})
                         .frame(3 * kSecond + 1, {1280, 720})
                         .sizes();
  EXPECT_EQ(sizes.at(3 * kSecond), Size(1280, 720));
  EXPECT_EQ(sizes.at(3 * kSecond + 1), Size(1024, 576));
}

TEST(VelmoraResolutionThrottleCalculatorTest, OneFrameWithoutOverloadRestartsTheWait) {
  for (bool send_flag : {true, false}) {
    SCOPED_TRACE(send_flag ? "flag false" : "no flag at that frame");
    Throttle run;
    // Overload runs from 1, breaks at 1.5 s and starts again at 2 s. Without the restart the frame
    // at 3 s would already step; with it, 4 s is exactly the duration and one microsecond more
    // steps.
    run.settings(1, throttle(true)).frame(1, {1280, 720}).frame(kSecond, {1280, 720});
    run.frame(kSecond + kSecond / 2, {1280, 720}, send_flag ? std::optional<bool>(false) : std::nullopt);
    run.frame(2 * kSecond, {1280, 720}).frame(3 * kSecond, {1280, 720}).frame(4 * kSecond, {1280, 720});
    run.frame(4 * kSecond + 1, {1280, 720});
    const auto sizes = run.sizes();
    EXPECT_EQ(sizes.at(3 * kSecond), Size(1280, 720));
    EXPECT_EQ(sizes.at(4 * kSecond), Size(1280, 720));
    EXPECT_EQ(sizes.at(4 * kSecond + 1), Size(1024, 576));
  }
}

TEST(VelmoraResolutionThrottleCalculatorTest, SizeChangeResetsTargetAndTimer) {
  // The single step before 3 s also shows that a step restarts the wait, or the next frame would
  // step again. The new size at 3 s starts a fresh wait, which 5 s just fills and 5.1 s exceeds.
  const auto sizes = Throttle()
                         .settings(1, throttle(true))
                         .frames(1, 3 * kSecond, {1280, 720})  // one step at 2.1 s
                         .frames(3 * kSecond, 6 * kSecond, {640, 480})
                         .sizes();
  EXPECT_EQ(sizes.at(3 * kSecond - kSecond / 10 + 1), Size(1024, 576));
  EXPECT_EQ(sizes.at(3 * kSecond), Size(640, 480));
  EXPECT_EQ(sizes.at(5 * kSecond), Size(640, 480));
  // 640 x 480 steps by 8 x 6.
  EXPECT_EQ(sizes.at(5 * kSecond + kSecond / 10), Size(512, 384));
}

TEST(VelmoraResolutionThrottleCalculatorTest, DisabledAndFramelessTimestamps) {
  const auto sizes = Throttle()
                         .settings(1, throttle(false))
                         .frame(1, {1280, 720})
                         .settings(2, throttle(false))  // no frame: the stored target, none yet
                         .frame(3, {640, 360})
                         .settings(4, throttle(true))
                         .frames(10, 3 * kSecond, {1280, 720})
                         .settings(3 * kSecond, throttle(true))  // no frame: the stepped target
                         .settings(3 * kSecond + 1, throttle(false))
                         .frame(3 * kSecond + 2, {1280, 720})
                         .settings(3 * kSecond + 3, throttle(true))  // re-enabled: the old target again
                         .frame(3 * kSecond + 4, {1280, 720}, false)
                         .sizes();
  EXPECT_EQ(sizes.at(1), Size(1280, 720));
  EXPECT_EQ(sizes.at(2), Size(0, 0));
  EXPECT_EQ(sizes.at(3), Size(640, 360));
  // The frames at 1 and 3 passed while the throttle was off, so they left no target behind.
  EXPECT_EQ(sizes.at(4), Size(0, 0));
  EXPECT_EQ(sizes.at(3 * kSecond), Size(1024, 576));
  // Switched off, the throttle reports the frame's own size, yet keeps the stepped target for
  // later.
  EXPECT_EQ(sizes.at(3 * kSecond + 2), Size(1280, 720));
  EXPECT_EQ(sizes.at(3 * kSecond + 3), Size(1024, 576));
  // A frame without overload does not raise the size again; the target stays where the last step
  // left it.
  EXPECT_EQ(sizes.at(3 * kSecond + 4), Size(1024, 576));
}

TEST(VelmoraResolutionThrottleCalculatorTest, I420FrameStepsOnItsOwnSize) {
  // 1280 x 720 in I420 travels as 1280 x 1080: unit 64 x 54.
  Throttle run;
  // 1280 : 1080 reduces to 32 : 27, doubled to 64 x 54. The step gives 16 units, 1024 x 864, and
  // the 3 s run leaves no time for a second one.
  run.settings(1, throttle(true));
  for (int64_t t = 1; t < 3 * kSecond; t += kSecond / 10) run.frame(t, {1280, 1080}, true, ImageFormat::YCBCR420P);
  const auto sizes = run.sizes();
  EXPECT_EQ(steps(sizes), (std::vector<Size>{{1280, 1080}, {1024, 864}}));
}

TEST(VelmoraResolutionThrottleCalculatorTest, EmptyFramesAndOddSettingsStayDefined) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The zero and negative factors come with negative minimums, so that the minimum alone can't be
  // what stops a step to a zero or negative size. With a negative duration the first frame steps,
  // so 1280 x 720 is not in the list. For 7 x 5 the unit is 14 x 10, larger than the frame, and no
  // smaller size exists.
  const struct {
    const char* what;
    VelmoraConfig settings;
    Size frame;
    std::vector<Size> expected;
  } cases[] = {
      {"zero width", throttle(true), {0, 720}, {{0, 720}}},
      {"zero height", throttle(true), {1280, 0}, {{1280, 0}}},
      {"zero size", throttle(true), {0, 0}, {{0, 0}}},
      {"NaN factor", throttle(true, 2000, nan), {1280, 720}, {{1280, 720}}},
      {"infinite factor", throttle(true, 2000, inf), {1280, 720}, {{1280, 720}}},
      {"huge factor", throttle(true, 2000, 1e30f), {1280, 720}, {{1280, 720}}},
      {"zero factor", throttle(true, 2000, 0, {-5, -5}), {1280, 720}, {{1280, 720}}},
      {"negative factor", throttle(true, 2000, -0.5f, {-5000, -5000}), {1280, 720}, {{1280, 720}}},
      {"NaN duration never steps", throttle(true, nan), {1280, 720}, {{1280, 720}}},
      {"infinite duration never steps", throttle(true, inf), {1280, 720}, {{1280, 720}}},
      {"negative duration steps at once", throttle(true, -1), {1280, 720},
       {{1024, 576}, {832, 468}, {672, 378}, {544, 306}, {448, 252}, {352, 198}}},
      {"minimum above the frame", throttle(true, 0, 0.8f, {5000, 5000}), {1280, 720}, {{1280, 720}}},
      {"odd prime size", throttle(true, 0, 0.5f, {1, 1}), {7, 5}, {{7, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sizes = Throttle().settings(1, c.settings).frames(1, 5 * kSecond, c.frame).sizes();
    // 5 s at 100 ms apart are 50 frames. The settings share timestamp 1 with the first frame and
    // add no size of their own.
    EXPECT_EQ(sizes.size(), 50u);
    EXPECT_EQ(steps(sizes), c.expected);
  }
}

TEST(VelmoraResolutionThrottleCalculatorTest, ContractNamesTheMissingPort) {
  // The order matters: the first three are inputs, which the i < 3 test below relies on, and texts
  // lists the conditions in the same order.
  const std::vector<std::string> ports = {"INPUT:f", "VELMORA_CONFIG:c", "OVERLOAD:o", "SIZE:s"};
  const char* texts[] = {"input(cc).IsConnected()", "velmora_config(cc).IsConnected()", "overload(cc).IsConnected()",
                         "output(cc).IsConnected()"};
  for (size_t missing = 0; missing < ports.size(); ++missing) {
    std::string node = "calculator: \"VelmoraResolutionThrottleCalculator\"";
    for (size_t i = 0; i < ports.size(); ++i) {
      if (i == missing) continue;
      node += std::string(i < 3 ? " input_stream: \"" : " output_stream: \"") + ports[i] + "\"";
    }
    CalculatorRunner runner(node);
    const absl::Status status = runner.Run();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_NE(status.message().find(texts[missing]), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace velmora
