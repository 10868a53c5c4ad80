// For the tests whose callbacks come through the main thread's message queue
// (getter hosts, prompters): the test thread pumps that queue while it waits.
#ifndef COMMKIT_HTTP_TESTS_MAIN_THREAD_PUMP_H_
#define COMMKIT_HTTP_TESTS_MAIN_THREAD_PUMP_H_

#include <chrono>

#include "platform/clock.h"
#include "platform/window.h"

namespace cmtest {

// Pumps the main thread until pred() (the limit only catches a hang).
template <class Pred>
bool PumpUntil(Pred pred) {
  const auto end = platform::Clock::real().steady_now() + std::chrono::seconds(60);
  while (!pred()) {
    if (platform::Clock::real().steady_now() > end) return false;
    platform::window::pump(5);
  }
  return true;
}

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTS_MAIN_THREAD_PUMP_H_
