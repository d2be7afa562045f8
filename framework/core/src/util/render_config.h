// The renderer's capabilities and the wanted renderer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace zul {

// Renderer capability bits read here.
namespace renderer_caps {
inline constexpr std::uint32_t kPixelFormatSelection = 0x02;
inline constexpr std::uint32_t kVaDrm = 0x08;
inline constexpr std::uint32_t kVt = 0x10;
inline constexpr std::uint32_t kOpenGlEs = 0x20;
inline constexpr std::uint32_t kGlx = 0x40;
inline constexpr std::uint32_t kEgl = 0x80;
inline constexpr std::uint32_t kQuartz = 0x100;
// Logs the set under `heading` (five info records, target "ZUL:display").
void log(std::uint32_t caps, std::string_view heading);
}  // namespace renderer_caps

// The wanted renderer, the capabilities to exclude and the debug-layer flag;
// shared and immutable.
class RenderConfig {
 public:
  static std::shared_ptr<const RenderConfig> create(std::uint32_t wanted_renderer, std::uint32_t excluded_caps,
                                                    std::uint32_t debug_layer) {
    return std::make_shared<const RenderConfig>(wanted_renderer, excluded_caps, debug_layer);
  }
  RenderConfig(std::uint32_t wanted_renderer, std::uint32_t excluded_caps, std::uint32_t debug_layer)
      : wanted_renderer_(wanted_renderer), excluded_caps_(excluded_caps), debug_layer_(debug_layer) {}

  std::uint32_t wanted_renderer() const noexcept { return wanted_renderer_; }
  std::uint32_t excluded_caps() const noexcept { return excluded_caps_; }
  std::uint32_t debug_layer() const noexcept { return debug_layer_; }
  // Logs the detected set ("Detected") and the result ("Selected"): the
  // detected capabilities without the excluded ones.
  std::uint32_t renderer_caps(std::uint32_t detected) const;

 private:
  std::uint32_t wanted_renderer_, excluded_caps_, debug_layer_;
};

}  // namespace zul
