// The client end to end against our own server on loopback: a connect by
// connection URL over WebSocket/TLS with the server certificate pinned in the
// known-hosts store, the status sequence, the server's close reasons, and a
// refused certificate whose certificate and flags reach the caller.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection_url.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>

#include "client_logs.hpp"

using namespace zul::session;
using zul::testing::MainChannelServer;

namespace {

// Runs a real client and a real TLS server in one process, both driven by loop_. The server
// answers each accepted stream through a MainChannelServer kept in peers_, and the tests turn the
// loop until a condition holds, since nothing progresses on its own between those waits.
class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    client_logs().clear();
    // A plain GObject is enough as the printer component, because the hook ignores the object and
    // reads only the handler's base URL.
    register_client_component(ClientComponent::Printer, G_TYPE_OBJECT);
    ClientFeatureHooks hooks;
    hooks.set_printer_resource_handler = [this](GObject *, const ResourceHandler &handler) {
      printer_downloads_from_ = handler.base_url();
    };
    set_client_feature_hooks(hooks);
    // Set before the server and the client are created, so that their work is dispatched on the
    // loop the tests turn.
    zul::set_main_context(loop_.context());
    server_ = zul::testing::TestServer::start();
    // A fatal failure here keeps the test body from running with a null server. TearDown still
    // runs, which is why it checks client_ for null.
    ASSERT_NE(server_, nullptr);
    // Called for each accepted stream. The newest peer is at the back of peers_, which is where
    // the close-reason test sends its message.
    server_->set_handler([this](WukNetworkStream *stream) {
      MainChannelServer::Handlers handlers;
      handlers.on_request = [this](const Zul__Setup__ConnectionRequest *request) {
        // Only a request that is present counts, so requests_ stays at 0 when a client gives up
        // during the TLS handshake.
        requests_ += request != nullptr ? 1 : 0;
        zul::testing::Confirm confirm;
        confirm.connection_id = 7;
        return zul::testing::SetupReply::confirm_with(confirm);
      };
      handlers.on_end = [this](const std::string &) { ++ended_; };
      peers_.push_back(std::make_unique<MainChannelServer>(WUK_STREAM(stream), handlers));
    });
  }
  // The client goes before the peers and the server it talks to. The loop and the hooks stay in
  // place until the leftover work has run.
  void TearDown() override {
    if (client_ != nullptr) {
      g_object_unref(client_);
      client_ = nullptr;
    }
    peers_.clear();
    server_.reset();
    // The condition is never true, so this simply turns the loop for 20 ms to let closing streams
    // finish before the main context is taken away.
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
    zul::set_main_context(nullptr);
    reset_client_features_for_tests();
  }

  // A client for the URL, with `store` when given, that records its statuses.
  void make_client(const std::string &url_text, std::optional<CertificateStore> store) {
    auto url = ConnectionUrl::from_str(url_text);
    // A fatal assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(url.has_value()) << url_text;
    ClientSettings settings;
    settings.name = "e2e";
    settings.host = url->host();
    // A URL without a port means 443, and without a separate web port the main port serves both.
    // For url() both become the port the test server listens on.
    settings.port = url->port().value_or(443);
    settings.web_port = url->web_port().value_or(settings.port);
    // With nullopt nothing vouches for the test server's certificate, and the connect is expected
    // to fail on it.
    settings.certificate_store = std::move(store);
    client_ = client_new(settings);
    // The session id is the URL's fragment, so "#session-1" gives "session-1". A part the URL does
    // not have becomes an empty string.
    target_ = ConnectTarget{url->session_id().value_or(""), url->auth_token().value_or("")};
    // Connected for every client made here, and all of them write to the same list, so a test that
    // makes several clears statuses_ in between.
    g_signal_connect(client_, "notify::status", G_CALLBACK(+[](GObject *o, GParamSpec *, gpointer self) {
                       static_cast<ClientEndToEnd *>(self)->statuses_.push_back(client::status(ZUL_CLIENT(o)));
                     }),
                     this);
  }

  // The port is known only once the server runs, so the URL is put together on each call.
  std::string url() const {
    return "zul://localhost:" + std::to_string(server_->port()) + "?authToken=secret#session-1";
  }

  CertificateStore pinned_store() const { return zul::testing::store_trusting(*server_); }

  // Connects and waits for the result; returns the error (owned) or null.
  GError *connect_and_wait() {
    // A separate flag is needed because a null error means success and so cannot also mean that no
    // result has arrived.
    bool done = false;
    GError *result = nullptr;
    client::connect(client_, std::nullopt, target_, [&](GError *error) {
      done = true;
      result = error;
    });
    EXPECT_TRUE(loop_.run_until([&] { return done; }));
    return result;
  }

  // Declared first and therefore destroyed last, after the server and the peers that run on it.
  zul::testing::MainLoop loop_;
  std::unique_ptr<zul::testing::TestServer> server_;
  std::vector<std::unique_ptr<MainChannelServer>> peers_;
  ZulClient *client_ = nullptr;
  ConnectTarget target_;
  std::vector<ClientStatus> statuses_;
  int requests_ = 0, ended_ = 0;
  std::string printer_downloads_from_;
};

TEST_F(ClientEndToEnd, ConnectsByUrlWithThePinnedCertificateAndDisconnects) {
  make_client(url(), pinned_store());
  GError *error = connect_and_wait();
  // The message is read only if the assertion fails, so a null error is not dereferenced on
  // success.
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_EQ(statuses_, (std::vector<ClientStatus>{ClientStatus::Connecting, ClientStatus::ConnectedConfiguring}));
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(client::session_id(client_), "session-1");
  ASSERT_NE(client::connection(client_), nullptr);
  // Returns a reference the caller owns, released below after the comparison.
  ZulSoftwareInfo *server = client::server_info(client_);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client::server_os_family(client_), zul_software_info_get_os_family(server));
  zul_software_info_unref(server);
  // The pinned certificate is accepted without any remaining verification flags.
  EXPECT_TRUE(client::https_status(client_).flags.is_empty());
  EXPECT_NE(printer_downloads_from_.find("localhost:" + std::to_string(server_->port())), std::string::npos)
      << "the printer downloads from the server's web port: " << printer_downloads_from_;

  client::disconnect(client_);
  // The status changes within the call, while the close itself needs the loop; hence the wait for
  // Disconnected.
  EXPECT_EQ(client::status(client_), ClientStatus::Disconnecting);
  ASSERT_TRUE(loop_.run_until([&] { return client::status(client_) == ClientStatus::Disconnected; }));
  EXPECT_EQ(client::disconnection_reason(client_), ZUL_DISCONNECTION_REASON_NORMAL);
  EXPECT_EQ(client::connection(client_), nullptr);
  EXPECT_TRUE(loop_.run_until([&] { return ended_ == 1; })) << "the server sees the stream end";
}

// The server sends a number and the client has to turn it into its own reason, for example 40 into
// IDLE_TIMEOUT_EXPIRED and 42 into EVICTED. Each case uses a new client on the same server.
TEST_F(ClientEndToEnd, ServerCloseReasonsReachTheClient) {
  struct Case {
    std::int32_t closing_reason;
    ZulDisconnectionReason expected;
  } cases[] = {
      {0, ZUL_DISCONNECTION_REASON_NORMAL},
      {40, ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED},
      {42, ZUL_DISCONNECTION_REASON_EVICTED},
      {51, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.closing_reason);
    if (client_ != nullptr) g_object_unref(client_);
    statuses_.clear();
    // Drops the previous streams, so that back() can only be the peer of the client made in this
    // pass.
    peers_.clear();
    make_client(url(), pinned_store());
    GError *error = connect_and_wait();
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_FALSE(peers_.empty());
    peers_.back()->send(zul::testing::connection_close(c.closing_reason));
    ASSERT_TRUE(loop_.run_until([&] { return client::status(client_) == ClientStatus::Disconnected; }));
    EXPECT_EQ(client::disconnection_reason(client_), c.expected);
    EXPECT_EQ(statuses_.back(), ClientStatus::Disconnected);
  }
}

TEST_F(ClientEndToEnd, RefusedCertificateReachesTheCaller) {
  make_client(url(), std::nullopt);
  GError *error = connect_and_wait();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_TLS_ERROR)) << error->message;
  EXPECT_TRUE(is_transport_error(error));
  g_error_free(error);
  // Connecting comes first: the connector exists before the handshake refuses the certificate, so
  // the failure counts as one of the session and ends in ConnectionError.
  EXPECT_EQ(statuses_, (std::vector<ClientStatus>{ClientStatus::Connecting, ClientStatus::ConnectionError}));
  EXPECT_EQ(client::disconnection_reason(client_), ZUL_DISCONNECTION_REASON_GENERIC_ERROR);
  client::HttpsStatus https = client::https_status(client_);
  ASSERT_TRUE(https.certificate.has_value());
  // The digest is compared with the server's fingerprint, so the caller can show or pin exactly
  // the certificate that was refused.
  EXPECT_EQ(https.certificate->digest(), server_->fingerprint()) << "the server's own certificate";
  EXPECT_FALSE(https.flags.is_empty());
  // The handshake failed before any setup request could reach the server.
  EXPECT_EQ(requests_, 0);
  auto failed = client_logs().matching("ZUL:client|ZUL connection failed: ");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.back().find("(domain zul-connection-error, ConnectionError: TlsError"), std::string::npos)
      << failed.back();
}

TEST_F(ClientEndToEnd, OneConnectionAtATime) {
  make_client(url(), pinned_store());
  GError *error = connect_and_wait();
  ASSERT_EQ(error, nullptr) << error->message;
  // A borrowed pointer, used only to check that the refused connect did not replace the
  // connection.
  GObject *first = client::connection(client_);
  GError *second = connect_and_wait();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(g_error_matches(second, G_IO_ERROR, G_IO_ERROR_BUSY));
  g_error_free(second);
  EXPECT_EQ(client::connection(client_), first);
  // Counted on the server's side, which shows that the refusal happened before any network
  // traffic.
  EXPECT_EQ(server_->accepted(), 1u) << "no second stream was opened";
  EXPECT_EQ(client::status(client_), ClientStatus::ConnectedConfiguring);
}

// The first case disconnects before the loop has turned at all, the second once Connecting is
// reported. Both have to end alike, with a cancellation for the caller and reason NORMAL on the
// client.
TEST_F(ClientEndToEnd, DisconnectWhileConnectingEndsDisconnected) {
  struct Case {
    const char *stage;
    bool wait_for_connecting;
  } cases[] = {{"while the connector is built", false}, {"while the main channel opens", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stage);
    if (client_ != nullptr) g_object_unref(client_);
    statuses_.clear();
    make_client(url(), pinned_store());
    bool done = false;
    GError *result = nullptr;
    client::connect(client_, std::nullopt, target_, [&](GError *error) {
      done = true;
      result = error;
    });
    if (c.wait_for_connecting) {
      ASSERT_TRUE(loop_.run_until([&] { return client::status(client_) == ClientStatus::Connecting; }));
    }
    client::disconnect(client_);
    // Waits for the callback and not for the status, because the callback writes to locals of this
    // loop pass and has to have run before they go out of scope.
    ASSERT_TRUE(loop_.run_until([&] { return done; }));
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(g_error_matches(result, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << result->message;
    g_error_free(result);
    EXPECT_EQ(client::status(client_), ClientStatus::Disconnected);
    EXPECT_EQ(client::connection(client_), nullptr);
    EXPECT_EQ(client::disconnection_reason(client_), ZUL_DISCONNECTION_REASON_NORMAL);
  }
}

TEST_F(ClientEndToEnd, UnresolvableHostFailsWithoutChangingTheStatus) {
  // The .invalid domain is reserved and never resolves, so the attempt fails at name lookup,
  // before there is a connector.
  make_client("zul://no-such-host.invalid:443#session-1", std::nullopt);
  GError *error = connect_and_wait();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(client::status(client_), ClientStatus::None);
  EXPECT_TRUE(statuses_.empty());
  EXPECT_TRUE(client_logs().matching("ZUL:client|ZUL connection failed").empty());
  g_error_free(error);
}

}  // namespace
