// The records of the remote windows as the server last described them, how
// a received record merges into them, and the sort keys of every restack.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <zul/seamless/geometry.hpp>

namespace zul::seamless {

// Window states of the display protocol.
inline constexpr std::uint32_t kStateHidden = 0, kStateStandard = 1, kStateMinimized = 2, kStateMaximized = 3,
                               kStateScreenSaver = 4, kStateDestroyed = 13;
// Update bits this code reads (state, created, location and size).
inline constexpr std::uint32_t kUpdateStateInfo = 4, kUpdateCreated = 64, kUpdateLocationSize = 128;
inline constexpr std::uint32_t kUpdateFullMask = kUpdateStateInfo | kUpdateCreated | kUpdateLocationSize;
inline constexpr std::uint32_t kAttributeForeground = 8;

const char *state_name(std::uint32_t state);

struct WindowData {
  std::string title;
  std::string process_name;
  std::uint64_t window_id = 0;
  std::uint32_t process_id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t state = 0;
  std::uint32_t attributes = 0;
  std::uint32_t z_order = 0;
  friend bool operator==(const WindowData &, const WindowData &) = default;
};

struct MergeCreated {
  WindowData record;
};
struct MergeUpdated {
  WindowData record;
  std::string previous_title;
  std::uint32_t previous_state = 0;
  std::uint32_t previous_z_order = 0;
};
struct MergeRemoved {
  WindowData record;
};
struct MergeIgnored {};
using MergeResult = std::variant<MergeCreated, MergeUpdated, MergeRemoved, MergeIgnored>;

class SeamlessWindowManager {
 public:
  SeamlessWindowManager();
  // Merges one received record (mask: the update bits that came with it).
  MergeResult merge(const WindowData &received, std::uint32_t update_mask);
  void clear();

  std::unordered_map<std::uint64_t, WindowData> windows;
  std::unordered_set<std::uint64_t> clamp_logged;
};

// (window id, z-order)
struct StackEntry {
  std::uint64_t window_id = 0;
  std::uint32_t z_order = 0;
  friend bool operator==(const StackEntry &, const StackEntry &) = default;
};

// Back to front: larger z-order first; at equal z-order the promoted window
// last, else ascending ids. A copy; stable.
std::vector<StackEntry> sort_by_z_order(const std::vector<StackEntry> &entries, std::optional<std::uint64_t> promoted);
// The entry with the greatest non-zero promotion number (ties: greater id).
std::optional<std::uint64_t> most_recently_promoted(const std::vector<StackEntry> &entries,
                                                    const std::function<std::uint64_t(std::uint64_t)> &seq_of);
// Records with a native window (has_native), not minimised, not zero-sized.
std::vector<StackEntry> stack_entries(const std::unordered_map<std::uint64_t, WindowData> &records,
                                      const std::function<bool(std::uint64_t)> &has_native);

// One local screen paired (or not) with a server head.
struct DisplayInfo {
  std::string label;
  double frame_x = 0, frame_y = 0, frame_width = 0, frame_height = 0;
  double visible_dx = 0, visible_width = 0, visible_dy = 0, visible_height = 0;
  std::uint32_t server_x = 0, server_y = 0, server_width = 0, server_height = 0;
  std::uint32_t dpi = 96;
  bool matched = false;
};

struct HeadRecord {
  std::string name;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::optional<std::uint32_t> dpi;
};

// The unpaired record of a screen (its snapshot name is the label).
DisplayInfo display_info_of(const ScreenSnapshot &screen);
// Pairs screens (x ascending, upper first) with heads (x, then y ascending);
// returns (head index, screen index) pairs in pairing order.
std::vector<std::pair<std::size_t, std::size_t>> pair_screens_with_heads(std::vector<DisplayInfo> &layout,
                                                                         const std::vector<HeadRecord> &heads);
std::vector<StreamedHead> streamed_heads_of(const std::vector<DisplayInfo> &layout);

}  // namespace zul::seamless
