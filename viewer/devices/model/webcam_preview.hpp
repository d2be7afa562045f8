// The devices popover's camera preview, without a toolkit: which camera it
// works on, its overlay state, the smallest format it runs at, and the
// switch between cameras, in which a set-up that finishes after the camera
// changed again is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zul::viewer::devices {

enum class WebcamState { Loading, Ready, Failed };

// The overlay's text and symbol: "Camera unavailable" with "video.slash"
// once failed, nothing otherwise.
std::optional<std::string> webcam_overlay_text(WebcamState state);

struct WebcamFormat {
  std::uint32_t width = 0, height = 0;
  std::vector<double> min_frame_rates;  // one per supported range
};
// The format with the fewest pixels (the earlier on a tie), none without
// formats; and its rate: the lowest minimum, whole frames per second, 1
// without ranges.
std::optional<std::size_t> smallest_webcam_format(const std::vector<WebcamFormat> &formats);
std::uint32_t webcam_frame_rate(const WebcamFormat &format);
// The size the preview shows a format at: no higher than `max_height`
// (the preview's row), the aspect kept, the width even; a format that fits
// as it is. A picture's own size is what the popover grows to: a 640x480
// camera made the popover taller than the window.
std::pair<std::uint32_t, std::uint32_t> webcam_preview_size(const WebcamFormat &format, std::uint32_t max_height);

// Opens a camera by its exact name in the background; `done` runs on the
// main context with whether frames flow. The returned handle stops it.
class WebcamSession {
 public:
  virtual ~WebcamSession() = default;
};
using WebcamOpener = std::function<std::unique_ptr<WebcamSession>(
    const std::string &name, std::function<void(bool ok)> done)>;

class WebcamPreviewSwitch {
 public:
  WebcamPreviewSwitch(WebcamOpener opener, std::function<void(WebcamState)> on_state);
  ~WebcamPreviewSwitch();
  // The same camera again does nothing; another one stops the current
  // session first; none leaves the preview empty.
  void start(const std::optional<std::string> &name);
  void stop();
  const std::optional<std::string> &current_device() const { return current_; }
  bool running() const { return session_ != nullptr; }

 private:
  WebcamOpener opener_;
  std::function<void(WebcamState)> on_state_;
  std::optional<std::string> current_;
  std::unique_ptr<WebcamSession> session_;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace zul::viewer::devices
