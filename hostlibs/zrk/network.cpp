#include "hostlibs/zrk/network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zrk::detail {
namespace {

constexpr size_t kPlane = size_t{kHeight} * kWidth;

Layer make_layer(const char* name, std::vector<uint64_t> dims, bool input) {
  Layer layer;
  layer.name = name;
  size_t n = 1;
  for (uint64_t d : dims) n *= d;
  layer.dims = std::move(dims);
  layer.data.assign(n, 0.0f);
  layer.input = input;
  return layer;
}

size_t element_count(const std::vector<uint64_t>& dims) {
  size_t n = 1;
  for (uint64_t d : dims) {
    if (d != 0 && n > SIZE_MAX / d) return SIZE_MAX;
    n *= d;
  }
  return n;
}

}  // namespace

Network::Network(std::string engine) : engine_(std::move(engine)) {
  layers_.push_back(make_layer(kInputLayer, {1, kPlanes, kHeight, kWidth}, true));
  layers_.push_back(make_layer(kMaskLayer, {1, 1, kHeight, kWidth}, false));
  layers_.push_back(make_layer(kMaskUpsampledLayer, {1, 1, kHeight, kWidth}, false));
  layers_.push_back(make_layer(kGestureLayer, {1, kGestureClasses}, false));
  layers_.push_back(make_layer(kFacesLayer, {1, 1, 1, kFaceSlots, kFaceValues}, false));
  layers_.push_back(make_layer(kMotionLayer, {1, 1}, false));
}

std::vector<std::string> Network::input_layer_names() const {
  std::vector<std::string> names;
  for (const Layer& l : layers_) {
    if (l.input) names.push_back(l.name);
  }
  return names;
}

Layer& Network::layer(const std::string& name) {
  for (Layer& l : layers_) {
    if (l.name == name) return l;
  }
  throw std::invalid_argument("zrk: the network has no layer \"" + name + "\"");
}

const Layer& Network::layer(const std::string& name) const { return const_cast<Network*>(this)->layer(name); }

void Network::bind(const std::string& name, float* destination, const std::vector<uint64_t>& dims) {
  Layer& l = layer(name);
  if (l.input) throw std::invalid_argument("zrk: \"" + name + "\" is an input layer; write it through getLayerData");
  if (!destination) throw std::invalid_argument("zrk: null buffer given for layer \"" + name + "\"");
  if (element_count(dims) != l.data.size()) {
    throw std::invalid_argument("zrk: the buffer given for layer \"" + name + "\" has " +
                                std::to_string(element_count(dims)) + " elements, the layer " +
                                std::to_string(l.data.size()));
  }
  l.bound = destination;
}

float Network::motion(const float* planes) {
  // Similarity of the colour planes to those of the previous inference: the
  // sum of the element-wise minimum over the sum of the maximum (an
  // intersection over union of intensities). 1 for an unchanged frame, lower
  // as more of the frame changes; 0 when there is no previous frame, so the
  // first frame counts as a change.
  constexpr size_t n = 3 * kPlane;
  if (previous_frame_.size() != n) {
    previous_frame_.resize(n);
    for (size_t i = 0; i < n; ++i) previous_frame_[i] = to_byte_range(planes[i]);
    return 0.0f;
  }
  // One pass that compares and keeps the frame, four values at a time. The
  // sums run in eight interleaved partial sums: one running sum is a chain
  // of dependent additions that costs more than the rest of the pass. Byte
  // values (what callers write) sum exactly in double in any order.
  using Doubles = double __attribute__((vector_size(16)));
  using Floats2 = float __attribute__((vector_size(8)));
  const auto widen = [](Floats4 v, Doubles& first, Doubles& second) {
    first += __builtin_convertvector(Floats2{v[0], v[1]}, Doubles);
    second += __builtin_convertvector(Floats2{v[2], v[3]}, Doubles);
  };
  constexpr size_t kStep = 8;
  static_assert(n % kStep == 0);
  Doubles low0 = {}, low1 = {}, low2 = {}, low3 = {}, high0 = {}, high1 = {}, high2 = {}, high3 = {};
  float* previous = previous_frame_.data();
  for (size_t i = 0; i < n; i += kStep) {
    const Floats4 a = to_byte_range(load4(planes + i)), b = load4(previous + i);
    const Floats4 c = to_byte_range(load4(planes + i + 4)), d = load4(previous + i + 4);
    store4(previous + i, a);
    store4(previous + i + 4, c);
    widen(a < b ? a : b, low0, low1);
    widen(a < b ? b : a, high0, high1);
    widen(c < d ? c : d, low2, low3);
    widen(c < d ? d : c, high2, high3);
  }
  const double low_sum = (low0[0] + low0[1]) + (low1[0] + low1[1]) + (low2[0] + low2[1]) + (low3[0] + low3[1]);
  const double high_sum = (high0[0] + high0[1]) + (high1[0] + high1[1]) + (high2[0] + high2[1]) + (high3[0] + high3[1]);
  return high_sum > 0.0 ? static_cast<float>(low_sum / high_sum) : 1.0f;
}

void Network::find_faces(const float*, float* faces) {
  std::fill(faces, faces + size_t{kFaceSlots} * kFaceValues, 0.0f);
}

void Network::infer() {
  const float* planes = layer(kInputLayer).data.data();
  Layer& mask = layer(kMaskLayer);
  segment(planes, mask.data.data());
  float* values = mask.data.data();
  float* upsampled = layer(kMaskUpsampledLayer).data.data();
  static_assert(kPlane % 4 == 0);
  for (size_t i = 0; i < kPlane; i += 4) {
    const Floats4 v = to_byte_range(load4(values + i));
    store4(values + i, v);
    store4(upsampled + i, v);
  }

  Layer& gesture = layer(kGestureLayer);
  std::fill(gesture.data.begin(), gesture.data.end(), 0.0f);
  gesture.data[kNoGestureClass] = 1.0f;
  find_faces(planes, layer(kFacesLayer).data.data());
  layer(kMotionLayer).data[0] = motion(planes);

  for (Layer& l : layers_) {
    if (l.bound) {
      std::memcpy(l.bound, l.data.data(), l.data.size() * sizeof(float));
      l.bound = nullptr;
    }
  }
}

}  // namespace zrk::detail
