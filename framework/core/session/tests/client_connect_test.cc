// The client's connect flow against a stand-in connection layer: the status
// sequence, failures and their log line, one connection at a time, a
// disconnect while connecting, closing reasons and the handlers on the
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <zul/channel/stats.hpp>
#include "client_logs.hpp"
#include <zul/core/main-context.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>

#include "../src/client_private.h"

using namespace zul::session;

namespace {

// --- A stand-in connection with the signals and properties the client uses ---

struct TestConnection {
  // The instance struct has to begin with its parent: GObject allocates one block, and the
  // property functions and tests cast the same pointer between GObject and TestConnection.
  GObject parent;
  // Both strings are owned copies. The setter frees the old one before it stores a new one, and
  // finalize frees the last.
  char *extension_data;
  char *server_extension_data;
  gboolean extensions_enabled;
  int network_status;
  // Counts each write through the property, equal values included, so a test can tell a write the
  // client skipped from one that stored the same text again.
  int extension_data_writes;
  int closes;
};
struct TestConnectionClass {
  GObjectClass parent_class;
};
// Generates test_connection_get_type() and test_connection_parent_class, and expects
// test_connection_class_init and test_connection_init under exactly these names.
G_DEFINE_TYPE(TestConnection, test_connection, G_TYPE_OBJECT)

enum { P_EXTENSION_DATA = 1, P_SERVER_EXTENSION_DATA, P_EXTENSIONS_ENABLED, P_NETWORK_STATUS };

// The string cases accept null: g_value_dup_string returns null for it and g_free ignores it, so a
// property can be cleared as well as replaced.
void test_connection_set_property(GObject *object, guint id, const GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<TestConnection *>(object);
  switch (id) {
    case P_EXTENSION_DATA:
      g_free(self->extension_data);
      self->extension_data = g_value_dup_string(value);
      // Counted after the store and without comparing old and new, because the handler test
      // measures whether the client itself does the comparing.
      ++self->extension_data_writes;
      break;
    case P_SERVER_EXTENSION_DATA:
      g_free(self->server_extension_data);
      self->server_extension_data = g_value_dup_string(value);
      break;
    case P_EXTENSIONS_ENABLED: self->extensions_enabled = g_value_get_boolean(value); break;
    // Stores the value and sends no notify, since the property is installed with explicit
    // notification. A test that wants the client to hear of a change calls g_object_notify after
    // g_object_set.
    case P_NETWORK_STATUS: self->network_status = g_value_get_enum(value); break;
  }
}
void test_connection_get_property(GObject *object, guint id, GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<TestConnection *>(object);
  switch (id) {
    case P_EXTENSION_DATA: g_value_set_string(value, self->extension_data); break;
    case P_SERVER_EXTENSION_DATA: g_value_set_string(value, self->server_extension_data); break;
    case P_EXTENSIONS_ENABLED: g_value_set_boolean(value, self->extensions_enabled); break;
    case P_NETWORK_STATUS: g_value_set_enum(value, self->network_status); break;
  }
}
// Frees the two owned strings, then chains up. The parent's finalize has to come last, because it
// completes the destruction of the object these fields live in.
void test_connection_finalize(GObject *object) {
  auto *self = reinterpret_cast<TestConnection *>(object);
  g_free(self->extension_data);
  g_free(self->server_extension_data);
  G_OBJECT_CLASS(test_connection_parent_class)->finalize(object);
}
void test_connection_class_init(TestConnectionClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = test_connection_set_property;
  oc->get_property = test_connection_get_property;
  oc->finalize = test_connection_finalize;
  // Property ids start at 1 because GObject reserves 0. This property and the next two have no
  // explicit-notify flag, so every g_object_set on them emits notify, even when the value stays
  // equal.
  g_object_class_install_property(oc, P_EXTENSION_DATA,
                                  g_param_spec_string("extension-data", nullptr, nullptr, nullptr, G_PARAM_READWRITE));
  g_object_class_install_property(
      oc, P_SERVER_EXTENSION_DATA,
      g_param_spec_string("server-extension-data", nullptr, nullptr, nullptr, G_PARAM_READWRITE));
  g_object_class_install_property(
      oc, P_EXTENSIONS_ENABLED, g_param_spec_boolean("extensions-enabled", nullptr, nullptr, FALSE, G_PARAM_READWRITE));
  // The explicit-notify flag separates writing from notifying. The handler test uses this to send
  // a notify for a value the client already holds and to check that it is not passed on. The
  // default of 0 has to be a member of the enum type.
  g_object_class_install_property(oc, P_NETWORK_STATUS,
                                  g_param_spec_enum("network-status", nullptr, nullptr, zul_network_status_get_type(),
                                                    0, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY)));
  // Signals are looked up by name when a handler is connected or a signal is emitted, so names,
  // argument counts and argument types here have to agree with the handlers. The null marshaller
  // selects GLib's generic one.
  GType t = G_TYPE_FROM_CLASS(klass);
  g_signal_new("closed", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
               zul_disconnection_reason_get_type());
  // The argument is declared as a plain GObject rather than a channel, which lets a test send an
  // object that is no channel at all and check that no wiring picks it up.
  g_signal_new("data-channel-connected", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
               G_TYPE_OBJECT);
  g_signal_new("data-channel-disconnected", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
               G_TYPE_OBJECT, zul_disconnection_reason_get_type());
  g_signal_new("main-channel-round-trip", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
               G_TYPE_INT64);
  // GDateTime is a boxed type whose copy is just another reference. A handler therefore sees the
  // very pointer that was emitted, and null can be sent too.
  g_signal_new("idle-warning-notification", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
               G_TYPE_DATE_TIME);
  // The arguments are the channel's name, a number for the kind of trouble and a detail text. The
  // tests send 1 when trouble begins and 2 when the channel is restored.
  g_signal_new("channel-trouble", t, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3, G_TYPE_STRING,
               G_TYPE_UINT, G_TYPE_STRING);
}
// Nothing to set: GObject hands out zero-filled instances, so strings start null and counters
// start at 0.
void test_connection_init(TestConnection *) {}


// Stand-in data-channel classes: a base and a class derived from it.
struct TestChannelBase {
  // Embedding the real data-channel struct makes this a true subtype, so type checks against
  // ZUL_TYPE_DATA_CHANNEL succeed.
  ZulDataChannel parent;
};
struct TestChannelBaseClass {
  ZulDataChannelClass parent_class;
};
G_DEFINE_TYPE(TestChannelBase, test_channel_base, ZUL_TYPE_DATA_CHANNEL)
void test_channel_base_class_init(TestChannelBaseClass *klass) {
  // The name belongs to the class, not to the instance, so it is created once, when the class is
  // first used.
  ZUL_CHANNEL_CLASS(klass)->channel_name = zul_channel_name_new("test", "base");
}
void test_channel_base_init(TestChannelBase *) {}
struct TestChannelDerived {
  TestChannelBase parent;
};
struct TestChannelDerivedClass {
  TestChannelBaseClass parent_class;
};
// The parent type is the test base, not the data channel. A derived object therefore passes the
// type check for both classes, which is what makes the order of matching visible.
G_DEFINE_TYPE(TestChannelDerived, test_channel_derived, test_channel_base_get_type())
void test_channel_derived_class_init(TestChannelDerivedClass *klass) {
  // A derived class struct starts as a copy of its parent's. Without this assignment the derived
  // class would carry the base's name.
  ZUL_CHANNEL_CLASS(klass)->channel_name = zul_channel_name_new("test", "derived");
}
void test_channel_derived_init(TestChannelDerived *) {}

// A component with the keyboard's two mode properties.
struct TestKeyboard {
  GObject parent;
  // Both start at -1, a value the client is not expected to write, so any forced mode shows up as
  // a change.
  int option_key_mode, command_key_mode;
};
struct TestKeyboardClass {
  GObjectClass parent_class;
};
G_DEFINE_TYPE(TestKeyboard, test_keyboard, G_TYPE_OBJECT)
void test_keyboard_set_property(GObject *object, guint id, const GValue *value, GParamSpec *) {
  // Only ids 1 and 2 are installed, so anything other than 1 means the command key.
  auto *self = reinterpret_cast<TestKeyboard *>(object);
  (id == 1 ? self->option_key_mode : self->command_key_mode) = g_value_get_int(value);
}
void test_keyboard_get_property(GObject *object, guint id, GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<TestKeyboard *>(object);
  g_value_set_int(value, id == 1 ? self->option_key_mode : self->command_key_mode);
}
void test_keyboard_class_init(TestKeyboardClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = test_keyboard_set_property;
  oc->get_property = test_keyboard_get_property;
  // The range of -1 to 5 has to include the starting value -1. GObject clamps values outside it
  // before they reach the setter.
  g_object_class_install_property(oc, 1, g_param_spec_int("option-key-mode", nullptr, nullptr, -1, 5, -1, G_PARAM_READWRITE));
  g_object_class_install_property(oc, 2, g_param_spec_int("command-key-mode", nullptr, nullptr, -1, 5, -1, G_PARAM_READWRITE));
}
// The default in a property's spec is not applied to the instance unless the property is a
// construct property, so it is set here. Left zero-filled, option_key_mode would already equal the
// 0 that the data-channel test expects, and that check would pass without any write.
void test_keyboard_init(TestKeyboard *self) { self->option_key_mode = self->command_key_mode = -1; }

// Uses one number for both the main port and the web port. Tests that never look at the address
// pass "h" and 0, which works because no socket is opened.
ClientSettings settings(const char *host, std::uint16_t port) {
  ClientSettings s;
  s.name = "n";
  s.host = host;
  s.port = port;
  s.web_port = port;
  return s;
}

// One open the client asked for.
struct Open {
  // What the client asked for, including the cancellable that a later disconnect is expected to
  // cancel.
  detail::OpenRequest request;
  // Called by a test to say that the connector now exists. The client moves to Connecting inside
  // this call; the returned string is not used here.
  std::function<std::string()> built;
  // Ends the attempt with either a connection or an error; the last argument says whether the
  // connector had been built. The tests hand over the reference or the error they created and do
  // not release it, so a test that needs the connection afterwards takes a reference of its own
  // first.
  detail::OpenDone done;
};

// Replaces the connection layer with functions that record and return at once. The client asks for
// an open, the test holds the callbacks, and calling them drives the flow step by step without
// network or timing.
class ClientConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_logs().clear();
    // Every operation is a stand-in: the real ones need a real connection.
    detail::ConnectionLayer layer;
    // The operations from here on give neutral answers: no certificate problem, no channel, no
    // server information, or success. A test that needs another answer overwrites the single
    // function, as the data-channel test does with server_info.
    layer.https_status = [](ZulClient *) { return client::HttpsStatus{}; };
    layer.main_channel = [](GObject *) -> ZulChannel * { return nullptr; };
    layer.server_info = [](GObject *) -> ZulSoftwareInfo * { return nullptr; };
    layer.share_frame_responsiveness = [](ZulClient *, GObject *) {};
    layer.unregister_custom = [](GObject *, const ZulChannelName *) -> detail::CustomChannelOutcome {
      return wuk::ok;
    };
    layer.send_custom = [](GObject *, const ZulChannelName *, wuk::Bytes) -> detail::CustomChannelOutcome {
      return wuk::ok;
    };
    layer.channel = [](GObject *, const ZulChannelName *) -> ZulChannel * { return nullptr; };
    layer.reset_idle_timeout = [](GObject *) {};
    layer.give_printer_resource_handler = [](ZulClient *) {};
    // Only stores the request. Nothing proceeds until a test calls built or done, so every state
    // between the two can be examined for as long as needed.
    layer.open = [this](ZulClient *, detail::OpenRequest request, std::function<std::string()> built, detail::OpenDone done) {
      opens_.push_back({std::move(request), std::move(built), std::move(done)});
    };
    // A fixed id that ClosingReasons expects to find again in the call that stops the extensions.
    layer.id = [](GObject *) { return std::uint32_t{42}; };
    // Counts and does not emit "closed", so the client stays in Disconnecting until the test emits
    // the signal.
    layer.close = [](GObject *c) { ++reinterpret_cast<TestConnection *>(c)->closes; };
    // Records every attempt, refused ones too, as "group::name". Only the name part decides the
    // refusal, so app::taken and x::taken both fail while app::chat succeeds.
    layer.register_custom = [this](GObject *, const ZulChannelName *name) -> detail::CustomChannelOutcome {
      registered_.push_back(zul_channel_name_get_representation(name));
      if (std::string(zul_channel_name_get_name(name)) == "taken")
        return wuk::err(
            wuk::capi::GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "taken by an extension")));
      return wuk::ok;
    };
    // Installed before the first client is created, so that no client of this fixture ever reaches
    // the real layer.
    detail::connection_layer() = layer;
    ClientFeatureHooks hooks;
    hooks.stop_extensions = [this](ZulClient *, std::uint32_t id, bool third_only) {
      stops_.push_back({id, third_only});
    };
    set_client_feature_hooks(hooks);
    client_ = client_new(settings("server.example", 443));
    // Records the status read back from the client at each notify. The handler belongs to this one
    // client, so clients a test creates later do not add to statuses_. The unary plus turns the
    // lambda into the plain function pointer that G_CALLBACK needs.
    g_signal_connect(client_, "notify::status", G_CALLBACK(+[](GObject *o, GParamSpec *, gpointer self) {
                       static_cast<ClientConnectTest *>(self)->statuses_.push_back(client::status(ZUL_CLIENT(o)));
                     }),
                     this);
  }
  void TearDown() override {
    g_clear_object(&client_);
    drain();
    detail::connection_layer() = detail::real_connection_layer();
    reset_client_features_for_tests();
  }
  // Passing FALSE keeps an iteration from blocking, so the loop ends as soon as no source is
  // ready.
  static void drain() {
    while (g_main_context_iteration(zul::main_context(), FALSE)) {
    }
  }
  // Starts an attempt and records its outcome. Every result raises results_, while only failures
  // add to errors_, so a success shows as a count without an error.
  void connect(ConnectTarget target = {"session-1", "token"}, std::optional<std::string> extension_data = {}) {
    client::connect(client_, std::move(extension_data), std::move(target), [this](GError *error) {
      ++results_;
      if (error != nullptr) {
        // The callback owns the error it receives. It is kept here so that a test can look at it
        // at any later point, and freed in the destructor.
        errors_.push_back(error);
      }
    });
  }
  // Connects all the way with a new stand-in connection.
  TestConnection *connected() {
    // Runs one whole successful attempt: connect, connector built, open done. It expects exactly
    // one recorded open, so a test that calls it repeatedly has to clear opens_ before each call.
    // The returned pointer is borrowed from the client; a caller that uses it after the connection
    // is released takes its own reference.
    connect();
    EXPECT_EQ(opens_.size(), 1u);
    auto *connection = static_cast<TestConnection *>(g_object_new(test_connection_get_type(), nullptr));
    opens_.back().built();
    opens_.back().done(G_OBJECT(connection), nullptr, true);
    return connection;
  }
  ~ClientConnectTest() override {
    for (GError *e : errors_) g_error_free(e);
  }

  ZulClient *client_ = nullptr;
  // Attempts in the order they were made. A refused connect adds nothing, so the size also tells
  // whether the client got as far as asking for an open.
  std::vector<Open> opens_;
  std::vector<ClientStatus> statuses_;
  std::vector<GError *> errors_;
  std::vector<std::string> registered_;
  // One entry for each request to stop extensions: the connection id and whether only third-party
  // ones are meant.
  std::vector<std::pair<std::uint32_t, bool>> stops_;
  int results_ = 0;
};

TEST_F(ClientConnectTest, SuccessfulConnectMovesThroughConnectingToConfiguring) {
  connect({"session-1", "token"}, std::string("ext"));
  ASSERT_EQ(opens_.size(), 1u);
  // A reference into opens_, valid only while no further connect makes the vector grow.
  const detail::OpenRequest &r = opens_[0].request;
  EXPECT_EQ(r.host, "server.example");
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.target.session_id, "session-1");
  EXPECT_EQ(r.extension_data, "ext");
  // Without a cancellable in the request, a disconnect would have no way to stop the attempt.
  EXPECT_NE(r.cancellable, nullptr);
  EXPECT_TRUE(statuses_.empty()) << "nothing changes before the connector exists";
  opens_[0].built();
  EXPECT_EQ(client::status(client_), ClientStatus::Connecting);
  EXPECT_EQ(client::session_id(client_), "session-1");
  auto *connection = static_cast<TestConnection *>(g_object_new(test_connection_get_type(), nullptr));
  opens_[0].done(G_OBJECT(connection), nullptr, true);
  EXPECT_EQ(results_, 1);
  EXPECT_TRUE(errors_.empty());
  // The whole list is compared, so a repeated or additional notify would fail the test as well as
  // a wrong order.
  EXPECT_EQ(statuses_, (std::vector<ClientStatus>{ClientStatus::Connecting, ClientStatus::ConnectedConfiguring}));
  EXPECT_EQ(client::connection(client_), G_OBJECT(connection));
  auto requested = client_logs().matching("ZUL:client|Requested ZUL 2026.0.15662 connection for server.example:443");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_NE(requested[0].find("with Websocket transport (proxy None), session id session-1 (with extension data)"),
            std::string::npos)
      << requested[0];
  // The same version in a second notation: 2026.0.15662 above is written here as 2026.0 with
  // r15662 for the last part.
  EXPECT_EQ(client_logs().matching("ZUL:client|Starting ZUL Connection (Version 2026.0 (r15662))").size(), 1u);
}

// Each case passes true as the last argument of done, meaning that the connector existed. From
// then on a failure belongs to the session: it changes the status, sets a reason and is logged.
TEST_F(ClientConnectTest, FailuresAfterTheConnectorSetConnectionErrorAndNameTheRealError) {
  struct Case {
    GQuark domain;
    int code;
    const char *message, *name;
  } cases[] = {
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_TLS_ERROR, "certificate refused", "TlsError"},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, "connection reset", "NetworkIoError"},
      {G_IO_ERROR, G_IO_ERROR_FAILED, "session refused", "OperationCancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // Each pass starts with a new client and empty records, so that back() refers to this pass and
    // the count of one failure line is not raised by earlier passes.
    g_clear_object(&client_);
    opens_.clear();
    client_logs().clear();
    client_ = client_new(settings("h", 0));
    connect();
    opens_.back().built();
    opens_.back().done(nullptr, g_error_new_literal(c.domain, c.code, c.message), true);
    ASSERT_FALSE(errors_.empty());
    // The caller gets the original domain and code. The ConnectionError name appears only in the
    // log, where the G_IO_ERROR case is written as OperationCancelled next to its own domain.
    EXPECT_TRUE(g_error_matches(errors_.back(), c.domain, c.code)) << "the error comes back unchanged";
    EXPECT_EQ(client::status(client_), ClientStatus::ConnectionError);
    EXPECT_EQ(client::disconnection_reason(client_), ZUL_DISCONNECTION_REASON_GENERIC_ERROR);
    auto failed = client_logs().matching("ZUL:client|ZUL connection failed: ");
    ASSERT_EQ(failed.size(), 1u);
    // Compares the complete line, which fixes the order of its parts. The session id comes from
    // the default target of connect().
    EXPECT_EQ(failed[0], fmt::format("ZUL:client|ZUL connection failed: {} (domain {}, ConnectionError: {}, version: "
                                     "2026.0.15662, session: session-1)",
                                     c.message, g_quark_to_string(c.domain), c.name));
  }
}

TEST_F(ClientConnectTest, ConnectorFailureLeavesTheStatusAlone) {
  connect();
  // False as the last argument means that no connector was ever built, and built() is indeed not
  // called. Such a failure goes to the caller alone: no status change and no log line.
  opens_[0].done(nullptr,
                 g_error_new_literal(ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_DNS_NAME_NOT_FOUND, "no such host"),
                 false);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(g_error_matches(errors_[0], ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_DNS_NAME_NOT_FOUND));
  EXPECT_EQ(client::status(client_), ClientStatus::None);
  EXPECT_TRUE(client_logs().matching("ZUL:client|ZUL connection failed").empty());
  // A failed connect can be followed by another.
  connect();
  // A second open proves that the failed attempt no longer counts as one in progress.
  EXPECT_EQ(opens_.size(), 2u);
}

TEST_F(ClientConnectTest, SecondConnectIsRefusedWhileConnectingOrConnected) {
  connect();
  opens_[0].built();
  connect();
  // The refusal arrives during the call itself, without running the main context, and no open is
  // requested for it.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(g_error_matches(errors_[0], G_IO_ERROR, G_IO_ERROR_BUSY));
  EXPECT_EQ(opens_.size(), 1u);
  EXPECT_FALSE(g_cancellable_is_cancelled(opens_[0].request.cancellable)) << "the first attempt goes on";
  auto *connection = static_cast<TestConnection *>(g_object_new(test_connection_get_type(), nullptr));
  opens_[0].done(G_OBJECT(connection), nullptr, true);
  // Tried once more with a finished connection, since being busy covers both the attempt and the
  // session that follows it.
  connect();
  ASSERT_EQ(errors_.size(), 2u);
  EXPECT_TRUE(g_error_matches(errors_[1], G_IO_ERROR, G_IO_ERROR_BUSY));
  EXPECT_EQ(client::connection(client_), G_OBJECT(connection)) << "the session is kept";
  EXPECT_EQ(connection->closes, 0);
}

// Disconnecting only cancels and then waits: the attempt ends when done is called. Whether that
// brings an error or a connection, the client has to finish as Disconnected with reason NORMAL and
// not as ConnectionError.
TEST_F(ClientConnectTest, DisconnectWhileConnectingCancelsTheAttempt) {
  struct Case {
    bool connector_built;     // the disconnect comes after the connector exists
    bool open_wins_the_race;  // the open succeeds although it was cancelled
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.connector_built) + std::to_string(c.open_wins_the_race));
    g_clear_object(&client_);
    opens_.clear();
    client_ = client_new(settings("h", 0));
    connect();
    if (c.connector_built) opens_.back().built();
    client::disconnect(client_);
    EXPECT_TRUE(g_cancellable_is_cancelled(opens_.back().request.cancellable));
    // Disconnecting is checked only when the connector existed, because before that point the
    // client had not yet reported Connecting.
    if (c.connector_built) {
      EXPECT_EQ(client::status(client_), ClientStatus::Disconnecting);
    }
    TestConnection *connection = nullptr;
    if (c.open_wins_the_race) {
      connection = static_cast<TestConnection *>(g_object_new(test_connection_get_type(), nullptr));
      // The client closes and lets go of a late connection. This additional reference keeps it
      // alive so that its close counter can still be read.
      g_object_ref(connection);
      opens_.back().done(G_OBJECT(connection), nullptr, true);
      EXPECT_EQ(connection->closes, 1) << "a connection that arrives after the disconnect is closed";
    } else {
      // The last argument repeats whether built() ran, as a real open would report it.
      opens_.back().done(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Task cancelled"),
                         c.connector_built);
    }
    EXPECT_EQ(client::status(client_), ClientStatus::Disconnected);
    EXPECT_EQ(client::connection(client_), nullptr);
    EXPECT_EQ(client::disconnection_reason(client_), ZUL_DISCONNECTION_REASON_NORMAL);
    ASSERT_FALSE(errors_.empty());
    // The caller sees a cancellation in all three cases, even in the last one, where the open
    // itself succeeded.
    EXPECT_TRUE(g_error_matches(errors_.back(), G_IO_ERROR, G_IO_ERROR_CANCELLED));
    // A new connect may start at once.
    std::size_t before = opens_.size();
    connect();
    EXPECT_EQ(opens_.size(), before + 1);
    if (connection != nullptr) g_object_unref(connection);
  }
}

// Checks how the signalled reason becomes the stored one. A disconnect asked for by the user wins:
// the first case signals TRANSPORT_ERROR but stores and logs NORMAL. The third signals the same
// without a disconnect and keeps it.
TEST_F(ClientConnectTest, ClosingReasons) {
  struct Case {
    bool user_disconnected;
    ZulDisconnectionReason signalled, stored;
    // Follows the stored reason, not the signalled one: cases one and three both signal
    // TRANSPORT_ERROR, but only the third, which also stores it, limits the stop to third-party
    // extensions.
    bool third_party_only;
    const char *logged;
  } cases[] = {
      {true, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, ZUL_DISCONNECTION_REASON_NORMAL, false, "Normal"},
      {false, ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED, ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED, false,
       "IdleTimeoutExpired"},
      {false, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR, true,
       "TransportError"},
      // A reason this build has no name for (one past the last) is logged by number.
      {false, static_cast<ZulDisconnectionReason>(13), static_cast<ZulDisconnectionReason>(13), false,
       "Unrecognized(13)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signalled);
    g_clear_object(&client_);
    opens_.clear();
    stops_.clear();
    client_ = client_new(settings("h", 0));
    TestConnection *connection = connected();
    // The client drops its reference when the connection closes, and the test emits on the
    // connection once more after that.
    g_object_ref(connection);
    if (c.user_disconnected) {
      client::disconnect(client_);
      EXPECT_EQ(connection->closes, 1);
      EXPECT_EQ(client::status(client_), ClientStatus::Disconnecting);
    }
    // Cleared again so that only the stop caused by the "closed" signal is counted, not one made
    // while connecting or disconnecting.
    stops_.clear();
    g_signal_emit_by_name(connection, "closed", c.signalled);
    EXPECT_EQ(client::status(client_), ClientStatus::Disconnected);
    EXPECT_EQ(client::disconnection_reason(client_), c.stored);
    // The log is not cleared between passes. A count of one still holds because each case logs a
    // different reason name.
    EXPECT_EQ(client_logs().matching(std::string("ZUL:client|Connection closed with reason ") + c.logged + " (").size(),
              1u);
    EXPECT_EQ(client::connection(client_), nullptr);
    EXPECT_EQ(stops_, (std::vector<std::pair<std::uint32_t, bool>>{{42, c.third_party_only}}));
    // The client no longer listens to the connection it released.
    g_signal_emit_by_name(connection, "closed", ZUL_DISCONNECTION_REASON_GENERIC_ERROR);
    // A handler still connected would have replaced the stored reason with GENERIC_ERROR.
    EXPECT_EQ(client::disconnection_reason(client_), c.stored);
    // Runs work the close may have queued while the connection is still alive.
    drain();
    g_object_unref(connection);
  }
  // Disconnecting a disconnected client only warns.
  client::disconnect(client_);
  EXPECT_EQ(client_logs().matching("ZUL:client|Tried to disconnect client when it is already disconnected").size(), 1u);
}

TEST_F(ClientConnectTest, ConnectionHandlersForwardWhatTheClientPublishes) {
  TestConnection *connection = connected();
  int network_notifies = 0, extension_notifies = 0, server_data_notifies = 0;
  g_signal_connect(client_, "notify::network-status",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *>(n); }),
                   &network_notifies);
  g_signal_connect(client_, "notify::extension-data",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *>(n); }),
                   &extension_notifies);
  g_signal_connect(client_, "notify::server-extension-data",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *>(n); }),
                   &server_data_notifies);

  // Network status: copied and notified only when it differs.
  g_object_set(connection, "network-status", ZUL_NETWORK_STATUS_ONLINE, nullptr);
  // Sent by hand because the property does not notify on its own. The client already holds ONLINE,
  // so the count stays at 0.
  g_object_notify(G_OBJECT(connection), "network-status");
  EXPECT_EQ(network_notifies, 0);
  g_object_set(connection, "network-status", ZUL_NETWORK_STATUS_WARNING, nullptr);
  g_object_notify(G_OBJECT(connection), "network-status");
  EXPECT_EQ(network_notifies, 1);
  EXPECT_EQ(client::network_status(client_), ZUL_NETWORK_STATUS_WARNING);

  // Server extension data is read from the connection and re-notified.
  g_object_set(connection, "server-extension-data", "from-server", nullptr);
  // One plain g_object_set is enough here, as this property notifies on every set.
  EXPECT_EQ(server_data_notifies, 1);
  EXPECT_EQ(client::server_extension_data(client_), "from-server");

  // Extension data: an equal value does not write the connection.
  g_object_set(connection, "extension-data", "same", nullptr);
  // Taken after the test's own write to the connection, which has raised the counter too. What
  // follows is measured against this number.
  int writes = connection->extension_data_writes;
  g_object_set(client_, "extension-data", "same", nullptr);
  EXPECT_EQ(connection->extension_data_writes, writes);
  // The count covers both sets above, so it also shows that the test's write to the connection
  // caused no notify on the client.
  EXPECT_EQ(extension_notifies, 1) << "only the object system's own notify";
  g_object_set(client_, "extension-data", "new", nullptr);
  EXPECT_EQ(connection->extension_data_writes, writes + 1);
  EXPECT_STREQ(connection->extension_data, "new");
  // The client's own notify is merged into the one of the write it runs in.
  EXPECT_EQ(extension_notifies, 2);

  // Idle warnings are re-emitted with the same time.
  GDateTime *seen = nullptr;
  // Stores the bare pointer without a reference. It stays valid because the test holds the time
  // until the end of this block.
  g_signal_connect(client_, "idle-warning-notification", G_CALLBACK(+[](ZulClient *, GDateTime *t, gpointer out) {
                     *static_cast<GDateTime **>(out) = t;
                   }),
                   &seen);
  GDateTime *when = g_date_time_new_utc(2026, 12, 17, 20, 0, 0);
  g_signal_emit_by_name(connection, "idle-warning-notification", when);
  // Comparing pointers is enough, since passing a GDateTime through a signal adds a reference and
  // does not create a new object.
  EXPECT_EQ(seen, when);
  EXPECT_EQ(client_logs().matching("ZUL:client|Notifying idle warning: 2026-12-17T20:00:00Z").size(), 1u);
  // A null time is passed on as null and logged as None.
  g_signal_emit_by_name(connection, "idle-warning-notification", nullptr);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(client_logs().matching("ZUL:client|Notifying idle warning: None").size(), 1u);
  g_date_time_unref(when);

  // A channel's trouble reaches the client's handlers as the connection told it.
  std::vector<std::string> troubles;
  g_signal_connect(client_, "channel-trouble",
                   G_CALLBACK(+[](ZulClient *, const char *channel, guint trouble, const char *detail, gpointer out) {
                     // The detail is appended as a C string and so has to be non-null; an empty
                     // one leaves nothing after the last bar, as in "zul::input|2|".
                     static_cast<std::vector<std::string> *>(out)->push_back(std::string(channel) + "|" +
                                                                            std::to_string(trouble) + "|" + detail);
                   }),
                   &troubles);
  g_signal_emit_by_name(connection, "channel-trouble", "zul::input", 1u, "Too many open files");
  // Held for a handler that comes later (the viewer's comes once the
  // session is set up, after a channel's first attempts may have run out).
  auto held = client::channels_in_trouble(client_);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].channel, "zul::input");
  EXPECT_EQ(held[0].trouble, 1u);
  EXPECT_EQ(held[0].detail, "Too many open files");
  // Trouble 2 is forwarded like any other report but removes the held entry, so a handler that
  // comes later does not hear of a problem that is over.
  g_signal_emit_by_name(connection, "channel-trouble", "zul::input", 2u, "");
  EXPECT_EQ(troubles, (std::vector<std::string>{"zul::input|1|Too many open files", "zul::input|2|"}));
  EXPECT_TRUE(client::channels_in_trouble(client_).empty()) << "a restored channel is no longer in trouble";
}

TEST_F(ClientConnectTest, CustomChannelsAreRegisteredAgainOnEveryConnection) {
  ZulChannelName *chat = zul_channel_name_new("app", "chat");
  ZulChannelName *taken = zul_channel_name_new("app", "taken");
  // Without a connection the name is only remembered, so even "taken" is accepted. The refusal can
  // show up only when the client registers its names with a connection.
  ASSERT_TRUE(client::register_custom_channel(client_, chat).is_ok());
  ASSERT_TRUE(client::register_custom_channel(client_, taken).is_ok());
  connected();
  // Sorted because the order in which the client goes through its names is not part of what is
  // checked.
  std::sort(registered_.begin(), registered_.end());
  EXPECT_EQ(registered_, (std::vector<std::string>{"app::chat", "app::taken"}));
  EXPECT_EQ(client_logs().matching("ZUL:client|Failed to register custom channel app::taken again: taken by an extension").size(),
            1u);
  EXPECT_EQ(client::status(client_), ClientStatus::ConnectedConfiguring) << "the connect still succeeds";
  // With a connection, a refused registration keeps the name out of the set.
  ZulChannelName *taken2 = zul_channel_name_new("x", "taken");
  // Now that a connection exists the layer is asked at once, and its error comes straight back to
  // the caller.
  const auto refused = client::register_custom_channel(client_, taken2);
  ASSERT_TRUE(refused.is_err());
  EXPECT_STREQ(refused.error()->message, "taken by an extension");
  zul_channel_name_unref(chat);
  zul_channel_name_unref(taken);
  zul_channel_name_unref(taken2);
}

TEST_F(ClientConnectTest, ConnectionStartTimeIsTheFirstConnects) {
  ZulStats *stats = client::stats(client_);
  std::int64_t now = 1'000'000;
  // The stats read the time through a pointer to now, so assigning to now moves the clock.
  zul::channel::stats::set_clock(stats, [](void *t) { return *static_cast<std::int64_t *>(t); }, &now);
  connect();
  // The first attempt starts at 1'000'000 and fails. It sets the start time all the same, and the
  // second connect at 5'000'000 must not replace it.
  opens_.back().done(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "x"), true);
  now = 5'000'000;
  connect();
  auto *connection = static_cast<TestConnection *>(g_object_new(test_connection_get_type(), nullptr));
  opens_.back().built();
  opens_.back().done(G_OBJECT(connection), nullptr, true);
  client::set_status(client_, ClientStatus::ConnectedConfiguring);
  now = 6'000'000;
  client::on_render_status_changed(client_, true);
  EXPECT_EQ(client::status(client_), ClientStatus::ConnectedStreaming);
  // The clock counts microseconds and the result is in milliseconds: 6'000'000 - 1'000'000 =
  // 5'000'000, which gives 5000. Measured from the second connect it would be 1000.
  EXPECT_EQ(zul::channel::stats::time_to_first_frame(stats), 5000) << "measured from the first connect";
}

TEST_F(ClientConnectTest, DataChannelsReachTheirComponentsByTheFirstMatchingClass) {
  std::vector<std::string> calls;
  auto wiring = [&](const char *label, GType type) {
    // Builds a wiring that logs its label with "+" on connect, and with "-" and the number of the
    // reason on disconnect.
    ChannelWiring w;
    w.type = type;
    // The label is captured by value because the function outlives this call; calls is shared by
    // reference so that both wirings write into one list.
    w.connected = [&calls, label](ZulClient *, GObject *, ZulChannel *) { calls.push_back(std::string(label) + "+"); };
    w.disconnected = [&calls, label](ZulClient *, ZulChannel *, ZulDisconnectionReason reason) {
      calls.push_back(std::string(label) + "-" + std::to_string(reason));
    };
    return w;
  };
  // Display comes before input in the table: a derived channel matches it.
  register_channel_wiring(WiredChannel::Input, wiring("input", test_channel_base_get_type()));
  // Registered after input on purpose. The derived type also passes input's check, so the
  // "display+" expected below shows that the order of the table decides, not the order of
  // registration.
  register_channel_wiring(WiredChannel::Display, wiring("display", test_channel_derived_get_type()));
  register_client_component(ClientComponent::Keyboard, test_keyboard_get_type());
  detail::connection_layer().server_info = [](GObject *) {
    return zul_software_info_new("server", 1, 0, 0, "Darwin 23.0", "arm64", "mac");
  };
  // The client from SetUp was created before these registrations, so a new one is made with the
  // wirings and the keyboard in place.
  g_clear_object(&client_);
  client_ = client_new(settings("h", 0));
  TestConnection *connection = connected();
  GObject *base = G_OBJECT(g_object_new(test_channel_base_get_type(), nullptr));
  GObject *derived = G_OBJECT(g_object_new(test_channel_derived_get_type(), nullptr));
  // A GObject that is no channel. Neither wiring matches it, so it leaves no entry on connect or
  // on disconnect.
  GObject *other = G_OBJECT(g_object_new(test_keyboard_get_type(), nullptr));

  g_signal_emit_by_name(connection, "data-channel-connected", derived);
  g_signal_emit_by_name(connection, "data-channel-connected", base);
  g_signal_emit_by_name(connection, "data-channel-connected", other);
  EXPECT_EQ(calls, (std::vector<std::string>{"display+", "input+"}));
  // The input channel of a macOS server forces the keyboard's modes.
  auto *keyboard = reinterpret_cast<TestKeyboard *>(client::component(client_, ClientComponent::Keyboard));
  // The modes went from their initial -1 to 0 and 1, so both were really written.
  EXPECT_EQ(keyboard->option_key_mode, 0);
  EXPECT_EQ(keyboard->command_key_mode, 1);

  // The display channel's disconnection leaves streaming.
  client::on_render_status_changed(client_, true);
  ASSERT_EQ(client::status(client_), ClientStatus::ConnectedStreaming);
  calls.clear();
  g_signal_emit_by_name(connection, "data-channel-disconnected", derived, ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR);
  g_signal_emit_by_name(connection, "data-channel-disconnected", other, ZUL_DISCONNECTION_REASON_NORMAL);
  // The 4 is the numeric value of TRANSPORT_ERROR as the wiring prints it.
  EXPECT_EQ(calls, (std::vector<std::string>{"display-4"}));
  EXPECT_EQ(client::status(client_), ClientStatus::ConnectedConfiguring);
  // The test's own references. Emitting a signal does not hand them over.
  g_object_unref(base);
  g_object_unref(derived);
  g_object_unref(other);
}

}  // namespace
