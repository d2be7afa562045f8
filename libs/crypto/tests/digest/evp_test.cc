// Digest descriptors and contexts, the one-shot, lookups, the DER
// AlgorithmIdentifier and the HMAC method table.
#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp_md.h>
#include <string.h>

#include <thread>

#include "digest/hmac_methods.h"
#include "digest/internal.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

// The last error pushed on this thread as (library, reason); clears the queue.
std::pair<int, int> last_error() {
  // ERR_get_error hands out the oldest entry first, so draining the queue leaves the newest in
  // last. With an empty queue last stays 0.
  uint32_t e = 0, last = 0;
  while ((e = ERR_get_error()) != 0) last = e;
  return {ERR_GET_LIB(last), ERR_GET_REASON(last)};
}

// One expected row. nid is 0 for BLAKE2b-256, Keccak-256 and the null digest, which therefore
// cannot be told apart by type. md_size is 0 for the two SHAKEs, whose output length the caller
// chooses.
struct Descriptor {
  const EVP_MD *(*fn)(void);
  int nid;
  uint32_t md_size, flags, block_size;
  size_t ctx_size;
};

TEST(EvpMd, DescriptorTable) {
  // For the SHA-3 rows block_size is the sponge rate, 200 minus twice the digest size: SHA3-256
  // gives 200 - 64 = 136 and SHA3-512 gives 200 - 128 = 72.
  const Descriptor table[] = {
      {EVP_md4, 257, 16, 0, 64, sizeof(MD4_CONTEXT)},
      {EVP_md5, 4, 16, 0, 64, sizeof(MD5_CONTEXT)},
      {EVP_ripemd160, 117, 20, 0, 64, sizeof(RIPEMD160_CONTEXT)},
      {EVP_sha1, 64, 20, 0, 64, sizeof(SHA1_CONTEXT)},
      {EVP_sha224, 675, 28, 0, 64, sizeof(SHA256_CONTEXT)},
      {EVP_sha256, 672, 32, 0, 64, sizeof(SHA256_CONTEXT)},
      {EVP_sha384, 673, 48, 0, 128, sizeof(SHA512_CONTEXT)},
      {EVP_sha512, 674, 64, 0, 128, sizeof(SHA512_CONTEXT)},
      {EVP_sha512_224, 978, 28, 0, 128, sizeof(SHA512_CONTEXT)},
      {EVP_sha512_256, 962, 32, 0, 128, sizeof(SHA512_CONTEXT)},
      {EVP_sha3_224, 965, 28, 0, 144, sizeof(KECCAK1600_CONTEXT)},
      {EVP_sha3_256, 966, 32, 0, 136, sizeof(KECCAK1600_CONTEXT)},
      {EVP_sha3_384, 967, 48, 0, 104, sizeof(KECCAK1600_CONTEXT)},
      {EVP_sha3_512, 968, 64, 0, 72, sizeof(KECCAK1600_CONTEXT)},
      {EVP_shake128, 979, 0, 4, 168, sizeof(KECCAK1600_CONTEXT)},
      {EVP_shake256, 980, 0, 4, 136, sizeof(KECCAK1600_CONTEXT)},
      {EVP_md5_sha1, 114, 36, 0, 64, sizeof(MD5_SHA1_CONTEXT)},
      {EVP_blake2b256, 0, 32, 0, 128, sizeof(BLAKE2B_CONTEXT)},
      {EVP_keccak256, 0, 32, 2, 136, sizeof(KECCAK1600_CONTEXT)},
      {EVP_md_null, 0, 0, 0, 0, sizeof(EVP_MD_CTX)},
  };
  for (const auto &d : table) {
    const EVP_MD *md = d.fn();
    // Names the failing row by its nid; the three rows with nid 0 share the same trace.
    SCOPED_TRACE(d.nid);
    EXPECT_EQ(md, d.fn());  // the same record every time
    EXPECT_EQ(d.nid, EVP_MD_type(md));
    EXPECT_EQ(d.nid, EVP_MD_nid(md));
    EXPECT_EQ(d.md_size, EVP_MD_size(md));
    EXPECT_EQ(d.flags, EVP_MD_flags(md));
    EXPECT_EQ(d.flags, EVP_MD_meth_get_flags(md));
    EXPECT_EQ(d.block_size, EVP_MD_block_size(md));
    EXPECT_EQ(d.ctx_size, md->ctx_size);
    // Callers size their buffers by EVP_MAX_MD_SIZE, as evp_hex does, so a larger digest would
    // overrun them.
    EXPECT_LE(md->md_size, static_cast<uint32_t>(EVP_MAX_MD_SIZE));
  }
  EXPECT_EQ(1, EVP_add_digest(EVP_sha256()));
  EXPECT_EQ(1, EVP_MD_unstable_sha3_is_enabled());
  // Asking to switch SHA-3 off has no effect: the query still answers 1 afterwards.
  EVP_MD_unstable_sha3_enable(0);
  EXPECT_EQ(1, EVP_MD_unstable_sha3_is_enabled());
}

// For fixed-length digests. len goes in as 0, and for a SHAKE the incoming value would be taken as
// the requested output length.
std::string evp_hex(const EVP_MD *md, const std::string &msg) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr));
  EXPECT_EQ(EVP_MD_size(md), len);
  return to_hex(out, len);
}

TEST(EvpMd, OneShotDigestsMatchTheLowLevelFunctions) {
  const std::string msg = "abc";
  const auto *p = reinterpret_cast<const uint8_t *>(msg.data());
  uint8_t want[64];
  EXPECT_EQ(to_hex(SHA256(p, 3, want), 32), evp_hex(EVP_sha256(), msg));
  EXPECT_EQ(to_hex(SHA384(p, 3, want), 48), evp_hex(EVP_sha384(), msg));
  EXPECT_EQ(to_hex(SHA512_224(p, 3, want), 28), evp_hex(EVP_sha512_224(), msg));
  EXPECT_EQ(to_hex(SHA3_384(p, 3, want), 48), evp_hex(EVP_sha3_384(), msg));
  EXPECT_EQ(to_hex(RIPEMD160(p, 3, want), 20), evp_hex(EVP_ripemd160(), msg));
  EXPECT_EQ(to_hex(MD4(p, 3, want), 16), evp_hex(EVP_md4(), msg));
  EXPECT_EQ(to_hex(Keccak256(p, 3, want), 32), evp_hex(EVP_keccak256(), msg));
  BLAKE2B256(p, 3, want);
  EXPECT_EQ(to_hex(want, 32), evp_hex(EVP_blake2b256(), msg));
  // MD5+SHA-1: the MD5 digest followed by the SHA-1 digest.
  uint8_t sha1[20];
  // SHA-1 gets its own buffer because C++ does not fix the order in which the operands of + are
  // evaluated; with a shared one, the second digest could overwrite the first before it is turned
  // into hex.
  EXPECT_EQ(to_hex(MD5(p, 3, want), 16) + to_hex(SHA1(p, 3, sha1), 20), evp_hex(EVP_md5_sha1(), msg));
  // The null digest yields zero bytes, hence the empty string.
  EXPECT_EQ("", evp_hex(EVP_md_null(), msg));
}

// Fixed-length and extendable digests each refuse the other kind's finish, and both mismatches
// push the same reason, 66.
TEST(EvpMd, ExtendableOutputRules) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ASSERT_NE(nullptr, ctx);
  uint8_t out[100];
  ASSERT_EQ(1, EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr));
  ERR_clear_error();
  EXPECT_EQ(0, EVP_DigestFinal_ex(ctx, out, nullptr));
  EXPECT_EQ(std::make_pair(29, 66), last_error());
  ASSERT_EQ(1, EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  // The squeeze below expects an error as well, and a context without a digest pushes none, so
  // this refusal has to leave the SHA-256 descriptor in place.
  EXPECT_EQ(0, EVP_DigestFinalXOF(ctx, out, 10));
  EXPECT_EQ(std::make_pair(29, 66), last_error());
  EXPECT_EQ(0, EVP_DigestSqueeze(ctx, out, 10));
  EXPECT_EQ(std::make_pair(29, 66), last_error());
  EVP_MD_CTX_free(ctx);

  // len is input as well as output here: it asks for 100 bytes of SHAKE256 output.
  unsigned len = 100;
  ASSERT_EQ(1, EVP_Digest("abc", 3, out, &len, EVP_shake256(), nullptr));
  uint8_t want[100];
  SHAKE256(reinterpret_cast<const uint8_t *>("abc"), 3, want, 100);
  EXPECT_EQ(to_hex(want, 100), to_hex(out, 100));
  // Without a length pointer nothing says how much output is wanted, so the call fails with its
  // own reason, 67.
  EXPECT_EQ(0, EVP_Digest("abc", 3, out, nullptr, EVP_shake256(), nullptr));
  EXPECT_EQ(std::make_pair(29, 67), last_error());
}

// Two contexts absorb the same message. One squeezes 10 and then 20 bytes, the other produces 30
// at once, and the streams have to match; this shows that a squeeze continues where the last one
// stopped.
TEST(EvpMd, SqueezingInPiecesEqualsOneExtendableFinish) {
  EVP_MD_CTX a, b;
  EVP_MD_CTX_init(&a);
  EVP_MD_CTX_init(&b);
  ASSERT_EQ(1, EVP_DigestInit(&a, EVP_shake128()));
  ASSERT_EQ(1, EVP_DigestInit(&b, EVP_shake128()));
  EVP_DigestUpdate(&a, "hello", 5);
  EVP_DigestUpdate(&b, "hello", 5);
  uint8_t pieces[30], whole[30];
  ASSERT_EQ(1, EVP_DigestSqueeze(&a, pieces, 10));
  ASSERT_EQ(1, EVP_DigestSqueeze(&a, pieces + 10, 20));
  ASSERT_EQ(1, EVP_DigestFinalXOF(&b, whole, 30));
  EXPECT_EQ(to_hex(whole, 30), to_hex(pieces, 30));
  EXPECT_EQ(nullptr, EVP_MD_CTX_md(&b));  // the extendable finish empties the context
  // Finishing after squeezing is refused, and still cleans up.
  EXPECT_EQ(0, EVP_DigestFinalXOF(&a, whole, 5));
  // The failing path has to clear these fields too. With the block already released, the test ends
  // without a cleanup call for either context.
  EXPECT_EQ(nullptr, EVP_MD_CTX_md(&a));
  EXPECT_EQ(nullptr, a.md_data);
}

TEST(EvpMd, RestartAfterFinishReusesTheAllocation) {
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  ASSERT_EQ(1, EVP_DigestInit_ex(&ctx, EVP_sha256(), nullptr));
  // Remembered so that the second init can be shown to use the same block.
  void *block = ctx.md_data;
  EVP_DigestUpdate(&ctx, "abc", 3);
  uint8_t out[32];
  unsigned len = 0;
  ASSERT_EQ(1, EVP_DigestFinal_ex(&ctx, out, &len));
  EXPECT_EQ(32u, len);
  // Unlike the extendable finish, EVP_DigestFinal_ex keeps the descriptor and the block, which is
  // what makes a cheap restart possible.
  EXPECT_EQ(EVP_sha256(), EVP_MD_CTX_md(&ctx));
  // The algorithm context is wiped after the finish.
  const uint8_t zero[sizeof(SHA256_CONTEXT)] = {0};
  EXPECT_EQ(0, memcmp(ctx.md_data, zero, sizeof(zero)));
  ASSERT_EQ(1, EVP_DigestInit_ex(&ctx, EVP_sha256(), nullptr));
  EXPECT_EQ(block, ctx.md_data);
  // Finished without an update, so the result has to be the digest of the empty message; anything
  // left over from "abc" would change it.
  ASSERT_EQ(1, EVP_DigestFinal_ex(&ctx, out, nullptr));
  uint8_t empty[32];
  EXPECT_EQ(to_hex(SHA256(nullptr, 0, empty), 32), to_hex(out, 32));
  // Fed again without a restart, the SHA-3 feed refuses the wiped context.
  ASSERT_EQ(1, EVP_DigestInit_ex(&ctx, EVP_sha3_256(), nullptr));
  ASSERT_EQ(1, EVP_DigestFinal_ex(&ctx, out, nullptr));
  EXPECT_EQ(0, EVP_DigestUpdate(&ctx, "x", 1));
  // The finish and the refused update leave the descriptor set, so size, block size and type can
  // still be asked for.
  EXPECT_EQ(EVP_MD_CTX_size(&ctx), 32u);
  EXPECT_EQ(EVP_MD_CTX_block_size(&ctx), 136u);
  EXPECT_EQ(EVP_MD_CTX_type(&ctx), NID_sha3_256);
  EXPECT_EQ(1, EVP_MD_CTX_cleanup(&ctx));
  EXPECT_EQ(nullptr, ctx.digest);
  // A null context counts as already clean and reports success.
  EXPECT_EQ(1, EVP_MD_CTX_cleanup(nullptr));
}

// A context without a digest makes these calls return 0 with an empty error queue. That differs
// from the wrong kind of digest, where a reason is pushed, so callers cannot rely on the queue to
// explain each failure.
TEST(EvpMd, EmptyContextRefusesWithoutErrors) {
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  uint8_t out[64];
  ERR_clear_error();
  EXPECT_EQ(0, EVP_DigestFinal_ex(&ctx, out, nullptr));
  EXPECT_EQ(0, EVP_DigestFinalXOF(&ctx, out, 1));
  EXPECT_EQ(0, EVP_DigestSqueeze(&ctx, out, 1));
  EXPECT_EQ(0, EVP_DigestUpdate(&ctx, "a", 1));
  EXPECT_EQ(0u, ERR_get_error());
  EXPECT_EQ(nullptr, EVP_MD_CTX_md(nullptr));
}

TEST(EvpMd, CopyMoveAndReset) {
  EVP_MD_CTX empty, dst;
  EVP_MD_CTX_init(&empty);
  EVP_MD_CTX_init(&dst);
  ERR_clear_error();
  // An empty source and a null source fail alike, with reason 100.
  EXPECT_EQ(0, EVP_MD_CTX_copy_ex(&dst, &empty));
  EXPECT_EQ(std::make_pair(29, 100), last_error());
  EXPECT_EQ(0, EVP_MD_CTX_copy_ex(&dst, nullptr));
  EXPECT_EQ(std::make_pair(29, 100), last_error());

  EVP_MD_CTX src;
  EVP_MD_CTX_init(&src);
  ASSERT_EQ(1, EVP_DigestInit_ex(&src, EVP_sha512(), nullptr));
  EVP_DigestUpdate(&src, "abc", 3);
  // A destination already using the same descriptor keeps its block.
  ASSERT_EQ(1, EVP_DigestInit_ex(&dst, EVP_sha512(), nullptr));
  // The address before the copy. Finding it unchanged afterwards shows that the state was written
  // into the existing block and that the block was not replaced.
  void *block = dst.md_data;
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(&dst, &src));
  EXPECT_EQ(block, dst.md_data);
  EXPECT_NE(src.md_data, dst.md_data);
  // Both contexts go on from "abc" with the same byte. Equal digests show that the copy carried
  // the absorbed input, and the separate blocks keep one update from disturbing the other.
  EVP_DigestUpdate(&src, "d", 1);
  EVP_DigestUpdate(&dst, "d", 1);
  uint8_t a[64], b[64];
  EVP_DigestFinal_ex(&src, a, nullptr);
  EVP_DigestFinal_ex(&dst, b, nullptr);
  EXPECT_EQ(to_hex(a, 64), to_hex(b, 64));

  EVP_MD_CTX copy;
  // Unlike the _ex form used on dst, this one initialises its destination. src has been finished
  // by now, but it still has its descriptor and so can be copied.
  ASSERT_EQ(1, EVP_MD_CTX_copy(&copy, &src));  // into an uninitialised context
  EXPECT_EQ(EVP_sha512(), copy.digest);

  EVP_MD_CTX *moved = EVP_MD_CTX_create();
  // The move hands over the block and leaves copy empty, so ownership stays with one context and
  // copy needs no cleanup.
  EVP_MD_CTX_move(moved, &copy);
  EXPECT_EQ(EVP_sha512(), moved->digest);
  EXPECT_EQ(nullptr, copy.digest);
  EXPECT_EQ(nullptr, copy.md_data);
  // Reset empties the context but keeps the heap object, which the destroy call below then frees.
  EXPECT_EQ(1, EVP_MD_CTX_reset(moved));
  EXPECT_EQ(nullptr, moved->digest);
  EVP_MD_CTX_destroy(moved);
  EVP_MD_CTX_free(nullptr);
  EVP_MD_CTX_cleanup(&src);
  EVP_MD_CTX_cleanup(&dst);
}

// A fake key context to see that the digest context releases and duplicates
// it through the attached operations.
struct FakePkeyCounts {
  // The counters are global because the callbacks receive nothing but the key pointer. Each test
  // that uses them sets them back to zero first.
  int freed = 0, duped = 0;
} g_pkey;
void fake_free(EVP_PKEY_CTX *) { g_pkey.freed++; }
// Returns the same pointer, so original and copy share it; the counter is what shows that a
// duplicate was requested.
EVP_PKEY_CTX *fake_dup(EVP_PKEY_CTX *p) {
  g_pkey.duped++;
  return p;
}
const EVP_MD_PCTX_OPS kFakeOps = {fake_free, fake_dup, nullptr};

TEST(EvpMd, KeyContextReleasedUnlessBorrowed) {
  g_pkey = {};
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  // The address is just a non-null token that the fakes do not dereference. The operations table
  // has to be set with it, since the digest context releases and duplicates the key through that
  // table.
  ctx.pctx = reinterpret_cast<EVP_PKEY_CTX *>(&g_pkey);
  ctx.pctx_ops = &kFakeOps;
  ASSERT_EQ(1, EVP_DigestInit_ex(&ctx, EVP_sha1(), nullptr));
  EVP_MD_CTX copy;
  EVP_MD_CTX_init(&copy);
  // Set on the source before the copy, so the source merely borrows its key while the copy gets a
  // duplicate that it owns and has to release.
  ctx.flags = EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(&copy, &ctx));
  EXPECT_EQ(1, g_pkey.duped);
  EXPECT_EQ(0u, copy.flags);  // the borrowed-key flag is not copied
  EVP_MD_CTX_cleanup(&ctx);   // borrowed: not released
  EXPECT_EQ(0, g_pkey.freed);
  EVP_MD_CTX_cleanup(&copy);  // owned: released
  EXPECT_EQ(1, g_pkey.freed);
  // Flags are not changed by the setter.
  EVP_MD_CTX_set_flags(&copy, 0x800);
  EXPECT_EQ(0u, copy.flags);
}

TEST(EvpMd, LookupsByNidAndName) {
  // Three descriptors report nid 0, so looking up 0 must find nothing and not pick one of them.
  EXPECT_EQ(nullptr, EVP_get_digestbynid(0));
  EXPECT_EQ(EVP_sha256(), EVP_get_digestbynid(NID_sha256));
  EXPECT_EQ(EVP_md5_sha1(), EVP_get_digestbynid(NID_md5_sha1));
  EXPECT_EQ(nullptr, EVP_get_digestbynid(12345));
  // The short and the long spelling of a name both work, and the names of signature algorithms
  // lead to the digest they use.
  EXPECT_EQ(EVP_sha512_256(), EVP_get_digestbyname("sha512-256"));
  EXPECT_EQ(EVP_sha512_256(), EVP_get_digestbyname("SHA512-256"));
  EXPECT_EQ(EVP_sha256(), EVP_get_digestbyname("RSA-SHA256"));
  EXPECT_EQ(EVP_sha256(), EVP_get_digestbyname("sha256WithRSAEncryption"));
  EXPECT_EQ(EVP_sha1(), EVP_get_digestbyname("ecdsa-with-SHA1"));
  EXPECT_EQ(EVP_sha1(), EVP_get_digestbyname("dsaWithSHA"));
  // Letter case counts: a mixed spelling that is not in the table is not found.
  EXPECT_EQ(nullptr, EVP_get_digestbyname("Sha256"));
  // With a nid of 0, Keccak-256 can be found by name but not through the nid lookup.
  const EVP_MD *keccak = EVP_get_digestbyname("KECCAK-256");
  ASSERT_EQ(EVP_keccak256(), keccak);
  EXPECT_EQ(0, EVP_MD_type(keccak));
  EXPECT_EQ(nullptr, EVP_get_digestbyname("blake2b256"));
}

// Parses der from its start; left, if given, receives the number of bytes the parser did not
// consume. The CBS merely points into der, while the result is a shared descriptor, so passing a
// temporary is fine.
const EVP_MD *parse(const Bytes &der, size_t *left = nullptr) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  const EVP_MD *md = EVP_parse_digest_algorithm(&cbs);
  if (left) *left = CBS_len(&cbs);
  return md;
}

TEST(EvpMdDer, ParseAlgorithmIdentifier) {
  const Bytes sha256_oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // Wraps body in a SEQUENCE and puts tail after it, outside the SEQUENCE. The length is a single
  // byte, which DER allows up to 127; the 11-byte SHA-256 identifier gives 30 0b.
  auto seq = [](Bytes body, Bytes tail = {}) {
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Takes a by value, so the shared sha256_oid stays unchanged.
  auto cat = [](Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  size_t left = 99;
  ERR_clear_error();
  EXPECT_EQ(EVP_sha256(), parse(seq(sha256_oid, {0xAA}), &left));
  EXPECT_EQ(1u, left);  // advanced past the SEQUENCE only
  // Parameters may be absent, as above, or an explicit NULL (05 00).
  EXPECT_EQ(EVP_sha256(), parse(seq(cat(sha256_oid, {0x05, 0x00}))));
  // A second NULL is trailing data inside the SEQUENCE. The next two cases put an INTEGER where
  // NULL belongs and give NULL a one-byte body; all three count as malformed, reason 101.
  EXPECT_EQ(nullptr, parse(seq(cat(sha256_oid, {0x05, 0x00, 0x05, 0x00}))));
  EXPECT_EQ(std::make_pair(29, 101), last_error());
  EXPECT_EQ(nullptr, parse(seq(cat(sha256_oid, {0x02, 0x01, 0x00}))));
  EXPECT_EQ(std::make_pair(29, 101), last_error());
  EXPECT_EQ(nullptr, parse(seq(cat(sha256_oid, {0x05, 0x01, 0x00}))));
  EXPECT_EQ(std::make_pair(29, 101), last_error());
  const Bytes sha3_oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08};
  // This encoding is well formed, but SHA3-256 is not among the identifiers the parser knows
  // although it has a descriptor, so the reason is 102 and not 101.
  EXPECT_EQ(nullptr, parse(seq(sha3_oid)));
  EXPECT_EQ(std::make_pair(29, 102), last_error());
  // An INTEGER stands where the object identifier belongs.
  EXPECT_EQ(nullptr, parse({0x30, 0x03, 0x02, 0x01, 0x00}));
  EXPECT_EQ(std::make_pair(29, 101), last_error());
  EXPECT_EQ(nullptr, parse({}));
  EXPECT_EQ(std::make_pair(29, 101), last_error());
  // In the NIST entries the last byte picks the hash, and not in order of size: 1 is SHA-256, 2
  // SHA-384, 3 SHA-512 and 4 SHA-224.
  const std::pair<Bytes, const EVP_MD *> known[] = {
      {{0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04}, EVP_md4()},
      {{0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}, EVP_md5()},
      {{0x06, 0x05, 0x2b, 0x24, 0x03, 0x02, 0x01}, EVP_ripemd160()},
      {{0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a}, EVP_sha1()},
      {{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, EVP_sha384()},
      {{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, EVP_sha512()},
      {{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, EVP_sha224()},
  };
  for (const auto &k : known) EXPECT_EQ(k.second, parse(seq(k.first)));
}

TEST(EvpMdDer, MarshalAlgorithmIdentifier) {
  CBB cbb;
  ASSERT_EQ(1, CBB_init(&cbb, 0));
  ASSERT_EQ(1, EVP_marshal_digest_algorithm(&cbb, EVP_sha256()));
  uint8_t *der = nullptr;
  size_t len = 0;
  ASSERT_EQ(1, CBB_finish(&cbb, &der, &len));
  // 30 0d opens a SEQUENCE of 13 bytes: the 11-byte identifier and then 05 00. The writer emits
  // the NULL even though the parser also accepts its absence.
  EXPECT_EQ("300d06096086480165030402010500", to_hex(der, len));
  // CBB_finish passes the buffer to the caller, who frees it. After the refused marshal below
  // there is no finish, so CBB_cleanup releases the builder instead.
  ZIDUVUD_free(der);
  ASSERT_EQ(1, CBB_init(&cbb, 0));
  ERR_clear_error();
  EXPECT_EQ(0, EVP_marshal_digest_algorithm(&cbb, EVP_sha3_256()));
  EXPECT_EQ(std::make_pair(29, 102), last_error());
  CBB_cleanup(&cbb);
}

// ---- HMAC method table ----

TEST(HmacMethods, TableOrderLengthsAndAdapters) {
  const HmacInPlaceMethods *t = quzlc::digest::hmac_in_place_methods();
  // The position is part of what is checked. The length is that of the internal state, not of the
  // digest: SHA-224 needs 32 bytes and SHA-384 needs 64. The SHA-3 entries have 0.
  const std::pair<const EVP_MD *, size_t> want[] = {
      {EVP_sha256(), 32}, {EVP_sha1(), 20},       {EVP_sha384(), 64},     {EVP_sha512(), 64},
      {EVP_md5(), 16},    {EVP_sha224(), 32},     {EVP_sha512_224(), 64}, {EVP_sha512_256(), 64},
      {EVP_sha3_224(), 0}, {EVP_sha3_256(), 0},   {EVP_sha3_384(), 0},    {EVP_sha3_512(), 0},
  };
  for (int i = 0; i < QUZLC_HMAC_IN_PLACE_METHOD_COUNT; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].first, t[i].evp_md);
    EXPECT_EQ(want[i].second, t[i].chaining_length);
    // A zero chaining length and null state functions go together, so a caller can test either
    // before trying to export a state.
    EXPECT_EQ(want[i].second == 0, t[i].init_from_state == nullptr);
    EXPECT_EQ(want[i].second == 0, t[i].get_state == nullptr);
    // Each adapter drives its hash: digest "abc" through the table.
    alignas(16) uint8_t ctx[512];
    uint8_t out[64], ref[64];
    ASSERT_EQ(1, t[i].init(ctx));
    ASSERT_EQ(1, t[i].update(ctx, "abc", 3));
    ASSERT_EQ(1, t[i].final(out, ctx));
    unsigned len = 0;
    ASSERT_EQ(1, EVP_Digest("abc", 3, ref, &len, t[i].evp_md, nullptr));
    EXPECT_EQ(to_hex(ref, len), to_hex(out, len));
  }
  // The lookup returns a pointer into this same table, not a copy, and null for a digest such as
  // MD4 that is not in it.
  EXPECT_EQ(&t[5], quzlc::digest::hmac_in_place_methods_for(EVP_sha224()));
  EXPECT_EQ(nullptr, quzlc::digest::hmac_in_place_methods_for(EVP_md4()));
  // Entry 9 is SHA3-256; its init reports failure for a null context.
  EXPECT_EQ(0, t[9].init(nullptr));
}

// A SHA-224 digest is 28 bytes, but resuming the hash takes all eight 32-bit words, 32 bytes.
// Exporting just the digest part would lose the last word.
TEST(HmacMethods, Sha224StateHoldsAllEightWords) {
  const HmacInPlaceMethods *m = quzlc::digest::hmac_in_place_methods_for(EVP_sha224());
  ASSERT_NE(nullptr, m);
  SHA256_CONTEXT ctx;
  m->init(&ctx);
  // Exactly one block, because a state is exported at a block boundary. The count is in bits: 64 *
  // 8 = 512.
  const Bytes block = pattern(64, 1);
  m->update(&ctx, block.data(), block.size());
  uint8_t st[32];
  uint64_t n = 0;
  ASSERT_EQ(1, m->get_state(&ctx, st, &n));
  EXPECT_EQ(512u, n);
  SHA256_CONTEXT again;
  ASSERT_EQ(1, m->init_from_state(&again, st, n));
  EXPECT_EQ(0, memcmp(ctx.h, again.h, 32));
  m->update(&ctx, "x", 1);
  // After 65 bytes one byte sits in the buffer, which the eight words cannot express, so the
  // export is refused.
  EXPECT_EQ(0, m->get_state(&ctx, st, &n));
}

}  // namespace

namespace {

TEST(EvpMd, CleanseWipesThenEmptiesOnlyAFullContext) {
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  EVP_MD_CTX_cleanse(&ctx);  // nothing set: nothing happens
  EVP_MD_CTX_cleanse(nullptr);
  ASSERT_EQ(1, EVP_DigestInit(&ctx, EVP_sha1()));
  // Cleansing releases the block as well, so no cleanup call follows.
  EVP_MD_CTX_cleanse(&ctx);
  EXPECT_EQ(nullptr, ctx.digest);
  EXPECT_EQ(nullptr, ctx.md_data);
}

TEST(EvpMd, DescriptorsAndDigestsFromManyThreads) {
  // Descriptors are built once on first use, whichever thread gets there first.
  std::vector<std::thread> threads;
  // Both vectors get their full size before a thread starts, and each thread writes its own
  // element. No lock is needed, and no element moves while threads are running.
  std::vector<const EVP_MD *> seen(8);
  std::vector<std::string> digests(8);
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([i, &seen, &digests] {
      seen[i] = EVP_sha512_256();
      digests[i] = evp_hex(EVP_sha3_224(), "parallel");
    });
  }
  // The results may be read once all threads have been joined.
  for (auto &t : threads) t.join();
  for (int i = 1; i < 8; i++) {
    EXPECT_EQ(seen[0], seen[i]);
    EXPECT_EQ(digests[0], digests[i]);
  }
}

}  // namespace

namespace {

// Serves as a recognisable address: the test compares pointers to see whether the installed update
// survived.
int marker_update(EVP_MD_CTX *, const void *, size_t) { return 7; }

TEST(EvpMd, HmacKeyModeKeepsTheUpdateOperationAndDefersToTheKeyLayer) {
  g_pkey = {};
  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  ctx.pctx = reinterpret_cast<EVP_PKEY_CTX *>(&g_pkey);
  ctx.pctx_ops = &kFakeOps;
  // Key mode is chosen by this exact flag value, not by the bit alone, as the second half of the
  // test shows.
  ctx.flags = EVP_MD_CTX_HMAC;
  ctx.update = marker_update;
  // The block is allocated zero-filled and the installed update stays; the
  // re-key itself belongs to the key-envelope layer, absent so far, so it fails.
  EXPECT_EQ(0, EVP_DigestInit_ex(&ctx, EVP_sha256(), nullptr));
  // Even though the init failed, the descriptor and the block are set, so the context still owns
  // memory.
  EXPECT_EQ(EVP_sha256(), ctx.digest);
  EXPECT_EQ(marker_update, ctx.update);
  ASSERT_NE(nullptr, ctx.md_data);
  const uint8_t zero[sizeof(SHA256_CONTEXT)] = {0};
  EXPECT_EQ(0, memcmp(ctx.md_data, zero, sizeof(zero)));
  // Any other flag value is not key mode: the set-up runs as usual.
  ctx.flags = EVP_MD_CTX_HMAC | EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
  EXPECT_EQ(1, EVP_DigestInit_ex(&ctx, EVP_sha1(), nullptr));
  // The ordinary set-up replaces the marker with the digest's own update.
  EXPECT_EQ(reinterpret_cast<void *>(EVP_sha1()->update), reinterpret_cast<void *>(ctx.update));
  EVP_MD_CTX_cleanup(&ctx);
  EXPECT_EQ(0, g_pkey.freed);  // borrowed
}

}  // namespace
