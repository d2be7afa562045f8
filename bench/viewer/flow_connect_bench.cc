// Connecting a session window: the connect flow from `connect` to the flow
// state "connected" (token path, and signing in through the authentication
// stand-in), beside the framework's own client connecting to its first
// layout (what zul-demo-connect does), against one in-process test server,
// the repetitions interleaved. The goal: the token path within 1.3 times the
// framework's connect, the sign-in path within that plus one sign-in round
// trip (BM_SignInRoundTrip).
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/testing/auth_server.hpp>
#include <zul/testing/display_first_layout.hpp>
#include <zul/testing/display_session.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "app/command_line.hpp"
#include "bridge/cocoa_flow_client.hpp"
#include "flow/session_coordinator.hpp"
#include "flow/zulauth/zulauth_binding.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"
#include "model/settings.hpp"
#include "platform/search_index.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"

namespace {

using namespace zul::viewer;
namespace srv = zul::testing;

// Both benchmarked clients talk to this one server, and everything runs on `loop`. Members are
// destroyed in reverse order, so `server`, whose handler reaches `session` through `this`, goes
// before `session`, and `loop` goes last.
struct BenchServer {
  BenchServer() {
    zul::display::component::register_client_wiring();
    zul::cocoa::set_main_queue_context(loop.context());
    // The sign-in path uses this user and password; both paths end in the session "s1".
    auth.users["ann"] = {"pw", {"s1"}, false};
    srv::SessionServer::Handlers handlers = srv::display_session_handlers(display);
    // Kept so that reset() can build each new session from the same handlers.
    handlers_ = handlers;
    session = std::make_unique<srv::SessionServer>(handlers);
    srv::TestServerOptions options;
    options.auth_handler = auth.handler();
    server = srv::TestServer::start(std::move(options));
    // `session` is looked up at each connection, so a session replaced by reset() serves the next
    // client without setting the handler again.
    server->set_handler([this](WukNetworkStream *stream) { session->serve(WUK_STREAM(stream)); });
    store = std::make_unique<CertificateStore>(dir.path() + "/known_hosts.json");
    // The entry is for the name "localhost", so the clients must connect by that name for the
    // server's fingerprint to be found.
    store->add("localhost", server->fingerprint_text());
  }
  // Ends the current session on both sides before the next one.
  void reset() {
    display.reset();
    // The predicate never holds, so the loop runs for the whole 5 ms and handles what the
    // disconnect left pending while the old session object still exists.
    loop.run_until([] { return false; }, std::chrono::milliseconds(5));
    session = std::make_unique<srv::SessionServer>(handlers_);
  }

  srv::SessionServer::Handlers handlers_;
  srv::MainLoop loop;
  zul::test::TempDir dir;
  srv::AuthServer auth;
  std::unique_ptr<srv::SessionServer> session;
  std::unique_ptr<srv::TestServer> server;
  std::unique_ptr<srv::DisplayChannelServer> display;
  std::unique_ptr<CertificateStore> store;
};

// A pointer rather than a plain global, so that main() decides when the server starts and ends;
// bench_server() must not be called outside that span.
std::unique_ptr<BenchServer> g_bench_server;

BenchServer &bench_server() { return *g_bench_server; }

// The framework's client: connect, then the first layout.
void BM_FrameworkConnect(benchmark::State &state) {
  auto &s = bench_server();
  for (auto _ : state) {
    // A new client for each iteration, so its construction is part of the time. bench_flow()
    // instead builds its window once, before timing starts.
    auto client = ZulCocoaClient::init("bench", std::string("localhost"), s.server->port(), 0,
                                       ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET, nullptr, std::nullopt, std::nullopt,
                                       s.store->path(), std::nullopt);
    bool connected = false, failed = false;
    client->connectAsync(ZulCocoaSessionTarget{"s1", "token"}, std::nullopt, nullptr, [](_ZulCocoaDisconnectionReason) {},
                         [&](std::optional<zul::cocoa::ObjcError> error) {
                           connected = !error;
                           failed = error.has_value();
                         });
    // Waits for either outcome, so a refused connection ends the wait at once. The layout is
    // served only if the connect did not fail.
    s.loop.run_until([&] { return connected || failed; });
    if (failed || !srv::serve_first_layout(s.loop, *s.session, s.display)) {
      state.SkipWithError("the framework's connect failed");
      break;
    }
    // The time ends when the layout has reached the client: a display exists and its virtual width
    // is above 0.
    s.loop.run_until([&] {
      auto layout = client->display() ? client->display()->layout() : nullptr;
      return layout && layout->virtualSize().width > 0;
    });
    state.PauseTiming();
    client->disconnect();
    client.reset();
    s.reset();
    state.ResumeTiming();
  }
}

// One viewer window without its user interface, with its settings files in a temporary directory.
// The coordinator gets plain pointers to the loop, history, preferences and settings; it is
// declared last and so is released first.
struct BenchWindow {
  explicit BenchWindow(BenchServer &s, CommandLineOptions cli) : server(s) {
    // The same transport as in BM_FrameworkConnect, so the two times compare like with like.
    cli.transport = Transport::Websocket;
    preferences = std::make_unique<Preferences>(cli, defaults, secrets);
    preferences->set_proxy_type(Proxy::None);
    settings = std::make_unique<Settings>(cli, defaults);
    history = std::make_unique<ConnectionHistory>(dir.path() + "/connections.plist", index);
    state = WindowState::create(loop, nullptr);
    CoordinatorServices c;
    c.context = s.loop.context();
    c.loop = &loop;
    c.window_state = state;
    c.history = history.get();
    c.preferences = preferences.get();
    c.settings = settings.get();
    c.status = status;
    c.certificate_store = s.store.get();
    c.make_client = make_cocoa_flow_client;
    c.safe_download_roots = {dir.path()};
    coordinator = SessionCoordinator::create(std::move(c));
  }
  BenchServer &server;
  // Wraps the server's own context, so running `s.loop` drives the window and the server together
  // on one thread. It reads `server`, which must therefore be declared above it.
  GlibMainLoop loop{server.loop.context()};
  zul::test::TempDir dir;
  UserDefaults defaults{dir / "defaults.ini"};
  MemorySecretStore secrets;
  SearchIndex index;
  std::unique_ptr<Preferences> preferences;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<ConnectionHistory> history;
  std::shared_ptr<WindowState> state;
  std::shared_ptr<SessionStatus> status = std::make_shared<SessionStatus>();
  std::shared_ptr<SessionCoordinator> coordinator;
};

// Without `sign_in` the token and the session name are given up front; with it both are left out,
// and the user name and password have to yield them.
void bench_flow(benchmark::State &state, bool sign_in) {
  auto &s = bench_server();
  CommandLineOptions cli;
  if (!sign_in) cli.auth_token = "token";
  BenchWindow window(s, cli);
  for (auto _ : state) {
    ConnectionConfig config;
    config.host = "localhost";
    config.port = s.server->port();
    if (!sign_in) config.session = "s1";
    config.username = "ann";
    window.coordinator->connect(ConnectionData{config, std::string("pw")});
    // A failed connect leaves a session result instead of reaching Configuring, so the wait
    // watches for both and the check below tells them apart.
    const bool configuring =
        s.loop.run_until([&] { return window.state->flow().get().is<flow::Configuring>() || window.state->last_session_result().get(); });
    if (!configuring || !window.state->flow().get().is<flow::Configuring>() ||
        !srv::serve_first_layout(s.loop, *s.session, s.display) ||
        !s.loop.run_until([&] { return window.state->flow().get().is_connected(); })) {
      auto last = window.state->last_session_result().get();
      state.SkipWithError(("the flow did not connect: " + std::string(window.state->flow().get().name()) +
                           (last ? " after " + last->description() : ""))
                              .c_str());
      break;
    }
    state.PauseTiming();
    window.coordinator->disconnect();
    // A result left here would end the next iteration's first wait at once, before Configuring,
    // and be reported as a failure.
    window.state->set_last_session_result(std::nullopt);
    s.reset();
    state.ResumeTiming();
  }
}

void BM_FlowConnectWithToken(benchmark::State &state) { bench_flow(state, false); }
void BM_FlowConnectSigningIn(benchmark::State &state) { bench_flow(state, true); }

// One "POST sessions" through the stand-in.
void BM_SignInRoundTrip(benchmark::State &state) {
  auto &s = bench_server();
  zulauth::AuthenticatorConfig config;
  config.host = "localhost";
  config.port = s.server->port();
  // Verification stays on and passes because the server's own fingerprint is listed.
  config.trusted_certificates = {s.server->fingerprint_text()};
  config.no_tls_verify = false;
  auto made = wuk::rt::with_runtime_sync(zulauth::Authenticator::create(config));
  if (!made) {
    state.SkipWithError("no authenticator");
    return;
  }
  auto authenticator = made.value();
  // Blocking this thread on the future would stop the loop that has to answer it, so a second
  // thread waits while this one runs the loop.
  auto drive = [&](auto future) {
    // The operand of decltype is not evaluated, so `future` is not moved from here.
    std::optional<decltype(wuk::rt::with_runtime_sync(std::move(future)))> out;
    // The stand-in answers through the server on this thread's main loop.
    std::thread waiter([&] { out.emplace(wuk::rt::with_runtime_sync(std::move(future))); });
    s.loop.run_until([&] { return out.has_value(); });
    // The waiter refers to `out` and `future`, both local to this call, so it must end before they
    // do.
    waiter.join();
    return std::move(*out);
  };
  // Connecting once, outside the loop, leaves only authenticate() in the figure, along with the
  // start and join of drive()'s thread.
  if (!drive(authenticator->connect())) {
    state.SkipWithError("the stand-in did not connect");
    return;
  }
  for (auto _ : state) {
    auto targets = drive(authenticator->authenticate(std::string("ann"), std::string("pw")));
    if (!targets) {
      state.SkipWithError("the sign-in failed");
      break;
    }
  }
}

BENCHMARK(BM_FrameworkConnect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlowConnectWithToken)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlowConnectSigningIn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignInRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // GIO picks its proxy resolver once, at first use, so this comes before anything opens a
  // connection.
  g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", TRUE);
  auto api = zulauth::load_shared_library(ZULAUTH_STANDIN_PATH);
  if (!api) {
    std::fprintf(stderr, "cannot load %s: %s\n", ZULAUTH_STANDIN_PATH, dlerror());
    return 1;
  }
  // Must precede the first Authenticator.
  zulauth::install_api(*api);
  g_bench_server = std::make_unique<BenchServer>();
  // Repetitions interleaved at random unless the command line says otherwise.
  std::vector<char *> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  // Both defaults go right behind the program name, ahead of the user's flags. The last value
  // parsed wins: with "--benchmark_repetitions=2" given, 5 is read first and 2 stays.
  args.insert(args.begin() + 1, repetitions.data());
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Ends the server while main() still runs, not during the destruction of globals.
  g_bench_server.reset();
  return 0;
}
