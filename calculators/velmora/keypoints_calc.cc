// KeypointsCalculator: turns the face tensor [N, A, B, D, 1439] into one
// landmark list per face, best score first. Candidates whose squared score
// is not above 0.3 are dropped, then overlapping boxes are suppressed
// greedily (overlap = intersection over the other box's area). Stateless:
// faceID is the face's rank in this frame only.
//
// Input INPUT_TENSOR (Tensor); output FACES_DATA
// (std::vector<NormalizedLandmarkList>), one packet per input, empty when no
// face passes. A tensor of any other layout is logged and answered with an
// empty vector, so nothing reads past its buffer.
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/framework/formats/tensor.h"
#include "deps/mediapipe/framework/port/logging.h"

namespace mediapipe {

namespace {

constexpr int kValues = 1439;
constexpr int kLandmarks = 478;
constexpr int kScore = kValues - 1;
constexpr float kScoreThreshold = 0.3f;  // on the squared score
constexpr float kOverlapThreshold = 0.3f;

struct Corners {
  float x1, y1, x2, y2;
};

// Positions among `boxes` that survive, in the order chosen (best first).
std::vector<size_t> suppress(const std::vector<Corners>& boxes, const std::vector<float>& scores) {
  std::vector<size_t> result;
  const size_t k = boxes.size();
  if (k == 0) return result;
  std::vector<float> area(k);
  for (size_t j = 0; j < k; ++j) area[j] = (boxes[j].x2 - boxes[j].x1) * (boxes[j].y2 - boxes[j].y1);
  std::vector<size_t> order(k);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
  while (!order.empty()) {
    const size_t t = order.back();
    result.push_back(t);
    std::vector<size_t> rest;
    rest.reserve(order.size());
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      const size_t o = order[i];
      const float iw = std::max(0.0f, std::min(boxes[t].x2, boxes[o].x2) - std::max(boxes[t].x1, boxes[o].x1));
      const float ih = std::max(0.0f, std::min(boxes[t].y2, boxes[o].y2) - std::max(boxes[t].y1, boxes[o].y1));
      const float overlap = (iw * ih) / area[o];
      // NaN (0 / 0 for an empty box) is not above the threshold: kept.
      if (!(overlap > kOverlapThreshold)) rest.push_back(o);
    }
    order = std::move(rest);
  }
  return result;
}

}  // namespace

// In a graph file:
//   node {
//     calculator: "KeypointsCalculator"
//     name: "KeypointsRenderer"
//     input_stream: "INPUT_TENSOR:landmark_tensor"
//     output_stream: "FACES_DATA:faces_out"
//   }
class KeypointsCalculator : public api2::Node {
 public:
  static constexpr api2::Input<Tensor> tensor_in{"INPUT_TENSOR"};
  static constexpr api2::Output<std::vector<NormalizedLandmarkList>> keypoints_out{"FACES_DATA"};
  MEDIAPIPE_NODE_CONTRACT(tensor_in, keypoints_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(tensor_in(cc).IsConnected());
    RET_CHECK(keypoints_out(cc).IsConnected());
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    std::vector<NormalizedLandmarkList> faces;
    if (tensor_in(cc).IsEmpty()) return absl::OkStatus();
    const Tensor& tensor = *tensor_in(cc);
    const std::vector<int>& dims = tensor.shape().dims;
    if (dims.size() != 5 || dims[4] != kValues || tensor.element_type() != Tensor::ElementType::kFloat32 ||
        std::any_of(dims.begin(), dims.end(), [](int d) { return d < 0; })) {
      std::string shape;
      for (int d : dims) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
      LOG(ERROR) << "face tensor [" << shape << "] is not [N, A, B, D, " << kValues
                 << "] of float32; no faces sent for this frame";
      keypoints_out(cc).Send(std::move(faces));
      return absl::OkStatus();
    }
    const size_t candidates = static_cast<size_t>(dims[1]) * dims[2] * dims[3];
    if (dims[0] < 1) {
      keypoints_out(cc).Send(std::move(faces));
      return absl::OkStatus();
    }
    auto view = tensor.GetCpuReadView();
    const float* data = view.buffer<float>();

    std::vector<const float*> kept;
    for (size_t r = 0; r < candidates; ++r) {
      const float* p = data + r * kValues;
      if (p[kScore] * p[kScore] > kScoreThreshold) kept.push_back(p);
    }
    std::vector<Corners> boxes;
    std::vector<float> scores;
    boxes.reserve(kept.size());
    scores.reserve(kept.size());
    for (const float* p : kept) {
      boxes.push_back({p[0] - 0.5f * p[2], p[1] - 0.5f * p[3], p[0] + 0.5f * p[2], p[1] + 0.5f * p[3]});
      scores.push_back(p[kScore]);
    }
    const std::vector<size_t> chosen = suppress(boxes, scores);
    faces.reserve(chosen.size());
    for (size_t n = 0; n < chosen.size(); ++n) {
      const float* p = kept[chosen[n]];
      NormalizedLandmarkList& face = faces.emplace_back();
      face.mutable_box()->set_x(p[0]);
      face.mutable_box()->set_y(p[1]);
      face.mutable_box()->set_w(p[2]);
      face.mutable_box()->set_h(p[3]);
      face.set_confidence(p[kScore]);
      face.set_faceid(std::to_string(n));
      for (int i = 0; i < kLandmarks; ++i) {
        NormalizedLandmark* l = face.add_landmark();
        l->set_x(p[4 + i]);
        l->set_y(p[4 + kLandmarks + i]);
        l->set_z(p[4 + 2 * kLandmarks + i]);
      }
    }
    keypoints_out(cc).Send(std::move(faces));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(KeypointsCalculator);

}  // namespace mediapipe
