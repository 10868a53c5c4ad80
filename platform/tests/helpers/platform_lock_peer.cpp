// Test peer of the named mutex: takes the mutex named argv[1], writes "locked"
// and a line end on standard output, then holds the mutex for argv[2] ms (or
// until killed) and exits with 0. Exits with 3 when the mutex was not taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/named_mutex.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::error_code ec;
  auto mutex = platform::NamedMutex::open(argv[1], ec);
  if (!mutex || !mutex->lock_for(std::chrono::milliseconds(5000))) return 3;
  std::printf("locked\n");
  std::fflush(stdout);
  // Playing the slow owner: the mutex stays taken for the time it was told.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  return 0;
}
