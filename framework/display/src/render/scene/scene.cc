/*
 * Turns decompressed frames into per-head draw commands, drops rectangles whose cells newer ones
 * already cover, and passes the rest to a SceneSink. update() runs the pass in a fixed order:
 * layout, commands, culling, completeness, change records, drawing, clearing. Changes are tracked
 * only while the whole picture is complete, that is, once the cells of each head have been painted
 * since the last layout. They are filed under a generation number, which changed_since() and
 * needs_draw() later compare with the caller's own. presented() and mark_presented() close the
 * timing and first-frame tracking that update() opens.
 */
#include <zul/display/scene/scene.hpp>

#include <algorithm>
#include <limits>
#include <new>

#include <zul/log.hpp>

namespace zul::display::render::scene {

namespace {

constexpr std::string_view kSceneTarget = "ZUL:gl-renderer";

// Division rounded up, so a partial cell at the edge counts: 1080 pixels in cells of 32 give 34.
// The sum is taken in 64 bits because px + cell - 1 could wrap in 32.
std::uint32_t scene_cells(std::uint32_t px, std::uint32_t cell) { return static_cast<std::uint32_t>((std::uint64_t{px} + cell - 1) / cell); }

bool scene_touches(const Rect &head, const Rect &r) { return head.intersection(r).has_value(); }

}  // namespace

// ---- cell bitmap ------------------------------------------------------------

bool CellBitmap::reset(std::uint32_t width_px, std::uint32_t height_px) {
  cols_ = scene_cells(width_px, kSceneCell);
  rows_ = scene_cells(height_px, kSceneCell);
  bits_ = std::uint64_t{cols_} * rows_;
  // On failure the bitmap falls back to zero cells. cell_range then clamps to empty ranges, set()
  // touches no word, and full() reports true.
  try {
    words_.assign(static_cast<std::size_t>((bits_ + 31) / 32), 0);
  } catch (const std::bad_alloc &) {
    ZUL_LOG_WARN(kSceneTarget, "Failed to allocate memory for bitmap, size: {}x{}", cols_, rows_);
    cols_ = rows_ = 0;
    bits_ = 0;
    words_.clear();
    return false;
  }
  return true;
}

void CellBitmap::clear() noexcept { std::fill(words_.begin(), words_.end(), 0u); }

// Ranges are half-open and not checked here; callers pass the clamped result of cell_range. With
// 60 columns, column 5 of row 2 is bit 125, which is bit 29 of word 3.
void CellBitmap::set(std::uint32_t c0, std::uint32_t r0, std::uint32_t c1, std::uint32_t r1) noexcept {
  for (std::uint32_t r = r0; r < r1; ++r)
    for (std::uint32_t c = c0; c < c1; ++c) {
      const std::uint64_t bit = std::uint64_t{r} * cols_ + c;
      words_[bit / 32] |= 1u << (bit % 32);
    }
}

// An empty range counts as set. In cull() this drops the rectangles of an older command that lie
// wholly off the head.
bool CellBitmap::all_set(std::uint32_t c0, std::uint32_t r0, std::uint32_t c1, std::uint32_t r1) const noexcept {
  for (std::uint32_t r = r0; r < r1; ++r)
    for (std::uint32_t c = c0; c < c1; ++c) {
      const std::uint64_t bit = std::uint64_t{r} * cols_ + c;
      if (!(words_[bit / 32] & (1u << (bit % 32)))) return false;
    }
  return true;
}

bool CellBitmap::full() const noexcept {
  if (bits_ == 0) return true;
  const std::size_t whole = static_cast<std::size_t>(bits_ / 32);
  for (std::size_t i = 0; i < whole; ++i)
    if (words_[i] != 0xffffffffu) return false;
  const unsigned rest = static_cast<unsigned>(bits_ % 32);
  // The test for rest == 0 comes first because words_[whole] would then lie past the end. With
  // 2040 bits, 63 whole words leave 24 bits and the mask 0xffffff.
  return rest == 0 || (words_[whole] & ((1u << rest) - 1)) == ((1u << rest) - 1);
}

// Rounds a rectangle outward to the cells it touches, relative to the head and clamped to the
// grid. With cells of 32, x 40 and width 50 give c0 = 1 and c1 = 121 / 32 = 3, so columns 1 and 2.
CellRange cell_range(const Rect &r, const Rect &head, std::uint32_t cols, std::uint32_t rows,
                     std::uint32_t cell) noexcept {
  // Server rectangles may lie anywhere: relative positions in 64 bits.
  const std::int64_t x = std::int64_t{r.x} - head.x, y = std::int64_t{r.y} - head.y;
  const auto clamp_to = [](std::int64_t v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, limit));
  };
  const std::int64_t c = cell;
  // Floor division, so a rectangle left of or above the head starts before it.
  const auto floor_div = [c](std::int64_t v) { return v >= 0 ? v / c : -((-v + c - 1) / c); };
  CellRange out;
  out.c0 = clamp_to(floor_div(x), cols);
  out.r0 = clamp_to(floor_div(y), rows);
  out.c1 = clamp_to(floor_div(x + r.width + c - 1), cols);
  out.r1 = clamp_to(floor_div(y + r.height + c - 1), rows);
  // Without this, a zero width at x 40 would still round up to one cell.
  if (r.is_empty()) out.c1 = out.c0;
  return out;
}

// ---- scene ------------------------------------------------------------------

void Scene::set_layout(const DisplayLayout &layout) {
  // Per-head state starts again from nothing. The pending mask goes too, as its bits are indexes
  // into the old list of heads.
  targets_.clear();
  pending_ = false;
  pending_time_ = 0;
  pending_mask_ = 0;
  targets_.reserve(layout.heads().size());
  for (const DisplayHead &head : layout.heads()) {
    Target t;
    t.rect = head.rect;
    // Nothing of the new picture is known until its first change.
    t.changes_forgotten = std::numeric_limits<std::uint64_t>::max();
    t.painted.reset(head.rect.width, head.rect.height);
    t.coverage.reset(head.rect.width, head.rect.height);
    // The debug grid exists only when debug_us_ was set at the time of the layout; mark_debug
    // treats a grid with no columns or rows as absent.
    if (debug_us_ != 0) {
      t.grid_cols = scene_cells(head.rect.width, kPackedRectUnit);
      t.grid_rows = scene_cells(head.rect.height, kPackedRectUnit);
      const std::size_t n = static_cast<std::size_t>(t.grid_cols) * t.grid_rows;
      try {
        // The minimum value marks a cell that no frame has painted yet.
        t.grid_time.assign(n, std::numeric_limits<std::int64_t>::min());
        t.grid_layer.assign(n, 0);
      } catch (const std::bad_alloc &) {
        ZUL_LOG_WARN(kSceneTarget, "Failed to allocate memory for bitmap, size: {}x{}", t.grid_cols, t.grid_rows);
        t.grid_cols = t.grid_rows = 0;
      }
    }
    targets_.push_back(std::move(t));
  }
}

// Walks the commands from newest to oldest, marking cells as covered, and keeps an older rectangle
// only if it touches a cell not yet marked. Afterwards count and compacted_offset describe the
// survivors: if commands of 3 and 2 rectangles keep 1 and 2, their compacted offsets are 0 and 1
// and the total is 3.
void Scene::cull(Target &t) {
  t.coverage.clear();
  t.kept.resize(t.total);
  const std::uint32_t cols = t.coverage.cols(), rows = t.coverage.rows();
  for (std::size_t ci = t.commands.size(); ci-- > 0;) {
    DrawCommand &cmd = t.commands[ci];
    // Rectangles of the newest command are kept without a coverage test, even where they overlap
    // each other.
    const bool newest = ci + 1 == t.commands.size();
    for (std::uint32_t i = 0; i < cmd.count; ++i) {
      const CellRange cr = cell_range(cmd.data->dirty_rects[i], t.rect, cols, rows);
      // Done before the cull test, because a culled rectangle still counts towards a complete
      // picture.
      if (!t.complete) t.painted.set(cr.c0, cr.r0, cr.c1, cr.r1);
      if (!newest && t.coverage.all_set(cr.c0, cr.r0, cr.c1, cr.r1)) continue;
      t.coverage.set(cr.c0, cr.r0, cr.c1, cr.r1);
      t.kept.set(cmd.initial_offset + i);
    }
  }
  // Kept counts per command (bits of its range), then compaction.
  std::uint32_t sum = 0;
  for (DrawCommand &cmd : t.commands) {
    std::uint32_t kept = 0;
    // Needs the old count and initial_offset, so it runs before count is overwritten. The kept
    // bits themselves stay at their original positions.
    for (std::uint32_t i = 0; i < cmd.count; ++i) kept += t.kept.test(cmd.initial_offset + i) ? 1 : 0;
    cmd.count = kept;
    cmd.compacted_offset = sum;
    sum += kept;
  }
  t.total = sum;
  // Completeness sticks: it is not withdrawn until set_layout builds new targets.
  if (!t.complete && t.painted.full()) t.complete = true;
}

// Remembers for each grid cell the newest frame time and its layer, then emits a quad for each
// cell painted within the last debug_us_ microseconds. It goes through the full dirty_rects list
// rather than cmd.count, so culled rectangles are marked as well.
void Scene::mark_debug(Target &t, std::int64_t now_us) {
  if (t.grid_cols == 0 || t.grid_rows == 0) {
    t.debug_quad_count = 0;
    t.debug_quads.clear();
    return;
  }
  for (const DrawCommand &cmd : t.commands) {
    const std::int64_t created = cmd.frame.creation_time();
    for (std::size_t i = 0; i < cmd.data->dirty_rects.size(); ++i) {
      const CellRange cr = cell_range(cmd.data->dirty_rects[i], t.rect, t.grid_cols, t.grid_rows, kPackedRectUnit);
      for (std::uint32_t r = cr.r0; r < cr.r1; ++r)
        for (std::uint32_t c = cr.c0; c < cr.c1; ++c) {
          const std::size_t at = static_cast<std::size_t>(r) * t.grid_cols + c;
          // Strictly older only: with equal times the command that came first keeps the cell.
          if (t.grid_time[at] < created) {
            t.grid_time[at] = created;
            t.grid_layer[at] = static_cast<std::uint32_t>(cmd.data->origin_layer);
          }
        }
    }
  }
  t.debug_quads.clear();
  t.debug_quad_count = 0;
  const double d = static_cast<double>(debug_us_);
  for (std::uint32_t r = 0; r < t.grid_rows; ++r)
    for (std::uint32_t c = 0; c < t.grid_cols; ++c) {
      const std::size_t at = static_cast<std::size_t>(r) * t.grid_cols + c;
      const std::int64_t time = t.grid_time[at];
      // The first test also keeps the minimum value, which stands for no paint, out of the age
      // comparison.
      if (time == std::numeric_limits<std::int64_t>::min() || time <= now_us - static_cast<std::int64_t>(debug_us_))
        continue;
      // Column in bits 0-7, row in bits 8-15, layer from bit 16: column 3, row 2, layer 1 give
      // 0x10203.
      const std::uint32_t packed = (c & 0xff) | ((r & 0xff) << 8) | (t.grid_layer[at] << 16);
      // Time in units of debug_us_: 3,000,000 with a debug_us_ of 2,000,000 becomes 1.5. Its bit
      // pattern is copied so that it can share the integer vector with the packed cell.
      const float ft = static_cast<float>(static_cast<double>(time) / d);
      std::uint32_t bits;
      static_assert(sizeof bits == sizeof ft);
      __builtin_memcpy(&bits, &ft, sizeof bits);
      for (int v = 0; v < 6; ++v) {
        t.debug_quads.push_back(packed);
        t.debug_quads.push_back(bits);
      }
      ++t.debug_quad_count;
    }
}

// Returns the new generation, or 0 when nothing changed and the generation stays as it was.
std::uint64_t Scene::update(std::uint64_t first_frame_index, const DisplayLayout *layout,
                            std::span<const pipeline::DecompressedFrame> frames, const SceneCursor &cursor,
                            std::int32_t x, std::int32_t y, bool cursor_changed, SceneSink &sink,
                            std::int64_t now_us) {
  // Read before the layout is applied, so that a picture which becomes incomplete with the new
  // layout shows up as a change.
  const bool was_complete = complete_;
  if (layout) {
    set_layout(*layout);
    sink.layout_changed(targets_);
  }
  x_ = x;
  y_ = y;
  if (cursor_changed) cursor_ = cursor;

  // Commands, in delivery order; the frames stay locked until drawn.
  std::vector<std::unique_lock<std::mutex>> locks;
  // The same frame may be delivered twice, and locking its mutex again from this thread would be
  // undefined. The locks last until the return, because commands hold raw pointers into the frame
  // data.
  std::vector<const ZulDecompressedFrame *> locked;
  for (const pipeline::DecompressedFrame &frame : frames) {
    if (std::find(locked.begin(), locked.end(), &frame.inner()) == locked.end()) {
      locks.push_back(frame.lock());
      locked.push_back(&frame.inner());
    }
    std::uint32_t mask = 0;
    for (const auto &piece : frame.inner().decompressed_data) {
      if (!piece) continue;
      const pipeline::DecompressedData &d = *piece;
      if (d.dirty_rects.empty()) {
        ZUL_LOG_DEBUG(kSceneTarget, "Discarding decompressed data {}: dirty rect list is empty",
                      static_cast<const void *>(&d));
        continue;
      }
      std::uint64_t clips = 0;
      for (const pipeline::TileInfo &tile : d.tiles) clips += tile.num_clips;
      // write_clip_records assigns rectangles to tiles by running count, so a mismatch would pair
      // them with the wrong tiles.
      if (clips != d.dirty_rects.size()) {
        ZUL_LOG_WARN(kSceneTarget, "Discarding decompressed data {}: dirty rect count {} is not equal to clip count {}",
                     static_cast<const void *>(&d), d.dirty_rects.size(), clips);
        continue;
      }
      // A piece goes to every head one of its rectangles lies on (a tile
      // that spans two heads has rectangles on both).
      bool placed = false;
      for (std::size_t ti = 0; ti < targets_.size(); ++ti) {
        Target &t = targets_[ti];
        if (!std::any_of(d.dirty_rects.begin(), d.dirty_rects.end(),
                         [&](const Rect &r) { return scene_touches(t.rect, r); }))
          continue;
        placed = true;
        // Index 0 means no first frame is tracked. Further pieces of the same frame do not restart
        // the tracking.
        if (first_frame_index != 0 && frame.index() == first_frame_index &&
            !(t.first_frame_pending && t.first_frame_id == frame.frame_id())) {
          t.first_frame_id = frame.frame_id();
          t.first_frame_pending = true;
          t.first_frame_rendered = false;
          t.first_frame_presented = false;
          ZUL_LOG_INFO(kSceneTarget, "Rendering first frame ({})", frame.frame_id());
        }
        const auto count = static_cast<std::uint32_t>(d.dirty_rects.size());
        // The command takes the piece's whole rectangle list, including those off this head;
        // t.total gives it its own run of bits in kept.
        t.commands.push_back({frame, &d, t.total, 0, count});
        t.total += count;
        // The mask has 32 bits, so heads from index 32 on take no part in the presentation timing.
        if (ti < 32) mask |= 1u << ti;
      }
      if (!placed) {
        const Rect &r = d.dirty_rects.front();
        ZUL_LOG_WARN(kSceneTarget, "Discarding decompressed data {}: dirty rect {},{} {}x{} is not contained in any frame",
                     static_cast<const void *>(&d), r.x, r.y, r.width, r.height);
      }
    }
    // Only the first frame sets the time and mask; later ones are not timed until presented() has
    // cleared them.
    if (mask != 0 && !pending_) {
      pending_ = true;
      pending_time_ = frame.creation_time();
      pending_mask_ = mask;
    }
  }

  for (Target &t : targets_)
    if (!t.commands.empty()) cull(t);
  // all_of is true for an empty list, so a scene without heads is excluded explicitly.
  complete_ = !targets_.empty() && std::all_of(targets_.begin(), targets_.end(), [](const Target &t) { return t.complete; });
  const bool completeness_changed = complete_ != was_complete;
  const std::uint64_t next = generation_ + 1;

  // Covers heads without commands too, since their marked cells expire as time passes.
  if (debug_us_ != 0)
    for (Target &t : targets_) mark_debug(t, now_us);

  bool any_changed = false;
  if (complete_) {
    for (Target &t : targets_) {
      bool changed = false;
      bool cursor_new = false;
      if (t.last_cursor != cursor_.id) {
        cursor_new = true;
        t.last_cursor = cursor_.id;
      }
      std::optional<Rect> on_head;
      if (cursor_.id) {
        // Computed in 64 bits and clamped because Rect coordinates are unsigned: a pointer at x 3
        // with hotspot 8 starts at 0.
        const Rect cr{static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{x_} - cursor_.hotspot_x, 0)),
                      static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{y_} - cursor_.hotspot_y, 0)),
                      cursor_.width, cursor_.height};
        on_head = cr.intersection(t.rect);
      }
      // Entering or leaving a head counts as a new cursor, so the head it left is redrawn without
      // it.
      if (on_head.has_value() != t.last_cursor_intersects) {
        cursor_new = true;
        t.last_cursor_intersects = on_head.has_value();
      }
      if (on_head && *on_head != t.last_cursor_rect) {
        t.last_cursor_rect = *on_head;
        changed = true;
      } else {
        changed = cursor_new || completeness_changed || t.total > 0;
      }
      if (changed) {
        t.last_change_generation = next;
        any_changed = true;
        // Has to happen before the commands are cleared below, because the change is built from
        // their rectangles.
        record_change(t, next, completeness_changed);
      }
    }
  }

  for (std::size_t i = 0; i < targets_.size(); ++i) {
    Target &t = targets_[i];
    // draw() stands before the first-frame flags so that a head with kept rectangles is drawn
    // whatever their state. It is also called while the picture is still incomplete.
    if (t.total > 0 && sink.draw(i, t) && t.first_frame_pending && !t.first_frame_rendered) {
      ZUL_LOG_INFO(kSceneTarget, "Rendered first frame ({})", t.first_frame_id);
      t.first_frame_rendered = true;
    }
  }
  for (Target &t : targets_) {
    if (t.first_frame_pending && !t.first_frame_rendered) {
      // Said once: the frame is not tracked further.
      ZUL_LOG_WARN(kSceneTarget, "First frame ({}) was not rendered", t.first_frame_id);
      t.first_frame_pending = false;
    }
    t.commands.clear();
    t.total = 0;
  }

  // With debugging on, each update gets a new generation even if no head changed.
  if (completeness_changed || debug_us_ != 0 || any_changed) {
    generation_ = next;
    return next;
  }
  return 0;
}

// What generation `next` repainted of the head: the rectangles of its
// commands (before culling: a culled rectangle lay under a newer one of the
// same flush), or the whole head when the picture was completed.
void Scene::record_change(Target &t, std::uint64_t next, bool whole) {
  Target::Change c;
  c.generation = next;
  if (whole) {
    c.rects.push_back(t.rect);
    // Every older generation gets the whole head from this one.
    t.changes.clear();
    t.changes_forgotten = 0;
  } else {
    // Past kChangeRects rectangles the change is their bounding box.
    std::optional<Rect> box;
    for (const DrawCommand &command : t.commands) {
      if (command.data == nullptr) continue;
      for (const Rect &r : command.data->dirty_rects) {
        const auto on_head = r.intersection(t.rect);
        if (!on_head) continue;
        if (box) {
          box = box->united(*on_head);
        } else if (c.rects.size() < kChangeRects) {
          c.rects.push_back(*on_head);
        } else {
          // The first rectangle over the limit starts the box, which then takes in those already
          // listed; later ones only widen it.
          box = *on_head;
          for (const Rect &kept : c.rects) box = box->united(kept);
        }
      }
    }
    if (box) c.rects.assign(1, *box);
  }
  // Dropping the oldest entry moves the horizon. After generation 5 is dropped, a caller at 5 can
  // still be answered, while one at 4 cannot.
  if (t.changes.size() >= kChangesKept) {
    t.changes_forgotten = t.changes.front().generation;
    t.changes.erase(t.changes.begin());
  }
  t.changes.push_back(std::move(c));
}

// Collects what was repainted after generation on the head whose rectangle equals rect. No value
// means the answer is not known; an empty list means nothing was repainted. Rectangles may repeat
// or overlap across generations.
std::optional<std::vector<Rect>> Scene::changed_since(std::uint64_t generation, const Rect &rect) const {
  if (debug_us_ != 0) return std::nullopt;
  for (const Target &t : targets_) {
    if (t.rect != rect) continue;
    if (t.changes_forgotten > generation) return std::nullopt;
    std::vector<Rect> out;
    for (const Target::Change &c : t.changes)
      if (c.generation > generation) out.insert(out.end(), c.rects.begin(), c.rects.end());
    return out;
  }
  return std::nullopt;
}

// Unlike changed_since, this includes a change made by generation itself. A rectangle that matches
// no head gives false.
bool Scene::needs_draw(std::uint64_t generation, const Rect &rect) const noexcept {
  if (debug_us_ != 0) return true;
  for (const Target &t : targets_)
    if (t.rect == rect) return t.last_change_generation >= generation;
  return false;
}

// Gives the creation time once the last head owed a presentation reports. With mask 0b11, head 0
// yields nothing and head 1 then yields the time. The range check precedes the shift, which is
// undefined for 32 or more.
std::optional<std::int64_t> Scene::presented(std::size_t head) noexcept {
  if (pending_mask_ == 0 || head >= 32 || !(pending_mask_ & (1u << head))) return std::nullopt;
  pending_mask_ &= ~(1u << head);
  if (pending_mask_ != 0) return std::nullopt;
  pending_ = false;
  const std::int64_t t = pending_time_;
  pending_time_ = 0;
  return t;
}

// True once per tracked first frame. After update(), a pending first frame is also a rendered one,
// as the others were given up there. The pending flag stays set, so the same frame id does not
// start tracking again.
bool Scene::mark_presented(std::size_t head) noexcept {
  if (head >= targets_.size()) return false;
  Target &t = targets_[head];
  if (!t.first_frame_pending || t.first_frame_presented) return false;
  t.first_frame_presented = true;
  ZUL_LOG_INFO(kSceneTarget, "Presented first frame ({})", t.first_frame_id);
  return true;
}

}  // namespace zul::display::render::scene
