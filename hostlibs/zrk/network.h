// One network of the engine: its named layers and the step that fills the
// output layers from the input layer.
//
// The layers, the gesture and the motion outputs are the same for each back
// end (see ml_engine.h); a back end turns the input planes into a person
// mask and face candidates, and names the model inputs that the infer's one
// pass over the frame writes for it. Not thread-safe: the engine's caller
// serialises.
#ifndef HOSTLIBS_ZRK_NETWORK_H_
#define HOSTLIBS_ZRK_NETWORK_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zrk::detail {

inline constexpr int kHeight = 144;
inline constexpr int kWidth = 256;
inline constexpr int kPlanes = 4;  // B, G, R, previous mask
inline constexpr int kGestureClasses = 9;
inline constexpr int kNoGestureClass = 1;
inline constexpr int kFaceValues = 1439;
inline constexpr int kFaceSlots = 5;

inline constexpr const char* kInputLayer = "input";
inline constexpr const char* kMaskLayer = "segmentation";
inline constexpr const char* kMaskUpsampledLayer = "segmentation_upsampled";
inline constexpr const char* kGestureLayer = "gesture";
inline constexpr const char* kFacesLayer = "faces_and_landmarks";
inline constexpr const char* kMotionLayer = "motion";

// A byte value as a float: clamped to 0..255, NaN taken as 0.
inline float to_byte_range(float v) { return v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f; }

// The per-pixel loops work on four floats at a time through the compiler's
// vector type; each lane computes what the scalar code does.
using Floats4 = float __attribute__((vector_size(16)));
inline Floats4 load4(const float* p) {
  Floats4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, Floats4 v) { std::memcpy(p, &v, sizeof v); }
// Four pixels' planar R, G and B written as r g b r g b ... (12 floats).
inline void store_rgb4(float* p, Floats4 r, Floats4 g, Floats4 b) {
  const Floats4 rg_low = __builtin_shufflevector(r, g, 0, 4, 1, 5);
  const Floats4 rg_high = __builtin_shufflevector(r, g, 2, 6, 3, 7);
  store4(p, __builtin_shufflevector(rg_low, b, 0, 1, 4, 2));
  store4(p + 4, __builtin_shufflevector(__builtin_shufflevector(rg_low, b, 3, 5, 3, 5), rg_high, 0, 1, 4, 5));
  store4(p + 8, __builtin_shufflevector(rg_high, b, 6, 2, 3, 7));
}
// Lane-wise a < b ? a : b and a < b ? b : a, NaN lanes and signed zeros
// included: that is how the SSE minimum and maximum instructions are
// defined, which the compiler does not use for the conditional itself.
inline Floats4 min4(Floats4 a, Floats4 b) {
#ifdef __SSE2__
  return _mm_min_ps(a, b);
#else
  return a < b ? a : b;
#endif
}
inline Floats4 max4(Floats4 a, Floats4 b) {
#ifdef __SSE2__
  return _mm_max_ps(b, a);
#else
  return a < b ? b : a;
#endif
}
inline Floats4 to_byte_range(Floats4 v) {
  const Floats4 zero = {}, top = zero + 255.0f;
  return min4(max4(zero, v), top);
}

struct Layer {
  std::string name;
  std::vector<uint64_t> dims;
  std::vector<float> data;
  bool input = false;
  float* bound = nullptr;  // caller's buffer for the next infer (outputs only)
};

class Network {
 public:
  virtual ~Network() = default;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const std::string& engine() const { return engine_; }
  std::vector<std::string> input_layer_names() const;

  // Throw std::invalid_argument for a name the network does not have.
  Layer& layer(const std::string& name);
  const Layer& layer(const std::string& name) const;

  // See MLEngine::setLayerData.
  void bind(const std::string& name, float* destination, const std::vector<uint64_t>& dims);

  // With `faces` false the faces layer is zero-filled instead of found.
  void infer(bool faces = true);

 protected:
  explicit Network(std::string engine);

  // The back end's model inputs that the infer's one pass over the frame
  // (frame_pass.h) writes before segment and find_faces run; null: not
  // wanted. Asked at every infer; by default none.
  struct ModelInputs {
    float* rgb = nullptr;       // kHeight x kWidth interleaved R, G, B, 0..1
    float* half_rgb = nullptr;  // the frame halved (2 x 2 means), R, G, B in -1..1
  };
  virtual ModelInputs model_inputs();

  // Writes kHeight x kWidth mask values (row after row), each clamped to
  // 0..255 with NaN as 0 (to_byte_range), into both `mask` and `copy`, from
  // the input layer's planes (each kHeight x kWidth, values 0..255).
  virtual void segment(const float* planes, float* mask, float* copy) = 0;

  // Writes kFaceSlots candidates of kFaceValues values (faces.h) from the
  // same planes; the default finds none.
  virtual void find_faces(const float* planes, float* faces);

 private:
  std::string engine_;
  std::vector<Layer> layers_;
  std::vector<float> previous_frame_;  // clamped B, G, R planes of the previous infer
  bool has_previous_ = false;
};

// mask[i] = copy[i] = to_byte_range(values[i] * scale) for kHeight x kWidth
// values.
void store_mask(const float* values, float scale, float* mask, float* copy);

}  // namespace zrk::detail

#endif  // HOSTLIBS_ZRK_NETWORK_H_
