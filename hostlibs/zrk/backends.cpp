/*
 * Builds the two Network back ends: one that averages its input planes, and one that runs a
 * person-segmentation model beside a face finder. For the model, the frame pass first fills the
 * buffers handed out by model_inputs; segment and find_faces then work from what was written
 * there, so neither gives a right result before that pass. When the model's size differs from the
 * layer's, segment resamples on the way in and again on the way out. Loading failures leave the
 * factory functions as exceptions, so a caller never receives a half-built network.
 */
#include "hostlibs/zrk/backends.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "hostlibs/zrk/faces.h"
#include "hostlibs/zrk/model_folder.h"
#include "hostlibs/zrk/tflite/graph.h"
#include "hostlibs/zrk/tflite/xnn_executor.h"

namespace zrk::detail {
namespace {

constexpr size_t kBackendPlane = size_t{kHeight} * kWidth;

class ReferenceNetwork final : public Network {
 public:
  explicit ReferenceNetwork(const std::string& engine) : Network(engine) {}

 private:
  void segment(const float* planes, float* mask, float* copy) override {
    // The four planes lie one after another, so pixel i of each is kBackendPlane apart. Values 40,
    // 80, 120 and 0 average to 60, and mask and copy receive the same result.
    for (size_t i = 0; i < kBackendPlane; ++i) {
      mask[i] = copy[i] =
          to_byte_range((planes[i] + planes[kBackendPlane + i] + planes[2 * kBackendPlane + i] + planes[3 * kBackendPlane + i]) / 4.0f);
    }
  }
};

// Bilinear resampling of an interleaved image with half-pixel centres (the
// sampling the models were trained with), edges clamped.
void resize_bilinear(const float* src, int sh, int sw, int channels, float* dst, int dh, int dw) {
  // Source pixels per destination pixel: going from 144 rows to 256 gives sy = 0.5625.
  const float sy = static_cast<float>(sh) / dh, sx = static_cast<float>(sw) / dw;
  std::vector<int> x0(dw), x1(dw);
  std::vector<float> fx(dw);
  for (int x = 0; x < dw; ++x) {
    // Clamping at 0 comes before the cast, or a negative position would give index 0 with a
    // negative weight and extrapolate. Widening 2 pixels to 4, x = 0 lands at -0.25 and becomes 0;
    // x = 3 lands at 1.25, where x0 and x1 are both 1, so the weight has no effect.
    const float p = std::max((x + 0.5f) * sx - 0.5f, 0.0f);
    x0[x] = std::min(static_cast<int>(p), sw - 1);
    x1[x] = std::min(x0[x] + 1, sw - 1);
    fx[x] = p - x0[x];
  }
  for (int y = 0; y < dh; ++y) {
    const float p = std::max((y + 0.5f) * sy - 0.5f, 0.0f);
    const int y0 = std::min(static_cast<int>(p), sh - 1), y1 = std::min(y0 + 1, sh - 1);
    const float fy = p - y0;
    const float* r0 = src + static_cast<size_t>(y0) * sw * channels;
    const float* r1 = src + static_cast<size_t>(y1) * sw * channels;
    float* out = dst + static_cast<size_t>(y) * dw * channels;
    for (int x = 0; x < dw; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Blend along x in both rows first, then along y between the two results.
        const float top = r0[x0[x] * channels + c] + (r0[x1[x] * channels + c] - r0[x0[x] * channels + c]) * fx[x];
        const float bottom = r1[x0[x] * channels + c] + (r1[x1[x] * channels + c] - r1[x0[x] * channels + c]) * fx[x];
        out[x * channels + c] = top + (bottom - top) * fy;
      }
    }
  }
}

class SegmentationNetwork final : public Network {
 public:
  SegmentationNetwork(const std::string& engine, const tflite::Graph& graph, std::unique_ptr<FaceFinder> faces,
                      size_t threads)
      : Network(engine), executor_(graph, threads), faces_(std::move(faces)) {
    const auto& in = graph.tensors[graph.input].shape;
    const auto& out = graph.tensors[graph.output].shape;
    // Input and output must share height and width, because segment uses one model_h_ and model_w_
    // for both directions.
    if (out.size() != 4 || graph.outputs.size() != 1 || in[0] != 1 || in[3] != 3 || out[0] != 1 || out[3] != 1 || out[1] != in[1] || out[2] != in[2]) {
      throw tflite::ModelError("not a person-segmentation model: input must be [1,H,W,3] and output [1,H,W,1]");
    }
    model_h_ = in[1];
    model_w_ = in[2];
    // A non-empty rgb_ doubles as the flag for resampling. A 256x256 model allocates both buffers;
    // a 144x256 one leaves them empty and works directly in the executor's memory.
    if (model_h_ != kHeight || model_w_ != kWidth) {
      rgb_.resize(kBackendPlane * 3);
      mask_.resize(kBackendPlane);
    }
  }

 private:
  // The frame pass writes the model's interleaved RGB in 0..1 (at the
  // layer's size, resampled here when the model's differs) and the face
  // detector's input.
  ModelInputs model_inputs() override {
    // rgb_ is sized only in the constructor, so this pointer stays valid for the network's
    // lifetime.
    return {rgb_.empty() ? executor_.input() : rgb_.data(), faces_->detector_rows()};
  }

  // The planes argument is ignored: the same frame has already arrived as RGB through
  // model_inputs.
  void segment(const float*, float* mask, float* copy) override {
    // Height and width scale independently, so a square model sees a stretched picture; the second
    // resize undoes the stretch in the mask.
    if (!rgb_.empty()) resize_bilinear(rgb_.data(), kHeight, kWidth, 3, executor_.input(), model_h_, model_w_);
    executor_.run();
    const float* out = executor_.output();
    if (!rgb_.empty()) {
      resize_bilinear(out, model_h_, model_w_, 1, mask_.data(), kHeight, kWidth);
      out = mask_.data();
    }
    store_mask(out, 255.0f, mask, copy);
  }

  void find_faces(const float* planes, float* faces) override { faces_->find_in_written_rows(planes, faces); }

  tflite::XnnExecutor executor_;
  std::unique_ptr<FaceFinder> faces_;
  int model_h_ = 0, model_w_ = 0;
  std::vector<float> rgb_;   // RGB at the layer's size, when the model's differs
  std::vector<float> mask_;  // mask resampled to the layer's size
};

}  // namespace

std::vector<uint8_t> read_model_file(const std::string& path) {
  constexpr std::streamoff kMaxModelBytes = 64 << 20;
  // Opening at the end makes tellg return the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("zrk: cannot open model file " + path);
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("zrk: cannot read model file " + path);
  if (size > kMaxModelBytes) throw std::runtime_error("zrk: model file " + path + " is too large");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // Without going back to the start, the read would begin at the end of the file and fail.
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) throw std::runtime_error("zrk: cannot read model file " + path);
  return bytes;
}

std::unique_ptr<Network> make_reference_network(const std::string& engine) {
  return std::make_unique<ReferenceNetwork>(engine);
}

std::unique_ptr<Network> make_segmentation_network(const std::string& engine, const std::string& model_file,
                                                   size_t threads) {
  // Read outside the try, since its errors already name the file; a ModelError does not, so the
  // handler adds the name.
  const std::vector<uint8_t> bytes = read_model_file(model_file);
  try {
    const tflite::Graph graph = tflite::load_graph(bytes);
    auto faces = std::make_unique<FaceFinder>(resourcesFolder() + "/" + kFaceDetectorFile,
                                              resourcesFolder() + "/" + kFaceLandmarkFile, threads);
    return std::make_unique<SegmentationNetwork>(engine, graph, std::move(faces), threads);
  } catch (const tflite::ModelError& e) {
    throw std::runtime_error("zrk: cannot load model " + model_file + ": " + e.what());
  }
}

size_t default_inference_threads() {
  // The model is small: on this kind of machine a pool gains a fraction of a
  // millisecond while its workers spin on every core the graph also needs.
  return 1;
}

}  // namespace zrk::detail
