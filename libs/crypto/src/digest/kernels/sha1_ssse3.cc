// SHA-1 with an SSSE3 message schedule.
#define SHA1_VEC_TARGET "ssse3"
#define SHA1_VEC_NAME sha1_block_data_order_ssse3
#define VEC_CLEAR_REGISTERS quzlc::digest::clear_xmm_registers
#include "digest/kernels/sha1_vec128.inc"
