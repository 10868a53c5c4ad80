#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform::random {
namespace {
// The classic C library linear congruential generator; its upper bits give the
// 15-bit values. State is per thread, as callers on different threads must not
// disturb each other's sequences.
thread_local unsigned int t_state = 1;
}  // namespace

void seed(unsigned int value) { t_state = value; }

int rand15() {
  t_state = t_state * 214013u + 2531011u;
  return static_cast<int>((t_state >> 16) & 0x7FFFu);
}

bool secure_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(out, 0, size);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform::random
