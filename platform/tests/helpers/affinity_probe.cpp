// Pins threads of its own through platform::thread_affinity:
// affinity_probe <allowed> <outside>. Exits 0 when a thread is pinned to
// processor <allowed> and refused processor <outside> (EINVAL), else 1.
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/thread_affinity.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto allowed = static_cast<unsigned>(std::atoi(argv[1]));
  const auto outside = static_cast<unsigned>(std::atoi(argv[2]));
  int pinned = -1;
  int refused = -1;
  std::thread([&] {
    refused = platform::thread_affinity::pin_current_thread(outside);
    pinned = platform::thread_affinity::pin_current_thread(allowed);
  }).join();
  return pinned == 0 && refused == EINVAL ? 0 : 1;
}
