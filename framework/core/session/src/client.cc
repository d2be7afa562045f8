// ZulClient's object surface: the property table, the signals, class and
// instance initialisation, and the typed accessors.
#include <cstring>

#include <zul/core/fatal.hpp>
#include <zul/core/gobject.hpp>
#include <zul/log.hpp>
#include <zul/channel/stats.hpp>
#include <zul/zul-session-enum-types.h>

#include "client_private.h"

using namespace zul::session;
using zul::session::detail::ClientPrivate;
using zul::session::detail::kClientTarget;

// The instance holds only its parent; the client's state is in ClientPrivate, a C++ object that
// zul_client_init() constructs and zul_client_finalize() destroys. Construction properties reach
// it through zul_client_set_property() before zul_client_constructed() checks them and starts the
// wiring. Later reads come through zul_client_get_property() or the typed accessors in the client
// namespace, some of which read the private state directly.
struct _ZulClient {
  GObject parent_instance;
};
using ZulClientPrivate = ClientPrivate;

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(ZulClient, zul_client, G_TYPE_OBJECT)

namespace {

// Indexed by the ClientProperty value. It is one longer than the count because GObject reserves
// property id 0, whose entry stays null.
GParamSpec *client_properties[kClientPropertyCount + 1];

enum {
  CLIENT_SIGNAL_IDLE_WARNING,
  CLIENT_SIGNAL_CUSTOM_CONNECTED,
  CLIENT_SIGNAL_CUSTOM_MESSAGE,
  CLIENT_SIGNAL_CUSTOM_DISCONNECTED,
  CLIENT_SIGNAL_CHANNEL_TROUBLE,
  CLIENT_N_SIGNALS
};
// Filled in zul_client_class_init() and indexed by the enum above; the emit functions further down
// read their signal ids from here.
guint client_signals[CLIENT_N_SIGNALS];

// Must keep the order and length of component_names in zul_client_class_init(), where a loop pairs
// the two arrays by index. Swapping two entries here would install properties under each other's
// names.
constexpr ClientProperty kComponentProperties[] = {
    ClientProperty::Agentic,   ClientProperty::Audio,       ClientProperty::Pointer,   ClientProperty::Keyboard,
    ClientProperty::Touch,     ClientProperty::Stylus,      ClientProperty::Gamepad,   ClientProperty::Display,
    ClientProperty::Clipboard, ClientProperty::Printer,     ClientProperty::Filestorage, ClientProperty::Smartcard,
    ClientProperty::Webauthn,  ClientProperty::Webcam,      ClientProperty::Usb,       ClientProperty::Timezone,
    ClientProperty::Seamless,  ClientProperty::Collaboration,
};

// The component a component property exposes (the battery has none).
ClientComponent component_of(ClientProperty property) {
  // A property without a case of its own comes out as Collaboration, not as an error. Callers
  // therefore have to check first that they hold a component property, as
  // zul_client_get_property() does with its range test.
  switch (property) {
    case ClientProperty::Agentic: return ClientComponent::Agentic;
    case ClientProperty::Audio: return ClientComponent::Audio;
    case ClientProperty::Pointer: return ClientComponent::Pointer;
    case ClientProperty::Keyboard: return ClientComponent::Keyboard;
    case ClientProperty::Touch: return ClientComponent::Touch;
    case ClientProperty::Stylus: return ClientComponent::Stylus;
    case ClientProperty::Gamepad: return ClientComponent::Gamepad;
    case ClientProperty::Display: return ClientComponent::Display;
    case ClientProperty::Clipboard: return ClientComponent::Clipboard;
    case ClientProperty::Printer: return ClientComponent::Printer;
    case ClientProperty::Filestorage: return ClientComponent::Filestorage;
    case ClientProperty::Smartcard: return ClientComponent::Smartcard;
    case ClientProperty::Webauthn: return ClientComponent::Webauthn;
    case ClientProperty::Webcam: return ClientComponent::Webcam;
    case ClientProperty::Usb: return ClientComponent::Usb;
    case ClientProperty::Timezone: return ClientComponent::Timezone;
    case ClientProperty::Seamless: return ClientComponent::Seamless;
    default: return ClientComponent::Collaboration;
  }
}

std::optional<std::string> optional_text(const GValue *value) {
  // A null string becomes an unset optional, which keeps "not given" apart from an empty text.
  const char *text = g_value_get_string(value);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

void set_optional_text(GValue *value, const std::optional<std::string> &text) {
  // GObject copies the text into the value, so the value does not depend on the field afterwards.
  g_value_set_string(value, text ? text->c_str() : nullptr);
}

// Writing "extension-data": only a live connection keeps it.
void write_extension_data(ZulClient *self, const GValue *value) {
  ClientPrivate &p = detail::priv(self);
  // The client keeps no copy of this text: it is passed on to the connection and read back from
  // there, so a write without a connection is dropped.
  if (p.connection == nullptr) return;
  const char *next = g_value_get_string(value);
  char *current = nullptr;
  g_object_get(p.connection, "extension-data", &current, nullptr);
  // Two nulls count as equal, and strcmp() is reached only when both texts exist. An unchanged
  // text is not written again, so it causes no further work in the connection.
  bool equal = (current == nullptr && next == nullptr) ||
               (current != nullptr && next != nullptr && std::strcmp(current, next) == 0);
  g_free(current);
  if (equal) return;
  g_object_set(p.connection, "extension-data", next, nullptr);
  g_object_notify_by_pspec(G_OBJECT(self), client_properties[static_cast<guint>(ClientProperty::ExtensionData)]);
}

void switch_enhanced_avsync(ZulClient *self, bool enable) {
  ClientPrivate &p = detail::priv(self);
  // Writing the value already held ends here, so the hooks run only on a real change.
  if (p.enable_enhanced_avsync == enable) return;
  ZUL_LOG_INFO(kClientTarget, "{} avsync", enable ? "Activating" : "Deactivating");
  // Stored before the hooks are called, so a hook that reads the setting from the client sees the
  // new value.
  p.enable_enhanced_avsync = enable;
  const ClientFeatureHooks &h = detail::hooks();
  if (h.set_display_avsync) h.set_display_avsync(self, enable);
  GType audio_type = wired_channel_type(WiredChannel::Audio);
  // The display hook above needs no connection. The audio switch does, along with a registered
  // audio channel type and a hook; when one is missing, the setting is still stored.
  if (p.connection == nullptr || audio_type == G_TYPE_INVALID || !h.set_audio_channel_avsync) return;
  ZulChannelName *audio = zul_channel_name_new("zul", "audio");
  ZulChannel *channel = detail::connection_channel(self, audio);
  // The name served only for the lookup, so its reference is given back whether or not a channel
  // was found.
  zul_channel_name_unref(audio);
  if (channel != nullptr) {
    // The channel was found by name alone, so its type is checked before it goes to a hook meant
    // for audio channels. The reference that came with the lookup is dropped in either case.
    if (G_TYPE_CHECK_INSTANCE_TYPE(channel, audio_type)) h.set_audio_channel_avsync(channel, enable);
    g_object_unref(channel);
  }
}

void write_clipboard_sync_mode(ZulClient *self, ZulClipboardSyncMode mode) {
  ClientPrivate &p = detail::priv(self);
  // The new mode is stored even if there is no clipboard component or hook, so reading the
  // property gives what was last written. An unchanged mode is not forwarded.
  ZulClipboardSyncMode previous = std::exchange(p.clipboard_sync_mode, mode);
  if (previous == mode) return;
  GObject *clipboard = p.components[static_cast<std::size_t>(ClientComponent::Clipboard)];
  if (clipboard != nullptr && detail::hooks().set_clipboard_sync_mode)
    detail::hooks().set_clipboard_sync_mode(clipboard, mode);
}

}  // namespace

static void zul_client_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ZulClient *self = ZUL_CLIENT(object);
  ClientPrivate &p = detail::priv(self);
  switch (static_cast<ClientProperty>(id)) {
    case ClientProperty::ExtensionData: write_extension_data(self, value); break;
    case ClientProperty::Name:
      // The first text wins: once a name is held, a later write leaves it alone. Host, proxy, web
      // path, certificate store and download folder follow the same rule.
      if (!p.name) p.name = optional_text(value);
      break;
    case ClientProperty::Host:
      if (!p.host) p.host = optional_text(value);
      break;
    case ClientProperty::Port: p.port = g_value_get_uint(value); break;
    case ClientProperty::WebPort: p.web_port = g_value_get_uint(value); break;
    case ClientProperty::TransportType:
      p.transport_type = static_cast<ZulTransportType>(g_value_get_enum(value));
      break;
    case ClientProperty::Proxy:
      // The GValue keeps its box; the field is assigned from the object inside it, so the box can
      // be freed once the property is set.
      if (!p.proxy && g_value_get_boxed(value) != nullptr)
        p.proxy = from_boxed(static_cast<const ZulProxy *>(g_value_get_boxed(value)));
      break;
    case ClientProperty::WebUrlPath:
      if (!p.web_url_path) p.web_url_path = optional_text(value);
      break;
    case ClientProperty::CertificateStore:
      if (!p.certificate_store && g_value_get_boxed(value) != nullptr)
        p.certificate_store = from_boxed(static_cast<const ZulCertificateStore *>(g_value_get_boxed(value)));
      break;
    case ClientProperty::DownloadFolder: {
      const char *path = g_value_get_string(value);
      // An empty path counts as no folder, so readers of the field need to test only whether it is
      // set.
      if (!p.download_folder && path != nullptr && path[0] != '\0') p.download_folder = path;
      break;
    }
    case ClientProperty::FwxAlpnVersions: p.fwx_alpn_versions = optional_text(value); break;
    // This goes through a helper instead of a plain assignment because the change also has to
    // reach the display and a running audio channel. The clipboard mode below does so for its
    // component.
    case ClientProperty::EnableEnhancedAvsync: switch_enhanced_avsync(self, g_value_get_boolean(value)); break;
    case ClientProperty::ExtensionsLoadPolicy:
      p.extensions_load_policy = static_cast<ZulExtensionsManagerLoadPolicy>(g_value_get_enum(value));
      break;
    case ClientProperty::ConnectionFailureRetryAttempts: p.failure_retry_attempts = g_value_get_uint(value); break;
    case ClientProperty::ConnectionBlockRetryAttempts: p.block_retry_attempts = g_value_get_uint(value); break;
    case ClientProperty::NetworkWarningTimeoutMs: p.network_warning_timeout_ms = g_value_get_uint(value); break;
    case ClientProperty::ClipboardSyncMode:
      write_clipboard_sync_mode(self, static_cast<ZulClipboardSyncMode>(g_value_get_enum(value)));
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
}

static void zul_client_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulClient *self = ZUL_CLIENT(object);
  ClientPrivate &p = detail::priv(self);
  switch (static_cast<ClientProperty>(id)) {
    case ClientProperty::ServerExtensionData:
    case ClientProperty::ExtensionData: {
      // Both texts live in the connection, not in the client, so without one they read as null.
      if (p.connection == nullptr) {
        g_value_set_string(value, nullptr);
        break;
      }
      char *text = nullptr;
      g_object_get(p.connection,
                   id == static_cast<guint>(ClientProperty::ExtensionData) ? "extension-data"
                                                                           : "server-extension-data",
                   &text, nullptr);
      // g_object_get() returned a newly allocated string. Taking it hands it to the value, so it
      // must not be freed here.
      g_value_take_string(value, text);
      break;
    }
    case ClientProperty::Name: set_optional_text(value, p.name); break;
    case ClientProperty::Host: set_optional_text(value, p.host); break;
    case ClientProperty::Port: g_value_set_uint(value, p.port); break;
    case ClientProperty::WebPort: g_value_set_uint(value, p.web_port); break;
    case ClientProperty::TransportType: g_value_set_enum(value, p.transport_type); break;
    // to_boxed() allocates a new box and the value takes it over. Setting it instead would make a
    // second copy and leave this one without an owner.
    case ClientProperty::Proxy: g_value_take_boxed(value, p.proxy ? to_boxed(*p.proxy) : nullptr); break;
    case ClientProperty::WebUrlPath: set_optional_text(value, p.web_url_path); break;
    case ClientProperty::Status: g_value_set_enum(value, static_cast<gint>(p.status)); break;
    case ClientProperty::CertificateStore:
      g_value_take_boxed(value, p.certificate_store ? to_boxed(*p.certificate_store) : nullptr);
      break;
    case ClientProperty::DownloadFolder: set_optional_text(value, p.download_folder); break;
    case ClientProperty::NetworkStatus: g_value_set_enum(value, p.network_status); break;
    // The value takes its own reference, so the client's reference to the statistics is unaffected
    // when the value is cleared.
    case ClientProperty::Stats: g_value_set_object(value, p.stats); break;
    case ClientProperty::FwxAlpnVersions: set_optional_text(value, p.fwx_alpn_versions); break;
    case ClientProperty::EnableEnhancedAvsync: g_value_set_boolean(value, p.enable_enhanced_avsync); break;
    case ClientProperty::ExtensionsLoadPolicy: g_value_set_enum(value, p.extensions_load_policy); break;
    case ClientProperty::ConnectionFailureRetryAttempts: g_value_set_uint(value, p.failure_retry_attempts); break;
    case ClientProperty::ConnectionBlockRetryAttempts: g_value_set_uint(value, p.block_retry_attempts); break;
    case ClientProperty::NetworkWarningTimeoutMs: g_value_set_uint(value, p.network_warning_timeout_ms); break;
    case ClientProperty::ClipboardSyncMode: g_value_set_enum(value, p.clipboard_sync_mode); break;
    default:
      // Component properties are recognised by lying between Agentic and Collaboration. A property
      // of another kind placed in that range needs its own case above, or component_of() would
      // answer it with the collaboration component.
      if (id >= static_cast<guint>(ClientProperty::Agentic) && id <= static_cast<guint>(ClientProperty::Collaboration)) {
        g_value_set_object(value, p.components[static_cast<std::size_t>(component_of(static_cast<ClientProperty>(id)))]);
        break;
      }
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

static void zul_client_constructed(GObject *object) {
  // GObject calls this after the construction properties have been written, so the fields checked
  // below already hold what the creator gave.
  G_OBJECT_CLASS(zul_client_parent_class)->constructed(object);
  ZulClient *self = ZUL_CLIENT(object);
  ClientPrivate &p = detail::priv(self);
  // Client::new always gives these; a client without them is its creator's bug.
  if (!p.name) zul::fatal("client constructed without \"name\"");
  if (!p.host) zul::fatal("client constructed without \"host\"");
  if (!p.proxy) zul::fatal("client constructed without \"proxy\"");
  // Comes after the checks, so the wiring can count on a name, a host and a proxy.
  detail::wire_constructed(self);
}

static void zul_client_dispose(GObject *object) {
  ZulClient *self = ZUL_CLIENT(object);
  // GObject may dispose an object more than once, so what runs here has to bear being repeated.
  // The private state is still whole and stays so until finalize.
  detail::wire_dispose(self);
  G_OBJECT_CLASS(zul_client_parent_class)->dispose(object);
}

static void zul_client_finalize(GObject *object) {
  ZulClient *self = ZUL_CLIENT(object);
  ClientPrivate &p = detail::priv(self);
  // Must come first, while the components, statistics and channel table it may look at are still
  // in place.
  detail::connect_dispose(self);
  // Clearing nulls the slot and skips an empty one, so components that were never created need no
  // special case.
  for (GObject *&component : p.components) g_clear_object(&component);
  g_clear_object(&p.stats);
  g_clear_pointer(&p.custom_channels, g_hash_table_unref);
  // GObject frees the private memory but knows nothing of C++ destructors, so the strings and
  // other members are destroyed here. Nothing may use p after this line. The parent's finalize
  // comes last, since it releases the instance that holds this memory.
  zul::destroy_private<ClientPrivate>(zul_client_get_instance_private(self));
  G_OBJECT_CLASS(zul_client_parent_class)->finalize(object);
}

static GParamSpec *string_spec(const char *name, GParamFlags flags) {
  // With the static flag GObject keeps the name pointer instead of copying it, so callers must
  // pass text that lives as long as the type, such as a literal.
  return g_param_spec_string(name, nullptr, nullptr, nullptr, static_cast<GParamFlags>(flags | G_PARAM_STATIC_STRINGS));
}
static GParamSpec *uint_spec(const char *name, guint max, GParamFlags flags) {
  // The range runs from 0 to max. With a max of 65535, GObject refuses a port of 70000 with a
  // warning and does not call zul_client_set_property().
  return g_param_spec_uint(name, nullptr, nullptr, 0, max, 0, static_cast<GParamFlags>(flags | G_PARAM_STATIC_STRINGS));
}
static GParamSpec *object_spec(const char *name, GType type) {
  return g_param_spec_object(name, nullptr, nullptr, type,
                             static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
}
static GParamSpec *enum_spec(const char *name, GType type, GParamFlags flags) {
  // The default is 0, so each enum type passed here needs a member with that value; GObject
  // rejects a default that the type does not have.
  return g_param_spec_enum(name, nullptr, nullptr, type, 0, static_cast<GParamFlags>(flags | G_PARAM_STATIC_STRINGS));
}

static void zul_client_class_init(ZulClientClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zul_client_set_property;
  object_class->get_property = zul_client_get_property;
  object_class->constructed = zul_client_constructed;
  object_class->dispose = zul_client_dispose;
  object_class->finalize = zul_client_finalize;

  constexpr auto RW = G_PARAM_READWRITE;
  // GObject writes these during creation, with the default if the creator gave none, and they can
  // be changed later. The CONSTRUCT_ONLY ones below are also written at creation but refused
  // afterwards.
  constexpr auto CONSTRUCT = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT);
  constexpr auto CONSTRUCT_ONLY = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
  // These have no setter, so GObject cannot see them change: whoever alters the field has to
  // announce it, for instance through client::notify().
  constexpr auto READ_EXPLICIT = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_EXPLICIT_NOTIFY);
  // Returns a reference into the table, so each spec lands at the index that equals its property
  // id.
  auto at = [](ClientProperty p) -> GParamSpec *& { return client_properties[static_cast<guint>(p)]; };

  at(ClientProperty::ServerExtensionData) = string_spec("server-extension-data", G_PARAM_READABLE);
  at(ClientProperty::ExtensionData) = string_spec("extension-data", CONSTRUCT);
  at(ClientProperty::Name) = string_spec("name", CONSTRUCT_ONLY);
  at(ClientProperty::Host) = string_spec("host", CONSTRUCT_ONLY);
  at(ClientProperty::Port) = uint_spec("port", 65535, CONSTRUCT_ONLY);
  at(ClientProperty::WebPort) = uint_spec("web-port", 65535, CONSTRUCT_ONLY);
  at(ClientProperty::TransportType) = enum_spec("transport-type", ZUL_TYPE_TRANSPORT_TYPE, CONSTRUCT);
  at(ClientProperty::Proxy) =
      g_param_spec_boxed("proxy", nullptr, nullptr, zul_proxy_get_type(),
                         static_cast<GParamFlags>(CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  at(ClientProperty::WebUrlPath) = string_spec("web-url-path", CONSTRUCT_ONLY);
  at(ClientProperty::Status) = enum_spec("status", zul_client_status_get_type(), READ_EXPLICIT);
  at(ClientProperty::CertificateStore) =
      g_param_spec_boxed("certificate-store", nullptr, nullptr, zul_certificate_store_get_type(),
                         static_cast<GParamFlags>(CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  at(ClientProperty::DownloadFolder) = string_spec("download-folder", CONSTRUCT_ONLY);
  at(ClientProperty::NetworkStatus) = enum_spec("network-status", zul_network_status_get_type(), READ_EXPLICIT);
  // One name for each entry of kComponentProperties, in the same order; the loop below takes its
  // length from that array, so a missing name here would be read past the end.
  static const char *const component_names[] = {
      "agentic",  "audio",    "pointer",  "keyboard", "touch",  "stylus",  "gamepad",  "display",  "clipboard",
      "printer",  "filestorage", "smartcard", "webauthn", "webcam", "usb", "timezone", "seamless", "collaboration"};
  for (std::size_t i = 0; i < G_N_ELEMENTS(kComponentProperties); ++i)
    at(kComponentProperties[i]) = object_spec(component_names[i], G_TYPE_OBJECT);
  at(ClientProperty::Stats) = object_spec("stats", ZUL_TYPE_STATS);
  at(ClientProperty::FwxAlpnVersions) = string_spec("fwx-alpn-versions", CONSTRUCT_ONLY);
  // Not a construction property: GObject writes nothing to it during creation, and
  // ClientBuilder::build() sets it on the finished client.
  at(ClientProperty::EnableEnhancedAvsync) =
      g_param_spec_boolean("enable-enhanced-avsync", nullptr, nullptr, FALSE,
                           static_cast<GParamFlags>(RW | G_PARAM_STATIC_STRINGS));
  at(ClientProperty::ExtensionsLoadPolicy) =
      enum_spec("extensions-load-policy", zul_extensions_manager_load_policy_get_type(), CONSTRUCT);
  at(ClientProperty::ConnectionFailureRetryAttempts) =
      uint_spec("connection-failure-retry-attempts", G_MAXUINT32, CONSTRUCT_ONLY);
  at(ClientProperty::ConnectionBlockRetryAttempts) =
      uint_spec("connection-block-retry-attempts", G_MAXUINT32, CONSTRUCT_ONLY);
  at(ClientProperty::NetworkWarningTimeoutMs) = uint_spec("network-warning-timeout-ms", G_MAXUINT32, CONSTRUCT_ONLY);
  at(ClientProperty::ClipboardSyncMode) = enum_spec("clipboard-sync-mode", zul_clipboard_sync_mode_get_type(), RW);
  // The length includes the null entry for id 0, which GObject requires. The order of the calls
  // above does not matter, since each spec was placed by its id.
  g_object_class_install_properties(object_class, kClientPropertyCount + 1, client_properties);

  GType type = G_TYPE_FROM_CLASS(klass);
  // The argument counts and types declared for these signals must match what the emit functions
  // pass: g_signal_emit() takes variable arguments, and the compiler cannot check them.
  client_signals[CLIENT_SIGNAL_IDLE_WARNING] =
      g_signal_new("idle-warning-notification", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   G_TYPE_DATE_TIME);
  client_signals[CLIENT_SIGNAL_CUSTOM_CONNECTED] =
      g_signal_new("custom-channel-connected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   ZUL_TYPE_CHANNEL_NAME);
  client_signals[CLIENT_SIGNAL_CUSTOM_MESSAGE] =
      g_signal_new("custom-channel-message-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 2, ZUL_TYPE_CHANNEL_NAME, G_TYPE_BYTES);
  client_signals[CLIENT_SIGNAL_CUSTOM_DISCONNECTED] =
      g_signal_new("custom-channel-disconnected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   ZUL_TYPE_CHANNEL_NAME);
  // Carries the channel, the trouble code and the detail text, in the order emit_channel_trouble()
  // passes them.
  client_signals[CLIENT_SIGNAL_CHANNEL_TROUBLE] =
      g_signal_new("channel-trouble", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_STRING, G_TYPE_UINT, G_TYPE_STRING);

  // Reported last, once both the property table and the signal ids can be used.
  detail::mark_client_class_initialised();
}

static void zul_client_init(ZulClient *self) {
  // Instance initialisation runs before any property is written, and the private object must be
  // constructed before its fields are filled below or in zul_client_set_property().
  ClientPrivate *p = zul::construct_private<ClientPrivate>(zul_client_get_instance_private(self));
  for (std::size_t i = 0; i < kClientComponentCount; ++i) {
    GType type = client_component_type(static_cast<ClientComponent>(i));
    // A component whose type is not available is not created, so readers of the slot have to allow
    // for a null pointer.
    if (type != G_TYPE_INVALID) p->components[i] = G_OBJECT(g_object_new(type, nullptr));
  }
  // The table owns one reference to each key and releases it on removal. It has no destroy
  // function for values, so whoever removes an entry has to deal with its value.
  p->custom_channels = g_hash_table_new_full(zul_channel_name_hash, zul_channel_name_equal,
                                             reinterpret_cast<GDestroyNotify>(zul_channel_name_unref), nullptr);
  p->stats = zul::channel::stats::create();
}

namespace zul::session {

namespace detail {

ClientPrivate &priv(ZulClient *client) {
  // The reference is good until zul_client_finalize() destroys the private object.
  return *static_cast<ClientPrivate *>(zul_client_get_instance_private(client));
}

GParamSpec *client_pspec(ClientProperty property) { return client_properties[static_cast<guint>(property)]; }

void emit_idle_warning(ZulClient *client, GDateTime *time) {
  g_signal_emit(client, client_signals[CLIENT_SIGNAL_IDLE_WARNING], 0, time);
}
void emit_channel_trouble(ZulClient *client, const char *channel, guint trouble, const char *detail) {
  auto &held = priv(client).channels_in_trouble;
  // A null channel is held under the empty name, because a std::string cannot be built from null.
  // The signal below still passes the pointer as it came.
  const std::string name = channel != nullptr ? channel : "";
  // The held list is the current state, not a history. A code of 1 for "audio" stores or
  // overwrites its entry, and a later 2 removes it.
  if (trouble == 2)
    held.erase(name);
  else
    held[name] = {trouble, detail != nullptr ? detail : ""};
  // Emitted after the list is updated, so a handler that calls channels_in_trouble() already sees
  // the change.
  g_signal_emit(client, client_signals[CLIENT_SIGNAL_CHANNEL_TROUBLE], 0, channel, trouble, detail);
}
void emit_custom_connected(ZulClient *client, ZulChannelName *name) {
  g_signal_emit(client, client_signals[CLIENT_SIGNAL_CUSTOM_CONNECTED], 0, name);
}
void emit_custom_message(ZulClient *client, ZulChannelName *name, GBytes *bytes) {
  g_signal_emit(client, client_signals[CLIENT_SIGNAL_CUSTOM_MESSAGE], 0, name, bytes);
}
void emit_custom_disconnected(ZulClient *client, ZulChannelName *name) {
  g_signal_emit(client, client_signals[CLIENT_SIGNAL_CUSTOM_DISCONNECTED], 0, name);
}

}  // namespace detail

ZulClient *client_new(const ClientSettings &s) {
  // A proxy is required: zul_client_constructed() ends with a fatal error without one, so unset
  // settings get a default Proxy.
  Proxy proxy = s.proxy.value_or(Proxy());
  ZulProxy *boxed_proxy = to_boxed(proxy);
  ZulCertificateStore *boxed_store = s.certificate_store ? to_boxed(*s.certificate_store) : nullptr;
  // The arguments are variadic, so each must have exactly the type its property is read as. The
  // casts widen the 16-bit ports to guint, and the final null ends the list.
  auto *client = static_cast<ZulClient *>(g_object_new(
      ZUL_TYPE_CLIENT, "name", s.name.c_str(), "host", s.host.c_str(), "port", static_cast<guint>(s.port), "web-port",
      static_cast<guint>(s.web_port), "transport-type", s.transport_type, "proxy", boxed_proxy, "web-url-path",
      s.web_url_path ? s.web_url_path->c_str() : nullptr, "fwx-alpn-versions",
      s.fwx_alpn_versions ? s.fwx_alpn_versions->c_str() : nullptr, "certificate-store", boxed_store,
      "connection-failure-retry-attempts", static_cast<guint>(s.connection_failure_retry_attempts),
      "connection-block-retry-attempts", static_cast<guint>(s.connection_block_retry_attempts),
      "network-warning-timeout-ms", static_cast<guint>(s.network_warning_timeout_ms), "download-folder",
      s.download_folder ? s.download_folder->c_str() : nullptr, nullptr));
  // The client has its own copies by now, so the temporary boxes are released here; the store's
  // box exists only if the settings had a store.
  g_boxed_free(zul_proxy_get_type(), boxed_proxy);
  if (boxed_store != nullptr) g_boxed_free(zul_certificate_store_get_type(), boxed_store);
  return client;
}

ClientBuilder::ClientBuilder(std::string name, std::string host) {
  settings_.name = std::move(name);
  settings_.host = std::move(host);
}
// The comma expression assigns first and then yields the builder, which is what lets the calls be
// chained.
ClientBuilder &ClientBuilder::port(std::uint16_t v) { return settings_.port = v, *this; }
ClientBuilder &ClientBuilder::web_port(std::uint16_t v) { return settings_.web_port = v, *this; }
ClientBuilder &ClientBuilder::transport_type(ZulTransportType v) { return settings_.transport_type = v, *this; }
ClientBuilder &ClientBuilder::proxy(const Proxy &v) { return settings_.proxy = v, *this; }
ClientBuilder &ClientBuilder::certificate_store(const CertificateStore &v) {
  return settings_.certificate_store = v, *this;
}
// Held outside the settings and tested for presence in build(), so leaving it out differs from
// passing false.
ClientBuilder &ClientBuilder::enable_enhanced_avsync(bool v) { return avsync_ = v, *this; }
ClientBuilder &ClientBuilder::extensions_load_policy(ZulExtensionsManagerLoadPolicy v) {
  return load_policy_ = v, *this;
}
ClientBuilder &ClientBuilder::connection_failure_retry_attempts(std::uint32_t v) {
  return settings_.connection_failure_retry_attempts = v, *this;
}
ClientBuilder &ClientBuilder::connection_block_retry_attempts(std::uint32_t v) {
  return settings_.connection_block_retry_attempts = v, *this;
}
ClientBuilder &ClientBuilder::network_warning_timeout_ms(std::uint32_t v) {
  return settings_.network_warning_timeout_ms = v, *this;
}
ClientBuilder &ClientBuilder::log_quic_stats_period_ms(std::uint64_t) { return *this; }

// The builder is not changed, so it can build again, and each call gives a new client that the
// caller owns.
ZulClient *ClientBuilder::build() const {
  ZulClient *client = client_new(settings_);
  // Applied after creation, since client_new() does not pass it; the wiring has already run by
  // then. The cast gives the variadic call the gboolean it expects.
  if (avsync_) g_object_set(client, "enable-enhanced-avsync", static_cast<gboolean>(*avsync_), nullptr);
  if (load_policy_) g_object_set(client, "extensions-load-policy", *load_policy_, nullptr);
  return client;
}

namespace client {

namespace {
// g_object_get() returns its own copy of the text, which is freed once it is in the std::string.
// Null becomes an unset optional.
std::optional<std::string> read_text(ZulClient *client, const char *property) {
  char *text = nullptr;
  g_object_get(client, property, &text, nullptr);
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}
guint read_uint(ZulClient *client, const char *property) {
  // g_object_get() writes through the pointer by the property's type, so this helper suits only
  // guint properties. The initial 0 is what remains if the name is unknown.
  guint value = 0;
  g_object_get(client, property, &value, nullptr);
  return value;
}
gint read_enum(ZulClient *client, const char *property) {
  // GObject hands out enum values as a gint; the callers cast them back to their own type.
  gint value = 0;
  g_object_get(client, property, &value, nullptr);
  return value;
}
}  // namespace

std::optional<std::string> server_extension_data(ZulClient *c) { return read_text(c, "server-extension-data"); }
std::optional<std::string> extension_data(ZulClient *c) { return read_text(c, "extension-data"); }
// The fallback covers only a null text, which zul_client_constructed() rules out for a finished
// client; the same holds for host().
std::string name(ZulClient *c) { return read_text(c, "name").value_or(std::string()); }
std::string host(ZulClient *c) { return read_text(c, "host").value_or(std::string()); }
std::uint32_t port(ZulClient *c) { return read_uint(c, "port"); }
std::uint32_t web_port(ZulClient *c) { return read_uint(c, "web-port"); }
ZulTransportType transport_type(ZulClient *c) { return static_cast<ZulTransportType>(read_enum(c, "transport-type")); }
// Read from the private state, which spares the boxing and unboxing that the property would need.
Proxy proxy(ZulClient *c) { return detail::priv(c).proxy.value_or(Proxy()); }
std::optional<std::string> web_url_path(ZulClient *c) { return read_text(c, "web-url-path"); }
ClientStatus status(ZulClient *c) { return detail::priv(c).status; }
std::optional<CertificateStore> certificate_store(ZulClient *c) { return detail::priv(c).certificate_store; }
std::optional<std::string> download_folder(ZulClient *c) { return read_text(c, "download-folder"); }
ZulNetworkStatus network_status(ZulClient *c) { return detail::priv(c).network_status; }
// No reference is added: the pointer is borrowed from the client and may be null. A caller that
// keeps it longer needs its own reference, and the same goes for stats() and connection().
GObject *component(ZulClient *c, ClientComponent which) {
  return detail::priv(c).components[static_cast<std::size_t>(which)];
}
ZulStats *stats(ZulClient *c) { return detail::priv(c).stats; }
std::optional<std::string> fwx_alpn_versions(ZulClient *c) { return read_text(c, "fwx-alpn-versions"); }
bool enable_enhanced_avsync(ZulClient *c) {
  // A gboolean is as wide as an int, so the address of a bool must not be given to g_object_get().
  gboolean value = FALSE;
  g_object_get(c, "enable-enhanced-avsync", &value, nullptr);
  return value;
}
ZulExtensionsManagerLoadPolicy extensions_load_policy(ZulClient *c) {
  return static_cast<ZulExtensionsManagerLoadPolicy>(read_enum(c, "extensions-load-policy"));
}
std::uint32_t connection_failure_retry_attempts(ZulClient *c) {
  return read_uint(c, "connection-failure-retry-attempts");
}
std::uint32_t connection_block_retry_attempts(ZulClient *c) { return read_uint(c, "connection-block-retry-attempts"); }
std::uint32_t network_warning_timeout_ms(ZulClient *c) { return read_uint(c, "network-warning-timeout-ms"); }
ZulClipboardSyncMode clipboard_sync_mode(ZulClient *c) {
  return static_cast<ZulClipboardSyncMode>(read_enum(c, "clipboard-sync-mode"));
}
std::vector<ChannelInTrouble> channels_in_trouble(ZulClient *c) {
  // Builds a separate list, so the caller can go through it while later signals change the held
  // entries.
  std::vector<ChannelInTrouble> out;
  for (const auto &[channel, told] : detail::priv(c).channels_in_trouble) out.push_back({channel, told.first, told.second});
  return out;
}

void notify(ZulClient *c, ClientProperty property) {
  // For fields changed directly in the private state, where GObject has not seen a property write.
  g_object_notify_by_pspec(G_OBJECT(c), client_properties[static_cast<guint>(property)]);
}
void set_clipboard_sync_mode(ZulClient *c, ZulClipboardSyncMode mode) {
  // Goes through the property, so write_clipboard_sync_mode() also forwards the mode to the
  // clipboard component and listeners are notified.
  g_object_set(c, "clipboard-sync-mode", mode, nullptr);
}
void set_extensions_load_policy(ZulClient *c, ZulExtensionsManagerLoadPolicy policy) {
  g_object_set(c, "extensions-load-policy", policy, nullptr);
}

ZulDisconnectionReason disconnection_reason(ZulClient *c) { return detail::priv(c).disconnection_reason; }
std::optional<std::string> session_id(ZulClient *c) {
  // Without a session target there is no id to give, which is reported as unset rather than as an
  // empty text.
  const auto &target = detail::priv(c).session_target;
  if (!target) return std::nullopt;
  return target->session_id;
}
GObject *connection(ZulClient *c) { return detail::priv(c).connection; }
std::uint32_t connection_id(ZulClient *c) { return detail::priv(c).connection_id; }
bool user_active(ZulClient *c) { return detail::priv(c).user_active; }

}  // namespace client

}  // namespace zul::session
