// The Keccak sponge: padding, phases and refusals, incremental squeezing,
// the four-way interface and the context layout shared with other code.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include "digest/internal.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

// The offsets follow from the sizes. A is 25 lanes of 8 bytes, so it ends at 200; three 8-byte
// fields bring buf to 224; buf spans 168 bytes, the SHAKE128 rate and the largest one used here,
// which puts pad at 392. The four-way context is four bare states, 4 * 200 = 800. Inserting or
// reordering a field breaks any code that uses these offsets as fixed numbers.
TEST(KeccakLayout, FieldsInTheSharedOrder) {
  EXPECT_EQ(0u, offsetof(KECCAK1600_CONTEXT, A));
  EXPECT_EQ(200u, offsetof(KECCAK1600_CONTEXT, block_size));
  EXPECT_EQ(208u, offsetof(KECCAK1600_CONTEXT, md_size));
  EXPECT_EQ(216u, offsetof(KECCAK1600_CONTEXT, buf_load));
  EXPECT_EQ(224u, offsetof(KECCAK1600_CONTEXT, buf));
  EXPECT_EQ(392u, offsetof(KECCAK1600_CONTEXT, pad));
  EXPECT_EQ(393u, offsetof(KECCAK1600_CONTEXT, state));
  EXPECT_EQ(800u, sizeof(KECCAK1600_CONTEXT_x4));
}

// Absorbs the final block by hand to see the padding bytes the sponge uses.
Bytes final_block(size_t bits, const Bytes &msg, uint8_t pad) {
  KECCAK1600_CONTEXT ctx;
  SHA3_Init(&ctx, bits);
  // Replaces the padding byte after SHA3_Init, so one rate can be tried with the SHA-3, SHAKE and
  // Keccak padding alike.
  ctx.pad = pad;
  SHA3_Update(&ctx, msg.data(), msg.size());
  EXPECT_EQ(1, KeccakSponge_AbsorbFinal(&ctx));
  // Relies on KeccakSponge_AbsorbFinal leaving the padded block in buf. Only the first block_size
  // bytes belong to it.
  return Bytes(ctx.buf, ctx.buf + ctx.block_size);
}

TEST(Sha3, PaddingOfEmptyAndRateMinusOneMessages) {
  // The SHA3-256 rate is 200 - 2 * 32 = 136 bytes. With an empty message the padding byte opens
  // the block and 0x80 closes it.
  Bytes blk = final_block(256, {}, SHA3_PAD_CHAR);
  EXPECT_EQ(0x06, blk.front());
  EXPECT_EQ(0x80, blk.back());
  // With 135 bytes only one byte of the block is free, so both marks share it: 0x06 | 0x80 = 0x86,
  // and for SHAKE 0x1F | 0x80 = 0x9F.
  blk = final_block(256, pattern(135, 1), SHA3_PAD_CHAR);
  EXPECT_EQ(0x86, blk.back());
  blk = final_block(256, pattern(135, 1), SHAKE_PAD_CHAR);
  EXPECT_EQ(0x9F, blk.back());
  uint8_t out[32];
  SHA3_256(nullptr, 0, out);
  EXPECT_EQ("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a", to_hex(out, 32));
}

TEST(Sha3, InitAcceptsOnlyTheFourSizes) {
  KECCAK1600_CONTEXT ctx;
  EXPECT_EQ(0, SHA3_Init(&ctx, 200));
  EXPECT_EQ(0, SHA3_Init(nullptr, 256));
  EXPECT_EQ(1, SHA3_Init(&ctx, 384));
  // 384 bits are 48 bytes, and 200 - 2 * 48 = 104.
  EXPECT_EQ(104u, ctx.block_size);
  EXPECT_EQ(0, SHA3_256_Init(nullptr));
  // SHAKE_Init takes the rate in bytes, where SHA3_Init takes the digest size in bits.
  EXPECT_EQ(1, SHAKE_Init(&ctx, 136));
  EXPECT_EQ(0x1F, ctx.pad);
  EXPECT_EQ(0, SHAKE_Init(&ctx, 135));
}

TEST(Sha3, RefusalsAfterTheSpongeMovedOn) {
  KECCAK1600_CONTEXT ctx;
  uint8_t out[64];
  SHA3_256_Init(&ctx);
  // A null pointer is refused only when it comes with a length. The refusal leaves the context
  // usable, as the successful SHA3_256_Final below shows.
  EXPECT_EQ(0, SHA3_Update(&ctx, nullptr, 5));
  EXPECT_EQ(1, SHA3_Update(&ctx, nullptr, 0));
  EXPECT_EQ(1, SHA3_256_Final(out, &ctx));
  EXPECT_EQ(KECCAK1600_STATE_FINAL, ctx.state);
  EXPECT_EQ(0, SHA3_Update(&ctx, "a", 1));
  EXPECT_EQ(0, SHA3_Final(nullptr, &ctx));

  // Initialising again brings a finished context back to absorbing. Once squeezing has begun,
  // neither more input nor either of the finishing calls is accepted.
  SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE);
  EXPECT_EQ(1, SHAKE_Squeeze(out, &ctx, 10));
  EXPECT_EQ(KECCAK1600_STATE_SQUEEZE, ctx.state);
  EXPECT_EQ(0, SHAKE_Final(out, &ctx, 10));
  EXPECT_EQ(0, SHAKE_Absorb(&ctx, "a", 1));
  EXPECT_EQ(0, SHA3_Final(out, &ctx));

  // SHAKE_Final ends the output for good, unlike SHAKE_Squeeze, which may be called again.
  SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE);
  EXPECT_EQ(1, SHAKE_Final(out, &ctx, 10));
  EXPECT_EQ(0, SHAKE_Squeeze(out, &ctx, 10));
}

TEST(Sha3, AZeroFilledContextIsRefusedWithoutHanging) {
  KECCAK1600_CONTEXT ctx;
  // The block size is zero here, so a loop that consumes input one block at a time would make no
  // progress. The calls must return 0 before reaching such a loop.
  memset(&ctx, 0, sizeof(ctx));
  EXPECT_EQ(0, SHA3_Update(&ctx, "abc", 3));
  EXPECT_EQ(0, KeccakSponge_AbsorbFinal(&ctx));
  EXPECT_EQ(0, Keccak256_Update(&ctx, "abc", 3));
}

TEST(Sha3, OneShotsRefuseNullData) {
  uint8_t out[64];
  // The one-shot calls return the output pointer on success and null on refusal. Asking for zero
  // output bytes counts as success.
  EXPECT_EQ(nullptr, SHA3_256(nullptr, 3, out));
  EXPECT_EQ(nullptr, SHA3_512(reinterpret_cast<const uint8_t *>("a"), 1, nullptr));
  EXPECT_EQ(nullptr, SHAKE256(nullptr, 3, out, 10));
  EXPECT_EQ(out, SHAKE128(reinterpret_cast<const uint8_t *>("a"), 1, out, 0));
}

TEST(Shake, OutputLengthZeroWritesNothing) {
  uint8_t out[8];
  memset(out, 0xCC, sizeof(out));
  EXPECT_EQ(out, SHAKE128(reinterpret_cast<const uint8_t *>("abc"), 3, out, 0));
  for (uint8_t b : out) EXPECT_EQ(0xCC, b);
}

TEST(Shake, IncrementalSqueezeEqualsOneFinish) {
  const Bytes msg = pattern(50, 2);
  Bytes want(208);
  SHAKE128(msg.data(), msg.size(), want.data(), want.size());
  KECCAK1600_CONTEXT ctx;
  SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE);
  SHAKE_Absorb(&ctx, msg.data(), msg.size());
  Bytes got(208);
  // The rate is 168. The first byte leaves 167 in the block; the next 200 use those and 33 of the
  // second block; the last 7 must continue at offset 33 there.
  ASSERT_EQ(1, SHAKE_Squeeze(got.data(), &ctx, 1));
  ASSERT_EQ(1, SHAKE_Squeeze(got.data() + 1, &ctx, 200));
  ASSERT_EQ(1, SHAKE_Squeeze(got.data() + 201, &ctx, 7));
  EXPECT_EQ(to_hex(want), to_hex(got));
  // Longer runs with pieces that straddle and exceed the rate.
  Bytes want2(1000), got2(1000);
  SHAKE256(msg.data(), msg.size(), want2.data(), want2.size());
  SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
  SHAKE_Absorb(&ctx, msg.data(), msg.size());
  size_t off = 0;
  // Against the rate of 136: 135 and 1 end exactly on a block boundary, 136 is a whole block, 137
  // goes one byte over, 300 spans more than two blocks and 0 must not move the position. The
  // pieces add up to 1000.
  for (size_t piece : {135, 1, 136, 137, 300, 0, 291}) {
    ASSERT_EQ(1, SHAKE_Squeeze(got2.data() + off, &ctx, piece));
    off += piece;
  }
  ASSERT_EQ(1000u, off);
  EXPECT_EQ(to_hex(want2), to_hex(got2));
}

TEST(Shake, RawSpongeFunctions) {
  uint64_t a[25] = {0};
  const Bytes msg = pattern(136 * 2 + 5, 4);
  // Two whole blocks are absorbed, and the return value is the count of bytes left over for the
  // caller to buffer.
  EXPECT_EQ(5u, Keccak1600_Absorb(a, msg.data(), msg.size(), 136));
  uint64_t b[25] = {0};
  KeccakF1600(b);
  uint64_t zero[25] = {0};
  sha3_keccak_f1600(zero, iotas);
  EXPECT_EQ(0, memcmp(b, zero, sizeof(b)));
  uint8_t out[300];
  uint64_t c[25] = {0};
  // Squeezing zero bytes must not run the permutation, which would turn the all-zero state into a
  // nonzero one.
  Keccak1600_Squeeze(c, out, 0, 136, 1);
  const uint64_t none[25] = {0};
  EXPECT_EQ(0, memcmp(c, none, sizeof(c)));
}

TEST(Shake, FourWayShake256EqualsFourSingleRuns) {
  for (const auto &v : keccak4_variants()) {
    if (!v.runnable) continue;
    CapScope scope(v.cap);
    SCOPED_TRACE(v.name);
    for (size_t out_len : {136, 137, 0, 500}) {
      Bytes in[4] = {pattern(33, 1), pattern(33, 2), pattern(33, 3), pattern(33, 4)};
      Bytes out[4];
      // One byte more than requested is filled with 0xEE in both the results and the expected
      // values, so a write past out_len shows up as a difference.
      for (auto &o : out) o.assign(out_len + 1, 0xEE);
      ASSERT_EQ(1, SHAKE256_x4(in[0].data(), in[1].data(), in[2].data(), in[3].data(), 33, out[0].data(),
                               out[1].data(), out[2].data(), out[3].data(), out_len));
      for (int k = 0; k < 4; k++) {
        Bytes want(out_len + 1, 0xEE);
        SHAKE256(in[k].data(), 33, want.data(), out_len);
        EXPECT_EQ(to_hex(want), to_hex(out[k])) << "instance " << k << " length " << out_len;
      }
    }
  }
}

TEST(Shake, FourWayShake128SqueezesWholeBlocks) {
  for (const auto &v : keccak4_variants()) {
    if (!v.runnable) continue;
    CapScope scope(v.cap);
    SCOPED_TRACE(v.name);
    // 167 bytes leave one byte for the padding, 168 fill the block and push the padding into
    // another, and 169 and 400 carry a partial block after whole ones.
    for (size_t in_len : {0, 167, 168, 169, 400}) {
      Bytes in[4] = {pattern(in_len, 5), pattern(in_len, 6), pattern(in_len, 7), pattern(in_len, 8)};
      KECCAK1600_CONTEXT_x4 ctx;
      SHAKE128_Init_x4(&ctx);
      SHAKE128_Absorb_once_x4(&ctx, in[0].data(), in[1].data(), in[2].data(), in[3].data(), in_len);
      Bytes out[4];
      for (auto &o : out) o.assign(3 * 168, 0);
      // Two blocks are 2 * 168 = 336 bytes, so the second call writes from there. It matches the
      // single run only if the context carries the state between calls.
      SHAKE128_Squeezeblocks_x4(out[0].data(), out[1].data(), out[2].data(), out[3].data(), &ctx, 2);
      SHAKE128_Squeezeblocks_x4(out[0].data() + 336, out[1].data() + 336, out[2].data() + 336,
                                out[3].data() + 336, &ctx, 1);
      for (int k = 0; k < 4; k++) {
        Bytes want(3 * 168);
        SHAKE128(in[k].data(), in_len, want.data(), want.size());
        EXPECT_EQ(to_hex(want), to_hex(out[k])) << "instance " << k << " input " << in_len;
      }
    }
  }
}

TEST(Keccak256, DiffersFromSha3OnlyInThePaddingByte) {
  uint8_t k[32], s[32];
  Keccak256(nullptr, 0, k);
  EXPECT_EQ("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470", to_hex(k, 32));
  Keccak256(reinterpret_cast<const uint8_t *>("abc"), 3, k);
  EXPECT_EQ("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45", to_hex(k, 32));
  SHA3_256(reinterpret_cast<const uint8_t *>("abc"), 3, s);
  EXPECT_NE(to_hex(k, 32), to_hex(s, 32));
  // The SHA3-256 sponge with the Keccak padding byte gives Keccak-256.
  KECCAK1600_CONTEXT ctx;
  SHA3_256_Init(&ctx);
  ctx.pad = KECCAK_PAD_CHAR;
  SHA3_Update(&ctx, "abc", 3);
  SHA3_Final(s, &ctx);
  EXPECT_EQ(to_hex(k, 32), to_hex(s, 32));
  // Rate - 1 bytes: the two padding bytes fall together as 0x81.
  EXPECT_EQ(0x81, final_block(256, pattern(135, 9), KECCAK_PAD_CHAR).back());
}

}  // namespace
