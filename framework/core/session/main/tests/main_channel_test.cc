// The main channel against the server half of the main channel
// (testing/server) over a real WebSocket/TLS connection on loopback: the
// setup handshake, the session protocol in both directions, the ping
// watchdog on an injected clock and timers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include <zul/session/resource.hpp>
#include <zul/session/main_channel.hpp>
#include <zul/zul-channel-enums.h>

#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include "support/loopback.h"

namespace mc = zul::session::main_channel;
namespace srv = zul::testing;

namespace {

// Log records of the process (tests may share a process).
class Logs {
 public:
  // Allocated once and never deleted, so the capture stays valid through static destruction at
  // exit. Because the records outlive a single test, the fixture clears them in SetUp.
  static Logs &get() {
    static Logs *logs = new Logs;
    return *logs;
  }
  void clear() { capture_.clear(); }
  // Whether a record of `target` at `level` contains `text`.
  bool has(zul::log::Level level, const std::string &text, const std::string &target = "ZUL:main-channel") {
    // Level and target must match exactly, while the text may occur anywhere in the message. A
    // test can therefore name just the stable part of a log line.
    for (const auto &r : capture_.records())
      if (r.level == level && r.target == target && r.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  zul::testing::LogCapture capture_{zul::log::Level::Debug};
};

// The default main context pumped until `done` or the time-out.
using zul::testing::iterate_until;

// Timers the test fires by hand.
class FakeTimers final : public mc::TimerSource {
 public:
  // The record is shared between the entries list and the Pending handle given to the channel. It
  // stays after the timer is cancelled or fired, so a test can still read its delay or call its
  // callback.
  struct Entry {
    std::uint32_t delay_ms;
    std::function<void()> fire;
    // Means no longer pending, for either cause: the handle was destroyed or fire_pending() has
    // run the callback.
    bool cancelled = false;
  };
  class Pending final : public mc::PendingTimer {
   public:
    explicit Pending(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    // Dropping the handle is how the channel cancels a timer. Only the flag changes; the callback
    // stays in the entry, which lets WatchdogOfAGoneChannelDoesNothing call it late.
    ~Pending() override { entry_->cancelled = true; }

   private:
    std::shared_ptr<Entry> entry_;
  };
  std::unique_ptr<mc::PendingTimer> start(std::uint32_t delay_ms, std::function<void()> fire) override {
    auto entry = std::make_shared<Entry>(Entry{delay_ms, std::move(fire)});
    // Entries are never removed, so entries.size() counts the timers started over the whole test,
    // while pending() counts those still live.
    entries.push_back(entry);
    return std::make_unique<Pending>(entry);
  }
  std::size_t pending() const {
    std::size_t n = 0;
    for (const auto &e : entries) n += e->cancelled ? 0 : 1;
    return n;
  }
  // Fires every timer that is still pending.
  void fire_pending() {
    // A callback may start a new timer, and the push_back could reallocate the vector being
    // walked. The copy avoids that, and a timer started during this pass is not fired in it.
    auto snapshot = entries;
    // The flag is read again at each turn, so a timer whose handle was dropped by an earlier
    // callback in the same pass is left alone.
    for (const auto &e : snapshot)
      if (!e->cancelled) {
        // Set before the call, so the timer already counts as spent while its callback runs. If
        // the callback then destroys the handle, the flag is merely set again.
        e->cancelled = true;
        e->fire();
      }
  }
  std::vector<std::shared_ptr<Entry>> entries;
};

std::string pack_message(const ProtobufCMessage *message) {
  // The string gets exactly the packed size and is then written in place. Taking the protobuf-c
  // base message lets one helper serve both the connection request and the client messages.
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  protobuf_c_message_pack(message, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

// Gives upper-case byte pairs with spaces between them, the form the tests compare with, such as
// "F2 01 00".
std::string hex(const std::string &bytes) { return zul::test::to_hex(bytes, " ", true); }

// Filled by the callback of the asynchronous init. The done flag tells a handshake that has not
// ended from one that ended in failure, where ok is false as well.
struct MainOutcome {
  bool done = false;
  bool ok = false;
  // Owned by the fixture once the init has finished; close_all() frees it.
  GError *error = nullptr;
};

// Several tests open and close a channel once per table row, so close_all() has to leave the
// fixture ready for another open(). The clock, the local zone, the timers and the marker count are
// not reset and carry over from row to row.
class MainChannelTest : public testing::Test {
 protected:
  void SetUp() override { Logs::get().clear(); }
  void TearDown() override { close_all(); }

  // May run twice in a row: TearDown calls it after tests that already closed their channel
  // themselves. Every step therefore copes with fields that are already null or empty.
  void close_all() {
    server_peer.reset();
    if (channel != nullptr) {
      // The channel outlives our reference until its stream ends: nothing it
      // emits later may reach this fixture or a test's locals.
      g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &reasons);
      // Listeners added through the connect helpers have no user data known here, so they are
      // matched by signal id instead. The match ignores the detail, so "notify" also covers
      // handlers such as notify::connection-id. A test that listens to a further signal needs its
      // name in this list, unless it passes the reasons vector as data.
      for (const char *name : {"rtt-sample", "channel-notified", "resource-notified", "idle-warning-notification",
                               "timezone-changed", "collaborators-updated", "notify"})
        g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_ID, g_signal_lookup(name, G_OBJECT_TYPE(channel)),
                                             0, nullptr, nullptr, nullptr);
      g_object_unref(channel);
      channel = nullptr;
    }
    // Runs what is already queued on the main context. It comes before the fields below are
    // cleared, so that anything recorded late is wiped too and does not show up after the next
    // open().
    zul::testing::iterate_for(std::chrono::milliseconds(0));
    g_clear_object(&client);
    g_clear_object(&server);
    // Has to come before the reset of outcome, which would overwrite the only pointer to the error
    // and leak it.
    if (outcome.error != nullptr) g_clear_error(&outcome.error);
    // Without this, done would still be true at the next open(), whose wait would return at once
    // with the previous handshake's result.
    outcome = {};
    request.clear();
    client_messages.clear();
    reasons.clear();
  }

  // Opens a channel whose server answers the setup with `reply`; waits for
  // the handshake's outcome.
  void open(srv::SetupReply reply, ZulSoftwareInfo *client_info = nullptr,
            std::optional<std::string> extension_data = std::nullopt,
            std::optional<std::string> metadata = std::nullopt) {
    // A failed ASSERT here leaves only open(), not the test that called it. Tests therefore check
    // outcome.ok or outcome.error before they go on.
    ASSERT_TRUE(wuk_test_websocket_pair(&client, &server));
    srv::MainChannelServer::Handlers handlers;
    // The reply is captured by value because the handler lives on in server_peer after open() has
    // returned and its parameter is gone.
    handlers.on_request = [this, reply](const Zul__Setup__ConnectionRequest *r) {
      // Keeps a packed copy, so tests can search the bytes and also decode the fields through
      // unpacked_request(). The bytes are a fresh encoding of the decoded message, not the ones
      // read from the wire. A null request leaves the string empty.
      if (r != nullptr) request = pack_message(&r->base);
      return reply;
    };
    // A message that cannot be decoded is recorded as a placeholder rather than dropped, so checks
    // on the number of client messages still notice it.
    handlers.on_client_message = [this](const Zul__Main__ClientMessage *m) {
      client_messages.push_back(m != nullptr ? pack_message(&m->base) : std::string("<undecodable>"));
    };
    server_peer = std::make_unique<srv::MainChannelServer>(WUK_STREAM(server), handlers);

    mc::CreateParams params;
    params.stream = WUK_STREAM(client);
    // Reappears in the channel's log: ServerCloseReasonsReachTheCaller expects "requested
    // connection close (11)".
    params.id = 11;
    params.session_id = "session-1";
    params.authentication_token = "token-1";
    params.extension_data = std::move(extension_data);
    params.metadata = std::move(metadata);
    params.client_info = client_info;
    // Reads the fixture's field at each call, so a test moves the channel's clock by assigning to
    // now, even after the handshake.
    params.environment.now_us = [this] { return now; };
    params.environment.timers = timers;
    params.environment.local_timezone = [this] { return local_zone; };
    channel = mc::create(params);
    // Connected before the init starts, so a disconnect during the handshake would be recorded as
    // well. The address of reasons is both the target and the key by which close_all() finds this
    // handler again. The plus sign turns the lambda into the plain function pointer that
    // G_CALLBACK needs.
    g_signal_connect(channel, "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<std::vector<int> *>(data)->push_back(reason);
                     }),
                     &reasons);
    g_async_initable_init_async(G_ASYNC_INITABLE(channel), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  // Points at a member of the fixture, not at a local of open(),
                                  // so the callback still has a valid target if the wait below
                                  // times out and open() returns first.
                                  auto *o = static_cast<MainOutcome *>(data);
                                  o->ok = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &o->error);
                                  o->done = true;
                                },
                                &outcome);
    // Waits for the end of the handshake, whether it succeeded or not. A refused setup does not
    // fail open(); the caller decides which outcome it expects.
    ASSERT_TRUE(iterate_until([this] { return outcome.done; }));
  }

  // For tests that need a working session at a given protocol version. The default connection id,
  // 7, identifies the local user in the collaborator tests.
  void open_confirmed(std::uint32_t major, std::uint32_t minor, std::uint32_t connection_id = 7) {
    srv::Confirm confirm;
    confirm.major = major;
    confirm.minor = minor;
    confirm.connection_id = connection_id;
    open(srv::SetupReply::confirm_with(confirm));
    ASSERT_TRUE(outcome.ok) << (outcome.error != nullptr ? outcome.error->message : "");
  }

  // Sends one server message and lets the client handle it: a ping behind it
  // comes back as a pong once everything before it was dispatched.
  void deliver(const std::string &packed) {
    server_peer->send(packed);
    sync();
  }
  void sync() {
    // The marker is negative and counts down (-1, -2, ...), so it cannot be mistaken for a ping
    // the tests send themselves, whose timestamps are positive. The count is not reset between
    // channels, so a marker is not used twice within a test.
    const std::int64_t marker = -(++markers);
    // This is a real ping and so also starts a new watchdog timer. A test that counts timers has
    // to send its pings directly instead of going through deliver() or sync().
    server_peer->send(srv::ping(marker));
    // The null check covers recorded messages that do not decode, and msg_case is tested before
    // the pong member is read, since the members share a union.
    auto is_marker = [&](const std::string &packed) {
      auto m = unpack(packed);
      return m && m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG && m->pong->ping_timestamp == marker;
    };
    ASSERT_TRUE(iterate_until([&] {
      for (const auto &packed : client_messages)
        if (is_marker(packed)) return true;
      // After a disconnect no pong can be expected, so the wait ends here too. sync() does not
      // report this; a test that needs the channel to stay open checks that reasons is empty.
      return !reasons.empty();
    }));
    // Takes the marker's pong out again, so client_messages holds only what the test itself
    // provoked and its size can be compared exactly.
    std::erase_if(client_messages, is_marker);
  }

  // Returns an owning pointer, null if the bytes do not decode. Callers check msg_case before they
  // touch a member of the message.
  static srv::ClientMessagePtr unpack(const std::string &packed) {
    return srv::ClientMessagePtr(zul__main__client_message__unpack(
        nullptr, packed.size(), reinterpret_cast<const uint8_t *>(packed.data())));
  }

  // The strings and nested messages belong to the returned object, so a caller keeps it in a local
  // for as long as it reads them.
  std::unique_ptr<Zul__Setup__ConnectionRequest, srv::UnpackedFree> unpacked_request() {
    return std::unique_ptr<Zul__Setup__ConnectionRequest, srv::UnpackedFree>(zul__setup__connection_request__unpack(
        nullptr, request.size(), reinterpret_cast<const uint8_t *>(request.data())));
  }

  WukNetworkStream *client = nullptr;
  WukNetworkStream *server = nullptr;
  // The fixture's own reference, released by close_all(). A test that releases it early has to set
  // this to null, or it would be released twice.
  ZulMainChannel *channel = nullptr;
  std::unique_ptr<srv::MainChannelServer> server_peer;
  // Shared with the channel's environment, because the channel can outlive the fixture's reference
  // to it and may still cancel a timer then.
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  // The injected clock in microseconds, so it starts at one second. It moves only when a test
  // assigns to it.
  std::int64_t now = 1'000'000;
  // What the channel is told is the machine's time zone; nullopt means that none is known. It has
  // to be set before open() to affect what the client sends at the end of the setup.
  std::optional<std::string> local_zone = std::string("Europe/Paris");
  MainOutcome outcome;
  std::string request;
  std::vector<std::string> client_messages;
  // Gets one entry for each "disconnected" signal, so comparing the whole vector checks both the
  // reason and that it was signalled once.
  std::vector<int> reasons;
  std::int64_t markers = 0;
};

// ---- The setup handshake ----

TEST_F(MainChannelTest, SetupRefusalsBecomeErrors) {
  const GQuark protocol = zul_protocol_error_quark();
  // Each variant leaves one part out of an otherwise complete confirm, so the error can be put
  // down to that part.
  srv::Confirm no_info;
  no_info.with_server_info = false;
  srv::Confirm no_server_version;
  no_server_version.with_server_version = false;
  no_server_version.with_protocol_version = false;  // the server-version check comes first
  srv::Confirm no_protocol_version;
  no_protocol_version.with_protocol_version = false;
  // A channel connection confirm (field 11 holding channel_connection_id 5).
  const std::string channel_confirm("\x5a\x02\x08\x05", 4);
  struct Case {
    const char *what;
    srv::SetupReply reply;
    GQuark domain;
    int code;
    // Compared as a prefix, so a message with a varying tail, such as the decoder's own text, can
    // be listed by its stable beginning.
    std::string message;
  };
  // Reasons 99 and -1 and an abort without a reason all end in the same error as reason 0.
  // Undecodable bytes are the one row whose error comes from the GIO domain instead of the
  // protocol domain.
  const Case cases[] = {
      {"generic", srv::SetupReply::abort_with(0), protocol, 13, "Error connecting to server"},
      {"internal", srv::SetupReply::abort_with(1), protocol, 13, "Internal server error"},
      {"protocol", srv::SetupReply::abort_with(2), protocol, 13, "Protocol error connecting to server"},
      {"session id", srv::SetupReply::abort_with(10), protocol, 2, "Invalid session id"},
      {"connection id", srv::SetupReply::abort_with(11), protocol, 2, "Invalid connection id"},
      {"authentication", srv::SetupReply::abort_with(20), protocol, 9, "Authentication failed connecting to server"},
      {"limit", srv::SetupReply::abort_with(30), protocol, 16, "Maximum number of connections reached"},
      {"busy", srv::SetupReply::abort_with(31), protocol, 17, "Gateway is busy"},
      {"unreachable", srv::SetupReply::abort_with(40), protocol, 18, "Server cannot be reached"},
      {"credential", srv::SetupReply::abort_with(50), protocol, 19, "Credentials provided are unsupported"},
      {"unsupervised", srv::SetupReply::abort_with(60), protocol, 20, "Unsupervised user connection"},
      {"address", srv::SetupReply::abort_with(70), protocol, 13, "Client IP address is not authorized"},
      {"unknown reason", srv::SetupReply::abort_with(99), protocol, 13, "Error connecting to server"},
      {"negative reason", srv::SetupReply::abort_with(-1), protocol, 13, "Error connecting to server"},
      {"abort without reason", srv::SetupReply::raw_bytes(std::string("\xa2\x01\x00", 3)), protocol, 13,
       "Error connecting to server"},
      {"channel confirm", srv::SetupReply::raw_bytes(channel_confirm), protocol, 2,
       "Invalid channel connection confirm message in main channel"},
      {"empty reply", srv::SetupReply::raw_bytes(""), protocol, 4, "Unexpected data on main channel with server "},
      {"truncated", srv::SetupReply::raw_bytes(std::string("\x52\x05\x08", 3)), G_IO_ERROR,
       G_IO_ERROR_INVALID_DATA, "Cannot decode connection request reply message: failed to decode Protobuf message: "
                                "ServerMessage.msg: "},
      {"no server info", srv::SetupReply::confirm_with(no_info), protocol, 3, "Invalid server info"},
      {"no server version", srv::SetupReply::confirm_with(no_server_version), protocol, 3,
       "Invalid server info version"},
      {"no protocol version", srv::SetupReply::confirm_with(no_protocol_version), protocol, 3,
       "Invalid protocol version"},
  };
  // Each row gets a fresh connection. The log is not cleared between rows, so the warning about an
  // unknown abort code can be looked for once after the loop. If an ASSERT leaves the loop early,
  // TearDown does the closing.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open(c.reply);
    EXPECT_FALSE(outcome.ok);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain, c.domain);
    EXPECT_EQ(outcome.error->code, c.code);
    EXPECT_EQ(std::string(outcome.error->message).rfind(c.message, 0), 0u) << outcome.error->message;
    // Nothing of a refused confirm is kept.
    EXPECT_EQ(zul_main_channel_get_protocol_version(channel), nullptr);
    EXPECT_EQ(zul_main_channel_get_connection_id(channel), 0u);
    close_all();
  }
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Received a connection abort with an unknown abort code"));
}

TEST_F(MainChannelTest, RequestCarriesTheChannelIdentityAndOffers18) {
  ZulSoftwareInfo *info = zul_software_info_new("viewer", 2, 3, 4, "Linux", "x86_64", "host-a");
  srv::Confirm confirm;
  open(srv::SetupReply::confirm_with(confirm), info, std::string("ext"), std::string("{\"k\":1}"));
  // open() returns after the handshake has ended, so the request carrying this info has been sent
  // by now and the test's reference can go.
  zul_software_info_unref(info);
  ASSERT_TRUE(outcome.ok);
  auto r = unpacked_request();
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->session_id, "session-1");
  EXPECT_STREQ(r->authentication_token, "token-1");
  EXPECT_STREQ(r->extension_data, "ext");
  EXPECT_STREQ(r->connection_metadata, "{\"k\":1}");
  ASSERT_NE(r->max_protocol_version, nullptr);
  EXPECT_EQ(r->max_protocol_version->major, 1u);
  // 1.8 is the highest version the client offers. It does not limit what the client accepts:
  // ConfirmIsStoredAsTheServerSentIt confirms 1.9 and succeeds.
  EXPECT_EQ(r->max_protocol_version->minor, 8u);
  ASSERT_NE(r->client_info, nullptr);
  EXPECT_STREQ(r->client_info->name, "viewer");
  ASSERT_NE(r->client_info->version, nullptr);
  EXPECT_EQ(r->client_info->version->revision, 4u);
  EXPECT_STREQ(r->client_info->hostname, "host-a");
  EXPECT_EQ(r->intermediate_counter, 0u);
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "Client software info: viewer (2.3.4, OS: Linux, arch: x86_64)"));
}

TEST_F(MainChannelTest, RequestWithoutOptionalInputsLeavesTheirFieldsOut) {
  open(srv::SetupReply::confirm_with({}));
  ASSERT_TRUE(outcome.ok);
  // client_info present but empty; no extension data (40), metadata (70),
  // features (50, 51) nor intermediate counter (60).
  EXPECT_NE(request.find(std::string("\xa2\x01\x00", 3)), std::string::npos) << hex(request);
  auto r = unpacked_request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n_endpoint_features, 0u);
  EXPECT_EQ(r->n_intermediate_features, 0u);
  // These are the protobuf tags of the absent fields, written as varints of field number times 8
  // plus wire type. Field 40 as a string gives 322, that is C2 02; field 60 as a number gives 480,
  // that is E0 03. The plain ASCII inputs contain no bytes above 7F, so they cannot match by
  // accident.
  for (const char *key : {"\xc2\x02", "\xb2\x04", "\x92\x03", "\x9a\x03", "\xe0\x03"})
    EXPECT_EQ(request.find(key), std::string::npos) << hex(key) << " in " << hex(request);
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Client software info not set"));
  EXPECT_FALSE(Logs::get().has(zul::log::Level::Info, "Client requesting transport feature code"));
}

TEST_F(MainChannelTest, ConfirmIsStoredAsTheServerSentIt) {
  srv::Confirm confirm;
  confirm.connection_id = 42;
  confirm.major = 1;
  confirm.minor = 9;  // above what the client offered: adopted as it is
  confirm.max_flow_stats = 300;
  confirm.extension_data = "server-ext";
  confirm.server_name = "srv";
  confirm.server_major = 5;
  open(srv::SetupReply::confirm_with(confirm));
  ASSERT_TRUE(outcome.ok);
  const ZulProtocolVersion *version = zul_main_channel_get_protocol_version(channel);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(zul_protocol_version_get_major(version), 1u);
  EXPECT_EQ(zul_protocol_version_get_minor(version), 9u);
  guint connection_id = 0, max_flow_stats = 0;
  char *extension = nullptr;
  ZulSoftwareInfo *server_info = nullptr;
  // g_object_get hands out a copy of the string and a new reference to the server info, both of
  // which the test releases below. The version read through the getter above is only borrowed and
  // is not freed.
  g_object_get(channel, "connection-id", &connection_id, "max-flow-stats", &max_flow_stats, "server-extension-data",
               &extension, "server-info", &server_info, nullptr);
  EXPECT_EQ(connection_id, 42u);
  EXPECT_EQ(max_flow_stats, 300u);
  EXPECT_STREQ(extension, "server-ext");
  ASSERT_NE(server_info, nullptr);
  EXPECT_EQ(zul_software_info_get_major(server_info), 5u);
  g_free(extension);
  zul_software_info_unref(server_info);
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "Will use max 300 flow stats for datagrams reports"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "Server extension data is not empty"));
}

TEST_F(MainChannelTest, UnknownFieldsOfTheReplyAreSkipped) {
  srv::Confirm confirm;
  confirm.connection_id = 5;
  // Field 127 (varint) at the top level and field 99 (bytes) inside nothing
  // this client knows.
  const std::string reply = srv::pack_setup_reply(srv::SetupReply::confirm_with(confirm)) +
                            std::string("\xf8\x07\x01\x9a\x06\x02zz", 8);
  // Protobuf fields simply follow one another, so bytes appended to a packed message read as
  // further fields. The decoder skips numbers it does not know and the confirm in front of them
  // stays intact.
  open(srv::SetupReply::raw_bytes(reply));
  ASSERT_TRUE(outcome.ok) << (outcome.error != nullptr ? outcome.error->message : "");
  EXPECT_EQ(zul_main_channel_get_connection_id(channel), 5u);
}

TEST_F(MainChannelTest, OlderServersGetTheTimeZoneOnce) {
  // Version 1.6 is sent the zone unasked and 1.7 is not. Version 1.2 is below the gate for the
  // message itself and leaves the warning checked after the loop. Without a local zone nothing is
  // sent to 1.6 either.
  struct Case {
    std::uint32_t minor;
    std::optional<std::string> zone;
    bool sent;
  };
  for (const Case &c : {Case{6, "Europe/Paris", true}, Case{7, "Europe/Paris", false}, Case{2, "Europe/Paris", false},
                        Case{6, std::nullopt, false}}) {
    SCOPED_TRACE(c.minor);
    local_zone = c.zone;
    open_confirmed(1, c.minor);
    // The zone is sent during the setup, ahead of the answer to this ping. Once the pong is here
    // the message has either arrived or was never sent, so the negative rows need no waiting time.
    sync();
    if (c.sent) {
      ASSERT_EQ(client_messages.size(), 1u);
      auto m = unpack(client_messages[0]);
      ASSERT_EQ(m->msg_case, ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION);
      // The zone is 12 bytes long (0C). With two tag bytes and one length byte the inner message
      // comes to 15 (0F), so the lengths compared below leave no room for a client mode field.
      EXPECT_STREQ(m->client_information->iana_timezone_code, "Europe/Paris");
      // Classic mode is the default value: not written.
      EXPECT_EQ(hex(client_messages[0].substr(0, 6)), "A2 01 0F A2 01 0C");
    } else {
      EXPECT_TRUE(client_messages.empty());
    }
    // The zone sent at setup does not depend on the redirection setting, which is still off even
    // in the row where the zone went out.
    EXPECT_EQ(zul_main_channel_get_timezone_redirection_setting(channel), ZUL_FEATURE_SETTING_ALWAYS_OFF);
    close_all();
  }
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Sending timezone is not supported"));
}

// ---- The session protocol ----

TEST_F(MainChannelTest, ChannelAnnouncementsFollowTheNamespaceRules) {
  struct Case {
    std::uint32_t minor;
    std::vector<std::string> expected;
  };
  // Each entry is a name, a token and a namespace. Up to 1.5 an empty namespace is filled in from
  // the name: glimra for GlimraMessageChannel, zul for display. At 1.6 such entries are dropped.
  // The audio entry has no token and is dropped at both versions.
  const std::vector<srv::ChannelEntry> entries = {
      {"GlimraMessageChannel", "t1", ""}, {"display", "t2", ""}, {"audio", "", "zul"}, {"input", "t4", "zul"}};
  for (const Case &c : {Case{5, {"glimra::GlimraMessageChannel/t1", "zul::display/t2", "zul::input/t4"}},
                        Case{6, {"zul::input/t4"}}}) {
    SCOPED_TRACE(c.minor);
    open_confirmed(1, c.minor);
    std::vector<std::string> seen;
    mc::connect_channel_notified(channel, [&](ZulChannelName *name, ZulAuthToken *token) {
      seen.push_back(std::string(zul_channel_name_get_representation(name)) + "/" + zul_auth_token_get_text(token));
    });
    deliver(srv::channel_notification(entries));
    EXPECT_EQ(seen, c.expected);
    // Has to run while seen is still in scope, because the listener writes to it by reference.
    close_all();
  }
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Namespace not specified for channel: display"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Invalid token. Ignoring channel notification for zul::audio"));
}

TEST_F(MainChannelTest, ResourceAnnouncementsNeedAKnownDomainAndAToken) {
  open_confirmed(1, 8);
  std::vector<std::string> seen;
  mc::connect_resource_notified(channel, [&](ZulResource *resource, ZulAuthToken *token) {
    // The resource's text is its domain and id joined by a colon, so the first announcement is
    // recorded as "printer:17/tok".
    seen.push_back(mc::resource_text(resource) + "/" + zul_auth_token_get_text(token));
  });
  deliver(srv::resource_notification("printer", "17", "tok", 443));
  deliver(srv::resource_notification("file", "a b", "tok2"));
  // Domain names are case-sensitive: "Printer" is refused although "printer" was accepted above.
  deliver(srv::resource_notification("Printer", "18", "tok"));
  deliver(srv::resource_notification("file", "19", ""));
  deliver(srv::resource_notification("file", "x\xffy", "tok3"));  // not UTF-8: the listener gets U+FFFD
  EXPECT_EQ(seen, (std::vector<std::string>{"printer:17/tok", "file:a b/tok2", "file:x\xef\xbf\xbdy/tok3"}));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Invalid domain. Ignoring resource notification for Printer"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Invalid token. Ignoring resource notification for file:19"));
}

TEST_F(MainChannelTest, PingIsAnsweredAndArmsTheWatchdog) {
  open_confirmed(1, 8);
  EXPECT_EQ(timers->pending(), 0u);  // no watchdog before the first ping
  // Set after the handshake, so the pong's second timestamp shows that the clock is read when the
  // ping is handled.
  now = 5'000'000;
  server_peer->send(srv::ping(123456));
  ASSERT_TRUE(iterate_until([&] { return !client_messages.empty(); }));
  auto pong = unpack(client_messages[0]);
  ASSERT_EQ(pong->msg_case, ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG);
  EXPECT_EQ(pong->pong->ping_timestamp, 123456);
  EXPECT_EQ(pong->pong->pong_timestamp, 5'000'000);
  ASSERT_EQ(timers->pending(), 1u);
  // A ping starts a timer of 35 seconds. If no further ping replaces it in that time, its callback
  // closes the channel.
  EXPECT_EQ(timers->entries.back()->delay_ms, 35000u);

  // A second ping replaces the watchdog: the first one never fires.
  server_peer->send(srv::ping(2));
  ASSERT_TRUE(iterate_until([&] { return client_messages.size() == 2; }));
  EXPECT_EQ(timers->entries.size(), 2u);
  EXPECT_TRUE(timers->entries[0]->cancelled);
  EXPECT_EQ(timers->pending(), 1u);
  EXPECT_TRUE(reasons.empty());

  // Silence for the watchdog's time: the channel closes with transport-error.
  timers->fire_pending();
  ASSERT_TRUE(iterate_until([&] { return !reasons.empty(); }));
  EXPECT_EQ(reasons, (std::vector<int>{ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR}));
}

TEST_F(MainChannelTest, WatchdogOfAGoneChannelDoesNothing) {
  open_confirmed(1, 8);
  server_peer->send(srv::ping(1));
  ASSERT_TRUE(iterate_until([&] { return !client_messages.empty(); }));
  // Keep the timer's callback beyond the channel's life.
  auto entry = timers->entries.back();
  // A copy of the callback, taken while the channel is alive, so it can still be called after the
  // channel and its timer handle are gone.
  std::function<void()> fire = entry->fire;
  server_peer->close();
  ASSERT_TRUE(iterate_until([&] { return !reasons.empty(); }));
  gpointer alive = channel;
  // GLib sets alive to null when the channel is disposed, which lets the test see the end of an
  // object it no longer holds a reference to.
  g_object_add_weak_pointer(G_OBJECT(channel), &alive);
  g_object_unref(channel);
  // Tells close_all() that the reference is already released.
  channel = nullptr;
  // Work still pending on the stream can hold the channel a little longer than the test's
  // reference, so the loop is run until the channel is really gone.
  ASSERT_TRUE(iterate_until([&] { return alive == nullptr; }));
  EXPECT_TRUE(entry->cancelled);  // disposing the channel drops its watchdog
  fire();                         // and a late firing finds no channel
}

TEST_F(MainChannelTest, PangInThePastGivesARoundTripSample) {
  open_confirmed(1, 8);
  std::vector<std::pair<std::int64_t, std::int64_t>> samples;
  mc::connect_rtt_sample(channel, [&](std::int64_t sent, std::int64_t received) { samples.emplace_back(sent, received); });
  // At this clock the first pang gives the pair 1'500'000 and 2'000'000, a round trip of 500 ms.
  // The other two would give zero and a negative time and yield no sample. The pang's second
  // value, 99, does not appear in the sample.
  now = 2'000'000;
  deliver(srv::pang(1'500'000, 99));
  deliver(srv::pang(2'000'000, 99));  // not in the past
  deliver(srv::pang(3'000'000, 99));  // ahead of the clock
  EXPECT_EQ(samples, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1'500'000, 2'000'000}}));
}

TEST_F(MainChannelTest, ServerCloseReasonsReachTheCaller) {
  // Several closing reasons can share one disconnection reason: 41 and 42 both become EVICTED, and
  // only the name in the log tells them apart.
  struct Case {
    std::int32_t closing;
    int reason;
    const char *name;
    bool invalid = false;
  };
  const Case cases[] = {
      {0, ZUL_DISCONNECTION_REASON_NORMAL, "NO_ERROR"},
      {1, ZUL_DISCONNECTION_REASON_GENERIC_ERROR, "GENERIC_ERROR"},
      {2, ZUL_DISCONNECTION_REASON_INTERNAL_SERVER_ERROR, "INTERNAL_SERVER_ERROR"},
      {3, ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR, "PROTOCOL_ERROR"},
      {20, ZUL_DISCONNECTION_REASON_AUTHORIZATION_DENIED, "AUTHORIZATION_DENIED"},
      {21, ZUL_DISCONNECTION_REASON_AUTHORIZATION_REVOKED, "AUTHORIZATION_REVOKED"},
      {30, ZUL_DISCONNECTION_REASON_ACCESS_REJECTED, "ACCESS_REJECTED"},
      {40, ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED, "IDLE_TIMEOUT_EXPIRED"},
      {41, ZUL_DISCONNECTION_REASON_EVICTED, "EVICTED"},
      {42, ZUL_DISCONNECTION_REASON_EVICTED, "EXTERNAL_PROTOCOL_CONNECTION_EVICTED"},
      {50, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_OWNER, "DISCONNECT_BY_OWNER"},
      {51, ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER, "DISCONNECT_BY_USER"},
      // Numbers the enumeration does not list, negative ones included (the
      // wire carries any int32).
      {7, ZUL_DISCONNECTION_REASON_GENERIC_ERROR, "GENERIC_ERROR", true},
      {-1, ZUL_DISCONNECTION_REASON_GENERIC_ERROR, "GENERIC_ERROR", true},
      {INT32_MIN, ZUL_DISCONNECTION_REASON_GENERIC_ERROR, "GENERIC_ERROR", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.closing);
    // Without this a record from an earlier row could satisfy the checks below; reason 7, for
    // instance, logs the same GENERIC_ERROR name as reason 1.
    Logs::get().clear();
    open_confirmed(1, 8);
    server_peer->send(srv::connection_close(c.closing));
    ASSERT_TRUE(iterate_until([&] { return !reasons.empty(); }));
    // Gives a second "disconnected" signal the chance to arrive, so the comparison below would
    // catch a channel that signals twice.
    zul::testing::iterate_for(std::chrono::milliseconds(0));
    EXPECT_EQ(reasons, std::vector<int>{c.reason});
    EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, std::string("requested connection close (11): ") + c.name));
    EXPECT_EQ(Logs::get().has(zul::log::Level::Warn, "Invalid ClosingReason"), c.invalid);
    close_all();
  }
}

TEST_F(MainChannelTest, EnvelopeWithoutMemberIsAProtocolErrorButTheReservedFieldIsNot) {
  open_confirmed(1, 8);
  deliver(std::string("\xc2\x02\x00", 3));  // field 40, empty: accepted and dropped
  EXPECT_TRUE(reasons.empty());
  // Zero bytes are a valid protobuf message with no member set. It decodes and is then refused as
  // a protocol error, unlike the undecodable bytes in the next test, which end with the normal
  // reason.
  server_peer->send("");
  ASSERT_TRUE(iterate_until([&] { return !reasons.empty(); }));
  zul::testing::iterate_for(std::chrono::milliseconds(0));
  EXPECT_EQ(reasons, std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR});
}

TEST_F(MainChannelTest, UndecodableMessageDisconnectsWithNormalAndLaterMessagesAreDropped) {
  open_confirmed(1, 8);
  int channels = 0;
  mc::connect_channel_notified(channel, [&](ZulChannelName *, ZulAuthToken *) { channels++; });
  server_peer->send(std::string("\x52\x05\x08", 3));
  // Sent straight after the bad message, so it may already be waiting at the client when the
  // channel disconnects. The count below shows that it is not handed to the listener.
  server_peer->send(srv::channel_notification({{"display", "t", "zul"}}));
  ASSERT_TRUE(iterate_until([&] { return !reasons.empty(); }));
  zul::testing::iterate_for(std::chrono::milliseconds(0));
  EXPECT_EQ(reasons, std::vector<int>{ZUL_DISCONNECTION_REASON_NORMAL});
  EXPECT_EQ(channels, 0);
}

TEST_F(MainChannelTest, ServerEndingTheStreamDisconnectsOnce) {
  open_confirmed(1, 8);
  server_peer->close();
  ASSERT_TRUE(iterate_until([&] { return !reasons.empty(); }));
  zul::testing::iterate_for(std::chrono::milliseconds(0));
  ASSERT_EQ(reasons.size(), 1u);
  // An enqueue after the writer ended is refused without a second signal.
  mc::send_client_mode(channel, mc::ClientMode::SeamlessWindows);
  // Lets a possible second signal through before the size is compared again.
  zul::testing::iterate_for(std::chrono::milliseconds(0));
  EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(MainChannelTest, IdleWarningsCarryTheirMomentOrNone) {
  open_confirmed(1, 8);
  std::vector<std::string> seen;
  mc::connect_idle_warning_notification(channel, [&](GDateTime *when) {
    if (when == nullptr) {
      seen.push_back("null");
      return;
    }
    char *text = g_date_time_format_iso8601(when);
    seen.push_back(text);
    g_free(text);
  });
  // A time without an offset is read as UTC and printed with Z. A given offset is kept; GLib's ISO
  // 8601 output shortens +02:00 to +02.
  deliver(srv::idle_warning("2026-12-17T20:00:00"));
  deliver(srv::idle_warning("2026-12-17T20:00:00+02:00"));
  // A time that cannot be parsed, or an empty one, does not suppress the warning: the listener is
  // still called, with a null moment.
  deliver(srv::idle_warning("not a date"));
  deliver(srv::idle_warning(""));
  EXPECT_EQ(seen, (std::vector<std::string>{"2026-12-17T20:00:00Z", "2026-12-17T20:00:00+02", "null", "null"}));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Could not create a date time from disconnection time 'not a date'"));
}

TEST_F(MainChannelTest, CollaboratorListsNeedTheLocalUser) {
  open_confirmed(1, 8, /*connection_id=*/7);
  struct Update {
    std::string user;
    bool owner;
    std::vector<std::string> list;
  };
  std::vector<Update> updates;
  mc::connect_collaborators_updated(channel, [&](const char *user, bool owner, ZulCollaboratorInfoList *list) {
    // The user name is copied into a string, so the recorded update does not depend on the
    // signal's arguments after the listener returns.
    Update u{user, owner, {}};
    for (const auto &c : mc::collaborators(list))
      u.list.push_back(c.username + "#" + std::to_string(c.connection_id) + (c.owner ? "*" : ""));
    updates.push_back(u);
  });
  // The entry whose id equals the channel's connection id, 7, names the local user, here "me" and
  // not the owner. The entry without a name and the one with connection id 0 are left out of the
  // list, which leaves alice#3* and me#7.
  deliver(srv::collaborator_list({{"alice", true, 3}, {"", false, 9}, {"me", false, 7}, {"zero", false, 0}}));
  // The own entry has no user name: the whole update is dropped.
  deliver(srv::collaborator_list({{"alice", true, 3}, {"", false, 7}}));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].user, "me");
  EXPECT_FALSE(updates[0].owner);
  EXPECT_EQ(updates[0].list, (std::vector<std::string>{"alice#3*", "me#7"}));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "username not specified in collaborator update, ignoring"));
}

TEST_F(MainChannelTest, TimeZoneSettingStatusAndExtensionPermission) {
  open_confirmed(1, 8);
  std::map<std::string, int> notified;
  // Connected without a detail, so changes of any property are counted by name, and a property
  // that should not have changed would show up too.
  g_signal_connect(channel, "notify", G_CALLBACK(+[](GObject *, GParamSpec *pspec, gpointer data) {
                     (*static_cast<std::map<std::string, int> *>(data))[pspec->name]++;
                   }),
                   &notified);
  std::vector<std::string> statuses;
  mc::connect_timezone_changed(channel, [&](const char *m) { statuses.push_back(m != nullptr ? m : "null"); });

  // The four messages cause two changes: 2 moves the setting from always-off to client-decides,
  // the repeat changes nothing, the invalid 3 moves it back to always-off, and -1 finds it there
  // already.
  deliver(srv::timezone_setting(2));
  deliver(srv::timezone_setting(2));  // unchanged: no second notification
  EXPECT_EQ(zul_main_channel_get_timezone_redirection_setting(channel), ZUL_FEATURE_SETTING_CLIENT_DECIDES);
  deliver(srv::timezone_setting(3));  // invalid: always-off
  deliver(srv::timezone_setting(-1));
  EXPECT_EQ(zul_main_channel_get_timezone_redirection_setting(channel), ZUL_FEATURE_SETTING_ALWAYS_OFF);
  EXPECT_EQ(notified["timezone-redirection-setting"], 2);
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Invalid timezone setting received: 3"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Invalid timezone setting received: -1"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "Timezone redirection setting changed to 'ClientDecides'"));

  // Status 0 reaches the listener as null, meaning there is no message to show. Status 1 has its
  // own text, and other numbers, even unknown ones, share the text about saving.
  for (int status : {0, 1, 2, 9, INT32_MIN}) deliver(srv::timezone_status(status));
  EXPECT_EQ(statuses, (std::vector<std::string>{"null", "This user does not have permission to perform this operation.",
                                                "The setting could not be saved. Please try again.",
                                                "The setting could not be saved. Please try again.",
                                                "The setting could not be saved. Please try again."}));

  deliver(srv::extensions_permission(false));  // unchanged
  // Extensions start out disabled, so the message before this one changed nothing. This one makes
  // the single change that is counted, and the repeat adds none.
  deliver(srv::extensions_permission(true));
  deliver(srv::extensions_permission(true));
  EXPECT_TRUE(zul_main_channel_get_extensions_enabled(channel));
  EXPECT_EQ(notified["extensions-enabled"], 1);
  EXPECT_FALSE(Logs::get().has(zul::log::Level::Info, "Extensions client permission changed to 'disabled'"));

  // A status number that is not known is logged as invalid and then treated as NORMAL, whether it
  // is too high or negative.
  deliver(srv::quality_indicators({{"bandwidth", 1}, {"odd", 5}, {"negative", -5}}));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "QI 'bandwidth' status: WARNING"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Invalid QI::Status"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "QI 'odd' status: NORMAL"));
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "QI 'negative' status: NORMAL"));
  // None of the invalid values above ended the session; they were replaced or ignored.
  EXPECT_TRUE(reasons.empty());
}

// ---- What the client sends, under the version gates ----

TEST_F(MainChannelTest, ClientMessagesObeyTheirVersionGates) {
  // The table pins the lowest minor version for each message: 3 for the time zone, 4 for the idle
  // reset and 5 for disconnecting collaborators. The fields hold the number of messages expected.
  struct Case {
    std::uint32_t minor;
    std::size_t reset, disconnects, timezone;
  };
  // Includes the local user, id 7. That entry is skipped, so from 1.5 on the client sends two
  // messages, one for id 3 and one for id 4.
  const std::vector<mc::CollaboratorInfo> collaborators = {{"me", 7, false}, {"a", 3, false}, {"b", 4, true}};
  for (const Case &c : {Case{2, 0, 0, 0}, Case{3, 0, 0, 1}, Case{4, 1, 0, 1}, Case{5, 1, 2, 1}, Case{8, 1, 2, 1}}) {
    SCOPED_TRACE(c.minor);
    local_zone.reset();  // nothing from the setup itself
    open_confirmed(1, c.minor, 7);
    // Turns redirection on first; while it is off, send_timezone() skips the message whatever the
    // version.
    deliver(srv::timezone_setting(1));
    mc::reset_idle_timeout(channel);
    mc::disconnect_collaborators(channel, collaborators);
    // Without a zone the message is still sent, carrying an empty string, as the check in the loop
    // below shows.
    mc::send_timezone(channel, std::nullopt);
    sync();
    std::size_t reset = 0, disconnects = 0, timezone = 0;
    std::vector<std::uint32_t> disconnected;
    for (const auto &packed : client_messages) {
      auto m = unpack(packed);
      ASSERT_TRUE(m);
      if (m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_RESET_IDLE_TIMEOUT) {
        reset++;
        // The message has no fields of its own, so it is just its tag and a length of zero.
        EXPECT_EQ(hex(packed), "F2 01 00");
      }
      if (m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_DISCONNECT_COLLABORATOR) {
        disconnects++;
        disconnected.push_back(m->disconnect_collaborator->connection_id);
      }
      if (m->msg_case == ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION) {
        timezone++;
        EXPECT_STREQ(m->client_information->iana_timezone_code, "");
      }
    }
    EXPECT_EQ(reset, c.reset);
    EXPECT_EQ(disconnects, c.disconnects);
    EXPECT_EQ(timezone, c.timezone);
    if (c.disconnects > 0) {
      EXPECT_EQ(disconnected, (std::vector<std::uint32_t>{3, 4}));
    }
    close_all();
  }
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Warn, "Disconnecting collaborators is not supported"));
}

TEST_F(MainChannelTest, TimeZoneIsNotSentWhileRedirectionIsOff) {
  local_zone.reset();
  open_confirmed(1, 8);
  // The version would allow the message, but the server has not sent a setting and the default is
  // off. Even an explicitly given zone is dropped, with a log record.
  mc::send_timezone(channel, std::string_view("Asia/Tokyo"));
  sync();
  EXPECT_TRUE(client_messages.empty());
  EXPECT_TRUE(Logs::get().has(zul::log::Level::Info, "Skipping send timezone. Timezone redirection setting is off"));
}

TEST_F(MainChannelTest, FlowStatsAndClientModeAreSentInOrder) {
  open_confirmed(1, 8);
  mc::send_flow_stats(channel, {});  // nothing
  const WukDatagramFlowStats records[] = {{1, 2, 3, 4, 1500}, {5, 6, 7, 8, 65535}};
  mc::send_flow_stats(channel, records);
  mc::send_client_mode(channel, mc::ClientMode::SeamlessWindows);
  sync();
  // The empty report sent nothing, so the first message is the one with two records and the second
  // is the client mode, in the order of the calls.
  ASSERT_EQ(client_messages.size(), 2u);
  auto stats = unpack(client_messages[0]);
  ASSERT_EQ(stats->msg_case, ZUL__MAIN__CLIENT_MESSAGE__MSG_FLOW_STATISTICS_REPORT);
  ASSERT_EQ(stats->flow_statistics_report->n_reports, 2u);
  const auto *second = stats->flow_statistics_report->reports[1];
  EXPECT_EQ(second->sent_timestamp_usec, records[1].sent_timestamp_usec);
  EXPECT_EQ(second->received_timestamp_usec, records[1].received_timestamp_usec);
  EXPECT_EQ(second->packets_received, records[1].packets_received);
  EXPECT_EQ(second->packets_lost, records[1].packets_lost);
  EXPECT_EQ(second->packet_size, 65535u);
  auto mode = unpack(client_messages[1]);
  ASSERT_EQ(mode->msg_case, ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION);
  // A mode other than the default is written to the message, unlike the classic mode in the
  // setup's time zone message.
  EXPECT_EQ(mode->client_information->client_mode, ZUL__MAIN__CLIENT_INFORMATION__CLIENT_MODE__SeamlessWindows);
}

// ---- Properties and values ----

TEST_F(MainChannelTest, PropertyAccessAndSetupResults) {
  ASSERT_TRUE(wuk_test_websocket_pair(&client, &server));
  mc::CreateParams params;
  params.stream = WUK_STREAM(client);
  // No init is started and there is no server half here: properties can be set and read on a
  // channel that has not been through a handshake.
  channel = mc::create(params);
  GObjectClass *klass = G_OBJECT_GET_CLASS(channel);
  GParamSpec *client_info = g_object_class_find_property(klass, "client-info");
  ASSERT_NE(client_info, nullptr);
  EXPECT_TRUE(client_info->flags & G_PARAM_WRITABLE);
  EXPECT_FALSE(client_info->flags & G_PARAM_READABLE);
  EXPECT_FALSE(g_object_class_find_property(klass, "connection-id")->flags & G_PARAM_WRITABLE);
  g_object_set(channel, "metadata", "{}", nullptr);
  char *metadata = nullptr;
  g_object_get(channel, "metadata", &metadata, nullptr);
  EXPECT_STREQ(metadata, "{}");
  g_free(metadata);

  int extension_notifications = 0, id_notifications = 0;
  g_signal_connect(channel, "notify::server-extension-data",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer d) { ++*static_cast<int *>(d); }),
                   &extension_notifications);
  g_signal_connect(channel, "notify::connection-id",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer d) { ++*static_cast<int *>(d); }),
                   &id_notifications);
  ZulProtocolVersion *version = zul_protocol_version_new(1, 8);
  // Stands in for the setup's result. The empty extension data is stored as null but still
  // notified once, while the connection id changes without a notification, so a listener cannot
  // rely on notify::connection-id.
  mc::set_properties(channel, 9, nullptr, *version, "");
  zul_protocol_version_free(version);
  EXPECT_EQ(zul_main_channel_get_server_extension_data(channel), nullptr);
  EXPECT_EQ(zul_main_channel_get_connection_id(channel), 9u);
  EXPECT_EQ(extension_notifications, 1);
  EXPECT_EQ(id_notifications, 0);
}

TEST(MainChannelValues, AuthTokens) {
  GError *error = nullptr;
  // An empty token is refused with null and an error, which the caller has to free.
  EXPECT_EQ(zul_auth_token_new("", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "empty authentication token");
  g_error_free(error);
  ZulAuthToken *token = zul_auth_token_new("a b/c:d=e%", nullptr);
  char *escaped = zul_auth_token_uri_escaped(token);
  // The space and the percent sign are escaped, while the slash, the colon and the equals sign
  // stay as they are.
  EXPECT_STREQ(escaped, "a%20b/c:d=e%25");
  g_free(escaped);
  // The copy is made through the boxed type, as GObject would do for a signal argument, and has to
  // be freed separately from the original.
  ZulAuthToken *copy = static_cast<ZulAuthToken *>(g_boxed_copy(ZUL_TYPE_AUTH_TOKEN, token));
  EXPECT_STREQ(zul_auth_token_get_text(copy), "a b/c:d=e%");
  g_boxed_free(ZUL_TYPE_AUTH_TOKEN, copy);
  zul_auth_token_free(token);
  EXPECT_EQ(zul::session::to_c(zul::session::ResourceDomain::Printer), ZUL_RESOURCE_DOMAIN_PRINTER);
  EXPECT_EQ(zul::session::from_c(ZUL_RESOURCE_DOMAIN_FILE), zul::session::ResourceDomain::File);
}

}  // namespace
