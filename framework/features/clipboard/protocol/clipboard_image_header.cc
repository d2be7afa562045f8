// PNG and EMF dimensions of clipboard payloads.
#include "protocol/clipboard_image_header.h"

namespace zul::features::clipboard::protocol {

namespace {

std::uint32_t image_header_be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t image_header_le32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::optional<ImageSize> png_dimensions(std::span<const std::uint8_t> data) noexcept {
  if (data.size() < 21) return std::nullopt;
  std::size_t offset = 8;
  // A chunk header (length, type) and the first byte after the type must
  // be inside the data to be looked at.
  while (offset <= data.size() && data.size() - offset >= 9) {
    const std::uint8_t *chunk = data.data() + offset;
    const std::uint32_t length = image_header_be32(chunk);
    const std::uint8_t *type = chunk + 4;
    if (type[0] == 'I' && type[1] == 'H' && type[2] == 'D' && type[3] == 'R' && type[4] == 0) {
      if (data.size() - offset < 16) return std::nullopt;
      return ImageSize{static_cast<std::int32_t>(image_header_be32(chunk + 8)),
                       static_cast<std::int32_t>(image_header_be32(chunk + 12))};
    }
    const std::uint64_t next = std::uint64_t{offset} + length + 12;
    if (next > data.size()) return std::nullopt;
    offset = static_cast<std::size_t>(next);
  }
  return std::nullopt;
}

std::optional<ImageSize> emf_dimensions(std::span<const std::uint8_t> data) noexcept {
  if (data.size() < 88 || image_header_le32(data.data() + 40) != 0x464D4520u) return std::nullopt;
  auto at = [&](std::size_t o) { return static_cast<std::int64_t>(static_cast<std::int32_t>(image_header_le32(data.data() + o))); };
  // Differences of two signed 32-bit values, kept in range.
  auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
  };
  return ImageSize{clamp(at(16) - at(8)), clamp(at(20) - at(12))};
}

std::int64_t image_area(ImageSize size) noexcept {
  // A negative side (a height of 2^31 or more, a reversed EMF rectangle)
  // counts by its size: it must not slip under the limit.
  auto side = [](std::int32_t v) { return v < 0 ? -std::int64_t{v} : std::int64_t{v}; };
  return side(size.width) * side(size.height);
}

}  // namespace zul::features::clipboard::protocol

namespace zul::features::clipboard::protocol {

DataVerdict filter_data(std::string_view target, std::span<const std::uint8_t> data, const DataLimits &limits) noexcept {
  DataVerdict v;
  v.keep = data.size();
  const std::uint64_t size = data.size();
  if (limits.max_payload_size >= 0 && size > static_cast<std::uint64_t>(limits.max_payload_size)) {
    v.kind = DataVerdictKind::PayloadTooLarge;
    return v;
  }
  if (target == "zul/text" && limits.max_text_len >= 0 && static_cast<std::uint64_t>(limits.max_text_len) < size) {
    if (limits.max_text_len == 0) {
      v.kind = DataVerdictKind::TextRefused;
      return v;
    }
    // Characters counted by their UTF-8 lead bytes; the cut comes before
    // the lead byte of character max_text_len + 1, never inside one.
    const auto max = static_cast<std::size_t>(limits.max_text_len);
    std::size_t chars = 0, cut = data.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
      if ((data[i] & 0xC0) == 0x80) continue;
      if (chars == max) cut = i;
      ++chars;
    }
    if (chars > max) {
      v.truncated = true;
      v.text_chars = chars;
      v.keep = cut;
    }
    return v;
  }
  if (limits.max_image_area < 0) return v;
  v.png = target == "zul/image";
  if (!v.png && target != "zul/image-emf") return v;
  if (data.empty()) {
    v.kind = DataVerdictKind::EmptyImage;
    return v;
  }
  std::optional<ImageSize> dims;
  if (v.png) {
    dims = png_dimensions(data);
  } else {
    dims = emf_dimensions(data);
    v.emf_signature_bad = !dims;
  }
  if (!dims) {
    v.kind = DataVerdictKind::ImageUnreadable;
    return v;
  }
  v.size = *dims;
  if (limits.max_image_area == 0 || image_area(*dims) > limits.max_image_area) v.kind = DataVerdictKind::ImageTooLarge;
  return v;
}

}  // namespace zul::features::clipboard::protocol
