// The custom channel on a real WebSocket/TLS pair on loopback, the test
// server's custom half on the other end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <zul/testing/custom_channel_server.hpp>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/testing/main_loop.hpp>

#include "support/log_capture.hpp"
#include "support/loopback.h"
#include "zul/zul-custom-channel.h"

namespace {


class CustomChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    // The connector trusts its server; payloads need it.
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    ZulChannelName *name = zul_channel_name_new("demo", "echo");
    channel_ = ZUL_CUSTOM_CHANNEL(g_object_new(ZUL_TYPE_CUSTOM_CHANNEL, "stream", client_, "id", 3u, "session-id",
                                               "s-1", "authentication-token", "tok", "connection-id", 7u,
                                               "channel-name", name, "is-extension", TRUE, nullptr));
    zul_channel_name_unref(name);
    g_signal_connect(channel_, "message-received", G_CALLBACK(+[](GObject *, GBytes *b, gpointer d) {
                       gsize n = 0;
                       const char *p = static_cast<const char *>(g_bytes_get_data(b, &n));
                       static_cast<CustomChannelTest *>(d)->received_.emplace_back(p, n);
                     }),
                     this);
    g_signal_connect(channel_, "channel-disconnected", G_CALLBACK(+[](GObject *, gpointer d) {
                       static_cast<CustomChannelTest *>(d)->disconnects_++;
                     }),
                     this);
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer d) {
                       static_cast<CustomChannelTest *>(d)->reasons_.push_back(reason);
                     }),
                     this);
    bool init_done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &init_done);
    request_ = zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), 0);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return init_done; }));
    zul::testing::CustomChannelServer::Options options;
    server_ = std::make_unique<zul::testing::CustomChannelServer>(WUK_STREAM(server_stream_), options);
  }

  void TearDown() override {
    g_signal_handlers_disconnect_by_data(channel_, this);
    if (channel_ != nullptr) zul_channel_close(ZUL_CHANNEL(channel_), ZUL_DISCONNECTION_REASON_NORMAL);
    g_clear_object(&channel_);
    server_.reset();
    zul::testing::iterate_for(std::chrono::milliseconds(20));
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
  }

  void server_send(const std::string &payload, WukDeliveryStrategy strategy) {
    GBytes *p = payload.empty() ? nullptr : g_bytes_new(payload.data(), payload.size());
    WukMessage *m = wuk_message_new(g_bytes_new("", 0), p, strategy);
    wuk_stream_write_async(WUK_STREAM(server_stream_), m, nullptr,
                           +[](GObject *s, GAsyncResult *r, gpointer) { wuk_stream_write_finish(WUK_STREAM(s), r, nullptr); },
                           nullptr);
  }

  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  ZulCustomChannel *channel_ = nullptr;
  std::unique_ptr<zul::testing::CustomChannelServer> server_;
  std::string request_;
  std::vector<std::string> received_;
  std::vector<int> reasons_;
  int disconnects_ = 0;
};

TEST_F(CustomChannelTest, TheHandshakeNamesTheInstance) {
  // The request carries the instance's namespace and name, not "custom".
  EXPECT_NE(request_.find("demo"), std::string::npos);
  EXPECT_NE(request_.find("echo"), std::string::npos);
  EXPECT_EQ(request_.find("custom"), std::string::npos);
  EXPECT_TRUE(zul_custom_channel_is_extension(channel_));
}

TEST_F(CustomChannelTest, PayloadsBothWays) {
  server_send("hello", WUK_DELIVERY_STRATEGY_UNRELIABLE);
  server_->send("world");
  ASSERT_TRUE(zul::testing::iterate_until([&] { return received_.size() == 2; }));
  EXPECT_EQ(received_, (std::vector<std::string>{"hello", "world"}));
  GBytes *payload = g_bytes_new("abc", 3);
  zul_extension_custom_channel_send_message(ZUL_EXTENSION_CUSTOM_CHANNEL(channel_), payload);
  // The caller's reference stays its own.
  EXPECT_EQ(g_bytes_get_size(payload), 3u);
  g_bytes_unref(payload);
  // Close only logs: later sends still arrive.
  zul_extension_custom_channel_close(ZUL_EXTENSION_CUSTOM_CHANNEL(channel_));
  zul_custom_channel_send_message(channel_, g_bytes_new("def", 3));
  ASSERT_TRUE(zul::testing::iterate_until([&] { return server_->payloads().size() == 2; }));
  EXPECT_EQ(server_->payloads(), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(disconnects_, 0);
}

TEST_F(CustomChannelTest, AnEmptyPayloadIsAProtocolError) {
  server_send("", WUK_DELIVERY_STRATEGY_RELIABLE);
  server_->send("after");
  ASSERT_TRUE(zul::testing::iterate_until([&] { return disconnects_ == 1; }));
  zul::testing::iterate_for(std::chrono::milliseconds(50));
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(reasons_, (std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR}));
  EXPECT_TRUE(received_.empty());  // nothing after the disconnection
}

TEST_F(CustomChannelTest, ABodyThatIsNotProtobufEndsTheChannel) {
  server_->send_raw("\xff\xff", "x");
  ASSERT_TRUE(zul::testing::iterate_until([&] { return disconnects_ == 1; }));
  server_->send("late");
  zul::testing::iterate_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(received_.empty());
}

}  // namespace
