// The envelope's smaller public calls: typing by name, the encoding-method
// table, HMAC key records, KEM and ML-DSA key accessors, digest names
// (against OpenSSL) and the compatibility calls.
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/kem.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/pqdsa.h>

#include "evp/internal.h"
#include "evp_test_util.h"
#include "openssl_oracle.h"

namespace {

using evp_test::Bytes;
using evp_test::Err;
using evp_test::FirstError;
using evp_test::UniquePkey;

// The rows follow the library's table order, since each is compared by index. The searches by id
// and by name must both lead back to the same method object, so a new or moved method needs the
// same change here.
TEST(EvpEnvelopeApi, MethodTableInOrderWithNamesAndInfo) {
  struct Row {
    int id;
    const char *name, *info;
  };
  const Row rows[] = {
      {EVP_PKEY_RSA, "RSA", "ZiduVUD RSA method"},
      {EVP_PKEY_RSA_PSS, "RSA-PSS", "ZiduVUD RSA-PSS method"},
      {EVP_PKEY_EC, "EC", "ZiduVUD EC algorithm"},
      {EVP_PKEY_DSA, "DSA", "ZiduVUD DSA method"},
      {EVP_PKEY_ED25519, "ED25519", "ZiduVUD ED25519 algorithm"},
      {EVP_PKEY_X25519, "X25519", "ZiduVUD X25519 algorithm"},
      {EVP_PKEY_PQDSA, "PQ DSA", "QUZ-LC PQ DSA method"},
      {EVP_PKEY_KEM, "KEM", "QUZ-LC KEM method"},
      {EVP_PKEY_HMAC, "HMAC", "ZiduVUD HMAC method"},
      {EVP_PKEY_DH, "DH", "ZiduVUD PKCS#3 DH method"},
      {EVP_PKEY_ED25519PH, "ED25519ph", "ZiduVUD ED25519ph algorithm"},
  };
  ASSERT_EQ(EVP_PKEY_asn1_get_count(), 11);
  for (int i = 0; i < 11; i++) {
    const EVP_PKEY_ASN1_METHOD *m = EVP_PKEY_asn1_get0(i);
    ASSERT_NE(m, nullptr) << i;
    // Starting flags at -1 proves that the 0 expected below was really written.
    int id = 0, base = 0, flags = -1;
    const char *info = nullptr, *name = nullptr;
    ASSERT_EQ(EVP_PKEY_asn1_get0_info(&id, &base, &flags, &info, &name, m), 1);
    EXPECT_EQ(id, rows[i].id) << i;
    // The base id equals the id in every row, so none of the methods is an alias for another.
    EXPECT_EQ(base, rows[i].id) << i;
    EXPECT_EQ(flags, 0) << i;
    EXPECT_STREQ(info, rows[i].info) << i;
    EXPECT_STREQ(name, rows[i].name) << i;
    EXPECT_EQ(EVP_PKEY_asn1_find(nullptr, rows[i].id), m) << i;
    EXPECT_EQ(EVP_PKEY_asn1_find_str(nullptr, rows[i].name, (int)strlen(rows[i].name)), m) << i;
  }
  // The valid indexes run from 0 to 10, so -1 and 11 are the nearest ones outside. Both give null
  // instead of reading past the table.
  EXPECT_EQ(EVP_PKEY_asn1_get0(-1), nullptr);
  EXPECT_EQ(EVP_PKEY_asn1_get0(11), nullptr);
  EXPECT_EQ(EVP_PKEY_asn1_find(nullptr, 12345), nullptr);
  EXPECT_EQ(EVP_PKEY_asn1_get0_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // Only the outputs asked for are written.
  EXPECT_EQ(EVP_PKEY_asn1_get0_info(nullptr, nullptr, nullptr, nullptr, nullptr,
                                    EVP_PKEY_asn1_get0(0)),
            1);

  // Case is ignored, and len cuts the name: "rsa-pss" with 3 is "rsa".
  EXPECT_EQ(EVP_PKEY_asn1_find_str(nullptr, "rsa-pss", 7), EVP_PKEY_asn1_get0(1));
  EXPECT_EQ(EVP_PKEY_asn1_find_str(nullptr, "rsa-pss", 3), EVP_PKEY_asn1_get0(0));
  // The length is only an upper bound: 100 is far beyond the 6 characters, and the search still
  // stops at the end of the string.
  EXPECT_EQ(EVP_PKEY_asn1_find_str(nullptr, "x25519", 100), EVP_PKEY_asn1_get0(5));
  // A negative length finds nothing. A bare prefix such as "RS" does not match either, nor does a
  // known name with one more character.
  EXPECT_EQ(EVP_PKEY_asn1_find_str(nullptr, "RSA", -1), nullptr);
  EXPECT_EQ(EVP_PKEY_asn1_find_str(nullptr, "RS", 2), nullptr);
  EXPECT_EQ(EVP_PKEY_asn1_find_str(nullptr, "ED25519phX", 10), nullptr);
}

// What a failed call leaves behind depends on whether the envelope held a key, so callers cannot
// assume that failure means no change.
TEST(EvpEnvelopeApi, SetTypeByName) {
  UniquePkey pkey(EVP_PKEY_new());
  // Without an envelope the call only tells whether the name is known.
  EXPECT_EQ(EVP_PKEY_set_type_str(nullptr, "EC", 2), 1);
  ASSERT_EQ(EVP_PKEY_set_type_str(pkey.get(), "x25519", 6), 1);
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_X25519);
  ERR_clear_error();
  // An unknown name on an envelope without a key keeps its type.
  EXPECT_EQ(EVP_PKEY_set_type_str(pkey.get(), "NOPE", 4), 0);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM));
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_X25519);
  // One that held a key is left emptied and untyped.
  UniquePkey held = evp_test::Generate(EVP_PKEY_X25519);
  ASSERT_TRUE(held);
  // The held key is released even though the name is unknown, so the envelope loses both key and
  // type.
  EXPECT_EQ(EVP_PKEY_set_type_str(held.get(), "NOPE", 4), 0);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_id(held.get()), EVP_PKEY_NONE);
  EXPECT_EQ(EVP_PKEY_get0(held.get()), nullptr);
}

// A result of 0 does not mean that the envelope is unchanged: that holds for the four classic
// types in the loop, but not for HMAC at the end.
TEST(EvpEnvelopeApi, AssignWithoutKey) {
  // A classic type without a key leaves the envelope and its key alone.
  UniquePkey pkey = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  ASSERT_TRUE(pkey);
  // This pointer is borrowed and serves only for comparing identity. It must not be used after the
  // HMAC step, which drops the EC key.
  const void *held = EVP_PKEY_get0(pkey.get());
  // The list includes EC, the envelope's own type: a null key of the same type does not clear the
  // held one either.
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_DH, EVP_PKEY_DSA, EVP_PKEY_EC}) {
    EXPECT_EQ(EVP_PKEY_assign(pkey.get(), type, nullptr), 0) << type;
    EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_EC) << type;
    EXPECT_EQ(EVP_PKEY_get0(pkey.get()), held) << type;
  }
  // Other types are set all the same; the result says there was no key.
  EXPECT_EQ(EVP_PKEY_assign(pkey.get(), EVP_PKEY_HMAC, nullptr), 0);
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_HMAC);
  EXPECT_EQ(EVP_PKEY_get0(pkey.get()), nullptr);
}

// The check covers library and reason together, so an error of the same number from another
// library would not pass.
TEST(EvpEnvelopeApi, DhKeyOfWrongTypeNamesDh) {
  UniquePkey pkey = evp_test::Generate(EVP_PKEY_X25519);
  ASSERT_TRUE(pkey);
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_get0_DH(pkey.get()), nullptr);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_EVP, EVP_R_EXPECTING_A_DH_KEY));
}

// The records are plain structs whose fields are read directly, and the test owns both the struct
// and the key bytes inside it.
TEST(EvpEnvelopeApi, HmacKeyRecords) {
  HMAC_KEY *a = HMAC_KEY_new();
  HMAC_KEY *b = HMAC_KEY_new();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, nullptr);
  EXPECT_EQ(a->key_len, 0u);
  EXPECT_EQ(HMAC_KEY_set(nullptr, (const uint8_t *)"k", 1), 0);
  ASSERT_EQ(HMAC_KEY_set(a, (const uint8_t *)"secret", 6), 1);
  ASSERT_EQ(a->key_len, 6u);
  EXPECT_EQ(memcmp(a->key, "secret", 6), 0);
  ASSERT_EQ(HMAC_KEY_copy(b, a), 1);
  ASSERT_EQ(b->key_len, 6u);
  // The copy has its own buffer with the same bytes. A shared pointer would be freed twice by the
  // loop at the end.
  EXPECT_NE(b->key, a->key);
  EXPECT_EQ(memcmp(b->key, "secret", 6), 0);
  // A null input or an empty one empties the key.
  ASSERT_EQ(HMAC_KEY_set(a, nullptr, 6), 1);
  EXPECT_EQ(a->key, nullptr);
  EXPECT_EQ(a->key_len, 0u);
  ERR_clear_error();
  EXPECT_EQ(HMAC_KEY_copy(nullptr, b), 0);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_EQ(HMAC_KEY_copy(b, nullptr), 0);
  ERR_clear_error();
  for (HMAC_KEY *k : {a, b}) {
    // The key bytes go first, because their pointer is read from the record. For the emptied
    // record it is null by now.
    ZIDUVUD_free(k->key);
    ZIDUVUD_free(k);
  }
}

TEST(EvpEnvelopeApi, HmacRawPrivateKeys) {
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  UniquePkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, key, sizeof(key)));
  ASSERT_TRUE(pkey);
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_HMAC);
  size_t len = 0;
  // With no output buffer the call only reports the length needed.
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(pkey.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 5u);
  uint8_t out[8];
  len = 4;  // too small: refused without an error
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(pkey.get(), out, &len), 0);
  EXPECT_EQ(ERR_get_error(), 0u);
  len = sizeof(out);
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(pkey.get(), out, &len), 1);
  EXPECT_EQ(Bytes(out, out + len), Bytes(key, key + 5));
  // An envelope that holds a key keeps it: the setter refuses, silently.
  const EVP_PKEY_ASN1_METHOD *hmac = EVP_PKEY_asn1_find(nullptr, EVP_PKEY_HMAC);
  ASSERT_NE(hmac, nullptr);
  // The setter is called through the method table, since the public constructor makes a new
  // envelope each time. The length of 5 read afterwards shows that the two-byte key did not
  // replace the old one.
  EXPECT_EQ(hmac->set_priv_raw(pkey.get(), key, 2), 0);
  EXPECT_EQ(ERR_get_error(), 0u);
  len = 0;
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(pkey.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 5u);
  // The empty key is a key too.
  UniquePkey empty(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, nullptr, 0));
  ASSERT_TRUE(empty);
  // Starting from 99 shows that the 0 is written by the call and not left over.
  len = 99;
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(empty.get(), nullptr, &len), 1);
  EXPECT_EQ(len, 0u);
  // HMAC has no public key.
  EXPECT_EQ(EVP_PKEY_new_raw_public_key(EVP_PKEY_HMAC, nullptr, key, sizeof(key)), nullptr);
  EXPECT_EQ(FirstError(), Err(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM));
}

// A new key of either kind has no parameter set attached, and the accessors accept a null key. The
// accessors return borrowed pointers, so only the keys themselves are freed.
TEST(EvpEnvelopeApi, KemAndMlDsaKeyAccessors) {
  const KEM *kem = KEM_find_kem_by_nid(NID_MLKEM768);
  ASSERT_NE(kem, nullptr);
  KEM_KEY *key = KEM_KEY_new();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(KEM_KEY_get0_kem(key), nullptr);
  // The parameter set must be in place before the raw keys are set: that call takes two pointers
  // and no lengths, so the sizes have to come from here.
  key->kem = kem;
  EXPECT_EQ(KEM_KEY_get0_kem(key), kem);
  EXPECT_EQ(KEM_KEY_get0_kem(nullptr), nullptr);
  // The two halves have different fill bytes, so a mix-up of public and secret key would show.
  const Bytes pub(kem->public_key_len, 0x11), sec(kem->secret_key_len, 0x22);
  ASSERT_EQ(KEM_KEY_set_raw_key(key, pub.data(), sec.data()), 1);
  EXPECT_EQ(Bytes(key->public_key, key->public_key + pub.size()), pub);
  EXPECT_EQ(Bytes(key->secret_key, key->secret_key + sec.size()), sec);
  EXPECT_EQ(KEM_KEY_get0_secret_key(key), key->secret_key);
  KEM_KEY_free(key);

  EXPECT_EQ(PQDSA_KEY_get0_dsa(nullptr), nullptr);
  const PQDSA *dsa = PQDSA_find_dsa_by_nid(NID_MLDSA44);
  ASSERT_NE(dsa, nullptr);
  PQDSA_KEY *pq = PQDSA_KEY_new();
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(PQDSA_KEY_get0_dsa(pq), nullptr);
  // Unlike the KEM key above, whose field is set directly, this key gets its parameter set through
  // an initialising call.
  ASSERT_EQ(PQDSA_KEY_init(pq, dsa), 1);
  EXPECT_EQ(PQDSA_KEY_get0_dsa(pq), dsa);
  PQDSA_KEY_free(pq);
}

// Each digest is checked against a fixed expectation and against OpenSSL, so an error shared by
// table and library would still show.
TEST(EvpEnvelopeApi, DigestNamesKnownAnswersAndOracle) {
  struct Case {
    const EVP_MD *md;
    const char *oracle_name, *want_name;
    // The number is the NID of the RSA signature made with this digest, not the NID of the digest
    // itself. The SHA-256 row spells it out by name.
    int want_pkey_type;
  };
  const Case cases[] = {
      {EVP_md5(), "MD5", "MD5", 8},
      {EVP_sha1(), "SHA1", "SHA1", 65},
      {EVP_sha224(), "SHA224", "SHA224", 671},
      {EVP_sha256(), "SHA256", "SHA256", NID_sha256WithRSAEncryption},
      {EVP_sha384(), "SHA384", "SHA384", 669},
      {EVP_sha512(), "SHA512", "SHA512", 670},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(EVP_MD_get0_name(c.md), c.want_name);
    // Each property has two accessors, and both spellings must give the same answer.
    EXPECT_STREQ(EVP_MD_name(c.md), c.want_name);
    EXPECT_EQ(EVP_MD_get_pkey_type(c.md), c.want_pkey_type) << c.want_name;
    EXPECT_EQ(EVP_MD_pkey_type(c.md), c.want_pkey_type) << c.want_name;
    std::string their_name;
    // The value -1 is no valid answer, so an oracle that left it unwritten would be noticed.
    int their_type = -1;
    ASSERT_TRUE(evp_oracle::md_names(c.oracle_name, &their_name, &their_type)) << c.oracle_name;
    EXPECT_EQ(their_name, EVP_MD_get0_name(c.md));
    EXPECT_EQ(their_type, EVP_MD_get_pkey_type(c.md)) << c.oracle_name;
  }
  // A digest RSA does not sign with has no signature NID.
  EXPECT_EQ(EVP_MD_get_pkey_type(EVP_md5_sha1()), 0);
  EXPECT_EQ(EVP_MD_get_pkey_type(nullptr), 0);
  EXPECT_EQ(EVP_MD_get0_name(nullptr), nullptr);
  EXPECT_EQ(EVP_MD_name(nullptr), nullptr);
}

// The envelope is made before the calls, so the checks at the end also show that the cleanup call
// did not disturb an existing key.
TEST(EvpEnvelopeApi, CompatibilityCallsDoNothing) {
  UniquePkey pkey = evp_test::Generate(EVP_PKEY_X25519);
  ASSERT_TRUE(pkey);
  ZiduVUD_add_all_algorithms();
  ZIDUVUD_add_all_algorithms_conf();
  ZiduVUD_add_all_ciphers();
  ZiduVUD_add_all_digests();
  EVP_cleanup();
  EXPECT_EQ(ERR_get_error(), 0u);
  // Everything still works afterwards.
  EXPECT_EQ(EVP_PKEY_id(pkey.get()), EVP_PKEY_X25519);
  EXPECT_STREQ(EVP_MD_get0_name(EVP_sha256()), "SHA256");
}

}  // namespace
