// SHA-512 with BMI2 rounds and an AVX2 message schedule for two blocks at a
// time (sha512_rorx.inc).
#define SHA512_RORX_TARGET "avx2,bmi2"
#define SHA512_RORX_NAME sha512_block_data_order_avx2
#include "digest/kernels/sha512_rorx.inc"
