/*
 * Runs a device's nested enumeration on a worker thread and lets callers wait for its state
 * changes. A caller stores the wanted state and a fresh promise under state_mutex_, then blocks;
 * the worker reports through set_state, which keeps the promise. The thread function's last block
 * also wakes a pending stop. operations_mutex_ is held for a whole start, stop or terminate, so
 * there is at most one waiter and one promise is enough.
 */
#include "headset/devices/dci/nested_enumeration.h"

#include <system_error>

#include "headset/devices/dci/cdevice.h"
#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/logger.h"

namespace ulkora::dci {

NestedEnumerationState::NestedEnumerationState() : worker_(L"nested") {}

NestedEnumerationState::~NestedEnumerationState() { terminate(); }

std::uint32_t NestedEnumerationState::state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return current_;
}

// Returns with `lock` released. The wait has to happen unlocked because the worker needs
// state_mutex_ to report, and the promise is replaced each time since a std::promise can be kept
// only once.
void NestedEnumerationState::wait_for_state(std::unique_lock<std::mutex>& lock, std::uint32_t target, bool delay) {
  desired_ = target;
  promise_ = std::promise<int>();
  delay_promise_ = delay;
  std::future<int> reached = promise_.get_future();
  logger().debug(L"NestedEnumerationState::wait_for_state: waiting for nested enumeration state %d\n",
                 static_cast<int>(target));
  lock.unlock();
  reached.wait();
}

void NestedEnumerationState::set_state(std::uint32_t state) {
  if (desired_ != 0 && state == desired_) {
    // A delayed promise is not kept on the match: desired_ stays set and the waiter sleeps on
    // until the end of nested_thread_function releases it.
    if (delay_promise_) {
      logger().debug(L"NestedEnumerationState::set_state: Reached desired state %d (from state %d), delaying promise\n",
                     static_cast<int>(desired_), static_cast<int>(current_));
    } else {
      logger().debug(L"NestedEnumerationState::set_state: Reached desired state %d (from state %d), promise kept\n",
                     static_cast<int>(desired_), static_cast<int>(current_));
      // For start, desired_ is 1, the worker reports 1, the promise is kept and desired_ drops to
      // 0, meaning nobody waits. The waiter may wake before current_ changes below, but state()
      // needs the same mutex and so reads the new value.
      promise_.set_value(0);
      desired_ = 0;
    }
  }
  current_ = state;
}

void NestedEnumerationState::start(std::shared_ptr<CDevice> device) {
  logger().debug(L"NestedEnumerationState::start entered\n");
  std::lock_guard<std::mutex> ops(operations_mutex_);
  std::unique_lock<std::mutex> lock(state_mutex_);
  if (current_ != kNotStarted && current_ != kTerminated) {
    logger().critical(L"NestedEnumerationState::start: Unexpected state when starting enumeration [%d]\n",
                      static_cast<int>(current_));
  }
  // state_mutex_ is still held, so a fast worker blocks at its first set_state until
  // wait_for_state has stored the wanted state; otherwise kRunning could be missed and the wait
  // would not end.
  if (worker_.start([this, device = std::move(device)]() mutable { nested_thread_function(std::move(device)); }) ==
      0) {
    wait_for_state(lock, kRunning, false);
    logger().debug(L"NestedEnumerationState::start: Enumeration thread started\n");
  } else {
    logger().critical(L"NestedEnumerationState::start: Nested enumeration is already running [%d]\n",
                      static_cast<int>(current_));
  }
}

void NestedEnumerationState::stop() {
  logger().debug(L"NestedEnumerationState::stop entered\n");
  std::lock_guard<std::mutex> ops(operations_mutex_);
  std::unique_lock<std::mutex> lock(state_mutex_);
  switch (current_) {
    case kRunning:
      // The request is just current_ going from 1 to 3, which state() makes readable; the wait
      // then lasts until the thread function is leaving.
      current_ = kStopRequested;
      wait_for_state(lock, kStopped, true);
      logger().info(L"NestedEnumerationState::stop: Enumeration stopped\n");
      break;
    case kStopped: logger().info(L"NestedEnumerationState::stop: Enumeration already stopped\n"); break;
    case kNotStarted:
    case kTerminated: logger().info(L"NestedEnumerationState::stop: Enumeration thread not running\n"); break;
    default:
      logger().critical(L"NestedEnumerationState::stop: Unexpected state when stopping enumeration [%d]\n",
                        static_cast<int>(current_));
  }
}

void NestedEnumerationState::terminate() {
  logger().debug(L"NestedEnumerationState::terminate entered\n");
  std::lock_guard<std::mutex> ops(operations_mutex_);
  std::unique_lock<std::mutex> lock(state_mutex_);
  // In this state and in kTerminated no worker is left to report, so waiting would never return.
  if (current_ == kNotStarted) {
    logger().debug(L"NestedEnumerationState::terminate: Enumeration thread not started, simply returning\n");
    return;
  }
  if (current_ == kTerminated) {
    logger().debug(L"NestedEnumerationState::terminate: Enumeration thread already terminated, simply returning\n");
    return;
  }
  worker_.request_terminate();
  wait_for_state(lock, kTerminated, false);
  worker_.terminate();
  logger().debug(L"NestedEnumerationState::terminate: Enumeration thread terminated\n");
}

void NestedEnumerationState::nested_thread_function(std::shared_ptr<CDevice> device) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    set_state(kRunning);
  }
  const wchar_t* name = device->product_name().c_str();
  // std::system_error must be caught ahead of its base std::exception. The handlers log and fall
  // through, so the closing block still reports kTerminated.
  try {
    device->nested_enumeration();
  } catch (const dci_exception& e) {
    const wchar_t* msg = e.wmessage().c_str();
    switch (e.code()) {
      case 1003:
        logger().info(L"nested_thread_function: device [%s] removed, stop nested enumeration and remove nested device: %s\n",
                      name, msg);
        break;
      case 1006:
      case 1116:
        logger().info(L"nested_thread_function: device [%s] is inaccessible, stop nested enumeration: %s\n", name, msg);
        break;
      case 1111:
        logger().info(L"nested_thread_function: device [%s] is in recovery, stop nested enumeration: %s\n", name, msg);
        break;
      case 10005:
        logger().info(L"nested_thread_function: device [%s] returned unexpectedly, stop nested enumeration: %s\n",
                      name, msg);
        break;
      default:
        logger().critical(L"nested_thread_function: nested enumeration terminated for device [%s] due to unhandled DCI "
                          L"exception: error %d, message: %s\n",
                          name, e.code(), msg);
    }
  } catch (const std::system_error& e) {
    logger().error(L"nested_thread_function: nested enumeration terminated for device [%s] due to system error: "
                   L"message: %S\n",
                   name, e.what());
  } catch (const std::exception& e) {
    logger().critical(L"nested_thread_function: nested enumeration terminated for device [%s] due to unhandled C++ "
                      L"exception: %S\n",
                      name, e.what());
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A pending stop waits for 2 and is released here; a pending terminate waits for 6 and is left
    // to set_state below.
    if (desired_ != 0 && desired_ != kTerminated) {
      logger().error(L"nested_thread_function: Thread terminating for device [%s] but somebody is waiting for another "
                     L"state (%d), cancelling wait\n",
                     name, static_cast<int>(desired_));
      promise_.set_value(0);
      desired_ = 0;
    }
    set_state(kTerminated);
  }
  // Dropped after the report and outside the lock: if this is the last reference, a terminate()
  // run by the device's destruction finds kTerminated and returns instead of waiting for its own
  // thread.
  device.reset();
}

}  // namespace ulkora::dci
