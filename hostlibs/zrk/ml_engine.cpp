/*
 * Keeps the named networks in a map and forwards layer calls and infer to the one marked current.
 * A create checks the engine and device names, builds the network in full and only then stores it,
 * so a failed one leaves the map and the current network as they were; switching only moves the
 * pointer. Layer calls and infer need a successful create first. The calls also write to
 * process-wide hooks, which tests use to replace the device list and to read back what was called.
 */
#include "hostlibs/zrk/ml_engine.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "hostlibs/zrk/backends.h"
#include "hostlibs/zrk/engine_hooks.h"
#include "hostlibs/zrk/model_folder.h"
#include "hostlibs/zrk/network.h"

namespace zrk {
namespace {

constexpr std::array<const char*, 4> kEngines = {"OpenVINO", "Tensorflow-Lite", "CoreML", "ONNXRuntime"};
constexpr const char* kCpu = "CPU";

// Adds a line to the test's call record, when one is kept.
template <typename MakeLine>
void record(MakeLine make_line) {
  auto& hooks = detail::engine_hooks();
  // The relaxed flag only decides whether to take the lock, so without hooks a call costs one load
  // and its text is never built. Whether a recorder is alive is decided under the mutex.
  if (!hooks.active.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(hooks.mutex);
  if (hooks.recording) hooks.calls.push_back(make_line());
}

std::vector<std::string> supported_devices() {
  auto& hooks = detail::engine_hooks();
  if (hooks.active.load(std::memory_order_relaxed)) {
    std::lock_guard lock(hooks.mutex);
    // The copy is made before the lock is released, so a device list being replaced on another
    // thread cannot be seen half changed.
    if (hooks.devices) return *hooks.devices;
  }
  return {kCpu};
}

std::string dims_text(const std::vector<uint64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + std::to_string(dims[i]);
  return s + "]";
}

}  // namespace

namespace detail {
EngineHooks& engine_hooks() {
  // One instance for the process, constructed on first use, so it is ready whichever caller comes
  // first.
  static EngineHooks hooks;
  return hooks;
}
}  // namespace detail

struct MLEngine::Impl {
  std::map<std::string, std::unique_ptr<detail::Network>> networks;
  // Points into a network owned by the map and is null until the first create. Moving the engine
  // keeps it valid, because the whole Impl changes owner.
  detail::Network* current = nullptr;
  bool faces_enabled = true;  // see setOutputEnabled

  detail::Network& network() const {
    if (!current) throw std::logic_error("zrk: no network has been created on this engine");
    return *current;
  }
};

MLEngine::MLEngine() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete Impl.
MLEngine::~MLEngine() = default;
MLEngine::MLEngine(MLEngine&&) noexcept = default;
MLEngine& MLEngine::operator=(MLEngine&&) noexcept = default;

void MLEngine::create(const std::string& engine, const std::string& networkId, const std::string& device,
                      const std::string& modelId) {
  // A lambda, so the text is put together only when a recorder asks for it.
  const auto line = [&] { return "create(" + engine + ", " + networkId + ", " + device + ", " + modelId + ")"; };
  try {
    create_network(engine, networkId, device, modelId);
  } catch (...) {
    // The outcome is known only after the attempt, so create records last and passes the same
    // exception on.
    record([&] { return line() + " -> error"; });
    throw;
  }
  record(line);
}

void MLEngine::create_network(const std::string& engine, const std::string& networkId, const std::string& device,
                              const std::string& modelId) {
  if (std::find(kEngines.begin(), kEngines.end(), engine) == kEngines.end()) {
    throw std::invalid_argument("zrk: unknown engine \"" + engine + "\"");
  }
  // The device is only checked against this list; it is not handed to the network, so each
  // accepted name runs the same way.
  const std::vector<std::string> devices = supported_devices();
  if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
    std::string available;
    for (const std::string& d : devices) available += (available.empty() ? "" : ", ") + d;
    throw std::invalid_argument("zrk: device \"" + device + "\" is not available for " + engine + " (available: " +
                                available + ")");
  }
  std::unique_ptr<detail::Network> network;
  // Tested before a path is formed, so the reference network needs no file.
  if (modelId == detail::kReferenceModelId) {
    network = detail::make_reference_network(engine);
  } else {
    const std::string path = modelFilePath(modelId);
    std::error_code ec;
    // With the error_code overload an unreadable path counts as not found and gives the message
    // below, not a filesystem_error.
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw std::runtime_error("zrk: model \"" + modelId + "\" not found: " + path +
                               " does not exist (the models are installed by scripts/install-deps and the build)");
    }
    network = detail::make_segmentation_network(engine, path, detail::default_inference_threads());
  }
  auto& slot = impl_->networks[networkId];
  // Replacing a network of the same id destroys the old one and its layer buffers. The current
  // pointer may have referred to it, so it is set again at once.
  slot = std::move(network);
  impl_->current = slot.get();
}

std::vector<std::string> MLEngine::getSupportedDevices(const std::string& engine) const {
  record([&] { return "getSupportedDevices(" + engine + ")"; });
  return supported_devices();
}

bool MLEngine::switchEngine(const std::string& engine, const std::string& networkId) {
  auto it = impl_->networks.find(networkId);
  // Both must match: a network created as "a" on OpenVINO is not found when asked for as "a" on
  // CoreML.
  const bool found = it != impl_->networks.end() && it->second->engine() == engine;
  if (found) impl_->current = it->second.get();
  record([&] { return "switchEngine(" + engine + ", " + networkId + ") -> " + (found ? "true" : "false"); });
  return found;
}

std::vector<std::string> MLEngine::getInputLayerNames() const {
  record([] { return std::string("getInputLayerNames()"); });
  return impl_->network().input_layer_names();
}

const std::vector<uint64_t> MLEngine::getLayerDims(const std::string& layer) const {
  record([&] { return "getLayerDims(" + layer + ")"; });
  return impl_->network().layer(layer).dims;
}

void* MLEngine::getLayerData(const std::string& layer) {
  record([&] { return "getLayerData(" + layer + ")"; });
  return impl_->network().layer(layer).data.data();
}

void MLEngine::setLayerData(const std::string& layer, std::any value, const std::vector<uint64_t>& dims) {
  record([&] { return "setLayerData(" + layer + ", " + dims_text(dims) + ")"; });
  float* destination = nullptr;
  // The pointer form of any_cast gives null on another type and does not throw. The match is
  // exact, so a const float* is refused; a null buffer gets through here and is refused by bind.
  if (auto* p = std::any_cast<void*>(&value)) {
    destination = static_cast<float*>(*p);
  } else if (auto* f = std::any_cast<float*>(&value)) {
    destination = *f;
  } else {
    throw std::invalid_argument("zrk: setLayerData for \"" + layer + "\" needs a void* or float* buffer");
  }
  impl_->network().bind(layer, destination, dims);
}

void MLEngine::setOutputEnabled(const std::string& layer, bool enabled) {
  record([&] { return "setOutputEnabled(" + layer + ", " + (enabled ? "true" : "false") + ")"; });
  if (layer != detail::kFacesLayer) {
    throw std::invalid_argument("zrk: only \"" + std::string(detail::kFacesLayer) + "\" can be left out, not \"" +
                                layer + "\"");
  }
  impl_->faces_enabled = enabled;
}

void MLEngine::infer() {
  record([] { return std::string("infer()"); });
  impl_->network().infer(impl_->faces_enabled);
}

}  // namespace zrk
