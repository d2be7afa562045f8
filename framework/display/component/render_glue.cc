/*
 * Maps a smooth-playback setting onto the pipeline's modes and keeps one process-wide render
 * backend behind a mutex. Callers get a copy in which an empty factory is replaced by a default.
 * The defaults choose between GL and recording objects when invoked, not when the copy is made.
 */
#include <zul/display/component/render_glue.hpp>

#include <gtk/gtk.h>

#include <zul/display/render/render_system.hpp>

namespace zul::display::component {

namespace {

std::mutex &render_backend_mutex() {
  static std::mutex m;
  return m;
}
RenderBackend &installed_render_backend() {
  static RenderBackend b;
  return b;
}

}  // namespace

void PipelineFrameProvider::set_smooth_playback(SmoothPlayback setting) {
  // The first member picks the mode: 0 is adaptive and ignores the second, 1 is fixed, so {1, 40}
  // gives fixed(40). Above 1 counts as no setting.
  if (!setting || setting->first > 1) {
    provider_.set_smooth_playback(std::nullopt);
    return;
  }
  provider_.set_smooth_playback(setting->first == 0 ? pipeline::SmoothPlaybackMode::adaptive()
                                                    : pipeline::SmoothPlaybackMode::fixed(setting->second));
}

void set_render_backend(RenderBackend backend) {
  std::lock_guard lock(render_backend_mutex());
  installed_render_backend() = std::move(backend);
}

RenderBackend render_backend() {
  RenderBackend b;
  {
    // Covers just the copy; defaults go into the local b, so the installed backend keeps its empty
    // factories.
    std::lock_guard lock(render_backend_mutex());
    b = installed_render_backend();
  }
  // The frame pipeline renders where GTK has a display open; without one
  // (headless runs) the recording backend stands in.
  auto has_display = [] { return gtk_is_initialized() && gdk_display_get_default() != nullptr; };
  if (!b.make_frame_provider)
    b.make_frame_provider = [has_display](pipeline::SharedServerClock server, pipeline::SharedServerClock audio)
        -> std::shared_ptr<FrameProvider> {
      if (has_display()) return render::gl_render_backend().make_frame_provider(std::move(server), std::move(audio));
      return std::make_shared<RecordingFrameProvider>();
    };
  if (!b.make_render_system)
    b.make_render_system = [has_display](const ZulRenderConfig &config,
                                         FrameProvider &provider) -> std::shared_ptr<RenderSystem> {
      // A display alone is not enough: the provider may have been made before it opened, so its
      // type is checked too.
      if (has_display() && dynamic_cast<PipelineFrameProvider *>(&provider))
        return render::gl_render_backend().make_render_system(config, provider);
      return std::make_shared<RecordingRenderSystem>();
    };
  return b;
}

}  // namespace zul::display::component
