// Ed25519ph through digest signing: the RFC 8032 vector, context strings
// and the member's errors.
#include <gtest/gtest.h>
#include <quzlc/evp.h>

#include "evp_test_util.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::LastReason;
using evp_test::UniqueMdCtx;
using evp_test::UniquePkey;
using evp_test::UniquePkeyCtx;

TEST(EvpEd25519ph, Rfc8032AndContexts) {
  const Bytes seed = quzlc_test::from_hex(
      "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  const Bytes want = quzlc_test::from_hex(
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
  const Bytes msg = {'a', 'b', 'c'};
  // The raw private key is the 32-byte seed, from which the public key is derived, so the same
  // object serves for signing and verifying.
  UniquePkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519PH, nullptr, seed.data(), 32));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_ED25519PH);
  UniqueMdCtx md(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestSignInit(md.get(), nullptr, EVP_sha512(), nullptr, key.get()));
  Bytes sig(64);
  size_t len = sig.size();
  ASSERT_TRUE(EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()));
  // Ed25519ph signatures are deterministic, so the result can be compared with the vector byte for
  // byte.
  EXPECT_EQ(sig, want);
  UniqueMdCtx v(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  // The context returned through pctx belongs to the digest context, which is why it is not freed
  // here.
  ASSERT_TRUE(EVP_DigestVerifyInit(v.get(), &pctx, EVP_sha512(), nullptr, key.get()));
  EXPECT_TRUE(EVP_DigestVerify(v.get(), want.data(), want.size(), msg.data(), msg.size()));

  // A context string changes the signature; 255 bytes are allowed, 256 not.
  const Bytes context(255, 'x');
  UniqueMdCtx c(EVP_MD_CTX_new());
  EVP_PKEY_CTX *cctx = nullptr;
  ASSERT_TRUE(EVP_DigestSignInit(c.get(), &cctx, EVP_sha512(), nullptr, key.get()));
  ASSERT_TRUE(EVP_PKEY_CTX_set_signature_context(cctx, context.data(), context.size()));
  // The length is encoded in a single byte, hence the limit of 255. The refused call leaves the
  // earlier context string in force, as the last verification in this test shows.
  EXPECT_FALSE(EVP_PKEY_CTX_set_signature_context(cctx, Bytes(256).data(), 256));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_PARAMETERS);
  len = sig.size();
  ASSERT_TRUE(EVP_DigestSign(c.get(), sig.data(), &len, msg.data(), msg.size()));
  EXPECT_NE(sig, want);
  UniqueMdCtx cv(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestVerifyInit(cv.get(), &pctx, EVP_sha512(), nullptr, key.get()));
  // The verifier has no context string set, so a signature made with one must fail even though key
  // and message match.
  EXPECT_FALSE(EVP_DigestVerify(cv.get(), sig.data(), sig.size(), msg.data(), msg.size()));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_SIGNATURE);
  UniqueMdCtx cv2(EVP_MD_CTX_new());
  // Reassigns pctx to the context inside cv2, so the string set next reaches this verifier and not
  // an earlier one.
  ASSERT_TRUE(EVP_DigestVerifyInit(cv2.get(), &pctx, EVP_sha512(), nullptr, key.get()));
  ASSERT_TRUE(EVP_PKEY_CTX_set_signature_context(pctx, context.data(), context.size()));
  EXPECT_TRUE(EVP_DigestVerify(cv2.get(), sig.data(), sig.size(), msg.data(), msg.size()));
}

TEST(EvpEd25519ph, Errors) {
  const Bytes seed(32, 7);
  UniquePkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519PH, nullptr, seed.data(), 32));
  UniqueMdCtx md(EVP_MD_CTX_new());
  // The scheme fixes SHA-512 as its prehash, so another digest is refused at initialisation,
  // before any data is signed.
  EXPECT_FALSE(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()));
  EXPECT_EQ(LastReason(), EVP_R_COMMAND_NOT_SUPPORTED);
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_sign_init(ctx.get()));
  uint8_t digest[64] = {0}, sig[64];
  size_t len = sizeof(sig);
  // The signature buffer is large enough; the reason refers to the input, which must be a 64-byte
  // SHA-512 digest.
  EXPECT_FALSE(EVP_PKEY_sign(ctx.get(), sig, &len, digest, 32));
  EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
  // This signature is kept, and the public-only key verifies it at the end.
  EXPECT_TRUE(EVP_PKEY_sign(ctx.get(), sig, &len, digest, 64));
  uint8_t pub[32];
  size_t pub_len = sizeof(pub);
  ASSERT_TRUE(EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len));
  UniquePkey pub_only(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519PH, nullptr, pub, 32));
  UniquePkeyCtx pctx(EVP_PKEY_CTX_new(pub_only.get(), nullptr));
  // Initialisation accepts a key without a private half, and the refusal comes only from the
  // signing call.
  ASSERT_TRUE(EVP_PKEY_sign_init(pctx.get()));
  len = sizeof(sig);
  EXPECT_FALSE(EVP_PKEY_sign(pctx.get(), sig, &len, digest, 64));
  EXPECT_EQ(LastReason(), EVP_R_NOT_A_PRIVATE_KEY);
  // The same context moves from signing to verifying by being initialised again.
  ASSERT_TRUE(EVP_PKEY_verify_init(pctx.get()));
  EXPECT_TRUE(EVP_PKEY_verify(pctx.get(), sig, 64, digest, 64));
  EXPECT_FALSE(EVP_PKEY_verify(pctx.get(), sig, 63, digest, 64));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_SIGNATURE);
}

}  // namespace
