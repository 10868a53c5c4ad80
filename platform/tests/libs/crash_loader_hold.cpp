// Loaded by crash_helper. With CRASH_HELPER_HOLD_FD set, its constructor
// runs inside dlopen, under the loader's lock, tells the helper so through
// that descriptor and never returns, so that the lock stays held. Otherwise
// it loads as any library, and crash_loader_call crashes from inside it.
#include <unistd.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void hold_the_loader() {
  const char* fd = std::getenv("CRASH_HELPER_HOLD_FD");
  if (fd == nullptr) return;
  const char byte = 1;
  if (::write(std::atoi(fd), &byte, 1) != 1) return;
  for (;;) ::pause();
}

}  // namespace

extern "C" [[gnu::noinline, gnu::visibility("default")]] void crash_loader_call(void (*crash)()) {
  crash();
  asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
}
