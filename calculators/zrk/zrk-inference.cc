// ZRKInference: runs the processor's network on the zrk engine. One engine per
// node; Open creates the first network, and a settings packet that asks for
// another device creates (once) or switches to that device's network. Per
// admitted frame: the frame's colour planes and the previous mask go into the
// input layer, the gesture and keypoint layers are bound straight to the
// output tensors, and after inference the two masks and the motion value are
// sent at the input timestamp.
//
// The faces head (detector and landmarks) runs only while the settings use
// faces (faces_used): otherwise the keypoint tensor goes out empty (zeros, no
// face). Until the first settings packet it runs.
//
// A frame or previous mask that does not fit the input layer is refused with
// a log record: that frame is neither inferred nor answered, so no stale mask
// ever leaves as the current one.
#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "calculators/zrk/zrk-model-settings.pb.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/formats/image_frame_opencv.h"
#include "deps/mediapipe/framework/formats/tensor.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "hostlibs/zrk/ml_engine.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/perf/perf_manager.h"
#include "velmora_effects/src/resource_path.h"

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::ImageFormat;
using mediapipe::ImageFrame;
using mediapipe::Tensor;
using mediapipe::ZRKInferenceSetting;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

namespace {

const char* engine_name(int type) {
  switch (type) {
    case ZRKInferenceSetting::OPENVINO:
      return "OpenVINO";
    case ZRKInferenceSetting::TF_LITE:
      return "Tensorflow-Lite";
    case ZRKInferenceSetting::COREML:
      return "CoreML";
    case ZRKInferenceSetting::ONNXRUNTIME:
      return "ONNXRuntime";
    default:
      return nullptr;
  }
}

// A mask value as its byte: clamped to 0..255 (NaN as 0), so that a slightly
// negative value stays background instead of wrapping to full person.
uint8_t mask_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// True when an effects configuration, or one of the subconfigs it may switch
// to, reads the faces: a face-mesh material, glTF templates placed on the
// faces, or the be-right-back detection (which counts them).
bool faces_used(const velmora::EffectsConfig& effects) {
  if (effects.facemesh.material != 0 || !effects.scene.gltf_templates.empty() || effects.brb.enabled) return true;
  return std::any_of(effects.subconfigs.begin(), effects.subconfigs.end(),
                     [](const auto& entry) { return faces_used(entry.second); });
}

// Over every channel: both effects streams receive the same keypoints.
bool faces_used(const velmora::VelmoraConfig& config) {
  return std::any_of(config.effects_config_channels.begin(), config.effects_config_channels.end(),
                     [](const velmora::EffectsConfig& effects) { return faces_used(effects); });
}

uint64_t element_count(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

}  // namespace

// In a graph file (in ours, a contained node of the SwitchContainer
// "VelmoraNetwork", which passes it these streams but SELECT):
//   node {
//     calculator: "ZRKInference"
//     name: "MedQuality"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     input_stream: "IN_IMAGE:throttled_input"
//     input_stream: "IN_PREVIOUS_MASK_IMAGE:previous_bg_mask_image"
//     input_stream: "IN_NEED_INFERENCE:need_inference"
//     output_stream: "OUT_MASK_IMAGE:bg_mask"
//     output_stream: "OUT_PREV_MASK_IMAGE:scaled_down_mask_image"
//     output_stream: "OUT_KEYPOINTS_TENSOR:landmark_tensor"
//     output_stream: "OUT_GESTURE_TENSOR:gesture_tensor"
//     output_stream: "OUT_MOTION_TENSOR:motion_tensor"
//     options {
//       [mediapipe.ZRKInferenceSetting.ext] { model_path: "models/velmora/medium/model.sentinel" }
//     }
//   }
class ZRKInference : public mediapipe::api2::Node {
 public:
  static constexpr Input<velmora::VelmoraConfig>::Optional in_config{"VELMORA_CONFIG"};
  static constexpr Input<mediapipe::Image> in_image{"IN_IMAGE"};
  static constexpr Input<bool>::Optional in_need_inference{"IN_NEED_INFERENCE"};
  static constexpr Input<ImageFrame>::Optional in_previous_mask_image{"IN_PREVIOUS_MASK_IMAGE"};
  static constexpr Output<ImageFrame> out_mask_image{"OUT_MASK_IMAGE"};
  static constexpr Output<ImageFrame> out_prev_mask_image{"OUT_PREV_MASK_IMAGE"};
  static constexpr Output<Tensor> out_landmark_tensor{"OUT_KEYPOINTS_TENSOR"};
  static constexpr Output<Tensor> out_gesture_tensor{"OUT_GESTURE_TENSOR"};
  static constexpr Output<float> out_motion_tensor{"OUT_MOTION_TENSOR"};
  MEDIAPIPE_NODE_CONTRACT(in_config, in_image, in_need_inference, in_previous_mask_image, out_mask_image,
                          out_prev_mask_image, out_landmark_tensor, out_gesture_tensor, out_motion_tensor);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(in_image(cc).IsConnected());
    RET_CHECK(out_mask_image(cc).IsConnected());
    RET_CHECK(out_prev_mask_image(cc).IsConnected());
    RET_CHECK(out_landmark_tensor(cc).IsConnected());
    RET_CHECK(out_gesture_tensor(cc).IsConnected());
    RET_CHECK(out_motion_tensor(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    RET_CHECK(this->InitSettingNetworkInfo(cc) == absl::OkStatus());
    RET_CHECK(this->CreateNetwork(cc) == absl::OkStatus());
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    try {
      bool need = true;
      if (in_need_inference(cc).IsConnected() && !in_need_inference(cc).IsEmpty()) need = *in_need_inference(cc);
      if (!need) return absl::OkStatus();
      if (needCreateNewNetwork(cc)) (void)CreateNetwork(cc, pending_device_);
      if (const absl::Status input = prepareInput(cc); !input.ok()) {
        LOG(ERROR) << "frame not inferred: " << input.message();
        return absl::OkStatus();
      }
      if (in_config(cc).IsConnected() && !in_config(cc).IsEmpty()) faces_wanted_ = faces_used(*in_config(cc));
      engine.setOutputEnabled(landmark_layer_name, faces_wanted_);
      gesture_output = bindOutputTensor(gesture_layer_name);
      landmark_output = bindOutputTensor(landmark_layer_name);
      engine.infer();
      (void)sendOutputs(cc);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return absl::InternalError(e.what());
    }
    return absl::OkStatus();
  }

 private:
  std::string pickSupportedDevice(const std::string& preferred, const std::string& fallback) const {
    const std::vector<std::string> devices = engine.getSupportedDevices(engine_type);
    return std::find(devices.begin(), devices.end(), preferred) != devices.end() ? preferred : fallback;
  }

  // The automatic choice for the engine in use; empty for an unknown engine.
  std::string autoDevice() const {
    if (engine_type == "OpenVINO" || engine_type == "Tensorflow-Lite") return pickSupportedDevice("GPU", "CPU");
    if (engine_type == "CoreML") return pickSupportedDevice("AUTO", "CPU");
    if (engine_type == "ONNXRuntime") return pickSupportedDevice("CPU", "CPU");
    return "";
  }

  absl::Status InitSettingNetworkInfo(CalculatorContext* cc) {
    const auto& options = cc->Options<ZRKInferenceSetting>();
    switch (options.device_type()) {
      case ZRKInferenceSetting::CPU:
        device_type = "CPU";
        break;
      case ZRKInferenceSetting::GPU:
        device_type = "GPU";
        break;
      case ZRKInferenceSetting::NPU:
        device_type = "NPU";
        break;
      default:
        break;
    }
    const char* name = engine_name(options.engine_type());
    if (name == nullptr) return absl::InvalidArgumentError("Not supported Inference Engine.");
    engine_type = name;
    if (options.device_type() == ZRKInferenceSetting::AUTO) device_type = autoDevice();
    return absl::OkStatus();
  }

  // Creates the network of `device` (the device in use when empty); the
  // device becomes the one in use only once the creation has succeeded.
  absl::Status CreateNetwork(CalculatorContext* cc, const std::string& device = "") {
    const std::string wanted = device.empty() ? device_type : device;
    const auto& options = cc->Options<ZRKInferenceSetting>();
    const std::string resolved = velmora::effects::get_resource_path(options.model_path(), true);
    const std::string network_id = cc->NodeName() + "-" + engine_type + "-" + wanted;
    const auto start = perf::clock().steady_now();
    std::string model_id;
    try {
      model_id = std::filesystem::path(resolved).parent_path().stem().string();
      engine.create(engine_type, network_id, wanted, model_id);
      device_type = wanted;
      if (options.init_input_all_zero()) {
        const std::vector<uint64_t> dims = engine.getLayerDims(input_layer_name);
        const uint64_t n = element_count(dims);
        float* data = static_cast<float*>(engine.getLayerData(input_layer_name));
        std::fill(data, data + n, 0.0f);
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "Error creating zrk engine : " << e.what() << "\n"
                 << "this->engine_type : " << engine_type << "\n"
                 << "network_id : " << network_id << "\n"
                 << "this->device_type : " << wanted << "\n"
                 << "model_id : " << model_id;
      std::cerr << e.what() << std::endl;
      return absl::InternalError(e.what());
    }
    const double ms = std::chrono::duration<double, std::milli>(perf::clock().steady_now() - start).count();
    // The framework numbers no nodes, so the node's name stands in the
    // brackets where an id would.
    LOG(INFO) << "Loading node " << cc->NodeName() << "[" << cc->NodeName() << "] took " << ms
              << " ms. Network id: " << network_id << "\n";
    network_ids.push_back(network_id);
    return absl::OkStatus();
  }

  // True when Process must create the network of the device the settings
  // ask for; that device is then left in pending_device_.
  bool needCreateNewNetwork(CalculatorContext* cc) {
    if (!in_config(cc).IsConnected() || in_config(cc).IsEmpty()) return false;
    std::string wanted;
    switch (in_config(cc)->zrk_device) {
      case 1:
        wanted = "CPU";
        break;
      case 2:
        wanted = "GPU";
        break;
      case 3:
        wanted = "NPU";
        break;
      default:
        wanted = autoDevice();
        break;
    }
    const std::vector<std::string> devices = engine.getSupportedDevices(engine_type);
    if (std::find(devices.begin(), devices.end(), wanted) == devices.end()) {
      std::string listed;
      for (const std::string& d : devices) listed += d + " ";
      LOG(WARNING) << engine_type << " not support " << wanted << ". Would use the " << device_type
                   << " continue do ZRK Inference. " << engine_type << " supported device: " << listed << "\n";
      return false;
    }
    const std::string id = cc->NodeName() + "-" + engine_type + "-" + wanted;
    if (std::find(network_ids.begin(), network_ids.end(), id) == network_ids.end()) {
      LOG(INFO) << "Runtime Switch inference device from " << device_type << " to " << wanted
                << ". Network id: " << id << "\n";
      pending_device_ = wanted;
      return true;
    }
    engine.switchEngine(engine_type, id);
    return false;
  }

  absl::Status prepareInput(CalculatorContext* cc) {
    const bool has_input_image = !in_image(cc).IsEmpty();
    RET_CHECK(has_input_image);
    const bool has_mask = in_previous_mask_image(cc).IsConnected() && !in_previous_mask_image(cc).IsEmpty();
    const std::string name = engine.getInputLayerNames().at(0);
    const std::vector<uint64_t> dims = engine.getLayerDims(name);
    float* data = static_cast<float*>(engine.getLayerData(name));

    const std::shared_ptr<ImageFrame> frame = in_image(cc)->GetImageFrameSharedPtr();
    RET_CHECK(frame != nullptr) << "the image has no CPU frame";
    const int H = frame->Height();
    const int W = frame->Width();
    const int K = frame->NumberOfChannels();
    // The layer is [.., planes, H, W]: the colour planes and the mask plane
    // must fall inside it, and the frame must be of the layer's size.
    RET_CHECK(dims.size() >= 3 && dims[dims.size() - 1] == static_cast<uint64_t>(W) &&
              dims[dims.size() - 2] == static_cast<uint64_t>(H))
        << "the image of " << W << "x" << H << " does not match the input layer";
    const uint64_t planes = element_count(dims) / (static_cast<uint64_t>(H) * W);
    RET_CHECK(K >= 2 && static_cast<uint64_t>(K - 1) <= planes && planes >= 4)
        << "an image of " << K << " channels does not fit the input layer";
    RET_CHECK(frame->ByteDepth() == 1) << "the image is not of 8-bit channels";

    const ImageFrame* mask = has_mask ? &in_previous_mask_image(cc).Get() : nullptr;
    if (mask != nullptr) {
      const cv::Mat pre_mask_image = mediapipe::formats::MatView(mask);
      RET_CHECK(pre_mask_image.channels() == 1);
      RET_CHECK(mask->ByteDepth() == 1) << "the previous mask is not of 8-bit values";
      RET_CHECK(mask->Width() == W && mask->Height() == H)
          << "the previous mask of " << mask->Width() << "x" << mask->Height() << " is not of the image's size";
    }

    const size_t plane = static_cast<size_t>(H) * W;
    const uint8_t* pixels = frame->PixelData();
    for (int y = 0; y < H; ++y) {
      const uint8_t* row = pixels + static_cast<size_t>(y) * frame->WidthStep();
      for (int x = 0; x < W; ++x) {
        for (int k = 0; k < K - 1; ++k) data[k * plane + static_cast<size_t>(y) * W + x] = row[x * K + k];
      }
    }
    if (mask != nullptr) {
      const int Wm = mask->Width();
      for (int y = 0; y < mask->Height(); ++y) {
        const uint8_t* row = mask->PixelData() + static_cast<size_t>(y) * mask->WidthStep();
        for (int x = 0; x < Wm; ++x) data[3 * plane + static_cast<size_t>(y) * Wm + x] = row[x];
      }
    }
    return absl::OkStatus();
  }

  std::unique_ptr<Tensor> bindOutputTensor(const std::string& layer) {
    std::vector<uint64_t> dims = engine.getLayerDims(layer);
    if (dims.empty()) dims = {1};
    std::vector<int> shape(dims.begin(), dims.end());
    auto tensor = std::make_unique<Tensor>(Tensor::ElementType::kFloat32, Tensor::Shape(shape));
    void* buffer = nullptr;
    {
      auto view = tensor->GetCpuWriteView();
      buffer = view.buffer<float>();
    }
    engine.setLayerData(layer, std::any(buffer), dims);
    return tensor;
  }

  absl::Status sendOutputs(CalculatorContext* cc) {
    RET_CHECK(this->sendSegmentationData(cc, this->segmentation_small_layer_name, this->out_prev_mask_image) ==
              absl::OkStatus());
    RET_CHECK(this->sendSegmentationData(cc, this->segmentation_layer_name, this->out_mask_image) == absl::OkStatus());
    out_gesture_tensor(cc).Send(std::move(gesture_output));
    out_landmark_tensor(cc).Send(std::move(landmark_output));
    const float* motion = static_cast<const float*>(engine.getLayerData(motion_layer_name));
    out_motion_tensor(cc).Send(motion[0]);
    return absl::OkStatus();
  }

  template <typename Port>
  absl::Status sendSegmentationData(CalculatorContext* cc, const std::string& layer, const Port& port) {
    const float* data = static_cast<const float*>(engine.getLayerData(layer));
    const std::vector<uint64_t> dims = engine.getLayerDims(layer);
    if (dims.size() < 4) throw std::out_of_range("invalid vector subscript");
    const int W = static_cast<int32_t>(dims[3]);
    const int H = static_cast<int32_t>(dims[2]);
    RET_CHECK(W > 0 && H > 0) << "segmentation layer " << layer << " is empty";
    auto frame = std::make_unique<ImageFrame>(ImageFormat::GRAY8, W, H, ImageFrame::kDefaultAlignmentBoundary);
    for (int y = 0; y < H; ++y) {
      uint8_t* row = frame->MutablePixelData() + static_cast<size_t>(y) * frame->WidthStep();
      for (int x = 0; x < W; ++x) row[x] = mask_byte(data[static_cast<size_t>(y) * W + x]);
    }
    port(cc).Send(std::move(frame));
    return absl::OkStatus();
  }

  zrk::MLEngine engine;
  std::string engine_type;
  std::string device_type;
  std::vector<std::string> network_ids;
  std::unique_ptr<Tensor> gesture_output;
  std::unique_ptr<Tensor> landmark_output;
  std::string pending_device_;
  bool faces_wanted_ = true;  // from the latest settings packet
  const std::string input_layer_name = "input";
  const std::string segmentation_small_layer_name = "segmentation";
  const std::string segmentation_layer_name = "segmentation_upsampled";
  const std::string gesture_layer_name = "gesture";
  const std::string landmark_layer_name = "faces_and_landmarks";
  const std::string motion_layer_name = "motion";
};
MEDIAPIPE_REGISTER_NODE(ZRKInference);
