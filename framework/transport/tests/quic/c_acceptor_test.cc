// WukQuicAcceptor on a GLib main loop: created from its settings object,
// accepting the streams WukQuicConnector opens (each a network stream
// object), its metrics, a revocation-list reload without client
// authentication refused, and a cancelled accept.
#include <gtest/gtest.h>

#include <wuk/wuk-quic-acceptor.h>
#include <wuk/wuk-message.h>
#include <wuk/wuk-quic-connector.h>
#include <wuk/wuk-stream.h>
#include <zul/testing/main_loop.hpp>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Receives the outcome of one asynchronous call: done goes in as the callback and the address of
// the object as its user data. The object therefore has to stay in place until the callback has
// run. A test starts the call, runs the loop until result is non-null, then hands result to the
// matching finish function.
template <class T>
struct CaResult {
  GAsyncResult *result = nullptr;
  static void done(GObject *, GAsyncResult *r, gpointer data) {
    // GIO only lends the result to the callback, and the finish call comes after the callback has
    // returned, so a reference is taken here and dropped in the destructor.
    static_cast<CaResult *>(data)->result = G_ASYNC_RESULT(g_object_ref(r));
  }
  ~CaResult() {
    if (result) g_object_unref(result);
  }
};

// Turns the asynchronous creation into a blocking call by running the loop until the callback
// fires. It returns a value, so it can't use the ASSERT macros; it records failures with EXPECT
// and the caller checks for null. The caller owns the returned reference.
WukQuicAcceptor *ca_acceptor(zul::testing::MainLoop &loop) {
  // Port 0 lets the system pick a free port, which the test reads back from the acceptor. The null
  // ends the list.
  static const char *const loopback[] = {"127.0.0.1:0", nullptr};
  GError *error = nullptr;
  WukQuicAcceptorConfig *config =
      wuk_quic_acceptor_config_new(loopback, wuk_identity_new_self_signed(1, &error), nullptr, nullptr, &error);
  EXPECT_NE(config, nullptr);
  CaResult<WukQuicAcceptor> made;
  wuk_quic_acceptor_new_async(config, nullptr, CaResult<WukQuicAcceptor>::done, &made);
  EXPECT_TRUE(loop.run_until([&] { return made.result != nullptr; }, 10s));
  WukQuicAcceptor *a = wuk_quic_acceptor_new_finish(made.result, &error);
  EXPECT_NE(a, nullptr) << (error ? error->message : "");
  return a;
}

WukQuicConnector *ca_connector(guint16 port) {
  GInetAddress *ip = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress *addr = g_inet_socket_address_new(ip, port);
  WukQuicConnectorConfig *config = wuk_quic_connector_config_new(G_INET_SOCKET_ADDRESS(addr), "localhost");
  g_object_unref(addr);
  g_object_unref(ip);
  // The acceptor's identity is self-signed, so ordinary certificate verification would have no
  // trusted issuer to rest on.
  g_object_set(config, "no-server-verification", TRUE, nullptr);
  return wuk_quic_connector_new(config, nullptr);
}

TEST(WukQuicAcceptor, AcceptsTheStreamsOfAConnector) {
  zul::testing::MainLoop loop;
  WukQuicAcceptor *acceptor = ca_acceptor(loop);
  ASSERT_NE(acceptor, nullptr);
  const guint16 port = wuk_quic_acceptor_get_local_port(acceptor);
  ASSERT_NE(port, 0);
  WukQuicConnector *connector = ca_connector(port);
  ASSERT_NE(connector, nullptr);
  for (int i = 0; i < 2; ++i) {
    // New holders for each pass: a result left from the pass before would satisfy the wait at
    // once.
    CaResult<WukNetworkStream> connected, accepted;
    wuk_quic_connector_connect_async(connector, nullptr, CaResult<WukNetworkStream>::done, &connected);
    ASSERT_TRUE(loop.run_until([&] { return connected.result != nullptr; }, 10s));
    GError *error = nullptr;
    WukNetworkStream *client = wuk_quic_connector_connect_finish(connected.result, &error);
    ASSERT_NE(client, nullptr) << error->message;
    // The peer hears of a stream from its first bytes.
    EXPECT_TRUE(wuk_stream_try_write(
        WUK_STREAM(client), wuk_message_new(g_bytes_new_static("hello", 5), nullptr, WUK_DELIVERY_STRATEGY_RELIABLE),
        nullptr));
    wuk_quic_acceptor_accept_async(acceptor, nullptr, CaResult<WukNetworkStream>::done, &accepted);
    ASSERT_TRUE(loop.run_until([&] { return accepted.result != nullptr; }, 10s));
    WukNetworkStream *server = wuk_quic_acceptor_accept_finish(acceptor, accepted.result, &error);
    ASSERT_NE(server, nullptr) << error->message;
    g_object_unref(server);
    g_object_unref(client);
  }
  WukQuicAcceptorMetrics *m = wuk_quic_acceptor_get_metrics(acceptor);
  // Both passes went through one connector, so two streams are counted over a single connection.
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_incoming_connections(m), 1u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_accepted_streams(m), 2u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_started_connections(m), 1u);
  wuk_quic_acceptor_metrics_free(m);
  GError *error = nullptr;
  // Without client authentication the lists are taken and ignored; a text
  // that holds no revocation list the parser can read is refused.
  EXPECT_TRUE(wuk_quic_acceptor_reload_client_auth_crls(acceptor, "", &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(wuk_quic_acceptor_reload_client_auth_crls(
      acceptor, "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, wuk_tls_error_quark(), 2)) << error->message;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the rest of the message may vary.
  EXPECT_EQ(std::string(error->message).rfind("invalid CRL", 0), 0u) << error->message;
  // Also resets the pointer to null, which GLib expects before the same variable is passed to
  // another call that may set it.
  g_clear_error(&error);
  // An accept with nothing to come ends when cancelled.
  GCancellable *cancel = g_cancellable_new();
  CaResult<WukNetworkStream> waiting;
  wuk_quic_acceptor_accept_async(acceptor, cancel, CaResult<WukNetworkStream>::done, &waiting);
  // The loop has not run since the accept began, and it must still run afterwards to deliver the
  // cancelled result.
  g_cancellable_cancel(cancel);
  ASSERT_TRUE(loop.run_until([&] { return waiting.result != nullptr; }, 10s));
  EXPECT_EQ(wuk_quic_acceptor_accept_finish(acceptor, waiting.result, &error), nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&error);
  g_object_unref(cancel);
  g_object_unref(connector);
  g_object_unref(acceptor);
}

}  // namespace
