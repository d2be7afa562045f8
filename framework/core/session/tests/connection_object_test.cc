// The Connection object over a scripted main channel and real loopback
// streams: announced channels, the channel and custom-channel tables, the
// order in which a session closes, round trips, extension relays, metadata.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zul/channel/stats.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/session/status.hpp>
#include <zul/zul-channel-enums.h>

#include "../src/connection_internal.hpp"
#include "connection_fakes.hpp"

using namespace connection_test;
using zul::session::CustomChannelDefinition;

namespace {

// What the connection's signals report, filled by the handlers that open_connection() attaches.
// They hold the address of the fixture's one Events object, so a test that wants to start anew
// assigns into it instead of pointing to another.
struct Events {
  std::vector<std::string> order;  // "connected:<name>", "disconnected:<name>:<reason>", "closed:<reason>"
  // Each entry carries a reference taken in the handler, so a channel can still be examined after
  // the connection has let go of it. Whoever empties the list has to drop these references first.
  std::vector<ZulChannel *> connected;
  int closed = 0;
  int last_closed_reason = -1;
  // The sent times that the main-channel-round-trip signal carries, in the order of the samples,
  // not the measured durations.
  std::vector<gint64> round_trips;
  int idle_warnings = 0;
  int extension_data_notifications = 0;
  std::vector<std::string> troubles;  // "<channel>|<kind>|<detail>"
};

// Gives the "namespace::name" form, such as "zul::display", on which the expected event strings
// and log lines are built.
std::string channel_text(ZulChannel *channel) {
  return zul_channel_name_get_representation(zul_channel_get_name(channel));
}

// What the clock of the round trip test returns, in microseconds. It is a global so that the clock
// lambda needs no capture; the test sets it before each sample.
std::int64_t g_rtt_clock_us = 0;

// Opens a fresh connection for each test and records its signals. Tests then play the server by
// announcing channels on the main channel, and run the loop until the expected events, streams or
// log lines appear.
class ConnectionTest : public testing::Test {
 protected:
  // The scripts, messages and counters reached through functions outlive a single test, so they
  // are reset here. Hooks and channel classes go in before the connection opens, and the target
  // and statistics must exist by then because open_connection() hands them over.
  void SetUp() override {
    capture_logs();
    init_script().clear();
    custom_messages().clear();
    relays_closed() = 0;
    install_test_hooks();
    zul::session::register_data_channel_class(test_display_channel_get_type());
    zul::session::register_data_channel_class(test_input_channel_get_type());
    zul::session::register_data_channel_class(test_audio_channel_get_type());
    opener = std::make_shared<ScriptedOpener>();
    target = zul_session_target_new("session-1", "token-1");
    stats = zul::channel::stats::create();
    open_connection();
  }
  // Channel references go first, then the connection, then the target and statistics it was opened
  // with. The last turn of the loop lets work that was still queued finish inside this test and
  // not in the next one.
  void TearDown() override {
    for (ZulChannel *c : events.connected) g_object_unref(c);
    g_clear_object(&connection);
    zul_session_target_unref(target);
    g_object_unref(stats);
    iterate_for(20);
  }

  // The defaults allow two retries after a failure, so a failing data channel gets three streams
  // in all, and none for a busy gateway. Tests that need other budgets, or a resource handler,
  // release the connection and call this again.
  void open_connection(std::uint32_t failure_retries = 2, std::uint32_t block_retries = 0) {
    zul::session::OpenSettings s;
    s.session_target = target;
    s.connector = opener;
    s.stats = stats;
    s.connection_failure_retry_attempts = failure_retries;
    s.connection_block_retry_attempts = block_retries;
    s.main_channel_type = test_main_channel_get_type();
    s.resource_handler = resource_handler;
    s.extension_data = extension_data;
    // The callback refers to this local, so the loop has to run here until it was called. An
    // ASSERT inside the lambda leaves just the lambda: done then stays false and the wait below
    // fails too.
    bool done = false;
    zul::session::open_connection(std::move(s), [&](ZulConnection *c, GError *e) {
      ASSERT_NE(c, nullptr) << (e != nullptr ? e->message : "");
      // The callback's pointer is kept past the call, so the fixture takes its own reference,
      // which TearDown() or a reopening test releases.
      connection = ZUL_CONNECTION(g_object_ref(c));
      done = true;
    });
    ASSERT_TRUE(iterate_until([&] { return done; }));
    main_channel = zul::session::connection_main_channel(connection);
    // 42 is the connection id that the opened channels and the log lines show. The 8 is the
    // protocol minor version, high enough for the idle timeout reset, which needs 4.
    test_main_channel_set(main_channel, 42, 8);
    // Forgets what opening the connection left in the opener and the log, so that the counts and
    // lines a test compares start with its own first announcement.
    opener->names.clear();
    opener->times_us.clear();
    take_logs();
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // That rules out captures, so the handlers get at the record through the user data argument.
    g_signal_connect(connection, "data-channel-connected", G_CALLBACK(+[](ZulConnection *, ZulChannel *c, Events *e) {
                       e->order.push_back("connected:" + channel_text(c));
                       e->connected.push_back(ZUL_CHANNEL(g_object_ref(c)));
                     }),
                     &events);
    g_signal_connect(connection, "data-channel-disconnected",
                     G_CALLBACK(+[](ZulConnection *, ZulChannel *c, int reason, Events *e) {
                       // The reason is written as its number: a channel closed normally gives
                       // "disconnected:zul::display:1".
                       e->order.push_back("disconnected:" + channel_text(c) + ":" + std::to_string(reason));
                     }),
                     &events);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](ZulConnection *, int reason, Events *e) {
                       e->order.push_back("closed:" + std::to_string(reason));
                       e->closed++;
                       e->last_closed_reason = reason;
                     }),
                     &events);
    g_signal_connect(connection, "main-channel-round-trip", G_CALLBACK(+[](ZulConnection *, gint64 sent, Events *e) {
                       e->round_trips.push_back(sent);
                     }),
                     &events);
    g_signal_connect(connection, "idle-warning-notification",
                     G_CALLBACK(+[](ZulConnection *, GDateTime *, Events *e) { e->idle_warnings++; }), &events);
    g_signal_connect(connection, "channel-trouble",
                     G_CALLBACK(+[](ZulConnection *, const char *channel, guint trouble, const char *detail, Events *e) {
                       e->troubles.push_back(std::string(channel) + "|" + std::to_string(trouble) + "|" + detail);
                     }),
                     &events);
    g_signal_connect(connection, "notify::extension-data",
                     G_CALLBACK(+[](GObject *, GParamSpec *, Events *e) { e->extension_data_notifications++; }),
                     &events);
  }

  // Announces a channel and runs the loop until it opened.
  ZulChannel *announce_and_open(const char *namespace_, const char *name, const char *token = "tok") {
    // Compares with the count from before the announcement, so it also works when other channels
    // are open already, or when the same name is announced again.
    const std::size_t before = events.connected.size();
    test_main_channel_notify_channel(main_channel, namespace_, name, token);
    // An EXPECT, because ASSERT macros cannot be used in a function that returns a value. On a
    // timeout the result is nullptr, which callers check before they use the channel.
    EXPECT_TRUE(iterate_until([&] { return events.connected.size() > before; }));
    // The caller gets a borrowed pointer; the reference behind it is the one in events.connected.
    return events.connected.size() > before ? events.connected.back() : nullptr;
  }

  // Looks a name up in the connection's channel table, nullptr if there is no entry. The reference
  // from the lookup is dropped before returning, so the result serves for comparing pointers, not
  // for keeping.
  ZulChannel *table_channel(const char *namespace_, const char *name) {
    ZulChannelName *channel_name = zul_channel_name_new(namespace_, name);
    ZulChannel *channel = zul::session::connection_channel(connection, channel_name);
    zul_channel_name_unref(channel_name);
    if (channel != nullptr) g_object_unref(channel);  // the table keeps its own
    return channel;
  }

  std::shared_ptr<ScriptedOpener> opener;
  // This and extension_data are read by open_connection(). Changing them has an effect on the next
  // connection opened, not on the one SetUp() made.
  std::shared_ptr<zul::session::ResourceDownloader> resource_handler;
  std::optional<std::string> extension_data;
  ZulSessionTarget *target = nullptr;
  ZulStats *stats = nullptr;
  ZulConnection *connection = nullptr;
  ZulChannel *main_channel = nullptr;
  Events events;
  MainChannelCallCounter calls;
};

// Owns one channel name for the length of a scope and converts to the pointer the session
// functions take. The destructor releases that single reference, so hand it on by conversion and
// do not copy it.
struct Name {
  ZulChannelName *value;
  Name(const char *namespace_, const char *name) : value(zul_channel_name_new(namespace_, name)) {}
  ~Name() { zul_channel_name_unref(value); }
  operator const ZulChannelName *() const { return value; }
};

// Follows one announcement through to the channel object: its class, its stream, and each property
// that comes from the connection, the target or the announcement.
TEST_F(ConnectionTest, AnAnnouncementOpensABuiltinDataChannel) {
  // Set after the connection opened and before the announcement, to show that a channel gets the
  // current value and not the one the connection started with.
  zul::session::connection_set_extension_data(connection, "ext-now");
  // Taking an id uses it up, so the channel opened next gets the one after it: if this call
  // returns 5, the display is expected to have 6. Nothing else may take an id in between.
  const std::uint32_t next_id = zul::session::take_channel_id() + 1;
  ZulChannel *display = announce_and_open("zul", "display", "display-token");
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(G_OBJECT_TYPE(display), test_display_channel_get_type());
  EXPECT_EQ(opener->names, std::vector<std::string>{"zul::display"});
  EXPECT_EQ(zul_channel_get_id(display), next_id);
  guint connection_id = 0;
  g_object_get(display, "connection-id", &connection_id, nullptr);
  EXPECT_EQ(connection_id, 42u);
  EXPECT_STREQ(zul_channel_get_session_id(display), "session-1");
  EXPECT_STREQ(zul_channel_get_authentication_token(display), "display-token");
  EXPECT_EQ(zul_channel_get_stats(display), stats);
  EXPECT_STREQ(zul_channel_get_extension_data(display), "ext-now");  // the value at the opening
  EXPECT_EQ(table_channel("zul", "display"), display);
  auto logs = take_logs();
  EXPECT_EQ(connection_logs(logs, "Opening "),
            std::vector<std::string>{"Opening builtin data channel 'zul::display' (id: " + std::to_string(next_id) + ")"});
  EXPECT_EQ(connection_logs(logs, "Channel 'zul::display' notified"),
            std::vector<std::string>{"Channel 'zul::display' notified for connection 42 to session 'session-1'"});
}

// With no data channel to wait for, the main channel's end is enough to close the session, and its
// reason is passed on: the idle timeout is number 9, hence "closed:9".
TEST_F(ConnectionTest, MainDisconnectionWithoutDataChannelsClosesAtOnce) {
  zul_channel_close(main_channel, ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED);
  ASSERT_TRUE(iterate_until([&] { return events.closed > 0; }));
  EXPECT_EQ(events.order, std::vector<std::string>{"closed:9"});
  EXPECT_EQ(zul::session::connection_main_channel(connection), nullptr);
  EXPECT_EQ(connection_logs(take_logs(), "Connection closed"),
            std::vector<std::string>{"Connection closed (last disconnected channel: main)"});
}

TEST_F(ConnectionTest, MainDisconnectionClosesEveryDataChannelThenTheSession) {
  announce_and_open("zul", "display");
  announce_and_open("zul", "input");
  announce_and_open("zul", "audio");
  // Drops the three "connected" entries, so that four are left to expect: one disconnection for
  // each data channel and the closing.
  events.order.clear();
  zul_channel_close(main_channel, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_OWNER);
  ASSERT_TRUE(iterate_until([&] { return events.closed > 0; }));
  // Keeps the loop running after the first "closed", so that a second one would be counted by the
  // check at the end.
  iterate_for(30);
  ASSERT_EQ(events.order.size(), 4u);
  EXPECT_EQ(events.order.back(), "closed:11");
  // The order among the data channels is not part of the contract, so they are sorted before
  // comparing. What is fixed is that "closed" comes after all three, with the main channel's
  // reason 11 on each line.
  std::vector<std::string> firsts(events.order.begin(), events.order.end() - 1);
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::string>{"disconnected:zul::audio:11", "disconnected:zul::display:11",
                                              "disconnected:zul::input:11"}));
  EXPECT_EQ(events.closed, 1);
}

TEST_F(ConnectionTest, ADataChannelDisconnectingWhileTheMainChannelLivesOnlyReportsItself) {
  ZulChannel *display = announce_and_open("zul", "display");
  zul_channel_close(display, ZUL_DISCONNECTION_REASON_NORMAL);
  // Two entries are the connection and the disconnection. The further wait gives a wrongly sent
  // "closed" time to arrive.
  ASSERT_TRUE(iterate_until([&] { return events.order.size() == 2; }));
  iterate_for(20);
  EXPECT_EQ(events.order, (std::vector<std::string>{"connected:zul::display", "disconnected:zul::display:1"}));
  EXPECT_EQ(table_channel("zul", "display"), nullptr);
  EXPECT_EQ(events.closed, 0);
}

TEST_F(ConnectionTest, CloseEndsTheSessionWithReasonNormalAndASecondCloseDoesNothing) {
  announce_and_open("zul", "display");
  zul::session::connection_close(connection);
  // Checked before the loop runs again: the main channel is gone as soon as the close call
  // returns, while the signals are still to come.
  EXPECT_EQ(zul::session::connection_main_channel(connection), nullptr);
  // The second call comes while the first close is still under way. The single "Closing connection
  // 42" line and the single "closed:1" show that it changed nothing.
  zul::session::connection_close(connection);
  ASSERT_TRUE(iterate_until([&] { return events.closed > 0; }));
  iterate_for(30);
  EXPECT_EQ(events.order, (std::vector<std::string>{"connected:zul::display", "disconnected:zul::display:1",
                                                    "closed:1"}));
  EXPECT_EQ(connection_logs(take_logs(), "Closing connection"), std::vector<std::string>{"Closing connection 42"});
}

TEST_F(ConnectionTest, ASecondAnnouncementOfAnOpenChannelClosesTheOldOneFirst) {
  ZulChannel *first = announce_and_open("zul", "display", "first");
  int first_reason = -1;
  // Listens on the old channel itself, since the connection does not report its end. The channel
  // is still alive for this, because events.connected holds a reference to it.
  g_signal_connect(first, "disconnected",
                   G_CALLBACK(+[](ZulChannel *, int reason, int *out) { *out = reason; }), &first_reason);
  ZulChannel *second = announce_and_open("zul", "display", "second");
  // The old object is still referenced, so its address cannot have been reused and different
  // pointers do mean different channels.
  ASSERT_NE(second, first);
  ASSERT_TRUE(iterate_until([&] { return first_reason != -1; }));
  iterate_for(20);
  EXPECT_EQ(first_reason, ZUL_DISCONNECTION_REASON_NORMAL);
  EXPECT_EQ(table_channel("zul", "display"), second);
  // The old channel's end is not the session's business any more.
  EXPECT_EQ(events.order, (std::vector<std::string>{"connected:zul::display", "connected:zul::display"}));
}

// Runs one list of calls against a single connection. Each step builds on the registration the
// steps before it left, so their order matters.
TEST_F(ConnectionTest, CustomChannelRegistrationRules) {
  struct Step {
    enum Op { Register, Unregister, Send } op;
    CustomChannelDefinition definition;
    const char *error;  // nullptr: success
  };
  const auto App = CustomChannelDefinition::Application;
  const auto Ext = CustomChannelDefinition::Extension;
  // A name belongs to the component that registered it. Its owner may register again, while the
  // other one is refused until the owner unregisters; then it may take the name, as the last step
  // does. Sending checks ownership before the channel's state: with the same closed channel, Ext
  // hears "belongs to another component" and App hears "is not established".
  const Step steps[] = {
      {Step::Unregister, App, "Custom channel acme::chat is not registered"},
      {Step::Send, App, "Custom channel acme::chat is not registered"},
      {Step::Register, App, nullptr},
      {Step::Register, App, nullptr},
      {Step::Register, Ext, "Custom channel acme::chat is already registered by another component"},
      {Step::Send, Ext, "Custom channel acme::chat belongs to another component"},
      {Step::Send, App, "Custom channel acme::chat is not established"},
      {Step::Unregister, Ext, "Custom channel acme::chat is already registered by another component"},
      {Step::Unregister, App, nullptr},
      {Step::Register, Ext, nullptr},
  };
  Name name("acme", "chat");
  const wuk::Bytes payload = wuk::Bytes::from_static("hi");
  int i = 0;
  for (const Step &s : steps) {
    // The lambda brings the three operations to one result type. Send leaves the switch and is
    // handled by the return below it, so each path returns a value.
    const auto outcome = [&]() -> wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> {
      switch (s.op) {
        case Step::Register:
          return zul::session::connection_register_custom_channel(connection, name, s.definition);
        case Step::Unregister:
          return zul::session::connection_unregister_custom_channel(connection, name, s.definition);
        case Step::Send:
          break;
      }
      return zul::session::connection_send_custom_channel_message(connection, name, payload, s.definition);
    }();
    if (s.error == nullptr) {
      EXPECT_TRUE(outcome.is_ok()) << "step " << i << ": " << outcome.error()->message;
    } else {
      ASSERT_TRUE(outcome.is_err()) << "step " << i;
      EXPECT_TRUE(g_error_matches(outcome.error().get(), G_IO_ERROR, G_IO_ERROR_FAILED)) << "step " << i;
      EXPECT_STREQ(outcome.error()->message, s.error) << "step " << i;
    }
    ++i;
  }
  // Registering by itself opens no stream; that takes an announcement as well.
  EXPECT_TRUE(opener->names.empty());
}

// An announcement of an unregistered name is kept until someone registers it. A second one
// replaces the first, so two announcements lead to one channel, opened with the token "later".
TEST_F(ConnectionTest, AnAnnouncedCustomChannelWaitsForItsRegistration) {
  test_main_channel_notify_channel(main_channel, "acme", "chat", "early");
  test_main_channel_notify_channel(main_channel, "acme", "chat", "later");
  // Time for a stream to open by mistake, before the checks that nothing happened.
  iterate_for(30);
  EXPECT_TRUE(opener->names.empty());
  EXPECT_TRUE(events.connected.empty());
  Name name("acme", "chat");
  ASSERT_TRUE(
      zul::session::connection_register_custom_channel(connection, name, CustomChannelDefinition::Application).is_ok());
  ASSERT_TRUE(iterate_until([&] { return !events.connected.empty(); }));
  // Gives a second channel, from the first of the two announcements, time to show up before the
  // count is checked.
  iterate_for(20);
  ASSERT_EQ(events.connected.size(), 1u);
  ZulChannel *chat = events.connected[0];
  EXPECT_EQ(G_OBJECT_TYPE(chat), test_custom_channel_get_type());
  EXPECT_EQ(channel_text(chat), "acme::chat");
  EXPECT_STREQ(zul_channel_get_authentication_token(chat), "later");
  // Starts at the opposite of the expected value, so the check fails if the property is not
  // written.
  gboolean is_extension = TRUE;
  g_object_get(chat, "is-extension", &is_extension, nullptr);
  EXPECT_FALSE(is_extension);
  // Opening the channel uses up the kept announcement; one left behind could open the channel
  // again at a later registration.
  EXPECT_FALSE(zul::session::connection_has_pending_notification(connection, name));
  auto logs = take_logs();
  // Both announcements found no registration, so both are logged, although one opening follows.
  EXPECT_EQ(connection_logs(logs, "Unknown custom channel").size(), 2u);
  ASSERT_EQ(connection_logs(logs, "Opening custom").size(), 1u);

  EXPECT_TRUE(zul::session::connection_send_custom_channel_message(connection, name, wuk::Bytes::from_static("hello"),
                                                                   CustomChannelDefinition::Application)
                  .is_ok());
  EXPECT_EQ(custom_messages(), std::vector<std::string>{"hello"});

  // Unregistering an open custom channel closes it.
  ASSERT_TRUE(zul::session::connection_unregister_custom_channel(connection, name, CustomChannelDefinition::Application)
                  .is_ok());
  ASSERT_TRUE(iterate_until([&] { return events.order.size() == 2; }));
  EXPECT_EQ(events.order.back(), "disconnected:acme::chat:1");
}

TEST_F(ConnectionTest, AnExtensionCustomChannelIsMarkedAsSuch) {
  Name name("acme", "ext");
  ASSERT_TRUE(
      zul::session::connection_register_custom_channel(connection, name, CustomChannelDefinition::Extension).is_ok());
  ZulChannel *channel = announce_and_open("acme", "ext");
  ASSERT_NE(channel, nullptr);
  gboolean is_extension = FALSE;
  g_object_get(channel, "is-extension", &is_extension, nullptr);
  EXPECT_TRUE(is_extension);
  EXPECT_EQ(connection_logs(take_logs(), "Opening extension custom data channel 'acme::ext'").size(), 1u);
}

// Each retry waits twice as long as the one before, 20 ms and then 40 ms. The third failure uses
// up the two retries and is logged as final, without ending the session.
TEST_F(ConnectionTest, DataChannelStreamFailuresAreRetriedWithBackOffThenGivenUp) {
  const GQuark domain = zul_connection_error_quark();
  // A TLS failure is retried like any other on a data channel.
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_TLS_ERROR, "bad certificate", 0});
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused", 0});
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused again", 0});
  test_main_channel_notify_channel(main_channel, "zul", "display", "tok");
  ASSERT_TRUE(iterate_until([&] { return opener->names.size() == 3; }));
  // Longer than the last wait of 40 ms, but below the 80 ms that a further doubling would give;
  // the count shows that no fourth stream followed at once.
  iterate_for(50);
  EXPECT_EQ(opener->names.size(), 3u);
  // The recorded times are in microseconds. The waits are checked from below, since a loaded
  // machine may take longer but may not retry earlier.
  EXPECT_GE((opener->times_us[1] - opener->times_us[0]) / 1000, 20);
  EXPECT_GE((opener->times_us[2] - opener->times_us[1]) / 1000, 40);
  auto logs = take_logs();
  EXPECT_EQ(connection_logs(logs, "Failed to establish channel"),
            (std::vector<std::string>{
                "Failed to establish channel zul::display (bad certificate) in attempt 1, retrying to connect in 20 ms",
                "Failed to establish channel zul::display (refused) in attempt 2, retrying to connect in 40 ms"}));
  EXPECT_EQ(connection_logs(logs, "Could not create channel"),
            std::vector<std::string>{"Could not create channel: refused again"});
  EXPECT_TRUE(events.connected.empty());
  EXPECT_NE(zul::session::connection_main_channel(connection), nullptr);
  // The connection goes on: the next announcement opens.
  EXPECT_NE(announce_and_open("zul", "input"), nullptr);
}

// A channel the session needs that runs out of attempts on a failure that
// may pass (here the file descriptors running short) is told unavailable
// once and tried again, 1 s and then 2 s later; once it opens it is told
// restored and works as one that opened at once.
TEST_F(ConnectionTest, ANeededChannelOutOfAttemptsIsToldAndTriedAgainUntilItOpens) {
  const GQuark domain = zul_connection_error_quark();
  // Four failures: three use up the normal attempts and the fourth meets the try after 1 s. The
  // script is empty by the fifth stream, which opens.
  for (const char *text : {"Too many open files", "Too many open files", "Too many open files", "still too many"})
    opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, text, 0});
  test_main_channel_notify_channel(main_channel, "zul", "input", "tok");
  // The connection's two retries, then the fourth stream 1 s after the third.
  ASSERT_TRUE(iterate_until([&] { return !events.troubles.empty(); }));
  // The kind after the name is a number: 1 tells that the channel is unavailable, 2 that it is
  // restored. The text is the error of the last normal attempt.
  EXPECT_EQ(events.troubles, std::vector<std::string>{"zul::input|1|Too many open files"});
  EXPECT_EQ(opener->names.size(), 3u);
  // The two waits alone come to 3 s, so the limit is set well above that.
  ASSERT_TRUE(iterate_until([&] { return !events.connected.empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(opener->names.size(), 5u);
  // Index 3 is the fourth stream, the first one after the normal attempts; the wait counts from
  // the third stream at index 2.
  const gint64 first_wait_ms = (opener->times_us[3] - opener->times_us[2]) / 1000;
  const gint64 second_wait_ms = (opener->times_us[4] - opener->times_us[3]) / 1000;
  EXPECT_GE(first_wait_ms, 1000);
  EXPECT_GE(second_wait_ms, 2000);
  EXPECT_LT(second_wait_ms, 3000);
  // The fourth failure, "still too many", is logged but not told again: one report opens the
  // trouble and one ends it.
  EXPECT_EQ(events.troubles,
            (std::vector<std::string>{"zul::input|1|Too many open files", "zul::input|2|"}));
  EXPECT_EQ(events.order, std::vector<std::string>{"connected:zul::input"});
  EXPECT_NE(table_channel("zul", "input"), nullptr);
  const auto logs = take_logs();
  EXPECT_EQ(connection_logs(logs, "Channel zul::input still not open"),
            (std::vector<std::string>{
                "Channel zul::input still not open (Too many open files), trying again in 1000 ms",
                "Channel zul::input still not open (still too many), trying again in 2000 ms"}));
  EXPECT_TRUE(connection_logs(logs, "Could not create channel").empty());
}

// What is not tried again: a refusal of the server (it would refuse again),
// the display (its loss ends the session instead), and an opening the
// closing session stops (nothing told).
TEST_F(ConnectionTest, ChannelsThatAreNotTriedAgainAfterTheirAttempts) {
  // Two scripts are in play: init_script() fails a channel whose stream did open, opener->script
  // fails the stream itself. That is why the refused input still counts as one stream below.
  init_script().push_back(Outcome::fail(ZUL_PROTOCOL_ERROR, 9, "Authentication failed"));
  test_main_channel_notify_channel(main_channel, "zul", "input", "tok");
  // take_logs() empties the log on each poll, so the wait for the display further down cannot be
  // met by this line of the input.
  ASSERT_TRUE(iterate_until([&] { return !connection_logs(take_logs(), "Could not create channel").empty(); }));
  init_script().clear();
  const GQuark domain = zul_connection_error_quark();
  for (int i = 0; i < 3; ++i) opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused", 0});
  test_main_channel_notify_channel(main_channel, "zul", "display", "tok");
  ASSERT_TRUE(iterate_until([&] { return !connection_logs(take_logs(), "Could not create channel").empty(); }));
  // Longer than the 1000 ms after which a needed channel is tried again, so such a try would show
  // up in the stream count.
  iterate_for(1200);
  EXPECT_TRUE(events.troubles.empty());
  EXPECT_EQ(opener->names.size(), 4u) << "one input stream, three of the display";

  for (int i = 0; i < 3; ++i) opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused", 0});
  test_main_channel_notify_channel(main_channel, "zul", "audio", "tok");
  // Audio is now in its 1 s wait before the next try. Closing at this point has to cancel that
  // wait.
  ASSERT_TRUE(iterate_until([&] { return !events.troubles.empty(); }));
  zul::session::connection_close(connection);
  ASSERT_TRUE(iterate_until([&] { return events.closed > 0; }));
  iterate_for(1200);
  // The four streams from before and three of audio. An eighth would mean that the wait outlived
  // the session.
  EXPECT_EQ(opener->names.size(), 7u) << "nothing tried once the session closed";
  EXPECT_EQ(events.troubles, std::vector<std::string>{"zul::audio|1|refused"});
}

// A channel whose data broke its protocol while the session goes on is told
// refused, with what its protocol error said.
TEST_F(ConnectionTest, AChannelEndedByItsProtocolErrorIsToldRefused) {
  ZulChannel *input = announce_and_open("zul", "input");
  ASSERT_NE(input, nullptr);
  // Ends the channel from the client's side. The formatted message comes back as the detail of the
  // report, with kind 0 for refused.
  zul_channel_handle_protocol_error(input, "Display layout refused: %d heads, %d announced", 16, 1);
  ASSERT_TRUE(iterate_until([&] { return !events.troubles.empty(); }));
  EXPECT_EQ(events.troubles,
            std::vector<std::string>{"zul::input|0|Display layout refused: 16 heads, 1 announced"});
  EXPECT_EQ(events.closed, 0);
  EXPECT_NE(zul::session::connection_main_channel(connection), nullptr);
}

// Shows which handshake errors are retried and from which budget. Code 9 is final at once, code 1
// draws on the failure retries, and code 17 draws on the block retries, so with a block budget of
// 0 it ends after one stream although two failure retries are allowed.
TEST_F(ConnectionTest, DataChannelHandshakeOutcomes) {
  struct Case {
    const char *what;
    // The failures handed out in order, one per handshake; once they run out the next handshake
    // succeeds. Two failures with enough budget therefore mean three streams.
    std::vector<Outcome> outcomes;
    std::uint32_t block_retries;
    std::size_t streams;
    bool opens;
    std::vector<std::string> retry_logs;
  };
  const Case cases[] = {
      {"refusal", {Outcome::fail(ZUL_PROTOCOL_ERROR, 9, "Authentication failed")}, 0, 1, false, {}},
      {"retryable protocol error", {Outcome::fail(ZUL_PROTOCOL_ERROR, 1, "reset")}, 0, 2, true,
       {"Failed to establish channel zul::display (reset) in attempt 1, retrying to connect in 20 ms"}},
      {"busy without block budget", {Outcome::fail(ZUL_PROTOCOL_ERROR, 17, "busy")}, 0, 1, false, {}},
      // With a busy gateway the delay still grows but is logged as 0 and not waited.
      {"busy with block budget",
       {Outcome::fail(ZUL_PROTOCOL_ERROR, 17, "busy"), Outcome::fail(ZUL_PROTOCOL_ERROR, 17, "busy")},
       3,
       3,
       true,
       {"Failed to establish channel zul::display (busy) in attempt 1, retrying to connect in 0 ms",
        "Failed to establish channel zul::display (busy) in attempt 2, retrying to connect in 0 ms"}},
  };
  for (const Case &c : cases) {
    // A fresh connection with the case's block budget.
    for (ZulChannel *ch : events.connected) g_object_unref(ch);
    // Assigned in place after the references were dropped: handlers keep the address of this
    // object, and open_connection() attaches the new connection's handlers to the same one.
    events = Events{};
    g_clear_object(&connection);
    open_connection(2, c.block_retries);
    take_logs();
    // Scripted after the connection is open, so that the display channel is the one to meet these
    // outcomes.
    for (const Outcome &o : c.outcomes) init_script().push_back(o);
    test_main_channel_notify_channel(main_channel, "zul", "display", "tok");
    // The result is left unchecked on purpose, as cases that fail end this wait by their stream
    // count. The 100 ms after it let the last handshake finish and would reveal a stream too many.
    iterate_until([&] { return !events.connected.empty() || opener->names.size() >= c.streams; });
    iterate_for(100);
    EXPECT_EQ(opener->names.size(), c.streams) << c.what;
    EXPECT_EQ(!events.connected.empty(), c.opens) << c.what;
    auto logs = take_logs();
    EXPECT_EQ(connection_logs(logs, "Failed to establish channel"), c.retry_logs) << c.what;
    if (!c.opens) {
      EXPECT_EQ(connection_logs(logs, "Channel zul::display object creation failed").size(), 1u) << c.what;
      EXPECT_EQ(connection_logs(logs, "Could not create channel").size(), 1u) << c.what;
      EXPECT_EQ(table_channel("zul", "display"), nullptr) << c.what;
    }
    // Clears leftovers, so that a case which used fewer outcomes than scripted cannot affect the
    // next one.
    init_script().clear();
  }
}

// The session needs its display: once the display channel is given up the
// connection closes with a reason, where another channel given up leaves
// it running.
TEST_F(ConnectionTest, TheDisplayGivenUpEndsTheSession) {
  using zul::session::WiredChannel;
  // The registered type is remembered, because the wiring is not tied to one connection and has to
  // be put back at the end.
  const GType wired = zul::session::wired_channel_type(WiredChannel::Display);
  zul::session::ChannelWiring display;
  // Makes the test class the session's display. The session tells its display by this wiring: in
  // the test of channels not tried again, the same class is given up without it and the session
  // stays open.
  display.type = test_display_channel_get_type();
  zul::session::register_channel_wiring(WiredChannel::Display, display);

  // The same refusal is played twice, first on the input and then on the display, so that the
  // different result comes from the kind of channel and not from the error.
  init_script().push_back(Outcome::fail(ZUL_PROTOCOL_ERROR, 9, "Authentication failed"));
  test_main_channel_notify_channel(main_channel, "zul", "input", "tok");
  ASSERT_TRUE(iterate_until([&] { return !connection_logs(take_logs(), "Could not create channel").empty(); }));
  iterate_for(20);
  EXPECT_EQ(events.closed, 0) << "the input given up leaves the session";

  init_script().push_back(Outcome::fail(ZUL_PROTOCOL_ERROR, 9, "Authentication failed"));
  test_main_channel_notify_channel(main_channel, "zul", "display", "tok");
  ASSERT_TRUE(iterate_until([&] { return events.closed > 0; }));
  EXPECT_EQ(events.last_closed_reason, ZUL_DISCONNECTION_REASON_GENERIC_ERROR);
  EXPECT_EQ(connection_logs(take_logs(), "Ending the session"),
            std::vector<std::string>{
                "Ending the session: its display channel zul::display could not be opened (Authentication failed)"});
  init_script().clear();
  // Puts the earlier type back, so that later tests do not see the test class as the session's
  // display.
  display.type = wired;
  zul::session::register_channel_wiring(WiredChannel::Display, display);
}

TEST_F(ConnectionTest, ClosingTheConnectionStopsAnOpeningInProgress) {
  const GQuark domain = zul_connection_error_quark();
  opener->script.push_back({domain, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "refused", 0});
  test_main_channel_notify_channel(main_channel, "zul", "display", "tok");
  // The first stream has failed by now or is about to, and the retry is due 20 ms after that.
  ASSERT_TRUE(iterate_until([&] { return opener->names.size() == 1; }));
  iterate_for(5);  // inside the 20 ms back-off wait
  zul::session::connection_close(connection);
  ASSERT_TRUE(iterate_until([&] { return events.closed > 0; }));
  // Well past the end of the back-off wait, so a retry that survived the closing would appear as a
  // second name.
  iterate_for(60);
  EXPECT_EQ(opener->names.size(), 1u);
  EXPECT_EQ(connection_logs(take_logs(), "Could not create channel"),
            std::vector<std::string>{"Could not create channel: Task cancelled"});
}

// The smallest round trip is kept for a limited time: a smaller sample replaces it at once, a
// larger one does so when the stored one is more than 10 s old.
TEST_F(ConnectionTest, RoundTripsFeedStatisticsMinimumAndSignal) {
  auto state = std::make_shared<zul::session::FrameResponsivenessState>();
  // The test and the connection share this state, so each new minimum can be read directly after
  // its sample.
  zul::session::connection_set_frame_responsiveness_state(connection, state);
  zul::session::set_round_trip_clock(connection, [] { return g_rtt_clock_us; });
  // One answer from the server: when it is handled, how long it took, and the minimum expected
  // afterwards, all in microseconds.
  struct Sample {
    std::int64_t now_us;
    std::int64_t rtt_us;
    std::uint32_t min_after;
  };
  // The 20,000 stored at 102 s is 9 s old at 111 s and stays. At 112.5 s it is 10.5 s old, so
  // 40,000 takes its place although it is larger. The last sample is negative, counts as 0 and is
  // then the smallest.
  const Sample samples[] = {
      {100'000'000, 30'000, 30'000},
      {101'000'000, 50'000, 30'000},
      {102'000'000, 20'000, 20'000},
      {111'000'000, 40'000, 20'000},  // 9 s after the stored one: kept
      {112'500'000, 40'000, 40'000},  // more than 10 s after: replaced
      {113'000'000, -5'000, 0},       // an answer before its ping counts as 0
  };
  std::vector<gint64> sent;
  for (const Sample &s : samples) {
    g_rtt_clock_us = s.now_us;
    // The ping's own time lies one second before the clock's. Adding the round trip to it gives
    // the arrival time, which for the last sample falls before the sending.
    const gint64 ping = s.now_us - 1'000'000;
    sent.push_back(ping);
    test_main_channel_rtt_sample(main_channel, ping, ping + s.rtt_us);
    EXPECT_EQ(state->min_rtt_us, s.min_after) << s.now_us;
  }
  // The signal is sent for each sample, including those that left the minimum as it was, and
  // passes on the ping time unchanged.
  EXPECT_EQ(events.round_trips, sent);
}

TEST_F(ConnectionTest, IdleTimeoutResetNeedsProtocolOneFour) {
  // The second number is the protocol minor version. Below 4 the request is dropped without an
  // error; from 4 on it reaches the main channel.
  test_main_channel_set(main_channel, 42, 3);
  zul::session::connection_reset_idle_timeout(connection);
  EXPECT_EQ(calls.reset_idle_timeouts, 0);
  test_main_channel_set(main_channel, 42, 4);
  zul::session::connection_reset_idle_timeout(connection);
  EXPECT_EQ(calls.reset_idle_timeouts, 1);
}

TEST_F(ConnectionTest, TrafficReportSendsNothingWithoutDatagramStatistics) {
  announce_and_open("zul", "display");
  // A server limit is set, so that an empty report comes from the lack of statistics and not from
  // a limit of 0.
  g_object_set(main_channel, "max-flow-stats", 250u, nullptr);
  // The return value tells whether there was something to report; false is what lets the timer
  // slow down.
  EXPECT_FALSE(zul::session::connection_unreliable_traffic_report(connection));
  iterate_for(40);  // the timer runs too
  EXPECT_TRUE(calls.flow_stats_reports.empty());
}

// The report starts at 10 ms and, with nothing to report, goes to once a
// second: a connection without datagram statistics (every WebSocket one)
// woke its thread every 10 ms for as long as it lived.
TEST_F(ConnectionTest, TrafficReportTimerSlowsToOnceASecondWhileNothingComes) {
  announce_and_open("zul", "display");
  // Opening the channel runs the context a while: the first report may have
  // found nothing already, so only where it settles is judged.
  iterate_for(40);
  // Read twice with a pause between, to show that the interval stays at 1000 ms and does not fall
  // back to 10 ms or grow further.
  EXPECT_EQ(zul::session::connection_traffic_report_interval_ms(connection), 1000u);
  iterate_for(40);
  EXPECT_EQ(zul::session::connection_traffic_report_interval_ms(connection), 1000u);
}

TEST(ConnectionTrafficReport, RecordsPerChannelFollowTheServersLimit) {
  // A server value of 0 stands for the default of 100 records, values up to 1000 are taken as they
  // are, and larger ones are cut: 5000 gives 1000.
  const std::pair<std::uint32_t, std::size_t> cases[] = {{0, 100}, {1, 1}, {250, 250}, {1000, 1000}, {5000, 1000}};
  for (auto [max, limit] : cases) EXPECT_EQ(zul::session::flow_stats_limit(max), limit) << max;
}

TEST_F(ConnectionTest, MainChannelEventsPassThrough) {
  GDateTime *when = g_date_time_new_now_utc();
  // Emitting a GObject signal calls its handlers before it returns, so the counts here can be
  // checked without running the loop.
  g_signal_emit_by_name(main_channel, "idle-warning-notification", when);
  g_date_time_unref(when);
  EXPECT_EQ(events.idle_warnings, 1);
  int server_data_notifications = 0;
  g_signal_connect(connection, "notify::server-extension-data",
                   G_CALLBACK(+[](GObject *, GParamSpec *, int *n) { (*n)++; }), &server_data_notifications);
  // Two properties change in one call, but the counter listens to one of them, so a single
  // notification is expected.
  g_object_set(main_channel, "server-extension-data", "from-server", "extensions-enabled", TRUE, nullptr);
  EXPECT_EQ(server_data_notifications, 1);
  EXPECT_EQ(zul::session::connection_server_extension_data(connection), std::optional<std::string>("from-server"));
  EXPECT_TRUE(zul::session::connection_extensions_enabled(connection));
  zul::session::connection_set_extension_data(connection, "mine");
  EXPECT_EQ(events.extension_data_notifications, 1);
  EXPECT_EQ(zul::session::connection_extension_data(connection), std::optional<std::string>("mine"));
}

// Follows a relay through its life: opened, refused a second time under the same name, asking for
// its channel, and ending, which takes both the table entry and the channel with it.
TEST_F(ConnectionTest, ExtensionVirtualChannels) {
  Name name("acme", "relay");
  zul::session::ExtensionRelayInfo info;
  auto opened = zul::session::connection_open_extensions_virtual_channel(connection, name, 7, 42, 1234, &info);
  ASSERT_TRUE(opened.is_ok()) << opened.error()->message;
  // A borrowed pointer; the result in opened holds the object for the rest of the test, so signals
  // can be emitted on it even after the connection has let it go.
  GObject *relay = opened.value().get();
  EXPECT_EQ(info.relay_path, "/run/test-relay.sock");
  EXPECT_EQ(info.auth_token.view(), "secret");
  EXPECT_EQ(info.pid, static_cast<std::uint32_t>(getpid()));
  guint extension_id = 0;
  g_object_get(relay, "extension-id", &extension_id, nullptr);
  EXPECT_EQ(extension_id, 7u);

  // The place for the relay's details may be left null, as here.
  const auto again = zul::session::connection_open_extensions_virtual_channel(connection, name, 7, 42, 1234, nullptr);
  ASSERT_TRUE(again.is_err());
  EXPECT_STREQ(again.error()->message, "Virtual channel 'acme::relay' is already open");

  // The extension asks for its channel: a custom channel of the Extension kind.
  g_signal_emit_by_name(relay, "request-channel", 0u, 0u, name.value);
  EXPECT_TRUE(zul::session::connection_register_custom_channel(connection, name, CustomChannelDefinition::Application)
                  .is_err());
  ZulChannel *channel = announce_and_open("acme", "relay");
  ASSERT_NE(channel, nullptr);

  // The relay's end unregisters the channel, which closes it.
  g_signal_emit_by_name(relay, "channel-disconnected", 0u, 0u, name.value);
  EXPECT_EQ(relays_closed(), 1);
  GObject *held = zul::session::connection_extensions_virtual_channel(connection, name);
  EXPECT_EQ(held, nullptr);
  ASSERT_TRUE(iterate_until([&] { return events.order.size() == 2; }));
  EXPECT_EQ(events.order.back(), "disconnected:acme::relay:1");

  // The entry went with the relay's end, so closing by name now reports an error where it might
  // have been taken for a repeated success.
  const auto closed = zul::session::connection_close_extensions_virtual_channel(connection, name);
  ASSERT_TRUE(closed.is_err());
  EXPECT_STREQ(closed.error()->message, "Virtual channel 'acme::relay' not found");
}

TEST_F(ConnectionTest, AnExtensionRequestForAnApplicationChannelDropsTheRelay) {
  Name name("acme", "taken");
  ASSERT_TRUE(
      zul::session::connection_register_custom_channel(connection, name, CustomChannelDefinition::Application).is_ok());
  // Opening the relay succeeds although the application holds the name: the clash comes up when
  // the extension requests its channel, and the relay is dropped then.
  auto opened = zul::session::connection_open_extensions_virtual_channel(connection, name, 1, 42, 99, nullptr);
  ASSERT_TRUE(opened.is_ok());
  GObject *relay = opened.value().get();
  take_logs();
  g_signal_emit_by_name(relay, "request-channel", 0u, 0u, name.value);
  EXPECT_EQ(zul::session::connection_extensions_virtual_channel(connection, name), nullptr);
  bool warned = false;
  for (const auto &line : take_logs())
    warned |= line.message == "Failed to register extension virtual channel 'acme::taken': Custom channel "
                              "acme::taken is already registered by another component";
  EXPECT_TRUE(warned);
  // Closing it now finds nothing; a failed relay construction reaches the caller.
  init_script().push_back(Outcome::fail(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no socket"));
  const auto refused = zul::session::connection_open_extensions_virtual_channel(connection, name, 1, 42, 99, nullptr);
  ASSERT_TRUE(refused.is_err());
  EXPECT_TRUE(g_error_matches(refused.error().get(), G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED));
}

// Records the downloads it is asked for; refuses the second.
class RecordingDownloader : public zul::session::ResourceDownloader {
 public:
  wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> download_resource(std::uint32_t connection_id, gconstpointer,
                                                               const std::string &token,
                                                               const std::optional<std::string> &extension_data) override {
    // Recorded before the refusal is decided, so the refused request is in the list too. The form
    // is "42/print-token/ext", with "-" in the last place when there is no extension data.
    requests.push_back(std::to_string(connection_id) + "/" + token + "/" + extension_data.value_or("-"));
    if (requests.size() == 2)
      return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_EXISTS, "already downloading")));
    return wuk::ok;
  }
  void stop_downloads() override { stops++; }
  std::vector<std::string> requests;
  int stops = 0;
};

TEST_F(ConnectionTest, AnnouncedResourcesGoToTheResourceHandler) {
  auto downloader = std::make_shared<RecordingDownloader>();
  // The connection from SetUp() was opened without a handler. It is released and replaced, since
  // handler and extension data are passed on at opening.
  resource_handler = downloader;
  extension_data = "ext";
  g_clear_object(&connection);
  open_connection();
  int resource = 0;
  // The resource is just an address to pass through; the downloader does not look at it.
  g_signal_emit_by_name(main_channel, "resource-notified", &resource, "print-token");
  g_signal_emit_by_name(main_channel, "resource-notified", &resource, "file-token");
  EXPECT_EQ(downloader->requests, (std::vector<std::string>{"42/print-token/ext", "42/file-token/ext"}));
  EXPECT_EQ(connection_logs(take_logs(), "Failed to handle notification"),
            std::vector<std::string>{"Failed to handle notification: already downloading"});
  EXPECT_NE(zul::session::connection_main_channel(connection), nullptr);  // the connection goes on
  // Releasing the connection has to stop the downloads once. The local shared pointer keeps the
  // downloader alive for the check after it.
  g_clear_object(&connection);
  EXPECT_EQ(downloader->stops, 1);
}

TEST(ConnectionMetadata, JsonAndTruncation) {
  // This test runs without the fixture, so it has to start the log capture itself to see the
  // warning.
  capture_logs();
  zul::session::ConnectionMetadata empty;
  // No entries give no text at all, not an empty JSON object.
  EXPECT_EQ(empty.to_json(5000), std::nullopt);

  zul::session::ConnectionMetadata small;
  small.insert("a", "1");
  // Inserting a key again replaces its value, so the result has a single "a" with "2".
  small.insert("a", "2");
  small.insert("quote", "say \"hi\"");
  EXPECT_EQ(small.to_json(5000), std::optional<std::string>(R"({"a":"2","quote":"say \"hi\""})"));

  zul::session::ConnectionMetadata big;
  // The braces, quotes, colon and key take 8 bytes, and 5992 times x fills up the rest.
  big.insert("k", std::string(6000 - 8, 'x'));  // {"k":"..."} is 6000 bytes
  auto text = big.to_json(5000);
  ASSERT_TRUE(text.has_value());
  // The limit includes the marker: "[truncated]" takes 11 bytes, which leaves 4989 for the start
  // of the JSON. The shortened text is no longer complete JSON.
  EXPECT_EQ(text->size(), 5000u);
  EXPECT_TRUE(text->ends_with("[truncated]"));
  bool warned = false;
  for (const auto &line : take_logs())
    warned |= line.target == "ZUL:connection-metadata" &&
              line.message == "Truncating connection metadata as it is bigger than the size limit 5000";
  EXPECT_TRUE(warned);

  // A cut inside a multi-byte character backs up to its start.
  zul::session::ConnectionMetadata wide;
  std::string value;
  // Two bytes for each character, 6000 in all. Of the 4989 bytes left beside the marker, 6 go to
  // the opening of the object, and the remaining 4983 is odd, so a plain cut would split a
  // character.
  for (int i = 0; i < 3000; ++i) value += "\xc3\xa9";  // é
  wide.insert("k", value);
  auto cut = wide.to_json(5000);
  ASSERT_TRUE(cut.has_value());
  // At most the limit and not equal to it, as backing up to the start of a character makes the
  // text a little shorter.
  EXPECT_LE(cut->size(), 5000u);
  EXPECT_TRUE(cut->ends_with("[truncated]"));
  EXPECT_TRUE(g_utf8_validate(cut->data(), cut->size(), nullptr));
}

}  // namespace
