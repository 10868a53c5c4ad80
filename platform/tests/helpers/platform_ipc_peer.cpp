// Peer process for the shared-memory and named-event tests.
//   platform_ipc_peer event-set NAME
//   platform_ipc_peer event-wait NAME TIMEOUT_MS      exit 0 signalled, 1 timed out
//   platform_ipc_peer shm-write NAME SIZE             writes 0xAB at the first and last byte
// Exit code 2 on any failure (the reason on stderr).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named_event.h"
#include "platform/shared_memory.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::string name = argv[2];
  std::error_code ec;
  if (command == "event-set" || command == "event-wait") {
    auto event = platform::NamedEvent::create_or_open(name, platform::NamedEvent::Reset::kAuto, false, ec);
    if (!event) {
      std::fprintf(stderr, "event %s: %s\n", name.c_str(), ec.message().c_str());
      return 2;
    }
    if (command == "event-set") {
      event->set();
      return 0;
    }
    if (argc < 4) return 2;
    return event->wait(std::atoi(argv[3])) ? 0 : 1;
  }
  if (command == "shm-write" && argc >= 4) {
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    auto memory = platform::SharedMemory::open(name, size, ec);
    if (!memory) {
      std::fprintf(stderr, "open %s: %s\n", name.c_str(), ec.message().c_str());
      return 2;
    }
    auto* bytes = static_cast<unsigned char*>(memory->data());
    bytes[0] = 0xAB;
    bytes[size - 1] = 0xAB;
    return 0;
  }
  return 2;
}
