// SHA-1 and SHA-2 streaming rules: finish checks, zero-length updates,
// chaining-state export and import, and the contract checks that stop.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include "digest/internal.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

// Pins down the streaming contract of the SHA contexts by driving them through their public calls
// and then looking at return values, output bytes and raw fields. Contexts of two digest sizes
// share one struct, so several tests depend on md_len, which Init or a state import sets and the
// finish consults. check_continuation is the general export and import test, instantiated once per
// algorithm. The death tests at the end break a precondition on purpose and expect the process to
// stop with the matching check text.
TEST(Sha2, ZeroLengthUpdateChangesNothing) {
  SHA256_CONTEXT a, b;
  SHA256_Init(&a);
  SHA256_Update(&a, "abc", 3);
  // Copying the whole struct makes even buffer bytes that were never written equal in both, so
  // memcmp reports a stray write anywhere in the context.
  memcpy(&b, &a, sizeof(a));
  EXPECT_EQ(1, SHA256_Update(&a, nullptr, 0));
  EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
  SHA512_CONTEXT c, d;
  SHA512_Init(&c);
  memcpy(&d, &c, sizeof(c));
  EXPECT_EQ(1, SHA512_Update(&c, nullptr, 0));
  EXPECT_EQ(0, memcmp(&c, &d, sizeof(c)));
}

TEST(Sha2, FinishOfTheOtherSizeIsRefusedWithoutWriting) {
  uint8_t out[32];
  SHA256_CONTEXT ctx;
  SHA256_Init(&ctx);
  // The 0xAA fill makes a write visible: a refused finish has to leave all 32 bytes as they were.
  memset(out, 0xAA, sizeof(out));
  EXPECT_EQ(0, SHA224_Final(out, &ctx));
  for (uint8_t b : out) ASSERT_EQ(0xAA, b);
  SHA224_Init(&ctx);
  EXPECT_EQ(0, SHA256_Final(out, &ctx));
  for (uint8_t b : out) ASSERT_EQ(0xAA, b);
}

TEST(Sha2, Sha512FinalOnSha384ContextWritesTheSha384Digest) {
  SHA512_CONTEXT ctx;
  SHA384_Init(&ctx);
  SHA384_Update(&ctx, "abc", 3);
  uint8_t out[64];
  memset(out, 0, sizeof(out));
  // The digest length comes from the context, not from the name of the finish function:
  // SHA384_Init chose 48 bytes, so bytes 48 to 63 keep their zeros.
  EXPECT_EQ(1, SHA512_Final(out, &ctx));
  EXPECT_EQ("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
            to_hex(out, 48));
  for (int i = 48; i < 64; i++) EXPECT_EQ(0, out[i]);
}

TEST(Sha2, Sha512FamilyFinishRefusesNullOutput) {
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  EXPECT_EQ(0, SHA512_Final(nullptr, &ctx));
}

TEST(Sha2, Sha512_224IsTheFirst28BytesOfTheChainingWords) {
  uint8_t out[28];
  SHA512_224(reinterpret_cast<const uint8_t *>("abc"), 3, out);
  // 28 bytes are three and a half 64-bit words, so the fourth word is cut in its middle.
  EXPECT_EQ("4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa", to_hex(out, 28));
}

TEST(ShaState, ExportRightAfterInitGivesTheInitialValue) {
  SHA1_CONTEXT ctx;
  SHA1_Init(&ctx);
  uint8_t st[20];
  // Starting from 99 shows that the export really stores the zero count.
  uint64_t n = 99;
  ASSERT_EQ(1, SHA1_get_state(&ctx, st, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ("67452301efcdab8998badcfe10325476c3d2e1f0", to_hex(st, 20));
  SHA1_Update(&ctx, "x", 1);
  // One buffered byte is enough to refuse the export; a full 64-byte block makes it possible
  // again.
  EXPECT_EQ(0, SHA1_get_state(&ctx, st, &n));
  SHA1_Init(&ctx);
  const Bytes block = pattern(64, 1);
  SHA1_Update(&ctx, block.data(), block.size());
  ASSERT_EQ(1, SHA1_get_state(&ctx, st, &n));
  EXPECT_EQ(512u, n);
}

TEST(ShaState, ImportRefusesCountsOffTheBlockBoundary) {
  SHA1_CONTEXT ctx;
  memset(&ctx, 0x5A, sizeof(ctx));
  const uint8_t st[20] = {0};
  // 520 bits is one block plus one byte. The refusal must come before the context is touched,
  // which the 0x5A fill reveals.
  EXPECT_EQ(0, SHA1_Init_from_state(&ctx, st, 520));
  EXPECT_EQ(0x5A5A5A5Au, ctx.h[0]);  // untouched
  EXPECT_EQ(1, SHA1_Init_from_state(&ctx, st, 512));
  SHA512_CONTEXT c5;
  const uint8_t st5[64] = {0};
  // 512 bits is a whole block for SHA-1 but only half of a 1024-bit SHA-384 block.
  EXPECT_EQ(0, SHA384_Init_from_state(&c5, st5, 512));
  EXPECT_EQ(1, SHA384_Init_from_state(&c5, st5, 1024));
  // The state bytes do not say which variant they belong to, so the import function has to set the
  // digest length itself.
  EXPECT_EQ(48u, c5.md_len);
}

TEST(ShaState, Sha384ExportsAllEightWords) {
  SHA512_CONTEXT ctx;
  SHA384_Init(&ctx);
  uint8_t st[64];
  uint64_t n;
  ASSERT_EQ(1, SHA384_get_state(&ctx, st, &n));
  // The digest is 48 bytes, but the export is 64: continuing the hash needs the two words that the
  // digest drops.
  EXPECT_EQ("cbbb9d5dc1059ed8629a292a367cd5079159015a3070dd17152fecd8f70e593967332667ffc00b318eb44a87685815"
            "11db0c2e0d64f98fa747b5481dbefa4fa4",
            to_hex(st, 64));
}

// Export after some whole blocks, import into a fresh context, finish both.
template <typename Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t),
          int (*Final)(uint8_t *, Ctx *), int (*Get)(Ctx *, uint8_t *, uint64_t *),
          int (*Set)(Ctx *, const uint8_t *, uint64_t), size_t Block, size_t StateLen, size_t OutLen>
void check_continuation(const char *name) {
  SCOPED_TRACE(name);
  // With 64-byte blocks this is 209 bytes: 128 go in before the export and 81 after it, which is
  // one more whole block and a 17-byte tail for the padding.
  const Bytes msg = pattern(3 * Block + 17, 3);
  Ctx a;
  Init(&a);
  Update(&a, msg.data(), 2 * Block);
  uint8_t st[StateLen];
  uint64_t n = 0;
  ASSERT_EQ(1, Get(&a, st, &n));
  // The count is in bits, so two 64-byte blocks give 1024 and two 128-byte blocks give 2048.
  EXPECT_EQ(2 * Block * 8, n);
  Ctx b;
  ASSERT_EQ(1, Set(&b, st, n));
  // The exporting context carries on as well, which shows that taking its state did not disturb
  // it.
  Update(&a, msg.data() + 2 * Block, msg.size() - 2 * Block);
  Update(&b, msg.data() + 2 * Block, msg.size() - 2 * Block);
  uint8_t da[OutLen], db[OutLen];
  ASSERT_EQ(1, Final(da, &a));
  ASSERT_EQ(1, Final(db, &b));
  EXPECT_EQ(to_hex(da, OutLen), to_hex(db, OutLen));
  // Hashing the message in one update catches a mistake that the split contexts a and b would
  // share.
  Ctx whole;
  Init(&whole);
  Update(&whole, msg.data(), msg.size());
  uint8_t dw[OutLen];
  Final(dw, &whole);
  EXPECT_EQ(to_hex(dw, OutLen), to_hex(db, OutLen));
}

TEST(ShaState, ExportedStateContinuesToTheSameDigest) {
  check_continuation<SHA1_CONTEXT, SHA1_Init, SHA1_Update, SHA1_Final, SHA1_get_state, SHA1_Init_from_state, 64, 20,
                     20>("SHA1");
  // State and digest lengths differ for the truncated variants: here 32 bytes are exported and 28
  // are output.
  check_continuation<SHA256_CONTEXT, SHA224_Init, SHA224_Update, SHA224_Final, SHA224_get_state,
                     SHA224_Init_from_state, 64, 32, 28>("SHA224");
  check_continuation<SHA256_CONTEXT, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_get_state,
                     SHA256_Init_from_state, 64, 32, 32>("SHA256");
  check_continuation<SHA512_CONTEXT, SHA384_Init, SHA384_Update, SHA384_Final, SHA384_get_state,
                     SHA384_Init_from_state, 128, 64, 48>("SHA384");
  check_continuation<SHA512_CONTEXT, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_get_state,
                     SHA512_Init_from_state, 128, 64, 64>("SHA512");
  check_continuation<SHA512_CONTEXT, SHA512_224_Init, SHA512_224_Update, SHA512_224_Final, SHA512_224_get_state,
                     SHA512_224_Init_from_state, 128, 64, 28>("SHA512_224");
  check_continuation<SHA512_CONTEXT, SHA512_256_Init, SHA512_256_Update, SHA512_256_Final, SHA512_256_get_state,
                     SHA512_256_Init_from_state, 128, 64, 32>("SHA512_256");
  check_continuation<MD5_CONTEXT, MD5_Init, MD5_Update, MD5_Final, MD5_get_state, MD5_Init_from_state, 64, 16, 16>(
      "MD5");
}

TEST(ShaTransform, TransformsCompressWithoutCounting) {
  const Bytes block = pattern(128, 9);
  expect_transform_is<SHA1_CONTEXT, uint32_t, SHA1_Init, SHA1_Transform>(sha1_block_data_order_nohw, block.data());
  SHA256_CONTEXT s2, r2;
  SHA256_Init(&s2);
  SHA256_Init(&r2);
  SHA256_Transform(&s2, block.data());
  SHA256_Transform(&s2, block.data() + 64);
  // Two single-block calls must leave the same words as one call with a block count of 2, which is
  // why the pattern is 128 bytes long.
  SHA256_TransformBlocks(r2.h, block.data(), 2);
  EXPECT_EQ(0, memcmp(s2.h, r2.h, sizeof(s2.h)));
  expect_transform_is<SHA512_CONTEXT, uint64_t, SHA512_Init, SHA512_Transform>(sha512_block_data_order_nohw,
                                                                               block.data());
}

TEST(ShaLayout, ContextFieldsSitWhereCallersExpectThem) {
  // Five 32-bit words put Nl at 20; the buffer starts 8 bytes later, and num follows its 64 bytes
  // at 28 + 64 = 92.
  EXPECT_EQ(20u, offsetof(SHA1_CONTEXT, Nl));
  EXPECT_EQ(28u, offsetof(SHA1_CONTEXT, data));
  EXPECT_EQ(92u, offsetof(SHA1_CONTEXT, num));
  EXPECT_EQ(108u, offsetof(SHA256_CONTEXT, md_len));
  EXPECT_EQ(80u, offsetof(SHA512_CONTEXT, p));
  EXPECT_EQ(212u, offsetof(SHA512_CONTEXT, md_len));
}

using ShaDeathTest = ::testing::Test;

TEST_F(ShaDeathTest, FinishingASha512ContextAsSha384Stops) {
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  uint8_t out[64];
  // The statement runs in a child process, so ctx is unchanged here and serves the next
  // expectation too.
  EXPECT_DEATH(SHA384_Final(out, &ctx), "sha->md_len == SHA384_DIGEST_LENGTH");
  EXPECT_DEATH(SHA512_256_Final(out, &ctx), "sha->md_len == SHA512_256_DIGEST_LENGTH");
}

TEST_F(ShaDeathTest, OutputLengthsOffTheWordSizeStop) {
  SHA256_CONTEXT c;
  SHA256_Init(&c);
  // The field and the argument agree on 30, so only the word-size rule is broken: 30 % 4 is 2.
  c.md_len = 30;
  uint8_t out[64];
  EXPECT_DEATH(sha256_final_impl(out, 30, &c), "md_len % 4 == 0");
  SHA512_CONTEXT d;
  SHA512_Init(&d);
  // 20 % 8 is 4, and so is 28 % 8, which is why the check exempts the SHA-512/224 length by name.
  // The bars are escaped because the text is a regular expression.
  EXPECT_DEATH(sha512_final_impl(out, 20, &d), "md_len % 8 == 0 \\|\\| md_len == SHA512_224_DIGEST_LENGTH");
}

TEST_F(ShaDeathTest, AFullBufferAtFinishStops) {
  SHA1_CONTEXT c;
  SHA1_Init(&c);
  // The finish needs room for at least one padding byte in the 64-byte buffer, so num is set by
  // hand to the first value that leaves none.
  c.num = 64;
  uint8_t out[20];
  EXPECT_DEATH(SHA1_Final(out, &c), "n < block_size");
}

}  // namespace
