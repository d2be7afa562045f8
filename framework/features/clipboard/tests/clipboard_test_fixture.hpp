// The clipboard tests' fixture: a ZulClipboardChannel on the client end of
// a real WebSocket/TLS pair on loopback, the test server's clipboard half on
// the other end, and what the channel's signals brought.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/features/clipboard_channel.hpp>
#include <zul/setup.pb-c.h>
#include <zul/testing/clipboard_channel_server.hpp>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>

#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace clipboard_test {

namespace cc = zul::features::clipboard_channel;
using Server = zul::testing::ClipboardChannelServer;

// The thread's own context when it pushed one (the GDK monitor's tests
// leave the global default to their GDK thread).
inline bool cb_iterate_until(const std::function<bool()> &done, int seconds = 10) {
  return zul::testing::iterate_until(done, std::chrono::seconds(seconds), g_main_context_get_thread_default());
}

// The order counts, as tests compare whole vectors with it.
inline const std::vector<std::string> kClientTargets{"zul/text", "zul/image", "zul/rtf", "zul/html", "zul/raw-windows"};

// One store-data signal; data stays nullopt when no payload came, unlike an empty payload.
struct CbStored {
  std::uint32_t id;
  std::string target;
  std::optional<std::string> data;
};

// Tests call connect() or connect_ready() themselves; after that the signal handlers fill the
// vectors below while the main context is iterated, so a test waits or calls sync() before it
// looks at them.
class ClipboardChannelLoopback : public ::testing::Test {
 protected:
  // Handlers are connected before the channel's init starts, so the first "ready" and an early
  // disconnect are recorded too.
  void connect(Server::Options options = {}) {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    // The component tests see this id 4 again as the requestor of a server's request.
    channel_ = ZUL_CLIPBOARD_CHANNEL(g_object_new(ZUL_TYPE_CLIPBOARD_CHANNEL, "stream", client_, "id", 4u,
                                                  "session-id", "s-1", "authentication-token", "tok",
                                                  "connection-id", 7u, nullptr));
    // The address of reasons_ is both the handler's data and the key by which TearDown disconnects
    // it.
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<std::vector<int> *>(data)->push_back(reason);
                     }),
                     &reasons_);
    // Records the value at the time of each notification, so a change of switches while ready adds
    // a second true.
    cc::connect_ready_notify(channel_, [this] { ready_notes_.push_back(cc::ready(channel_)); });
    cc::connect_update_event(channel_, [this](char **targets) {
      std::vector<std::string> list;
      for (char **t = targets; t != nullptr && *t != nullptr; ++t) list.emplace_back(*t);
      updates_.push_back(std::move(list));
    });
    cc::connect_request_data(channel_, [this](std::uint32_t id, const char *target) {
      requests_.emplace_back(id, target);
    });
    cc::connect_store_data(channel_, [this](std::uint32_t id, const char *target, const std::optional<wuk::Bytes> &data) {
      CbStored s{id, target, std::nullopt};
      if (data) s.data = std::string(data->view());
      stored_.push_back(std::move(s));
    });
    // The same thread plays both ends: init is only started here, the server end then answers the
    // setup request, and only after that is the result waited for. Waiting first would time out.
    const auto init = zul::testing::start_channel_init(channel_);
    const std::string request = zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), 0);
    EXPECT_NE(request.find("clipboard"), std::string::npos);
    ASSERT_TRUE(zul::testing::finish_channel_init(init, std::chrono::seconds(10), g_main_context_get_thread_default()));
    // Payloads travel only between authenticated peers.
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    // Both ends are marked because the tests send payloads in both directions.
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_stream_));
    // The server half gets the stream only once the setup request has been read from it.
    server_ = std::make_unique<Server>(WUK_STREAM(server_stream_), std::move(options));
  }

  // Connects and waits for the first iteration to complete.
  void connect_ready(Server::Options options = {}) {
    // With answer_supported_targets off, "ready" does not come by itself and the wait below fails
    // after ten seconds; such a test uses connect() and sends the lists itself.
    connect(std::move(options));
    ASSERT_TRUE(cb_iterate_until([&] { return cc::ready(channel_); }));
  }

  // Everything the server sent before is handled once a RequestData sent
  // now has arrived (the messages keep their order).
  void sync() {
    // With two requests recorded, the wait ends at three and the marker, being the last, is
    // popped, which leaves the test's own two.
    const std::size_t before = requests_.size();
    server_->request_data("sync", 999999);
    ASSERT_TRUE(cb_iterate_until([&] { return requests_.size() > before; }));
    requests_.pop_back();
  }

  // A derived fixture drops its own objects first, as a reference to the channel held elsewhere
  // would fail the check below.
  void TearDown() override {
    if (channel_ == nullptr) return;
    // From here on, the disconnect caused by closing the connection is not recorded.
    g_signal_handlers_disconnect_by_data(channel_, &reasons_);
    EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
      server_.reset();
      g_clear_object(&server_stream_);
    }, std::chrono::seconds(10), g_main_context_get_thread_default()))
        << "the channel outlived its test";
    g_clear_object(&client_);
  }

  // Matches the whole message, not a part of it, and counts from the start of the test, so
  // repeated messages add up.
  std::size_t log_count(const std::string &target, const std::string &text) {
    std::size_t n = 0;
    for (const auto &r : logs_.records())
      if (r.target == target && r.message == text) ++n;
    return n;
  }

  // Declared first, so it captures before connect() runs and is destroyed after server_.
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  // Null until connect() has run, which TearDown takes as nothing to release.
  ZulClipboardChannel *channel_ = nullptr;
  std::unique_ptr<Server> server_;
  std::vector<int> reasons_;
  std::vector<bool> ready_notes_;
  std::vector<std::vector<std::string>> updates_;
  // Requests from the server as (id, target), without the markers of sync().
  std::vector<std::pair<std::uint32_t, std::string>> requests_;
  std::vector<CbStored> stored_;
};

}  // namespace clipboard_test
