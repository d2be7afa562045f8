// The QUIC transport stream over loopback (or the address in
// ZUL_BENCH_QUIC_HOST), through the transport's
// connector and acceptor: MB/s of 64 KiB reliable messages on 1 and 8
// streams of one connection, unreliable messages per second with the
// fraction delivered, and the time from a new connector to its first
// stream (p50 and p99 over the iterations). The paired row alternates the
// reliable batches with the same batches through our WebSocket/TLS stream
// in this process (over 127.0.0.1), so both see the same load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoints.h"
#include "websocket_stream_fixture.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"

namespace {

using namespace wuk;

constexpr std::size_t kMessage = 64 * 1024;
constexpr int kBatch = 64;  // unreliable messages per iteration
// Reliable 64 KiB messages per stream and iteration: 16 MiB, the batch of
// the WebSocket stream's row these are compared with, which also waits for
// its receiver once per batch. With 4 MiB the pipe drained four times as
// often here as there, so the row paid the refill of the windows and the
// caller's wake-up four times as often as the stream it was held against.
constexpr int kReliableBatch = 256;

wire::ApplicationMessage qb_message(std::size_t body, wire::DeliveryStrategy s = wire::DeliveryStrategy::Reliable) {
  wire::Metadata m;
  m.delivery_strategy = s;
  static const std::vector<std::uint8_t> bytes(kMessage, 0x5a);
  return wire::ApplicationMessage(m, MemoryChunks::single(Bytes::from_static(bytes.data(), body)), MemoryChunks());
}

// The server: every accepted stream is read to its end; each message
// counts its bytes.
struct QbServer {
  std::shared_ptr<wuk::quic::QuicAcceptor> acceptor;
  std::atomic<std::uint64_t> bytes{0}, messages{0};
  std::vector<std::unique_ptr<wuk::quic::QuicStream>> streams;
  // The count a waiting caller needs: the reader that reaches it wakes the
  // caller, which sleeps meanwhile (a caller spinning on the count took a
  // pinned CPU from the runtime's workers).
  std::atomic<std::uint64_t> awaited{std::numeric_limits<std::uint64_t>::max()};
  std::mutex lock;
  std::condition_variable reached;

  static rt::Task<void> drain(std::shared_ptr<wuk::quic::QuicStream> s, QbServer *self) {
    s->mark_peer_as_trusted();
    for (;;) {
      auto r = s->read_message();
      auto m = co_await std::move(r);
      if (m.is_err()) co_return;
      self->bytes.fetch_add(m.value().body().total_len());
      if (self->messages.fetch_add(1) + 1 >= self->awaited.load()) {
        std::lock_guard<std::mutex> hold(self->lock);
        self->reached.notify_all();
      }
    }
  }
  static rt::Task<void> accept_loop(QbServer *self) {
    for (;;) {
      auto a = self->acceptor->accept();
      auto s = co_await std::move(a);
      if (s.is_err()) co_return;
      rt::runtime().spawn(drain(std::shared_ptr<wuk::quic::QuicStream>(std::move(s.value())), self)).detach();
    }
  }
  static QbServer &get() {
    static QbServer &s = *new QbServer;  // lives until the process ends
    return s;
  }
  // ZUL_BENCH_QUIC_HOST: a numeric address of this machine that is not a
  // loopback one (one on the loopback device of a network namespace whose
  // MTU is 1500, say): the server listens on every address of its family
  // and the client connects there, so both ends take the transport's
  // settings for network paths instead of those for loopback.
  std::optional<net::SocketAddr> host = []() -> std::optional<net::SocketAddr> {
    const char *h = std::getenv("ZUL_BENCH_QUIC_HOST");
    if (!h || !*h) return std::nullopt;
    const std::string text(h);
    auto a = net::SocketAddr::parse(text.find(':') != std::string::npos ? "[" + text + "]:0" : text + ":0");
    if (!a) {
      std::fprintf(stderr, "ZUL_BENCH_QUIC_HOST=%s is not a numeric address\n", h);
      std::exit(2);
    }
    return a;
  }();
  QbServer() {
    auto id = tls::SelfSignedIdentityBuilder::with_subject_alt_names({net::ServerName::parse("localhost").value()})
                  .with_not_before_now_utc()
                  .with_offset_days(1);
    auto cfg = wuk::quic::QuicAcceptorConfigBuilder::with_ip_bind_config(
                   host ? (host->is_v4() ? net::IpBindConfig::AnyIpv4 : net::IpBindConfig::AnyIpv6)
                        : net::IpBindConfig::LocalhostIpv4,
                   0)
                   .with_identity(std::move(id.value()).build())
                   .build();
    acceptor = rt::runtime().block_on(wuk::quic::QuicAcceptor::create(std::move(cfg))).value();
    rt::runtime().spawn(accept_loop(this)).detach();
  }
  std::shared_ptr<wuk::quic::QuicConnector> connector() {
    net::SocketAddr to = acceptor->local_addrs().front();
    if (host) to = net::SocketAddr(host->ip(), to.port());
    return wuk::quic::QuicConnectorConfigBuilder::builder(to)
        .with_server_name(net::ServerName::parse("localhost").value())
        .with_dangerous_no_validation()
        .build_connector();
  }
};

rt::Task<bool> qb_send(wuk::quic::QuicStream *s, int count, wire::DeliveryStrategy strategy, std::size_t size) {
  for (int i = 0; i < count; ++i) {
    auto w = s->write_message(qb_message(size, strategy));
    if ((co_await std::move(w)).is_err()) co_return false;
  }
  co_return true;
}

// Waits until the server has read `target` messages (or gives up).
void qb_wait_for(QbServer &srv, std::uint64_t target) {
  std::unique_lock<std::mutex> hold(srv.lock);
  srv.awaited.store(target);
  srv.reached.wait_for(hold, std::chrono::seconds(30), [&] { return srv.messages.load() >= target; });
  srv.awaited.store(std::numeric_limits<std::uint64_t>::max());
}

void BM_QuicStream_Throughput(benchmark::State &state) {
  auto &srv = QbServer::get();
  const int n = static_cast<int>(state.range(0));
  auto connector = srv.connector();
  std::vector<std::unique_ptr<wuk::quic::QuicStream>> streams;
  for (int i = 0; i < n; ++i) {
    auto s = rt::runtime().block_on(connector->connect());
    if (s.is_err()) {
      state.SkipWithError("connect failed");
      return;
    }
    s.value()->mark_peer_as_trusted();
    streams.push_back(std::move(s.value()));
  }
  const double cpu_before = tls_bench::process_cpu_seconds();
  for (auto _ : state) {
    const std::uint64_t target = srv.messages.load() + static_cast<std::uint64_t>(n) * kReliableBatch;
    std::vector<rt::JoinHandle<bool>> sends;
    for (auto &s : streams) sends.push_back(rt::runtime().spawn(qb_send(s.get(), kReliableBatch, wire::DeliveryStrategy::Reliable, kMessage)));
    for (auto &h : sends) (void)rt::runtime().block_on(std::move(h));
    qb_wait_for(srv, target);
  }
  const double messages = static_cast<double>(state.iterations()) * n * kReliableBatch;
  // Both ends and every thread of the process, as the WebSocket stream's
  // benchmark counts it: a figure the machine's load moves far less than
  // the rate.
  state.counters["cpu_us_per_msg"] = (tls_bench::process_cpu_seconds() - cpu_before) * 1e6 / messages;
  state.SetBytesProcessed(state.iterations() * n * kReliableBatch * static_cast<std::int64_t>(kMessage));
}

// One batch of each stream per iteration, the order alternating, each
// timed by the wall clock and by the process's CPU time: per iteration the
// ratio of the rates (ours over the WebSocket stream's) and of the CPU per
// message (the WebSocket stream's over ours: above 1, ours costs less).
// The medians over the iterations are the counters; the two streams'
// batches lie a few tens of milliseconds apart, where the two programs of
// the cross row run seconds apart under whatever load came meanwhile.
void BM_QuicVsWebSocket_Paired(benchmark::State &state) {
  auto &srv = QbServer::get();
  auto &ws = ws_bench::Ours::get();
  auto connector = srv.connector();
  auto s = rt::runtime().block_on(connector->connect());
  if (s.is_err()) {
    state.SkipWithError("connect failed");
    return;
  }
  s.value()->mark_peer_as_trusted();
  auto quic_batch = [&] {
    const std::uint64_t target = srv.messages.load() + kReliableBatch;
    auto h = rt::runtime().spawn(qb_send(s.value().get(), kReliableBatch, wire::DeliveryStrategy::Reliable, kMessage));
    const bool ok = rt::runtime().block_on(std::move(h));
    qb_wait_for(srv, target);
    return ok && srv.messages.load() >= target;
  };
  auto ws_batch = [&] {
    auto h = rt::runtime().spawn(ws_bench::send_batch(*ws.stream, kMessage, kReliableBatch));
    return rt::runtime().block_on(std::move(h));
  };
  // Each batch timed on its own: seconds of wall clock and of CPU.
  auto timed = [](auto &&batch, double &wall, double &cpu) {
    const double c0 = tls_bench::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = batch();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = tls_bench::process_cpu_seconds() - c0;
    return ok;
  };
  std::vector<double> rate_ratio, cpu_ratio, ours_rate, peer_rate, ours_cpu, peer_cpu;
  const double bytes = static_cast<double>(kReliableBatch) * kMessage;
  bool quic_first = true;
  for (auto _ : state) {
    double qw = 0, qc = 0, ww = 0, wc = 0;
    bool ok = true;
    if (quic_first) {
      ok = timed(quic_batch, qw, qc) && timed(ws_batch, ww, wc);
    } else {
      ok = timed(ws_batch, ww, wc) && timed(quic_batch, qw, qc);
    }
    quic_first = !quic_first;
    if (!ok || qw <= 0 || ww <= 0 || qc <= 0 || wc <= 0) {
      state.SkipWithError("a batch failed");
      return;
    }
    rate_ratio.push_back(ww / qw);
    cpu_ratio.push_back(wc / qc);
    ours_rate.push_back(bytes / qw);
    peer_rate.push_back(bytes / ww);
    ours_cpu.push_back(qc * 1e6 / kReliableBatch);
    peer_cpu.push_back(wc * 1e6 / kReliableBatch);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["ratio"] = median(rate_ratio);
  state.counters["ours_per_s"] = median(ours_rate);
  state.counters["peer_per_s"] = median(peer_rate);
  state.counters["cpu_ratio"] = median(cpu_ratio);
  state.counters["ours_cpu_us_per_msg"] = median(ours_cpu);
  state.counters["peer_cpu_us_per_msg"] = median(peer_cpu);
}

void BM_QuicStream_Unreliable(benchmark::State &state) {
  auto &srv = QbServer::get();
  auto connector = srv.connector();
  auto s = rt::runtime().block_on(connector->connect());
  if (s.is_err()) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::uint64_t before = srv.messages.load();
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (!rt::runtime().block_on(qb_send(s.value().get(), kBatch, wire::DeliveryStrategy::Unreliable, 1000)))
      state.SkipWithError("stream failed");
    sent += kBatch;
  }
  // What arrives within a moment after the last send counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["delivered"] =
      static_cast<double>(srv.messages.load() - before) / static_cast<double>(std::max<std::int64_t>(sent, 1));
}

void BM_QuicStream_TimeToFirstStream(benchmark::State &state) {
  auto &srv = QbServer::get();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto connector = srv.connector();
    auto s = rt::runtime().block_on(connector->connect());
    if (s.is_err()) state.SkipWithError("connect failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}

BENCHMARK(BM_QuicStream_Throughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicVsWebSocket_Paired)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicStream_Unreliable)->UseRealTime();
BENCHMARK(BM_QuicStream_TimeToFirstStream)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
