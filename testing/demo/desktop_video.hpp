// The shared desktop's video encoder: H.264 through FFmpeg's libx264 with
// the zero-latency tuning (no frames held back, no B-frames), baseline
// profile, 4:2:0, BT.601 limited range, four slices a picture (what a
// client's slice threads decode side by side); one access unit (Annex B)
// for each picture it is given, the first one an IDR with its parameter
// sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zul::demo {

class DesktopVideo {
 public:
  // An encoder for pictures of `width` x `height` (both even) at up to
  // `fps` a second; null and the reason when FFmpeg has no libx264.
  static std::unique_ptr<DesktopVideo> open(std::uint32_t width, std::uint32_t height, int fps, std::string *why);
  ~DesktopVideo();
  DesktopVideo(const DesktopVideo &) = delete;
  DesktopVideo &operator=(const DesktopVideo &) = delete;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Encodes one picture of 32-bit pixels, blue first (X's depth-24 Z
  // pixmap), `stride` bytes a row; the access unit, empty on failure.
  std::vector<std::uint8_t> encode(const std::uint8_t *bgrx, std::size_t stride);

  struct Codec;

 private:
  DesktopVideo() = default;
  std::uint32_t width_ = 0, height_ = 0;
  std::int64_t pts_ = 0;
  std::unique_ptr<Codec> codec_;
};

}  // namespace zul::demo
