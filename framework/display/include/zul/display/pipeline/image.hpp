// Image formats, media descriptors and the buffer pool of decode targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zul/display/pipeline/pixel_buffer.hpp>
#include <zul/zul-image-format.h>

struct AVFrame;

// A decoded picture left in its decoder's storage: an FFmpeg frame, or a
// platform pixel buffer (held by reference) of the hardware path. Owns its
// storage; at most one of the two is set.
struct _ZulMediaBufferDescriptor {
  AVFrame *frame = nullptr;  // empty storage when both are null
  std::shared_ptr<zul::display::pipeline::platform::PixelBuffer> pixel_buffer;
  std::uint32_t format = 0;

  _ZulMediaBufferDescriptor() = default;
  explicit _ZulMediaBufferDescriptor(std::uint32_t f) : format(f) {}
  _ZulMediaBufferDescriptor(const _ZulMediaBufferDescriptor &) = delete;
  _ZulMediaBufferDescriptor &operator=(const _ZulMediaBufferDescriptor &) = delete;
  _ZulMediaBufferDescriptor(_ZulMediaBufferDescriptor &&o) noexcept
      : frame(o.frame), pixel_buffer(std::move(o.pixel_buffer)), format(o.format) {
    o.frame = nullptr;
  }
  ~_ZulMediaBufferDescriptor();
  // Replaces the storage, freeing (or releasing) what it held.
  void set_frame(AVFrame *f);
  void set_pixel_buffer(std::shared_ptr<zul::display::pipeline::platform::PixelBuffer> buffer);
  bool empty() const noexcept { return frame == nullptr && !pixel_buffer; }
};


namespace zul::display::pipeline {

using ImageFormat = std::uint32_t;

namespace fmt_bits {
inline constexpr std::uint32_t BGRA = 0x01, RGB = 0x02, I444 = 0x04, I420 = 0x08, NV12 = 0x10;
inline constexpr std::uint32_t MEM = 0x100, VA = 0x200, VT = 0x400, FFMPEG = 0x800;
inline constexpr std::uint32_t CS_RGB = 0x10000, BT601 = 0x20000, BT709 = 0x40000;
inline constexpr std::uint32_t FULL_RANGE = 0x1000000;
}  // namespace fmt_bits

inline constexpr ImageFormat kFormatUnconfigured = 0x10100;
inline constexpr ImageFormat kFormatBgraMem = 0x10101;
inline constexpr ImageFormat kFormatRgbMem = 0x10102;
inline constexpr ImageFormat kFormatI420Bt601Full = 0x1020108;
inline constexpr ImageFormat kFormatI444Bt601Full = 0x1020104;

struct PlaneAttrs {
  std::uint32_t channels = 0;
  std::uint32_t shift = 0;
};

constexpr std::uint32_t layout_of(ImageFormat f) { return f & 0xFF; }
constexpr std::uint32_t source_of(ImageFormat f) { return f & 0xFF00; }
constexpr std::uint32_t color_space_of(ImageFormat f) { return f & 0xFF0000; }
constexpr std::uint32_t flags_of(ImageFormat f) { return f & 0xFF000000; }
// Exactly one of the five layout bits.
bool layout_valid(ImageFormat f);
// Plane count (0 when the layout is not valid) and the attributes of planes 0..2.
std::uint32_t plane_count(ImageFormat f);
PlaneAttrs plane_attrs(ImageFormat f, std::uint32_t plane);
// ceil(v / 2^shift): one rule for odd sizes everywhere.
constexpr std::uint64_t plane_dim(std::uint64_t v, std::uint32_t shift) {
  return (v + ((std::uint64_t{1} << shift) - 1)) >> shift;
}
// Bytes of a width x height image of a valid layout, whatever the source.
std::uint64_t layout_size(ImageFormat f, std::uint32_t width, std::uint32_t height);
// Bytes of a width x height image when the source is exactly memory; else 0.
std::uint64_t image_size(ImageFormat f, std::uint32_t width, std::uint32_t height);
std::uint32_t mcu(ImageFormat f);
std::string format_text(ImageFormat f);

// ---- media descriptor ------------------------------------------------------

using MediaDescriptor = ::_ZulMediaBufferDescriptor;

// ---- buffer pool -----------------------------------------------------------

// Zero-filled storage of ceil(size / 32) blocks of 32 bytes, 32-byte aligned.
class AlignedBuf {
 public:
  explicit AlignedBuf(std::size_t size);
  ~AlignedBuf();
  AlignedBuf(const AlignedBuf &) = delete;
  AlignedBuf &operator=(const AlignedBuf &) = delete;
  std::size_t blocks() const noexcept { return blocks_; }
  std::span<std::uint8_t> span() noexcept { return {data_, blocks_ * 32}; }

 private:
  std::uint8_t *data_ = nullptr;
  std::size_t blocks_ = 0;
  bool mapped_ = false;
};

class BufferPool;

struct BufferPoolInner {
  std::mutex mutex;
  std::vector<std::unique_ptr<AlignedBuf>> slots;
  std::vector<std::size_t> free_slots;
  std::size_t size = 0;
  std::size_t in_use = 0;
  std::size_t retired = 0;
};

// The buffer behind one or more handles; returns to its pool with the last one.
struct PooledBuffer {
  std::shared_ptr<BufferPoolInner> pool;
  std::unique_ptr<AlignedBuf> buf;
  std::size_t id = 0;
  ~PooledBuffer();
};

// A shared reference to a pooled buffer; copies share the buffer.
class BufferHandle {
 public:
  BufferHandle() = default;
  explicit BufferHandle(std::shared_ptr<PooledBuffer> b) : b_(std::move(b)) {}
  std::span<std::uint8_t> as_slice() const noexcept { return b_ ? b_->buf->span() : std::span<std::uint8_t>{}; }
  std::size_t id() const noexcept { return b_ ? b_->id : 0; }
  explicit operator bool() const noexcept { return static_cast<bool>(b_); }

 private:
  std::shared_ptr<PooledBuffer> b_;
};

class BufferPool {
 public:
  explicit BufferPool(std::size_t size);
  std::size_t buffer_size() const;
  void resize(std::size_t size);
  BufferHandle acquire();
  // For tests: slot count, idle slots, handles out, retired buffers.
  std::size_t n_slots() const;
  std::size_t n_free() const;
  std::size_t in_use() const;

 private:
  std::shared_ptr<BufferPoolInner> inner_;
};

}  // namespace zul::display::pipeline

