// The smart-card tests' channel fixture: a ZulSmartcardChannel on the
// client end of a real WebSocket/TLS pair on loopback; the server's end is
// scripted by the test (setup confirmation with a chosen version, envelopes
// in both directions).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <zul/features/smartcard_channel.hpp>
#include <zul/setup.pb-c.h>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>

#include "protocol/smartcard_protocol.h"
#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace zul::features::smartcard::testing {

namespace scch = zul::features::smartcard_channel;
namespace scp = zul::features::smartcard::protocol;
using Bytes = std::vector<std::uint8_t>;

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
    scch::connect_pcsc_request(channel_, [this](std::uint64_t app, std::uint32_t conn, std::uint32_t cmd,
                                                const wuk::Bytes &p) {
      requests_.push_back({app, conn, cmd, Bytes(p.data(), p.data() + p.size())});
    });
    scch::connect_app_disconnected(channel_, [this](std::uint64_t app) { gone_.push_back(app); });
    const auto init = zul::testing::start_channel_init(channel_);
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
    ASSERT_TRUE(zul::testing::finish_channel_init(init));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_));
  }

  void TearDown() override {
    if (channel_ != nullptr) {
      g_signal_handlers_disconnect_by_data(channel_, &reasons_);
      g_signal_handlers_disconnect_by_data(channel_, &notified_);
      EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
        g_clear_object(&server_);
      }))
          << "the channel outlived its test";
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
    EXPECT_TRUE(zul::testing::iterate_until([&] { return done; }));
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
    EXPECT_TRUE(zul::testing::iterate_until([&] { return done; }));
  }

  void send(const scp::ServerMessage &m, const Bytes *payload = nullptr) { peer_write(scp::encode(m), payload); }

  // Sends `m`, then a HandshakeStart, and waits for its log record: by then
  // the channel has handled `m`.
  void send_and_settle(const scp::ServerMessage &m, const Bytes *payload = nullptr) {
    send(m, payload);
    const std::uint64_t mark = ++marks_;
    send(scp::HandshakeStart{mark});
    const std::string text = "Received Handshake Start " + std::to_string(mark) + ", begin new protocol iteration";
    ASSERT_TRUE(zul::testing::iterate_until([&] { return log_count(text) == 1; }));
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

}  // namespace zul::features::smartcard::testing
