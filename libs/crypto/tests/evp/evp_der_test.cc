// SubjectPublicKeyInfo and PKCS#8 against OpenSSL both ways, the key files
// of python3-cryptography-vectors, and the codecs' edge cases.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/evp.h>

#include "evp_test_util.h"
#include "openssl_oracle.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::LastReason;
using evp_test::UniquePkey;

// Accepts a key only if it fills the whole buffer: the parser leaves trailing bytes in the cursor,
// so this wrapper checks for them, frees the key and returns null. That rejection queues no error
// of its own.
UniquePkey DerParsePublic(const Bytes &der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EVP_PKEY *pkey = EVP_parse_public_key(&cbs);
  if (pkey != nullptr && CBS_len(&cbs) != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return UniquePkey(pkey);
}

// The private counterpart, with the same rule that leftover bytes mean null.
UniquePkey DerParsePrivate(const Bytes &der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EVP_PKEY *pkey = EVP_parse_private_key(&cbs);
  if (pkey != nullptr && CBS_len(&cbs) != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return UniquePkey(pkey);
}

// A refused key comes back as an empty vector, which callers test for; the partly written builder
// is released first.
Bytes DerPublic(const EVP_PKEY *pkey) {
  CBB cbb;
  CBB_init(&cbb, 0);
  if (!EVP_marshal_public_key(&cbb, pkey)) {
    CBB_cleanup(&cbb);
    return {};
  }
  return evp_test::CbbBytes(&cbb);
}

// With v2 set, the version-2 writer is used, which appends the public key after the private one.
// As above, an empty result means the writer refused.
Bytes DerPrivate(const EVP_PKEY *pkey, bool v2 = false) {
  CBB cbb;
  CBB_init(&cbb, 0);
  if (!(v2 ? EVP_marshal_private_key_v2(&cbb, pkey) : EVP_marshal_private_key(&cbb, pkey))) {
    CBB_cleanup(&cbb);
    return {};
  }
  return evp_test::CbbBytes(&cbb);
}

// The parameter is the specification handed to the OpenSSL oracle; its prefix also decides which
// comparisons apply.
class EvpDerOracle : public testing::TestWithParam<const char *> {};

// OpenSSL generates a key and writes both structures; we parse them, write them back, and OpenSSL
// reads our output. Public encodings are the common currency: each private form is reduced to its
// public key before it is compared.
TEST_P(EvpDerOracle, BothWays) {
  const std::string spec = GetParam();
  Bytes spki, pkcs8;
  ASSERT_TRUE(evp_oracle::generate(spec, &spki, &pkcs8)) << spec;
  UniquePkey pub = DerParsePublic(spki);
  UniquePkey priv = DerParsePrivate(pkcs8);
  ASSERT_TRUE(pub && priv) << spec;
  // One key came from the SPKI and the other from the PKCS#8, so a result of 1 (equal) ties the
  // two parsers together.
  EXPECT_EQ(EVP_PKEY_cmp(pub.get(), priv.get()), 1);
  // Written back: the same key, always with a named curve. OpenSSL keeps
  // explicit parameters when it writes such a key again, so for those the
  // check is that it reads our named form back unchanged.
  const bool is_explicit = spec.rfind("EC-explicit", 0) == 0;
  // For a key with explicit parameters this differs from the input spki, so the later checks
  // compare against named and not spki.
  const Bytes named = DerPublic(pub.get());
  ASSERT_FALSE(named.empty());
  Bytes theirs;
  ASSERT_TRUE(evp_oracle::public_of(is_explicit ? named : spki, false, &theirs));
  EXPECT_EQ(named, theirs) << spec;
  // The private key must yield the same public encoding, which shows that its public half was
  // recovered on parsing.
  EXPECT_EQ(DerPublic(priv.get()), named) << spec;
  if (is_explicit) {
    // A curve identifier takes far fewer bytes than the written-out field, coefficients, generator
    // and order, so a shorter encoding shows the parameters were replaced.
    EXPECT_LT(named.size(), spki.size());
  }
  const Bytes ours = DerPrivate(priv.get());
  ASSERT_FALSE(ours.empty());
  ASSERT_TRUE(evp_oracle::public_of(ours, true, &theirs)) << spec;
  EXPECT_EQ(theirs, named);
  // Ours and OpenSSL's PKCS#8 agree byte for byte (not for EC: OpenSSL
  // writes the public key inside the ECPrivateKey, and the curve when it
  // was explicit).
  if (spec.rfind("EC", 0) != 0) {
    EXPECT_EQ(ours, pkcs8) << spec;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, EvpDerOracle,
                         testing::Values("RSA", "EC:P-256", "EC:P-384", "EC:P-521",
                                         "EC-explicit:P-256", "EC-explicit:P-384", "ED25519",
                                         "X25519"));

// The reverse direction: keys generated here are written in both forms, and OpenSSL must derive
// the same SPKI from each.
TEST(EvpDer, OursReadByOpenSsl) {
  for (int type : {EVP_PKEY_EC, EVP_PKEY_ED25519, EVP_PKEY_X25519}) {
    UniquePkey key = evp_test::Generate(type, type == EVP_PKEY_EC ? 415 : 0);
    ASSERT_TRUE(key);
    const Bytes spki = DerPublic(key.get());
    Bytes theirs;
    ASSERT_TRUE(evp_oracle::public_of(spki, false, &theirs)) << type;
    EXPECT_EQ(theirs, spki);
    ASSERT_TRUE(evp_oracle::public_of(DerPrivate(key.get()), true, &theirs)) << type;
    EXPECT_EQ(theirs, spki);
    if (type != EVP_PKEY_EC) {
      // OpenSSL 3.0 reads no version-2 structure; ours reads it back.
      const Bytes v2 = DerPrivate(key.get(), true);
      UniquePkey back = DerParsePrivate(v2);
      ASSERT_TRUE(back);
      EXPECT_EQ(EVP_PKEY_cmp(back.get(), key.get()), 1);
    } else {
      // There is no version-2 form for EC keys: the writer fails, which DerPrivate reports as an
      // empty vector.
      EXPECT_TRUE(DerPrivate(key.get(), true).empty());
      EXPECT_EQ(LastReason(), EVP_R_UNSUPPORTED_ALGORITHM);
    }
  }
}

// A file that can't be opened gives an empty vector, which the caller's emptiness check turns into
// a failure.
Bytes DerReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One vector file and how to read it: pem sends it through the oracle's PEM decoder first,
// is_private picks the private or public parser, and type is the key type the parse must report.
struct FileCase {
  const char *path;  // below asymmetric/
  bool pem;
  bool is_private;
  int type;
};

// Each file is decoded by us and by OpenSSL, and the two public keys are compared. SCOPED_TRACE
// names the file in any failure, since all of them share one loop.
TEST(EvpDer, KeyFilesOfTheVectors) {
  static const FileCase kFiles[] = {
      {"DER_Serialization/unenc-rsa-pkcs8.der", false, true, EVP_PKEY_RSA},
      {"DER_Serialization/unenc-rsa-pkcs8.pub.der", false, false, EVP_PKEY_RSA},
      {"DER_Serialization/rsa_public_key.der", false, false, EVP_PKEY_RSA},
      {"DER_Serialization/ec_public_key.der", false, false, EVP_PKEY_EC},
      {"DER_Serialization/ec_private_key.der", false, true, EVP_PKEY_EC},
      {"DER_Serialization/testrsa.der", false, true, EVP_PKEY_RSA},
      {"PKCS8/unenc-rsa-pkcs8.pem", true, true, EVP_PKEY_RSA},
      {"PKCS8/ec_private_key.pem", true, true, EVP_PKEY_EC},
      {"PKCS8/private.pem", true, true, EVP_PKEY_EC},
      {"PKCS8/ecc_private_with_rfc5915_ext.pem", true, true, EVP_PKEY_EC},
      {"PKCS8/rsa_pss_2048.pem", true, true, EVP_PKEY_RSA_PSS},
      {"PKCS8/rsa_pss_2048_hash.pem", true, true, EVP_PKEY_RSA_PSS},
      {"PKCS8/rsa_pss_2048_hash_mask.pem", true, true, EVP_PKEY_RSA_PSS},
      {"PKCS8/rsa_pss_2048_hash_mask_salt.pem", true, true, EVP_PKEY_RSA_PSS},
      {"PKCS8/rsa_pss_2048_pub.der", false, false, EVP_PKEY_RSA_PSS},
      {"Ed25519/ed25519-pkcs8.der", false, true, EVP_PKEY_ED25519},
      {"Ed25519/ed25519-pub.der", false, false, EVP_PKEY_ED25519},
      {"X25519/x25519-pkcs8.der", false, true, EVP_PKEY_X25519},
      {"X25519/x25519-pub.der", false, false, EVP_PKEY_X25519},
      {"DER_Serialization/unenc-dsa-pkcs8.der", false, true, EVP_PKEY_DSA},
      {"DER_Serialization/unenc-dsa-pkcs8.pub.der", false, false, EVP_PKEY_DSA},
      {"DER_Serialization/dsa_public_key.der", false, false, EVP_PKEY_DSA},
      {"DER_Serialization/dsa.1024.der", false, true, EVP_PKEY_DSA},
      {"DER_Serialization/dsa.2048.der", false, true, EVP_PKEY_DSA},
      {"DER_Serialization/dsa.3072.der", false, true, EVP_PKEY_DSA},
      {"PKCS8/unenc-dsa-pkcs8.pem", true, true, EVP_PKEY_DSA},
      {"PKCS8/unenc-dsa-pkcs8.pub.pem", true, false, EVP_PKEY_DSA},
      {"DH/dhpub.der", false, false, EVP_PKEY_DH},
  };
  const std::string dir = quzlc_test::vectors_dir() + "/asymmetric/";
  for (const FileCase &f : kFiles) {
    SCOPED_TRACE(f.path);
    Bytes der;
    if (f.pem) {
      ASSERT_TRUE(evp_oracle::pem_file_der(dir + f.path, &der));
    } else {
      der = DerReadFile(dir + f.path);
    }
    ASSERT_FALSE(der.empty());
    // The d2i functions advance p past what they consume, so comparing it with the end of der
    // afterwards proves that the whole file was one key.
    const uint8_t *p = der.data();
    // d2i_AutoPrivateKey works out the private format itself, so traditional and PKCS#8 files take
    // the same path.
    EVP_PKEY *raw = f.is_private ? d2i_AutoPrivateKey(nullptr, &p, (long)der.size())
                                 : d2i_PUBKEY(nullptr, &p, (long)der.size());
    UniquePkey key(raw);
    ASSERT_TRUE(key) << LastReason();
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(EVP_PKEY_id(key.get()), f.type);
    Bytes theirs;
    ASSERT_TRUE(evp_oracle::public_of(der, f.is_private, &theirs));
    if (f.type != EVP_PKEY_RSA_PSS) {
      // Same key; OpenSSL keeps explicit curves, we write named ones, which
      // OpenSSL reads back unchanged.
      UniquePkey from_theirs = DerParsePublic(theirs);
      // Keys are compared here instead of bytes, because the two libraries may encode the same
      // curve differently.
      ASSERT_TRUE(from_theirs);
      EXPECT_EQ(EVP_PKEY_cmp(from_theirs.get(), key.get()), 1);
      const Bytes ours = DerPublic(key.get());
      Bytes again;
      ASSERT_TRUE(evp_oracle::public_of(ours, false, &again));
      EXPECT_EQ(again, ours);
    } else {
      // Decode only: RSA-PSS keys are not written.
      EXPECT_TRUE(DerPublic(key.get()).empty());
      EXPECT_EQ(LastReason(), EVP_R_UNSUPPORTED_ALGORITHM);
    }
  }
}

// Starts from one valid Ed25519 key and edits single fields, so each rejection has one cause. The
// byte offsets rely on short DER lengths: the SPKI is a 12-byte header followed by the 32-byte
// key.
TEST(EvpDer, OuterStructureErrors) {
  UniquePkey ed = evp_test::Generate(EVP_PKEY_ED25519);
  Bytes spki = DerPublic(ed.get());
  // 12 + 32 = 44. The fixed offsets below hold only for this layout.
  ASSERT_EQ(spki.size(), 44u);
  // Trailing bytes stay in the cursor.
  Bytes trailing = spki;
  trailing.push_back(0xaa);
  CBS cbs;
  CBS_init(&cbs, trailing.data(), trailing.size());
  // The parser is called directly because DerParsePublic would reject the extra byte that this
  // check is about.
  UniquePkey parsed(EVP_parse_public_key(&cbs));
  EXPECT_TRUE(parsed);
  EXPECT_EQ(CBS_len(&cbs), 1u);
  // One unused bit in the BIT STRING.
  Bytes bad = spki;
  // Bytes 9, 10 and 11 are the BIT STRING's tag, its length 0x21 and its count of unused bits.
  bad[11] = 1;
  EXPECT_FALSE(DerParsePublic(bad));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);
  // An unknown algorithm with a bad BIT STRING: the lookup comes first.
  bad[8] = 0x71;
  EXPECT_FALSE(DerParsePublic(bad));
  EXPECT_EQ(LastReason(), EVP_R_UNSUPPORTED_ALGORITHM);
  // 31- and 33-byte keys.
  Bytes short_key = spki;
  short_key.pop_back();
  // Both enclosing lengths drop by one, the outer from 0x2a to 0x29 and the BIT STRING from 0x21
  // to 0x20. The DER stays well formed and only the key size is wrong.
  short_key[1]--;
  short_key[10]--;
  EXPECT_FALSE(DerParsePublic(short_key));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);
  // NULL parameters where they must be absent.
  static const uint8_t kEdNullParams[] = {0x30, 0x2c, 0x30, 0x07, 0x06, 0x03, 0x2b, 0x65,
                                          0x70, 0x05, 0x00, 0x03, 0x21, 0x00};
  Bytes with_null(kEdNullParams, kEdNullParams + sizeof(kEdNullParams));
  with_null.insert(with_null.end(), spki.end() - 32, spki.end());
  EXPECT_FALSE(DerParsePublic(with_null));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);

  // PKCS#8: version 0 with a publicKey, a wrong publicKey in version 2,
  // attributes then publicKey (accepted), publicKey then attributes.
  Bytes v2 = DerPrivate(ed.get(), true);
  ASSERT_FALSE(v2.empty());
  Bytes v0_with_pub = v2;
  // Byte 4 is the version's value, after the 2-byte outer header and the INTEGER's tag and length.
  // Versions are encoded from zero, so version 2 is stored as 1.
  v0_with_pub[4] = 0;
  EXPECT_FALSE(DerParsePrivate(v0_with_pub));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);
  Bytes wrong_pub = v2;
  // The last byte belongs to the embedded public key, which now disagrees with the one derived
  // from the private key.
  wrong_pub.back() ^= 1;
  EXPECT_FALSE(DerParsePrivate(wrong_pub));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);
  Bytes version3 = v2;
  version3[4] = 2;
  EXPECT_FALSE(DerParsePrivate(version3));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);
  const Bytes v1 = DerPrivate(ed.get());
  // Both forms have a 2-byte outer header and a 1-byte version, so what v2 holds beyond the length
  // of v1 is exactly the public key element: 83 - 48 = 35 bytes.
  const Bytes pub_element(v2.begin() + v1.size(), v2.end());
  static const uint8_t kAttributes[] = {0xa0, 0x02, 0x05, 0x00};
  // Copies the contents without the outer header, which is rebuilt once the length is known.
  // Offsets therefore shift by two, and the version is at index 2.
  Bytes attrs_then_pub(v1.begin() + 2, v1.end());
  attrs_then_pub.insert(attrs_then_pub.end(), kAttributes, kAttributes + 4);
  attrs_then_pub.insert(attrs_then_pub.end(), pub_element.begin(), pub_element.end());
  attrs_then_pub[2] = 1;  // version 2
  // The size is read before the header goes in, so it counts the contents alone: 46 + 4 + 35 = 85.
  // Being below 128, it fits a single length byte.
  attrs_then_pub.insert(attrs_then_pub.begin(), {0x30, (uint8_t)attrs_then_pub.size()});
  EXPECT_TRUE(DerParsePrivate(attrs_then_pub)) << LastReason();
  // The same pieces in the other order, so the order alone explains the refusal.
  Bytes pub_then_attrs(v1.begin() + 2, v1.end());
  pub_then_attrs.insert(pub_then_attrs.end(), pub_element.begin(), pub_element.end());
  pub_then_attrs.insert(pub_then_attrs.end(), kAttributes, kAttributes + 4);
  pub_then_attrs[2] = 1;
  pub_then_attrs.insert(pub_then_attrs.begin(), {0x30, (uint8_t)pub_then_attrs.size()});
  EXPECT_FALSE(DerParsePrivate(pub_then_attrs));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);

  // A public-only key has no PKCS#8 form.
  uint8_t raw[32];
  size_t raw_len = sizeof(raw);
  ASSERT_TRUE(EVP_PKEY_get_raw_public_key(ed.get(), raw, &raw_len));
  // Rebuilding from the raw public bytes gives a key of the same type without its private half.
  UniquePkey pub_only(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, raw_len));
  EXPECT_TRUE(DerPrivate(pub_only.get()).empty());
  EXPECT_EQ(evp_test::FirstError().second, EVP_R_NOT_A_PRIVATE_KEY);

  // The legacy forms' conventions.
  const uint8_t *p = spki.data();
  EXPECT_EQ(d2i_PUBKEY(nullptr, &p, -1), nullptr);
  // A negative length returns null without queueing an error, so this also needs the queue to be
  // empty beforehand.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(i2d_PUBKEY(nullptr, nullptr), 0);
  // With no output pointer the call just returns the encoded length.
  EXPECT_EQ(i2d_PUBKEY(ed.get(), nullptr), 44);
}

// Patches identifiers inside real RSA encodings. The 1024-bit size fixes the length forms, and
// with them the offsets used here; the asserts on individual bytes guard that layout.
TEST(EvpDer, RsaParametersAndAlternativeIdentifiers) {
  UniquePkey rsa = evp_test::Generate(EVP_PKEY_RSA, 0, 1024);
  ASSERT_TRUE(rsa);
  const Bytes spki = DerPublic(rsa.get());
  // Parameters absent: SEQUENCE { OID } only.
  Bytes absent = spki;
  // spki: 30 81 9f 30 0d 06 09 <9 bytes> 05 00 03 ...
  ASSERT_EQ(absent[3], 0x30);
  ASSERT_EQ(absent[16], 0x05);
  absent.erase(absent.begin() + 16, absent.begin() + 18);
  // The 2-byte NULL is gone, so the algorithm's length falls from 0x0d to 0x0b and the outer one
  // from 0x9f to 0x9d, which is still above 127 and keeps its long form.
  absent[4] = 0x0b;
  absent[2] -= 2;
  UniquePkey a = DerParsePublic(absent);
  ASSERT_TRUE(a);
  EXPECT_EQ(EVP_PKEY_cmp(a.get(), rsa.get()), 1);
  // RSAES-OAEP's identifier loads as a plain RSA key.
  Bytes oaep = spki;
  // The identifier occupies bytes 7 to 15; changing its last byte from 1 to 7 turns rsaEncryption
  // into RSAES-OAEP.
  oaep[15] = 0x07;
  UniquePkey o = DerParsePublic(oaep);
  ASSERT_TRUE(o);
  EXPECT_EQ(EVP_PKEY_id(o.get()), EVP_PKEY_RSA);
  // A PKCS#8 RSA key without NULL parameters fails.
  Bytes pkcs8 = DerPrivate(rsa.get());
  ASSERT_FALSE(pkcs8.empty());
  // Adds up what precedes the NULL: the 4-byte outer header, 3 bytes of version, the 2-byte
  // algorithm header and the 11-byte identifier, so 20. Zero stands for an unexpected length form
  // and stops the test at the next line.
  const size_t null_at = pkcs8[1] == 0x82 ? 4 + 3 + 2 + 11 : 0;
  ASSERT_NE(null_at, 0u);
  ASSERT_EQ(pkcs8[null_at], 0x05);
  Bytes no_params = pkcs8;
  no_params.erase(no_params.begin() + null_at, no_params.begin() + null_at + 2);
  no_params[null_at - 12 + 1] -= 2;  // AlgorithmIdentifier length
  const size_t outer = (size_t(pkcs8[2]) << 8 | pkcs8[3]) - 2;
  no_params[2] = uint8_t(outer >> 8);
  no_params[3] = uint8_t(outer);
  EXPECT_FALSE(DerParsePrivate(no_params));
  EXPECT_EQ(LastReason(), EVP_R_DECODE_ERROR);
}

}  // namespace

namespace {

// Runs the check functions through contexts with a full key, a public key, no key, no context and
// an unsupported type. The error reason tells these refusals apart, since the return value is
// false for each.
TEST(EvpKeyChecks, ByType) {
  UniquePkey ec = evp_test::Generate(EVP_PKEY_EC, 415);
  evp_test::UniquePkeyCtx ctx(EVP_PKEY_CTX_new(ec.get(), nullptr));
  EXPECT_TRUE(EVP_PKEY_check(ctx.get()));
  EXPECT_TRUE(EVP_PKEY_public_check(ctx.get()));
  // Key and public checks work on this EC context, but parameter checks are refused for the type
  // even though a key is present.
  EXPECT_FALSE(EVP_PKEY_param_check(ctx.get()));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  // A public EC key passes the public check only.
  const Bytes spki = DerPublic(ec.get());
  // Going through the SPKI drops the private key, leaving a public-only key on the same curve.
  UniquePkey pub = DerParsePublic(spki);
  evp_test::UniquePkeyCtx pub_ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
  EXPECT_TRUE(EVP_PKEY_public_check(pub_ctx.get()));
  EXPECT_FALSE(EVP_PKEY_check(pub_ctx.get()));
  EXPECT_EQ(LastReason(), EVP_R_MISSING_PRIVATE_KEY);
  // A context made from a type alone has no key to check, which is reported differently from a key
  // without its private half.
  evp_test::UniquePkeyCtx keyless(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EXPECT_FALSE(EVP_PKEY_check(keyless.get()));
  EXPECT_EQ(LastReason(), EVP_R_NO_KEY_SET);
  EXPECT_FALSE(EVP_PKEY_check(nullptr));
  EXPECT_EQ(LastReason(), ERR_R_PASSED_NULL_PARAMETER);
  UniquePkey x = evp_test::Generate(EVP_PKEY_X25519);
  evp_test::UniquePkeyCtx x_ctx(EVP_PKEY_CTX_new(x.get(), nullptr));
  // This key does have a private half, so the refusal is about the X25519 type and not about
  // missing material.
  EXPECT_FALSE(EVP_PKEY_check(x_ctx.get()));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  UniquePkey rsa = evp_test::Generate(EVP_PKEY_RSA, 0, 1024);
  evp_test::UniquePkeyCtx rsa_ctx(EVP_PKEY_CTX_new(rsa.get(), nullptr));
  EXPECT_TRUE(EVP_PKEY_check(rsa_ctx.get()));
}

}  // namespace
