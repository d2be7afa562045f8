// The seamless platform handler of one connection: the records of the
// remote windows, their local windows with delegates and resize overlays,
// the layout pairing server heads with local screens, z-order, frame
// rendering and the server's window commands. Main thread only; reached
// through the handler tasks of handle.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <zul/seamless/broker.hpp>
#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/platform.hpp>
#include <zul/seamless/shim_process.hpp>
#include <zul/seamless/window_classes.hpp>
#include <zul/seamless/window_manager.hpp>

namespace zul::seamless {

// Server window commands this handler acts on.
inline constexpr std::uint32_t kServerDragMove = 2, kServerMinimize = 11, kServerMaximize = 12, kServerRestore = 13;

struct NativeWindow {
  // Shared so that delayed steps can hold them weakly.
  std::shared_ptr<ZULSeamlessBorderlessWindow> window;
  std::unique_ptr<ZULSeamlessWindowDelegate> delegate;
  std::shared_ptr<ZULSeamlessResizeOverlay> overlay;
};

// The overlay's frame around a window frame, and back.
LocalRect overlay_frame_of(const LocalRect &window_frame);
// The contents rectangle of a window on a head (unit coordinates, origin at the bottom).
ContentsRect contents_rect(const WindowData &window, const ServerRect &head);
// The off-screen target of a server drag hand-over.
std::pair<std::int32_t, std::int32_t> drag_offscreen_target(std::uint32_t head_width, std::uint32_t head_height);
std::string window_title(const WindowData &record);

class MacosPlatformHandler {
 public:
  static std::unique_ptr<MacosPlatformHandler> create(const SharedConnState &state);
  MacosPlatformHandler(SharedConnState state, std::shared_ptr<SeamlessPlatform> platform);
  ~MacosPlatformHandler();
  MacosPlatformHandler(const MacosPlatformHandler &) = delete;
  MacosPlatformHandler &operator=(const MacosPlatformHandler &) = delete;

  // Window lifecycle.
  void create_or_update_window(const WindowData &record, std::uint32_t update_mask);
  void store_icon_data(std::uint64_t window_id, std::vector<std::uint8_t> icon);
  // `hidden`: made unmapped, for the reveal or the focus step to show (a
  // window mapped and unmapped at once is a race with the window manager).
  void create_native_window(const WindowData &record, bool hidden = false);
  void update_native_window(const WindowData &record, std::uint32_t previous_state);
  void close_native_window(const WindowData &record);

  // Geometry and layout.
  void set_head_size(std::uint32_t width, std::uint32_t height);
  void set_server_layout(const std::vector<HeadRecord> &heads);
  LocalRect server_to_macos_frame(const WindowData &record);
  void nudge_off_unstreamed_monitor(std::uint64_t window_id);
  void reapply_window_frames();
  void recreate_windows_after_display_change();
  // The display's step after a layout change: recreate or reapply.
  void after_layout_change();

  // Z-order.
  void schedule_z_order_apply(std::optional<std::uint64_t> preferred);
  void apply_z_order(std::optional<std::uint64_t> preferred);

  // Rendering.
  // keep (optional) holds the render system alive while the handler uses it.
  void set_render_system(void *render_system, std::shared_ptr<void> keep = {});
  void *render_system() const { return render_system_; }
  void render_frame();

  // Server commands, Cmd+H, clean-ups.
  void handle_seamless_command(std::uint32_t command, std::uint64_t window_id);
  void make_key_for_server(std::uint64_t window_id);

  // Shims: one per remote application (shims/).
  void ensure_broker_connection();
  void ensure_shim_for_window(const WindowData &record);
  wuk::Result<ShimLaunch, std::string> launch_shim_process(const std::string &app_key, const std::string &app_name,
                                                           std::uint64_t window_id,
                                                           const std::vector<std::uint8_t> *icon);
  // The window left its shim: the shim ends with its last window.
  void remove_window_from_shim(std::uint64_t window_id);
  void stop_shim(const std::string &app_key);
  void refresh_shim_icon_for(const WindowData &record);
  void poll_shim_health();
  void cleanup_shims();
  // The application window actions and the shims' events.
  void push_dock_menu_for_app(const std::string &app_key);
  void hide_app_windows(const std::string &app_key);
  void hide_windows_for_window_id(std::uint64_t window_id);
  void activate_and_raise_window(std::uint64_t window_id);
  void handle_shim_event(const std::string &name, std::uint64_t value, std::uint64_t pid);
  void show_windows_for_shim_pid(std::uint64_t pid);
  void focus_window_by_id(std::uint64_t window_id, std::uint64_t sender_pid);
  ShimProcess *shim_of_pid(std::uint64_t pid);
  ShimProcess *shim_of_window(std::uint64_t window_id);
  void cleanup_all();
  void cleanup_windows_only();
  void reset_input();

  std::uint64_t conn_id() const { return conn_id_; }
  const SharedConnState &conn_state() const { return conn_state_; }
  std::size_t native_window_count() const { return native_windows.size(); }
  std::size_t record_count() const { return window_manager.windows.size(); }
  NativeWindow *native(std::uint64_t window_id);

  SeamlessWindowManager window_manager;
  std::map<std::uint64_t, NativeWindow> native_windows;
  std::string handler_id;
  std::vector<std::optional<std::size_t>> head_swap_chains;
  std::vector<DisplayInfo> server_layout;
  std::unordered_map<const void *, const void *> overlay_by_window;
  std::unordered_map<std::uint64_t, std::pair<std::int32_t, std::int32_t>> nudge_targets;
  std::map<std::string, std::vector<StackEntry>> hidden_app_windows;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> window_icons;
  std::pair<std::uint32_t, std::uint32_t> head_size{0, 0};

  std::map<std::string, ShimProcess> shims;
  std::map<std::string, std::string> shim_children;
  std::set<std::string> terminated_shim_apps;
  SharedOutboundSlot broker_slot = std::make_shared<OutboundSlot>();
  BrokerSender broker_sender{broker_slot};
  bool broker_connected = false;
  std::shared_ptr<XpcBrokerClient> broker_client;

 private:
  void drain_native_windows();
  void schedule_reveal();
  void free_swap_chains();
  std::vector<ServerRect> streamed_server_rects() const;
  const DisplayInfo *streamed_head(std::size_t index) const;

  SharedConnState conn_state_;
  std::shared_ptr<SeamlessPlatform> platform_;
  void *render_system_ = nullptr;
  std::shared_ptr<void> render_system_keep_;
  std::unique_ptr<FrameRenderer> renderer_;
  std::uint64_t conn_id_ = 0;
};

// The stacking list through the state: back to front, the dragged window and
// untracked ones skipped, each overlay directly above its window.
struct RestackEntry {
  std::uint64_t window_id = 0;
  ZULSeamlessBorderlessWindow *window = nullptr;
  std::uint32_t z_order = 0;
  ZULSeamlessResizeOverlay *overlay = nullptr;
};
void reorder_window_ptrs(ConnState &state, const std::vector<RestackEntry> &list);

}  // namespace zul::seamless
