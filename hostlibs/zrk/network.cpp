/*
 * Owns the layer buffers and runs one inference over them. The colour planes are read in one pass
 * that yields the motion sums and fills the model inputs the back end asked for; the back end then
 * writes mask and faces, and last the bound outputs are copied to the callers' buffers. The
 * constructor sizes each layer and nothing here resizes it later, so pointers into a layer stay
 * valid between infers.
 */
#include "hostlibs/zrk/network.h"

#include "hostlibs/zrk/frame_pass.h"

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
    // Checked before multiplying: a product that wrapped could equal a layer's size and let a
    // wrong shape through, while SIZE_MAX matches no layer.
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

// The cast only reuses the lookup above, which changes nothing.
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
  // A second bind before the infer replaces the first; the buffer must live until that infer has
  // run.
  l.bound = destination;
}

void Network::find_faces(const float*, float* faces) {
  std::fill(faces, faces + size_t{kFaceSlots} * kFaceValues, 0.0f);
}

Network::ModelInputs Network::model_inputs() { return {}; }

void store_mask(const float* values, float scale, float* mask, float* copy) {
  // The loop has no remainder step, so the plane must divide by four: 144 x 256 = 36864 values
  // make 9216 groups.
  static_assert(kPlane % 4 == 0);
  for (size_t i = 0; i < kPlane; i += 4) {
    const Floats4 v = to_byte_range(load4(values + i) * scale);
    store4(mask + i, v);
    store4(copy + i, v);
  }
}

void Network::infer(bool faces) {
  const float* planes = layer(kInputLayer).data.data();
  // The motion value is the similarity of the colour planes to those of the
  // previous inference: the sum of the element-wise minimum over the sum of
  // the maximum (an intersection over union of intensities). 1 for an
  // unchanged frame, lower as more of the frame changes; 0 when there is no
  // previous frame, so the first frame counts as a change.
  if (previous_frame_.empty()) previous_frame_.assign(3 * kPlane, 0.0f);
  // Asked before the pass, since the pass fills these buffers and segment and find_faces run after
  // it.
  const ModelInputs inputs = model_inputs();
  const MotionSums sums = run_frame_pass(planes, {previous_frame_.data(), inputs.rgb, inputs.half_rgb});
  float motion = 0.0f;
  // A frame of all 100 after one of all 50 gives 50 / 100 = 0.5. Two black frames have a high sum
  // of 0 and count as unchanged, which also avoids 0 / 0.
  if (has_previous_) motion = sums.high > 0.0 ? static_cast<float>(sums.low / sums.high) : 1.0f;
  has_previous_ = true;

  segment(planes, layer(kMaskLayer).data.data(), layer(kMaskUpsampledLayer).data.data());
  Layer& gesture = layer(kGestureLayer);
  std::fill(gesture.data.begin(), gesture.data.end(), 0.0f);
  gesture.data[kNoGestureClass] = 1.0f;
  float* found = layer(kFacesLayer).data.data();
  if (faces) {
    find_faces(planes, found);
  } else {
    // The qualified name bypasses the back end's override, so no detector runs and the zeros
    // replace faces left from an earlier infer.
    Network::find_faces(planes, found);  // none
  }
  layer(kMotionLayer).data[0] = motion;

  for (Layer& l : layers_) {
    if (l.bound) {
      std::memcpy(l.bound, l.data.data(), l.data.size() * sizeof(float));
      // Cleared so that a later infer does not write to a buffer the caller may have freed.
      l.bound = nullptr;
    }
  }
}

}  // namespace zrk::detail
