// Opening a connection: the main stream, the main channel's handshake with
// retries and back-off on the main loop, the 3 s rule on an injected clock,
// the last error returned unchanged, cancellation, channel ids.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zul/channel/stats.hpp>
#include <zul/session/connection.hpp>
#include <zul/session/status.hpp>
#include <zul/zul-channel-enums.h>

#include "connection_fakes.hpp"

using namespace connection_test;
using zul::session::ConnectionError;
using zul::session::OpenSettings;

namespace {

class OpeningTest : public testing::Test {
 protected:
  void SetUp() override {
    capture_logs();
    init_script().clear();
    opener = std::make_shared<ScriptedOpener>();
    opener->clock_us = &clock_us;
    target = zul_session_target_new("session-1", "token-1");
    stats = zul::channel::stats::create();
  }
  void TearDown() override {
    g_clear_object(&connection);
    g_clear_error(&error);
    zul_session_target_unref(target);
    g_object_unref(stats);
    iterate_for(20);
  }

  OpenSettings settings(std::uint32_t failure_retries, std::uint32_t block_retries = 0) {
    OpenSettings s;
    s.session_target = target;
    s.connector = opener;
    s.stats = stats;
    s.connection_failure_retry_attempts = failure_retries;
    s.connection_block_retry_attempts = block_retries;
    s.main_channel_type = test_main_channel_get_type();
    s.clock = [this] { return clock_us; };
    return s;
  }

  // Runs one opening to its end.
  void open(OpenSettings s) {
    bool done = false;
    zul::session::open_connection(std::move(s), [&](ZulConnection *c, GError *e) {
      connection = c != nullptr ? ZUL_CONNECTION(g_object_ref(c)) : nullptr;
      error = e != nullptr ? g_error_copy(e) : nullptr;
      done = true;
    });
    ASSERT_TRUE(iterate_until([&] { return done; }));
  }

  // Delays between consecutive stream requests, in whole milliseconds.
  std::vector<gint64> gaps_ms() const {
    std::vector<gint64> gaps;
    for (std::size_t i = 1; i < opener->times_us.size(); ++i)
      gaps.push_back((opener->times_us[i] - opener->times_us[i - 1]) / 1000);
    return gaps;
  }

  std::int64_t clock_us = 1'000'000;
  std::shared_ptr<ScriptedOpener> opener;
  ZulSessionTarget *target = nullptr;
  ZulStats *stats = nullptr;
  ZulConnection *connection = nullptr;
  GError *error = nullptr;
  MainChannelCallCounter calls;
};

TEST_F(OpeningTest, FirstAttemptBuildsTheConnectionOverTheMainStream) {
  OpenSettings s = settings(2);
  s.extension_data = "ext";
  zul::session::ConnectionMetadata metadata;
  metadata.insert("device", "laptop");
  s.metadata = metadata;
  open(std::move(s));
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  EXPECT_EQ(opener->names, std::vector<std::string>{"main"});
  ZulChannel *main_channel = zul::session::connection_main_channel(connection);
  ASSERT_NE(main_channel, nullptr);
  EXPECT_STREQ(zul_channel_get_session_id(main_channel), "session-1");
  EXPECT_STREQ(zul_channel_get_authentication_token(main_channel), "token-1");
  EXPECT_STREQ(zul_channel_get_extension_data(main_channel), "ext");
  char *sent_metadata = nullptr;
  g_object_get(main_channel, "metadata", &sent_metadata, nullptr);
  EXPECT_STREQ(sent_metadata, R"({"device":"laptop"})");
  g_free(sent_metadata);
  EXPECT_EQ(zul::session::connection_extension_data(connection), std::optional<std::string>("ext"));
  EXPECT_EQ(zul::session::connection_stats(connection), stats);
  EXPECT_EQ(zul::session::connection_connector(connection), opener);
  guint failure = 0;
  g_object_get(connection, "connection-failure-retry-attempts", &failure, nullptr);
  EXPECT_EQ(failure, 2u);
  auto logs = take_logs();
  EXPECT_EQ(connection_logs(logs, "Opening connection"),
            std::vector<std::string>{"Opening connection to session 'session-1' (max attempts: 2,0)"});
}

TEST_F(OpeningTest, NoMetadataAndNoExtensionDataLeaveBothUnset) {
  open(settings(0));
  ASSERT_NE(connection, nullptr);
  ZulChannel *main_channel = zul::session::connection_main_channel(connection);
  char *sent_metadata = nullptr;
  g_object_get(main_channel, "metadata", &sent_metadata, nullptr);
  EXPECT_EQ(sent_metadata, nullptr);
  EXPECT_EQ(zul_channel_get_extension_data(main_channel), nullptr);
  EXPECT_EQ(zul::session::connection_extension_data(connection), std::nullopt);
}

TEST_F(OpeningTest, RetryableHandshakeFailuresBackOffAndReturnTheLastError) {
  for (int i = 1; i <= 4; ++i)
    init_script().push_back(Outcome::fail(G_IO_ERROR, G_IO_ERROR_FAILED, "handshake " + std::to_string(i)));
  open(settings(3));
  EXPECT_EQ(connection, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "handshake 4");
  EXPECT_EQ(opener->names.size(), 4u);  // a new stream for every attempt
  auto gaps = gaps_ms();
  ASSERT_EQ(gaps.size(), 3u);
  const gint64 expected[] = {20, 40, 80};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(gaps[i], expected[i]) << i;
    EXPECT_LT(gaps[i], expected[i] + 1500) << i;  // milliseconds, not seconds
  }
  auto logs = take_logs();
  EXPECT_EQ(connection_logs(logs, "Failed to establish main channel"),
            (std::vector<std::string>{
                "Failed to establish main channel (handshake 1) in attempt 1, retrying to connect in 20 ms",
                "Failed to establish main channel (handshake 2) in attempt 2, retrying to connect in 40 ms",
                "Failed to establish main channel (handshake 3) in attempt 3, retrying to connect in 80 ms"}));
  EXPECT_EQ(connection_logs(logs, "Main channel object creation failed"),
            std::vector<std::string>{"Main channel object creation failed: handshake 4"});
}

// Which failures end the opening at once, with the error unchanged.
TEST_F(OpeningTest, FailuresThatEndTheOpeningAtOnce) {
  struct Case {
    const char *what;
    std::uint32_t retries;
    std::uint32_t block_retries;
    bool stream;  // the stream fails (else the handshake)
    GQuark domain;
    int code;
  };
  const Case cases[] = {
      {"no retries, stream failure", 0, 0, true, zul_connection_error_quark(), ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR},
      {"no retries, handshake failure", 0, 0, false, G_IO_ERROR, G_IO_ERROR_FAILED},
      {"TLS failure with retries left", 5, 0, true, zul_connection_error_quark(), ZUL_CONNECTION_ERROR_TLS_ERROR},
      {"refusal by the server", 5, 0, false, ZUL_PROTOCOL_ERROR, 9},
      {"busy gateway without a block budget", 5, 0, false, ZUL_PROTOCOL_ERROR, 17},
  };
  for (const Case &c : cases) {
    opener->names.clear();
    init_script().clear();
    if (c.stream)
      opener->script.push_back({c.domain, c.code, c.what, 0});
    else
      init_script().push_back(Outcome::fail(c.domain, c.code, c.what));
    g_clear_error(&error);
    open(settings(c.retries, c.block_retries));
    EXPECT_EQ(connection, nullptr) << c.what;
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(error->domain, c.domain) << c.what;
    EXPECT_EQ(error->code, c.code) << c.what;
    EXPECT_STREQ(error->message, c.what);
    EXPECT_EQ(opener->names.size(), 1u) << c.what;
  }
}

TEST_F(OpeningTest, AStreamOpeningThatTookThreeSecondsIsNotRetried) {
  const GQuark domain = zul_connection_error_quark();
  // 2.9 s: retried; then 3.0 s: the end, although retries are left.
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "slow", 2'900'000});
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "timed out", 3'000'000});
  open(settings(5));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "timed out");
  EXPECT_EQ(opener->names.size(), 2u);
}

TEST_F(OpeningTest, BusyGatewaySwitchesToTheBlockBudgetAndRetriesAtOnce) {
  const GQuark domain = zul_connection_error_quark();
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused", 0});
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused", 0});
  for (int i = 0; i < 6; ++i) init_script().push_back(Outcome::fail(ZUL_PROTOCOL_ERROR, 17, "Gateway is busy"));
  open(settings(5, 5));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, ZUL_PROTOCOL_ERROR, 17));
  // Two stream failures, then busy refusals until the counter passes 5:
  // attempts 3, 4 and 5 are retried, attempt 6 ends the opening.
  EXPECT_EQ(opener->names.size(), 6u);
  auto logs = connection_logs(take_logs(), "Failed to establish main channel (Gateway is busy)");
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "Failed to establish main channel (Gateway is busy) in attempt 3, retrying to connect in 0 ms",
                      "Failed to establish main channel (Gateway is busy) in attempt 4, retrying to connect in 0 ms",
                      "Failed to establish main channel (Gateway is busy) in attempt 5, retrying to connect in 0 ms"}));
  auto gaps = gaps_ms();
  EXPECT_GE(gaps[0], 20);
  EXPECT_GE(gaps[1], 40);
}

TEST_F(OpeningTest, AStreamFailureAfterABusyGatewayStillWaits) {
  const GQuark domain = zul_connection_error_quark();
  init_script().push_back(Outcome::fail(ZUL_PROTOCOL_ERROR, 17, "Gateway is busy"));
  opener->script.push_back({});  // the busy attempt's stream
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused", 0});
  open(settings(5, 5));
  ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  ASSERT_EQ(opener->names.size(), 3u);
  // The busy refusal is retried at once, the stream failure after the first
  // back-off delay.
  auto logs = take_logs();
  EXPECT_EQ(connection_logs(logs, "Failed to establish main channel"),
            (std::vector<std::string>{
                "Failed to establish main channel (Gateway is busy) in attempt 1, retrying to connect in 0 ms",
                "Failed to establish main channel (refused) in attempt 2, retrying to connect in 20 ms"}));
  EXPECT_GE(gaps_ms()[1], 20);
}

TEST_F(OpeningTest, CancellingDuringABackOffWaitEndsWithTaskCancelled) {
  init_script().push_back(Outcome::fail(G_IO_ERROR, G_IO_ERROR_FAILED, "first"));
  GCancellable *cancellable = g_cancellable_new();
  OpenSettings s = settings(10);
  s.cancellable = cancellable;
  bool done = false;
  zul::session::open_connection(std::move(s), [&](ZulConnection *c, GError *e) {
    EXPECT_EQ(c, nullptr);
    error = e != nullptr ? g_error_copy(e) : nullptr;
    done = true;
  });
  // The first attempt fails and the 20 ms wait starts; cancel inside it.
  ASSERT_TRUE(iterate_until([&] { return init_script().empty(); }));
  iterate_for(5);
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(iterate_until([&] { return done; }));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_STREQ(error->message, "Task cancelled");
  iterate_for(60);
  EXPECT_EQ(opener->names.size(), 1u);
  g_object_unref(cancellable);
}

TEST_F(OpeningTest, CollaborationAndTimeZoneGetTheMainChannelAndLoseItOnClose) {
  static std::vector<std::pair<GObject *, ZulChannel *>> handed;
  handed.clear();
  zul::session::ComponentHooks hooks;
  hooks.set_main_channel = [](GObject *component, ZulChannel *main_channel) {
    handed.emplace_back(component, main_channel);
  };
  zul::session::set_component_hooks(hooks);
  GObject *collaboration = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  GObject *timezone = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  OpenSettings s = settings(0);
  s.collaboration = collaboration;
  s.timezone = timezone;
  init_script().push_back(Outcome::fail(G_IO_ERROR, G_IO_ERROR_FAILED, "no"));
  open(s);
  EXPECT_TRUE(handed.empty());  // a failed opening hands nothing over
  g_clear_error(&error);
  open(s);
  ASSERT_NE(connection, nullptr);
  ZulChannel *main_channel = zul::session::connection_main_channel(connection);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0], std::make_pair(collaboration, main_channel));
  EXPECT_EQ(handed[1], std::make_pair(timezone, main_channel));
  zul::session::connection_close(connection);
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_EQ(handed[2], std::make_pair(collaboration, static_cast<ZulChannel *>(nullptr)));
  EXPECT_EQ(handed[3], std::make_pair(timezone, static_cast<ZulChannel *>(nullptr)));
  iterate_for(50);
  g_clear_object(&connection);
  zul::session::reset_component_hooks_for_tests();
  g_object_unref(collaboration);
  g_object_unref(timezone);
}

TEST_F(OpeningTest, OneChannelIdPerOpeningWhateverItsRetries) {
  init_script().push_back(Outcome::fail(G_IO_ERROR, G_IO_ERROR_FAILED, "again"));
  open(settings(3));
  ASSERT_NE(connection, nullptr);
  const guint first = zul_channel_get_id(zul::session::connection_main_channel(connection));
  const std::uint32_t between = zul::session::take_channel_id();
  g_clear_object(&connection);
  open(settings(3));
  ASSERT_NE(connection, nullptr);
  const guint second = zul_channel_get_id(zul::session::connection_main_channel(connection));
  EXPECT_EQ(between, first + 1);  // the retry took no id
  EXPECT_EQ(second, between + 1);
}

}  // namespace
