// The display channel's cost.
//
// BM_DispatchTileUpdate/<units>: one TileUpdate through the dispatch (checks,
// slices of the shared payload, the hand-over to the frame assembly) with 1
// and 1,000 tile units, against an assembly that takes the tile and drops
// it, so that decoding is not counted.
//
// BM_TileStream1080p60: a real display channel over a WebSocket/TLS pair on
// loopback, fed by the test server with one second of a 1080p H.264 stream at
// 60 frames a second (an access unit and a swap every 16.7 ms, made by the
// ffmpeg CLI). Decoding runs on the stream's decode thread; the counter
// "channel_core_pct" is the main thread's CPU time, less the server half's
// own sending, as a share of the second: the goal is below 2 %.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/display/channel/display_channel.hpp>
#include <zul/testing/async_init.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>

#include "dispatch/display_dispatch.hpp"
#include "support/loopback.h"

namespace {

namespace dd = zul::display::dispatch;
namespace pl = zul::display::pipeline;
namespace sd = zul::testing::display;
namespace srv = zul::testing;

class BenchHost final : public dd::DispatchHost {
 public:
  bool has_protocol_version() override { return true; }
  bool protocol_is_at_least(std::uint32_t, std::uint32_t) override { return true; }
  std::string remote_description() override { return "bench"; }
  bool unreliable_supported() override { return false; }
  std::int64_t now_us() override { return g_get_monotonic_time(); }
  void enqueue(const zul::display::protocol::ClientMessage &) override {}
  void protocol_error(const std::string &) override {}
  void notify(dd::Property) override {}
  void display_configuration_received(bool) override {}
  void screenshot_received(GBytes *) override {}
  void seamless_data_received(const dd::SeamlessWindowData &) override {}
  void seamless_command_received(std::uint32_t, std::uint64_t) override {}
  void seamless_tracking_available() override {}
  std::vector<std::pair<std::string, std::string>> metric_labels() override { return {}; }
  void set_stats_frame_responsiveness(double) override {}
  void maybe_log_responsiveness_summary(std::int64_t) override {}
  std::pair<std::int64_t, std::uint32_t> input_signals() override { return {0, 0}; }
};

class DroppingAssembly final : public dd::FrameAssembly {
 public:
  std::optional<zul::display::DisplayLayout> layout_ =
      zul::display::DisplayLayout::parse("1920x1080").value();
  pl::UnreliableFrameState state;
  std::size_t tiles = 0;
  const std::optional<zul::display::DisplayLayout> &layout() const override { return layout_; }
  void set_layout(zul::display::DisplayLayout, bool) override {}
  void clear() override {}
  std::size_t stream_count() const override { return 1; }
  bool has_stream(std::uint32_t) const override { return true; }
  void add_stream(std::uint32_t, pl::DisplayLayer, pl::Codec, pl::MediaOptions, pl::Capabilities, bool) override {}
  void remove_stream(std::uint32_t) override {}
  pl::UnreliableFrameState *unreliable_state(std::uint32_t) override { return &state; }
  pl::DisplayLayer stream_layer(std::uint32_t) const override { return ZUL_DISPLAY_LAYER_TILES; }
  bool handle_mirror_mode(std::uint32_t, pl::DisplayLayer, std::uint64_t, std::uint64_t) override { return false; }
  bool push_tile(pl::TileUpdate tile, GError **) override {
    tiles += tile.data.units.size() + 1;
    return true;
  }
  std::optional<bool> swap(std::uint64_t, std::uint64_t, bool) override { return false; }
  std::size_t open_frames() const override { return 0; }
};

void BM_DispatchTileUpdate(benchmark::State &state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  sd::Tile t;
  t.stream_id = 0;
  t.frame_index = 1;
  t.rect = sd::Rect{0, 0, 64 * 40, 64 * 25};
  for (std::uint32_t i = 0; i < n; ++i) {
    t.clips.push_back({(i % 40) * 64, (i / 40) * 64, 64, 64});
    t.units.push_back({i * 100, 100});
  }
  const std::string packed = sd::tile_update(t);
  auto decoded = zul::display::protocol::decode_server_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(packed.data()), packed.size()));
  std::vector<std::uint8_t> bytes(std::size_t{n} * 100, 7);
  GBytes *payload = g_bytes_new(bytes.data(), bytes.size());
  BenchHost host;
  DroppingAssembly frames;
  dd::DisplayChannelCore core(host, frames);
  for (auto _ : state) core.dispatch_message(0, *decoded.value(), payload);
  g_bytes_unref(payload);
  state.SetItemsProcessed(state.iterations());
  state.counters["units"] = n;
}
BENCHMARK(BM_DispatchTileUpdate)->Arg(1)->Arg(1000);

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_TileStream1080p60(benchmark::State &state) {
  const auto units = sd::h264_access_units(1920, 1080, 60);
  if (units.size() < 60) {
    state.SkipWithError("needs the ffmpeg CLI with libx264");
    return;
  }
  for (auto _ : state) {
    srv::MainLoop loop;
    zul::set_main_context(loop.context());
    std::unique_ptr<srv::DisplayChannelServer> server;
    srv::SessionServer::Handlers handlers;
    handlers.on_channel_open = [&](WukStream *stream, const srv::ChannelRequest &) {
      server = std::make_unique<srv::DisplayChannelServer>(stream);
    };
    auto session = std::make_unique<srv::SessionServer>(handlers);
    srv::StreamPair pair;
    if (!wuk_test_websocket_pair(&pair.client, &pair.server)) {
      state.SkipWithError("no loopback pair");
      return;
    }
    session->serve(WUK_STREAM(pair.server));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(pair.client));
    auto *channel = ZUL_DISPLAY_CHANNEL(g_object_new(ZUL_TYPE_DISPLAY_CHANNEL, "stream", pair.client, "id", 2u,
                                                     "session-id", "s", "authentication-token", "t", "connection-id", 1u,
                                                     nullptr));
    srv::AsyncInit init;
    srv::start_async_init(G_OBJECT(channel), &init);
    loop.run_until([&] { return init.done && server != nullptr; });
    server->send(sd::handshake_start(1));
    loop.run_until([&] { return server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; });
    server->send(sd::server_codecs({{3, "h264", {"codec_profile_baseline", "subsamp_420", "colorspace_yuv_rec601"}}}));
    server->send(sd::display_layout({{"head-0", {0, 0, 1920, 1080}}}));
    server->send(sd::stream_start(0, 3, 0));
    loop.run_until([&] { return zul::display::channel::received_frames(channel).stream_count() == 1; });
    auto receiver = zul::display::channel::received_frames(channel).frame_receiver();

    // The frames are paced by a GLib timer and the loop blocks between
    // events, so that the thread's time is the channel's (and the server
    // half's, measured apart), not a polling loop's.
    struct Pacer {
      std::uint64_t next = 0;
      double server_cpu = 0;
      std::function<void()> send;
    } pacer;
    pacer.send = [&] {
      const double s0 = thread_cpu_s();
      sd::Tile t;
      t.stream_id = 0;
      t.frame_index = pacer.next + 1;
      t.rect = sd::Rect{0, 0, 1920, 1080};
      server->send(sd::tile_update(t), units[pacer.next]);
      server->send(sd::swap(pacer.next + 1, 2, 1, 0));
      pacer.next += 1;
      pacer.server_cpu += thread_cpu_s() - s0;
    };
    receiver.set_waker([ctx = loop.context()] { g_main_context_wakeup(ctx); });
    const double cpu_start = thread_cpu_s();
    const auto start = std::chrono::steady_clock::now();
    GSource *timer = g_timeout_source_new(16);
    g_source_set_callback(
        timer,
        +[](gpointer data) -> gboolean {
          auto *p = static_cast<Pacer *>(data);
          p->send();
          return p->next < 60 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &pacer, nullptr);
    g_source_attach(timer, loop.context());
    const auto limit = start + std::chrono::seconds(10);
    while (server->acks().size() < 60 && std::chrono::steady_clock::now() < limit) {
      g_main_context_iteration(loop.context(), TRUE);
      while (receiver.poll_next_event()) {
      }
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    const double server_cpu = pacer.server_cpu;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double channel_cpu = thread_cpu_s() - cpu_start - server_cpu;
    state.counters["channel_core_pct"] = 100.0 * channel_cpu / wall;
    state.counters["acks"] = static_cast<double>(server->acks().size());
    zul_channel_close(ZUL_CHANNEL(channel), ZUL_DISCONNECTION_REASON_NORMAL);
    g_object_unref(channel);
    server.reset();
    loop.run_until([] { return false; }, std::chrono::milliseconds(50));
    zul::set_main_context(nullptr);
  }
}
BENCHMARK(BM_TileStream1080p60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
