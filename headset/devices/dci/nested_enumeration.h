// The state machine around a device's nested-enumeration worker ("nested"):
// start, stop and terminate from any thread, each waiting until the worker
// reached the state it asked for.
#ifndef HEADSET_DEVICES_DCI_NESTED_ENUMERATION_H_
#define HEADSET_DEVICES_DCI_NESTED_ENUMERATION_H_

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include "headset/devices/dci/thread.h"

namespace ulkora::dci {

class CDevice;

class NestedEnumerationState {
 public:
  enum : std::uint32_t { kNotStarted = 0, kRunning = 1, kStopped = 2, kStopRequested = 3, kTerminated = 6 };

  NestedEnumerationState();
  ~NestedEnumerationState();
  void start(std::shared_ptr<CDevice> device);
  void stop();
  void terminate();
  std::uint32_t state();

 private:
  void wait_for_state(std::unique_lock<std::mutex>& lock, std::uint32_t target, bool delay);
  void set_state(std::uint32_t state);  // REQUIRES: state_mutex_ held
  void nested_thread_function(std::shared_ptr<CDevice> device);

  thread_t worker_;
  std::mutex operations_mutex_;  // serialises start, stop, terminate; taken before state_mutex_
  std::mutex state_mutex_;       // guards the four fields below
  std::uint32_t current_ = kNotStarted;
  std::uint32_t desired_ = 0;
  bool delay_promise_ = false;
  std::promise<int> promise_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_NESTED_ENUMERATION_H_
