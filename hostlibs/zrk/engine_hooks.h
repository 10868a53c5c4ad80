// Process-wide state behind the testing interface (testing/engine_testing.h):
// the device list a test imposes and the call record. Off unless a test
// turns it on; `active` lets the engine skip the lock on every call.
#ifndef HOSTLIBS_ZRK_ENGINE_HOOKS_H_
#define HOSTLIBS_ZRK_ENGINE_HOOKS_H_

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zrk::detail {

struct EngineHooks {
  std::atomic<bool> active{false};  // devices or recording set
  std::mutex mutex;
  std::optional<std::vector<std::string>> devices;  // guarded by mutex
  bool recording = false;                           // guarded by mutex
  std::vector<std::string> calls;                   // guarded by mutex

  void update_active() { active = devices.has_value() || recording; }  // REQUIRES: mutex held
};

EngineHooks& engine_hooks();

}  // namespace zrk::detail

#endif  // HOSTLIBS_ZRK_ENGINE_HOOKS_H_
