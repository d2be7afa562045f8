// Display layouts and heads (C interface: <zul/zul-display-layout.h>).
//
// A layout is immutable once built and shared by an atomic reference count;
// construction sorts its heads by y, then x (stable), and derives the
// bounding rect. Sums that a server can push past 2^32 - 1 (x + width, the
// bounding rect, the area) saturate.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/display/rect.hpp>
#include <zul/zul-display-layout.h>

// One monitor; a plain value, deep-copied.
struct _ZulDisplayHead {
  std::string name;
  // The head's id is the GLib quark of its name, made only when asked for
  // (head_id), and only for a bounded number of names: quarks live as long
  // as the process, and a server could otherwise grow that table with every
  // distinct name it sends.
  std::uint32_t output_id = 0;  // free for users of the C interface
  zul::display::Rect rect;
  std::optional<std::uint32_t> dpi;
  bool primary = false;
};

struct _ZulDisplayLayout {
  std::atomic<unsigned> refs{1};
  std::vector<_ZulDisplayHead> heads;
  zul::display::Rect bounding;
};

namespace zul::display {

using DisplayHead = ::_ZulDisplayHead;

// Output id 0.
DisplayHead make_head(std::string name, Rect rect, bool primary, std::optional<std::uint32_t> dpi);

// The GLib quark of the head's name: an existing quark, or one interned on
// this call while head ids have interned fewer than a few thousand names.
// Past that, a name that is no quark gets a hash of itself with the top bit
// set (equal names, equal ids; never a quark's value), and nothing grows.
std::uint32_t head_id(const DisplayHead &head);

class DisplayLayout {
 public:
  // Takes the heads over: sorts them, derives the bounding rect.
  explicit DisplayLayout(std::vector<DisplayHead> heads);
  DisplayLayout() : DisplayLayout(std::vector<DisplayHead>{}) {}
  DisplayLayout(const DisplayLayout &other) noexcept;
  DisplayLayout(DisplayLayout &&other) noexcept : inner_(other.inner_) { other.inner_ = nullptr; }
  DisplayLayout &operator=(DisplayLayout other) noexcept {
    std::swap(inner_, other.inner_);
    return *this;
  }
  ~DisplayLayout();

  // Takes one more reference to a C layout.
  static DisplayLayout from_c(const ZulDisplayLayout *layout) noexcept;
  // A new reference for the C interface.
  ZulDisplayLayout *to_c() const noexcept;
  const ZulDisplayLayout *c_ptr() const noexcept { return inner_; }

  // The geometry list "WxH[+X+Y],...": the heads are named head-0, head-1,
  // ... in text order, head-0 is primary, offsets are moved so that the
  // smallest x and y are 0. The error is the message of the first faulty head.
  static wuk::Result<DisplayLayout, std::string> parse(std::string_view text);

  const std::vector<DisplayHead> &heads() const noexcept { return inner_->heads; }
  Rect bounding_rect() const noexcept { return inner_->bounding; }
  Rect max_head_rect() const noexcept;
  // Sum of the head areas; saturates (a head larger than 2^32 - 1 counts as that).
  std::uint32_t area() const noexcept;
  std::string description() const;
  // The first max_heads heads (all when 0), sizes limited by the bounds.
  DisplayLayout clamp(std::uint32_t bound_a, std::uint32_t bound_b, std::uint32_t max_heads) const;
  bool contains_point(std::uint32_t x, std::uint32_t y) const noexcept;
  bool has_overlapped_heads() const noexcept;
  bool has_dpi_set() const noexcept;

 private:
  explicit DisplayLayout(ZulDisplayLayout *inner) noexcept : inner_(inner) {}
  ZulDisplayLayout *inner_;
};

// How two layouts are compared: each head of the first needs its own partner
// in the second (greedy, first match in the second's order).
struct DisplayLayoutComparator {
  std::uint32_t epsilon = 0;  // size tolerance: the second's head may be this much smaller
  bool ignore_size = false;
  bool ignore_position = false;
  bool ignore_name = false;
  bool ignore_dpi = false;

  static DisplayLayoutComparator equal() { return {}; }
  static DisplayLayoutComparator equal_with_epsilon(std::uint32_t epsilon) { return {epsilon, false, false, true, true}; }
  // Criteria compared only when their bit is set (ZUL_DISPLAY_LAYOUT_MATCH_*).
  static DisplayLayoutComparator matches(std::uint32_t flags) {
    return {0, !(flags & ZUL_DISPLAY_LAYOUT_MATCH_SIZE), !(flags & ZUL_DISPLAY_LAYOUT_MATCH_POSITION),
            !(flags & ZUL_DISPLAY_LAYOUT_MATCH_NAME), !(flags & ZUL_DISPLAY_LAYOUT_MATCH_DPI)};
  }
  // Same head count and pairwise equal geometry, names and dpi ignored.
  static DisplayLayoutComparator geometry() { return {0, false, false, true, true}; }

  bool compare_inner(const DisplayLayout &first, const DisplayLayout &second) const;
  bool head_matches(const DisplayHead &h, const DisplayHead &c) const noexcept;
};

}  // namespace zul::display
