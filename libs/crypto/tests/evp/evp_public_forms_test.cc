// The envelope's remaining public calls: the bare-key SubjectPublicKeyInfo
// forms and i2d_PublicKey (judged by the key files of
// python3-cryptography-vectors), the operation-method getters with the slots
// each key type offers, the EC parameter encoding, the signature-context
// alias and the digest lookup by object.
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/dsa.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>

#include "evp/internal.h"
#include "evp_test_util.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::Err;
using evp_test::FirstError;
using evp_test::UniquePkey;

// Decodes public keys from vector files, encodes them again and compares the bytes, then checks
// method tables, a setter, signing contexts and digest lookups. VectorFile gives the input, and an
// unreadable file comes back as empty bytes, so each caller asserts that it got some before
// parsing. Expected forms come either from the file itself or from OwnPublicForm, which reads it
// with the byte-string parser and so does not judge the encoder by its own output. The error queue
// is shared by the tests of a thread, so a test that checks records clears or drains it first.
// Keys move through owned pointers, except where a raw pointer's ownership is the thing tested.
Bytes VectorFile(const std::string &relative) {
  std::ifstream in(quzlc_test::vectors_dir() + "/asymmetric/DER_Serialization/" + relative,
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A key type's own public form, taken from its SubjectPublicKeyInfo: the
// BIT STRING's bytes (RSAPublicKey, the EC point); for DSA those bytes (the
// INTEGER y) followed by the parameters' p, q and g in one SEQUENCE.
Bytes OwnPublicForm(const Bytes &spki, bool dsa) {
  // These are views into spki and own nothing, so the early returns need no cleanup, but spki must
  // outlive them.
  CBS cbs, seq, alg, oid, params, bits;
  CBS_init(&cbs, spki.data(), spki.size());
  // Each read moves its source forward. Taking the OID out of alg leaves the parameters as the
  // next element there, which the DSA branch reads later. An empty BIT STRING is refused because
  // its first byte is about to be skipped.
  if (!CBS_get_asn1(&cbs, &seq, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&seq, &alg, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&alg, &oid, CBS_ASN1_OBJECT) ||
      !CBS_get_asn1(&seq, &bits, CBS_ASN1_BITSTRING) || CBS_len(&bits) < 1) {
    return {};
  }
  // The first content byte of a BIT STRING counts its unused bits and is not part of the key:
  // content 00 04 ... gives a key that starts at 04.
  Bytes key(CBS_data(&bits) + 1, CBS_data(&bits) + CBS_len(&bits));
  if (!dsa) return key;
  // Reading the SEQUENCE strips its outer header, so params holds the three INTEGERs with their
  // own headers, ready to be copied behind y under one new header.
  if (!CBS_get_asn1(&alg, &params, CBS_ASN1_SEQUENCE)) return {};
  CBB cbb, body;
  // The length of body is not known yet; it is filled in when the builder is finished in CbbBytes.
  // That call also releases the buffer, so only the failure branch cleans up here.
  CBB_init(&cbb, 0);
  if (!CBB_add_asn1(&cbb, &body, CBS_ASN1_SEQUENCE) ||
      !CBB_add_bytes(&body, key.data(), key.size()) ||
      !CBB_add_bytes(&body, CBS_data(&params), CBS_len(&params))) {
    CBB_cleanup(&cbb);
    return {};
  }
  return evp_test::CbbBytes(&cbb);
}

// i2d output in a buffer of its own (the allocating form).
template <typename Key>
Bytes I2d(int (*i2d)(const Key *, uint8_t **), const Key *key, int *ret) {
  // A null pointer asks the encoder to allocate. A pointer to existing memory would be written
  // through and moved forward instead.
  uint8_t *der = nullptr;
  *ret = i2d(key, &der);
  Bytes out;
  // A result of 0 or -1 gives empty bytes, and the caller tells the two apart by *ret.
  if (*ret > 0) out.assign(der, der + *ret);
  // The buffer came from the library's allocator, so it goes back through the library's free once
  // out holds a copy.
  ZIDUVUD_free(der);
  return out;
}

// One body serves the three key types, with their decoder, encoder and free function passed in.
// The steps depend on each other: the length from the first encoding sizes the buffer, and the
// second decoding works on the key the first one left in held.
template <typename Key>
void BareFormRoundTrips(const char *file, Key *(*d2i)(Key **, const uint8_t **, long),
                        int (*i2d)(const Key *, uint8_t **), void (*free_key)(Key *)) {
  SCOPED_TRACE(file);
  const Bytes spki = VectorFile(file);
  ASSERT_FALSE(spki.empty()) << "missing vector file " << file;
  // Null here means there is no earlier key to replace. After the call key and held are the same
  // object with a single owner, which is why only held is freed at the end.
  Key *held = nullptr;
  const uint8_t *p = spki.data();
  Key *key = d2i(&held, &p, static_cast<long>(spki.size()));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key, held);
  // The input pointer must stop exactly at the end of the file, which shows that the whole
  // encoding was consumed.
  EXPECT_EQ(p, spki.data() + spki.size());
  int ret;
  EXPECT_EQ(I2d(i2d, static_cast<const Key *>(key), &ret), spki);
  EXPECT_EQ(ret, static_cast<int>(spki.size()));
  // Measuring and writing in place agree with the allocating form.
  EXPECT_EQ(i2d(key, nullptr), ret);
  Bytes buf(ret + 1, 0xAA);
  // The encoder advances the pointer it is given, so it gets a copy; buf.data() still marks the
  // start for the comparison below.
  uint8_t *w = buf.data();
  EXPECT_EQ(i2d(key, &w), ret);
  EXPECT_EQ(w, buf.data() + ret);
  // A second read replaces the caller's key.
  p = spki.data();
  // From here the first key belongs to the past: key must not be used again, because the decoder
  // has put another object in held.
  Key *again = d2i(&held, &p, static_cast<long>(spki.size()));
  EXPECT_EQ(again, held);
  EXPECT_NE(again, nullptr);
  free_key(held);
  // A null key writes nothing and gives 0.
  EXPECT_EQ(i2d(nullptr, nullptr), 0);
}

TEST(EvpPublicForms, BareKeySubjectPublicKeyInfo) {
  // The explicit type argument fixes all three function pointer types, so mixing the functions of
  // two key types does not compile.
  BareFormRoundTrips<RSA>("unenc-rsa-pkcs8.pub.der", d2i_RSA_PUBKEY, i2d_RSA_PUBKEY, RSA_free);
  BareFormRoundTrips<DSA>("unenc-dsa-pkcs8.pub.der", d2i_DSA_PUBKEY, i2d_DSA_PUBKEY, DSA_free);
  BareFormRoundTrips<EC_KEY>("ec_public_key.der", d2i_EC_PUBKEY, i2d_EC_PUBKEY, EC_KEY_free);
}

TEST(EvpPublicForms, BareKeyOfTheWrongTypeLeavesTheCaller) {
  struct Case {
    const char *file;
    int which;  // 0 RSA, 1 DSA, 2 EC
    // Zero stands for no fixed reason: the case then only demands that some error was recorded.
    int reason;
  };
  const Case cases[] = {
      {"ec_public_key.der", 0, EVP_R_EXPECTING_AN_RSA_KEY},
      {"unenc-rsa-pkcs8.pub.der", 1, EVP_R_EXPECTING_A_DSA_KEY},
      {"unenc-dsa-pkcs8.pub.der", 2, EVP_R_EXPECTING_A_EC_KEY_KEY},
      {"dsa_public_key_invalid_bit_string.der", 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes spki = VectorFile(c.file);
    ASSERT_FALSE(spki.empty());
    const uint8_t *p = spki.data();
    const long len = static_cast<long>(spki.size());
    // Address 1 is never a real key. A decoder that freed or read the caller's object on failure
    // would crash, and one that overwrote the pointer would fail the comparison.
    void *sentinel = reinterpret_cast<void *>(0x1);
    // Without this a record left by an earlier case could be taken for the first error of this
    // one.
    ERR_clear_error();
    bool got;
    if (c.which == 0) {
      RSA *out = static_cast<RSA *>(sentinel);
      got = d2i_RSA_PUBKEY(&out, &p, len) != nullptr;
      EXPECT_EQ(out, sentinel);
    } else if (c.which == 1) {
      DSA *out = static_cast<DSA *>(sentinel);
      got = d2i_DSA_PUBKEY(&out, &p, len) != nullptr;
      EXPECT_EQ(out, sentinel);
    } else {
      EC_KEY *out = static_cast<EC_KEY *>(sentinel);
      got = d2i_EC_PUBKEY(&out, &p, len) != nullptr;
      EXPECT_EQ(out, sentinel);
    }
    EXPECT_FALSE(got);
    // A failed read must not consume input, so a caller can try another decoder from the same
    // position.
    EXPECT_EQ(p, spki.data());
    const std::pair<int, int> first = FirstError();
    if (c.reason != 0) EXPECT_EQ(first, Err(ERR_LIB_EVP, c.reason));
    else EXPECT_NE(first.first, 0);
  }
  // The length is signed, so a negative one has to be refused before the null input is read.
  const uint8_t *p = nullptr;
  EXPECT_EQ(d2i_RSA_PUBKEY(nullptr, &p, -1), nullptr);
}

TEST(EvpPublicForms, PublicKeyInEachTypesOwnForm) {
  // RSA, DSA and EC keys are written in their own forms, which the
  // SubjectPublicKeyInfo carries (DSA's spread over the key and parameters).
  for (const char *file : {"unenc-rsa-pkcs8.pub.der", "unenc-dsa-pkcs8.pub.der",
                           "ec_public_key.der", "rsa_public_key.der"}) {
    SCOPED_TRACE(file);
    const Bytes spki = VectorFile(file);
    ASSERT_FALSE(spki.empty());
    const uint8_t *p = spki.data();
    UniquePkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ASSERT_TRUE(pkey);
    int ret;
    const Bytes bare = I2d<EVP_PKEY>(i2d_PublicKey, pkey.get(), &ret);
    // The file name decides whether the parameters are appended. A vector added to this list must
    // have "dsa" in its name exactly when it holds a DSA key.
    EXPECT_EQ(bare, OwnPublicForm(spki, strstr(file, "dsa") != nullptr));
    EXPECT_EQ(i2d_PublicKey(pkey.get(), nullptr), ret);
  }
  // Other types write the whole SubjectPublicKeyInfo.
  UniquePkey ed = evp_test::Generate(EVP_PKEY_ED25519);
  ASSERT_TRUE(ed);
  int ret, spki_ret;
  EXPECT_EQ(I2d<EVP_PKEY>(i2d_PublicKey, ed.get(), &ret),
            I2d<EVP_PKEY>(i2d_PUBKEY, ed.get(), &spki_ret));
  // The total is 2 bytes of outer header, 7 for the algorithm (2 + 5) and 35 for the BIT STRING (2
  // + 1 + 32 key bytes).
  EXPECT_EQ(ret, 44);
  // A type with no public form: both reasons, -1.
  static const uint8_t kKey[16] = {1, 2, 3};
  UniquePkey hmac(EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, kKey, sizeof(kKey)));
  ASSERT_TRUE(hmac);
  ERR_clear_error();
  uint8_t *der = nullptr;
  EXPECT_EQ(i2d_PublicKey(hmac.get(), &der), -1);
  EXPECT_EQ(der, nullptr);
  // Records come out oldest first, so the order of these two lines is part of the check, and the
  // empty third read proves there are exactly two.
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), EVP_R_UNSUPPORTED_ALGORITHM);
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), EVP_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
  EXPECT_EQ(ERR_get_error(), 0u);
}

// Which slots of a method are filled, as a string of the slot names.
std::string Slots(const EVP_PKEY_METHOD *m) {
  std::string s;
  auto add = [&](bool on, const char *name) {
    if (on) s += s.empty() ? name : std::string(" ") + name;
  };
  add(m->init, "init");
  add(m->copy, "copy");
  add(m->cleanup, "cleanup");
  add(m->keygen, "keygen");
  add(m->sign_init, "sign_init");
  add(m->sign, "sign");
  add(m->sign_message, "sign_message");
  add(m->verify_init, "verify_init");
  add(m->verify, "verify");
  add(m->verify_message, "verify_message");
  add(m->verify_recover, "verify_recover");
  add(m->encrypt, "encrypt");
  add(m->decrypt, "decrypt");
  add(m->derive, "derive");
  add(m->paramgen, "paramgen");
  add(m->ctrl, "ctrl");
  add(m->ctrl_str, "ctrl_str");
  add(m->keygen_deterministic, "keygen_deterministic");
  add(m->encapsulate_deterministic, "encapsulate_deterministic");
  add(m->encapsulate, "encapsulate");
  add(m->decapsulate, "decapsulate");
  return s;
}

TEST(EvpPublicForms, OperationMethodGettersAndTheirSlots) {
  struct Row {
    const EVP_PKEY_METHOD *(*getter)();
    int id;
    const char *slots;
  };
  // The comparison is exact, so a slot that is filled or emptied in a method needs its row changed
  // too, with the name in the place Slots gives it.
  const Row rows[] = {
      {EVP_PKEY_ec_pkey_meth, EVP_PKEY_EC,
       "init copy cleanup keygen sign verify derive paramgen ctrl ctrl_str"},
      {EVP_PKEY_hkdf_pkey_meth, EVP_PKEY_HKDF, "init copy cleanup derive ctrl ctrl_str"},
      {EVP_PKEY_hmac_pkey_meth, EVP_PKEY_HMAC, "init copy cleanup keygen ctrl ctrl_str"},
      {EVP_PKEY_ed25519_pkey_meth, EVP_PKEY_ED25519, "copy keygen sign_message verify_message"},
      {EVP_PKEY_ed25519ph_pkey_meth, EVP_PKEY_ED25519PH, "init copy cleanup sign verify ctrl"},
      {EVP_PKEY_kem_pkey_meth, EVP_PKEY_KEM,
       "init cleanup keygen keygen_deterministic encapsulate_deterministic encapsulate "
       "decapsulate"},
      {EVP_PKEY_pqdsa_pkey_meth, EVP_PKEY_PQDSA,
       "init copy cleanup keygen sign sign_message verify verify_message ctrl"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.id);
    const EVP_PKEY_METHOD *m = r.getter();
    ASSERT_NE(m, nullptr);
    // Two calls must return the same address: a method is one lasting table, not an object made
    // for each caller.
    EXPECT_EQ(m, r.getter());
    EXPECT_EQ(m->pkey_id, r.id);
    EXPECT_EQ(Slots(m), r.slots);
  }
}

TEST(EvpPublicForms, EcParameterEncodingIsNamedCurveOnly) {
  UniquePkey key = evp_test::Generate(EVP_PKEY_EC, NID_X9_62_prime256v1);
  ASSERT_TRUE(key);
  evp_test::UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_TRUE(ctx);
  // The null context goes through the same checks with the same results, so the answer depends on
  // the encoding value alone.
  for (EVP_PKEY_CTX *c : {ctx.get(), static_cast<EVP_PKEY_CTX *>(nullptr)}) {
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_set_ec_param_enc(c, OPENSSL_EC_NAMED_CURVE), 1);
    EXPECT_EQ(ERR_get_error(), 0u);
    for (int other : {0, 2, -1}) {
      EXPECT_EQ(EVP_PKEY_CTX_set_ec_param_enc(c, other), 0);
      EXPECT_EQ(FirstError(), Err(ERR_LIB_EVP, EVP_R_INVALID_PARAMETERS));
    }
  }
}

// A signature made under a context set by one name verifies under the same
// context set by the other, and not under another.
bool MldsaWithContext(EVP_PKEY *key, bool sign, bool alias, const Bytes &context, Bytes *sig) {
  // The array's terminating zero is part of the message, 12 bytes in all. Both directions use the
  // same sizeof, so they agree.
  static const uint8_t kMsg[] = "the message";
  evp_test::UniqueMdCtx md(EVP_MD_CTX_new());
  // This context belongs to md: it is not freed here and is valid only as long as md is.
  EVP_PKEY_CTX *pctx = nullptr;
  // The digest is null because ML-DSA takes the message itself. This call must come before the
  // context string is set, since it is what supplies pctx.
  if (!(sign ? EVP_DigestSignInit : EVP_DigestVerifyInit)(md.get(), &pctx, nullptr, nullptr,
                                                          key)) {
    return false;
  }
  if ((alias ? EVP_PKEY_CTX_set1_signature_context_string
             : EVP_PKEY_CTX_set_signature_context)(pctx, context.data(), context.size()) != 1) {
    return false;
  }
  if (!sign) return EVP_DigestVerify(md.get(), sig->data(), sig->size(), kMsg, sizeof(kMsg)) == 1;
  // The first signing call has no output buffer and only reports the size needed; the second takes
  // len as the room available and writes the signature.
  size_t len = 0;
  if (!EVP_DigestSign(md.get(), nullptr, &len, kMsg, sizeof(kMsg))) return false;
  sig->resize(len);
  return EVP_DigestSign(md.get(), sig->data(), &len, kMsg, sizeof(kMsg)) == 1;
}

TEST(EvpPublicForms, SignatureContextStringIsTheSameSetting) {
  evp_test::UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_PQDSA, nullptr));
  ASSERT_TRUE(gen);
  ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
  ASSERT_TRUE(EVP_PKEY_CTX_pqdsa_set_params(gen.get(), NID_MLDSA44));
  EVP_PKEY *raw = nullptr;
  ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &raw));
  // Ownership is taken only after generation has succeeded, so raw is never freed twice or by
  // hand.
  UniquePkey key(raw);
  const Bytes context = {'z', 'u', 'l'}, other = {'z', 'u', 'm'};
  Bytes sig;
  // Signed through the alias, then verified through each name, so both must store the same
  // setting.
  ASSERT_TRUE(MldsaWithContext(key.get(), true, true, context, &sig));
  EXPECT_TRUE(MldsaWithContext(key.get(), false, false, context, &sig));
  EXPECT_TRUE(MldsaWithContext(key.get(), false, true, context, &sig));
  EXPECT_FALSE(MldsaWithContext(key.get(), false, true, other, &sig));
  // Over 255 bytes is refused under either name.
  EXPECT_FALSE(MldsaWithContext(key.get(), true, true, Bytes(256, 7), &sig));
  EXPECT_TRUE(MldsaWithContext(key.get(), true, true, Bytes(255, 7), &sig));
  // The refused calls above may have left records, which would otherwise reach the next test.
  ERR_clear_error();
}

TEST(EvpPublicForms, DigestByObject) {
  ERR_clear_error();
  EXPECT_EQ(EVP_get_digestbyobj(nullptr), nullptr);
  // Built-in objects go by their NID, including digests without a DER
  // identifier of their own.
  EXPECT_EQ(EVP_get_digestbyobj(OBJ_nid2obj(NID_sha256)), EVP_sha256());
  // Found here by NID, while the same digest's raw OID bytes in the table below find nothing: the
  // two lookups do not cover the same set.
  EXPECT_EQ(EVP_get_digestbyobj(OBJ_nid2obj(NID_sha512_256)), EVP_sha512_256());
  EXPECT_EQ(EVP_get_digestbyobj(OBJ_nid2obj(NID_X9_62_prime256v1)), nullptr);
  // Objects made from raw OID bytes carry no NID: the bytes decide.
  struct Raw {
    const char *dotted;
    const EVP_MD *md;
  };
  const Raw raws[] = {
      {"2.16.840.1.101.3.4.2.1", EVP_sha256()},
      {"2.16.840.1.101.3.4.2.3", EVP_sha512()},
      {"1.2.840.113549.2.5", EVP_md5()},
      {"1.3.14.3.2.26", EVP_sha1()},
      {"2.16.840.1.101.3.4.2.6", nullptr},  // SHA-512/256: no row of the DER table
      {"1.2.3.4", nullptr},
  };
  for (const Raw &r : raws) {
    SCOPED_TRACE(r.dotted);
    CBB cbb;
    ASSERT_TRUE(CBB_init(&cbb, 16));
    ASSERT_TRUE(CBB_add_asn1_oid_from_text(&cbb, r.dotted, strlen(r.dotted)));
    const Bytes der = evp_test::CbbBytes(&cbb);
    ASN1_OBJECT *obj = ASN1_OBJECT_create(NID_undef, der.data(), der.size(), nullptr, nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(EVP_get_digestbyobj(obj), r.md);
    ASN1_OBJECT_free(obj);
  }
  // The queue was cleared at the top, so this covers every lookup above: an unknown or null object
  // is a quiet null.
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
