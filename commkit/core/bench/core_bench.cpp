// Benchmarks of the networking library's base layer, each against a
// baseline measured in the same run:
//   Base64 of 1 MiB: CM_Base64Encode / CM_Base64Decode against OpenSSL's
//   EVP_EncodeBlock / EVP_DecodeBlock;
//   a chain of 1000 message blocks appended and flattened, against appending
//   the same pieces to a std::vector<char>.
// Each comparison is printed after the runs (testkit/bench_ratio).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_util.h"
#include "testkit/bench_ratio/bench_ratio.h"

namespace {

constexpr size_t kBase64Bytes = 1 << 20;
constexpr int kChainBlocks = 1000;
constexpr uint32_t kPieceBytes = 256;

// A linear congruential generator from a fixed seed, wrapping at 32 bits, so equal lengths give
// equal bytes in every run. The top byte is taken because the low bits of such a generator repeat
// quickly.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Built once on the first call and shared by reference, so both encoders read the same bytes.
const std::string& Input() {
  static const std::string input = RandomBytes(kBase64Bytes);
  return input;
}

// Made once with the library's own encoder, so both decoders read identical text.
const std::string& Encoded() {
  static const std::string encoded = [] {
    CCmString out;
    CM_Base64Encode(Input().data(), static_cast<unsigned>(Input().size()), out);
    return std::string(out);
  }();
  return encoded;
}

void BM_CmBase64Encode(benchmark::State& state) {
  CCmString out;
  for (auto _ : state) {
    CM_Base64Encode(Input().data(), static_cast<unsigned>(Input().size()), out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts raw bytes, not Base64 characters, so encode and decode rates share one scale.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBase64Bytes));
}

void BM_OpenSslEncodeBlock(benchmark::State& state) {
  // 349525 * 4 + 8 = 1398108 bytes: the division drops the odd last byte, and the extra 8 cover
  // its four-character group and the terminating NUL that EVP_EncodeBlock writes, 1398105 bytes in
  // all.
  std::vector<unsigned char> out(kBase64Bytes / 3 * 4 + 8);
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Input().data()),
                                  static_cast<int>(Input().size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBase64Bytes));
}

void BM_CmBase64Decode(benchmark::State& state) {
  CCmString out;
  for (auto _ : state) {
    CM_Base64Decode(Encoded().c_str(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBase64Bytes));
}

void BM_OpenSslDecodeBlock(benchmark::State& state) {
  // EVP_DecodeBlock writes three bytes for every four characters, padding included, so the buffer
  // is sized from the text and not from the 1 MiB that went in.
  std::vector<unsigned char> out(Encoded().size() / 4 * 3 + 8);
  for (auto _ : state) {
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Encoded().data()),
                                  static_cast<int>(Encoded().size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBase64Bytes));
}

// 1000 blocks of 256 bytes written, appended into one chain and flattened.
void BM_CmMessageBlockChain(benchmark::State& state) {
  const std::string piece = RandomBytes(kPieceBytes);
  for (auto _ : state) {
    // The library's own blocks (DUPLICATED), appended behind the last one as
    // a sender keeps its tail.
    CCmMessageBlock* head = nullptr;
    CCmMessageBlock* last = nullptr;
    for (int i = 0; i < kChainBlocks; ++i) {
      auto* block = new CCmMessageBlock(kPieceBytes, nullptr, CCmMessageBlock::DUPLICATED);
      block->Write(piece.data(), kPieceBytes);
      if (last) {
        last->Append(block);
      } else {
        head = block;
      }
      last = block;
    }
    CCmString flat = head->FlattenChained();
    benchmark::DoNotOptimize(flat.data());
    // Done inside the timed loop, once flat has been used: the next iteration starts from a null
    // head and would lose the only pointer to these blocks.
    head->DestroyChained();
  }
}

// The buffer starts empty in each iteration with nothing reserved, so its regrowth is timed; the
// copy into flat, 1000 * 256 = 256000 bytes, stands against FlattenChained.
void BM_VectorAppend(benchmark::State& state) {
  const std::string piece = RandomBytes(kPieceBytes);
  for (auto _ : state) {
    std::vector<char> buffer;
    for (int i = 0; i < kChainBlocks; ++i) buffer.insert(buffer.end(), piece.begin(), piece.end());
    std::string flat(buffer.begin(), buffer.end());
    benchmark::DoNotOptimize(flat.data());
  }
}

BENCHMARK(BM_CmBase64Encode);
BENCHMARK(BM_OpenSslEncodeBlock);
BENCHMARK(BM_CmBase64Decode);
BENCHMARK(BM_OpenSslDecodeBlock);
BENCHMARK(BM_CmMessageBlockChain);
BENCHMARK(BM_VectorAppend);

PARLUNE_BENCHMARK_BASELINE(BM_CmBase64Encode, BM_OpenSslEncodeBlock, {.name = "CM_Base64Encode vs EVP_EncodeBlock"});
PARLUNE_BENCHMARK_BASELINE(BM_CmBase64Decode, BM_OpenSslDecodeBlock, {.name = "CM_Base64Decode vs EVP_DecodeBlock"});
PARLUNE_BENCHMARK_BASELINE(BM_CmMessageBlockChain, BM_VectorAppend,
                           {.name = "message-block chain vs std::vector<char>"});

}  // namespace

// Calls RunWithRatios directly and not cmbench::Run, so this main neither creates the thread
// manager nor calls CleanupTP.
int main(int argc, char** argv) { return parlune::bench::RunWithRatios(argc, argv); }
