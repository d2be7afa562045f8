// Messages per second through a socketpair stream with both workers on each
// side, beside the raw socketpair moving the same bytes with plain blocking
// writes and reads, so that the framing and worker overhead reads as a ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "wuk/runtime/runtime.h"
#include "wuk/transport/unix_socket_stream.h"

namespace {

using namespace wuk;
using namespace wuk::transport;

constexpr int BATCH = 64;

wire::ApplicationMessage make_message(std::size_t size, const Bytes &body, const Bytes &payload) {
  (void)size;
  return wire::ApplicationMessage({}, MemoryChunks::single(body), MemoryChunks::single(payload));
}

rt::Task<int> read_n(const UnixSocketStream &s, int n) {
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

void BM_SocketpairStream(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t body_len = std::min<std::size_t>(32, size);
  auto pair = UnixSocketStream::pair({});
  pair.first->mark_peer_as_trusted();
  pair.second->mark_peer_as_trusted();
  const Bytes body = Bytes::from_vector(std::vector<std::uint8_t>(body_len, 1));
  const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(size - body_len, 2));
  auto &rt = rt::runtime();
  for (auto _ : state) {
    auto reader = rt.spawn(read_n(*pair.second, BATCH));
    const int written = rt::with_runtime_sync(write_n(*pair.first, BATCH, body, payload));
    const int read = rt::with_runtime_sync(std::move(reader));
    if (written != BATCH || read != BATCH) state.SkipWithError("stream failed");
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BATCH * size));
}

// A raw socketpair moving batches of BATCH messages of one size: a reader
// thread reads each batch and acknowledges it with one byte, as the stream
// benchmarks wait for their reader.
class RawPair {
 public:
  explicit RawPair(std::size_t size) : size_(size), out_(size, 3) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) return;
    open_ = true;
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> in(1 << 16);
      for (;;) {
        std::size_t want = BATCH * size_;
        while (want > 0) {
          const ssize_t n = ::read(fds_[1], in.data(), std::min(in.size(), want));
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
  }

  bool is_open() const { return open_; }
  // Writes one batch with plain blocking writes and waits for its
  // acknowledgement; false when the reader is gone.
  bool send_batch() {
    for (int i = 0; i < BATCH; ++i) {
      std::size_t put = 0;
      while (put < size_) {
        const ssize_t n = ::write(fds_[0], out_.data() + put, size_ - put);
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
  bool open_ = false;
  std::thread reader_;
};

// The same bytes over a raw socketpair.
void BM_RawSocketpair(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawPair raw(size);
  if (!raw.is_open()) {
    state.SkipWithError("socketpair");
    return;
  }
  for (auto _ : state) {
    if (!raw.send_batch()) state.SkipWithError("reader");
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BATCH * size));
}

// Both paths for the same size in one benchmark, timed batch by batch, with
// the ratio of their message rates as a counter.
void BM_StreamVsRaw(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t body_len = std::min<std::size_t>(32, size);
  auto pair = UnixSocketStream::pair({});
  pair.first->mark_peer_as_trusted();
  pair.second->mark_peer_as_trusted();
  const Bytes body = Bytes::from_vector(std::vector<std::uint8_t>(body_len, 1));
  const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(size - body_len, 2));
  RawPair raw(size);
  if (!raw.is_open()) {
    state.SkipWithError("socketpair");
    return;
  }
  auto &rt = rt::runtime();
  double stream_s = 0, raw_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto reader = rt.spawn(read_n(*pair.second, BATCH));
    (void)rt::with_runtime_sync(write_n(*pair.first, BATCH, body, payload));
    (void)rt::with_runtime_sync(std::move(reader));
    auto t1 = std::chrono::steady_clock::now();
    if (!raw.send_batch()) state.SkipWithError("reader");
    auto t2 = std::chrono::steady_clock::now();
    stream_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double msgs = static_cast<double>(state.iterations()) * BATCH;
  state.counters["stream_msg_per_s"] = msgs / stream_s;
  state.counters["raw_msg_per_s"] = msgs / raw_s;
  state.counters["stream_to_raw"] = raw_s / stream_s;
}

BENCHMARK(BM_SocketpairStream)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawSocketpair)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_StreamVsRaw)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
