#include <zul/display/render/render_system.hpp>

#include <algorithm>

#include <zul/display/pipeline/presentation_delay.hpp>
#include <zul/log.hpp>

namespace zul::display::render {
namespace {

constexpr std::int64_t kReportPeriodUs = 10'000'000;

// Runs `fn` on the default main context at default idle priority, if the
// render system still exists then.
void rs_idle(const std::shared_ptr<bool> &alive, std::function<void()> fn) {
  struct Call {
    std::weak_ptr<bool> alive;
    std::function<void()> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        auto *c = static_cast<Call *>(data);
        if (c->alive.lock()) c->fn();
        return G_SOURCE_REMOVE;
      },
      new Call{alive, std::move(fn)}, +[](gpointer data) { delete static_cast<Call *>(data); });
}

// The screen the clock follows: the monitor with the highest refresh rate.
void rs_log_screen() {
  GdkDisplay *display = gdk_display_get_default();
  if (!display) return;
  GListModel *monitors = gdk_display_get_monitors(display);
  std::vector<pipeline::ScreenInfo> screens;
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto *m = static_cast<GdkMonitor *>(g_list_model_get_item(monitors, i));
    const char *name = gdk_monitor_get_connector(m);
    const int mhz = gdk_monitor_get_refresh_rate(m);
    screens.push_back({name ? name : "screen", mhz > 0 ? mhz / 1000.0 : pipeline::kDefaultRefreshHz});
    g_object_unref(m);
  }
  if (auto i = pipeline::select_screen(screens))
    ZUL_LOG_INFO(pipeline::kClockTarget, "Selected screen '{}' ({:.2f} Hz)", screens[*i].name, screens[*i].refresh_hz);
}

}  // namespace

std::shared_ptr<GlRenderSystem> GlRenderSystem::create(pipeline::FrameProvider provider) {
  std::shared_ptr<GlRenderSystem> rs(new GlRenderSystem(std::move(provider)));
  ZUL_LOG_DEBUG(kRenderSystemTarget, "Realizing render system ({})", static_cast<const void *>(rs.get()));
  auto context = RenderContext::create();
  if (!context) {
    ZUL_LOG_WARN(kRenderSystemTarget, "No render context: {}", context.error());
  } else {
    rs->context_ = std::move(context).value();
    if (rs->context_->bind()) {
      auto renderer = GlRenderer::create(*rs->context_);
      if (renderer) rs->renderer_ = std::move(renderer).value();
      else ZUL_LOG_WARN(kRenderSystemTarget, "Renderer initialization failed: {}", renderer.error());
      rs->context_->unbind();
    }
    if (!rs->renderer_) rs->context_.reset();
    rs->caps_ = ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT | (rs->context_ && rs->context_->is_es() ? ZUL_RENDERER_CAP_SUPPORT_ES : 0u);
  }
  rs_log_screen();
  rs->start_timer();
  return rs;
}

GlRenderSystem::~GlRenderSystem() {
  ZUL_LOG_INFO(kRenderSystemTarget, "Disposing render system ({})", static_cast<const void *>(this));
  stop_timer();
  if (followed_ && tick_id_) gtk_widget_remove_tick_callback(followed_, tick_id_);
  std::lock_guard lock(mutex_);
  if (renderer_) {
    if (context_ && context_->bind()) {
      renderer_.reset();
      context_->unbind();
    } else {
      ZUL_LOG_WARN(kRenderSystemTarget, "Leaking renderer ({}): failed to bind context",
                   static_cast<const void *>(renderer_.get()));
      (void)renderer_.release();
    }
  }
}

void GlRenderSystem::queue_flush() {
  std::weak_ptr<GlRenderSystem> weak = weak_from_this();
  rs_idle(alive_, [weak] {
    if (auto self = weak.lock()) self->flush(false);
  });
}

void GlRenderSystem::flush(bool present) {
  std::unique_lock lock(mutex_);
  pipeline::PullResult pull = provider_.pull();
  bool updated = false;
  std::optional<DisplayLayout> applied;
  if (pull.has_content()) {
    if (!renderer_ || !context_->bind()) {
      ZUL_LOG_WARN(kRenderSystemTarget, "Dropping update: no context");
    } else {
      const std::uint64_t generation = renderer_->update(pull.layout, pull.frames);
      const bool complete = renderer_->is_complete();
      if (!pull.frames.empty() && !complete)
        ZUL_LOG_INFO(kRenderSystemTarget, "Renderer **not complete**. ({}) more frame(s) rendered", pull.frames.size());
      context_->unbind();
      if (complete != complete_) {
        complete_ = complete;
        rs_idle(alive_, [this, complete] {
          if (status_changed_) status_changed_(complete);
        });
      }
      if (complete && generation != 0) {
        last_generation_ = generation;
        updated = true;
        if (presented_ && !pull.frames.empty()) {
          const std::int64_t latency = g_get_monotonic_time() - pull.frames.back().creation_time();
          rs_idle(alive_, [this, latency] {
            if (presented_) presented_(static_cast<std::uint64_t>(std::max<std::int64_t>(latency, 0)));
          });
        }
      }
      applied = std::move(pull.layout);
    }
  }
  bool tick = false;
  if (present) {
    tick = updated || tick_pending_;
    tick_pending_ = false;
  } else if (updated) {
    tick_pending_ = true;
  }
  const std::uint64_t generation = last_generation_;
  auto listeners = tick_listeners_;
  lock.unlock();
  // Callers may open or close views here: called without the lock.
  if (applied && layout_handler_) layout_handler_(*applied);
  if (tick)
    for (auto &[id, l] : listeners) l(generation);
}

void GlRenderSystem::set_pointer_mode(int mode) {
  std::lock_guard lock(mutex_);
  pointer_mode_ = mode;
}
void GlRenderSystem::set_virtual_pointer_cursor(gconstpointer) {}
void GlRenderSystem::set_virtual_pointer_position(int x, int y) {
  std::lock_guard lock(mutex_);
  pointer_ = {x, y};
}

void GlRenderSystem::add_presentation_sample(std::int64_t delay_us, bool flag) {
  const std::int64_t now = g_get_monotonic_time();
  std::lock_guard lock(mutex_);
  sample_sum_ += delay_us;
  ++sample_count_;
  if (flag) ++flagged_count_;
  if (last_report_us_ == 0) {
    last_report_us_ = now;
    return;
  }
  if (now - last_report_us_ < kReportPeriodUs) return;
  provider_.set_presentation_delay(static_cast<std::uint64_t>(std::max<std::int64_t>(sample_sum_ / sample_count_, 0)),
                                   flagged_count_ != 0);
  last_report_us_ = now;
  sample_sum_ = 0;
  sample_count_ = flagged_count_ = 0;
}

int GlRenderSystem::add_tick_listener(std::function<void(std::uint64_t)> listener) {
  std::lock_guard lock(mutex_);
  tick_listeners_.emplace_back(next_listener_, std::move(listener));
  return next_listener_++;
}

void GlRenderSystem::remove_tick_listener(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(tick_listeners_, [id](const auto &l) { return l.first == id; });
}

// ---- the display-link clock ---------------------------------------------------

void GlRenderSystem::on_clock_tick(std::int64_t delay_us) {
  if (delay_us > 0) add_presentation_sample(delay_us, true);
  flush(true);
}

void GlRenderSystem::start_timer() {
  if (timer_id_) return;
  ZUL_LOG_INFO(pipeline::kClockTarget, "Falling back to a {}ms timer, presentation timings unavailable",
               pipeline::kFallbackTimerIntervalMs);
  std::weak_ptr<GlRenderSystem> *weak = new std::weak_ptr<GlRenderSystem>(weak_from_this());
  timer_id_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(pipeline::kFallbackTimerIntervalMs),
      +[](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<GlRenderSystem> *>(data)->lock()) self->on_clock_tick(0);
        return G_SOURCE_CONTINUE;
      },
      weak, +[](gpointer data) { delete static_cast<std::weak_ptr<GlRenderSystem> *>(data); });
}

void GlRenderSystem::stop_timer() {
  if (timer_id_) g_source_remove(timer_id_);
  timer_id_ = 0;
}

void GlRenderSystem::follow_clock() {
  GtkWidget *want = mapped_.empty() ? nullptr : mapped_.front();
  if (want == followed_) return;
  if (followed_ && tick_id_) gtk_widget_remove_tick_callback(followed_, tick_id_);
  followed_ = want;
  tick_id_ = 0;
  if (!want) {
    start_timer();
    return;
  }
  stop_timer();
  std::weak_ptr<GlRenderSystem> *weak = new std::weak_ptr<GlRenderSystem>(weak_from_this());
  tick_id_ = gtk_widget_add_tick_callback(
      want,
      +[](GtkWidget *, GdkFrameClock *clock, gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<GlRenderSystem> *>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        // The delay until the frame being prepared reaches the screen.
        GdkFrameTimings *t = gdk_frame_clock_get_current_timings(clock);
        const std::int64_t predicted = t ? gdk_frame_timings_get_predicted_presentation_time(t) : 0;
        self->on_clock_tick(pipeline::delay_from_times(predicted ? std::optional<std::int64_t>(predicted) : std::nullopt,
                                                       g_get_monotonic_time()));
        return G_SOURCE_CONTINUE;
      },
      weak, +[](gpointer data) { delete static_cast<std::weak_ptr<GlRenderSystem> *>(data); });
  ZUL_LOG_INFO(pipeline::kClockTarget, "Clock initialized with the frame clock of view ({})", static_cast<const void *>(want));
}

void GlRenderSystem::view_mapped(GtkWidget *view) {
  if (std::find(mapped_.begin(), mapped_.end(), view) == mapped_.end()) mapped_.push_back(view);
  follow_clock();
}

void GlRenderSystem::view_unmapped(GtkWidget *view) {
  std::erase(mapped_, view);
  if (followed_ == view) {
    // The widget removes its own tick callbacks when it goes.
    if (tick_id_) gtk_widget_remove_tick_callback(view, tick_id_);
    tick_id_ = 0;
    followed_ = nullptr;
  }
  follow_clock();
}

// ---- backend --------------------------------------------------------------------

void install_render_backend(std::function<void(const std::shared_ptr<GlRenderSystem> &)> on_render_system) {
  component::RenderBackend b;
  b.make_frame_provider = [](pipeline::SharedServerClock server, pipeline::SharedServerClock audio) {
    return std::make_shared<component::PipelineFrameProvider>(std::move(server), std::move(audio));
  };
  b.make_render_system = [on_render_system](const ZulRenderConfig &,
                                            component::FrameProvider &provider) -> std::shared_ptr<component::RenderSystem> {
    auto *pipeline_provider = dynamic_cast<component::PipelineFrameProvider *>(&provider);
    if (!pipeline_provider) return std::make_shared<component::RecordingRenderSystem>();
    auto rs = GlRenderSystem::create(pipeline_provider->provider());
    if (on_render_system) on_render_system(rs);
    return rs;
  };
  component::set_render_backend(std::move(b));
}

}  // namespace zul::display::render
