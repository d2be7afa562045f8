// Stream throughput in memory: a sender's stream manager writes chunks of
// 1 KiB or 64 KiB on 1 or 100 streams, builds 1200-byte packets, and a
// receiver's manager takes the frames and hands the bytes to its reader;
// every packet is acknowledged. bytes/s beside a memcpy of the same bytes;
// "allocs_per_MB" counts the heap allocations of the whole path per
// megabyte moved (global operator new), which must stay flat as the
// transfer grows.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quic/stream_manager.h"
#include "stream_harness.h"

namespace {
std::atomic<uint64_t> stream_bench_allocs{0};
}  // namespace

void *operator new(std::size_t n) {
  stream_bench_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quic;
using namespace quic::stream;

void BM_StreamTransfer(benchmark::State &state) {
  const size_t write = static_cast<size_t>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  const size_t per_round = 4 * 1024 * 1024;
  Limits l;
  test::Side tx(l, l, EndpointType::Client), rx(l, l, EndpointType::Server);
  test::TestWaker w;
  std::vector<uint64_t> ids;
  for (int i = 0; i < streams; ++i) {
    OpenToken t;
    auto p = tx.m->poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
    ids.push_back(p.value().value());
  }
  std::vector<uint8_t> source(write, 'q');
  std::vector<uint64_t> accepted;
  std::vector<wuk::Bytes> out(16);
  std::vector<uint8_t> packet(1200);
  // One packet from one side to the other, acknowledged at once; the
  // buffer is reused and the frames are handed over as they are decoded.
  auto pump = [&](test::Side &from, test::Side &to) {
    EncoderBuffer e(packet.data(), packet.size());
    TransmitContext ctx(e, test::app_pn(from.next_pn), from.now);
    from.m->on_transmit(ctx);
    e.flush_pending();
    DecoderBuffer d(packet.data(), e.len());
    while (!d.is_empty()) {
      auto f = frame::decode_frame(d);
      if (!f.is_ok() || to.m->on_frame(f.value().value).is_err()) std::abort();
      d = f.value().rest;
    }
    from.ack(from.next_pn++);
  };
  uint64_t moved = 0;
  const uint64_t allocs_before = stream_bench_allocs.load();
  for (auto _ : state) {
    size_t written = 0, received = 0;
    while (received < per_round) {
      for (size_t k = 0; written < per_round && k < ids.size() * 4; ++k) {
        std::array<wuk::Bytes, 1> v{wuk::Bytes::from_static(source.data(), source.size())};
        ops::Request r;
        r.send(v);
        if (tx.m->poll_request(ids[k % ids.size()], r, nullptr).value().tx->consumed_chunks == 0) break;
        written += write;
      }
      for (int k = 0; k < 32 && tx.m->has_transmission_interest(); ++k) pump(tx, rx);
      while (true) {
        auto a = rx.m->poll_accept(StreamType::Bidirectional, w.cx);
        if (a.is_pending()) break;
        accepted.push_back(*a.value().value());
      }
      for (uint64_t id : accepted) {
        for (auto &c : out) c = wuk::Bytes();
        ops::Request r;
        r.receive(out);
        auto resp = rx.m->poll_request(id, r, nullptr);
        received += resp.value().rx->consumed_bytes;
      }
      for (int k = 0; k < 4 && rx.m->has_transmission_interest(); ++k) pump(rx, tx);
    }
    moved += received;
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  state.counters["allocs_per_MB"] =
      static_cast<double>(stream_bench_allocs.load() - allocs_before) / (static_cast<double>(moved) / 1e6);
}
BENCHMARK(BM_StreamTransfer)
    ->ArgNames({"write", "streams"})
    ->ArgsProduct({{1024, 65536}, {1, 100}})
    ->Unit(benchmark::kMillisecond);

void BM_StreamMemcpy(benchmark::State &state) {
  const size_t write = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(write, 'q'), dst(write);
  const size_t per_round = 4 * 1024 * 1024;
  for (auto _ : state) {
    for (size_t done = 0; done < per_round; done += write) {
      std::memcpy(dst.data(), src.data(), write);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_round));
}
BENCHMARK(BM_StreamMemcpy)->ArgName("write")->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
