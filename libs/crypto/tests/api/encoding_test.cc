// The key encodings of the typed API: every conversion a key type exports,
// read back by the openssl tool (and the tool's keys read by us), and the EC
// and RSA codecs' acceptance and rejection reasons.
#include "quzlc/api/encoding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bn.h>
#include <quzlc/ec.h>
#include <quzlc/evp.h>
#include <quzlc/obj.h>

#include "quzlc/api/agreement.h"
#include "quzlc/api/rsa_encryption.h"
#include "quzlc/api/signature.h"
#include "oracle.h"

namespace {

namespace enc = quzlc::api::encoding;
namespace ecenc = quzlc::api::ec::encoding;
namespace rsaenc = quzlc::api::rsa::encoding;
namespace sig = quzlc::api::signature;
using Bytes = std::vector<uint8_t>;

// The interfaces are what the key types say they export, and nothing else.
static_assert(enc::AsBigEndian<sig::EcdsaPrivateKey, enc::EcPrivateKeyBin>);
static_assert(enc::AsDer<sig::EcdsaPrivateKey, enc::EcPrivateKeyRfc5915Der>);
// The scalar and RFC 5915 forms are the only private exports asserted for this type; a PKCS#8
// export added to it would break the build here.
static_assert(!enc::AsDer<sig::EcdsaPrivateKey, enc::Pkcs8V1Der>);
static_assert(enc::AsDer<sig::EcdsaPublicKey, enc::PublicKeyX509Der>);
static_assert(enc::AsBigEndian<sig::EcdsaPublicKey, enc::EcPublicKeyCompressedBin>);
static_assert(enc::AsBigEndian<sig::EcdsaPublicKey, enc::EcPublicKeyUncompressedBin>);
static_assert(enc::AsDer<sig::Ed25519KeyPair, enc::Pkcs8V1Der>);
static_assert(enc::AsDer<sig::Ed25519KeyPair, enc::Pkcs8V2Der>);
static_assert(enc::AsBigEndian<sig::Ed25519Seed, enc::Curve25519SeedBin>);
static_assert(enc::AsDer<sig::Ed25519PublicKey, enc::PublicKeyX509Der>);
static_assert(enc::AsDer<sig::PqdsaPrivateKey, enc::Pkcs8V1Der>);
static_assert(enc::AsRawBytes<sig::PqdsaPrivateKey, enc::PqdsaPrivateKeyRaw>);
// A form is tied to one kind of export: PKCS#8 is reachable as DER for this key, not as raw bytes.
static_assert(!enc::AsRawBytes<sig::PqdsaPrivateKey, enc::Pkcs8V1Der>);
static_assert(enc::AsDer<sig::PqdsaPublicKey, enc::PublicKeyX509Der>);
static_assert(enc::AsDer<sig::RsaKeyPair, enc::Pkcs8V1Der>);
// Unlike Ed25519 above, RSA key pairs export only version 1 of PKCS#8.
static_assert(!enc::AsDer<sig::RsaKeyPair, enc::Pkcs8V2Der>);
static_assert(enc::AsDer<sig::RsaPublicKey, enc::PublicKeyX509Der>);
static_assert(enc::AsDer<sig::ParsedPublicKey, enc::PublicKeyX509Der>);
static_assert(enc::AsDer<quzlc::api::rsa_encryption::PrivateDecryptingKey, enc::Pkcs8V1Der>);
static_assert(enc::AsDer<quzlc::api::rsa_encryption::PublicEncryptingKey, enc::PublicKeyX509Der>);

// A working directory together with the openssl command. The tests write inputs into it, run
// commands that name files by relative path, and read the results back. Names are reused between
// loop passes, so each pass must write a file before reading it.
class EncTool : public quzlc_test::ToolDir {
 public:
  EncTool() : ToolDir("quzlc-api-enc"), ossl_(quzlc_test::openssl_tool()) {}
  // Runs the openssl tool with these arguments.
  void openssl(const std::string &args) { run(ossl_ + " " + args); }

 private:
  std::string ossl_;
};

// Copies the bytes behind any encoded form into a vector, so that forms of different types can be
// compared with each other and with files.
template <class T>
Bytes EncBytes(const T &value) {
  return Bytes(value.as_ref().begin(), value.as_ref().end());
}

// The parsers called below return a raw EVP_PKEY pointer that the caller has to free. Wrapping it
// at once releases it even when a later assertion leaves the test.
struct EncPkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using EncPkey = std::unique_ptr<EVP_PKEY, EncPkeyFree>;

// One row per curve for the key-pair test: the same curve as the tool, the numeric identifier and
// the signing API name it.
struct EncCurve {
  const char *openssl_name;
  int nid;
  const sig::EcdsaSigningAlgorithm *alg;
  // Length of the private scalar in bytes, the bit size rounded up: 521 bits need 66 bytes.
  size_t width;
};

const EncCurve kEncCurves[] = {
    {"P-256", NID_X9_62_prime256v1, &sig::ECDSA_P256_SHA256_ASN1_SIGNING, 32},
    {"P-384", NID_secp384r1, &sig::ECDSA_P384_SHA384_ASN1_SIGNING, 48},
    {"P-521", NID_secp521r1, &sig::ECDSA_P521_SHA512_ASN1_SIGNING, 66},
};

// Our ECDSA keys in every form, read by the tool; the tool's keys read by
// us and written back byte for byte.
TEST(EncodingEc, KeyPairFormsBothWaysWithTheTool) {
  EncTool tool;
  for (const EncCurve &c : kEncCurves) {
    SCOPED_TRACE(c.openssl_name);
    // A fresh random key in each run, so the expected values come from the tool or from another
    // form of the same key, not from constants.
    auto pair = sig::EcdsaKeyPair::generate(*c.alg);
    ASSERT_TRUE(pair.is_ok());
    const auto &pub = pair.value().public_key();
    auto spki = pub.as_der<enc::PublicKeyX509Der>();
    auto bin = pair.value().private_key().as_be_bytes<enc::EcPrivateKeyBin>();
    auto rfc5915 = pair.value().private_key().as_der<enc::EcPrivateKeyRfc5915Der>();
    auto uncompressed = pub.as_be_bytes<enc::EcPublicKeyUncompressedBin>();
    auto compressed = pub.as_be_bytes<enc::EcPublicKeyCompressedBin>();
    // Results convert to true on success. All are checked together before any value() below.
    ASSERT_TRUE(spki && bin && rfc5915 && uncompressed && compressed);
    EXPECT_EQ(bin.value().size(), c.width);
    // Iterating over a public key yields its uncompressed point.
    EXPECT_EQ(EncBytes(uncompressed.value()), Bytes(pub.begin(), pub.end()));
    // One format byte and two coordinates of full width: 65 bytes for P-256, 97 for P-384 and 133
    // for P-521.
    EXPECT_EQ(uncompressed.value().size(), 2 * ((EVP_PKEY_bits(pub.key()) + 7) / 8) + 1);
    // One format byte and the x coordinate: 33, 49 and 67 bytes.
    EXPECT_EQ(compressed.value().size(), (EVP_PKEY_bits(pub.key()) + 7) / 8 + 1);

    // The tool derives the same public key from our RFC 5915 document and
    // writes the compressed point we do.
    tool.write("ours.der", EncBytes(rfc5915.value()));
    tool.openssl("pkey -inform DER -in ours.der -pubout -outform DER -out ours_pub.der");
    EXPECT_EQ(tool.read("ours_pub.der"), EncBytes(spki.value()));
    tool.openssl("ec -inform DER -in ours.der -outform DER -out ours_back.der");
    // Equal bytes after the tool's own rewrite show that the optional fields, curve and public
    // key, are present and encoded as the tool does it.
    EXPECT_EQ(tool.read("ours_back.der"), EncBytes(rfc5915.value()));
    tool.openssl("ec -inform DER -in ours.der -pubout -conv_form compressed -outform DER "
                 "-out ours_cpub.der");
    const Bytes cspki = tool.read("ours_cpub.der");
    // Keeps the iterator arithmetic below inside the vector.
    ASSERT_GT(cspki.size(), compressed.value().size());
    // The point is the last field of a SubjectPublicKeyInfo, so the document's final 33, 49 or 67
    // bytes are the compressed point.
    EXPECT_EQ(Bytes(cspki.end() - compressed.value().size(), cspki.end()),
              EncBytes(compressed.value()));

    // Every public form decodes to the same key; the scalar to the pair.
    for (const Bytes &form : {EncBytes(spki.value()), EncBytes(uncompressed.value()),
                              EncBytes(compressed.value()), cspki}) {
      // One entry point takes both kinds of input, the SubjectPublicKeyInfo document and the bare
      // point, each with its compressed variant. The size in the failure message tells which form
      // was refused.
      auto key = ecenc::parse_ec_public_key(form, c.nid);
      ASSERT_TRUE(key.is_ok()) << form.size();
      EncPkey owned(key.value());
      // EVP_PKEY_cmp returns 1 for equal keys and 0 or a negative number otherwise, so the test
      // compares with 1 and not for truth.
      EXPECT_EQ(EVP_PKEY_cmp(owned.get(), pub.key()), 1);
    }
    // Only the scalar is given; the comparison works because the parser derives the public point
    // from it.
    auto from_bin = ecenc::sec1::parse_sec1_private_bn(bin.value().as_ref(), c.nid);
    ASSERT_TRUE(from_bin.is_ok());
    EncPkey from_bin_key(from_bin.value());
    EXPECT_EQ(EVP_PKEY_cmp(from_bin_key.get(), pub.key()), 1);

    // The tool's key, as RFC 5915 and as PKCS#8.
    tool.openssl(std::string("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + c.openssl_name +
                 " -out theirs.pem");
    // The same key is written in three documents: unencrypted PKCS#8 here, then RFC 5915 and the
    // public key. All must agree on one key pair.
    tool.openssl("pkcs8 -topk8 -nocrypt -in theirs.pem -outform DER -out theirs8.der");
    tool.openssl("ec -in theirs.pem -outform DER -out theirs.der");
    tool.openssl("pkey -in theirs.pem -pubout -outform DER -out theirs_pub.der");
    const Bytes theirs = tool.read("theirs.der");
    auto parsed = ecenc::rfc5915::parse_rfc5915_private_key(theirs, c.nid);
    ASSERT_TRUE(parsed.is_ok());
    EncPkey parsed_key(parsed.value());
    auto back = ecenc::rfc5915::marshal_rfc5915_private_key(parsed_key.get());
    ASSERT_TRUE(back.is_ok());
    // Parsing and writing again must not drop or reorder a field, or the bytes would differ from
    // the tool's.
    EXPECT_EQ(back.value(), theirs);
    auto their_pair = sig::EcdsaKeyPair::from_pkcs8(*c.alg, tool.read("theirs8.der"));
    ASSERT_TRUE(their_pair.is_ok());
    auto their_spki = their_pair.value().public_key().as_der<enc::PublicKeyX509Der>();
    ASSERT_TRUE(their_spki.is_ok());
    // Ties the PKCS#8 import to the public document the tool wrote for the same key.
    EXPECT_EQ(EncBytes(their_spki.value()), tool.read("theirs_pub.der"));
    auto their_bin = their_pair.value().private_key().as_be_bytes<enc::EcPrivateKeyBin>();
    ASSERT_TRUE(their_bin.is_ok());
    // The scalar and public key exported from the imported pair must be accepted together as one
    // pair.
    auto again = sig::EcdsaKeyPair::from_private_key_and_public_key(
        *c.alg, their_bin.value().as_ref(), their_pair.value().public_key());
    EXPECT_TRUE(again.is_ok());
  }
}

// A P-521 scalar whose top bytes are zero keeps the full width.
TEST(EncodingEc, P521ScalarKeepsLeadingZeros) {
  // Keys are random, so a suitable one has to be searched for. With about half of them suitable,
  // the chance that 64 in a row miss is roughly 1 in 2^64.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto pair = sig::EcdsaKeyPair::generate(sig::ECDSA_P521_SHA512_ASN1_SIGNING);
    ASSERT_TRUE(pair.is_ok());
    auto bin = pair.value().private_key().as_be_bytes<enc::EcPrivateKeyBin>();
    ASSERT_TRUE(bin.is_ok());
    // Checked on each key, including those the search skips: the width must not depend on the
    // value.
    ASSERT_EQ(bin.value().size(), 66u);
    // The order is below 2^521, so the first byte is 0 or 1: about half of
    // all keys start with a zero byte.
    if (bin.value().as_ref()[0] != 0) continue;
    // The 66 bytes with their leading zero must also be accepted on the way back in.
    auto back = ecenc::sec1::parse_sec1_private_bn(bin.value().as_ref(), NID_secp521r1);
    ASSERT_TRUE(back.is_ok());
    EncPkey key(back.value());
    EXPECT_EQ(EVP_PKEY_cmp(key.get(), pair.value().public_key().key()), 1);
    // One suitable key is enough; leaving the loop without it is the failure below.
    return;
  }
  FAIL() << "no P-521 key with a leading zero byte in 64 keys";
}

// The codecs' rejections and the P-224 asymmetry (parsed, but no
// fixed-width scalar form).
TEST(EncodingEc, RejectionReasons) {
  // Must be given a failed result, since it reads the error without checking.
  auto reason = [](const auto &result) { return std::string(result.error().reason()); };
  // Scalars: 31 bytes are fine, zero and the order are not.
  Bytes scalar31(31, 0x11);
  // A scalar shorter than the field is read as a big-endian number, so the missing top byte counts
  // as zero.
  auto short_scalar = ecenc::sec1::parse_sec1_private_bn(scalar31, NID_X9_62_prime256v1);
  ASSERT_TRUE(short_scalar.is_ok());
  EncPkey short_key(short_scalar.value());
  // Writing restores the full width: 31 bytes of 11 come back as 32 bytes, 00 first.
  auto padded = ecenc::sec1::marshal_sec1_private_key(short_key.get());
  ASSERT_TRUE(padded.is_ok());
  EXPECT_EQ(padded.value().size(), 32u);
  EXPECT_EQ(padded.value()[0], 0);
  Bytes order(32);
  // The group order in big-endian form. Valid scalars run from 1 to the order minus 1, so this is
  // the smallest value that is too large.
  BN_bn2bin_padded(order.data(), order.size(), EC_GROUP_get0_order(EC_group_p256()));
  EXPECT_EQ(reason(ecenc::sec1::parse_sec1_private_bn(Bytes(32, 0), NID_X9_62_prime256v1)),
            "InvalidEncoding");
  EXPECT_EQ(reason(ecenc::sec1::parse_sec1_private_bn(order, NID_X9_62_prime256v1)),
            "InvalidEncoding");
  // An identifier that names no supported curve gives a different reason from bad bytes, although
  // this scalar is valid for P-256.
  EXPECT_EQ(reason(ecenc::sec1::parse_sec1_private_bn(scalar31, 999)), "Unspecified");

  // Points: one off the curve, one of another curve's SubjectPublicKeyInfo.
  auto p256 = sig::EcdsaKeyPair::generate(sig::ECDSA_P256_SHA256_ASN1_SIGNING);
  auto p384 = sig::EcdsaKeyPair::generate(sig::ECDSA_P384_SHA384_ASN1_SIGNING);
  ASSERT_TRUE(p256 && p384);
  Bytes off(p256.value().public_key().begin(), p256.value().public_key().end());
  // Index 64 is the last byte of y in the 65-byte form 04, x, y. The length and format byte stay
  // valid, so the refusal comes from the curve equation.
  off[64] ^= 1;
  EXPECT_EQ(reason(ecenc::parse_ec_public_key(off, NID_X9_62_prime256v1)), "InvalidEncoding");
  EXPECT_EQ(reason(ecenc::sec1::parse_sec1_public_point(off, NID_X9_62_prime256v1)),
            "InvalidEncoding");
  auto spki384 = p384.value().public_key().as_der<enc::PublicKeyX509Der>();
  ASSERT_TRUE(spki384.is_ok());
  // The document itself is well formed; it is the curve that does not match the requested one, and
  // the reason says so.
  EXPECT_EQ(reason(ecenc::parse_ec_public_key(spki384.value().as_ref(), NID_X9_62_prime256v1)),
            "WrongAlgorithm");
  EXPECT_EQ(reason(ecenc::sec1::parse_sec1_public_point(p256.value().public_key(), 999)),
            "Unspecified");
  // An empty SEQUENCE: valid DER without the fields a private key needs.
  EXPECT_EQ(reason(ecenc::rfc5915::parse_rfc5915_private_key(Bytes{0x30, 0x00},
                                                             NID_X9_62_prime256v1)),
            "UnexpectedError");

  // A caller's 64-byte buffer holds a compressed P-256 point, not an
  // uncompressed one.
  uint8_t buf[64];
  const EVP_PKEY *key = p256.value().public_key().key();
  // The uncompressed point needs 65 bytes, one more than the buffer holds. The call fails instead
  // of writing a shortened point.
  EXPECT_FALSE(ecenc::sec1::marshal_sec1_public_point_into_buffer(buf, key, false).is_ok());
  auto written = ecenc::sec1::marshal_sec1_public_point_into_buffer(buf, key, true);
  ASSERT_TRUE(written.is_ok());
  // Returns the number of bytes written, 1 + 32, which is less than the buffer's size; the caller
  // must use this count.
  EXPECT_EQ(written.value(), 33u);

  // P-224 through the tool: parsed in both forms, no fixed-width scalar.
  EncTool tool;
  tool.openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-224 -out k.pem");
  tool.openssl("ec -in k.pem -outform DER -out k.der");
  tool.openssl("ec -in k.pem -pubout -outform DER -out pub.der");
  auto p224 = ecenc::rfc5915::parse_rfc5915_private_key(tool.read("k.der"), NID_secp224r1);
  ASSERT_TRUE(p224.is_ok());
  EncPkey p224_key(p224.value());
  // The parsed key is valid, but no scalar form is offered for this curve; the calls below show
  // that its public forms still work.
  EXPECT_FALSE(ecenc::sec1::marshal_sec1_private_key(p224_key.get()).is_ok());
  auto point = ecenc::sec1::marshal_sec1_public_point(p224_key.get(), false);
  ASSERT_TRUE(point.is_ok());
  // One format byte and two coordinates of 28 bytes.
  EXPECT_EQ(point.value().size(), 57u);
  auto p224_pub = ecenc::sec1::parse_sec1_public_point(point.value(), NID_secp224r1);
  ASSERT_TRUE(p224_pub.is_ok());
  EncPkey p224_pub_key(p224_pub.value());
  EXPECT_EQ(EVP_PKEY_cmp(p224_pub_key.get(), p224_key.get()), 1);
  auto spki = quzlc::api::evp_pkey::marshal_rfc5280_public_key(p224_key.get());
  ASSERT_TRUE(spki.is_ok());
  // The public document built from the private key matches the tool's, so parsing kept or derived
  // the right public point.
  EXPECT_EQ(spki.value(), tool.read("pub.der"));
}

// RSA: PKCS#8 and SubjectPublicKeyInfo both ways; RSASSA-PSS keys decode.
TEST(EncodingRsa, FormsBothWaysAndPssDecode) {
  EncTool tool;
  // The tool creates the key and all reference documents from it: PKCS#8, SubjectPublicKeyInfo and
  // the bare PKCS#1 public key.
  tool.openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem");
  tool.openssl("pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.der");
  tool.openssl("pkey -inform DER -in k.der -pubout -outform DER -out pub.der");
  tool.openssl("rsa -inform DER -in k.der -RSAPublicKey_out -outform DER -out pkcs1.der");
  auto pair = sig::RsaKeyPair::from_pkcs8(tool.read("k.der"));
  ASSERT_TRUE(pair.is_ok());
  auto pkcs8 = pair.value().as_der<enc::Pkcs8V1Der>();
  auto spki = pair.value().public_key().as_der<enc::PublicKeyX509Der>();
  ASSERT_TRUE(pkcs8 && spki);
  // Importing and exporting must give back the tool's document byte for byte.
  EXPECT_EQ(EncBytes(pkcs8.value()), tool.read("k.der"));
  EXPECT_EQ(EncBytes(spki.value()), tool.read("pub.der"));
  auto decoded = rsaenc::rfc5280::decode_public_key_der(tool.read("pub.der"));
  ASSERT_TRUE(decoded.is_ok());
  EncPkey key(decoded.value());
  // This encoder returns the bytes directly, without a result to check; an empty string is its
  // failure value, as the EC key below shows.
  EXPECT_EQ(rsaenc::rfc8017::encode_public_key_der(key.get()), tool.read("pkcs1.der"));
  // The bytes a public RSA key iterates over are the PKCS#1 form, not the SubjectPublicKeyInfo
  // that as_der() gives.
  EXPECT_EQ(Bytes(pair.value().public_key().begin(), pair.value().public_key().end()),
            tool.read("pkcs1.der"));
  auto again = rsaenc::rfc5280::encode_public_key_der(key.get());
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(EncBytes(again.value()), tool.read("pub.der"));

  // The RSA-PSS identifier decodes as such; an EC key is the wrong algorithm.
  tool.openssl("genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss.pem");
  tool.openssl("pkey -in pss.pem -pubout -outform DER -out pss_pub.der");
  auto pss = rsaenc::rfc5280::decode_public_key_der(tool.read("pss_pub.der"));
  ASSERT_TRUE(pss.is_ok());
  EncPkey pss_key(pss.value());
  // The key type must stay RSA-PSS. Decoding it as plain RSA would lose the restriction to that
  // padding.
  EXPECT_EQ(EVP_PKEY_id(pss_key.get()), EVP_PKEY_RSA_PSS);
  auto ec = sig::EcdsaKeyPair::generate(sig::ECDSA_P256_SHA256_ASN1_SIGNING);
  ASSERT_TRUE(ec.is_ok());
  auto ec_spki = ec.value().public_key().as_der<enc::PublicKeyX509Der>();
  ASSERT_TRUE(ec_spki.is_ok());
  // A well-formed document for another key type and a malformed one must give different reasons.
  // The next input is a SEQUENCE holding only the INTEGER 0, so it lacks the algorithm and key
  // fields.
  EXPECT_EQ(rsaenc::rfc5280::decode_public_key_der(ec_spki.value().as_ref()).error().reason(),
            "WrongAlgorithm");
  EXPECT_EQ(rsaenc::rfc5280::decode_public_key_der(Bytes{0x30, 0x03, 0x02, 0x01, 0x00})
                .error()
                .reason(),
            "InvalidEncoding");
  EXPECT_TRUE(rsaenc::rfc8017::encode_public_key_der(ec.value().public_key().key()).empty());

  // The encryption keys' forms are the same documents.
  auto decrypting = quzlc::api::rsa_encryption::PrivateDecryptingKey::from_pkcs8(tool.read("k.der"));
  // The same PKCS#8 file as for the signing pair; both exports must match the tool's files used
  // above.
  ASSERT_TRUE(decrypting.is_ok());
  auto dec_der = decrypting.value().as_der<enc::Pkcs8V1Der>();
  auto enc_der = decrypting.value().public_key().as_der<enc::PublicKeyX509Der>();
  ASSERT_TRUE(dec_der && enc_der);
  EXPECT_EQ(EncBytes(dec_der.value()), tool.read("k.der"));
  EXPECT_EQ(EncBytes(enc_der.value()), tool.read("pub.der"));
}

// Ed25519: both PKCS#8 versions and the public key read by the tool; the
// tool's key written back byte for byte.
TEST(EncodingEd25519, FormsBothWaysWithTheTool) {
  EncTool tool;
  auto pair = sig::Ed25519KeyPair::generate();
  ASSERT_TRUE(pair.is_ok());
  auto v1 = pair.value().as_der<enc::Pkcs8V1Der>();
  auto v2 = pair.value().as_der<enc::Pkcs8V2Der>();
  auto spki = pair.value().public_key().as_der<enc::PublicKeyX509Der>();
  // The result is held in a local, so the seed object is still alive when its bytes are exported
  // and used further down.
  auto kept = pair.value().seed();
  ASSERT_TRUE(kept.is_ok());
  auto seed = kept.value().as_be_bytes<enc::Curve25519SeedBin>();
  ASSERT_TRUE(v1 && v2 && spki && seed);
  EXPECT_EQ(seed.value().size(), 32u);
  // Version 2 also carries the public key, which makes it longer.
  EXPECT_GT(v2.value().size(), v1.value().size());
  tool.write("v1.der", EncBytes(v1.value()));
  tool.openssl("pkey -inform DER -in v1.der -pubout -outform DER -out pub.der");
  EXPECT_EQ(tool.read("pub.der"), EncBytes(spki.value()));
  // OpenSSL 3.0 reads no version-2 Ed25519 document: its structure, then.
  tool.write("v2.der", EncBytes(v2.value()));
  int status = 0;
  // Run directly and not through the helper, because the test needs the printed text and the exit
  // status. The command names the file by its full path for that reason.
  const std::string text = quzlc_test::run_command(
      quzlc_test::openssl_tool() + " asn1parse -inform DER -in " + tool.path() + "/v2.der", "", &status);
  EXPECT_EQ(status, 0);
  // The version field holds 0 for version 1 and 1 for version 2. The two checks after it look for
  // the algorithm name and for the context tag 1 that holds the public key.
  EXPECT_NE(text.find("INTEGER           :01"), std::string::npos) << text;
  EXPECT_NE(text.find(":ED25519"), std::string::npos) << text;
  EXPECT_NE(text.find("cont [ 1 ]"), std::string::npos) << text;
  // The exported seed must belong to the exported public key for the pair to be rebuilt from both.
  auto from_seed = sig::Ed25519KeyPair::from_seed_and_public_key(seed.value().as_ref(),
                                                                 pair.value().public_key());
  EXPECT_TRUE(from_seed.is_ok());

  tool.openssl("genpkey -algorithm ED25519 -out theirs.pem");
  tool.openssl("pkcs8 -topk8 -nocrypt -in theirs.pem -outform DER -out theirs.der");
  // This import takes both versions: the tool's document here and our version-2 document below.
  auto theirs = sig::Ed25519KeyPair::from_pkcs8_maybe_unchecked(tool.read("theirs.der"));
  ASSERT_TRUE(theirs.is_ok());
  auto back = theirs.value().as_der<enc::Pkcs8V1Der>();
  ASSERT_TRUE(back.is_ok());
  // The export must equal the tool's file, so no public key or other field may be added to the
  // version-1 form.
  EXPECT_EQ(EncBytes(back.value()), tool.read("theirs.der"));
  // Our version-2 document of their key reads back to the same key.
  auto theirs_v2 = theirs.value().as_der<enc::Pkcs8V2Der>();
  ASSERT_TRUE(theirs_v2.is_ok());
  auto reread = sig::Ed25519KeyPair::from_pkcs8_maybe_unchecked(theirs_v2.value().as_ref());
  ASSERT_TRUE(reread.is_ok());
  EXPECT_EQ(Bytes(reread.value().public_key().begin(), reread.value().public_key().end()),
            Bytes(theirs.value().public_key().begin(), theirs.value().public_key().end()));
}

// ML-DSA: the raw and PKCS#8 private forms and the public key; the tool of
// this system knows no ML-DSA, so the structure goes through asn1parse.
TEST(EncodingMldsa, PrivateAndPublicForms) {
  // A fixed seed makes key generation repeatable, and it can be compared with the seed read back
  // later.
  const Bytes seed(32, 0x42);
  auto pair = sig::PqdsaKeyPair::from_seed(sig::ML_DSA_65_SIGNING, seed);
  ASSERT_TRUE(pair.is_ok());
  auto raw = pair.value().private_key().as_raw_bytes<enc::PqdsaPrivateKeyRaw>();
  auto pkcs8 = pair.value().private_key().as_der<enc::Pkcs8V1Der>();
  auto kept = pair.value().private_key().seed();
  auto spki = pair.value().public_key().as_der<enc::PublicKeyX509Der>();
  ASSERT_TRUE(raw && pkcs8 && kept && spki);
  // The size of an expanded ML-DSA-65 private key.
  EXPECT_EQ(raw.value().size(), 4032u);
  EXPECT_EQ(EncBytes(kept.value()), seed);
  // The raw form holds the expanded key alone. The public key is not passed in, yet it must come
  // out equal to the original's.
  auto from_raw = sig::PqdsaKeyPair::from_raw_private_key(sig::ML_DSA_65_SIGNING, raw.value().as_ref());
  ASSERT_TRUE(from_raw.is_ok());
  EXPECT_EQ(Bytes(from_raw.value().public_key().begin(), from_raw.value().public_key().end()),
            Bytes(pair.value().public_key().begin(), pair.value().public_key().end()));
  // An expanded-only key kept no seed: no seed and no PKCS#8 document.
  EXPECT_FALSE(from_raw.value().private_key().seed().is_ok());
  // The same export succeeded above for the key made from a seed, so callers must expect it to
  // fail depending on how the key was created.
  EXPECT_FALSE(from_raw.value().private_key().as_der<enc::Pkcs8V1Der>().is_ok());
  auto from8 = sig::PqdsaKeyPair::from_pkcs8(sig::ML_DSA_65_SIGNING, pkcs8.value().as_ref());
  ASSERT_TRUE(from8.is_ok());
  // The caller names the expected algorithm; the parsed key must equal the original and export the
  // same document.
  auto parsed = sig::parse_public_key(spki.value().as_ref(), sig::ML_DSA_65);
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ(EVP_PKEY_cmp(parsed.value().key(), pair.value().public_key().key()), 1);
  auto parsed_der = parsed.value().as_der<enc::PublicKeyX509Der>();
  ASSERT_TRUE(parsed_der.is_ok());
  EXPECT_EQ(EncBytes(parsed_der.value()), EncBytes(spki.value()));

  EncTool tool;
  tool.write("k.der", EncBytes(pkcs8.value()));
  tool.write("pub.der", EncBytes(spki.value()));
  // 2.16.840.1.101.3.4.3.18 is ML-DSA-65.
  int status = 0;
  const std::string text = quzlc_test::run_command(
      quzlc_test::openssl_tool() + " asn1parse -inform DER -in " + tool.path() + "/k.der", "", &status);
  EXPECT_EQ(status, 0);
  // asn1parse prints the dotted number when it has no name for an identifier, so the search is for
  // the number.
  EXPECT_NE(text.find("2.16.840.1.101.3.4.3.18"), std::string::npos) << text;
  tool.openssl("asn1parse -inform DER -in pub.der -out /dev/null");
}

// The printable forms never show key bytes.
TEST(EncodingDebug, TypeNamesOnly) {
  Bytes secret{1, 2, 3};
  // copy_of leaves its source alone, so the same bytes can serve three forms before take() empties
  // them.
  EXPECT_EQ(enc::debug(enc::EcPrivateKeyBin::copy_of(secret)), "EcPrivateKeyBin");
  EXPECT_EQ(enc::debug(enc::Pkcs8V2Der::copy_of(secret)), "Pkcs8V2Der");
  EXPECT_EQ(enc::debug(enc::PqdsaSeedRaw::copy_of(secret)), "PqdsaSeedRaw");
  auto doc = quzlc::api::pkcs8::Document::take(secret);
  EXPECT_EQ(doc.debug(), "Document");
  // The document must hold the original values even though its source was zeroed.
  EXPECT_EQ(Bytes(doc.as_ref().begin(), doc.as_ref().end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(secret, Bytes(3, 0));  // the source was wiped
  auto pair = sig::EcdsaKeyPair::generate(sig::ECDSA_P384_SHA384_ASN1_SIGNING);
  ASSERT_TRUE(pair.is_ok());
  EXPECT_EQ(pair.value().private_key().debug(), "EcdsaPrivateKey(ECDSA_P384)");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. 04 is
  // the format byte of an uncompressed point: public key bytes may be printed, private ones are
  // replaced by the algorithm name above.
  EXPECT_EQ(pair.value().public_key().debug().rfind("EcdsaPublicKey(04", 0), 0u);
}

}  // namespace

namespace {

namespace agr = quzlc::api::agreement;

// Agreement keys: which exports each curve has, read back by us and the tool.
TEST(EncodingAgreement, ExportsPerCurve) {
  EncTool tool;
  for (const agr::Algorithm *alg : {&agr::ECDH_P256, &agr::ECDH_P384, &agr::ECDH_P521, &agr::X25519}) {
    SCOPED_TRACE(alg->debug());
    const bool x25519 = alg->id == agr::AlgorithmID::X25519;
    auto key = agr::PrivateKey::generate(*alg);
    ASSERT_TRUE(key.is_ok());
    auto pub = key.value().compute_public_key();
    ASSERT_TRUE(pub.is_ok());
    auto spki = pub.value().as_der<enc::PublicKeyX509Der>();
    ASSERT_TRUE(spki.is_ok());
    // Every form is requested from every key. A form the curve lacks compiles but returns an error
    // at run time, so the support is checked below on the results.
    auto pkcs8 = key.value().as_der<enc::Pkcs8V1Der>();
    auto scalar = key.value().as_be_bytes<enc::EcPrivateKeyBin>();
    auto seed = key.value().as_be_bytes<enc::Curve25519SeedBin>();
    auto uncompressed = pub.value().as_be_bytes<enc::EcPublicKeyUncompressedBin>();
    auto compressed = pub.value().as_be_bytes<enc::EcPublicKeyCompressedBin>();
    // The forms split cleanly: X25519 has only the seed, while the NIST curves have PKCS#8, the
    // scalar and both point forms.
    EXPECT_EQ(pkcs8.is_ok(), !x25519);
    EXPECT_EQ(scalar.is_ok(), !x25519);
    EXPECT_EQ(seed.is_ok(), x25519);
    EXPECT_EQ(uncompressed.is_ok(), !x25519);
    EXPECT_EQ(compressed.is_ok(), !x25519);
    // The private form imports back to the same public key.
    auto raw = x25519 ? EncBytes(seed.value()) : EncBytes(scalar.value());
    // The exported length must match what the algorithm states, since the import below is given
    // these bytes alone.
    EXPECT_EQ(raw.size(), alg->private_key_len());
    auto back = agr::PrivateKey::from_private_key(*alg, raw);
    ASSERT_TRUE(back.is_ok());
    auto back_pub = back.value().compute_public_key();
    ASSERT_TRUE(back_pub.is_ok());
    EXPECT_EQ(Bytes(back_pub.value().as_ref().begin(), back_pub.value().as_ref().end()),
              Bytes(pub.value().as_ref().begin(), pub.value().as_ref().end()));
    // The remaining checks use the point and PKCS#8 results, which hold errors for X25519.
    if (x25519) continue;
    EXPECT_EQ(EncBytes(uncompressed.value()),
              Bytes(pub.value().as_ref().begin(), pub.value().as_ref().end()));
    // A peer key is parsed from an algorithm and its bytes. The compressed point must decompress
    // to the same key as the one that was generated.
    auto peer = agr::ParsedPublicKey::parse({alg, compressed.value().as_ref()});
    ASSERT_TRUE(peer.is_ok());
    EXPECT_EQ(EVP_PKEY_cmp(peer.value().key(), key.value().key()), 1);
    tool.write("k.der", EncBytes(pkcs8.value()));
    tool.openssl("pkey -inform DER -in k.der -pubout -outform DER -out pub.der");
    // The public document the tool derives from our PKCS#8 must equal the one exported from the
    // computed public key.
    EXPECT_EQ(tool.read("pub.der"), EncBytes(spki.value()));
  }
}

}  // namespace
