// The seamless windows' cost.
//
// BM_SeamlessDispatchFromSdkThread: a handler task dispatched from another
// thread until it has run on the main thread (GLib's default context); the
// counters "p50_ms" and "p99_ms" are over all iterations (goal p99 < 2 ms).
//
// BM_SeamlessRenderFrame50Windows2Heads: render_frame for 50 windows on two
// matched heads, on the recording window system: one draw per head and a
// contents rectangle per window; the time is the handler's CPU per frame.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>
#include <zul/seamless/recording_platform.hpp>

namespace {

namespace zs = zul::seamless;

// Sets up the window system and connection that both benchmarks share; the platform goes out
// through the reference so the caller can read what it recorded. The caller ends with
// shutdown_handler and set_platform(nullptr), because the platform is installed globally.
zs::SharedConnState seamless_bench_state(std::shared_ptr<zs::RecordingPlatform> &platform) {
  zs::record_main_thread();
  platform = std::make_shared<zs::RecordingPlatform>();
  platform->screen_list = {{"a-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, true},
                           {"b-1", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1, false}};
  zs::set_platform(platform);
  auto state = std::make_shared<zs::ConnState>();
  zs::register_state(state);
  state->set_active(true);
  // An empty task, sent before any timing starts: the render benchmark dereferences its handler_of
  // pointer without a null check, so the handler must exist by then.
  zs::with_handler(state, [](zs::MacosPlatformHandler &) {});
  return state;
}

void BM_SeamlessDispatchFromSdkThread(benchmark::State &st) {
  std::shared_ptr<zs::RecordingPlatform> platform;
  auto state = seamless_bench_state(platform);
  std::mutex m;
  std::condition_variable cv;
  bool go = false, quit = false;
  std::atomic<int> ran{0};
  std::vector<double> latencies;
  std::chrono::steady_clock::time_point sent;
  std::thread sdk([&] {
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return go || quit; });
      if (quit) return;
      go = false;
      // Stamped after the wait, so the latency leaves out waking this thread. A plain variable is
      // enough: the main thread reads it only once the task dispatched below has raised ran.
      sent = std::chrono::steady_clock::now();
      zs::with_handler(state, [&](zs::MacosPlatformHandler &) { ran.fetch_add(1); });
    }
  });
  for (auto _ : st) {
    const int before = ran.load();
    {
      std::lock_guard l(m);
      go = true;
    }
    cv.notify_one();
    while (ran.load() == before) g_main_context_iteration(nullptr, TRUE);
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  {
    // Set under the mutex, or the notify could fall between the thread's predicate check and its
    // sleep, and join would hang.
    std::lock_guard l(m);
    quit = true;
  }
  cv.notify_one();
  sdk.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    st.counters["p50_ms"] = latencies[latencies.size() / 2];
    // With 200 samples this is index 198, the second largest; with 100 or fewer it is the maximum.
    st.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  zs::shutdown_handler(state);
  zs::set_platform(nullptr);
}
// Wall time, since the main thread spends much of an iteration blocked in the main loop.
BENCHMARK(BM_SeamlessDispatchFromSdkThread)->UseRealTime();

void BM_SeamlessRenderFrame50Windows2Heads(benchmark::State &st) {
  std::shared_ptr<zs::RecordingPlatform> platform;
  auto state = seamless_bench_state(platform);
  zs::MacosPlatformHandler *h = zs::handler_of(state->id());
  h->set_head_size(3840, 1080);
  h->set_server_layout({{"l", 0, 0, 1920, 1080, std::nullopt}, {"r", 1920, 0, 1920, 1080, std::nullopt}});
  for (std::uint64_t id = 1; id <= 50; ++id) {
    zs::WindowData r;
    r.window_id = id;
    r.process_name = "app";
    r.process_id = 1;
    // The last x is 3499 and the last y 799, so a 300 x 200 window stays inside 3840 x 1080. Some
    // straddle the heads: id 23 spans 1679 to 1979.
    r.x = static_cast<std::int32_t>((id * 73) % 3500);
    r.y = static_cast<std::int32_t>((id * 37) % 800);
    r.width = 300;
    r.height = 200;
    r.state = 1;
    r.z_order = static_cast<std::uint32_t>(id % 7);
    h->create_or_update_window(r, 0);
  }
  // Static, so the address given to the handler outlives it.
  static int render_system = 0;
  h->set_render_system(&render_system);
  for (auto _ : st) {
    h->render_frame();
    // Emptied each frame, or the recorded lists would grow with the iteration count.
    platform->last_renderer->draws.clear();
    platform->last_renderer->released.clear();
  }
  zs::shutdown_handler(state);
  zs::set_platform(nullptr);
}
BENCHMARK(BM_SeamlessRenderFrame50Windows2Heads);

}  // namespace
BENCHMARK_MAIN();
