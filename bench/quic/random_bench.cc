// Bytes per second of the endpoint's reseeding generator beside the crypto
// library's RAND_bytes, for the small draws the connections make (8-byte
// path challenges, 16-byte tokens) and for bulk fills.
#include <benchmark/benchmark.h>
#include <quzlc/rand.h>

#include <vector>

#include "quic/providers.h"

namespace {

void BM_Random_Generator(benchmark::State &state) {
  quic::provider::random::Generator g;
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    g.public_random_fill(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Random_Generator)->Arg(8)->Arg(16)->Arg(1200)->Arg(65536);

void BM_Random_RandBytes(benchmark::State &state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (RAND_bytes(buf.data(), buf.size()) != 1) state.SkipWithError("RAND_bytes failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Random_RandBytes)->Arg(8)->Arg(16)->Arg(1200)->Arg(65536);

}  // namespace
