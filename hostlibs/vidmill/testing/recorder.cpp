#include "hostlibs/vidmill/testing/recorder.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/no_destructor.h"
#include "hostlibs/vidmill/testing/recorder_internal.h"

namespace vidmill::testing {
namespace {

struct State {
  std::mutex mu;
  bool recording = false;        // guarded by mu
  std::vector<Call> calls;       // guarded by mu
  std::map<int, int> failures;   // guarded by mu
};

State& state() {
  static parlune::NoDestructor<State> s;  // never destroyed: objects may outlive static destruction order
  return *s;
}

// Set while recording or any failure is armed, so that the seam costs the
// normal path one load.
std::atomic<bool> g_active{false};

void update_active(State& s) { g_active.store(s.recording || !s.failures.empty(), std::memory_order_relaxed); }

}  // namespace

void set_recording(bool on) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.recording = on;
  s.calls.clear();
  update_active(s);
}

std::vector<Call> take_calls() {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<Call> out;
  out.swap(s.calls);
  return out;
}

void fail_method(int method, int code) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (code == 0) {
    s.failures.erase(method);
  } else {
    s.failures[method] = code;
  }
  update_active(s);
}

void reset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.recording = false;
  s.calls.clear();
  s.failures.clear();
  update_active(s);
}

namespace internal {

bool active() { return g_active.load(std::memory_order_relaxed); }

void record(const Call& call) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.recording) s.calls.push_back(call);
}

int forced_failure(int method) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.failures.find(method);
  return it == s.failures.end() ? 0 : it->second;
}

}  // namespace internal
}  // namespace vidmill::testing
