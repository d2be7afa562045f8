// Image formats, media descriptors and the buffer pool.
#include <zul/display/pipeline/image.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>

namespace zul::display::pipeline {

// A layout is valid when it has exactly one bit set, at or below 0x10. l & (l - 1) clears the
// lowest set bit, so 0x08 leaves 0 and passes, while 0x03 leaves 0x02 and is refused.
bool layout_valid(ImageFormat f) {
  const std::uint32_t l = layout_of(f);
  return l != 0 && (l & (l - 1)) == 0 && l <= 0x10;
}

// An invalid layout has no planes, so loops over the planes do nothing for it. The default case
// serves the two layouts with three separate planes, I444 and I420.
std::uint32_t plane_count(ImageFormat f) {
  if (!layout_valid(f)) return 0;
  switch (layout_of(f)) {
    case fmt_bits::BGRA:
    case fmt_bits::RGB: return 1;
    case fmt_bits::NV12: return 2;
    default: return 3;
  }
}

// Each pair is the bytes per sample position, then the shift that reduces both width and height.
// NV12 keeps its two chroma channels interleaved in plane 1, hence {2, 1}, where I420 spreads them
// over planes 1 and 2 as {1, 1}.
PlaneAttrs plane_attrs(ImageFormat f, std::uint32_t plane) {
  if (!layout_valid(f) || plane >= 3) return {};
  switch (layout_of(f)) {
    case fmt_bits::BGRA: return plane == 0 ? PlaneAttrs{4, 0} : PlaneAttrs{};
    case fmt_bits::RGB: return plane == 0 ? PlaneAttrs{3, 0} : PlaneAttrs{};
    case fmt_bits::I444: return {1, 0};
    case fmt_bits::I420: return plane == 0 ? PlaneAttrs{1, 0} : PlaneAttrs{1, 1};
    case fmt_bits::NV12:
      if (plane == 0) return {1, 0};
      if (plane == 1) return {2, 1};
      return {};
  }
  return {};
}

// Sums the tightly packed planes, without row padding. For I420 at 1920x1080 that is 2073600 +
// 518400 + 518400 = 3110400 bytes; NV12 gives the same total from two planes.
std::uint64_t layout_size(ImageFormat f, std::uint32_t width, std::uint32_t height) {
  std::uint64_t total = 0;
  for (std::uint32_t p = 0; p < plane_count(f); ++p) {
    const PlaneAttrs a = plane_attrs(f, p);
    total += a.channels * plane_dim(width, a.shift) * plane_dim(height, a.shift);
  }
  return total;
}

// Only pictures in plain memory have a byte size here; a format with another source gives 0, even
// though layout_size could compute one.
std::uint64_t image_size(ImageFormat f, std::uint32_t width, std::uint32_t height) {
  if (!layout_valid(f) || source_of(f) != fmt_bits::MEM) return 0;
  return layout_size(f, width, height);
}

// The pixel step on which every plane starts at a whole sample: 2 for I420 and NV12, 1 for the
// other layouts, and 0 for an invalid layout or one not in memory.
std::uint32_t mcu(ImageFormat f) {
  if (!layout_valid(f) || source_of(f) != fmt_bits::MEM) return 0;
  std::uint32_t m = 1;
  for (std::uint32_t p = 0; p < 3; ++p) m = std::max(m, 1u << plane_attrs(f, p).shift);
  return m;
}

namespace {
// One table per field of a format: a field holds exactly one of its bits.
constexpr auto kImageLayoutTexts = zul::enum_texts<std::uint32_t>({
    {fmt_bits::BGRA, "BGRA"},
    {fmt_bits::RGB, "RGB"},
    {fmt_bits::I444, "I444"},
    {fmt_bits::I420, "I420"},
    {fmt_bits::NV12, "Nv12"},
});
constexpr auto kImageSourceTexts = zul::enum_texts<std::uint32_t>({
    {fmt_bits::MEM, "Mem"},
    {fmt_bits::VA, "VA"},
    {fmt_bits::VT, "VT"},
    {fmt_bits::FFMPEG, "Ffmpeg"},
});
constexpr auto kImageColorSpaceTexts = zul::enum_texts<std::uint32_t>({
    {fmt_bits::CS_RGB, "RGB"},
    {fmt_bits::BT601, "BT601"},
    {fmt_bits::BT709, "BT709"},
});
}  // namespace

std::string format_text(ImageFormat f) {
  return fmt::format("{{ layout: {}, source: {}, color-space: {}, flags: [ full_range: {} ] }}",
                     kImageLayoutTexts.text(layout_of(f), "Invalid"), kImageSourceTexts.text(source_of(f), "Invalid"),
                     kImageColorSpaceTexts.text(color_space_of(f), "Invalid"), (f & fmt_bits::FULL_RANGE) != 0);
}

// ---- buffer pool -----------------------------------------------------------

// A picture-sized buffer is mapped rather than allocated: the kernel hands
// out zeroed pages on first touch, so the decoder's first writes fault them
// in on its own thread, where a memset would have touched every page on the
// thread that asked for the buffer (the channel's, once per pooled buffer).
// Under AddressSanitizer every buffer stays on the heap, so that a write past
// its end is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define ZUL_ALIGNED_BUF_MAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test is nested because a preprocessor without that macro could not parse the
// call inside a combined condition.
#define ZUL_ALIGNED_BUF_MAP 0
#endif
#endif
#ifndef ZUL_ALIGNED_BUF_MAP
#define ZUL_ALIGNED_BUF_MAP 1
#endif
// Compared with the size after rounding up to whole blocks, so a request a few bytes below the
// limit may still be mapped.
constexpr std::size_t kAlignedBufMapBytes = 256 * 1024;

// The size is rounded up to whole 32-byte blocks: 33 bytes become 2 blocks, 64 bytes. Either
// branch yields zeroed memory aligned to at least 32 bytes, since a mapping starts on a page
// boundary.
AlignedBuf::AlignedBuf(std::size_t size) : blocks_((size + 31) / 32) {
  if (blocks_ == 0) return;
  const std::size_t bytes = blocks_ * 32;
  if (ZUL_ALIGNED_BUF_MAP && bytes >= kAlignedBufMapBytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t *>(p);
    mapped_ = true;
    return;
  }
  // aligned_alloc wants a size that is a multiple of the alignment, which the block rounding
  // provides. Its memory is uninitialised, so the memset is needed to match the zeroed pages of a
  // mapping.
  data_ = static_cast<std::uint8_t *>(std::aligned_alloc(32, bytes));
  if (data_ == nullptr) throw std::bad_alloc();
  std::memset(data_, 0, bytes);
}

// mapped_ records which allocator supplied the memory; munmap and free cannot stand in for each
// other. The mapping's length is rebuilt from blocks_, which must therefore stay unchanged.
AlignedBuf::~AlignedBuf() {
  if (mapped_)
    munmap(data_, blocks_ * 32);
  else
    std::free(data_);
}

namespace {
std::size_t blocks_of(std::size_t size) { return (size + 31) / 32; }
// Call with the pool's mutex held. Each slot is free, in use or retired, and a retired slot is
// never reused. Slots cannot be erased singly because ids index the vector, so the whole table is
// dropped once nothing is in use and at least half is retired. Free buffers still in it go too.
void maybe_reset(BufferPoolInner &p) {
  if (p.in_use == 0 && p.retired >= p.slots.size() / 2) {
    p.slots.clear();
    p.free_slots.clear();
    p.retired = 0;
  }
}
}  // namespace

// Returns the buffer when the last handle lets go of the record. The record shares ownership of
// the pool's state, so this works even after the BufferPool itself is gone.
PooledBuffer::~PooledBuffer() {
  if (!pool) return;
  std::lock_guard l(pool->mutex);
  pool->in_use -= 1;
  // A resize may have happened while the buffer was out, so it is taken back only if its block
  // count still fits. With a pool size of 100 (4 blocks), a change to 128 keeps it and a change to
  // 129 (5 blocks) retires it.
  if (buf && buf->blocks() == blocks_of(pool->size) && id < pool->slots.size()) {
    pool->slots[id] = std::move(buf);
    pool->free_slots.push_back(id);
    return;
  }
  pool->retired += 1;
  maybe_reset(*pool);
  // The stale buffer is freed with this record.
}

BufferPool::BufferPool(std::size_t size) : inner_(std::make_shared<BufferPoolInner>()) { inner_->size = size; }

std::size_t BufferPool::buffer_size() const {
  std::lock_guard l(inner_->mutex);
  return inner_->size;
}

// Sizes that round to the same block count keep their buffers. Otherwise free buffers are released
// at once, and those in use are sorted out by ~PooledBuffer when they come back.
void BufferPool::resize(std::size_t size) {
  std::lock_guard l(inner_->mutex);
  const std::size_t old = inner_->size;
  inner_->size = size;
  if (blocks_of(old) == blocks_of(size)) return;
  for (std::size_t id : inner_->free_slots) {
    inner_->slots[id].reset();
    inner_->retired += 1;
  }
  // The emptied slots must leave the free list, or acquire would pick one and stop with a fatal
  // error.
  inner_->free_slots.clear();
  maybe_reset(*inner_);
}

// Prefers the most recently returned buffer and allocates only when none is free. A reused buffer
// still holds its last user's bytes; only a new one is zeroed.
BufferHandle BufferPool::acquire() {
  // Declared before the lock so that it is destroyed after it. If the allocation below throws,
  // ~PooledBuffer takes the same mutex to undo in_use and retire the slot, and would deadlock if
  // the lock were still held.
  auto rec = std::make_shared<PooledBuffer>();
  std::lock_guard l(inner_->mutex);
  inner_->in_use += 1;
  rec->pool = inner_;
  if (!inner_->free_slots.empty()) {
    rec->id = inner_->free_slots.back();
    inner_->free_slots.pop_back();
    rec->buf = std::move(inner_->slots[rec->id]);
    if (!rec->buf) zul::fatal("free slot was empty");
  } else {
    // The new slot stays empty while the buffer is out; it only reserves the index to which the
    // buffer returns.
    rec->id = inner_->slots.size();
    inner_->slots.emplace_back();
    rec->buf = std::make_unique<AlignedBuf>(inner_->size);
  }
  return BufferHandle(std::move(rec));
}

std::size_t BufferPool::n_slots() const {
  std::lock_guard l(inner_->mutex);
  return inner_->slots.size();
}
std::size_t BufferPool::n_free() const {
  std::lock_guard l(inner_->mutex);
  return inner_->free_slots.size();
}
std::size_t BufferPool::in_use() const {
  std::lock_guard l(inner_->mutex);
  return inner_->in_use;
}

}  // namespace zul::display::pipeline

// ---- media descriptor ------------------------------------------------------

_ZulMediaBufferDescriptor::~_ZulMediaBufferDescriptor() { av_frame_free(&frame); }

// Takes ownership of f. Setting the frame already held must not free it, or the stored pointer
// would dangle. A null f drops the frame but leaves the pixel buffer in place.
void _ZulMediaBufferDescriptor::set_frame(AVFrame *f) {
  if (frame != f) av_frame_free(&frame);
  frame = f;
  if (f) pixel_buffer.reset();
}

void _ZulMediaBufferDescriptor::set_pixel_buffer(std::shared_ptr<zul::display::pipeline::platform::PixelBuffer> buffer) {
  av_frame_free(&frame);
  pixel_buffer = std::move(buffer);
}

// ---- C interface -----------------------------------------------------------

namespace pl = zul::display::pipeline;

extern "C" {

// Each argument is already in its final bit position and is masked, not shifted: 0x10, 0x100,
// 0x10000 and 0x1000000 combine to 0x1010110. Bits outside an argument's own field are dropped.
guint32 zul_image_format_new(guint32 layout, guint32 source, guint32 color_space, guint32 flags) {
  return (layout & 0xFF) | (source & 0xFF00) | (color_space & 0xFF0000) | (flags & 0xFF000000);
}
guint32 zul_image_format_get_layout(guint32 format) { return format & 0xFF; }
guint32 zul_image_format_get_source(guint32 format) { return format & 0xFF00; }
guint32 zul_image_format_get_color_space(guint32 format) { return format & 0xFF0000; }
guint32 zul_image_format_get_flags(guint32 format) { return format & 0xFF000000; }

// Under the mask, flags must be equal, while for the other fields other need only contain all of
// format's bits. With mask 0xFFFF, 0x0101 matches 0x0103, but not the other way round.
gboolean zul_image_format_match(guint32 format, guint32 other, guint32 mask) {
  const guint32 f = format & mask, o = other & mask;
  if ((f & 0xFF000000) != (o & 0xFF000000)) return FALSE;
  const guint32 bits = f & 0x00FFFFFF;
  return (bits & o) == bits;
}

guint32 zul_image_format_get_mcu(guint32 format) { return pl::mcu(format); }

guint32 zul_image_format_get_plane_channels(guint32 format, guint32 plane) {
  return pl::plane_attrs(format, plane).channels;
}

gboolean zul_image_format_check_bounds(guint32 format, guint32 width, guint32 height, guint32 x, guint32 y,
                                       guint32 w, guint32 h) {
  // Needed because an invalid layout has no planes: the loop would be skipped and the answer would
  // be TRUE.
  if (!pl::layout_valid(format)) return FALSE;
  for (guint32 p = 0; p < pl::plane_count(format); ++p) {
    const pl::PlaneAttrs a = pl::plane_attrs(format, p);
    // The sums are made in 64 bits, so an x of 0xFFFFFFFF plus a w of 1 does not wrap to 0.
    const std::uint64_t need =
        a.channels * pl::plane_dim(std::uint64_t{x} + w, a.shift) * pl::plane_dim(std::uint64_t{y} + h, a.shift);
    const std::uint64_t have = a.channels * pl::plane_dim(width, a.shift) * pl::plane_dim(height, a.shift);
    if (need > have) return FALSE;
  }
  return TRUE;
}

// The copy outlives the temporary string; the caller releases it with g_free.
gchar *zul_image_format_to_string(guint32 format) { return g_strdup(pl::format_text(format).c_str()); }

guint64 zul_image_get_size(guint32 format, guint32 width, guint32 height) {
  return pl::image_size(format, width, height);
}

guint32 zul_media_buffer_descriptor_get_format(const ZulMediaBufferDescriptor *descriptor) {
  ZUL_REQUIRE_NON_NULL(descriptor);
  return descriptor->format;
}
guint32 zul_media_buffer_descriptor_get_id(const ZulMediaBufferDescriptor *descriptor) {
  ZUL_REQUIRE_NON_NULL(descriptor);
  if (descriptor->pixel_buffer && descriptor->pixel_buffer->surface()) return descriptor->pixel_buffer->surface()->id();
  return 0;
}
// The pixel buffer takes precedence over the frame. For a frame, the plane is checked against the
// length of FFmpeg's data array before indexing.
gpointer zul_media_buffer_descriptor_get_data(const ZulMediaBufferDescriptor *descriptor, guint32 plane) {
  ZUL_REQUIRE_NON_NULL(descriptor);
  // A pixel buffer gives its surface whatever the plane (null without one).
  if (descriptor->pixel_buffer) return descriptor->pixel_buffer->surface();
  if (descriptor->frame == nullptr || plane >= AV_NUM_DATA_POINTERS) return nullptr;
  return descriptor->frame->data[plane];
}
// The plane matters only for a pixel buffer; a frame reports its full picture width whatever the
// plane, and an empty descriptor reports 0.
guint32 zul_media_buffer_descriptor_get_width(const ZulMediaBufferDescriptor *descriptor, guint32 plane) {
  ZUL_REQUIRE_NON_NULL(descriptor);
  if (descriptor->pixel_buffer) return descriptor->pixel_buffer->width_of_plane(plane);
  return descriptor->frame ? static_cast<guint32>(descriptor->frame->width) : 0;
}
guint32 zul_media_buffer_descriptor_get_height(const ZulMediaBufferDescriptor *descriptor, guint32 plane) {
  ZUL_REQUIRE_NON_NULL(descriptor);
  if (descriptor->pixel_buffer) return descriptor->pixel_buffer->height_of_plane(plane);
  return descriptor->frame ? static_cast<guint32>(descriptor->frame->height) : 0;
}
guint32 zul_media_buffer_descriptor_get_stride(const ZulMediaBufferDescriptor *descriptor, guint32 plane) {
  ZUL_REQUIRE_NON_NULL(descriptor);
  if (descriptor->pixel_buffer) return descriptor->pixel_buffer->bytes_per_row_of_plane(plane);
  if (descriptor->frame == nullptr || plane >= AV_NUM_DATA_POINTERS) return 0;
  return static_cast<guint32>(descriptor->frame->linesize[plane]);
}
gpointer zul_media_buffer_descriptor_get_hw_device(const ZulMediaBufferDescriptor *descriptor) {
  ZUL_REQUIRE_NON_NULL(descriptor);
  return nullptr;
}

}  // extern "C"
