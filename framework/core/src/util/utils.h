// Small utilities: login names, FIPS module configuration, render settings,
// rectangles and the local time zone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul {

// "CORP\alice" -> user alice, backslash domain CORP; "alice@CORP" -> user
// alice, at-sign domain CORP; otherwise the whole text is the user.
struct LoginName {
  std::string_view user;
  std::optional<std::string_view> backslash_domain;
  std::optional<std::string_view> at_domain;
};
LoginName parse_login_name(std::string_view login);

// Runs "<openssl> fipsinstall -module <module> -out <config>" after creating
// the configuration's folder; the error's outer text and its cause.
struct FipsError {
  std::string message;
  std::string cause;  // may be empty
};
std::optional<FipsError> run_ziduvud_fipsinstall(const std::string &openssl, const std::string &module,
                                                  const std::string &config);

// x, y, width, height.
struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect &, const Rect &) = default;
};
// Appends copies of `source` moved by (dx, dy), with 32-bit wrap-around.
void append_translated(std::vector<Rect> &out, const std::vector<Rect> &source, std::int32_t dx, std::int32_t dy);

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

// The local time zone's IANA name, or none.
std::optional<std::string> local_timezone_in_iana();

}  // namespace zul
