// Drives Pluginery's timers by a test's own time: after useTestTime(true)
// timers arm nothing on the message queue; advance() moves the test time and
// runs, on the calling thread and in due order, every timer that has come due.
#ifndef HOSTLIBS_PLUGINERY_TESTING_PLUGINERY_TESTING_H_
#define HOSTLIBS_PLUGINERY_TESTING_PLUGINERY_TESTING_H_

#include <cstdint>
#include <vector>

namespace Pluginery::testing {

struct PendingTimer {
  std::int32_t id;
  std::uint32_t delayMs;
  std::uint64_t dueMs;  // on the test time
  std::int32_t mode;
  bool flag;
};

// Also forgets every pending timer and sets the test time to 0.
void useTestTime(bool enabled);
std::vector<PendingTimer> pending();
std::uint64_t now();
void advance(std::uint64_t ms);

}  // namespace Pluginery::testing

#endif  // HOSTLIBS_PLUGINERY_TESTING_PLUGINERY_TESTING_H_
