// What the seamless windows need of the window system: local screens,
// windows that can be placed, stacked, shown and hidden, their events, and
// the drawing of server heads into surfaces the windows show. The GTK
// backend and the recording backend of the tests implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/seamless/geometry.hpp>

namespace zul::seamless {

// Modifier flags of native events (the keyboard translator's convention).
inline constexpr std::uint64_t kShiftFlag = 1ull << 17, kControlFlag = 1ull << 18, kOptionFlag = 1ull << 19,
                               kCommandFlag = 1ull << 20;
// Native key codes the windows look at: H, and the two Command keys.
inline constexpr std::uint16_t kKeyCodeH = 4, kKeyCodeRightCommand = 54, kKeyCodeCommand = 55;

struct KeyEventRecord {
  std::uint16_t key_code = 0;
  std::uint64_t modifier_flags = 0;
  std::optional<std::string> characters, characters_ignoring_modifiers;
  bool is_repeat = false;
  // The keyboard group (layout) the key was typed in, -1 when unknown, and
  // whether it is a dead key: the translator reads the layout again when
  // either says the one it read may be out of date.
  int layout_group = -1;
  bool dead_key = false;
};

struct ScrollEventRecord {
  double delta_x = 0, delta_y = 0;
  bool precise = false;
  bool gesture_begins = false;
};

// The server's pointer image: premultiplied RGBA rows, the hot spot.
struct ServerCursor {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  std::int32_t hotspot_x = 0, hotspot_y = 0;
};

// One native event as a window receives it.
struct NativeEvent {
  enum Type : std::uint8_t {
    LeftDown = 1,
    LeftUp = 2,
    RightDown = 3,
    RightUp = 4,
    Moved = 5,
    LeftDragged = 6,
    RightDragged = 7,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
    OtherDown = 25,
    OtherUp = 26,
    OtherDragged = 27,
    Other = 255,
  };
  Type type = Other;
  // Location in the window (points, origin bottom left).
  double x = 0, y = 0;
  KeyEventRecord key;
  ScrollEventRecord scroll;
};

// A part of a surface in unit coordinates, origin at the bottom.
struct ContentsRect {
  double x = 0, y = 0, width = 1, height = 1;
};

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual LocalRect frame() const = 0;
  virtual void set_frame(const LocalRect &frame) = 0;
  virtual void set_title(const std::string &title) = 0;
  virtual void order_front() = 0;
  virtual void order_out() = 0;
  virtual void make_key_and_order_front() = 0;
  // Directly above the given window.
  virtual void order_above(PlatformWindow &window) = 0;
  virtual void miniaturize() = 0;
  virtual void deminiaturize() = 0;
  virtual bool is_miniaturized() const = 0;
  virtual bool is_visible() const = 0;
  // The surface the remote pixels show in (mirrored windows).
  virtual void set_surface_hidden(bool hidden) = 0;
  virtual void set_surface_contents(std::size_t surface, const ContentsRect &rect, double scale) = 0;
  // The backing scale of the window's screen, 0 without a screen.
  virtual double backing_scale() const = 0;
  // The border band (overlays, the drag wireframe).
  virtual void set_border(double red, double green, double blue, double alpha, double width) = 0;
  // The resize cursor of an edge mask ("ew-resize", "ns-resize", ...).
  virtual void set_cursor_name(const std::string &name) = 0;
  // The window's class (X11 WM_CLASS): that of its application's shim, so
  // task bars group the window with it.
  virtual void set_window_class(const std::string &) {}
};

// Where a platform window delivers its events and window notifications.
class WindowEventSink {
 public:
  virtual ~WindowEventSink() = default;
  virtual void send_event(const NativeEvent &event) = 0;
  virtual void cursor_update(const NativeEvent &) {}
  virtual void perform_miniaturize() {}
  // The window was restored from minimised by the window manager.
  virtual void did_deminiaturize() {}
  // Whether the window may close or minimise by itself.
  virtual bool should_close() { return true; }
  virtual bool should_miniaturize() { return true; }
  virtual void did_become_key() {}
  // The window lost the keyboard (another window, of this program or not,
  // has it now, or none).
  virtual void did_resign_key() {}
  virtual void did_move() {}
  virtual void did_resize() {}
  virtual void will_start_live_resize() {}
  virtual void did_end_live_resize() {}
};

enum class WindowRole : std::uint8_t { Borderless, Overlay, Wireframe };

// Draws the current remote frame, one server rectangle at a time, into swap
// chains whose surfaces the windows show.
class FrameRenderer {
 public:
  virtual ~FrameRenderer() = default;
  struct Begin {
    bool context = true, renderer = true, bound = true, complete = true;
  };
  // Freezes the render system and binds its context; end() always follows.
  virtual Begin begin() = 0;
  virtual void end(bool bound) = 0;
  // A new swap chain's slot, none when it cannot be made.
  virtual std::optional<std::size_t> new_swap_chain() = 0;
  virtual bool begin_image(std::size_t chain, std::uint32_t width, std::uint32_t height) = 0;
  struct Drawn {
    bool token = false;
    std::optional<std::size_t> surface;
  };
  virtual Drawn draw(std::size_t chain, const ServerRect &rect) = 0;
  // Reports the chain's frame as presented.
  virtual void release_token(std::size_t chain) = 0;
  virtual void free_swap_chains() = 0;
};

class SeamlessPlatform {
 public:
  virtual ~SeamlessPlatform() = default;
  // Whether seamless windows can be shown at all (false on Wayland).
  virtual bool available() { return true; }
  virtual std::vector<ScreenSnapshot> screens() = 0;
  virtual std::unique_ptr<PlatformWindow> create_window(WindowRole role, const LocalRect &frame,
                                                        WindowEventSink *sink) = 0;
  virtual bool application_active() = 0;
  // Makes this program the active one (ignoring other programs).
  virtual void activate_application() {}
  // A renderer over the display's render system (borrowed), none without one.
  virtual std::unique_ptr<FrameRenderer> renderer_for(void *render_system) = 0;
  // Sees every key-down of the application before its windows do; a
  // monitor that returns true consumes the event. Never removed.
  virtual void add_key_down_monitor(std::function<bool(const KeyEventRecord &)> monitor) { (void)monitor; }
  // The event sink of the application's key window, none without one.
  virtual WindowEventSink *key_window() { return nullptr; }
  // The keyboard left every mirrored window: the keys held until then are
  // released on the server, and releases still to come have no press here.
  virtual void forget_held_keys() {}
  // Calls `changed` on the main thread whenever the local screens changed,
  // the screen snapshot already fresh; the observation ends with the token.
  virtual std::shared_ptr<void> observe_screens(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
  // Shows the server's cursor while the pointer is over the window (none:
  // the window's own cursor).
  virtual void show_server_cursor(PlatformWindow &window, const std::shared_ptr<const ServerCursor> &cursor) {
    (void)window, (void)cursor;
  }
};

// The backend the handlers of the process use (a recording one until set).
void set_platform(std::shared_ptr<SeamlessPlatform> platform);
std::shared_ptr<SeamlessPlatform> platform();

// The cursor name of an edge mask (1 left, 2 right, 4 bottom, 8 top).
const char *resize_cursor_name(std::uint8_t edges);

}  // namespace zul::seamless
