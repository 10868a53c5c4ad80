/*
 * Sets and clears the process-wide hooks that the engine consults during its calls. Each access
 * holds the hooks' mutex, and a change of the device list or of recording is followed by a refresh
 * of the active flag, which the engine tests before it looks at either.
 */
#include "hostlibs/zrk/testing/engine_testing.h"

#include "hostlibs/zrk/engine_hooks.h"

namespace zrk::testing {

using detail::engine_hooks;

ScopedDevices::ScopedDevices(std::vector<std::string> devices) {
  auto& h = engine_hooks();
  std::lock_guard lock(h.mutex);
  h.devices = std::move(devices);
  h.update_active();
}

ScopedDevices::~ScopedDevices() {
  auto& h = engine_hooks();
  std::lock_guard lock(h.mutex);
  h.devices.reset();
  h.update_active();
}

CallRecorder::CallRecorder() {
  auto& h = engine_hooks();
  std::lock_guard lock(h.mutex);
  h.recording = true;
  h.calls.clear();
  h.update_active();
}

CallRecorder::~CallRecorder() {
  auto& h = engine_hooks();
  std::lock_guard lock(h.mutex);
  h.recording = false;
  h.calls.clear();
  h.update_active();
}

std::vector<std::string> CallRecorder::calls() const {
  auto& h = engine_hooks();
  std::lock_guard lock(h.mutex);
  // Copied under the lock, so later calls do not alter the result.
  return h.calls;
}

void CallRecorder::clear() {
  auto& h = engine_hooks();
  std::lock_guard lock(h.mutex);
  h.calls.clear();
}

}  // namespace zrk::testing
