// The colour conversion library's own interface: pixel formats, colour
// spaces, errors, the converter signature and the three library functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zul_color_primitives {

enum class PixelFormat : uint32_t {
  Argb = 0,
  Bgra = 1,
  Bgr = 2,
  Rgba = 3,
  Rgb = 4,
  I444 = 5,
  I422 = 6,
  I420 = 7,
  Nv12 = 8,
};

enum class ColorSpace : uint32_t {
  Rgb = 0,
  Bt601 = 1,
  Bt709 = 2,
  Bt601Fr = 3,
  Bt709Fr = 4,
};

enum class ErrorKind : uint32_t {
  IllegalValue = 0,
  IllegalCombination = 1,
  InsufficientData = 2,
};

std::string_view to_string(PixelFormat format);
std::string_view to_string(ColorSpace space);
std::string_view to_string(ErrorKind error);

struct BufferFormat {
  PixelFormat pixel_format;
  ColorSpace color_space;
  uint32_t plane_count;
};

// A read-only plane: start and length in bytes.
struct SrcPlane {
  const uint8_t* data;
  size_t len;
};

// A writable plane: start and length in bytes.
struct DstPlane {
  uint8_t* data;
  size_t len;
};

using Strides = std::span<const uint64_t>;
using SrcPlanes = std::span<const SrcPlane>;
using DstPlanes = std::span<const DstPlane>;

// Signature of every conversion function. True when the image was converted
// or is empty; false, before anything is written, when a list or a plane is
// too short for the image.
using Converter = bool (*)(uint32_t width, uint32_t height, Strides src_strides, SrcPlanes src,
                           Strides dst_strides, DstPlanes dst);

// Result of the library functions: nothing on success, else the error.
using Status = std::optional<ErrorKind>;

// The number of planes of a pixel format (1 for the RGB formats, 3 for I444,
// I422 and I420, 2 for NV12).
uint32_t plane_count(PixelFormat format);

// Converts one image; absent stride lists stand for all defaults.
Status convert_image(uint32_t width, uint32_t height, const BufferFormat& src_format,
                     std::optional<Strides> src_strides, SrcPlanes src,
                     const BufferFormat& dst_format, std::optional<Strides> dst_strides,
                     DstPlanes dst);

// As convert_image, with the widest column the processor runs whatever its
// maker: on AMD processors with AVX2 the 256-bit column, which
// convert_image's dispatch leaves out. The bytes are the same.
Status convert_image_widest(uint32_t width, uint32_t height, const BufferFormat& src_format,
                            std::optional<Strides> src_strides, SrcPlanes src, const BufferFormat& dst_format,
                            std::optional<Strides> dst_strides, DstPlanes dst);

// Writes the size of each plane of such an image into sizes. A size that does
// not fit in 64 bits is InsufficientData.
Status get_buffers_size(uint32_t width, uint32_t height, const BufferFormat& format,
                        std::optional<Strides> strides, std::span<uint64_t> sizes);

// "{cpu-manufacturer:<maker>,instruction-set:<set>}"; runs the processor
// detection on first use.
std::string_view describe_acceleration();

namespace dispatcher {
bool is_pixel_format_valid(uint32_t value);
bool is_color_space_valid(uint32_t value);
}  // namespace dispatcher

}  // namespace zul_color_primitives
