// The 128-bit column. Its kernels use SSE2 with SSSE3 byte shuffles and
// SSE4.1 lane extracts; the dispatch picks this column only on processors
// that have all three.
//
// The kernels (kernels.inc) are built twice: in the legacy SSE encoding and
// in the VEX encoding of the same 128-bit instructions. The VEX forms take a
// separate destination, so the register copies that the destructive
// two-operand SSE forms need before reusing a value disappear (15-25 % fewer
// instructions per pixel, counted with callgrind), and the kernels are bound
// by the instructions the vector unit accepts per cycle, copies included.
// The dispatch takes the VEX build where the processor has AVX and the
// operating system saves its register state, the legacy build elsewhere.
#include "common.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace zul_color_primitives::sse2 {

namespace {

using detail::Yuv;

// Byte positions, inside the 16-byte register a group of four pixels is
// loaded into, of byte j of pixel i. BGR groups are loaded as bytes 0..7 and
// 4..11 so that nothing past the group's 12 bytes is read.
constexpr int group_pos(int depth, int i, int j) {
  const int k = depth * i + j;
  return depth == 4 ? k : (k < 8 ? k : k + 4);
}

struct Mask16 {
  alignas(16) int8_t b[16];
};

// Byte masks for the groups of the RGB-to-YUV kernels: the bytes at offsets
// o0..o3 of each pixel (-1: zero) in the 4 bytes of its lane. PACKED: a BGR
// group whose 12 bytes start the register (else as loaded by load_group).
constexpr Mask16 lane_mask(int depth, bool packed, int o0, int o1, int o2, int o3) {
  Mask16 m{};
  const int off[4] = {o0, o1, o2, o3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int pos = depth == 3 && packed ? 3 * i + off[j] : group_pos(depth, i, off[j]);
      m.b[4 * i + j] = static_cast<int8_t>(off[j] < 0 ? -128 : pos);
    }
  }
  return m;
}

// Byte weights for the one-multiply-add luma: k1 (a1 X + b1 Z) + k2 (a2 Y + b2 Z)
// = S exactly, with a, b signed bytes whose lane sums cannot saturate
// (|a| + |b| <= 128 with bytes up to 255) and k1, k2 signed 16-bit. Channels:
// 0 R, 1 G, 2 B. Found for BT.709 (limited range with Z = G, full range with
// Z = R); the BT.601 weights admit none.
struct LumaBytes {
  bool found;
  int z, x, y, a1, b1, a2, b2, k1, k2;
};

constexpr LumaBytes find_luma_bytes(const RgbToYuvConstants& q) {
  const int k[3] = {q.yr, q.yg, q.yb};
  const int order[3] = {1, 0, 2};
  for (int zi = 0; zi < 3; ++zi) {
    const int z = order[zi], x = z == 0 ? 1 : 0, y = z == 2 ? 1 : 2;
    for (int a1 = -128; a1 < 128; ++a1) {
      if (a1 == 0 || k[x] % a1 != 0 || k[x] / a1 < -32768 || k[x] / a1 > 32767) continue;
      const int k1 = k[x] / a1;
      for (int a2 = -128; a2 < 128; ++a2) {
        if (a2 == 0 || k[y] % a2 != 0 || k[y] / a2 < -32768 || k[y] / a2 > 32767) continue;
        const int k2 = k[y] / a2;
        const int a1m = a1 < 0 ? -a1 : a1, a2m = a2 < 0 ? -a2 : a2;
        for (int b1 = -(128 - a1m); b1 <= 128 - a1m && b1 < 128; ++b1) {
          const int rest = k[z] - k1 * b1;
          if (rest % k2 != 0) continue;
          const int b2 = rest / k2;
          if (b2 >= -128 && b2 < 128 && a2m + (b2 < 0 ? -b2 : b2) <= 128) {
            return {true, z, x, y, a1, b1, a2, b2, k1, k2};
          }
        }
      }
    }
  }
  return {false, 1, 0, 2, 0, 0, 0, 0, 0, 0};
}


// Evaluated once per colour space for both builds.
template <int C>
constexpr LumaBytes kLumaBytes = find_luma_bytes(kRgbToYuv[C]);

}  // namespace

// kSingleRowBytes: the 4:2:0 to RGB frame size (planes and output, as in
// the 256-bit column) above which a frame is converted one output row at a
// time (a single write stream) rather than two rows per chroma row (chroma
// terms shared). Measured in one process against libyuv held to SSSE3,
// calls interleaved (Paired benchmarks, load 13-17): the VEX build gains on
// both 1920 x 1080 (I420 1.16 -> 1.23, NV12 1.09 -> 1.18) and 3840 x 2160
// (1.06 -> 1.17, 1.07 -> 1.12), the legacy build only on 3840 x 2160 (1.01
// -> 1.07) and none on 1920 x 1080 (1.06 -> 1.03, 1.00 -> 1.00), where its
// extra instructions for the second chroma pass cost as much as the second
// write stream. Frames inside the core's cache (below 1 MiB) keep two rows.
namespace legacy {
constexpr uint64_t kSingleRowBytes = uint64_t{16} << 20;
#define PXQ_SSE __attribute__((target("sse2,ssse3,sse4.1")))
#include "kernels.inc"
#undef PXQ_SSE
}  // namespace legacy

// AVX adds no instruction the kernels use, only the encoding; no 256-bit
// register is touched, so no transition between the encodings costs anything.
namespace vex {
constexpr uint64_t kSingleRowBytes = uint64_t{1} << 20;
#define PXQ_SSE __attribute__((target("avx")))
#include "kernels.inc"
#undef PXQ_SSE
}  // namespace vex

const Column& column() { return legacy::kColumn; }
const Column& vex_column() { return vex::kColumn; }

}  // namespace zul_color_primitives::sse2
