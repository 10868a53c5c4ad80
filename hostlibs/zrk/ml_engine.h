// Our layer for the maker's machine-learning engine.
//
// An engine holds named networks, one of them current. Each network exposes
// its layers as named float buffers:
//
//   "input"                   [1, 4, 144, 256]  planar B, G, R and the previous
//                                                mask, each as 0..255 (written
//                                                by the caller; kept until it
//                                                is written again)
//   "segmentation"            [1, 1, 144, 256]  person mask, 0..255
//   "segmentation_upsampled"  [1, 1, 144, 256]  the same mask (the graph
//                                                enlarges it to the frame)
//   "gesture"                 [1, 9]            gesture class scores
//   "faces_and_landmarks"     [1, 1, 1, 5, 1439] up to five faces, best
//                                                first (box, 478 landmarks,
//                                                score; faces.h), empty
//                                                slots zero
//   "motion"                  [1, 1]            similarity of this input frame
//                                                to the previous one, 0..1
//                                                (1: unchanged; 0 on the
//                                                network's first frame)
//
// "gesture" always holds the scores of the no-gesture class (index 1 is 1,
// the rest 0). "low" and "medium" also run the face detector and landmark
// models of <resources>/models/velmora/faces/ (a missing or damaged one fails
// create, naming the file); "reference" finds no face (all zeros).
//
// Model ids: "low" and "medium" are person-segmentation models found under
// the resources folder (model_folder.h), "reference" is a small
// deterministic network for tests (mask = mean of the four input planes).
// Every engine name ("OpenVINO", "Tensorflow-Lite", "CoreML",
// "ONNXRuntime") runs on the same CPU back end, and its only device is "CPU".
//
// Errors throw std::exception subclasses with a message: std::runtime_error
// for a model that cannot be loaded, std::invalid_argument for a bad name or
// value, std::logic_error for a call that needs a current network before one
// exists.
//
// Thread rules: an engine is used by one thread at a time; distinct engines
// are independent. A moved-from engine may only be destroyed or assigned.
//
// Tests of code that drives the engine: testing/engine_testing.h.
#ifndef HOSTLIBS_ZRK_ML_ENGINE_H_
#define HOSTLIBS_ZRK_ML_ENGINE_H_

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zrk {

class MLEngine {
 public:
  // An engine without networks; getSupportedDevices works at once.
  MLEngine();
  ~MLEngine();
  MLEngine(MLEngine&&) noexcept;
  MLEngine& operator=(MLEngine&&) noexcept;
  MLEngine(const MLEngine&) = delete;
  MLEngine& operator=(const MLEngine&) = delete;

  // Loads `modelId` on that engine and device as the network `networkId`
  // (replacing one of the same id) and makes it current. Its layers start
  // zero-filled. Throws on an unknown engine, an unavailable device, or a
  // model that is missing or cannot be loaded; the engine is then unchanged.
  void create(const std::string& engine, const std::string& networkId, const std::string& device,
              const std::string& modelId);

  // The devices the engine can use on this machine: {"CPU"}.
  std::vector<std::string> getSupportedDevices(const std::string& engine) const;

  // Makes a network created earlier on that engine current again. False (and
  // nothing changes) when there is no such network.
  bool switchEngine(const std::string& engine, const std::string& networkId);

  // Layers of the current network that the caller writes; the first is the
  // image input.
  std::vector<std::string> getInputLayerNames() const;

  // Dimensions of a layer of the current network, outermost first.
  const std::vector<uint64_t> getLayerDims(const std::string& layer) const;

  // The current network's buffer of a layer: as many floats as the product
  // of its dimensions, valid until that network is replaced or the engine is
  // destroyed.
  void* getLayerData(const std::string& layer);

  // Asks the next infer() to write an output layer's values also into a
  // caller-owned buffer. `value` holds a void* or float* to at least the
  // product of `dims` floats; `dims` must have the layer's element count.
  // The request is used by that one infer() only.
  void setLayerData(const std::string& layer, std::any value, const std::vector<uint64_t>& dims);

  // Leaves the faces head out of this engine's following infers (`enabled`
  // false), on whichever network is current, or takes it in again (true, as
  // an engine starts): left out, "faces_and_landmarks" holds zeros (no face)
  // and the other layers are what they would have been. Only that layer can
  // be left out: any other name throws std::invalid_argument.
  void setOutputEnabled(const std::string& layer, bool enabled);

  // Runs the current network on its input layers; afterwards the output
  // layers (and the buffers given to setLayerData) hold the results.
  void infer();

 private:
  void create_network(const std::string& engine, const std::string& networkId, const std::string& device,
                      const std::string& modelId);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zrk

#endif  // HOSTLIBS_ZRK_ML_ENGINE_H_
