// Prints what this machine gives the components: the runtime folder, the
// program's own path and a few secure random bytes.
#include <cstdio>

#include "platform/module.h"
#include "platform/random.h"
#include "platform/runtime_dir.h"

int main() {
  std::error_code ec;
  const auto runtime = platform::runtime_dir(ec);
  if (ec) {
    std::fprintf(stderr, "runtime folder: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("runtime folder: %s\n", runtime.c_str());
  std::printf("program: %s\n", platform::module::program_path(ec).c_str());
  unsigned char bytes[8];
  if (!platform::random::secure_bytes(bytes, sizeof bytes)) return 1;
  std::printf("random:");
  for (unsigned char b : bytes) std::printf(" %02x", b);
  std::printf("\n");
  return 0;
}
