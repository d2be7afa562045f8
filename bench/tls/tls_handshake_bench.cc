// Full TLS 1.3 handshakes per second, client and server in one process over
// loopback: our layer (client handshake with the platform verifier, server
// listener with its handshake tasks) beside a bare GnuTLS client and server
// doing the same handshake with the same keys, priorities and verification.
//
// Our client runs two ways: on block_on (a caller outside the runtime, each
// network step handed over from the worker that saw it), and as a runtime
// task (how the framework's own connectors call it; the benchmark thread only
// waits for a batch of handshakes). Every row reports, per handshake, the
// process's CPU time over all its threads (cpu_us_per_op: both sides
// together) and its context switches (cs_per_op).
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "common.h"
#include "tls/platform/trust.h"
#include "wuk/tls/session.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/client.h"
#include "wuk/tls/server.h"

namespace rt = wuk::rt;
using namespace wuk::tls;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

rt::Task<void> serve(TlsNetworkListener l) {
  for (;;) {
    auto a = l.accept();
    TlsStream s = co_await std::move(a);
    (void)s;
  }
}

rt::Task<bool> client_once(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg, ServerName name) {
  auto tcp = rt::net::TcpStream::connect(rt::net::SocketAddress("127.0.0.1", port));
  auto s = co_await std::move(tcp);
  if (s.is_err()) co_return false;
  // No-delay, as the framework's connectors and the bare client set it.
  int one = 1;
  ::setsockopt(s.value().native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto hs = connect_tls_stream(byte_stream(std::move(s.value())), cfg, name, std::chrono::seconds(10));
  auto r = co_await std::move(hs);
  co_return r.is_ok();
}

rt::Task<bool> client_batch(std::uint16_t port, std::shared_ptr<const TlsClientConfig> cfg, ServerName name, int n) {
  for (int i = 0; i < n; ++i) {
    auto one = client_once(port, cfg, name);
    if (!co_await std::move(one)) co_return false;
  }
  co_return true;
}

// Our server (the shared runtime's listener) and client configuration for
// one key kind.
struct OurEnd {
  std::shared_ptr<const TlsClientConfig> client_cfg;
  std::uint16_t port = 0;
  ServerName name = ServerName::parse("localhost").value();
  rt::JoinHandle<void> loop;

  explicit OurEnd(int kind) {
    // The shared runtime's worker count can be fixed for a run (the figures
    // move with the machine's load more than with this).
    if (const char *w = std::getenv("WUK_BENCH_WORKERS")) rt::configure_once(std::stoul(w));
    platform::set_trust_anchors_for_testing(tls_bench::pki_dir() + "/ca.pem");
    auto chain = CertificateChain::with_pem(slurp(tls_bench::cert_file(kind))).value();
    auto key = PrivateKey::with_pem(secret_string(slurp(tls_bench::key_file(kind)))).value();
    auto server_cfg = TlsServerConfigBuilder::create(Identity(std::move(chain), std::move(key)))
                          .with_default_tls_version().with_default_ciphers().build().value();
    client_cfg = TlsClientConfigBuilder::create(ServerCertificateVerifierBuilder::with_validation().build().into_arc())
                     .with_default_tls_version().with_default_ciphers().build().value();
    auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0)).value();
    port = l.local_address().port;
    auto listener =
        TlsNetworkListener::Builder{tcp_stream_listener(std::move(l)), server_cfg, 256, std::chrono::seconds(10)}.build();
    loop = rt::runtime().spawn(serve(std::move(listener)));
  }
};

// The client on block_on: a caller outside the runtime.
void BM_Ours_Handshake(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  OurEnd end(kind);
  tls_bench::PerHandshake per;
  for (auto _ : state)
    if (!rt::runtime().block_on(client_once(end.port, end.client_cfg, end.name))) state.SkipWithError("handshake failed");
  per.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(tls_bench::kind_name(kind));
}
BENCHMARK(BM_Ours_Handshake)->Arg(0)->Arg(1)->UseRealTime();

// The client as a runtime task, as the framework's connectors run it: one
// iteration is a batch of handshakes made one after the other by one task;
// items_per_second counts handshakes.
constexpr int kTaskBatch = 16;

void BM_Ours_Handshake_TaskClient(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  OurEnd end(kind);
  tls_bench::PerHandshake per;
  for (auto _ : state)
    if (!rt::runtime().block_on(rt::runtime().spawn(client_batch(end.port, end.client_cfg, end.name, kTaskBatch))))
      state.SkipWithError("handshake failed");
  per.report(state, state.iterations() * kTaskBatch);
  state.SetItemsProcessed(state.iterations() * kTaskBatch);
  state.SetLabel(tls_bench::kind_name(kind));
}
BENCHMARK(BM_Ours_Handshake_TaskClient)->Arg(0)->Arg(1)->UseRealTime();

// Bare GnuTLS: blocking sockets, one server thread, the same priority string
// and the same certificate check (system-style trust list, host name).
struct BareEnd {
  gnutls_certificate_credentials_t server_cred{}, client_cred{};
  gnutls_priority_t prio{};
  std::uint16_t port = 0;
  int lfd = -1;
  std::atomic<bool> stop{false};
  std::thread server;

  explicit BareEnd(int kind) {
    gnutls_global_init();
    gnutls_certificate_allocate_credentials(&server_cred);
    gnutls_certificate_set_x509_key_file(server_cred, tls_bench::cert_file(kind).c_str(),
                                         tls_bench::key_file(kind).c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_certificate_allocate_credentials(&client_cred);
    gnutls_certificate_set_x509_trust_file(client_cred, (tls_bench::pki_dir() + "/ca.pem").c_str(),
                                           GNUTLS_X509_FMT_PEM);
    std::string p = detail::priority_string({TlsVersion::Tls12, TlsVersion::Tls13}, default_ciphers());
    gnutls_priority_init(&prio, p.c_str(), nullptr);
    lfd = tls_bench::listen_loopback(&port);
    server = std::thread([this] {
      while (!stop) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) break;
        gnutls_session_t s = tls_bench::bare_session(fd, GNUTLS_SERVER, prio, server_cred);
        tls_bench::bare_handshake(s);
        gnutls_deinit(s);
        ::close(fd);
      }
    });
  }
  BareEnd(const BareEnd &) = delete;
  ~BareEnd() {
    stop = true;
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    server.join();
    gnutls_priority_deinit(prio);
    gnutls_certificate_free_credentials(server_cred);
    gnutls_certificate_free_credentials(client_cred);
  }

  // One client handshake; 0 or GnuTLS's error.
  int handshake() {
    int fd = tls_bench::connect_loopback(port);
    gnutls_session_t s = tls_bench::bare_session(fd, GNUTLS_CLIENT, prio, client_cred);
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_verify_cert(s, "localhost", 0);
    const int r = tls_bench::bare_handshake(s);
    gnutls_deinit(s);
    ::close(fd);
    return r;
  }
};

void BM_BareGnuTLS_Handshake(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  BareEnd bare(kind);
  tls_bench::PerHandshake per;
  for (auto _ : state)
    if (int r = bare.handshake(); r < 0) state.SkipWithError(gnutls_strerror(r));
  per.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(tls_bench::kind_name(kind));
}
BENCHMARK(BM_BareGnuTLS_Handshake)->Arg(0)->Arg(1)->UseRealTime();

// Our layer and bare GnuTLS in alternating chunks of kTaskBatch handshakes,
// so that both see the same machine: on a shared machine the load moves
// more between two rows run seconds apart than the two sides differ.
// Reports each side's rate and CPU time per handshake (whole process) and
// ratio = ours / bare. Second argument: 0 our client on block_on, 1 as a
// runtime task.
void BM_Paired_Handshake(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const bool task_client = state.range(1) != 0;
  OurEnd ours(kind);
  BareEnd bare(kind);
  double ours_s = 0, bare_s = 0, ours_cpu = 0, bare_cpu = 0, ours_sys = 0, bare_sys = 0;
  auto timed = [](double &wall, double &cpu, double &sys, auto &&fn) {
    const double c0 = tls_bench::process_cpu_seconds();
    const double s0 = tls_bench::process_sys_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = fn();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += tls_bench::process_cpu_seconds() - c0;
    sys += tls_bench::process_sys_seconds() - s0;
    return ok;
  };
  for (auto _ : state) {
    bool ok = timed(ours_s, ours_cpu, ours_sys, [&] {
      if (task_client)
        return rt::runtime().block_on(
            rt::runtime().spawn(client_batch(ours.port, ours.client_cfg, ours.name, kTaskBatch)));
      for (int i = 0; i < kTaskBatch; ++i)
        if (!rt::runtime().block_on(client_once(ours.port, ours.client_cfg, ours.name))) return false;
      return true;
    });
    ok = ok && timed(bare_s, bare_cpu, bare_sys, [&] {
      for (int i = 0; i < kTaskBatch; ++i)
        if (bare.handshake() < 0) return false;
      return true;
    });
    if (!ok) state.SkipWithError("handshake failed");
  }
  const double n = static_cast<double>(state.iterations() * kTaskBatch);
  if (ours_s > 0 && bare_s > 0) {
    state.counters["ours_per_s"] = n / ours_s;
    state.counters["bare_per_s"] = n / bare_s;
    state.counters["ratio"] = bare_s / ours_s;
    state.counters["ours_cpu_us"] = ours_cpu * 1e6 / n;
    state.counters["bare_cpu_us"] = bare_cpu * 1e6 / n;
    state.counters["ours_sys_us"] = ours_sys * 1e6 / n;
    state.counters["bare_sys_us"] = bare_sys * 1e6 / n;
  }
  state.SetLabel(std::string(tls_bench::kind_name(kind)) + (task_client ? " task client" : " block_on client"));
}
BENCHMARK(BM_Paired_Handshake)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();

// A fixed number of handshakes without timing, for instruction counts
// (callgrind): --fixed=ours|bare:<kind>:<count>, our client on block_on.
// Two counts' difference is the cost per handshake without the set-up.
int run_fixed(std::string_view arg) {
  const auto a = arg.find(':'), b = arg.rfind(':');
  const std::string side(arg.substr(0, a));
  int kind = -1, n = -1;
  const auto number = [](std::string_view t, int &out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (a == std::string_view::npos || b == a || !number(arg.substr(a + 1, b - a - 1), kind) ||
      !number(arg.substr(b + 1), n) || (kind != 0 && kind != 1) || n < 0 || (side != "ours" && side != "bare")) {
    std::fprintf(stderr, "usage: --fixed=ours|bare:<0 ECDSA, 1 RSA>:<count>\n");
    return 2;
  }
  if (side == "ours") {
    OurEnd end(kind);
    for (int i = 0; i < n; ++i)
      if (!rt::runtime().block_on(client_once(end.port, end.client_cfg, end.name))) return 1;
    return 0;
  }
  BareEnd bare(kind);
  for (int i = 0; i < n; ++i)
    if (bare.handshake() < 0) return 1;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with("--fixed=")) return run_fixed(std::string_view(argv[1]).substr(8));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
