// The file-storage tests' fixture: a ZulFileStorageChannel on the client
// end of a real WebSocket/TLS pair on loopback, the test server's
// file-storage half on the other end over a temporary folder, and a helper
// that drives the channel's tasks on the test's main context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/runtime/main_context.h>
#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/features/filestorage_channel.hpp>
#include <zul/setup.pb-c.h>
#include <zul/testing/filestorage_channel_server.hpp>

#include "support/log_capture.hpp"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>

namespace zul::features::filestorage::test {

using zul::testing::iterate_until;

// Drives a task on the main context until it ends; its output.
template <typename T>
T fs_drive(wuk::rt::Task<T> task, int seconds = 20) {
  auto out = std::make_shared<std::optional<T>>();
  wuk::rt::spawn_local(g_main_context_default(), [](wuk::rt::Task<T> t, std::shared_ptr<std::optional<T>> o)
                                                     -> wuk::rt::Task<void> { o->emplace(co_await std::move(t)); }(
                                                     std::move(task), out));
  EXPECT_TRUE(iterate_until([&] { return out->has_value(); }, std::chrono::seconds(seconds))) << "the task did not end";
  if (!out->has_value()) std::abort();
  return std::move(**out);
}

// Starts a task on the main context; `result` is filled when it ends.
template <typename T>
std::shared_ptr<std::optional<T>> fs_spawn(wuk::rt::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  wuk::rt::spawn_local(g_main_context_default(), [](wuk::rt::Task<T> t, std::shared_ptr<std::optional<T>> o)
                                                     -> wuk::rt::Task<void> { o->emplace(co_await std::move(t)); }(
                                                     std::move(task), out));
  return out;
}

inline std::string fs_error_text(const FsError &e) { return e ? e->message : "(none)"; }

// The channel on a real WebSocket/TLS pair and the server's half, without
// GoogleTest's test object or a log capture (the benchmark uses it: a
// capture makes the process log at trace, which it would then measure).
class FsChannelPair {
 public:
  virtual ~FsChannelPair() = default;

 protected:
  // Connects with the version the server confirms and starts its half.
  // `with_server` false: the server's half is left to the caller (on the
  // server stream).
  void connect(std::uint32_t minor = 2, zul::testing::FilestorageChannelServer::Options options = {},
               bool with_server = true) {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    channel_ = ZUL_FILESTORAGE_CHANNEL(g_object_new(ZUL_TYPE_FILESTORAGE_CHANNEL, "stream", client_, "id", 3u,
                                                    "session-id", "s-1", "authentication-token", "tok",
                                                    "connection-id", 7u, nullptr));
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<std::vector<int> *>(data)->push_back(reason);
                     }),
                     &reasons_);
    const auto init = zul::testing::start_channel_init(channel_);
    const std::string request = zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), minor);
    EXPECT_NE(request.find("filestorage"), std::string::npos);
    ASSERT_TRUE(zul::testing::finish_channel_init(init));
    // Payloads travel only between authenticated peers.
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_stream_));
    if (options.root.empty()) options.root = root_.path();
    if (!with_server) return;
    server_ = std::make_unique<zul::testing::FilestorageChannelServer>(WUK_STREAM(server_stream_), std::move(options));
  }

  void disconnect() {
    if (channel_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(channel_, &reasons_);
    filestorage_channel::cleanup_pending_uploads(channel_);
    EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
      server_.reset();
      g_clear_object(&server_stream_);
    }))
        << "the channel outlived its test";
    g_clear_object(&client_);
  }

  std::string root() const { return root_.path(); }

  zul::test::TempDir root_;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  ZulFileStorageChannel *channel_ = nullptr;
  std::unique_ptr<zul::testing::FilestorageChannelServer> server_;
  std::vector<int> reasons_;
};

class FsChannelFixture : public ::testing::Test, public FsChannelPair {
 protected:
  void TearDown() override { disconnect(); }

  zul::testing::LogCapture logs_{zul::log::Level::Debug};
};

}  // namespace zul::features::filestorage::test

namespace zul::features::filestorage::test {

// How many records of "ZUL:filestorage" carry exactly `text`.
inline std::size_t fs_log_count(zul::testing::LogCapture &logs, const std::string &text) {
  std::size_t n = 0;
  for (const auto &r : logs.records())
    if (r.target == "ZUL:filestorage" && r.message == text) ++n;
  return n;
}

}  // namespace zul::features::filestorage::test
