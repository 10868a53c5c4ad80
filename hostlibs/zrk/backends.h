// The engine's back ends: the person-segmentation model and the reference
// network.
#ifndef HOSTLIBS_ZRK_BACKENDS_H_
#define HOSTLIBS_ZRK_BACKENDS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>
#include <cstdint>

#include "hostlibs/zrk/network.h"

namespace zrk::detail {

inline constexpr const char* kReferenceModelId = "reference";

// The deterministic reference network: mask = (B + G + R + previous mask) / 4.
std::unique_ptr<Network> make_reference_network(const std::string& engine);

// A person-segmentation model (a TensorFlow Lite file whose one input is
// [1, H, W, 3] RGB in 0..1 and whose one output is [1, H, W, 1] in 0..1),
// run on `threads` threads (1: the caller's thread only). Throws
// std::runtime_error naming the file and what is wrong with it.
std::unique_ptr<Network> make_segmentation_network(const std::string& engine, const std::string& model_file,
                                                   size_t threads);

// A whole model file; throws std::runtime_error naming the file.
std::vector<uint8_t> read_model_file(const std::string& path);

// Threads a segmentation network uses unless told otherwise.
size_t default_inference_threads();

}  // namespace zrk::detail

#endif  // HOSTLIBS_ZRK_BACKENDS_H_
