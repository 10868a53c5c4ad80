/*
 * Tests a node that blends a camera image with a background or a blurred copy of itself, guided by
 * a mask and the current settings. One fixture runs a whole graph, with upload nodes in front, and
 * can inspect the calls made to the video library. The other feeds the compositor directly with
 * hand-made pairs, which allows frames the upload node would refuse. Most checks compare packed
 * bytes, using masks of 0 or 255 so that the expected pixels are known exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calculators/trv_vp/tests/test_frames.h"
#include "calculators/velmora/frame_texture.h"
#include "deps/bgfx/bgfx.h"
#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "hostlibs/vidmill/testing/recorder.h"
#include "hostlibs/vidmill/vidmill.h"
#include "velmora/settings/settings.h"

namespace trv::vp {
namespace {

using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Timestamp;
using vidmill::testing::Call;
using vidmill::testing::PictureShape;
using ::testing::HasSubstr;

// At 64 pixels wide, both the mask rows (64 bytes) and the BGRA rows (256 bytes) fit the 16-byte
// alignment without padding. Half size is 32 x 18, still even in both directions, as I420 needs.
constexpr int kW = 64, kH = 36;

Packet config_packet(int material, float brightness, int64_t ts) {
  velmora::VelmoraConfig config;
  // The cast lets tests pass numbers that may lie outside the named materials, such as -1. Only
  // channel 0 is filled in, so the tests depend on it being the active one.
  config.effects_config_channels.at(0).preprocess.material = static_cast<velmora::CompositeMaterial>(material);
  config.effects_config_channels.at(0).preprocess.blur_brightness = brightness;
  return mediapipe::MakePacket<velmora::VelmoraConfig>(config).At(Timestamp(ts));
}

Packet filled(ImageFormat::Format format, int w, int h, uint8_t value, int64_t ts) {
  auto frame = std::make_unique<ImageFrame>(format, w, h, ImageFrame::kDefaultAlignmentBoundary);
  // The memset covers only the pixels of each row, so padding keeps the zero written here. With a
  // nonzero value, padding read as picture would then stand out. Alpha gets the same value as the
  // colours.
  frame->SetToZero();
  for (int y = 0; y < h; ++y) {
    std::memset(frame->MutablePixelData() + y * frame->WidthStep(), value, w * frame->NumberOfChannels());
  }
  return mediapipe::Adopt(frame.release()).At(Timestamp(ts));
}

// One timestamp's inputs: image frames (empty packets stay away).
struct Step {
  // A packet left empty is not sent at all, so a step may omit its settings and rely on those of
  // an earlier step. Packets that are present should share the step's timestamp, since the node
  // matches its inputs by time.
  Packet image, mask, background, config;
};

// The compositor behind three real upload nodes, on the recording renderer.
class CompositorGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calling renderFrame before init, on the same thread, tells bgfx to run single-threaded
    // instead of starting its own render thread. After init it would be too late to choose.
    bgfx::renderFrame();
    bgfx::Init in;
    in.type = bgfx::RendererType::Noop;
    ASSERT_TRUE(bgfx::init(in));
  }
  void TearDown() override {
    bgfx::frame();
    bgfx::shutdown();
  }

  // Runs one complete graph over the steps and returns its first error. Outputs are appended to
  // out_, which is not cleared here, so a test that runs more than once and reads them must clear
  // it between runs. The streams for overlay, brb, faces and rebuild are connected but never fed;
  // overlay serves both overlay inputs.
  absl::Status run(const std::vector<Step>& steps) {
    auto config = mediapipe::ParseTextProtoOrDie<mediapipe::CalculatorGraphConfig>(R"pb(
      input_stream: "image" input_stream: "mask" input_stream: "background" input_stream: "config"
      input_stream: "overlay" input_stream: "brb" input_stream: "faces" input_stream: "rebuild"
      node { calculator: "BgfxTextureUploadCalculator" input_stream: "INPUT_IMAGE:image"
             output_stream: "OUTPUT_TEXTURE:image_tex" }
      node { calculator: "BgfxTextureUploadCalculator" input_stream: "INPUT_IMAGE:mask"
             output_stream: "OUTPUT_TEXTURE:mask_tex" }
      node { calculator: "BgfxTextureUploadCalculator" input_stream: "INPUT_IMAGE:background"
             output_stream: "OUTPUT_TEXTURE:background_tex" }
      node {
        calculator: "VpCompositorCalculator"
        input_stream: "IMAGE_TEXTURE:image_tex" input_stream: "MASK_TEXTURE:mask_tex"
        input_stream: "BACKGROUND_TEXTURE:background_tex" input_stream: "OVERLAY_COLOR_TEXTURE:overlay"
        input_stream: "OVERLAY_ALPHA_TEXTURE:overlay" input_stream: "BRB_TOGGLE:brb"
        input_stream: "MULTI_FACE_GEOMETRY:faces" input_stream: "VELMORA_CONFIG:config"
        input_stream: "REBUILD:rebuild" output_stream: "OUTPUT_IMAGE:out"
      }
    )pb");
    mediapipe::CalculatorGraph graph;
    MP_RETURN_IF_ERROR(graph.Initialize(config));
    // The observer has to be attached before StartRun. It fills out_ while the graph works, so
    // tests read out_ only after WaitUntilDone has returned.
    MP_RETURN_IF_ERROR(graph.ObserveOutputStream("out", [this](const Packet& p) {
      out_.push_back(p);
      return absl::OkStatus();
    }));
    MP_RETURN_IF_ERROR(graph.StartRun({}));
    for (const Step& s : steps) {
      const std::pair<const char*, const Packet*> inputs[] = {
          {"image", &s.image}, {"mask", &s.mask}, {"background", &s.background}, {"config", &s.config}};
      for (const auto& [name, packet] : inputs) {
        if (!packet->IsEmpty()) {
          MP_RETURN_IF_ERROR(graph.AddPacketToInputStream(name, *packet));
        }
      }
    }
    // The graph can finish only when its inputs are closed; without this, WaitUntilDone would keep
    // waiting for more packets.
    MP_RETURN_IF_ERROR(graph.CloseAllInputStreams());
    return graph.WaitUntilDone();
  }

  // Keeps just the processing calls, in recorded order. The recorder also notes other operations,
  // such as handle creation, which would upset the step counts.
  std::vector<Call> processes() {
    std::vector<Call> out;
    for (const Call& c : vidmill::testing::take_calls()) {
      if (c.op == Call::Op::kProcess) out.push_back(c);
    }
    return out;
  }

  std::vector<Packet> out_;
};

TEST_F(CompositorGraphTest, BeforeAnySettingsTheCameraImagePassesAsAnExactCopy) {
  Packet image = test::frame_packet(ImageFormat::SBGRA, kW, kH, 1, 3);
  // The mask of 0 would select the background of 9s if any blending took place, so equal camera
  // bytes show that none did. The payload must still be a new one, not the input packet forwarded.
  ASSERT_TRUE(run({{image, filled(ImageFormat::GRAY8, kW, kH, 0, 1), filled(ImageFormat::SBGRA, kW, kH, 9, 1), {}}})
                  .ok());
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].Timestamp(), Timestamp(1));
  EXPECT_FALSE(out_[0].SharesPayloadWith(image));
  EXPECT_EQ(out_[0].Get<ImageFrame>().Format(), ImageFormat::SBGRA);
  EXPECT_EQ(test::packed_bytes(out_[0].Get<ImageFrame>()), test::packed_bytes(image.Get<ImageFrame>()));
}

TEST_F(CompositorGraphTest, VbrTakesTheCameraUnderMask255AndTheBackgroundUnder0) {
  Packet image = test::frame_packet(ImageFormat::SBGRA, kW, kH, 1, 3);
  Packet image2 = test::frame_packet(ImageFormat::SBGRA, kW, kH, 2, 5);
  Packet background = filled(ImageFormat::SBGRA, kW, kH, 77, 2);
  // The second step carries no settings, so it also shows that the material from t = 1 stays in
  // force. Because the mask is uniform, each output must equal one source in every byte, alpha
  // included.
  ASSERT_TRUE(run({{image, filled(ImageFormat::GRAY8, kW, kH, 255, 1), filled(ImageFormat::SBGRA, kW, kH, 77, 1),
                    config_packet(0, 1.0f, 1)},
                   {image2, filled(ImageFormat::GRAY8, kW, kH, 0, 2), background, {}}})
                  .ok());
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(test::packed_bytes(out_[0].Get<ImageFrame>()), test::packed_bytes(image.Get<ImageFrame>()));
  EXPECT_EQ(test::packed_bytes(out_[1].Get<ImageFrame>()), test::packed_bytes(background.Get<ImageFrame>()));
}

TEST_F(CompositorGraphTest, BackgroundsOfOtherSizesTakeTheResizeSteps) {
  const PictureShape camera{VP_FMT_BGRA, kW, kH};
  const PictureShape camera_i420{VP_FMT_I420, kW, kH};
  struct Case {
    const char* what;
    int w, h;
    std::vector<std::pair<int, std::pair<PictureShape, PictureShape>>> steps;
  };
  // Only a background larger in both directions is resized directly in BGRA. The others go through
  // I420, one direction per call and height first: 32 x 18 becomes 32 x 36, then 64 x 36. In the
  // last row, height shrinks from 72 to 36 before width grows from 32 to 64. The heights given are
  // picture heights, not the 1.5 h of an I420 ImageFrame.
  const Case cases[] = {
      {"larger", 2 * kW, 2 * kH, {{VP_METHOD_DOWNSAMPLE, {{VP_FMT_BGRA, 2 * kW, 2 * kH}, camera}}}},
      {"smaller",
       kW / 2,
       kH / 2,
       {{VP_METHOD_COLORSPACE_CONVERT, {{VP_FMT_BGRA, kW / 2, kH / 2}, {VP_FMT_I420, kW / 2, kH / 2}}},
        {VP_METHOD_UPSAMPLE, {{VP_FMT_I420, kW / 2, kH / 2}, {VP_FMT_I420, kW / 2, kH}}},
        {VP_METHOD_UPSAMPLE, {{VP_FMT_I420, kW / 2, kH}, camera_i420}},
        {VP_METHOD_COLORSPACE_CONVERT, {camera_i420, camera}}}},
      {"wider, as high",
       2 * kW,
       kH,
       {{VP_METHOD_COLORSPACE_CONVERT, {{VP_FMT_BGRA, 2 * kW, kH}, {VP_FMT_I420, 2 * kW, kH}}},
        {VP_METHOD_DOWNSAMPLE, {{VP_FMT_I420, 2 * kW, kH}, camera_i420}},
        {VP_METHOD_COLORSPACE_CONVERT, {camera_i420, camera}}}},
      {"higher, narrower",
       kW / 2,
       2 * kH,
       {{VP_METHOD_COLORSPACE_CONVERT, {{VP_FMT_BGRA, kW / 2, 2 * kH}, {VP_FMT_I420, kW / 2, 2 * kH}}},
        {VP_METHOD_DOWNSAMPLE, {{VP_FMT_I420, kW / 2, 2 * kH}, {VP_FMT_I420, kW / 2, kH}}},
        {VP_METHOD_UPSAMPLE, {{VP_FMT_I420, kW / 2, kH}, camera_i420}},
        {VP_METHOD_COLORSPACE_CONVERT, {camera_i420, camera}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture object, so outputs of the previous case would otherwise spoil
    // the size check below.
    out_.clear();
    vidmill::testing::ScopedVidmillTesting recording;
    ASSERT_TRUE(run({{test::frame_packet(ImageFormat::SBGRA, kW, kH, 1), filled(ImageFormat::GRAY8, kW, kH, 0, 1),
                      test::frame_packet(ImageFormat::SBGRA, c.w, c.h, 1, 5), config_packet(0, 1.0f, 1)}})
                    .ok());
    ASSERT_EQ(out_.size(), 1u);
    std::vector<Call> calls = processes();
    // One call more than the listed steps is expected, the final blend. Stopping here on a
    // mismatch also keeps the indexing below within range.
    ASSERT_EQ(calls.size(), c.steps.size() + 1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(calls[i].method, c.steps[i].first) << i;
      EXPECT_EQ(calls[i].source, c.steps[i].second.first) << i;
      EXPECT_EQ(calls[i].destination, c.steps[i].second.second) << i;
    }
    EXPECT_EQ(calls.back().method, VP_METHOD_ALPHABLEND);
  }
}

TEST_F(CompositorGraphTest, BlurAlphaIsTenTimesTheBrightness) {
  for (float brightness : {0.5f, 1.0f}) {
    vidmill::testing::ScopedVidmillTesting recording;
    ASSERT_TRUE(run({{test::frame_packet(ImageFormat::SBGRA, kW, kH, 1), filled(ImageFormat::GRAY8, kW, kH, 0, 1),
                      filled(ImageFormat::SBGRA, kW, kH, 1, 1), config_packet(1, brightness, 1)}})
                    .ok());
    std::optional<float> alpha;
    for (const Call& c : vidmill::testing::take_calls()) {
      // The blur strength is given when the handle is created, so it is read from the init call
      // rather than from processing. If there are several, the last one counts; for brightness 0.5
      // it must be 5.
      if (c.op == Call::Op::kInit && c.method == VP_METHOD_GAUSSBLUR) alpha = c.float_param;
    }
    ASSERT_TRUE(alpha.has_value());
    EXPECT_EQ(*alpha, brightness * 10.0f);
  }
}

TEST_F(CompositorGraphTest, FailedInitInOpenIsLoggedWithItsCodeAndCancels) {
  for (const auto& [method, name] : std::vector<std::pair<int, std::string>>{
           {VP_METHOD_UPSAMPLE, "UPSAMPLE"}, {VP_METHOD_DOWNSAMPLE, "DOWNSAMPLE"},
           {VP_METHOD_COLORSPACE_CONVERT, "COLORSPACE_CONVERT"}}) {
    SCOPED_TRACE(name);
    test::LogCapture logs;
    vidmill::testing::ScopedVidmillTesting recording;
    // The recorder is told to make this method fail with code 7, the number the log line has to
    // repeat.
    vidmill::testing::fail_method(method, 7);
    // No step is sent, so the failure must come from start-up and not from handling a frame.
    absl::Status status = run({});
    EXPECT_EQ(status.code(), absl::StatusCode::kCancelled) << status;
    bool found = false;
    for (const auto& r : logs.records()) {
      found |= r.severity == mediapipe::ERROR && r.function == "VpCompositorCalculator::init_vphandle" &&
               r.message == "Can not create Video Process " + name + " Handle. Error code: 7";
    }
    EXPECT_TRUE(found);
  }
}

// The compositor alone, fed pairs made here (frames the upload node refuses).
class CompositorNodeTest : public ::testing::Test {
 protected:
  // Wraps a frame as an upload result whose texture is null, so these tests need no renderer. The
  // timestamp is read first because the frame is moved into the pair, and the new packet has to
  // carry the same time.
  static Packet pair(Packet frame) {
    const Timestamp ts = frame.Timestamp();
    return mediapipe::MakePacket<std::unique_ptr<velmora::FrameTexturePair>>(
               std::make_unique<velmora::FrameTexturePair>(std::move(frame), nullptr))
        .At(ts);
  }
  // Unlike the graph above, the two overlay inputs get separate streams here. All ports are
  // connected although most tests feed only a few, because the contract requires them.
  static std::string node() {
    return "calculator: \"VpCompositorCalculator\" input_stream: \"IMAGE_TEXTURE:i\" input_stream: "
           "\"MASK_TEXTURE:m\" input_stream: \"BACKGROUND_TEXTURE:b\" input_stream: \"OVERLAY_COLOR_TEXTURE:oc\" "
           "input_stream: \"OVERLAY_ALPHA_TEXTURE:oa\" input_stream: \"BRB_TOGGLE:brb\" input_stream: "
           "\"MULTI_FACE_GEOMETRY:f\" input_stream: \"VELMORA_CONFIG:c\" input_stream: \"REBUILD:r\" "
           "output_stream: \"OUTPUT_IMAGE:o\"";
  }
  absl::Status run(mediapipe::CalculatorRunner& runner, const std::vector<std::pair<std::string, Packet>>& inputs) {
    return test::run_node(runner, inputs);
  }
};

TEST_F(CompositorNodeTest, MaskOfAnotherSizeLeavesTheCameraImageUnchanged) {
  // The mask is two pixels short in one direction at a time: 62 x 36, then 64 x 34. The expected
  // lines are compared word for word, including the one that speaks of width and height together.
  for (const auto& [mw, mh, line] : std::vector<std::tuple<int, int, std::string>>{
           {kW - 2, kH, "input_image_frame width is not same width mask_image_frame."},
           {kW, kH - 2, "input_image_frame width is not same height mask_image_frame."}}) {
    SCOPED_TRACE(line);
    test::LogCapture logs;
    mediapipe::CalculatorRunner runner(node());
    Packet image = test::frame_packet(ImageFormat::SBGRA, kW, kH, 1);
    // The run itself must succeed: a mismatch is logged and the camera image goes out. With mask 0
    // and a background of 3s, any blending would change the bytes.
    ASSERT_TRUE(run(runner, {{"IMAGE_TEXTURE", pair(image)},
                             {"MASK_TEXTURE", pair(filled(ImageFormat::GRAY8, mw, mh, 0, 1))},
                             {"BACKGROUND_TEXTURE", pair(filled(ImageFormat::SBGRA, kW, kH, 3, 1))},
                             {"VELMORA_CONFIG", config_packet(0, 1.0f, 1)}})
                    .ok());
    const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(test::packed_bytes(out[0].Get<ImageFrame>()), test::packed_bytes(image.Get<ImageFrame>()));
    bool found = false;
    for (const auto& r : logs.records()) {
      found |= r.severity == mediapipe::ERROR && r.function == "VpCompositorCalculator::process_mask" && r.message == line;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(CompositorNodeTest, ModesOnPaddedFramesAndOtherFormats) {
  // 50 pixels: the mask's rows are padded to 64 bytes, the camera's to 208.
  constexpr int w = 50, h = 20;
  auto mask = std::make_unique<ImageFrame>(ImageFormat::GRAY8, w, h, ImageFrame::kDefaultAlignmentBoundary);
  // The test is about padded rows, so it stops if the frame turns out to have none.
  ASSERT_FALSE(mask->IsContiguous());
  for (int y = 0; y < h; ++y) {
    // Columns 0 to 24 select the camera and 25 to 49 the background; the padding bytes are written
    // as 0 too.
    for (int x = 0; x < mask->WidthStep(); ++x) mask->MutablePixelData()[y * mask->WidthStep() + x] = x < w / 2 ? 255 : 0;
  }
  Packet mask_packet = mediapipe::Adopt(mask.release()).At(Timestamp(1));
  Packet image = test::frame_packet(ImageFormat::SBGRA, w, h, 1, 4);
  struct Case {
    const char* what;
    int material;
    Packet background;
    int right;  // expected byte value right of the person, -1: not checked
  };
  // The value -2 in the last column means that the whole output must equal the camera image. The
  // rgb background is also 52 pixels wide, so it needs both conversion and resizing; its right
  // half is left unchecked, but the person's half must still match exactly.
  const Case cases[] = {
      {"VBR", 0, filled(ImageFormat::SBGRA, w, h, 90, 1), 90},
      {"FOREGROUND is black around the person", 2, filled(ImageFormat::SBGRA, w, h, 90, 1), 0},
      {"VBR with an rgb background", 0, filled(ImageFormat::SRGB, w + 2, h, 120, 1), -1},
      {"material 4 passes through", 4, filled(ImageFormat::SBGRA, w, h, 90, 1), -2},
      {"material -1 passes through", -1, filled(ImageFormat::SBGRA, w, h, 90, 1), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mediapipe::CalculatorRunner runner(node());
    ASSERT_TRUE(run(runner, {{"IMAGE_TEXTURE", pair(image)},
                             {"MASK_TEXTURE", pair(mask_packet)},
                             {"BACKGROUND_TEXTURE", pair(c.background)},
                             {"VELMORA_CONFIG", config_packet(c.material, 1.0f, 1)}})
                    .ok());
    const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
    ASSERT_EQ(out.size(), 1u);
    std::vector<uint8_t> got = test::packed_bytes(out[0].Get<ImageFrame>());
    std::vector<uint8_t> camera = test::packed_bytes(image.Get<ImageFrame>());
    if (c.right == -2) {
      EXPECT_EQ(got, camera);
      continue;
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w * 4; ++x) {
        // Offset in the packed copy, where a row is 50 * 4 = 200 bytes. All four channels are
        // compared, so black around the person includes alpha 0.
        const size_t i = y * w * 4 + x;
        if (x / 4 < w / 2) {
          ASSERT_EQ(got[i], camera[i]) << x << "," << y;
        } else if (c.right >= 0) {
          ASSERT_EQ(got[i], c.right) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(CompositorNodeTest, BlurOfEachFrameIsItsOwnWhenTheSizeChanges) {
  // The node keeps its blur working frame between frames: every composite
  // must still be the one a fresh node makes of that frame alone.
  struct Frame {
    int w, h, seed;
  };
  // The order makes the size shrink, grow back and then stay the same, and every frame has its own
  // seed. Content left over from an earlier frame would therefore change the result.
  const Frame frames[] = {{kW, kH, 1}, {kW / 2, kH / 2, 2}, {kW, kH, 3}, {kW, kH, 4}};
  auto inputs = [&](const Frame& f, int64_t ts) {
    auto mask = std::make_unique<ImageFrame>(ImageFormat::GRAY8, f.w, f.h, 1);
    for (int y = 0; y < f.h; ++y) {
      // The mask rises from 0 at the left to 63 * 255 / 64 = 251 at the right of a 64-pixel row.
      // Partial values make both the blurred and the sharp picture count in the blend. Alignment 1
      // keeps the rows unpadded.
      for (int x = 0; x < f.w; ++x) mask->MutablePixelData()[y * mask->WidthStep() + x] = uint8_t((x * 255) / f.w);
    }
    return std::vector<std::pair<std::string, Packet>>{
        {"IMAGE_TEXTURE", pair(test::frame_packet(ImageFormat::SBGRA, f.w, f.h, ts, f.seed))},
        {"MASK_TEXTURE", pair(mediapipe::Adopt(mask.release()).At(Timestamp(ts)))},
        {"BACKGROUND_TEXTURE", pair(filled(ImageFormat::SBGRA, f.w, f.h, 3, ts))}};
  };
  mediapipe::CalculatorRunner runner(node());
  // Settings are sent once, at t = 1, and must hold for all four frames.
  std::vector<std::pair<std::string, Packet>> all = {{"VELMORA_CONFIG", config_packet(1, 0.3f, 1)}};
  for (int64_t i = 0; i < 4; ++i) {
    for (auto& input : inputs(frames[i], i + 1)) all.push_back(input);
  }
  ASSERT_TRUE(run(runner, all).ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 4u);
  for (int64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    mediapipe::CalculatorRunner alone(node());
    // Each lone runner starts without settings, so they are sent again at the frame's own
    // timestamp. Keeping the time i + 1 makes the inputs identical to those of the long run.
    std::vector<std::pair<std::string, Packet>> one = {{"VELMORA_CONFIG", config_packet(1, 0.3f, i + 1)}};
    for (auto& input : inputs(frames[i], i + 1)) one.push_back(input);
    ASSERT_TRUE(run(alone, one).ok());
    ASSERT_EQ(alone.Outputs().Tag("OUTPUT_IMAGE").packets.size(), 1u);
    const ImageFrame& expected = alone.Outputs().Tag("OUTPUT_IMAGE").packets[0].Get<ImageFrame>();
    const ImageFrame& got = out[i].Get<ImageFrame>();
    ASSERT_EQ(got.Width(), frames[i].w);
    EXPECT_EQ(test::packed_bytes(got), test::packed_bytes(expected));
  }
}

TEST_F(CompositorNodeTest, NothingIsSentWithoutABackgroundAndSettingsAloneChangeTheMode) {
  mediapipe::CalculatorRunner runner(node());
  Packet image = test::frame_packet(ImageFormat::SBGRA, kW, kH, 1);
  // At t = 1 the background is absent and at t = 2 only settings arrive; neither may produce an
  // output. At t = 3 the set is complete and mask 0 selects the background. Had the settings been
  // lost, the camera image would have passed through instead of the 50s.
  ASSERT_TRUE(run(runner, {{"IMAGE_TEXTURE", pair(image)},
                           {"MASK_TEXTURE", pair(filled(ImageFormat::GRAY8, kW, kH, 0, 1))},
                           {"VELMORA_CONFIG", config_packet(0, 1.0f, 2)},
                           {"IMAGE_TEXTURE", pair(test::frame_packet(ImageFormat::SBGRA, kW, kH, 3))},
                           {"MASK_TEXTURE", pair(filled(ImageFormat::GRAY8, kW, kH, 0, 3))},
                           {"BACKGROUND_TEXTURE", pair(filled(ImageFormat::SBGRA, kW, kH, 50, 3))}})
                  .ok());
  const auto& out = runner.Outputs().Tag("OUTPUT_IMAGE").packets;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Timestamp(), Timestamp(3));
  EXPECT_EQ(test::packed_bytes(out[0].Get<ImageFrame>()), test::packed_bytes(filled(ImageFormat::SBGRA, kW, kH, 50, 3).Get<ImageFrame>()));
}

TEST_F(CompositorNodeTest, BadFramesAndSettingsAreRefusedCleanly) {
  {
    // An active index beyond the list keeps the previous mode instead of throwing.
    velmora::VelmoraConfig config;
    // The settings list has no entry 9, and the run must still succeed with one output.
    config.active_effects_config = 9;
    mediapipe::CalculatorRunner runner(node());
    Packet image = test::frame_packet(ImageFormat::SBGRA, kW, kH, 1);
    ASSERT_TRUE(run(runner, {{"IMAGE_TEXTURE", pair(image)},
                             {"MASK_TEXTURE", pair(filled(ImageFormat::GRAY8, kW, kH, 0, 1))},
                             {"BACKGROUND_TEXTURE", pair(filled(ImageFormat::SBGRA, kW, kH, 50, 1))},
                             {"VELMORA_CONFIG", mediapipe::MakePacket<velmora::VelmoraConfig>(config).At(Timestamp(1))}})
                    .ok());
    ASSERT_EQ(runner.Outputs().Tag("OUTPUT_IMAGE").packets.size(), 1u);
  }
  // A 64-pixel BGRA row needs 256 bytes, but this frame declares 16 per row, so its pixels cannot
  // fit. The array is static, hence the deleter that does nothing.
  static uint8_t bytes[64] = {};
  Packet short_rows = mediapipe::Adopt(new ImageFrame(ImageFormat::SBGRA, kW, 2, 16, bytes, [](uint8_t*) {}))
                          .At(Timestamp(1));
  mediapipe::CalculatorRunner runner(node());
  // Mask and background have the right 64 x 2 size, so the camera frame's row length is the only
  // thing left to refuse.
  absl::Status status = run(runner, {{"IMAGE_TEXTURE", pair(short_rows)},
                                     {"MASK_TEXTURE", pair(filled(ImageFormat::GRAY8, kW, 2, 0, 1))},
                                     {"BACKGROUND_TEXTURE", pair(filled(ImageFormat::SBGRA, kW, 2, 50, 1))}});
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
  // The message must name both the step that failed and the reason, so the inner error has to
  // survive on its way out of the node.
  EXPECT_THAT(std::string(status.message()), HasSubstr("this->process_mask(cc) == absl::OkStatus()"));
  EXPECT_THAT(std::string(status.message()), HasSubstr("does not hold its picture"));
  EXPECT_TRUE(runner.Outputs().Tag("OUTPUT_IMAGE").packets.empty());
}

TEST_F(CompositorNodeTest, ContractChecksEveryPortButSkipInference) {
  // Several inputs are left unconnected, and the error must name the background port. No packets
  // are needed, as the contract is checked before any frame is processed.
  mediapipe::CalculatorRunner runner(
      "calculator: \"VpCompositorCalculator\" input_stream: \"IMAGE_TEXTURE:i\" input_stream: \"MASK_TEXTURE:m\" "
      "output_stream: \"OUTPUT_IMAGE:o\"");
  EXPECT_THAT(std::string(runner.Run().message()), HasSubstr("background_in(cc).IsConnected()"));
}

}  // namespace
}  // namespace trv::vp
