// libFuzzer target: the limits on clipboard data of either direction, with
// the PNG and EMF readers under them.
//
// Input layout: one byte choosing the target (low two bits: "zul/image",
// "zul/image-emf", "zul/text", "zul/rtf"), one byte each for the payload,
// text and image-area limits (255: none; otherwise the value times 16 for
// the payload, as it is for text, squared for the area), then the data.
//
// Properties: the readers and the filter stay inside the data and allocate
// nothing; a passing text is cut only at a UTF-8 lead byte and keeps at
// most the limit's characters; a passing image under an area limit has an
// area within it; the payload limit always holds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/clipboard_image_header.h"

namespace cimg = zul::features::clipboard::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  static constexpr const char *kTargets[] = {"zul/image", "zul/image-emf", "zul/text", "zul/rtf"};
  const char *target = kTargets[data[0] & 3];
  cimg::DataLimits limits;
  if (data[1] != 255) limits.max_payload_size = std::int64_t{data[1]} * 16;
  if (data[2] != 255) limits.max_text_len = data[2];
  if (data[3] != 255) limits.max_image_area = std::int64_t{data[3]} * data[3];
  const std::span<const std::uint8_t> body(data + 4, size - 4);

  (void)cimg::png_dimensions(body);
  (void)cimg::emf_dimensions(body);
  const cimg::DataVerdict v = cimg::filter_data(target, body, limits);
  if (v.kind != cimg::DataVerdictKind::Pass) return 0;
  if (v.keep > body.size()) std::abort();
  if (limits.max_payload_size >= 0 && body.size() > static_cast<std::size_t>(limits.max_payload_size)) std::abort();
  if (v.truncated) {
    if (v.keep < body.size() && (body[v.keep] & 0xC0) == 0x80) std::abort();
    std::size_t chars = 0;
    for (std::size_t i = 0; i < v.keep; ++i)
      if ((body[i] & 0xC0) != 0x80) ++chars;
    if (chars > static_cast<std::size_t>(limits.max_text_len)) std::abort();
  } else if (v.keep != body.size()) {
    std::abort();
  }
  if ((data[0] & 3) < 2 && limits.max_image_area >= 0) {
    if (limits.max_image_area == 0 || cimg::image_area(v.size) > limits.max_image_area) std::abort();
  }
  return 0;
}
