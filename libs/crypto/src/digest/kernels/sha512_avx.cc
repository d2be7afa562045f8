// SHA-512 with an AVX (VEX-encoded) message schedule.
#define SHA512_VEC_TARGET "avx"
#define SHA512_VEC_NAME sha512_block_data_order_avx
#include "digest/kernels/sha512_vec128.inc"
