/*
 * Picks a camera's format, frame rate and preview size, and switches the preview between cameras.
 * Starting and stopping both raise a shared generation counter, and each set-up callback carries
 * the number it was started with, so it reports only while that number is current. The callback
 * holds the counter weakly, which also silences it once the switch is destroyed.
 */
#include "devices/model/webcam_preview.hpp"

#include <algorithm>
#include <cmath>

#include "platform/i18n.hpp"

namespace zul::viewer::devices {

std::optional<std::string> webcam_overlay_text(WebcamState state) {
  if (state == WebcamState::Failed) return tr("Camera unavailable");
  return std::nullopt;
}

std::optional<std::size_t> smallest_webcam_format(const std::vector<WebcamFormat> &formats) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    auto pixels = static_cast<std::uint64_t>(formats[i].width) * formats[i].height;
    if (!best || pixels < static_cast<std::uint64_t>(formats[*best].width) * formats[*best].height) best = i;
  }
  return best;
}

std::uint32_t webcam_frame_rate(const WebcamFormat &format) {
  if (format.min_frame_rates.empty()) return 1;
  // Minimums of 15 and 7.5 give 8; a lowest minimum of 0.5 is lifted to 1.
  double lowest = *std::min_element(format.min_frame_rates.begin(), format.min_frame_rates.end());
  // Rounded up, so that one frame at the whole rate stays within the range.
  auto rate = static_cast<std::uint32_t>(std::ceil(std::max(lowest, 1.0)));
  return rate;
}

std::pair<std::uint32_t, std::uint32_t> webcam_preview_size(const WebcamFormat &format, std::uint32_t max_height) {
  if (format.height <= max_height || format.height == 0) return {format.width, format.height};
  // Rounds to the nearest width, then clears the lowest bit to make it even. For 640x480 at height
  // 100, (64000 + 240) / 480 gives 133, which becomes 132.
  const std::uint64_t scaled = (static_cast<std::uint64_t>(format.width) * max_height + format.height / 2) / format.height;
  const auto even = static_cast<std::uint32_t>(std::max<std::uint64_t>(2, scaled & ~std::uint64_t{1}));
  return {even, max_height};
}

WebcamPreviewSwitch::WebcamPreviewSwitch(WebcamOpener opener, std::function<void(WebcamState)> on_state)
    : opener_(std::move(opener)), on_state_(std::move(on_state)) {}

WebcamPreviewSwitch::~WebcamPreviewSwitch() { stop(); }

void WebcamPreviewSwitch::start(const std::optional<std::string> &name) {
  if (name == current_) return;
  stop();
  // Set after `stop`, which clears it.
  current_ = name;
  if (!name) return;
  if (on_state_) on_state_(WebcamState::Loading);
  std::uint64_t mine = ++*generation_;
  std::weak_ptr<std::uint64_t> generation = generation_;
  auto on_state = on_state_;
  session_ = opener_ ? opener_(*name, [generation, mine, on_state](bool ok) {
    auto now = generation.lock();
    // A result for a camera that is no longer wanted is dropped.
    if (!now || *now != mine) return;
    if (on_state) on_state(ok ? WebcamState::Ready : WebcamState::Failed);
  })
                     : nullptr;
}

void WebcamPreviewSwitch::stop() {
  // Raised before the session is destroyed, so a result delivered during its destruction is
  // already stale.
  ++*generation_;
  session_.reset();
  current_.reset();
}

}  // namespace zul::viewer::devices
