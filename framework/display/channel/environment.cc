/*
 * Supplies the display code with a clock and repeating timers, which can be replaced process-wide.
 * display_environment() copies the installed set under a mutex and fills what is unset with GLib's
 * monotonic clock and main-loop timers. Callers own their copy, so a later
 * set_display_environment() affects only copies taken afterwards.
 */
#include <zul/display/channel/environment.hpp>

#include <glib.h>

#include <mutex>

#include <zul/core/main-context.hpp>

namespace zul::display {

namespace {

class GLibPendingTimer final : public PendingTimer {
 public:
  GLibPendingTimer(std::uint32_t delay_ms, std::function<bool()> fire) : fire_(std::move(fire)) {
    source_ = g_timeout_source_new(delay_ms);
    g_source_set_callback(source_, &GLibPendingTimer::dispatch, this, nullptr);
    g_source_attach(source_, zul::main_context());
  }
  ~GLibPendingTimer() override {
    // Dropping the reference alone would leave the source attached to the context, firing with a
    // dangling this.
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  static gboolean dispatch(gpointer data) {
    auto *self = static_cast<GLibPendingTimer *>(data);
    // The callback may destroy this timer: it is copied out first.
    auto fire = self->fire_;
    // Nothing may use self after the call.
    return fire() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  std::function<bool()> fire_;
  GSource *source_;
};

class GLibTimerSource final : public TimerSource {
 public:
  std::unique_ptr<PendingTimer> start(std::uint32_t delay_ms, std::function<bool()> fire) override {
    return std::make_unique<GLibPendingTimer>(delay_ms, std::move(fire));
  }
};

std::mutex &environment_mutex() {
  static std::mutex m;
  return m;
}
Environment &installed_environment() {
  static Environment e;
  return e;
}

}  // namespace

void set_display_environment(Environment environment) {
  std::lock_guard lock(environment_mutex());
  installed_environment() = std::move(environment);
}

Environment display_environment() {
  Environment e;
  {
    std::lock_guard lock(environment_mutex());
    e = installed_environment();
  }
  // Each part is defaulted separately, so replacing just the clock keeps the GLib timers.
  if (!e.now_us) e.now_us = [] { return g_get_monotonic_time(); };
  if (!e.timers) e.timers = std::make_shared<GLibTimerSource>();
  return e;
}

}  // namespace zul::display
