// Peer process of the ring tests.
//   velmora_ring_peer write NAME COUNT     writes COUNT small packets (size = sequence number)
//   velmora_ring_peer hold NAME            opens a writer ring, writes one packet, then waits to be killed
// Exit 0 when every packet was written, 1 when a write failed, 2 when the ring did not open.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "velmora_comms/controller/velmora_packet.h"
#include "velmora_comms/ipc/pipe.h"

using small_slot = velmora::ipc::packet<velmora::comms::VelmoraPacket<64>>;
using small_pipe = velmora::ipc::pipe<small_slot, 6>;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  auto ring = std::make_shared<small_pipe>(1);
  if (!ring->open(argv[2])) return 2;
  if (command == "write" && argc >= 4) {
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      const bool written = ring->write(
          [i](small_slot& slot) {
            slot.payload.type = 0;
            slot.payload.size = static_cast<std::uint64_t>(i);
          },
          false, 2000);
      if (!written) return 1;
    }
    return 0;
  }
  if (command == "hold") {
    ring->write([](small_slot& slot) { slot.payload.size = 7; }, false, 2000);
    // Plays a peer that holds its slot and never answers, until the test
    // kills it: the sleep is its idling, not a wait for a state.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 2;
}
