// The display's rows of the client's feature wiring: the component class,
// the channel class with its connected and disconnected steps, and the
// client hooks that touch the display (construction, disposal, avsync, the
// layout comparison and the render system's completeness).
#include <zul/display/component/display.hpp>

#include <mutex>

#include <zul/core/main-context.hpp>
#include <zul/display/channel/display_channel.hpp>
#include <zul/display/component/seamless.hpp>
#include <zul/log.hpp>
#include <zul/session/client_features.hpp>

#include "dispatch/display_dispatch.hpp"

namespace zul::display::component {

namespace {

namespace ss = zul::session;

constexpr const char *kDisplayWiringKey = "zul-display-frame-responsiveness";

ZulDisplay *wiring_display(ZulClient *client) {
  GObject *d = ss::client::component(client, ss::ClientComponent::Display);
  return d != nullptr && ZUL_IS_DISPLAY(d) ? ZUL_DISPLAY(d) : nullptr;
}

// The client's estimate: one per client, shared by its display channels and
// its display component.
std::shared_ptr<dispatch::FrameResponsivenessState> wiring_responsiveness(ZulClient *client) {
  auto *held = static_cast<std::shared_ptr<dispatch::FrameResponsivenessState> *>(
      g_object_get_data(G_OBJECT(client), kDisplayWiringKey));
  if (held == nullptr) {
    held = new std::shared_ptr<dispatch::FrameResponsivenessState>(std::make_shared<dispatch::FrameResponsivenessState>());
    g_object_set_data_full(G_OBJECT(client), kDisplayWiringKey, held, [](gpointer p) {
      delete static_cast<std::shared_ptr<dispatch::FrameResponsivenessState> *>(p);
    });
  }
  return *held;
}

void wiring_connected(ZulClient *client, GObject *, ZulChannel *channel) {
  ZulDisplay *display = wiring_display(client);
  if (display == nullptr) return;
  auto *display_channel = ZUL_DISPLAY_CHANNEL(channel);
  auto state = wiring_responsiveness(client);
  zul::display::channel::set_frame_responsiveness_state(display_channel, state);
  zul::display::channel::set_client_responsiveness(display_channel, ss::client_frame_responsiveness_state(client));
  set_frame_responsiveness_state(display, state);
  init_audio_video_sync_metric(display, zul::display::channel::metric_labels(display_channel));
  InputComponents inputs{ss::client::component(client, ss::ClientComponent::Pointer),
                         ss::client::component(client, ss::ClientComponent::Keyboard),
                         ss::client::component(client, ss::ClientComponent::Touch),
                         ss::client::component(client, ss::ClientComponent::Stylus)};
  set_display_channel(display, display_channel, inputs);
  // The render system's completeness moves the client between configuring
  // and streaming. The render system reports on the thread that draws; the
  // client hears it on its own context, after the layout requests and
  // layouts handled there before it. Set from both threads, the status was
  // read and written by two at once (a request's "configuring" and the
  // drawing's "streaming" landing in either order), and "notify::status"
  // came on the drawing thread.
  if (auto rs = render_system(display)) {
    auto *weak = new GWeakRef;
    g_weak_ref_init(weak, client);
    std::shared_ptr<GWeakRef> held(weak, [](GWeakRef *r) {
      g_weak_ref_clear(r);
      delete r;
    });
    GMainContext *context = g_main_context_ref(zul::main_context());
    std::shared_ptr<GMainContext> client_context(context, g_main_context_unref);
    rs->on_status_changed([held, client_context](bool complete) {
      struct Change {
        std::shared_ptr<GWeakRef> client;
        bool complete;
      };
      g_main_context_invoke_full(
          client_context.get(), G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            auto *change = static_cast<Change *>(data);
            if (auto *c = static_cast<ZulClient *>(g_weak_ref_get(change->client.get()))) {
              ss::client::on_render_status_changed(c, change->complete);
              g_object_unref(c);
            }
            return G_SOURCE_REMOVE;
          },
          new Change{held, complete}, +[](gpointer data) { delete static_cast<Change *>(data); });
    });
  }
}

void wiring_disconnected(ZulClient *client, ZulChannel *, ZulDisconnectionReason) {
  ZulDisplay *display = wiring_display(client);
  if (display == nullptr) return;
  if (auto rs = render_system(display)) rs->on_status_changed({});
  set_display_channel(display, nullptr, std::nullopt);
}

}  // namespace

void register_client_wiring() {
  static std::once_flag once;
  std::call_once(once, [] {
    ss::register_client_component(ss::ClientComponent::Display, zul_display_get_type());
    ss::register_client_component(ss::ClientComponent::Seamless, zul_seamless_get_type());
    ss::ChannelWiring wiring;
    wiring.type = zul_display_channel_get_type();
    wiring.connected = wiring_connected;
    wiring.disconnected = wiring_disconnected;
    ss::register_channel_wiring(ss::WiredChannel::Display, std::move(wiring));
    ss::ClientFeatureHooks hooks;
    hooks.constructed = [](ZulClient *client) {
      ZulDisplay *display = wiring_display(client);
      if (display == nullptr) return;
      // One server clock per client; the audio anchor reads the client's
      // cell, which the audio coordinator writes while it plays.
      set_server_clock(display, std::make_shared<pipeline::ServerClock>());
      set_audio_anchor(display, std::make_shared<pipeline::ServerClock>(ss::client_audio_anchor(client)));
      set_frame_responsiveness_state(display, wiring_responsiveness(client));
      // Seamless windows start off; nothing in the client turns them on.
      if (GObject *seamless = ss::client::component(client, ss::ClientComponent::Seamless);
          seamless != nullptr && ZUL_IS_SEAMLESS(seamless))
        set_enable_seamless_windows(ZUL_SEAMLESS(seamless), false);
    };
    hooks.set_seamless_main_channel = [](GObject *seamless, ZulChannel *main_channel) {
      if (ZUL_IS_SEAMLESS(seamless))
        set_main_channel(ZUL_SEAMLESS(seamless), main_channel != nullptr ? ZUL_MAIN_CHANNEL(main_channel) : nullptr);
    };
    hooks.dispose = [](ZulClient *client) {
      if (ZulDisplay *display = wiring_display(client)) set_display_channel(display, nullptr, std::nullopt);
    };
    hooks.set_display_avsync = [](ZulClient *client, bool enable) {
      if (ZulDisplay *display = wiring_display(client)) set_audio_sync(display, enable);
    };
    hooks.display_layout_equals_current = [](GObject *display, gconstpointer layout) {
      return ZUL_IS_DISPLAY(display) &&
             layout_equals_current(ZUL_DISPLAY(display), static_cast<const ZulDisplayLayout *>(layout));
    };
    hooks.display_layout_is_requested = [](GObject *display, gconstpointer layout) {
      if (!ZUL_IS_DISPLAY(display) || layout == nullptr) return false;
      auto asked = requested_layout(ZUL_DISPLAY(display));
      return asked && DisplayLayoutComparator::geometry().compare_inner(
                          DisplayLayout::from_c(static_cast<const ZulDisplayLayout *>(layout)), *asked);
    };
    hooks.render_system_complete = [](GObject *display) {
      return ZUL_IS_DISPLAY(display) && render_system_complete(ZUL_DISPLAY(display));
    };
    ss::set_client_feature_hooks(hooks);
  });
}

}  // namespace zul::display::component
