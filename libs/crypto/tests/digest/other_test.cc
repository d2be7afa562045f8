// MD4, MD5, RIPEMD-160, BLAKE2b-256 and MD5+SHA-1.
#include <gtest/gtest.h>
#include <string.h>

#include "digest/internal.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

// Checks the digests in three ways: against published message and digest pairs, by comparing
// one-shot hashing with streamed input, and by reading context fields after each step.
// run_vector_file drives a vector file for a one-shot function, while the block tests hand a
// compression routine and its Transform wrapper to expect_transform_is. The BLAKE2b test also
// initialises a finished context again and reuses it, so Init has to clear what the previous
// message left.
TEST(Md4, Rfc1320Suite) {
  const std::pair<const char *, const char *> cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto &c : cases) {
    uint8_t out[16];
    MD4(reinterpret_cast<const uint8_t *>(c.first), strlen(c.first), out);
    EXPECT_EQ(c.second, to_hex(out, 16)) << c.first;
    MD4_CONTEXT ctx;
    MD4_Init(&ctx);
    // One byte per call makes the context gather its blocks from fragments; the 80-byte message
    // also crosses a 64-byte block boundary that way.
    for (const char *p = c.first; *p; p++) MD4_Update(&ctx, p, 1);
    MD4_Final(out, &ctx);
    EXPECT_EQ(c.second, to_hex(out, 16)) << c.first << " byte by byte";
  }
}

// Records without an MD field are skipped. The digest buffer holds 32 bytes, so out_len and what
// fn writes must not exceed that.
template <typename Fn>
void run_vector_file(const char *file, Fn fn, size_t out_len) {
  const auto recs = read_vectors(file);
  ASSERT_FALSE(recs.empty());
  for (const auto &r : recs) {
    if (!r.has("MD")) continue;
    Bytes m = from_hex(r.get("Msg"));
    // Len counts bits: 24 keeps 3 bytes, and 0 gives an empty message whatever Msg holds.
    m.resize(std::stoul(r.get("Len")) / 8);
    uint8_t out[32];
    fn(m.data(), m.size(), out);
    EXPECT_EQ(r.get("MD"), to_hex(out, out_len)) << file << " Len=" << r.get("Len");
  }
}

TEST(Md5, Rfc1321Suite) { run_vector_file("MD5/rfc-1321.txt", MD5, 16); }

TEST(Ripemd160, PublishedVectors) { run_vector_file("ripemd160/ripevectors.txt", RIPEMD160, 20); }

TEST(Ripemd160, StreamingEqualsOneShot) {
  const Bytes m = pattern(1000, 3);
  uint8_t a[20], b[20];
  RIPEMD160(m.data(), m.size(), a);
  RIPEMD160_CONTEXT ctx;
  RIPEMD160_Init(&ctx);
  // 1000 is 27 * 37 + 1, so the last piece is a single byte, and pieces of 37 straddle the 64-byte
  // blocks.
  for (size_t off = 0; off < m.size(); off += 37) RIPEMD160_Update(&ctx, m.data() + off, std::min<size_t>(37, m.size() - off));
  RIPEMD160_Final(b, &ctx);
  EXPECT_EQ(to_hex(a, 20), to_hex(b, 20));
}

TEST(Md5, StateExportAtBlockBoundariesOnly) {
  const Bytes m = pattern(65, 1);
  MD5_CONTEXT ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, m.data(), 64);
  uint8_t st[16];
  uint64_t n = 0;
  ASSERT_EQ(1, MD5_get_state(&ctx, st, &n));
  EXPECT_EQ(512u, n);
  // Big-endian words, not the little-endian digest form.
  uint8_t be0[4];
  quzlc::digest::store_be32(be0, ctx.h[0]);
  EXPECT_EQ(to_hex(be0, 4), to_hex(st, 4));
  MD5_Update(&ctx, m.data() + 64, 1);
  // With one byte buffered, the chaining words no longer describe the whole input, so the export
  // is refused. A count of 100 bits fails on import for the same reason: it is not a multiple of
  // 512.
  EXPECT_EQ(0, MD5_get_state(&ctx, st, &n));
  EXPECT_EQ(0, MD5_Init_from_state(&ctx, st, 100));
}

TEST(Md5, TransformCompressesOneBlock) {
  const Bytes block = pattern(64, 2);
  expect_transform_is<MD5_CONTEXT, uint32_t, MD5_Init, MD5_Transform>(md5_block_asm_data_order, block.data());
  expect_transform_is<MD4_CONTEXT, uint32_t, MD4_Init, MD4_Transform>(md4_block_data_order, block.data());
}

TEST(Blake2b256, BlockBoundaryKeepsTheLastBlockForTheFinish) {
  BLAKE2B_CONTEXT ctx;
  BLAKE2B256_Init(&ctx);
  const Bytes m = pattern(129, 1);
  BLAKE2B256_Update(&ctx, m.data(), 128);
  // A full buffer waits for more data: nothing is compressed yet.
  EXPECT_EQ(128u, ctx.block_used);
  EXPECT_EQ(0u, ctx.t_low);
  BLAKE2B256_Update(&ctx, m.data() + 128, 1);
  EXPECT_EQ(128u, ctx.t_low);
  EXPECT_EQ(1u, ctx.block_used);
  uint8_t out[32];
  BLAKE2B256_Final(out, &ctx);
  // t_low counts the bytes handed to compression: 128 after the second update, then the one
  // waiting byte brings it to 129 at the finish.
  EXPECT_EQ(129u, ctx.t_low);
  BLAKE2B256_Init(&ctx);
  BLAKE2B256_Final(out, &ctx);
  EXPECT_EQ(0u, ctx.t_low);
  EXPECT_EQ("0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8", to_hex(out, 32));
}

}  // namespace
