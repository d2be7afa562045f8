// The render system: between the frame provider and the GL renderer. Each
// flush pulls the frames due now and hands them to the renderer with the
// context bound; a tick of the display-link clock (the GDK frame clock of
// a mapped display view, or a 16 ms timer while no view is mapped) runs a
// presenting flush, after which the views redraw. Everything runs on the
// viewer's main context (GLib's default context, GTK's thread); GL work
// happens only under the render system's lock. Log target "ZUL:rendersystem".
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <zul/display/component/render_glue.hpp>
#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/render/gl_renderer.hpp>

namespace zul::display::render {

inline constexpr std::string_view kRenderSystemTarget = "ZUL:rendersystem";

class GlRenderSystem final : public component::RenderSystem, public std::enable_shared_from_this<GlRenderSystem> {
 public:
  // Realizes the context and the renderer on the default display; without
  // them the system stays usable and drops every update ("Dropping update:
  // no context").
  static std::shared_ptr<GlRenderSystem> create(pipeline::FrameProvider provider);
  ~GlRenderSystem() override;

  // component::RenderSystem
  std::uint32_t renderer_caps() override { return caps_; }
  bool status_complete() override { return complete_; }
  void queue_flush() override;
  void flush(bool present) override;
  void on_frame_presented(std::function<void(std::uint64_t)> handler) override { presented_ = std::move(handler); }
  void on_status_changed(std::function<void(bool)> handler) override { status_changed_ = std::move(handler); }
  void set_pointer_mode(int mode) override;
  void set_virtual_pointer_cursor(gconstpointer cursor) override;
  void set_virtual_pointer_position(int x, int y) override;

  // One presentation-delay sample (µs); every 10 s the average goes to the provider.
  void add_presentation_sample(std::int64_t delay_us, bool flag);
  // After every flush that applied a layout (the views of the old heads are gone).
  void on_layout(std::function<void(const DisplayLayout &)> handler) { layout_handler_ = std::move(handler); }
  // After a presenting flush with something new: the generation.
  int add_tick_listener(std::function<void(std::uint64_t)> listener);
  void remove_tick_listener(int id);

  // The display-link clock follows the frame clock of the first mapped view.
  void view_mapped(GtkWidget *view);
  void view_unmapped(GtkWidget *view);

  // Held while a view draws from the renderer's targets.
  std::recursive_mutex &lock() noexcept { return mutex_; }
  GlRenderer *renderer() noexcept { return renderer_.get(); }
  std::uint64_t last_generation() const noexcept { return last_generation_; }

 private:
  explicit GlRenderSystem(pipeline::FrameProvider provider) : provider_(std::move(provider)) {}
  void follow_clock();
  void start_timer();
  void stop_timer();
  void on_clock_tick(std::int64_t delay_us);

  pipeline::FrameProvider provider_;
  std::recursive_mutex mutex_;
  std::shared_ptr<RenderContext> context_;
  std::unique_ptr<GlRenderer> renderer_;
  std::uint32_t caps_ = 0;
  bool complete_ = false;
  bool tick_pending_ = false;
  std::uint64_t last_generation_ = 0;
  int pointer_mode_ = 0;
  std::pair<int, int> pointer_{0, 0};
  std::function<void(std::uint64_t)> presented_;
  std::function<void(bool)> status_changed_;
  std::function<void(const DisplayLayout &)> layout_handler_;
  std::vector<std::pair<int, std::function<void(std::uint64_t)>>> tick_listeners_;
  int next_listener_ = 1;
  // The presentation samples since the last report.
  std::int64_t sample_sum_ = 0, last_report_us_ = 0;
  int sample_count_ = 0, flagged_count_ = 0;
  // The clock: the views mapped (oldest first), the one followed and its
  // tick callback, or the fallback timer.
  std::vector<GtkWidget *> mapped_;
  GtkWidget *followed_ = nullptr;
  guint tick_id_ = 0;
  guint timer_id_ = 0;
  // Alive while the system is: queued flushes hold a weak reference.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes the display component create this render system and the frame
// pipeline's provider from now on; `on_render_system` sees each one made.
void install_render_backend(std::function<void(const std::shared_ptr<GlRenderSystem> &)> on_render_system = {});

}  // namespace zul::display::render
