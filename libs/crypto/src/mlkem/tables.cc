// The constant tables of ML-KEM, computed at compile time from their rules so
// that no literal table has to be checked by hand: the twiddle factors
// zeta_k = 17^BitRev7(k) * 2^16 mod q (centred), the AVX2 backend's twiddle
// layout (with each zeta's companion zeta * q^-1 mod 2^16, which saves a
// multiplication per Montgomery product) and the byte-shuffle tables.
#include <array>

#include "mlkem/internal.h"

namespace {

constexpr int kTableQ = MLKEM_Q;

constexpr int bitrev7(int k) {
  int r = 0;
  for (int i = 0; i < 7; i++) r |= ((k >> i) & 1) << (6 - i);
  return r;
}

constexpr int16_t zeta(int k) {
  long v = 1;
  for (int i = 0; i < bitrev7(k); i++) v = v * 17 % kTableQ;
  v = v * 65536 % kTableQ;
  if (v > kTableQ / 2) v -= kTableQ;
  return static_cast<int16_t>(v);
}

// zeta * q^-1 mod 2^16 as a signed 16-bit value.
constexpr int16_t zeta_prime(int k) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(zeta(k)) * 62209u));
}

constexpr std::array<int16_t, 128> make_zetas() {
  std::array<int16_t, 128> z{};
  for (int k = 0; k < 128; k++) z[k] = zeta(k);
  return z;
}

// Writes the twiddle vectors of one half's layers 2 to 7 (each companion
// vector before its zeta vector), as the AVX2 forward transform of that half
// reads them.
constexpr void half_layers(std::array<int16_t, 624> &t, int at, int h) {
  auto put = [&](int lane_count, auto index_of_lane) {
    for (int i = 0; i < 16; i++) t[at + i] = zeta_prime(index_of_lane(i));
    for (int i = 0; i < 16; i++) t[at + 16 + i] = zeta(index_of_lane(i));
    at += 32;
    (void)lane_count;
  };
  put(16, [&](int) { return 2 + h; });                          // layer 2
  put(8, [&](int i) { return 4 + 2 * h + i / 8; });             // layer 3
  put(4, [&](int i) { return 8 + 4 * h + i / 4; });             // layer 4
  put(2, [&](int i) { return 16 + 8 * h + i / 2; });            // layer 5
  put(1, [&](int i) { return 32 + 16 * h + i; });               // layer 6
  put(1, [&](int i) { return 64 + 32 * h + 2 * i; });           // layer 7, even
  put(1, [&](int i) { return 64 + 32 * h + 2 * i + 1; });       // layer 7, odd
}

constexpr std::array<int16_t, 624> make_qdata() {
  std::array<int16_t, 624> t{};
  // Byte shuffle reversing the 16-bit words of each 128-bit lane.
  for (int lane = 0; lane < 2; lane++)
    for (int w = 0; w < 8; w++) {
      const int lo = 2 * (7 - w), hi = lo + 1;
      t[lane * 8 + w] = static_cast<int16_t>(lo | (hi << 8));
    }
  // Eight 32-bit indices 7..0.
  for (int w = 0; w < 8; w++) {
    t[16 + 2 * w] = static_cast<int16_t>(7 - w);
    t[16 + 2 * w + 1] = 0;
  }
  for (int i = 0; i < 4; i++) t[32 + i] = zeta_prime(1);
  for (int i = 0; i < 4; i++) t[36 + i] = zeta(1);
  half_layers(t, 48, 0);
  half_layers(t, 272, 1);
  for (int g = 0; g < 4; g++)
    for (int k = 0; k < 16; k++) {
      const int idx = 64 + 32 * (g / 2) + 2 * k + (g % 2);
      t[496 + 16 * g + k] = zeta(idx);
      t[560 + 16 * g + k] = zeta_prime(idx);
    }
  return t;
}

constexpr std::array<uint8_t, 4096> make_rej_table() {
  std::array<uint8_t, 4096> t{};
  for (int m = 0; m < 256; m++) {
    int n = 0;
    for (int j = 0; j < 8; j++)
      if ((m >> j) & 1) {
        t[16 * m + 2 * n] = static_cast<uint8_t>(2 * j);
        t[16 * m + 2 * n + 1] = static_cast<uint8_t>(2 * j + 1);
        n++;
      }
    for (int b = 2 * n; b < 16; b++) t[16 * m + b] = 0xFF;
  }
  return t;
}

constexpr auto kZetas = make_zetas();
constexpr auto kQdata = make_qdata();
constexpr auto kRej = make_rej_table();

static_assert(kZetas[1] == -758 && kZetas[2] == -359 && kZetas[3] == -1517 && kZetas[4] == 1493);
static_assert(kZetas[0] == -1044 && kZetas[64] == -1103 && kZetas[127] == 1628);
static_assert(zeta_prime(1) == 31498 && zeta_prime(2) == 14745 && zeta_prime(64) == -335 &&
              zeta_prime(127) == 23132);

// Byte-gather controls for the 12-byte (and shorter) groups the compression
// and decompression kernels read: per 32-bit lane j of an 8-field group, the
// four bytes starting at the byte that holds field j's first bit.
template <int D, size_t Size>
constexpr std::array<uint8_t, Size> make_gather() {
  std::array<uint8_t, Size> t{};
  for (int j = 0; j < 8; j++)
    for (int b = 0; b < 4; b++) t[4 * j + b] = static_cast<uint8_t>((D * j) / 8 + b);
  return t;
}

}  // namespace

// Exported copies of the compile-time tables. The index lists are spelled by
// macros so that each table is an ordinary C array under its own name.
#define E4(A, i) A[(i)], A[(i) + 1], A[(i) + 2], A[(i) + 3]
#define E16(A, i) E4(A, i), E4(A, (i) + 4), E4(A, (i) + 8), E4(A, (i) + 12)
#define E32(A, i) E16(A, i), E16(A, (i) + 16)
#define E64(A, i) E16(A, i), E16(A, (i) + 16), E16(A, (i) + 32), E16(A, (i) + 48)
#define E128(A, i) E64(A, i), E64(A, (i) + 64)
#define E256(A, i) E64(A, i), E64(A, (i) + 64), E64(A, (i) + 128), E64(A, (i) + 192)
#define E1024(A, i) E256(A, i), E256(A, (i) + 256), E256(A, (i) + 512), E256(A, (i) + 768)

namespace {
constexpr auto kG4 = make_gather<4, 32>();
constexpr auto kG5 = make_gather<5, 32>();
constexpr auto kG10 = make_gather<10, 32>();
constexpr auto kG11 = make_gather<11, 32>();
// Word permutation restoring output order after two lane-interleaving packs.
constexpr std::array<uint8_t, 32> kPerm0415 = {0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0,
                                               2, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0};
}  // namespace

extern "C" {
alignas(32) const int16_t mlk_zetas[128] = {E128(kZetas, 0)};
alignas(32) const int16_t mlkem_qdata[624] = {E256(kQdata, 0), E256(kQdata, 256), E64(kQdata, 512),
                                              E32(kQdata, 576), E16(kQdata, 608)};
alignas(32) const uint8_t mlkem_rej_uniform_table[4096] = {E1024(kRej, 0), E1024(kRej, 1024),
                                                           E1024(kRej, 2048), E1024(kRej, 3072)};
// The compression kernels pack with multiply-adds and shifts (see
// kernels/compress_avx2.cc) and need no table: theirs hold the word
// permutation and are passed for the interface's sake. The decompression
// kernels read the gather controls, one 32-byte control per field width,
// repeated to the table size.
alignas(32) const uint8_t mlkem_compress_d4_data[32] = {E32(kPerm0415, 0)};
alignas(32) const uint8_t mlkem_compress_d5_data[32] = {E32(kPerm0415, 0)};
alignas(32) const uint8_t mlkem_compress_d10_data[32] = {E32(kPerm0415, 0)};
alignas(32) const uint8_t mlkem_compress_d11_data[64] = {E32(kPerm0415, 0), E32(kPerm0415, 0)};
alignas(32) const uint8_t mlkem_decompress_d4_data[32] = {E32(kG4, 0)};
alignas(32) const uint8_t mlkem_decompress_d5_data[96] = {E32(kG5, 0), E32(kG5, 0), E32(kG5, 0)};
alignas(32) const uint8_t mlkem_decompress_d10_data[32] = {E32(kG10, 0)};
alignas(32) const uint8_t mlkem_decompress_d11_data[128] = {E32(kG11, 0), E32(kG11, 0), E32(kG11, 0),
                                                           E32(kG11, 0)};
}
