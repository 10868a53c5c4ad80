// ZRKInference driven through the runner on the engine's reference network
// (mask = mean of the four input planes), with the engine's call record and
// device list from zrk_testing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator_runner.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/formats/tensor.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/testing/log_capture.h"
#include "hostlibs/zrk/testing/engine_testing.h"
#include "velmora/settings/settings.h"

namespace {

using mediapipe::CalculatorRunner;
using mediapipe::Image;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Packet;
using mediapipe::Tensor;
using mediapipe::Timestamp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using LogCapture = mediapipe::testing::LogCapture;

// The node with IN_IMAGE and the optional inputs named in `inputs` ("C"
// settings, "N" need-inference, "P" previous mask). The default input
// handler waits for every connected input, so each test connects only what
// it feeds.
std::string node(const std::string& options = "", const std::string& model = "reference",
                 const std::string& inputs = "P") {
  // A letter in inputs connects its stream and order does not matter: "NC" connects the need flag
  // and the settings, "" leaves IN_IMAGE as the sole input. An unconnected stream counts as absent
  // in Process, which then keeps its defaults.
  const auto has = [&](char c) { return inputs.find(c) != std::string::npos; };
  return std::string("calculator: \"ZRKInference\" name: \"infer\" ") +
         (has('C') ? "input_stream: \"VELMORA_CONFIG:config\" " : "") +
         (has('N') ? "input_stream: \"IN_NEED_INFERENCE:need\" " : "") +
         (has('P') ? "input_stream: \"IN_PREVIOUS_MASK_IMAGE:prev\" " : "") +
         "input_stream: \"IN_IMAGE:image\" "
         "output_stream: \"OUT_MASK_IMAGE:mask\" output_stream: \"OUT_PREV_MASK_IMAGE:small\" "
         "output_stream: \"OUT_KEYPOINTS_TENSOR:keypoints\" output_stream: \"OUT_GESTURE_TENSOR:gesture\" "
         "output_stream: \"OUT_MOTION_TENSOR:motion\" "
         "options { [mediapipe.ZRKInferenceSetting.ext] { model_path: \"models/velmora/" +
         model + "/model.sentinel\" " + options + " } }";
}

// A BGRA frame of constant channels, rows padded by the default alignment.
Packet image(int w, int h, uint8_t b, uint8_t g, uint8_t r, int64_t t, ImageFormat::Format f = ImageFormat::SBGRA) {
  auto frame = std::make_shared<ImageFrame>(f, w, h, 16);
  // The format decides how many of the four values are used: SBGRA takes all of them, while GRAY8
  // has one channel and stores b alone.
  const int k = frame->NumberOfChannels();
  const uint8_t values[4] = {b, g, r, 7};
  for (int y = 0; y < h; ++y) {
    // Rows are reached through WidthStep and not w * k, because alignment to 16 bytes may leave
    // padding at the end of a row.
    uint8_t* row = frame->MutablePixelData() + y * frame->WidthStep();
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < k; ++c) row[x * k + c] = values[c];
    }
  }
  return mediapipe::MakePacket<Image>(Image(frame)).At(Timestamp(t));
}

// A constant previous mask. It is packed as an ImageFrame, not an Image, since that is the type
// the IN_PREVIOUS_MASK_IMAGE port declares.
Packet mask(int w, int h, uint8_t v, int64_t t, ImageFormat::Format f = ImageFormat::GRAY8) {
  auto frame = std::make_unique<ImageFrame>(f, w, h, 16);
  for (int y = 0; y < h; ++y) {
    std::fill_n(frame->MutablePixelData() + y * frame->WidthStep(), w * frame->NumberOfChannels(), v);
  }
  // Adopt makes the packet the owner of the raw pointer, so the unique_ptr has to release it first
  // or the frame would be freed twice.
  return mediapipe::Adopt(frame.release()).At(Timestamp(t));
}

// Settings that choose a device and leave the rest at defaults. The node reads 1 as CPU, 2 as GPU
// and 3 as NPU; other values, such as 0, mean the automatic choice.
Packet config(int32_t zrk_device, int64_t t) {
  velmora::VelmoraConfig c;
  c.zrk_device = zrk_device;
  return mediapipe::MakePacket<velmora::VelmoraConfig>(c).At(Timestamp(t));
}

// The reference points into the runner, so it must not outlive it. The tests read it after Finish
// or Run, when no more packets can be added to the list.
const std::vector<Packet>& out(CalculatorRunner& runner, const std::string& tag) {
  return runner.Outputs().Tag(tag).packets;
}

// One pixel is enough here: the inputs are constant over the frame, so their per-pixel mean is
// constant too.
uint8_t first_pixel(const Packet& p) { return p.Get<ImageFrame>().PixelData()[0]; }

// No settings stream is connected, so the faces head stays enabled and no device question is asked
// after Open.
TEST(ZRKInferenceTest, CreatesZeroFillsBindsAndInfersInOrder) {
  // The recorder has to exist before StartRun, because the expected list begins with the calls
  // made in Open.
  zrk::testing::CallRecorder recorder;
  CalculatorRunner runner(node());
  ASSERT_TRUE(runner.StartRun().ok());
  // The mask stream gets nothing at timestamp 1. Its packet at 2 shows that none will come for 1,
  // so this frame is processed with an empty mask.
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 40, 80, 120, 1)).ok());
  // With the previous mask: (40 + 80 + 120 + 160) / 4; the same frame again.
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 40, 80, 120, 2)).ok());
  ASSERT_TRUE(runner.AddPacket("IN_PREVIOUS_MASK_IMAGE", mask(256, 144, 160, 2)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  // The calls of one Process: three from prepareInput, the faces switch, a dims and bind pair for
  // gesture and then for keypoints, the inference, and the reads of sendOutputs, small mask before
  // the upsampled one. Binding must precede infer(), since the engine writes straight into the
  // bound tensors.
  const std::vector<std::string> frame_calls = {
      "getInputLayerNames()", "getLayerDims(input)", "getLayerData(input)",
      "setOutputEnabled(faces_and_landmarks, true)", "getLayerDims(gesture)",
      "setLayerData(gesture, [1,9])", "getLayerDims(faces_and_landmarks)",
      "setLayerData(faces_and_landmarks, [1,1,1,5,1439])", "infer()", "getLayerData(segmentation)",
      "getLayerDims(segmentation)", "getLayerData(segmentation_upsampled)", "getLayerDims(segmentation_upsampled)",
      "getLayerData(motion)"};
  // Open asks for the devices to resolve AUTO, creates the network, then fetches the input layer
  // to zero it. node() does not set init_input_all_zero, so the last two calls expect that option
  // to be on by default.
  std::vector<std::string> want = {"getSupportedDevices(OpenVINO)",
                                   "create(OpenVINO, infer-OpenVINO-CPU, CPU, reference)", "getLayerDims(input)",
                                   "getLayerData(input)"};
  want.insert(want.end(), frame_calls.begin(), frame_calls.end());
  // The second frame carries a mask yet makes the same calls: the mask goes through the input
  // layer pointer already fetched for the colour planes.
  want.insert(want.end(), frame_calls.begin(), frame_calls.end());
  EXPECT_EQ(recorder.calls(), want);

  // Alpha (7) is never read and the first frame's mask plane is zero:
  // (40 + 80 + 120 + 0) / 4.
  ASSERT_EQ(out(runner, "OUT_MASK_IMAGE").size(), 2u);
  const ImageFrame& m = out(runner, "OUT_MASK_IMAGE")[0].Get<ImageFrame>();
  EXPECT_EQ(m.Format(), ImageFormat::GRAY8);
  EXPECT_EQ(m.Width(), 256);
  EXPECT_EQ(m.Height(), 144);
  EXPECT_EQ(first_pixel(out(runner, "OUT_MASK_IMAGE")[0]), 60);
  EXPECT_EQ(first_pixel(out(runner, "OUT_PREV_MASK_IMAGE")[0]), 60);
  const Tensor& gesture = out(runner, "OUT_GESTURE_TENSOR")[0].Get<Tensor>();
  EXPECT_EQ(gesture.shape().dims, (std::vector<int>{1, 9}));
  // The node makes no copy of this layer. bindOutputTensor gave the engine the tensor's own
  // buffer, so the value was written there during infer().
  EXPECT_EQ(gesture.GetCpuReadView().buffer<float>()[1], 1.0f);
  EXPECT_EQ(out(runner, "OUT_KEYPOINTS_TENSOR")[0].Get<Tensor>().shape().dims,
            (std::vector<int>{1, 1, 1, 5, 1439}));
  EXPECT_EQ(out(runner, "OUT_MOTION_TENSOR")[0].Get<float>(), 0.0f);
  EXPECT_EQ(out(runner, "OUT_MOTION_TENSOR")[0].Timestamp(), Timestamp(1));
  // The mask plane of 160 raises the sum from 240 to 400, and 400 / 4 is 100. A result of 60 would
  // mean the previous mask never reached the layer.
  EXPECT_EQ(first_pixel(out(runner, "OUT_MASK_IMAGE")[1]), 100);
  EXPECT_EQ(out(runner, "OUT_MOTION_TENSOR")[1].Get<float>(), 1.0f);
}

// The faces head runs while the settings use faces (a face-mesh material,
// glTF templates, be-right-back, on any channel or subconfig) and before any
// settings arrive; otherwise it is left out of the infer.
TEST(ZRKInferenceTest, FacesHeadRunsOnlyWhileTheSettingsUseFaces) {
  struct Case {
    const char* name;
    std::function<void(velmora::VelmoraConfig&)> edit;  // null: no settings packet
    bool faces;
  };
  const Case cases[] = {
      {"no settings yet", nullptr, true},
      {"background blur only", [](velmora::VelmoraConfig&) {}, false},
      {"face mesh on the second channel",
       [](velmora::VelmoraConfig& c) { c.effects_config_channels[1].facemesh.material = 2; }, true},
      {"glTF templates", [](velmora::VelmoraConfig& c) { c.effects_config_channels[0].scene.gltf_templates = {"a"}; },
       true},
      {"be right back", [](velmora::VelmoraConfig& c) { c.effects_config_channels[0].brb.enabled = true; }, true},
      {"face mesh in a subconfig",
       [](velmora::VelmoraConfig& c) { c.effects_config_channels[0].subconfigs["rain"].facemesh.material = 1; }, true},
  };
  // The node keeps its faces decision between frames, so every case gets a fresh runner and cannot
  // inherit the answer of the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a null edit the settings stream is left unconnected, which keeps faces_wanted_ at its
    // initial true.
    CalculatorRunner runner(node("", "reference", c.edit ? "C" : ""));
    zrk::testing::CallRecorder recorder;
    ASSERT_TRUE(runner.StartRun().ok());
    if (c.edit) {
      velmora::VelmoraConfig config;
      c.edit(config);
      ASSERT_TRUE(runner.AddPacket("VELMORA_CONFIG", mediapipe::MakePacket<velmora::VelmoraConfig>(config).At(
                                                         Timestamp(1)))
                      .ok());
    }
    ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 40, 80, 120, 1)).ok());
    ASSERT_TRUE(runner.Finish().ok());
    const std::string want = std::string("setOutputEnabled(faces_and_landmarks, ") + (c.faces ? "true" : "false") + ")";
    const std::vector<std::string> calls = recorder.calls();
    // One frame is fed, so the switch is set once, with the expected value.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), want), 1);
    const auto infer = std::find(calls.begin(), calls.end(), "infer()");
    // If the call were missing, find would return end(), which is not less than the position of
    // infer(), so this check would fail as well.
    EXPECT_LT(std::find(calls.begin(), calls.end(), want), infer) << "before the infer";
    // The keypoint tensor is bound and sent whatever faces_used returns, so downstream nodes get a
    // packet even with the head disabled.
    ASSERT_EQ(out(runner, "OUT_KEYPOINTS_TENSOR").size(), 1u) << "the keypoints go out either way";
  }
}

TEST(ZRKInferenceTest, NeedFalseMakesNoEngineCallAndNoOutput) {
  {
    CalculatorRunner runner(node("", "reference", "NC"));
    ASSERT_TRUE(runner.StartRun().ok());
    // Recording starts after StartRun to leave out the calls of Open; the empty list checked below
    // covers the frame alone.
    zrk::testing::CallRecorder recorder;
    ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 1)).ok());
    ASSERT_TRUE(runner.AddPacket("IN_NEED_INFERENCE", mediapipe::MakePacket<bool>(false).At(Timestamp(1))).ok());
    // The settings ask for the GPU on purpose. Process returns on the false flag before
    // needCreateNewNetwork, so not even the device list is queried.
    ASSERT_TRUE(runner.AddPacket("VELMORA_CONFIG", config(2, 1)).ok());
    ASSERT_TRUE(runner.Finish().ok());
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_TRUE(out(runner, "OUT_MASK_IMAGE").empty());
    EXPECT_TRUE(out(runner, "OUT_MOTION_TENSOR").empty());
  }
  // true, or no packet at all, runs the network.
  CalculatorRunner runner(node("", "reference", "N"));
  ASSERT_TRUE(runner.StartRun().ok());
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 2)).ok());
  ASSERT_TRUE(runner.AddPacket("IN_NEED_INFERENCE", mediapipe::MakePacket<bool>(true).At(Timestamp(2))).ok());
  // No flag comes with timestamp 3. Process starts from need = true and overrides it just when a
  // packet is present, so this frame is inferred too.
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 3)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_EQ(out(runner, "OUT_MASK_IMAGE").size(), 2u);
  EXPECT_EQ(out(runner, "OUT_MOTION_TENSOR").size(), 2u);
}

TEST(ZRKInferenceTest, SwitchesGpuToCpuAndBack) {
  // The list must be in place before StartRun, since Open consults it to resolve AUTO and would
  // otherwise not start on the GPU.
  zrk::testing::ScopedDevices devices({"CPU", "GPU"});
  LogCapture log;
  zrk::testing::CallRecorder recorder;
  CalculatorRunner runner(node("", "reference", "C"));  // AUTO on OpenVINO prefers the GPU
  ASSERT_TRUE(runner.StartRun().ok());
  // The id infer-OpenVINO-CPU is not yet in network_ids, so this frame logs the switch and creates
  // a second network.
  ASSERT_TRUE(runner.AddPacket("VELMORA_CONFIG", config(1, 1)).ok());
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 1)).ok());
  // The GPU network from Open is still registered under its id, so going back calls switchEngine
  // and creates nothing.
  ASSERT_TRUE(runner.AddPacket("VELMORA_CONFIG", config(2, 2)).ok());
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 2)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  EXPECT_EQ(log.count("Runtime Switch inference device from GPU to CPU. Network id: infer-OpenVINO-CPU\n"),
            1);
  // The return to the GPU is silent: the message is logged just before a creation, not when an
  // existing network is reused.
  EXPECT_EQ(log.count("Runtime Switch"), 1);
  std::vector<std::string> lifecycle;
  for (const std::string& c : recorder.calls()) {
    // rfind with position 0 can match at the start alone, so this is a prefix test that drops the
    // layer and inference calls.
    if (c.rfind("create(", 0) == 0 || c.rfind("switchEngine(", 0) == 0) lifecycle.push_back(c);
  }
  EXPECT_THAT(lifecycle, ElementsAre("create(OpenVINO, infer-OpenVINO-GPU, GPU, reference)",
                                     "create(OpenVINO, infer-OpenVINO-CPU, CPU, reference)",
                                     "switchEngine(OpenVINO, infer-OpenVINO-GPU) -> true"));
  EXPECT_EQ(out(runner, "OUT_MASK_IMAGE").size(), 2u);
}

TEST(ZRKInferenceTest, UnlistedDeviceWarnsAndInfersOnTheCurrentNetwork) {
  LogCapture log;
  CalculatorRunner runner(node("", "reference", "C"));
  ASSERT_TRUE(runner.StartRun().ok());
  // 0 asks for the automatic choice: CPU here, without a warning.
  ASSERT_TRUE(runner.AddPacket("VELMORA_CONFIG", config(0, 1)).ok());
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 1)).ok());
  // 3 asks for the NPU, which is not listed. needCreateNewNetwork warns and returns false, so the
  // frame runs on the network already active.
  ASSERT_TRUE(runner.AddPacket("VELMORA_CONFIG", config(3, 2)).ok());
  ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 2)).ok());
  ASSERT_TRUE(runner.Finish().ok());
  int warnings = 0;
  for (const auto& r : log.records()) {
    if (r.severity != mediapipe::WARNING) continue;
    ++warnings;
    // The space before the newline belongs to the text: the node appends one after every listed
    // device.
    EXPECT_EQ(r.message,
              "OpenVINO not support NPU. Would use the CPU continue do ZRK Inference. OpenVINO supported device: "
              "CPU \n");
    EXPECT_THAT(r.function, HasSubstr("ZRKInference::needCreateNewNetwork"));
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(out(runner, "OUT_MASK_IMAGE").size(), 2u);
}

TEST(ZRKInferenceTest, OptionsPickEngineAndDevice) {
  struct Case {
    std::string options;
    std::vector<std::string> devices;
    std::string create;
  };
  // With AUTO, TF_LITE prefers the GPU, COREML prefers AUTO and falls back to CPU, and ONNXRUNTIME
  // stays on CPU even with a GPU listed. The last row names its device, which is taken as given,
  // on the default engine OpenVINO.
  const std::vector<Case> cases = {
      {"engine_type: TF_LITE", {"CPU", "GPU"}, "create(Tensorflow-Lite, infer-Tensorflow-Lite-GPU, GPU, reference)"},
      {"engine_type: COREML", {"CPU", "AUTO"}, "create(CoreML, infer-CoreML-AUTO, AUTO, reference)"},
      {"engine_type: COREML", {"CPU"}, "create(CoreML, infer-CoreML-CPU, CPU, reference)"},
      {"engine_type: ONNXRUNTIME", {"CPU", "GPU"}, "create(ONNXRuntime, infer-ONNXRuntime-CPU, CPU, reference)"},
      {"device_type: NPU", {"CPU", "NPU"}, "create(OpenVINO, infer-OpenVINO-NPU, NPU, reference)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    zrk::testing::ScopedDevices devices(c.devices);
    zrk::testing::CallRecorder recorder;
    CalculatorRunner runner(node(c.options));
    // No packet is needed, because Open already creates the network.
    ASSERT_TRUE(runner.Run().ok());
    EXPECT_THAT(recorder.calls(), ::testing::Contains(c.create));
  }
}

TEST(ZRKInferenceTest, MissingModelFailsOpenWithTheEngineMessage) {
  LogCapture log;
  CalculatorRunner runner(node("", "no-such-model"));
  // The model id is the name of the folder that holds model.sentinel, here no-such-model, and the
  // engine's exception for it is turned into an error status by CreateNetwork.
  const absl::Status status = runner.Run();
  EXPECT_FALSE(status.ok());
  // Open's RET_CHECK reports the expression that failed rather than the inner status, so the
  // engine's own text is looked for in the log below.
  EXPECT_THAT(std::string(status.message()), HasSubstr("this->CreateNetwork(cc) == absl::OkStatus()"));
  EXPECT_EQ(log.count("Error creating zrk engine : zrk: model \"no-such-model\" not found"), 1);
  EXPECT_EQ(log.count("network_id : infer-OpenVINO-CPU"), 1);
  EXPECT_EQ(log.count("model_id : no-such-model"), 1);
}

TEST(ZRKInferenceTest, UnconnectedOutputFailsTheContract) {
  // Written out by hand because node() connects every output. UpdateContract checks OUT_MASK_IMAGE
  // first, which passes, so OUT_PREV_MASK_IMAGE is the first one found missing.
  CalculatorRunner runner(
      "calculator: \"ZRKInference\" input_stream: \"IN_IMAGE:image\" output_stream: \"OUT_MASK_IMAGE:mask\" "
      "options { [mediapipe.ZRKInferenceSetting.ext] { model_path: \"models/velmora/reference/model.sentinel\" } }");
  const absl::Status status = runner.Run();
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(std::string(status.message()), HasSubstr("out_prev_mask_image(cc).IsConnected()"));
}

// Frames and masks that do not fit the input layer are refused before the
// layer is written: no inference, no output (never a stale mask), a record.
TEST(ZRKInferenceTest, MisfitInputIsSkippedAndLogged) {
  struct Case {
    const char* what;
    Packet image;
    Packet mask;
  };
  // The reference layer takes 256x144, so the first three fail on size. The gray image fails on
  // its single channel, as the node needs at least two. The masks come with a fitting image and
  // fail on size or, for SRGB, on having three channels.
  const std::vector<Case> cases = {
      {"wider image", image(320, 144, 1, 2, 3, 2), Packet()},
      {"taller image", image(256, 180, 1, 2, 3, 2), Packet()},
      {"tiny image", image(16, 9, 1, 2, 3, 2), Packet()},
      {"gray image", image(256, 144, 1, 2, 3, 2, ImageFormat::GRAY8), Packet()},
      {"small mask", image(256, 144, 1, 2, 3, 2), mask(128, 72, 9, 2)},
      {"large mask", image(256, 144, 1, 2, 3, 2), mask(512, 288, 9, 2)},
      {"colour mask", image(256, 144, 1, 2, 3, 2), mask(256, 144, 9, 2, ImageFormat::SRGB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    CalculatorRunner runner(node());
    ASSERT_TRUE(runner.StartRun().ok());
    // A good frame goes first so that a mask already exists; if the refused frame resent it, a
    // second output would show up.
    ASSERT_TRUE(runner.AddPacket("IN_IMAGE", image(256, 144, 1, 2, 3, 1)).ok());
    ASSERT_TRUE(runner.AddPacket("IN_IMAGE", c.image).ok());
    // A default Packet is empty and marks the image cases, where the mask stream stays without
    // packets.
    if (!c.mask.IsEmpty()) {
      ASSERT_TRUE(runner.AddPacket("IN_PREVIOUS_MASK_IMAGE", c.mask).ok());
    }
    // Process logs the misfit and returns OK, so the run still finishes without an error.
    ASSERT_TRUE(runner.Finish().ok());
    ASSERT_EQ(out(runner, "OUT_MASK_IMAGE").size(), 1u);
    EXPECT_EQ(out(runner, "OUT_MASK_IMAGE")[0].Timestamp(), Timestamp(1));
    EXPECT_EQ(out(runner, "OUT_MOTION_TENSOR").size(), 1u);
    EXPECT_EQ(log.count("frame not inferred"), 1);
  }
}

}  // namespace
