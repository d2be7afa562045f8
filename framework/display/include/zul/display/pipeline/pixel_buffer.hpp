// The platform's pixel buffers, as the hardware video path hands them to the
// renderer: a reference-counted NV12 picture (a luma plane and an
// interleaved chroma plane of ceil(w/2) x ceil(h/2) pairs, each with its row
// stride) in the memory of a surface. A surface has a process-wide id, never
// 0, by which the renderer's video context recognises a buffer it has set up
// already, and a seed that every write access advances, by which it knows
// whether the texels it holds are still the surface's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zul::display::pipeline::platform {

class Surface {
 public:
  struct Plane {
    std::uint32_t width = 0, height = 0;  // in elements (chroma: pairs)
    std::uint32_t bytes_per_element = 0;
    std::uint32_t bytes_per_row = 0;
    std::size_t offset = 0;
  };

  std::uint32_t id() const noexcept { return id_; }
  std::uint32_t seed() const noexcept { return seed_.load(std::memory_order_acquire); }
  std::uint32_t plane_count() const noexcept { return static_cast<std::uint32_t>(planes_.size()); }
  // Plane attributes; 0 for a plane the surface does not have.
  std::uint32_t width_of_plane(std::uint32_t plane) const noexcept;
  std::uint32_t height_of_plane(std::uint32_t plane) const noexcept;
  std::uint32_t bytes_per_element_of_plane(std::uint32_t plane) const noexcept;
  std::uint32_t bytes_per_row_of_plane(std::uint32_t plane) const noexcept;
  // The plane's first row; null for a plane the surface does not have.
  const std::uint8_t *base_address_of_plane(std::uint32_t plane) const noexcept;
  // The same for writing: advances the seed.
  std::uint8_t *writable_plane(std::uint32_t plane) noexcept;

 private:
  friend class PixelBuffer;
  Surface(std::vector<Plane> planes, std::size_t bytes);
  std::uint32_t id_;
  std::atomic<std::uint32_t> seed_{1};
  std::vector<Plane> planes_;
  std::vector<std::uint8_t> memory_;
};

class PixelBuffer {
 public:
  // An NV12 buffer of width x height (both at least 1), rows padded to
  // `row_alignment` bytes (a power of two), on a surface of its own; null
  // for an empty size, a size past 16384 px a side, or a bad alignment.
  static std::shared_ptr<PixelBuffer> create_nv12(std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t row_alignment = 64);
  // The same buffer without a surface (memory the renderer cannot take).
  static std::shared_ptr<PixelBuffer> create_unbacked(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t plane_count() const noexcept { return 2; }
  std::uint32_t width_of_plane(std::uint32_t plane) const noexcept;
  std::uint32_t height_of_plane(std::uint32_t plane) const noexcept;
  std::uint32_t bytes_per_row_of_plane(std::uint32_t plane) const noexcept;
  // The surface behind the buffer (null when unbacked); it lives as long as
  // the buffer.
  Surface *surface() const noexcept { return surface_.get(); }

 private:
  PixelBuffer(std::uint32_t w, std::uint32_t h, std::shared_ptr<Surface> s)
      : width_(w), height_(h), surface_(std::move(s)) {}
  std::uint32_t width_, height_;
  std::shared_ptr<Surface> surface_;
};

}  // namespace zul::display::pipeline::platform
