/* C interface of the colour conversion library.
 *
 * Converts 8-bit images between packed RGB layouts and the planar or
 * semi-planar YUV formats. Every function that can fail returns 0 on success
 * and 1 on failure; on failure it writes the error kind to *error when that
 * pointer is not NULL, and leaves it untouched on success. */
#ifndef PXQ_H
#define PXQ_H

#include <stdint.h>

#if defined(__GNUC__)
#define PXQ_API __attribute__((visibility("default")))
#else
#define PXQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Values of PxqBufferFormat.pixel_format. */
enum {
  PXQ_PIXEL_FORMAT_ARGB = 0,
  PXQ_PIXEL_FORMAT_BGRA = 1,
  PXQ_PIXEL_FORMAT_BGR = 2,
  PXQ_PIXEL_FORMAT_RGBA = 3,
  PXQ_PIXEL_FORMAT_RGB = 4,
  PXQ_PIXEL_FORMAT_I444 = 5,
  PXQ_PIXEL_FORMAT_I422 = 6,
  PXQ_PIXEL_FORMAT_I420 = 7,
  PXQ_PIXEL_FORMAT_NV12 = 8
};

/* Values of PxqBufferFormat.color_space. */
enum {
  PXQ_COLOR_SPACE_RGB = 0,
  PXQ_COLOR_SPACE_BT601 = 1,
  PXQ_COLOR_SPACE_BT709 = 2,
  PXQ_COLOR_SPACE_BT601_FR = 3,
  PXQ_COLOR_SPACE_BT709_FR = 4
};

/* Error kinds written through the error pointer. */
enum {
  PXQ_ERROR_ILLEGAL_VALUE = 0,
  PXQ_ERROR_ILLEGAL_COMBINATION = 1,
  PXQ_ERROR_INSUFFICIENT_DATA = 2
};

/* The description of one image: pixel format, colour space and the number of
 * planes the caller supplies (it must equal the format's plane count). */
typedef struct PxqBufferFormat {
  uint32_t pixel_format;
  uint32_t color_space;
  uint32_t plane_count;
} PxqBufferFormat;

/* Converts one image. Each strides argument points to plane_count strides or
 * is NULL (all default); a stride of 0 is the plane's default. Each plane must
 * hold at least the size pxq_get_buffers_size reports for the same image. */
PXQ_API int pxq_convert_image(uint32_t width, uint32_t height,
                              const PxqBufferFormat *src_format,
                              const uint64_t *src_strides,
                              const uint8_t *const *src_planes,
                              const PxqBufferFormat *dst_format,
                              const uint64_t *dst_strides,
                              uint8_t *const *dst_planes, uint32_t *error);

/* Writes the size in bytes of each plane of such an image into sizes, which
 * has room for plane_count values. The colour space is not looked at. */
PXQ_API int pxq_get_buffers_size(uint32_t width, uint32_t height,
                                 const PxqBufferFormat *format,
                                 const uint64_t *strides, uint64_t *sizes,
                                 uint32_t *error);

/* The processor maker and instruction set the library chose, for example
 * "{cpu-manufacturer:Intel,instruction-set:Avx2}". Owned by the library. */
PXQ_API const char *pxq_describe_acceleration(void);

#ifdef __cplusplus
}
#endif

#endif /* PXQ_H */
