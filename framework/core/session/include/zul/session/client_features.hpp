// How the feature components plug into the client. The components and most
// data-channel classes live in layers above the session core, so the client
// knows them only through the tables here: each feature registers its class
// and the steps that link it to the client and to its channels, once per
// process, before the first client is created. What is not registered does
// not exist: its property reads NULL and its steps are skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <glib-object.h>

#include <zul/session/client.hpp>
#include <zul/session/connection.hpp>
#include <zul/session/resource_handler.hpp>
#include <zul/zul-channel.h>

namespace zul::session {

// The class of one feature component: the client creates one instance
// (g_object_new with no properties) when it is initialised.
void register_client_component(ClientComponent which, GType type);
GType client_component_type(ClientComponent which);

// The data-channel classes the client hands to its components, in the order
// in which a newly connected channel is matched (first match wins).
enum class WiredChannel : std::uint8_t {
  Display,
  Input,
  Clipboard,
  Filestorage,
  Redirection,
  Smartcard,
  Audio,
  UrlRedir,
  Usb,
  Agentic,
  Custom,
};
inline constexpr std::size_t kWiredChannelCount = 11;

struct ChannelWiring {
  GType type = G_TYPE_INVALID;
  // The channel connected on `connection` (a ZulConnection): give it to the
  // components.
  std::function<void(ZulClient *client, GObject *connection, ZulChannel *channel)> connected;
  // The channel disconnected (null: the client is being disposed): take it
  // from the components.
  std::function<void(ZulClient *client, ZulChannel *channel, ZulDisconnectionReason reason)> disconnected;
};

// Registers a channel class with its steps. The nine built-in classes
// (every kind but Agentic and Custom) also enter the table of registered
// data channels, in the order audio, clipboard, display, file storage,
// input, redirection, smart card, URL redirection, USB, when the client
// class is initialised (or at once when it already is).
void register_channel_wiring(WiredChannel kind, ChannelWiring wiring);
// The registered type of a kind (G_TYPE_INVALID when none).
GType wired_channel_type(WiredChannel kind);

// The steps that touch a component's own interface. Each is optional.
struct ClientFeatureHooks {
  // After construction, with the components created: hand the notification
  // store to the time-zone, collaboration and USB components, turn seamless
  // windows off, share the frame-responsiveness state and the clocks with
  // the display and audio components.
  std::function<void(ZulClient *client)> constructed;
  // Disposal: take every channel from the components.
  std::function<void(ZulClient *client)> dispose;
  // "enable-enhanced-avsync" changed: the display's flag and the frame
  // provider's audio synchronisation.
  std::function<void(ZulClient *client, bool enable)> set_display_avsync;
  // The audio channel's avsync switch (`channel` is the connection's open
  // audio channel).
  std::function<void(ZulChannel *audio_channel, bool enable)> set_audio_channel_avsync;
  std::function<void(GObject *clipboard, ZulClipboardSyncMode mode)> set_clipboard_sync_mode;
  std::function<void(GObject *clipboard, bool active)> set_clipboard_user_active;
  // The resource handler of the new connection goes to the printer.
  std::function<void(GObject *printer, const ResourceHandler &handler)> set_printer_resource_handler;
  std::function<void(GObject *seamless, ZulChannel *main_channel)> set_seamless_main_channel;
  std::function<void(GObject *agentic, std::int64_t sent_us)> agentic_main_channel_round_trip;
  std::function<void(GObject *agentic)> agentic_connection_closed;
  // Whether `layout` equals the display's current layout (epsilon 0).
  std::function<bool(GObject *display, gconstpointer layout)> display_layout_equals_current;
  // Whether `layout` is the one the display last asked the server for
  // (epsilon 0, names and dots per inch ignored); false when it asked for
  // none.
  std::function<bool(GObject *display, gconstpointer layout)> display_layout_is_requested;
  // Whether the display's render system exists and reports complete.
  std::function<bool(GObject *display)> render_system_complete;
  // The extension host: start the first party (and, when asked, the third
  // party) extensions of a connection; stop them (third party only, when
  // asked); attach its API manager to a connection (null: detach).
  std::function<void(ZulClient *client, std::uint32_t connection_id, bool third_party)> start_extensions;
  std::function<void(ZulClient *client, std::uint32_t connection_id, bool third_party_only)> stop_extensions;
  std::function<void(ZulClient *client, GObject *connection)> extensions_api_set_connection;
  std::function<void(ZulClient *client, ZulChannel *custom_channel)> extensions_api_add_custom_channel;
  // Whether a custom channel belongs to an extension.
  std::function<bool(ZulChannel *custom_channel)> custom_channel_is_extension;
};
// Adds the hooks (a copy) for the whole process, member by member: a member
// left empty keeps what an earlier call installed; a step without result
// given twice runs both (earlier first); a step with a result takes the
// later one. reset_client_features_for_tests() clears them all.
void set_client_feature_hooks(const ClientFeatureHooks &hooks);

// The client's frame-responsiveness state, which the display shares with
// every connection of the client (the connection keeps the minimum round
// trip in it).
std::shared_ptr<FrameResponsivenessState> client_frame_responsiveness_state(ZulClient *client);

// The client's audio anchor: the audio playback offset in microseconds that
// the audio coordinator publishes for the display's audio/video
// synchronisation, INT64_MIN (no position) while nothing plays. One cell per
// client, read from any thread.
std::shared_ptr<std::atomic<std::int64_t>> client_audio_anchor(ZulClient *client);

// Forget every registration (tests only; no client may exist).
void reset_client_features_for_tests();

}  // namespace zul::session
