// The envelope's and the operation layer's errors and quirks.
#include <string.h>

#include <gtest/gtest.h>
#include <quzlc/evp.h>
#include <quzlc/obj.h>

#include "evp_test_util.h"

namespace {

using evp_test::Bytes;
using evp_test::FirstError;
using evp_test::LastReason;
using evp_test::UniqueMdCtx;
using evp_test::UniquePkey;
using evp_test::UniquePkeyCtx;

// One envelope goes through every step here, so each check depends on the type and key that the
// steps before it left behind. The getters return null and queue a reason that names the key type
// they expected.
TEST(EvpEnvelope, TypingAndHeldKeys) {
  UniquePkey pkey(EVP_PKEY_new());
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_NONE);
  // Assigning a null key fails, and the envelope must stay untyped instead of ending up typed RSA
  // with nothing inside.
  EXPECT_EQ(EVP_PKEY_assign_RSA(pkey.get(), nullptr), 0);
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_NONE);

  // With no envelope the call only answers whether the type is supported. The next call uses an
  // unsupported number on a real envelope and must leave it as it was.
  EXPECT_EQ(EVP_PKEY_set_type(nullptr, EVP_PKEY_EC), 1);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_set_type(pkey.get(), 12345), 0);
  // The error is peeked rather than taken, so library and reason can both be read from the same
  // packed value. The queue then has to be cleared by hand.
  uint32_t err = ERR_peek_last_error();
  EXPECT_EQ(ERR_GET_LIB(err), ERR_LIB_EVP);
  EXPECT_EQ(ERR_GET_REASON(err), EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_NONE);

  // Replacing an EC key by an RSA key releases the EC key (leak checkers
  // would see it otherwise) and retypes the envelope.
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  // On success the envelope owns the EC key, which is why the test has no EC_KEY_free. Freeing it
  // here as well would release it twice once the envelope drops it.
  ASSERT_TRUE(EVP_PKEY_assign_EC_KEY(pkey.get(), ec));
  EXPECT_EQ(EVP_PKEY_get0_RSA(pkey.get()), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_EXPECTING_AN_RSA_KEY);
  // The fresh RSA object holds no numbers. That is enough, because the checks below look only at
  // the envelope's type.
  ASSERT_TRUE(EVP_PKEY_assign_RSA(pkey.get(), RSA_new()));
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get0_EC_KEY(pkey.get()), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_EXPECTING_A_EC_KEY_KEY);
  EXPECT_EQ(EVP_PKEY_get0_DSA(pkey.get()), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_EXPECTING_A_DSA_KEY);
}

// The result of a comparison has more than two meanings: 1 for equal, 0 for different keys or
// parameters of one type, and -1 for different types. Code that tests it as a plain boolean would
// take -1 for a match.
TEST(EvpEnvelope, Comparisons) {
  UniquePkey p256 = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  UniquePkey p384 = evp_test::Generate(EVP_PKEY_EC, NID_secp384r1);
  UniquePkey x1 = evp_test::Generate(EVP_PKEY_X25519);
  UniquePkey x2 = evp_test::Generate(EVP_PKEY_X25519);
  ASSERT_TRUE(p256 && p384 && x1 && x2);
  EXPECT_EQ(EVP_PKEY_cmp(p256.get(), x1.get()), -1);
  EXPECT_EQ(EVP_PKEY_cmp(p256.get(), p256.get()), 1);
  // Two EC keys on different curves share a type, so the answer is 0 and not -1. The parameter
  // comparison below gives the same 0 from the curves alone.
  EXPECT_EQ(EVP_PKEY_cmp(p256.get(), p384.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp_parameters(p256.get(), p384.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp(x1.get(), x2.get()), 0);
  EXPECT_EQ(EVP_PKEY_cmp(x1.get(), x1.get()), 1);
  EXPECT_EQ(EVP_PKEY_bits(p384.get()), 384);
  // The size is in bytes while the bit count above is in bits: 32 for X25519, 384 for P-384.
  EXPECT_EQ(EVP_PKEY_size(x1.get()), 32);

  // Parameters copy into an untyped envelope, and a keyless EC envelope
  // takes them.
  UniquePkey blank(EVP_PKEY_new());
  // The copy gives the blank envelope both the EC type and the P-384 curve, but no public key. The
  // two refusals below rely on that state.
  ASSERT_TRUE(EVP_PKEY_copy_parameters(blank.get(), p384.get()));
  EXPECT_EQ(EVP_PKEY_cmp_parameters(blank.get(), p384.get()), 1);
  // Parameters that are already set are not overwritten. The envelope holds P-384, so P-256 is
  // refused, and the X25519 source after it fails on its type.
  EXPECT_EQ(EVP_PKEY_copy_parameters(blank.get(), p256.get()), 0);
  EXPECT_EQ(LastReason(), EVP_R_DIFFERENT_PARAMETERS);
  EXPECT_EQ(EVP_PKEY_copy_parameters(blank.get(), x1.get()), 0);
  EXPECT_EQ(LastReason(), EVP_R_DIFFERENT_KEY_TYPES);
}

// Raw calls use len in both directions: it carries the buffer's capacity in and the number of
// bytes written out. That is why it is set again before each call.
TEST(EvpEnvelope, RawKeys) {
  static const uint8_t kSeed[32] = {1, 2, 3};
  UniquePkey ed(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, 32));
  ASSERT_TRUE(ed);
  uint8_t out[32];
  size_t len = sizeof(out);
  // The private form of Ed25519 is the 32-byte seed that was passed in, not a longer expanded key.
  ASSERT_TRUE(EVP_PKEY_get_raw_private_key(ed.get(), out, &len));
  EXPECT_EQ(0, memcmp(out, kSeed, 32));
  len = sizeof(out);
  ASSERT_TRUE(EVP_PKEY_get_raw_public_key(ed.get(), out, &len));
  // Here len is what the previous call wrote, so the public envelope is built from exactly the
  // bytes exported.
  UniquePkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, out, len));
  ASSERT_TRUE(pub);
  // One envelope has the private half and the other does not, yet they compare equal, because only
  // public keys are compared.
  EXPECT_EQ(EVP_PKEY_cmp(ed.get(), pub.get()), 1);
  len = sizeof(out);
  EXPECT_FALSE(EVP_PKEY_get_raw_private_key(pub.get(), out, &len));
  EXPECT_EQ(LastReason(), EVP_R_NOT_A_PRIVATE_KEY);

  // The lengths lie one below and one above the required 32. kSeed has only 32 bytes, so 33 must
  // be refused on the length before any byte is read.
  for (size_t bad : {31u, 33u}) {
    EXPECT_EQ(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kSeed, bad), nullptr);
    EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);
  }
  // A type with no raw form gives a different reason on import than on export: here the algorithm
  // is unsupported, while the existing RSA envelope below reports an unsupported operation.
  EXPECT_EQ(EVP_PKEY_new_raw_public_key(EVP_PKEY_RSA, nullptr, kSeed, 32), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_UNSUPPORTED_ALGORITHM);
  UniquePkey rsa(EVP_PKEY_new());
  EVP_PKEY_assign_RSA(rsa.get(), RSA_new());
  len = sizeof(out);
  EXPECT_FALSE(EVP_PKEY_get_raw_public_key(rsa.get(), out, &len));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
}

// An encoded point says nothing about its type or curve, so the receiving envelope must be
// prepared first: by a type for X25519, by copied parameters for EC.
TEST(EvpEnvelope, TlsEncodedPoints) {
  UniquePkey x = evp_test::Generate(EVP_PKEY_X25519);
  uint8_t *buf = nullptr;
  // The call allocates the buffer and hands it to the caller, who frees it. It is freed below
  // before buf is reused for the EC point.
  ASSERT_EQ(EVP_PKEY_get1_tls_encodedpoint(x.get(), &buf), 32u);
  UniquePkey x_peer(EVP_PKEY_new());
  ASSERT_TRUE(EVP_PKEY_set_type(x_peer.get(), EVP_PKEY_X25519));
  ASSERT_TRUE(EVP_PKEY_set1_tls_encodedpoint(x_peer.get(), buf, 32));
  EXPECT_EQ(EVP_PKEY_cmp(x.get(), x_peer.get()), 1);
  ZIDUVUD_free(buf);

  UniquePkey ec = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  size_t len = EVP_PKEY_get1_tls_encodedpoint(ec.get(), &buf);
  // An uncompressed P-256 point is one form byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
  // The form byte is 4.
  ASSERT_EQ(len, 65u);
  EXPECT_EQ(buf[0], 4);
  UniquePkey ec_peer(EVP_PKEY_new());
  ASSERT_TRUE(EVP_PKEY_copy_parameters(ec_peer.get(), ec.get()));
  ASSERT_TRUE(EVP_PKEY_set1_tls_encodedpoint(ec_peer.get(), buf, len));
  EXPECT_EQ(EVP_PKEY_cmp(ec.get(), ec_peer.get()), 1);
  // A compressed point is refused.
  buf[0] = 2;
  // The length fits a compressed point, 1 + 32 = 33, so the form is what gets refused and not a
  // mismatch between prefix and length. An empty point has a reason of its own below.
  EXPECT_FALSE(EVP_PKEY_set1_tls_encodedpoint(ec_peer.get(), buf, 33));
  EXPECT_EQ(LastReason(), ERR_R_EVP_LIB);
  EXPECT_FALSE(EVP_PKEY_set1_tls_encodedpoint(ec_peer.get(), buf, 0));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_PARAMETERS);
  ZIDUVUD_free(buf);
}

// Several contexts are carried through the whole test, so the order of the set-up calls matters:
// each refusal depends on which operation was last set up on that context.
TEST(EvpContext, OperationStateErrors) {
  UniquePkey ec = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  UniquePkey x = evp_test::Generate(EVP_PKEY_X25519);
  UniquePkey ed = evp_test::Generate(EVP_PKEY_ED25519);
  ASSERT_TRUE(ec && x && ed);

  // Unknown types name themselves in the added text.
  EXPECT_EQ(EVP_PKEY_CTX_new_id(12345, nullptr), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_UNSUPPORTED_ALGORITHM);
  UniquePkey blank(EVP_PKEY_new());
  // An untyped envelope yields no context and queues no error. The check for an empty queue works
  // because LastReason above has already emptied it.
  EXPECT_EQ(EVP_PKEY_CTX_new(blank.get(), nullptr), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);

  // Ed25519 signs messages only.
  UniquePkeyCtx ed_ctx(EVP_PKEY_CTX_new(ed.get(), nullptr));
  // Set-up succeeds for Ed25519, and only the signing call refuses. The 64-byte capacity is enough
  // for an Ed25519 signature, so size is not the cause.
  ASSERT_TRUE(EVP_PKEY_sign_init(ed_ctx.get()));
  size_t len = 64;
  uint8_t sig[256];
  EXPECT_FALSE(EVP_PKEY_sign(ed_ctx.get(), sig, &len, sig, 32));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);

  // Controls need an operation, and operations need their own set-up.
  UniquePkeyCtx ec_ctx(EVP_PKEY_CTX_new(ec.get(), nullptr));
  EXPECT_FALSE(EVP_PKEY_CTX_set_signature_md(ec_ctx.get(), EVP_sha256()));
  EXPECT_EQ(LastReason(), EVP_R_NO_OPERATION_SET);
  ASSERT_TRUE(EVP_PKEY_sign_init(ec_ctx.get()));
  // The context is set up for signing, and that does not count for verifying. The refusal is about
  // the state, so the contents of the buffers do not matter.
  EXPECT_FALSE(EVP_PKEY_verify(ec_ctx.get(), sig, 70, sig, 32));
  EXPECT_EQ(LastReason(), EVP_R_OPERATON_NOT_INITIALIZED);
  EXPECT_FALSE(EVP_PKEY_CTX_set_signature_md(ec_ctx.get(), EVP_md5()));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_DIGEST_TYPE);
  EXPECT_TRUE(EVP_PKEY_CTX_set_signature_md(ec_ctx.get(), EVP_sha3_256()));
  // The string control replaces the SHA3-256 chosen just before. Reading the digest back gives the
  // very object EVP_sha256 returns, so comparing pointers is enough.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ec_ctx.get(), "digest", "SHA256"), 1);
  const EVP_MD *md = nullptr;
  EXPECT_TRUE(EVP_PKEY_CTX_get_signature_md(ec_ctx.get(), &md));
  EXPECT_EQ(md, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ec_ctx.get(), "digest", "no-such-digest"), 0);
  EXPECT_EQ(LastReason(), EVP_R_INVALID_DIGEST_TYPE);
  // Results of string controls must be told apart: 1 is success, 0 came from the unknown digest
  // name above, and -2 means the request is not supported.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ec_ctx.get(), "ec_param_enc", "explicit"), -2);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ec_ctx.get(), "ec_param_enc", "named_curve"), 1);
  // Too small a signature buffer.
  len = 10;
  // A DER signature over P-256 can need up to 72 bytes, so a capacity of 10 is refused rather than
  // filled in part.
  EXPECT_FALSE(EVP_PKEY_sign(ec_ctx.get(), sig, &len, sig, 32));
  EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
  // This context was set up for signing without trouble, so the refusal comes from the key type:
  // Ed25519 has no key agreement.
  EXPECT_FALSE(EVP_PKEY_derive_init(ed_ctx.get()));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);

  // RSA controls need an RSA context and a set-up.
  UniquePkeyCtx rsa_ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EXPECT_FALSE(EVP_PKEY_CTX_set_rsa_padding(rsa_ctx.get(), RSA_PKCS1_PSS_PADDING));
  EXPECT_EQ(LastReason(), EVP_R_NO_OPERATION_SET);
  ASSERT_TRUE(EVP_PKEY_sign_init(rsa_ctx.get()));
  EXPECT_TRUE(EVP_PKEY_CTX_set_rsa_padding(rsa_ctx.get(), RSA_PKCS1_PSS_PADDING));
  int pad = 0;
  // An operation of -1 stands for any operation, so the query does not have to name the current
  // one. The padding is written through the pointer.
  EXPECT_TRUE(RSA_pkey_ctx_ctrl(rsa_ctx.get(), -1, EVP_PKEY_CTRL_GET_RSA_PADDING, 0, &pad));
  EXPECT_EQ(pad, RSA_PKCS1_PSS_PADDING);
  // The EC context already has an operation, so a missing set-up cannot be the cause and the
  // reason must name the key type.
  EXPECT_FALSE(EVP_PKEY_CTX_set_rsa_padding(ec_ctx.get(), RSA_PKCS1_PADDING));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  // OAEP is for encryption only.
  EXPECT_FALSE(EVP_PKEY_CTX_set_rsa_padding(rsa_ctx.get(), RSA_PKCS1_OAEP_PADDING));
  EXPECT_EQ(LastReason(), EVP_R_ILLEGAL_OR_UNSUPPORTED_PADDING_MODE);
  // A keyless context is refused without touching memory.
  len = sizeof(sig);
  EXPECT_FALSE(EVP_PKEY_sign(rsa_ctx.get(), sig, &len, sig, 32));
  EXPECT_EQ(LastReason(), ERR_R_PASSED_NULL_PARAMETER);
  // Setting up again switches the same context from signing to verifying. Without a key the two
  // operations report different reasons.
  ASSERT_TRUE(EVP_PKEY_verify_init(rsa_ctx.get()));
  EXPECT_FALSE(EVP_PKEY_verify(rsa_ctx.get(), sig, 32, sig, 32));
  EXPECT_EQ(LastReason(), EVP_R_NO_KEY_SET);
}

// Most of these errors appear late: a set-up or peer call may succeed and the derivation then
// refuse. Callers must therefore check the derive result as well.
TEST(EvpContext, KeyAgreementErrors) {
  UniquePkey ec = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  UniquePkey ec384 = evp_test::Generate(EVP_PKEY_EC, NID_secp384r1);
  UniquePkey x = evp_test::Generate(EVP_PKEY_X25519);
  UniquePkeyCtx x_ctx(EVP_PKEY_CTX_new(x.get(), nullptr));
  // The peer has the right type, so the missing derive_init is the only thing wrong.
  EXPECT_FALSE(EVP_PKEY_derive_set_peer(x_ctx.get(), x.get()));
  EXPECT_EQ(LastReason(), EVP_R_OPERATON_NOT_INITIALIZED);
  ASSERT_TRUE(EVP_PKEY_derive_init(x_ctx.get()));
  EXPECT_FALSE(EVP_PKEY_derive_set_peer(x_ctx.get(), ec.get()));
  EXPECT_EQ(LastReason(), EVP_R_DIFFERENT_KEY_TYPES);
  size_t len = 32;
  uint8_t out[66];
  // The refused EC peer was not stored, so the context still has no peer.
  EXPECT_FALSE(EVP_PKEY_derive(x_ctx.get(), out, &len));
  EXPECT_EQ(LastReason(), EVP_R_KEYS_NOT_SET);

  // The all-zero peer value gives the all-zero secret, which is refused.
  static const uint8_t kZero[32] = {0};
  UniquePkey zero(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, kZero, 32));
  // Importing the value and setting it as the peer both succeed. Only the derivation can see that
  // the secret is all zero.
  ASSERT_TRUE(EVP_PKEY_derive_set_peer(x_ctx.get(), zero.get()));
  len = 32;
  EXPECT_FALSE(EVP_PKEY_derive(x_ctx.get(), out, &len));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_PEER_KEY);
  // A public-only key cannot derive.
  UniquePkeyCtx zero_ctx(EVP_PKEY_CTX_new(zero.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_derive_init(zero_ctx.get()));
  ASSERT_TRUE(EVP_PKEY_derive_set_peer(zero_ctx.get(), x.get()));
  EXPECT_FALSE(EVP_PKEY_derive(zero_ctx.get(), out, &len));
  EXPECT_EQ(LastReason(), EVP_R_NOT_A_PRIVATE_KEY);

  // ECDH: parameters must agree; a short buffer truncates.
  UniquePkeyCtx ec_ctx(EVP_PKEY_CTX_new(ec.get(), nullptr));
  ASSERT_TRUE(EVP_PKEY_derive_init(ec_ctx.get()));
  EXPECT_FALSE(EVP_PKEY_derive_set_peer(ec_ctx.get(), ec384.get()));
  EXPECT_EQ(LastReason(), EVP_R_DIFFERENT_PARAMETERS);
  UniquePkey ec2 = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  // A refused peer does not spoil the context, which still accepts one on the right curve.
  ASSERT_TRUE(EVP_PKEY_derive_set_peer(ec_ctx.get(), ec2.get()));
  uint8_t full[32];
  len = sizeof(full);
  ASSERT_TRUE(EVP_PKEY_derive(ec_ctx.get(), full, &len));
  // The P-256 secret is the x coordinate alone, hence 32 bytes.
  ASSERT_EQ(len, 32u);
  len = 16;
  // The short call gives the first 16 bytes of the same secret and still reports success, so a
  // caller with too small a buffer learns of it only through len.
  ASSERT_TRUE(EVP_PKEY_derive(ec_ctx.get(), out, &len));
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(0, memcmp(out, full, 16));
}

// Ed25519 takes the message in one call and no digest, whereas ECDSA takes a stream and must be
// given a digest. Both sets of rules run through the same DigestSign calls.
TEST(EvpDigestSign, OneShotAndStreamingRules) {
  UniquePkey ed = evp_test::Generate(EVP_PKEY_ED25519);
  UniqueMdCtx md_ctx(EVP_MD_CTX_new());
  EXPECT_FALSE(EVP_DigestSignInit(md_ctx.get(), nullptr, EVP_sha256(), nullptr, ed.get()));
  EXPECT_EQ(LastReason(), EVP_R_COMMAND_NOT_SUPPORTED);
  md_ctx.reset(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestSignInit(md_ctx.get(), nullptr, nullptr, nullptr, ed.get()));
  EXPECT_FALSE(EVP_DigestSignUpdate(md_ctx.get(), "x", 1));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  uint8_t sig[64];
  size_t len = sizeof(sig);
  // The refused update did no harm: the same context still signs in one shot.
  ASSERT_TRUE(EVP_DigestSign(md_ctx.get(), sig, &len, reinterpret_cast<const uint8_t *>("x"), 1));
  // Wrong signature lengths and a scalar half out of range fail.
  UniqueMdCtx v(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestVerifyInit(v.get(), nullptr, nullptr, nullptr, ed.get()));
  const uint8_t *msg = reinterpret_cast<const uint8_t *>("x");
  EXPECT_TRUE(EVP_DigestVerify(v.get(), sig, 64, msg, 1));
  EXPECT_FALSE(EVP_DigestVerify(v.get(), sig, 63, msg, 1));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_SIGNATURE);
  // The scalar half is little-endian in bytes 32 to 63, so bit 5 of byte 63 is bit 8 * 31 + 5 =
  // 253 of the scalar. The group order is just above 2^252, so a valid scalar never has that bit
  // set, and setting it puts the value out of range.
  sig[63] |= 0x20;
  EXPECT_FALSE(EVP_DigestVerify(v.get(), sig, 64, msg, 1));
  EXPECT_EQ(LastReason(), EVP_R_INVALID_SIGNATURE);

  // Streaming types need a digest.
  UniquePkey ec = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  UniqueMdCtx e(EVP_MD_CTX_new());
  EXPECT_FALSE(EVP_DigestVerifyInit(e.get(), nullptr, nullptr, nullptr, ec.get()));
  EXPECT_EQ(LastReason(), EVP_R_NO_DEFAULT_DIGEST);

  // The length query leaves the stream usable; signing twice gives two
  // valid signatures over the same data, and updating goes on afterwards.
  UniqueMdCtx s(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestSignInit(s.get(), nullptr, EVP_sha256(), nullptr, ec.get()));
  ASSERT_TRUE(EVP_DigestSignUpdate(s.get(), "hello ", 6));
  size_t max = 0;
  ASSERT_TRUE(EVP_DigestSignFinal(s.get(), nullptr, &max));
  // The query gives the longest DER form: two integers of up to 33 bytes with 2 bytes of header
  // each, plus 2 for the sequence, 2 * 35 + 2 = 72.
  EXPECT_EQ(max, 72u);
  Bytes sig1(max);
  // The call overwrites len with the real size, which may be below the maximum, so capacity is
  // restored before each signature and the vector cut afterwards.
  len = max;
  ASSERT_TRUE(EVP_DigestSignFinal(s.get(), sig1.data(), &len));
  sig1.resize(len);
  // The earlier signature did not reset the stream, so the second one covers "hello world" and not
  // "world" alone.
  ASSERT_TRUE(EVP_DigestSignUpdate(s.get(), "world", 5));
  Bytes sig2(max);
  len = max;
  ASSERT_TRUE(EVP_DigestSignFinal(s.get(), sig2.data(), &len));
  sig2.resize(len);
  UniqueMdCtx check(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestVerifyInit(check.get(), nullptr, EVP_sha256(), nullptr, ec.get()));
  EXPECT_TRUE(EVP_DigestVerify(check.get(), sig1.data(), sig1.size(),
                               reinterpret_cast<const uint8_t *>("hello "), 6));
  check.reset(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestVerifyInit(check.get(), nullptr, EVP_sha256(), nullptr, ec.get()));
  EXPECT_TRUE(EVP_DigestVerify(check.get(), sig2.data(), sig2.size(),
                               reinterpret_cast<const uint8_t *>("hello world"), 11));

  // A copied digest context carries its own key context.
  UniqueMdCtx copy(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_MD_CTX_copy_ex(copy.get(), s.get()));
  // With separate key contexts, the copy and the source can each be finished and freed without
  // affecting the other.
  EXPECT_NE(EVP_MD_CTX_get_pkey_ctx(copy.get()), EVP_MD_CTX_get_pkey_ctx(s.get()));
  len = max;
  EXPECT_TRUE(EVP_DigestSignFinal(copy.get(), sig2.data(), &len));
}

TEST(EvpContext, KeyGenerationReusesOrReleasesTheEnvelope) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  ASSERT_TRUE(EVP_PKEY_keygen_init(ctx.get()));
  // The envelope is held as a raw pointer because key generation may free it. An owning wrapper
  // would free it a second time after the failure below.
  EVP_PKEY *given = EVP_PKEY_new();
  EVP_PKEY *out = given;
  // No curve chosen: generation fails, the envelope is released.
  EXPECT_FALSE(EVP_PKEY_keygen(ctx.get(), &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(LastReason(), EVP_R_NO_PARAMETERS_SET);
  // The failed attempt leaves the context usable, so choosing a curve is all it takes to go on.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_paramgen_curve", "P-384"), 1);
  given = EVP_PKEY_new();
  out = given;
  ASSERT_TRUE(EVP_PKEY_keygen(ctx.get(), &out));
  // On success the caller's envelope is filled in place, so the pointer does not change.
  EXPECT_EQ(out, given);
  EXPECT_EQ(EVP_PKEY_bits(out), 384);
  EVP_PKEY_free(out);
  // A short name found through the object table.
  EXPECT_EQ(OBJ_sn2nid("secp256k1"), 714);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_paramgen_curve", "no-such-curve"), 0);
  ERR_clear_error();

  // Duplicated contexts keep their settings.
  UniquePkeyCtx dup(EVP_PKEY_CTX_dup(ctx.get()));
  ASSERT_TRUE(dup);
  // The old pointer was freed above, so it must be cleared. Null also asks for a new envelope,
  // which the caller then owns.
  out = nullptr;
  ASSERT_TRUE(EVP_PKEY_keygen(dup.get(), &out));
  EXPECT_GT(EVP_PKEY_bits(out), 0);
  EVP_PKEY_free(out);
}

}  // namespace
