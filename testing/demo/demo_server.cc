// zul-demo-server: the test server peer as a program of its own, for trying
// the client by hand and for the demo script. It listens with TLS WebSocket
// on 127.0.0.1 with a fresh self-signed identity, confirms every session,
// announces a few data channels once a client's main channel is up, pings
// the client every second and answers its pongs. Data channels the client
// opens are confirmed and held open. One line on stdout says where it
// listens; it runs until SIGINT, SIGTERM or the --seconds limit.
//
// Several clients may connect one after the other; pings and answers go to
// the newest main channel.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

namespace {

namespace srv = zul::testing;

std::int64_t now_ms() { return g_get_real_time() / 1000; }

// Sources attached to the server's context; destroyed before what their
// callbacks point to.
struct Sources {
  GMainContext *context;
  std::vector<GSource *> held;
  ~Sources() {
    for (GSource *s : held) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
  // Attaches `source` calling `fn` while it returns true.
  template <typename Fn>
  void attach(GSource *source, Fn *fn) {
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean { return (*static_cast<Fn *>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        fn, nullptr);
    g_source_attach(source, context);
    held.push_back(source);
  }
};

struct Server {
  std::unique_ptr<srv::TestServer> listener;
  std::unique_ptr<srv::SessionServer> session;
  std::vector<WukStream *> channels;  // data channels held open
  bool stop = false;

  ~Server() {
    session.reset();
    listener.reset();
    for (WukStream *s : channels) g_object_unref(s);
  }

  srv::MainChannelServer *live_main() {
    srv::MainChannelServer *main = session ? session->main_channel() : nullptr;
    return main != nullptr && main->setup_done() && !main->ended() ? main : nullptr;
  }

  void announce() {
    srv::MainChannelServer *main = live_main();
    if (main == nullptr) return;
    std::vector<srv::ChannelEntry> entries;
    for (const char *name : {"display", "pointer", "clipboard"}) {
      // Each announcement carries a token of its own for the channel's setup.
      char *token = g_uuid_string_random();
      entries.push_back({name, token, "zul"});
      g_free(token);
    }
    main->send(srv::channel_notification(entries));
    main->send(srv::ping(now_ms()));
  }
};

int fail(const char *what) {
  std::fprintf(stderr, "zul-demo-server: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  gint port = 0;
  gint seconds = 0;
  GOptionEntry entries[] = {
      {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port on 127.0.0.1 (default: a free one)", "PORT"},
      {"seconds", 0, 0, G_OPTION_ARG_INT, &seconds, "Stop after this many seconds (default: run until stopped)",
       "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *options = g_option_context_new("- a local server for the session core's client");
  g_option_context_add_main_entries(options, entries, nullptr);
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(options, &argc, &argv, &error);
  g_option_context_free(options);
  if (!parsed) {
    std::fprintf(stderr, "zul-demo-server: %s\n", error->message);
    g_error_free(error);
    return 2;
  }
  if (port < 0 || port > 65535) return fail("--port must be between 0 and 65535");
  if (seconds < 0) return fail("--seconds must not be negative");
  if (argc > 1) return fail("unexpected argument (see --help)");

  srv::MainLoop loop;  // the thread-default context the server's handlers run on
  GMainContext *context = loop.context();
  auto server = std::make_unique<Server>();

  srv::TestServerOptions server_options;
  server_options.port = static_cast<std::uint16_t>(port);
  server->listener = srv::TestServer::start(std::move(server_options));
  if (!server->listener) return fail("cannot listen on 127.0.0.1");

  Server *self = server.get();
  Sources sources{context, {}};
  auto announce_soon = [self] {
    self->announce();
    return false;
  };
  srv::SessionServer::Handlers handlers;
  handlers.main.on_request = [&sources, &announce_soon](const Zul__Setup__ConnectionRequest *request) {
    std::printf("main channel: session \"%s\" confirmed\n",
                request != nullptr && request->session_id != nullptr ? request->session_id : "");
    std::fflush(stdout);
    // The main channel object exists once this returns, and the confirm is
    // queued before anything sent from a later iteration.
    sources.attach(g_idle_source_new(), &announce_soon);
    return srv::SetupReply::confirm_with(srv::Confirm{});
  };
  handlers.main.on_client_message = [self](const Zul__Main__ClientMessage *message) {
    if (message == nullptr || message->msg_case != ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG || message->pong == nullptr)
      return;
    if (srv::MainChannelServer *main = self->live_main())
      main->send(srv::pang(message->pong->pong_timestamp, now_ms()));
  };
  handlers.main.on_end = [](const std::string &reason) {
    std::printf("main channel: ended (%s)\n", reason.c_str());
    std::fflush(stdout);
  };
  handlers.on_channel_open = [self](WukStream *stream, const srv::ChannelRequest &request) {
    self->channels.push_back(WUK_STREAM(g_object_ref(stream)));
    std::printf("data channel: %s::%s open\n", request.space.c_str(), request.name.c_str());
    std::fflush(stdout);
  };
  server->session = std::make_unique<srv::SessionServer>(std::move(handlers));
  server->listener->set_handler([self](WukNetworkStream *stream) { self->session->serve(WUK_STREAM(stream)); });

  auto ping = [self] {
    if (srv::MainChannelServer *main = self->live_main()) main->send(srv::ping(now_ms()));
    return true;
  };
  sources.attach(g_timeout_source_new_seconds(1), &ping);
  auto stop = [self] {
    self->stop = true;
    return false;
  };
  sources.attach(g_unix_signal_source_new(SIGINT), &stop);
  sources.attach(g_unix_signal_source_new(SIGTERM), &stop);
  if (seconds > 0) sources.attach(g_timeout_source_new_seconds(static_cast<guint>(seconds)), &stop);

  std::printf("listening on wss://127.0.0.1:%u/ws fingerprint %s\n", unsigned(self->listener->port()),
              self->listener->fingerprint_text().c_str());
  std::fflush(stdout);

  while (!self->stop) g_main_context_iteration(context, TRUE);
  // Leaving the scope destroys the sources first, then the server.
  return 0;
}
