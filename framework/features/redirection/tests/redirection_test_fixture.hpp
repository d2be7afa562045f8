// The redirection tests' fixture: a ZulRedirectionChannel on the client end
// of a real WebSocket/TLS pair on loopback, connected (setup confirmed at
// 1.2), the test server's redirection half on the other end, and records
// of the channel's notifications, signals and log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/redirection_channel.hpp>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/redirection_channel_server.hpp>

#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace zul::features::redirection::test {

using Server = zul::testing::RedirectionChannelServer;

struct RdJob {
  std::string title;
  guint64 job_id;
  std::string printer;
  std::string resource;
};

class RdChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    channel_ = ZUL_REDIRECTION_CHANNEL(g_object_new(ZUL_TYPE_REDIRECTION_CHANNEL, "stream", client_, "id", 3u,
                                                    "session-id", "s-1", "authentication-token", "tok",
                                                    "connection-id", 7u, nullptr));
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<RdChannelFixture *>(data)->reasons_.push_back(reason);
                     }),
                     this);
    g_signal_connect(channel_, "notify::printer-redirection-status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer d) {
                       ++static_cast<RdChannelFixture *>(d)->printer_notifies_;
                     }),
                     this);
    g_signal_connect(channel_, "notify::battery-redirection-status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer d) {
                       ++static_cast<RdChannelFixture *>(d)->battery_notifies_;
                     }),
                     this);
    g_signal_connect(channel_, "printer-job-ready",
                     G_CALLBACK(+[](ZulRedirectionChannel *, const char *title, guint64 id, const char *printer,
                                    const char *resource, gpointer d) {
                       static_cast<RdChannelFixture *>(d)->jobs_.push_back(RdJob{title, id, printer, resource});
                     }),
                     this);
    const auto init = zul::testing::start_channel_init(channel_);
    const std::string request = zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), 2);
    EXPECT_NE(request.find("redirection"), std::string::npos);
    ASSERT_TRUE(zul::testing::finish_channel_init(init));
    server_ = std::make_unique<Server>(WUK_STREAM(server_stream_), Server::Options{});
  }

  void TearDown() override {
    if (channel_ != nullptr) {
      g_signal_handlers_disconnect_by_data(channel_, this);
      EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
        server_.reset();
        g_clear_object(&server_stream_);
      }))
          << "the channel outlived its test";
    }
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
  }

  // Sends a HandshakeStart after the messages under test and waits for its
  // record: everything sent before it has been handled.
  void settle() {
    static std::uint64_t marker = 1000;
    const std::string text = "Received Handshake Start " + std::to_string(++marker) + ", begin new protocol iteration";
    server_->send_handshake_start(marker);
    ASSERT_TRUE(zul::testing::iterate_until([&] {
      for (const auto &r : records_)
        if (r.message == text) return true;
      for (auto &r : logs_.take()) records_.push_back(r);
      return false;
    }));
  }

  std::size_t count(zul::log::Level level, const std::string &text) {
    for (auto &r : logs_.take()) records_.push_back(r);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto &r) {
      return r.target == "ZUL:redirection" && r.level == level && r.message == text;
    }));
  }

  // Lines of `target` at `level` equal to `text`.
  std::size_t count_of(const char *target, zul::log::Level level, const std::string &text) {
    for (auto &r : logs_.take()) records_.push_back(r);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto &r) {
      return r.target == target && r.level == level && r.message == text;
    }));
  }

  // Waits until the server has read `n` client messages.
  void wait_messages(std::size_t n) {
    ASSERT_TRUE(zul::testing::iterate_until([&] { return server_->messages().size() >= n; }));
  }

  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> records_;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  ZulRedirectionChannel *channel_ = nullptr;
  std::unique_ptr<Server> server_;
  std::vector<int> reasons_;
  int printer_notifies_ = 0;
  int battery_notifies_ = 0;
  std::vector<RdJob> jobs_;
};

}  // namespace zul::features::redirection::test
