// Poly1305 (RFC 8439) in 44/44/42-bit limbs with 128-bit products. The
// working record lives at the first 64-byte aligned address of the caller's
// opaque area.
#include "aead/chacha_internal.h"
#include "core/cpucap.h"
#include "core/internal.h"

using namespace quzlc;

namespace {

typedef unsigned __int128 u128_t;

constexpr uint64_t kMask44 = 0xfffffffffff, kMask42 = 0x3ffffffffff;

struct Poly1305 {
  uint64_t r[3];
  uint64_t s[2];  // r1 * 20, r2 * 20
  uint64_t h[3];
  uint64_t pad[2];
  uint8_t buf[16];
  size_t buf_used;
  // r .. r^4 in 26-bit limbs for the vector kernel, made on first use (the
  // rows after them are the kernel's to make, not kept here).
  uint32_t rpow[8][5];
  uint32_t rpow_ready;
};
static_assert(sizeof(Poly1305) + 63 <= sizeof(poly1305_state), "Poly1305 record too large");

Poly1305 *record(poly1305_state *state) {
  const uintptr_t p = (uintptr_t)&(*state)[0];
  return reinterpret_cast<Poly1305 *>((p + 63) & ~(uintptr_t)63);
}

uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Absorbs whole 16-byte blocks; hibit is 2^128 expressed in the top limb.
void blocks(Poly1305 *st, const uint8_t *in, size_t len, uint64_t hibit) {
  const uint64_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2];
  const uint64_t s1 = st->s[0], s2 = st->s[1];
  uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
  while (len >= 16) {
    const uint64_t t0 = load64(in), t1 = load64(in + 8);
    h0 += t0 & kMask44;
    h1 += ((t0 >> 44) | (t1 << 20)) & kMask44;
    h2 += ((t1 >> 24) & kMask42) | hibit;
    const u128_t d0 = (u128_t)h0 * r0 + (u128_t)h1 * s2 + (u128_t)h2 * s1;
    u128_t d1 = (u128_t)h0 * r1 + (u128_t)h1 * r0 + (u128_t)h2 * s2;
    u128_t d2 = (u128_t)h0 * r2 + (u128_t)h1 * r1 + (u128_t)h2 * r0;
    uint64_t c = (uint64_t)(d0 >> 44);
    h0 = (uint64_t)d0 & kMask44;
    d1 += c;
    c = (uint64_t)(d1 >> 44);
    h1 = (uint64_t)d1 & kMask44;
    d2 += c;
    c = (uint64_t)(d2 >> 42);
    h2 = (uint64_t)d2 & kMask42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += c;
    in += 16;
    len -= 16;
  }
  st->h[0] = h0;
  st->h[1] = h1;
  st->h[2] = h2;
}

// a * b in the same limb form (partially reduced).
[[gnu::always_inline]] inline void mul44(uint64_t out[3], const uint64_t a[3], const uint64_t b[3]) {
  const uint64_t s1 = b[1] * 20, s2 = b[2] * 20;
  const u128_t d0 = (u128_t)a[0] * b[0] + (u128_t)a[1] * s2 + (u128_t)a[2] * s1;
  u128_t d1 = (u128_t)a[0] * b[1] + (u128_t)a[1] * b[0] + (u128_t)a[2] * s2;
  u128_t d2 = (u128_t)a[0] * b[2] + (u128_t)a[1] * b[1] + (u128_t)a[2] * b[0];
  uint64_t c = (uint64_t)(d0 >> 44);
  uint64_t h0 = (uint64_t)d0 & kMask44;
  d1 += c;
  c = (uint64_t)(d1 >> 44);
  uint64_t h1 = (uint64_t)d1 & kMask44;
  d2 += c;
  c = (uint64_t)(d2 >> 42);
  uint64_t h2 = (uint64_t)d2 & kMask42;
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kMask44;
  h1 += c;
  out[0] = h0;
  out[1] = h1;
  out[2] = h2;
}

// 44/44/42-bit limbs to five 26-bit limbs (after a carry pass, so each limb
// is at most a bit above its width) and back.
[[gnu::always_inline]] inline void to26(uint32_t l[5], const uint64_t in[3]) {
  uint64_t h0 = in[0], h1 = in[1], h2 = in[2], c;
  c = h0 >> 44; h0 &= kMask44; h1 += c;
  c = h1 >> 44; h1 &= kMask44; h2 += c;
  c = h2 >> 42; h2 &= kMask42; h0 += c * 5;
  c = h0 >> 44; h0 &= kMask44; h1 += c;
  l[0] = (uint32_t)(h0 & 0x3ffffff);
  l[1] = (uint32_t)(((h0 >> 26) | (h1 << 18)) & 0x3ffffff);
  l[2] = (uint32_t)((h1 >> 8) & 0x3ffffff);
  l[3] = (uint32_t)(((h1 >> 34) | (h2 << 10)) & 0x3ffffff);
  l[4] = (uint32_t)(h2 >> 16);
}

void from26(uint64_t out[3], const uint32_t l[5]) {
  const uint64_t l0 = l[0], l1 = l[1], l2 = l[2], l3 = l[3], l4 = l[4];
  uint64_t h0 = (l0 | (l1 << 26)) & kMask44;
  uint64_t h1 = ((l1 >> 18) | (l2 << 8) | (l3 << 34)) & kMask44;
  uint64_t h2 = (l3 >> 10) | (l4 << 16);
  const uint64_t c = h2 >> 42;
  h2 &= kMask42;
  h0 += c * 5;
  out[0] = h0;
  out[1] = h1;
  out[2] = h2;
}

// Whole 16-byte blocks: four at a time in vectors when AVX2 is there and
// the input is long enough to pay for the conversions.
void bulk(Poly1305 *st, const uint8_t *in, size_t len) {
  if (len >= 256 && cpu_has_avx2()) {
    if (!st->rpow_ready) {
      // r^2, then r^3 and r^4 side by side; the kernel makes r^5 .. r^8
      // from these four. Making all eight one after another here was a
      // fifth of a QUIC packet's tag.
      uint64_t p2[3], p3[3], p4[3];
      mul44(p2, st->r, st->r);
      mul44(p3, p2, st->r);
      mul44(p4, p2, p2);
      to26(st->rpow[0], st->r);
      to26(st->rpow[1], p2);
      to26(st->rpow[2], p3);
      to26(st->rpow[3], p4);
      st->rpow_ready = 1;
    }
    const size_t vec = len & ~(size_t)63;
    uint32_t h26[5];
    to26(h26, st->h);
    poly1305_blocks_avx2(h26, st->rpow, in, vec);
    from26(st->h, h26);
    in += vec;
    len -= vec;
  }
  if (len > 0) blocks(st, in, len, (uint64_t)1 << 40);
}

}  // namespace

extern "C" {

void CRYPTO_poly1305_init(poly1305_state *state, const uint8_t key[32]) {
  Poly1305 *st = record(state);
  const uint64_t t0 = load64(key), t1 = load64(key + 8);
  // Clamping of r as the RFC requires.
  st->r[0] = t0 & 0xffc0fffffff;
  st->r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
  st->r[2] = (t1 >> 24) & 0x00ffffffc0f;
  st->s[0] = st->r[1] * (5 << 2);
  st->s[1] = st->r[2] * (5 << 2);
  st->h[0] = st->h[1] = st->h[2] = 0;
  st->pad[0] = load64(key + 16);
  st->pad[1] = load64(key + 24);
  st->buf_used = 0;
  st->rpow_ready = 0;
}

void CRYPTO_poly1305_update(poly1305_state *state, const uint8_t *in, size_t in_len) {
  // Nothing to absorb (the input may then be null).
  if (in_len == 0) return;
  Poly1305 *st = record(state);
  if (st->buf_used > 0) {
    const size_t take = 16 - st->buf_used < in_len ? 16 - st->buf_used : in_len;
    memcpy(st->buf + st->buf_used, in, take);
    st->buf_used += take;
    in += take;
    in_len -= take;
    if (st->buf_used < 16) return;
    blocks(st, st->buf, 16, (uint64_t)1 << 40);
    st->buf_used = 0;
  }
  const size_t whole = in_len & ~(size_t)15;
  if (whole > 0) bulk(st, in, whole);
  in += whole;
  in_len -= whole;
  if (in_len > 0) {
    memcpy(st->buf, in, in_len);
    st->buf_used = in_len;
  }
}

void CRYPTO_poly1305_finish(poly1305_state *state, uint8_t mac[16]) {
  Poly1305 *st = record(state);
  if (st->buf_used > 0) {
    // A final partial block: a 0x01 byte, zeros, and no 2^128.
    st->buf[st->buf_used] = 1;
    for (size_t i = st->buf_used + 1; i < 16; i++) st->buf[i] = 0;
    blocks(st, st->buf, 16, 0);
  }
  uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], c;
  c = h1 >> 44; h1 &= kMask44; h2 += c;
  c = h2 >> 42; h2 &= kMask42; h0 += c * 5;
  c = h0 >> 44; h0 &= kMask44; h1 += c;
  c = h1 >> 44; h1 &= kMask44; h2 += c;
  c = h2 >> 42; h2 &= kMask42; h0 += c * 5;
  c = h0 >> 44; h0 &= kMask44; h1 += c;
  // h - p, selected without a branch when h >= p.
  uint64_t g0 = h0 + 5;
  c = g0 >> 44; g0 &= kMask44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44; g1 &= kMask44;
  uint64_t g2 = h2 + c - ((uint64_t)1 << 42);
  c = (g2 >> 63) - 1;  // all ones when h >= p
  g0 &= c; g1 &= c; g2 &= c;
  c = ~c;
  h0 = (h0 & c) | g0;
  h1 = (h1 & c) | g1;
  h2 = (h2 & c) | g2;
  // Add s modulo 2^128.
  const uint64_t t0 = st->pad[0], t1 = st->pad[1];
  h0 += t0 & kMask44;
  c = h0 >> 44; h0 &= kMask44;
  h1 += (((t0 >> 44) | (t1 << 20)) & kMask44) + c;
  c = h1 >> 44; h1 &= kMask44;
  h2 += ((t1 >> 24) & kMask42) + c;
  h2 &= kMask42;
  const uint64_t out0 = h0 | (h1 << 44), out1 = (h1 >> 20) | (h2 << 24);
  memcpy(mac, &out0, 8);
  memcpy(mac + 8, &out1, 8);
  ZIDUVUD_cleanse(st, sizeof(*st));
}

}  // extern "C"
