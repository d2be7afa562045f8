// Image dimensions read from clipboard payloads, for the image-area limits:
// a PNG's IHDR chunk and an EMF's header bounds. The payloads come from the
// remote side or from other local applications: every read stays inside
// the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zul::features::clipboard::protocol {

struct ImageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ImageSize &) const = default;
};

// Walks the chunks from offset 8 (the signature is not examined) to the
// first IHDR; data shorter than 21 bytes has none. The chunk type is
// matched as a zero-terminated text, so an IHDR whose width is 2^24 or more
// (its first byte not zero) is not taken for one.
std::optional<ImageSize> png_dimensions(std::span<const std::uint8_t> data) noexcept;

// At least 88 bytes with the signature 0x464D4520 (little-endian) at offset
// 40; the size is the bounds rectangle (right - left, bottom - top).
std::optional<ImageSize> emf_dimensions(std::span<const std::uint8_t> data) noexcept;

// The pixel count the limit is compared with: 64-bit, each side by its
// absolute value, so no product wraps under a limit.
std::int64_t image_area(ImageSize size) noexcept;

}  // namespace zul::features::clipboard::protocol
