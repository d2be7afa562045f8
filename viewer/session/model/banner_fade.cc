#include "session/model/banner_fade.hpp"

#include <algorithm>

namespace zul::viewer::session {

std::chrono::milliseconds BannerFade::show(const std::string &id, double alpha) {
  visible_id_ = id;
  if (!(alpha < 1)) return std::chrono::milliseconds(0);
  const double rest = 1 - std::max(0.0, alpha);
  return std::chrono::milliseconds(static_cast<long>(rest * static_cast<double>(kBannerFade.count())));
}

std::chrono::milliseconds BannerFade::clear() {
  visible_id_.reset();
  return kBannerFade;
}

}  // namespace zul::viewer::session
