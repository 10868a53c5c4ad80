#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "velmora/control/velmora_controller.h"

namespace velmora::control {
namespace {

// One engine per thread: ids are made on the host's thread and on
// process-manager threads, and sharing the engine would need a lock.
struct UuidRandom {
  UuidRandom() : engine(std::random_device{}()), digit(0, 15), variant(8, 11) {}
  std::mt19937_64 engine;
  std::uniform_int_distribution<int> digit;
  std::uniform_int_distribution<int> variant;
};

UuidRandom& thread_random() {
  thread_local UuidRandom random;
  return random;
}

}  // namespace

std::string generate_uuid_v4() {
  UuidRandom& random = thread_random();
  std::ostringstream text;
  text << std::hex;
  auto digits = [&](int count) {
    for (int i = 0; i < count; ++i) text << random.digit(random.engine);
  };
  digits(8);
  text << "-";
  digits(4);
  text << "-4";
  digits(3);
  text << "-";
  text << random.variant(random.engine);
  digits(3);
  text << "-";
  digits(12);
  return text.str();
}

std::string generate_unique_id(std::int32_t n) {
  std::string id = generate_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  const std::size_t keep = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(id.size())));
  id.resize(keep);
  return id;
}

}  // namespace velmora::control
