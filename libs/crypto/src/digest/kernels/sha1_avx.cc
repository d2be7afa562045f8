// SHA-1 with an AVX (VEX-encoded) message schedule.
#define SHA1_VEC_TARGET "avx"
#define SHA1_VEC_NAME sha1_block_data_order_avx
#define VEC_CLEAR_REGISTERS quzlc::digest::clear_ymm_registers
#include "digest/kernels/sha1_vec128.inc"
