// 64 KiB request blocks read from a data socket: the client's poll (reads,
// frame parsing, one message per frame) against a bare read() of the same
// bytes into one buffer. Each iteration writes one frame and takes it back
// both ways in turn on one thread pinned to a CPU, so both see the same
// cache and socket state. The counter "ratio" is bare time over ours.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "daemon/usb_daemon_client.hpp"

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

void BM_UsbDataSocketPollAgainstRawRead(benchmark::State &state) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);

  char *dir = g_dir_make_tmp("zul-usb-bench-XXXXXX", nullptr);
  const std::string path = std::string(dir) + "/data";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::listen(listener, 2);
  auto client = dw::DataClient::connect(std::string(dir));
  if (!client) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  const int daemon = ::accept(listener, nullptr, nullptr);
  // A second pair for the bare reads.
  int raw[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, raw);
  for (int fd : {daemon, raw[0]}) {
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  std::vector<std::uint8_t> frame(8 + kUsbBenchPayload, 0x5a);
  const std::uint32_t length = 4 + kUsbBenchPayload;
  std::memcpy(frame.data(), &length, 4);
  std::vector<std::uint8_t> sink(frame.size());
  double ours = 0, bare = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    usb_bench_write_all(daemon, frame);
    auto t0 = Clock::now();
    std::size_t got = 0;
    while (got == 0) {
      auto r = client.value().poll_messages();
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      got = r.value().size();
      benchmark::DoNotOptimize(r.value().data());
    }
    auto t1 = Clock::now();
    usb_bench_write_all(raw[0], frame);
    auto t2 = Clock::now();
    std::size_t at = 0;
    while (at < sink.size()) {
      const ssize_t n = ::read(raw[1], sink.data() + at, sink.size() - at);
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(sink.data());
    auto t3 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["ratio"] = ours > 0 ? bare / ours : 0;
  state.counters["ours_us"] = benchmark::Counter(ours * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["bare_us"] = benchmark::Counter(bare * 1e6, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUsbBenchPayload));
  ::close(daemon);
  ::close(raw[0]);
  ::close(raw[1]);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
  g_free(dir);
}
BENCHMARK(BM_UsbDataSocketPollAgainstRawRead);

}  // namespace

BENCHMARK_MAIN();
