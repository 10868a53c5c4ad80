// Crashes on purpose after installing the crash report: crash_helper <report> segv|abort|throw
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/crash.h"

namespace {
void after_report(const char* path, bool written) { std::fprintf(stderr, "report %s %d\n", path, written ? 1 : 0); }

[[gnu::noinline]] void crash_here(const char* how) {
  if (std::strcmp(how, "segv") == 0) {
    volatile int* p = nullptr;
    *p = 42;
  } else if (std::strcmp(how, "abort") == 0) {
    std::abort();
  } else {
    throw std::runtime_error("unhandled");
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  if (!platform::crash::install(argv[1], &after_report)) return 65;
  crash_here(argv[2]);
  return 0;
}
