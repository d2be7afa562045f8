// Renderer settings (C interface: <zul/zul-render-config.h>): the capability
// set with its text form and log, and the shared RenderConfig.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/zul-render-config.h>

namespace zul::display {

class RendererCaps {
 public:
  static constexpr std::uint32_t kKnown = ZUL_RENDERER_CAPS_KNOWN;

  constexpr RendererCaps() = default;
  constexpr explicit RendererCaps(std::uint32_t bits) : bits_(bits) {}

  static constexpr RendererCaps empty() { return RendererCaps(); }
  constexpr std::uint32_t bits() const noexcept { return bits_; }
  constexpr bool is_empty() const noexcept { return bits_ == 0; }
  constexpr bool contains(RendererCaps other) const noexcept { return (bits_ & other.bits_) == other.bits_; }
  constexpr bool intersects(RendererCaps other) const noexcept { return (bits_ & other.bits_) != 0; }
  constexpr void insert(RendererCaps other) noexcept { bits_ |= other.bits_; }
  constexpr void remove(RendererCaps other) noexcept { bits_ &= ~other.bits_; }
  constexpr RendererCaps masked() const noexcept { return RendererCaps(bits_ & kKnown); }
  friend constexpr bool operator==(RendererCaps, RendererCaps) = default;

  // The named flags that are set, in table order (NONE never).
  std::vector<RendererCaps> iter() const;
  // "PIXEL_FORMAT_SELECT" -> 0x2 (exact, case matters); NONE is 0.
  static std::optional<RendererCaps> from_name(std::string_view name);
  // Names joined by " | ", unnamed bits as one "0x.." piece; "" when empty.
  std::string text() const;
  // As text(), but "0x0" for the empty set.
  std::string debug_text() const;
  // The text form back; blanks around pieces are ignored.
  static wuk::Result<RendererCaps, std::string> parse(std::string_view text);
  // Five info records under the label, target "ZUL:display".
  void log(std::string_view label) const;

 private:
  std::uint32_t bits_ = 0;
};

}  // namespace zul::display

struct _ZulRenderConfig {
  std::atomic<unsigned> refs{1};
  ZulRendererType wanted_renderer = ZUL_RENDERER_TYPE_AUTO;
  zul::display::RendererCaps excluded_caps;
  std::uint32_t debug_layer = 0;
};

namespace zul::display {

// New config with one reference; the excluded capabilities are masked to the
// named bits.
ZulRenderConfig *render_config_new(ZulRendererType wanted_renderer, RendererCaps excluded_caps,
                                   std::uint32_t debug_layer);
ZulRenderConfig *render_config_ref(ZulRenderConfig *config);

}  // namespace zul::display
