// 64 KiB request blocks read from a data socket: the client's poll (reads,
// frame parsing, one message per frame) against a bare read() of the same
// bytes into one buffer. Each iteration writes one frame and takes it back
// both ways in turn on one thread pinned to a CPU, so both see the same
// cache and socket state. The counter "ratio" is bare time over ours.
//
// BM_UsbDataSocketIntoChannelQueue goes on as the client does with each
// block: the message's payload handed to a usb channel (on a real
// WebSocket/TLS pair on loopback, the server's end reading and dropping
// what arrives) as a data packet in its send queue. The time of the queue's
// drain onto the socket is left out of both sides, as the bare read has no
// such step; the queue is emptied between iterations.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <wuk/wuk-network-stream.h>
#include <zul/features/usb_channel.hpp>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/channel_reader.hpp>
#include <zul/testing/data_channel_setup.hpp>

#include "daemon/usb_daemon_client.hpp"
#include "support/loopback.h"

namespace {

namespace dw = zul::features::usb::daemon;

constexpr std::size_t kUsbBenchPayload = 64 * 1024;

void usb_bench_write_all(int fd, const std::vector<std::uint8_t> &bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n > 0) at += static_cast<std::size_t>(n);
  }
}

// The daemon's data socket with the client connected, a bare socket pair
// beside it, and the frame both carry.
struct UsbBenchSockets {
  char *dir = nullptr;
  std::string path;
  int listener = -1, daemon = -1, raw[2] = {-1, -1};
  std::optional<dw::DataClient> client;
  std::vector<std::uint8_t> frame, sink;
  std::string error;

  UsbBenchSockets() {
    dir = g_dir_make_tmp("zul-usb-bench-XXXXXX", nullptr);
    path = std::string(dir) + "/data";
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(listener, 2);
    auto connected = dw::DataClient::connect(std::string(dir));
    if (!connected) {
      error = connected.error().text();
      return;
    }
    client.emplace(std::move(connected).value());
    daemon = ::accept(listener, nullptr, nullptr);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, raw);
    for (int fd : {daemon, raw[0]}) {
      const int size = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    frame.assign(8 + kUsbBenchPayload, 0x5a);
    const std::uint32_t length = 4 + kUsbBenchPayload;
    std::memcpy(frame.data(), &length, 4);
    sink.resize(frame.size());
  }
  ~UsbBenchSockets() {
    for (int fd : {daemon, raw[0], raw[1], listener})
      if (fd >= 0) ::close(fd);
    client.reset();
    ::unlink(path.c_str());
    ::rmdir(dir);
    g_free(dir);
  }
};

void usb_bench_pin() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
}

// Each iteration: one frame through the client, `take` handling each of
// its messages (timed with it), then the same bytes by a bare read; `after`
// runs untimed. Sets the counters.
template <typename Take, typename After>
void usb_bench_loop(benchmark::State &state, UsbBenchSockets &s, Take take, After after) {
  double ours = 0, bare = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    usb_bench_write_all(s.daemon, s.frame);
    auto t0 = Clock::now();
    std::size_t got = 0;
    while (got == 0) {
      auto r = s.client->poll_messages();
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      for (auto &m : r.value()) take(m);
      got = r.value().size();
    }
    auto t1 = Clock::now();
    usb_bench_write_all(s.raw[0], s.frame);
    auto t2 = Clock::now();
    std::size_t at = 0;
    while (at < s.sink.size()) {
      const ssize_t n = ::read(s.raw[1], s.sink.data() + at, s.sink.size() - at);
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(s.sink.data());
    auto t3 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t3 - t2).count();
    state.PauseTiming();
    const bool fine = after(got);
    state.ResumeTiming();
    if (!fine) return;
  }
  state.counters["ratio"] = ours > 0 ? bare / ours : 0;
  state.counters["ours_us"] = benchmark::Counter(ours * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["bare_us"] = benchmark::Counter(bare * 1e6, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUsbBenchPayload));
}

void BM_UsbDataSocketPollAgainstRawRead(benchmark::State &state) {
  usb_bench_pin();
  UsbBenchSockets s;
  if (!s.client) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  usb_bench_loop(
      state, s, [](dw::DataMessage &m) { benchmark::DoNotOptimize(m.payload.data()); },
      [](std::size_t) { return true; });
}
BENCHMARK(BM_UsbDataSocketPollAgainstRawRead);

void BM_UsbDataSocketIntoChannelQueue(benchmark::State &state) {
  namespace uc = zul::features::usb_channel;
  // The channel on a loopback WebSocket/TLS pair; the server's end drops
  // every message it reads.
  WukNetworkStream *client_stream = nullptr, *server_stream = nullptr;
  if (!wuk_test_websocket_pair(&client_stream, &server_stream)) {
    state.SkipWithError("no loopback WebSocket pair");
    return;
  }
  auto *channel = ZUL_USB_CHANNEL(g_object_new(ZUL_TYPE_USB_CHANNEL, "stream", client_stream, "id", 3u, "session-id",
                                               "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
  const auto init = zul::testing::start_channel_init(channel);
  (void)zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream), 1);
  if (!zul::testing::finish_channel_init(init)) {
    state.SkipWithError("the usb channel did not start");
    return;
  }
  // Request blocks travel in payloads, which a stream carries only for a
  // trusted peer: both ends are marked.
  wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_stream));
  wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_stream));
  auto received = std::make_shared<std::size_t>(0);
  zul::testing::read_channel_messages(
      WUK_STREAM(server_stream), nullptr,
      [received](std::string, std::optional<std::string>) {
        ++*received;
        return true;
      },
      [] {});

  // This thread is pinned once the runtime's threads are up, so they keep
  // the other CPUs as in the viewer.
  usb_bench_pin();
  {
    UsbBenchSockets s;
    if (!s.client) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    std::size_t sent = 0;
    usb_bench_loop(
        state, s,
        [&](dw::DataMessage &m) {
          // As the client does: the packet takes the received buffer over.
          uc::send_data_packet(channel, m.device_id, wuk::Bytes::from_vector(std::move(m.payload)));
        },
        [&](std::size_t got) {
          sent += got;
          // Timed: the wait spins, as a rest would add to the figure.
          if (zul::testing::iterate_until([&] { return uc::queue_length(channel) == 0 && *received >= sent; },
                                          std::chrono::seconds(10), nullptr, std::chrono::microseconds(0)))
            return true;
          state.SkipWithError("the channel's queue did not drain");
          return false;
        });
  }
  g_object_unref(channel);
  zul::testing::iterate_until([] { return false; }, std::chrono::milliseconds(0));
  g_object_unref(server_stream);
  g_object_unref(client_stream);
}
BENCHMARK(BM_UsbDataSocketIntoChannelQueue);

}  // namespace

BENCHMARK_MAIN();
