/*
 * Makes banners and their lifetimes, and times the overlay's fades from the visible id, which show
 * sets and clear drops.
 */
#include "session/model/banner_fade.hpp"

#include <algorithm>

#include "platform/helpers.hpp"
#include "flow/flow_state.hpp"

namespace zul::viewer::session {

Banner Banner::make(Kind kind, std::string icon, std::string message, std::optional<std::string> submessage) {
  return {random_uuid(), kind, std::move(icon), std::move(message), std::move(submessage)};
}

std::optional<std::chrono::milliseconds> Banner::lifetime() const {
  switch (kind) {
    case Kind::info: return std::chrono::milliseconds(2000);
    case Kind::error: return error_reading_time(message, submessage.value_or(std::string()));
    case Kind::critical: return std::nullopt;
  }
  return std::nullopt;
}

std::chrono::milliseconds BannerFade::show(const std::string &id, double alpha) {
  visible_id_ = id;
  // Written as a negation so that a NaN opacity also shows the banner at once.
  if (!(alpha < 1)) return std::chrono::milliseconds(0);
  // A negative opacity counts as 0, which caps the fade at 300 ms; at 0.25 the remaining 0.75
  // takes 225 ms.
  const double rest = 1 - std::max(0.0, alpha);
  return std::chrono::milliseconds(static_cast<long>(rest * static_cast<double>(kBannerFade.count())));
}

std::chrono::milliseconds BannerFade::clear() {
  visible_id_.reset();
  return kBannerFade;
}

}  // namespace zul::viewer::session
