// Seamless mode: the per-connection seamless state shared with the windows
// that mirror remote windows, and the stand-in of that window subsystem.
//
// The mirrored windows live on the viewer's main thread; work for them is a
// task addressed by the state's connection id, run on the viewer's default
// main context (GLib's global default context) with the connection's
// platform handler. The handler here is a recording one: it keeps what it
// is given and counts the windows it would show, which tests set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zul/display/display_layout.hpp>

namespace zul::display::dispatch {
struct SeamlessWindowData;
}

namespace zul::display::component {

// What the windows of one connection are told (the recording handler).
struct PlatformHandler {
  std::uint64_t conn_id = 0;
  std::vector<std::uint64_t> window_records;  // window ids, in order
  std::vector<std::pair<std::uint32_t, std::uint64_t>> commands;
  std::vector<std::vector<DisplayHead>> server_layouts;
  int rendered_frames = 0;
  int windows_closed = 0;
  bool cleaned_up = false;
  // The windows it shows (set by tests).
  std::size_t native_windows = 0;
};

// One connection's seamless state, shared by the display component and the
// windows.
struct ConnState {
  std::uint64_t conn_id = 0;
  std::atomic<bool> active{false};
  std::atomic<std::uint32_t> screen_count{0};
  std::atomic<std::uint64_t> screen_generation{0};
  std::function<void(std::int32_t command, std::uint64_t window_id)> command_sender;
  std::function<void(std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t)>
      rect_command_sender;
};
using SeamlessHandle = std::shared_ptr<ConnState>;

namespace seamless_platform {

// The next connection id; the state enters the registry.
std::uint64_t register_state(const SeamlessHandle &state);
// Runs task with the connection's handler on the viewer's main context (a
// handler is made for an active state that has none; a task for an inactive
// state without handler is dropped).
void dispatch_to_handler(const SeamlessHandle &state, std::function<void(PlatformHandler &)> task);
// The handler's teardown: every window closed, the handler dropped.
void shutdown_handler(std::uint64_t conn_id);
// The handlers alive (tests), by connection id.
std::map<std::uint64_t, std::shared_ptr<PlatformHandler>> handlers();
void reset_for_tests();

}  // namespace seamless_platform

}  // namespace zul::display::component
