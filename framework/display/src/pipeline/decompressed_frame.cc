// Decompressed frames, data pieces and tiles.
#include <zul/display/pipeline/decompressed_frame.hpp>

#include <glib.h>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>

namespace dp = zul::display::pipeline;
using zul::display::Rect;

namespace {
// Counting starts at 1, which leaves 0 free: zul_pull_result_get_first_frame_index returns 0 when
// a pull held no first frame.
std::atomic<std::uint64_t> g_frame_index{1};
}

// Cuts rect along the heads of the layout and stores the parts in layout coordinates, returning
// how many were added. With heads of 1920x1080 at x 0 and x 1920, a rect at (1900,10) of 100x50
// splits into 20x50 at (1900,10) and 80x50 at (1920,10); the second reaches its time buffer as
// (0,10). A null layout adds nothing.
std::size_t _ZulDecompressedData::add_dirty_rects(const zul::display::DisplayLayout *layout, Rect rect,
                                                  std::span<dp::TimeBuffer> time_buffers, std::uint64_t stamp) {
  if (layout == nullptr) return 0;
  std::size_t n = 0;
  const auto &heads = layout->heads();
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const Rect &head = heads[i].rect;
    const auto part = rect.intersection(head);
    if (!part) continue;
    // Heads and time buffers are paired by index. A head without a time buffer records its whole
    // intersection, with no narrowing by stamp.
    if (i >= time_buffers.size()) {
      dirty_rects.push_back(*part);
      ++n;
      continue;
    }
    // The intersection lies inside the head, so these differences do not wrap.
    const Rect relative{part->x - head.x, part->y - head.y, part->width, part->height};
    // The time buffer works relative to its head, so each rect it returns is moved back by the
    // head's origin before it is stored.
    for (const Rect &r : time_buffers[i].generate_rects(relative, stamp)) {
      dirty_rects.push_back({Rect::saturating_add(r.x, head.x), Rect::saturating_add(r.y, head.y), r.width, r.height});
      ++n;
    }
  }
  return n;
}

std::uint64_t _ZulDecompressedData::byte_size(std::uint32_t w, std::uint32_t h) const {
  return dp::image_size(image_format, w, h);
}

// A target that is not a buffer counts as 0 bytes, so the tile methods below refuse any tile with
// a non-zero byte size on it.
std::uint64_t _ZulDecompressedData::capacity() const {
  if (const auto *b = std::get_if<dp::BufferHandle>(&target)) return b->as_slice().size();
  return 0;
}

// Places one tile at image_offset, the end of the bytes handed out so far, then advances it. With
// a capacity of 100 and an offset of 60, a tile of 40 bytes fits exactly and the next non-empty
// one is refused. A refusal changes neither the tile list nor the offset.
bool _ZulDecompressedData::add_tile(Rect rect, std::uint32_t num_clips) {
  const std::uint64_t size = byte_size(rect.width, rect.height);
  // The tile stores its offset in 32 bits, so the start of the tile must fit there; its end may
  // lie beyond.
  if (image_offset + size > capacity() || image_offset > UINT32_MAX) return false;
  tiles.push_back({rect.to_c(), static_cast<std::uint32_t>(image_offset), num_clips});
  image_offset += size;
  return true;
}

// Adds n entries that share one offset and one block of bytes, each with a clip count of 1. The
// space is therefore checked and consumed once, not n times.
bool _ZulDecompressedData::add_many_tiles(Rect rect, std::uint32_t n) {
  const std::uint64_t size = byte_size(rect.width, rect.height);
  if (image_offset + size > capacity() || image_offset > UINT32_MAX) return false;
  for (std::uint32_t i = 0; i < n; ++i) tiles.push_back({rect.to_c(), static_cast<std::uint32_t>(image_offset), 1});
  image_offset += size;
  return true;
}

// The caller holds the frame's mutex and passes a non-null piece. Each flag stays true only while
// every piece added so far had the quality-update layer; one other piece clears it, and a later
// purge does not set it again.
void _ZulDecompressedFrame::add_decompressed_data_locked(std::unique_ptr<_ZulDecompressedData> d) {
  if (d->layer != ZUL_DISPLAY_LAYER_QUALITY_UPDATES) qu_only = false;
  if (d->origin_layer != ZUL_DISPLAY_LAYER_QUALITY_UPDATES) origin_qu_only = false;
  decompressed_data.push_back(std::move(d));
}

// Looks at the piece added last and no other. Removing it frees it, so a pointer obtained earlier
// from decompressed_data_for_stream_locked must not be used afterwards.
void _ZulDecompressedFrame::purge_decompressed_data_locked() {
  if (!decompressed_data.empty() && decompressed_data.back()->dirty_rects.empty()) decompressed_data.pop_back();
}

// Returns the first match, or null, which the decompressor takes as the cue to create a piece. The
// frame keeps ownership; the pointer survives growth of the vector because the pieces are held by
// unique_ptr.
_ZulDecompressedData *_ZulDecompressedFrame::decompressed_data_for_stream_locked(std::uint32_t stream_id) {
  for (auto &d : decompressed_data)
    if (d->stream_id == stream_id) return d.get();
  return nullptr;
}

namespace zul::display::pipeline {

DecompressedFrame::DecompressedFrame(std::uint64_t frame_id, std::uint64_t swap_id, std::uint64_t generation,
                                     std::int32_t tile_count, std::uint64_t server_grab_time)
    : f_(new ZulDecompressedFrame) {
  f_->frame_id = frame_id;
  f_->swap_id = swap_id;
  f_->generation = generation;
  f_->tile_count = tile_count;
  f_->server_grab_time = server_grab_time;
  // fetch_add returns the value before the increment, so concurrent constructors each get a
  // different index.
  f_->index = g_frame_index.fetch_add(1);
  f_->creation_time = g_get_monotonic_time();
}

// Copies share one frame object and its mutex; a change made through one handle is seen through
// the others.
DecompressedFrame::DecompressedFrame(const DecompressedFrame &o) noexcept : f_(o.f_) {
  if (f_) f_->refs.fetch_add(1);
}

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. The C
// functions use the same counter, so the last holder may be on either side.
DecompressedFrame::~DecompressedFrame() {
  if (f_ && f_->refs.fetch_sub(1) == 1) delete f_;
}

// Takes a reference of its own before wrapping, because the handle's destructor gives one back.
// The caller's reference is untouched, and the pointer must not be null.
DecompressedFrame DecompressedFrame::from_c(ZulDecompressedFrame *f) noexcept {
  f->refs.fetch_add(1);
  return DecompressedFrame(f);
}

// The guard lives until the end of the function body, so a returned value is read before the mutex
// is released. The macro expands to two statements that declare a local, so it has to be the whole
// body of a method.
#define LOCKED(expr)             \
  std::lock_guard l(f_->mutex);  \
  expr

std::uint64_t DecompressedFrame::server_grab_time() const { LOCKED(return f_->server_grab_time;) }
std::uint64_t DecompressedFrame::server_send_time() const { LOCKED(return f_->server_send_time;) }
void DecompressedFrame::set_server_timestamps(std::uint64_t grab, std::uint64_t send) {
  LOCKED(f_->server_grab_time = grab; f_->server_send_time = send;)
}
void DecompressedFrame::increase_tile_count() { LOCKED(f_->tile_count += 1;) }
void DecompressedFrame::decrease_tile_count() { LOCKED(f_->tile_count -= 1;) }
std::int32_t DecompressedFrame::tile_count() const { LOCKED(return f_->tile_count;) }
// Complete means the count is exactly 0. A frame created with 3 tiles and increased once needs
// four decreases.
bool DecompressedFrame::is_complete() const { LOCKED(return f_->tile_count == 0;) }
void DecompressedFrame::mark_broken() { LOCKED(f_->broken = true;) }
bool DecompressedFrame::is_broken() const { LOCKED(return f_->broken;) }
void DecompressedFrame::mark_first_frame() { LOCKED(f_->first_frame = true;) }
bool DecompressedFrame::is_first_frame() const { LOCKED(return f_->first_frame;) }
bool DecompressedFrame::is_qu_only() const { LOCKED(return f_->qu_only;) }
bool DecompressedFrame::is_origin_qu_only() const { LOCKED(return f_->origin_qu_only;) }
void DecompressedFrame::add_decompressed_data(std::unique_ptr<DecompressedData> d) {
  LOCKED(f_->add_decompressed_data_locked(std::move(d));)
}
void DecompressedFrame::purge_decompressed_data() { LOCKED(f_->purge_decompressed_data_locked();) }
bool DecompressedFrame::has_decompressed_data_for_stream(std::uint32_t stream_id) const {
  LOCKED(return f_->decompressed_data_for_stream_locked(stream_id) != nullptr;)
}
std::size_t DecompressedFrame::n_decompressed_data() const { LOCKED(return f_->decompressed_data.size();) }

#undef LOCKED

// Follows the sequence of frame ids and remembers whether it is broken. From last = 5 and
// unbroken: 5 is Stale, 6 is Accept, 8 is Gap, 9 is Broken, and 10 with recovery is Accept and
// ends the broken run. An incomplete frame leaves last alone, so after an incomplete 6 a plain 7
// counts as a Gap.
UnreliableOutcome UnreliableFrameState::handle_frame(std::uint64_t id, bool received_incomplete, bool recovery) {
  if (received_incomplete) {
    broken = true;
    return UnreliableOutcome::Incomplete;
  }
  const std::uint64_t next = last + 1;
  // This comes before the recovery checks, so an old recovery frame can neither clear the broken
  // state nor move last backwards.
  if (id < next) return UnreliableOutcome::Stale;
  if (id > next) {
    // last advances even over a gap, so the following frame is compared with this one and the same
    // gap is reported once.
    last = id;
    if (recovery) {
      broken = false;
      return UnreliableOutcome::Accept;
    }
    broken = true;
    return UnreliableOutcome::Gap;
  }
  last = id;
  if (recovery) {
    broken = false;
    return UnreliableOutcome::Accept;
  }
  return broken ? UnreliableOutcome::Broken : UnreliableOutcome::Accept;
}

}  // namespace zul::display::pipeline

// ---- C interface -----------------------------------------------------------

extern "C" {

ZulDecompressedFrame *zul_decompressed_frame_ref(ZulDecompressedFrame *frame) {
  ZUL_REQUIRE_THIS(frame);
  frame->refs.fetch_add(1);
  return frame;
}

void zul_decompressed_frame_unref(ZulDecompressedFrame *frame) {
  ZUL_REQUIRE_THIS(frame);
  if (frame->refs.fetch_sub(1) == 1) delete frame;
}

ZUL_DEFINE_BOXED_GET_TYPE(zul_decompressed_frame_get_type, "ZulDecompressedFrame", zul_decompressed_frame_ref,
                          zul_decompressed_frame_unref)

guint64 zul_decompressed_frame_get_frame_id(ZulDecompressedFrame *frame) {
  // The id, index and creation time are filled in by the constructor and read without the mutex,
  // unlike the list of pieces.
  ZUL_REQUIRE_THIS(frame);
  return frame->frame_id;
}
guint64 zul_decompressed_frame_get_index(ZulDecompressedFrame *frame) {
  ZUL_REQUIRE_THIS(frame);
  return frame->index;
}
gint64 zul_decompressed_frame_get_creation_time(ZulDecompressedFrame *frame) {
  ZUL_REQUIRE_THIS(frame);
  return frame->creation_time;
}
gsize zul_decompressed_frame_get_n_decompressed_data(ZulDecompressedFrame *frame) {
  ZUL_REQUIRE_THIS(frame);
  std::lock_guard l(frame->mutex);
  return frame->decompressed_data.size();
}
// The piece still belongs to the frame and the lock ends on return, so the pointer holds while the
// frame lives and the piece is not purged. An index past the end is fatal.
ZulDecompressedData *zul_decompressed_frame_get_decompressed_data(ZulDecompressedFrame *frame, gsize index) {
  ZUL_REQUIRE_THIS(frame);
  std::lock_guard l(frame->mutex);
  if (index >= frame->decompressed_data.size()) zul::fatal("assertion failed: index < n_decompressed_data");
  return frame->decompressed_data[index].get();
}
// Takes ownership of data: the frame deletes it, and the caller must not pass it to
// zul_decompressed_data_free.
void zul_decompressed_frame_add_decompressed_data(ZulDecompressedFrame *frame, ZulDecompressedData *data) {
  ZUL_REQUIRE_THIS(frame);
  ZUL_REQUIRE_NON_NULL(data);
  std::lock_guard l(frame->mutex);
  frame->add_decompressed_data_locked(std::unique_ptr<ZulDecompressedData>(data));
}

void zul_decompressed_data_free(ZulDecompressedData *data) {
  ZUL_REQUIRE_THIS(data);
  delete data;
}

#define DATA_GETTER(type, name, expr)                  \
  type zul_decompressed_data_get_##name(const ZulDecompressedData *data) { \
    ZUL_REQUIRE_THIS(data);                            \
    return expr;                                       \
  }
// data_len is the size of the whole target buffer, while clip_list_size is image_offset, the bytes
// taken by tiles so far.
DATA_GETTER(guint32, stream_id, data->stream_id)
DATA_GETTER(ZulDisplayLayer, layer, data->layer)
DATA_GETTER(ZulDisplayLayer, origin_layer, data->origin_layer)
DATA_GETTER(guint32, image_format, data->image_format)
DATA_GETTER(guint32, width, data->width)
DATA_GETTER(guint32, height, data->height)
DATA_GETTER(gsize, data_len, data->capacity())
DATA_GETTER(gsize, clip_list_size, data->image_offset)
DATA_GETTER(gsize, n_dirty_rects, data->dirty_rects.size())
DATA_GETTER(gsize, n_tiles, data->tiles.size())
#undef DATA_GETTER

gpointer zul_decompressed_data_get_data(const ZulDecompressedData *data) {
  ZUL_REQUIRE_THIS(data);
  // A buffer yields the address of its bytes, a descriptor target the descriptor object itself.
  // The caller must know which kind it has before casting.
  if (const auto *b = std::get_if<dp::BufferHandle>(&data->target)) return b->as_slice().data();
  if (const auto *d = std::get_if<std::shared_ptr<dp::MediaDescriptor>>(&data->target)) return d->get();
  return nullptr;
}

void zul_decompressed_data_get_dirty_rect(const ZulDecompressedData *data, gsize index, ZulRect *rect) {
  ZUL_REQUIRE_THIS(data);
  ZUL_REQUIRE_NON_NULL(rect);
  if (index >= data->dirty_rects.size()) zul::fatal("assertion failed: index < n_dirty_rects");
  *rect = data->dirty_rects[index].to_c();
}

// Points into the tile vector, so adding another tile may invalidate it. It must not go to
// zul_tile_info_free, which is for tiles from zul_tile_info_new.
const ZulTileInfo *zul_decompressed_data_get_tile_info(const ZulDecompressedData *data, gsize index) {
  ZUL_REQUIRE_THIS(data);
  if (index >= data->tiles.size()) zul::fatal("assertion failed: index < n_tiles");
  return &data->tiles[index];
}

ZulTileInfo *zul_tile_info_new(const ZulRect *rect, guint32 offset, guint32 num_clips) {
  ZUL_REQUIRE_NON_NULL(rect);
  return new ZulTileInfo{*rect, offset, num_clips};
}
void zul_tile_info_free(ZulTileInfo *tile_info) {
  ZUL_REQUIRE_NON_NULL(tile_info);
  delete tile_info;
}
void zul_tile_info_get_rect(const ZulTileInfo *tile_info, ZulRect *rect) {
  ZUL_REQUIRE_NON_NULL(tile_info);
  ZUL_REQUIRE_NON_NULL(rect);
  *rect = tile_info->rect;
}
guint32 zul_tile_info_get_offset(const ZulTileInfo *tile_info) {
  ZUL_REQUIRE_NON_NULL(tile_info);
  return tile_info->offset;
}
guint32 zul_tile_info_get_num_clips(const ZulTileInfo *tile_info) {
  ZUL_REQUIRE_NON_NULL(tile_info);
  return tile_info->num_clips;
}

}  // extern "C"
