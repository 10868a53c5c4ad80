// The embedded effects graph run by GraphContainer with the real calculators
// (the GPU compositor included) on bgfx's recording renderer: frames in,
// composites and masks out, and the graph's edge cases.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "deps/bgfx/bgfx.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/calculator_registry.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/subgraph.h"
#include "calculators/velmora/frame_texture.h"
#include "velmora/settings/settings.h"
#include "velmora_arch/graph_container.h"
#include "velmora_arch/graph_streams.h"
#include "velmora_arch/tests/graph_test_support.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/resource_path.h"
#include "velmora/utils/perf/testing/scoped_fake_clock.h"
#include "testkit/wait/wait.h"

namespace {

using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using velmora::GraphContainer;
namespace streams = velmora::graph_streams;

// The background texture each stream's compositor gets at every frame.
constexpr char kClonedBackgroundOne[] = "effects_stream_one__velmora_compositor__cloned_background_bgfx_texture";
constexpr char kClonedBackgroundTwo[] = "effects_stream_two__velmora_compositor__cloned_background_bgfx_texture";


struct Output {
  std::int64_t timestamp;
  Packet packet;
};

// A uniform BGRA frame of colour (b, g, r, 255).
Packet bgra_frame(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  auto frame = std::make_unique<ImageFrame>(ImageFormat::SBGRA, width, height, 1);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = frame->MutablePixelData() + static_cast<std::ptrdiff_t>(y) * frame->WidthStep();
    for (int x = 0; x < width; ++x) {
      row[4 * x] = b;
      row[4 * x + 1] = g;
      row[4 * x + 2] = r;
      row[4 * x + 3] = 255;
    }
  }
  return mediapipe::Adopt(frame.release());
}

// An I420 picture of width x height in one YCBCR420P frame.
Packet i420_frame(int width, int height, std::uint8_t luma) {
  auto frame = std::make_unique<ImageFrame>(ImageFormat::YCBCR420P, width, height * 3 / 2, 1);
  std::memset(frame->MutablePixelData(), 128, static_cast<std::size_t>(frame->WidthStep()) * frame->Height());
  std::memset(frame->MutablePixelData(), luma, static_cast<std::size_t>(width) * height);
  return mediapipe::Adopt(frame.release());
}

std::shared_ptr<GraphContainer::Image> bgra_background(std::uint64_t width, std::uint64_t height, std::uint8_t b,
                                                       std::uint8_t g, std::uint16_t stream_id) {
  auto image = velmora::test::bgra_image(width, height, stream_id);
  for (std::uint64_t i = 0; i < width * height; ++i) {
    image->data.get()[4 * i] = b;
    image->data.get()[4 * i + 1] = g;
  }
  return image;
}

class EffectsGraphRunTest : public ::testing::Test {
 protected:
  // The process-wide compositor with its task loop on a thread of its own,
  // as the processor's main thread runs it; the graph's compositor node
  // takes it from the holder.
  static void SetUpTestSuite() {
    velmora::effects::set_resources_dir(VELMORA_TEST_RESOURCES);
    compositor_ = std::make_shared<velmora::effects::Compositor>(
        1920, 1080, bgfx::TextureFormat::BGRA8, bgfx::RendererType::OpenGL, 0x4040u,
        std::make_shared<velmora::effects::NWHWrapper>(), nullptr, std::make_shared<velmora::effects::DeviceWrapper>());
    velmora::effects::compositor_singleton = compositor_;
    compositor_->start(true);
    ASSERT_EQ(compositor_->state(), velmora::effects::Compositor::State::kReady) << compositor_->error();
  }
  static void TearDownTestSuite() {
    compositor_->shutdown();
    velmora::effects::compositor_singleton.reset();
    compositor_.reset();
    velmora::effects::set_resources_dir("");
  }
  static inline std::shared_ptr<velmora::effects::Compositor> compositor_;

  void SetUp() override {
    container_ = std::make_shared<GraphContainer>();
    const auto init = container_->Initialize();
    ASSERT_TRUE(init.ok()) << init.text();
    for (const char* stream :
         {streams::kCompositeImage, streams::kCompositeImageTwo, streams::kBgMask, "cached_config", "throttled_input",
          "flow_trigger", "throttled_inference_input", "inference_flow_trigger", "overload",
          "warm_background_stream_one", "warm_background_stream_two", kClonedBackgroundOne, kClonedBackgroundTwo}) {
      const std::string name = stream;
      const auto observed = container_->ObserveOutputStream(name, [this, name](const Packet& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_[name].push_back({p.Timestamp().Value(), p});
        return absl::OkStatus();
      });
      ASSERT_TRUE(observed.ok()) << name << ": " << observed.text();
    }
  }
  void TearDown() override { container_->Stop(); }

  void start() {
    const auto started = container_->Start();
    ASSERT_TRUE(started.ok()) << started.text();
  }

  std::vector<Output> outputs(const std::string& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_[stream];
  }

  // Sends one camera frame and waits until the render loop has answered it
  // (its flow trigger) or, when it was not admitted, until the graph is idle.
  std::int64_t send(Packet frame) {
    // The render loop admits at most one frame per period of render_fps.
    pacing_clock_.advance_ms(50);
    std::int64_t ts = 0;
    const auto added = container_->AddPacketToInputStream(streams::kInputVideo, std::move(frame), &ts);
    EXPECT_TRUE(added.ok()) << added.text();
    EXPECT_TRUE(testkit::wait_until([&] {
      for (const Output& o : outputs("flow_trigger")) {
        if (o.timestamp == ts) return true;
      }
      return false;
    })) << "the graph did not answer";
    (void)container_->graph()->WaitUntilIdle();
    return ts;
  }

  // Sends one camera frame at once and waits until the graph has done all it
  // does with it.
  std::int64_t send_now(Packet frame) {
    std::int64_t ts = 0;
    const auto added = container_->AddPacketToInputStream(streams::kInputVideo, std::move(frame), &ts);
    EXPECT_TRUE(added.ok()) << added.text();
    (void)container_->graph()->WaitUntilIdle();
    return ts;
  }

  static const Output* at(const std::vector<Output>& list, std::int64_t ts) {
    for (const Output& o : list) {
      if (o.timestamp == ts) return &o;
    }
    return nullptr;
  }

  // The pacing calculators' clock (perf::clock()), moved on by the test;
  // made before the graph and destroyed after it has stopped.
  perf::testing::ScopedFakeClock pacing_clock_;
  std::shared_ptr<GraphContainer> container_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Output>> outputs_;
};

TEST_F(EffectsGraphRunTest, BgraAndI420FramesComeOutAsBgraCompositesOfTheirOwnFrame) {
  start();
  struct Sent {
    std::int64_t ts;
    int width, height;
    std::uint8_t b;  // first byte expected in the composite; -1: not checked
    bool check_colour;
  };
  std::vector<Sent> sent;
  sent.push_back({send(bgra_frame(320, 180, 10, 20, 30)), 320, 180, 10, true});
  sent.push_back({send(bgra_frame(320, 180, 70, 80, 90)), 320, 180, 70, true});
  sent.push_back({send(i420_frame(320, 180, 200)), 320, 180, 0, false});
  sent.push_back({send(bgra_frame(640, 360, 130, 140, 150)), 640, 360, 130, true});

  const auto composites = outputs(streams::kCompositeImage);
  const auto admitted = outputs("throttled_input");
  int checked = 0;
  for (const Sent& s : sent) {
    if (at(admitted, s.ts) == nullptr) continue;
    SCOPED_TRACE(s.ts);
    const Output* c = at(composites, s.ts);
    ASSERT_NE(c, nullptr) << "an admitted frame has no composite";
    const auto& image = c->packet.Get<ImageFrame>();
    EXPECT_EQ(image.Format(), ImageFormat::SBGRA);
    EXPECT_EQ(image.Width(), s.width);
    EXPECT_EQ(image.Height(), s.height);
    if (s.check_colour) {
      EXPECT_EQ(image.PixelData()[0], s.b);
    }
    ++checked;
  }
  EXPECT_GE(checked, 3) << "too few frames were admitted";
  for (const Output& c : composites) EXPECT_NE(at(admitted, c.timestamp), nullptr) << "a composite of no frame";

  const auto masks = outputs(streams::kBgMask);
  ASSERT_FALSE(masks.empty());
  for (const Output& m : masks) {
    const auto& mask = m.packet.Get<ImageFrame>();
    EXPECT_EQ(mask.Format(), ImageFormat::GRAY8);
    const bool large = at(admitted, m.timestamp) != nullptr && m.timestamp == sent.back().ts;
    EXPECT_EQ(mask.Width(), large ? 640 : 320);
    EXPECT_EQ(mask.Height(), large ? 360 : 180);
  }
}

// A client that pauses (the last frames of a call, a camera that stops) gets
// every admitted frame back without sending another one, also those that the
// inference loop did not take: nodes after a flow controller that refused a
// frame must not wait for a later frame to learn that it is settled.
TEST_F(EffectsGraphRunTest, LastFramesBeforeAPauseComeBackWithoutALaterFrame) {
  start();
  ASSERT_FALSE(container_->set_render_fps(1000));
  ASSERT_FALSE(container_->set_inference_fps(1));  // one inference a second
  // Until a frame has carried the rates to the flow controllers.
  const auto rates_applied = [&] {
    const auto cached = outputs("cached_config");
    if (cached.empty()) return false;
    const auto& config = cached.back().packet.Get<velmora::VelmoraConfig>();
    return config.render_fps == 1000.0f && config.inference_fps == 1.0f;
  };
  for (int i = 0; i < 5 && !rates_applied(); ++i) send(bgra_frame(320, 180, 1, 0, 0));
  ASSERT_TRUE(rates_applied());
  std::vector<std::int64_t> burst;
  for (int i = 0; i < 3; ++i) {
    // Past the render period of 0.75 ms, well inside the inference one.
    pacing_clock_.advance_ms(3);
    std::int64_t ts = 0;
    const auto added = container_->AddPacketToInputStream(
        streams::kInputVideo, bgra_frame(320, 180, static_cast<std::uint8_t>(20 + i), 0, 0), &ts);
    ASSERT_TRUE(added.ok()) << added.text();
    burst.push_back(ts);
  }
  // Nothing more is sent. Once the render loop has settled a frame
  // (admitted or refused, it says "overload" at every frame), an admitted one
  // must come back and be acknowledged to the render loop.
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto settled = outputs("overload");
    for (std::int64_t t : burst) {
      if (at(settled, t) == nullptr) return false;
    }
    const auto admitted = outputs("throttled_input");
    const auto composites = outputs(streams::kCompositeImage);
    const auto triggers = outputs("flow_trigger");
    for (std::int64_t t : burst) {
      if (at(admitted, t) != nullptr && (at(composites, t) == nullptr || at(triggers, t) == nullptr)) return false;
    }
    return true;
  })) << "the graph did not answer";
  const auto admitted = outputs("throttled_input");
  const auto inferred = outputs("throttled_inference_input");
  int rendered_only = 0;
  for (std::int64_t t : burst) {
    if (at(admitted, t) != nullptr) rendered_only += at(inferred, t) == nullptr;
  }
  EXPECT_GE(rendered_only, 1) << "no frame went past the render loop without inference";
}

// The render loop is acknowledged once per frame, when both streams have
// answered it: with stream two disabled that is stream one's composite, not
// stream two's immediate answer, so admission sees the compositor's backlog.
TEST_F(EffectsGraphRunTest, RenderLoopWaitsForTheEnabledStreamsComposite) {
  start();
  ASSERT_FALSE(container_->enable_effect_stream(1, false));
  std::vector<std::int64_t> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(send(bgra_frame(320, 180, static_cast<std::uint8_t>(60 + i), 0, 0)));
  // The composite's own observer may run after the acknowledgement's.
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto admitted = outputs("throttled_input");
    const auto composites = outputs(streams::kCompositeImage);
    for (std::int64_t t : ts) {
      if (at(admitted, t) != nullptr && at(composites, t) == nullptr) return false;
    }
    return true;
  })) << "the graph did not answer";
  const auto admitted = outputs("throttled_input");
  const auto triggers = outputs("flow_trigger");
  const auto composites = outputs(streams::kCompositeImage);
  int answered = 0;
  for (std::int64_t t : ts) {
    if (at(admitted, t) == nullptr) continue;
    SCOPED_TRACE(t);
    EXPECT_NE(at(composites, t), nullptr);
    const Output* trigger = at(triggers, t);
    ASSERT_NE(trigger, nullptr) << "an admitted frame was not answered";
    using Answers = std::pair<Packet, Packet>;
    ASSERT_TRUE(trigger->packet.ValidateAsType<Answers>().ok()) << "not the answers of both streams";
    const auto& answers = trigger->packet.Get<Answers>();
    EXPECT_FALSE(answers.first.IsEmpty()) << "stream one had not answered";
    EXPECT_FALSE(answers.second.IsEmpty()) << "stream two had not answered";
    ++answered;
  }
  EXPECT_GE(answered, 3);
  EXPECT_EQ(triggers.size(), admitted.size()) << "one acknowledgement per admitted frame";
}

// A frame that a flow controller refuses still moves the bounds of every
// stream after it, and the presence checks run on bounds too. An answer at a
// refused frame's timestamp would count as one admitted frame done: admission
// would run ahead of the compositor and frames would queue in front of it. The
// counters' clock stands still between a frame and the one sent right after
// it, so that one is always refused as too soon.
TEST_F(EffectsGraphRunTest, OnlyAdmittedFramesAreAnswered) {
  start();
  ASSERT_FALSE(container_->enable_effect_stream(1, false));
  std::vector<std::int64_t> refused;
  for (int i = 0; i < 4; ++i) {
    pacing_clock_.advance_ms(100);  // past any admission period
    const std::int64_t due = send_now(bgra_frame(320, 180, static_cast<std::uint8_t>(40 + i), 0, 0));
    ASSERT_TRUE(testkit::wait_until([&] { return at(outputs("flow_trigger"), due) != nullptr; }))
        << "the graph did not answer";
    refused.push_back(send_now(bgra_frame(320, 180, static_cast<std::uint8_t>(140 + i), 0, 0)));
  }
  const auto admitted = outputs("throttled_input");
  for (std::int64_t t : refused) EXPECT_EQ(at(admitted, t), nullptr) << t << " was admitted";
  struct Loop {
    const char* admissions;
    const char* answers;
  };
  for (const Loop& loop : {Loop{"throttled_input", "flow_trigger"},
                           Loop{"throttled_inference_input", "inference_flow_trigger"}}) {
    SCOPED_TRACE(loop.answers);
    const auto admissions = outputs(loop.admissions);
    const auto answers = outputs(loop.answers);
    EXPECT_EQ(admissions.size(), 4u);
    for (const Output& a : answers) EXPECT_NE(at(admissions, a.timestamp), nullptr) << "an answer at " << a.timestamp;
    for (const Output& a : admissions) EXPECT_NE(at(answers, a.timestamp), nullptr) << "no answer at " << a.timestamp;
  }
}

TEST_F(EffectsGraphRunTest, BothStreamsDisabledStillAdmitsTheNextFrame) {
  start();
  ASSERT_FALSE(container_->enable_effect_stream(0, false));
  ASSERT_FALSE(container_->enable_effect_stream(1, false));
  std::vector<std::int64_t> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(send(bgra_frame(320, 180, static_cast<std::uint8_t>(i), 0, 0)));
  const auto admitted = outputs("throttled_input");
  const auto triggers = outputs("flow_trigger");
  int answered = 0;
  for (std::int64_t t : ts) {
    if (at(admitted, t) == nullptr) continue;
    EXPECT_NE(at(triggers, t), nullptr) << "an admitted frame was not answered";
    ++answered;
  }
  EXPECT_GE(answered, 3);
  // The first frame each enabled test sees passes whatever the settings say.
  EXPECT_LE(outputs(streams::kCompositeImage).size(), 1u);
  EXPECT_LE(outputs(streams::kCompositeImageTwo).size(), 1u);
}

TEST_F(EffectsGraphRunTest, OnlyChannelOneEnabledFeedsStreamTwo) {
  start();
  ASSERT_FALSE(container_->enable_effect_stream(0, false));
  ASSERT_FALSE(container_->enable_effect_stream(1, true));
  std::vector<std::int64_t> ts;
  for (int i = 0; i < 4; ++i) ts.push_back(send(bgra_frame(320, 180, static_cast<std::uint8_t>(40 + i), 0, 0)));
  const auto one = outputs(streams::kCompositeImage);
  const auto two = outputs(streams::kCompositeImageTwo);
  EXPECT_LE(one.size(), 1u) << "stream one went on after its first frame";
  EXPECT_GE(two.size(), 3u);
  for (const Output& c : two) EXPECT_EQ(c.packet.Get<ImageFrame>().Width(), 320);
}

TEST_F(EffectsGraphRunTest, BackgroundSentOnceServesStreamOneOnly) {
  start();
  ASSERT_FALSE(container_->enable_effect_stream(1, true));
  const std::int64_t first = send(bgra_frame(320, 180, 1, 0, 0));
  ASSERT_FALSE(container_->set_background_image(bgra_background(20, 10, 55, 66, 0)));
  std::vector<std::int64_t> later;
  for (int i = 0; i < 3; ++i) later.push_back(send(bgra_frame(320, 180, static_cast<std::uint8_t>(2 + i), 0, 0)));

  // Before any background each streamer gave one 16 x 16 zero BGRA image.
  for (const char* stream : {"warm_background_stream_one", "warm_background_stream_two"}) {
    SCOPED_TRACE(stream);
    const auto warm = outputs(stream);
    ASSERT_FALSE(warm.empty());
    EXPECT_EQ(warm[0].timestamp, first);
    const auto& blank = warm[0].packet.Get<ImageFrame>();
    EXPECT_EQ(blank.Format(), ImageFormat::SBGRA);
    EXPECT_EQ(blank.Width(), 16);
    EXPECT_EQ(blank.Height(), 16);
    for (int i = 0; i < 16 * 4; ++i) ASSERT_EQ(blank.PixelData()[i], 0) << i;
  }
  EXPECT_EQ(outputs("warm_background_stream_two").size(), 1u);
  EXPECT_EQ(outputs("warm_background_stream_one").size(), 2u);

  auto background_of = [](const Output& o) -> const ImageFrame& {
    return o.packet.Get<std::unique_ptr<velmora::FrameTexturePair>>()->frame.Get<ImageFrame>();
  };
  int seen = 0;
  for (const Output& c : outputs(kClonedBackgroundOne)) {
    const ImageFrame& bg = background_of(c);
    if (c.timestamp < later.front()) {
      EXPECT_EQ(bg.Width(), 16);
      continue;
    }
    EXPECT_EQ(bg.Width(), 20);
    EXPECT_EQ(bg.Height(), 10);
    EXPECT_EQ(bg.PixelData()[0], 55);
    EXPECT_EQ(bg.PixelData()[1], 66);
    ++seen;
  }
  EXPECT_GE(seen, 2) << "the background did not serve the later frames";
  EXPECT_GE(outputs(streams::kCompositeImage).size(), 3u);
  ASSERT_FALSE(outputs(kClonedBackgroundTwo).empty());
  for (const Output& c : outputs(kClonedBackgroundTwo)) {
    EXPECT_EQ(background_of(c).Width(), 16) << "stream two has the blank background";
  }
}

TEST_F(EffectsGraphRunTest, ConfigurationSentOnceAppearsOnCachedConfigOnce) {
  start();
  const std::int64_t first = send(bgra_frame(320, 180, 1, 0, 0));
  ASSERT_FALSE(container_->set_blur_strength(4));
  std::vector<std::int64_t> later;
  for (int i = 0; i < 3; ++i) later.push_back(send(bgra_frame(320, 180, 1, 0, 0)));
  const auto cached = outputs("cached_config");
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0].timestamp, first);
  EXPECT_EQ(cached[1].timestamp, later[0]);
  EXPECT_EQ(cached[1].packet.Get<velmora::VelmoraConfig>().active_effects().preprocess.blur_strength, 4);
}

// Strengths the compositor has no kernel for (the client asks for 7 when its
// background file is missing) would keep its view chain from ever being
// built; the graph gets the nearest strength, the record what was asked.
TEST_F(EffectsGraphRunTest, BlurStrengthWithoutAKernelReachesTheGraphAsTheNearestOne) {
  start();
  send(bgra_frame(320, 180, 1, 0, 0));
  ASSERT_FALSE(container_->set_blur_strength(7));
  send(bgra_frame(320, 180, 1, 0, 0));
  ASSERT_FALSE(container_->set_blur_strength(-3));
  send(bgra_frame(320, 180, 1, 0, 0));
  const auto cached = outputs("cached_config");
  ASSERT_EQ(cached.size(), 3u);
  for (const auto& [index, expected] : std::vector<std::pair<int, int>>{{0, 2}, {1, 4}, {2, 0}}) {
    EXPECT_EQ(cached[index].packet.Get<velmora::VelmoraConfig>().active_effects().preprocess.blur_strength, expected)
        << "config " << index;
  }
  EXPECT_EQ(container_->get_effects_config().preprocess.blur_strength, -3);
}

TEST_F(EffectsGraphRunTest, QualitySelectTwoRuns) {
  start();
  ASSERT_FALSE(container_->set_model_quality(2));
  for (int i = 0; i < 3; ++i) send(bgra_frame(320, 180, 1, 0, 0));
  EXPECT_TRUE(container_->GetCombinedErrors("effects graph").ok());
  EXPECT_FALSE(outputs(streams::kBgMask).empty());
}

TEST(EffectsGraphRegistryTest, NamesResolve) {
  using mediapipe::internal::CalculatorRegistry;
  using mediapipe::internal::SubgraphRegistry;
  EXPECT_TRUE(CalculatorRegistry::IsRegistered("SkipDuratonCalc"));
  EXPECT_FALSE(CalculatorRegistry::IsRegistered("SkipDurationCalc"));
  EXPECT_FALSE(SubgraphRegistry::IsRegistered("SkipDurationCalc"));
  for (const char* name : {"EffectsStreamSubgraph", "VelmoraBusinessLogicSubgraph", "VelmoraCompositorSubgraph",
                           "VelmoraInferenceSubgraph", "SwitchContainer"}) {
    EXPECT_TRUE(SubgraphRegistry::IsRegistered(name)) << name;
  }
  for (const char* name : {"BgfxTextureUploadCalculator",
                           "BRBCalculator",
                           "EffectsEnabledCalculator",
                           "GestureToRenderDataCalculator",
                           "GesturesCalculator",
                           "SkipDuratonCalc",
                           "KeypointsCalculator",
                           "KeypointsRenderCalculator",
                           "VelmoraConfigStreamingCalculator",
                           "VelmoraFlowControlCalculator",
                           "VelmoraImageStreamingCalculator",
                           "VelmoraImageVideoSelectCalculator",
                           "VelmoraResolutionThrottleCalculator",
                           "VelmoraPathExtractCalculator",
                           "TimingCalculator",
                           "OverlayEventTriggerCalculator",
                           "WeatherConfigSwitchCalculator",
                           "SettingsChannelSwitchCalculator",
                           "VpUpsampleCalculator",
                           "VpColorspaceConvertCalculator",
                           "StreamBufferCalculator",
                           "VpMotionDetectCalculator",
                           "VpCompositorCalculator",
                           "CompositorSelectCalculator",
                           "ZRKInference",
                           "VpDownsampleCalculator",
                           "VpFileToImageFrameCalculator",
                           "VpVideoToImageFrameCalculator",
                           "GateCalculator",
                           "ImmediateMuxCalculator",
                           "MakePairCalculator",
                           "MergeCalculator",
                           "PacketClonerCalculator",
                           "PacketPresenceCalculator",
                           "PassThroughCalculator",
                           "PreviousLoopbackCalculator",
                           "ImagePropertiesCalculator",
                           "FaceGeometryEnvGeneratorCalculator",
                           "FaceGeometryPipelineCalculator",
                           "SwitchDemuxCalculator",
                           "SwitchMuxCalculator"}) {
    EXPECT_TRUE(CalculatorRegistry::IsRegistered(name)) << name;
  }
}

TEST_F(EffectsGraphRunTest, ExpandedGraphUsesOnlyTheListedCalculators) {
  const std::set<std::string> allowed = {
      "BgfxTextureUploadCalculator", "BRBCalculator", "EffectsEnabledCalculator", "GesturesCalculator",
      "SkipDuratonCalc", "KeypointsCalculator", "VelmoraConfigStreamingCalculator", "VelmoraFlowControlCalculator",
      "VelmoraImageStreamingCalculator", "VelmoraImageVideoSelectCalculator", "VelmoraResolutionThrottleCalculator",
      "VelmoraPathExtractCalculator", "TimingCalculator", "OverlayEventTriggerCalculator",
      "WeatherConfigSwitchCalculator", "SettingsChannelSwitchCalculator", "VpUpsampleCalculator",
      "VpColorspaceConvertCalculator", "VpCompositorCalculator", "CompositorSelectCalculator", "ZRKInference",
      "VpDownsampleCalculator", "VpFileToImageFrameCalculator", "VpVideoToImageFrameCalculator",
      "VelmoraEffectsCompositorCalculator", "GateCalculator", "ImmediateMuxCalculator", "MakePairCalculator",
      "MergeCalculator", "PacketClonerCalculator", "PacketPresenceCalculator", "PassThroughCalculator",
      "PreviousLoopbackCalculator", "ImagePropertiesCalculator", "FaceGeometryEnvGeneratorCalculator",
      "FaceGeometryPipelineCalculator", "SwitchDemuxCalculator", "SwitchMuxCalculator",
      // inserted by the framework for the observers of this fixture
      "CallbackCalculator", "ObserverCalculator", "CallbackPacketCalculator", "CallbackWithHeaderCalculator"};
  std::set<std::string> used;
  for (const auto& node : container_->graph()->Config().node()) used.insert(node.calculator());
  for (const std::string& name : used) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_TRUE(used.count("SwitchDemuxCalculator"));
  EXPECT_TRUE(used.count("ZRKInference"));
}

}  // namespace
