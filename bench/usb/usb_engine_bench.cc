// The server translator's cost on the request path, over the real data
// socket: READ(10) from a simulated disk (no added latency) through the
// connection manager's data socket, the per-device transport and the
// engine, against the same frames through a Unix socket pair whose trivial
// peer answers each request with a frame of the size the engine answers
// (the request's head and its URB, and the IN data it asked for), so both
// sides move the same bytes; and the round trip of an 18-byte
// GET_DESCRIPTOR both ways. Every frame, ours to the engine, the peer's
// answers and the engine's own, leaves in one call.
//
// Each iteration times A (the engine) and B (the peer) on their own, in
// alternating order (interleaved, so a load change hits both, and neither
// always runs second on warm caches); the figures of a repetition are
// medians over its iterations, so an iteration that another process
// interrupted moves them little: "ratio" is the median over the iterations
// of raw time / engine time (the same as engine/raw throughput), the
// MiB/s come from the median times, "ratio_of_sums" is the ratio of the
// summed times (the mean rate), the p99s are of one READ(10)'s three
// round trips. GET_DESCRIPTOR gives the p50 and p99 round
// trips of both, their p50 ratio and the microseconds the engine adds.
// A warm-up of half a second, then five repetitions; pin the whole process
// (the engine's threads and the peer's) to the same cores:
//   taskset -c 2,3 ivousbd_engine_bench
// Goals: ratio at least 0.5 at 64 KiB and 0.7 at 1 MiB; GET_DESCRIPTOR p50
// engine/raw at most 3.
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ivo/config.hpp"
#include "ivo/connection_manager.hpp"
#include "ivo/log.hpp"
#include "ivo/net.hpp"
#include "ivo/paths.hpp"
#include "ivo/platform/fakes.hpp"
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
// One data-socket frame: the length (device id and packet), the device id
// and the packet. `out` receives the packet.
bool bench_read_frame(int fd, Bytes &out) {
  std::uint8_t head[8];
  if (!bench_read_all(fd, head, 8)) return false;
  std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  if (n < 4) return false;
  out.resize(n - 4);
  return bench_read_all(fd, out.data(), n - 4);
}
bool bench_write_frame(int fd, const std::uint8_t *packet, std::size_t size, std::int32_t id = 1) {
  std::uint8_t head[8];
  auto n = static_cast<std::uint32_t>(size + 4);
  for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(id) >> (8 * i));
  // One call for the whole frame (what the engine's data socket does), so
  // the reader wakes once; what the socket does not take goes on below.
  iovec parts[2] = {{head, 8}, {const_cast<std::uint8_t *>(packet), size}};
  ssize_t k = ::writev(fd, parts, 2);
  if (k < 0) return false;
  const auto done = static_cast<std::size_t>(k);
  if (done < 8 && !bench_write_all(fd, head + done, 8 - done)) return false;
  const std::size_t into = done > 8 ? done - 8 : 0;
  return into >= size || bench_write_all(fd, packet + into, size - into);
}
bool bench_write_frame(int fd, const Bytes &packet) { return bench_write_frame(fd, packet.data(), packet.size()); }

// The engine on a simulated disk, exported on a data socket in a temporary
// directory; this process is the socket's client.
struct BenchEngine {
  std::string dir;
  std::shared_ptr<ivo::platform::SimUsbBus> bus = std::make_shared<ivo::platform::SimUsbBus>();
  std::shared_ptr<ivo::USBDeviceProxy> proxy;
  std::unique_ptr<ivo::ConnectionManager> cm;
  std::shared_ptr<ivo::Net> net;
  int fd = -1;
  std::uint64_t in = 0, out = 0;
  std::uint32_t irp = 1;

  BenchEngine() {
    std::string templ = (std::filesystem::temp_directory_path() / "ivousbd-bench-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    ivo::Paths p;
    p.socketDir = dir + "/run";
    p.stateDir = dir + "/state";
    p.logFile = dir + "/daemon.log";
    p.parentOwner = ::geteuid();
    ivo::setPaths(p);
    ivo::config::resetForTests();
    ivo::log::setLogLevel(3);
    // This process is the console user: the data socket admits it.
    ivo::platform::setConsoleUser(std::make_unique<ivo::platform::FakeConsoleUser>(::getuid()));
    auto sim = ivo::platform::SimUsbDevice::fromScript(
        "device vid=0x1234 pid=0x0001\n"
        "interface 0 class=8 subclass=6 protocol=0x50 function=mass-storage blocks=4096 blocksize=512\n"
        "endpoint 0x81 bulk\nendpoint 0x02 bulk\n");
    sim->setLocationID(0x09900000);
    bus->plug("9-9", std::shared_ptr<ivo::platform::SimUsbDevice>(std::move(sim)));
    proxy = std::make_shared<ivo::USBDeviceProxy>("bench", bus);
    proxy->OpenDevice("9-9");
    cm = std::make_unique<ivo::ConnectionManager>(ivo::ConnectionManager::Hooks{});
    if (!cm->start(ivo::paths().dataSocket())) std::abort();
    net = std::make_shared<ivo::Net>(1, ivo::Net::Role::Server, 0x09900000, ivo::serverTranslatorFactory(proxy));
    cm->setPendingClientId(1);
    if (!cm->exportDevice(net)) std::abort();
    const std::uint64_t generation = cm->dataSocket().clientGeneration();
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = ivo::paths().dataSocket();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::abort();
    for (int i = 0; i < 5000 && cm->dataSocket().clientGeneration() == generation; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (net->startLocalDelivery({"bench", "9-9"}, nullptr, nullptr, cm->dataSocketSender(1), nullptr) != 0)
      std::abort();
    configure();
  }
  ~BenchEngine() {
    net->destroy();
    ::close(fd);
    cm->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  Bytes request(const Bytes &urb) {
    bench_write_frame(fd, bench_packet(irp++, urb));
    Bytes answer;
    bench_read_frame(fd, answer);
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

// Made at first use, ended before the process exits: the source groups'
// waiters hold threads of the runtime's blocking pool, which the runtime's
// exit joins, so an engine left running would keep the process from ending.
std::unique_ptr<BenchEngine> &bench_engine_slot() {
  static std::unique_ptr<BenchEngine> e;
  return e;
}
BenchEngine &bench_engine() {
  auto &e = bench_engine_slot();
  if (!e) e = std::make_unique<BenchEngine>();
  return *e;
}

// The trivial peer: each request frame is answered with a frame of the
// size the engine answers: the request's head and URB, and for an IN
// request the room it asked for (TransferBufferLength), from one buffer
// prepared once.
struct BenchRaw {
  int fds[2] = {-1, -1};
  std::thread peer;
  BenchRaw() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    int fd = fds[1];
    peer = std::thread([fd] {
      Bytes f, answer(96 + 136 + (4 << 20));
      while (bench_read_frame(fd, f)) {
        const std::size_t urb = std::min<std::size_t>(f.size() >= 98 ? bench_get(f, 96, 2) : 0, 136);
        // Nothing behind the URB: an IN request, answered with its room.
        const std::size_t room =
            urb >= 40 && f.size() == 96 + urb ? std::min<std::size_t>(bench_get(f, 96 + 36, 4), 4 << 20) : 0;
        std::copy(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), 96 + urb)), answer.begin());
        if (!bench_write_frame(fd, answer.data(), 96 + urb + room)) break;
      }
    });
  }
  Bytes request(const Bytes &packet) {
    bench_write_frame(fds[0], packet);
    Bytes back;
    bench_read_frame(fds[0], back);
    return back;
  }
};

BenchRaw &bench_raw() {
  static BenchRaw *r = new BenchRaw();
  return *r;
}

double bench_seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double bench_percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One READ(10) of `bytes`, A (the engine) and B (raw), in every iteration.
void BM_Read10(benchmark::State &state) {
  auto bytes = static_cast<std::uint32_t>(state.range(0));
  BenchEngine &engine = bench_engine();
  BenchRaw &raw = bench_raw();
  // The raw side sends the engine's three requests: the command block, the
  // data read and the status read.
  Bytes cbw(31, 0);
  bench_put(cbw, 0, 4, 0x43425355);
  Bytes cbwUrb(128, 0), inUrb(128, 0), cswUrb(128, 0);
  for (Bytes *u : {&cbwUrb, &inUrb, &cswUrb}) {
    bench_put(*u, 0, 2, 128);
    bench_put(*u, 2, 2, 0x09);
  }
  bench_put(cbwUrb, 36, 4, 31);
  cbwUrb.insert(cbwUrb.end(), cbw.begin(), cbw.end());
  bench_put(inUrb, 36, 4, bytes);
  bench_put(cswUrb, 36, 4, 13);
  const Bytes cbwPacket = bench_packet(1, cbwUrb), inPacket = bench_packet(2, inUrb), cswPacket = bench_packet(3, cswUrb);
  std::vector<double> a, b, pair;
  double engineSeconds = 0, rawSeconds = 0;
  bool engineFirst = true;
  auto runEngine = [&] {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.read10(bytes));
    a.push_back(bench_seconds_since(t0));
  };
  auto runRaw = [&] {
    auto t0 = std::chrono::steady_clock::now();
    raw.request(cbwPacket);
    benchmark::DoNotOptimize(raw.request(inPacket).size());
    raw.request(cswPacket);
    b.push_back(bench_seconds_since(t0));
  };
  for (auto _ : state) {
    if (engineFirst) {
      runEngine();
      runRaw();
    } else {
      runRaw();
      runEngine();
    }
    engineFirst = !engineFirst;
    engineSeconds += a.back();
    rawSeconds += b.back();
    pair.push_back(a.back() > 0 ? b.back() / a.back() : 0);
  }
  const double mib = bytes / 1048576.0;
  const double a50 = bench_percentile(a, 0.5), b50 = bench_percentile(b, 0.5);
  state.counters["engine_MiBps"] = a50 > 0 ? mib / a50 : 0;
  state.counters["raw_MiBps"] = b50 > 0 ? mib / b50 : 0;
  state.counters["ratio"] = bench_percentile(pair, 0.5);
  state.counters["ratio_of_sums"] = engineSeconds > 0 ? rawSeconds / engineSeconds : 0;
  state.counters["engine_p99_us"] = bench_percentile(a, 0.99) * 1e6;
  state.counters["raw_p99_us"] = bench_percentile(b, 0.99) * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes * 2);
}

// An 18-byte GET_DESCRIPTOR round trip, A and B in every iteration.
void BM_GetDescriptor(benchmark::State &state) {
  BenchEngine &engine = bench_engine();
  BenchRaw &raw = bench_raw();
  const Bytes urb = engine.descriptorUrb(1, 18);
  const Bytes packet = bench_packet(1, urb);
  std::vector<double> a, b;
  bool engineFirst = true;
  auto runEngine = [&] {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.request(urb).size());
    a.push_back(bench_seconds_since(t0) * 1e6);
  };
  auto runRaw = [&] {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(raw.request(packet).size());
    b.push_back(bench_seconds_since(t0) * 1e6);
  };
  for (auto _ : state) {
    if (engineFirst) {
      runEngine();
      runRaw();
    } else {
      runRaw();
      runEngine();
    }
    engineFirst = !engineFirst;
  }
  const double a50 = bench_percentile(a, 0.5), b50 = bench_percentile(b, 0.5);
  state.counters["engine_p50_us"] = a50;
  state.counters["engine_p99_us"] = bench_percentile(a, 0.99);
  state.counters["raw_p50_us"] = b50;
  state.counters["raw_p99_us"] = bench_percentile(b, 0.99);
  state.counters["added_p50_us"] = a50 - b50;
  state.counters["p50_ratio"] = b50 > 0 ? a50 / b50 : 0;
}

}  // namespace

BENCHMARK(BM_Read10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->MinWarmUpTime(0.5)->Repetitions(5);
BENCHMARK(BM_GetDescriptor)->UseRealTime()->MinWarmUpTime(0.5)->Repetitions(5);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_engine_slot().reset();
  return 0;
}
