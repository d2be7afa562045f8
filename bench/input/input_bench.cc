// Input benchmarks: the pointer-motion round trip against the test server,
// and the encoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/input/components.hpp>
#include <zul/input/input_channel.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/testing/input_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/server.hpp>

#include "protocol/protocol.h"

namespace {

namespace proto = zul::input::protocol;

// Runs the context until `done` holds (blocking between events).
template <typename Done>
bool bench_run_until(GMainContext *context, Done done, gint64 limit_us = 10 * G_USEC_PER_SEC) {
  const gint64 end = g_get_monotonic_time() + limit_us;
  // The condition is tested before the first iteration, so one that already holds returns true
  // without dispatching any event.
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(context, TRUE);
  }
  return true;
}

// A client at protocol 1.8 with the mouse service active, against the test
// server, which acknowledges every motion that asks for it.
struct Session {
  GMainContext *context = g_main_context_new();
  std::unique_ptr<zul::testing::TestServer> server;
  std::unique_ptr<zul::testing::SessionServer> session;
  std::unique_ptr<zul::testing::InputChannelServer> input;
  ZulClient *client = nullptr;
  ZulInputChannel *channel = nullptr;

  // Brings up the server, then the client, then the input channel, each step waiting for what the
  // next one needs. Call it once per Session, since the destructor pops the context pushed here.
  // On false the Session may be half built, which the destructor allows for.
  bool open() {
    // Asynchronous GLib work started on this thread from here on reports to this context, the one
    // bench_run_until iterates.
    g_main_context_push_thread_default(context);
    zul::set_main_context(context);
    zul::input::register_input_features();
    server = zul::testing::TestServer::start();
    if (!server) return false;
    zul::testing::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      return zul::testing::SetupReply::confirm_with({});
    };
    // Runs for every channel the client opens; only the input channel gets a server object, kept
    // in `input` so that the benchmark can read the messages it received.
    handlers.on_channel_open = [this](WukStream *stream, const zul::testing::ChannelRequest &request) {
      if (request.name != "input") return;
      zul::testing::InputChannelServer::Options options;
      // The benchmark waits for the unacknowledged count to return to zero, which needs these
      // acknowledgements.
      options.ack_motions = true;
      options.statuses = {{1, 2}};
      input = std::make_unique<zul::testing::InputChannelServer>(stream, options);
    };
    session = std::make_unique<zul::testing::SessionServer>(std::move(handlers));
    server->set_handler([this](WukNetworkStream *stream) { session->serve(WUK_STREAM(stream)); });
    zul::session::ClientSettings settings;
    settings.name = "bench";
    settings.host = "localhost";
    settings.port = static_cast<std::uint16_t>(server->port());
    // Both port settings point at the test server's single port.
    settings.web_port = settings.port;
    // The server's own certificate is stored under the same name as settings.host, and before
    // client_new takes the settings.
    auto cert = zul::session::Certificate::from_der(server->certificate_der());
    if (cert.is_err()) return false;
    auto store = zul::session::CertificateStore::new_transient();
    store.add("localhost", cert.value(), false);
    settings.certificate_store = std::move(store);
    client = zul::session::client_new(settings);
    bool done = false, ok = false;
    // The callback owns the error and frees it. It sets `done` on failure too, so the wait below
    // ends at once instead of running into its limit; `ok` tells the two outcomes apart.
    zul::session::client::connect(client, std::nullopt, {"s", "t"}, [&](GError *error) {
      ok = error == nullptr;
      if (error != nullptr) g_error_free(error);
      done = true;
    });
    if (!bench_run_until(context, [&] { return done; }) || !ok) return false;
    // The notification below is sent through the main channel, so that channel must exist and have
    // finished its setup first.
    if (!bench_run_until(context, [&] { return session->main_channel() && session->main_channel()->setup_done(); }))
      return false;
    session->main_channel()->send(zul::testing::channel_notification({{"input", "i", "zul"}}));
    ZulChannelName *name = zul_channel_name_new("zul", "input");
    // Polled after each event, as the connection, the channel and the active mouse status may each
    // appear later than the one before.
    const bool found = bench_run_until(context, [&] {
      auto *connection = ZUL_CONNECTION(zul::session::client::connection(client));
      ZulChannel *c = connection != nullptr ? zul::session::connection_channel(connection, name) : nullptr;
      if (c == nullptr) return false;
      if (zul_input_channel_get_mouse_status(ZUL_INPUT_CHANNEL(c)) != ZUL_FEATURE_STATUS_ACTIVE) {
        // Each lookup yields a reference. One that is not kept is dropped here, or every poll
        // would leak one; the one that is kept moves to `channel` and is released by the
        // destructor.
        g_object_unref(c);
        return false;
      }
      channel = ZUL_INPUT_CHANNEL(c);
      return true;
    });
    zul_channel_name_unref(name);
    return found;
  }

  ZulPointer *pointer() {
    return ZUL_POINTER(zul::session::client::component(client, zul::session::ClientComponent::Pointer));
  }

  // Disconnects while the server objects still exist and the context still runs, giving the client
  // up to two seconds to reach Disconnected before its references are dropped.
  ~Session() {
    if (client != nullptr) {
      zul::session::client::disconnect(client);
      bench_run_until(context, [&] { return zul::session::client::status(client) == zul::session::ClientStatus::Disconnected; },
                      2 * G_USEC_PER_SEC);
      if (channel != nullptr) g_object_unref(channel);
      g_object_unref(client);
    }
    // Reset by hand because members are otherwise destroyed after this body, when the context has
    // already been released.
    input.reset();
    session.reset();
    server.reset();
    // Dispatches what the teardown left pending, without blocking, until nothing is ready.
    while (g_main_context_iteration(context, FALSE)) {
    }
    zul::set_main_context(nullptr);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

// Each iteration times one motion from sending to acknowledgement, then sends four more untimed,
// so that the next timed motion is again the first of a group of five.
void BM_PointerMotionRoundTrip(benchmark::State &state) {
  Session s;
  if (!s.open()) {
    state.SkipWithError("the session did not open");
    return;
  }
  std::vector<double> samples;
  int x = 0;
  for (auto _ : state) {
    // The motion that asks for an acknowledgement: the first of each five.
    const gint64 start = g_get_monotonic_time();
    // x runs through 0 to 999, so consecutive motions always differ in position: the first group
    // sends 1 to 5, the next timed motion sends 6. The pointer lookup is inside the timed span.
    zul_pointer_send_pointer_motion_event(s.pointer(), ++x % 1000, 1);
    if (!bench_run_until(s.context, [&] {
          return zul::input::input_channel::motion_window_state(s.channel).unacknowledged == 0;
        })) {
      state.SkipWithError("no acknowledgement");
      return;
    }
    samples.push_back(static_cast<double>(g_get_monotonic_time() - start));
    state.PauseTiming();
    // Read before sending, so the wait covers just the four new motions: with 11 messages
    // recorded, it ends at 15.
    const std::size_t before = s.input->messages().size();
    for (int i = 0; i < 4; ++i) zul_pointer_send_pointer_motion_event(s.pointer(), ++x % 1000, 1);
    bench_run_until(s.context, [&] { return s.input->messages().size() >= before + 4; });
    if (s.input->messages().size() > 10000) s.input->clear_messages();
    state.ResumeTiming();
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    // Samples are in microseconds and sorted. With 2000 of them the median is index 1000 and p99
    // is index 1980; the min() keeps the index inside the vector.
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PointerMotionRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Kinds 0 to 2 pick a pointer motion, a key event and a touch; any other value gives the gamepad
// message.
proto::ClientMessage bench_message(int kind) {
  switch (kind) {
    case 0: return proto::make(proto::PointerMotion{1920, 1080, true, 0, 0});
    case 1: {
      proto::KeyEvent k;
      k.text = "a";
      k.locks = {{1, true}, {2, false}};
      k.physical_key = proto::PhysicalKey{"KeyA", 0, 0, 0};
      k.processing_delay = 250;
      return proto::make_key(true, false, k);
    }
    case 2: {
      proto::Touch t;
      t.group_id = 3;
      for (std::uint32_t i = 1; i <= 2; ++i) {
        proto::SingleTouch one;
        one.id = i;
        // Each touch is a single point without extent: id 1 lies at x 100 with left and right also
        // 100, id 2 at x 200.
        one.x = one.left = one.right = 100 * i;
        one.y = one.top = one.bottom = 200;
        one.status = 0;
        one.has_pressure = true;
        one.pressure = 0.5;
        t.touches.push_back(one);
      }
      return proto::make(t);
    }
    default: {
      proto::Gamepad g;
      g.device_id = 1;
      g.buttons_pressed = {0, 5, 12};
      g.axes_moved = {{0, 0.25}, {1, -0.5}, {4, 1.0}};
      return proto::make(g);
    }
  }
}

void BM_EncodeEvent(benchmark::State &state) {
  // Built once outside the loop, so only encoding is timed.
  const proto::ClientMessage message = bench_message(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = proto::encode(message);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(proto::case_name(message.kind));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// The range includes both ends, so each of the four message kinds runs once as its own benchmark.
BENCHMARK(BM_EncodeEvent)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
