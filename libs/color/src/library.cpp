// The library functions and the exported C interface.
#include <pxq/pxq.h>

#include "dispatch.hpp"

namespace zul_color_primitives {

namespace dispatcher {
// Takes the raw integer so that values from C callers can be tested before they are cast to the
// enum.
bool is_pixel_format_valid(uint32_t value) { return value < 9; }
bool is_color_space_valid(uint32_t value) { return value < 5; }
}  // namespace dispatcher

namespace {

// Indexed by pixel format value, in the same order as the names in to_string: five packed RGB
// formats, three planar YUV formats, then nv12 with its two planes.
constexpr uint32_t kPlaneCounts[9] = {1, 1, 1, 1, 1, 3, 3, 3, 2};

bool is_rgb(PixelFormat f) { return static_cast<uint32_t>(f) <= 4; }

// Pixel format and colour space are known values and belong together.
bool pair_valid(const BufferFormat& f) {
  // The range tests come first, and the last line then accepts RGB formats only with the Rgb space
  // and YUV formats only with another one. format_key relies on this, because its two formulas
  // assume a matching pair.
  return dispatcher::is_pixel_format_valid(static_cast<uint32_t>(f.pixel_format)) &&
         dispatcher::is_color_space_valid(static_cast<uint32_t>(f.color_space)) &&
         is_rgb(f.pixel_format) == (f.color_space == ColorSpace::Rgb);
}

constexpr uint64_t kZeroStrides[4] = {0, 0, 0, 0};

}  // namespace

std::string_view to_string(PixelFormat format) {
  static constexpr std::string_view kNames[] = {"argb", "bgra", "bgr", "rgba", "rgb", "i444", "i422", "i420", "nv12"};
  const auto v = static_cast<uint32_t>(format);
  return v < 9 ? kNames[v] : std::string_view("invalid");
}

std::string_view to_string(ColorSpace space) {
  static constexpr std::string_view kNames[] = {"rgb", "bt-601", "bt-709", "bt-601-fr", "bt-709-fr"};
  const auto v = static_cast<uint32_t>(space);
  return v < 5 ? kNames[v] : std::string_view("invalid");
}

std::string_view to_string(ErrorKind error) {
  switch (error) {
    case ErrorKind::IllegalValue: return "One or more parameters have not legal values for the command";
    case ErrorKind::IllegalCombination: return "The combination of parameters is not legal for the command";
    case ErrorKind::InsufficientData: return "Not enough data provided";
  }
  return "invalid";
}

uint32_t plane_count(PixelFormat format) {
  const auto v = static_cast<uint32_t>(format);
  return v < 9 ? kPlaneCounts[v] : 0;
}

namespace {
Status convert_with(const Context& context, uint32_t width, uint32_t height, const BufferFormat& src_format,
                    std::optional<Strides> src_strides, SrcPlanes src, const BufferFormat& dst_format,
                    std::optional<Strides> dst_strides, DstPlanes dst) {
  // A malformed description is IllegalValue, while a well-formed pair without a converter is
  // IllegalCombination. For example, i422 with bt-601 has key 6 + 4 - 4 = 6, which no conversion
  // uses, so i422 can be sized but not converted.
  if (!pair_valid(src_format) || !pair_valid(dst_format)) return ErrorKind::IllegalValue;
  if (src_format.plane_count != plane_count(src_format.pixel_format)) return ErrorKind::IllegalValue;
  if (dst_format.plane_count != plane_count(dst_format.pixel_format)) return ErrorKind::IllegalValue;
  const Converter converter = context.lookup(format_key(src_format.pixel_format, src_format.color_space),
                                             format_key(dst_format.pixel_format, dst_format.color_space));
  if (converter == nullptr) return ErrorKind::IllegalCombination;
  const Strides zeros(kZeroStrides, 4);
  // The converter does its own check of the buffers against the dimensions and strides; a false
  // result is passed on as InsufficientData.
  if (!converter(width, height, src_strides.value_or(zeros), src, dst_strides.value_or(zeros), dst)) {
    return ErrorKind::InsufficientData;
  }
  return std::nullopt;
}
}  // namespace

Status convert_image(uint32_t width, uint32_t height, const BufferFormat& src_format,
                     std::optional<Strides> src_strides, SrcPlanes src, const BufferFormat& dst_format,
                     std::optional<Strides> dst_strides, DstPlanes dst) {
  return convert_with(Context::global(), width, height, src_format, src_strides, src, dst_format, dst_strides, dst);
}

// Same checks and errors as convert_image; only the table differs, and only where widest() raises
// the column to AVX2.
Status convert_image_widest(uint32_t width, uint32_t height, const BufferFormat& src_format,
                            std::optional<Strides> src_strides, SrcPlanes src, const BufferFormat& dst_format,
                            std::optional<Strides> dst_strides, DstPlanes dst) {
  return convert_with(Context::widest(), width, height, src_format, src_strides, src, dst_format, dst_strides, dst);
}

// The colour space is not looked at, so a format whose space does not match its pixel format still
// gets sizes.
Status get_buffers_size(uint32_t width, uint32_t height, const BufferFormat& format,
                        std::optional<Strides> strides, std::span<uint64_t> sizes) {
  const uint32_t planes = plane_count(format.pixel_format);
  if (planes == 0 || format.plane_count != planes) return ErrorKind::IllegalValue;
  const Strides given = strides.value_or(Strides(kZeroStrides, 4));
  if (given.size() < planes || sizes.size() < planes) return ErrorKind::InsufficientData;

  const uint64_t w = width, h = height;
  // Halves rounded up, so an odd last column or row keeps its chroma sample: width 5 gives 5 - 2 =
  // 3.
  const uint64_t cw = w - w / 2, ch = h - h / 2;
  uint64_t defaults[3] = {0, 0, 0};
  uint64_t rows[3] = {h, h, h};
  switch (format.pixel_format) {
    case PixelFormat::Argb:
    case PixelFormat::Bgra:
    case PixelFormat::Rgba: defaults[0] = 4 * w; break;
    case PixelFormat::Bgr:
    case PixelFormat::Rgb: defaults[0] = 3 * w; break;
    case PixelFormat::I444: defaults[0] = defaults[1] = defaults[2] = w; break;
    case PixelFormat::I422:
      defaults[0] = w;
      defaults[1] = defaults[2] = cw;
      break;
    case PixelFormat::I420:
      defaults[0] = w;
      defaults[1] = defaults[2] = cw;
      rows[1] = rows[2] = ch;
      break;
    case PixelFormat::Nv12:
      defaults[0] = w;
      // Both chroma samples share one plane, so a row holds 2 * cw bytes; for width 5 that is 6,
      // not 5.
      defaults[1] = 2 * cw;
      rows[1] = ch;
      break;
  }
  uint64_t result[3] = {0, 0, 0};
  for (uint32_t p = 0; p < planes; ++p) {
    // A zero stride means tightly packed, decided plane by plane, so a caller may give one stride
    // and leave the others at zero. A 5 by 3 i420 image with no strides gets 15, 6 and 6 bytes.
    const uint64_t stride = given[p] ? given[p] : defaults[p];
    // A size that does not fit in 64 bits is an error, not a wrapped value.
    if (__builtin_mul_overflow(rows[p], stride, &result[p])) return ErrorKind::InsufficientData;
  }
  // Copied only after each product has passed, so the caller's array is untouched on failure. Even
  // packed strides can overflow, for example four bytes per pixel at the largest width and height.
  for (uint32_t p = 0; p < planes; ++p) sizes[p] = result[p];
  return std::nullopt;
}

std::string_view describe_acceleration() { return Context::global().description(); }

}  // namespace zul_color_primitives

// ---------------------------------------------------------------------------
// C interface.

namespace {

namespace zcp = zul_color_primitives;

// The error pointer is optional. It is written only here, so after a successful call the caller's
// variable keeps its old value.
int fail(uint32_t* error, zcp::ErrorKind kind) {
  if (error != nullptr) *error = static_cast<uint32_t>(kind);
  return 1;
}

// The casts are unchecked, so callers test first whichever fields they depend on.
zcp::BufferFormat to_format(const PxqBufferFormat& f) {
  return {static_cast<zcp::PixelFormat>(f.pixel_format), static_cast<zcp::ColorSpace>(f.color_space),
          f.plane_count};
}

// A null pointer means packed rows in each plane; otherwise the array must hold at least count
// values.
std::optional<zcp::Strides> to_strides(const uint64_t* strides, uint32_t count) {
  if (strides == nullptr) return std::nullopt;
  return zcp::Strides(strides, count);
}

// A plane of `size` bytes starting at `p` must not run past the end of the
// address space.
bool span_fits(const void* p, uint64_t size) {
  const auto start = reinterpret_cast<uintptr_t>(p);
  // Subtracting from the maximum avoids computing start + size, which could wrap and look small.
  // Where pointers are 32 bits wide it also rejects sizes above that range, so the later cast to
  // size_t loses nothing.
  return size <= UINTPTR_MAX - start;
}

// The planes of one side of a conversion as spans of their buffer sizes:
// first the sizes, then null planes, then planes that would run past the end
// of the address space.
template <class Plane, class Byte>
std::optional<zcp::ErrorKind> plane_spans(uint32_t width, uint32_t height, const zcp::BufferFormat& format,
                                          const uint64_t* strides, Byte* const* planes, Plane* spans) {
  // The caller must already have matched plane_count to the pixel format: that keeps count within
  // the three elements of sizes and of the caller's spans.
  const uint32_t count = format.plane_count;
  uint64_t sizes[3] = {};
  if (auto e = zcp::get_buffers_size(width, height, format, to_strides(strides, count), std::span(sizes, count))) {
    return e;
  }
  for (uint32_t p = 0; p < count; ++p) {
    // A null plane is refused even when its size is 0, and each plane is tested before the first
    // address range check, so IllegalValue wins over InsufficientData here.
    if (planes[p] == nullptr) return zcp::ErrorKind::IllegalValue;
  }
  for (uint32_t p = 0; p < count; ++p) {
    if (!span_fits(planes[p], sizes[p])) return zcp::ErrorKind::InsufficientData;
    spans[p] = {planes[p], static_cast<size_t>(sizes[p])};
  }
  return std::nullopt;
}

}  // namespace

extern "C" {

PXQ_API int pxq_convert_image(uint32_t width, uint32_t height, const PxqBufferFormat* src_format,
                              const uint64_t* src_strides, const uint8_t* const* src_planes,
                              const PxqBufferFormat* dst_format, const uint64_t* dst_strides,
                              uint8_t* const* dst_planes, uint32_t* error) {
  using zcp::ErrorKind;
  if (src_format == nullptr || dst_format == nullptr || src_planes == nullptr || dst_planes == nullptr) {
    return fail(error, ErrorKind::IllegalValue);
  }
  if (!zcp::dispatcher::is_pixel_format_valid(src_format->pixel_format) ||
      !zcp::dispatcher::is_pixel_format_valid(dst_format->pixel_format)) {
    return fail(error, ErrorKind::IllegalValue);
  }
  if (!zcp::dispatcher::is_color_space_valid(src_format->color_space) ||
      !zcp::dispatcher::is_color_space_valid(dst_format->color_space)) {
    return fail(error, ErrorKind::IllegalValue);
  }
  const zcp::BufferFormat src = to_format(*src_format);
  const zcp::BufferFormat dst = to_format(*dst_format);
  // Has to come before plane_spans, which trusts the count to index three-element arrays. Whether
  // format and colour space belong together is left to convert_image, so that error appears only
  // after the plane checks.
  if (src.plane_count != zcp::plane_count(src.pixel_format) || dst.plane_count != zcp::plane_count(dst.pixel_format)) {
    return fail(error, ErrorKind::IllegalValue);
  }
  const uint32_t sp = src.plane_count, dp = dst.plane_count;

  zcp::SrcPlane src_spans[3] = {};
  // The source is examined in full before the destination, so when both are wrong the source's
  // error is the one reported.
  if (auto e = plane_spans(width, height, src, src_strides, src_planes, src_spans)) return fail(error, *e);
  zcp::DstPlane dst_spans[3] = {};
  if (auto e = plane_spans(width, height, dst, dst_strides, dst_planes, dst_spans)) return fail(error, *e);

  // The spans were sized from these same strides and dimensions, so the converter receives lengths
  // computed for the layout it is told to use.
  if (auto e = zcp::convert_image(width, height, src, to_strides(src_strides, sp), zcp::SrcPlanes(src_spans, sp),
                                  dst, to_strides(dst_strides, dp), zcp::DstPlanes(dst_spans, dp))) {
    return fail(error, *e);
  }
  return 0;
}

PXQ_API int pxq_get_buffers_size(uint32_t width, uint32_t height, const PxqBufferFormat* format,
                                 const uint64_t* strides, uint64_t* sizes, uint32_t* error) {
  using zcp::ErrorKind;
  if (format == nullptr || sizes == nullptr) return fail(error, ErrorKind::IllegalValue);
  if (!zcp::dispatcher::is_pixel_format_valid(format->pixel_format)) return fail(error, ErrorKind::IllegalValue);
  const zcp::BufferFormat f = to_format(*format);
  const uint32_t planes = zcp::plane_count(f.pixel_format);
  if (f.plane_count != planes) return fail(error, ErrorKind::IllegalValue);
  // The caller's array must have room for one value per plane of the format, since its real length
  // cannot be checked here. Nothing is written to it on failure.
  if (auto e = zcp::get_buffers_size(width, height, f, to_strides(strides, planes), std::span(sizes, planes))) {
    return fail(error, *e);
  }
  return 0;
}

// The text is zero-terminated because the context's buffer starts zero-filled. It belongs to the
// process-wide context, so the caller must not free it, and the pointer stays valid until the
// process ends. The first call may run the processor detection.
PXQ_API const char* pxq_describe_acceleration(void) { return zcp::Context::global().c_description(); }

}  // extern "C"
