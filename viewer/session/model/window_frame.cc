/*
 * Turns a window frame into a short text and back, and fits a frame onto a list of monitors. Text
 * goes through frame_words and frame_number, and one bad word discards the whole frame.
 * restored_frame first picks a monitor by the window's top edge, then settles the size, and last
 * clamps the place, since the clamp needs the final size. frame_back_on_monitors works on a
 * window's present frame and judges by covered area instead. No state is held between calls.
 */
#include "session/model/window_frame.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include <fmt/format.h>

namespace zul::viewer::session {

namespace {

// X11 keeps window coordinates and sizes in 16 bits.
constexpr int kFrameLimit = 32767;
// How much of the window's top edge must lie on a monitor for its kept
// place to be used: enough to take hold of the header bar.
constexpr int kFrameTopOnMonitor = 100;

bool frame_number(std::string_view word, int &out) {
  if (word.empty()) return false;
  const char *end = word.data() + word.size();
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // The whole word must be a number, so "12px" fails although from_chars reads the 12. A number
  // too long even for long long comes back as an error in ec, and out stays untouched on each
  // failure.
  if (ec != std::errc() || ptr != end || value < -kFrameLimit || value > kFrameLimit) return false;
  out = static_cast<int>(value);
  return true;
}

std::vector<std::string_view> frame_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    // Runs of blanks and blanks at the ends yield no empty words; at the end of the text i equals
    // j and nothing is added.
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// The monitor the window's top edge lies on, if any.
const MonitorArea *frame_monitor_of(const FramePoint &place, int width, const std::vector<MonitorArea> &monitors) {
  const MonitorArea *best = nullptr;
  int best_overlap = 0;
  for (const auto &m : monitors) {
    const auto &g = m.geometry;
    // The bottom edge is exclusive, so with monitors stacked at y 0 and 1080 a window at y 1080
    // belongs to the lower one.
    if (place.y < g.y || place.y >= g.y + g.height) continue;
    const int overlap = std::min(place.x + width, g.x + g.width) - std::max(place.x, g.x);
    // A 1000-wide window at x 1800 over two 1920-wide monitors overlaps them by 120 and 880, so
    // the second wins. On equal overlaps the strict comparison keeps the earlier monitor.
    if (overlap >= std::min(width, kFrameTopOnMonitor) && overlap > best_overlap) {
      best = &m;
      best_overlap = overlap;
    }
  }
  return best;
}

}  // namespace

std::string kept_frame_key(std::string_view autosave_name) { return fmt::format("windowFrame@{}", autosave_name); }

std::string kept_frame_text(const KeptFrame &frame) {
  std::string text = frame.place ? fmt::format("{} {} {} {}", frame.place->x, frame.place->y, frame.width, frame.height)
                                 : fmt::format("{} {}", frame.width, frame.height);
  if (frame.maximised) text += " maximized";
  return text;
}

std::optional<KeptFrame> parse_kept_frame(std::string_view text) {
  auto words = frame_words(text);
  KeptFrame frame;
  // The word counts only at the end, and it must come off before the numbers are counted.
  if (!words.empty() && words.back() == "maximized") {
    frame.maximised = true;
    words.pop_back();
  }
  int n[4] = {};
  // This check has to stand before the loop: it keeps the index within the four elements of n.
  if (words.size() != 2 && words.size() != 4) return std::nullopt;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!frame_number(words[i], n[i])) return std::nullopt;
  if (words.size() == 4) {
    frame.place = FramePoint{n[0], n[1]};
    frame.width = n[2];
    frame.height = n[3];
  } else {
    frame.width = n[0];
    frame.height = n[1];
  }
  if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
  return frame;
}

RestoredFrame restored_frame(const std::optional<KeptFrame> &kept, const std::vector<MonitorArea> &monitors,
                             bool place_allowed) {
  const auto area_size = [](const MonitorArea &m) -> std::optional<PixelSize> {
    // An empty or negative work area counts as unknown; cast to unsigned, a negative size would
    // become a huge one.
    if (m.work_area.width <= 0 || m.work_area.height <= 0) return std::nullopt;
    return PixelSize{static_cast<std::uint32_t>(m.work_area.width), static_cast<std::uint32_t>(m.work_area.height)};
  };
  const MonitorArea *first = monitors.empty() ? nullptr : &monitors.front();
  RestoredFrame out;
  if (!kept) {
    out.sizes = session_window_sizes(first ? area_size(*first) : std::nullopt);
    return out;
  }
  std::vector<std::string> notes;
  const MonitorArea *monitor = nullptr;
  if (kept->place && place_allowed) {
    monitor = frame_monitor_of(*kept->place, kept->width, monitors);
    if (!monitor)
      notes.push_back(fmt::format("its place {},{} is off every monitor, the window manager places it",
                                  kept->place->x, kept->place->y));
  } else if (kept->place) {
    notes.push_back("another window shows, the window manager places it");
  }
  // The size still needs a monitor when the place is not used, so the first one stands in; with no
  // monitors at all, on stays null.
  const MonitorArea *on = monitor ? monitor : first;
  // The minimum as a new window's on that monitor; the kept size within its
  // work area, and never below that minimum.
  const WindowSizes first_sizes = session_window_sizes(on ? area_size(*on) : std::nullopt);
  out.sizes = first_sizes;
  int width = std::min(kept->width, kFrameLimit), height = std::min(kept->height, kFrameLimit);
  if (on && on->work_area.width > 0 && on->work_area.height > 0) {
    const int fit_w = std::min(width, on->work_area.width), fit_h = std::min(height, on->work_area.height);
    if (fit_w != width || fit_h != height)
      notes.push_back(fmt::format("fitted to the monitor's {}x{}", on->work_area.width, on->work_area.height));
    width = fit_w;
    height = fit_h;
  }
  // Raising to the minimum comes after the fitting, so the minimum wins where the two disagree.
  out.sizes.width = std::max(width, first_sizes.min_width);
  out.sizes.height = std::max(height, first_sizes.min_height);
  if (monitor) {
    const auto &wa = monitor->work_area.width > 0 && monitor->work_area.height > 0 ? monitor->work_area
                                                                                     : monitor->geometry;
    // A monitor was picked only from a kept place, so the dereference holds here.
    FramePoint p = *kept->place;
    // The inner min pulls the right edge in, the outer max then protects the left edge. On a work
    // area of 0 to 1920, a 1024-wide window at 1500 moves to 896; one wider than the area ends at
    // its left edge.
    p.x = std::max(wa.x, std::min(p.x, wa.x + wa.width - out.sizes.width));
    p.y = std::max(wa.y, std::min(p.y, wa.y + wa.height - out.sizes.height));
    if (p != *kept->place) notes.push_back(fmt::format("moved to {},{} to lie on its monitor", p.x, p.y));
    out.place = p;
  }
  out.maximised = kept->maximised;
  out.note = fmt::format("kept {}{}", kept_frame_text(*kept), notes.empty() ? "" : ": ");
  for (std::size_t i = 0; i < notes.size(); ++i) out.note += (i ? "; " : "") + notes[i];
  return out;
}

std::optional<FramePoint> frame_back_on_monitors(const FrameRect &frame, const std::vector<MonitorArea> &monitors) {
  if (monitors.empty() || frame.width <= 0 || frame.height <= 0) return std::nullopt;
  const auto overlap = [&frame](const FrameRect &g) -> long long {
    const long long w = std::min(frame.x + frame.width, g.x + g.width) - std::max(frame.x, g.x);
    const long long h = std::min(frame.y + frame.height, g.y + g.height) - std::max(frame.y, g.y);
    // Both sides must be positive: for a monitor away on both axes two negative numbers would
    // multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
  };
  // Monitors side by side do not overlap: their shares add up.
  long long on = 0;
  // The first monitor stays the choice when the frame overlaps none, because only an overlap above
  // 0 replaces it.
  const MonitorArea *most = &monitors.front();
  long long most_overlap = 0;
  for (const auto &m : monitors) {
    const long long o = overlap(m.geometry);
    on += o;
    if (o > most_overlap) {
      most = &m;
      most_overlap = o;
    }
  }
  // A 1000x800 frame with 400 columns showing covers 320000; doubled, that is below 800000, so it
  // moves. Doubling avoids the rounding of a halved area.
  if (2 * on >= static_cast<long long>(frame.width) * frame.height) return std::nullopt;
  const auto &wa = most->work_area.width > 0 && most->work_area.height > 0 ? most->work_area : most->geometry;
  FramePoint p{std::max(wa.x, std::min(frame.x, wa.x + wa.width - frame.width)),
               std::max(wa.y, std::min(frame.y, wa.y + wa.height - frame.height))};
  // A window larger than the work area can already sit at its corner with less than half of it
  // showing; there is nothing to move then.
  if (p == FramePoint{frame.x, frame.y}) return std::nullopt;
  return p;
}

}  // namespace zul::viewer::session
