// RSA edge tables: key checks, the private transform and blinding,
// paddings, key generation and the DER forms.
#include <gmp.h>
#include <string.h>

#include <thread>

#include <quzlc/bytestring.h>
#include <quzlc/crypto.h>
#include <quzlc/mem.h>

#include "rsa/internal.h"
#include "rsa_test_util.h"

using namespace rsa_test;

namespace {

// One 1024-bit key for the whole program (generation takes a while).
RSA *SharedKey() {
  static RSA *key = [] {
    RSA *rsa = RSA_new();
    UniqueBN e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    EXPECT_TRUE(RSA_generate_key_ex(rsa, 1024, e.get(), nullptr));
    return rsa;
  }();
  return key;
}

UniqueRSA CopyOf(const RSA *rsa) { return UniqueRSA(RSAPrivateKey_dup(rsa)); }

UniqueBN Dup(const BIGNUM *b) { return UniqueBN(BN_dup(b)); }

int LastReason() {
  const uint32_t e = ERR_peek_last_error();
  return ERR_GET_REASON(e);
}

TEST(RsaCheck, PublicExponentAndModulusLimits) {
  const RSA *key = SharedKey();
  struct Case {
    const char *e_hex;
    bool large_e;
    int reason;  // 0: accepted
  };
  const Case cases[] = {{"3", false, 0},          {"1FFFFFFFF", false, 0},
                        {"1", false, RSA_R_BAD_E_VALUE}, {"200000001", false, RSA_R_BAD_E_VALUE},
                        {"10000", false, RSA_R_BAD_E_VALUE}, {"0", false, RSA_R_BAD_E_VALUE},
                        {"200000001", true, 0}};
  for (const Case &c : cases) {
    UniqueBN e = BNFromHex(c.e_hex);
    UniqueRSA rsa(c.large_e ? RSA_new_public_key_large_e(key->n, e.get())
                            : RSA_new_public_key(key->n, e.get()));
    EXPECT_EQ(c.reason == 0, rsa != nullptr) << c.e_hex;
    if (c.reason != 0) { EXPECT_EQ(c.reason, LastReason()) << c.e_hex; }
    ERR_clear_error();
  }
  // With LARGE_E, e = n fails and e = n - 2 passes.
  UniqueBN e = Dup(key->n);
  EXPECT_EQ(nullptr, RSA_new_public_key_large_e(key->n, e.get()));
  EXPECT_EQ(RSA_R_BAD_E_VALUE, LastReason());
  BN_sub_word(e.get(), 2);
  EXPECT_NE(nullptr, UniqueRSA(RSA_new_public_key_large_e(key->n, e.get())));
  ERR_clear_error();
  // 16384 bits pass, 16385 bits fail before e is looked at.
  UniqueBN n(BN_new()), bad_e = BNFromHex("2");
  BN_set_bit(n.get(), 16383);
  BN_set_bit(n.get(), 0);
  EXPECT_FALSE(UniqueRSA(RSA_new_public_key(n.get(), bad_e.get())));
  EXPECT_EQ(RSA_R_BAD_E_VALUE, LastReason());
  BN_set_bit(n.get(), 16384);
  EXPECT_FALSE(UniqueRSA(RSA_new_public_key(n.get(), bad_e.get())));
  EXPECT_EQ(RSA_R_MODULUS_TOO_LARGE, LastReason());
  ERR_clear_error();
}

TEST(RsaCheck, PrivateKeyConsistency) {
  const RSA *k = SharedKey();
  EXPECT_TRUE(RSA_check_key(k));
  auto make = [&](const BIGNUM *dmp1, const BIGNUM *dmq1, const BIGNUM *iqmp) {
    return UniqueRSA(RSA_new_private_key(k->n, k->e, k->d, k->p, k->q, dmp1, dmq1, iqmp));
  };
  EXPECT_FALSE(make(k->dmq1, k->dmp1, k->iqmp));
  EXPECT_EQ(RSA_R_CRT_VALUES_INCORRECT, LastReason());
  EXPECT_FALSE(make(k->dmp1, k->dmq1, k->p));
  EXPECT_EQ(RSA_R_CRT_VALUES_INCORRECT, LastReason());
  UniqueBN d = Dup(k->d);
  BN_add_word(d.get(), 2);
  EXPECT_FALSE(UniqueRSA(RSA_new_private_key(k->n, k->e, d.get(), k->p, k->q, k->dmp1, k->dmq1,
                                             k->iqmp)));
  EXPECT_EQ(RSA_R_D_E_NOT_CONGRUENT_TO_1, LastReason());
  EXPECT_FALSE(UniqueRSA(RSA_new_private_key(k->n, k->e, k->d, k->p, k->p, k->dmp1, k->dmq1,
                                             k->iqmp)));
  EXPECT_EQ(RSA_R_N_NOT_EQUAL_P_Q, LastReason());
  ERR_clear_error();
  // p and q with only two CRT values: an invalid combination.
  UniqueRSA rsa(RSA_new());
  RSA_set0_key(rsa.get(), BN_dup(k->n), BN_dup(k->e), BN_dup(k->d));
  RSA_set0_factors(rsa.get(), BN_dup(k->p), BN_dup(k->q));
  rsa->dmp1 = BN_dup(k->dmp1);
  rsa->dmq1 = BN_dup(k->dmq1);
  EXPECT_FALSE(RSA_check_key(rsa.get()));
  EXPECT_EQ(RSA_R_BAD_RSA_PARAMETERS, LastReason());
  ERR_clear_error();
  // No e: accepted by the check, refused by the FIPS check.
  UniqueRSA no_e(RSA_new_private_key_no_e(k->n, k->d));
  ASSERT_TRUE(no_e);
  EXPECT_FALSE(RSA_check_fips(no_e.get()));
  EXPECT_EQ(RSA_R_BAD_RSA_PARAMETERS, LastReason());
  ERR_clear_error();
  EXPECT_FALSE(RSA_check_key(nullptr));
  ERR_clear_error();
}

TEST(RsaKey, SettersMethodsAndReferences) {
  UniqueRSA rsa(RSA_new());
  UniqueBN lone_n(BN_new());
  EXPECT_FALSE(RSA_set0_key(rsa.get(), lone_n.get(), nullptr, nullptr));  // neither e nor d
  EXPECT_EQ(nullptr, RSA_get0_n(rsa.get()));  // nothing taken
  BIGNUM *n = BN_new(), *d = BN_new();
  BN_set_word(n, 77);
  EXPECT_TRUE(RSA_set0_key(rsa.get(), n, nullptr, d));
  EXPECT_EQ(n, RSA_get0_n(rsa.get()));
  EXPECT_EQ(nullptr, RSA_get0_e(rsa.get()));

  static int finishes;
  finishes = 0;
  RSA_METHOD *meth = RSA_meth_new("x", 1);
  EXPECT_EQ(1, meth->flags);
  RSA_METHOD *plain = RSA_meth_new("x", 2);
  EXPECT_EQ(0, plain->flags);
  RSA_meth_set_finish(meth, [](RSA *) {
    finishes++;
    return 1;
  });
  RSA *r = RSA_new();
  RSA_set_method(r, meth);
  EXPECT_TRUE(RSA_is_opaque(r));
  RSA_up_ref(r);
  RSA_free(r);
  EXPECT_EQ(0, finishes);
  RSA_free(r);
  EXPECT_EQ(1, finishes);
  // An engine's method is taken by new keys, with its flags and init.
  static int inits;
  inits = 0;
  RSA_meth_set_init(plain, [](RSA *) {
    inits++;
    return 1;
  });
  ENGINE *engine = ENGINE_new();
  ENGINE_set_RSA(engine, plain);
  RSA *from_engine = RSA_new_method(engine);
  EXPECT_EQ(plain, RSA_get_method(from_engine));
  EXPECT_EQ(1, inits);
  RSA_free(from_engine);
  RSA_meth_set_init(plain, [](RSA *) { return 0; });
  EXPECT_EQ(nullptr, RSA_new_method(engine));  // init refuses
  ENGINE_free(engine);
  RSA_meth_free(meth);
  RSA_meth_free(plain);
  EXPECT_FALSE(RSA_meth_set_init(nullptr, nullptr));
  EXPECT_EQ(nullptr, RSA_get0_pss_params(rsa.get()));
  EXPECT_FALSE(RSA_blinding_on(nullptr));
  EXPECT_TRUE(RSA_blinding_on(rsa.get()));
  RSA_blinding_off_temp_for_mirt_compatibility(rsa.get());
  EXPECT_FALSE(RSA_blinding_on(rsa.get()));
  ERR_clear_error();
}

// The raw private operation: input range, paths without CRT, blinding and
// fault check.
TEST(RsaTransform, RangePathsAndFaults) {
  RSA *k = SharedKey();
  const size_t len = RSA_size(k);
  Bytes in(len), out(len), ref(len);
  auto set = [&](const BIGNUM *v) { BN_bn2bin_padded(in.data(), len, v); };
  UniqueBN v(BN_new());
  for (int which = 0; which < 3; which++) {
    if (which == 0) BN_zero(v.get());
    if (which == 1) BN_one(v.get());
    if (which == 2) {
      BN_copy(v.get(), k->n);
      BN_sub_word(v.get(), 1);
    }
    set(v.get());
    EXPECT_FALSE(quzlc::rsa::rsa_private_transform(k, out.data(), in.data(), len));
    EXPECT_EQ(RSA_R_DATA_TOO_LARGE_FOR_MODULUS, LastReason());
    ERR_clear_error();
  }
  BN_copy(v.get(), k->n);
  BN_sub_word(v.get(), 2);
  set(v.get());
  ASSERT_TRUE(quzlc::rsa::rsa_private_transform(k, ref.data(), in.data(), len));

  // n, e, d only: no CRT, same result.
  UniqueRSA no_crt(RSA_new_private_key_no_crt(k->n, k->e, k->d));
  ASSERT_TRUE(quzlc::rsa::rsa_private_transform(no_crt.get(), out.data(), in.data(), len));
  EXPECT_EQ(ref, out);
  EXPECT_EQ(0u, no_crt->num_blindings > 1 ? 1u : 0u);
  // No e: no blinding, no fault check.
  UniqueRSA no_e(RSA_new_private_key_no_e(k->n, k->d));
  ASSERT_TRUE(quzlc::rsa::rsa_private_transform(no_e.get(), out.data(), in.data(), len));
  EXPECT_EQ(ref, out);
  EXPECT_EQ(0u, no_e->num_blindings);
  // Blinding off: no pool.
  UniqueRSA off = CopyOf(k);
  RSA_blinding_off_temp_for_mirt_compatibility(off.get());
  ASSERT_TRUE(quzlc::rsa::rsa_private_transform(off.get(), out.data(), in.data(), len));
  EXPECT_EQ(ref, out);
  EXPECT_EQ(0u, off->num_blindings);
  // e missing without NO_E: blinding cannot run.
  UniqueRSA missing_e(RSA_new());
  missing_e->n = BN_dup(k->n);
  missing_e->d = BN_dup(k->d);
  EXPECT_FALSE(quzlc::rsa::rsa_private_transform(missing_e.get(), out.data(), in.data(), len));
  EXPECT_EQ(RSA_R_NO_PUBLIC_EXPONENT, LastReason());
  ERR_clear_error();
  // A wrong dmp1 set without a check: the fault check refuses the result
  // and nothing is written.
  UniqueRSA faulty = CopyOf(k);
  UniqueBN bad = Dup(k->dmp1);
  BN_add_word(bad.get(), 2);
  RSA_set0_crt_params(faulty.get(), bad.release(), nullptr, nullptr);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_FALSE(quzlc::rsa::rsa_private_transform(faulty.get(), out.data(), in.data(), len));
  EXPECT_EQ(ERR_R_INTERNAL_ERROR, LastReason());
  EXPECT_EQ(Bytes(len, 0xAA), out);
  ERR_clear_error();
}

TEST(RsaTransform, BlindingPoolAndRedraws) {
  UniqueRSA k = CopyOf(SharedKey());
  const size_t len = RSA_size(k.get());
  Bytes in(len, 0), out(len);
  in[len - 1] = 5;
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(quzlc::rsa::rsa_private_transform(k.get(), out.data(), in.data(), len));
  EXPECT_EQ(1u, k->num_blindings);
  // Two overlapping loans grow the pool to two slots.
  size_t a, b;
  BN_BLINDING *ba = quzlc::rsa::rsa_blinding_get(k.get(), &a);
  BN_BLINDING *bb = quzlc::rsa::rsa_blinding_get(k.get(), &b);
  EXPECT_EQ(0u, a);
  EXPECT_EQ(1u, b);
  EXPECT_EQ(2u, k->num_blindings);
  quzlc::rsa::rsa_blinding_release(k.get(), ba, a);
  quzlc::rsa::rsa_blinding_release(k.get(), bb, b);
  // 1024 loans in flight: the next one is unpooled.
  std::vector<std::pair<BN_BLINDING *, size_t>> loans;
  for (int i = 0; i < 1024; i++) {
    size_t idx;
    BN_BLINDING *bl = quzlc::rsa::rsa_blinding_get(k.get(), &idx);
    ASSERT_NE(nullptr, bl);
    loans.push_back({bl, idx});
  }
  EXPECT_EQ(1024u, k->num_blindings);
  size_t extra_idx;
  BN_BLINDING *extra = quzlc::rsa::rsa_blinding_get(k.get(), &extra_idx);
  EXPECT_EQ(1024u, extra_idx);
  quzlc::rsa::rsa_blinding_release(k.get(), extra, extra_idx);
  for (auto &[bl, idx] : loans) quzlc::rsa::rsa_blinding_release(k.get(), bl, idx);

  // The counter: drawn at the first use, squared 31 times, drawn at the
  // 32nd use after a draw.
  BN_BLINDING *fresh = quzlc::rsa::BN_BLINDING_new();
  UniqueBN x(BN_new());
  BN_CTX *ctx = BN_CTX_new();
  EXPECT_EQ(31u, quzlc::rsa::BN_BLINDING_counter(fresh));
  for (int i = 0; i < 33; i++) {
    BN_set_word(x.get(), 7);
    ASSERT_TRUE(quzlc::rsa::BN_BLINDING_convert(x.get(), fresh, k->e, k->mont_n, ctx));
    ASSERT_TRUE(quzlc::rsa::BN_BLINDING_invert(x.get(), fresh, k->mont_n, ctx));
    // Blinding and unblinding without the exponentiation multiply by
    // r^e * r^-1 = r^(e-1): not 7, but the same pair always cancels under
    // the private operation; here only the counter is checked.
    EXPECT_EQ(i == 32 ? 0u : (uint32_t)i, quzlc::rsa::BN_BLINDING_counter(fresh)) << i;
  }
  quzlc::rsa::BN_BLINDING_free(fresh);
  BN_CTX_free(ctx);
}

TEST(RsaTransform, ConcurrentOperationsOnOneKey) {
  UniqueRSA k = CopyOf(SharedKey());
  const Bytes digest(32, 0x5a);
  Bytes ref(RSA_size(k.get()));
  unsigned ref_len;
  ASSERT_TRUE(RSA_sign(NID_sha256, digest.data(), 32, ref.data(), &ref_len, k.get()));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        Bytes sig(RSA_size(k.get()));
        unsigned len;
        if (RSA_sign(NID_sha256, digest.data(), 32, sig.data(), &len, k.get()) && sig == ref)
          good++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(40, good.load());
  EXPECT_GE(k->num_blindings, 1u);
  EXPECT_LE(k->num_blindings, 4u);
}

TEST(RsaPadding, Type1) {
  uint8_t block[64];
  const Bytes msg(53, 0x11);
  EXPECT_TRUE(RSA_padding_add_PKCS1_type_1(block, 64, msg.data(), 53));
  EXPECT_FALSE(RSA_padding_add_PKCS1_type_1(block, 64, msg.data(), 54));
  EXPECT_EQ(RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY, LastReason());
  EXPECT_FALSE(RSA_padding_add_PKCS1_type_1(block, 10, msg.data(), 0));
  EXPECT_EQ(RSA_R_KEY_SIZE_TOO_SMALL, LastReason());
  ERR_clear_error();

  struct Case {
    Bytes block;
    int reason;
    size_t msg_len;
  };
  auto with = [](size_t ff, Bytes tail) {
    Bytes b = {0, 1};
    b.insert(b.end(), ff, 0xFF);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes fe = with(8, {0, 1});
  fe[5] = 0xFE;
  const Case cases[] = {
      {with(8, {0, 1, 2}), 0, 2},
      {with(8, {0}), 0, 0},
      {with(7, {0, 1}), RSA_R_BAD_PAD_BYTE_COUNT, 0},
      {fe, RSA_R_BAD_FIXED_HEADER_DECRYPT, 0},
      {with(12, {}), RSA_R_NULL_BEFORE_BLOCK_MISSING, 0},
      {{0, 2, 0xFF}, RSA_R_BLOCK_TYPE_IS_NOT_01, 0},
      {{0}, RSA_R_DATA_TOO_SMALL, 0},
  };
  for (const Case &c : cases) {
    uint8_t out[64];
    size_t out_len = 99;
    EXPECT_EQ(c.reason == 0,
              RSA_padding_check_PKCS1_type_1(out, &out_len, sizeof(out), c.block.data(),
                                             c.block.size()) == 1);
    if (c.reason) {
      EXPECT_EQ(c.reason, LastReason());
    } else {
      EXPECT_EQ(c.msg_len, out_len);
    }
    ERR_clear_error();
  }
}

TEST(RsaPadding, Type2Decoding) {
  RSA *k = SharedKey();
  const size_t len = RSA_size(k);
  // Blocks made by hand, encrypted raw, decrypted with type 2.
  auto attempt = [&](const Bytes &block) {
    Bytes ct(len), out(len);
    size_t ct_len, out_len;
    EXPECT_TRUE(RSA_encrypt(k, &ct_len, ct.data(), len, block.data(), len, RSA_PADDING_NONE));
    const int ok = RSA_decrypt(k, &out_len, out.data(), len, ct.data(), ct_len, RSA_PADDING_PKCS1);
    return ok;
  };
  auto block_with_zero_at = [&](size_t index, uint8_t second) {
    Bytes b(len, 0x33);
    b[0] = 0;
    b[1] = second;
    b[index] = 0;
    return b;
  };
  EXPECT_FALSE(attempt(block_with_zero_at(9, 2)));
  EXPECT_EQ((std::vector<int>{RSA_R_PKCS_DECODING_ERROR, RSA_R_PADDING_CHECK_FAILED}),
            DrainReasons());
  EXPECT_TRUE(attempt(block_with_zero_at(10, 2)));
  EXPECT_FALSE(attempt(block_with_zero_at(10, 1)));
  EXPECT_EQ((std::vector<int>{RSA_R_PKCS_DECODING_ERROR, RSA_R_PADDING_CHECK_FAILED}),
            DrainReasons());
  // Encoding limits.
  Bytes out(len), msg(len - 11, 7);
  size_t out_len;
  EXPECT_TRUE(RSA_encrypt(k, &out_len, out.data(), len, msg.data(), msg.size(), RSA_PADDING_PKCS1));
  msg.push_back(7);
  EXPECT_FALSE(RSA_encrypt(k, &out_len, out.data(), len, msg.data(), msg.size(), RSA_PADDING_PKCS1));
  EXPECT_EQ(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE, LastReason());
  EXPECT_FALSE(RSA_encrypt(k, &out_len, out.data(), len, msg.data(), 5, RSA_PADDING_PSS));
  EXPECT_EQ(RSA_R_UNKNOWN_PADDING_TYPE, LastReason());
  // Raw: shorter than k, and a value >= n.
  EXPECT_FALSE(RSA_encrypt(k, &out_len, out.data(), len, msg.data(), len - 1, RSA_PADDING_NONE));
  EXPECT_EQ(RSA_R_DATA_TOO_SMALL, LastReason());
  Bytes big(len, 0xFF);
  EXPECT_FALSE(RSA_encrypt(k, &out_len, out.data(), len, big.data(), len, RSA_PADDING_NONE));
  EXPECT_EQ(RSA_R_DATA_TOO_LARGE_FOR_MODULUS, LastReason());
  EXPECT_EQ(-1, RSA_public_encrypt(len, big.data(), out.data(), k, RSA_PADDING_NONE));
  EXPECT_EQ((int)len, RSA_public_encrypt(3, big.data(), out.data(), k, RSA_PADDING_PKCS1));
  ERR_clear_error();
}

TEST(RsaPadding, OaepLimitsAndTampering) {
  RSA *k = SharedKey();
  const size_t len = RSA_size(k);
  Bytes out(len), back(len), msg(86, 1);
  size_t out_len, back_len;
  EXPECT_TRUE(RSA_encrypt(k, &out_len, out.data(), len, msg.data(), 86, RSA_PADDING_OAEP));
  EXPECT_FALSE(RSA_encrypt(k, &out_len, back.data(), len, msg.data(), 87, RSA_PADDING_OAEP));
  EXPECT_EQ(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE, LastReason());
  ERR_clear_error();
  out[len - 1] ^= 1;
  EXPECT_FALSE(RSA_decrypt(k, &back_len, back.data(), len, out.data(), len, RSA_PADDING_OAEP));
  // A changed ciphertext decrypts to noise: the OAEP decoder refuses it
  // (in rare cases the value is >= n and the transform refuses it first).
  const auto reasons = DrainReasons();
  EXPECT_TRUE(reasons == (std::vector<int>{RSA_R_OAEP_DECODING_ERROR, RSA_R_PADDING_CHECK_FAILED}) ||
              reasons == std::vector<int>{RSA_R_DATA_TOO_LARGE_FOR_MODULUS});
  EXPECT_FALSE(RSA_decrypt(k, &back_len, back.data(), len, out.data(), len - 1, RSA_PADDING_OAEP));
  EXPECT_EQ(RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN, LastReason());
  ERR_clear_error();
  // A 2048-bit key with SHA-256 takes 190 bytes.
  uint8_t block[256];
  Bytes m190(190, 2);
  EXPECT_TRUE(RSA_padding_add_PKCS1_OAEP_mgf1(block, 256, m190.data(), 190, nullptr, 0,
                                              EVP_sha256(), nullptr));
  EXPECT_FALSE(RSA_padding_add_PKCS1_OAEP_mgf1(block, 256, m190.data(), 191, nullptr, 0,
                                               EVP_sha256(), nullptr));
  ERR_clear_error();
}

TEST(RsaSignatures, DigestInfoAndPssEdges) {
  RSA *k = SharedKey();
  const size_t len = RSA_size(k);
  Bytes sig(len);
  unsigned sig_len;
  const Bytes d20(20, 1), d32(32, 2), d35(35, 3), d36(36, 4);
  EXPECT_FALSE(RSA_sign(NID_sha256, d20.data(), 20, sig.data(), &sig_len, k));
  EXPECT_EQ(RSA_R_INVALID_MESSAGE_LENGTH, LastReason());
  EXPECT_FALSE(RSA_sign(NID_md4, d20.data(), 16, sig.data(), &sig_len, k));
  EXPECT_EQ(RSA_R_UNKNOWN_ALGORITHM_TYPE, LastReason());
  EXPECT_FALSE(RSA_sign(114, d35.data(), 35, sig.data(), &sig_len, k));
  EXPECT_EQ(RSA_R_INVALID_MESSAGE_LENGTH, LastReason());
  ERR_clear_error();
  // MD5+SHA-1: no prefix in the block.
  ASSERT_TRUE(RSA_sign(114, d36.data(), 36, sig.data(), &sig_len, k));
  Bytes block(len);
  size_t block_len;
  ASSERT_TRUE(RSA_verify_raw(k, &block_len, block.data(), len, sig.data(), sig_len, RSA_PADDING_PKCS1));
  EXPECT_EQ(d36, Bytes(block.begin(), block.begin() + block_len));
  EXPECT_TRUE(RSA_verify(114, d36.data(), 36, sig.data(), sig_len, k));

  // A wrong byte in the DigestInfo: MISMATCHED_SIGNATURE; a shorter block:
  // BAD_SIGNATURE.
  ASSERT_TRUE(RSA_sign(NID_sha256, d32.data(), 32, sig.data(), &sig_len, k));
  Bytes other = d32;
  other[0] ^= 1;
  EXPECT_FALSE(RSA_verify(NID_sha256, other.data(), 32, sig.data(), sig_len, k));
  EXPECT_EQ(RSA_R_MISMATCHED_SIGNATURE, LastReason());
  uint8_t *info;
  size_t info_len;
  int alloced;
  ASSERT_TRUE(RSA_add_pkcs1_prefix(&info, &info_len, &alloced, NID_sha256, d32.data(), 32));
  EXPECT_EQ(51u, info_len);
  size_t short_len;
  ASSERT_TRUE(RSA_sign_raw(k, &short_len, sig.data(), len, info, info_len - 1, RSA_PADDING_PKCS1));
  EXPECT_FALSE(RSA_verify(NID_sha256, d32.data(), 32, sig.data(), short_len, k));
  EXPECT_EQ(RSA_R_BAD_SIGNATURE, LastReason());
  ZIDUVUD_free(info);
  EXPECT_FALSE(RSA_verify(NID_sha256, d32.data(), 32, sig.data(), short_len - 1, k));
  EXPECT_EQ(RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN, LastReason());
  EXPECT_FALSE(RSA_sign_raw(k, &short_len, sig.data(), len, d32.data(), 32, RSA_PADDING_PSS));
  EXPECT_EQ(RSA_R_UNKNOWN_PADDING_TYPE, LastReason());
  ERR_clear_error();

  // Raw verification checks the value against n before the padding mode:
  // a value >= n is named so under any mode; a value below n with a mode
  // verification does not have is an unknown padding type.
  const Bytes too_big(len, 0xFF);
  Bytes opened(len);
  size_t opened_len;
  for (int padding : {RSA_PADDING_NONE, RSA_PADDING_PKCS1, RSA_PADDING_OAEP, RSA_PADDING_PSS}) {
    EXPECT_FALSE(RSA_verify_raw(k, &opened_len, opened.data(), len, too_big.data(), len, padding));
    EXPECT_EQ(RSA_R_DATA_TOO_LARGE_FOR_MODULUS, LastReason()) << padding;
  }
  EXPECT_FALSE(RSA_verify_raw(k, &opened_len, opened.data(), len, sig.data(), len, RSA_PADDING_PSS));
  EXPECT_EQ(RSA_R_UNKNOWN_PADDING_TYPE, LastReason());
  // The twins without a self test are the same calls.
  unsigned twin_len = 0;
  ASSERT_TRUE(rsa_sign_no_self_test(NID_sha256, d32.data(), 32, sig.data(), &twin_len, k));
  EXPECT_TRUE(RSA_verify(NID_sha256, d32.data(), 32, sig.data(), twin_len, k));
  EXPECT_TRUE(rsa_verify_no_self_test(NID_sha256, d32.data(), 32, sig.data(), twin_len, k));
  // The private transform's twin is the same transform, and a public
  // operation takes its output back to the input.
  Bytes small_value(len), by_twin(len), by_transform(len), back(len);
  small_value[len - 1] = 7;
  ASSERT_TRUE(rsa_private_transform_no_self_test(k, by_twin.data(), small_value.data(), len));
  ASSERT_TRUE(quzlc::rsa::rsa_private_transform(k, by_transform.data(), small_value.data(), len));
  EXPECT_EQ(by_transform, by_twin);
  size_t back_len = 0;
  ASSERT_TRUE(RSA_verify_raw(k, &back_len, back.data(), len, by_twin.data(), len, RSA_NO_PADDING));
  EXPECT_EQ(small_value, Bytes(back.begin(), back.begin() + back_len));
  ERR_clear_error();

  // PSS salt limits of a 1024-bit key with SHA-256: 128 - 32 - 2 = 94.
  EXPECT_EQ(94, quzlc::rsa::rsa_pss_max_saltlen(k, 32));
  size_t out_len;
  ASSERT_TRUE(RSA_sign_pss_mgf1(k, &out_len, sig.data(), len, d32.data(), 32, EVP_sha256(),
                                nullptr, RSA_PSS_SALTLEN_AUTO));
  EXPECT_TRUE(RSA_verify_pss_mgf1(k, d32.data(), 32, EVP_sha256(), nullptr, 94, sig.data(), len));
  EXPECT_TRUE(RSA_verify_pss_mgf1(k, d32.data(), 32, EVP_sha256(), nullptr, RSA_PSS_SALTLEN_AUTO,
                                  sig.data(), len));
  EXPECT_FALSE(RSA_sign_pss_mgf1(k, &out_len, sig.data(), len, d32.data(), 32, EVP_sha256(),
                                 nullptr, 95));
  EXPECT_EQ(RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE, LastReason());
  ASSERT_TRUE(RSA_sign_pss_mgf1(k, &out_len, sig.data(), len, d32.data(), 32, EVP_sha256(),
                                nullptr, 32));
  EXPECT_FALSE(quzlc::rsa::rsa_verify_pss_mgf1(k, d32.data(), 32, EVP_sha256(), nullptr,
                                               RSA_PSS_SALTLEN_AUTO, 33, sig.data(), len));
  EXPECT_EQ(RSA_R_SLEN_CHECK_FAILED, LastReason());
  EXPECT_FALSE(RSA_sign_pss_mgf1(k, &out_len, sig.data(), len, d32.data(), 32, EVP_sha256(),
                                 nullptr, -3));
  EXPECT_EQ(RSA_R_SLEN_CHECK_FAILED, LastReason());
  ERR_clear_error();

  // Encoded blocks with a broken trailer or separator.
  Bytes em(len);
  ASSERT_TRUE(RSA_padding_add_PKCS1_PSS_mgf1(k, em.data(), d32.data(), EVP_sha256(), nullptr, 20));
  EXPECT_TRUE(RSA_verify_PKCS1_PSS_mgf1(k, d32.data(), EVP_sha256(), nullptr, em.data(), 20));
  Bytes bd = em;
  bd[len - 1] = 0xBD;
  EXPECT_FALSE(RSA_verify_PKCS1_PSS_mgf1(k, d32.data(), EVP_sha256(), nullptr, bd.data(), 20));
  EXPECT_EQ(RSA_R_LAST_OCTET_INVALID, LastReason());
  // The separator 0x01 sits at len - 20 - 32 - 2; turning it to 0x02 (an
  // XOR of 3 through the mask) breaks the recovery.
  Bytes sep = em;
  sep[len - 20 - 32 - 2] ^= 0x03;
  EXPECT_FALSE(RSA_verify_PKCS1_PSS_mgf1(k, d32.data(), EVP_sha256(), nullptr, sep.data(),
                                         RSA_PSS_SALTLEN_AUTO));
  EXPECT_EQ(RSA_R_SLEN_RECOVERY_FAILED, LastReason());
  ERR_clear_error();
}

TEST(RsaSignatures, MessageFormsHashFirst) {
  RSA *k = SharedKey();
  const Bytes msg = {'z', 'u', 'l'};
  Bytes sig(RSA_size(k)), direct(RSA_size(k));
  unsigned len, direct_len;
  ASSERT_TRUE(quzlc::rsa::rsa_digestsign_no_self_test(EVP_sha384(), msg.data(), msg.size(),
                                                       sig.data(), &len, k));
  const Bytes digest = Digest(EVP_sha384(), msg);
  ASSERT_TRUE(RSA_sign(NID_sha384, digest.data(), digest.size(), direct.data(), &direct_len, k));
  EXPECT_EQ(direct, sig);
  EXPECT_TRUE(quzlc::rsa::rsa_digestverify_no_self_test(EVP_sha384(), msg.data(), msg.size(),
                                                        sig.data(), len, k));
  EXPECT_FALSE(quzlc::rsa::rsa_digestverify_no_self_test(EVP_sha384(), msg.data(), 2, sig.data(),
                                                         len, k));
  ERR_clear_error();
}

TEST(RsaSignatures, PssModulusOfOneBitAboveBytes) {
  // 1025 bits: the encoding starts with a zero byte and emLen = k - 1.
  const auto examples = ReadPkcs1Examples("asymmetric/RSA/pkcs-1v2-1d2-vec/pss-vect.txt",
                                          "PSS Example");
  ASSERT_GT(examples.size(), 6u);
  UniqueRSA rsa = KeyFromExample(examples[6].key);  // key 2: 1025 bits
  ASSERT_EQ(1025u, RSA_bits(rsa.get()));
  const Bytes d20(20, 9);
  Bytes em(RSA_size(rsa.get()));
  ASSERT_TRUE(RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), em.data(), d20.data(), EVP_sha1(),
                                             nullptr, 20));
  EXPECT_EQ(0, em[0]);
  em[0] = 1;
  EXPECT_FALSE(RSA_verify_PKCS1_PSS_mgf1(rsa.get(), d20.data(), EVP_sha1(), nullptr, em.data(), 20));
  EXPECT_EQ(RSA_R_FIRST_OCTET_INVALID, LastReason());
  ERR_clear_error();
}

TEST(RsaKeygen, SizesExponentsAndErrors) {
  UniqueBN f4(BN_new());
  BN_set_word(f4.get(), RSA_F4);
  UniqueRSA rsa(RSA_new());
  ERR_put_error(ERR_LIB_USER, 0, 100, __FILE__, __LINE__);
  ASSERT_TRUE(RSA_generate_key_ex(rsa.get(), 383, f4.get(), nullptr));  // rounded to 256
  EXPECT_EQ(0u, ERR_peek_error());  // the caller's records are gone
  EXPECT_EQ(256u, RSA_bits(rsa.get()));
  EXPECT_EQ(128u, BN_num_bits(rsa->p));
  EXPECT_GT(BN_cmp(rsa->p, rsa->q), 0);
  EXPECT_TRUE(rsa->private_key_frozen);
  UniqueBN half(BN_new());
  BN_set_bit(half.get(), 128);
  EXPECT_GT(BN_cmp(rsa->d, half.get()), 0);
  EXPECT_TRUE(RSA_check_key(rsa.get()));

  // Rounded down to a multiple of 128.
  UniqueRSA r1920(RSA_new());
  ASSERT_TRUE(RSA_generate_key_ex(r1920.get(), 2047, f4.get(), nullptr));
  EXPECT_EQ(1920u, RSA_bits(r1920.get()));
  EXPECT_EQ(960u, BN_num_bits(r1920->q));
  EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 255, f4.get(), nullptr));
  EXPECT_EQ(RSA_R_KEY_SIZE_TOO_SMALL, LastReason());
  UniqueBN e33 = BNFromHex("100000001");
  EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 512, e33.get(), nullptr));
  EXPECT_EQ(RSA_R_BAD_E_VALUE, LastReason());
  // e = 1 would never end: refused before any work.
  UniqueBN e1 = BNFromHex("1");
  EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 512, e1.get(), nullptr));
  EXPECT_EQ(RSA_R_BAD_E_VALUE, LastReason());
  UniqueBN emax = BNFromHex("FFFFFFFF");
  EXPECT_TRUE(RSA_generate_key_ex(rsa.get(), 512, emax.get(), nullptr));
  EXPECT_EQ(512u, RSA_bits(rsa.get()));
  // An even e: every candidate fails, four attempts end in TOO_MANY_ITERATIONS.
  UniqueBN e4 = BNFromHex("4");
  EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 256, e4.get(), nullptr));
  EXPECT_EQ(RSA_R_TOO_MANY_ITERATIONS, ERR_GET_REASON(ERR_peek_error()));
  EXPECT_EQ(512u, RSA_bits(rsa.get()));  // unchanged by the failure
  ERR_clear_error();
  EXPECT_FALSE(RSA_generate_key_fips(rsa.get(), 2000, nullptr));
  EXPECT_EQ(RSA_R_BAD_RSA_PARAMETERS, LastReason());
  EXPECT_FALSE(RSA_generate_key_fips(rsa.get(), 2100, nullptr));
  ERR_clear_error();

  // A callback that stops at the first event: no retry, failure.
  BN_GENCB cb;
  static int calls;
  calls = 0;
  BN_GENCB_set(&cb, [](int, int, BN_GENCB *) {
    calls++;
    return 0;
  }, nullptr);
  EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 512, f4.get(), &cb));
  EXPECT_EQ(1, calls);
  ERR_clear_error();
}

TEST(RsaKeygen, SqrtTwoAndSmallFactorsRecomputed) {
  mpz_t v, w;
  mpz_init(v);
  mpz_init(w);
  mpz_ui_pow_ui(v, 2, 4095);
  mpz_sqrt(v, v);  // floor(sqrt(2^4095)) = floor(sqrt(2) * 2^2047)
  mpz_import(w, 32, -1, 8, 0, 0, quzlc::rsa::kQuzLcRSASqrtTwo);
  EXPECT_EQ(0, mpz_cmp(v, w));
  mpz_set_ui(v, 1);
  int count = 0;
  for (unsigned p = 3; p <= 751; p += 2) {
    bool prime = true;
    for (unsigned d = 3; d * d <= p; d += 2) prime = prime && p % d != 0;
    if (!prime) continue;
    mpz_mul_ui(v, v, p);
    count++;
  }
  EXPECT_EQ(132, count);
  const BIGNUM *sf = quzlc::rsa::small_factors();
  EXPECT_EQ(1037u, BN_num_bits(sf));
  mpz_import(w, (size_t)sf->width, -1, 8, 0, 0, sf->d);
  EXPECT_EQ(0, mpz_cmp(v, w));
  mpz_clear(v);
  mpz_clear(w);
}

TEST(RsaKeygen, FipsCheck) {
  RSA *k = SharedKey();
  EXPECT_TRUE(RSA_check_fips(k));
  UniqueRSA pub(RSA_new_public_key(k->n, k->e));
  EXPECT_TRUE(RSA_check_fips(pub.get()));
  for (const char *e_hex : {"3", "FFFF"}) {
    UniqueBN e = BNFromHex(e_hex);
    UniqueRSA weak(RSA_new_public_key(k->n, e.get()));
    EXPECT_FALSE(RSA_check_fips(weak.get())) << e_hex;
    EXPECT_EQ(RSA_R_PUBLIC_KEY_VALIDATION_FAILED, LastReason());
    ERR_clear_error();
  }
  // A modulus divisible by 751 fails the small-factor step.
  UniqueBN n = Dup(k->n);
  BN_mul_word(n.get(), 751);
  UniqueRSA f751(RSA_new_public_key(n.get(), k->e));
  EXPECT_FALSE(RSA_check_fips(f751.get()));
  EXPECT_EQ(RSA_R_PUBLIC_KEY_VALIDATION_FAILED, LastReason());
  ERR_clear_error();
}

TEST(RsaDer, PublicAndPrivateForms) {
  const uint8_t tiny[] = {0x30, 0x06, 0x02, 0x01, 0x03, 0x02, 0x01, 0x03};
  UniqueRSA rsa(RSA_public_key_from_bytes(tiny, sizeof(tiny)));
  ASSERT_TRUE(rsa);
  EXPECT_TRUE(BN_is_word(rsa->n, 3));
  const uint8_t negative[] = {0x30, 0x06, 0x02, 0x01, 0x83, 0x02, 0x01, 0x03};
  EXPECT_FALSE(RSA_public_key_from_bytes(negative, sizeof(negative)));
  EXPECT_EQ(RSA_R_BAD_ENCODING, LastReason());
  ERR_clear_error();
  uint8_t extra[sizeof(tiny) + 1];
  memcpy(extra, tiny, sizeof(tiny));
  extra[sizeof(tiny)] = 0;
  CBS cbs;
  CBS_init(&cbs, extra, sizeof(extra));
  UniqueRSA parsed(RSA_parse_public_key(&cbs));
  EXPECT_TRUE(parsed);
  EXPECT_EQ(1u, CBS_len(&cbs));
  EXPECT_FALSE(RSA_public_key_from_bytes(extra, sizeof(extra)));
  EXPECT_EQ(RSA_R_BAD_ENCODING, LastReason());
  ERR_clear_error();
  EXPECT_EQ(8, i2d_RSAPublicKey(rsa.get(), nullptr));

  RSA *k = SharedKey();
  uint8_t *der = nullptr;
  const int der_len = i2d_RSAPrivateKey(k, &der);
  ASSERT_GT(der_len, 0);
  const uint8_t *p = der;
  UniqueRSA back(d2i_RSAPrivateKey(nullptr, &p, der_len));
  ASSERT_TRUE(back);
  EXPECT_EQ(der + der_len, p);
  EXPECT_EQ(0, BN_cmp(back->iqmp, k->iqmp));
  // Version 1, and a tenth INTEGER.
  Bytes v1(der, der + der_len);
  // The version INTEGER follows the SEQUENCE header (30 82 xx xx 02 01 00).
  ASSERT_EQ(0x02, v1[4]);
  v1[6] = 1;
  EXPECT_FALSE(RSA_private_key_from_bytes(v1.data(), v1.size()));
  EXPECT_EQ(RSA_R_BAD_VERSION, LastReason());
  ERR_clear_error();
  Bytes tenth(der, der + der_len);
  tenth.push_back(0x02);
  tenth.push_back(0x01);
  tenth.push_back(0x00);
  const size_t body = ((size_t)tenth[2] << 8 | tenth[3]) + 3;
  tenth[2] = (uint8_t)(body >> 8);
  tenth[3] = (uint8_t)body;
  EXPECT_FALSE(RSA_private_key_from_bytes(tenth.data(), tenth.size()));
  EXPECT_EQ(RSA_R_BAD_ENCODING, LastReason());
  ERR_clear_error();
  ZIDUVUD_free(der);

  // A stripped private key (zeros for e and the factors) becomes n and d.
  CBB cbb, seq;
  CBB_init(&cbb, 0);
  CBB_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE);
  CBB_add_asn1_uint64(&seq, 0);
  UniqueBN zero(BN_new());
  BN_marshal_asn1(&seq, k->n);
  BN_marshal_asn1(&seq, zero.get());
  BN_marshal_asn1(&seq, k->d);
  for (int i = 0; i < 5; i++) BN_marshal_asn1(&seq, zero.get());
  uint8_t *stripped;
  size_t stripped_len;
  ASSERT_TRUE(CBB_finish(&cbb, &stripped, &stripped_len));
  UniqueRSA no_e(RSA_private_key_from_bytes(stripped, stripped_len));
  ZIDUVUD_free(stripped);
  ASSERT_TRUE(no_e);
  EXPECT_EQ(nullptr, no_e->e);
  EXPECT_TRUE(no_e->flags & RSA_FLAG_NO_E);
  uint8_t *out;
  size_t out_len;
  EXPECT_FALSE(RSA_private_key_to_bytes(&out, &out_len, no_e.get()));
  EXPECT_EQ((std::vector<int>{RSA_R_VALUE_MISSING, RSA_R_ENCODE_ERROR, RSA_R_ENCODE_ERROR}),
            DrainReasons());

  UniqueRSA pub(RSAPublicKey_dup(k));
  ASSERT_TRUE(pub);
  EXPECT_EQ(nullptr, pub->d);
}

TEST(RsaDer, PssParameters) {
  RSASSA_PSS_PARAMS *params = nullptr;
  CBS cbs;
  CBS_init(&cbs, nullptr, 0);
  EXPECT_TRUE(RSASSA_PSS_parse_params(&cbs, &params));
  EXPECT_EQ(nullptr, params);
  const uint8_t empty_seq[] = {0x30, 0x00};
  CBS_init(&cbs, empty_seq, 2);
  ASSERT_TRUE(RSASSA_PSS_parse_params(&cbs, &params));
  ASSERT_NE(nullptr, params);
  EXPECT_EQ(nullptr, params->hash_algor);
  RSASSA_PSS_PARAMS_free(params);
  params = nullptr;

  // [0] SHA-256 with NULL, [1] MGF1-SHA-256, [2] 32.
  const Bytes full = quzlc_test::from_hex(
      "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503"
      "0402010500a203020120");
  CBS_init(&cbs, full.data(), full.size());
  ASSERT_TRUE(RSASSA_PSS_parse_params(&cbs, &params));
  const EVP_MD *md, *mgf1;
  int salt;
  ASSERT_TRUE(RSASSA_PSS_PARAMS_get(params, &md, &mgf1, &salt));
  EXPECT_EQ(EVP_sha256(), md);
  EXPECT_EQ(EVP_sha256(), mgf1);
  EXPECT_EQ(32, salt);
  RSASSA_PSS_PARAMS_free(params);
  params = nullptr;

  struct Bad {
    const char *hex;
    std::vector<int> reasons;
  };
  const Bad bad[] = {
      {"3011a00f300d06096086480165030402010400", {EVP_R_DECODE_ERROR}},  // params not NULL
      {"3005a203020100", {}},                                          // salt 0 fine
      {"3005a2030201ff", {EVP_R_INVALID_PSS_SALT_LEN}},
      {"3005a303020102", {EVP_R_INVALID_PSS_TRAILER_FIELD}},
  };
  for (size_t i = 0; i < 4; i++) {
    const Bytes der = quzlc_test::from_hex(bad[i].hex);
    CBS_init(&cbs, der.data(), der.size());
    const int ok = RSASSA_PSS_parse_params(&cbs, &params);
    EXPECT_EQ(bad[i].reasons.empty(), ok == 1) << bad[i].hex;
    EXPECT_EQ(bad[i].reasons, DrainReasons()) << bad[i].hex;
    RSASSA_PSS_PARAMS_free(params);
    params = nullptr;
  }
  // [1] whose hash is MD5.
  const Bytes md5 = quzlc_test::from_hex(
      "301da11b301906092a864886f70d010108300c06082a864886f70d02050500");
  CBS_init(&cbs, md5.data(), md5.size());
  EXPECT_FALSE(RSASSA_PSS_parse_params(&cbs, &params));
  EXPECT_EQ((std::vector<int>{EVP_R_UNSUPPORTED_ALGORITHM, EVP_R_DECODE_ERROR}), DrainReasons());

  ASSERT_TRUE(RSASSA_PSS_PARAMS_create(EVP_sha256(), EVP_sha256(), 32, &params));
  EXPECT_EQ(672, params->hash_algor->nid);
  EXPECT_EQ(672, params->mask_gen_algor->one_way_hash->nid);
  EXPECT_EQ(nullptr, params->mask_gen_algor->mask_gen);
  EXPECT_EQ(32, params->salt_len->value);
  EXPECT_EQ(nullptr, params->trailer_field);
  ASSERT_TRUE(RSASSA_PSS_PARAMS_get(params, &md, &mgf1, &salt));
  EXPECT_EQ(32, salt);
  RSASSA_PSS_PARAMS_free(params);
  params = nullptr;
  EXPECT_TRUE(RSASSA_PSS_PARAMS_create(nullptr, nullptr, -2, &params));
  EXPECT_EQ(nullptr, params);
  EXPECT_FALSE(RSASSA_PSS_PARAMS_create(EVP_sha256(), nullptr, -1, &params));
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_FALSE(RSASSA_PSS_PARAMS_create(EVP_md5(), nullptr, 20, &params));
  EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, LastReason());
  ERR_clear_error();
}

}  // namespace
