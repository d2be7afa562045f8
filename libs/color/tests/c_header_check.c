/* The public C header compiles as C and its functions are callable from C. */
#include <pxq/pxq.h>

#include <stddef.h>

int pxq_test_call_from_c(void) {
  PxqBufferFormat format = {PXQ_PIXEL_FORMAT_I420, PXQ_COLOR_SPACE_BT601, 3};
  uint64_t sizes[3] = {0, 0, 0};
  uint32_t error = 77;
  if (pxq_get_buffers_size(5, 3, &format, NULL, sizes, &error) != 0) return -1;
  if (sizes[0] != 15 || sizes[1] != 6 || sizes[2] != 6 || error != 77) return -2;
  return pxq_describe_acceleration()[0] == '{' ? 0 : -3;
}
