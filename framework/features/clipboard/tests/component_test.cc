// ZulClipboard between a stand-in monitor and a real clipboard channel over
// a WebSocket/TLS loopback against the test server's clipboard half: both
// copy directions, the two permissions, the sync modes and the user's
// activity.
#include <zul/features/clipboard.hpp>

#include "clipboard_stand_in_monitor.hpp"
#include "clipboard_test_fixture.hpp"

namespace {

using namespace clipboard_test;
namespace comp = zul::features::clipboard_component;

class ClipboardComponentTest : public ClipboardChannelLoopback {
 protected:
  void SetUp() override {
    component_ = ZUL_CLIPBOARD(g_object_new(ZUL_TYPE_CLIPBOARD, nullptr));
    monitor_ = ZUL_CLIPBOARD_MONITOR(g_object_new(zul_test_stand_in_monitor_get_type(), nullptr));
    ZUL_TEST_STAND_IN_MONITOR(monitor_)->record = &record_;
    record_.local_zul = {"zul/text"};
    comp::set_clipboard_monitor(component_, monitor_);
  }
  void TearDown() override {
    g_clear_object(&component_);
    g_clear_object(&monitor_);
    ClipboardChannelLoopback::TearDown();
  }
  // Connects (the server leaves requests unanswered) and attaches the
  // channel once ready.
  void attach(Server::Options o = {}) {
    o.answer_requests = false;
    connect_ready(std::move(o));
    comp::set_clipboard_channel(component_, channel_);
  }
  // Everything the client sent before has reached the server.
  void client_barrier() {
    cc::request_data(channel_, 424242, "barrier");
    ASSERT_TRUE(cb_iterate_until([&] {
      for (const auto &m : server_->messages_of(30))
        if (m.id == 424242) return true;
      return false;
    }));
  }
  // The offers (UpdateEvent) sent since the last call, once everything
  // sent before has reached the server.
  using Offers = std::vector<std::vector<std::string>>;
  Offers offers() {
    client_barrier();
    Offers out;
    for (const auto &m : server_->messages_of(20)) out.push_back(m.targets);
    server_->clear_messages();
    return out;
  }
  std::size_t count(const std::string &text) {
    std::size_t n = 0;
    for (const auto &r : logs_.records())
      if (r.target == "ZUL:clipboard" && r.message == text) ++n;
    return n;
  }

  ZulClipboard *component_ = nullptr;
  ZulClipboardMonitor *monitor_ = nullptr;
  MonitorStandInRecord record_;
};

TEST_F(ClipboardComponentTest, LocalClipboardToTheServer) {
  attach();
  comp::set_user_active(component_, true);
  comp::set_user_active(component_, true);  // no change: announced once
  client_barrier();
  ASSERT_EQ(server_->messages_of(20).size(), 1u);
  EXPECT_EQ(server_->messages_of(20)[0].targets, (std::vector<std::string>{"zul/text"}));
  EXPECT_EQ(count("Local targets (1, 0) propagated to remote clipboard, update 7"), 1u);
  EXPECT_EQ(count("Update 7 already handled, ignoring"), 1u);

  // The server's request reaches the monitor with the channel's id; the
  // monitor's answer goes back with its payload.
  server_->request_data("zul/text", 5);
  ASSERT_TRUE(cb_iterate_until([&] { return record_.requested.size() == 1; }));
  EXPECT_EQ(record_.requested[0], std::make_tuple(5u, std::string("zul/text"), 4u));
  GBytes *hi = g_bytes_new_static("hi", 2);
  zul_clipboard_monitor_notify_data_retrieved(monitor_, 5, "zul/text", hi, ZUL_CLIPBOARD_ERROR_NONE, 4);
  g_bytes_unref(hi);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(40).size() == 1; }));
  EXPECT_EQ(server_->messages_of(40)[0].id, 5u);
  EXPECT_EQ(server_->messages_of(40)[0].payload, std::optional<std::string>("hi"));
}

// A local owner that has not listed its formats when the user comes in is
// no empty clipboard: nothing goes out until the formats come, and then
// they go out however late; not once the user has left.
TEST_F(ClipboardComponentTest, LocalFormatsNotYetKnownAreAwaited) {
  attach();
  record_.targets_known = false;
  comp::set_user_active(component_, true);
  EXPECT_EQ(offers(), Offers{});
  g_usleep(G_USEC_PER_SEC + G_USEC_PER_SEC / 5);
  record_.targets_known = true;
  record_.update_id = 8;
  zul_clipboard_monitor_notify_update(monitor_);
  EXPECT_EQ(offers(), Offers{{"zul/text"}});

  // Away before the formats came: they wait for the next activation.
  comp::set_user_active(component_, false);
  record_.targets_known = false;
  record_.update_id = 20;
  comp::set_user_active(component_, true);
  comp::set_user_active(component_, false);
  record_.targets_known = true;
  record_.update_id = 21;
  zul_clipboard_monitor_notify_update(monitor_);
  EXPECT_EQ(offers(), Offers{});
  comp::set_user_active(component_, true);
  EXPECT_EQ(offers(), Offers{{"zul/text"}});

  // The new owner seen just after the activation: waited for as well.
  comp::set_user_active(component_, false);
  comp::set_user_active(component_, true);
  record_.targets_known = false;
  record_.update_id = 30;
  zul_clipboard_monitor_notify_update(monitor_);
  EXPECT_EQ(offers(), Offers{});
  g_usleep(G_USEC_PER_SEC + G_USEC_PER_SEC / 5);
  record_.targets_known = true;
  record_.update_id = 31;
  zul_clipboard_monitor_notify_update(monitor_);
  EXPECT_EQ(offers(), Offers{{"zul/text"}});
}

// A copy another program makes while the user stays in the session (a
// password manager's auto-copy, a copy on a hotkey) goes to the remote as it
// is made, however long after the user came in; made while the user is
// away, it waits for the next activation.
TEST_F(ClipboardComponentTest, CopiesMadeWhileTheUserStaysInTheSessionGoOut) {
  attach();
  comp::set_user_active(component_, true);
  (void)offers();
  g_usleep(G_USEC_PER_SEC + G_USEC_PER_SEC / 2);
  for (guint32 id : {40u, 41u}) {
    record_.update_id = id;
    zul_clipboard_monitor_notify_update(monitor_);
    EXPECT_EQ(offers(), Offers{{"zul/text"}}) << "update " << id;
  }
  // The same update seen twice goes out once.
  zul_clipboard_monitor_notify_update(monitor_);
  EXPECT_EQ(offers(), Offers{});
  comp::set_user_active(component_, false);
  record_.update_id = 42;
  zul_clipboard_monitor_notify_update(monitor_);
  EXPECT_EQ(offers(), Offers{});
  comp::set_user_active(component_, true);
  EXPECT_EQ(offers(), Offers{{"zul/text"}});
}

TEST_F(ClipboardComponentTest, RemoteClipboardOfferedOnDeactivation) {
  attach();
  server_->send_update({"zul/text", "zul/html"});
  server_->send_update({"zul/rtf"});  // only the last list is offered
  sync();
  EXPECT_TRUE(record_.parsed.empty());  // nothing offered while active
  comp::set_user_active(component_, false);
  ASSERT_EQ(record_.parsed.size(), 1u);
  EXPECT_EQ(record_.parsed[0].first, 8u);
  EXPECT_EQ(count("Remote targets (1) propagated to local clipboard, update 8"), 1u);
  // The next activation does not send the remote targets back.
  comp::set_user_active(component_, true);
  EXPECT_EQ(count("Update 8 already handled, ignoring"), 1u);
  // A local paste asks the server; its answer completes the request.
  server_->options().contents = {{"zul/rtf", "{\\rtf1}"}};
  server_->options().answer_requests = true;
  zul_clipboard_monitor_notify_request_data(monitor_, 9, "zul/rtf");
  ASSERT_TRUE(cb_iterate_until([&] { return record_.stored.size() == 1; }));
  EXPECT_EQ(record_.stored[0].id, 9u);
  EXPECT_EQ(record_.stored[0].data, std::optional<std::string>("{\\rtf1}"));
  // An empty remote list hands an empty list to the monitor.
  server_->send_update({});
  sync();
  comp::set_user_active(component_, false);
  ASSERT_EQ(record_.parsed.size(), 2u);
  EXPECT_EQ(record_.parsed[1].first, 0u);
  client_barrier();
  EXPECT_TRUE(server_->messages_of(20).empty());
}

TEST_F(ClipboardComponentTest, CopyToRemoteRefused) {
  g_object_set(component_, "allow-copy-to-remote", FALSE, nullptr);
  attach();
  comp::set_user_active(component_, true);
  EXPECT_EQ(count("Copying to the remote clipboard is not allowed, ignoring"), 1u);
  server_->request_data("zul/text", 3);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(40).size() == 1; }));
  const auto answer = server_->messages_of(40)[0];
  EXPECT_EQ(answer.id, 3u);
  EXPECT_EQ(answer.error, ZUL_CLIPBOARD_ERROR_GENERIC);
  EXPECT_FALSE(answer.payload.has_value());
  EXPECT_TRUE(record_.requested.empty());
  EXPECT_TRUE(server_->messages_of(20).empty());
  // Data the monitor still retrieves goes out as GENERIC without bytes.
  GBytes *d = g_bytes_new_static("x", 1);
  zul_clipboard_monitor_notify_data_retrieved(monitor_, 6, "zul/text", d, ZUL_CLIPBOARD_ERROR_NONE, 4);
  g_bytes_unref(d);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(40).size() == 2; }));
  EXPECT_EQ(server_->messages_of(40)[1].error, ZUL_CLIPBOARD_ERROR_GENERIC);
  EXPECT_FALSE(server_->messages_of(40)[1].payload.has_value());
}

TEST_F(ClipboardComponentTest, CopyToLocalRefused) {
  attach();
  g_object_set(component_, "allow-copy-to-local", FALSE, nullptr);
  server_->send_update({"zul/text"});
  sync();
  // Forgotten, also when the permission comes back before deactivation.
  g_object_set(component_, "allow-copy-to-local", TRUE, nullptr);
  comp::set_user_active(component_, false);
  EXPECT_TRUE(record_.parsed.empty());
  // Accepted, then the permission is withdrawn: nothing is offered.
  server_->send_update({"zul/text"});
  sync();
  g_object_set(component_, "allow-copy-to-local", FALSE, nullptr);
  comp::set_user_active(component_, false);
  EXPECT_TRUE(record_.parsed.empty());
  EXPECT_EQ(count("Copying to the local clipboard is not allowed, ignoring"), 1u);
  // A local paste is answered locally with nothing; server data too.
  zul_clipboard_monitor_notify_request_data(monitor_, 11, "zul/text");
  ASSERT_EQ(record_.stored.size(), 1u);
  EXPECT_FALSE(record_.stored[0].data.has_value());
  server_->send_data("zul/text", 12, 0, std::string("remote"));
  ASSERT_TRUE(cb_iterate_until([&] { return record_.stored.size() == 2; }));
  EXPECT_FALSE(record_.stored[1].data.has_value());
  client_barrier();
  for (const auto &m : server_->messages_of(30)) EXPECT_NE(m.id, 11u);
}

TEST_F(ClipboardComponentTest, OnConnectionSyncRunsOnce) {
  comp::set_clipboard_sync_mode(component_, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  attach();
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  EXPECT_EQ(count("Clipboard sync mode: on-connection"), 1u);
  EXPECT_EQ(count("On connection clipboard sync, propagating the local targets"), 1u);
  // A new iteration does not sync again, nor does a later channel.
  server_->start_iteration(2);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(10).size() == 2 && cc::ready(channel_); }));
  comp::set_clipboard_channel(component_, nullptr);
  EXPECT_EQ(comp::monitor(component_), nullptr);
  comp::set_clipboard_monitor(component_, monitor_);
  comp::set_clipboard_channel(component_, channel_);
  client_barrier();
  EXPECT_EQ(server_->messages_of(20).size(), 1u);
}

TEST_F(ClipboardComponentTest, OnConnectionSkipsWithoutPasteAndDoesNotRetry) {
  comp::set_clipboard_sync_mode(component_, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  Server::Options o;
  o.writing = {};
  attach(o);
  EXPECT_EQ(count("On connection clipboard sync skipped, paste to the remote session is disabled"), 1u);
  server_->options().writing = {"zul/text"};
  server_->start_iteration(2);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(10).size() == 2 && cc::paste_enabled(channel_); }));
  client_barrier();
  EXPECT_TRUE(server_->messages_of(20).empty());
}

TEST_F(ClipboardComponentTest, OnConnectionSetAfterReadyWaitsForTheNextIteration) {
  attach();
  comp::set_clipboard_sync_mode(component_, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  client_barrier();
  EXPECT_TRUE(server_->messages_of(20).empty());
  server_->start_iteration(2);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  EXPECT_EQ(count("On connection clipboard sync skipped, clipboard channel is not ready"), 1u);
}

TEST_F(ClipboardComponentTest, NoChannelNoMonitor) {
  comp::set_clipboard_monitor(component_, nullptr);
  comp::set_user_active(component_, true);
  EXPECT_EQ(count("No clipboard monitor, ignoring"), 1u);
  // The first activation with a channel (and a monitor) announces.
  comp::set_clipboard_monitor(component_, monitor_);
  attach();
  comp::set_user_active(component_, true);
  ASSERT_TRUE(cb_iterate_until([&] { return server_->messages_of(20).size() == 1; }));
  // The component gone, the channel's signals reach nothing.
  g_clear_object(&component_);
  server_->request_data("zul/text", 1);
  sync();
  EXPECT_TRUE(record_.requested.empty());
}

}  // namespace
