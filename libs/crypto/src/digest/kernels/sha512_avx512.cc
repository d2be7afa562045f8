// SHA-512 with BMI2 rounds and an AVX-512VL message schedule for two blocks
// at a time (sha512_rorx.inc): 128- and 256-bit registers only, never the
// 512-bit ones (GCC is told to prefer 256-bit vectors, and the kernel copies
// the state in 256-bit halves itself). Clang takes no vector-width
// preference in a target attribute (the sanitizer trees build with it):
// there the kernel's own 256-bit copies are what holds it to the halves.
#if defined(__clang__)
#define SHA512_RORX_TARGET "avx2,bmi2,avx512f,avx512vl"
#else
#define SHA512_RORX_TARGET "avx2,bmi2,avx512f,avx512vl,prefer-vector-width=256"
#endif
#define SHA512_RORX_NAME sha512_block_data_order_avx512
#define SHA512_RORX_EVEX 1
#include "digest/kernels/sha512_rorx.inc"
