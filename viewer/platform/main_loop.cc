#include "platform/main_loop.hpp"

#include <algorithm>

namespace zul::viewer {
namespace {

struct LoopWork {
  std::function<void()> work;
};

gboolean loop_run_once(gpointer data) {
  auto *w = static_cast<LoopWork *>(data);
  if (w->work) w->work();
  return G_SOURCE_REMOVE;
}

void loop_free_work(gpointer data) { delete static_cast<LoopWork *>(data); }

class GlibLoopTimer final : public Timer {
 public:
  explicit GlibLoopTimer(GSource *source) : source_(source) {}
  ~GlibLoopTimer() override { invalidate(); }
  void invalidate() override {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
  }

 private:
  GSource *source_;
};

}  // namespace

GlibMainLoop::GlibMainLoop(GMainContext *context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref_thread_default()) {}

GlibMainLoop::~GlibMainLoop() { g_main_context_unref(context_); }

void GlibMainLoop::post(std::function<void()> work) {
  GSource *source = g_idle_source_new();
  // At the default priority, not an idle one: a window that redraws without
  // pause (a loading view's animation, a streaming desktop under a slow
  // renderer) never leaves the context idle, and posted work would wait
  // until it stops.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, loop_run_once, new LoopWork{std::move(work)}, loop_free_work);
  g_source_attach(source, context_);
  g_source_unref(source);
}

std::shared_ptr<Timer> GlibMainLoop::start_timer(std::chrono::milliseconds delay, std::function<void()> action) {
  GSource *source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(delay.count(), 0)));
  g_source_set_callback(source, loop_run_once, new LoopWork{std::move(action)}, loop_free_work);
  g_source_attach(source, context_);
  return std::make_shared<GlibLoopTimer>(source);
}

struct ManualMainLoop::ManualTimer final : Timer {
  Clock::time_point due;
  std::function<void()> action;
  bool valid = true;
  void invalidate() override { valid = false; }
};

std::shared_ptr<Timer> ManualMainLoop::start_timer(std::chrono::milliseconds delay, std::function<void()> action) {
  auto timer = std::make_shared<ManualTimer>();
  timer->due = now_ + delay;
  timer->action = std::move(action);
  timers_.push_back(timer);
  return timer;
}

void ManualMainLoop::run_posted() {
  while (!posted_.empty()) {
    auto work = std::move(posted_.front());
    posted_.erase(posted_.begin());
    work();
  }
}

void ManualMainLoop::advance(std::chrono::milliseconds by) {
  const Clock::time_point end = now_ + by;
  run_posted();
  for (;;) {
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const auto &t) {
                                   auto live = t.lock();
                                   return !live || !live->valid;
                                 }),
                  timers_.end());
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const auto &a, const auto &b) { return a.lock()->due < b.lock()->due; });
    if (next == timers_.end() || next->lock()->due > end) break;
    auto timer = next->lock();
    timers_.erase(next);
    now_ = std::max(now_, timer->due);
    timer->valid = false;
    timer->action();
    run_posted();
  }
  now_ = end;
}

std::size_t ManualMainLoop::pending_timers() const {
  return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto &t) {
    auto live = t.lock();
    return live && live->valid;
  }));
}

}  // namespace zul::viewer
