// The shared test server: a pinned WebSocket/TLS connection reaches the
// installed handler as a transport stream, on the test's main context; a
// path the server does not serve is refused.
#include <gtest/gtest.h>

#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "wuk/capi/connectors.hpp"
#include "wuk/websocket/connector.h"

using namespace std::chrono_literals;

namespace {

// Connects a real WebSocket client over TLS to the test server and checks what each end sees.
// connect_to starts the attempt and returns at once; its callback fills a ServerOutcome, which
// owns the stream or error, while the test drives the main loop until done is set. The outcome
// therefore has to outlive the pending connect.
struct ServerOutcome {
  bool done = false;
  WukNetworkStream *stream = nullptr;
  GError *error = nullptr;
  ~ServerOutcome() {
    if (stream) g_object_unref(stream);
    if (error) g_error_free(error);
  }
};

void connect_to(const zul::testing::TestServer &server, const std::string &path, ServerOutcome &out) {
  // The server chooses its port, so the address is built at run time. The certificate is accepted
  // by its fingerprint.
  auto cfg = wuk::websocket::WebSocketConnectorConfigBuilder::create(
                 wuk::websocket::DirectDestination{
                     *wuk::net::SocketAddr::parse("127.0.0.1:" + std::to_string(server.port()))},
                 wuk::tls::ServerName::parse("localhost").value())
                 .with_path(wuk::websocket::WebSocketUrlPath::create(path).value())
                 .with_trusted_certificate(server.fingerprint())
                 .with_connect_timeout(5s)
                 .build();
  // ASSERT macros return without a value, so this helper has to be void.
  ASSERT_TRUE(cfg.is_ok());
  WukWebsocketConnector *connector = wuk::capi::websocket_connector_new(
      std::make_unique<wuk::websocket::WebSocketConnector>(std::move(cfg).value()));
  wuk::capi::websocket_connector_connect_async(
      connector, nullptr,
      [](GObject *, GAsyncResult *res, gpointer data) {
        auto *o = static_cast<ServerOutcome *>(data);
        o->stream = wuk::capi::websocket_connector_connect_finish(res, &o->error);
        o->done = true;
      },
      &out);
  g_object_unref(connector);
}

TEST(TestServer, HandsAcceptedStreamsToTheHandler) {
  zul::testing::MainLoop loop;
  auto server = zul::testing::TestServer::start();
  ASSERT_TRUE(server);
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->fingerprint_text().size(), 64u);
  GThread *handler_thread = nullptr;
  WukNetworkStream *accepted = nullptr;
  server->set_handler([&](WukNetworkStream *s) {
    handler_thread = g_thread_self();
    // Takes a reference of its own so the stream outlives the handler call; the test gives it back
    // at the end.
    accepted = WUK_NETWORK_STREAM(g_object_ref(s));
  });
  ServerOutcome out;
  connect_to(*server, "/ws", out);
  // Waits for both ends, since the client's completion and the server's handler may come in either
  // order.
  ASSERT_TRUE(loop.run_until([&] { return out.done && accepted; }));
  EXPECT_NE(out.stream, nullptr) << (out.error ? out.error->message : "");
  // The handler runs on the test's thread, so the locals it writes need no lock.
  EXPECT_EQ(handler_thread, g_thread_self());
  EXPECT_EQ(server->accepted(), 1u);
  g_object_unref(accepted);
}

TEST(TestServer, OtherPathIsRefused) {
  zul::testing::MainLoop loop;
  zul::testing::TestServerOptions options;
  // The client below still asks for "/ws", so only the path differs from the accepted case.
  options.path = "/gateway/ws";
  auto server = zul::testing::TestServer::start(std::move(options));
  ASSERT_TRUE(server);
  ServerOutcome out;
  connect_to(*server, "/ws", out);
  // Done is also set on failure, so a refusal ends the wait.
  ASSERT_TRUE(loop.run_until([&] { return out.done; }));
  EXPECT_EQ(out.stream, nullptr);
  EXPECT_EQ(server->accepted(), 0u);
}

}  // namespace
