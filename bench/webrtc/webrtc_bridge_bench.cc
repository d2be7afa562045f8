// 4 KiB chunks socket -> bridge -> page -> echo -> bridge -> socket, beside
// the same 4 KiB handed to the page by evaluate_javascript and echoed to the
// "ipc" handler (no socket, no bridge tasks). The "stream" rows keep 64
// chunks in flight and give the throughput; the "rtt" rows send one chunk at
// a time and give the median and p99 of a round trip.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// to interleave the rows; the goal is the bridge's stream at least 0.8 of
// the direct one.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <wuk/runtime/runtime.h>
#include <zul/core/base64.hpp>

#include "support/xvfb.hpp"
#include "webkit_webview.hpp"
#include "webrtc_bridge.hpp"

namespace wr = zul::webrtc;

namespace {

constexpr std::size_t kChunk = 4096;

struct BenchWorld {
  zul::testing::TestDisplay display;
  std::unique_ptr<wr::ZULWKApp> app;
  std::shared_ptr<wr::ZULWKWebView> view;
  std::atomic<std::size_t> echoed{0};
  // The bridge: page messages to the channel writer, socket chunks to the page.
  std::shared_ptr<wr::PageToChannel> holder;
  bool direct = false;
  int peer = -1;
  std::vector<wuk::rt::JoinHandle<void>> tasks;
  wuk::rt::JoinHandle<wr::IoResult<wuk::Ok>> writer;

  BenchWorld() {
    if (!display.ok()) return;
    app = wr::ZULWKApp::create();
    if (!app) return;
    g_setenv("GTK_A11Y", "none", TRUE);
    wr::WebViewOptions options;
    options.page_url = "file://" + std::string(ZUL_WEBRTC_PAGE) + "?zul-test-echo";
    view = app->create_webview_with(options);
    auto [to_page_tx, to_page_rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
    auto [from_page_tx, from_page_rx] = wuk::rt::unbounded_channel<wr::ChannelCommand>();
    holder = std::make_shared<wr::PageToChannel>(std::move(from_page_tx));
    view->add_js_callback("ipc", [this](std::string text) {
      if (text.compare(0, 3, "LOG") == 0) return;
      if (direct) {
        echoed += zul::base64::decoded_size(text).value();
        return;
      }
      wr::handle_page_message(*holder, std::move(text));
    });
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    peer = fds[1];
    auto ours = wuk::rt::net::UnixStream::from_fd(fds[0]).value();
    auto [r, w] = ours.split();
    tasks.push_back(wuk::rt::runtime().spawn(wr::start_virtual_channel_reader(std::move(r), std::move(to_page_tx))));
    tasks.push_back(wuk::rt::runtime().spawn(wr::start_webview_writer(std::move(to_page_rx), view)));
    writer = wuk::rt::runtime().spawn(wr::start_virtual_channel_writer(std::move(w), std::move(from_page_rx)));
    // The page has loaded once a first direct echo comes back.
    direct = true;
    view->evaluate_javascript(wr::page_call_for(std::vector<std::uint8_t>(3)));
    pump_until([&] { return echoed.load() >= 3; });
    echoed = 0;
  }
  bool ok() const { return view != nullptr; }

  template <class F>
  void pump_until(F done) {
    while (!done()) g_main_context_iteration(nullptr, FALSE);
  }
};

BenchWorld &bench_world() {
  static BenchWorld *w = new BenchWorld();
  return *w;
}

void bench_report(benchmark::State &state, std::vector<double> &us) {
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void webrtc_bench_bridge(benchmark::State &state) {
  BenchWorld &w = bench_world();
  if (!w.ok()) {
    state.SkipWithError("no display or web view");
    return;
  }
  w.direct = false;
  std::vector<std::uint8_t> chunk(kChunk, 0x42), back(kChunk);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(w.peer, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    std::size_t got = 0;
    while (got < kChunk) {
      g_main_context_iteration(nullptr, FALSE);
      struct pollfd p{w.peer, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        const ssize_t n = ::read(w.peer, back.data() + got, kChunk - got);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  bench_report(state, us);
}

void webrtc_bench_direct(benchmark::State &state) {
  BenchWorld &w = bench_world();
  if (!w.ok()) {
    state.SkipWithError("no display or web view");
    return;
  }
  w.direct = true;
  const std::string call = wr::page_call_for(std::vector<std::uint8_t>(kChunk, 0x42));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    w.echoed = 0;
    w.view->evaluate_javascript(call);
    w.pump_until([&] { return w.echoed.load() >= kChunk; });
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  bench_report(state, us);
}

constexpr std::size_t kInFlight = 64;

void webrtc_bench_bridge_stream(benchmark::State &state) {
  BenchWorld &w = bench_world();
  if (!w.ok()) {
    state.SkipWithError("no display or web view");
    return;
  }
  w.direct = false;
  std::vector<std::uint8_t> burst(kChunk * kInFlight, 0x42), back(kChunk * kInFlight);
  for (auto _ : state) {
    // The relay's side on a thread of its own (it is another process in
    // use): it writes the burst and reads the echo while this thread runs
    // the main context, as the direct row's does.
    std::atomic<bool> done{false};
    std::thread relay([&] {
      if (::write(w.peer, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) std::abort();
      std::size_t got = 0;
      while (got < burst.size()) {
        const ssize_t n = ::read(w.peer, back.data() + got, burst.size() - got);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
      }
      done = true;
    });
    w.pump_until([&] { return done.load(); });
    relay.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * burst.size()));
}

void webrtc_bench_direct_stream(benchmark::State &state) {
  BenchWorld &w = bench_world();
  if (!w.ok()) {
    state.SkipWithError("no display or web view");
    return;
  }
  w.direct = true;
  const std::string call = wr::page_call_for(std::vector<std::uint8_t>(kChunk, 0x42));
  for (auto _ : state) {
    w.echoed = 0;
    for (std::size_t i = 0; i < kInFlight; ++i) w.view->evaluate_javascript(call);
    w.pump_until([&] { return w.echoed.load() >= kChunk * kInFlight; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kInFlight));
}

}  // namespace

BENCHMARK(webrtc_bench_bridge_stream)->Name("bridge/stream/4KiB")->UseRealTime()->MinTime(2.0);
BENCHMARK(webrtc_bench_direct_stream)->Name("direct/stream/4KiB")->UseRealTime()->MinTime(2.0);
BENCHMARK(webrtc_bench_bridge)->Name("bridge/rtt/4KiB")->UseRealTime()->MinTime(2.0);
BENCHMARK(webrtc_bench_direct)->Name("direct/rtt/4KiB")->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
