// Messages per second over local socket stream pairs: straight from one end
// to the other, and through a splice that joins two pairs (so each message
// crosses two sockets and the relay), at a few body sizes.
#include <benchmark/benchmark.h>

#include "local/splice.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/unix_socket_stream.h"

using namespace wuk;

namespace {

// Messages per benchmark iteration. The writer and the reader both count to it and the totals
// multiply by it, so they must share one value; a reader expecting more would wait for messages
// that are never sent.
constexpr int kBatch = 1000;

// Copies a fresh body for each message, so that cost is part of the measured time.
wire::ApplicationMessage make_message(std::size_t size) {
  return wire::ApplicationMessage(wire::Metadata{},
                                  MemoryChunks::single(Bytes::copy_from(std::string(size, 'm'))), MemoryChunks());
}

rt::Task<bool> write_batch(const transport::NetworkStream &s, std::size_t size) {
  for (int i = 0; i < kBatch; ++i) {
    auto w = s.write_message(make_message(size));
    if ((co_await std::move(w)).is_err()) co_return false;
  }
  co_return true;
}

// Counts messages only; bodies are dropped unchecked.
rt::Task<bool> read_batch(const transport::NetworkStream &s) {
  for (int i = 0; i < kBatch; ++i) {
    auto r = s.read_message();
    if ((co_await std::move(r)).is_err()) co_return false;
  }
  co_return true;
}

// Both sides must run together: a batch of 16384-byte bodies is about 16.4 MB, more than socket
// buffers usually hold, so writing it all before reading would stall.
rt::Task<bool> one_batch(const transport::NetworkStream &from, const transport::NetworkStream &to, std::size_t size) {
  auto j = rt::join(write_batch(from, size), read_batch(to));
  auto [w, r] = co_await std::move(j);
  co_return w && r;
}

using Pair = std::pair<std::unique_ptr<transport::UnixSocketStream>, std::unique_ptr<transport::UnixSocketStream>>;

Pair make_pair() {
  return rt::runtime().block_on([]() -> rt::Task<Pair> { co_return transport::UnixSocketStream::pair({}); }());
}

void run_batches(benchmark::State &state, const transport::NetworkStream &from, const transport::NetworkStream &to) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (!rt::runtime().block_on(one_batch(from, to, size))) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  // Counts each message once, even when it crosses two sockets: 10 iterations at size 1024 give
  // 10,000 items and 10,240,000 bytes.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}

void BM_DirectPair(benchmark::State &state) {
  Pair p = make_pair();
  run_batches(state, *p.first, *p.second);
}
// Rates use wall time, as the work is not confined to the benchmark's own thread.
BENCHMARK(BM_DirectPair)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

void BM_SplicedPair(benchmark::State &state) {
  Pair a = make_pair();
  Pair b = make_pair();
  // The relay works on streams owned by `a` and `b`, so it has to finish before they go out of
  // scope.
  auto spliced = rt::runtime().spawn(local::splice(*a.second, *b.first));
  run_batches(state, *a.first, *b.second);
  // Closing the writing end lets the relay finish; waiting for its task then keeps the streams
  // alive until it is done.
  rt::runtime().block_on(a.first->close());
  (void)rt::runtime().block_on(std::move(spliced));
}
BENCHMARK(BM_SplicedPair)->Arg(16)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
