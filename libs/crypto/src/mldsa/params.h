// The three ML-DSA parameter sets and the byte layouts derived from them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quzlc::mldsa {

// Derives sizes and offsets at compile time from eight numbers; each secret key or signature
// offset builds on the previous one, so a changed width shifts everything after it.
template <int K_, int L_, int ETA_, int TAU_, int GAMMA1_BITS_, int GAMMA2_DIV_, int OMEGA_, int LAMBDA_>
struct Params {
  static constexpr int K = K_;
  static constexpr int L = L_;
  static constexpr int ETA = ETA_;
  static constexpr int TAU = TAU_;
  static constexpr int BETA = TAU_ * ETA_;
  static constexpr int GAMMA1_BITS = GAMMA1_BITS_;
  static constexpr int32_t GAMMA1 = int32_t{1} << GAMMA1_BITS_;
  static constexpr int GAMMA2_DIV = GAMMA2_DIV_;
  // The division is exact for both divisors in use: 95232 for 88 and 261888 for 32.
  static constexpr int32_t GAMMA2 = (8380417 - 1) / GAMMA2_DIV_;
  static constexpr int OMEGA = OMEGA_;
  static constexpr int CTILDE_BYTES = LAMBDA_ / 4;
  // 256 coefficients of 3 bits (five values) or 4 bits (nine values).
  static constexpr int POLYETA_BYTES = ETA_ == 2 ? 96 : 128;
  // 18 or 20 bits per coefficient, one more than GAMMA1_BITS.
  static constexpr int POLYZ_BYTES = GAMMA1_BITS_ == 17 ? 576 : 640;
  // High parts run 0 to 43 for divisor 88, needing 6 bits, and 0 to 15 for 32, needing 4.
  static constexpr int POLYW1_BYTES = GAMMA2_DIV_ == 88 ? 192 : 128;
  static constexpr size_t PK_BYTES = 32 + 320 * K_;
  static constexpr size_t SK_S1 = 128;
  static constexpr size_t SK_S2 = SK_S1 + L_ * POLYETA_BYTES;
  static constexpr size_t SK_T0 = SK_S2 + K_ * POLYETA_BYTES;
  static constexpr size_t SK_BYTES = SK_T0 + 416 * K_;
  static constexpr size_t SIG_HINT = CTILDE_BYTES + L_ * POLYZ_BYTES;
  // For Params65, 48 + 5 * 640 = 3248, then 55 + 6 hint bytes give 3309.
  static constexpr size_t SIG_BYTES = SIG_HINT + OMEGA_ + K_;
  // Attempts whose mask nonces attempt * L + i all fit in 16 bits.
  static constexpr uint32_t MAX_ATTEMPTS = (65535 - L_) / L_;
};

using Params44 = Params<4, 4, 2, 39, 17, 88, 80, 128>;
using Params65 = Params<6, 5, 4, 49, 19, 32, 55, 192>;
using Params87 = Params<8, 7, 2, 60, 19, 32, 75, 256>;

static_assert(Params44::PK_BYTES == 1312 && Params44::SK_BYTES == 2560 && Params44::SIG_BYTES == 2420);
static_assert(Params65::PK_BYTES == 1952 && Params65::SK_BYTES == 4032 && Params65::SIG_BYTES == 3309);
static_assert(Params87::PK_BYTES == 2592 && Params87::SK_BYTES == 4896 && Params87::SIG_BYTES == 4627);
// For Params65, 65530 / 5 = 13106; counting attempts from 0, the last nonce is 13105 * 5 + 4 =
// 65529.
static_assert(Params44::MAX_ATTEMPTS == 16382 && Params65::MAX_ATTEMPTS == 13106 &&
              Params87::MAX_ATTEMPTS == 9361);
static_assert(Params65::SK_S2 == 768 && Params87::SK_T0 == 1568 && Params65::SIG_HINT == 3248);

}  // namespace quzlc::mldsa
