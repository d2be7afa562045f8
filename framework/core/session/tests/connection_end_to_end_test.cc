// The connection against our test server over WebSocket/TLS on loopback: the
// real connector (certificate pinned by the known-hosts store), the real
// main channel and its setup, data channels opened with the real setup
// handshake when the server announces them, and the session's end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-errors.h>
#include <zul/channel/stats.hpp>
#include <zul/zul-channel.h>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/session/connection.hpp>
#include <zul/session/connector.hpp>
#include <zul/session/status.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>
#include <zul/zul-channel-enums.h>

#include "support/log_capture.hpp"

using namespace std::chrono_literals;

// Data channels that speak the plain setup handshake of the channel base.
#define E2E_DATA_CHANNEL(Name, name, channel_text)                        \
  typedef struct {                                                        \
    ZulDataChannel parent_instance;                                       \
  } Name;                                                                 \
  typedef struct {                                                        \
    ZulDataChannelClass parent_class;                                     \
  } Name##Class;                                                          \
  G_DEFINE_TYPE(Name, name, ZUL_TYPE_DATA_CHANNEL)                        \
  static void name##_init(Name *) {}                                      \
  static void name##_class_init(Name##Class *klass) {                     \
    ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);            \
    channel_class->channel_name = zul_channel_name_new("zul", channel_text); \
    channel_class->protocol_version = zul_protocol_version_new(1, 2);     \
  }

E2E_DATA_CHANNEL(E2eDisplayChannel, e2e_display_channel, "display")
E2E_DATA_CHANNEL(E2eInputChannel, e2e_input_channel, "input")

namespace {

using zul::testing::ChannelEntry;
using zul::testing::SessionServer;
using zul::testing::SetupReply;
using zul::testing::TestServer;

struct Seen {
  std::vector<ZulChannel *> connected;
  std::vector<std::string> disconnected;
  int closed = 0;
  int closed_reason = -1;
  ~Seen() {
    for (ZulChannel *c : connected) g_object_unref(c);
  }
};

class ConnectionEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    zul::session::register_data_channel_class(e2e_display_channel_get_type());
    zul::session::register_data_channel_class(e2e_input_channel_get_type());
    server = TestServer::start();
    ASSERT_NE(server, nullptr);
    SessionServer::Handlers handlers;
    handlers.main.on_request = [this](const Zul__Setup__ConnectionRequest *request) {
      if (request != nullptr) requested_session = request->session_id != nullptr ? request->session_id : "";
      if (!setup_replies.empty()) {
        SetupReply reply = setup_replies.front();
        setup_replies.erase(setup_replies.begin());
        return reply;
      }
      zul::testing::Confirm confirm;
      confirm.connection_id = 7;
      return SetupReply::confirm_with(confirm);
    };
    handlers.on_channel_request = [this](const zul::testing::ChannelRequest &request) {
      zul::testing::ChannelReply reply;
      if (request.name == drop_name && drops_left > 0) {
        --drops_left;
        reply.drop = true;
      }
      return reply;
    };
    handlers.on_channel_open = [this](WukStream *stream, const zul::testing::ChannelRequest &) {
      channel_streams.push_back(WUK_STREAM(g_object_ref(stream)));
    };
    session = std::make_unique<SessionServer>(std::move(handlers));
    server->set_handler([this](WukNetworkStream *stream) { session->serve(WUK_STREAM(stream)); });
    target = zul_session_target_new("session-e2e", "main-token");
    stats = zul::channel::stats::create();
  }
  void TearDown() override {
    g_clear_object(&connection);
    for (WukStream *s : channel_streams) g_object_unref(s);
    session.reset();
    server.reset();
    zul_session_target_unref(target);
    g_object_unref(stats);
  }

  std::optional<zul::session::Connector> build_connector() {
    auto store = zul::session::CertificateStore::new_transient();
    auto certificate = zul::session::Certificate::from_der(server->certificate_der());
    EXPECT_TRUE(certificate.is_ok()) << (certificate.is_err() ? certificate.error()->message : "");
    if (certificate.is_err()) return std::nullopt;
    store.add("127.0.0.1", certificate.value(), false);
    zul::session::ConnectorSettings settings;
    settings.host = "127.0.0.1";
    settings.port = server->port();
    settings.certificate_store = std::move(store);
    settings.connect_timeout = 5s;
    std::optional<zul::session::Connector> connector;
    bool done = false;
    struct Ctx {
      std::optional<zul::session::Connector> *out;
      bool *done;
    } ctx{&connector, &done};
    zul::session::Connector::create_async(
        std::move(settings), nullptr,
        [](GObject *, GAsyncResult *result, gpointer data) {
          auto *c = static_cast<Ctx *>(data);
          auto built = zul::session::Connector::create_finish(result);
          EXPECT_TRUE(built.is_ok()) << (built.is_ok() ? "" : built.error()->message);
          if (built.is_ok()) *c->out = std::move(built).value();
          *c->done = true;
        },
        &ctx);
    EXPECT_TRUE(loop.run_until([&] { return done; }, 20s));
    return connector;
  }

  void open(std::uint32_t failure_retries = 0, std::uint32_t block_retries = 0) {
    auto connector = build_connector();
    ASSERT_TRUE(connector);
    zul::session::OpenSettings s;
    s.session_target = target;
    s.connector = zul::session::connector_stream_opener(*connector);
    s.stats = stats;
    s.connection_failure_retry_attempts = failure_retries;
    s.connection_block_retry_attempts = block_retries;
    bool done = false;
    zul::session::open_connection(std::move(s), [&](ZulConnection *c, GError *e) {
      if (c != nullptr) connection = ZUL_CONNECTION(g_object_ref(c));
      if (e != nullptr) error = g_error_copy(e);
      done = true;
    });
    ASSERT_TRUE(loop.run_until([&] { return done; }, 20s));
    if (connection == nullptr) return;
    g_signal_connect(connection, "data-channel-connected", G_CALLBACK(+[](ZulConnection *, ZulChannel *c, Seen *s) {
                       s->connected.push_back(ZUL_CHANNEL(g_object_ref(c)));
                     }),
                     &seen);
    g_signal_connect(connection, "data-channel-disconnected",
                     G_CALLBACK(+[](ZulConnection *, ZulChannel *c, int reason, Seen *s) {
                       s->disconnected.push_back(std::string(zul_channel_name_get_representation(
                                                     zul_channel_get_name(c))) +
                                                 ":" + std::to_string(reason));
                     }),
                     &seen);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](ZulConnection *, int reason, Seen *s) {
                       s->closed++;
                       s->closed_reason = reason;
                     }),
                     &seen);
  }

  zul::testing::MainLoop loop;
  std::unique_ptr<TestServer> server;
  std::unique_ptr<SessionServer> session;
  std::vector<SetupReply> setup_replies;
  // The server closes this many set-up requests of the channel unanswered.
  std::string drop_name;
  int drops_left = 0;
  std::string requested_session;
  std::vector<WukStream *> channel_streams;
  ZulSessionTarget *target = nullptr;
  ZulStats *stats = nullptr;
  ZulConnection *connection = nullptr;
  GError *error = nullptr;
  Seen seen;
};

TEST_F(ConnectionEndToEnd, AnnouncedChannelsOpenOverTheirOwnStreams) {
  open();
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  EXPECT_EQ(requested_session, "session-e2e");
  EXPECT_EQ(zul::session::connection_id(connection), 7u);
  ASSERT_TRUE(loop.run_until([&] { return session->main_channel() != nullptr && session->main_channel()->setup_done(); }));
  session->main_channel()->send(zul::testing::channel_notification(
      {{"display", "display-token", "zul"}, {"input", "input-token", "zul"}}));
  ASSERT_TRUE(loop.run_until([&] { return seen.connected.size() == 2; }, 20s));
  const auto &requests = session->channel_requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto &request : requests) {
    EXPECT_EQ(request.session_id, "session-e2e");
    EXPECT_EQ(request.connection_id, 7u);
    EXPECT_EQ(request.space, "zul");
    EXPECT_EQ(request.token, request.name + "-token");
    EXPECT_EQ(request.max_major, 1u);
    EXPECT_EQ(request.max_minor, 2u);
  }
  ZulChannelName *display = zul_channel_name_new("zul", "display");
  ZulChannel *held = zul::session::connection_channel(connection, display);
  zul_channel_name_unref(display);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(G_OBJECT_TYPE(held), e2e_display_channel_get_type());
  ZulProtocolVersion *version = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(held));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(zul_protocol_version_get_minor(version), 2u);
  g_object_unref(held);
}

TEST_F(ConnectionEndToEnd, ASecondAnnouncementReplacesTheOpenChannelAfterClosingIt) {
  open();
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  ASSERT_TRUE(loop.run_until([&] { return session->main_channel() && session->main_channel()->setup_done(); }));
  session->main_channel()->send(zul::testing::channel_notification({{"display", "first", "zul"}}));
  ASSERT_TRUE(loop.run_until([&] { return seen.connected.size() == 1; }, 20s));
  ZulChannel *first = seen.connected[0];
  int first_reason = -1;
  g_signal_connect(first, "disconnected", G_CALLBACK(+[](ZulChannel *, int r, int *out) { *out = r; }),
                   &first_reason);
  session->main_channel()->send(zul::testing::channel_notification({{"display", "second", "zul"}}));
  ASSERT_TRUE(loop.run_until([&] { return seen.connected.size() == 2 && first_reason != -1; }, 20s));
  EXPECT_EQ(first_reason, ZUL_DISCONNECTION_REASON_NORMAL);
  EXPECT_TRUE(seen.disconnected.empty());
  ZulChannelName *name = zul_channel_name_new("zul", "display");
  ZulChannel *held = zul::session::connection_channel(connection, name);
  zul_channel_name_unref(name);
  EXPECT_EQ(held, seen.connected[1]);
  EXPECT_STREQ(zul_channel_get_authentication_token(held), "second");
  g_clear_object(&held);
}

TEST_F(ConnectionEndToEnd, TheServersCloseEndsEveryChannelThenTheSession) {
  open();
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  ASSERT_TRUE(loop.run_until([&] { return session->main_channel() && session->main_channel()->setup_done(); }));
  session->main_channel()->send(
      zul::testing::channel_notification({{"display", "d", "zul"}, {"input", "i", "zul"}}));
  ASSERT_TRUE(loop.run_until([&] { return seen.connected.size() == 2; }, 20s));
  int main_reason = -1;
  g_signal_connect(zul::session::connection_main_channel(connection), "disconnected",
                   G_CALLBACK(+[](ZulChannel *, int r, int *out) { *out = r; }), &main_reason);
  session->main_channel()->send(zul::testing::connection_close(ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__IDLE_TIMEOUT_EXPIRED));
  ASSERT_TRUE(loop.run_until([&] { return seen.closed > 0; }, 20s));
  loop.run_until([] { return false; }, 100ms);
  EXPECT_EQ(seen.closed, 1);
  EXPECT_NE(main_reason, -1);
  EXPECT_EQ(seen.closed_reason, main_reason);
  EXPECT_EQ(seen.disconnected.size(), 2u);
  for (const auto &d : seen.disconnected) EXPECT_TRUE(d.ends_with(":" + std::to_string(main_reason))) << d;
  EXPECT_EQ(zul::session::connection_main_channel(connection), nullptr);
}

// The server ends the input channel's first two set-ups unanswered, as one
// without room for it: with no retry budget the connection says at once
// that the channel is unavailable (the stream's end), tries again 1 s and
// 2 s later, and once the channel opens says so; the channel then works
// as one opened at once.
TEST_F(ConnectionEndToEnd, AChannelWhoseSetUpEndsUnansweredIsToldAndOpensOnALaterTry) {
  drop_name = "input";
  drops_left = 2;
  open();
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  std::vector<std::pair<std::string, guint>> troubles;
  g_signal_connect(connection, "channel-trouble",
                   G_CALLBACK(+[](ZulConnection *, const char *channel, guint kind, const char *detail,
                                  std::vector<std::pair<std::string, guint>> *out) {
                     EXPECT_EQ(*detail == '\0', kind == 2) << detail;
                     out->emplace_back(channel, kind);
                   }),
                   &troubles);
  ASSERT_TRUE(loop.run_until([&] { return session->main_channel() && session->main_channel()->setup_done(); }));
  const auto started = std::chrono::steady_clock::now();
  session->main_channel()->send(zul::testing::channel_notification({{"input", "i", "zul"}}));
  ASSERT_TRUE(loop.run_until([&] { return !troubles.empty(); }, 20s));
  EXPECT_EQ(troubles, (std::vector<std::pair<std::string, guint>>{{"zul::input", 1}}));
  ASSERT_TRUE(loop.run_until([&] { return seen.connected.size() == 1; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(troubles, (std::vector<std::pair<std::string, guint>>{{"zul::input", 1}, {"zul::input", 2}}));
  EXPECT_EQ(drops_left, 0);
  EXPECT_EQ(session->channel_requests().size(), 3u);
  ZulChannelName *name = zul_channel_name_new("zul", "input");
  ZulChannel *held = zul::session::connection_channel(connection, name);
  zul_channel_name_unref(name);
  EXPECT_EQ(held, seen.connected[0]);
  g_clear_object(&held);
}

TEST_F(ConnectionEndToEnd, ABusyGatewayIsRetriedOnTheBlockBudgetAndItsErrorReturned) {
  for (int i = 0; i < 3; ++i) setup_replies.push_back(SetupReply::abort_with(ZUL__SETUP__CONNECTION_ABORT__ABORTING_REASON__GATEWAY_BUSY));
  open(0, 2);
  EXPECT_EQ(connection, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, ZUL_PROTOCOL_ERROR, 17)) << error->message;
  EXPECT_EQ(server->accepted(), 3u);
  g_clear_error(&error);
}

TEST_F(ConnectionEndToEnd, ClosingFromTheClientEndsWithReasonNormal) {
  open();
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  ASSERT_TRUE(loop.run_until([&] { return session->main_channel() && session->main_channel()->setup_done(); }));
  session->main_channel()->send(zul::testing::channel_notification({{"display", "d", "zul"}}));
  ASSERT_TRUE(loop.run_until([&] { return seen.connected.size() == 1; }, 20s));
  zul::session::connection_close(connection);
  ASSERT_TRUE(loop.run_until([&] { return seen.closed > 0; }, 20s));
  EXPECT_EQ(seen.closed_reason, ZUL_DISCONNECTION_REASON_NORMAL);
  EXPECT_EQ(seen.disconnected, std::vector<std::string>{"zul::display:1"});
  EXPECT_TRUE(loop.run_until([&] { return session->main_channel()->ended(); }, 20s));
}

// The server closes the data channels once the client has closed the main
// one; its close reaches a channel's reader before or after the client's own
// close of that channel began. Either way the session ends as the client
// asked (reason normal) and the reader's report is no warning (it was one on
// every quit, or a transport error when it came first).
class ServerClosesAfterTheClient : public ConnectionEndToEnd {
 protected:
  void run(bool before_the_channels_close) {
    open();
    ASSERT_NE(connection, nullptr) << (error ? error->message : "");
    ASSERT_TRUE(loop.run_until([&] { return session->main_channel() && session->main_channel()->setup_done(); }));
    session->main_channel()->send(zul::testing::channel_notification({{"display", "d", "zul"}}));
    ASSERT_TRUE(loop.run_until([&] { return seen.connected.size() == 1; }, 20s));
    ZulChannel *display = seen.connected[0];
    auto server_closed = +[](ZulChannel *channel) {
      GError *ended = g_error_new_literal(WUK_STREAM_ERROR, 2, "websocket connection closed: (code: 1000)");
      zul_channel_handle_stream_error(channel, ended, "Failed to receive message from server: %s", ended->message);
      g_error_free(ended);
    };
    zul::testing::LogCapture logs(zul::log::Level::Debug);
    if (before_the_channels_close) {
      zul::session::connection_close(connection);
      server_closed(display);
    } else {
      // Connected after the connection's own handler, which closes the
      // data channels.
      g_signal_connect_swapped(zul::session::connection_main_channel(connection), "disconnected",
                               G_CALLBACK(server_closed), display);
      zul::session::connection_close(connection);
    }
    ASSERT_TRUE(loop.run_until([&] { return seen.closed > 0; }, 20s));
    EXPECT_EQ(seen.closed_reason, ZUL_DISCONNECTION_REASON_NORMAL);
    EXPECT_EQ(seen.disconnected, std::vector<std::string>{"zul::display:1"});
    bool reported = false;
    for (const auto &r : logs.records()) {
      if (!r.message.starts_with("Failed to receive message from server")) continue;
      reported = true;
      EXPECT_EQ(r.level, zul::log::Level::Debug) << r.message;
    }
    EXPECT_TRUE(reported);
  }
};

TEST_F(ServerClosesAfterTheClient, BeforeTheChannelsOwnCloseIsNoFailure) { run(true); }
TEST_F(ServerClosesAfterTheClient, DuringTheChannelsOwnCloseIsNoFailure) { run(false); }

}  // namespace
