/*
 * Converts renderer capability sets to and from text, logs them, and manages the reference-counted
 * ZulRenderConfig that says which capabilities to leave out. One table of bits and names drives
 * listing, naming and parsing alike. A config is filled once in render_config_new, shared by
 * counting references, and consulted when detected capabilities are reduced to the selected ones.
 */
#include <zul/display/render_config.hpp>

#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>

#include <fmt/format.h>
#include <glib.h>

namespace zul::display {
namespace {

// In the order of the text form.
constexpr auto kRenderConfigCapTexts = zul::enum_texts<std::uint32_t>({
    {ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT, "PIXEL_FORMAT_SELECT"},
    {ZUL_RENDERER_CAP_SUPPORT_VA_DRM, "SUPPORT_VA_DRM"},
    {ZUL_RENDERER_CAP_SUPPORT_VT, "SUPPORT_VT"},
    {ZUL_RENDERER_CAP_SUPPORT_ES, "SUPPORT_ES"},
    {ZUL_RENDERER_CAP_HARDWARE_GLX, "HARDWARE_GLX"},
    {ZUL_RENDERER_CAP_HARDWARE_EGL, "HARDWARE_EGL"},
    {ZUL_RENDERER_CAP_HARDWARE_GL_QUARTZ, "HARDWARE_GL_QUARTZ"},
});

// The result is a view into the caller's characters, so it lives no longer than they do.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && g_ascii_isspace(s.front())) s.remove_prefix(1);
  while (!s.empty() && g_ascii_isspace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// One single-bit set for each table entry present, in table order; bits without an entry are left
// out.
std::vector<RendererCaps> RendererCaps::iter() const {
  std::vector<RendererCaps> out;
  for (const auto &cap : kRenderConfigCapTexts)
    if (bits_ & cap.value) out.emplace_back(cap.value);
  return out;
}

std::optional<RendererCaps> RendererCaps::from_name(std::string_view name) {
  if (name == "NONE") return RendererCaps();
  if (const auto bit = kRenderConfigCapTexts.parse(name)) return RendererCaps(*bit);
  return std::nullopt;
}

// Names joined with " | " in table order, then the bits outside kKnown as one hexadecimal number,
// so that they still show. An empty set gives an empty string, which parse accepts.
std::string RendererCaps::text() const {
  std::string out;
  for (const auto &cap : kRenderConfigCapTexts) {
    if (!(bits_ & cap.value)) continue;
    if (!out.empty()) out += " | ";
    out += cap.text;
  }
  if (const std::uint32_t rest = bits_ & ~kKnown) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

std::string RendererCaps::debug_text() const { return bits_ == 0 ? "0x0" : text(); }

// Reads names and 0x numbers separated by '|', with ASCII space allowed around each, and unites
// them. Blank text is the empty set, but a blank piece between or after bars is an error, as in
// "SUPPORT_VT |". The first bad piece fails the whole text.
wuk::Result<RendererCaps, std::string> RendererCaps::parse(std::string_view text) {
  text = trim_ascii(text);
  RendererCaps caps;
  if (text.empty()) return caps;
  while (true) {
    const std::size_t bar = text.find('|');
    const std::string_view piece = trim_ascii(text.substr(0, bar));
    if (piece.empty()) return wuk::err(std::string("empty renderer capability name"));
    if (piece.size() > 2 && piece.substr(0, 2) == "0x") {
      std::uint32_t value = 0;
      for (char c : piece.substr(2)) {
        // Tested before the multiplication: a value above 0x0fffffff would lose its top digit when
        // shifted by four bits. 0xffffffff passes, since the value is 0x0fffffff before its last
        // digit; a ninth significant digit is refused.
        if (!g_ascii_isxdigit(c) || value > 0x0fffffffu)
          return wuk::err(fmt::format("invalid hexadecimal renderer capabilities '{}'", piece));
        value = value * 16 + static_cast<std::uint32_t>(g_ascii_xdigit_value(c));
      }
      caps.insert(RendererCaps(value));
    } else if (auto named = from_name(piece)) {
      caps.insert(*named);
    } else {
      return wuk::err(fmt::format("unknown renderer capability '{}'", piece));
    }
    // With no bar left, the piece just handled was the last one.
    if (bar == std::string_view::npos) break;
    text = text.substr(bar + 1);
  }
  return caps;
}

void RendererCaps::log(std::string_view label) const {
  constexpr std::string_view kTarget = "ZUL:display";
  // Leaves before any text is chosen or formatted when nobody listens at this level.
  if (!zul::log::enabled(zul::log::Level::Info, kTarget)) return;
  const auto mark = [this](std::uint32_t bit) { return (bits_ & bit) ? "x" : " "; };
  // The first match wins, so a set with both EGL and GLX is reported as egl.
  const char *render_api = (bits_ & ZUL_RENDERER_CAP_HARDWARE_EGL)         ? "egl"
                           : (bits_ & ZUL_RENDERER_CAP_HARDWARE_GLX)       ? "glx"
                           : (bits_ & ZUL_RENDERER_CAP_HARDWARE_GL_QUARTZ) ? "gl (GTK)"
                                                                           : "none";
  // What runs here: GTK's GL context, and decoded frames uploaded into it.
  const char *interop_api = (bits_ & ZUL_RENDERER_CAP_SUPPORT_VT)       ? "gl upload (software decoder)"
                            : (bits_ & ZUL_RENDERER_CAP_SUPPORT_VA_DRM) ? "va-drm"
                                                                        : "none";
  ZUL_LOG_INFO(kTarget, "{} caps:", label);
  ZUL_LOG_INFO(kTarget, "Pixel format selection:   [{}]", mark(ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT));
  ZUL_LOG_INFO(kTarget, "OpenGL ES support:        [{}]", mark(ZUL_RENDERER_CAP_SUPPORT_ES));
  ZUL_LOG_INFO(kTarget, "Hardware render API:      {}", render_api);
  ZUL_LOG_INFO(kTarget, "Video interop API:        {}", interop_api);
}

ZulRenderConfig *render_config_new(ZulRendererType wanted_renderer, RendererCaps excluded_caps,
                                   std::uint32_t debug_layer) {
  auto *config = new ZulRenderConfig;
  config->wanted_renderer = wanted_renderer;
  // Exclusions are stored already masked.
  config->excluded_caps = excluded_caps.masked();
  config->debug_layer = debug_layer;
  return config;
}

ZulRenderConfig *render_config_ref(ZulRenderConfig *config) {
  ZUL_REQUIRE_NON_NULL(config);
  // Relaxed order is enough: the caller already holds a reference, so the object cannot go away
  // meanwhile, and the increment publishes no other data.
  config->refs.fetch_add(1, std::memory_order_relaxed);
  return config;
}

}  // namespace zul::display

using zul::display::RendererCaps;

extern "C" {

// The boxed copy function only takes another reference, so a copied boxed value is the same
// object, and each copy needs its own unref.
ZUL_DEFINE_BOXED_GET_TYPE(zul_render_config_get_type, "ZulRenderConfig", zul::display::render_config_ref,
                          zul_render_config_unref)

ZulRendererType zul_render_config_get_wanted_renderer(const ZulRenderConfig *config) {
  ZUL_REQUIRE_NON_NULL(config);
  return config->wanted_renderer;
}

// Exclusions can only take capabilities away, never add one: detected VT, ES and EGL with ES
// excluded select VT and EGL. Both sets are logged on each call.
ZulRendererCaps zul_render_config_get_renderer_caps(const ZulRenderConfig *config, ZulRendererCaps detected) {
  ZUL_REQUIRE_NON_NULL(config);
  const RendererCaps d = RendererCaps(static_cast<std::uint32_t>(detected)).masked();
  d.log("Detected");
  RendererCaps s = d;
  s.remove(config->excluded_caps);
  s.log("Selected");
  return static_cast<ZulRendererCaps>(s.bits());
}

guint32 zul_render_config_get_debug_layer(const ZulRenderConfig *config) {
  ZUL_REQUIRE_NON_NULL(config);
  return config->debug_layer;
}

void zul_render_config_unref(ZulRenderConfig *config) {
  ZUL_REQUIRE_NON_NULL(config);
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Release order publishes this holder's accesses, and acquire order makes those of the other
  // holders visible before the delete.
  if (config->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete config;
}

}  // extern "C"
