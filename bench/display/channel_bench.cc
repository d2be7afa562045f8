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
// ffmpeg CLI). The server half runs on a thread of its own and decoding on
// the stream's decode thread; the counter "channel_core_pct" is the main
// thread's CPU time as a share of the stream's duration: the goal is below 2 %.
//
// BM_ClientTileStream1080p60: the same stream on the path users run: a
// ZulClient with the display wired in connects to the test server (on the
// server thread, WebSocket/TLS on loopback), which announces the display
// channel; the display component draws every frame (into the recording
// frame provider when no display is open). "client_core_pct" is the main
// thread's share: channel, component and the client's own work.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/display/channel/display_channel.hpp>
#include <zul/display/component/display.hpp>
#include <zul/session/client.hpp>
#include <zul/testing/async_init.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "dispatch/display_dispatch.hpp"
#include "support/loopback.h"

namespace {

namespace dd = zul::display::dispatch;
namespace pl = zul::display::pipeline;
namespace sd = zul::testing::display;
namespace srv = zul::testing;

// The smallest host the dispatch can run against: every protocol version check passes, unreliable
// transport is off, and messages, errors and notifications are dropped. Only the clock is real.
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
  void screenshot_received(std::optional<wuk::Bytes>) override {}
  void seamless_data_received(const dd::SeamlessWindowData &) override {}
  void seamless_command_received(std::uint32_t, std::uint64_t) override {}
  void seamless_tracking_available() override {}
  std::vector<std::pair<std::string, std::string>> metric_labels() override { return {}; }
  void set_stats_frame_responsiveness(double) override {}
  void maybe_log_responsiveness_summary(std::int64_t) override {}
  std::pair<std::int64_t, std::uint32_t> input_signals() override { return {0, 0}; }
};

// Stands in for the frame assembly behind the dispatch. It claims that every stream exists and
// that a layout is set, so a tile gets as far as push_tile and ends there.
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
  // One state serves all stream ids, which is enough for a benchmark with a single stream.
  pl::UnreliableFrameState *unreliable_state(std::uint32_t) override { return &state; }
  pl::DisplayLayer stream_layer(std::uint32_t) const override { return ZUL_DISPLAY_LAYER_TILES; }
  bool handle_mirror_mode(std::uint32_t, pl::DisplayLayer, std::uint64_t, std::uint64_t) override { return false; }
  wuk::Result<bool, std::string> push_tile(pl::TileUpdate tile) override {
    // Reading the unit count makes use of the tile that was handed over; the tile itself is freed
    // on return.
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
  // Room for 40 columns and 25 rows of 64-pixel tiles, exactly the 1,000 of the larger argument.
  t.rect = sd::Rect{0, 0, 64 * 40, 64 * 25};
  for (std::uint32_t i = 0; i < n; ++i) {
    // Fills the grid row by row: i = 41 is column 1 of row 1, at 64, 64. Unit i then takes bytes i
    // * 100 to i * 100 + 99 of the payload, so units neither overlap nor leave gaps.
    t.clips.push_back({(i % 40) * 64, (i / 40) * 64, 64, 64});
    t.units.push_back({i * 100, 100});
  }
  const std::string packed = sd::tile_update(t);
  // Decoded once before the loop, so parsing the message is not part of the result.
  auto decoded = zul::display::protocol::decode_server_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(packed.data()), packed.size()));
  // Must hold all units listed above: 1,000 units of 100 bytes need 100,000 bytes.
  std::vector<std::uint8_t> bytes(std::size_t{n} * 100, 7);
  const wuk::Bytes payload = wuk::Bytes::from_vector(std::move(bytes));
  BenchHost host;
  DroppingAssembly frames;
  dd::DisplayChannelCore core(host, frames);
  for (auto _ : state) core.dispatch_message(0, *decoded.value(), payload);
  state.SetItemsProcessed(state.iterations());
  state.counters["units"] = n;
}
BENCHMARK(BM_DispatchTileUpdate)->Arg(1)->Arg(1000);

// Counts the CPU time of the calling thread only, and none while it sleeps in poll. Both readings
// of a difference must therefore be taken on the same thread.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The server half runs on a thread of its own with its own main context, so
// that the main thread's time is the client's alone: the channel, its message
// stream and the frame assembly (decoding runs on the stream's thread).
class ServerThread {
 public:
  // With `client`, the server thread also runs a test server that a ZulClient
  // connects to (its port and certificate below).
  explicit ServerThread(const std::vector<std::vector<std::uint8_t>> &units, bool client = false)
      : units_(units), client_(client) {
    context_ = g_main_context_new();
    // Started in the body, not in the initialiser list, because run() uses members that are
    // declared after thread_ and have to exist first.
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(mutex_);
    // Waits until run() has built its servers. After that session_, the port and the certificate
    // are set, and the accessors can read them without a lock.
    cv_.wait(l, [this] { return started_; });
  }
  ~ServerThread() {
    stop_ = true;
    // The thread may be blocked in a context iteration and would not see stop_ without this. The
    // context is released only after the join, as run() uses it to the end.
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  // Serves the server end of a pair on the server thread.
  void serve(WukNetworkStream *stream) {
    invoke([this, stream] { session_->serve(WUK_STREAM(stream)); });
  }
  // Negotiates, then sends one access unit and a swap every 16 ms.
  void start_stream() {
    // Sends only the handshake. Frames begin once the client has reported ready and go() has been
    // called.
    invoke([this] {
      server_->send(sd::handshake_start(1));
    });
  }
  // The server offers the display channel on the client's main channel.
  void announce() {
    invoke([this] {
      // Before the client has opened its main channel there is nothing to send on, and the call
      // does nothing.
      if (session_->main_channel() != nullptr)
        session_->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
    });
  }
  std::uint16_t port() const { return port_; }
  const std::vector<std::uint8_t> &certificate_der() const { return certificate_der_; }
  // The port stays 0 without client mode, or if the test server failed to start.
  bool listening() const { return port_ != 0; }
  std::size_t acks() const { return acks_.load(); }
  bool ready() const { return ready_.load(); }

 private:
  // Runs fn on the server thread, which owns the sessions. From another thread this only queues
  // the call and returns at once, so what fn captures must live until it has run.
  void invoke(std::function<void()> fn) {
    // The heap copy is needed because the call outlives this function; the destroy callback at the
    // end deletes it.
    auto *f = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer d) -> gboolean {
          (*static_cast<std::function<void()> *>(d))();
          return G_SOURCE_REMOVE;
        },
        f, +[](gpointer d) { delete static_cast<std::function<void()> *>(d); });
  }
  void send_frame() {
    sd::Tile t;
    t.stream_id = 0;
    // Frame numbers start at 1, since unit 0 goes out as frame 1, and an ack with index 0 is not
    // counted below. The swap must carry the same number as the tile before it.
    t.frame_index = next_ + 1;
    t.rect = sd::Rect{0, 0, 1920, 1080};
    server_->send(sd::tile_update(t), units_[next_]);
    server_->send(sd::swap(next_ + 1, 2, 1, 0));
    next_ += 1;
  }
  void run() {
    // Makes this context the default of the thread, so that GLib sources and asynchronous calls
    // started by the servers here are handled by the loop below.
    g_main_context_push_thread_default(context_);
    srv::SessionServer::Handlers handlers;
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &) {
      srv::DisplayChannelServer::Handlers h;
      h.on_client_message = [this](const Zul__Display__ClientMessage *m) {
        if (m == nullptr) return;
        // The client's codec list is answered with everything it needs for pictures. The order
        // matters: the stream start refers to codec 3, which the first message defines, and opens
        // stream 0, the one send_frame uses.
        if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) {
          server_->send(sd::server_codecs({{3, "h264", {"codec_profile_baseline", "subsamp_420", "colorspace_yuv_rec601"}}}));
          server_->send(sd::display_layout({{"head-0", {0, 0, 1920, 1080}}}));
          server_->send(sd::stream_start(0, 3, 0));
        } else if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY) {
          ready_ = true;
        } else if (m->msg_case == ZUL__DISPLAY__CLIENT_MESSAGE__MSG_ACK && m->ack->index != 0) {
          // Runs on the server thread while the benchmark reads the count on the main thread,
          // hence the atomic.
          acks_ += 1;
        }
      };
      server_ = std::make_unique<srv::DisplayChannelServer>(stream, std::move(h));
      // In client mode nobody calls start_stream, so the handshake goes out as soon as the channel
      // opens.
      if (client_) server_->send(sd::handshake_start(1));
    };
    if (client_) {
      // Accepts every connection request with a fixed connection id.
      handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
        srv::Confirm confirm;
        confirm.connection_id = 7;
        return srv::SetupReply::confirm_with(confirm);
      };
      handlers.on_channel_request = [](const srv::ChannelRequest &) {
        srv::ChannelReply reply;
        reply.version = std::make_pair(1u, 12u);
        return reply;
      };
    }
    session_ = std::make_unique<srv::SessionServer>(handlers);
    if (client_) {
      std::string error;
      srv::TestServerOptions options;
      options.error = &error;
      tls_server_ = srv::TestServer::start(std::move(options));
      if (tls_server_) {
        // Connections that arrive at the test server go into the same session that serve() uses
        // for the ready-made pair.
        tls_server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
        certificate_der_ = tls_server_->certificate_der();
        port_ = tls_server_->port();
      }
    }
    {
      // Set under the lock, so the waiting constructor cannot miss the change between its check
      // and its sleep.
      std::lock_guard l(mutex_);
      started_ = true;
    }
    cv_.notify_all();
    GSource *timer = nullptr;
    while (!stop_) {
      g_main_context_iteration(context_, TRUE);
      // Checked after every iteration, as ready_ is set by a handler inside one and go() wakes the
      // context. Both must hold, so frames start only when the measurement has begun. The pointer
      // stays set afterwards, so there is just one timer.
      if (ready_ && timer == nullptr && go_) {
        // 60 frames at 16 ms take about 960 ms, the first going out 16 ms after the start.
        timer = g_timeout_source_new(16);
        g_source_set_callback(
            timer,
            +[](gpointer d) -> gboolean {
              auto *self = static_cast<ServerThread *>(d);
              self->send_frame();
              // next_ was raised by send_frame, so the timer ends after the 60th unit and units_
              // is not read beyond index 59.
              return self->next_ < 60 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer, context_);
      }
    }
    if (timer != nullptr) {
      // Needed when the thread stops in mid-stream, and without effect if the callback has already
      // removed the source. The reference from its creation is still held and is dropped here.
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    // Torn down on the thread that used them, the display server before the session that handed it
    // its stream. The loop after this lets pending callbacks run while the context is still the
    // thread's default.
    server_.reset();
    session_.reset();
    tls_server_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

 public:
  void go() {
    // The flag is set before the wake-up, so the iteration that returns finds it.
    go_ = true;
    g_main_context_wakeup(context_);
  }

 private:
  // Held by reference: the caller's units must outlive this object.
  const std::vector<std::vector<std::uint8_t>> &units_;
  GMainContext *context_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  std::atomic<bool> stop_{false}, ready_{false}, go_{false};
  std::atomic<std::size_t> acks_{0};
  // Used only on the server thread, so it needs no atomic.
  std::uint64_t next_ = 0;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::DisplayChannelServer> server_;
  bool client_ = false;
  std::unique_ptr<srv::TestServer> tls_server_;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> certificate_der_;
};

void BM_TileStream1080p60(benchmark::State &state) {
  const auto units = sd::h264_access_units(1920, 1080, 60);
  // send_frame indexes 60 units without a check of its own. They are made before the loop, so the
  // encoder's work is not measured.
  if (units.size() < 60) {
    state.SkipWithError("needs the ffmpeg CLI with libx264");
    return;
  }
  for (auto _ : state) {
    srv::MainLoop loop;
    // The library's work is bound to this round's loop; the context is taken back at the end,
    // before the loop goes away.
    zul::set_main_context(loop.context());
    srv::StreamPair pair;
    if (!wuk_test_websocket_pair(&pair.client, &pair.server)) {
      state.SkipWithError("no loopback pair");
      return;
    }
    auto server = std::make_unique<ServerThread>(units);
    server->serve(pair.server);
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(pair.client));
    auto *channel = ZUL_DISPLAY_CHANNEL(g_object_new(ZUL_TYPE_DISPLAY_CHANNEL, "stream", pair.client, "id", 2u,
                                                     "session-id", "s", "authentication-token", "t", "connection-id", 1u,
                                                     nullptr));
    srv::AsyncInit init;
    srv::start_async_init(G_OBJECT(channel), &init);
    // The loop has to turn for the asynchronous start to finish. The handshake and the wait for
    // ready follow, so negotiation is over before the clocks start.
    loop.run_until([&] { return init.done; });
    server->start_stream();
    loop.run_until([&] { return server->ready(); });
    auto receiver = zul::display::channel::received_frames(channel).frame_receiver();
    // Frames can become ready on another thread while this one is blocked, so the waker has to
    // wake the context.
    receiver.set_waker([ctx = loop.context()] { g_main_context_wakeup(ctx); });
    // Wakes the blocking loop now and then to look at the ack count.
    GSource *tick = g_timeout_source_new(50);
    g_source_set_callback(tick, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, loop.context());

    const double cpu_start = thread_cpu_s();
    const auto start = std::chrono::steady_clock::now();
    // Called after both clocks are read, so the whole stream falls into the measured span.
    server->go();
    // If acks fail to come, the loop ends after ten seconds and the acks counter shows fewer than
    // 60.
    const auto limit = start + std::chrono::seconds(10);
    while (server->acks() < 60 && std::chrono::steady_clock::now() < limit) {
      g_main_context_iteration(loop.context(), TRUE);
      // Takes out and drops all waiting frames, so they do not pile up in the receiver.
      while (receiver.poll_next_event()) {
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double channel_cpu = thread_cpu_s() - cpu_start;
    g_source_destroy(tick);
    g_source_unref(tick);
    // 15 ms of CPU time over a stream of 1 s gives 1.5. Time spent asleep raises only the divisor.
    state.counters["channel_core_pct"] = 100.0 * channel_cpu / wall;
    state.counters["acks"] = static_cast<double>(server->acks());
    zul_channel_close(ZUL_CHANNEL(channel), ZUL_DISCONNECTION_REASON_NORMAL);
    g_object_unref(channel);
    // Joins the server thread while the client loop still exists. The loop then runs 50 ms more on
    // a condition that is never true, so that leftover callbacks of the closed channel are
    // handled.
    server.reset();
    loop.run_until([] { return false; }, std::chrono::milliseconds(50));
    zul::set_main_context(nullptr);
  }
}
// One round plays the whole stream in real time, and the counters hold the values of the last
// round, so a single one is enough.
BENCHMARK(BM_TileStream1080p60)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClientTileStream1080p60(benchmark::State &state) {
  namespace ss = zul::session;
  const auto units = sd::h264_access_units(1920, 1080, 60);
  if (units.size() < 60) {
    state.SkipWithError("needs the ffmpeg CLI with libx264");
    return;
  }
  // Done before a client is created, and once for all rounds.
  zul::display::component::register_client_wiring();
  for (auto _ : state) {
    srv::MainLoop loop;
    zul::set_main_context(loop.context());
    auto server = std::make_unique<ServerThread>(units, true);
    if (!server->listening()) {
      state.SkipWithError("the test server does not listen");
      return;
    }
    auto cert = ss::Certificate::from_der(server->certificate_der());
    ss::CertificateStore store = ss::CertificateStore::new_transient();
    // The server's certificate is entered under the name the client connects to, so it must match
    // settings.host.
    store.add("localhost", cert.value(), false);
    ss::ClientSettings settings;
    settings.name = "bench";
    settings.host = "localhost";
    settings.port = server->port();
    settings.web_port = server->port();
    settings.certificate_store = std::move(store);
    ZulClient *client = ss::client_new(settings);
    bool done = false;
    GError *result = nullptr;
    // The callback writes to done and result by reference; it runs while the loop below turns, so
    // both have to stay in scope until then.
    ss::client::connect(client, std::nullopt, ss::ConnectTarget{"session-1", "secret"}, [&](GError *error) {
      done = true;
      result = error;
    });
    loop.run_until([&] { return done; }, std::chrono::seconds(20));
    // Covers both the timeout, when the callback never came, and an error reported by it.
    if (!done || result != nullptr) {
      state.SkipWithError("the client did not connect");
      g_object_unref(client);
      return;
    }
    // Possible only now: the offer travels over the main channel, which exists once the client is
    // connected.
    server->announce();
    // Becomes true when the client has opened the display channel and answered the codec exchange,
    // so this is left out of the measurement too.
    loop.run_until([&] { return server->ready(); }, std::chrono::seconds(20));
    GSource *tick = g_timeout_source_new(50);
    g_source_set_callback(tick, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, loop.context());

    // Measured as in the channel benchmark, but without a frame receiver here: the display
    // component takes the frames, and its drawing counts as part of the client's share.
    const double cpu_start = thread_cpu_s();
    const auto start = std::chrono::steady_clock::now();
    server->go();
    const auto limit = start + std::chrono::seconds(10);
    while (server->acks() < 60 && std::chrono::steady_clock::now() < limit) g_main_context_iteration(loop.context(), TRUE);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double client_cpu = thread_cpu_s() - cpu_start;
    g_source_destroy(tick);
    g_source_unref(tick);
    state.counters["client_core_pct"] = 100.0 * client_cpu / wall;
    state.counters["acks"] = static_cast<double>(server->acks());
    ss::client::disconnect(client);
    // Disconnecting needs the loop to turn, so the client is released only after it reports the
    // end or five seconds have passed.
    loop.run_until([&] { return ss::client::status(client) == ss::ClientStatus::Disconnected; }, std::chrono::seconds(5));
    g_object_unref(client);
    server.reset();
    loop.run_until([] { return false; }, std::chrono::milliseconds(50));
    zul::set_main_context(nullptr);
  }
}
BENCHMARK(BM_ClientTileStream1080p60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
