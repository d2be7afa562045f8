#include "demo_png.hpp"

#include <png.h>
#include <turbojpeg.h>

namespace zul::demo {

std::vector<std::uint8_t> png_of_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height,
                                     std::size_t stride) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return {};
  }
  png_set_write_fn(
      png, &out,
      +[](png_structp p, png_bytep data, png_size_t length) {
        auto *bytes = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Fast over small: a screenshot is asked for while the stream runs.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgb + stride * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> jpeg_of_rgb(const std::uint8_t *rgb, std::uint32_t width, std::uint32_t height) {
  tjhandle encoder = tjInitCompress();
  if (encoder == nullptr) return {};
  unsigned char *out = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> jpeg;
  if (tjCompress2(encoder, rgb, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out, &size,
                  TJSAMP_420, 90, 0) == 0)
    jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(encoder);
  return jpeg;
}

}  // namespace zul::demo
