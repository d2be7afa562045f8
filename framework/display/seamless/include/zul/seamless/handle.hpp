// The single road into a connection's platform handler: tasks addressed by
// connection id run on the viewer's main thread (the thread of GLib's global
// default context), in dispatch order, never nested, with the handler
// created lazily and kept when a task throws. Also the main thread's delayed
// steps, once-per-site warnings and the main-thread check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <zul/seamless/conn_state.hpp>

namespace zul::seamless {

inline constexpr const char *kSeamlessTarget = "ZUL:seamless_macos";
inline constexpr const char *kWindowManagerTarget = "ZUL:seamless_window_manager";

class MacosPlatformHandler;
using HandlerSlot = std::unique_ptr<MacosPlatformHandler>;
using HandlerTask = std::function<void(HandlerSlot &)>;

// The main thread: recorded by the first call (the viewer's GTK thread), or
// by the first drain that runs on the default context.
void record_main_thread();
bool is_main_thread();

// The clock and delayed steps of the main thread. The default reads the
// wall clock and adds timeout sources to the default context; tests install
// one they move by hand.
class MainScheduler {
 public:
  virtual ~MainScheduler() = default;
  // Milliseconds since the Unix epoch (0 before it).
  virtual std::uint64_t now_ms() = 0;
  virtual void after(std::uint64_t delay_ns, std::function<void()> action) = 0;
};
void set_main_scheduler(std::shared_ptr<MainScheduler> scheduler);  // none: the default
std::uint64_t now_ms();

void dispatch_to_handler(std::uint64_t conn_id, HandlerTask task);
// Main thread only: drains the queue, then runs first (if any).
void run_handler_tasks(std::uint64_t conn_id, HandlerTask first);
void with_handler(const SharedConnState &state, std::function<void(MacosPlatformHandler &)> action);
void shutdown_handler(const SharedConnState &state);
// The handler of a connection between tasks (main thread; tests).
MacosPlatformHandler *handler_of(std::uint64_t conn_id);
void reset_handlers_for_tests();

// The delay saturates at the largest signed 64-bit nanosecond count; the
// action runs exactly once, on the main thread, outside the scheduler.
void after_on_main(std::uint64_t seconds, std::uint32_t nanoseconds, std::function<void()> action);
inline void after_ms(std::uint64_t ms, std::function<void()> action) {
  after_on_main(ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000u), std::move(action));
}

// One warning per site per process: "SEAMLESS: {site} — {detail}".
void warn_once_text(std::string_view site, const std::function<std::string()> &detail);
template <typename F>
void warn_once(std::string_view site, F &&detail) {
  warn_once_text(site, std::function<std::string()>(std::forward<F>(detail)));
}
void reset_warned_sites_for_tests();

bool main_thread_marker(std::string_view site);

}  // namespace zul::seamless
