// Signatures, key agreement and encryption through the envelope, checked
// against OpenSSL 3 in both directions.
#include <string>

#include <gtest/gtest.h>
#include <quzlc/evp.h>
#include <quzlc/obj.h>
#include <quzlc/rand.h>

#include "evp_test_util.h"
#include "openssl_oracle.h"

namespace {

using evp_test::Bytes;
using evp_test::UniqueMdCtx;
using evp_test::UniquePkey;
using evp_test::UniquePkeyCtx;
using Kind = evp_oracle::Kind;

// Fresh random bytes on every call, so a failing message does not come back on the next run. n may
// be 0, which gives an empty vector whose data() may be null.
Bytes OracleMessage(size_t n) {
  Bytes m(n);
  RAND_bytes(m.data(), m.size());
  return m;
}

// One RSA key for all the RSA cases (generation is the slow part).
EVP_PKEY *SharedRsaKey() {
  // release() gives up ownership and nothing frees the key afterwards, so callers borrow the
  // pointer and must not wrap it in a UniquePkey. The static is set once: if generation fails,
  // later calls return null too, hence the null checks in the tests.
  static EVP_PKEY *key = evp_test::Generate(EVP_PKEY_RSA, 0, 2048).release();
  return key;
}

struct SignCase {
  const char *name;
  Kind kind;
  int curve;        // EC
  const char *md;   // empty: one-shot (Ed25519)
  bool pss;
  // OurSign and OurVerify read this only when pss is set: -1 is the digest length, -2 as explained
  // in BothWays, and 0 or more an exact byte count. With a 2048-bit key and SHA-256 the maximum is
  // 256 - 32 - 2 = 222 bytes.
  int salt_len;
};

// Signs with ours; the configured context also sets the PSS parameters.
bool OurSign(EVP_PKEY *pkey, const SignCase &c, const Bytes &msg, Bytes *sig) {
  UniqueMdCtx md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  const EVP_MD *md = c.md[0] != '\0' ? EVP_get_digestbyname(c.md) : nullptr;
  // pctx is filled in here and belongs to md_ctx, so it is not freed separately. The PSS settings
  // must come after this call and before the signature is made.
  if (!EVP_DigestSignInit(md_ctx.get(), &pctx, md, nullptr, pkey)) return false;
  if (c.pss && (!EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) ||
                !EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, c.salt_len))) {
    return false;
  }
  // The first call has no output buffer and reports the largest size; the second writes the
  // signature and sets the real length. ECDSA signatures are DER and vary: for P-256 the limit is
  // 72 bytes but 70 or 71 are common, so without the last resize stray bytes would follow the
  // signature.
  size_t len = 0;
  if (!EVP_DigestSign(md_ctx.get(), nullptr, &len, msg.data(), msg.size())) return false;
  sig->resize(len);
  if (!EVP_DigestSign(md_ctx.get(), sig->data(), &len, msg.data(), msg.size())) return false;
  sig->resize(len);
  return true;
}

// Must configure the context just as OurSign does. False covers a failed setup as well as a
// rejected signature, so the flipped-bit check means something only because the same setup has
// accepted a good signature first.
bool OurVerify(EVP_PKEY *pkey, const SignCase &c, const Bytes &msg, const Bytes &sig) {
  UniqueMdCtx md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  const EVP_MD *md = c.md[0] != '\0' ? EVP_get_digestbyname(c.md) : nullptr;
  if (!EVP_DigestVerifyInit(md_ctx.get(), &pctx, md, nullptr, pkey)) return false;
  if (c.pss && (!EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) ||
                !EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, c.salt_len))) {
    return false;
  }
  return EVP_DigestVerify(md_ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

class EvpOracleSign : public testing::TestWithParam<SignCase> {};

TEST_P(EvpOracleSign, BothWays) {
  const SignCase &c = GetParam();
  // pkey is what the test uses; owned only keeps a freshly made EC or Ed25519 key alive until the
  // end. It stays empty for RSA, whose shared key must outlive this case.
  UniquePkey owned;
  EVP_PKEY *pkey = nullptr;
  Bytes key;
  switch (c.kind) {
    case Kind::kRsa:
      pkey = SharedRsaKey();
      ASSERT_NE(pkey, nullptr);
      key = evp_test::RsaDer(pkey);
      break;
    case Kind::kEc:
      owned = evp_test::Generate(EVP_PKEY_EC, c.curve);
      pkey = owned.get();
      ASSERT_NE(pkey, nullptr);
      key = evp_test::EcDer(pkey);
      break;
    // Stands for Ed25519, the one remaining kind in the table below. Its key goes to OpenSSL as
    // raw private bytes, while RSA and EC keys go as DER.
    default:
      owned = evp_test::Generate(EVP_PKEY_ED25519);
      pkey = owned.get();
      ASSERT_NE(pkey, nullptr);
      key = evp_test::RawPrivate(pkey);
      break;
  }
  ASSERT_FALSE(key.empty());
  evp_oracle::SignOptions o;
  o.md = c.md;
  o.pss = c.pss;
  // OpenSSL's "maximum" on signing and "any" on verifying: our -2 means
  // the maximum when signing and recovery from the encoding when verifying.
  o.salt_len = c.salt_len;
  // 0 covers the empty message, 100 exceeds one SHA-256 block (64) but not one SHA-512 block
  // (128), and 1000 spans several blocks of either.
  for (size_t len : {0u, 1u, 100u, 1000u}) {
    const Bytes msg = OracleMessage(len);
    Bytes ours, theirs;
    // Signing is an ASSERT because the later steps use its output, and back() on an empty
    // signature would be undefined. Verification is an EXPECT, so one failing direction does not
    // hide the other.
    ASSERT_TRUE(OurSign(pkey, c, msg, &ours)) << len;
    EXPECT_TRUE(evp_oracle::verify(c.kind, key, o, msg, ours)) << len;
    ASSERT_TRUE(evp_oracle::sign(c.kind, key, o, msg, &theirs)) << len;
    EXPECT_TRUE(OurVerify(pkey, c, msg, theirs)) << len;
    // ECDSA's nonce and a random PSS salt let two valid signatures of one message differ, so bytes
    // are compared only here. PKCS#1 v1.5 cases rely on verification alone.
    if (c.kind == Kind::kEd25519) {
      EXPECT_EQ(ours, theirs);  // deterministic
    }
    // A flipped bit fails on both sides.
    ours.back() ^= 1;
    // For ECDSA the last byte is the low byte of s, so the DER still parses and the refusal comes
    // from the signature check itself.
    EXPECT_FALSE(OurVerify(pkey, c, msg, ours));
    EXPECT_FALSE(evp_oracle::verify(c.kind, key, o, msg, ours));
    ERR_clear_error();
  }
}

// The names become test name suffixes, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvpOracleSign,
    testing::Values(SignCase{"rsa_pkcs1_sha256", Kind::kRsa, 0, "SHA256", false, 0},
                    SignCase{"rsa_pkcs1_sha1", Kind::kRsa, 0, "SHA1", false, 0},
                    SignCase{"rsa_pkcs1_sha384", Kind::kRsa, 0, "SHA384", false, 0},
                    SignCase{"rsa_pkcs1_sha512", Kind::kRsa, 0, "SHA512", false, 0},
                    SignCase{"rsa_pss_digest_salt", Kind::kRsa, 0, "SHA256", true, -1},
                    SignCase{"rsa_pss_max_salt", Kind::kRsa, 0, "SHA256", true, -2},
                    SignCase{"rsa_pss_no_salt", Kind::kRsa, 0, "SHA256", true, 0},
                    SignCase{"rsa_pss_salt_20_sha384", Kind::kRsa, 0, "SHA384", true, 20},
                    SignCase{"rsa_pss_salt_64_sha512", Kind::kRsa, 0, "SHA512", true, 64},
                    SignCase{"ecdsa_p256", Kind::kEc, NID_X9_62_prime256v1, "SHA256", false, 0},
                    SignCase{"ecdsa_p384", Kind::kEc, NID_secp384r1, "SHA384", false, 0},
                    SignCase{"ecdsa_p521", Kind::kEc, NID_secp521r1, "SHA512", false, 0},
                    SignCase{"ecdsa_p256_sha1", Kind::kEc, NID_X9_62_prime256v1, "SHA1", false, 0},
                    SignCase{"ed25519", Kind::kEd25519, 0, "", false, 0}),
    [](const testing::TestParamInfo<SignCase> &i) { return std::string(i.param.name); });

struct DeriveCase {
  const char *name;
  Kind kind;
  int type;
  int curve;
  // The field size in whole bytes: for P-521 that is 521 / 8 rounded up, 66.
  size_t secret_len;
};

class EvpOracleDerive : public testing::TestWithParam<DeriveCase> {};

TEST_P(EvpOracleDerive, SameSecretBothWays) {
  const DeriveCase &c = GetParam();
  UniquePkey a = evp_test::Generate(c.type, c.curve);
  UniquePkey b = evp_test::Generate(c.type, c.curve);
  ASSERT_TRUE(a && b);
  auto export_key = [&](EVP_PKEY *p) {
    return c.kind == Kind::kEc ? evp_test::EcDer(p) : evp_test::RawPrivate(p);
  };
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_derive_init(ctx.get()));
  ASSERT_TRUE(EVP_PKEY_derive_set_peer(ctx.get(), b.get()));
  // len is the reported size after the first call, then the buffer's capacity going into the
  // second and the count written coming out, so it is checked after both.
  size_t len = 0;
  ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), nullptr, &len));
  EXPECT_EQ(len, c.secret_len);
  Bytes ours(len);
  ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), ours.data(), &len));
  ASSERT_EQ(len, c.secret_len);
  Bytes theirs;
  // The keys go in the opposite order to our call, b before a. Both ends of an exchange reach the
  // same secret, so the bytes must match.
  ASSERT_TRUE(evp_oracle::derive(c.kind, export_key(b.get()), export_key(a.get()), &theirs));
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvpOracleDerive,
    testing::Values(DeriveCase{"x25519", Kind::kX25519, EVP_PKEY_X25519, 0, 32},
                    DeriveCase{"ecdh_p256", Kind::kEc, EVP_PKEY_EC, NID_X9_62_prime256v1, 32},
                    DeriveCase{"ecdh_p384", Kind::kEc, EVP_PKEY_EC, NID_secp384r1, 48},
                    DeriveCase{"ecdh_p521", Kind::kEc, EVP_PKEY_EC, NID_secp521r1, 66}),
    [](const testing::TestParamInfo<DeriveCase> &i) { return std::string(i.param.name); });

TEST(EvpOracleRsaCrypt, Pkcs1AndOaepBothWays) {
  EVP_PKEY *pkey = SharedRsaKey();
  ASSERT_NE(pkey, nullptr);
  const Bytes key = evp_test::RsaDer(pkey);
  for (bool oaep : {false, true}) {
    // 40 bytes fit both paddings under a 2048-bit key: PKCS#1 v1.5 takes up to 256 - 11 = 245, and
    // OAEP with SHA-256 up to 256 - 2 * 32 - 2 = 190.
    const Bytes msg = OracleMessage(40);
    UniquePkeyCtx enc(EVP_PKEY_CTX_new(pkey, nullptr));
    ASSERT_TRUE(EVP_PKEY_encrypt_init(enc.get()));
    // Without OAEP no padding is set, so the PKCS#1 pass also checks the context's default.
    if (oaep) {
      ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_OAEP_PADDING));
      ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_oaep_md(enc.get(), EVP_sha256()));
      ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_mgf1_md(enc.get(), EVP_sha256()));
    }
    size_t len = 0;
    ASSERT_TRUE(EVP_PKEY_encrypt(enc.get(), nullptr, &len, msg.data(), msg.size()));
    Bytes ct(len);
    ASSERT_TRUE(EVP_PKEY_encrypt(enc.get(), ct.data(), &len, msg.data(), msg.size()));
    ct.resize(len);
    Bytes back;
    ASSERT_TRUE(evp_oracle::rsa_decrypt(key, oaep, ct, &back)) << oaep;
    // Both paddings are randomised, so ciphertexts cannot be compared; only the recovered message
    // can.
    EXPECT_EQ(back, msg);

    Bytes theirs;
    ASSERT_TRUE(evp_oracle::rsa_encrypt(key, oaep, msg, &theirs));
    UniquePkeyCtx dec(EVP_PKEY_CTX_new(pkey, nullptr));
    ASSERT_TRUE(EVP_PKEY_decrypt_init(dec.get()));
    if (oaep) {
      ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_OAEP_PADDING));
      ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_oaep_md(dec.get(), EVP_sha256()));
      ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_mgf1_md(dec.get(), EVP_sha256()));
    }
    // The message length is unknown before decryption, so the buffer takes the full modulus size,
    // 256 bytes, and is cut to the 40 actually written.
    Bytes out(EVP_PKEY_size(pkey));
    len = out.size();
    ASSERT_TRUE(EVP_PKEY_decrypt(dec.get(), out.data(), &len, theirs.data(), theirs.size()));
    out.resize(len);
    EXPECT_EQ(out, msg);
  }
}

}  // namespace
