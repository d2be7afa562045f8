/*
 * Builds two-plane NV12 picture buffers in ordinary memory, along with unbacked ones that carry
 * only a size. A backed buffer holds a shared Surface, which owns a single zeroed allocation and
 * finds each plane in it by offset. Sizes and row alignment are checked at creation, and a refused
 * request gives a null pointer. Plane queries accept any index and answer 0 or null past the last
 * plane.
 */
#include <zul/display/pipeline/pixel_buffer.hpp>

namespace zul::display::pipeline::platform {
namespace {

// Ids are never 0 (0 is "no surface" to the renderer) and never repeat
// within any run that could matter (2^32 - 1 surfaces).
std::uint32_t pixel_buffer_next_id() {
  // Relaxed order is enough, since only the uniqueness of the number matters and no other data is
  // published through it.
  static std::atomic<std::uint32_t> next{1};
  std::uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
  // After 2^32 - 1 the counter wraps to 0; that value is thrown away and the next one taken.
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

constexpr std::uint32_t kPixelBufferMaxSide = 16384;

}  // namespace

// Does not compare the planes with the allocation, so the caller must pass a byte count that
// covers the end of the last plane.
Surface::Surface(std::vector<Plane> planes, std::size_t bytes)
    : id_(pixel_buffer_next_id()), planes_(std::move(planes)), memory_(bytes, 0) {}

std::uint32_t Surface::width_of_plane(std::uint32_t plane) const noexcept {
  return plane < planes_.size() ? planes_[plane].width : 0;
}
std::uint32_t Surface::height_of_plane(std::uint32_t plane) const noexcept {
  return plane < planes_.size() ? planes_[plane].height : 0;
}
std::uint32_t Surface::bytes_per_element_of_plane(std::uint32_t plane) const noexcept {
  return plane < planes_.size() ? planes_[plane].bytes_per_element : 0;
}
std::uint32_t Surface::bytes_per_row_of_plane(std::uint32_t plane) const noexcept {
  return plane < planes_.size() ? planes_[plane].bytes_per_row : 0;
}
const std::uint8_t *Surface::base_address_of_plane(std::uint32_t plane) const noexcept {
  return plane < planes_.size() ? memory_.data() + planes_[plane].offset : nullptr;
}
std::uint8_t *Surface::writable_plane(std::uint32_t plane) noexcept {
  if (plane >= planes_.size()) return nullptr;
  // The seed rises when write access is handed out, before the caller has written anything. A
  // refused plane index leaves it unchanged.
  seed_.fetch_add(1, std::memory_order_acq_rel);
  return memory_.data() + planes_[plane].offset;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create_nv12(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t row_alignment) {
  if (width == 0 || height == 0 || width > kPixelBufferMaxSide || height > kPixelBufferMaxSide) return nullptr;
  // Zero needs its own test because it would pass the power-of-two check. The mask in align below
  // works for powers of two only.
  if (row_alignment == 0 || (row_alignment & (row_alignment - 1)) != 0 || row_alignment > 4096) return nullptr;
  const auto align = [row_alignment](std::uint32_t v) { return (v + row_alignment - 1) & ~(row_alignment - 1); };
  // Chroma sides round up so that odd pictures keep their last column and row. A 5x3 picture with
  // alignment 16 has 16-byte luma rows and 3x2 chroma pairs, also in 16-byte rows. Chroma starts
  // at byte 48 and the total is 80.
  const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<Surface::Plane> planes(2);
  planes[0] = {width, height, 1, align(width), 0};
  planes[1] = {cw, ch, 2, align(cw * 2), std::size_t{planes[0].bytes_per_row} * height};
  const std::size_t bytes = planes[1].offset + std::size_t{planes[1].bytes_per_row} * ch;
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, std::shared_ptr<Surface>(new Surface(planes, bytes))));
}

// Has the same size limits but no surface, so plane sizes are still answered while bytes per row
// is 0.
std::shared_ptr<PixelBuffer> PixelBuffer::create_unbacked(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kPixelBufferMaxSide || height > kPixelBufferMaxSide) return nullptr;
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, nullptr));
}

// Worked out from the picture size and not from the surface, so that unbacked buffers can answer
// too.
std::uint32_t PixelBuffer::width_of_plane(std::uint32_t plane) const noexcept {
  if (plane >= 2) return 0;
  return plane == 0 ? width_ : (width_ + 1) / 2;
}
std::uint32_t PixelBuffer::height_of_plane(std::uint32_t plane) const noexcept {
  if (plane >= 2) return 0;
  return plane == 0 ? height_ : (height_ + 1) / 2;
}
std::uint32_t PixelBuffer::bytes_per_row_of_plane(std::uint32_t plane) const noexcept {
  return surface_ ? surface_->bytes_per_row_of_plane(plane) : 0;
}

}  // namespace zul::display::pipeline::platform
