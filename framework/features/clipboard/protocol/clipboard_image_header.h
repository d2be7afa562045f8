// Image dimensions read from clipboard payloads, for the image-area limits:
// a PNG's IHDR chunk and an EMF's header bounds. The payloads come from the
// remote side or from other local applications: every read stays inside
// the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

namespace zul::features::clipboard::protocol {

// The limits of one direction (copy or paste); -1: none.
struct DataLimits {
  std::int64_t max_payload_size = -1;
  std::int64_t max_text_len = -1;
  std::int64_t max_image_area = -1;
};

enum class DataVerdictKind {
  Pass,              // `keep` bytes go on (all, or text cut to its limit)
  PayloadTooLarge,   // over max_payload_size
  TextRefused,       // max_text_len 0 on a non-empty text
  ImageUnreadable,   // no PNG IHDR / no EMF header (`emf_signature_bad` tells which)
  ImageTooLarge,     // over max_image_area (or the limit is 0)
  EmptyImage,        // an image target without bytes under an area limit
};

struct DataVerdict {
  DataVerdictKind kind = DataVerdictKind::Pass;
  std::size_t keep = 0;
  // Characters of a text that was cut.
  std::size_t text_chars = 0;
  bool truncated = false;
  bool png = false;
  bool emf_signature_bad = false;
  ImageSize size;
};

// What of `data` (for `target`) may pass under `limits`. No allocation.
DataVerdict filter_data(std::string_view target, std::span<const std::uint8_t> data, const DataLimits &limits) noexcept;

}  // namespace zul::features::clipboard::protocol
