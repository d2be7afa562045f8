// The renderer's scene, without GL: one target per head of the layout, the
// draw commands a flush's decoded pieces make on them, culling of
// rectangles that newer pieces of the same flush cover (16 px coverage
// cells), compaction of the kept rectangles into consecutive clip records,
// completeness (every 16 px cell of every head painted since the layout),
// and the generation rules that tell the views which heads changed. The GL
// renderer hands it each flush and draws what it keeps through a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/rect.hpp>

#include <zul/display/scene/clip_records.hpp>

namespace zul::display::render::scene {

inline constexpr std::uint32_t kSceneCell = 16;
// Cells of the debug layer's grids.
inline constexpr std::uint32_t kPackedRectUnit = 32;
// Changes kept per head, and rectangles per change (more become their
// bounding box).
inline constexpr std::size_t kChangesKept = 16;
inline constexpr std::size_t kChangeRects = 32;

// One bit per 16 px cell of a head (a partial cell counts as a cell).
class CellBitmap {
 public:
  // False when the bitmap could not be allocated (it is then empty).
  bool reset(std::uint32_t width_px, std::uint32_t height_px);
  void clear() noexcept;
  std::uint32_t cols() const noexcept { return cols_; }
  std::uint32_t rows() const noexcept { return rows_; }
  void set(std::uint32_t c0, std::uint32_t r0, std::uint32_t c1, std::uint32_t r1) noexcept;
  // Every cell of the range is set (true for an empty range).
  bool all_set(std::uint32_t c0, std::uint32_t r0, std::uint32_t c1, std::uint32_t r1) const noexcept;
  bool full() const noexcept;

 private:
  std::uint32_t cols_ = 0, rows_ = 0;
  std::uint64_t bits_ = 0;
  std::vector<std::uint32_t> words_;
};

// A cell range [c0, c1) x [r0, r1) of the rectangle `r` on a head at
// `head`, clamped to the bitmap.
struct CellRange {
  std::uint32_t c0 = 0, r0 = 0, c1 = 0, r1 = 0;
  bool empty() const noexcept { return c0 >= c1 || r0 >= r1; }
};
CellRange cell_range(const Rect &r, const Rect &head, std::uint32_t cols, std::uint32_t rows,
                     std::uint32_t cell = kSceneCell) noexcept;

// One piece of decoded data on one target.
struct DrawCommand {
  pipeline::DecompressedFrame frame;
  const pipeline::DecompressedData *data = nullptr;
  std::uint32_t initial_offset = 0;    // its rectangles' first bit in the target's kept set
  std::uint32_t compacted_offset = 0;  // its first record among the target's kept ones
  std::uint32_t count = 0;             // rectangles; after culling, the kept ones
};

struct Target {
  Rect rect;
  std::uint32_t total = 0;  // rectangles of the commands; after culling, the kept ones
  bool complete = false;
  CellBitmap painted, coverage;
  KeptSet kept;
  std::uint64_t first_frame_id = 0;
  bool first_frame_pending = false, first_frame_rendered = false, first_frame_presented = false;
  std::uint64_t last_change_generation = 0;
  // The picture's latest changes, oldest first (at most kChangesKept): what
  // each generation that changed the head repainted of it, so a consumer
  // showing parts of the head repaints only the parts that changed. Older
  // generations than `changes_forgotten` are not known (after a layout,
  // until the head's first change).
  struct Change {
    std::uint64_t generation = 0;
    std::vector<Rect> rects;  // desktop coordinates, within the head; none for a cursor-only change
  };
  std::vector<Change> changes;
  std::uint64_t changes_forgotten = 0;
  std::vector<DrawCommand> commands;
  // What the head showed of the cursor at its last change.
  const void *last_cursor = nullptr;
  Rect last_cursor_rect;
  bool last_cursor_intersects = false;
  // Debug layer: per 32 px cell the newest piece's creation time and origin
  // layer, and the quads (two u32 per vertex, six vertices) prepared for it.
  std::uint32_t grid_cols = 0, grid_rows = 0;
  std::vector<std::int64_t> grid_time;
  std::vector<std::uint32_t> grid_layer;
  std::vector<std::uint32_t> debug_quads;
  std::uint32_t debug_quad_count = 0;
};

// The cursor drawn over the heads (identity only: any address; null for none).
struct SceneCursor {
  const void *id = nullptr;
  std::int32_t hotspot_x = 0, hotspot_y = 0;
  std::uint32_t width = 0, height = 0;
};

// What draws a scene: told of a new layout's targets, then given each
// target with kept rectangles (its commands' counts and compacted offsets
// are final, the kept set numbers their rectangles from their initial
// offsets). `draw` returns false when nothing could be drawn.
class SceneSink {
 public:
  virtual ~SceneSink() = default;
  virtual void layout_changed(std::span<Target> targets) = 0;
  virtual bool draw(std::size_t index, Target &target) = 0;
};

class Scene {
 public:
  // Debug layer duration in µs (0: off).
  explicit Scene(std::uint32_t debug_duration_us = 0) : debug_us_(debug_duration_us) {}

  // One flush: `layout` (a new one, or null), the frames due now in
  // delivery order, the cursor and its hotspot's desktop position; the
  // cursor's image and geometry are taken only when `cursor_changed`.
  // Returns the new generation, or 0 when nothing is to be shown again.
  std::uint64_t update(std::uint64_t first_frame_index, const DisplayLayout *layout,
                       std::span<const pipeline::DecompressedFrame> frames, const SceneCursor &cursor,
                       std::int32_t x, std::int32_t y, bool cursor_changed, SceneSink &sink,
                       std::int64_t now_us = 0);

  bool is_complete() const noexcept { return complete_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // True with the debug layer on, or when the head at `rect` changed at or
  // after `generation`.
  bool needs_draw(std::uint64_t generation, const Rect &rect) const noexcept;
  // The rectangles of the head at `rect` that the picture changed in after
  // `generation` (desktop coordinates; empty when none did), or none when
  // that is not known: no such head, the debug layer on, or a generation
  // older than the head's kept changes.
  std::optional<std::vector<Rect>> changed_since(std::uint64_t generation, const Rect &rect) const;
  std::span<const Target> targets() const noexcept { return targets_; }
  std::span<Target> targets() noexcept { return targets_; }
  const SceneCursor &cursor() const noexcept { return cursor_; }
  std::int32_t cursor_x() const noexcept { return x_; }
  std::int32_t cursor_y() const noexcept { return y_; }
  // The tracked frame's creation time once the last of its heads is
  // presented (drawn by a view); none before or for other heads.
  std::optional<std::int64_t> presented(std::size_t head) noexcept;
  // The first-frame bookkeeping of a head drawn by a view: true the first
  // time a pending first frame is presented.
  bool mark_presented(std::size_t head) noexcept;
  std::uint32_t debug_duration() const noexcept { return debug_us_; }

 private:
  void set_layout(const DisplayLayout &layout);
  void cull(Target &t);
  void record_change(Target &t, std::uint64_t next, bool whole);
  void mark_debug(Target &t, std::int64_t now_us);

  std::uint32_t debug_us_ = 0;
  std::vector<Target> targets_;
  bool complete_ = false;
  std::uint64_t generation_ = 0;
  SceneCursor cursor_;
  std::int32_t x_ = 0, y_ = 0;
  std::int64_t pending_time_ = 0;
  bool pending_ = false;
  std::uint32_t pending_mask_ = 0;
};

}  // namespace zul::display::render::scene
