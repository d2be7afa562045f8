// A key press's road as the viewer's display view starts it: the native
// key record into the connection's translator (zul_cocoa_input_*), the
// connection's queue to the SDK thread, the keyboard component, the input
// channel over WebSocket/TLS on loopback, to our server's decoded key-down
// event; timed from the call to the server's decode, server and client in
// this one process. Median and p99 (goal: median under 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <support/temp_dir.h>
#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/keyboard.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/input/client_wiring.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-cocoa-input.h>

#include "road_server.hpp"

using namespace zul::cocoa;
namespace road = zul::cocoa::road;
namespace srv = zul::testing;
using KeyClock = std::chrono::steady_clock;

namespace {

// Holds both ends of the connection. The loop is declared first and so destroyed last, after the
// objects whose callbacks run on it.
struct KeyRig {
  srv::MainLoop loop;
  zul::test::TempDir dir;
  road::RoadServer server;
  std::unique_ptr<srv::InputChannelServer> input;
  std::unique_ptr<ZulCocoaProxy> proxy;
  ZulCocoaConnectionProxyHandle *handle = nullptr;
  std::shared_ptr<ZulCocoaKeyboard> keyboard;
  ZulCocoaInput *native = nullptr;
  std::size_t downs = 0;
  KeyClock::time_point last_down{};

  // The limit counts per call, so each of the two waits in start() has its own 15 seconds.
  bool wait(const std::function<bool()> &pred) { return loop.run_until(pred, std::chrono::seconds(15)); }

  // Returns false at the first stage that fails. The destructor copes with a rig left half built,
  // since it checks the handle and the other pointers may be empty.
  bool start() {
    zul::display::component::register_client_wiring();
    zul::input::register_input_features();
    set_main_queue_context(loop.context());
    server.start(
        [this](WukStream *stream, const srv::ChannelRequest &r) {
          // The handler is called with a channel request, and any name but "input" is left without
          // a server object.
          if (r.name != "input") return;
          auto options = road::road_active_input();
          options.on_message = [this](const srv::InputClientMessage &m) {
            // Releases pass through here too but are not counted, so a change in downs means that
            // a press was decoded.
            if (m.message && m.message->msg_case == ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT) {
              ++downs;
              // Stamped inside the callback, so the time the waiting loop needs to notice the
              // change stays out of the latency.
              last_down = KeyClock::now();
            }
          };
          input = std::make_unique<srv::InputChannelServer>(stream, options);
        },
        dir.path());
    if (!server.server) return false;
    proxy = std::make_unique<ZulCocoaProxy>();
    RawConnectionConfig raw;
    raw.host = "localhost";
    raw.web_port = server.server->port();
    raw.transport_selection = ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET;
    // A named string keeps the pointer from c_str() valid during the connect call; a temporary
    // would be gone by the next statement.
    const std::string store = dir.path();
    raw.certificate_store = store.c_str();
    bool done = false;
    zul_cocoa_proxy_connect(proxy.get(), &raw, "session-1", "secret", nullptr, nullptr,
                            [](_ZulCocoaDisconnectionReason) {},
                            [&](std::optional<ObjcError>, ZulCocoaConnectionProxyHandle *h) {
                              done = true;
                              handle = h;
                            });
    // The callback also reports failure, so done alone is not enough: the handle must be set as
    // well.
    if (!wait([&] { return done; }) || handle == nullptr) return false;
    keyboard = ZulCocoaKeyboard::initPrivate(handle);
    server.session->main_channel()->send(srv::channel_notification({{"input", "input-token", "zul"}}));
    if (!wait([&] { return keyboard->sasStatus() == 6; })) return false;
    native = zul_cocoa_connection_proxy_get(handle).input().native();
    return native != nullptr;
  }
  // The client side goes first, then the server side. The loop then runs for the full 20 ms, as
  // its predicate is never true, so that pending callbacks can run before the queue loses its
  // context.
  ~KeyRig() {
    keyboard.reset();
    if (handle != nullptr) zul_cocoa_connection_proxy_free(handle);
    proxy.reset();
    input.reset();
    server.stop();
    loop.run_until([] { return false; }, std::chrono::milliseconds(20));
    set_main_queue_context(nullptr);
  }

  // The benchmark passes 0 for the press it times and 1 for the release after it.
  void key(int kind) {
    ZulNativeKeyEvent record{};
    record.key_code = 0;  // the A key
    record.characters = "a";
    record.characters_ignoring_modifiers = "a";
    zul_cocoa_input_send_keyboard_event(native, &record, kind);
  }
};

void BM_KeyPressToServerDecode(benchmark::State &state) {
  KeyRig rig;
  if (!rig.start()) {
    state.SkipWithError("the connection with an active keyboard did not come up");
    return;
  }
  std::vector<double> latencies_us;
  // Space for 100000 samples up front keeps the vector from reallocating between presses up to
  // that number.
  latencies_us.reserve(100000);
  for (auto _ : state) {
    // Read before the press is sent, so the wait below cannot miss its arrival.
    const std::size_t before = rig.downs;
    const auto sent = KeyClock::now();
    rig.key(0);
    while (rig.downs == before) g_main_context_iteration(rig.loop.context(), TRUE);
    latencies_us.push_back(std::chrono::duration<double, std::micro>(rig.last_down - sent).count());
    // The release is sent with the timer paused, so that the next iteration presses the key anew
    // rather than while it is still down.
    state.PauseTiming();
    rig.key(1);
    state.ResumeTiming();
  }
  // With no samples, the median would read element 0 of an empty vector.
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  // An even count takes the upper of the two middle samples: 4 samples read index 2. For the p99,
  // 200 samples read index 198.
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
}
BENCHMARK(BM_KeyPressToServerDecode)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
