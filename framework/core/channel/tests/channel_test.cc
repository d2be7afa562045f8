// Channels over a real WebSocket/TLS connection on loopback: our data channel
// on the client end, a scripted setup peer on the server end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-network-stream.h>
#include <zul/channel/channel_stream.hpp>
#include <zul/channel/session_end.hpp>
#include <zul/setup.pb-c.h>
#include <zul/testing/main_loop.hpp>
#include <zul/zul-channel.h>
#include <zul/zul-channel-utils.h>

#include "support/log_capture.hpp"
#include "support/loopback.h"

// A data channel class named "zul.display" that speaks up to version 1.2.
typedef struct {
  ZulDataChannel parent_instance;
} TestDataChannel;
typedef struct {
  ZulDataChannelClass parent_class;
} TestDataChannelClass;
G_DEFINE_TYPE(TestDataChannel, test_data_channel, ZUL_TYPE_DATA_CHANNEL)
static int connected_calls = 0;
static void test_data_channel_connected(ZulChannel *) { connected_calls++; }
static void test_data_channel_init(TestDataChannel *) {}
static void test_data_channel_class_init(TestDataChannelClass *klass) {
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "display");
  channel_class->protocol_version = zul_protocol_version_new(1, 2);
  channel_class->connected = test_data_channel_connected;
}

namespace {

std::string bytes_text(GBytes *bytes) {
  gsize n = 0;
  const char *d = static_cast<const char *>(g_bytes_get_data(bytes, &n));
  return std::string(d != nullptr ? d : "", n);
}

struct Reasons {
  std::vector<int> values;
};

class ChannelTest : public testing::Test {
 protected:
  void SetUp() override { connect(); }
  void TearDown() override { disconnect_all(); }
  void connect() {
    ASSERT_TRUE(wuk_test_websocket_pair(&client, &server));
    channel = ZUL_CHANNEL(g_object_new(test_data_channel_get_type(), "stream", client, "id", 3u, "session-id", "s-1",
                                       "authentication-token", "tok", "connection-id", 7u, nullptr));
    g_signal_connect(channel, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<Reasons *>(data)->values.push_back(reason);
                     }),
                     &reasons);
  }
  void disconnect_all() {
    handles.reset();
    if (channel != nullptr) {
      // The stream's tasks hold the channel until they have seen their end
      // on this context. Run it until the channel is gone, so that nothing
      // of this test (its "disconnected" emission, a message callback) runs
      // in the next one, whose fixture may sit at the same address.
      GObject *alive = G_OBJECT(channel);
      g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
      g_clear_object(&channel);
      EXPECT_TRUE(zul::testing::iterate_until([&] { return alive == nullptr; })) << "the channel outlived its test";
      if (alive != nullptr) {
        g_signal_handlers_disconnect_by_data(alive, &reasons);
        g_object_remove_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
      }
    }
    g_clear_object(&client);
    g_clear_object(&server);
  }

  // The peer's side: one message read from the server end.
  GBytes *peer_read() {
    WukMessage *message = nullptr;
    GError *error = nullptr;
    bool done = false;
    struct Ctx {
      WukMessage **message;
      GError **error;
      bool *done;
    } ctx{&message, &error, &done};
    wuk_stream_read_async(WUK_STREAM(server), nullptr,
                          +[](GObject *source, GAsyncResult *result, gpointer data) {
                            auto *c = static_cast<Ctx *>(data);
                            *c->message = wuk_stream_read_finish(WUK_STREAM(source), result, c->error);
                            *c->done = true;
                          },
                          &ctx);
    EXPECT_TRUE(zul::testing::iterate_until([&] { return done; }));
    if (message == nullptr) {
      if (error != nullptr) g_error_free(error);
      return nullptr;
    }
    GBytes *body = wuk_message_body(message);
    g_object_unref(message);
    return body;
  }
  void peer_write(const std::string &body, const std::string &payload = "") {
    WukMessage *message = wuk_message_new(g_bytes_new(body.data(), body.size()),
                                          payload.empty() ? nullptr : g_bytes_new(payload.data(), payload.size()),
                                          WUK_DELIVERY_STRATEGY_RELIABLE);
    bool done = false;
    wuk_stream_write_async(WUK_STREAM(server), message, nullptr,
                           +[](GObject *source, GAsyncResult *result, gpointer data) {
                             EXPECT_TRUE(wuk_stream_write_finish(WUK_STREAM(source), result, nullptr));
                             *static_cast<bool *>(data) = true;
                           },
                           &done);
    EXPECT_TRUE(zul::testing::iterate_until([&] { return done; }));
  }
  void start_init(GCancellable *cancellable = nullptr) {
    g_async_initable_init_async(G_ASYNC_INITABLE(channel), G_PRIORITY_DEFAULT, cancellable,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  auto *self = static_cast<ChannelTest *>(data);
                                  self->init_ok = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result,
                                                                               &self->init_error);
                                  self->init_done = true;
                                },
                                this);
  }
  // Runs the handshake with `answer` (a packed ServerMessage) as the reply.
  void handshake(const std::string &answer) {
    start_init();
    GBytes *request = peer_read();
    ASSERT_NE(request, nullptr);
    last_request = bytes_text(request);
    g_bytes_unref(request);
    peer_write(answer);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return init_done; }));
  }
  static std::string pack_server(Zul__Setup__ServerMessage &message) {
    std::string out(zul__setup__server_message__get_packed_size(&message), '\0');
    zul__setup__server_message__pack(&message, reinterpret_cast<uint8_t *>(out.data()));
    return out;
  }
  static std::string confirm(bool with_version, guint32 major = 1, guint32 minor = 0) {
    Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
    version.major = major;
    version.minor = minor;
    Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
    c.channel_connection_id = 77;
    if (with_version) c.protocol_version = &version;
    Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
    m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM;
    m.channel_connection_confirm = &c;
    return pack_server(m);
  }
  static std::string abort_with(int reason) {
    Zul__Setup__ConnectionAbort a = ZUL__SETUP__CONNECTION_ABORT__INIT;
    a.reason = static_cast<Zul__Setup__ConnectionAbort__AbortingReason>(reason);
    Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
    m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_ABORT;
    m.connection_abort = &a;
    return pack_server(m);
  }

  zul::testing::LogCapture logs{zul::log::Level::Debug};
  WukNetworkStream *client = nullptr;
  WukNetworkStream *server = nullptr;
  ZulChannel *channel = nullptr;
  Reasons reasons;
  bool init_done = false;
  gboolean init_ok = FALSE;
  GError *init_error = nullptr;
  std::string last_request;
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
};

TEST_F(ChannelTest, ConfirmCompletesTheHandshake) {
  handshake(confirm(true, 1, 0));
  EXPECT_TRUE(init_ok);
  EXPECT_EQ(connected_calls, 1);
  // The request as the peer received it.
  auto *request = zul__setup__client_message__unpack(nullptr, last_request.size(),
                                                     reinterpret_cast<const uint8_t *>(last_request.data()));
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(request->msg_case, ZUL__SETUP__CLIENT_MESSAGE__MSG_CHANNEL_CONNECTION_REQUEST);
  const auto *r = request->channel_connection_request;
  EXPECT_STREQ(r->session_id, "s-1");
  EXPECT_EQ(r->connection_id, 7u);
  EXPECT_STREQ(r->channel_name, "display");
  EXPECT_STREQ(r->channel_namespace, "zul");
  EXPECT_STREQ(r->authentication_token, "tok");
  ASSERT_NE(r->max_protocol_version, nullptr);
  EXPECT_EQ(r->max_protocol_version->major, 1u);
  EXPECT_EQ(r->max_protocol_version->minor, 2u);
  zul__setup__client_message__free_unpacked(request, nullptr);
  // The server's version is taken as sent, below the class's maximum.
  ZulProtocolVersion *v = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(channel));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(zul_protocol_version_get_major(v), 1u);
  EXPECT_EQ(zul_protocol_version_get_minor(v), 0u);
  const char *const *dims = zul_channel_get_metric_dimensions(channel);
  ASSERT_NE(dims, nullptr);
  EXPECT_STREQ(dims[0], "session");
  EXPECT_STREQ(dims[1], "s-1");
  EXPECT_STREQ(dims[5], "zul::display");
  EXPECT_TRUE(reasons.values.empty());
  // The peer's address, and the stream's name in the description.
  const std::string address = zul_message_stream_get_remote_address(ZUL_MESSAGE_STREAM(channel));
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_EQ(dims[3], address);
  wuk_stream_set_name(WUK_STREAM(client), "display");
  EXPECT_EQ(std::string(zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(channel))),
            address + " (display)");
}

TEST_F(ChannelTest, NeverInitialisedChannelDisconnectsOnceWhenDisposed) {
  zul_channel_close(channel, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER);  // not started: only logged
  g_clear_object(&channel);
  EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_NORMAL});
  auto lines = logs.take_messages("ZUL:libzul");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Channel 3 is already closed or not yet connected... ignoring close command"),
            lines.end());
}

TEST_F(ChannelTest, CancelledBeforeInitialisation) {
  GCancellable *cancellable = g_cancellable_new();
  g_cancellable_cancel(cancellable);
  start_init(cancellable);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return init_done; }));
  EXPECT_TRUE(g_error_matches(init_error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_clear_error(&init_error);
  g_object_unref(cancellable);
  // Not started: a close is ignored.
  zul_channel_close(channel, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER);
  EXPECT_TRUE(reasons.values.empty());
}

TEST_F(ChannelTest, ProtocolErrorDisconnectsAtOnceAndTheCloseAddsNothing) {
  handshake(confirm(true, 1, 2));
  ASSERT_TRUE(init_ok);
  zul_channel_handle_protocol_error(channel, "bad %s", "thing");
  EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR});
  zul::testing::iterate_for(std::chrono::seconds(1));  // the transport close completes
  EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR});
}

// After the client's own close, the stream ending by that close is no
// failure (info), nor is the server's interruption or a time-out of a
// stream closed for the connection's loss, nor a time-out of the close
// once the client ends the session; anything else that ends it is still a
// warning. Once the
// client ends the session, the server's close of the channel's stream
// (before or after this side's own close of the channel began) is the end
// asked for: a debug line. Either way a close's reason is the one reported,
// else the session's; without that end a server's close is the transport
// error it was. The channel's disconnection then is a warning for a reason
// other than a normal end or a transport error, unless the session is
// ending: its end was told once (a server's end for a reason warned once per
// channel).
TEST_F(ChannelTest, StreamErrorAfterACloseOrOnceTheSessionEnds) {
  struct Case {
    const char *name;
    bool session_ending;
    bool closed;
    GQuark domain;
    int code;
    zul::log::Level level;
    int reason;
    zul::log::Level disconnected;
    int close_reason = ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER;  // of the close, when `closed`
  };
  constexpr int kByUser = ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER;
  constexpr int kLost = ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR;
  const Case cases[] = {
      {"the channel's own close", false, true, WUK_STREAM_ERROR, 0, zul::log::Level::Info, kByUser,
       zul::log::Level::Warn},
      {"a failure during the close", false, true, G_IO_ERROR, G_IO_ERROR_FAILED, zul::log::Level::Warn, kByUser,
       zul::log::Level::Warn},
      {"the server's close after a close of the channel alone", false, true, WUK_STREAM_ERROR, 2,
       zul::log::Level::Warn, kByUser, zul::log::Level::Warn},
      {"the server's close after the channel's, the session ending", true, true, WUK_STREAM_ERROR, 2,
       zul::log::Level::Debug, kByUser, zul::log::Level::Info},
      {"the channel's own close, the session ending", true, true, WUK_STREAM_ERROR, 0, zul::log::Level::Debug,
       kByUser, zul::log::Level::Info},
      {"the server's close before the channel's, the session ending", true, false, WUK_STREAM_ERROR, 2,
       zul::log::Level::Debug, ZUL_DISCONNECTION_REASON_NORMAL, zul::log::Level::Info},
      {"a failure during the close, the session ending", true, true, G_IO_ERROR, G_IO_ERROR_FAILED,
       zul::log::Level::Warn, kByUser, zul::log::Level::Info},
      {"a fault before the close, the session ending", true, false, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
       zul::log::Level::Warn, ZUL_DISCONNECTION_REASON_NORMAL, zul::log::Level::Info},
      {"the server's close, the session going on", false, false, WUK_STREAM_ERROR, 2, zul::log::Level::Info,
       ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, zul::log::Level::Info},
      // The server gone (killed, the network down): the session's main
      // channel saw it first and closes the data channels for it.
      {"the server's interruption after a close for the lost connection", false, true, WUK_STREAM_ERROR, 2,
       zul::log::Level::Info, kLost, zul::log::Level::Info, kLost},
      {"a stream timed out after a close for the lost connection", false, true, WUK_STREAM_ERROR, 1,
       zul::log::Level::Info, kLost, zul::log::Level::Info, kLost},
      {"a stream timed out after a close of the channel alone", false, true, WUK_STREAM_ERROR, 1,
       zul::log::Level::Warn, kByUser, zul::log::Level::Warn},
      // The server hangs and the client ends the session: the close it
      // never answers times out.
      {"a stream timed out after the channel's close, the session ending", true, true, WUK_STREAM_ERROR, 1,
       zul::log::Level::Info, kByUser, zul::log::Level::Info},
      // A message written as the channel's own close ended its stream.
      {"a write after the channel's own close", false, true, G_IO_ERROR, G_IO_ERROR_CLOSED, zul::log::Level::Info,
       kByUser, zul::log::Level::Warn},
      {"a write after the channel's own close, the session ending", true, true, G_IO_ERROR, G_IO_ERROR_CLOSED,
       zul::log::Level::Debug, kByUser, zul::log::Level::Info},
      {"a failure during a close for the lost connection", false, true, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
       zul::log::Level::Warn, kLost, zul::log::Level::Info, kLost},
  };
  for (const Case &c : cases) {
    disconnect_all();
    reasons.values.clear();
    connect();
    init_done = false;
    init_ok = FALSE;
    handshake(confirm(true, 1, 2));
    ASSERT_TRUE(init_ok) << c.name;
    if (c.session_ending) zul::channel::expect_end(channel, ZUL_DISCONNECTION_REASON_NORMAL);
    if (c.closed) zul_channel_close(channel, static_cast<ZulDisconnectionReason>(c.close_reason));
    logs.clear();
    GError *error = g_error_new_literal(c.domain, c.code, "ended");
    zul_channel_handle_stream_error(channel, error, "Failed to receive message from server: %s", error->message);
    g_error_free(error);
    zul::testing::iterate_for(std::chrono::seconds(1));
    EXPECT_EQ(reasons.values, std::vector<int>{c.reason}) << c.name;
    bool seen = false, disconnected = false;
    for (const auto &r : logs.records()) {
      if (r.target != "ZUL:libzul") continue;
      if (r.message.find("disconnected from client") != std::string::npos) {
        disconnected = true;
        EXPECT_EQ(r.level, c.disconnected) << c.name << ": " << r.message;
      }
      if (r.message != "Failed to receive message from server: ended") continue;
      seen = true;
      EXPECT_EQ(r.level, c.level) << c.name;
    }
    EXPECT_TRUE(seen) << c.name;
    EXPECT_TRUE(disconnected) << c.name;
  }
}

TEST_F(ChannelTest, StreamErrorKinds) {
  struct Case {
    GQuark domain;
    int code;
    int reason;
  };
  const Case cases[] = {
      {ZUL_PROTOCOL_ERROR, 1, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR},
      {WUK_STREAM_ERROR, 2, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR},
      {G_IO_ERROR, G_IO_ERROR_CLOSED, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR},
      {WUK_STREAM_ERROR, 0, ZUL_DISCONNECTION_REASON_NORMAL},
      {G_IO_ERROR, G_IO_ERROR_INVALID_DATA, ZUL_DISCONNECTION_REASON_NORMAL},
  };
  for (const Case &c : cases) {
    disconnect_all();
    reasons.values.clear();
    connect();
    GError *error = g_error_new_literal(c.domain, c.code, "failure");
    zul_channel_handle_stream_error(channel, error, "%s", "loop ended");
    zul_channel_handle_stream_error(channel, error, "%s", "again");  // no second emission
    g_error_free(error);
    EXPECT_EQ(reasons.values, std::vector<int>{c.reason}) << g_quark_to_string(c.domain) << " " << c.code;
  }
}

TEST_F(ChannelTest, EveryAbortReasonAndVersionRule) {
  struct Case {
    std::string answer;
    int code;
    const char *text;
  };
  const Case cases[] = {
      {confirm(false), 3, "Invalid protocol version"},
      {abort_with(0), 13, "Error connecting to server"},
      {abort_with(1), 13, "Internal server error"},
      {abort_with(2), 13, "Protocol error connecting to server"},
      {abort_with(10), 2, "Invalid session id"},
      {abort_with(11), 2, "Invalid connection id"},
      {abort_with(20), 9, "Authentication failed connecting to server"},
      {abort_with(30), 16, "Maximum number of connections reached"},
      {abort_with(31), 17, "Gateway is busy"},
      {abort_with(40), 18, "Server cannot be reached"},
      {abort_with(50), 19, "Credentials provided are unsupported"},
      {abort_with(60), 20, "Unsupervised user connection"},
      {abort_with(70), 13, "Client IP address is not authorized"},
      {std::string(), 13, "Invalid setup message received from server"},
  };
  for (const Case &c : cases) {
    // A fresh connection and channel for each answer.
    disconnect_all();
    reasons.values.clear();
    init_done = false;
    g_clear_error(&init_error);
    connect();
    handshake(c.answer);
    EXPECT_FALSE(init_ok);
    ASSERT_NE(init_error, nullptr);
    EXPECT_EQ(init_error->domain, ZUL_PROTOCOL_ERROR);
    EXPECT_EQ(init_error->code, c.code) << c.text;
    EXPECT_STREQ(init_error->message, c.text);
    EXPECT_EQ(zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(channel)), nullptr);
  }
  g_clear_error(&init_error);
}

TEST_F(ChannelTest, MainConfirmOnADataChannelIsRefused) {
  Zul__Setup__ConnectionConfirm c = ZUL__SETUP__CONNECTION_CONFIRM__INIT;
  Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CONNECTION_CONFIRM;
  m.connection_confirm = &c;
  handshake(pack_server(m));
  ASSERT_NE(init_error, nullptr);
  EXPECT_EQ(init_error->code, 2);
  EXPECT_STREQ(init_error->message, "Invalid connection confirm message in data channel");
  g_clear_error(&init_error);
  // A failed channel that is dropped disconnects with "normal" once.
  g_clear_object(&channel);
  EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_NORMAL});
}

// After the handshake, the channel's message stream over the same connection.
class ChannelStreamTest : public ChannelTest {
 protected:
  void start(std::size_t reads_ahead = 1) {
    handshake(confirm(true, 1, 2));
    ASSERT_TRUE(init_ok);
    // Until the session has authenticated the server, its messages may
    // carry no payload; payloads are tested here.
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server));
    handles = zul::channel::start_channel_stream(
        channel, &zul__setup__software_info__descriptor,
        [this](const ProtobufCMessage *m, const wuk::Bytes &payload, ZulReliabilityFlags) {
          names.push_back(reinterpret_cast<const Zul__Setup__SoftwareInfo *>(m)->name);
          if (!payload.empty()) payloads.push_back(std::string(payload.view()));
        },
        nullptr, nullptr, reads_ahead);
  }
  static std::string info(const char *name) {
    Zul__Setup__SoftwareInfo i = ZUL__SETUP__SOFTWARE_INFO__INIT;
    i.name = const_cast<char *>(name);
    std::string out(zul__setup__software_info__get_packed_size(&i), '\0');
    zul__setup__software_info__pack(&i, reinterpret_cast<uint8_t *>(out.data()));
    return out;
  }
  std::vector<std::string> names, payloads;
};

TEST_F(ChannelStreamTest, MessagesArriveInOrderBothWays) {
  start();
  for (const char *n : {"a", "b", "c"}) peer_write(info(n), std::string("p-") + n);
  const bool all = zul::testing::iterate_until([&] { return names.size() == 3; });
  if (!all)
    for (auto &r : logs.take()) ADD_FAILURE() << r.target << ": " << r.message;
  ASSERT_TRUE(all);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(payloads, (std::vector<std::string>{"p-a", "p-b", "p-c"}));
  Zul__Setup__SoftwareInfo out = ZUL__SETUP__SOFTWARE_INFO__INIT;
  for (const char *n : {"x", "y"}) {
    out.name = const_cast<char *>(n);
    EXPECT_EQ(handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, &out.base), nullptr);
  }
  GBytes *first = peer_read();
  GBytes *second = peer_read();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(bytes_text(first), info("x"));
  EXPECT_EQ(bytes_text(second), info("y"));
  g_bytes_unref(first);
  g_bytes_unref(second);
}

// A burst longer than the reads asked ahead, then the peer's close: every
// message arrives once and in order (the reads are refilled as they are
// answered), and the end comes after the last of them, once.
TEST_F(ChannelStreamTest, BurstThenCloseArrivesInOrderWhateverTheReadsAhead) {
  for (std::size_t ahead : {std::size_t{1}, std::size_t{16}}) {
    if (channel == nullptr) connect();
    names.clear();
    payloads.clear();
    reasons.values.clear();
    init_done = false;
    start(ahead);
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
      sent.push_back("m" + std::to_string(i));
      peer_write(info(sent.back().c_str()), "p" + std::to_string(i));
    }
    bool closed = false;
    wuk_stream_close_async(WUK_STREAM(server), 0, nullptr,
                           +[](GObject *source, GAsyncResult *result, gpointer data) {
                             g_error_free(wuk_stream_close_finish(WUK_STREAM(source), result));
                             *static_cast<bool *>(data) = true;
                           },
                           &closed);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return closed && !reasons.values.empty(); })) << ahead;
    EXPECT_EQ(names, sent) << ahead;
    ASSERT_EQ(payloads.size(), sent.size()) << ahead;
    EXPECT_EQ(payloads.front(), "p0") << ahead;
    EXPECT_EQ(payloads.back(), "p39") << ahead;
    EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR}) << ahead;
    disconnect_all();
  }
}

// Over a real stream: the undecodable message is skipped, the next one
// arrives, and the channel stays open until its stream ends.
TEST_F(ChannelStreamTest, UndecodableMessageIsSkippedAndTheChannelGoesOn) {
  start();
  peer_write(info("ok"));
  peer_write("\xff\xff");
  peer_write(info("late"));
  ASSERT_TRUE(zul::testing::iterate_until([&] { return names.size() == 2; }));
  EXPECT_EQ(names, (std::vector<std::string>{"ok", "late"}));
  EXPECT_TRUE(reasons.values.empty());
  zul_channel_close(channel, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons.values.empty(); }));
  EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER});
}

TEST_F(ChannelStreamTest, PeerCloseEndsTheChannelOnce) {
  start();
  bool closed = false;
  wuk_stream_close_async(WUK_STREAM(server), 0, nullptr,
                         +[](GObject *source, GAsyncResult *result, gpointer data) {
                           g_error_free(wuk_stream_close_finish(WUK_STREAM(source), result));
                           *static_cast<bool *>(data) = true;
                         },
                         &closed);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return closed && !reasons.values.empty(); }));
  Zul__Setup__SoftwareInfo out = ZUL__SETUP__SOFTWARE_INFO__INIT;
  out.name = const_cast<char *>("after");
  GError *error = handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, &out.base);
  if (error != nullptr) g_error_free(error);
  zul::testing::iterate_for(std::chrono::seconds(1));
  zul_channel_close(channel, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER);  // already disconnected: only logged
  zul::testing::iterate_for(std::chrono::seconds(1));
  // The peer interrupted the stream: a transport error, emitted once.
  EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR});
}

// A close under way keeps its reason when another close follows before it
// is done: the server's end of the session (normal) while a data channel
// that could not open any more asks the session to end with its error.
TEST_F(ChannelStreamTest, CloseUnderWayKeepsItsReason) {
  struct Case {
    ZulDisconnectionReason first, second;
  };
  const Case cases[] = {
      {ZUL_DISCONNECTION_REASON_NORMAL, ZUL_DISCONNECTION_REASON_GENERIC_ERROR},
      {ZUL_DISCONNECTION_REASON_NORMAL, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR},
      {ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED, ZUL_DISCONNECTION_REASON_NORMAL},
  };
  for (const Case &c : cases) {
    disconnect_all();
    reasons.values.clear();
    connect();
    init_done = false;
    init_ok = FALSE;
    start();
    zul_channel_close(channel, c.first);
    zul_channel_close(channel, c.second);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons.values.empty(); }));
    zul::testing::iterate_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reasons.values, std::vector<int>{c.first}) << "then " << c.second;
  }
}

TEST_F(ChannelStreamTest, CloseByTheUserIsTheReason) {
  start();
  zul_channel_close(channel, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER);
  ASSERT_TRUE(zul::testing::iterate_until([&] { return !reasons.values.empty(); }));
  zul::testing::iterate_for(std::chrono::seconds(1));
  EXPECT_EQ(reasons.values, std::vector<int>{ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER});
}

}  // namespace
