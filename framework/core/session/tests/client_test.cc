// The client object: its property table (types, flags, defaults, ranges),
// its signals, the components it creates, the writing rules of its
// properties and the feature wiring that needs no connection.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client_logs.hpp"
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/zul-session-enum-types.h>

using namespace zul::session;

namespace {

// --- A stand-in component: the properties and signals the client uses ---

struct TestComponent {
  GObject parent;
  gboolean has_collaborators;
  int option_key_mode, command_key_mode;
};
struct TestComponentClass {
  GObjectClass parent_class;
};
G_DEFINE_TYPE(TestComponent, test_component, G_TYPE_OBJECT)

enum { PROP_HAS_COLLABORATORS = 1, PROP_OPTION_KEY_MODE, PROP_COMMAND_KEY_MODE };

void test_component_set_property(GObject *object, guint id, const GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<TestComponent *>(object);
  if (id == PROP_HAS_COLLABORATORS) self->has_collaborators = g_value_get_boolean(value);
  if (id == PROP_OPTION_KEY_MODE) self->option_key_mode = g_value_get_int(value);
  if (id == PROP_COMMAND_KEY_MODE) self->command_key_mode = g_value_get_int(value);
}
void test_component_get_property(GObject *object, guint id, GValue *value, GParamSpec *) {
  auto *self = reinterpret_cast<TestComponent *>(object);
  if (id == PROP_HAS_COLLABORATORS) g_value_set_boolean(value, self->has_collaborators);
  if (id == PROP_OPTION_KEY_MODE) g_value_set_int(value, self->option_key_mode);
  if (id == PROP_COMMAND_KEY_MODE) g_value_set_int(value, self->command_key_mode);
}
void test_component_class_init(TestComponentClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = test_component_set_property;
  object_class->get_property = test_component_get_property;
  g_object_class_install_property(object_class, PROP_HAS_COLLABORATORS,
                                  g_param_spec_boolean("has-collaborators", nullptr, nullptr, FALSE, G_PARAM_READWRITE));
  g_object_class_install_property(object_class, PROP_OPTION_KEY_MODE,
                                  g_param_spec_int("option-key-mode", nullptr, nullptr, -1, 5, -1, G_PARAM_READWRITE));
  g_object_class_install_property(object_class, PROP_COMMAND_KEY_MODE,
                                  g_param_spec_int("command-key-mode", nullptr, nullptr, -1, 5, -1, G_PARAM_READWRITE));
  // As the display component has them: "layout-requested" carries nothing.
  g_signal_new("layout-requested", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
               G_TYPE_NONE, 0);
  g_signal_new("layout-received", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
               G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_POINTER);
}
void test_component_init(TestComponent *self) { self->option_key_mode = self->command_key_mode = -1; }


// Calls made through the feature hooks.
struct HookCalls {
  std::vector<bool> display_avsync;
  std::vector<ZulClipboardSyncMode> clipboard_modes;
  std::vector<bool> clipboard_active;
  int constructed = 0, disposed = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_logs();
    calls_ = HookCalls();
    ClientFeatureHooks hooks;
    hooks.constructed = [this](ZulClient *) { ++calls_.constructed; };
    hooks.dispose = [this](ZulClient *) { ++calls_.disposed; };
    hooks.set_display_avsync = [this](ZulClient *, bool on) { calls_.display_avsync.push_back(on); };
    hooks.set_clipboard_sync_mode = [this](GObject *, ZulClipboardSyncMode m) { calls_.clipboard_modes.push_back(m); };
    hooks.set_clipboard_user_active = [this](GObject *, bool a) { calls_.clipboard_active.push_back(a); };
    set_client_feature_hooks(hooks);
  }
  void TearDown() override { reset_client_features_for_tests(); }

  static void register_all_components() {
    for (std::size_t i = 0; i < kClientComponentCount; ++i)
      register_client_component(static_cast<ClientComponent>(i), test_component_get_type());
  }

  static ZulClient *make_client(ClientSettings settings = {}) {
    if (settings.name.empty()) settings.name = "session";
    if (settings.host.empty()) settings.host = "server.example";
    return client_new(settings);
  }

  HookCalls calls_;
};

// Fails the test on GLib warnings it did not expect; counts the expected ones.
struct WarningTrap {
  int warnings = 0;
  guint handler;
  WarningTrap() {
    handler = g_log_set_handler("GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                [](const char *, GLogLevelFlags, const char *, gpointer self) {
                                  ++static_cast<WarningTrap *>(self)->warnings;
                                },
                                this);
  }
  ~WarningTrap() { g_log_remove_handler("GLib-GObject", handler); }
};

TEST_F(ClientTest, PropertyTable) {
  enum Access { RO, RO_EXPLICIT, RW, CONSTRUCT, CONSTRUCT_ONLY };
  struct Case {
    const char *name;
    GType type;
    Access access;
  } cases[] = {
      {"server-extension-data", G_TYPE_STRING, RO},
      {"extension-data", G_TYPE_STRING, CONSTRUCT},
      {"name", G_TYPE_STRING, CONSTRUCT_ONLY},
      {"host", G_TYPE_STRING, CONSTRUCT_ONLY},
      {"port", G_TYPE_UINT, CONSTRUCT_ONLY},
      {"web-port", G_TYPE_UINT, CONSTRUCT_ONLY},
      {"transport-type", zul_transport_type_get_type(), CONSTRUCT},
      {"proxy", zul_proxy_get_type(), CONSTRUCT_ONLY},
      {"web-url-path", G_TYPE_STRING, CONSTRUCT_ONLY},
      {"status", zul_client_status_get_type(), RO_EXPLICIT},
      {"certificate-store", zul_certificate_store_get_type(), CONSTRUCT_ONLY},
      {"download-folder", G_TYPE_STRING, CONSTRUCT_ONLY},
      {"network-status", zul_network_status_get_type(), RO_EXPLICIT},
      {"agentic", G_TYPE_OBJECT, RO},
      {"audio", G_TYPE_OBJECT, RO},
      {"pointer", G_TYPE_OBJECT, RO},
      {"keyboard", G_TYPE_OBJECT, RO},
      {"touch", G_TYPE_OBJECT, RO},
      {"stylus", G_TYPE_OBJECT, RO},
      {"gamepad", G_TYPE_OBJECT, RO},
      {"display", G_TYPE_OBJECT, RO},
      {"clipboard", G_TYPE_OBJECT, RO},
      {"printer", G_TYPE_OBJECT, RO},
      {"filestorage", G_TYPE_OBJECT, RO},
      {"smartcard", G_TYPE_OBJECT, RO},
      {"webauthn", G_TYPE_OBJECT, RO},
      {"webcam", G_TYPE_OBJECT, RO},
      {"usb", G_TYPE_OBJECT, RO},
      {"timezone", G_TYPE_OBJECT, RO},
      {"seamless", G_TYPE_OBJECT, RO},
      {"collaboration", G_TYPE_OBJECT, RO},
      {"stats", ZUL_TYPE_STATS, RO},
      {"fwx-alpn-versions", G_TYPE_STRING, CONSTRUCT_ONLY},
      {"enable-enhanced-avsync", G_TYPE_BOOLEAN, RW},
      {"extensions-load-policy", zul_extensions_manager_load_policy_get_type(), CONSTRUCT},
      {"connection-failure-retry-attempts", G_TYPE_UINT, CONSTRUCT_ONLY},
      {"connection-block-retry-attempts", G_TYPE_UINT, CONSTRUCT_ONLY},
      {"network-warning-timeout-ms", G_TYPE_UINT, CONSTRUCT_ONLY},
      {"clipboard-sync-mode", zul_clipboard_sync_mode_get_type(), RW},
  };
  ASSERT_EQ(G_N_ELEMENTS(cases), kClientPropertyCount);
  auto *klass = static_cast<GObjectClass *>(g_type_class_ref(ZUL_TYPE_CLIENT));
  EXPECT_STREQ(g_type_name(ZUL_TYPE_CLIENT), "ZulClient");
  EXPECT_EQ(g_type_parent(ZUL_TYPE_CLIENT), G_TYPE_OBJECT);
  EXPECT_TRUE(G_TYPE_IS_FINAL(ZUL_TYPE_CLIENT));
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties(klass, &n);
  EXPECT_EQ(n, kClientPropertyCount);
  g_free(specs);
  for (guint i = 0; i < G_N_ELEMENTS(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    GParamSpec *spec = g_object_class_find_property(klass, c.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->param_id, i + 1) << "installation order";
    EXPECT_EQ(spec->value_type, c.type);
    EXPECT_STREQ(g_param_spec_get_nick(spec), c.name) << "no nickname of its own";
    EXPECT_EQ(g_param_spec_get_blurb(spec), nullptr);
    GParamFlags f = spec->flags;
    EXPECT_TRUE(f & G_PARAM_READABLE);
    EXPECT_EQ(bool(f & G_PARAM_WRITABLE), c.access >= RW);
    EXPECT_EQ(bool(f & G_PARAM_CONSTRUCT), c.access == CONSTRUCT);
    EXPECT_EQ(bool(f & G_PARAM_CONSTRUCT_ONLY), c.access == CONSTRUCT_ONLY);
    EXPECT_EQ(bool(f & G_PARAM_EXPLICIT_NOTIFY), c.access == RO_EXPLICIT);
  }
  struct Range {
    const char *name;
    guint max;
  } ranges[] = {{"port", 65535},
                {"web-port", 65535},
                {"connection-failure-retry-attempts", G_MAXUINT32},
                {"connection-block-retry-attempts", G_MAXUINT32},
                {"network-warning-timeout-ms", G_MAXUINT32}};
  for (const Range &r : ranges) {
    auto *spec = G_PARAM_SPEC_UINT(g_object_class_find_property(klass, r.name));
    EXPECT_EQ(spec->minimum, 0u) << r.name;
    EXPECT_EQ(spec->maximum, r.max) << r.name;
    EXPECT_EQ(spec->default_value, 0u) << r.name;
  }
  g_type_class_unref(klass);
}

TEST_F(ClientTest, SignalTable) {
  struct Case {
    const char *name;
    std::vector<GType> params;
  } cases[] = {
      {"idle-warning-notification", {G_TYPE_DATE_TIME}},
      {"custom-channel-connected", {ZUL_TYPE_CHANNEL_NAME}},
      {"custom-channel-message-received", {ZUL_TYPE_CHANNEL_NAME, G_TYPE_BYTES}},
      {"custom-channel-disconnected", {ZUL_TYPE_CHANNEL_NAME}},
      {"channel-trouble", {G_TYPE_STRING, G_TYPE_UINT, G_TYPE_STRING}},
  };
  g_type_class_unref(g_type_class_ref(ZUL_TYPE_CLIENT));
  guint n = 0;
  guint *ids = g_signal_list_ids(ZUL_TYPE_CLIENT, &n);
  ASSERT_EQ(n, G_N_ELEMENTS(cases));
  for (guint i = 0; i < n; ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    GSignalQuery q;
    g_signal_query(ids[i], &q);
    EXPECT_STREQ(q.signal_name, c.name) << "registration order";
    EXPECT_EQ(q.signal_flags & (G_SIGNAL_RUN_FIRST | G_SIGNAL_RUN_LAST | G_SIGNAL_RUN_CLEANUP), G_SIGNAL_RUN_LAST);
    EXPECT_EQ(q.return_type, G_TYPE_NONE);
    ASSERT_EQ(q.n_params, c.params.size());
    for (guint j = 0; j < q.n_params; ++j) EXPECT_EQ(q.param_types[j] & ~G_SIGNAL_TYPE_STATIC_SCOPE, c.params[j]);
  }
  g_free(ids);
}

TEST_F(ClientTest, FreshClientDefaults) {
  ZulClient *client = make_client();
  EXPECT_EQ(client::status(client), ClientStatus::None);
  EXPECT_EQ(client::network_status(client), ZUL_NETWORK_STATUS_ONLINE);
  EXPECT_EQ(client::transport_type(client), ZUL_TRANSPORT_TYPE_WEBSOCKET);
  EXPECT_EQ(client::extensions_load_policy(client), ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ONLY_SIGNED);
  EXPECT_EQ(client::clipboard_sync_mode(client), ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS);
  EXPECT_FALSE(client::enable_enhanced_avsync(client));
  EXPECT_EQ(client::port(client), 0u);
  EXPECT_EQ(client::web_port(client), 0u);
  EXPECT_EQ(client::connection_failure_retry_attempts(client), 0u);
  EXPECT_EQ(client::connection_block_retry_attempts(client), 0u);
  EXPECT_EQ(client::network_warning_timeout_ms(client), 0u);
  EXPECT_EQ(client::web_url_path(client), std::nullopt);
  EXPECT_EQ(client::download_folder(client), std::nullopt);
  EXPECT_EQ(client::fwx_alpn_versions(client), std::nullopt);
  EXPECT_EQ(client::certificate_store(client), std::nullopt);
  EXPECT_EQ(client::server_extension_data(client), std::nullopt);
  EXPECT_EQ(client::proxy(client).type(), ProxyType::None);
  EXPECT_FALSE(client::proxy(client).host().has_value());
  EXPECT_EQ(client::disconnection_reason(client), ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED);
  EXPECT_EQ(client::session_id(client), std::nullopt);
  EXPECT_EQ(client::server_info(client), nullptr);
  EXPECT_EQ(client::server_os_family(client), ZUL_OS_FAMILY_OTHER);
  EXPECT_FALSE(client::https_status(client).certificate.has_value());
  EXPECT_EQ(client::name(client), "session");
  EXPECT_EQ(client::host(client), "server.example");
  EXPECT_EQ(calls_.constructed, 1);
  g_object_unref(client);
  EXPECT_EQ(calls_.disposed, 1);
}

TEST_F(ClientTest, SettingsReachTheirProperties) {
  ClientSettings s;
  s.port = 65535;
  s.web_port = 443;
  s.transport_type = ZUL_TRANSPORT_TYPE_QUIC;
  s.proxy = Proxy::make(ProxyType::Http, std::make_pair(std::string("proxy.example"), std::uint16_t{3128}),
                        std::nullopt, std::nullopt);
  s.web_url_path = "//app//";
  s.fwx_alpn_versions = "Fwx10";
  s.connection_failure_retry_attempts = G_MAXUINT32;
  s.connection_block_retry_attempts = 3;
  s.network_warning_timeout_ms = 5000;
  s.download_folder = "/tmp/downloads";
  ZulClient *client = make_client(s);
  EXPECT_EQ(client::port(client), 65535u);
  EXPECT_EQ(client::web_port(client), 443u);
  EXPECT_EQ(client::transport_type(client), ZUL_TRANSPORT_TYPE_QUIC);
  EXPECT_EQ(client::proxy(client).type(), ProxyType::Http);
  EXPECT_EQ(client::proxy(client).host(), "proxy.example");
  // The stored path is the given one; the connect flow normalises it.
  EXPECT_EQ(client::web_url_path(client), "//app//");
  EXPECT_EQ(client::fwx_alpn_versions(client), "Fwx10");
  EXPECT_EQ(client::connection_failure_retry_attempts(client), G_MAXUINT32);
  EXPECT_EQ(client::connection_block_retry_attempts(client), 3u);
  EXPECT_EQ(client::network_warning_timeout_ms(client), 5000u);
  EXPECT_EQ(client::download_folder(client), "/tmp/downloads");
  g_object_unref(client);

  ZulClient *built = ClientBuilder("b", "h")
                         .port(1)
                         .web_port(2)
                         .enable_enhanced_avsync(true)
                         .extensions_load_policy(ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL)
                         .log_quic_stats_period_ms(100)
                         .build();
  EXPECT_EQ(client::port(built), 1u);
  EXPECT_EQ(client::web_port(built), 2u);
  EXPECT_TRUE(client::enable_enhanced_avsync(built));
  EXPECT_EQ(client::extensions_load_policy(built), ZUL_EXTENSIONS_MANAGER_LOAD_POLICY_ALL);
  g_object_unref(built);
}

TEST_F(ClientTest, PortRangeAndDownloadFolderRules) {
  struct Case {
    const char *property;
    guint value;
    bool accepted;
  } cases[] = {{"port", 65535, true}, {"port", 65536, false}, {"web-port", 65535, true}, {"web-port", 65536, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + std::to_string(c.value));
    WarningTrap trap;
    ZulProxy *proxy = to_boxed(Proxy());
    auto *client = static_cast<ZulClient *>(
        g_object_new(ZUL_TYPE_CLIENT, "name", "n", "host", "h", "proxy", proxy, c.property, c.value, nullptr));
    g_boxed_free(zul_proxy_get_type(), proxy);
    guint stored = 0;
    g_object_get(client, c.property, &stored, nullptr);
    EXPECT_EQ(stored, c.accepted ? c.value : 0u);
    EXPECT_EQ(trap.warnings, c.accepted ? 0 : 1);
    g_object_unref(client);
  }
  ClientSettings empty;
  empty.download_folder = "";
  ZulClient *client = make_client(empty);
  EXPECT_EQ(client::download_folder(client), std::nullopt);
  g_object_unref(client);
}

TEST_F(ClientTest, ReadOnlyPropertiesRefuseWrites) {
  ZulClient *client = make_client();
  WarningTrap trap;
  g_object_set(client, "status", ZUL_CLIENT_STATUS_CONNECTED_STREAMING, nullptr);
  g_object_set(client, "network-status", ZUL_NETWORK_STATUS_CRITICAL, nullptr);
  EXPECT_EQ(trap.warnings, 2);
  EXPECT_EQ(client::status(client), ClientStatus::None);
  EXPECT_EQ(client::network_status(client), ZUL_NETWORK_STATUS_ONLINE);
  g_object_unref(client);
}

TEST_F(ClientTest, ComponentsAreCreatedOnceAndTheBatteryIsNotExposed) {
  register_all_components();
  ZulClient *client = make_client();
  const char *names[] = {"agentic",   "audio",       "pointer",   "keyboard", "touch",  "stylus",
                         "gamepad",   "display",     "clipboard", "printer",  "filestorage", "smartcard",
                         "webauthn",  "webcam",      "usb",       "timezone", "seamless", "collaboration"};
  std::vector<GObject *> seen;
  for (const char *name : names) {
    SCOPED_TRACE(name);
    GObject *first = nullptr, *second = nullptr;
    g_object_get(client, name, &first, nullptr);
    g_object_get(client, name, &second, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), first), 0) << "each property has its own component";
    seen.push_back(first);
    g_object_unref(first);
    g_object_unref(second);
  }
  GObject *battery = client::component(client, ClientComponent::Battery);
  ASSERT_NE(battery, nullptr);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), battery), 0);
  ZulStats *stats = nullptr;
  g_object_get(client, "stats", &stats, nullptr);
  EXPECT_NE(stats, nullptr);
  EXPECT_EQ(stats, client::stats(client));
  g_object_unref(stats);
  g_object_unref(client);
}

TEST_F(ClientTest, UnregisteredComponentsReadNull) {
  ZulClient *client = make_client();
  GObject *display = reinterpret_cast<GObject *>(0x1);
  g_object_get(client, "display", &display, nullptr);
  EXPECT_EQ(display, nullptr);
  g_object_unref(client);
}

TEST_F(ClientTest, ExtensionDataWithoutConnectionIsDropped) {
  ZulClient *client = make_client();
  int notifications = 0;
  g_signal_connect(client, "notify::extension-data", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) {
                     ++*static_cast<int *>(n);
                   }),
                   &notifications);
  g_object_set(client, "extension-data", "data", nullptr);
  EXPECT_EQ(client::extension_data(client), std::nullopt);
  EXPECT_EQ(notifications, 1) << "only the object system's own notify";
  g_object_unref(client);
}

TEST_F(ClientTest, EnhancedAvsyncSwitchesOncePerChange) {
  ZulClient *client = make_client();
  int before_on = client_logs().count("ZUL:client|Activating avsync");
  g_object_set(client, "enable-enhanced-avsync", TRUE, nullptr);
  g_object_set(client, "enable-enhanced-avsync", TRUE, nullptr);
  EXPECT_EQ(client_logs().count("ZUL:client|Activating avsync"), before_on + 1);
  EXPECT_EQ(calls_.display_avsync, std::vector<bool>{true}) << "the display is switched without a connection";
  g_object_set(client, "enable-enhanced-avsync", FALSE, nullptr);
  EXPECT_EQ(calls_.display_avsync, (std::vector<bool>{true, false}));
  EXPECT_GE(client_logs().count("ZUL:client|Deactivating avsync"), 1);
  g_object_unref(client);
}

TEST_F(ClientTest, ClipboardSyncModeReachesTheClipboardOnlyWhenItChanges) {
  register_all_components();
  ZulClient *client = make_client();
  client::set_clipboard_sync_mode(client, ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS);
  EXPECT_TRUE(calls_.clipboard_modes.empty());
  client::set_clipboard_sync_mode(client, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  client::set_clipboard_sync_mode(client, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  EXPECT_EQ(calls_.clipboard_modes, std::vector<ZulClipboardSyncMode>{ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION});
  EXPECT_EQ(client::clipboard_sync_mode(client), ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  g_object_unref(client);
}

// A caller naming the mode by its nick (a settings key, a GValue read back
// as text) finds it under the nick the enumeration is documented with.
TEST_F(ClientTest, ClipboardSyncModeValuesAndNicks) {
  auto *client_class = static_cast<GObjectClass *>(g_type_class_ref(ZUL_TYPE_CLIENT));
  GParamSpec *pspec = g_object_class_find_property(client_class, "clipboard-sync-mode");
  g_type_class_unref(client_class);
  ASSERT_NE(pspec, nullptr);
  GEnumClass *klass = G_PARAM_SPEC_ENUM(pspec)->enum_class;
  EXPECT_STREQ(g_type_name(G_TYPE_FROM_CLASS(klass)), "ZulClipboardSyncMode");
  struct Case {
    gint value;
    const char *name, *nick;
  } const cases[] = {
      {0, "ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS", "on-focus"},
      {1, "ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION", "on-connection"},
  };
  EXPECT_EQ(klass->n_values, G_N_ELEMENTS(cases));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const GEnumValue *v = g_enum_get_value(klass, c.value);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->value_name, c.name);
    EXPECT_STREQ(v->value_nick, c.nick);
    const GEnumValue *by_nick = g_enum_get_value_by_nick(klass, c.nick);
    ASSERT_NE(by_nick, nullptr);
    EXPECT_EQ(by_nick->value, c.value);
  }
}

TEST_F(ClientTest, CollaboratorsTurnOnConnectionClipboardSyncOff) {
  register_all_components();
  ZulClient *client = make_client();
  GObject *collaboration = client::component(client, ClientComponent::Collaboration);
  const std::string line = "ZUL:client|Collaborative session detected, disabling on connection clipboard sync";
  int before = client_logs().count(line);
  // Already on-focus: nothing to lower, nothing logged.
  g_object_set(collaboration, "has-collaborators", TRUE, nullptr);
  EXPECT_EQ(client_logs().count(line), before);
  g_object_set(collaboration, "has-collaborators", FALSE, nullptr);
  client::set_clipboard_sync_mode(client, ZUL_CLIPBOARD_SYNC_MODE_ON_CONNECTION);
  g_object_set(collaboration, "has-collaborators", TRUE, nullptr);
  EXPECT_EQ(client_logs().count(line), before + 1);
  EXPECT_EQ(client::clipboard_sync_mode(client), ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS);
  g_object_unref(client);
}

TEST_F(ClientTest, UserActivityReachesTheClipboardOnChangeOnly) {
  register_all_components();
  ZulClient *client = make_client();
  client::set_user_active(client, false);
  EXPECT_TRUE(calls_.clipboard_active.empty());
  client::set_user_active(client, true);
  client::set_user_active(client, true);
  client::set_user_active(client, false);
  EXPECT_EQ(calls_.clipboard_active, (std::vector<bool>{true, false}));
  g_object_unref(client);
}

TEST_F(ClientTest, FocusChangesFollowTheStreamUntilItEnds) {
  register_all_components();
  ZulClient *client = make_client();
  auto [sender, receiver] = wuk::rt::unbounded_channel<bool>();
  client::track_user_active(client, std::move(receiver));
  auto run_until = [](const std::function<bool()> &done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
    return done();
  };
  ASSERT_TRUE(sender.send(true).is_ok());
  ASSERT_TRUE(run_until([&] { return calls_.clipboard_active.size() == 1; }));
  ASSERT_TRUE(sender.send(false).is_ok());
  ASSERT_TRUE(run_until([&] { return calls_.clipboard_active.size() == 2; }));
  EXPECT_EQ(calls_.clipboard_active, (std::vector<bool>{true, false}));
  EXPECT_FALSE(client::user_active(client));
  int exits = client_logs().count("ZUL:client|focus_change_events task exiting...");
  { auto gone = std::move(sender); }
  EXPECT_TRUE(run_until([&] { return client_logs().count("ZUL:client|focus_change_events task exiting...") == exits + 1; }));
  g_object_unref(client);
}

TEST_F(ClientTest, KeyboardModesAreForcedForMacosServersOnly) {
  register_all_components();
  struct Case {
    ZulOsFamily family;
    int option, command;
  } cases[] = {{ZUL_OS_FAMILY_MACOS, 0, 1},
               {ZUL_OS_FAMILY_WINDOWS, -1, -1},
               {ZUL_OS_FAMILY_LINUX, -1, -1},
               {ZUL_OS_FAMILY_OTHER, -1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.family);
    ZulClient *client = make_client();
    client::set_keyboard_mapping_options(client, c.family);
    auto *keyboard = reinterpret_cast<TestComponent *>(client::component(client, ClientComponent::Keyboard));
    EXPECT_EQ(keyboard->option_key_mode, c.option);
    EXPECT_EQ(keyboard->command_key_mode, c.command);
    g_object_unref(client);
  }
}

TEST_F(ClientTest, CustomChannelsWithoutConnection) {
  ZulClient *client = make_client();
  ZulChannelName *name = zul_channel_name_new("app", "chat");
  const auto never_registered = client::unregister_custom_channel(client, name);
  ASSERT_TRUE(never_registered.is_err());
  EXPECT_TRUE(g_error_matches(never_registered.error().get(), G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(never_registered.error()->message, "Custom channel app::chat is not registered");

  EXPECT_TRUE(client::register_custom_channel(client, name).is_ok());
  EXPECT_TRUE(client::register_custom_channel(client, name).is_ok());
  EXPECT_TRUE(client::unregister_custom_channel(client, name).is_ok());
  EXPECT_TRUE(client::unregister_custom_channel(client, name).is_err()) << "removed once, gone";

  const auto sent = client::send_custom_channel_message(client, name, wuk::Bytes::from_static("x"));
  ASSERT_TRUE(sent.is_err());
  EXPECT_STREQ(sent.error()->message, "Client connection unavailable, cannot send custom channel message");
  zul_channel_name_unref(name);
  // Without a connection these do nothing and report nothing.
  client::reset_idle_timeout(client);
  g_object_unref(client);
}

TEST_F(ClientTest, StatusChangesNotifyAndLogOncePerValue) {
  ZulClient *client = make_client();
  int notifications = 0;
  g_signal_connect(client, "notify::status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) {
                     ++*static_cast<int *>(n);
                   }),
                   &notifications);
  int before = client_logs().count("ZUL:client|Status changed to ConnectedConfiguring");
  client::set_status(client, ClientStatus::ConnectedConfiguring);
  client::set_status(client, ClientStatus::ConnectedConfiguring);
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(client_logs().count("ZUL:client|Status changed to ConnectedConfiguring"), before + 1);

  // The render system's completeness moves configuring <-> streaming.
  client::on_render_status_changed(client, true);
  EXPECT_EQ(client::status(client), ClientStatus::ConnectedStreaming);
  client::on_render_status_changed(client, true);
  EXPECT_EQ(client::status(client), ClientStatus::ConnectedStreaming);
  client::on_render_status_changed(client, false);
  EXPECT_EQ(client::status(client), ClientStatus::ConnectedConfiguring);
  EXPECT_EQ(notifications, 3);
  g_object_unref(client);
}

TEST_F(ClientTest, DisplayLayoutRequestLeavesStreaming) {
  register_all_components();
  ZulClient *client = make_client();
  GObject *display = client::component(client, ClientComponent::Display);
  client::set_status(client, ClientStatus::ConnectedConfiguring);
  client::on_render_status_changed(client, true);
  ASSERT_EQ(client::status(client), ClientStatus::ConnectedStreaming);
  g_signal_emit_by_name(display, "layout-requested");
  EXPECT_EQ(client::status(client), ClientStatus::ConnectedConfiguring);
  g_object_unref(client);
}

TEST_F(ClientTest, ReceivedLayoutStartsStreamingOnlyWhenItMatchesAndRenderingIsComplete) {
  register_all_components();
  struct Case {
    bool equal, complete;
    ClientStatus expected;
  } cases[] = {{true, true, ClientStatus::ConnectedStreaming},
               {false, true, ClientStatus::ConnectedConfiguring},
               {true, false, ClientStatus::ConnectedConfiguring}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.equal) + std::to_string(c.complete));
    ClientFeatureHooks hooks;
    hooks.display_layout_equals_current = [&](GObject *, gconstpointer) { return c.equal; };
    hooks.render_system_complete = [&](GObject *) { return c.complete; };
    set_client_feature_hooks(hooks);
    ZulClient *client = make_client();
    GObject *display = client::component(client, ClientComponent::Display);
    int layout = 1, replaced = 2;
    // Ignored before configuring and for a missing layout.
    g_signal_emit_by_name(display, "layout-received", &layout, &replaced);
    EXPECT_EQ(client::status(client), ClientStatus::None);
    client::set_status(client, ClientStatus::ConnectedConfiguring);
    g_signal_emit_by_name(display, "layout-received", nullptr, &replaced);
    EXPECT_EQ(client::status(client), ClientStatus::ConnectedConfiguring);
    // The first argument is the layout the client judges; the replaced one
    // is some older layout and decides nothing.
    g_signal_emit_by_name(display, "layout-received", &layout, nullptr);
    EXPECT_EQ(client::status(client), c.expected);
    g_object_unref(client);
  }
}

// The session streams again once the server has answered the layout
// requests sent: the layout asked for answers all of them, any other layout
// one (the server may send in-between sizes, keep its size or choose
// another). Events: R a request sent, A the layout asked for received, O
// another layout received; the render system stays complete throughout, as
// it does when a new layout and its first frame are drawn together.
TEST_F(ClientTest, StreamsAgainOnceTheLayoutRequestsAreAnswered) {
  register_all_components();
  struct Case {
    const char *events;
    ClientStatus expected;
  } cases[] = {
      {"RA", ClientStatus::ConnectedStreaming},         {"RO", ClientStatus::ConnectedStreaming},
      {"RRO", ClientStatus::ConnectedConfiguring},      {"RROO", ClientStatus::ConnectedStreaming},
      {"RRA", ClientStatus::ConnectedStreaming},        {"ROA", ClientStatus::ConnectedStreaming},
      {"RARO", ClientStatus::ConnectedStreaming},       {"RARRO", ClientStatus::ConnectedConfiguring},
      {"R", ClientStatus::ConnectedConfiguring},        {"OOR", ClientStatus::ConnectedConfiguring},
  };
  bool asked = false;
  ClientFeatureHooks hooks;
  hooks.display_layout_equals_current = [](GObject *, gconstpointer) { return true; };
  hooks.display_layout_is_requested = [&](GObject *, gconstpointer) { return asked; };
  hooks.render_system_complete = [](GObject *) { return true; };
  set_client_feature_hooks(hooks);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.events);
    ZulClient *client = make_client();
    GObject *display = client::component(client, ClientComponent::Display);
    client::set_status(client, ClientStatus::ConnectedConfiguring);
    client::on_render_status_changed(client, true);
    ASSERT_EQ(client::status(client), ClientStatus::ConnectedStreaming);
    int layout = 1;
    for (const char *e = c.events; *e != '\0'; ++e) {
      if (*e == 'R') {
        g_signal_emit_by_name(display, "layout-requested");
        EXPECT_EQ(client::status(client), ClientStatus::ConnectedConfiguring);
        continue;
      }
      asked = *e == 'A';
      g_signal_emit_by_name(display, "layout-received", &layout, nullptr);
    }
    EXPECT_EQ(client::status(client), c.expected);
    g_object_unref(client);
  }
}

TEST(ClientHelpers, NormalizeWebUrlPath) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"", ""},         {"/", ""},           {"////", ""},          {"a/b", "/a/b"},
               {"/a/b/", "/a/b"}, {"//app//", "/app"}, {"a//b", "/a//b"}, {"app", "/app"}};
  for (const Case &c : cases) EXPECT_EQ(normalize_web_url_path(c.in), c.out) << c.in;
}

TEST(ClientHelpers, TransportErrors) {
  struct Case {
    GQuark domain;
    int code;
    bool transport;
  } cases[] = {
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_NETWORK_IO_ERROR, true},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_DNS_NAME_NOT_FOUND, true},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_DNS_INTERNAL_ERROR, true},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_OPERATION_CANCELLED, false},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_TLS_ERROR, true},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_NO_SESSIONS, false},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_INVALID_SESSION, false},
      {ZUL_CONNECTION_ERROR, ZUL_CONNECTION_ERROR_NO_CHANNEL, false},
      {ZUL_CONNECTION_ERROR, 8, false},
      {G_IO_ERROR, ZUL_CONNECTION_ERROR_TLS_ERROR, false},
  };
  for (const Case &c : cases) {
    GError *e = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(is_transport_error(e), c.transport) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(e);
  }
}

TEST(ClientHelpers, ClientInfo) {
  ZulSoftwareInfo *info = client::client_info();
  char *name = zul_software_info_get_name(info);
  EXPECT_STREQ(name, "ZUL Client");
  EXPECT_EQ(zul_software_info_get_major(info), 2026u);
  EXPECT_EQ(zul_software_info_get_minor(info), 0u);
  EXPECT_EQ(zul_software_info_get_revision(info), 15662u);
  char *host = zul_software_info_get_hostname(info);
  EXPECT_STREQ(host, g_get_host_name());
  g_free(name);
  g_free(host);
  zul_software_info_unref(info);
}

TEST_F(ClientTest, TooLongAuthTokenIsRefusedBeforeAnythingChanges) {
  ZulClient *client = make_client();
  GError *result = nullptr;
  bool called = false;
  client::connect(client, std::nullopt, ConnectTarget{"s1", std::string(kMaxAuthTokenLength + 1, 't')},
                  [&](GError *error) {
                    called = true;
                    result = error;
                  });
  ASSERT_TRUE(called);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(g_error_matches(result, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(result->message, "Invalid auth token, too long");
  EXPECT_EQ(client::status(client), ClientStatus::None);
  EXPECT_EQ(client::session_id(client), std::nullopt);
  g_error_free(result);
  g_object_unref(client);
}

}  // namespace
