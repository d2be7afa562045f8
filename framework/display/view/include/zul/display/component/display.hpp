// The display component's operations from C++ (the object: <zul/zul-display.h>).
// Everything runs on the SDK thread's main context.
#pragma once

#include <zul/zul-export.h>
#include <zul/zul-render-system.h>

#include <zul/seamless/conn_state.hpp>
#include <glib-object.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wuk/runtime/bytes.h>
#include <zul/display/component/render_glue.hpp>
#include <zul/display/display_mapper.hpp>
#include <zul/display/display_layout.hpp>
#include <zul/zul-display-channel.h>
#include <zul/zul-display.h>

namespace zul::display::dispatch {
struct FrameResponsivenessState;
}

namespace zul::display::component {

// The client's input components handed over with a channel.
struct InputComponents {
  GObject *pointer = nullptr;
  GObject *keyboard = nullptr;
  GObject *touch = nullptr;
  GObject *stylus = nullptr;
};

// Binds a channel (with the input components) or unbinds (both none).
void set_display_channel(ZulDisplay *display, ZulDisplayChannel *channel, std::optional<InputComponents> inputs);
// A new reference to the bound channel, or null.
ZulDisplayChannel *display_channel(ZulDisplay *display);

// Layout and configuration requests (delayed 1 s; a newer one re-arms).
void request_layout(ZulDisplay *display, DisplayLayout layout);
void request_layout_internal(ZulDisplay *display, DisplayLayout layout);
void request_configuration(ZulDisplay *display, bool high_color_accuracy);
void handle_layout_change(ZulDisplay *display);
std::optional<DisplayLayout> layout(ZulDisplay *display);
std::optional<DisplayLayout> requested_layout(ZulDisplay *display);

// Render glue.
std::shared_ptr<RenderSystem> render_system(ZulDisplay *display);
std::shared_ptr<FrameProvider> frame_provider(ZulDisplay *display);
// Fills the cell with the render system's GObject once it exists (at once
// when it does already); a render system without one leaves it empty.
void share_render_system(ZulDisplay *display, std::shared_ptr<RenderSystemCell> cell);
// The connection's input handle for the seamless windows (read each time
// seamless mode starts).
void share_seamless_input(ZulDisplay *display, std::shared_ptr<zul::seamless::SeamlessInputCell> cell);
void draw_frame(ZulDisplay *display, const pipeline::DecompressedFrame &frame, bool first_frame);
void set_server_clock(ZulDisplay *display, pipeline::SharedServerClock clock);
void set_audio_anchor(ZulDisplay *display, pipeline::SharedServerClock anchor);
pipeline::SharedServerClock server_clock(ZulDisplay *display);
pipeline::SharedServerClock audio_anchor(ZulDisplay *display);
void set_audio_sync(ZulDisplay *display, bool enable);
void set_smooth_playback(ZulDisplay *display, SmoothPlayback setting);
// The window a render system draws into, or none: a new reference is kept
// and the previous one released (with the display too).
void set_render_window(ZulDisplay *display, ZulRenderWindow *window);
void init_audio_video_sync_metric(ZulDisplay *display, const std::vector<std::pair<std::string, std::string>> &labels);
void set_frame_responsiveness_state(ZulDisplay *display, std::shared_ptr<dispatch::FrameResponsivenessState> state);
// A screenshot of the remote desktop: done gets the image bytes (shared
// with the channel's message, not copied) or the error (borrowed), once,
// on the main context.
void screenshot(ZulDisplay *display, std::function<void(std::optional<wuk::Bytes> bytes, const GError *error)> done);

void pause(ZulDisplay *display);
void resume(ZulDisplay *display);

// Seamless mode.
void set_seamless_enabled(ZulDisplay *display, bool enable);
void enable_seamless(ZulDisplay *display);
void enable_seamless_live(ZulDisplay *display);
void disable_seamless(ZulDisplay *display);
// The handle in the seamless slot, or none.
std::shared_ptr<zul::seamless::ConnState> seamless_handle(ZulDisplay *display);
// The local screens changed (called on the viewer's main thread once the
// screen snapshot is fresh): closes the mirrored windows when a screen went,
// and 500 ms after the last change of a burst requests the local layout.
void screens_changed(ZulDisplay *display);

// Layout comparison the client uses (epsilon 0, names and dpi ignored).
bool layout_equals_current(ZulDisplay *display, const ZulDisplayLayout *layout);
bool render_system_complete(ZulDisplay *display);

// The client feature wiring of the display (components, channel class,
// hooks); once per process, before the first client.
ZUL_API void register_client_wiring();

}  // namespace zul::display::component
