// Key generation, the consistency check of an expanded private key, and the
// key object with its descriptors.
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/keccak.h>
#include <quzlc/mldsa.h>
#include <quzlc/pqdsa.h>

#include "evp/internal.h"
#include "test_util.h"

using namespace mldsa_test;

namespace {

// Takes ML-DSA-44, 65 and 87 through two layers. The fixture tests call the raw functions by set
// number: make expands a fixed seed into pk and sk, and pack_ok rebuilds a public key from a
// private one, whose fields are then altered to see which are checked. The later tests look up a
// descriptor by its number, 994 to 996, and work through its method table. A PQDSA_KEY there is
// created, bound to the descriptor by init, filled and finally freed, in that order.
class MldsaKeys : public ::testing::TestWithParam<int> {
 protected:
  const Set &s() const { return set_for(GetParam()); }
  void make(uint8_t fill) {
    pk.assign(s().pk, 0);
    sk.assign(s().sk, 0);
    Bytes seed(32, fill);
    s().keypair_internal(pk.data(), sk.data(), seed.data());
  }
  // The 0xAA fill shows that a public key of zeros after a failure was written by the call and was
  // not there before.
  bool pack_ok(const Bytes &key, Bytes *out) {
    out->assign(s().pk, 0xAA);
    return s().pack_pk_from_sk(out->data(), key.data()) == 1;
  }
  Bytes pk, sk;
};

// The public key opens with the 32-byte rho, the start of SHAKE256(seed || k || l). SHAKE256 gives
// the same leading bytes whatever length is asked for, so 32 are enough to compare. Hashing the
// seed alone must give something else.
TEST_P(MldsaKeys, SeedHashTakesKAndL) {
  make(0x11);
  const uint8_t k = static_cast<uint8_t>(s().k), l = static_cast<uint8_t>(GetParam() == 44 ? 4 : GetParam() == 65 ? 5 : 7);
  Bytes in(32, 0x11);
  Bytes plain(32);
  SHAKE256(in.data(), 32, plain.data(), 32);
  in.push_back(k);
  in.push_back(l);
  Bytes rho(32);
  SHAKE256(in.data(), in.size(), rho.data(), 32);
  EXPECT_EQ(rho, Bytes(pk.begin(), pk.begin() + 32));
  EXPECT_NE(plain, rho);
}

// The seed is an output of the random call; feeding it back must reproduce both keys byte for
// byte.
TEST_P(MldsaKeys, RandomKeypairKeepsItsSeed) {
  Bytes pk1(s().pk), sk1(s().sk), seed(32), pk2(s().pk), sk2(s().sk);
  int (*keypair)(uint8_t *, uint8_t *, uint8_t *) =
      GetParam() == 44 ? ml_dsa_44_keypair : GetParam() == 65 ? ml_dsa_65_keypair : ml_dsa_87_keypair;
  ASSERT_EQ(1, keypair(pk1.data(), sk1.data(), seed.data()));
  ASSERT_EQ(1, s().keypair_internal(pk2.data(), sk2.data(), seed.data()));
  EXPECT_EQ(pk1, pk2);
  EXPECT_EQ(sk1, sk2);
}

TEST_P(MldsaKeys, PackPublicKeyChecksThePrivateKey) {
  make(0x22);
  Bytes out;
  ASSERT_TRUE(pack_ok(sk, &out));
  EXPECT_EQ(pk, out);
  const Bytes zero(s().pk, 0);
  // Coefficients of s1 and s2 take 4 bits in ML-DSA-65 and 3 bits otherwise: 256 * 4 / 8 = 128 and
  // 256 * 3 / 8 = 96 bytes a polynomial.
  const size_t eta_bytes = GetParam() == 65 ? 128 : 96;
  const size_t l = GetParam() == 44 ? 4 : GetParam() == 65 ? 5 : 7;
  // rho, the key field and tr fill the first 32 + 32 + 64 = 128 bytes, then come l polynomials of
  // s1 and k of s2. For ML-DSA-44, t0 starts at 128 + 8 * 96 = 896.
  const size_t t0 = 128 + (l + s().k) * eta_bytes;
  struct Flip {
    const char *what;
    size_t at;
  };
  for (const Flip f : {Flip{"tr", 64}, Flip{"tr end", 127}, Flip{"t0", t0}, Flip{"t0 end", s().sk - 1}}) {
    Bytes x = sk;
    x[f.at] ^= 0x04;
    EXPECT_FALSE(pack_ok(x, &out)) << f.what;
    EXPECT_EQ(zero, out) << f.what;
  }
  // The key field is not checked.
  Bytes x = sk;
  // Byte 40 lies in bytes 32 to 63, from which no part of the public key is derived.
  x[40] ^= 0xFF;
  EXPECT_TRUE(pack_ok(x, &out));
  // A secret coefficient out of range: for eta 2 the 3-bit codes 5, 6 and 7
  // (-3, -4, -5); for eta 4 the nibbles 9 to 15.
  const int bad_codes[] = {5, 6, 7};
  for (int code : bad_codes) {
    Bytes y = sk;
    if (GetParam() == 65) {
      // Replaces the low nibble, the first coefficient of s1. Codes 5, 6 and 7 become 9, 10 and
      // 11; a nibble n stands for 4 - n, so 9 is -5.
      y[128] = static_cast<uint8_t>((y[128] & 0xF0) | (code + 4));
    } else {
      y[128] = static_cast<uint8_t>((y[128] & 0xF8) | code);
    }
    EXPECT_FALSE(pack_ok(y, &out)) << "code " << code;
    EXPECT_EQ(zero, out);
  }
  // The same in the last polynomial of s2.
  Bytes y = sk;
  // The byte before t0 ends s2; all ones puts code 7 or nibble 15 into its last coefficient.
  y[t0 - 1] = 0xFF;
  EXPECT_FALSE(pack_ok(y, &out));
}

INSTANTIATE_TEST_SUITE_P(Sets, MldsaKeys, ::testing::Values(44, 65, 87),
                         [](const ::testing::TestParamInfo<int> &i) { return "MLDSA" + std::to_string(i.param); });

// Reads the oldest queued error, then empties the queue so that the next check cannot pick up a
// leftover.
int last_reason() {
  const uint32_t e = ERR_get_error();
  ERR_clear_error();
  return ERR_GET_REASON(e);
}

TEST(MldsaKeyObject, Descriptors) {
  const struct {
    int nid;
    const char *name;
    size_t pk, sk, sig;
    uint8_t oid_last;
  } rows[] = {{994, "MLDSA44", 1312, 2560, 2420, 0x11}, {995, "MLDSA65", 1952, 4032, 3309, 0x12},
              {996, "MLDSA87", 2592, 4896, 4627, 0x13}};
  for (const auto &r : rows) {
    const PQDSA *d = PQDSA_find_dsa_by_nid(r.nid);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(d, PQDSA_find_dsa_by_nid(r.nid));
    EXPECT_EQ(r.nid, d->nid);
    EXPECT_STREQ(r.name, d->name);
    EXPECT_EQ(r.pk, d->public_key_len);
    EXPECT_EQ(r.sk, d->private_key_len);
    EXPECT_EQ(r.sig, d->signature_len);
    EXPECT_EQ(32u, d->keygen_seed_len);
    EXPECT_EQ(32u, d->sign_seed_len);
    EXPECT_EQ(64u, d->external_mu_len);
    ASSERT_EQ(9, d->oid_len);
    // The three identifiers share these eight bytes and differ in the ninth, held in oid_last.
    const uint8_t prefix[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03};
    EXPECT_EQ(0, memcmp(prefix, d->oid, 8));
    EXPECT_EQ(r.oid_last, d->oid[8]);
    ASSERT_NE(nullptr, d->method);
    EXPECT_NE(nullptr, d->method->pack_pk_from_sk);
  }
  // 993 and 997 sit just outside the range. 993 is also the key type shared by the three sets, so
  // it must not be found as a set.
  EXPECT_EQ(nullptr, PQDSA_find_dsa_by_nid(993));
  EXPECT_EQ(nullptr, PQDSA_find_dsa_by_nid(997));
  const PQDSA_ASN1_METHOD *m = PQDSA_find_asn1_by_nid(994);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(993, m->pkey_id);
  EXPECT_EQ(m, PQDSA_find_asn1_by_nid(995));
  EXPECT_EQ(m, PQDSA_find_asn1_by_nid(996));
  EXPECT_EQ(nullptr, PQDSA_find_asn1_by_nid(993));
  EXPECT_EQ(nullptr, PQDSA_find_asn1_by_nid(997));
}

class MldsaKeyObjectSets : public ::testing::TestWithParam<int> {};

TEST_P(MldsaKeyObjectSets, KeygenSignVerifyThroughTheMethodTable) {
  const PQDSA *d = PQDSA_find_dsa_by_nid(GetParam());
  PQDSA_KEY *key = PQDSA_KEY_new();
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(0, PQDSA_KEY_init(key, nullptr));
  EXPECT_EQ(0, PQDSA_KEY_init(nullptr, d));
  ASSERT_EQ(1, PQDSA_KEY_init(key, d));
  // init has to have provided the three buffers, because keypair writes straight into them.
  ASSERT_EQ(1, d->method->keypair(key->public_key, key->private_key, key->seed));
  Bytes sig(d->signature_len);
  size_t len = 0;
  const Bytes msg = {'x'}, ctx = {'c'};
  ASSERT_EQ(1, d->method->sign(key->private_key, sig.data(), &len, msg.data(), 1, ctx.data(), 1));
  EXPECT_EQ(1, d->method->verify(key->public_key, sig.data(), len, msg.data(), 1, ctx.data(), 1));
  EXPECT_EQ(0, d->method->verify(key->public_key, sig.data(), len, msg.data(), 1, nullptr, 0));

  // Seed and expanded key installed together, checked against each other.
  Bytes pk(d->public_key_len), sk(d->private_key_len), seed(32, 0x77);
  d->method->keypair_internal(pk.data(), sk.data(), seed.data());
  PQDSA_KEY *both = PQDSA_KEY_new();
  ASSERT_EQ(1, PQDSA_KEY_init(both, d));
  CBS cs, ck;
  CBS_init(&cs, seed.data(), seed.size());
  CBS_init(&ck, sk.data(), sk.size());
  ASSERT_EQ(1, PQDSA_KEY_set_raw_keypair_from_both(both, &cs, &ck));
  EXPECT_EQ(0, memcmp(pk.data(), both->public_key, pk.size()));
  EXPECT_EQ(0, memcmp(sk.data(), both->private_key, sk.size()));
  EXPECT_EQ(0, memcmp(seed.data(), both->seed, 32));
  // Kept to show later that failed calls did not swap the buffer; its contents are compared
  // separately.
  const uint8_t *before_pk = both->public_key;

  // Failures leave the key as it was: another seed's private key (102), a
  // 31-byte seed or a private key one byte short (137), an altered tr (102).
  Bytes other_seed(32, 0x78);
  CBS_init(&cs, other_seed.data(), 32);
  CBS_init(&ck, sk.data(), sk.size());
  EXPECT_EQ(0, PQDSA_KEY_set_raw_keypair_from_both(both, &cs, &ck));
  EXPECT_EQ(EVP_R_DECODE_ERROR, last_reason());
  CBS_init(&cs, seed.data(), 31);
  EXPECT_EQ(0, PQDSA_KEY_set_raw_keypair_from_both(both, &cs, &ck));
  EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, last_reason());
  CBS_init(&cs, seed.data(), 32);
  CBS_init(&ck, sk.data(), sk.size() - 1);
  EXPECT_EQ(0, PQDSA_KEY_set_raw_keypair_from_both(both, &cs, &ck));
  EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, last_reason());
  Bytes bad_tr = sk;
  // Byte 100 is inside tr, bytes 64 to 127. cs still holds the 32-byte seed from the rejected call
  // above, so the lengths are right and only the altered tr can cause the failure.
  bad_tr[100] ^= 1;
  CBS_init(&ck, bad_tr.data(), bad_tr.size());
  EXPECT_EQ(0, PQDSA_KEY_set_raw_keypair_from_both(both, &cs, &ck));
  EXPECT_EQ(EVP_R_DECODE_ERROR, last_reason());
  EXPECT_EQ(before_pk, both->public_key);
  EXPECT_EQ(0, memcmp(pk.data(), both->public_key, pk.size()));

  // Seed import: only 32 bytes; expanded import derives the public key.
  PQDSA_KEY *from_seed = PQDSA_KEY_new();
  ASSERT_EQ(1, PQDSA_KEY_init(from_seed, d));
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    Bytes b(n, 0x77);
    CBS c;
    CBS_init(&c, b.data(), b.size());
    EXPECT_EQ(0, PQDSA_KEY_set_raw_keypair_from_seed(from_seed, &c)) << n;
    EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, last_reason());
  }
  CBS_init(&cs, seed.data(), 32);
  ASSERT_EQ(1, PQDSA_KEY_set_raw_keypair_from_seed(from_seed, &cs));
  EXPECT_EQ(0, memcmp(pk.data(), from_seed->public_key, pk.size()));
  EXPECT_EQ(0, memcmp(seed.data(), from_seed->seed, 32));
  PQDSA_KEY *from_sk = PQDSA_KEY_new();
  ASSERT_EQ(1, PQDSA_KEY_init(from_sk, d));
  CBS_init(&ck, sk.data(), sk.size());
  ASSERT_EQ(1, PQDSA_KEY_set_raw_private_key(from_sk, &ck));
  EXPECT_EQ(0, memcmp(pk.data(), from_sk->public_key, pk.size()));
  // The seed cannot be computed back from the expanded key, so none is stored.
  EXPECT_EQ(nullptr, from_sk->seed);
  CBS_init(&ck, bad_tr.data(), bad_tr.size());
  EXPECT_EQ(0, PQDSA_KEY_set_raw_private_key(from_sk, &ck));
  EXPECT_EQ(EVP_R_DECODE_ERROR, last_reason());
  CBS_init(&ck, sk.data(), sk.size() + 0 - 1);
  EXPECT_EQ(0, PQDSA_KEY_set_raw_private_key(from_sk, &ck));
  EXPECT_EQ(EVP_R_INVALID_BUFFER_SIZE, last_reason());

  PQDSA_KEY_free(key);
  PQDSA_KEY_free(both);
  PQDSA_KEY_free(from_seed);
  PQDSA_KEY_free(from_sk);
  PQDSA_KEY_free(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sets, MldsaKeyObjectSets, ::testing::Values(994, 995, 996));

}  // namespace
