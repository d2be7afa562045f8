#include "connection_fakes.hpp"

#include <gtest/gtest.h>

#include <zul/session/client_features.hpp>

#include "../src/connection_private.hpp"
#include "support/loopback.h"
#include <wuk/wuk-message.h>

namespace connection_test {

void iterate_for(int ms) { zul::testing::iterate_for(std::chrono::milliseconds(ms)); }

std::deque<Outcome> &init_script() {
  static std::deque<Outcome> script;
  return script;
}

namespace {

Outcome next_outcome() {
  if (init_script().empty()) return Outcome::ok();
  Outcome o = init_script().front();
  init_script().pop_front();
  return o;
}

void scripted_connect(ZulChannel *self, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask *task = g_task_new(self, cancellable, callback, data);
  Outcome o = next_outcome();
  if (o.domain == 0)
    g_task_return_boolean(task, TRUE);
  else
    g_task_return_new_error(task, o.domain, o.code, "%s", o.message.c_str());
  g_object_unref(task);
}

}  // namespace

}  // namespace connection_test

using connection_test::scripted_connect;

// --- The scripted main channel ---

typedef struct {
  ZulChannel parent_instance;
  guint connection_id;
  guint version_minor;
  guint max_flow_stats;
  gboolean extensions_enabled;
  char *server_extension_data;
  char *metadata;
  ZulSoftwareInfo *client_info;
} TestMainChannel;
typedef struct {
  ZulChannelClass parent_class;
} TestMainChannelClass;

G_DEFINE_TYPE(TestMainChannel, test_main_channel, ZUL_TYPE_CHANNEL)

enum {
  MAIN_PROP_0,
  MAIN_PROP_CONNECTION_ID,
  MAIN_PROP_SERVER_INFO,
  MAIN_PROP_SERVER_EXTENSION_DATA,
  MAIN_PROP_EXTENSIONS_ENABLED,
  MAIN_PROP_MAX_FLOW_STATS,
  MAIN_PROP_METADATA,
  MAIN_PROP_CLIENT_INFO,
};

static void test_main_channel_init(TestMainChannel *) {}

static void test_main_channel_finalize(GObject *object) {
  auto *self = reinterpret_cast<TestMainChannel *>(object);
  g_free(self->server_extension_data);
  g_free(self->metadata);
  if (self->client_info != nullptr) zul_software_info_unref(self->client_info);
  G_OBJECT_CLASS(test_main_channel_parent_class)->finalize(object);
}

static void test_main_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = reinterpret_cast<TestMainChannel *>(object);
  switch (id) {
    case MAIN_PROP_CONNECTION_ID: g_value_set_uint(value, self->connection_id); break;
    case MAIN_PROP_SERVER_INFO: g_value_set_boxed(value, nullptr); break;
    case MAIN_PROP_SERVER_EXTENSION_DATA: g_value_set_string(value, self->server_extension_data); break;
    case MAIN_PROP_EXTENSIONS_ENABLED: g_value_set_boolean(value, self->extensions_enabled); break;
    case MAIN_PROP_MAX_FLOW_STATS: g_value_set_uint(value, self->max_flow_stats); break;
    case MAIN_PROP_METADATA: g_value_set_string(value, self->metadata); break;
    case MAIN_PROP_CLIENT_INFO: g_value_set_boxed(value, self->client_info); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void test_main_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = reinterpret_cast<TestMainChannel *>(object);
  switch (id) {
    case MAIN_PROP_CONNECTION_ID: self->connection_id = g_value_get_uint(value); break;
    case MAIN_PROP_SERVER_EXTENSION_DATA:
      g_free(self->server_extension_data);
      self->server_extension_data = g_value_dup_string(value);
      break;
    case MAIN_PROP_EXTENSIONS_ENABLED: self->extensions_enabled = g_value_get_boolean(value); break;
    case MAIN_PROP_MAX_FLOW_STATS: self->max_flow_stats = g_value_get_uint(value); break;
    case MAIN_PROP_METADATA:
      g_free(self->metadata);
      self->metadata = g_value_dup_string(value);
      break;
    case MAIN_PROP_CLIENT_INFO:
      if (self->client_info != nullptr) zul_software_info_unref(self->client_info);
      self->client_info = static_cast<ZulSoftwareInfo *>(g_value_dup_boxed(value));
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void test_main_channel_class_init(TestMainChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = test_main_channel_finalize;
  object_class->get_property = test_main_channel_get_property;
  object_class->set_property = test_main_channel_set_property;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "main");
  channel_class->protocol_version = zul_protocol_version_new(1, 8);
  channel_class->connect_async = scripted_connect;
  const auto rw = G_PARAM_READWRITE;
  g_object_class_install_property(object_class, MAIN_PROP_CONNECTION_ID,
                                  g_param_spec_uint("connection-id", "", "", 0, G_MAXUINT32, 0, rw));
  g_object_class_install_property(object_class, MAIN_PROP_SERVER_INFO,
                                  g_param_spec_boxed("server-info", "", "", ZUL_TYPE_SOFTWARE_INFO, G_PARAM_READABLE));
  g_object_class_install_property(object_class, MAIN_PROP_SERVER_EXTENSION_DATA,
                                  g_param_spec_string("server-extension-data", "", "", nullptr, rw));
  g_object_class_install_property(object_class, MAIN_PROP_EXTENSIONS_ENABLED,
                                  g_param_spec_boolean("extensions-enabled", "", "", FALSE, rw));
  g_object_class_install_property(object_class, MAIN_PROP_MAX_FLOW_STATS,
                                  g_param_spec_uint("max-flow-stats", "", "", 0, G_MAXUINT32, 0, rw));
  g_object_class_install_property(object_class, MAIN_PROP_METADATA,
                                  g_param_spec_string("metadata", "", "", nullptr, G_PARAM_READWRITE));
  g_object_class_install_property(object_class, MAIN_PROP_CLIENT_INFO,
                                  g_param_spec_boxed("client-info", "", "", ZUL_TYPE_SOFTWARE_INFO, G_PARAM_READWRITE));
  const GType type = G_TYPE_FROM_CLASS(klass);
  g_signal_new("rtt-sample", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_INT64,
               G_TYPE_INT64);
  g_signal_new("channel-notified", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
               ZUL_TYPE_CHANNEL_NAME, G_TYPE_STRING);
  g_signal_new("resource-notified", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
               G_TYPE_POINTER, G_TYPE_STRING);
  g_signal_new("idle-warning-notification", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
               G_TYPE_DATE_TIME);
}

// --- Scripted data channels ---

#define TEST_DATA_CHANNEL(Name, name, channel_text)                                                       \
  typedef struct {                                                                                        \
    ZulDataChannel parent_instance;                                                                       \
  } Name;                                                                                                 \
  typedef struct {                                                                                        \
    ZulDataChannelClass parent_class;                                                                     \
  } Name##Class;                                                                                          \
  G_DEFINE_TYPE(Name, name, ZUL_TYPE_DATA_CHANNEL)                                                        \
  static void name##_init(Name *) {}                                                                      \
  static void name##_class_init(Name##Class *klass) {                                                     \
    ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);                                            \
    channel_class->channel_name = zul_channel_name_new("zul", channel_text);                              \
    channel_class->protocol_version = zul_protocol_version_new(1, 0);                                     \
    channel_class->connect_async = scripted_connect;                                                      \
  }

TEST_DATA_CHANNEL(TestDisplayChannel, test_display_channel, "display")
TEST_DATA_CHANNEL(TestInputChannel, test_input_channel, "input")
TEST_DATA_CHANNEL(TestAudioChannel, test_audio_channel, "audio")

typedef struct {
  ZulDataChannel parent_instance;
  ZulChannelName *name;
  gboolean is_extension;
} TestCustomChannel;
typedef struct {
  ZulDataChannelClass parent_class;
} TestCustomChannelClass;
G_DEFINE_TYPE(TestCustomChannel, test_custom_channel, ZUL_TYPE_DATA_CHANNEL)

static void test_custom_channel_init(TestCustomChannel *) {}
static void test_custom_channel_finalize(GObject *object) {
  auto *self = reinterpret_cast<TestCustomChannel *>(object);
  if (self->name != nullptr) zul_channel_name_unref(self->name);
  G_OBJECT_CLASS(test_custom_channel_parent_class)->finalize(object);
}
static void test_custom_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = reinterpret_cast<TestCustomChannel *>(object);
  if (id == 1) {
    self->name = static_cast<ZulChannelName *>(g_value_dup_boxed(value));
  } else if (id == 2) {
    self->is_extension = g_value_get_boolean(value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}
static void test_custom_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = reinterpret_cast<TestCustomChannel *>(object);
  if (id == 1) {
    g_value_set_boxed(value, self->name);
  } else if (id == 2) {
    g_value_set_boolean(value, self->is_extension);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}
static void test_custom_channel_class_init(TestCustomChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = test_custom_channel_finalize;
  object_class->set_property = test_custom_channel_set_property;
  object_class->get_property = test_custom_channel_get_property;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "custom");
  channel_class->protocol_version = zul_protocol_version_new(1, 0);
  channel_class->connect_async = scripted_connect;
  channel_class->get_channel_name = [](ZulChannel *channel) {
    return reinterpret_cast<TestCustomChannel *>(channel)->name;
  };
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
  g_object_class_install_property(object_class, 1,
                                  g_param_spec_boxed("channel-name", "", "", ZUL_TYPE_CHANNEL_NAME, flags));
  g_object_class_install_property(object_class, 2, g_param_spec_boolean("is-extension", "", "", FALSE, flags));
}

// --- The scripted extension relay ---

typedef struct {
  GObject parent_instance;
  ZulChannelName *name;
  guint extension_id, connection_id, pid;
} TestRelay;
typedef struct {
  GObjectClass parent_class;
} TestRelayClass;

static gboolean test_relay_initable_init(GInitable *, GCancellable *, GError **error) {
  connection_test::Outcome o = connection_test::next_outcome();
  if (o.domain == 0) return TRUE;
  g_set_error_literal(error, o.domain, o.code, o.message.c_str());
  return FALSE;
}
static void test_relay_initable_iface_init(GInitableIface *iface) { iface->init = test_relay_initable_init; }

G_DEFINE_TYPE_WITH_CODE(TestRelay, test_relay, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, test_relay_initable_iface_init))

static void test_relay_init(TestRelay *) {}
static void test_relay_finalize(GObject *object) {
  auto *self = reinterpret_cast<TestRelay *>(object);
  if (self->name != nullptr) zul_channel_name_unref(self->name);
  G_OBJECT_CLASS(test_relay_parent_class)->finalize(object);
}
static void test_relay_set_property(GObject *object, guint id, const GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<TestRelay *>(object);
  switch (id) {
    case 1: self->name = static_cast<ZulChannelName *>(g_value_dup_boxed(value)); break;
    case 2: self->extension_id = g_value_get_uint(value); break;
    case 3: self->connection_id = g_value_get_uint(value); break;
    case 4: self->pid = static_cast<guint>(g_value_get_int64(value)); break;
  }
}
static void test_relay_get_property(GObject *object, guint id, GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<TestRelay *>(object);
  switch (id) {
    case 1: g_value_set_boxed(value, self->name); break;
    case 2: g_value_set_uint(value, self->extension_id); break;
    case 3: g_value_set_uint(value, self->connection_id); break;
    case 4: g_value_set_int64(value, self->pid); break;
  }
}
static void test_relay_class_init(TestRelayClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = test_relay_finalize;
  object_class->set_property = test_relay_set_property;
  object_class->get_property = test_relay_get_property;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
  g_object_class_install_property(object_class, 1,
                                  g_param_spec_boxed("channel-name", "", "", ZUL_TYPE_CHANNEL_NAME, flags));
  g_object_class_install_property(object_class, 2, g_param_spec_uint("extension-id", "", "", 0, G_MAXUINT32, 0, flags));
  g_object_class_install_property(object_class, 3,
                                  g_param_spec_uint("connection-id", "", "", 0, G_MAXUINT32, 0, flags));
  g_object_class_install_property(object_class, 4, g_param_spec_int64("pid", "", "", 0, G_MAXINT64, 0, flags));
  const GType type = G_TYPE_FROM_CLASS(klass);
  g_signal_new("request-channel", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
               G_TYPE_UINT, G_TYPE_UINT, ZUL_TYPE_CHANNEL_NAME);
  g_signal_new("channel-disconnected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
               G_TYPE_UINT, G_TYPE_UINT, ZUL_TYPE_CHANNEL_NAME);
}

namespace connection_test {

void test_main_channel_set(ZulChannel *channel, guint connection_id, guint version_minor) {
  auto *self = reinterpret_cast<TestMainChannel *>(channel);
  self->connection_id = connection_id;
  self->version_minor = version_minor;
}

void test_main_channel_notify_channel(ZulChannel *channel, const char *namespace_, const char *name,
                                      const char *token) {
  ZulChannelName *channel_name = zul_channel_name_new(namespace_, name);
  g_signal_emit_by_name(channel, "channel-notified", channel_name, token);
  zul_channel_name_unref(channel_name);
}

void test_main_channel_rtt_sample(ZulChannel *channel, gint64 sent, gint64 received) {
  g_signal_emit_by_name(channel, "rtt-sample", sent, received);
}

namespace {
MainChannelCallCounter *g_counter = nullptr;
zul::session::detail::MainChannelCalls g_previous_calls;
}  // namespace

MainChannelCallCounter::MainChannelCallCounter() {
  g_counter = this;
  zul::session::detail::MainChannelCalls calls;
  calls.auth_token_text = [](gconstpointer token) { return std::string(static_cast<const char *>(token)); };
  calls.version_at_least = [](ZulChannel *channel, std::uint32_t major, std::uint32_t minor) {
    auto *self = reinterpret_cast<TestMainChannel *>(channel);
    return major < 1 || (major == 1 && self->version_minor >= minor);
  };
  calls.reset_idle_timeout = [](ZulChannel *) { g_counter->reset_idle_timeouts++; };
  calls.send_flow_stats = [](ZulChannel *, const std::vector<WukDatagramFlowStats> &records) {
    g_counter->flow_stats_reports.push_back(records.size());
  };
  calls.main_channel_type = [] { return test_main_channel_get_type(); };
  g_previous_calls = zul::session::detail::set_main_channel_calls(std::move(calls));
}

MainChannelCallCounter::~MainChannelCallCounter() {
  zul::session::detail::set_main_channel_calls(g_previous_calls);
  g_counter = nullptr;
}

std::vector<std::string> &custom_messages() {
  static std::vector<std::string> messages;
  return messages;
}

int &relays_closed() {
  static int count = 0;
  return count;
}

void install_test_hooks() {
  zul::session::ComponentHooks hooks;
  hooks.send_custom_message = [](ZulChannel *, wuk::Bytes payload) {
    custom_messages().emplace_back(payload.view());
  };
  hooks.extensions_virtual_channel_type = test_relay_get_type();
  hooks.relay_path = [](GObject *) { return std::string("/run/test-relay.sock"); };
  hooks.relay_auth_token = [](GObject *) { return wuk::Bytes::from_static("secret"); };
  hooks.relay_close = [](GObject *) { relays_closed()++; };
  zul::session::set_component_hooks(hooks);
  zul::session::ChannelWiring custom;
  custom.type = test_custom_channel_get_type();
  zul::session::register_channel_wiring(zul::session::WiredChannel::Custom, custom);
}

namespace {

// Reads the server end until it ends, so that the client's close handshake
// is answered.
void drain(WukNetworkStream *server) {
  wuk_stream_read_async(WUK_STREAM(server), nullptr,
                        +[](GObject *source, GAsyncResult *result, gpointer) {
                          GError *error = nullptr;
                          WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
                          if (message == nullptr) {
                            g_clear_error(&error);
                            return;
                          }
                          g_object_unref(message);
                          drain(WUK_NETWORK_STREAM(source));
                        },
                        nullptr);
}

}  // namespace

void ScriptedOpener::connect(const std::string &stream_name, GCancellable *cancellable, Done done) {
  names.push_back(stream_name);
  Step step;
  if (!script.empty()) {
    step = script.front();
    script.pop_front();
  }
  if (clock_us != nullptr) *clock_us += step.takes_us;
  WukNetworkStream *client = nullptr;
  GError *error = nullptr;
  if (step.domain != 0) {
    error = g_error_new_literal(step.domain, step.code, step.message.c_str());
  } else {
    WukNetworkStream *server = nullptr;
    if (!wuk_test_websocket_pair(&client, &server)) {
      error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "loopback pair failed");
    } else {
      server_ends_.push_back(G_OBJECT(server));
      drain(server);
    }
  }
  // After the (blocking) pair set-up, so that gaps measure only the waits.
  times_us.push_back(g_get_monotonic_time());
  struct Answer {
    Done done;
    WukNetworkStream *stream;
    GError *error;
    GCancellable *cancellable;
  };
  auto *answer = new Answer{std::move(done), client, error,
                            cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr};
  GSource *source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto *a = static_cast<Answer *>(data);
        if (a->cancellable != nullptr && g_cancellable_is_cancelled(a->cancellable)) {
          if (a->stream != nullptr) g_object_unref(a->stream);
          if (a->error != nullptr) g_error_free(a->error);
          a->stream = nullptr;
          a->error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation cancelled");
        }
        a->done(a->stream, a->error);
        return G_SOURCE_REMOVE;
      },
      answer,
      [](gpointer data) {
        auto *a = static_cast<Answer *>(data);
        if (a->cancellable != nullptr) g_object_unref(a->cancellable);
        delete a;
      });
  g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
}

ScriptedOpener::~ScriptedOpener() {
  for (GObject *server : server_ends_) g_object_unref(server);
}

}  // namespace connection_test

#include <mutex>

#include "support/log_capture.hpp"

namespace connection_test {
namespace {
zul::testing::LogCapture &connection_capture() {
  static auto *capture = new zul::testing::LogCapture(zul::log::Level::Debug);
  return *capture;
}
}  // namespace

void capture_logs() { take_logs(); }

std::vector<LoggedLine> take_logs() {
  std::vector<LoggedLine> out;
  for (auto &r : connection_capture().take()) out.push_back({std::move(r.target), std::move(r.message)});
  return out;
}

std::vector<std::string> connection_logs(const std::vector<LoggedLine> &lines, const std::string &prefix) {
  std::vector<std::string> out;
  for (const auto &line : lines)
    if (line.target == "ZUL:connection" && line.message.rfind(prefix, 0) == 0) out.push_back(line.message);
  return out;
}

}  // namespace connection_test
