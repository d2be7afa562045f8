// HMAC: RFC 2202 and RFC 4231 vectors, OpenSSL differential runs over key
// lengths around the block size, the context's state rules, precomputed keys
// and the digest layer's HMAC key mode.
#include <gtest/gtest.h>
#include <quzlc/err.h>
#include <quzlc/hmac.h>
#include <string.h>

#include "openssl_oracle.h"
#include "test_util.h"
#include "vectors.h"

using namespace kdf_test;

namespace {

// Checks the library's HMAC against published vectors and against OpenSSL, then pins down the
// rules of its context. The vector and differential tests compute a tag by several routes
// (one-shot, streamed, re-keyed, through a precomputed key) and require the same bytes. The later
// tests walk one context through its states in a set order, so many steps depend on the state the
// previous one left. Error checks read the error queue, where 0 means that a call failed without
// leaving a reason.
struct VectorFile {
  const char *path;
  const EVP_MD *(*md)();
};

class HmacVectors : public testing::TestWithParam<VectorFile> {};

TEST_P(HmacVectors, MatchFile) {
  const VectorFile &f = GetParam();
  auto records = quzlc_test::read_vectors(std::string("HMAC/") + f.path);
  // An unreadable or empty file would otherwise pass without checking a single vector.
  ASSERT_FALSE(records.empty());
  for (const auto &r : records) {
    const Bytes key = quzlc_test::from_hex(r.get("Key"));
    const Bytes msg = quzlc_test::from_hex(r.get("Msg"));
    const Bytes want = quzlc_test::from_hex(r.get("MD"));
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // HMAC returns its output buffer on success, hence the comparison with out.
    ASSERT_EQ(out, HMAC(f.md(), key.data(), key.size(), msg.data(), msg.size(), out, &len)) << r.line;
    // The length reported is the digest's full size, even where the file lists a shorter tag.
    ASSERT_EQ(EVP_MD_size(f.md()), len);
    // RFC 4231 case 5 lists a truncated tag.
    EXPECT_EQ(hex(want), hex(out, want.size())) << f.path << ":" << r.line;
    uint8_t pre[EVP_MAX_MD_SIZE];
    // The route through an exported key must give the full tag, so it is compared with out and not
    // with the file's value.
    ASSERT_EQ(pre, HMAC_with_precompute(f.md(), key.data(), key.size(), msg.data(), msg.size(), pre, &len));
    EXPECT_EQ(hex(out, len), hex(pre, len));
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc, HmacVectors,
                         testing::Values(VectorFile{"rfc-2202-md5.txt", EVP_md5},
                                         VectorFile{"rfc-2202-sha1.txt", EVP_sha1},
                                         VectorFile{"rfc-4231-sha224.txt", EVP_sha224},
                                         VectorFile{"rfc-4231-sha256.txt", EVP_sha256},
                                         VectorFile{"rfc-4231-sha384.txt", EVP_sha384},
                                         VectorFile{"rfc-4231-sha512.txt", EVP_sha512}),
                         [](const auto &info) {
                           // GoogleTest allows no dots or dashes in a parameter name:
                           // "rfc-2202-md5.txt" becomes "rfc_2202_md5_txt".
                           std::string n = info.param.path;
                           for (char &c : n) if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

struct Digest {
  const char *ossl_name;
  const EVP_MD *(*md)();
  // Whether the library can export a precomputed key for this digest; the SHA-3 entries expect a
  // refusal.
  bool precompute;
};
const Digest kDigests[] = {
    {"MD5", EVP_md5, true},          {"SHA1", EVP_sha1, true},          {"SHA224", EVP_sha224, true},
    {"SHA256", EVP_sha256, true},    {"SHA384", EVP_sha384, true},      {"SHA512", EVP_sha512, true},
    {"SHA512-224", EVP_sha512_224, true}, {"SHA512-256", EVP_sha512_256, true},
    {"SHA3-224", EVP_sha3_224, false}, {"SHA3-256", EVP_sha3_256, false}, {"SHA3-384", EVP_sha3_384, false},
    {"SHA3-512", EVP_sha3_512, false},
};

// Keys of block size - 1, block size and block size + 1 (hashed first), the
// empty key, and data split over several updates.
TEST(Hmac, AgreesWithOpenSslAroundTheBlockSize) {
  for (const Digest &d : kDigests) {
    const size_t b = EVP_MD_block_size(d.md());
    // For SHA256, b is 64 and the lengths are 0, 1, 63, 64, 65 and 135. HMAC zero-pads keys up to
    // 64 bytes and hashes longer ones first, so an off-by-one shows at 64 or 65.
    for (size_t key_len : {size_t{0}, size_t{1}, b - 1, b, b + 1, 2 * b + 7}) {
      Bytes key(key_len);
      for (size_t i = 0; i < key_len; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
      Bytes data(300);
      // Mixing in key_len gives the key lengths different messages.
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ key_len);
      const Bytes want = ossl::hmac(d.ossl_name, key, data);
      ASSERT_FALSE(want.empty()) << d.ossl_name;
      HMAC_CTX ctx;
      HMAC_CTX_init(&ctx);
      ASSERT_EQ(1, HMAC_Init_ex(&ctx, key.data(), key.size(), d.md(), nullptr));
      // The pieces are 1, 150 and 149 bytes. The first leaves a partly filled block, so the next
      // one starts unaligned.
      ASSERT_EQ(1, HMAC_Update(&ctx, data.data(), 1));
      ASSERT_EQ(1, HMAC_Update(&ctx, data.data() + 1, 150));
      ASSERT_EQ(1, HMAC_Update(&ctx, data.data() + 151, data.size() - 151));
      uint8_t out[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      ASSERT_EQ(1, HMAC_Final(&ctx, out, &len));
      EXPECT_EQ(hex(want), hex(out, len)) << d.ossl_name << " key " << key_len;
      // Re-keying without a key reuses the key: the same tag again.
      ASSERT_EQ(1, HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr));
      ASSERT_EQ(1, HMAC_Update(&ctx, data.data(), data.size()));
      ASSERT_EQ(1, HMAC_Final(&ctx, out, &len));
      EXPECT_EQ(hex(want), hex(out, len)) << d.ossl_name;
      uint8_t pre[EVP_MAX_MD_SIZE];
      // Empties the queue so that the reason read below comes from this call.
      ERR_clear_error();
      uint8_t *r = HMAC_with_precompute(d.md(), key.data(), key.size(), data.data(), data.size(), pre, &len);
      if (d.precompute) {
        ASSERT_EQ(pre, r) << d.ossl_name;
        EXPECT_EQ(hex(want), hex(pre, len));
      } else {
        EXPECT_EQ(nullptr, r);
        EXPECT_EQ(ERR_PACK(ERR_LIB_HMAC, HMAC_R_PRECOMPUTED_KEY_NOT_SUPPORTED_FOR_DIGEST), ERR_get_error());
      }
      HMAC_CTX_cleanup(&ctx);
    }
  }
}

// Steps two contexts through unkeyed, keyed, finished and re-keyed states. The order matters,
// because later expectations build on tag1 and on what is left in the error queue.
TEST(Hmac, StateRules) {
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  ERR_clear_error();
  // Never keyed: keying without key and digest fails silently.
  EXPECT_EQ(0, HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(0u, ERR_get_error());
  // Data is refused as long as no key has been set.
  EXPECT_EQ(0, HMAC_Update(&ctx, reinterpret_cast<const uint8_t *>("x"), 1));

  const uint8_t key[] = "key";
  // Length 3 leaves out the string's terminating zero.
  ASSERT_EQ(1, HMAC_Init_ex(&ctx, key, 3, EVP_sha256(), nullptr));
  EXPECT_EQ(32u, HMAC_size(&ctx));
  EXPECT_EQ(EVP_sha256(), HMAC_CTX_get_md(&ctx));
  ASSERT_EQ(1, HMAC_Update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3));
  uint8_t tag1[32], tag2[32];
  // A null output fails and leaves the context usable.
  EXPECT_EQ(0, HMAC_Final(&ctx, nullptr, nullptr));
  // A copy is a working context.
  HMAC_CTX copy;
  // copy has had no HMAC_CTX_init, so HMAC_CTX_copy must cope with an uninitialised destination.
  // It is taken after "abc" was fed, so both contexts must finish with the same tag.
  HMAC_CTX_copy(&copy, &ctx);
  ASSERT_EQ(1, HMAC_Final(&ctx, tag1, nullptr));
  ASSERT_EQ(1, HMAC_Final(&copy, tag2, nullptr));
  EXPECT_EQ(hex(tag1, 32), hex(tag2, 32));
  // Finished: no more data until re-keyed.
  EXPECT_EQ(0, HMAC_Update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3));
  EXPECT_EQ(0, HMAC_Final(&ctx, tag2, nullptr));
  // Re-key in the middle of a tag drops the data fed so far.
  ASSERT_EQ(1, HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr));
  // These bytes must leave no trace: the next init keeps the key but starts a new message, so tag2
  // has to equal the tag of "abc" alone.
  ASSERT_EQ(1, HMAC_Update(&ctx, reinterpret_cast<const uint8_t *>("zzz"), 3));
  // Naming the digest already in use, without a key, still counts as re-keying with the old key.
  ASSERT_EQ(1, HMAC_Init_ex(&ctx, nullptr, 0, EVP_sha256(), nullptr));
  ASSERT_EQ(1, HMAC_Update(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3));
  ASSERT_EQ(1, HMAC_Final(&ctx, tag2, nullptr));
  EXPECT_EQ(hex(tag1, 32), hex(tag2, 32));
  // Digests outside the method table fail silently; XOFs with reason 106.
  EXPECT_EQ(0, HMAC_Init_ex(&copy, key, 3, EVP_md4(), nullptr));
  EXPECT_EQ(0u, ERR_get_error());
  EXPECT_EQ(0, HMAC_Init_ex(&copy, key, 3, EVP_shake128(), nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HMAC, HMAC_R_XOF_NOT_SUPPORTED), ERR_get_error());
  // A negative length is refused without queuing an error. ERR_get_error returns the oldest entry,
  // so one left here would show up in the null-context check that follows.
  EXPECT_EQ(0, HMAC_Init(&copy, key, -1, EVP_sha256()));
  EXPECT_EQ(0, HMAC_Init_ex(nullptr, key, 3, EVP_sha256(), nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER), ERR_get_error());
  HMAC_CTX_cleanup(&ctx);
  HMAC_CTX_cleanup(&copy);
  HMAC_CTX *heap = HMAC_CTX_new();
  ASSERT_NE(nullptr, heap);
  EXPECT_EQ(1, HMAC_Init(heap, key, 3, EVP_sha1()));
  HMAC_CTX_free(heap);
  // Freeing null must be harmless.
  HMAC_CTX_free(nullptr);
}

// Exports a keyed context's precomputed key, imports it into a fresh context and expects equal
// tags. The refusals around each step are checked on the same contexts, which also shows that a
// refused call does not spoil them.
TEST(Hmac, PrecomputedKeyExportAndImport) {
  const uint8_t key[] = "a secret key for precomputation";
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  ERR_clear_error();
  // sizeof counts the terminating zero, so it is part of the key.
  ASSERT_EQ(1, HMAC_Init_ex(&ctx, key, sizeof(key), EVP_sha256(), nullptr));
  size_t len = 0;
  EXPECT_EQ(0, HMAC_get_precomputed_key(&ctx, nullptr, &len));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HMAC, HMAC_R_SET_PRECOMPUTED_KEY_EXPORT_NOT_CALLED), ERR_get_error());
  ASSERT_EQ(1, HMAC_set_precomputed_key_export(&ctx));
  // A null buffer asks for the length only: 64, two 32-byte SHA-256 states, one for the inner and
  // one for the outer hash.
  ASSERT_EQ(1, HMAC_get_precomputed_key(&ctx, nullptr, &len));
  EXPECT_EQ(64u, len);
  // The query leaves the context in its export state; the real export further down moves it back
  // to 1, ready for data.
  EXPECT_EQ(4, ctx.state);
  uint8_t pre[HMAC_MAX_PRECOMPUTED_KEY_SIZE];
  // One byte short. The refusal must keep the export state, since the call with 64 succeeds
  // without asking for export again.
  len = 63;
  EXPECT_EQ(0, HMAC_get_precomputed_key(&ctx, pre, &len));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HMAC, HMAC_R_BUFFER_TOO_SMALL), ERR_get_error());
  EXPECT_EQ(0, HMAC_get_precomputed_key(&ctx, pre, nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HMAC, HMAC_R_MISSING_PARAMETERS), ERR_get_error());
  len = 64;
  ASSERT_EQ(1, HMAC_get_precomputed_key(&ctx, pre, &len));
  EXPECT_EQ(1, ctx.state);
  // Still keyed and usable.
  uint8_t want[32], got[32];
  // The first 5 key bytes merely serve as a message. This tag is the one the imported key has to
  // reproduce.
  ASSERT_EQ(1, HMAC_Update(&ctx, key, 5));
  ASSERT_EQ(1, HMAC_Final(&ctx, want, nullptr));
  // Export after data fails with 104.
  ASSERT_EQ(1, HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr));
  ASSERT_EQ(1, HMAC_Update(&ctx, key, 5));
  // Export is allowed only directly after init; a single update is already too late.
  EXPECT_EQ(0, HMAC_set_precomputed_key_export(&ctx));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HMAC, HMAC_R_NOT_CALLED_JUST_AFTER_INIT), ERR_get_error());

  HMAC_CTX fresh;
  HMAC_CTX_init(&fresh);
  // The length has to be exactly 64 for SHA-256. The failure is silent, and the same context
  // accepts the right length next.
  EXPECT_EQ(0, HMAC_Init_from_precomputed_key(&fresh, pre, 63, EVP_sha256()));
  EXPECT_EQ(0u, ERR_get_error());
  ASSERT_EQ(1, HMAC_Init_from_precomputed_key(&fresh, pre, 64, EVP_sha256()));
  ASSERT_EQ(1, HMAC_Update(&fresh, key, 5));
  ASSERT_EQ(1, HMAC_Final(&fresh, got, nullptr));
  EXPECT_EQ(hex(want, 32), hex(got, 32));
  // Re-key without a key after import keeps the imported key.
  ASSERT_EQ(1, HMAC_Init_from_precomputed_key(&fresh, nullptr, 0, nullptr));
  ASSERT_EQ(1, HMAC_Update(&fresh, key, 5));
  ASSERT_EQ(1, HMAC_Final(&fresh, got, nullptr));
  EXPECT_EQ(hex(want, 32), hex(got, 32));
  // SHA-3 keys cannot be exported.
  ASSERT_EQ(1, HMAC_Init_ex(&fresh, key, 5, EVP_sha3_256(), nullptr));
  EXPECT_EQ(0, HMAC_set_precomputed_key_export(&fresh));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HMAC, HMAC_R_PRECOMPUTED_KEY_NOT_SUPPORTED_FOR_DIGEST), ERR_get_error());
  HMAC_CTX_cleanup(&ctx);
  HMAC_CTX_cleanup(&fresh);
}

// The digest layer's HMAC key mode: a key context holding an HMAC context;
// EVP_DigestInit_ex re-keys it and the feed operation goes to it.
struct FakeHmacKey {
  HMAC_CTX hmac;
};
// Undoes the cast the test makes when it stores a FakeHmacKey as ctx.pctx, so it is valid only for
// pointers set up that way.
HMAC_CTX *fake_hmac_ctx(EVP_PKEY_CTX *p) { return &reinterpret_cast<FakeHmacKey *>(p)->hmac; }
// Does nothing because the key context is a local of the test, which cleans up its HMAC context
// itself.
void fake_free(EVP_PKEY_CTX *) {}
// Returns the same pointer, so a duplicate shares one HMAC context with its source.
EVP_PKEY_CTX *fake_dup(EVP_PKEY_CTX *p) { return p; }
const EVP_MD_PCTX_OPS kHmacKeyOps = {fake_free, fake_dup, fake_hmac_ctx};

TEST(Hmac, DigestLayerKeyModeRekeys) {
  FakeHmacKey key_ctx;
  HMAC_CTX_init(&key_ctx.hmac);
  const uint8_t key[] = "digest-layer key";
  ASSERT_EQ(1, HMAC_Init_ex(&key_ctx.hmac, key, sizeof(key), EVP_sha256(), nullptr));
  ASSERT_EQ(1, HMAC_Update(&key_ctx.hmac, key, 3));  // a tag in progress is dropped by the re-key

  EVP_MD_CTX ctx;
  EVP_MD_CTX_init(&ctx);
  ctx.pctx = reinterpret_cast<EVP_PKEY_CTX *>(&key_ctx);
  ctx.pctx_ops = &kHmacKeyOps;
  // Marks the digest context as working for HMAC, which used_for_hmac reports.
  ctx.flags = EVP_MD_CTX_HMAC;
  EXPECT_EQ(1, used_for_hmac(&ctx));
  // Takes no key: the layer reaches the HMAC context through pctx_ops and restarts it with the key
  // it already holds.
  ASSERT_EQ(1, EVP_DigestInit_ex(&ctx, EVP_sha256(), nullptr));
  ASSERT_EQ(1, hmac_update(&ctx, "message", 7));
  uint8_t got[32], want[32];
  ASSERT_EQ(1, HMAC_Final(&key_ctx.hmac, got, nullptr));
  // Computed from the key and "message" alone, so a match also proves that the 3 bytes fed before
  // the re-key are gone.
  HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const uint8_t *>("message"), 7, want, nullptr);
  EXPECT_EQ(hex(want, 32), hex(got, 32));

  // A key context without an HMAC context cannot be re-keyed.
  const EVP_MD_PCTX_OPS no_hmac = {fake_free, fake_dup, nullptr};
  ctx.pctx_ops = &no_hmac;
  EXPECT_EQ(0, EVP_DigestInit_ex(&ctx, EVP_sha256(), nullptr));
  ctx.flags = 0;
  EXPECT_EQ(0, used_for_hmac(&ctx));
  // Tells the cleanup to leave pctx alone, as the test owns it.
  ctx.flags = EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
  EVP_MD_CTX_cleanup(&ctx);
  HMAC_CTX_cleanup(&key_ctx.hmac);
}

}  // namespace
