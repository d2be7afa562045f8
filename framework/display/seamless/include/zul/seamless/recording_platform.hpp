// A window system that only records: windows with their frames, titles,
// visibility, stacking and the surfaces they show; screens set by the
// caller; a renderer that counts draws. Headless runs and tests use it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zul/seamless/platform.hpp>

namespace zul::seamless {

// Keeps what a real window system would show as plain public fields, which a caller may set
// beforehand and read afterwards. The platform hands windows and renderers out as unique pointers
// and refers to them itself only by raw pointers, so their lifetime is the caller's. Native input
// does not arise here: a caller passes key-downs to the platform, announces screen changes to it,
// or reaches a window's sink directly.
class RecordingPlatform;

class RecordingWindow : public PlatformWindow {
 public:
  // The starting frame goes straight into the field, not through set_frame, so frames_set is still
  // 0 afterwards. The sink is borrowed.
  RecordingWindow(RecordingPlatform &owner, WindowRole role, LocalRect frame, WindowEventSink *sink)
      : owner(owner), role(role), frame_(frame), sink(sink) {}
  ~RecordingWindow() override;
  LocalRect frame() const override { return frame_; }
  void set_frame(const LocalRect &frame) override;
  void set_title(const std::string &t) override { title = t; }
  void order_front() override;
  void order_out() override;
  void make_key_and_order_front() override;
  void order_above(PlatformWindow &window) override;
  void miniaturize() override { miniaturized = true; visible = false; }
  // Leaves visible as it is: a window that was minimised and then restored still reports false
  // from is_visible until something else shows it.
  void deminiaturize() override { miniaturized = false; }
  bool is_miniaturized() const override { return miniaturized; }
  bool is_visible() const override { return visible; }
  void set_surface_hidden(bool hidden) override { surface_hidden = hidden; }
  // The counter rises on each call, even with unchanged values. It also tells a window that was
  // never given contents from one showing surface 0, as 0 is the field's initial value too.
  void set_surface_contents(std::size_t s, const ContentsRect &r, double sc) override {
    surface = s;
    contents = r;
    scale = sc;
    contents_set += 1;
  }
  // Stays 0, meaning no screen, until a caller assigns screen_scale.
  double backing_scale() const override { return screen_scale; }
  // The three colour components are dropped; only alpha and width can be checked later.
  void set_border(double, double, double, double alpha, double width) override {
    border_alpha = alpha;
    border_width = width;
  }
  void set_cursor_name(const std::string &name) override { cursor = name; }
  void set_window_class(const std::string &c) override { window_class = c; }

  // A reference, so the platform has to outlive its windows.
  RecordingPlatform &owner;
  WindowRole role;
  LocalRect frame_;
  WindowEventSink *sink;
  std::string title, cursor, window_class;
  bool visible = false, miniaturized = false, surface_hidden = false;
  std::size_t surface = 0;
  ContentsRect contents;
  double scale = 0, screen_scale = 0, border_alpha = 0, border_width = 0;
  int contents_set = 0;
  int frames_set = 0;
};

class RecordingRenderer : public FrameRenderer {
 public:
  Begin begin() override;
  void end(bool bound) override;
  std::optional<std::size_t> new_swap_chain() override;
  bool begin_image(std::size_t chain, std::uint32_t width, std::uint32_t height) override;
  Drawn draw(std::size_t chain, const ServerRect &rect) override;
  void release_token(std::size_t chain) override { released.push_back(chain); }
  // Only the chain count starts over; the recorded draws and released tokens stay for inspection.
  void free_swap_chains() override { chains = 0; freed += 1; }

  Begin result;
  std::size_t chains = 0, max_chains = 16;
  std::vector<ServerRect> draws;
  std::vector<std::size_t> released;
  int frozen = 0, ends = 0, freed = 0;
};

class RecordingPlatform : public SeamlessPlatform {
 public:
  bool available() override { return is_available; }
  // The source is chosen anew on each call, so follow_snapshot can be switched at any time.
  std::vector<ScreenSnapshot> screens() override { return follow_snapshot ? screen_snapshot() : screen_list; }
  std::unique_ptr<PlatformWindow> create_window(WindowRole role, const LocalRect &frame, WindowEventSink *sink) override;
  bool application_active() override { return active; }
  void activate_application() override {
    active = true;
    ++activations;
  }
  std::unique_ptr<FrameRenderer> renderer_for(void *render_system) override;
  void add_key_down_monitor(std::function<bool(const KeyEventRecord &)> monitor) override {
    key_monitors.push_back(std::move(monitor));
  }
  // Also null when the key window was created without a sink.
  WindowEventSink *key_window() override { return key != nullptr ? key->sink : nullptr; }
  std::shared_ptr<void> observe_screens(std::function<void()> changed) override;
  void show_server_cursor(PlatformWindow &window, const std::shared_ptr<const ServerCursor> &cursor) override {
    cursor_shown.emplace_back(&window, cursor);
  }

  // A key-down as the application gets it: true when a monitor consumed it.
  bool key_down(const KeyEventRecord &key);
  // The screens changed: every live observer is called.
  void notify_screens_changed();

  std::vector<std::function<bool(const KeyEventRecord &)>> key_monitors;
  // Weak entries do not keep a callback alive: whoever observes must hold on to the token.
  std::vector<std::weak_ptr<std::function<void()>>> screen_observers;
  // In call order, with repeats. The cursor image is kept alive by its entry, the window is not; a
  // null cursor stands for the window's own.
  std::vector<std::pair<PlatformWindow *, std::shared_ptr<const ServerCursor>>> cursor_shown;

  // Bottom to top: the visible windows in stacking order.
  std::vector<RecordingWindow *> stack;
  std::vector<RecordingWindow *> windows;
  RecordingWindow *key = nullptr;
  std::vector<ScreenSnapshot> screen_list;
  bool active = true, is_available = true;
  // Screens from the process-wide snapshot instead of screen_list.
  bool follow_snapshot = false;
  // Borrowed: usable only while the caller of renderer_for keeps that renderer.
  RecordingRenderer *last_renderer = nullptr;
  int renderers_made = 0;
  int activations = 0;

  void raise(RecordingWindow *w);
  void remove_from_stack(RecordingWindow *w);
  // The borderless windows in stacking order (ids via the sinks' titles).
  std::vector<RecordingWindow *> visible_of(WindowRole role) const;
};

}  // namespace zul::seamless
