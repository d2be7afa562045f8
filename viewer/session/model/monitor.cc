/*
 * Turns the desktop's screen descriptions into whole-number monitors, applies the picker's
 * freezing rules and builds a layout with one head per monitor. Monitor::all comes first;
 * assignPrimary then marks one entry, and buildLayout reads the vector and may overwrite its
 * geometry with pixel values, so a caller that still needs points must pass a copy. Both halves
 * rest on adjacency, meaning edges that touch exactly along a shared stretch: constrainSelection
 * uses it to keep a selection connected, and buildLayout to push neighbours apart when dense
 * monitors grow.
 */
#include "session/model/monitor.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>

namespace zul::viewer::session {

namespace {

constexpr double kMonitorMmPerInch = 25.4;
constexpr std::uint32_t kMonitorDefaultDpi = 96;

// Half-open ranges: 0 … 1920 and one starting at 1920 do not overlap, so monitors that meet only
// at a corner share no stretch.
bool monitor_ranges_overlap(std::int64_t a, std::int64_t a_len, std::int64_t b, std::int64_t b_len) {
  return a < b + b_len && b < a + a_len;
}

// Layout values outside 0 … 2^32-1 are clipped, never wrapped.
std::uint32_t monitor_clip_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Row i, column j says where i lies relative to j, not the reverse; 0 means not adjacent. Each
// pair is computed once and mirrored with the opposite code. Later steps read this table instead
// of the geometry, so it keeps the original adjacency while positions are being changed.
std::vector<std::uint8_t> monitor_direction_matrix(const std::vector<Monitor> &m) {
  const std::size_t n = m.size();
  std::vector<std::uint8_t> matrix(n * n, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      // Where i lies relative to j.
      const std::uint8_t code = m[j].directionalAdjacency(m[i]);
      matrix[i * n + j] = code;
      matrix[j * n + i] = opposite_direction(code);
    }
  return matrix;
}

// For each candidate f, searches from every neighbour on one side for a path to a neighbour on the
// opposite side that does not pass through f. With d = 1, f lies below the starting neighbour, and
// d * 4 = 4 marks those f lies above. Such a path, say a tall monitor beside f touching both,
// would let the shift in monitor_scale_dimension reach the side that has to stay put.
bool monitor_topology_limited(std::uint8_t d, const std::vector<std::size_t> &candidates,
                              const std::vector<std::uint8_t> &matrix, std::size_t n) {
  for (const std::size_t f : candidates) {
    std::vector<bool> far(n, false);
    for (std::size_t i = 0; i < n; ++i) far[i] = matrix[f * n + i] == d * 4;
    for (std::size_t j = 0; j < n; ++j) {
      if (matrix[f * n + j] != d) continue;
      if (far[j]) return true;
      std::vector<bool> visited(n, false);
      // Marking f as visited keeps the search from crossing it, which would connect its two sides
      // trivially.
      visited[j] = visited[f] = true;
      std::deque<std::size_t> queue{j};
      while (!queue.empty()) {
        const std::size_t u = queue.front();
        queue.pop_front();
        for (std::size_t k = 0; k < n; ++k) {
          if (matrix[u * n + k] == 0) continue;
          if (far[k]) return true;
          if (!visited[k]) {
            visited[k] = true;
            queue.push_back(k);
          }
        }
      }
    }
  }
  return false;
}

// Grows each dense monitor along one axis and moves what lies beyond its far edge by the same
// amount. A monitor 1440 wide at x = 0 with scale 2 grows by 1440, so its neighbour at 1440 moves
// to 2880 and still touches it.
void monitor_scale_dimension(std::vector<Monitor> &m, const std::vector<std::uint8_t> &matrix,
                             std::int64_t Monitor::*pos, std::int64_t Monitor::*size) {
  const std::size_t n = m.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (m[i].scale <= 1) continue;
    const std::int64_t far = m[i].*pos + m[i].*size;
    const std::int64_t growth = (m[i].scale - 1) * (m[i].*size);
    std::vector<bool> marked(n, false);
    marked[i] = true;
    std::vector<std::size_t> queue;
    for (std::size_t j = 0; j < n; ++j)
      if (!marked[j] && m[j].*pos >= far) {
        marked[j] = true;
        queue.push_back(j);
      }
    // The shift spreads to the neighbours of moved monitors, even those that start before the far
    // edge, so that they stay attached. The growing monitor is marked beforehand and never moves
    // itself; the marks also keep a monitor from moving twice for one growth.
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::size_t u = queue[q];
      m[u].*pos += growth;
      for (std::size_t k = 0; k < n; ++k)
        if (matrix[u * n + k] != 0 && !marked[k]) {
          marked[k] = true;
          queue.push_back(k);
        }
    }
    m[i].*size += growth;
  }
}

}  // namespace

UsableSize usable_size(const ScreenDescription &screen) {
  return {screen.width, screen.height - std::max(0.0, screen.notch_height)};
}

// For example, 1440 points over 300 mm give 121.92, hence 122. The negated comparisons also catch
// NaN, and the upper limit is applied before the cast because converting an out-of-range double is
// undefined.
std::uint32_t monitor_dpi(double bounds_width, double width_mm) {
  if (!(width_mm > 0)) return kMonitorDefaultDpi;
  const double v = bounds_width / width_mm * kMonitorMmPerInch;
  if (!(v >= 10)) return 10;  // also NaN
  return static_cast<std::uint32_t>(std::ceil(std::min(v, 10000.0)));
}

// Null screens are skipped, so an index here can differ from the index in `screens`. Fractions are
// cut off: a scale of 1.5 becomes 1 and counts as not dense. The dpi uses the full frame width.
std::vector<Monitor> Monitor::all(const std::vector<Screen> &screens) {
  std::vector<Monitor> out;
  out.reserve(screens.size());
  for (const auto &s : screens) {
    if (!s) continue;
    const UsableSize size = usable_size(*s);
    Monitor m;
    m.screen = s;
    m.x = static_cast<std::int64_t>(s->x);
    m.y = static_cast<std::int64_t>(s->y);
    m.width = static_cast<std::int64_t>(size.width);
    m.height = static_cast<std::int64_t>(size.height);
    m.scale = std::isfinite(s->scale) ? static_cast<std::int64_t>(s->scale) : 1;
    m.dpi = monitor_dpi(s->width, s->width_mm);
    out.push_back(std::move(m));
  }
  return out;
}

// Edges must coincide exactly; a gap of one point gives 0. With this monitor 1920x1080 at (0, 0),
// one at (1920, 0) is kRightOf, while one at (1920, 1080) touches only the corner and gives 0.
std::uint8_t Monitor::directionalAdjacency(const Monitor &other) const {
  const bool h = monitor_ranges_overlap(x, width, other.x, other.width);
  const bool v = monitor_ranges_overlap(y, height, other.y, other.height);
  if (h && other.y == y + height) return kBelow;
  if (h && other.y + other.height == y) return kAbove;
  if (v && other.x + other.width == x) return kLeftOf;
  if (v && other.x == x + width) return kRightOf;
  return 0;
}

bool Monitor::isAdjacent(const Monitor &other) const { return directionalAdjacency(other) != 0; }

// Compares screens by pointer, not by content. Without a match the first monitor becomes primary,
// so a non-empty list ends up with exactly one.
void Monitor::assignPrimary(std::vector<Monitor> &monitors, const Screen &screen) {
  if (monitors.empty()) return;
  for (auto &m : monitors) m.isPrimary = false;
  if (screen)
    for (auto &m : monitors)
      if (m.screen == screen) {
        m.isPrimary = true;
        return;
      }
  monitors.front().isPrimary = true;
}

// Recomputes `frozen` from `selected`. With nothing selected every monitor is free; otherwise an
// unselected one is free only next to a selected one, so the selection grows without gaps.
void Monitor::constrainSelection(std::vector<Monitor> &monitors) {
  const std::size_t n = monitors.size();
  std::size_t selected = 0;
  for (const auto &m : monitors) selected += m.selected ? 1 : 0;
  if (selected == 0) {
    for (auto &m : monitors) m.frozen = false;
    return;
  }
  for (auto &m : monitors) m.frozen = !m.selected;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!monitors[i].isAdjacent(monitors[j])) continue;
      if (monitors[i].selected) monitors[j].frozen = false;
      if (monitors[j].selected) monitors[i].frozen = false;
    }
  if (selected < 3) return;

  // Cut vertices of the selected monitors' adjacency graph stay selected:
  // removing one would split the selection.
  std::vector<unsigned> disc(n, 0), low(n, 0);
  unsigned counter = 0;
  // Depth-first search where disc is the visit order (0: not visited) and low the earliest monitor
  // reachable without the parent link. For a selected row A, B, C the visits are 1, 2, 3; low of C
  // stays 3, not below B's 2, so B is frozen. The starting monitor has no parent and is a cut only
  // with two or more subtrees.
  std::function<void(std::size_t, std::optional<std::size_t>)> visit = [&](std::size_t u,
                                                                          std::optional<std::size_t> parent) {
    disc[u] = low[u] = ++counter;
    unsigned children = 0;
    bool cut = false;
    for (std::size_t v = 0; v < n; ++v) {
      if (v == u || !monitors[v].selected || !monitors[u].isAdjacent(monitors[v])) continue;
      if (disc[v] == 0) {
        ++children;
        visit(v, u);
        low[u] = std::min(low[u], low[v]);
        if (parent && low[v] >= disc[u]) cut = true;
      } else if (!parent || v != *parent) {
        low[u] = std::min(low[u], disc[v]);
      }
    }
    if (!parent && children > 1) cut = true;
    if (cut) monitors[u].frozen = true;
  };
  for (std::size_t i = 0; i < n; ++i)
    if (monitors[i].selected && disc[i] == 0) visit(i, std::nullopt);
}

Monitor::Layout Monitor::buildLayout(std::vector<Monitor> &m, bool high_pixel_density,
                                     const std::shared_ptr<ZulCocoaDisplayCaps> &caps) {
  bool scaled = false;
  // Every early return comes before the first change to m, so an unscaled result still holds the
  // geometry in points.
  const auto decide = [&]() {
    if (!high_pixel_density || m.empty()) return;
    if (caps) {
      const std::int64_t w = caps->max_head_width(), g = caps->max_head_height();
      for (const auto &mon : m) {
        if (mon.scale <= 1) continue;
        if (w == 0 || g == 0) return;
        // The limits apply to pixels: 1440 points at scale 2 need 2880 and fail a maximum of 2560.
        if (mon.scale * mon.width > w || mon.scale * mon.height > g) return;
      }
    }
    const std::int64_t s = m.front().scale;
    // With one common scale, multiplying positions and sizes alike keeps touching edges touching,
    // so no shifting is needed. All at scale 1 also counts as scaled.
    if (std::all_of(m.begin(), m.end(), [&](const Monitor &mon) { return mon.scale == s; })) {
      scaled = true;
      if (s > 1)
        for (auto &mon : m) mon.x *= s, mon.y *= s, mon.width *= s, mon.height *= s;
      return;
    }
    const auto first_dense = std::find_if(m.begin(), m.end(), [](const Monitor &mon) { return mon.scale > 1; });
    const std::int64_t l = first_dense == m.end() ? 1 : first_dense->scale;
    // Mixed scales work only when the dense monitors agree: 1 with 2 passes, 2 with 3 does not.
    for (const auto &mon : m)
      if (mon.scale >= 2 && mon.scale != l) return;
    const std::size_t n = m.size();
    const auto matrix = monitor_direction_matrix(m);
    std::vector<std::size_t> vertical, horizontal;
    for (std::size_t w = 0; w < n; ++w) {
      if (m[w].scale <= 1) continue;
      std::uint8_t row = 0;
      for (std::size_t j = 0; j < n; ++j) row |= matrix[w * n + j];
      if ((row & kBelow) && (row & kAbove)) vertical.push_back(w);
      if ((row & kLeftOf) && (row & kRightOf)) horizontal.push_back(w);
    }
    if (monitor_topology_limited(1, vertical, matrix, n) || monitor_topology_limited(2, horizontal, matrix, n)) return;
    monitor_scale_dimension(m, matrix, &Monitor::x, &Monitor::width);
    monitor_scale_dimension(m, matrix, &Monitor::y, &Monitor::height);
    scaled = true;
  };
  decide();

  // Heads are placed relative to the leftmost and topmost edges, so monitors at x = -1440 and 0
  // become 0 and 1440. Head i describes monitor i, an order the pairing of heads with monitors
  // relies on.
  std::int64_t x0 = 0, y0 = 0;
  if (!m.empty()) {
    x0 = std::min_element(m.begin(), m.end(), [](auto &a, auto &b) { return a.x < b.x; })->x;
    y0 = std::min_element(m.begin(), m.end(), [](auto &a, auto &b) { return a.y < b.y; })->y;
  }
  std::vector<std::shared_ptr<ZulCocoaDisplayHead>> heads;
  heads.reserve(m.size());
  for (const auto &mon : m) {
    auto h = std::make_shared<ZulCocoaDisplayHead>();
    h->name = mon.name();
    h->isPrimary = mon.isPrimary;
    h->x = monitor_clip_u32(mon.x - x0);
    h->y = monitor_clip_u32(mon.y - y0);
    h->width = monitor_clip_u32(mon.width);
    h->height = monitor_clip_u32(mon.height);
    h->dpi = mon.dpi;
    heads.push_back(std::move(h));
  }
  return {std::make_shared<ZulCocoaDisplayLayout>(heads), scaled};
}

}  // namespace zul::viewer::session
