// Test peer of the registry: writes argv[3] string values named
// "<argv[2]><n>" (n from 0) into the current-user key argv[1], one set_value
// each, under the root the environment names. Exits with 0, or 3 at the
// first refused write.
#include <cstdlib>
#include <string>

#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  using namespace platform::registry;
  long status = -1;
  auto key = Key::create(Hive::kCurrentUser, argv[1], status);
  if (!key) return 3;
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    const std::string name = argv[2] + std::to_string(i);
    if (key->set_string(name, "value of " + name) != kOk) return 3;
  }
  return 0;
}
