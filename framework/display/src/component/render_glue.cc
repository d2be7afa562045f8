#include <zul/display/component/render_glue.hpp>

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
    std::lock_guard lock(render_backend_mutex());
    b = installed_render_backend();
  }
  if (!b.make_frame_provider)
    b.make_frame_provider = [](pipeline::SharedServerClock, pipeline::SharedServerClock) {
      return std::make_shared<RecordingFrameProvider>();
    };
  if (!b.make_render_system)
    b.make_render_system = [](const ZulRenderConfig &, FrameProvider &) { return std::make_shared<RecordingRenderSystem>(); };
  return b;
}

}  // namespace zul::display::component
