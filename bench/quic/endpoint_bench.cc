// Bulk transfer through whole endpoints, ours against ngtcp2's GnuTLS
// pair: each run starts a server and a client as child processes, each
// pinned to a CPU of its own, and the client fetches one body over HTTP/3
// (ours speak the test shim on both ends, so the work matches) on loopback
// with 1200-byte UDP payloads. Runs of the two pairs interleave; the
// program prints MB/s and CPU seconds per GB (both processes) per run, the
// medians and our ratios to ngtcp2's (ratios of medians, through the
// shared ratio reporter).
//
//   jov_quic_endpoint_bench [runs]      (JOV_QUIC_BENCH_BYTES, default 1 GiB;
//                                        JOV_QUIC_BENCH_CPUS="a,b")
//   jov_quic_endpoint_bench held <connections> [runs]
//                                       (server memory and CPU with that many
//                                        connections held open, see below)
//   jov_quic_endpoint_bench handshakes|loss|reorder|relay [runs]
//                                       (JOV_QUIC_BENCH_PEER_FIRST=1: ngtcp2 first)
//                                       (JOV_QUIC_BENCH_RELAY_LOG=<prefix>: the
//                                        relay's fate logs, see bench_pair)
// The program also serves as our children: --serve, --fetch, --handshakes
// and --hold.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process_usage.h"
#include "common/throughput_ratios.h"
#include "connection_harness.h"
#include "interop/udp_driver.h"
#include "quic/endpoint.h"
#include "udp_relay/relay.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"

namespace {

using namespace quic;
using wuk::rt::Context;
using wuk::rt::poll_fn;

std::string bench_read(const std::filesystem::path &p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Both children use the identity the orchestrator wrote (each process would
// otherwise make its own).
tls::Server bench_server_tls(const std::filesystem::path &dir) {
  const std::string cert = bench_read(dir / "cert.pem"), key = bench_read(dir / "key.pem");
  auto b = tls::ServerBuilder().with_certificate(test::bytes_of(cert), test::bytes_of(key));
  if (!b) panic("bench server certificate");
  auto s = std::move(b.value()).with_application_protocols({"h3"}).build();
  if (!s) panic("bench server");
  return s.value();
}
tls::Client bench_client_tls(const std::filesystem::path &dir) {
  const std::string cert = bench_read(dir / "cert.pem");
  auto b = tls::ClientBuilder().with_certificate(test::bytes_of(cert));
  if (!b) panic("bench client certificate");
  auto c = std::move(b.value()).with_application_protocols({"h3"}).build();
  if (!c) panic("bench client");
  return c.value();
}

void bench_pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

wuk::rt::Task<bool> bench_send(stream::api::Stream &s, wuk::Bytes chunk) {
  auto r = co_await poll_fn([&](Context &cx) { return s.poll_send(chunk, cx); });
  co_return r.is_ok();
}

wuk::rt::Task<bool> bench_open_h3(api::Connection &c, std::vector<stream::api::Stream> &keep) {
  const std::vector<std::vector<uint8_t>> firsts{test::h3::control_stream(), {0x02}, {0x03}};
  for (const auto &f : firsts) {
    auto s = co_await c.open_send_stream();
    if (s.is_err()) co_return false;
    keep.push_back(std::move(s).value());
    if (!co_await bench_send(keep.back(), wuk::Bytes::copy_from(f.data(), f.size()))) co_return false;
  }
  co_return true;
}

// The path of a GET's HEADERS frame as the shim writes it ("/<n>").
uint64_t bench_requested_bytes(const std::vector<uint8_t> &req) {
  std::string s(req.begin(), req.end());
  const auto slash = s.find('/');
  if (slash == std::string::npos) return 0;
  return std::strtoull(s.c_str() + slash + 1, nullptr, 10);
}

// Our server: answers each GET "/<n>" with n bytes, one DATA frame sent as
// the same 64 KiB chunk again and again (the send buffer holds references).
// JOV_QUIC_BENCH_TRACE=<file> makes our server write one line per packet
// sent or lost, congestion event and ACK (window, RTTs, probes), for
// looking at how the sender recovers. JOV_QUIC_BENCH_COUNTS=<file> keeps
// "<lost> <signals>" in the file: the 1-RTT packets declared lost and the
// congestion signals of packet loss so far (rewritten at each, as the
// server ends by a signal).
class BenchTrace : public event::Subscriber {
 public:
  BenchTrace(const char *trace, const char *counts)
      : f_(trace ? std::fopen(trace, "w") : nullptr), counts_(counts ? counts : "") {}
  ~BenchTrace() override {
    if (f_) std::fclose(f_);
  }
  void on_packet_sent(std::any &, const event::ConnectionMeta &m, const event::PacketSent &e) override {
    if (f_ && e.packet_type == recovery::event::PacketType::OneRtt)
      std::fprintf(f_, "%.6f S %llu %zu\n", at(m), static_cast<unsigned long long>(e.packet_number), e.packet_len);
  }
  void on_packet_lost(std::any &, const event::ConnectionMeta &m, const recovery::event::PacketLost &e) override {
    if (f_)
      std::fprintf(f_, "%.6f L %llu %u\n", at(m), static_cast<unsigned long long>(e.header.packet_number),
                   e.bytes_lost);
    if (e.header.type == recovery::event::PacketType::OneRtt && !e.is_mtu_probe) {
      ++lost_;
      write_counts();
    }
  }
  void on_congestion(std::any &, const event::ConnectionMeta &m, uint8_t,
                     recovery::event::CongestionSource source) override {
    if (f_) std::fprintf(f_, "%.6f C\n", at(m));
    if (source == recovery::event::CongestionSource::PacketLoss) {
      ++signals_;
      write_counts();
    }
  }
  void on_recovery_metrics(std::any &, const event::ConnectionMeta &m,
                           const recovery::event::RecoveryMetrics &e) override {
    if (f_)
      std::fprintf(f_, "%.6f M cwnd %u inflight %u srtt %.2f latest %.2f min %.2f var %.2f pto %u\n", at(m),
                   e.congestion_window, e.bytes_in_flight, ms(e.smoothed_rtt), ms(e.latest_rtt), ms(e.min_rtt),
                   ms(e.rtt_variance), e.pto_count);
  }

 private:
  static double ms(Duration d) { return static_cast<double>(d.as_micros()) / 1e3; }
  static double at(const event::ConnectionMeta &) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void write_counts() const {
    if (counts_.empty()) return;
    const std::string tmp = counts_ + ".tmp";
    if (std::FILE *c = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(c, "%llu %llu\n", static_cast<unsigned long long>(lost_), static_cast<unsigned long long>(signals_));
      std::fclose(c);
      std::rename(tmp.c_str(), counts_.c_str());
    }
  }
  std::FILE *f_;
  std::string counts_;
  uint64_t lost_ = 0, signals_ = 0;
};

// A request it cannot read (gtlsclient's QPACK may Huffman-code the path)
// gets `fallback` bytes.
int bench_serve(int cpu, const std::filesystem::path &dir, bool retry = false, uint64_t fallback = 0) {
  bench_pin(cpu);
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{1, "bench-server", 2});
  auto s = Server::builder()
               .with_tls(bench_server_tls(dir))
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(test::v4_addr(127, 0, 0, 1, 0)).build())
               .with_retry(retry)
               .with_event(getenv("JOV_QUIC_BENCH_TRACE") || getenv("JOV_QUIC_BENCH_COUNTS")
                               ? std::make_shared<BenchTrace>(getenv("JOV_QUIC_BENCH_TRACE"), getenv("JOV_QUIC_BENCH_COUNTS"))
                               : std::shared_ptr<event::Subscriber>())
               .start();
  if (s.is_err()) return 2;
  Server server = std::move(s).value();
  std::printf("%u\n", server.local_addr().port());
  std::fflush(stdout);
  const std::vector<uint8_t> block(65536, 'z');
  const wuk::Bytes chunk = wuk::Bytes::copy_from(block.data(), block.size());
  auto one = [&](api::Connection conn) -> wuk::rt::Task<void> {
    std::vector<stream::api::Stream> uni;
    if (!co_await bench_open_h3(conn, uni)) co_return;
    auto req = co_await conn.accept_stream(StreamType::Bidirectional);
    if (req.is_err() || !req.value()) co_return;
    stream::api::Stream st = std::move(*req.value());
    std::vector<uint8_t> request;
    while (true) {
      auto r = co_await poll_fn([&](Context &cx) { return st.poll_receive(cx); });
      if (r.is_err() || !r.value()) break;
      request.insert(request.end(), r.value()->data(), r.value()->data() + r.value()->size());
    }
    uint64_t n = bench_requested_bytes(request);
    if (n == 0) n = fallback;
    std::vector<uint8_t> head = test::h3::frame(0x01, {0x00, 0x00, 0xc0 | 25});
    test::h3::put_varint(head, 0x00);
    test::h3::put_varint(head, n);
    if (!co_await bench_send(st, wuk::Bytes::copy_from(head.data(), head.size()))) co_return;
    for (uint64_t left = n; left > 0;) {
      wuk::Bytes c = chunk;
      if (left < c.size()) c = wuk::Bytes::copy_from(block.data(), static_cast<size_t>(left));
      left -= c.size();
      if (!co_await bench_send(st, std::move(c))) co_return;
    }
    (void)co_await poll_fn([&](Context &cx) { return st.poll_close(cx); });
    for (int i = 0; i < 500 && !conn.error(); ++i) co_await wuk::rt::sleep(wuk::rt::Duration(std::chrono::milliseconds(10)));
  };
  std::vector<wuk::rt::JoinHandle<void>> running;
  auto serve = [&]() -> wuk::rt::Task<void> {
    while (true) {
      auto c = co_await server.accept();
      if (!c) co_return;
      running.push_back(rt.spawn(one(std::move(*c))));
    }
  };
  rt.block_on(serve());
  return 0;
}

// Our client: GET /<n>, read it all; exit status 0 when every byte came.
int bench_fetch(uint16_t port, uint64_t n, int cpu, const std::filesystem::path &dir) {
  bench_pin(cpu);
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{1, "bench-client", 2});
  auto c = Client::builder()
               .with_tls(bench_client_tls(dir))
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(test::v4_addr(127, 0, 0, 1, 0)).build())
               .start();
  if (c.is_err()) return 2;
  Client client = std::move(c).value();
  uint64_t got = 0;
  auto body = [&]() -> wuk::rt::Task<void> {
    auto a = co_await client.connect(endpoint::Connect(test::v4_addr(127, 0, 0, 1, port)).with_server_name("localhost"));
    if (a.is_err()) co_return;
    api::Connection conn = std::move(a).value();
    std::vector<stream::api::Stream> uni;
    if (!co_await bench_open_h3(conn, uni)) co_return;
    auto s = co_await conn.open_bidirectional_stream();
    if (s.is_err()) co_return;
    stream::api::Stream st = std::move(s).value();
    const auto req = test::h3::get_request("localhost", "/" + std::to_string(n));
    if (!co_await bench_send(st, wuk::Bytes::copy_from(req.data(), req.size()))) co_return;
    (void)co_await poll_fn([&](Context &cx) { return st.poll_close(cx); });
    while (true) {
      auto r = co_await poll_fn([&](Context &cx) { return st.poll_receive(cx); });
      if (r.is_err() || !r.value()) break;
      got += r.value()->size();
    }
    conn.close(application::Error{VarInt::unchecked(0x100)});
    co_await wuk::rt::sleep(wuk::rt::Duration(std::chrono::milliseconds(20)));
  };
  // JOV_QUIC_BENCH_CLIENT_TASK=1: the body runs as a task on the runtime's
  // worker instead of on this thread, outside the runtime, blocked on it.
  if (getenv("JOV_QUIC_BENCH_CLIENT_TASK"))
    rt.block_on(rt.spawn(body()));
  else
    rt.block_on(body());
  return got >= n ? 0 : 1;
}

// Our handshake client: one connection to each of `ports` at once, each on
// an endpoint (and so a port) of its own, closed once its handshake is
// confirmed.
int bench_handshakes(const std::string &ports, int cpu, const std::filesystem::path &dir) {
  bench_pin(cpu);
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{1, "bench-client", 2});
  const std::string cert = bench_read(dir / "cert.pem");
  const std::string keys = (dir / "keys.log").string();
  auto b = tls::ClientBuilder().with_certificate(test::bytes_of(cert));
  if (!b) return 2;
  auto built = std::move(b.value())
                   .with_application_protocols({"h3"})
                   .with_key_logging([keys](std::string_view label, Bytes random, Bytes secret) {
                     static std::mutex m;
                     std::lock_guard l(m);
                     std::ofstream(keys, std::ios::app) << tls::key_log_line(label, random, secret) << "\n";
                   })
                   .build();
  if (!built) return 2;
  const tls::Client tls = built.value();
  std::vector<uint16_t> to;
  for (size_t a = 0; a < ports.size();) {
    const size_t c = ports.find(',', a);
    to.push_back(static_cast<uint16_t>(std::atoi(ports.substr(a, c - a).c_str())));
    if (c == std::string::npos) break;
    a = c + 1;
  }
  auto one = [&](uint16_t port) -> wuk::rt::Task<bool> {
    auto c = Client::builder()
                 .with_tls(tls)
                 .with_io(io::Io::builder().with_handle(rt).with_receive_address(test::v4_addr(127, 0, 0, 1, 0)).build())
                 .start();
    if (c.is_err()) co_return false;
    Client client = std::move(c).value();
    auto a = co_await client.connect(endpoint::Connect(test::v4_addr(127, 0, 0, 1, port)).with_server_name("localhost"));
    if (a.is_err()) co_return false;
    api::Connection conn = std::move(a).value();
    for (int i = 0; i < 400 && !conn.is_handshake_confirmed(); ++i)
      co_await wuk::rt::sleep(wuk::rt::Duration(std::chrono::milliseconds(5)));
    const bool confirmed = conn.is_handshake_confirmed();
    conn.close(application::Error{VarInt::unchecked(0x100)});
    co_await wuk::rt::sleep(wuk::rt::Duration(std::chrono::milliseconds(20)));
    co_return confirmed;
  };
  auto all = [&]() -> wuk::rt::Task<int> {
    std::vector<wuk::rt::JoinHandle<bool>> hs;
    for (uint16_t p : to) hs.push_back(rt.spawn(one(p)));
    int n = 0;
    for (auto &h : hs) n += (co_await h) ? 1 : 0;
    co_return n;
  };
  return rt.block_on(all()) == static_cast<int>(to.size()) ? 0 : 1;
}

// Our holding client: `n` connections from one endpoint, made `wave` at a
// time, each waited for until its handshake is confirmed; then "held <k>"
// on standard output (k: those confirmed), and the connections stay open,
// idle, until the process is killed.
int bench_hold(uint16_t port, int n, int cpu, const std::filesystem::path &dir) {
  bench_pin(cpu);
  wuk::rt::Runtime rt(wuk::rt::Runtime::Options{1, "bench-client", 2});
  auto c = Client::builder()
               .with_tls(bench_client_tls(dir))
               .with_io(io::Io::builder().with_handle(rt).with_receive_address(test::v4_addr(127, 0, 0, 1, 0)).build())
               .start();
  if (c.is_err()) return 2;
  Client client = std::move(c).value();
  std::vector<api::Connection> held;
  auto one = [&]() -> wuk::rt::Task<bool> {
    auto a = co_await client.connect(endpoint::Connect(test::v4_addr(127, 0, 0, 1, port)).with_server_name("localhost"));
    if (a.is_err()) co_return false;
    api::Connection conn = std::move(a).value();
    for (int i = 0; i < 2000 && !conn.is_handshake_confirmed(); ++i)
      co_await wuk::rt::sleep(wuk::rt::Duration(std::chrono::milliseconds(5)));
    if (!conn.is_handshake_confirmed()) co_return false;
    held.push_back(std::move(conn));
    co_return true;
  };
  auto all = [&]() -> wuk::rt::Task<int> {
    constexpr int wave = 50;
    int confirmed = 0;
    for (int from = 0; from < n; from += wave) {
      std::vector<wuk::rt::JoinHandle<bool>> hs;
      for (int i = from; i < std::min(n, from + wave); ++i) hs.push_back(rt.spawn(one()));
      for (auto &h : hs) confirmed += (co_await h) ? 1 : 0;
    }
    co_return confirmed;
  };
  const int k = rt.block_on(all());
  std::printf("held %d\n", k);
  std::fflush(stdout);
  rt.block_on(wuk::rt::sleep(wuk::rt::Duration(std::chrono::seconds(3600))));
  return 0;
}

// ---------------------------------------------------------------------------
// The orchestrator.

struct BenchChild {
  pid_t pid = -1;
  int out = -1;  // its standard output, when piped
};

BenchChild bench_spawn(const std::vector<std::string> &argv, int cpu, bool pipe_out,
                       const std::vector<std::pair<std::string, std::string>> &env = {},
                       const std::string &log_path = "") {
  int fds[2] = {-1, -1};
  if (pipe_out && pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    bench_pin(cpu);
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (pipe_out) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    }
    const int null = open("/dev/null", O_WRONLY);
    const char *peer_log = !log_path.empty() ? log_path.c_str() : getenv("JOV_QUIC_BENCH_PEER_LOG");
    const int log = peer_log && !pipe_out && std::string(argv[0]) == "gtlsserver"
                        ? open(peer_log, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                        : -1;
    if (!pipe_out) dup2(log >= 0 ? log : null, 1);
    dup2(log >= 0 ? log : null, 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipe_out) close(fds[1]);
  return {pid, pipe_out ? fds[0] : -1};
}

double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double bench_cpu_seconds(const rusage &u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct BenchRun {
  bool ok = false;
  double seconds = 0, cpu = 0;
  // The server's 1-RTT packets declared lost and its congestion signals of
  // packet loss, when counted (ours from its subscriber, ngtcp2's from its
  // log); -1 otherwise.
  long long lost = -1, signals = -1;
};

// ngtcp2's debug log: one "pkn=<n> lost type=1RTT" line per 1-RTT packet it
// declares lost and one "reduce cwnd because of packet loss" line per
// congestion signal it answers.
void bench_peer_counts(const std::filesystem::path &log, BenchRun &run) {
  std::ifstream f(log);
  std::string line;
  long long lost = 0, signals = 0;
  while (std::getline(f, line)) {
    if (line.find(" lost type=1RTT") != std::string::npos) ++lost;
    if (line.find("reduce cwnd because of packet loss") != std::string::npos) ++signals;
  }
  run.lost = lost;
  run.signals = signals;
}

void bench_own_counts(const std::filesystem::path &file, BenchRun &run) {
  std::ifstream f(file);
  long long lost = 0, signals = 0;
  if (f >> lost >> signals) {
    run.lost = lost;
    run.signals = signals;
  } else {
    run.lost = run.signals = 0;
  }
}

// Starts the server, waits for it, runs the client to its end, stops the
// server: the client's wall time and both processes' CPU time.
// `ours_server`/`ours_client` pick each end (mixed pairs tell a sender's
// fault from a receiver's).
BenchRun bench_pair(bool ours_server, bool ours_client, const std::string &self, uint64_t n, int cpu_server,
                    int cpu_client, const std::filesystem::path &dir,
                    const zul::test::relay::Config *through = nullptr, bool validate = false,
                    bool count = false) {
  BenchRun run;
  uint16_t port = 0;
  BenchChild srv;
  const std::filesystem::path counts = dir / "counts", peer_log = dir / "peer.log";
  std::filesystem::remove(counts);
  if (ours_server) {
    std::vector<std::pair<std::string, std::string>> env;
    if (count) env.emplace_back("JOV_QUIC_BENCH_COUNTS", counts.string());
    srv = bench_spawn({self, "--serve", std::to_string(cpu_server), dir.string(), "plain", std::to_string(n)},
                      cpu_server, true, env);
    char line[32] = {};
    FILE *f = fdopen(srv.out, "r");
    if (!f || !fgets(line, sizeof line, f)) return run;
    port = static_cast<uint16_t>(std::atoi(line));
  } else {
    port = static_cast<uint16_t>(20000 + (getpid() % 20000));
    // JOV_QUIC_BENCH_PEER_LOG=<file>: gtlsserver logs into the file
    // instead of running quietly.
    // Counting reads its debug log (without the frames' data).
    const char *env_log = getenv("JOV_QUIC_BENCH_PEER_LOG");
    std::vector<std::string> argv{"gtlsserver", env_log ? "-s" : count ? "--no-quic-dump" : "-q", "-d", dir.string(),
                                  "--no-pmtud", "--max-udp-payload-size=1200", "--cc=cubic"};
    if (validate) argv.push_back("-V");  // address validation: a Retry first
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()});
    srv = bench_spawn(argv, cpu_server, false, {}, count && !env_log ? peer_log.string() : "");
    if (!test::udp_peer_ready(port)) return run;
  }
  // Through the impaired relay, when given (one client at a time).
  std::unique_ptr<zul::test::relay::Relay> relay;
  const uint16_t server_port = port;
  if (through) {
    zul::test::relay::Config rc = *through;
    rc.server_port = server_port;
    // JOV_QUIC_BENCH_RELAY_LOG=<prefix>: the relay's fate log (each
    // datagram's size and fate) goes to <prefix>-ours.log or
    // <prefix>-ngtcp2.log, the latest pair's, for comparing what the two
    // senders put on the wire.
    if (const char *prefix = getenv("JOV_QUIC_BENCH_RELAY_LOG"))
      rc.log_path = std::string(prefix) + (ours_server ? "-ours.log" : "-ngtcp2.log");
    relay = std::make_unique<zul::test::relay::Relay>(rc);
    std::string error;
    if (!relay->open(error)) return run;
    relay->start();
    port = relay->port();
  }
  const auto began = std::chrono::steady_clock::now();
  BenchChild cl;
  if (ours_client) {
    cl = bench_spawn({self, "--fetch", std::to_string(port), std::to_string(n), std::to_string(cpu_client), dir.string()},
                     cpu_client, false);
  } else {
    cl = bench_spawn({"gtlsclient", "-q", "--exit-on-all-streams-close", "--no-pmtud", "--max-udp-payload-size=1200",
                      "--cc=cubic", "127.0.0.1", std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(n)},
                     cpu_client, false);
  }
  int status = 0;
  rusage cu{}, su{};
  wait4(cl.pid, &status, 0, &cu);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (relay) relay->stop();
  kill(srv.pid, SIGTERM);
  int sstatus = 0;
  wait4(srv.pid, &sstatus, 0, &su);
  run.cpu = bench_cpu_seconds(cu) + bench_cpu_seconds(su);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (count && ours_server) bench_own_counts(counts, run);
  if (count && !ours_server) bench_peer_counts(getenv("JOV_QUIC_BENCH_PEER_LOG") ? getenv("JOV_QUIC_BENCH_PEER_LOG") : peer_log.string(), run);
  return run;
}


struct HeldRun {
  bool ok = false;
  int held = 0;
  double base_mb = 0, held_mb = 0, setup_cpu = 0, hold_cpu = 0;
};

// One server, ours or gtlsserver, with `n` connections from our holding
// client held open for `hold_s` seconds: its resident size before and with
// them, its CPU time while they were made and while they were held.
HeldRun bench_held(bool ours, const std::string &self, int n, double hold_s, int cpu_server, int cpu_client,
                   const std::filesystem::path &dir) {
  HeldRun run;
  uint16_t port = 0;
  BenchChild srv;
  if (ours) {
    srv = bench_spawn({self, "--serve", std::to_string(cpu_server), dir.string(), "plain"}, cpu_server, true);
    char line[32] = {};
    FILE *f = fdopen(srv.out, "r");
    if (!f || !fgets(line, sizeof line, f)) return run;
    port = static_cast<uint16_t>(std::atoi(line));
  } else {
    port = static_cast<uint16_t>(20000 + (getpid() % 20000));
    srv = bench_spawn({"gtlsserver", "-q", "-d", dir.string(), "--no-pmtud", "--max-udp-payload-size=1200",
                       "--cc=cubic", "127.0.0.1", std::to_string(port), (dir / "key.pem").string(),
                       (dir / "cert.pem").string()},
                      cpu_server, false);
    if (!test::udp_peer_ready(port)) {
      kill(srv.pid, SIGTERM);
      waitpid(srv.pid, nullptr, 0);
      return run;
    }
  }
  // Settled after start-up: the readiness probe has been answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.base_mb = bench::process_rss_mb(srv.pid);
  const double cpu0 = bench::process_cpu_seconds(srv.pid);
  BenchChild cl = bench_spawn({self, "--hold", std::to_string(port), std::to_string(n), std::to_string(cpu_client),
                               dir.string()},
                              cpu_client, true);
  char line[64] = {};
  FILE *f = fdopen(cl.out, "r");
  if (f && fgets(line, sizeof line, f) && std::sscanf(line, "held %d", &run.held) == 1) {
    const double cpu1 = bench::process_cpu_seconds(srv.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
    run.held_mb = bench::process_rss_mb(srv.pid);
    run.setup_cpu = cpu1 - cpu0;
    run.hold_cpu = bench::process_cpu_seconds(srv.pid) - cpu1;
    run.ok = run.held == n;
  }
  if (f) fclose(f);
  kill(cl.pid, SIGTERM);
  waitpid(cl.pid, nullptr, 0);
  kill(srv.pid, SIGTERM);
  waitpid(srv.pid, nullptr, 0);
  return run;
}

double bench_percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Per client port, from the relay's capture decrypted with the key log:
// the client's first datagram to the first one back carrying HANDSHAKE_DONE.
std::vector<double> bench_handshake_latencies(const std::string &pcap, const std::string &keys, uint16_t server_port) {
  const std::string cmd = "tshark -n -r " + pcap + " -o tls.keylog_file:" + keys +
                          " -Y quic -T fields -E separator='|' -e frame.time_epoch -e udp.srcport -e udp.dstport"
                          " -e quic.frame_type 2>/dev/null";
  FILE *f = popen(cmd.c_str(), "r");
  std::map<uint16_t, double> first, done;
  char line[16384];
  while (f && fgets(line, sizeof line, f)) {
    std::string l(line);
    std::vector<std::string> cols;
    for (size_t a = 0;;) {
      const size_t b = l.find('|', a);
      cols.push_back(l.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
      a = b + 1;
    }
    if (cols.size() < 4) continue;
    const double t = std::atof(cols[0].c_str());
    const auto src = static_cast<uint16_t>(std::atoi(cols[1].c_str()));
    const auto dst = static_cast<uint16_t>(std::atoi(cols[2].c_str()));
    if (dst == server_port) {
      first.emplace(src, t);
      continue;
    }
    std::string types = "," + cols[3];
    while (!types.empty() && (types.back() == '\n' || types.back() == '\r')) types.pop_back();
    types += ",";
    if (types.find(",30,") != std::string::npos) done.emplace(dst, t);
  }
  if (f) pclose(f);
  std::vector<double> out;
  for (const auto &[port, t0] : first)
    if (auto it = done.find(port); it != done.end()) out.push_back((it->second - t0) * 1e3);
  return out;
}

// One pair's handshakes through the relay: their latencies in ms.
std::vector<double> bench_handshake_pair(bool ours, bool retry, const std::string &self, int k, int cpu_server,
                                         int cpu_client, const std::filesystem::path &dir) {
  std::vector<double> none;
  const std::filesystem::path keys = dir / "keys.log", pcap = dir / "hs.pcap";
  std::filesystem::remove(keys);
  std::filesystem::remove(pcap);
  uint16_t port = 0;
  BenchChild srv;
  if (ours) {
    srv = bench_spawn({self, "--serve", std::to_string(cpu_server), dir.string(), retry ? "retry" : "plain"},
                      cpu_server, true);
    char line[32] = {};
    FILE *f = fdopen(srv.out, "r");
    if (!f || !fgets(line, sizeof line, f)) return none;
    port = static_cast<uint16_t>(std::atoi(line));
  } else {
    port = static_cast<uint16_t>(20000 + (getpid() % 20000));
    std::vector<std::string> argv{"gtlsserver", "-q", "-d", dir.string()};
    if (retry) argv.push_back("-V");
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()});
    srv = bench_spawn(argv, cpu_server, false);
    if (!test::udp_peer_ready(port)) return none;
  }
  // The relay serves one client at a time: one relay per connection, each
  // with its own capture, merged for tshark at the end.
  std::vector<std::string> pcaps;
  for (int done = 0; done < k; done += 20) {
    std::vector<std::unique_ptr<zul::test::relay::Relay>> relays;
    std::string ports;
    for (int i = 0; i < 20; ++i) {
      zul::test::relay::Config rc;
      rc.server_port = port;
      rc.pcap_path = (dir / ("hs-" + std::to_string(done + i) + ".pcap")).string();
      pcaps.push_back(rc.pcap_path);
      relays.push_back(std::make_unique<zul::test::relay::Relay>(rc));
      std::string error;
      if (!relays.back()->open(error)) return none;
      relays.back()->start();
      ports += (ports.empty() ? "" : ",") + std::to_string(relays.back()->port());
    }
    if (ours) {
      auto cl = bench_spawn({self, "--handshakes", ports, std::to_string(cpu_client), dir.string()}, cpu_client, false);
      int st = 0;
      waitpid(cl.pid, &st, 0);
    } else {
      std::vector<pid_t> pids;
      for (const auto &r : relays) {
        const std::string rport = std::to_string(r->port());
        pids.push_back(bench_spawn({"gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1", rport,
                                    "https://127.0.0.1:" + rport + "/1"},
                                   cpu_client, false, {{"SSLKEYLOGFILE", keys.string()}})
                           .pid);
      }
      for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
      }
    }
    for (auto &r : relays) r->stop();
  }
  {
    std::string cmd = "mergecap -w " + pcap.string();
    for (const auto &p : pcaps) cmd += " " + p;
    if (std::system(cmd.c_str()) != 0) return none;
  }
  kill(srv.pid, SIGTERM);
  int st = 0;
  waitpid(srv.pid, &st, 0);
  return bench_handshake_latencies(pcap.string(), keys.string(), port);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::string(argv[1]) == "--serve")
    return bench_serve(std::atoi(argv[2]), argv[3], argc >= 5 && std::string(argv[4]) == "retry",
                       argc >= 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
  if (argc >= 5 && std::string(argv[1]) == "--handshakes") return bench_handshakes(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc >= 6 && std::string(argv[1]) == "--hold")
    return bench_hold(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (argc >= 6 && std::string(argv[1]) == "--fetch")
    return bench_fetch(static_cast<uint16_t>(std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10),
                       std::atoi(argv[4]), argv[5]);
  signal(SIGPIPE, SIG_IGN);
  const bool handshake_mode = argc > 1 && std::string(argv[1]) == "handshakes";
  const bool loss_mode = argc > 1 && std::string(argv[1]) == "loss";
  const bool relay_mode = argc > 1 && std::string(argv[1]) == "relay";
  const bool reorder_mode = argc > 1 && std::string(argv[1]) == "reorder";
  const bool held_mode = argc > 2 && std::string(argv[1]) == "held";
  int held_connections = 0;
  if (held_mode) {
    held_connections = std::max(1, std::atoi(argv[2]));
    --argc;
    ++argv;
  }
  if (handshake_mode || loss_mode || relay_mode || reorder_mode || held_mode) {
    --argc;
    ++argv;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : relay_mode ? 1 : 5;
  // JOV_QUIC_BENCH_PEER_FIRST=1: ngtcp2's pair runs before ours in each run
  // of the bulk, loss and reordering modes (a caller repeating the program
  // alternates it, so neither side always meets the load first).
  const bool peer_first = getenv("JOV_QUIC_BENCH_PEER_FIRST") != nullptr;
  // The body: 1 GiB for bulk runs, 10 MB through the lossy relay, 100 MB
  // from gtlsserver through it.
  const uint64_t n = getenv("JOV_QUIC_BENCH_BYTES") ? std::strtoull(getenv("JOV_QUIC_BENCH_BYTES"), nullptr, 10)
                     : relay_mode                   ? 100'000'000
                     : loss_mode                    ? 10'000'000
                     : reorder_mode                 ? 20'000'000
                     : handshake_mode || held_mode  ? 1
                                                    : uint64_t{1} << 30;
  int cpus[2] = {-1, -1};
  if (const char *c = getenv("JOV_QUIC_BENCH_CPUS")) {
    std::sscanf(c, "%d,%d", &cpus[0], &cpus[1]);
  } else {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int i = 0, k = 0; i < CPU_SETSIZE && k < 2; ++i)
        if (CPU_ISSET(i, &set)) cpus[k++] = i;
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("jov-quic-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto &id = test::TestIdentity::get();
  std::ofstream(dir / "key.pem") << id.key_pem;
  std::ofstream(dir / "cert.pem") << id.cert_pem;
  {
    std::ofstream f(dir / std::to_string(n), std::ios::binary);
    std::vector<char> block(1 << 20, 'z');
    for (uint64_t left = n; left > 0;) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      f.write(block.data(), static_cast<std::streamsize>(k));
      left -= k;
    }
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (held_mode) {
    // Connections held open and idle, from our client to either server: the
    // server's resident size with them (and per connection over its size
    // before them), its CPU time per connection made, and its CPU time
    // while they are held (the idle connections' timers).
    constexpr double hold_s = 3;
    std::printf("held: %d connections, held %.0f s, server on CPU %d, client on CPU %d; %d runs\n",
                held_connections, hold_s, cpus[0], cpus[1], runs);
    int failed = 0;
    for (int r = 0; r < runs; ++r) {
      for (int i = 0; i < 2; ++i) {
        const int ours = peer_first ? i : 1 - i;
        const HeldRun h = bench_held(ours, self, held_connections, hold_s, cpus[0], cpus[1], dir);
        const char *name = ours ? "ours" : "ngtcp2";
        if (!h.ok) {
          ++failed;
          std::printf("  run %d %-6s failed (%d held)\n", r + 1, name, h.held);
          continue;
        }
        std::printf("  run %d %-6s %8.2f MB  %8.2f KiB/conn  %8.3f ms CPU/conn  %8.3f ms CPU/s held\n", r + 1, name,
                    h.held_mb, (h.held_mb - h.base_mb) * 1024 / held_connections,
                    h.setup_cpu * 1e3 / held_connections, h.hold_cpu * 1e3 / hold_s);
        std::fflush(stdout);
      }
    }
    std::filesystem::remove_all(dir);
    return failed == 0 ? 0 : 1;
  }
  if (handshake_mode) {
    const int k = runs < 20 ? 300 : runs;
    std::printf("handshakes: %d per pair in blocks of 20 through the relay, CPUs %d and %d\n", k, cpus[0], cpus[1]);
    // Each percentile enters the reporter as a single sample: its ratio is
    // that of the percentiles.
    zul_bench::ThroughputRatioReporter ratios("ngtcp2", "ngtcp2");
    for (bool retry : {false, true}) {
      std::vector<double> lat[2];
      for (int ours = 1; ours >= 0; --ours) {
        lat[ours] = bench_handshake_pair(ours, retry, self, k, cpus[0], cpus[1], dir);
        if (lat[ours].empty()) {
          std::printf("  %s%s: no handshakes measured\n", ours ? "ours" : "ngtcp2", retry ? " (Retry)" : "");
          continue;
        }
        std::printf("  %-6s%s %zu handshakes: p50 %.3f ms, p99 %.3f ms\n", ours ? "ours" : "ngtcp2",
                    retry ? " (Retry)" : "        ", lat[ours].size(), bench_percentile(lat[ours], 0.5),
                    bench_percentile(lat[ours], 0.99));
      }
      for (int ours = 1; ours >= 0; --ours) {
        if (lat[ours].empty()) continue;
        const std::string who = ours ? "ours/" : "ngtcp2/", tail = retry ? " with Retry" : "";
        ratios.AddSample(who + "handshake p50" + tail, bench_percentile(lat[ours], 0.5));
        ratios.AddSample(who + "handshake p99" + tail, bench_percentile(lat[ours], 0.99));
      }
    }
    ratios.PrintRatios("handshake latency ratios (goal at most 1.0)");
    std::filesystem::remove_all(dir);
    return 0;
  }
  if (relay_mode) {
    // Our client fetches the body from gtlsserver through the relay at 1 %
    // loss each way with 20 ms delay each way, without and with the
    // server's address validation (-V): the time to the last byte. Takes
    // minutes (the loss keeps it to about 1 MB/s), so it is no CI test.
    zul::test::relay::Config rc;
    rc.seed = 10;
    rc.to_server.loss = rc.to_client.loss = 0.01;
    rc.to_server.delay = rc.to_client.delay = Duration::from_millis(20);
    std::printf("relay: our client fetches %.0f MB from gtlsserver at 1 %% loss, 20 ms delay; %d runs\n",
                static_cast<double>(n) / 1e6, runs);
    int failed = 0;
    for (int r = 0; r < runs; ++r) {
      rc.seed = static_cast<uint64_t>(10 + r);
      for (bool validate : {false, true}) {
        const BenchRun b = bench_pair(false, true, self, n, cpus[0], cpus[1], dir, &rc, validate);
        if (!b.ok) ++failed;
        std::printf("  run %d %-8s %s\n", r + 1, validate ? "with -V" : "plain",
                    b.ok ? (std::to_string(b.seconds) + " s, " + std::to_string(static_cast<double>(n) / 1e6 / b.seconds) +
                            " MB/s")
                               .c_str()
                         : "failed");
        std::fflush(stdout);
      }
    }
    std::filesystem::remove_all(dir);
    return failed == 0 ? 0 : 1;
  }
  if (reorder_mode) {
    // Reordering without loss: both directions limited to 50 Mbit/s (the
    // offered rate) with a queue deep enough for the path, each datagram
    // delayed 10 +/- 10 ms or 100 +/- 20 ms (uniform), so later datagrams
    // overtake earlier ones, beside 10 ms without jitter. Goodput as a
    // share of the offered rate, and what 10 +/- 10 ms keeps of the
    // goodput at 10 ms.
    constexpr uint64_t offered = 50'000'000 / 8;
    struct Case {
      const char *name;
      uint64_t delay_ms, jitter_ms;
    };
    // The first is the baseline: the same mean delay without reordering.
    const Case cases[] = {{"10 ms", 10, 0}, {"10 +/- 10 ms", 0, 20}, {"100 +/- 20 ms", 80, 40}};
    std::printf("reorder: %.0f MB at %.2f MB/s offered, no loss; %d runs\n", static_cast<double>(n) / 1e6,
                static_cast<double>(offered) / 1e6, runs);
    zul_bench::ThroughputRatioReporter ratio("ngtcp2", "ngtcp2");
    double kept[2][2] = {};  // median goodput at 10 ms and at 10 +/- 10 ms
    for (const Case &c : cases) {
      zul::test::relay::Config rc;
      for (auto *d : {&rc.to_server, &rc.to_client}) {
        d->delay = Duration::from_millis(c.delay_ms);
        d->jitter = Duration::from_millis(c.jitter_ms);
        d->rate_bytes_per_sec = offered;
        d->queue_bytes = 1024 * 1252;
      }
      std::vector<double> share[2];
      for (int r = 0; r < runs; ++r) {
        rc.seed = static_cast<uint64_t>(200 + r);
        for (int i = 0; i < 2; ++i) {
          const int ours = peer_first ? i : 1 - i;
          const BenchRun b = bench_pair(ours, ours, self, n, cpus[0], cpus[1], dir, &rc, false, true);
          const double s = b.ok ? static_cast<double>(n) / b.seconds / static_cast<double>(offered) : 0;
          if (b.ok) share[ours].push_back(s);
          // Nothing is lost on this path: every loss declared is spurious.
          std::printf("  %-14s run %d %-6s %s, %lld declared lost, %lld congestion signals\n", c.name, r + 1,
                      ours ? "ours" : "ngtcp2", b.ok ? (std::to_string(100 * s) + " % of offered").c_str() : "failed",
                      b.lost, b.signals);
          std::fflush(stdout);
        }
      }
      for (int ours = 1; ours >= 0; --ours) {
        if (share[ours].empty()) continue;
        std::printf("%-14s %-6s goodput: median %.1f %% of offered\n", c.name, ours ? "ours" : "ngtcp2",
                    100 * bench_median(share[ours]));
        if (&c - cases < 2) kept[ours][&c - cases] = bench_median(share[ours]);
        for (double v : share[ours]) ratio.AddSample(std::string(ours ? "ours/" : "ngtcp2/") + c.name, v);
      }
    }
    std::filesystem::remove_all(dir);
    for (int ours = 1; ours >= 0; --ours)
      if (kept[ours][0] > 0 && kept[ours][1] > 0)
        std::printf("%-6s 10 +/- 10 ms keeps %.1f %% of the goodput at 10 ms (goal at least 90 %%)\n",
                    ours ? "ours" : "ngtcp2", 100 * kept[ours][1] / kept[ours][0]);
    ratio.PrintRatios("goodput under reordering, ours to ngtcp2 (goal: ours at least 90 % of offered)");
    return 0;
  }
  if (loss_mode) {
    // 20 ms round trip, 100 Mbit/s with a 64-datagram queue, 1 % loss:
    // goodput; then 10 MB at 5 % loss in bursts: completion time. The same
    // relay seeds for both pairs.
    zul::test::relay::Config steady;
    steady.to_server.delay = steady.to_client.delay = Duration::from_millis(10);
    steady.to_server.loss = steady.to_client.loss = 0.01;
    steady.to_client.rate_bytes_per_sec = steady.to_server.rate_bytes_per_sec = 100'000'000 / 8;
    steady.to_client.queue_bytes = steady.to_server.queue_bytes = 64 * 1252;
    zul::test::relay::Config bursts;
    bursts.to_server.delay = bursts.to_client.delay = Duration::from_millis(10);
    bursts.to_server.burst_start = bursts.to_client.burst_start = 0.01;
    bursts.to_server.burst_length = bursts.to_client.burst_length = 5;
    // One body for both (the independent server sends the whole file).
    // JOV_QUIC_BENCH_MIXED=1 adds the mixed pairs (our server to gtlsclient,
    // gtlsserver to our client); JOV_QUIC_BENCH_STEADY_ONLY=1 skips the bursts.
    const bool mixed = getenv("JOV_QUIC_BENCH_MIXED") != nullptr;
    const bool steady_only = getenv("JOV_QUIC_BENCH_STEADY_ONLY") != nullptr;
    const uint64_t steady_bytes = n, burst_bytes = n;
    std::printf("loss: %.0f MB at 1 %% loss, 100 Mbit/s, 20 ms; %.0f MB at 5 %% in bursts of 5; %d runs\n",
                static_cast<double>(steady_bytes) / 1e6, static_cast<double>(burst_bytes) / 1e6, runs);
    struct LossPair {
      bool server, client;
      const char *name;
    };
    std::vector<LossPair> pairs{{true, true, "ours"}, {false, false, "ngtcp2"}};
    if (mixed) {
      pairs.push_back({true, false, "ours->gtlsclient"});
      pairs.push_back({false, true, "gtlsserver->ours"});
    }
    std::vector<std::vector<double>> goodput(pairs.size()), completion(pairs.size());
    for (int r = 0; r < runs; ++r) {
      steady.seed = bursts.seed = static_cast<uint64_t>(100 + r);
      for (size_t j = 0; j < pairs.size(); ++j) {
        const size_t k = peer_first ? pairs.size() - 1 - j : j;
        const LossPair &p = pairs[k];
        const BenchRun a = bench_pair(p.server, p.client, self, steady_bytes, cpus[0], cpus[1], dir, &steady, false, true);
        if (a.ok) goodput[k].push_back(static_cast<double>(steady_bytes) / 1e6 / a.seconds);
        BenchRun b;
        if (!steady_only) {
          b = bench_pair(p.server, p.client, self, burst_bytes, cpus[0], cpus[1], dir, &bursts);
          if (b.ok) completion[k].push_back(b.seconds);
        }
        std::printf("  run %d %-17s 1 %%: %s MB/s (%lld lost, %lld congestion signals)   bursts: %s s\n", r + 1,
                    p.name, a.ok ? std::to_string(static_cast<double>(steady_bytes) / 1e6 / a.seconds).c_str() : "failed",
                    a.lost, a.signals, steady_only ? "-" : b.ok ? std::to_string(b.seconds).c_str() : "failed");
        std::fflush(stdout);
      }
    }
    std::filesystem::remove_all(dir);
    for (size_t k = 0; k < pairs.size(); ++k) {
      if (!goodput[k].empty())
        std::printf("%-17s goodput at 1 %%: median %.3f MB/s, p1 %.3f MB/s\n", pairs[k].name,
                    bench_median(goodput[k]), bench_percentile(goodput[k], 0.01));
      if (!completion[k].empty())
        std::printf("%-17s completion in bursts: median %.2f s, p99 %.2f s\n", pairs[k].name,
                    bench_median(completion[k]), bench_percentile(completion[k], 0.99));
    }
    zul_bench::ThroughputRatioReporter goodput_ratio("ngtcp2", "ngtcp2"), completion_ratio("ngtcp2", "ngtcp2");
    for (size_t k = 0; k < 2; ++k) {
      const std::string who = k == 0 ? "ours/" : "ngtcp2/";
      for (double v : goodput[k]) goodput_ratio.AddSample(who + "goodput at 1 % loss", v);
      for (double v : completion[k]) completion_ratio.AddSample(who + "completion in bursts", v);
    }
    goodput_ratio.PrintRatios("goodput ratio (goal at least 0.9)");
    if (!steady_only) completion_ratio.PrintRatios("completion time ratio (goal at most 1.1)");
    return 0;
  }
  std::printf("bulk: %.0f MB per run, 1200-byte payloads, CPUs %d and %d, %d runs\n", static_cast<double>(n) / 1e6,
              cpus[0], cpus[1], runs);
  std::vector<double> rate[2], cpu_per_gb[2];
  for (int r = 0; r < runs; ++r) {
    for (int i = 0; i < 2; ++i) {
      const int ours = peer_first ? i : 1 - i;
      const BenchRun b = bench_pair(ours, ours, self, n, cpus[0], cpus[1], dir);
      const char *name = ours ? "ours" : "ngtcp2";
      if (!b.ok) {
        std::printf("  run %d %-6s failed\n", r + 1, name);
        continue;
      }
      const double mbps = static_cast<double>(n) / 1e6 / b.seconds;
      const double per_gb = b.cpu / (static_cast<double>(n) / 1e9);
      rate[ours].push_back(mbps);
      cpu_per_gb[ours].push_back(per_gb);
      std::printf("  run %d %-6s %8.1f MB/s  %6.2f CPU s/GB\n", r + 1, name, mbps, per_gb);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  if (rate[0].empty() || rate[1].empty()) return 1;
  const double our_rate = bench_median(rate[1]), their_rate = bench_median(rate[0]);
  const double our_cpu = bench_median(cpu_per_gb[1]), their_cpu = bench_median(cpu_per_gb[0]);
  std::printf("medians: ours %.1f MB/s %.2f CPU s/GB, ngtcp2 %.1f MB/s %.2f CPU s/GB\n", our_rate, our_cpu,
              their_rate, their_cpu);
  zul_bench::ThroughputRatioReporter rate_ratio("ngtcp2", "ngtcp2"), cpu_ratio("ngtcp2", "ngtcp2");
  for (int ours = 1; ours >= 0; --ours) {
    const std::string who = ours ? "ours/" : "ngtcp2/";
    for (double v : rate[ours]) rate_ratio.AddSample(who + "bulk MB/s", v);
    for (double v : cpu_per_gb[ours]) cpu_ratio.AddSample(who + "bulk CPU s per GB", v);
  }
  rate_ratio.PrintRatios("throughput ratio (goal at least 1.0)");
  cpu_ratio.PrintRatios("CPU time ratio, both processes (goal at most 1.0)");
  return 0;
}
