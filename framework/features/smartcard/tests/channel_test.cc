// The smart-card channel on the client end of a real WebSocket/TLS pair on
// loopback, the server's end scripted here: status updates and their
// notifications, application ids by negotiated version, requests without a
// payload, attach and release, card-type reports, an empty envelope.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <zul/features/smartcard_channel.hpp>
#include <zul/setup.pb-c.h>

#include "protocol/smartcard_protocol.h"
#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace {

namespace scch = zul::features::smartcard_channel;
namespace scp = zul::features::smartcard::protocol;
using Bytes = std::vector<std::uint8_t>;

template <typename Pred>
bool scch_iterate_until(Pred done, int seconds = 10) {
  const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(100);
  }
  return true;
}

struct ScchRequest {
  std::uint64_t app_id;
  std::uint32_t connection_id, command_id;
  Bytes payload;
};

class SmartcardChannelTest : public ::testing::Test {
 protected:
  void connect(std::uint32_t minor) {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_));
    channel_ = ZUL_SMARTCARD_CHANNEL(g_object_new(ZUL_TYPE_SMARTCARD_CHANNEL, "stream", client_, "id", 3u,
                                                  "session-id", "s-1", "authentication-token", "tok",
                                                  "connection-id", 7u, nullptr));
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<std::vector<int> *>(data)->push_back(reason);
                     }),
                     &reasons_);
    g_signal_connect(channel_, "notify", G_CALLBACK(+[](GObject *, GParamSpec *pspec, gpointer data) {
                       static_cast<std::vector<std::string> *>(data)->push_back(pspec->name);
                     }),
                     &notified_);
    scch::connect_pcsc_request(channel_, [this](std::uint64_t app, std::uint32_t conn, std::uint32_t cmd, GBytes *p) {
      gsize n = 0;
      const auto *d = static_cast<const std::uint8_t *>(g_bytes_get_data(p, &n));
      requests_.push_back({app, conn, cmd, Bytes(d, d + n)});
    });
    scch::connect_app_disconnected(channel_, [this](std::uint64_t app) { gone_.push_back(app); });
    bool init_done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &init_done);
    auto request = peer_read();
    ASSERT_TRUE(request.has_value());
    EXPECT_NE(std::string(request->first.begin(), request->first.end()).find("smartcard"), std::string::npos);
    Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
    version.major = 1;
    version.minor = minor;
    Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
    c.channel_connection_id = 77;
    c.protocol_version = &version;
    Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
    m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM;
    m.channel_connection_confirm = &c;
    Bytes out(zul__setup__server_message__get_packed_size(&m));
    zul__setup__server_message__pack(&m, out.data());
    peer_write(out);
    ASSERT_TRUE(scch_iterate_until([&] { return init_done; }));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_));
  }

  void TearDown() override {
    if (channel_ != nullptr) {
      GObject *alive = G_OBJECT(channel_);
      g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
      g_signal_handlers_disconnect_by_data(channel_, &reasons_);
      g_signal_handlers_disconnect_by_data(channel_, &notified_);
      g_clear_object(&channel_);
      g_clear_object(&server_);
      EXPECT_TRUE(scch_iterate_until([&] { return alive == nullptr; })) << "the channel outlived its test";
      if (alive != nullptr) g_object_remove_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
    }
    g_clear_object(&server_);
    g_clear_object(&client_);
  }

  // One message from the client: body and payload.
  std::optional<std::pair<Bytes, Bytes>> peer_read() {
    WukMessage *message = nullptr;
    bool done = false;
    struct Ctx {
      WukMessage **message;
      bool *done;
    } ctx{&message, &done};
    wuk_stream_read_async(WUK_STREAM(server_), nullptr,
                          +[](GObject *source, GAsyncResult *result, gpointer data) {
                            auto *c = static_cast<Ctx *>(data);
                            *c->message = wuk_stream_read_finish(WUK_STREAM(source), result, nullptr);
                            *c->done = true;
                          },
                          &ctx);
    EXPECT_TRUE(scch_iterate_until([&] { return done; }));
    if (message == nullptr) return std::nullopt;
    auto bytes_of = [](GBytes *b) {
      if (b == nullptr) return Bytes{};
      gsize n = 0;
      const auto *d = static_cast<const std::uint8_t *>(g_bytes_get_data(b, &n));
      Bytes out(d, d + n);
      g_bytes_unref(b);
      return out;
    };
    std::pair<Bytes, Bytes> out{bytes_of(wuk_message_body(message)), bytes_of(wuk_message_payload(message))};
    g_object_unref(message);
    return out;
  }

  void peer_write(const Bytes &body, const Bytes *payload = nullptr) {
    GBytes *p = payload != nullptr ? g_bytes_new(payload->data(), payload->size()) : nullptr;
    WukMessage *message = wuk_message_new(g_bytes_new(body.data(), body.size()), p, WUK_DELIVERY_STRATEGY_RELIABLE);
    bool done = false;
    wuk_stream_write_async(WUK_STREAM(server_), message, nullptr,
                           +[](GObject *source, GAsyncResult *result, gpointer data) {
                             EXPECT_TRUE(wuk_stream_write_finish(WUK_STREAM(source), result, nullptr));
                             *static_cast<bool *>(data) = true;
                           },
                           &done);
    EXPECT_TRUE(scch_iterate_until([&] { return done; }));
  }

  void send(const scp::ServerMessage &m, const Bytes *payload = nullptr) { peer_write(scp::encode(m), payload); }

  // Sends `m`, then a HandshakeStart, and waits for its log record: by then
  // the channel has handled `m`.
  void send_and_settle(const scp::ServerMessage &m, const Bytes *payload = nullptr) {
    send(m, payload);
    const std::uint64_t mark = ++marks_;
    send(scp::HandshakeStart{mark});
    const std::string text = "Received Handshake Start " + std::to_string(mark) + ", begin new protocol iteration";
    ASSERT_TRUE(scch_iterate_until([&] { return log_count(text) == 1; }));
  }

  std::size_t log_count(const std::string &text) {
    zul::log::flush();
    std::size_t n = 0;
    for (const auto &r : logs_.records())
      if (r.target == "ZUL:smartcard" && r.message == text) ++n;
    return n;
  }

  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_ = nullptr;
  ZulSmartcardChannel *channel_ = nullptr;
  std::vector<int> reasons_;
  std::vector<std::string> notified_;
  std::vector<ScchRequest> requests_;
  std::vector<std::uint64_t> gone_;
  std::uint64_t marks_ = 0;
};

TEST_F(SmartcardChannelTest, StatusUpdatesSetAndNotifyOnlyChanges) {
  connect(4);
  send_and_settle(scp::StatusUpdate{1, true});
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_AVAILABLE);
  EXPECT_TRUE(scch::cache_enabled(channel_));
  EXPECT_EQ(notified_, (std::vector<std::string>{"status", "cache-enabled"}));
  EXPECT_EQ(log_count("Received status update: Available (enable cache: true)"), 1u);
  notified_.clear();
  send_and_settle(scp::StatusUpdate{1, true});
  EXPECT_TRUE(notified_.empty());
  // Numbers outside the enumeration change nothing, the flag neither.
  for (std::int32_t bad : {4, -1}) {
    send_and_settle(scp::StatusUpdate{bad, false});
    EXPECT_EQ(log_count("Invalid smartcard status: " + std::to_string(bad)), 1u);
  }
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_AVAILABLE);
  EXPECT_TRUE(scch::cache_enabled(channel_));
  EXPECT_TRUE(notified_.empty());
  struct Row {
    std::int32_t wire;
    ZulFeatureStatus want;
  };
  for (const Row &r : {Row{2, ZUL_FEATURE_STATUS_ACTIVE}, Row{3, ZUL_FEATURE_STATUS_BUSY},
                       Row{0, ZUL_FEATURE_STATUS_NOT_AVAILABLE}}) {
    send_and_settle(scp::StatusUpdate{r.wire, true});
    EXPECT_EQ(scch::status(channel_), r.want) << r.wire;
  }
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(SmartcardChannelTest, ApplicationIdsByNegotiatedVersion) {
  struct Row {
    std::uint32_t minor;
    std::uint64_t app_id;
  };
  for (const Row &r : {Row{1, 7}, Row{2, 4242}, Row{4, 4242}}) {
    SCOPED_TRACE(r.minor);
    TearDown();
    channel_ = nullptr;
    requests_.clear();
    gone_.clear();
    connect(r.minor);
    // Requests pass before any attach, in any status.
    const Bytes record = {0x01, 0x02, 0x03};
    send_and_settle(scp::PcscRequest{7, 9, 4242}, &record);
    send_and_settle(scp::PcscAppDisconnected{7, 4242});
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].app_id, r.app_id);
    EXPECT_EQ(requests_[0].connection_id, 7u);
    EXPECT_EQ(requests_[0].command_id, 9u);
    EXPECT_EQ(requests_[0].payload, record);
    EXPECT_EQ(gone_, (std::vector<std::uint64_t>{r.app_id}));
  }
}

TEST_F(SmartcardChannelTest, RequestWithoutPayloadIsDropped) {
  connect(4);
  send_and_settle(scp::PcscRequest{7, 9, 4242});
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(log_count("Received PCSC request with no payload"), 1u);
  // A HandshakeStart only logs.
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
}

TEST_F(SmartcardChannelTest, AttachAndRelease) {
  connect(4);
  send_and_settle(scp::StatusUpdate{1, false});
  EXPECT_FALSE(scch::detach(channel_));
  ASSERT_TRUE(scch::attach(channel_));
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_ATTACHING);
  EXPECT_FALSE(scch::attach(channel_));
  auto m = peer_read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (Bytes{0x52, 0x00}));
  EXPECT_TRUE(m->second.empty());
  send_and_settle(scp::StatusUpdate{2, false});
  EXPECT_FALSE(scch::attach(channel_));
  ASSERT_TRUE(scch::detach(channel_));
  EXPECT_EQ(scch::status(channel_), ZUL_FEATURE_STATUS_DETACHING);
  m = peer_read();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->first, (Bytes{0xA2, 0x01, 0x00}));
}

TEST_F(SmartcardChannelTest, ResponsesAndCardReportsByVersion) {
  for (std::uint32_t minor : {4u, 1u}) {
    SCOPED_TRACE(minor);
    TearDown();
    channel_ = nullptr;
    connect(minor);
    const Bytes atr = {0x3B, 0x8F, 0x80};
    scch::card_identified(channel_, 2, atr);
    scch::card_identified(channel_, 1, atr);
    GBytes *reply = g_bytes_new("\x00\x00\x00\x00", 4);
    scch::send_pcsc_response(channel_, 4242, 7, 9, reply);
    g_bytes_unref(reply);
    if (minor >= 2) {
      auto m = peer_read();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->first, scp::encode(scp::ClientMessage{scp::AtrCacheUpdate{{}, {atr}}}));
      m = peer_read();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->first, scp::encode(scp::ClientMessage{scp::AtrCacheUpdate{{atr}, {}}}));
    }
    // Below 1.2 the reports were dropped: the reply comes first.
    auto m = peer_read();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->first, (Bytes{0xF2, 0x01, 0x07, 0x08, 0x07, 0x10, 0x09, 0x18, 0x92, 0x21}));
    EXPECT_EQ(m->second, (Bytes{0, 0, 0, 0}));
  }
}

TEST_F(SmartcardChannelTest, EmptyEnvelopeIsAProtocolError) {
  connect(4);
  send(scp::NoMember{});
  ASSERT_TRUE(scch_iterate_until([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_, (std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR}));
}

}  // namespace
