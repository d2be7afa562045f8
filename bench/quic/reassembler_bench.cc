// Reassembler cost under the adversarial pattern of one-byte writes that each
// leave a gap: n bytes at the odd offsets below 2n (in shuffled, ascending or
// descending order), then the n even bytes that close the gaps, then the
// whole stream read out. items/s = writes/s; "heap_per_byte" is the heap the
// reassembler holds once the n gapped bytes are in, per byte received. The
// cap on gaps is lifted: shuffled, the largest pattern opens more than the
// default allows (while few bytes have arrived, most are over 64 apart), and
// what is measured here is what the pattern costs when it is let in.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "quic/reassembler.h"

namespace {

using quic::buffer::Reassembler;

enum Order : int64_t { Shuffled, Ascending, Descending };

std::vector<uint64_t> offsets(size_t n, uint64_t parity, Order order, uint32_t seed) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 2 * i + parity;
  if (order == Descending) std::reverse(v.begin(), v.end());
  if (order == Shuffled) std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

Reassembler uncapped() { return Reassembler(SIZE_MAX); }

void BM_OneByteGaps(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto order = static_cast<Order>(state.range(1));
  const auto odd = offsets(n, 1, order, 1), even = offsets(n, 0, order, 2);
  const uint8_t byte = 0x5a;
  auto write_all = [&](Reassembler &r, const std::vector<uint64_t> &at) {
    for (uint64_t off : at)
      if (!r.write_at(off, quic::Bytes(&byte, 1)).is_ok()) state.SkipWithError("write refused");
  };
  {
    size_t before = heap_in_use();
    Reassembler r = uncapped();
    write_all(r, odd);
    state.counters["heap_per_byte"] = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
  }
  for (auto _ : state) {
    Reassembler r = uncapped();
    write_all(r, odd);
    write_all(r, even);
    size_t read = 0;
    while (auto chunk = r.pop()) read += chunk->size();
    if (read != 2 * n) state.SkipWithError("stream incomplete");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_OneByteGaps)
    ->ArgNames({"writes", "order"})
    ->ArgsProduct({{10000, 40000, 160000}, {Shuffled, Ascending, Descending}})
    ->Unit(benchmark::kMillisecond);



// Small reads of in-order data: 1 MiB written in 1200-byte frames, read out
// `watermark` bytes at a time. items/s = bytes/s.
void BM_SmallReads(benchmark::State &state) {
  const size_t watermark = static_cast<size_t>(state.range(0));
  const size_t total = 1 << 20, frame = 1200;
  std::vector<uint8_t> data(total, 0x5a);
  for (auto _ : state) {
    Reassembler r = uncapped();
    for (size_t off = 0; off < total; off += frame)
      (void)r.write_at(off, quic::Bytes(data).subspan(off, std::min(frame, total - off)));
    size_t read = 0;
    while (auto chunk = r.pop_watermarked(watermark)) read += chunk->size();
    if (read != total) state.SkipWithError("stream incomplete");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_SmallReads)->ArgName("watermark")->Arg(16)->Arg(1200)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
