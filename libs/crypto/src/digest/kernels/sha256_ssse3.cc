// SHA-256 with an SSSE3 message schedule.
#define SHA256_VEC_TARGET "ssse3"
#define SHA256_VEC_NAME sha256_block_data_order_ssse3
#define VEC_CLEAR_REGISTERS quzlc::digest::clear_xmm_registers
#include "digest/kernels/sha256_vec128.inc"
