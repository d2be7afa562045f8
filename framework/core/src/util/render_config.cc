#include "util/render_config.h"

#include <zul/log.hpp>

namespace zul {

namespace renderer_caps {

void log(std::uint32_t caps, std::string_view heading) {
  constexpr std::string_view kTarget = "ZUL:display";
  if (!log::enabled(log::Level::Info, kTarget)) return;
  const auto mark = [caps](std::uint32_t bit) { return (caps & bit) != 0 ? "x" : " "; };
  const char *render_api = (caps & kEgl) ? "egl" : (caps & kGlx) ? "glx" : (caps & kQuartz) ? "quartz" : "none";
  const char *interop_api = (caps & kVt) ? "vt" : (caps & kVaDrm) ? "va-drm" : "none";
  ZUL_LOG_INFO(kTarget, "{} caps:", heading);
  ZUL_LOG_INFO(kTarget, "Pixel format selection:   [{}]", mark(kPixelFormatSelection));
  ZUL_LOG_INFO(kTarget, "OpenGL ES support:        [{}]", mark(kOpenGlEs));
  ZUL_LOG_INFO(kTarget, "Hardware render API:      {}", render_api);
  ZUL_LOG_INFO(kTarget, "Video interop API:        {}", interop_api);
}

}  // namespace renderer_caps

std::uint32_t RenderConfig::renderer_caps(std::uint32_t detected) const {
  renderer_caps::log(detected, "Detected");
  const std::uint32_t selected = detected & ~excluded_caps_;
  renderer_caps::log(selected, "Selected");
  return selected;
}

}  // namespace zul
