// The agent tests' fixture: a ZulAgenticChannel on the client end of a real
// WebSocket/TLS pair on loopback, connected (setup confirmed at 1.0) and
// running, the test server's agentic half on the other end, and records of
// the channel's signals and log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/agentic.hpp>
#include <zul/testing/agentic_channel_server.hpp>
#include <zul/testing/data_channel_setup.hpp>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>

#include "channel/agentic_channel_private.h"
#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace zul::features::agentic::test {

// Lets a test drive the channel from the server end and then check what it recorded in plain
// vectors. Signal handlers and the hand-fired delay starter are installed before the channel
// initialises, so nothing it emits or schedules early is lost. Tests wait by iterating the main
// loop until an effect shows: settle() watches the client's log, wait_messages() the server's
// inbox. TearDown detaches the handlers before it checks that the channel is really freed.
struct AgManifest {
  std::optional<std::string> payload;
  std::optional<int> code;
  std::string message;
};

// Delays fired by hand: the delayed manifest's 60 s on an injected clock.
struct AgHandDelays {
  // The live flag is shared with the Pending handle, so an entry knows whether its delay was
  // cancelled.
  struct Entry {
    std::uint32_t ms;
    std::function<void()> fire;
    std::shared_ptr<bool> live;
  };
  // Entries stay here after cancelling, so positions follow the order in which delays were
  // started.
  std::vector<Entry> entries;
  // Dropping the handle is the cancel: the destructor clears the shared flag and leaves the entry
  // in place.
  class Pending final : public zul::features::agentic_channel::PendingDelay {
   public:
    explicit Pending(std::shared_ptr<bool> live) : live_(std::move(live)) {}
    ~Pending() override { *live_ = false; }

   private:
    std::shared_ptr<bool> live_;
  };
  // The returned starter captures this object, which must therefore outlive whoever holds the
  // starter.
  zul::features::agentic_channel::DelayStarter starter() {
    return [this](std::uint32_t ms, std::function<void()> fire) {
      auto live = std::make_shared<bool>(true);
      entries.push_back(Entry{ms, std::move(fire), live});
      return std::make_unique<Pending>(live);
    };
  }
  // Firing does not clear the flag, so a fired delay still counts until its handle is dropped.
  std::size_t live_count() const {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const Entry &e) { return *e.live; }));
  }
  // Fires every delay still armed.
  void fire_all() {
    for (auto &e : entries) {
      // The flag is read when the entry's turn comes, so a delay cancelled by an earlier callback
      // in this pass is skipped.
      if (!*e.live) continue;
      auto f = std::move(e.fire);
      f();
    }
  }
};

class AgChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion leaves SetUp at once but TearDown still runs, which is why the pointers
    // start out null and are tested there.
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    // The session's streams are trusted: payloads travel.
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    channel_ = ZUL_AGENTIC_CHANNEL(g_object_new(ZUL_TYPE_AGENTIC_CHANNEL, "stream", client_, "id", 5u, "session-id",
                                                "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
    g_signal_connect(channel_, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<AgChannelFixture *>(data)->reasons_.push_back(reason);
                     }),
                     this);
    handler_ids_.push_back(agentic_channel::connect_permissions_received(
        channel_, [this](ZulAgenticChannel *, ZulAgenticPermissions flags) { flags_.push_back(flags); }));
    handler_ids_.push_back(agentic_channel::connect_mcp_redirection_manifest_received(
        channel_, [this](ZulAgenticChannel *, const std::optional<std::string> &payload, const GError *error) {
          // The code stays unset on success, so a test can tell success from an error whose code
          // is 0.
          AgManifest m{payload, std::nullopt, ""};
          if (error != nullptr) {
            m.code = error->code;
            m.message = error->message;
            EXPECT_EQ(error->domain, G_IO_ERROR);
          }
          manifests_.push_back(m);
        }));
    // Must come before the channel can schedule anything, or a delay would run on real time.
    agentic_channel::set_delay_starter(channel_, delays_.starter());
    // Initialisation is split so that the same thread can answer the setup request as the server
    // between start and finish.
    const auto init = zul::testing::start_channel_init(channel_);
    const std::string request = zul::testing::confirm_data_channel_setup(WUK_STREAM(server_stream_), 0);
    EXPECT_NE(request.find("agentic"), std::string::npos);
    ASSERT_TRUE(zul::testing::finish_channel_init(init));
    zul_channel_run(ZUL_CHANNEL(channel_));
    // Created last because the setup request above is read by hand from the same stream.
    server_ = std::make_unique<zul::testing::AgenticChannelServer>(WUK_STREAM(server_stream_),
                                                                   zul::testing::AgenticChannelServer::Options{});
  }

  void TearDown() override {
    if (channel_ != nullptr) {
      g_signal_handlers_disconnect_by_data(channel_, this);
      // The typed connectors' handlers capture this fixture.
      for (gulong id : handler_ids_) g_signal_handler_disconnect(channel_, id);
      // The callback drops the server before the stream it was built on.
      EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
        server_.reset();
        g_clear_object(&server_stream_);
      }))
          << "the channel outlived its test";
    }
    // Covers a SetUp that stopped early; otherwise the pointer is already null and this does
    // nothing.
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
  }

  // Newly captured lines are appended to the earlier ones, so count() looks at the whole test so
  // far.
  std::vector<zul::testing::CapturedRecord> &records() {
    for (auto &r : logs_.take()) records_.push_back(r);
    return records_;
  }

  std::size_t count(zul::log::Level level, const std::string &text) {
    auto &all = records();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto &r) {
      return r.target == "ZUL:agentic" && r.level == level && r.message == text;
    }));
  }

  // Everything the server sent before has been handled once the client logs
  // the answer to a telemetry response sent behind it.
  void settle() {
    // Static, so each call in the process gets a fresh id, starting at 900001, and an older log
    // line cannot satisfy the wait.
    static std::uint32_t marker = 900000;
    const std::string text = "Received telemetry metric response (id = " + std::to_string(++marker) +
                             ", status = Success)";
    server_->send_response(40, marker, 0);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return count(zul::log::Level::Debug, text) > 0; }));
  }

  // Waits until the server has read `n` client messages.
  void wait_messages(std::size_t n) {
    // The number is the total the server holds, not the messages added since the last wait.
    ASSERT_TRUE(zul::testing::iterate_until([&] { return server_->messages().size() >= n; }));
  }

  // Debug level is required: settle() waits for a Debug line.
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  std::vector<zul::testing::CapturedRecord> records_;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  ZulAgenticChannel *channel_ = nullptr;
  std::unique_ptr<zul::testing::AgenticChannelServer> server_;
  std::vector<int> reasons_;
  std::vector<guint> flags_;
  std::vector<AgManifest> manifests_;
  AgHandDelays delays_;
  std::vector<gulong> handler_ids_;
};

}  // namespace zul::features::agentic::test
