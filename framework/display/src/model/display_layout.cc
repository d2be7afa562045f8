/*
 * Keeps a set of display heads as a reference-counted layout, sorted by position, and offers it to
 * C++ callers and, through GObject-style functions, to C. New layouts pass through build(), which
 * orders the heads and works out the bounding size before the object is shared. The C++ handle
 * adds and drops references on the same counted object that C callers hold, so from_c() and to_c()
 * cross over without copying heads. C functions check their pointers first, then borrow a handle
 * for the length of one call. After building, output ids are the part of a shared layout written
 * here, and they go through atomic accesses.
 */
#include <zul/display/display_layout.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <glib.h>
#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/core/utf8.hpp>

namespace zul::display {
namespace {

// Takes the heads by value and returns an object whose initial reference belongs to the caller; no
// ref() is added here. With no heads, the bounding size stays at its default.
ZulDisplayLayout *build(std::vector<DisplayHead> heads) {
  // Rows first, then left to right. Heads at the same position keep the order they were given in,
  // so the index of a head may differ from its place in the input.
  std::stable_sort(heads.begin(), heads.end(), [](const DisplayHead &a, const DisplayHead &b) {
    return a.rect.y != b.rect.y ? a.rect.y < b.rect.y : a.rect.x < b.rect.x;
  });
  auto *inner = new ZulDisplayLayout;
  for (const DisplayHead &h : heads) {
    // Extents are measured from the origin, not from the leftmost head: 1920x1080 at 0,0 beside
    // 1280x1024 at 1920,0 gives 3200x1080.
    inner->bounding.width = std::max(inner->bounding.width, h.rect.right());
    inner->bounding.height = std::max(inner->bounding.height, h.rect.bottom());
  }
  inner->heads = std::move(heads);
  return inner;
}

// Relaxed is enough for gaining a reference, since the caller already keeps the object alive.
void ref(ZulDisplayLayout *layout) noexcept { layout->refs.fetch_add(1, std::memory_order_relaxed); }
void unref(ZulDisplayLayout *layout) noexcept {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. Acquire-release
  // ordering makes the other holders' earlier writes visible before the delete.
  if (layout->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete layout;
}

// Trims Unicode white space at both ends of a UTF-8 text.
std::string_view trim(std::string_view text) {
  auto is_space_at = [&](std::size_t i, std::size_t &len) {
    const char *p = text.data() + i;
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
    // GLib reports an invalid sequence as -1 and a truncated one as -2. Neither counts as space,
    // so trimming stops there and leaves the bytes for the parser to reject.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    len = static_cast<std::size_t>(g_utf8_next_char(p) - p);
    return g_unichar_isspace(c) != 0;
  };
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_space_at(begin, len)) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back from the last byte over continuation bytes (10xxxxxx) to the lead byte, as a
    // white space character may take several bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The decoded character must end exactly at end; otherwise stray continuation bytes would be
    // cut off along with it.
    if (!is_space_at(start, len) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars accepts no leading "+", so one is removed by hand. A second one, as in "++5",
  // makes the conversion fail.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects values above 32 bits as well as trailing text: "19a" converts to 19 but stops before
  // the "a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A signed 64-bit decimal that starts with its sign.
std::optional<std::int64_t> parse_offset(std::string_view text) {
  // A sign alone is refused here, which also guarantees that digits[0] exists below.
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const bool negative = text[0] == '-';
  std::string_view digits = text.substr(1);
  if (digits[0] == '+' || digits[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further than the positive one: "-9223372036854775808" passes,
  // the same digits after "+" do not.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for the smallest 64-bit value, whose
  // magnitude has no positive signed counterpart.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// One descriptor as written, before positions are shifted. Offsets are signed and 64 bits wide
// here, while the final rectangle holds unsigned 32-bit positions.
struct ParsedHead {
  std::uint32_t width, height;
  std::int64_t x, y;
};

// Reads WIDTHxHEIGHT with optional x and y offsets. For "1920x1080+0-200", the height part is
// "1080", the offsets are "+0-200", and they split into x = 0 and y = -200. The text must already
// be trimmed, since inner white space fails the number parsers.
wuk::Result<ParsedHead, std::string> parse_head(std::string_view t) {
  const std::size_t x_pos = t.find('x');
  if (x_pos == std::string_view::npos)
    return wuk::err(fmt::format("Invalid format in display descriptor '{}'. Missing 'x'", t));
  const auto width = parse_u32(t.substr(0, x_pos));
  if (!width) return wuk::err(fmt::format("Invalid or non positive width in display descriptor '{}'", t));
  const std::string_view rest = t.substr(x_pos + 1);
  const std::size_t sign = rest.find_first_of("+-");
  const auto height = parse_u32(rest.substr(0, sign));
  // The height takes no sign: "+1080" leaves it empty.
  if (!height || (sign != std::string_view::npos && sign == 0))
    return wuk::err(fmt::format("Invalid or non positive height in display descriptor '{}'", rest));
  ParsedHead head{*width, *height, 0, 0};
  // Missing offsets are not an error: the position stays 0,0, and with a single offset only y
  // stays 0.
  if (sign == std::string_view::npos) return head;
  const std::string_view offsets = rest.substr(sign);
  // The search starts at 1 to step over the sign of the x offset itself. A third offset ends up
  // inside the y text and is rejected there as trailing characters.
  const std::size_t next = offsets.find_first_of("+-", 1);
  const auto x = parse_offset(offsets.substr(0, next));
  if (!x) return wuk::err(fmt::format("Invalid or non positive x-offset in display descriptor '{}'", offsets));
  head.x = *x;
  if (next == std::string_view::npos) return head;
  const std::string_view y_text = offsets.substr(next);
  const auto y = parse_offset(y_text);
  if (!y) return wuk::err(fmt::format("Invalid or non positive y-offset in display descriptor '{}'", y_text));
  head.y = *y;
  return head;
}

// value - min, both signed 64-bit with value >= min: exact in 64 unsigned
// bits, then saturated to the 32 bits of a position.
std::uint32_t normalised(std::int64_t value, std::int64_t min) {
  // Unsigned subtraction wraps to the right answer where a signed one could overflow: for value
  // 1080 and min -200 it yields 1280.
  const std::uint64_t diff = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(min);
  return diff > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(diff);
}

}  // namespace

// Sets name, rectangle, dpi and the primary flag; every other field, the output id among them,
// keeps its default.
DisplayHead make_head(std::string name, Rect rect, bool primary, std::optional<std::uint32_t> dpi) {
  DisplayHead head;
  head.name = std::move(name);
  head.rect = rect;
  head.dpi = dpi;
  head.primary = primary;
  return head;
}

namespace {

// Quarks live as long as the process: head ids intern at most this many
// names of their own, far more than the heads any real server describes.
constexpr unsigned kHeadIdInternBudget = 4096;
// Shared by all threads; counts attempts to intern a new name, so two threads racing on one name
// may spend two units.
std::atomic<unsigned> head_id_interned{0};

// The id of a name past the budget: a hash of the name with the top bit
// set, so it meets no quark (quarks count up from 1) and interns nothing.
std::uint32_t head_id_hashed(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  // Folds the upper half into the lower one before cutting to 32 bits, so all 64 bits of the hash
  // affect the id.
  return static_cast<std::uint32_t>((h ^ (h >> 32)) | 0x80000000U);
}

}  // namespace

// Ids depend on the name alone, so heads with equal names share one. A name already known as a
// quark costs no budget. The result is never 0: quarks start at 1 and hashed ids carry the top
// bit.
std::uint32_t head_id(const DisplayHead &head) {
  const char *name = head.name.c_str();
  if (const GQuark known = g_quark_try_string(name); known != 0) return known;
  if (head_id_interned.fetch_add(1, std::memory_order_relaxed) < kHeadIdInternBudget) return g_quark_from_string(name);
  // Without this reset, each further call would push the counter up until it wrapped to 0 and
  // opened the budget again. Storing the limit itself cannot reopen it, because the test above is
  // strictly less than.
  head_id_interned.store(kHeadIdInternBudget, std::memory_order_relaxed);  // the count stays put past the budget
  return head_id_hashed(name);
}

DisplayLayout::DisplayLayout(std::vector<DisplayHead> heads) : inner_(build(std::move(heads))) {}
// Copies share the same heads, so an output id set through one handle's layout shows in the other.
// A handle may hold no layout, hence the null check.
DisplayLayout::DisplayLayout(const DisplayLayout &other) noexcept : inner_(other.inner_) {
  if (inner_) ref(inner_);
}
DisplayLayout::~DisplayLayout() {
  if (inner_) unref(inner_);
}

// The caller keeps its own reference; the one added here is given back by the returned handle's
// destructor. A null layout is not handled, so callers must check before.
DisplayLayout DisplayLayout::from_c(const ZulDisplayLayout *layout) noexcept {
  // The count changes even for a const layout, so constness has to be dropped to reach it.
  auto *p = const_cast<ZulDisplayLayout *>(layout);
  ref(p);
  return DisplayLayout(p);
}

ZulDisplayLayout *DisplayLayout::to_c() const noexcept {
  // The added reference belongs to the receiver. In DisplayLayout(...).to_c() the temporary handle
  // then drops its own, leaving the caller as sole owner.
  ref(inner_);
  return inner_;
}

// Splits at commas and fails on the first bad piece. Head names and the primary flag follow the
// order in the text, while the resulting layout is sorted by position: in
// "1920x1080+0+0,1280x1024-1280+0" the primary "head-0" lands at x 1280 and comes after "head-1"
// at x 0.
wuk::Result<DisplayLayout, std::string> DisplayLayout::parse(std::string_view text) {
  std::vector<ParsedHead> parsed;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // An empty text or a trailing comma still gives an empty piece, which fails for want of an
    // "x". Thus parsed holds at least one head when the loop ends normally.
    auto head = parse_head(trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (!head) return wuk::err(std::move(head).error());
    parsed.push_back(head.value());
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The smallest x and y, taken separately, become the new origin. This applies to positive
  // minimums too: a lone head at +50+50 moves to 0,0.
  std::int64_t min_x = parsed[0].x, min_y = parsed[0].y;
  for (const ParsedHead &p : parsed) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
  }
  std::vector<DisplayHead> heads;
  heads.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const ParsedHead &p = parsed[i];
    heads.push_back(make_head(fmt::format("head-{}", i),
                              {normalised(p.x, min_x), normalised(p.y, min_y), p.width, p.height}, i == 0,
                              std::nullopt));
  }
  return DisplayLayout(std::move(heads));
}

// Width and height are maximised independently, so the result may fit no single head: 1920x1080
// and 1080x1920 give 1920x1920.
Rect DisplayLayout::max_head_rect() const noexcept {
  Rect r;
  for (const DisplayHead &h : heads()) {
    r.width = std::max(r.width, h.rect.width);
    r.height = std::max(r.height, h.rect.height);
  }
  return r;
}

// Sums the head areas, counting overlapping parts once per head, and saturates at the 32-bit
// maximum.
std::uint32_t DisplayLayout::area() const noexcept {
  std::uint64_t total = 0;
  for (const DisplayHead &h : heads()) {
    // The product is formed in 64 bits, where two 32-bit factors cannot overflow. The cap on each
    // term and the early return keep the running sum far from overflow.
    total += std::min<std::uint64_t>(std::uint64_t{h.rect.width} * h.rect.height, UINT32_MAX);
    if (total >= UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(total);
}

// Heads are numbered from 1 in sorted order, and an unset dpi prints as 0.
std::string DisplayLayout::description() const {
  const Rect b = bounding_rect();
  std::string out = fmt::format("size {}x{} (", b.width, b.height);
  for (std::size_t i = 0; i < heads().size(); ++i) {
    const DisplayHead &h = heads()[i];
    if (i) out += ", ";
    out += fmt::format("head {} {}- {}: {},{} {}x{} {} dpi", i + 1, h.primary ? "(primary) " : "", h.name, h.rect.x,
                       h.rect.y, h.rect.width, h.rect.height, h.dpi.value_or(0));
  }
  out += ')';
  return out;
}

// Limits head sizes and count, with 0 meaning no limit. The heads kept are the first ones in
// sorted order, whether or not the primary is among them. Positions are left alone, so shrunken
// heads may leave gaps, and the bounding size is computed anew.
DisplayLayout DisplayLayout::clamp(std::uint32_t bound_a, std::uint32_t bound_b, std::uint32_t max_heads) const {
  // A copy of its own: an output id set on it must not reach this layout.
  if (bound_a == 0 && bound_b == 0 && max_heads == 0) return DisplayLayout(std::vector<DisplayHead>(heads()));
  const std::size_t n = max_heads == 0 ? heads().size() : std::min<std::size_t>(max_heads, heads().size());
  // The two bounds may come in either order. If just one of them is 0, small is 0 and sizes stay
  // unlimited.
  const std::uint32_t small = std::min(bound_a, bound_b), large = std::max(bound_a, bound_b);
  std::vector<DisplayHead> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const DisplayHead &h = heads()[i];
    Rect r = h.rect;
    if (small != 0) {
      // The larger bound goes to the longer side. With bounds 1920 and 1080, a 2560x1440 head
      // becomes 1920x1080 and a 1440x2560 one becomes 1080x1920; a square head is treated as
      // landscape.
      if (r.width < r.height) {
        r.width = std::min(r.width, small);
        r.height = std::min(r.height, large);
      } else {
        r.width = std::min(r.width, large);
        r.height = std::min(r.height, small);
      }
    }
    kept.push_back(make_head(h.name, r, h.primary, h.dpi));
  }
  return DisplayLayout(std::move(kept));
}

// Right and bottom edges count as inside, so a point on an edge shared by two heads lies in both.
// The bounding test is a quick way out before the heads are searched.
bool DisplayLayout::contains_point(std::uint32_t x, std::uint32_t y) const noexcept {
  const Rect b = bounding_rect();
  if (x > b.width || y > b.height) return false;
  return std::any_of(heads().begin(), heads().end(), [&](const DisplayHead &h) {
    return h.rect.x <= x && x <= h.rect.right() && h.rect.y <= y && y <= h.rect.bottom();
  });
}

bool DisplayLayout::has_overlapped_heads() const noexcept {
  // A sweep over x: a head enters at its left edge and leaves at its right
  // one; the y ranges of the heads present at once must be disjoint. Heads
  // arrive from the server, so this stays O(n log n) however many there are.
  struct Event {
    std::uint32_t x;
    bool enters;
    std::size_t head;
  };
  std::vector<Event> events;
  for (std::size_t i = 0; i < heads().size(); ++i) {
    const Rect &r = heads()[i].rect;
    // Such a head must stay out of the sweep: with equal left and right edges its leaving event
    // sorts first and erases nothing, so its range would remain present to the end.
    if (r.is_empty() || r.right() == r.x || r.bottom() == r.y) continue;  // overlaps nothing
    events.push_back({r.x, true, i});
    events.push_back({r.right(), false, i});
  }
  // Leaving before entering at the same x: heads that touch do not overlap.
  std::sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
    return a.x != b.x ? a.x < b.x : (!a.enters && b.enters);
  });
  std::set<std::pair<std::uint32_t, std::uint32_t>> present;  // (top, bottom), pairwise disjoint
  for (const Event &e : events) {
    const Rect &r = heads()[e.head].rect;
    const std::pair<std::uint32_t, std::uint32_t> range{r.y, r.bottom()};
    if (!e.enters) {
      // Ranges present are disjoint and so unique, which means erasing by value removes the range
      // of this very head.
      present.erase(range);
      continue;
    }
    // As the ranges are disjoint, only the two neighbours of the insertion point can collide. With
    // (0,1080) present, (500,1500) is caught by the previous neighbour since 1080 > 500, while
    // (1080,2160) merely touches and is inserted.
    const auto next = present.lower_bound(range);
    if (next != present.end() && next->first < range.second) return true;
    if (next != present.begin() && std::prev(next)->second > range.first) return true;
    present.insert(range);
  }
  return false;
}

// True as well for a layout without heads, as all_of holds on an empty range.
bool DisplayLayout::has_dpi_set() const noexcept {
  return std::all_of(heads().begin(), heads().end(), [](const DisplayHead &h) { return h.dpi.has_value(); });
}

// Argument order matters. With epsilon 8, widths 1920 against 1916 differ by 4 and match, but 1916
// against 1920 wraps to 4294967292 and fails.
bool DisplayLayoutComparator::head_matches(const DisplayHead &h, const DisplayHead &c) const noexcept {
  // Unsigned differences: the second head may be up to epsilon smaller, never larger.
  if (!ignore_size && (h.rect.width - c.rect.width > epsilon || h.rect.height - c.rect.height > epsilon))
    return false;
  if (!ignore_position && (h.rect.x != c.rect.x || h.rect.y != c.rect.y)) return false;
  if (!ignore_name && h.name != c.name) return false;
  if (!ignore_dpi && h.dpi != c.dpi) return false;
  return true;
}

// Pairs heads regardless of their order: each head of the first layout takes the earliest free
// match in the second. Marking candidates as taken means duplicates must occur equally often on
// both sides.
bool DisplayLayoutComparator::compare_inner(const DisplayLayout &first, const DisplayLayout &second) const {
  const auto &a = first.heads(), &b = second.heads();
  if (a.size() != b.size()) return false;
  std::vector<bool> taken(b.size(), false);
  std::size_t first_free = 0;  // candidates before it are all taken
  for (const DisplayHead &h : a) {
    std::size_t k = first_free;
    while (k < b.size() && (taken[k] || !head_matches(h, b[k]))) ++k;
    if (k == b.size()) return false;
    taken[k] = true;
    while (first_free < b.size() && taken[first_free]) ++first_free;
  }
  return true;
}

}  // namespace zul::display

using zul::display::DisplayHead;
using zul::display::DisplayLayout;
using zul::display::DisplayLayoutComparator;
using zul::display::Rect;

namespace {
#define REQUIRE_LAYOUT(p) ::zul::require_non_null((p), "this")
#define REQUIRE_OTHER(p) ::zul::require_non_null((p), "other")
#define REQUIRE_HEAD(p) ::zul::require_non_null((p), "display_head")

// The handle holds a reference until the end of the calling expression, so the layout cannot
// vanish in the middle of a call.
DisplayLayout borrow(const ZulDisplayLayout *layout) { return DisplayLayout::from_c(layout); }

// A boxed copy of a layout is just another reference, whereas a boxed copy of a head is a separate
// object.
ZulDisplayLayout *layout_copy(ZulDisplayLayout *layout) { return zul_display_layout_ref(layout); }
ZulDisplayHead *head_copy(const ZulDisplayHead *head) { return new ZulDisplayHead(*head); }
void head_free(ZulDisplayHead *head) { delete head; }
}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_display_layout_get_type, "ZulDisplayLayout", layout_copy, zul_display_layout_unref)
ZUL_DEFINE_BOXED_GET_TYPE(zul_display_head_get_type, "ZulDisplayHead", head_copy, head_free)

ZulDisplayLayout *zul_display_layout_new(gsize n_heads, ZulDisplayHead **heads) {
  std::vector<DisplayHead> copies;
  copies.reserve(n_heads);
  for (gsize i = 0; i < n_heads; ++i) {
    // Checked inside the loop so that a null array is accepted when n_heads is 0.
    ZUL_REQUIRE_NON_NULL(heads);
    REQUIRE_HEAD(heads[i]);
    // The heads are copied, so the caller still owns and frees its own.
    copies.push_back(*heads[i]);
  }
  return DisplayLayout(std::move(copies)).to_c();
}

ZulDisplayLayout *zul_display_layout_new_from_string(const gchar *layout_descriptor, GError **error) {
  ZUL_REQUIRE_NON_NULL(layout_descriptor);
  // The result keeps no view into the converted text: head names and error messages are strings of
  // their own.
  auto parsed = DisplayLayout::parse(zul::utf8_lossy(layout_descriptor));
  if (!parsed) {
    // GLib ignores the call when error is null, so callers may pass null and rely on the null
    // return alone.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, parsed.error().c_str());
    return nullptr;
  }
  return parsed.value().to_c();
}

ZulDisplayLayout *zul_display_layout_ref(ZulDisplayLayout *layout) {
  REQUIRE_LAYOUT(layout);
  layout->refs.fetch_add(1, std::memory_order_relaxed);
  return layout;
}

void zul_display_layout_unref(ZulDisplayLayout *layout) {
  REQUIRE_LAYOUT(layout);
  if (layout->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete layout;
}

guint zul_display_layout_get_n_heads(const ZulDisplayLayout *layout) {
  REQUIRE_LAYOUT(layout);
  return static_cast<guint>(layout->heads.size());
}

ZulDisplayHead *zul_display_layout_get_head(const ZulDisplayLayout *layout, guint index) {
  REQUIRE_LAYOUT(layout);
  if (index >= layout->heads.size()) return nullptr;
  // The pointer leads into the layout: it stays valid only while the layout lives and must not be
  // freed. An output id set through it is seen by every holder of the layout.
  return const_cast<ZulDisplayHead *>(&layout->heads[index]);
}

void zul_display_layout_get_bounding_rect(const ZulDisplayLayout *layout, ZulRect *rect) {
  REQUIRE_LAYOUT(layout);
  *rect = layout->bounding.to_c();
}

void zul_display_layout_get_max_head_rect(const ZulDisplayLayout *layout, ZulRect *rect) {
  REQUIRE_LAYOUT(layout);
  *rect = borrow(layout).max_head_rect().to_c();
}

guint zul_display_layout_get_area(const ZulDisplayLayout *layout) {
  REQUIRE_LAYOUT(layout);
  return borrow(layout).area();
}

gchar *zul_display_layout_get_description(const ZulDisplayLayout *layout) {
  REQUIRE_LAYOUT(layout);
  // The description is a temporary string, so the caller gets a copy to release with g_free().
  return g_strdup(borrow(layout).description().c_str());
}

gboolean zul_display_layout_has_dpi_set(const ZulDisplayLayout *layout) {
  REQUIRE_LAYOUT(layout);
  return borrow(layout).has_dpi_set();
}

gboolean zul_display_layout_has_overlapped_heads(const ZulDisplayLayout *layout) {
  REQUIRE_LAYOUT(layout);
  return borrow(layout).has_overlapped_heads();
}

gboolean zul_display_layout_contains_point(const ZulDisplayLayout *layout, gint x, gint y) {
  REQUIRE_LAYOUT(layout);
  // Must precede the casts, which would turn -1 into 4294967295.
  if (x < 0 || y < 0) return FALSE;
  return borrow(layout).contains_point(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
}

gboolean zul_display_layout_equal(const ZulDisplayLayout *layout, const ZulDisplayLayout *other) {
  REQUIRE_LAYOUT(layout);
  REQUIRE_OTHER(other);
  return DisplayLayoutComparator::equal().compare_inner(borrow(layout), borrow(other));
}

gboolean zul_display_layout_equal_with_epsilon(const ZulDisplayLayout *layout, const ZulDisplayLayout *other,
                                               guint epsilon) {
  REQUIRE_LAYOUT(layout);
  REQUIRE_OTHER(other);
  // other is passed second, so it is the one whose heads may be smaller by up to epsilon.
  return DisplayLayoutComparator::equal_with_epsilon(epsilon).compare_inner(borrow(layout), borrow(other));
}

gboolean zul_display_layout_matches(const ZulDisplayLayout *layout, const ZulDisplayLayout *other, guint flags) {
  REQUIRE_LAYOUT(layout);
  REQUIRE_OTHER(other);
  return DisplayLayoutComparator::matches(flags).compare_inner(borrow(layout), borrow(other));
}

ZulDisplayLayout *zul_display_layout_clamp(const ZulDisplayLayout *layout, guint bound_a, guint bound_b,
                                           guint max_heads) {
  REQUIRE_LAYOUT(layout);
  // The result is a separate layout even when nothing is limited, and the caller owns its
  // reference.
  return borrow(layout).clamp(bound_a, bound_b, max_heads).to_c();
}

ZulDisplayHead *zul_display_head_new(const gchar *name, const ZulRect *rect, gboolean primary, guint dpi) {
  ZUL_REQUIRE_NON_NULL(name);
  ZUL_REQUIRE_NON_NULL(rect);
  // A dpi of 0 means unset and is stored as no value; the getter turns it back into 0.
  return new ZulDisplayHead(zul::display::make_head(zul::utf8_lossy(name), Rect::from_c(*rect), primary != FALSE,
                                                    dpi == 0 ? std::nullopt : std::optional<std::uint32_t>(dpi)));
}

void zul_display_head_free(ZulDisplayHead *display_head) {
  REQUIRE_HEAD(display_head);
  // For heads made by zul_display_head_new() or a boxed copy, not for those obtained from a
  // layout, which are elements of its vector.
  delete display_head;
}

guint zul_display_head_get_id(const ZulDisplayHead *display_head) {
  REQUIRE_HEAD(display_head);
  return zul::display::head_id(*display_head);
}

gchar *zul_display_head_get_name(const ZulDisplayHead *display_head) {
  REQUIRE_HEAD(display_head);
  return g_strdup(display_head->name.c_str());
}

guint zul_display_head_get_output_id(const ZulDisplayHead *display_head) {
  REQUIRE_HEAD(display_head);
  // A head of a shared layout may have its output id set from another thread.
  return std::atomic_ref<std::uint32_t>(const_cast<ZulDisplayHead *>(display_head)->output_id)
      .load(std::memory_order_relaxed);
}

void zul_display_head_set_output_id(ZulDisplayHead *display_head, guint output_id) {
  REQUIRE_HEAD(display_head);
  // Relaxed ordering protects the id alone and publishes no other data. Any further access to a
  // shared head's output id has to be atomic too, or it races with this store.
  std::atomic_ref<std::uint32_t>(display_head->output_id).store(output_id, std::memory_order_relaxed);
}

void zul_display_head_get_rect(const ZulDisplayHead *display_head, ZulRect *rect) {
  REQUIRE_HEAD(display_head);
  ZUL_REQUIRE_NON_NULL(rect);
  *rect = display_head->rect.to_c();
}

guint zul_display_head_get_dpi(const ZulDisplayHead *display_head) {
  REQUIRE_HEAD(display_head);
  return display_head->dpi.value_or(0);
}

gboolean zul_display_head_is_primary(const ZulDisplayHead *display_head) {
  REQUIRE_HEAD(display_head);
  return display_head->primary;
}

}  // extern "C"
