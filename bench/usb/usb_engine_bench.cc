// The server translator's cost on the request path: READ(10) from a
// simulated disk (no added latency) through the engine, whose answers are
// written to a Unix socket pair and read back, against frames of the same
// sizes echoed through a socket pair by a trivial peer; and the round trip
// of an 18-byte GET_DESCRIPTOR both ways. Run A and B interleaved, pinned
// to the same cores:
//   taskset -c 2,3 ivousbd_engine_bench --benchmark_repetitions=5
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ivo/log.hpp"
#include "ivo/net.hpp"
#include "ivo/platform/sim_usb_device.hpp"
#include "ivo/usb_server.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void bench_put(Bytes &v, std::size_t at, std::size_t n, std::uint64_t x) {
  if (v.size() < at + n) v.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}
std::uint64_t bench_get(const Bytes &v, std::size_t at, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n && at + i < v.size(); ++i) x |= static_cast<std::uint64_t>(v[at + i]) << (8 * i);
  return x;
}

Bytes bench_packet(std::uint32_t irp, const Bytes &urb) {
  Bytes p(96, 0);
  p[16] = 1;
  bench_put(p, 20, 4, irp);
  p[48] = 0x0F;
  bench_put(p, 72, 4, 0x00220003);
  bench_put(p, 88, 4, urb.size());
  p.insert(p.end(), urb.begin(), urb.end());
  return p;
}

bool bench_write_all(int fd, const std::uint8_t *p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}
bool bench_read_all(int fd, std::uint8_t *p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}
// One length-prefixed frame.
bool bench_read_frame(int fd, Bytes &out) {
  std::uint8_t head[4];
  if (!bench_read_all(fd, head, 4)) return false;
  std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  out.resize(n);
  return bench_read_all(fd, out.data(), n);
}
bool bench_write_frame(int fd, const Bytes &b) {
  std::uint8_t head[4];
  auto n = static_cast<std::uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return bench_write_all(fd, head, 4) && bench_write_all(fd, b.data(), b.size());
}

// The engine on a simulated disk; its answers cross a socket pair.
struct BenchEngine {
  std::shared_ptr<ivo::platform::SimUsbBus> bus = std::make_shared<ivo::platform::SimUsbBus>();
  std::shared_ptr<ivo::USBDeviceProxy> proxy;
  std::shared_ptr<ivo::Net> net;
  int fds[2] = {-1, -1};
  std::uint64_t in = 0, out = 0;
  std::uint32_t irp = 1;

  BenchEngine() {
    ivo::log::setLogLevel(3);
    auto sim = ivo::platform::SimUsbDevice::fromScript(
        "device vid=0x1234 pid=0x0001\n"
        "interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=4096 blocksize=512\n"
        "endpoint 0x81 bulk\nendpoint 0x02 bulk\n");
    sim->setLocationID(0x09900000);
    bus->plug("9-9", std::shared_ptr<ivo::platform::SimUsbDevice>(std::move(sim)));
    proxy = std::make_shared<ivo::USBDeviceProxy>("bench", bus);
    proxy->OpenDevice("9-9");
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    net = std::make_shared<ivo::Net>(1, ivo::Net::Role::Server, 0x09900000, ivo::serverTranslatorFactory(proxy));
    int w = fds[0];
    net->startLocalDelivery({"bench", "9-9"}, nullptr, nullptr,
                            [w](const ivo::buffer &b) { return bench_write_frame(w, b.bytes()) ? 0 : EPIPE; },
                            nullptr);
    configure();
  }
  ~BenchEngine() {
    net->destroy();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Bytes request(const Bytes &urb) {
    ivo::buffer b;
    b.bytes() = bench_packet(irp++, urb);
    net->deliverLocalPacket(b);
    Bytes answer;
    bench_read_frame(fds[1], answer);
    return answer;
  }
  Bytes descriptorUrb(std::uint8_t type, std::uint32_t length) {
    Bytes u(136, 0);
    bench_put(u, 0, 2, 136);
    bench_put(u, 2, 2, 0x0B);
    bench_put(u, 36, 4, length);
    u[131] = type;
    return u;
  }
  void configure() {
    Bytes a = request(descriptorUrb(2, 255));
    Bytes config(a.begin() + 96 + 136, a.begin() + 96 + 136 + static_cast<long>(bench_get(a, 96 + 36, 4)));
    Bytes u(40 + 24 + 48, 0);
    bench_put(u, 0, 2, u.size());
    bench_put(u, 24, 8, 1);
    bench_put(u, 40, 2, 72);
    bench_put(u, 56, 4, 2);
    bench_put(u, 64 + 16, 4, 1 << 20);
    bench_put(u, 88 + 16, 4, 1 << 20);
    std::size_t length = u.size();
    u.insert(u.end(), config.begin(), config.end());
    Bytes s = request(u);
    (void)length;
    in = bench_get(s, 96 + 64 + 8, 8);
    out = bench_get(s, 96 + 88 + 8, 8);
  }
  Bytes bulk(std::uint64_t handle, const Bytes &data, std::uint32_t inLength) {
    Bytes u(128, 0);
    bench_put(u, 0, 2, 128);
    bench_put(u, 2, 2, 0x09);
    bench_put(u, 24, 8, handle);
    bench_put(u, 36, 4, data.empty() ? inLength : data.size());
    u.insert(u.end(), data.begin(), data.end());
    return request(u);
  }
  std::size_t read10(std::uint32_t bytes) {
    Bytes c(31, 0);
    bench_put(c, 0, 4, 0x43425355);
    bench_put(c, 8, 4, bytes);
    c[12] = 0x80;
    c[14] = 10;
    c[15] = 0x28;
    c[22] = static_cast<std::uint8_t>((bytes / 512) >> 8);
    c[23] = static_cast<std::uint8_t>(bytes / 512);
    bulk(out, c, 0);
    std::size_t got = bulk(in, {}, bytes).size();
    bulk(in, {}, 13);
    return got;
  }
};

BenchEngine &bench_engine() {
  static BenchEngine *e = new BenchEngine();
  return *e;
}

// The trivial peer: every frame comes straight back.
struct BenchEcho {
  int fds[2] = {-1, -1};
  std::thread peer;
  BenchEcho() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    int fd = fds[1];
    peer = std::thread([fd] {
      Bytes f;
      while (bench_read_frame(fd, f) && bench_write_frame(fd, f)) {
      }
    });
  }
  Bytes roundTrip(const Bytes &frame) {
    bench_write_frame(fds[0], frame);
    Bytes back;
    bench_read_frame(fds[0], back);
    return back;
  }
};

BenchEcho &bench_echo() {
  static BenchEcho *e = new BenchEcho();
  return *e;
}

void BM_Read10(benchmark::State &state, bool engine) {
  auto bytes = static_cast<std::uint32_t>(state.range(0));
  // The raw side moves the same frames: the CBW, the data answer and the
  // status answer.
  Bytes cbw(96 + 128 + 31), data(96 + 128 + bytes), csw(96 + 128 + 13);
  for (auto _ : state) {
    if (engine) {
      benchmark::DoNotOptimize(bench_engine().read10(bytes));
    } else {
      bench_echo().roundTrip(cbw);
      benchmark::DoNotOptimize(bench_echo().roundTrip(data).size());
      bench_echo().roundTrip(csw);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_GetDescriptor(benchmark::State &state, bool engine) {
  Bytes raw(96 + 136 + 18);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (engine)
      benchmark::DoNotOptimize(bench_engine().request(bench_engine().descriptorUrb(1, 18)).size());
    else
      benchmark::DoNotOptimize(bench_echo().roundTrip(raw).size());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

}  // namespace

// A and B interleaved: each size runs the engine, then the raw echo.
BENCHMARK_CAPTURE(BM_Read10, engine, true)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Read10, raw, false)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetDescriptor, engine, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetDescriptor, raw, false)->UseRealTime();

BENCHMARK_MAIN();
