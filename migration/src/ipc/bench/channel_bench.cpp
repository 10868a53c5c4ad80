// One message through a ring, written and read on one thread: in the clear
// (the baseline) and enciphered and deciphered, so the ratio is the cost of
// the packet cipher per message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "migration/src/ipc/endpoint.h"
#include "migration/src/ipc/ipc_message.h"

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
  for (auto _ : state) {
    sender.sendMessage("bench", [](migration::IpcMessage& m) { m.type = migration::IpcMessage::Ready; });
    reader.read(
        [&](Packet& p) {
          bool done = false;
          if (encipher) decipher.handle(p, done);
          benchmark::DoNotOptimize(p.message().type);
        },
        0);
  }
}

void BM_PlainMessage(benchmark::State& state) { run(state, false); }
void BM_EncipheredMessage(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_PlainMessage);
BENCHMARK(BM_EncipheredMessage);

}  // namespace

BENCHMARK_MAIN();
