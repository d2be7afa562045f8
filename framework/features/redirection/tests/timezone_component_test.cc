// ZulTimezone on a real main channel (the test server's main half over a
// WebSocket/TLS pair on loopback) with TZ switched in the process: the
// server's setting drives the check, the user's switch and the master
// switch, same-value writes, and a refused change as a warning notice and
// "event".
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/notification.hpp>
#include <zul/features/timezone.hpp>
#include <zul/session/main_channel.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>

#include "support/log_capture.hpp"
#include "support/loopback.h"

namespace {

namespace mc = zul::session::main_channel;
namespace srv = zul::testing;
namespace tzc = zul::features::timezone_component;
namespace ns = zul::features::notification_store;
namespace nt = zul::features::notification;

class TzComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "Europe/Paris", 1);
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_));
    srv::MainChannelServer::Handlers handlers;
    handlers.on_request = [](const Zul__Setup__ConnectionRequest *) {
      srv::Confirm c;
      c.minor = 8;
      return srv::SetupReply::confirm_with(c);
    };
    handlers.on_client_message = [this](const Zul__Main__ClientMessage *m) {
      if (m == nullptr) return;
      if (m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION && m->client_information != nullptr) {
        const char *code = m->client_information->iana_timezone_code;
        sent_.push_back(code != nullptr ? code : "");
      }
      if (m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG && m->pong != nullptr) last_pong_ = m->pong->ping_timestamp;
    };
    peer_ = std::make_unique<srv::MainChannelServer>(WUK_STREAM(server_), handlers);
    mc::CreateParams params;
    params.stream = WUK_STREAM(client_);
    params.id = 11;
    params.session_id = "session-1";
    params.authentication_token = "token-1";
    channel_ = mc::create(params);
    bool done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &done);
    ASSERT_TRUE(zul::testing::iterate_until([&] { return done; }));
    tz_ = tzc::timezone_new();
    store_ = ns::store_new();
    g_signal_connect(tz_, "notify", G_CALLBACK(+[](GObject *, GParamSpec *p, gpointer d) {
                       (*static_cast<std::map<std::string, int> *>(d))[g_param_spec_get_name(p)]++;
                     }),
                     &notified_);
    g_signal_connect(tz_, "event", G_CALLBACK(+[](ZulTimezone *, const char *text, gpointer d) {
                       static_cast<std::vector<std::string> *>(d)->push_back(text);
                     }),
                     &events_);
  }

  void TearDown() override {
    if (tz_ != nullptr) {
      g_signal_handlers_disconnect_by_data(tz_, &notified_);
      g_signal_handlers_disconnect_by_data(tz_, &events_);
      tzc::set_main_channel(tz_, nullptr);
      g_clear_object(&tz_);
    }
    g_clear_object(&store_);
    peer_.reset();
    if (channel_ != nullptr) {
      g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_ID,
                                           g_signal_lookup("timezone-changed", G_OBJECT_TYPE(channel_)), 0, nullptr,
                                           nullptr, nullptr);
      g_clear_object(&channel_);
    }
    zul::testing::iterate_for(std::chrono::milliseconds(0));
    g_clear_object(&client_);
    g_clear_object(&server_);
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
  }

  // Delivers a server message and waits until the client handled it (the
  // pong of a ping sent behind it), then until the client's sends arrived
  // (a second round trip).
  void deliver(const std::string &packed) {
    peer_->send(packed);
    sync();
  }
  void sync() {
    for (int round = 0; round < 2; ++round) {
      const std::int64_t marker = -(++markers_);
      peer_->send(srv::ping(marker));
      ASSERT_TRUE(zul::testing::iterate_until([&] { return last_pong_ == marker; }));
    }
  }

  std::optional<std::string> saved_tz_;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_ = nullptr;
  std::unique_ptr<srv::MainChannelServer> peer_;
  ZulMainChannel *channel_ = nullptr;
  ZulTimezone *tz_ = nullptr;
  ZulNotificationStore *store_ = nullptr;
  std::vector<std::string> sent_;
  std::map<std::string, int> notified_;
  std::vector<std::string> events_;
  std::int64_t last_pong_ = 0;
  std::int64_t markers_ = 0;
};

TEST_F(TzComponent, ClientDecidesWaitsForTheUserThenSendsAtOnceAndClearsOnStop) {
  tzc::set_main_channel(tz_, channel_);
  deliver(srv::timezone_setting(2));  // client-decides
  EXPECT_EQ(tzc::timezone_redirection_setting(tz_), ZUL_FEATURE_SETTING_CLIENT_DECIDES);
  EXPECT_EQ(notified_["timezone-redirection-setting"], 1);
  EXPECT_FALSE(tzc::check_running(tz_));
  // The rule stopped a check that was not running: every stop sends an
  // empty zone.
  EXPECT_EQ(sent_, (std::vector<std::string>{""}));
  sent_.clear();

  tzc::set_enable_timezone_redirection(tz_, true);
  sync();
  EXPECT_TRUE(tzc::check_running(tz_));
  EXPECT_EQ(sent_, (std::vector<std::string>{"Europe/Paris"}));
  EXPECT_EQ(notified_["enable-timezone-redirection"], 1);

  // The local zone changes: the next check sends it once, a check without
  // change sends nothing.
  setenv("TZ", "Asia/Tokyo", 1);
  tzc::check_timezone_changed(tz_);
  tzc::check_timezone_changed(tz_);
  sync();
  EXPECT_EQ(sent_, (std::vector<std::string>{"Europe/Paris", "Asia/Tokyo"}));

  // Same value: nothing.
  tzc::set_enable_timezone_redirection(tz_, true);
  EXPECT_EQ(notified_["enable-timezone-redirection"], 1);

  tzc::set_enable_timezone_redirection(tz_, false);
  sync();
  EXPECT_FALSE(tzc::check_running(tz_));
  EXPECT_EQ(sent_, (std::vector<std::string>{"Europe/Paris", "Asia/Tokyo", ""}));
  EXPECT_EQ(notified_["enable-timezone-redirection"], 2);
}

TEST_F(TzComponent, AlwaysOnRunsWhateverTheUserSaysUntilAllowIsFalse) {
  tzc::set_main_channel(tz_, channel_);
  deliver(srv::timezone_setting(1));  // always-on
  EXPECT_TRUE(tzc::check_running(tz_));
  EXPECT_EQ(sent_, (std::vector<std::string>{"Europe/Paris"}));
  notified_.clear();

  tzc::set_allow_timezone_redirection(tz_, true);  // same value
  EXPECT_TRUE(notified_.empty());

  tzc::set_allow_timezone_redirection(tz_, false);
  EXPECT_FALSE(tzc::check_running(tz_));
  EXPECT_EQ(tzc::timezone_redirection_setting(tz_), ZUL_FEATURE_SETTING_ALWAYS_OFF);
  EXPECT_EQ(notified_["allow-timezone-redirection"], 1);
  EXPECT_EQ(notified_["timezone-redirection-setting"], 1);
  sync();
  // The stop asks for an empty zone; the main channel still sends it, as
  // the server's own setting is not always-off.
  EXPECT_EQ(sent_, (std::vector<std::string>{"Europe/Paris", ""}));
}

TEST_F(TzComponent, AttachingAppliesNoRuleAndAReplacedChannelGetsNoResend) {
  deliver(srv::timezone_setting(1));
  tzc::set_main_channel(tz_, channel_);
  sync();
  EXPECT_FALSE(tzc::check_running(tz_));
  EXPECT_TRUE(sent_.empty());
  // The setting the channel brought is announced, so that what shows it
  // follows.
  EXPECT_EQ(tzc::timezone_redirection_setting(tz_), ZUL_FEATURE_SETTING_ALWAYS_ON);
  EXPECT_EQ(notified_["timezone-redirection-setting"], 1);
  // Detached: the setting reads always-off, announced too.
  tzc::set_main_channel(tz_, nullptr);
  EXPECT_EQ(tzc::timezone_redirection_setting(tz_), ZUL_FEATURE_SETTING_ALWAYS_OFF);
  EXPECT_EQ(notified_["timezone-redirection-setting"], 2);
}

TEST_F(TzComponent, RefusedChangeGivesAWarningNoticeAndEvent) {
  tzc::set_main_channel(tz_, channel_);
  // Without a store: only the event.
  deliver(srv::timezone_status(1));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "This user does not have permission to perform this operation.");

  tzc::set_notification_store(tz_, store_);
  deliver(srv::timezone_status(2));
  deliver(srv::timezone_status(0));  // applied: nothing
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1], "The setting could not be saved. Please try again.");
  ASSERT_EQ(ns::num_items(store_), 1u);
  EXPECT_TRUE(ns::needs_attention(store_));
  GListModel *m = ns::model(store_);
  auto *n = ZUL_NOTIFICATION(g_list_model_get_item(m, 0));
  EXPECT_EQ(nt::level(n), ZUL_NOTIFICATION_LEVEL_WARNING);
  EXPECT_EQ(nt::heading_text(n), "Time Zone Redirection.");
  EXPECT_EQ(nt::text(n), "The setting could not be saved. Please try again.");
  // The same failure again while its notice is held files nothing more
  // (each event still told); once dismissed, it files again; another
  // failure files its own.
  const std::uint64_t first = nt::id(n);
  g_object_unref(n);
  g_object_unref(m);
  for (int i = 0; i < 5; ++i) deliver(srv::timezone_status(2));
  EXPECT_EQ(events_.size(), 7u);
  EXPECT_EQ(ns::num_items(store_), 1u);
  ns::remove(store_, first);
  deliver(srv::timezone_status(2));
  EXPECT_EQ(ns::num_items(store_), 1u);
  deliver(srv::timezone_status(1));
  EXPECT_EQ(ns::num_items(store_), 2u);
}

TEST_F(TzComponent, DisposedComponentIsNotKeptAliveByTheChannel) {
  tzc::set_main_channel(tz_, channel_);
  deliver(srv::timezone_setting(1));
  GObject *alive = G_OBJECT(tz_);
  g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
  g_signal_handlers_disconnect_by_data(tz_, &notified_);
  g_signal_handlers_disconnect_by_data(tz_, &events_);
  g_clear_object(&tz_);
  EXPECT_EQ(alive, nullptr);
  // The channel's later reports reach nothing.
  deliver(srv::timezone_setting(2));
  deliver(srv::timezone_status(1));
}

}  // namespace
