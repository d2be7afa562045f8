// Messages per second through a socketpair stream with both workers on each
// side, beside the raw socketpair moving the same bytes with plain blocking
// writes and reads, so that the framing and worker overhead reads as a ratio;
// both report the process's CPU time and minor page faults per message
// (cpu_us_per_msg, faults_per_msg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "wuk/runtime/runtime.h"
#include "wuk/runtime/worker.h"
#include "wuk/stream/unix_socket_stream.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"

namespace {

using namespace wuk;
using namespace wuk::transport;

constexpr int BATCH = 64;

// CPU time of the whole process (every thread), steadier than the wall
// clock on a loaded machine.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

// The process's CPU time and minor page faults per message since it was made.
struct PerMessage {
  double cpu0 = process_cpu_seconds(), faults0 = minor_faults();
  void report(benchmark::State &state) const {
    const double msgs = static_cast<double>(state.iterations()) * BATCH;
    state.counters["cpu_us_per_msg"] = (process_cpu_seconds() - cpu0) * 1e6 / msgs;
    state.counters["faults_per_msg"] = (minor_faults() - faults0) / msgs;
  }
};

// The calling thread's user and system CPU time, in seconds.
struct ThreadTimes {
  double user = 0, sys = 0;
  static ThreadTimes now() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    auto s = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {s(u.ru_utime), s(u.ru_stime)};
  }
  ThreadTimes operator-(const ThreadTimes &o) const { return {user - o.user, sys - o.sys}; }
  ThreadTimes &operator+=(const ThreadTimes &o) {
    user += o.user;
    sys += o.sys;
    return *this;
  }
};

// Runs the steps one after the other in every iteration, as the paired
// benchmarks alternate their paths batch by batch on the same load, and
// returns each step's wall time over all iterations, in seconds.
template <class... Steps>
std::array<double, sizeof...(Steps)> timed_steps(benchmark::State &state, Steps &&...steps) {
  using Clock = std::chrono::steady_clock;
  std::array<double, sizeof...(Steps)> seconds{};
  for (auto _ : state) {
    std::size_t i = 0;
    auto t = Clock::now();
    auto run = [&](auto &step) {
      step();
      const auto now = Clock::now();
      seconds[i++] += std::chrono::duration<double>(now - t).count();
      t = now;
    };
    (run(steps), ...);
  }
  return seconds;
}

wire::ApplicationMessage make_message(std::size_t size, const Bytes &body, const Bytes &payload) {
  (void)size;
  return wire::ApplicationMessage({}, MemoryChunks::single(body), MemoryChunks::single(payload));
}

// Reads n messages as a caller that reads in a loop does: one request takes
// every message the stream holds, handed out one at a time. Counts the
// requests in *requests.
rt::Task<int> read_n(const UnixSocketStream &s, int n, std::int64_t *requests = nullptr) {
  MessageBatch<NoEvent> batch;
  for (int i = 0; i < n; ++i) {
    if (batch.empty()) {
      auto f = s.read_messages();
      auto r = co_await f;
      if (!r.is_ok()) co_return i;
      batch = std::move(r).value();
      if (requests) ++*requests;
    }
    auto m = batch.take();
    benchmark::DoNotOptimize(m);
  }
  co_return n;
}

// One request per message, as a caller that keeps single reads does.
rt::Task<int> read_n_one_by_one(const UnixSocketStream &s, int n) {
  for (int i = 0; i < n; ++i) {
    auto f = s.read_message();
    auto r = co_await f;
    if (!r.is_ok()) co_return i;
  }
  co_return n;
}

rt::Task<int> write_n(const UnixSocketStream &s, int n, Bytes body, Bytes payload) {
  for (int i = 0; i < n; ++i) {
    auto f = s.write_message(make_message(0, body, payload));
    auto r = co_await f;
    if (!r.is_ok()) co_return i;
  }
  co_return n;
}

// A trusted stream pair and a message of `size` bytes: a body of at most
// 32 bytes and the payload behind it.
struct TrustedPair {
  std::pair<std::unique_ptr<UnixSocketStream>, std::unique_ptr<UnixSocketStream>> pair;
  Bytes body, payload;
};
TrustedPair trusted_pair(std::size_t size) {
  const std::size_t body_len = std::min<std::size_t>(32, size);
  auto pair = UnixSocketStream::pair({});
  pair.first->mark_peer_as_trusted();
  pair.second->mark_peer_as_trusted();
  return {std::move(pair), Bytes::from_vector(std::vector<std::uint8_t>(body_len, 1)),
          Bytes::from_vector(std::vector<std::uint8_t>(size - body_len, 2))};
}

void BM_SocketpairStream(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto [pair, body, payload] = trusted_pair(size);
  auto &rt = rt::runtime();
  const PerMessage per;
  for (auto _ : state) {
    auto reader = rt.spawn(read_n(*pair.second, BATCH));
    const int written = rt::with_runtime_sync(write_n(*pair.first, BATCH, body, payload));
    const int read = rt::with_runtime_sync(std::move(reader));
    if (written != BATCH || read != BATCH) state.SkipWithError("stream failed");
  }
  per.report(state);
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BATCH * size));
}

// A raw socketpair moving batches of BATCH messages of one size: a reader
// thread reads each batch and acknowledges it with one byte, as the stream
// benchmarks wait for their reader. The reader blocks in read(2), or, with
// `epoll_reader`, reads a non-blocking socket until it is empty and then
// waits in epoll_wait(2) on an edge-triggered registration, as the
// runtime's reactor waits for a stream's socket: the kernel then wakes the
// reader through the epoll callback instead of the socket's own queue.
// With `polling_writer` the writer sends on a non-blocking socket and waits
// in poll(2) while it is full, as the stream's writer does.
class RawPair {
 public:
  explicit RawPair(std::size_t size, bool epoll_reader = false, bool polling_writer = false)
      : size_(size), out_(size, 3), polling_writer_(polling_writer) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) return;
    if (epoll_reader) {
      epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      if (epoll_ < 0 || ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK) != 0 ||
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[1], &e) != 0) {
        return;
      }
    }
    open_ = true;
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> in(1 << 16);
      for (;;) {
        std::size_t want = BATCH * size_;
        while (want > 0) {
          const ssize_t n = ::read(fds_[1], in.data(), std::min(in.size(), want));
          if (n < 0 && errno == EAGAIN && epoll_ >= 0) {
            epoll_event e;
            if (::epoll_wait(epoll_, &e, 1, -1) < 0 && errno != EINTR) return;
            continue;
          }
          if (n <= 0) return;
          want -= static_cast<std::size_t>(n);
        }
        const std::uint8_t ack = 1;
        if (::write(fds_[1], &ack, 1) != 1) return;
      }
    });
  }
  RawPair(const RawPair &) = delete;
  RawPair &operator=(const RawPair &) = delete;
  ~RawPair() {
    if (!open_) return;
    ::shutdown(fds_[0], SHUT_WR);
    reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
    if (epoll_ >= 0) ::close(epoll_);
  }

  bool is_open() const { return open_; }
  // Writes one batch with plain blocking writes and waits for its
  // acknowledgement; false when the reader is gone.
  bool send_batch() {
    for (int i = 0; i < BATCH; ++i) {
      std::size_t put = 0;
      while (put < size_) {
        const ssize_t n = polling_writer_ ? ::send(fds_[0], out_.data() + put, size_ - put, MSG_DONTWAIT | MSG_NOSIGNAL)
                                          : ::write(fds_[0], out_.data() + put, size_ - put);
        if (n < 0 && polling_writer_ && errno == EAGAIN) {
          pollfd p{fds_[0], POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
      }
    }
    std::uint8_t ack;
    return ::read(fds_[0], &ack, 1) == 1;
  }

 private:
  std::size_t size_;
  std::vector<std::uint8_t> out_;
  int fds_[2] = {-1, -1};
  int epoll_ = -1;
  bool open_ = false;
  bool polling_writer_ = false;
  std::thread reader_;
};

// False, with the row skipped, when a socket pair of the row could not be
// made.
bool opened(benchmark::State &state, bool all_open) {
  if (!all_open) state.SkipWithError("socketpair");
  return all_open;
}

// A step that sends one batch over a raw pair (for timed_steps).
auto raw_step(benchmark::State &state, RawPair &raw, const char *what = "reader") {
  return [&state, &raw, what] {
    if (!raw.send_batch()) state.SkipWithError(what);
  };
}

// The counters of a row that times our path beside the raw pair: each
// path's message rate (<ours>_msg_per_s, raw_msg_per_s) and the ratio of
// the rates (`ratio`).
void report_beside_raw(benchmark::State &state, const std::string &ours, const std::string &ratio, double ours_s,
                       double raw_s) {
  const double msgs = static_cast<double>(state.iterations()) * BATCH;
  state.counters[ours + "_msg_per_s"] = msgs / ours_s;
  state.counters["raw_msg_per_s"] = msgs / raw_s;
  state.counters[ratio] = raw_s / ours_s;
}

// The same bytes over a raw socketpair.
void BM_RawSocketpair(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawPair raw(size);
  if (!opened(state, raw.is_open())) return;
  const PerMessage per;
  for (auto _ : state) {
    if (!raw.send_batch()) state.SkipWithError("reader");
  }
  per.report(state);
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BATCH * size));
}


// Both paths for the same size in one benchmark, timed batch by batch, with
// the ratio of their message rates as a counter. The stream's reader takes
// what the stream holds per request (read_messages), or one message per
// request (read_message, BM_StreamVsRawOneByOne).
void stream_vs_raw(benchmark::State &state, bool one_by_one) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto [pair, body, payload] = trusted_pair(size);
  RawPair raw(size);
  if (!opened(state, raw.is_open())) return;
  auto &rt = rt::runtime();
  std::int64_t requests = 0;
  auto stream_batch = [&] {
    auto reader = rt.spawn(one_by_one ? read_n_one_by_one(*pair.second, BATCH) : read_n(*pair.second, BATCH, &requests));
    (void)rt::with_runtime_sync(write_n(*pair.first, BATCH, body, payload));
    (void)rt::with_runtime_sync(std::move(reader));
  };
  const auto [stream_s, raw_s] = timed_steps(state, stream_batch, raw_step(state, raw));
  report_beside_raw(state, "stream", "stream_to_raw", stream_s, raw_s);
  const double msgs = static_cast<double>(state.iterations()) * BATCH;
  if (!one_by_one) state.counters["msgs_per_request"] = msgs / static_cast<double>(requests);
}

void BM_StreamVsRaw(benchmark::State &state) { stream_vs_raw(state, false); }
void BM_StreamVsRawOneByOne(benchmark::State &state) { stream_vs_raw(state, true); }

// The stream, the raw socketpair and the raw socketpair whose reader waits
// in epoll_wait, batch by batch in one loop: what the reactor's kind of
// wait takes from raw (epoll_to_raw), and how near the stream comes to a
// raw reader that waits the same way (stream_to_epoll).
void BM_StreamVsRawEpoll(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto [pair, body, payload] = trusted_pair(size);
  RawPair raw(size), raw_epoll(size, true);
  if (!opened(state, raw.is_open() && raw_epoll.is_open())) return;
  auto &rt = rt::runtime();
  auto stream_batch = [&] {
    auto reader = rt.spawn(read_n(*pair.second, BATCH));
    (void)rt::with_runtime_sync(write_n(*pair.first, BATCH, body, payload));
    (void)rt::with_runtime_sync(std::move(reader));
  };
  const auto [stream_s, raw_s, epoll_s] =
      timed_steps(state, stream_batch, raw_step(state, raw), raw_step(state, raw_epoll, "epoll reader"));
  const double msgs = static_cast<double>(state.iterations()) * BATCH;
  state.counters["stream_msg_per_s"] = msgs / stream_s;
  state.counters["raw_msg_per_s"] = msgs / raw_s;
  state.counters["epoll_msg_per_s"] = msgs / epoll_s;
  state.counters["stream_to_raw"] = raw_s / stream_s;
  state.counters["epoll_to_raw"] = raw_s / epoll_s;
  state.counters["stream_to_epoll"] = epoll_s / stream_s;
}

// A reader worker's source that always has the next message ready: what is
// left of a stream's read is the worker's per-message hand-off to its
// consumer (the read request over the worker's channel, the one-shot reply).
struct ReadySource {
  wire::ApplicationMessage message;
  rt::Poll<Result<wire::ApplicationMessage, StreamError>> poll_read(rt::Context &) {
    return Result<wire::ApplicationMessage, StreamError>(wire::ApplicationMessage(message));
  }
};

using ReadyHandle = std::shared_ptr<worker::WorkerReaderHandle<wire::ApplicationMessage, StreamError>>;

rt::Task<int> take_n(ReadyHandle h, int n) {
  for (int i = 0; i < n; ++i) {
    auto f = h->read();
    auto r = co_await f;
    if (!r.is_ok()) co_return i;
  }
  co_return n;
}

// The floor that the stream's design sets, beside the stream and the raw
// socketpair, timed batch by batch in one loop: the raw socketpair's time
// plus the two costs every framed message must add to it, the framing
// (encoding and decoding, the payload passed on without a copy) and the
// reader worker's hand-off to a consumer task, taken one after the other as
// if none of them overlapped the transfer. The hand-off is one per request:
// its time for one request (handoff_us) over the messages the stream's
// reader got per request (msgs_per_request). Counters: the floor's rate over
// the raw one (floor_to_raw), the stream's rate over the floor's
// (stream_to_floor), the stream's over the raw one (stream_to_raw), and
// each part's time per message in microseconds (the hand-off per request).
void BM_StreamFloor(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto [pair, body, payload] = trusted_pair(size);
  RawPair raw(size);
  if (!opened(state, raw.is_open())) return;
  auto &rt = rt::runtime();
  ReadyHandle ready;
  {
    auto entered = rt.enter();
    ready = worker::spawn_reader<wire::ApplicationMessage, StreamError>(ReadySource{make_message(size, body, payload)},
                                                                        worker::kStreamReaderCapacity);
  }
  wire::TransportMessage framed(make_message(size, body, payload));
  wire::Encoder<wire::PaddingBothBodyAndPayload> encoder(wire::DeliveryMetadata::Dropped);
  auto limits = wire::DecoderLimits::create();
  limits->mark_peer_as_trusted();
  wire::Decoder<wire::PaddingBothBodyAndPayload> decoder(limits, wire::DeliveryMetadata::Dropped);
  std::int64_t requests = 0;
  auto stream_batch = [&] {
    auto reader = rt.spawn(read_n(*pair.second, BATCH, &requests));
    (void)rt::with_runtime_sync(write_n(*pair.first, BATCH, body, payload));
    (void)rt::with_runtime_sync(std::move(reader));
  };
  auto handoffs = [&] {
    auto taker = rt.spawn(take_n(ready, BATCH));
    if (rt::with_runtime_sync(std::move(taker)) != BATCH) state.SkipWithError("hand-off");
  };
  auto framing = [&] {
    for (int i = 0; i < BATCH; ++i) {
      encoder.encode(framed);
      for (const Bytes &b : encoder.chunks()) decoder.accumulate(b);
      auto m = decoder.next_message();
      benchmark::DoNotOptimize(m);
    }
  };
  const auto [stream_s, raw_s, handoff_s, framing_s] = timed_steps(state, stream_batch, raw_step(state, raw), handoffs, framing);
  const double msgs = static_cast<double>(state.iterations()) * BATCH;
  const double per_request = msgs / static_cast<double>(requests);
  const double floor_s = raw_s + handoff_s / per_request + framing_s;
  state.counters["stream_msg_per_s"] = msgs / stream_s;
  state.counters["floor_msg_per_s"] = msgs / floor_s;
  state.counters["raw_msg_per_s"] = msgs / raw_s;
  state.counters["floor_to_raw"] = raw_s / floor_s;
  state.counters["stream_to_floor"] = floor_s / stream_s;
  state.counters["stream_to_raw"] = raw_s / stream_s;
  state.counters["stream_us"] = stream_s * 1e6 / msgs;
  state.counters["raw_us"] = raw_s * 1e6 / msgs;
  state.counters["handoff_us"] = handoff_s * 1e6 / msgs;
  state.counters["framing_us"] = framing_s * 1e6 / msgs;
  state.counters["msgs_per_request"] = per_request;
}


// The framed stream's message in the bytes its writer sends.
std::vector<std::uint8_t> framed_bytes(std::size_t size) {
  auto [pair, body, payload] = trusted_pair(size);
  wire::TransportMessage framed(make_message(size, body, payload));
  wire::Encoder<wire::PaddingBothBodyAndPayload> encoder(wire::DeliveryMetadata::Dropped);
  encoder.encode(framed);
  std::vector<std::uint8_t> out(encoder.remaining());
  encoder.copy_to(out);
  return out;
}

// One half of the stream against the raw socketpair, to find which half
// bounds the stream's rate: the other end is a plain thread on the same
// socket, reading (or writing) the framed bytes with blocking calls.
class HalfPeer {
 public:
  // `reads`: the thread reads BATCH frames of `frame` bytes and then
  // acknowledges them over a pipe; otherwise it writes BATCH copies of
  // `frame` each time it is told to over the pipe.
  HalfPeer(int fd, bool reads, std::vector<std::uint8_t> frame) : fd_(fd), frame_(std::move(frame)) {
    if (::pipe(pipe_) != 0) return;
    open_ = true;
    thread_ = std::thread([this, reads] { reads ? read_loop() : write_loop(); });
  }
  HalfPeer(const HalfPeer &) = delete;
  HalfPeer &operator=(const HalfPeer &) = delete;
  ~HalfPeer() {
    if (!open_) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(pipe_[1]);  // a writing thread waits on the pipe: its end
    thread_.join();
    ::close(pipe_[0]);
    ::close(fd_);
  }
  bool is_open() const { return open_; }
  // Reading peer: waits for the acknowledgement of a batch.
  bool wait_batch() {
    std::uint8_t one;
    return ::read(pipe_[0], &one, 1) == 1;
  }
  // Writing peer: starts a batch.
  bool start_batch() {
    const std::uint8_t one = 1;
    return ::write(pipe_[1], &one, 1) == 1;
  }

 private:
  void read_loop() {
    std::vector<std::uint8_t> in(1 << 16);
    for (;;) {
      std::size_t want = BATCH * frame_.size();
      while (want > 0) {
        const ssize_t n = ::read(fd_, in.data(), std::min(in.size(), want));
        if (n <= 0) return;
        want -= static_cast<std::size_t>(n);
      }
      const std::uint8_t one = 1;
      if (::write(pipe_[1], &one, 1) != 1) return;
    }
  }
  void write_loop() {
    for (;;) {
      std::uint8_t one;
      if (::read(pipe_[0], &one, 1) != 1) return;
      for (int i = 0; i < BATCH; ++i) {
        std::size_t put = 0;
        while (put < frame_.size()) {
          const ssize_t n = ::write(fd_, frame_.data() + put, frame_.size() - put);
          if (n <= 0) return;
          put += static_cast<std::size_t>(n);
        }
      }
    }
  }
  int fd_;
  std::vector<std::uint8_t> frame_;
  int pipe_[2] = {-1, -1};
  bool open_ = false;
  std::thread thread_;
};

// The stream's writing half, written to by a caller outside the runtime
// (as in BM_StreamVsRaw), with a plain reader thread on the other end,
// beside the raw socketpair, batch by batch in one loop. Counters: the
// rates' ratio (writer_to_raw), the writing thread's own CPU time per
// message on either path and their ratio (writer_cpu_ratio, ours over
// raw), and that time's user and system parts (the kernel splits them by
// sampling). The stream's caller writes its messages itself while the
// writer worker holds nothing.
void BM_StreamWriterVsRaw(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  if (!opened(state, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0)) return;
  UnixSocketStream writer(fds[0], {});
  HalfPeer peer(fds[1], true, framed_bytes(size));
  RawPair raw(size);
  if (!opened(state, peer.is_open() && raw.is_open())) return;
  auto [unused, body, payload] = trusted_pair(size);
  ThreadTimes ours_t, raw_t;
  auto stream_batch = [&] {
    const ThreadTimes c = ThreadTimes::now();
    const int written = rt::with_runtime_sync(write_n(writer, BATCH, body, payload));
    if (written != BATCH || !peer.wait_batch()) state.SkipWithError("stream failed");
    ours_t += ThreadTimes::now() - c;
  };
  auto raw_batch = [&] {
    const ThreadTimes c = ThreadTimes::now();
    if (!raw.send_batch()) state.SkipWithError("reader");
    raw_t += ThreadTimes::now() - c;
  };
  const auto [ours_s, raw_s] = timed_steps(state, stream_batch, raw_batch);
  report_beside_raw(state, "ours", "writer_to_raw", ours_s, raw_s);
  const double msgs = static_cast<double>(state.iterations()) * BATCH;
  state.counters["ours_cpu_us"] = (ours_t.user + ours_t.sys) * 1e6 / msgs;
  state.counters["raw_cpu_us"] = (raw_t.user + raw_t.sys) * 1e6 / msgs;
  state.counters["writer_cpu_ratio"] = (ours_t.user + ours_t.sys) / (raw_t.user + raw_t.sys);
  state.counters["ours_user_us"] = ours_t.user * 1e6 / msgs;
  state.counters["ours_sys_us"] = ours_t.sys * 1e6 / msgs;
  state.counters["raw_user_us"] = raw_t.user * 1e6 / msgs;
  state.counters["raw_sys_us"] = raw_t.sys * 1e6 / msgs;
}

// The stream's reading half, read by a task (as in BM_StreamVsRaw), with a
// plain writer thread on the other end sending the framed bytes, beside the
// raw socketpair, batch by batch in one loop (reader_to_raw).
void BM_StreamReaderVsRaw(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  if (!opened(state, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0)) return;
  UnixSocketStream reader(fds[1], {});
  reader.mark_peer_as_trusted();
  HalfPeer peer(fds[0], false, framed_bytes(size));
  RawPair raw(size);
  if (!opened(state, peer.is_open() && raw.is_open())) return;
  auto &rt = rt::runtime();
  auto stream_batch = [&] {
    auto reading = rt.spawn(read_n(reader, BATCH));
    if (!peer.start_batch() || rt::with_runtime_sync(std::move(reading)) != BATCH) state.SkipWithError("stream failed");
  };
  const auto [ours_s, raw_s] = timed_steps(state, stream_batch, raw_step(state, raw));
  report_beside_raw(state, "ours", "reader_to_raw", ours_s, raw_s);
}

// The stream with both its ends driven by tasks on the runtime (the writer
// one task, the reader another), beside the raw socketpair, batch by batch
// in one loop (tasks_to_raw).
void BM_TasksVsRaw(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto [pair, body, payload] = trusted_pair(size);
  RawPair raw(size);
  if (!opened(state, raw.is_open())) return;
  auto &rt = rt::runtime();
  auto stream_batch = [&] {
    auto reader = rt.spawn(read_n(*pair.second, BATCH));
    auto writer = rt.spawn(write_n(*pair.first, BATCH, body, payload));
    const int written = rt::with_runtime_sync(std::move(writer));
    if (written != BATCH || rt::with_runtime_sync(std::move(reader)) != BATCH) state.SkipWithError("stream failed");
  };
  const auto [stream_s, raw_s] = timed_steps(state, stream_batch, raw_step(state, raw));
  report_beside_raw(state, "tasks", "tasks_to_raw", stream_s, raw_s);
}

// The raw socketpair whose writer sends on a non-blocking socket and waits
// in poll(2) when it is full, as the stream's writer does, beside the plain
// blocking writer, batch by batch in one loop (polling_to_raw): what that
// way of writing costs by itself.
void BM_PollingWriterVsRaw(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawPair raw(size), polling(size, false, true);
  if (!opened(state, raw.is_open() && polling.is_open())) return;
  const auto [raw_s, polling_s] = timed_steps(state, raw_step(state, raw), raw_step(state, polling));
  report_beside_raw(state, "polling", "polling_to_raw", polling_s, raw_s);
}

BENCHMARK(BM_SocketpairStream)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawSocketpair)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StreamVsRawEpoll)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_StreamVsRaw)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StreamVsRawOneByOne)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StreamFloor)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StreamWriterVsRaw)->Arg(4096)->UseRealTime();
BENCHMARK(BM_StreamReaderVsRaw)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PollingWriterVsRaw)->Arg(4096)->UseRealTime();
BENCHMARK(BM_TasksVsRaw)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
