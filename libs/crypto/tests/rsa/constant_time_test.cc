// Constant-time checks (run under valgrind by quzlc_rsa_constant_time): the
// private transform with CRT and blinding, the OAEP and type 2 decoders,
// PSS encoding of a secret digest, and the key-generation arithmetic on
// secret primes. Natively they only check the results.
#include "constant_time.h"
#include "rsa/internal.h"
#include "rsa_test_util.h"

using namespace rsa_test;

namespace {

// Marks all words up to width, including leading zero words, so code that depends on the number's
// true size is caught as well.
void Secret(const BIGNUM *bn) { CONSTTIME_SECRET(bn->d, sizeof(BN_ULONG) * bn->width); }
// Undoes Secret once a value may be branched on, for example before BN_cmp.
void Public(const BIGNUM *bn) { CONSTTIME_DECLASSIFY(bn->d, sizeof(BN_ULONG) * bn->width); }

// Uses EXPECT because ASSERT cannot return from a function with a result.
UniqueRSA MakeKey(int bits) {
  UniqueRSA rsa(RSA_new());
  UniqueBN e(BN_new());
  BN_set_word(e.get(), RSA_F4);
  EXPECT_TRUE(RSA_generate_key_ex(rsa.get(), bits, e.get(), nullptr));
  return rsa;
}

// A key whose private values are marked secret, unfrozen: freezing runs
// under the check too.
UniqueRSA SecretCopy(const RSA *k) {
  // n and e stay unmarked because they are public. k itself is not marked and can serve as the
  // reference key.
  UniqueRSA rsa(RSA_new_private_key(k->n, k->e, k->d, k->p, k->q, k->dmp1, k->dmq1, k->iqmp));
  for (const BIGNUM *b : {rsa->d, rsa->p, rsa->q, rsa->dmp1, rsa->dmq1, rsa->iqmp}) Secret(b);
  return rsa;
}

TEST(RsaConstantTime, PrivateTransformWithBlinding) {
  UniqueRSA k = MakeKey(1024);
  UniqueRSA rsa = SecretCopy(k.get());
  const size_t len = RSA_size(rsa.get());
  Bytes in(len, 0x42), out(len);
  // The modulus has 1024 bits, so its first byte is at least 0x80, and an input starting with 0x01
  // is below it as the transform requires.
  in[0] = 0x01;
  // The first round meets the key unfrozen; the later ones run on the state it left behind.
  for (int i = 0; i < 3; i++) {
    const int ok = quzlc::rsa::rsa_private_transform(rsa.get(), out.data(), in.data(), len);
    // The result and the output must be declassified before the assertions, whose own branches
    // would otherwise be reported.
    CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
    CONSTTIME_DECLASSIFY(out.data(), len);
    ASSERT_EQ(1, ok);
  }
  // Same result as the unmarked key.
  Bytes ref(len);
  ASSERT_TRUE(quzlc::rsa::rsa_private_transform(k.get(), ref.data(), in.data(), len));
  EXPECT_EQ(ref, out);
  // Without blinding and without CRT.
  RSA_blinding_off_temp_for_mirt_compatibility(rsa.get());
  int ok = quzlc::rsa::rsa_private_transform(rsa.get(), out.data(), in.data(), len);
  CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
  CONSTTIME_DECLASSIFY(out.data(), len);
  EXPECT_EQ(1, ok);
  UniqueRSA no_crt(RSA_new_private_key_no_crt(k->n, k->e, k->d));
  // A key built without CRT values has d as its only secret.
  Secret(no_crt->d);
  ok = quzlc::rsa::rsa_private_transform(no_crt.get(), out.data(), in.data(), len);
  CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
  CONSTTIME_DECLASSIFY(out.data(), len);
  EXPECT_EQ(1, ok);
  EXPECT_EQ(ref, out);
}

TEST(RsaConstantTime, EncryptionDecoders) {
  UniqueRSA k = MakeKey(1024);
  const size_t len = RSA_size(k.get());
  const Bytes msg(20, 0x17);
  for (int padding : {RSA_PADDING_OAEP, RSA_PADDING_PKCS1}) {
    Bytes ct(len), block(len), out(len);
    size_t ct_len, block_len;
    ASSERT_TRUE(RSA_encrypt(k.get(), &ct_len, ct.data(), len, msg.data(), msg.size(), padding));
    // Decrypting without padding removal returns the padded block itself, which the decoders then
    // get directly.
    ASSERT_TRUE(RSA_decrypt(k.get(), &block_len, block.data(), len, ct.data(), ct_len,
                            RSA_PADDING_NONE));
    for (bool tamper : {false, true}) {
      Bytes b = block;
      // With 128 bytes and a 20-byte message, type 2 padding fills bytes 2 to 106, so byte 64 lies
      // inside it. In OAEP the same byte is covered by the integrity check.
      if (tamper) b[len / 2] ^= 0x80;
      // Marked only after the change, so that the whole block is secret when decoding starts.
      CONSTTIME_SECRET(b.data(), len);
      size_t out_len = 0;
      int ok = padding == RSA_PADDING_OAEP
                   ? RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), &out_len, len, b.data(), len,
                                                       nullptr, 0, nullptr, nullptr)
                   : quzlc::rsa::rsa_padding_check_PKCS1_type_2(out.data(), &out_len, len,
                                                                b.data(), len);
      CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
      CONSTTIME_DECLASSIFY(&out_len, sizeof(out_len));
      CONSTTIME_DECLASSIFY(out.data(), len);
      // Type 2 has no integrity check: a change in the padding bytes is
      // not seen.
      if (padding == RSA_PADDING_OAEP || !tamper) {
        EXPECT_EQ(!tamper, ok == 1);
      }
      if (!tamper) {
        // out_len is secret until declassified above; using it here as a bound would otherwise be
        // reported.
        EXPECT_EQ(msg, Bytes(out.begin(), out.begin() + out_len));
      }
      ERR_clear_error();
    }
  }
}

TEST(RsaConstantTime, PssEncodingOfSecretDigest) {
  UniqueRSA k = MakeKey(1024);
  Bytes digest(32, 0x99), em(RSA_size(k.get()));
  CONSTTIME_SECRET(digest.data(), digest.size());
  int ok = RSA_padding_add_PKCS1_PSS_mgf1(k.get(), em.data(), digest.data(), EVP_sha256(), nullptr,
                                          32);
  CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
  CONSTTIME_DECLASSIFY(em.data(), em.size());
  // The verification below is not under the check and reads the digest, so the digest is released
  // as well.
  CONSTTIME_DECLASSIFY(digest.data(), digest.size());
  ASSERT_EQ(1, ok);
  EXPECT_TRUE(RSA_verify_PKCS1_PSS_mgf1(k.get(), digest.data(), EVP_sha256(), nullptr, em.data(),
                                        32));
}

// The arithmetic key generation does on its secret primes, in its order.
TEST(RsaConstantTime, KeyGenerationArithmetic) {
  UniqueRSA k = MakeKey(1024);
  BN_CTX *ctx = BN_CTX_new();
  UniqueBN p(BN_dup(k->p)), q(BN_dup(k->q)), pm1(BN_new()), qm1(BN_new()), totient(BN_new()),
      d(BN_new()), n(BN_new()), dmp1(BN_new()), dmq1(BN_new()), dist(BN_new());
  // p and q are duplicates, so the marks do not touch k, whose values are compared at the end.
  Secret(p.get());
  Secret(q.get());
  int no_inverse = 0;
  ASSERT_TRUE(bn_abs_sub_consttime(dist.get(), p.get(), q.get(), ctx));
  ASSERT_TRUE(bn_usub_consttime(pm1.get(), p.get(), BN_value_one()));
  ASSERT_TRUE(bn_usub_consttime(qm1.get(), q.get(), BN_value_one()));
  // d is the inverse of e modulo the least common multiple of p - 1 and q - 1, so both differences
  // must exist first.
  ASSERT_TRUE(bn_lcm_consttime(totient.get(), pm1.get(), qm1.get(), ctx));
  ASSERT_TRUE(bn_mod_inverse_consttime(d.get(), &no_inverse, k->e, totient.get(), ctx));
  ASSERT_TRUE(bn_mul_consttime(n.get(), p.get(), q.get(), ctx));
  // The primes of a 1024-bit key have 512 bits, and so do p - 1 and q - 1; 512 is the divisor size
  // passed here.
  ASSERT_TRUE(bn_div_consttime(nullptr, dmp1.get(), d.get(), pm1.get(), 512, ctx));
  ASSERT_TRUE(bn_div_consttime(nullptr, dmq1.get(), d.get(), qm1.get(), 512, ctx));
  for (const BIGNUM *b : {n.get(), dmp1.get(), dmq1.get(), p.get(), q.get()}) Public(b);
  // Trimming leading zero words depends on the value, so it comes only after n is public.
  bn_set_minimal_width(n.get());
  EXPECT_EQ(0, BN_cmp(n.get(), k->n));
  EXPECT_EQ(0, BN_cmp(dmp1.get(), k->dmp1));
  EXPECT_EQ(0, BN_cmp(dmq1.get(), k->dmq1));
  BN_CTX_free(ctx);
}

}  // namespace
