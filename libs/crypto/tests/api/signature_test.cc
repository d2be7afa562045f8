// Signature verification through the typed API: signatures made by the
// openssl tool (ECDSA in DER and converted to the fixed form, Ed25519, RSA
// PKCS#1 v1.5 and PSS), ML-DSA signed through the envelope, and the
// framework's edge cases.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bn.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/pqdsa.h>

#include "oracle.h"
#include "quzlc/api/signature.h"

namespace {

namespace sig = quzlc::api::signature;
namespace digest = quzlc::api::digest;
namespace encoding = quzlc::api::encoding;
using Bytes = std::vector<uint8_t>;

// A scratch folder with the openssl tool's keys and signatures.
class SigTool : public quzlc_test::ToolDir {
 public:
  // Writes the message file at construction, so commands can name msg at once and every test in
  // this file that uses the folder signs the same 11 bytes.
  SigTool() : ToolDir("quzlc-api-sig") { write("msg", Bytes{'s', 'i', 'g', 'n', 'e', 'd', ' ', 't', 'e', 'x', 't'}); }
};

// Two digits make one byte. The loop needs a full pair, so an odd last digit is dropped: "abc"
// gives the single byte ab, and an empty string gives no bytes.
Bytes SigHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// r || s, each padded to width, from a DER ECDSA-Sig-Value.
Bytes SigToFixed(const Bytes &der, size_t width) {
  // The parsed signature is owned here and freed below. The get0 calls only lend r and s, so both
  // must be copied out before the free. Input that does not parse gives an empty vector.
  ECDSA_SIG *s = ECDSA_SIG_from_bytes(der.data(), der.size());
  if (s == nullptr) return {};
  // DER integers have no fixed length: leading zero bytes are dropped, and a 00 is put in front
  // when the top bit is set. The fixed form needs both halves at full width, so with width 32 an r
  // of 31 significant bytes gets one leading 00.
  Bytes out(2 * width);
  BN_bn2bin_padded(out.data(), width, ECDSA_SIG_get0_r(s));
  BN_bn2bin_padded(out.data() + width, width, ECDSA_SIG_get0_s(s));
  ECDSA_SIG_free(s);
  return out;
}

// The SEC 1 point inside an EC SubjectPublicKeyInfo (its BIT STRING).
Bytes SigSpkiKeyBits(const Bytes &spki) {
  // These are views into spki, not copies. Bytes are copied only at the return, so spki must stay
  // alive and unchanged until then.
  CBS in, seq, bits;
  CBS_init(&in, spki.data(), spki.size());
  // Enters the outer SEQUENCE, steps over the AlgorithmIdentifier (a null output discards it) and
  // takes the BIT STRING. At least one content byte is required because the return skips one.
  if (!CBS_get_asn1(&in, &seq, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&seq, nullptr, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&seq, &bits, CBS_ASN1_BITSTRING) || CBS_len(&bits) < 1) {
    return {};
  }
  // The first content byte of a BIT STRING counts unused bits and is not part of the key. For
  // P-256 the content is 66 bytes, which leaves the 65-byte point.
  return Bytes(CBS_data(&bits) + 1, CBS_data(&bits) + CBS_len(&bits));
}

// curve and md are spelled the way the openssl command line wants them, and they must describe the
// same pair as asn1, since the tool signs by the names and the library verifies by the constant.
struct SigEcCase {
  const char *curve;
  const char *md;
  const sig::EcdsaVerificationAlgorithm *asn1;
  const sig::EcdsaVerificationAlgorithm *fixed;  // same curve and digest, or null
  // Must refuse the row's signature. Usually it differs from asn1 in the digest; in the secp256k1
  // row it differs in the curve and has the same SHA-256 digest.
  const sig::EcdsaVerificationAlgorithm *other_digest;
  // Bytes in each of r and s in the fixed form. P-521 needs 66, because 65 bytes hold only 520
  // bits.
  size_t width;
};

TEST(ApiSignature, EcdsaSignedByOpenSsl) {
  const SigEcCase cases[] = {
      {"P-256", "sha256", &sig::ECDSA_P256_SHA256_ASN1, &sig::ECDSA_P256_SHA256_FIXED,
       &sig::ECDSA_P256_SHA384_ASN1, 32},
      {"P-256", "sha512", &sig::ECDSA_P256_SHA512_ASN1, nullptr, &sig::ECDSA_P256_SHA256_ASN1, 32},
      {"P-384", "sha384", &sig::ECDSA_P384_SHA384_ASN1, &sig::ECDSA_P384_SHA384_FIXED,
       &sig::ECDSA_P384_SHA256_ASN1, 48},
      {"P-384", "sha512", &sig::ECDSA_P384_SHA512_ASN1, nullptr, &sig::ECDSA_P384_SHA384_ASN1, 48},
      {"P-521", "sha512", &sig::ECDSA_P521_SHA512_ASN1, &sig::ECDSA_P521_SHA512_FIXED,
       &sig::ECDSA_P521_SHA384_ASN1, 66},
      {"P-521", "sha256", &sig::ECDSA_P521_SHA256_ASN1, nullptr, &sig::ECDSA_P521_SHA512_ASN1, 66},
      {"secp256k1", "sha256", &sig::ECDSA_P256K1_SHA256_ASN1, nullptr, &sig::ECDSA_P256_SHA256_ASN1,
       32},
  };
  SigTool tool;
  const Bytes msg = tool.read("msg");
  for (const SigEcCase &c : cases) {
    SCOPED_TRACE(std::string(c.curve) + " " + c.md);
    // Each round overwrites key.pem, pub.der and sig.der, so the files are read right after the
    // command and before the next row runs.
    tool.run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + c.curve +
             " -out key.pem && openssl pkey -in key.pem -pubout -outform DER -out pub.der && "
             "openssl dgst -" + c.md + " -sign key.pem -out sig.der msg");
    const Bytes spki = tool.read("pub.der"), der = tool.read("sig.der");
    const Bytes point = SigSpkiKeyBits(spki);
    ASSERT_FALSE(point.empty());
    // The key may be given as a whole SubjectPublicKeyInfo or as the bare curve point. Both must
    // lead to the same key, and verify and verify_sig must agree on the point.
    EXPECT_TRUE(c.asn1->verify_sig(spki, msg, der).is_ok());
    EXPECT_TRUE(c.asn1->verify_sig(point, msg, der).is_ok());
    EXPECT_TRUE(c.asn1->verify(point, msg, der).is_ok());
    Bytes bad_msg = msg;
    bad_msg[0] ^= 1;
    EXPECT_FALSE(c.asn1->verify_sig(spki, bad_msg, der).is_ok());
    EXPECT_FALSE(c.other_digest->verify_sig(spki, msg, der).is_ok());
    // The digest form: the record's digest only.
    const digest::Digest d = digest::digest(*c.asn1->digest, msg);
    EXPECT_TRUE(c.asn1->verify_digest_sig(spki, d, der).is_ok());
    const digest::Digest wrong = digest::digest(*c.other_digest->digest, msg);
    // The secp256k1 row has SHA-256 on both sides, so its "wrong" digest is in fact the right one
    // and would verify. The check runs only where the digests differ.
    if (!(*c.other_digest->digest == *c.asn1->digest)) {
      EXPECT_FALSE(c.asn1->verify_digest_sig(spki, wrong, der).is_ok());
    }
    // Parsed once, verified the same way.
    auto parsed = sig::parse_public_key(point, *c.asn1);
    ASSERT_TRUE(parsed.is_ok());
    // The parsed key keeps the bytes it was given, here the bare point.
    EXPECT_EQ(point, Bytes(parsed.value().bytes().begin(), parsed.value().bytes().end()));
    EXPECT_TRUE(parsed.value().parsed_algorithm().parsed_verify_sig(parsed.value(), msg, der).is_ok());
    EXPECT_TRUE(
        parsed.value().parsed_algorithm().parsed_verify_digest_sig(parsed.value(), d, der).is_ok());
    // Only the point went in; the curve for the rebuilt SubjectPublicKeyInfo comes from the
    // algorithm named at parsing. The result must equal the tool's file byte for byte.
    EXPECT_EQ(spki, parsed.value().as_der().value());
    if (c.fixed != nullptr) {
      const Bytes fixed = SigToFixed(der, c.width);
      // An empty vector from SigToFixed stops here, before end() - 1 is formed from it below.
      ASSERT_EQ(2 * c.width, fixed.size());
      EXPECT_TRUE(c.fixed->verify_sig(spki, msg, fixed).is_ok());
      // The two signature formats are not interchangeable: a constant accepts only its own, in
      // either direction.
      EXPECT_FALSE(c.asn1->verify_sig(spki, msg, fixed).is_ok());
      EXPECT_FALSE(c.fixed->verify_sig(spki, msg, der).is_ok());
      // One byte short or long never reaches the verifier.
      EXPECT_FALSE(c.fixed->verify_sig(spki, msg, Bytes(fixed.begin(), fixed.end() - 1)).is_ok());
      Bytes longer = fixed;
      longer.push_back(0);
      EXPECT_FALSE(c.fixed->verify_sig(spki, msg, longer).is_ok());
      auto back = sig::convert_fixed_signature(c.fixed->id, fixed);
      ASSERT_TRUE(back.is_ok());
      // A pair of integers has just one DER encoding, so converting back must restore the tool's
      // signature exactly and not merely an equivalent one.
      EXPECT_EQ(der, back.value());
    }
  }
}

TEST(ApiSignature, Ed25519SignedByOpenSsl) {
  SigTool tool;
  tool.run("openssl genpkey -algorithm ED25519 -out key.pem && "
           "openssl pkey -in key.pem -pubout -outform DER -out pub.der && "
           "openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig");
  const Bytes msg = tool.read("msg"), spki = tool.read("pub.der"), s = tool.read("sig");
  // 44 bytes are a 12-byte DER header followed by the 32-byte key, which is why the raw key is cut
  // from the end. The length checks must come first for that cut to hold.
  ASSERT_EQ(44u, spki.size());
  ASSERT_EQ(64u, s.size());
  const Bytes raw(spki.end() - 32, spki.end());
  EXPECT_TRUE(sig::ED25519.verify_sig(raw, msg, s).is_ok());
  EXPECT_TRUE(sig::ED25519.verify_sig(spki, msg, s).is_ok());
  Bytes bad = s;
  // Bytes 0 to 31 of an Ed25519 signature hold R and the rest S; this changes one bit of R.
  bad[10] ^= 4;
  EXPECT_FALSE(sig::ED25519.verify_sig(raw, msg, bad).is_ok());
  Bytes longer = raw;
  longer.push_back(0);
  EXPECT_FALSE(sig::ED25519.verify_sig(longer, msg, s).is_ok());  // parsed as DER, fails
  // No digest form, whatever the arguments.
  EXPECT_FALSE(sig::ED25519.verify_digest_sig(raw, digest::digest(digest::kSha512, msg), s).is_ok());
  // Raw and DER keys both parse, keep their bytes and give the same DER.
  for (const Bytes &form : {raw, spki}) {
    auto parsed = sig::parse_public_key(form, sig::ED25519);
    ASSERT_TRUE(parsed.is_ok());
    EXPECT_EQ(form, Bytes(parsed.value().bytes().begin(), parsed.value().bytes().end()));
    EXPECT_EQ(spki, parsed.value().as_der().value());
    EXPECT_TRUE(sig::ED25519.parsed_verify_sig(parsed.value(), msg, s).is_ok());
    EXPECT_FALSE(sig::ED25519
                     .parsed_verify_digest_sig(parsed.value(), digest::digest(digest::kSha512, msg), s)
                     .is_ok());
  }
  // OpenSSL verifies what it signed with our re-encoded key too.
  auto parsed = sig::parse_public_key(raw, sig::ED25519);
  tool.write("ours.der", parsed.value().as_der().value());
  tool.run("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey ours.der -in msg -sigfile sig");
}

TEST(ApiSignature, RsaSignedByOpenSsl) {
  SigTool tool;
  // One key in two public encodings and three signatures. The first PSS signature has a salt as
  // long as its digest, 48 bytes for SHA-384. The other takes the longest salt that fits, 256 - 32
  // - 2 = 222 bytes for SHA-256.
  tool.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem && "
           "openssl pkey -in key.pem -pubout -outform DER -out spki.der && "
           "openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out pkcs1.der && "
           "openssl dgst -sha256 -sign key.pem -out v15.sig msg && "
           "openssl dgst -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest "
           "-sign key.pem -out pss.sig msg && "
           "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:max "
           "-sign key.pem -out pssmax.sig msg");
  const Bytes msg = tool.read("msg"), spki = tool.read("spki.der"), pkcs1 = tool.read("pkcs1.der");
  const Bytes v15 = tool.read("v15.sig"), pss = tool.read("pss.sig"), pssmax = tool.read("pssmax.sig");
  // Both encodings carry the same n and e, so each check must come out the same for either.
  for (const Bytes &key : {spki, pkcs1}) {
    EXPECT_TRUE(sig::RSA_PKCS1_2048_8192_SHA256.verify_sig(key, msg, v15).is_ok());
    EXPECT_TRUE(sig::RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY.verify_sig(key, msg, v15).is_ok());
    // v15 is a PKCS#1 v1.5 signature over SHA-256. This line changes only the digest and the next
    // one only the padding, so each is shown to matter by itself.
    EXPECT_FALSE(sig::RSA_PKCS1_2048_8192_SHA512.verify_sig(key, msg, v15).is_ok());
    EXPECT_FALSE(sig::RSA_PSS_2048_8192_SHA256.verify_sig(key, msg, v15).is_ok());
    // A 2048-bit key is below this constant's range, whatever the signature.
    EXPECT_FALSE(sig::RSA_PKCS1_3072_8192_SHA384.verify_sig(key, msg, pss).is_ok());
    EXPECT_TRUE(sig::RSA_PSS_2048_8192_SHA384.verify_sig(key, msg, pss).is_ok());
    EXPECT_FALSE(sig::RSA_PKCS1_2048_8192_SHA384.verify_sig(key, msg, pss).is_ok());
    // The constants take salt length = digest length only.
    EXPECT_FALSE(sig::RSA_PSS_2048_8192_SHA256.verify_sig(key, msg, pssmax).is_ok());
    const digest::Digest d256 = digest::digest(digest::kSha256, msg);
    EXPECT_TRUE(sig::RSA_PKCS1_2048_8192_SHA256.verify_digest_sig(key, d256, v15).is_ok());
    EXPECT_FALSE(sig::RSA_PKCS1_2048_8192_SHA384.verify_digest_sig(key, d256, v15).is_ok());
    const digest::Digest d384 = digest::digest(digest::kSha384, msg);
    EXPECT_TRUE(sig::RSA_PSS_2048_8192_SHA384.verify_digest_sig(key, d384, pss).is_ok());
    auto parsed = sig::parse_public_key(key, sig::RSA_PKCS1_2048_8192_SHA256);
    ASSERT_TRUE(parsed.is_ok());
    // Whichever encoding was parsed, the export is a SubjectPublicKeyInfo; a PKCS#1 input is
    // wrapped on the way out.
    EXPECT_EQ(spki, parsed.value().as_der().value());
    EXPECT_TRUE(sig::RSA_PKCS1_2048_8192_SHA256.parsed_verify_sig(parsed.value(), msg, v15).is_ok());
    // The key was parsed for a PKCS#1 v1.5 constant but verifies under a PSS one: parsing for RSA
    // does not tie the key to a padding or a digest.
    EXPECT_TRUE(sig::RSA_PSS_2048_8192_SHA384.parsed_verify_sig(parsed.value(), msg, pss).is_ok());
    EXPECT_TRUE(
        sig::RSA_PKCS1_2048_8192_SHA256.parsed_verify_digest_sig(parsed.value(), d256, v15).is_ok());
  }
  // The modulus size in bits, from PKCS#1 only.
  EXPECT_EQ(2048u, sig::RsaParameters::public_modulus_len(pkcs1).value());
  // The same key wrapped in a SubjectPublicKeyInfo is refused, so callers must pass the bare
  // RSAPublicKey.
  EXPECT_FALSE(sig::RsaParameters::public_modulus_len(spki).is_ok());

  // A 1024-bit key parses, but verifies only under the legacy constants.
  tool.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out small.pem && "
           "openssl pkey -in small.pem -pubout -outform DER -out small.der && "
           "openssl dgst -sha256 -sign small.pem -out small.sig msg");
  const Bytes small = tool.read("small.der"), small_sig = tool.read("small.sig");
  // The size range belongs to the verification step. Code that relies on parsing alone learns
  // nothing about whether the key is long enough for the constant.
  EXPECT_TRUE(sig::parse_public_key(small, sig::RSA_PKCS1_2048_8192_SHA256).is_ok());
  EXPECT_FALSE(sig::RSA_PKCS1_2048_8192_SHA256.verify_sig(small, msg, small_sig).is_ok());
  EXPECT_TRUE(
      sig::RSA_PKCS1_1024_8192_SHA256_FOR_LEGACY_USE_ONLY.verify_sig(small, msg, small_sig).is_ok());
}

TEST(ApiSignature, MlDsaThroughTheEnvelope) {
  struct Case {
    int nid;
    const sig::PqdsaVerificationAlgorithm *alg, *other;
  };
  // The other column names a different parameter set. Key and signature lengths differ between the
  // sets, so neither a raw nor a wrapped key may pass for its neighbour's.
  const Case cases[] = {{NID_MLDSA44, &sig::ML_DSA_44, &sig::ML_DSA_65},
                        {NID_MLDSA65, &sig::ML_DSA_65, &sig::ML_DSA_87},
                        {NID_MLDSA87, &sig::ML_DSA_87, &sig::ML_DSA_44}};
  const Bytes msg = {'m', 'l', '-', 'd', 's', 'a'};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nid);
    // The first byte is 7 and the other 31 are zero. A fixed seed gives the same key pair on every
    // run.
    uint8_t seed[32] = {7};
    EVP_PKEY *key = EVP_PKEY_pqdsa_new_raw_private_key(c.nid, seed, sizeof(seed));
    ASSERT_NE(nullptr, key);
    size_t pub_len = 0;
    // Called with a null buffer this reports only the length; the second call fills a buffer of
    // that size. Private keys and signatures are fetched by the same two steps.
    ASSERT_TRUE(EVP_PKEY_get_raw_public_key(key, nullptr, &pub_len));
    Bytes raw(pub_len);
    ASSERT_TRUE(EVP_PKEY_get_raw_public_key(key, raw.data(), &pub_len));
    CBB cbb;
    // Starts with no capacity and grows as the key is written. CBB_finish then hands the buffer to
    // the caller, so der is copied into spki and released with ZIDUVUD_free.
    CBB_init(&cbb, 0);
    ASSERT_TRUE(EVP_marshal_public_key(&cbb, key));
    uint8_t *der = nullptr;
    size_t der_len = 0;
    ASSERT_TRUE(CBB_finish(&cbb, &der, &der_len));
    const Bytes spki(der, der + der_len);
    ZIDUVUD_free(der);
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    // The digest argument is null because ML-DSA takes the message itself and not a digest made
    // beforehand. For the same reason the one-shot EVP_DigestSign is used.
    ASSERT_TRUE(EVP_DigestSignInit(&ctx, nullptr, nullptr, nullptr, key));
    size_t sig_len = 0;
    ASSERT_TRUE(EVP_DigestSign(&ctx, nullptr, &sig_len, msg.data(), msg.size()));
    Bytes s(sig_len);
    ASSERT_TRUE(EVP_DigestSign(&ctx, s.data(), &sig_len, msg.data(), msg.size()));
    // The context is cleaned up first and the key released after it. From here on only the byte
    // copies raw, spki and s are used.
    EVP_MD_CTX_cleanup(&ctx);
    EVP_PKEY_free(key);
    EXPECT_TRUE(c.alg->verify_sig(raw, msg, s).is_ok());
    EXPECT_TRUE(c.alg->verify_sig(spki, msg, s).is_ok());
    EXPECT_FALSE(c.other->verify_sig(raw, msg, s).is_ok());
    EXPECT_FALSE(c.other->verify_sig(spki, msg, s).is_ok());
    s[0] ^= 1;
    EXPECT_FALSE(c.alg->verify_sig(raw, msg, s).is_ok());
    // XOR with the same bit restores the signature. The digest check below must fail because
    // ML-DSA has no digest form here, not because of a damaged signature, and the parsed check
    // after it needs a valid one.
    s[0] ^= 1;
    EXPECT_FALSE(c.alg->verify_digest_sig(raw, digest::digest(digest::kSha256, msg), s).is_ok());
    auto parsed = sig::parse_public_key(spki, *c.alg);
    ASSERT_TRUE(parsed.is_ok());
    EXPECT_TRUE(c.alg->parsed_verify_sig(parsed.value(), msg, s).is_ok());
    auto wrong = sig::parse_public_key(spki, *c.other);
    ASSERT_FALSE(wrong.is_ok());
    // Unlike a wrong curve under ECDSA, a wrong parameter set is reported without a specific
    // reason.
    EXPECT_EQ("Unspecified", wrong.error().reason());
  }
}

TEST(ApiSignature, KeyRejectionsAndPrintableForms) {
  SigTool tool;
  tool.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem && "
           "openssl pkey -in p384.pem -pubout -outform DER -out p384.der && "
           "openssl genpkey -algorithm ED25519 -out ed.pem && "
           "openssl pkey -in ed.pem -pubout -outform DER -out ed.der");
  // The reason depends on the family that parses. An ECDSA constant reports WrongAlgorithm for an
  // EC key on another curve but InvalidEncoding for a key that is not EC. Ed25519 and RSA report
  // WrongAlgorithm for the foreign keys tried here. Callers that branch on the reason rely on
  // this.
  auto p384 = sig::parse_public_key(tool.read("p384.der"), sig::ECDSA_P256_SHA256_ASN1);
  ASSERT_FALSE(p384.is_ok());
  EXPECT_EQ("WrongAlgorithm", p384.error().reason());
  auto ed = sig::parse_public_key(tool.read("ed.der"), sig::ECDSA_P256_SHA256_ASN1);
  ASSERT_FALSE(ed.is_ok());
  EXPECT_EQ("InvalidEncoding", ed.error().reason());
  auto ec_as_ed = sig::parse_public_key(tool.read("p384.der"), sig::ED25519);
  ASSERT_FALSE(ec_as_ed.is_ok());
  EXPECT_EQ("WrongAlgorithm", ec_as_ed.error().reason());
  auto ed_as_rsa = sig::parse_public_key(tool.read("ed.der"), sig::RSA_PKCS1_2048_8192_SHA256);
  ASSERT_FALSE(ed_as_rsa.is_ok());
  EXPECT_EQ("WrongAlgorithm", ed_as_rsa.error().reason());
  // A point of the right length that is not on the curve.
  Bytes off_curve(65, 0x11);
  // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes. Length and form are thus right for
  // P-256, and only the curve equation is left to refuse it.
  off_curve[0] = 0x04;
  EXPECT_EQ("InvalidEncoding",
            sig::parse_public_key(off_curve, sig::ECDSA_P256_SHA256_ASN1).error().reason());
  // Empty bytes parse for no family.
  const Bytes empty;
  // The element type is spelled out because the four constants have different types, from which no
  // common one could be deduced; the loop needs them as pointers to the shared base.
  for (const sig::VerificationAlgorithm *a :
       std::initializer_list<const sig::VerificationAlgorithm *>{
           &sig::ECDSA_P256_SHA256_ASN1, &sig::ED25519, &sig::RSA_PKCS1_2048_8192_SHA256,
           &sig::ML_DSA_44}) {
    EXPECT_FALSE(sig::parse_public_key(empty, *a).is_ok()) << a->debug();
  }

  EXPECT_EQ("EcdsaVerificationAlgorithm { id: ECDSA_P256, digest: SHA256, sig_format: ASN1 }",
            sig::ECDSA_P256_SHA256_ASN1.debug());
  EXPECT_EQ("EcdsaVerificationAlgorithm { id: ECDSA_P521, digest: SHA512, sig_format: Fixed }",
            sig::ECDSA_P521_SHA512_FIXED.debug());
  EXPECT_EQ("EdDSAParameters", sig::ED25519.debug());
  EXPECT_EQ("{ RSA_PSS_2048_8192_SHA256 }", sig::RSA_PSS_2048_8192_SHA256.debug());
  EXPECT_EQ("PqdsaVerificationAlgorithm { id: ML_DSA_65 }", sig::ML_DSA_65.debug());
  const Bytes ed_der = tool.read("ed.der");
  const Bytes raw(ed_der.end() - 32, ed_der.end());
  auto parsed = sig::parse_public_key(raw, sig::ED25519);
  ASSERT_TRUE(parsed.is_ok());
  // Tests for a prefix only: find returns 0 when the text starts that way. The bytes that follow
  // belong to a key made anew on each run.
  EXPECT_EQ(0u, parsed.value().debug().find("ParsedPublicKey { algorithm: EdDSAParameters, bytes: "));
  EXPECT_EQ(sig::Family::kEd25519, parsed.value().algorithm().family());
}

// Ed25519 key pairs: RFC 8032's first vector, the seed and PKCS#8 forms,
// and signatures OpenSSL verifies.
TEST(ApiSignature, Ed25519KeyPairs) {
  const Bytes seed = SigHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes pub = SigHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes expected = SigHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto pair = sig::Ed25519KeyPair::from_seed_and_public_key(seed, pub);
  ASSERT_TRUE(pair.is_ok());
  EXPECT_EQ(pub, Bytes(pair.value().public_key().begin(), pair.value().public_key().end()));
  // Signs the empty message. Ed25519 uses no randomness when signing, so the result can be
  // compared with the published signature byte for byte.
  const sig::Signature s = pair.value().sign({});
  EXPECT_EQ(expected, Bytes(s.as_ref().begin(), s.as_ref().end()));
  EXPECT_TRUE(sig::ED25519.verify_sig(pub, {}, s.as_ref()).is_ok());
  auto kept = pair.value().seed();
  ASSERT_TRUE(kept.is_ok());
  EXPECT_EQ(seed, Bytes(kept.value().as_ref().begin(), kept.value().as_ref().end()));
  // The seed is secret, so its printable form leaves the parentheses empty; the key pair's form
  // below shows the public key alone.
  EXPECT_EQ("Ed25519Seed()", kept.value().debug());
  const std::string shown = pair.value().debug();
  EXPECT_EQ("Ed25519KeyPair { public_key: PublicKey(d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a) }",
            shown);

  // Seeds of the wrong length, and a public key that does not belong.
  EXPECT_EQ("InconsistentComponents",
            sig::Ed25519KeyPair::from_seed_unchecked(Bytes(seed.begin(), seed.end() - 1)).error().reason());
  Bytes longer = seed;
  longer.push_back(0);
  // The reason depends on the side of the error: 31 bytes above gave InconsistentComponents, while
  // 33 bytes give Unspecified.
  EXPECT_EQ("Unspecified", sig::Ed25519KeyPair::from_seed_unchecked(longer).error().reason());
  EXPECT_EQ("InconsistentComponents",
            sig::Ed25519KeyPair::from_seed_and_public_key(seed, Bytes(pub.begin(), pub.end() - 1))
                .error()
                .reason());
  Bytes flipped = pub;
  // Still 32 bytes long, so the length is in order and the refusal comes from comparing with the
  // public key that belongs to the seed.
  flipped[31] ^= 0x40;
  EXPECT_EQ("InconsistentComponents",
            sig::Ed25519KeyPair::from_seed_and_public_key(seed, flipped).error().reason());

  // PKCS#8 in both versions reads back; to_pkcs8 writes version 2 again.
  for (bool v2 : {true, false}) {
    SCOPED_TRACE(v2);
    auto doc = v2 ? sig::Ed25519KeyPair::generate_pkcs8() : sig::Ed25519KeyPair::generate_pkcs8v1();
    ASSERT_TRUE(doc.is_ok());
    // The document starts 30 len 02 01 v: SEQUENCE tag, a one-byte length, INTEGER tag, length 1,
    // value. Index 4 is therefore the version, which counts from zero: 1 for version 2 and 0 for
    // version 1.
    EXPECT_EQ(v2 ? 1 : 0, doc.value()[4]);  // the version INTEGER's value
    auto back = sig::Ed25519KeyPair::from_pkcs8_maybe_unchecked(doc.value());
    ASSERT_TRUE(back.is_ok());
    const Bytes again = back.value().to_pkcs8().value();
    EXPECT_EQ(1, again[4]);
    // The two versions differ in size, so the original is measured against an export of its own
    // version: to_pkcs8 for version 2, to_pkcs8v1 for version 1.
    EXPECT_EQ(doc.value().size(), v2 ? again.size() : back.value().to_pkcs8v1().value().size());
  }
  SigTool tool;
  tool.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in ec.pem -outform DER -out ec.der");
  // A well-formed document for another key type is told apart from bytes with no PKCS#8 inside.
  // The second input is a SEQUENCE of the announced three bytes whose content makes no sense.
  EXPECT_EQ("WrongAlgorithm",
            sig::Ed25519KeyPair::from_pkcs8_maybe_unchecked(tool.read("ec.der")).error().reason());
  EXPECT_EQ("InvalidEncoding",
            sig::Ed25519KeyPair::from_pkcs8_maybe_unchecked(Bytes{0x30, 0x03, 1, 2, 3}).error().reason());

  // A generated key's signature verifies with OpenSSL over our PKCS#8 and
  // with the verification constant.
  auto fresh = sig::Ed25519KeyPair::generate();
  ASSERT_TRUE(fresh.is_ok());
  const Bytes msg = tool.read("msg");
  const sig::Signature fs = fresh.value().sign(msg);
  tool.write("fresh.der", fresh.value().to_pkcs8v1().value());
  tool.write("fresh.sig", Bytes(fs.as_ref().begin(), fs.as_ref().end()));
  // There is no -pubin here: the tool reads our private key document and works out the public key
  // itself. A pass therefore covers both the export and the signature.
  tool.run("openssl pkeyutl -verify -rawin -keyform DER -inkey fresh.der -in msg -sigfile fresh.sig");
  EXPECT_TRUE(sig::ED25519.verify_sig(fresh.value().public_key(), msg, fs.as_ref()).is_ok());
}

// ECDSA key pairs: signatures in both formats verified by the constants
// and by the openssl tool, the import forms and their rejections.
TEST(ApiSignature, EcdsaKeyPairs) {
  // alg links to its verification constant, so only the digest name for the command line has to be
  // given beside it. The two must agree.
  struct Case {
    const sig::EcdsaSigningAlgorithm *alg;
    const char *md;
  };
  // P-521 appears with SHA-256 as well as SHA-512, since the digest is not fixed by the curve. The
  // last three rows repeat curves in the fixed signature format.
  const Case cases[] = {
      {&sig::ECDSA_P256_SHA256_ASN1_SIGNING, "sha256"}, {&sig::ECDSA_P384_SHA384_ASN1_SIGNING, "sha384"},
      {&sig::ECDSA_P521_SHA512_ASN1_SIGNING, "sha512"}, {&sig::ECDSA_P521_SHA256_ASN1_SIGNING, "sha256"},
      {&sig::ECDSA_P256_SHA256_FIXED_SIGNING, "sha256"}, {&sig::ECDSA_P384_SHA384_FIXED_SIGNING, "sha384"},
      {&sig::ECDSA_P521_SHA512_FIXED_SIGNING, "sha512"},
  };
  SigTool tool;
  const Bytes msg = tool.read("msg");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.alg->verification->debug());
    auto doc = sig::EcdsaKeyPair::generate_pkcs8(*c.alg);
    ASSERT_TRUE(doc.is_ok());
    auto pair = sig::EcdsaKeyPair::from_pkcs8(*c.alg, doc.value());
    ASSERT_TRUE(pair.is_ok());
    const Bytes pub(pair.value().public_key().begin(), pair.value().public_key().end());
    // The public key is handed out as an uncompressed point, marked by 04; the width calculation
    // below relies on that form.
    EXPECT_EQ(0x04, pub[0]);
    auto signature = pair.value().sign(msg);
    ASSERT_TRUE(signature.is_ok());
    const Bytes s(signature.value().as_ref().begin(), signature.value().as_ref().end());
    EXPECT_TRUE(c.alg->verification->verify_sig(pub, msg, s).is_ok());
    // OpenSSL verifies it (the fixed form converted to DER first).
    const bool fixed = c.alg->verification->sig_format == sig::EcdsaSignatureFormat::Fixed;
    tool.write("k8.der", doc.value());
    // The tool reads only DER signatures, so the fixed form is converted and the ASN.1 form is
    // written as it is.
    tool.write("s.der", fixed ? sig::convert_fixed_signature(c.alg->verification->id, s).value() : s);
    tool.run(std::string("openssl pkey -inform DER -in k8.der -pubout -out pub.pem && openssl dgst -") +
             c.md + " -verify pub.pem -signature s.der msg");
    if (fixed) {
      // The point is one marker byte and two coordinates: for P-256 (65 - 1) / 2 = 32 and a
      // 64-byte signature, for P-521 (133 - 1) / 2 = 66 and 132 bytes.
      const size_t width = (pub.size() - 1) / 2;
      EXPECT_EQ(2 * width, s.size());
    }
  }
  // Imports: PKCS#8 and RFC 5915 of one key, a key of another curve or
  // type, bytes that are neither, a public point of another key.
  tool.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out a.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in a.pem -outform DER -out a8.der && "
           "openssl ec -in a.pem -outform DER -out a5915.der && "
           "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out b.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in b.pem -outform DER -out b8.der && "
           "openssl genpkey -algorithm ED25519 -out e.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in e.pem -outform DER -out e8.der");
  const auto &p256 = sig::ECDSA_P256_SHA256_ASN1_SIGNING;
  auto from8 = sig::EcdsaKeyPair::from_private_key_der(p256, tool.read("a8.der"));
  auto from5915 = sig::EcdsaKeyPair::from_private_key_der(p256, tool.read("a5915.der"));
  ASSERT_TRUE(from8.is_ok() && from5915.is_ok());
  // The form with four iterators also compares lengths, so a key that is merely a prefix of the
  // other would not pass.
  EXPECT_TRUE(std::equal(from8.value().public_key().begin(), from8.value().public_key().end(),
                         from5915.value().public_key().begin(), from5915.value().public_key().end()));
  EXPECT_EQ("WrongAlgorithm", sig::EcdsaKeyPair::from_pkcs8(p256, tool.read("b8.der")).error().reason());
  EXPECT_EQ("WrongAlgorithm", sig::EcdsaKeyPair::from_pkcs8(p256, tool.read("e8.der")).error().reason());
  EXPECT_EQ("InvalidEncoding", sig::EcdsaKeyPair::from_pkcs8(p256, Bytes{1, 2, 3}).error().reason());
  // from_private_key_der accepts more than one encoding and answers unreadable bytes with
  // UnexpectedError, where from_pkcs8 above says InvalidEncoding for the same input.
  EXPECT_EQ("UnexpectedError",
            sig::EcdsaKeyPair::from_private_key_der(p256, Bytes{1, 2, 3}).error().reason());
  // The scalar with its own point, then with another key's point.
  auto other = sig::EcdsaKeyPair::generate(p256);
  ASSERT_TRUE(other.is_ok());
  const Bytes a_point(from8.value().public_key().begin(), from8.value().public_key().end());
  // The private scalar of a.pem, read through our own PKCS#8 reader.
  CBS cbs;
  // cbs will only point into this vector, so it needs a name and must live until the key has been
  // parsed.
  const Bytes a8 = tool.read("a8.der");
  CBS_init(&cbs, a8.data(), a8.size());
  EVP_PKEY *pk = EVP_parse_private_key(&cbs);
  ASSERT_NE(nullptr, pk);
  Bytes scalar(32);
  // The scalar is lent by pk and must be copied out before the free below. Padding to 32 bytes
  // keeps the length right when the number starts with zero bytes.
  BN_bn2bin_padded(scalar.data(), 32, EC_KEY_get0_private_key(EVP_PKEY_get0_EC_KEY(pk)));
  EVP_PKEY_free(pk);
  EXPECT_TRUE(sig::EcdsaKeyPair::from_private_key_and_public_key(p256, scalar, a_point).is_ok());
  const Bytes o_point(other.value().public_key().begin(), other.value().public_key().end());
  // Scalar and point are each valid on P-256; only the match between them is wrong. The accepted
  // pair above differs in the point alone.
  EXPECT_EQ("InconsistentComponents",
            sig::EcdsaKeyPair::from_private_key_and_public_key(p256, scalar, o_point).error().reason());
  // Only the start is compared, as the key is new on each run. 04 is again the marker of an
  // uncompressed point.
  EXPECT_EQ(0u, from8.value().debug().find("EcdsaKeyPair { public_key: EcdsaPublicKey(04"));
}

// The first "key <set> <seed> <public>" line of the committed ML-DSA vectors.
bool SigMldsaVector(const std::string &set, Bytes *seed, Bytes *pub) {
  // If the file cannot be opened, the first getline fails, the loop is skipped and the result is
  // false; the caller's ASSERT then stops the test.
  std::ifstream in(QUZLC_API_MLDSA_VECTORS);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, name, seed_hex, pub_hex;
    // Fields that a line does not have stay empty, so short or blank lines and other kinds of line
    // fail the test below and are passed over. The outputs are written only on a match.
    fields >> kind >> name >> seed_hex >> pub_hex;
    if (kind == "key" && name == set) {
      *seed = SigHex(seed_hex);
      *pub = SigHex(pub_hex);
      return true;
    }
  }
  return false;
}

// ML-DSA key pairs on the committed vectors of an independent
// implementation: keys from seeds, raw and PKCS#8 imports, signing.
TEST(ApiSignature, MlDsaKeyPairs) {
  // set is the name used in the vector file, alg the matching constant and other a different set
  // that must refuse the same key. sig_len is the exact signature length of the set.
  struct Case {
    const char *set;
    const sig::PqdsaSigningAlgorithm *alg, *other;
    size_t sig_len;
  };
  const Case cases[] = {{"44", &sig::ML_DSA_44_SIGNING, &sig::ML_DSA_65_SIGNING, 2420},
                        {"65", &sig::ML_DSA_65_SIGNING, &sig::ML_DSA_87_SIGNING, 3309},
                        {"87", &sig::ML_DSA_87_SIGNING, &sig::ML_DSA_44_SIGNING, 4627}};
  const Bytes msg = {'p', 'q'};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.set);
    Bytes seed, pub;
    ASSERT_TRUE(SigMldsaVector(c.set, &seed, &pub));
    auto pair = sig::PqdsaKeyPair::from_seed(*c.alg, seed);
    ASSERT_TRUE(pair.is_ok());
    // An ML-DSA key pair follows entirely from its 32-byte seed, so the public key must equal the
    // committed one.
    EXPECT_EQ(pub, Bytes(pair.value().public_key().begin(), pair.value().public_key().end()));
    // The caller provides the buffer and sign returns the length written. A buffer of exactly
    // sig_len is enough, while the call below with one byte less is refused.
    Bytes out(c.sig_len);
    auto len = pair.value().sign(msg, out);
    ASSERT_TRUE(len.is_ok());
    EXPECT_EQ(c.sig_len, len.value());
    EXPECT_TRUE(c.alg->verification->verify_sig(pub, msg, out).is_ok());
    EXPECT_FALSE(pair.value().sign(msg, std::span<uint8_t>(out.data(), c.sig_len - 1)).is_ok());
    // PKCS#8 (the seed form) reads back to the same key.
    auto doc = pair.value().to_pkcs8v1();
    ASSERT_TRUE(doc.is_ok());
    auto back = sig::PqdsaKeyPair::from_pkcs8(*c.alg, doc.value());
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(pub, Bytes(back.value().public_key().begin(), back.value().public_key().end()));
    EXPECT_EQ("Unspecified", sig::PqdsaKeyPair::from_pkcs8(*c.other, doc.value()).error().reason());
    // The raw private key names its own parameter set.
    EVP_PKEY *raw_key = EVP_PKEY_pqdsa_new_raw_private_key(
        c.alg->verification->id == sig::PqdsaId::ML_DSA_44   ? NID_MLDSA44
        : c.alg->verification->id == sig::PqdsaId::ML_DSA_65 ? NID_MLDSA65
                                                             : NID_MLDSA87,
        seed.data(), seed.size());
    ASSERT_NE(nullptr, raw_key);
    size_t sk_len = 0;
    // The expanded private key is taken through the EVP interface, first its length and then its
    // bytes. sk is a copy, so the EVP key can be released before the import.
    ASSERT_TRUE(EVP_PKEY_get_raw_private_key(raw_key, nullptr, &sk_len));
    Bytes sk(sk_len);
    ASSERT_TRUE(EVP_PKEY_get_raw_private_key(raw_key, sk.data(), &sk_len));
    EVP_PKEY_free(raw_key);
    auto from_raw = sig::PqdsaKeyPair::from_raw_private_key(*c.alg, sk);
    ASSERT_TRUE(from_raw.is_ok());
    EXPECT_EQ(pub, Bytes(from_raw.value().public_key().begin(), from_raw.value().public_key().end()));
    EXPECT_EQ("Unspecified", sig::PqdsaKeyPair::from_raw_private_key(*c.other, sk).error().reason());
    // A key of full length for another set gives Unspecified above. One byte less than this set's
    // own length gives InvalidEncoding.
    EXPECT_EQ("InvalidEncoding",
              sig::PqdsaKeyPair::from_raw_private_key(*c.alg, Bytes(sk.begin(), sk.end() - 1)).error().reason());
    // The seed is exactly 32 bytes, and here the reason tells the direction of the error: 31 is
    // TooSmall and 33 is TooLarge.
    EXPECT_EQ("TooSmall", sig::PqdsaKeyPair::from_seed(*c.alg, Bytes(31, 1)).error().reason());
    EXPECT_EQ("TooLarge", sig::PqdsaKeyPair::from_seed(*c.alg, Bytes(33, 1)).error().reason());
  }
  auto fresh = sig::PqdsaKeyPair::generate(sig::ML_DSA_65_SIGNING);
  ASSERT_TRUE(fresh.is_ok());
  // 1952 bytes is the public key length of ML-DSA-65.
  EXPECT_EQ(1952u, fresh.value().public_key().size());
  EXPECT_EQ("PqdsaKeyPair { algorithm: PqdsaSigningAlgorithm(PqdsaVerificationAlgorithm { id: ML_DSA_65 }) }",
            fresh.value().debug());
  // The private key view names its parameter set and nothing else.
  EXPECT_EQ("PqdsaPrivateKey(ML_DSA_65)", fresh.value().private_key().debug());
  // A key of another type is WrongAlgorithm, whereas an ML-DSA key of another set gave Unspecified
  // in the loop above.
  EXPECT_EQ("WrongAlgorithm",
            sig::PqdsaKeyPair::from_pkcs8(sig::ML_DSA_65_SIGNING,
                                          sig::Ed25519KeyPair::generate_pkcs8v1().value())
                .error()
                .reason());
}

// RSA key pairs: keys from the openssl tool in PKCS#8 and PKCS#1, signatures
// it verifies, the output-length rule and the size limits.
TEST(ApiSignature, RsaKeyPairs) {
  SigTool tool;
  // The 2048-bit key is written as PKCS#8 and as a PKCS#1 private key, with its public half in PEM
  // for the tool's own verification. The 1024-bit key serves only the size check.
  tool.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k8.der && "
           "openssl rsa -in k.pem -traditional -outform DER -out k1.der && "
           "openssl pkey -in k.pem -pubout -out pub.pem && "
           "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out small.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in small.pem -outform DER -out small.der");
  auto pair = sig::RsaKeyPair::from_pkcs8(tool.read("k8.der"));
  ASSERT_TRUE(pair.is_ok());
  auto same = sig::RsaKeyPair::from_der(tool.read("k1.der"));
  ASSERT_TRUE(same.is_ok());
  const Bytes pub(pair.value().public_key().begin(), pair.value().public_key().end());
  EXPECT_EQ(pub, Bytes(same.value().public_key().begin(), same.value().public_key().end()));
  // This length is in bytes, 2048 / 8 = 256, unlike the function of the same name on the next
  // line. That one also shows that pub is a PKCS#1 RSAPublicKey, the one form it reads.
  EXPECT_EQ(256u, pair.value().public_modulus_len());
  EXPECT_EQ(2048u, sig::RsaParameters::public_modulus_len(pub).value());  // bits here
  EXPECT_EQ(256u, pair.value().modulus().size());
  // 01 00 01 is 65537, the exponent the tool uses unless told otherwise; it is given without
  // leading zeros.
  EXPECT_EQ((Bytes{1, 0, 1}), Bytes(pair.value().exponent().begin(), pair.value().exponent().end()));
  const Bytes msg = tool.read("msg");
  struct Case {
    const sig::RsaSignatureEncoding *enc;
    const sig::RsaParameters *verify;
    const char *dgst_args;
  };
  // The digest and padding in dgst_args must match both constants of the row. For PSS the salt
  // length is stated as well, equal to the digest.
  const Case cases[] = {
      {&sig::RSA_PKCS1_SHA256, &sig::RSA_PKCS1_2048_8192_SHA256, "-sha256"},
      {&sig::RSA_PKCS1_SHA512, &sig::RSA_PKCS1_2048_8192_SHA512, "-sha512"},
      {&sig::RSA_PSS_SHA384, &sig::RSA_PSS_2048_8192_SHA384,
       "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.enc->debug());
    Bytes out(256);
    ASSERT_TRUE(pair.value().sign(*c.enc, msg, out).is_ok());
    EXPECT_TRUE(c.verify->verify_sig(pub, msg, out).is_ok());
    tool.write("s", out);
    tool.run(std::string("openssl dgst ") + c.dgst_args + " -verify pub.pem -signature s msg");
    Bytes from_digest(256);
    const digest::Digest d = digest::digest(*c.enc->digest, msg);
    ASSERT_TRUE(pair.value().sign_digest(*c.enc, d, from_digest).is_ok());
    // Verified against the whole message, which shows that sign hashes the same way as the
    // separate digest step. The two signatures are not compared, since PSS draws a new salt each
    // time.
    EXPECT_TRUE(c.verify->verify_sig(pub, msg, from_digest).is_ok());
    // A digest of another algorithm is refused.
    const digest::Digest other = digest::digest(digest::kSha1, msg);
    // SHA-1 is not the digest of a row above, so the refusal is expected for each encoding.
    EXPECT_FALSE(pair.value().sign_digest(*c.enc, other, from_digest).is_ok());
  }
  // Only a buffer of exactly the modulus length is written.
  for (size_t len : {0u, 255u, 257u}) {
    // The fill value makes a write visible: after a refused call the buffer must still be all ee.
    // A buffer one byte too long is refused as well, not partly filled.
    Bytes out(len, 0xee);
    EXPECT_FALSE(pair.value().sign(sig::RSA_PKCS1_SHA256, msg, out).is_ok()) << len;
    EXPECT_EQ(Bytes(len, 0xee), out);
  }
  EXPECT_EQ("TooSmall", sig::RsaKeyPair::from_pkcs8(tool.read("small.der")).error().reason());
  EXPECT_EQ("InvalidEncoding", sig::RsaKeyPair::from_pkcs8(Bytes{1, 2}).error().reason());
  // As with ECDSA, the reader that takes several encodings answers UnexpectedError where the
  // PKCS#8 reader above answers InvalidEncoding.
  EXPECT_EQ("UnexpectedError", sig::RsaKeyPair::from_der(Bytes{1, 2}).error().reason());
  Bytes pss_key;
  {
    std::ifstream in(quzlc_test::vectors_dir() + "/asymmetric/PKCS8/rsa_pss_2048.pem");
    // The extra parentheses round the first argument keep this a variable; without them the line
    // would declare a function.
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copied into the scratch folder so that the tool can convert the PEM key to PKCS#8 DER there.
    tool.write("pss.pem", Bytes(pem.begin(), pem.end()));
    tool.run("openssl pkcs8 -topk8 -nocrypt -in pss.pem -outform DER -out pss.der");
    pss_key = tool.read("pss.der");
  }
  // The document names RSASSA-PSS as its key algorithm and not rsaEncryption, and the key pair
  // import takes only the latter.
  EXPECT_EQ("WrongAlgorithm", sig::RsaKeyPair::from_pkcs8(pss_key).error().reason());
  EXPECT_EQ("{ RSA_PSS_SHA256 }", sig::RSA_PSS_SHA256.debug());
  // The PKCS#8 export reads back.
  auto doc = pair.value().to_pkcs8v1();
  ASSERT_TRUE(doc.is_ok());
  EXPECT_TRUE(sig::RsaKeyPair::from_pkcs8(doc.value()).is_ok());
}

// An RSA public key read alone: PKCS#1 RSAPublicKey and SubjectPublicKeyInfo
// (rsaEncryption and RSASSA-PSS) from the openssl tool give the same key,
// whose n and e are those the tool prints; what is not an RSA public key is
// refused with its reason.
TEST(ApiSignature, RsaPublicKeyFromDerAndItsComponents) {
  SigTool tool;
  // One key in both public encodings, with its modulus as text for comparison, then an RSA-PSS key
  // that must be accepted and an Ed25519 key that must be refused.
  tool.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem && "
           "openssl pkey -in k.pem -pubout -outform DER -out spki.der && "
           "openssl rsa -in k.pem -RSAPublicKey_out -outform DER -out pkcs1.der && "
           "openssl rsa -in k.pem -modulus -noout > modulus.txt && "
           "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss.pem && "
           "openssl pkey -in pss.pem -pubout -outform DER -out pss_spki.der && "
           "openssl genpkey -algorithm ED25519 -out ed.pem && "
           "openssl pkey -in ed.pem -pubout -outform DER -out ed_spki.der");
  const Bytes pkcs1 = tool.read("pkcs1.der");
  const Bytes modulus_text = tool.read("modulus.txt");  // "Modulus=<HEX>\n"
  // Cuts off the 8 characters of "Modulus=" and the line feed at the end. The length check below
  // catches a tool that prints the line differently.
  const std::string hex(modulus_text.begin() + 8, modulus_text.end() - 1);
  const Bytes n = SigHex(hex);
  ASSERT_EQ(256u, n.size());
  for (const char *file : {"pkcs1.der", "spki.der"}) {
    SCOPED_TRACE(file);
    auto pub = sig::RsaPublicKey::from_der(tool.read(file));
    ASSERT_TRUE(pub.is_ok()) << pub.error().reason();
    // The object keeps the PKCS#1 form whichever file it was read from, so both rounds compare
    // with pkcs1 and not with their own input.
    EXPECT_EQ(pkcs1, Bytes(pub.value().begin(), pub.value().end()));
    EXPECT_EQ(n, Bytes(pub.value().modulus().begin(), pub.value().modulus().end()));
    EXPECT_EQ((Bytes{1, 0, 1}), Bytes(pub.value().exponent().begin(), pub.value().exponent().end()));
    const sig::RsaPublicKeyComponents c = pub.value().components();
    // components gives the numbers as plain big-endian bytes. The modulus is exactly 256 bytes,
    // without the 00 that DER puts before a set top bit.
    EXPECT_EQ(n, c.n);
    EXPECT_EQ((Bytes{1, 0, 1}), c.e);
    auto spki = pub.value().as_der<encoding::PublicKeyX509Der>();
    ASSERT_TRUE(spki.is_ok());
    EXPECT_EQ(tool.read("spki.der"), Bytes(spki.value().as_ref().begin(), spki.value().as_ref().end()));
  }
  // For a public key alone the RSASSA-PSS identifier is accepted, unlike in the import of a key
  // pair, where it is WrongAlgorithm.
  auto pss = sig::RsaPublicKey::from_der(tool.read("pss_spki.der"));
  ASSERT_TRUE(pss.is_ok());
  EXPECT_EQ(256u, pss.value().modulus().size());
  struct Refused {
    Bytes der;
    const char *reason;
  };
  // The third row is a proper SEQUENCE holding one INTEGER, 5, so the exponent is missing. The
  // last is a good key cut short by one byte, which no longer fits its outer length. Nothing at
  // all counts as InvalidEncoding too.
  const Refused refused[] = {
      {tool.read("ed_spki.der"), "WrongAlgorithm"},
      {Bytes{}, "InvalidEncoding"},
      {Bytes{0x30, 0x03, 0x02, 0x01, 0x05}, "InvalidEncoding"},
      {Bytes(pkcs1.begin(), pkcs1.end() - 1), "InvalidEncoding"},
  };
  for (const Refused &r : refused) {
    EXPECT_EQ(r.reason, sig::RsaPublicKey::from_der(r.der).error().reason()) << r.der.size();
  }
  // The key pair's public key is the same kind of key.
  auto pair = sig::RsaKeyPair::from_pkcs8(
      [&] {
        // The file is made inside the lambda, so it is sure to exist when the return statement
        // reads it.
        tool.run("openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k8.der");
        return tool.read("k8.der");
      }());
  ASSERT_TRUE(pair.is_ok());
  EXPECT_EQ(n, pair.value().public_key().components().n);
}

// A component must be a positive big-endian number in its shortest form. A leading 00 is refused
// although the value would be the same 65537, and so are zero itself and an empty input.
TEST(ApiSignature, RsaPublicComponentToNumber) {
  struct Case {
    Bytes in;
    const char *reason;  // nullptr: accepted
    uint64_t value;
  };
  // 01 00 01 is 1 * 65536 + 0 * 256 + 1 = 65537. The value column is not read in the refused rows.
  const Case cases[] = {
      {{0x01, 0x00, 0x01}, nullptr, 65537},
      {{0x03}, nullptr, 3},
      {{0x00, 0x01, 0x00, 0x01}, "InvalidEncoding", 0},
      {{0x00}, "InvalidEncoding", 0},
      {{}, "InvalidEncoding", 0},
  };
  for (const Case &c : cases) {
    auto bn = sig::detail::rsa_public_component_to_bn(c.in);
    if (c.reason != nullptr) {
      EXPECT_EQ(c.reason, bn.error().reason()) << c.in.size();
      // A refused row has no number to read, so it must leave the round here.
      continue;
    }
    ASSERT_TRUE(bn.is_ok());
    uint64_t v = 0;
    // BN_get_u64 fails for a number beyond 64 bits, so the result is checked before v is compared.
    ASSERT_TRUE(BN_get_u64(bn.value().get(), &v));
    EXPECT_EQ(c.value, v);
  }
}

}  // namespace
