// The RSA member's string controls, key generation settings and RSA-PSS
// set-up, as a caller drives them through the operation contexts.
#include <string.h>

#include <gtest/gtest.h>
#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/rsa.h>

#include "evp/internal.h"
#include "evp_test_util.h"
#include "openssl_oracle.h"

namespace {

using evp_test::Bytes;
using evp_test::Err;
using evp_test::FirstError;
using evp_test::UniquePkey;
using evp_test::UniquePkeyCtx;

// Sets options on RSA contexts by text and by call, then reads them back or proves them by
// generating, signing, verifying, encrypting and decrypting. Most tests share this one 1024-bit
// key, made on first use and kept until the process ends; callers cast away const because the
// context constructor wants a plain pointer, and must not change the key. Settings live in the
// contexts, so cases that must not influence each other each get a new one. The usual order is to
// create a context, choose its operation, set the padding and then set what depends on the
// padding. RSA-PSS keys are made separately, one without restrictions and one with them.
const EVP_PKEY *SharedKey() {
  static EVP_PKEY *key = evp_test::Generate(EVP_PKEY_RSA, 0, 1024).release();
  return key;
}

// A new context on each call, already set for signing, so no setting carries over between cases.
// Failure gives null, which callers must assert on before use.
UniquePkeyCtx SignContext() {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(SharedKey()), nullptr));
  if (!ctx || !EVP_PKEY_sign_init(ctx.get())) return nullptr;
  return ctx;
}

TEST(EvpRsaControls, PssSaltLengthText) {
  struct Case {
    const char *value;
    // The -2 in ret is the control's refusal, not a salt length; saltlen is only compared when ret
    // is 1.
    int ret, saltlen;
    std::pair<int, int> err;
  };
  // "digest" and "-1" both store -1, a salt as long as the digest. The text "-2" is refused here,
  // although the call form accepts -2 in the restricted-key test below.
  const Case cases[] = {
      {"digest", 1, -1, {0, 0}},
      {"-1", 1, -1, {0, 0}},
      {"20", 1, 20, {0, 0}},
      {"20x", 1, 20, {0, 0}},  // what follows the digits is ignored
      {"0", 1, 0, {0, 0}},
      {"-2", -2, 0, {ERR_LIB_RSA, RSA_R_INTERNAL_ERROR}},
      {"max", -2, 0, {ERR_LIB_RSA, RSA_R_INTERNAL_ERROR}},
      {"", -2, 0, {ERR_LIB_RSA, RSA_R_INTERNAL_ERROR}},
  };
  for (const Case &c : cases) {
    UniquePkeyCtx ctx = SignContext();
    ASSERT_TRUE(ctx);
    // The padding mode goes first because a salt length only has meaning under PSS.
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_padding_mode", "pss"), 1);
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pss_saltlen", c.value), c.ret) << c.value;
    EXPECT_EQ(FirstError(), c.err) << c.value;
    if (c.ret == 1) {
      // No row expects 99, so a getter that reports success without writing is caught.
      int got = 99;
      ASSERT_EQ(EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx.get(), &got), 1);
      EXPECT_EQ(got, c.saltlen) << c.value;
    }
  }
}

TEST(EvpRsaControls, StringControlErrors) {
  UniquePkeyCtx ctx = SignContext();
  ASSERT_TRUE(ctx);
  ERR_clear_error();
  // A missing value gives 0, while a value or control name that is not known gives -2. Callers can
  // tell the two refusals apart.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_padding_mode", nullptr), 0);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_RSA, RSA_R_VALUE_MISSING));
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_padding_mode", "bogus"), -2);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE));
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "no_such_control", "1"), -2);
  // "oeap" is taken for OAEP too, on a context that encrypts.
  UniquePkeyCtx enc(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(SharedKey()), nullptr));
  // OAEP is an encryption padding, so the signing context above cannot be used for this check.
  ASSERT_TRUE(enc && EVP_PKEY_encrypt_init(enc.get()));
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(enc.get(), "rsa_padding_mode", "oeap"), 1);
  int pad = 0;
  ASSERT_EQ(EVP_PKEY_CTX_get_rsa_padding(enc.get(), &pad), 1);
  EXPECT_EQ(pad, RSA_PKCS1_OAEP_PADDING);
}

TEST(EvpRsaControls, KeygenBitsAndPublicExponent) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()));
  ERR_clear_error();
  // Text that is not a positive number is refused, and the context stays usable for the valid
  // settings that follow.
  for (const char *bad : {"0", "-5", "bits", ""}) {
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_bits", bad), -2) << bad;
    EXPECT_EQ(FirstError(), Err(ERR_LIB_RSA, RSA_R_INTERNAL_ERROR)) << bad;
  }
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_bits", "4096"), 1);
  // The later value wins: 4096 is accepted and then replaced, and the generated key is checked for
  // 1024 bits below.
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_bits", "1024"), 1);
  // An unreadable exponent is refused (only the number parser reports).
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_pubexp", "zz"), -2);
  // FirstError also empties the queue, so the following steps start without old records.
  EXPECT_NE(FirstError().first, ERR_LIB_EVP);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_pubexp(ctx.get(), nullptr), 0);
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_pubexp", "0x10001"), 1);
  // This replaces the 0x10001 set just before, and the generated key's exponent must read back as
  // 3.
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_pubexp", "3"), 1);

  // The progress callback sees the prime search.
  static int progress_calls;
  // The callback is a plain function pointer, so its lambda cannot capture and the counter has to
  // be static. It is reset here because a static keeps its value if the test runs again in the
  // same process.
  progress_calls = 0;
  EVP_PKEY_CTX_set_cb(ctx.get(), [](EVP_PKEY_CTX *) {
    progress_calls++;
    // A result of 1 lets generation go on; 0 would ask it to stop.
    return 1;
  });
  EVP_PKEY *made = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &made), 1);
  UniquePkey key(made);
  EXPECT_EQ(EVP_PKEY_bits(key.get()), 1024);
  EXPECT_EQ(BN_get_word(RSA_get0_e(EVP_PKEY_get0_RSA(key.get()))), 3u);
  EXPECT_GT(progress_calls, 0);

  // The call form takes a number the context then owns.
  BIGNUM *e = BN_new();
  ASSERT_TRUE(e && BN_set_word(e, 65537));
  // After this succeeds e belongs to the context, so it is not freed here.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_pubexp(ctx.get(), e), 1);
  EVP_PKEY_CTX_set_cb(ctx.get(), nullptr);
  // The first key is already owned by key. If made still pointed to it, generation could fill that
  // same object and key2 would become its second owner.
  made = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &made), 1);
  UniquePkey key2(made);
  // The same context generates twice, so this also shows that a changed exponent takes effect
  // without a new keygen_init.
  EXPECT_EQ(BN_get_word(RSA_get0_e(EVP_PKEY_get0_RSA(key2.get()))), 65537u);
}

TEST(EvpRsaControls, OaepLabelFromHexRoundTrips) {
  UniquePkeyCtx enc(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(SharedKey()), nullptr));
  UniquePkeyCtx dec(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(SharedKey()), nullptr));
  ASSERT_TRUE(enc && dec && EVP_PKEY_encrypt_init(enc.get()) && EVP_PKEY_decrypt_init(dec.get()));
  // Both sides need the same padding; only the label is left different at first.
  for (EVP_PKEY_CTX *c : {enc.get(), dec.get()}) {
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(c, "rsa_padding_mode", "oaep"), 1);
  }
  // A non-null start value shows that the getter itself writes null when there is no label.
  const uint8_t *none = reinterpret_cast<const uint8_t *>(1);
  EXPECT_EQ(EVP_PKEY_CTX_get0_rsa_oaep_label(dec.get(), &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(enc.get(), "rsa_oaep_label", "zz"), 0);
  ERR_clear_error();
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(enc.get(), "rsa_oaep_label", "0102ff"), 1);
  const uint8_t *label = nullptr;
  // The return value is the label's length, here 3 for six hex digits. The bytes stay with the
  // context and are not freed by the caller.
  ASSERT_EQ(EVP_PKEY_CTX_get0_rsa_oaep_label(enc.get(), &label), 3);
  EXPECT_EQ(Bytes(label, label + 3), (Bytes{0x01, 0x02, 0xff}));

  const Bytes msg = {'h', 'i'};
  // Larger than needed: a 1024-bit key gives 128 bytes of ciphertext. With SHA-1, OAEP leaves 128
  // - 2 * 20 - 2 = 86 bytes for the message, so two fit easily.
  Bytes ct(256);
  size_t ct_len = ct.size();
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), ct.data(), &ct_len, msg.data(), msg.size()), 1);
  Bytes out(256);
  size_t out_len = out.size();
  // Without the label the decryption fails; with it the message returns.
  EXPECT_EQ(EVP_PKEY_decrypt(dec.get(), out.data(), &out_len, ct.data(), ct_len), 0);
  ERR_clear_error();
  // Upper-case digits here against lower case on the encrypting side: the label is compared as
  // bytes, so the spelling of the hex does not matter.
  ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(dec.get(), "rsa_oaep_label", "0102FF"), 1);
  // The length is both input and output. It is set back to the full room because the failed call
  // may have changed it.
  out_len = out.size();
  ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), out.data(), &out_len, ct.data(), ct_len), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), msg);
}

TEST(EvpRsaControls, PssSetupNeedsAKeyAndMethodGetters) {
  // The context knows its type but has no key, and the PSS set-up has to read the restrictions
  // from a key, so both operations must be refused.
  UniquePkeyCtx keyless(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr));
  ASSERT_TRUE(keyless);
  EXPECT_EQ(EVP_PKEY_sign_init(keyless.get()), 0);
  EXPECT_EQ(EVP_PKEY_verify_init(keyless.get()), 0);
  ERR_clear_error();

  // A fresh RSA-PSS key is unrestricted and signs with PSS.
  UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr));
  ASSERT_TRUE(gen && EVP_PKEY_keygen_init(gen.get()));
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 1024), 1);
  // The three restriction setters return 0 and leave no record, which the queue check below
  // confirms. They therefore add no parameters to the key, and its parameter pointer is null.
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_md(gen.get(), EVP_sha256()), 0);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(gen.get(), 32), 0);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md(gen.get(), EVP_sha256()), 0);
  EXPECT_EQ(ERR_get_error(), 0u);
  EVP_PKEY *made = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(gen.get(), &made), 1);
  UniquePkey pss(made);
  EXPECT_EQ(EVP_PKEY_id(pss.get()), EVP_PKEY_RSA_PSS);
  EXPECT_EQ(RSA_get0_ssa_pss_params(EVP_PKEY_get0_RSA(pss.get())), nullptr);
  UniquePkeyCtx sign(EVP_PKEY_CTX_new(pss.get(), nullptr));
  ASSERT_TRUE(sign);
  ASSERT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
  int pad = 0, salt = 0;
  ASSERT_EQ(EVP_PKEY_CTX_get_rsa_padding(sign.get(), &pad), 1);
  ASSERT_EQ(EVP_PKEY_CTX_get_rsa_pss_saltlen(sign.get(), &salt), 1);
  // Nobody chose a padding on this context: PSS comes with the key type.
  EXPECT_EQ(pad, RSA_PKCS1_PSS_PADDING);
  // With no restriction to take over, the salt length reads -2; the restricted key further down
  // reads 32 at the same point.
  EXPECT_EQ(salt, -2);

  ASSERT_NE(EVP_PKEY_rsa_pkey_meth(), nullptr);
  ASSERT_NE(EVP_PKEY_rsa_pss_pkey_meth(), nullptr);
  EXPECT_EQ(EVP_PKEY_rsa_pkey_meth()->pkey_id, EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_rsa_pss_pkey_meth()->pkey_id, EVP_PKEY_RSA_PSS);
  // The PSS member neither encrypts nor recovers.
  EXPECT_EQ(EVP_PKEY_rsa_pss_pkey_meth()->encrypt, nullptr);
  EXPECT_EQ(EVP_PKEY_rsa_pss_pkey_meth()->verify_recover, nullptr);
}

// PSS or OAEP chosen before any digest takes SHA-1 as the digest, and the
// mask digest reads back as it; a raw PSS signature of a SHA-1 value then
// verifies.
TEST(EvpRsaControls, PssOrOaepWithoutADigestTakesSha1) {
  // Despite its name, sign_op selects the signature side, which is opened here for verifying;
  // false selects decryption.
  for (const bool sign_op : {true, false}) {
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(SharedKey()), nullptr));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(sign_op ? EVP_PKEY_verify_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()), 1);
    // Choosing the padding is what fills in the digest, so it must come before the getters are
    // read.
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), sign_op ? RSA_PKCS1_PSS_PADDING
                                                              : RSA_PKCS1_OAEP_PADDING),
              1);
    const EVP_MD *md = nullptr, *mgf1 = nullptr;
    ASSERT_EQ(sign_op ? EVP_PKEY_CTX_get_signature_md(ctx.get(), &md)
                      : EVP_PKEY_CTX_get_rsa_oaep_md(ctx.get(), &md),
              1);
    // No mask digest was set, so the getter falls back to the main digest.
    ASSERT_EQ(EVP_PKEY_CTX_get_rsa_mgf1_md(ctx.get(), &mgf1), 1);
    EXPECT_EQ(md, EVP_sha1()) << sign_op;
    EXPECT_EQ(mgf1, EVP_sha1()) << sign_op;
  }
  UniquePkeyCtx sign = SignContext();
  ASSERT_TRUE(sign);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PSS_PADDING), 1);
  // The value must be as long as the digest in force: 20 bytes for SHA-1.
  const uint8_t digest[20] = {1, 2, 3};
  // A signature is as long as the modulus, 1024 / 8 = 128 bytes for the shared key.
  uint8_t sig[128];
  size_t sig_len = sizeof(sig);
  ASSERT_EQ(EVP_PKEY_sign(sign.get(), sig, &sig_len, digest, sizeof(digest)), 1);
  UniquePkeyCtx verify(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(SharedKey()), nullptr));
  ASSERT_TRUE(verify && EVP_PKEY_verify_init(verify.get()));
  // The verifier names SHA-1 explicitly while the signer relied on the default, so success shows
  // that the two settings are the same.
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha1()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PSS_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig, sig_len, digest, sizeof(digest)), 1);
}

// A key restricted to SHA-256 with a least salt of 32 bytes, as OpenSSL
// writes one: its controls keep to the restriction, a missing digest is a
// refusal rather than a crash, a salt length below -2 is refused without
// a record, and it still signs and verifies.
TEST(EvpRsaControls, RestrictedPssKeyHoldsItsDigestsAndLeastSalt) {
  evp_oracle::Bytes spki, pkcs8;
  ASSERT_TRUE(evp_oracle::generate("RSA-PSS:SHA256:32", &spki, &pkcs8));
  CBS cbs;
  CBS_init(&cbs, pkcs8.data(), pkcs8.size());
  UniquePkey key(EVP_parse_private_key(&cbs));
  ASSERT_TRUE(key);
  ASSERT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_RSA_PSS);
  // Non-null parameters confirm that the restriction survived parsing. Without it every refusal
  // expected below would be meaningless.
  ASSERT_NE(RSA_get0_ssa_pss_params(EVP_PKEY_get0_RSA(key.get())), nullptr);

  struct Case {
    const char *what;
    int (*set)(EVP_PKEY_CTX *);
    int ret;
    std::pair<int, int> err;
  };
  // The least salt is 32, so 20 is refused and 32 passes. -1 passes because a salt as long as a
  // SHA-256 digest is 32 bytes too. -3 differs from the other refusals in leaving the queue empty,
  // hence its 0 result with an empty error pair.
  const Case cases[] = {
      {"salt 20", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 20); }, 0,
       {ERR_LIB_EVP, EVP_R_INVALID_PSS_SALTLEN}},
      {"salt 32", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_pss_saltlen(c, 32); }, 1,
       {0, 0}},
      {"salt -1", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_pss_saltlen(c, -1); }, 1,
       {0, 0}},
      {"salt -2", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_pss_saltlen(c, -2); }, 1,
       {0, 0}},
      {"salt -3", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_pss_saltlen(c, -3); }, 0,
       {0, 0}},
      {"SHA-256", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()); },
       1, {0, 0}},
      {"SHA-384", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_signature_md(c, EVP_sha384()); },
       0, {ERR_LIB_EVP, EVP_R_INVALID_PSS_MD}},
      {"no digest", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_signature_md(c, nullptr); },
       0, {ERR_LIB_EVP, EVP_R_INVALID_PSS_MD}},
      {"mask SHA-256", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256()); },
       1, {0, 0}},
      {"mask SHA-1", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha1()); },
       0, {ERR_LIB_EVP, EVP_R_INVALID_MGF1_MD}},
      {"no mask digest", [](EVP_PKEY_CTX *c) { return EVP_PKEY_CTX_set_rsa_mgf1_md(c, nullptr); },
       0, {ERR_LIB_EVP, EVP_R_INVALID_MGF1_MD}},
  };
  for (const Case &c : cases) {
    // Each case gets its own context, so an accepted setting cannot influence the next row.
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(ctx && EVP_PKEY_sign_init(ctx.get())) << c.what;
    // The set-up calls are done by now, so what FirstError reads comes from the setter alone.
    ERR_clear_error();
    EXPECT_EQ(c.set(ctx.get()), c.ret) << c.what;
    EXPECT_EQ(FirstError(), c.err) << c.what;
  }
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_EVP, EVP_R_INVALID_PSS_MD)),
               "INVALID_PSS_MD");

  // The set-up took the key's digest, mask digest and least salt.
  UniquePkeyCtx sign(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_TRUE(sign && EVP_PKEY_sign_init(sign.get()));
  // Nothing is set on this context after sign_init, so the values read below can only come from
  // the key.
  const EVP_MD *md = nullptr, *mgf1 = nullptr;
  int salt = 0;
  ASSERT_EQ(EVP_PKEY_CTX_get_signature_md(sign.get(), &md), 1);
  ASSERT_EQ(EVP_PKEY_CTX_get_rsa_mgf1_md(sign.get(), &mgf1), 1);
  ASSERT_EQ(EVP_PKEY_CTX_get_rsa_pss_saltlen(sign.get(), &salt), 1);
  EXPECT_EQ(md, EVP_sha256());
  EXPECT_EQ(mgf1, EVP_sha256());
  EXPECT_EQ(salt, 32);
  const uint8_t digest[32] = {7, 7, 7};
  // Room for a modulus of up to 2048 bits; sig_len carries the real length on to the verifier.
  uint8_t sig[256];
  size_t sig_len = sizeof(sig);
  ASSERT_EQ(EVP_PKEY_sign(sign.get(), sig, &sig_len, digest, sizeof(digest)), 1);
  // The verifier is given no digest, padding or salt length either: verify_init takes them from
  // the key, as sign_init did.
  UniquePkeyCtx verify(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_TRUE(verify && EVP_PKEY_verify_init(verify.get()));
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig, sig_len, digest, sizeof(digest)), 1);
}

// The RSA library's control route: no context gives 0, a context of another
// key type -1, both without a record; an RSA context is controlled as
// through the envelope.
TEST(EvpRsaControls, RsaLibraryControlRoute) {
  UniquePkeyCtx ec(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  // The EC context has an operation set, so its -1 is due to the key type and not to a missing
  // operation.
  ASSERT_TRUE(ec && EVP_PKEY_keygen_init(ec.get()));
  ERR_clear_error();
  EXPECT_EQ(RSA_pkey_ctx_ctrl(nullptr, -1, EVP_PKEY_CTRL_RSA_PADDING, 1, nullptr), 0);
  EXPECT_EQ(RSA_pkey_ctx_ctrl(ec.get(), -1, EVP_PKEY_CTRL_RSA_PADDING, 1, nullptr), -1);
  EXPECT_EQ(FirstError(), Err(0, 0));
  UniquePkeyCtx rsa(EVP_PKEY_CTX_new(const_cast<EVP_PKEY *>(SharedKey()), nullptr));
  ASSERT_TRUE(rsa);
  // An operation type of -1 accepts whichever operation is set, but one must be set: before
  // sign_init even a valid padding is refused.
  EXPECT_EQ(RSA_pkey_ctx_ctrl(rsa.get(), -1, EVP_PKEY_CTRL_RSA_PADDING, RSA_NO_PADDING, nullptr), 0);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_EVP, EVP_R_NO_OPERATION_SET));
  ASSERT_TRUE(EVP_PKEY_sign_init(rsa.get()));
  // The context is signing now, so a control limited to encryption and decryption does not apply.
  // The same padding with -1 succeeds below, which shows that only the operation type was at
  // fault.
  EXPECT_EQ(RSA_pkey_ctx_ctrl(rsa.get(), EVP_PKEY_OP_TYPE_CRYPT, EVP_PKEY_CTRL_RSA_PADDING,
                              RSA_NO_PADDING, nullptr),
            0);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_EVP, EVP_R_INVALID_OPERATION));
  EXPECT_EQ(RSA_pkey_ctx_ctrl(rsa.get(), -1, EVP_PKEY_CTRL_RSA_PADDING, RSA_NO_PADDING, nullptr), 1);
}

}  // namespace
