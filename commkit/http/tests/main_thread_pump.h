// For the tests whose callbacks come through the main thread's message queue
// (getter hosts, prompters): the test thread pumps that queue while it waits.
#ifndef COMMKIT_HTTP_TESTS_MAIN_THREAD_PUMP_H_
#define COMMKIT_HTTP_TESTS_MAIN_THREAD_PUMP_H_

#include "platform/window.h"
#include "testkit/wait/wait.h"

namespace cmtest {

// Waits for pred(), pumping the main thread's queue between the checks.
template <class Pred>
bool PumpUntil(Pred pred) {
  return testkit::wait_until([&] {
    platform::window::pump(0);
    return pred();
  });
}

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTS_MAIN_THREAD_PUMP_H_
