// The QOI-style pixel coding with SSSE3: the current pixel lives in a vector
// register in output byte order (c2, c1, c0, 0); literals are reordered with
// one byte shuffle, differences are one byte-wise add (the wrap modulo 256 is
// free), table entries are the register's low 32 bits, and runs are written 16
// pixels per three 16-byte stores of the pixel replicated by shuffles. Single
// pixels are 4-byte stores whose fourth byte the next pixel overwrites.
//
// Only this file is compiled for SSSE3, function by function: the library
// as a whole keeps the baseline instruction set and calls in here only after
// checking the processor (qoi_decode in decoder_lz4.cc).
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include <zul/display/pipeline/media.hpp>

namespace zul::display::pipeline {

namespace {

#define ZUL_SSSE3 __attribute__((target("ssse3")))

// The three channel deltas of a difference tag, each (2 bits) - 2, in output
// byte order: byte 0 adds to c2, byte 1 to c1, byte 2 to c0.
struct DeltaTable {
  std::uint32_t v[64];
  constexpr DeltaTable() : v{} {
    for (std::uint32_t t = 0; t < 64; ++t) {
      const auto d0 = static_cast<std::uint8_t>(((t >> 4) & 3) - 2);
      const auto d1 = static_cast<std::uint8_t>(((t >> 2) & 3) - 2);
      const auto d2 = static_cast<std::uint8_t>((t & 3) - 2);
      v[t] = std::uint32_t{d2} | std::uint32_t{d1} << 8 | std::uint32_t{d0} << 16;
    }
  }
};
constexpr DeltaTable kDeltas;

inline std::uint32_t table_index(std::uint32_t v) {
  return ((v & 0xFF) * 7 + ((v >> 8) & 0xFF) * 5 + (v >> 16) * 3) & 63;
}

// Writes `count` copies of the pixel from byte `at` on, never past `size`.
ZUL_SSSE3 inline void put(std::uint8_t *out, std::size_t size, std::size_t at, std::uint64_t count, __m128i px) {
  if (count >= 16) {
    // Three phases of the repeating 3-byte pattern cover 48 bytes = 16 pixels.
    const __m128i a = _mm_shuffle_epi8(px, _mm_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0));
    const __m128i b = _mm_shuffle_epi8(px, _mm_setr_epi8(1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1));
    const __m128i c = _mm_shuffle_epi8(px, _mm_setr_epi8(2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2));
    while (count >= 16 && at + 48 <= size) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), a);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at + 32), c);
      at += 48;
      count -= 16;
    }
  }
  const std::uint32_t v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(px));
  if (at + 3 * count + 1 <= size) {
    for (; count > 0; --count, at += 3) std::memcpy(out + at, &v, 4);  // byte 4 is the next pixel's
    return;
  }
  for (; count > 0; --count, at += 3) std::memcpy(out + at, &v, at + 4 <= size ? 4 : 3);
}

}  // namespace

ZUL_SSSE3 void qoi_decode_ssse3(std::span<const std::uint8_t> coded, std::uint32_t w, std::uint32_t h,
                                std::span<std::uint8_t> dest) {
  const std::uint8_t *in = coded.data();
  const std::size_t m = coded.size();
  std::uint8_t *out = dest.data();
  const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t{w} * h, dest.size() / 3);
  // Nothing is written past the last pixel, as in the portable decoder.
  const std::size_t size = static_cast<std::size_t>(3 * n);
  // The literal's bytes (c0, c1, c2) reversed into output order, the rest zero.
  const __m128i reverse = _mm_setr_epi8(2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  alignas(16) std::uint32_t table[64] = {};
  __m128i px = _mm_setzero_si128();
  std::size_t pos = 0;
  std::uint64_t i = 0;
  while (i < n) {
    if (pos >= m) {  // the rest of the image repeats the last pixel
      put(out, size, 3 * i, n - i, px);
      return;
    }
    const std::uint8_t tag = in[pos++];
    std::uint64_t count = 1;
    if (tag == 0xFF) {
      std::uint32_t lit = 0;
      // A truncated tail reads as zeros.
      std::memcpy(&lit, in + pos, pos + 3 <= m ? 3 : m - pos);
      px = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(lit)), reverse);
      pos += 3;
    } else if (tag < 0x40) {
      px = _mm_cvtsi32_si128(static_cast<int>(table[tag]));
    } else if (tag < 0x80) {
      px = _mm_add_epi8(px, _mm_cvtsi32_si128(static_cast<int>(kDeltas.v[tag - 0x40])));
    } else {
      count = 1 + (tag & 0x7F);
    }
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(px));
    table[table_index(v)] = v;
    if (count > n - i) count = n - i;
    put(out, size, 3 * i, count, px);
    i += count;
  }
}

bool qoi_ssse3_supported() noexcept { return __builtin_cpu_supports("ssse3"); }

}  // namespace zul::display::pipeline

#else

#include <zul/display/pipeline/media.hpp>

namespace zul::display::pipeline {
void qoi_decode_ssse3(std::span<const std::uint8_t> coded, std::uint32_t w, std::uint32_t h,
                      std::span<std::uint8_t> dest) {
  qoi_decode_portable(coded, w, h, dest);
}
bool qoi_ssse3_supported() noexcept { return false; }
}  // namespace zul::display::pipeline

#endif
