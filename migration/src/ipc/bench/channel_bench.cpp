// One message through a ring, written and read on one thread: in the clear
// (the baseline) and enciphered and deciphered, so the ratio is the cost of
// the packet cipher per message. Every iteration is one whole round trip: a
// write that queued, a read that took the message and, enciphered, a
// decipher that succeeded; anything less ends the benchmark with an error
// instead of being timed as a cheap iteration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "migration/src/ipc/endpoint.h"
#include "migration/src/ipc/ipc_message.h"
#include "testkit/bench_ratio/bench_ratio.h"

namespace {

using Sender = ipc::send_endpoint<migration::IpcMessage, 50, 4096>;
using Packet = Sender::packet_type;
using Ring = ipc::channel<Packet, 50>;

std::string topic(const char* stem) { return std::string("mb") + stem + std::to_string(::getpid()); }

void run(benchmark::State& state, bool encipher) {
  const std::string name = topic(encipher ? "enc" : "plain");
  Sender sender;
  Ring reader(Ring::kReader);
  if (!sender.open(name) || !reader.open(name)) {
    state.SkipWithError("ring does not open");
    return;
  }
  std::string key(32, '\x5a');
  ipc::decrypt_handler<Packet> decipher(crypto::encodeKeyText(key));
  if (encipher) sender.enableEncryption(crypto::encodeKeyText(key));
  // The message is queued before the read starts, so a read that waits at
  // all means the ring lost it: the wait only keeps a loaded machine from
  // failing the run.
  constexpr int kReadWaitMs = 1000;
  std::int64_t trips = 0;
  for (auto _ : state) {
    if (!sender.sendMessage("bench", [](migration::IpcMessage& m) { m.type = migration::IpcMessage::Ready; })) {
      state.SkipWithError("write did not queue");
      break;
    }
    bool received = false;
    const bool read = reader.read(
        [&](Packet& p) {
          bool done = false;
          received = !encipher || decipher.handle(p, done);
          benchmark::DoNotOptimize(p.message().type);
        },
        kReadWaitMs);
    if (!read || !received) {
      state.SkipWithError(read ? "message did not decipher" : "read returned no message");
      break;
    }
    ++trips;
  }
  state.SetItemsProcessed(trips);
}

void BM_PlainMessage(benchmark::State& state) { run(state, false); }
void BM_EncipheredMessage(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_PlainMessage);
BENCHMARK(BM_EncipheredMessage);
PARLUNE_BENCHMARK_BASELINE(BM_EncipheredMessage, BM_PlainMessage);

}  // namespace
