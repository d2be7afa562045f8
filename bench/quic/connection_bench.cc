// A client and a server connection in memory (the simulated path without
// delay or loss): handshakes per second, and one stream's bytes per second
// with the CPU seconds a gigabyte costs both sides together. The floor the
// endpoint's comparison with an independent implementation starts from.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "connection_harness.h"
#include "stream_harness.h"

namespace {

using quic::test::ConnectionPair;

// Builds, handshakes and destroys a new pair per iteration, all inside the timed loop. Seeds count
// up from 1, so each run sees the same sequence.
void BM_ConnectionHandshake(benchmark::State &state) {
  uint64_t seed = 1;
  for (auto _ : state) {
    ConnectionPair p(seed++);
    if (!p.handshake()) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectionHandshake)->Unit(benchmark::kMicrosecond);

// Moves `total` bytes from the client to the server on one stream.
bool connection_bench_transfer(ConnectionPair &p, uint64_t total) {
  quic::stream::test::TestWaker w;
  auto *cs = p.client->streams();
  quic::stream::OpenToken t;
  auto o = cs->poll_open_local_stream(quic::StreamType::Bidirectional, t, w.cx);
  // A stream that cannot open at once counts as failure; there is no retry.
  if (!o.ready() || !o.value()) return false;
  const uint64_t id = o.value().value();
  const wuk::Bytes chunk = wuk::Bytes::copy_from(std::string(64 * 1024, 'x'));
  uint64_t written = 0, read = 0;
  bool accepted = false;
  // The step is run repeatedly: it writes until the client takes no more, then reads what has
  // reached the server. Returning false asks for another round.
  return p.run_until([&] {
    while (written < total) {
      std::vector<wuk::Bytes> v{chunk};
      quic::stream::ops::Request r;
      r.send(v);
      // The end of the stream goes with the last chunk. Whole chunks are sent, so a total of
      // 100,000 moves 131,072 bytes, hence the `>=` at the end.
      if (written + chunk.size() >= total) r.finish();
      auto resp = cs->poll_request(id, r, &w.cx);
      if (!resp || resp.value().tx->consumed_chunks == 0) break;
      // Advances only for a chunk that was taken, so a refused one, with its finish mark, is
      // offered again next round.
      written += chunk.size();
    }
    auto *ss = p.server->streams();
    if (!ss) return false;
    if (!accepted) {
      auto a = ss->poll_accept(quic::StreamType::Bidirectional, w.cx);
      if (a.is_pending()) return false;
      accepted = true;
    }
    for (;;) {
      std::vector<wuk::Bytes> in(16);
      quic::stream::ops::Request r;
      r.receive(in);
      auto resp = ss->poll_request(id, r, &w.cx);
      // An error also ends the run; the byte count then decides the result.
      if (!resp) return true;
      for (size_t i = 0; i < resp.value().rx->consumed_chunks; ++i) read += in[i].size();
      if (resp.value().rx->status == quic::stream::ops::Status::Finished) return true;
      if (resp.value().rx->consumed_chunks == 0) return false;
    }
  }) && read >= total;
}

void BM_ConnectionTransfer(benchmark::State &state) {
  // The argument is in MiB: 16 gives 16,777,216 bytes, or 256 chunks.
  const uint64_t total = static_cast<uint64_t>(state.range(0)) << 20;
  uint64_t moved = 0;
  double cpu = 0;
  uint64_t seed = 1;
  for (auto _ : state) {
    // Setup and handshake stay out of the measured time.
    state.PauseTiming();
    quic::test::PathConditions cond;
    cond.delay = quic::Duration::from_millis(1);
    ConnectionPair p(seed++, cond);
    if (!p.handshake()) state.SkipWithError("handshake failed");
    state.ResumeTiming();
    // clock() counts the whole process's CPU time, and both sides run in it.
    const std::clock_t c0 = std::clock();
    if (!connection_bench_transfer(p, total)) state.SkipWithError("transfer failed");
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    moved += total;
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  // Per 10^9 bytes: 0.02 CPU seconds for one 16 MiB transfer gives about 1.19.
  state.counters["cpu_s_per_GB"] = moved ? cpu / (static_cast<double>(moved) / 1e9) : 0;
}
BENCHMARK(BM_ConnectionTransfer)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
