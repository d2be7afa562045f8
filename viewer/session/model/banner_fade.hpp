// The banner overlay's fades: a banner shows at once when the overlay is
// opaque, fades in over what is left of 0.3 s when it follows a cleared
// one, and a fade-out that ends after a newer banner arrived leaves it on
// screen (the visible-id guard).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zul::viewer::session {

inline constexpr std::chrono::milliseconds kBannerFade{300};

// A short message over the middle of a session window. Informational
// banners go after 2 s, errors after the time their text takes to read (4
// to 15 s), critical ones stay until replaced or cleared.
struct Banner {
  enum class Kind { info, error, critical };
  std::string id;  // new for every banner
  Kind kind = Kind::info;
  std::string icon;
  std::string message;
  std::optional<std::string> submessage;
  static Banner make(Kind kind, std::string icon, std::string message,
                     std::optional<std::string> submessage = std::nullopt);
  std::optional<std::chrono::milliseconds> lifetime() const;
};

class BannerFade {
 public:
  // A banner is set; `alpha` is the overlay's present opacity. Returns the
  // fade-in duration (zero: show at full opacity at once).
  std::chrono::milliseconds show(const std::string &id, double alpha);
  // The banner is cleared; returns the fade-out duration.
  std::chrono::milliseconds clear();
  // A fade-out finished: true when the overlay should be hidden now.
  bool fade_out_finished() const { return !visible_id_.has_value(); }
  const std::optional<std::string> &visible_id() const { return visible_id_; }

 private:
  std::optional<std::string> visible_id_;
};

}  // namespace zul::viewer::session
