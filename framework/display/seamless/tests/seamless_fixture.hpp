// A connection on the recording window system with a clock moved by hand:
// the handler's delayed steps run when the test advances the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include <support/temp_dir.h>

#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>
#include <zul/seamless/recording_platform.hpp>

#include "manual_scheduler.hpp"

namespace seamless_test {

namespace zs = zul::seamless;

// Runs a connection state and its handler against a platform and a clock that the test can
// inspect. SetUp installs the process-wide pieces first (environment, main thread, scheduler,
// platform), then registers and activates the state, connects its senders and creates the handler.
// Tests act through the handler or the state and read the results from the platform's windows and
// from the lists that the senders append to. TearDown shuts the handler down before it clears
// those process-wide pieces, so one test does not leak into the next.
struct SentCommand {
  std::int32_t command;
  std::uint64_t window_id;
  std::optional<zs::WindowRect> rect;
  friend bool operator==(const SentCommand &, const SentCommand &) = default;
};

struct SentMouse {
  zs::MouseEventType type;
  std::uint32_t x, y, button;
  friend bool operator==(const SentMouse &, const SentMouse &) = default;
};

// FALSE makes each iteration non-blocking, and the loop ends at the first one that dispatches
// nothing. Work queued by a dispatched task therefore runs in the same call.
inline void pump_default_context() {
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

class SeamlessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shim bundles, logs and the broker's socket stay inside the test.
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    ::setenv("ZUL_LOG_DIR", home.path().c_str(), 1);
    zs::record_main_thread();
    // Once-only warnings are remembered for the whole process, so a warning from an earlier test
    // would otherwise silence the same one here.
    zs::reset_warned_sites_for_tests();
    clock = std::make_shared<ManualScheduler>();
    zs::set_main_scheduler(clock);
    platform = std::make_shared<zs::RecordingPlatform>();
    platform->screen_list = {{"built-in-0", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 2, true}};
    zs::set_platform(platform);
    state = std::make_shared<zs::ConnState>();
    zs::register_state(state);
    // Must come before the dispatch at the end of SetUp, because an inactive connection gets no
    // handler.
    state->set_active(true);
    // Both command senders append to one list, which keeps their relative order. A plain command
    // is told apart by its empty rect.
    state->command_sender.set([this](std::int32_t c, std::uint64_t w) { commands.push_back({c, w, std::nullopt}); });
    state->rect_command_sender.set([this](std::int32_t c, std::uint64_t w, std::int32_t x, std::int32_t y,
                                          std::uint32_t width, std::uint32_t height) {
      commands.push_back({c, w, zs::WindowRect{x, y, width, height}});
    });
    state->mouse_sender.set([this](zs::MouseEventType t, std::uint32_t x, std::uint32_t y, std::uint32_t b) {
      mouse.push_back({t, x, y, b});
    });
    // The empty task is there for its side effect: the first dispatch creates the handler.
    zs::with_handler(state, [](zs::MacosPlatformHandler &) {});
  }
  void TearDown() override {
    zs::shutdown_handler(state);
    // Runs what is still queued while the scheduler and the platform are installed.
    pump_default_context();
    zs::reset_handlers_for_tests();
    zs::set_main_scheduler(nullptr);
    zs::set_platform(nullptr);
  }
  zs::MacosPlatformHandler &handler() {
    // Null while a task has the handler on loan, so calling this inside a with_handler task
    // throws; use the task's own argument there.
    auto *h = zs::handler_of(state->id());
    if (h == nullptr) throw std::runtime_error("no handler");
    return *h;
  }
  // A 2880x1750 head on the 1440x900 screen (visible 1440x875).
  void layout_one_head(std::uint32_t w = 2880, std::uint32_t h = 1750) {
    // Halved, the default 2880x1750 is 1440x875, exactly the visible area of the screen from
    // SetUp.
    handler().set_head_size(w, h);
    handler().set_server_layout({{"head", 0, 0, w, h, std::nullopt}});
  }
  static zs::WindowData record(std::uint64_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                               std::uint32_t z = 0, std::uint32_t state = 1) {
    zs::WindowData r;
    r.window_id = id;
    r.title = "title";
    r.process_name = "app.exe";
    r.process_id = 42;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    r.state = state;
    r.z_order = z;
    return r;
  }
  zs::RecordingWindow *window_of(std::uint64_t id) {
    auto *nw = handler().native(id);
    // The unchecked downcast relies on the recording platform having been installed.
    return nw == nullptr ? nullptr : static_cast<zs::RecordingWindow *>(nw->window->native.get());
  }
  zs::RecordingWindow *overlay_of(std::uint64_t id) {
    auto *nw = handler().native(id);
    return nw == nullptr ? nullptr : static_cast<zs::RecordingWindow *>(nw->overlay->native.get());
  }
  // Window ids of the visible mirrored windows, bottom to top.
  std::vector<std::uint64_t> stacking() {
    std::vector<std::uint64_t> out;
    // The platform's list sets the order; the inner loop only translates each native window back
    // to its id.
    for (auto *w : platform->visible_of(zs::WindowRole::Borderless))
      for (auto &[id, nw] : handler().native_windows)
        if (nw.window->native.get() == w) out.push_back(id);
    return out;
  }
  // Leaves the list empty, so each call returns the commands sent since the last one.
  std::vector<SentCommand> take_commands() { return std::exchange(commands, {}); }

  zul::test::TempDir home;
  std::shared_ptr<ManualScheduler> clock;
  std::shared_ptr<zs::RecordingPlatform> platform;
  zs::SharedConnState state;
  std::vector<SentCommand> commands;
  std::vector<SentMouse> mouse;
};

}  // namespace seamless_test
