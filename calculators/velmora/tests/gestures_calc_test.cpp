#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calculators/velmora/tests/pacing_test_support.h"
#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/tensor.h"

namespace velmora {
namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Packet;
using mediapipe::Tensor;
using mediapipe::Timestamp;
using velmora::test::ScopedFakeClock;

constexpr const char* kGesturesNode =
    "calculator: \"GesturesCalculator\" input_stream: \"INPUT_TENSOR:t\" input_stream: \"VELMORA_CONFIG:c\" "
    "output_stream: \"LABEL:l\"";

Packet scores(int best, int64_t t, int n = 9, float best_score = 0.9f) {
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape({1, n}));
  {
    auto view = tensor.GetCpuWriteView();
    float* d = view.buffer<float>();
    std::fill(d, d + n, 0.01f);
    d[best] = best_score;
  }
  return mediapipe::MakePacket<Tensor>(std::move(tensor)).At(Timestamp(t));
}

// Drives one node frame by frame: every frame carries a settings packet
// (so the default handler runs it at once) and, unless told otherwise, a
// score tensor.
class GestureDriver {
 public:
  GestureDriver() : runner_(kGesturesNode) { EXPECT_TRUE(runner_.StartRun().ok()); }
  ~GestureDriver() { EXPECT_TRUE(runner_.Finish().ok()); }

  // The label sent for a frame whose best class is `best` (-1: no tensor),
  // "<no packet>" when none was sent.
  std::string frame(int best, int mode = 1, int64_t advance_ms = 0, Packet tensor = Packet()) {
    clock_.advance_ms(advance_ms);
    ++t_;
    VelmoraConfig config;
    config.gesture_mode = mode;
    EXPECT_TRUE(runner_.AddPacket("VELMORA_CONFIG", mediapipe::MakePacket<VelmoraConfig>(config).At(Timestamp(t_)))
                    .ok());
    if (!tensor.IsEmpty()) {
      EXPECT_TRUE(runner_.AddPacket("INPUT_TENSOR", tensor.At(Timestamp(t_))).ok());
    } else if (best >= 0) {
      EXPECT_TRUE(runner_.AddPacket("INPUT_TENSOR", scores(best, t_)).ok());
    } else {
      EXPECT_TRUE(runner_.AddPacket("INPUT_TENSOR", Packet().At(Timestamp(t_))).ok());  // bound only
    }
    EXPECT_TRUE(runner_.WaitUntilIdle().ok());
    const auto& out = runner_.Outputs().Tag("LABEL").packets;
    if (out.size() == seen_) return "<no packet>";
    EXPECT_EQ(out.size(), seen_ + 1);
    EXPECT_EQ(out.back().Timestamp(), Timestamp(t_));
    seen_ = out.size();
    return out.back().Get<std::string>();
  }

  // Runs `count` frames of class `best` and returns the frames (1-based,
  // counted over the driver's life) that sent a non-empty label, with it.
  std::vector<std::pair<int, std::string>> hold(int best, int count, int64_t advance_ms = 0) {
    std::vector<std::pair<int, std::string>> events;
    for (int i = 0; i < count; ++i) {
      const std::string label = frame(best, 1, advance_ms);
      ++frames_;
      EXPECT_NE(label, "<no packet>");
      if (!label.empty()) events.emplace_back(frames_, label);
    }
    return events;
  }

 private:
  ScopedFakeClock clock_;
  CalculatorRunner runner_;
  int64_t t_ = 0;
  size_t seen_ = 0;
  int frames_ = 0;
};

using Events = std::vector<std::pair<int, std::string>>;

TEST(GesturesCalculatorTest, HeldGesturesNeedTheirRun) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> holds;  // class, frames
    Events events;
  };
  const std::vector<Case> cases = {
      {"thumb on frame 27", {{2, 30}}, {{27, "thumb"}}},
      {"wave on frame 42", {{4, 50}}, {{42, "wave"}}},
      {"none 11 frames after a full thumb window", {{2, 40}, {1, 15}}, {{27, "thumb"}, {51, "none"}}},
      {"namaste", {{6, 40}}, {{27, "namaste"}}},
      {"clap_join is never announced", {{7, 60}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GestureDriver driver;
    Events events;
    for (const auto& [best, count] : c.holds) {
      const Events part = driver.hold(best, count);
      events.insert(events.end(), part.begin(), part.end());
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST(GesturesCalculatorTest, MixtureOfClapAndClapJoinVotesClap) {
  // Alternate clap and clap_join: both counts stay close, so x stays near 1
  // and from the 7th frame on (4 + 3 > 6.6) the vote is clap; it is sent
  // once the run reaches 20.
  GestureDriver driver;
  Events events;
  for (int i = 0; i < 30; ++i) {
    const Events part = driver.hold(i % 2 == 0 ? 0 : 7, 1);
    events.insert(events.end(), part.begin(), part.end());
  }
  EXPECT_EQ(events, (Events{{27, "clap"}}));
}

TEST(GesturesCalculatorTest, WindowFollowsTheCallRate) {
  struct Case {
    int calls_per_second;
    int thumb_frame;  // counted from the first frame after the first second
  };
  // The window is full of "none" when thumb starts. 30 calls a second keep
  // W = 20: thumb wins the vote on its 11th frame and is sent 20 frames
  // later; 15 calls give W = 10: the vote turns on the 6th, sent on the 16th.
  for (const Case& c : {Case{30, 31}, Case{15, 16}}) {
    SCOPED_TRACE(c.calls_per_second);
    GestureDriver driver;
    const int64_t step = 1000 / c.calls_per_second;
    EXPECT_TRUE(driver.hold(1, c.calls_per_second, step).empty());
    // The clock now stands at calls x step >= 990 ms; the next call passes 1 s.
    driver.frame(1, 1, 1000 - step * c.calls_per_second + step);
    const Events events = driver.hold(2, 40);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].second, "thumb");
    EXPECT_EQ(events[0].first - c.calls_per_second, c.thumb_frame);
  }
}

TEST(GesturesCalculatorTest, ModeZeroEndsTheGestureOnceAndRestartsTheVote) {
  GestureDriver driver;
  EXPECT_EQ(driver.hold(5, 30), (Events{{27, "heart"}}));
  EXPECT_EQ(driver.frame(5, 0), "none");
  EXPECT_EQ(driver.frame(5, 0), "");
  EXPECT_EQ(driver.frame(-1, 0), "");
  // Back on: the window is empty again, so heart needs its whole run.
  int sent_at = 0;
  for (int i = 1; i <= 30 && sent_at == 0; ++i) {
    if (driver.frame(5) == "heart") sent_at = i;
  }
  EXPECT_EQ(sent_at, 27);
}

TEST(GesturesCalculatorTest, AnotherGestureEndsTheCurrentOneWithNoneFirst) {
  GestureDriver driver;
  EXPECT_EQ(driver.hold(2, 27), (Events{{27, "thumb"}}));
  // thumb_down takes over the window: the first frame voting for it ends
  // thumb, and thumb_down follows only after its own run.
  const Events events = driver.hold(3, 60);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, "none");
  EXPECT_EQ(events[1].second, "thumb_down");
  EXPECT_EQ(events[1].first - events[0].first, 20);
}

TEST(GesturesCalculatorTest, ScoresPastTheNineClassesDoNotCount) {
  GestureDriver driver;
  // Twelve scores, the best at index 11: the best of the nine known classes
  // (heart at 0.5) counts instead, and nothing is read past the tensor.
  Events events;
  for (int i = 1; i <= 30; ++i) {
    Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape({1, 12}));
    {
      auto view = tensor.GetCpuWriteView();
      float* d = view.buffer<float>();
      std::fill(d, d + 12, 0.01f);
      d[5] = 0.5f;
      d[11] = 0.9f;
    }
    const std::string label = driver.frame(0, 1, 0, mediapipe::MakePacket<Tensor>(std::move(tensor)));
    if (!label.empty()) events.emplace_back(i, label);
  }
  EXPECT_EQ(events, (Events{{27, "heart"}}));
}

TEST(GesturesCalculatorTest, SettingsWithoutTensorSendNothingWhileOn) {
  GestureDriver driver;
  EXPECT_EQ(driver.frame(-1), "<no packet>");
  EXPECT_EQ(driver.frame(2), "");
}

}  // namespace
}  // namespace velmora
