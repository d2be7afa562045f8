// Notify-to-observer latency of the property bridge: three connections of
// a fake client, each with 13 properties caches (a client object with its
// feature objects, and audio objects up to 13), under a 1 kHz storm of
// "playback-volume" changes on each connection's SDK thread. Timed from the
// GObject's change to the did-change observer on the main context. Goal:
// p99 under one frame (16.7 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <zul/cocoa/client.hpp>

#include "bridge_fixture.hpp"

using namespace zul::cocoa;
using namespace zul::cocoa::testing;
using NotifyClock = std::chrono::steady_clock;

namespace {

// Five hundred ticks at 1 ms make a storm of about half a second, and three connections give up to
// 1500 samples.
constexpr int kNotifyStorm = 500;  // per connection, one per millisecond

struct NotifyRig {
  std::unique_ptr<FakeConnection> fake;
  std::shared_ptr<ZulCocoaClient> client;
  std::vector<std::shared_ptr<ZulCocoaAudio>> audios;
  // Indexed by the tick number, which runs from 1 to 500, hence the extra slot; slot 0 stays
  // unused.
  std::vector<NotifyClock::time_point> sent = std::vector<NotifyClock::time_point>(kNotifyStorm + 1);
  std::atomic<int> posted{0};
  // Plain int, unlike posted: the observer and the wait below both run on the main loop's side.
  int seen = 0;
};

void BM_NotifyToObserver(benchmark::State &state) {
  zul::testing::MainLoop loop;
  std::vector<double> latencies;
  for (auto _ : state) {
    std::vector<std::unique_ptr<NotifyRig>> rigs;
    for (int c = 0; c < 3; ++c) {
      auto rig = std::make_unique<NotifyRig>();
      rig->fake = std::make_unique<FakeConnection>(loop);
      rig->client = ZulCocoaClient::init("bench", std::string("localhost"), 0, 0, 0, nullptr, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt);
      rig->client->createConnection(zul_cocoa_connection_proxy_clone(rig->fake->handle()));
      // If the client and all six feature objects exist, caches reaches 7 and the loop below adds
      // 6 audio objects, 13 in total.
      int caches = 1;  // the client's own
      for (auto *o : {static_cast<void *>(rig->client->audio().get()), static_cast<void *>(rig->client->webcam().get()),
                      static_cast<void *>(rig->client->display().get()), static_cast<void *>(rig->client->info().get()),
                      static_cast<void *>(rig->client->keyboard().get()),
                      static_cast<void *>(rig->client->pointer().get())})
        caches += o != nullptr;
      while (caches++ < 13) rig->audios.push_back(ZulCocoaAudio::initPrivate(rig->fake->handle()));
      // The raw pointer stays good while rigs grows, because the vector moves only the unique_ptr
      // and not the rig.
      NotifyRig *r = rig.get();
      auto audio = rig->client->audio();
      audio->addObserver("playbackVolume", [r, audio, &latencies](const std::string &, bool prior) {
        if (prior) return;
        // The volume carries the tick number: tick 250 sets 0.00025, which scales to 250.5 with
        // the rounding and truncates to 250.
        int i = static_cast<int>(audio->playbackVolume() * 1e6 + 0.5);
        // A volume not set by the storm must not index sent: 1.0, for instance, would give
        // 1000000.
        if (i <= 0 || i > kNotifyStorm) return;
        latencies.push_back(std::chrono::duration<double, std::milli>(NotifyClock::now() - r->sent[i]).count());
        ++r->seen;
      });
      rigs.push_back(std::move(rig));
    }
    // Let the first deliveries through, then start the storms.
    loop.run_until([] { return false; }, std::chrono::milliseconds(50));
    for (auto &rig : rigs) {
      NotifyRig *r = rig.get();
      rig->fake->sdk().run([r] {
        GSource *tick = g_timeout_source_new(1);
        g_source_set_callback(
            tick,
            [](gpointer d) -> gboolean {
              auto *rr = static_cast<NotifyRig *>(d);
              int i = ++rr->posted;
              // Stamped before the property is set, so the slot is filled by the time the observer
              // looks it up.
              rr->sent[i] = NotifyClock::now();
              g_object_set(rr->fake->component(Component::Audio), "playback-volume", i / 1e6, nullptr);
              return i < kNotifyStorm ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            r, nullptr);
        g_source_attach(tick, g_main_context_get_thread_default());
        // The context holds its own reference after the attach; the source goes when the callback
        // returns G_SOURCE_REMOVE at tick 500.
        g_source_unref(tick);
        return 0;
      });
    }
    // Ends once every rig has seen 500 deliveries; the 30 seconds bound the wait if some never
    // arrive.
    loop.run_until(
        [&] {
          for (auto &rig : rigs)
            if (rig->seen < kNotifyStorm) return false;
          return true;
        },
        std::chrono::seconds(30));
    // The rig drops its audio objects and client before the fake connection whose handle they were
    // made from.
    for (auto &rig : rigs) {
      rig->audios.clear();
      rig->client.reset();
      rig->fake.reset();
    }
  }
  // Without samples the indexes below would be out of range, so no counters are set.
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  // With 1500 samples this is index 1485 of the sorted list.
  state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["deliveries"] = static_cast<double>(latencies.size());
}
// One iteration already holds the whole storm; the counters carry the result, as the reported time
// also includes setup and the 50 ms settling.
BENCHMARK(BM_NotifyToObserver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
