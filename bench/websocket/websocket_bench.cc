// Our WebSocket/TLS transport stream against a bare GnuTLS connection, over
// loopback, client and server in one process:
//  - Throughput/<size>: batches of messages of 64 B, 16 KiB and 1 MiB from the
//    client to a server that reads them and acknowledges each batch with one
//    small message; bytes/s and messages/s. The bare side sends the same
//    bytes as TLS records of the same size and acknowledges with one byte.
//  - RoundTrip: a 64-byte message echoed by the server; median, 99th and
//    99.9th percentiles in microseconds (counters p50_us, p99_us, p999_us),
//    and per round trip the CPU time of the process and of the calling
//    thread and the context switches.
//  - ReceiveDecode/<size>/<shared>: the receiving side's decoding without
//    I/O or threads, as the stream's reader does it: masked frames as a
//    client sends them, each transport message read in 16 KiB pieces (the
//    TLS records our writer makes of one message) into the frame decoder, each WebSocket message handed to the transport decoder
//    and every transport message taken out and dropped; shared 0 copies
//    each message out of the frame decoder's buffer, 1 hands out slices of
//    it. Steadier than the loopback rows on a busy machine.
//  - Sessions/<n>: n sessions at once, each sending its share of 1,024
//    messages of 16 KiB to a server in a process of its own (this program
//    started again with --serve ours|bare, pinned where this one is), each
//    share acknowledged; bytes/s of all sessions together and the server
//    process's CPU time per MiB received (server_cpu_us_per_mib, all its
//    threads, from /proc), with its resident size (server_rss_mb). Our
//    server is the acceptor and the runtime as a user's server runs them;
//    bare GnuTLS's is a blocking thread per connection.
// Each throughput row also reports, per message and for the whole process
// (both ends and every thread): CPU time (cpu_us_per_msg), minor page
// faults (faults_per_msg), and the peak resident size so far (max_rss_mb);
// each runs 0.2 s of warm-up first.
// Our server is the acceptor side (TLS listener handshake, WebSocket upgrade,
// WebSocketStream); our client is the WebSocketConnector's stream.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common.h"
#include "common/process_usage.h"
#include "websocket_stream_fixture.h"
#include "wuk/net/tcp.h"
#include "wuk/runtime/combinators.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"
#include "websocket/acceptor.h"
#include "wuk/websocket/connector.h"
#include "wuk/websocket/handshake.h"
#include "wuk/websocket/protocol.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"

using namespace wuk;
using namespace std::chrono_literals;
using namespace ws_bench;

namespace {

int batch_for(std::size_t size) { return size >= (1u << 20) ? 16 : size >= 16384 ? 256 : 2000; }

// CPU time and page faults of the whole process from construction to
// report(), per message.
class PerMessage {
 public:
  PerMessage() : cpu_(tls_bench::process_cpu_seconds()), faults_(usage().ru_minflt) {}
  void report(benchmark::State &state, std::int64_t messages) const {
    const double n = static_cast<double>(messages > 0 ? messages : 1);
    const rusage u = usage();
    state.counters["cpu_us_per_msg"] = (tls_bench::process_cpu_seconds() - cpu_) * 1e6 / n;
    state.counters["faults_per_msg"] = static_cast<double>(u.ru_minflt - faults_) / n;
    state.counters["max_rss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  }

 private:
  static rusage usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u;
  }
  double cpu_;
  long faults_;
};

// ---- bare GnuTLS --------------------------------------------------------------

struct Bare {
  gnutls_certificate_credentials_t server_cred{}, client_cred{};
  gnutls_priority_t prio{};
  gnutls_session_t client{};
  std::thread server;
  std::atomic<bool> stop{false};

  static void record_all(gnutls_session_t s, const std::uint8_t *p, std::size_t n) {
    while (n) {
      auto r = gnutls_record_send(s, p, std::min<std::size_t>(n, 16384));
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r < 0) throw std::runtime_error(gnutls_strerror(static_cast<int>(r)));
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  static bool read_exact(gnutls_session_t s, std::uint8_t *p, std::size_t n) {
    while (n) {
      auto r = gnutls_record_recv(s, p, n);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  Bare() {
    gnutls_global_init();
    gnutls_certificate_allocate_credentials(&server_cred);
    gnutls_certificate_set_x509_key_file(server_cred, tls_bench::cert_file(0).c_str(),
                                         tls_bench::key_file(0).c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_certificate_allocate_credentials(&client_cred);
    gnutls_priority_init(&prio, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
    std::uint16_t port;
    int lfd = tls_bench::listen_loopback(&port);
    server = std::thread([this, lfd] {
      int fd = ::accept(lfd, nullptr, nullptr);
      ::close(lfd);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      gnutls_session_t s = tls_bench::bare_session(fd, GNUTLS_SERVER, prio, server_cred);
      tls_bench::bare_handshake(s);
      // Framing of the bare side: [command][size: 4 bytes] then the bytes.
      std::vector<std::uint8_t> buf(1 << 20);
      for (;;) {
        std::uint8_t head[5];
        if (!read_exact(s, head, 5)) break;
        std::uint32_t n = head[1] | head[2] << 8 | head[3] << 16 | static_cast<std::uint32_t>(head[4]) << 24;
        if (!read_exact(s, buf.data(), n)) break;
        if (head[0] == kEcho) {
          record_all(s, head, 5);
          record_all(s, buf.data(), n);
        } else if (head[0] == kAck) {
          std::uint8_t ack = kAck;
          record_all(s, &ack, 1);
        }
      }
      gnutls_deinit(s);
      ::close(fd);
    });
    server.detach();  // serves until the process ends
    int fd = tls_bench::connect_loopback(port);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client = tls_bench::bare_session(fd, GNUTLS_CLIENT, prio, client_cred);
    gnutls_server_name_set(client, GNUTLS_NAME_DNS, "localhost", 9);
    if (int r = tls_bench::bare_handshake(client); r < 0) throw std::runtime_error(gnutls_strerror(r));
  }
  // One message: its head and its bytes in one record when they fit, as a
  // framed stream would send them.
  void send(std::uint8_t command, const std::vector<std::uint8_t> &bytes) {
    std::vector<std::uint8_t> m(5 + bytes.size());
    m[0] = command;
    auto n = static_cast<std::uint32_t>(bytes.size());
    m[1] = n & 0xff, m[2] = n >> 8 & 0xff, m[3] = n >> 16 & 0xff, m[4] = n >> 24 & 0xff;
    std::copy(bytes.begin(), bytes.end(), m.begin() + 5);
    record_all(client, m.data(), m.size());
  }
  static Bare &get() {
    static Bare &b = *new Bare;
    return b;
  }
};

void BM_Ours_Throughput(benchmark::State &state) {
  auto &o = Ours::get();
  auto size = static_cast<std::size_t>(state.range(0));
  int count = batch_for(size);
  PerMessage per;
  for (auto _ : state) {
    if (!rt::runtime().block_on(send_batch(*o.stream, size, count))) state.SkipWithError("stream failed");
  }
  per.report(state, state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size));
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                    benchmark::Counter::kIsRate);
}

// The same batches sent by a task on the runtime, as the stream's callers
// on runtime threads (the session's own tasks) use it: the caller and the
// stream's workers continue on each other's threads without hand-offs, so
// this isolates the stream's cost from the waits of a thread outside the
// runtime (one hand-off to the writer and one back per waited write above).
void BM_Ours_Throughput_RuntimeCaller(benchmark::State &state) {
  auto &o = Ours::get();
  auto size = static_cast<std::size_t>(state.range(0));
  int count = batch_for(size);
  PerMessage per;
  for (auto _ : state) {
    auto batch = rt::runtime().spawn(send_batch(*o.stream, size, count));
    if (!rt::runtime().block_on(std::move(batch))) state.SkipWithError("stream failed");
  }
  per.report(state, state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size));
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                    benchmark::Counter::kIsRate);
}

void BM_BareTls_Throughput(benchmark::State &state) {
  auto &b = Bare::get();
  auto size = static_cast<std::size_t>(state.range(0));
  int count = batch_for(size);
  std::vector<std::uint8_t> bytes(size, 'w');
  PerMessage per;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) b.send(i + 1 == count ? kAck : kSink, bytes);
    std::uint8_t ack;
    if (!Bare::read_exact(b.client, &ack, 1)) state.SkipWithError("bare TLS failed");
  }
  per.report(state, state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size));
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                    benchmark::Counter::kIsRate);
}

// Percentiles of the round trips, and per round trip since `per` was made:
// CPU time of the whole process (cpu_us_per_op) and of the benchmark's
// thread (thread_cpu_us_per_op), context switches (cs_per_op, voluntary
// ones vcs_per_op). On a machine whose other load leaves the process one
// CPU, the round trip is about its CPU time; with two free CPUs, the
// crossings' wake-ups weigh more.
void percentiles(benchmark::State &state, std::vector<double> &us, const tls_bench::PerHandshake &per) {
  per.report(state, static_cast<std::int64_t>(us.size()));
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p999_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
}

void BM_Ours_RoundTrip64(benchmark::State &state) {
  auto &o = Ours::get();
  std::vector<double> us;
  tls_bench::PerHandshake per;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!rt::runtime().block_on(echo_once(*o.stream))) state.SkipWithError("stream failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, us, per);
}

rt::Task<bool> timed_echoes(const websocket::WebSocketStream &s, int n, std::vector<double> &us) {
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto once = echo_once(s);
    if (!co_await std::move(once)) co_return false;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  co_return true;
}

// Round trips driven by a task on the runtime, 100 per spawned task.
void BM_Ours_RoundTrip64_RuntimeCaller(benchmark::State &state) {
  auto &o = Ours::get();
  std::vector<double> us;
  tls_bench::PerHandshake per;
  for (auto _ : state) {
    auto echoes = rt::runtime().spawn(timed_echoes(*o.stream, 100, us));
    if (!rt::runtime().block_on(std::move(echoes))) state.SkipWithError("stream failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  percentiles(state, us, per);
}

void BM_BareTls_RoundTrip64(benchmark::State &state) {
  auto &b = Bare::get();
  std::vector<std::uint8_t> bytes(63, 'w');
  std::vector<std::uint8_t> back(5 + 63);
  std::vector<double> us;
  tls_bench::PerHandshake per;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    b.send(kEcho, bytes);
    if (!Bare::read_exact(b.client, back.data(), back.size())) state.SkipWithError("bare TLS failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, us, per);
}

void BM_ReceiveDecode(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool shared = state.range(1) != 0;
  const int count = batch_for(size);
  // The bytes a client sends: each transport message as two masked
  // WebSocket messages, its header and body, then its payload.
  std::vector<std::uint8_t> wire_bytes;
  std::vector<std::size_t> ends;  // where each transport message's bytes end
  wire::Encoder<wire::PaddingOnlyBody> encoder(wire::DeliveryMetadata::Dropped);
  std::uint32_t key = 0x9E3779B9u;
  for (int i = 0; i < count; ++i) {
    encoder.encode(make_message(kSink, size));
    ends.push_back(0);
    const auto &chunks = encoder.chunks();
    for (auto [from, to] : {std::pair{std::size_t{0}, encoder.split()}, std::pair{encoder.split(), chunks.size()}}) {
      std::vector<std::span<const std::uint8_t>> parts;
      for (std::size_t c = from; c < to; ++c) parts.emplace_back(chunks[c].data(), chunks[c].size());
      websocket::encode_frame_parts(wire_bytes, websocket::Opcode::Binary, true, parts, key += 0x6D2B79F5u);
    }
    ends.back() = wire_bytes.size();
  }
  websocket::FrameDecoder frames(websocket::Role::Server, 1 << 26);
  frames.set_shared_buffers(shared);
  frames.set_recycler(std::make_shared<websocket::BufferRecycler>());
  auto limits = wire::DecoderLimits::create();
  limits->mark_peer_as_trusted();
  wire::Decoder<wire::PaddingOnlyBody> transport(limits, wire::DeliveryMetadata::Dropped);
  PerMessage per;
  std::int64_t decoded = 0;
  for (auto _ : state) {
    std::size_t at = 0, next_end = 0;
    while (at < wire_bytes.size()) {
      if (at == ends[next_end]) ++next_end;
      auto room = frames.prepare(16384);
      const std::size_t n = std::min({room.size(), std::size_t{16384}, ends[next_end] - at});
      std::memcpy(room.data(), wire_bytes.data() + at, n);
      frames.commit(n);
      at += n;
      for (;;) {
        auto r = frames.next();
        auto *m = std::get_if<websocket::Message>(&r);
        if (!m) break;
        if (m->owner)
          transport.accumulate(Bytes::from_shared(m->shared.data(), m->shared.size(), std::move(m->owner)));
        else
          transport.accumulate(Bytes::from_vector(std::move(m->data)));
        for (;;) {
          auto t = transport.next_message();
          if (!std::holds_alternative<wire::TransportMessage>(t)) break;
          ++decoded;
        }
      }
    }
  }
  if (decoded != state.iterations() * count) state.SkipWithError("messages lost");
  per.report(state, decoded);
  state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(size));
}

// One large message from a trusted peer, arriving in 16 KiB reads as the
// TLS stream hands them over: as a single frame (read into the message in
// place) and as two fragments (each buffered whole before it is joined).
// Both must cost time linear in the size: a buffer grown by one read at a
// time copies everything it holds again on every read.
void BM_LargeMessageDecode(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool fragmented = state.range(1) != 0;
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + i / 4093);
  std::vector<std::uint8_t> wire_bytes;
  if (fragmented) {
    const auto half = std::span<const std::uint8_t>(payload).first(size / 2);
    websocket::encode_frame(wire_bytes, websocket::Opcode::Binary, false, half, 0x01234567u);
    websocket::encode_frame(wire_bytes, websocket::Opcode::Continuation, true,
                            std::span<const std::uint8_t>(payload).subspan(size / 2), 0x89ABCDEFu);
  } else {
    websocket::encode_frame(wire_bytes, websocket::Opcode::Binary, true, payload, 0x01234567u);
  }
  std::int64_t decoded = 0;
  for (auto _ : state) {
    websocket::FrameDecoder frames(websocket::Role::Server, websocket::kTrustedMaxMessageSize);
    std::size_t at = 0;
    while (at < wire_bytes.size()) {
      auto room = frames.prepare(16384);
      const std::size_t n = std::min({room.size(), std::size_t{16384}, wire_bytes.size() - at});
      std::memcpy(room.data(), wire_bytes.data() + at, n);
      frames.commit(n);
      at += n;
      auto r = frames.next();
      if (auto *m = std::get_if<websocket::Message>(&r)) {
        if (m->data.size() != size) state.SkipWithError("wrong size");
        ++decoded;
      } else if (std::holds_alternative<websocket::ProtocolError>(r)) {
        state.SkipWithError("refused");
        break;
      }
    }
  }
  if (decoded != state.iterations()) state.SkipWithError("message lost");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// ---- many sessions against a server process ------------------------------------

constexpr int kSessionMessages = 1024;
constexpr std::size_t kSessionMessageSize = 16384;

// The server side of the Sessions rows, in a process of its own: prints its
// port, then serves until killed.
int serve_ours_process(const char *cert, const char *key) {
  auto id = rt::runtime().block_on(tls::Identity::load_pemfiles(cert, key));
  auto config = tls::TlsServerConfigBuilder::create(std::move(id.value()))
                    .with_default_tls_version()
                    .with_default_ciphers()
                    .build()
                    .value();
  auto l = rt::net::TcpListener::bind(rt::net::SocketAddress("127.0.0.1", 0));
  if (l.is_err()) return 2;
  std::printf("%u\n", static_cast<unsigned>(l.value().local_address().port));
  std::fflush(stdout);
  auto listener = std::make_shared<rt::net::TcpListener>(std::move(l.value()));
  rt::runtime().block_on(serve(listener, config));
  return 0;
}

// Bare GnuTLS's server: a thread per connection, blocking calls, the
// framing of the Bare rows (an ack byte per acknowledged message).
int serve_bare_process(const char *cert, const char *key) {
  gnutls_global_init();
  gnutls_certificate_credentials_t cred{};
  gnutls_priority_t prio{};
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_certificate_set_x509_key_file(cred, cert, key, GNUTLS_X509_FMT_PEM);
  gnutls_priority_init(&prio, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
  std::uint16_t port;
  int lfd = tls_bench::listen_loopback(&port);
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, prio, cred] {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      gnutls_session_t s = tls_bench::bare_session(fd, GNUTLS_SERVER, prio, cred);
      if (tls_bench::bare_handshake(s) == 0) {
        std::vector<std::uint8_t> buf(1 << 20);
        for (;;) {
          std::uint8_t head[5];
          if (!Bare::read_exact(s, head, 5)) break;
          std::uint32_t n = head[1] | head[2] << 8 | head[3] << 16 | static_cast<std::uint32_t>(head[4]) << 24;
          if (n > buf.size() || !Bare::read_exact(s, buf.data(), n)) break;
          if (head[0] == kAck) {
            std::uint8_t ack = kAck;
            Bare::record_all(s, &ack, 1);
          }
        }
      }
      gnutls_deinit(s);
      ::close(fd);
    }).detach();
  }
}

// The server process of one kind, started on first use with this process's
// keys and ended with it; its CPU time (every thread's, to the nanosecond)
// and its resident size come from /proc.
class ServerProcess {
 public:
  explicit ServerProcess(const char *kind) {
    const std::string cert = tls_bench::cert_file(0), key = tls_bench::key_file(0);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with this process however it ends (a killed run leaves no
      // server behind).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/proc/self/exe", "wuk_websocket_bench", "--serve", kind, cert.c_str(), key.c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char line[32] = {};
    FILE *f = ::fdopen(fds[0], "r");
    if (!f || !std::fgets(line, sizeof line, f)) throw std::runtime_error("the server process did not start");
    port_ = static_cast<std::uint16_t>(std::atoi(line));
    if (started().empty())
      std::atexit([] {
        for (pid_t p : started()) {
          ::kill(p, SIGTERM);
          ::waitpid(p, nullptr, 0);
        }
      });
    started().push_back(pid_);
  }
  std::uint16_t port() const { return port_; }
  // Run time of all its threads so far, in seconds, and its resident size.
  double cpu_seconds() const { return bench::process_cpu_seconds(pid_); }
  double rss_mb() const { return bench::process_rss_mb(pid_); }

 private:
  static std::vector<pid_t> &started() {
    static std::vector<pid_t> pids;
    return pids;
  }
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

rt::Task<bool> all_batches(std::vector<std::unique_ptr<websocket::WebSocketStream>> &streams, std::size_t n) {
  std::vector<rt::JoinHandle<bool>> running;
  const int share = kSessionMessages / static_cast<int>(n);
  for (std::size_t i = 0; i < n; ++i)
    running.push_back(rt::runtime().spawn(send_batch(*streams[i], kSessionMessageSize, share)));
  bool ok = true;
  for (auto &h : running) ok &= co_await h;
  co_return ok;
}

void report_sessions(benchmark::State &state, const ServerProcess &server, double cpu_before) {
  const double bytes = static_cast<double>(state.iterations()) * kSessionMessages * kSessionMessageSize;
  state.counters["server_cpu_us_per_mib"] = (server.cpu_seconds() - cpu_before) * 1e6 / (bytes / (1 << 20));
  state.counters["server_rss_mb"] = server.rss_mb();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Ours_Sessions(benchmark::State &state) {
  static ServerProcess &server = *new ServerProcess("ours");
  // Kept until the process ends, as the runtime's tasks use them.
  static auto &connectors = *new std::vector<std::unique_ptr<websocket::WebSocketConnector>>;
  static auto &streams = *new std::vector<std::unique_ptr<websocket::WebSocketStream>>;
  const auto n = static_cast<std::size_t>(state.range(0));
  while (streams.size() < n) {
    auto cfg = websocket::WebSocketConnectorConfigBuilder::create(
                   websocket::DirectDestination{*net::SocketAddr::parse("127.0.0.1:" + std::to_string(server.port()))},
                   tls::ServerName::parse("localhost").value())
                   .with_path(websocket::WebSocketUrlPath::create("/bench").value())
                   .without_validation()
                   .build();
    connectors.push_back(std::make_unique<websocket::WebSocketConnector>(std::move(cfg.value())));
    auto s = rt::runtime().block_on(connectors.back()->connect());
    if (s.is_err()) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    s.value()->mark_peer_as_trusted();
    if (!rt::runtime().block_on(hello(*s.value()))) {
      state.SkipWithError("no answer from the server");
      return;
    }
    streams.push_back(std::move(s.value()));
  }
  const double cpu = server.cpu_seconds();
  for (auto _ : state) {
    auto batches = rt::runtime().spawn(all_batches(streams, n));
    if (!rt::runtime().block_on(std::move(batches))) state.SkipWithError("stream failed");
  }
  report_sessions(state, server, cpu);
}

// Bare GnuTLS's client: a thread per session, each sending its share.
void BM_BareTls_Sessions(benchmark::State &state) {
  static ServerProcess &server = *new ServerProcess("bare");
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_global_init();
    gnutls_certificate_credentials_t c{};
    gnutls_certificate_allocate_credentials(&c);
    return c;
  }();
  static gnutls_priority_t prio = [] {
    gnutls_priority_t p{};
    gnutls_priority_init(&p, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
    return p;
  }();
  static std::vector<gnutls_session_t> sessions;
  const auto n = static_cast<std::size_t>(state.range(0));
  while (sessions.size() < n) {
    int fd = tls_bench::connect_loopback(server.port());
    gnutls_session_t s = tls_bench::bare_session(fd, GNUTLS_CLIENT, prio, cred);
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, "localhost", 9);
    if (int r = tls_bench::bare_handshake(s); r < 0) {
      state.SkipWithError(gnutls_strerror(r));
      return;
    }
    sessions.push_back(s);
  }
  const int share = kSessionMessages / static_cast<int>(n);
  std::vector<std::uint8_t> m(5 + kSessionMessageSize, 'w');
  m[1] = kSessionMessageSize & 0xff, m[2] = kSessionMessageSize >> 8 & 0xff, m[3] = m[4] = 0;
  const double cpu = server.cpu_seconds();
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([&, s = sessions[i]] {
        std::vector<std::uint8_t> own = m;
        for (int k = 0; k < share; ++k) {
          own[0] = k + 1 == share ? kAck : kSink;
          Bare::record_all(s, own.data(), own.size());
        }
        std::uint8_t ack;
        if (!Bare::read_exact(s, &ack, 1)) failed = true;
      });
    for (auto &t : threads) t.join();
    if (failed) state.SkipWithError("bare TLS failed");
  }
  report_sessions(state, server, cpu);
}

}  // namespace

BENCHMARK(BM_LargeMessageDecode)
    ->ArgsProduct({{1 << 20, 16 << 20, 17 << 20, 32 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReceiveDecode)->ArgsProduct({{64, 16384, 1 << 20}, {0, 1}});
// The throughput rows run a warm-up first (not counted): the process's
// first large messages grow its heap (and our reader's buffers) to their
// working size, a one-off of some 30-40 MB of page faults that bare TLS,
// with one prepared buffer, never pays, and that spread the short rows.
BENCHMARK(BM_Ours_Throughput)->Arg(64)->Arg(16384)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_Ours_Throughput_RuntimeCaller)->Arg(64)->Arg(16384)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_BareTls_Throughput)->Arg(64)->Arg(16384)->Arg(65536)->Arg(1 << 20)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_Ours_RoundTrip64)->UseRealTime();
BENCHMARK(BM_Ours_RoundTrip64_RuntimeCaller)->UseRealTime();
BENCHMARK(BM_BareTls_RoundTrip64)->UseRealTime();
BENCHMARK(BM_Ours_Sessions)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinWarmUpTime(0.2);
BENCHMARK(BM_BareTls_Sessions)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinWarmUpTime(0.2);

int main(int argc, char **argv) {
  // The Sessions rows' server process: this program started again.
  if (argc == 5 && std::strcmp(argv[1], "--serve") == 0) {
    std::signal(SIGPIPE, SIG_IGN);
    return std::strcmp(argv[2], "bare") == 0 ? serve_bare_process(argv[3], argv[4]) : serve_ours_process(argv[3], argv[4]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
