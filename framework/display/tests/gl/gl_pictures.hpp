// Decoded pictures for the GL tests: planes of smooth ramps with noise, as
// a piece in system memory (one tile) or as FFmpeg leaves it (an AVFrame
// with padded strides in a media descriptor).
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/pipeline/pixel_buffer.hpp>
#include <zul/display/rect.hpp>

namespace zul::display::gltest {

namespace dp = zul::display::pipeline;
namespace fb = zul::display::pipeline::fmt_bits;
using zul::display::Rect;

// The planes of one picture, tightly packed.
struct Picture {
  std::uint32_t layout;
  std::uint32_t width, height;
  std::vector<std::vector<std::uint8_t>> planes;
};

inline Picture make_picture(std::uint32_t format, std::uint32_t w, std::uint32_t h, unsigned seed) {
  Picture p{dp::layout_of(format), w, h, {}};
  std::mt19937 rng(seed);
  for (std::uint32_t i = 0; i < dp::plane_count(format); ++i) {
    const auto a = dp::plane_attrs(format, i);
    const auto pw = dp::plane_dim(w, a.shift), ph = dp::plane_dim(h, a.shift);
    std::vector<std::uint8_t> plane(pw * ph * a.channels);
    // Smooth ramps with noise: every channel value range, no flat picture.
    for (std::size_t y = 0; y < ph; ++y)
      for (std::size_t x = 0; x < pw * a.channels; ++x)
        plane[y * pw * a.channels + x] = static_cast<std::uint8_t>((x * 7 + y * 5 + i * 60 + rng() % 16) & 0xFF);
    if (p.layout == fb::BGRA)
      for (std::size_t k = 3; k < plane.size(); k += 4) plane[k] = 255;
    p.planes.push_back(std::move(plane));
  }
  return p;
}

// An empty piece of `width` x `height` in `format` over a buffer of `size`
// bytes from a pool of its own (the pools live for the whole run).
inline std::unique_ptr<dp::DecompressedData> pooled_piece(std::size_t size, std::uint32_t format, std::uint32_t width,
                                                   std::uint32_t height) {
  static std::vector<std::unique_ptr<dp::BufferPool>> pools;
  pools.push_back(std::make_unique<dp::BufferPool>(size));
  auto d = std::make_unique<dp::DecompressedData>();
  d->target = pools.back()->acquire();
  d->image_format = format;
  d->width = width;
  d->height = height;
  return d;
}

// One decoded piece in memory: the picture as one tile at `at`, with clips.
inline std::unique_ptr<dp::DecompressedData> memory_piece(const Picture &p, std::uint32_t format, Rect at,
                                                   const std::vector<Rect> &clips) {
  std::size_t size = 0;
  for (auto &pl : p.planes) size += pl.size();
  auto d = pooled_piece(size, format, p.width, p.height);
  EXPECT_TRUE(d->add_tile(at, static_cast<std::uint32_t>(clips.size())));
  auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
  std::size_t o = 0;
  for (auto &pl : p.planes) {
    std::copy(pl.begin(), pl.end(), bytes.begin() + static_cast<std::ptrdiff_t>(o));
    o += pl.size();
  }
  d->dirty_rects = clips;
  return d;
}

// The same picture as FFmpeg leaves it: an AVFrame with padded strides.
inline std::unique_ptr<dp::DecompressedData> video_piece(const Picture &p, std::uint32_t format, Rect at) {
  AVFrame *f = av_frame_alloc();
  f->format = p.layout == fb::NV12 ? 23 /* AV_PIX_FMT_NV12 */ : 0 /* AV_PIX_FMT_YUV420P */;
  f->width = static_cast<int>(p.width);
  f->height = static_cast<int>(p.height);
  EXPECT_EQ(av_frame_get_buffer(f, 64), 0);
  for (std::size_t i = 0; i < p.planes.size(); ++i) {
    const auto a = dp::plane_attrs(format, static_cast<std::uint32_t>(i));
    const auto row = dp::plane_dim(p.width, a.shift) * a.channels, rows = dp::plane_dim(p.height, a.shift);
    for (std::size_t y = 0; y < rows; ++y)
      std::copy_n(p.planes[i].data() + y * row, row, f->data[i] + y * static_cast<std::size_t>(f->linesize[i]));
  }
  auto md = std::make_shared<dp::MediaDescriptor>(format);
  md->set_frame(f);
  auto d = std::make_unique<dp::DecompressedData>();
  d->set_descriptor(md);
  d->image_format = format;
  d->width = p.width;
  d->height = p.height;
  d->tiles.push_back({at.to_c(), 0, 1});
  d->dirty_rects = {at};
  return d;
}

// An NV12 picture in a platform pixel buffer (rows padded to 64 bytes), as
// the hardware path hands it over.
inline std::shared_ptr<dp::platform::PixelBuffer> pixel_buffer_of(const Picture &p) {
  auto pb = dp::platform::PixelBuffer::create_nv12(p.width, p.height);
  EXPECT_NE(pb, nullptr);
  if (!pb) return pb;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::size_t row = std::size_t{pb->width_of_plane(i)} * (i == 0 ? 1 : 2);
    std::uint8_t *dst = pb->surface()->writable_plane(i);
    for (std::uint32_t y = 0; y < pb->height_of_plane(i); ++y)
      std::copy_n(p.planes[i].data() + y * row, row, dst + std::size_t{y} * pb->bytes_per_row_of_plane(i));
  }
  return pb;
}

// A decoded piece holding a pixel buffer (format: NV12 with the platform
// pixel buffer source), one tile at `at`, the whole tile dirty.
inline std::unique_ptr<dp::DecompressedData> pixel_buffer_piece(std::shared_ptr<dp::platform::PixelBuffer> pb,
                                                                std::uint32_t format, Rect at) {
  auto md = std::make_shared<dp::MediaDescriptor>(format);
  md->set_pixel_buffer(pb);
  auto d = std::make_unique<dp::DecompressedData>();
  d->set_descriptor(md);
  d->image_format = format;
  d->width = pb ? pb->width() : at.width;
  d->height = pb ? pb->height() : at.height;
  d->tiles.push_back({at.to_c(), 0, 1});
  d->dirty_rects = {at};
  return d;
}

}  // namespace zul::display::gltest
