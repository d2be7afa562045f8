// The files of python3-cryptography-vectors: ECDSA FIPS 186-2/186-3 SigGen
// (given k, byte-exact), SigVer, PKV and KeyPair on every built-in curve
// they cover, SECP256K1, the compressed points, the ECDH KAS validity files
// and the brainpool agreements. Each file is read once.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/ec.h>
#include <quzlc/evp_md.h>

#include "ec/internal.h"
#include "ec_test_util.h"

using namespace ec_test;

namespace {

// Runs published test records through the library's signing, verification, key checks, point
// decoding and key agreement. The section text of a record, or a curve field, selects the group
// and where needed the digest; in most tests a record whose curve or digest is not recognised is
// skipped without a message. Because of that, each test ends with a check on the number of records
// handled, so a file whose sections no longer match fails instead of passing with nothing run.
// Tests that expect refusals clear the error queue after each record.
const EVP_MD *MdFromText(const std::string &s) {
  // The text usually names a curve as well, but the search includes the "SHA" part, so
  // "P-256,SHA-384" yields SHA-384 and the 256 of the curve does not interfere.
  if (s.find("SHA-1") != std::string::npos || s.find("SHA1") != std::string::npos) return EVP_sha1();
  if (s.find("SHA-224") != std::string::npos) return EVP_sha224();
  if (s.find("SHA-256") != std::string::npos) return EVP_sha256();
  if (s.find("SHA-384") != std::string::npos) return EVP_sha384();
  if (s.find("SHA-512") != std::string::npos) return EVP_sha512();
  return nullptr;
}

Bytes DigestOf(const EVP_MD *md, const Bytes &msg) {
  // The buffer starts at the largest digest size and is cut to the reported length, because
  // callers pass size() on as the digest length.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EXPECT_TRUE(EVP_Digest(msg.data(), msg.size(), out.data(), &len, md, nullptr));
  out.resize(len);
  return out;
}

// Q of the record as a key (null when the point is not on the curve).
UniqueKey PublicKey(const EC_GROUP *group, const std::string &qx, const std::string &qy) {
  UniquePoint q = PointFromHex(group, qx, qy);
  if (q == nullptr) return nullptr;
  UniqueKey key(EC_KEY_new());
  EXPECT_TRUE(EC_KEY_set_group(key.get(), group));
  // A null result can come from either step: coordinates that form no point of the group, or a
  // point the key refuses.
  if (!EC_KEY_set_public_key(key.get(), q.get())) return nullptr;
  return key;
}

bool Verify(const EC_GROUP *group, const quzlc_test::VectorRecord &rec, const EVP_MD *md,
            const char *r_name = "R", const char *s_name = "S") {
  UniqueKey key = PublicKey(group, rec.get("Qx"), rec.get("Qy"));
  // A public key that cannot be built counts as a failed verification, so a record with a bad Q
  // meets an expected failure in SigVer.
  if (key == nullptr) return false;
  UniqueSig sig(ECDSA_SIG_new());
  // The signature takes ownership of both numbers, hence release(); if the unique_ptrs kept them,
  // they would be freed twice.
  ECDSA_SIG_set0(sig.get(), Hex(rec.get(r_name)).release(), Hex(rec.get(s_name)).release());
  Bytes digest = DigestOf(md, quzlc_test::from_hex(rec.get("Msg")));
  return ECDSA_do_verify(digest.data(), digest.size(), sig.get(), key.get()) == 1;
}

// Signs with the k of each record and demands the exact R and S of the file. It returns void
// because the ASSERT macros leave the function with a plain return, so the tally goes through
// count and adds up over several files.
void SigGenWithK(const std::string &file, int *count) {
  for (const auto &rec : quzlc_test::read_vectors(file)) {
    const std::string section = SectionText(rec);
    const EC_GROUP *group = CurveByName(section);
    const EVP_MD *md = MdFromText(section);
    // Records without k cannot be reproduced, since the signature depends on the nonce.
    if (group == nullptr || md == nullptr || !rec.has("k")) continue;
    SCOPED_TRACE(file + " line " + std::to_string(rec.line));
    UniqueKey key = KeyFromHex(group, rec.get("d"));
    ASSERT_NE(key, nullptr);
    UniquePoint q = PointFromHex(group, rec.get("Qx"), rec.get("Qy"));
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(EC_KEY_set_public_key(key.get(), q.get()));
    // The private half comes from d and the public half from Qx and Qy, so this check also proves
    // that the two belong together before anything is signed.
    ASSERT_TRUE(EC_KEY_check_key(key.get()));
    Bytes digest = DigestOf(md, quzlc_test::from_hex(rec.get("Msg")));
    // The nonce in exactly the order's length.
    UniqueBn k = Hex(rec.get("k"));
    // Leading zero bytes are kept: the P-521 order takes 66 bytes, so a k that needs only 65 is
    // written with one zero byte in front.
    Bytes nonce(BN_num_bytes(EC_GROUP_get0_order(group)));
    ASSERT_TRUE(BN_bn2bin_padded(nonce.data(), nonce.size(), k.get()));
    UniqueSig sig(ecdsa_sign_with_nonce_for_known_answer_test(digest.data(), digest.size(),
                                                              key.get(), nonce.data(),
                                                              nonce.size()));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(0, BN_cmp(ECDSA_SIG_get0_r(sig.get()), Hex(rec.get("R")).get()));
    EXPECT_EQ(0, BN_cmp(ECDSA_SIG_get0_s(sig.get()), Hex(rec.get("S")).get()));
    // The signature already equals the file's; verifying it as well exercises the opposite
    // direction with the same key.
    EXPECT_TRUE(ECDSA_do_verify(digest.data(), digest.size(), sig.get(), key.get()));
    ++*count;
  }
}

// The KAS files less their list headers of supported digests (the shared
// reader refuses those lines; the records do not depend on them).
std::vector<quzlc_test::VectorRecord> KasRecords(const std::string &relative) {
  std::ifstream in(quzlc_test::vectors_dir() + "/" + relative);
  EXPECT_TRUE(in.good()) << relative;
  const char *tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkstemp overwrites the X characters in place, so
  // tmpl must point into this writable string, which has to live until the unlink.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quzlc-ec-kas-XXXXXX";
  char *tmpl = pattern.data();
  const int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  // Only the unique name is needed from here on; the stream below opens the file again by that
  // name.
  close(fd);
  {
    // The inner scope closes the stream, which flushes it; without that the reader could see a
    // truncated copy.
    std::ofstream out(tmpl);
    std::string line;
    while (std::getline(in, line)) {
      // rfind with position 0 matches only at the start of the line, so the same words further
      // along do not drop it.
      if (line.rfind("[SHA(s) supported", 0) == 0 || line.rfind("[Curve selected", 0) == 0) continue;
      out << line << "\n";
    }
  }
  auto records = quzlc_test::read_vector_file(tmpl);
  // The records are already in memory, so the temporary file can go before they are used.
  unlink(tmpl);
  return records;
}

}  // namespace

TEST(EcVectors, SigGenGivenNonceByteExact) {
  int count = 0;
  SigGenWithK("asymmetric/ECDSA/FIPS_186-3/SigGen.txt", &count);
  SigGenWithK("asymmetric/ECDSA/FIPS_186-2/SigGen.txt", &count);
  // At least 300 records over both files must have been signed.
  EXPECT_GE(count, 4 * 5 * 15);
}

TEST(EcVectors, SigGenRspVerifiesAndKeysMatch) {
  int count = 0;
  for (const char *file : {"asymmetric/ECDSA/FIPS_186-3/SigGen.rsp",
                           "asymmetric/ECDSA/FIPS_186-2/SigGen.rsp"}) {
    for (const auto &rec : quzlc_test::read_vectors(file)) {
      const std::string section = SectionText(rec);
      const EC_GROUP *group = CurveByName(section);
      const EVP_MD *md = MdFromText(section);
      if (group == nullptr || md == nullptr || !rec.has("R")) continue;
      SCOPED_TRACE(std::string(file) + " line " + std::to_string(rec.line));
      EXPECT_TRUE(Verify(group, rec, md));
      count++;
      if (!rec.has("d")) continue;
      // Besides the signature, d times the generator must give the Q of the file. Records without
      // d have been counted by now and skip this part.
      UniquePoint q = Mul(group, Hex(rec.get("d")).get());
      UniquePoint want = PointFromHex(group, rec.get("Qx"), rec.get("Qy"));
      ASSERT_NE(want, nullptr);
      // EC_POINT_cmp returns 0 for equal points, and other values for a difference or an error, so
      // the test is against 0 and not for truth.
      EXPECT_EQ(0, EC_POINT_cmp(group, q.get(), want.get(), nullptr));
    }
  }
  EXPECT_GT(count, 100);
}

TEST(EcVectors, SigVer) {
  int count = 0;
  for (const char *file : {"asymmetric/ECDSA/FIPS_186-3/SigVer.rsp",
                           "asymmetric/ECDSA/FIPS_186-2/SigVer.rsp"}) {
    for (const auto &rec : quzlc_test::read_vectors(file)) {
      const std::string section = SectionText(rec);
      const EC_GROUP *group = CurveByName(section);
      const EVP_MD *md = MdFromText(section);
      if (group == nullptr || md == nullptr || !rec.has("Result")) continue;
      SCOPED_TRACE(std::string(file) + " line " + std::to_string(rec.line));
      // The first letter alone decides; a reason given after P or F is not compared.
      const bool want = rec.get("Result")[0] == 'P';
      EXPECT_EQ(want, Verify(group, rec, md));
      // An expected refusal may leave entries in the error queue, which would otherwise carry over
      // to the next record.
      ERR_clear_error();
      count++;
    }
  }
  EXPECT_GT(count, 100);
}

TEST(EcVectors, PublicKeyValidation) {
  int count = 0;
  for (const char *file : {"asymmetric/ECDSA/FIPS_186-3/PKV.rsp",
                           "asymmetric/ECDSA/FIPS_186-2/PKV.rsp"}) {
    for (const auto &rec : quzlc_test::read_vectors(file)) {
      const EC_GROUP *group = CurveByName(SectionText(rec));
      if (group == nullptr || !rec.has("Result")) continue;
      SCOPED_TRACE(std::string(file) + " line " + std::to_string(rec.line));
      const bool want = rec.get("Result")[0] == 'P';
      UniqueKey key = PublicKey(group, rec.get("Qx"), rec.get("Qy"));
      // A refusal counts the same wherever it happens: while the key is being built, which gives
      // null, or in the later check. The null test has to come first because the check uses the
      // key.
      EXPECT_EQ(want, key != nullptr && EC_KEY_check_fips(key.get()) == 1);
      ERR_clear_error();
      count++;
    }
  }
  EXPECT_GT(count, 20);
}

TEST(EcVectors, KeyPair) {
  int count = 0;
  for (const char *file : {"asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp",
                           "asymmetric/ECDSA/FIPS_186-2/KeyPair.rsp"}) {
    for (const auto &rec : quzlc_test::read_vectors(file)) {
      const EC_GROUP *group = CurveByName(SectionText(rec));
      if (group == nullptr || !rec.has("d")) continue;
      SCOPED_TRACE(std::string(file) + " line " + std::to_string(rec.line));
      // This key only shows that d is accepted as a private key; the public point compared below
      // comes from Mul.
      UniqueKey key = KeyFromHex(group, rec.get("d"));
      ASSERT_NE(key, nullptr);
      UniquePoint q = Mul(group, Hex(rec.get("d")).get());
      UniqueBn x(BN_new()), y(BN_new());
      ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, q.get(), x.get(), y.get(), nullptr));
      EXPECT_EQ(0, BN_cmp(x.get(), Hex(rec.get("Qx")).get()));
      EXPECT_EQ(0, BN_cmp(y.get(), Hex(rec.get("Qy")).get()));
      count++;
    }
  }
  EXPECT_GE(count, 4 * 10);
}

TEST(EcVectors, Secp256k1SigVerify) {
  int count = 0;
  for (const auto &rec : quzlc_test::read_vectors("asymmetric/ECDSA/SECP256K1/SigGen.txt")) {
    const EVP_MD *md = MdFromText(SectionText(rec));
    if (md == nullptr || !rec.has("R")) continue;
    SCOPED_TRACE("line " + std::to_string(rec.line));
    // The curve is fixed here, so the section text is searched for the digest only.
    const EC_GROUP *group = EC_group_secp256k1();
    EXPECT_TRUE(Verify(group, rec, md));
    UniquePoint q = Mul(group, Hex(rec.get("d")).get());
    UniquePoint want = PointFromHex(group, rec.get("Qx"), rec.get("Qy"));
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(0, EC_POINT_cmp(group, q.get(), want.get(), nullptr));
    count++;
  }
  EXPECT_GT(count, 10);
}

TEST(EcVectors, CompressedPoints) {
  int count = 0;
  for (const auto &rec : quzlc_test::read_vectors("asymmetric/EC/compressed_points.txt")) {
    const EC_GROUP *group = CurveByName(rec.get("CURVE"));
    if (group == nullptr) continue;
    SCOPED_TRACE("COUNT " + rec.get("COUNT"));
    Bytes enc = quzlc_test::from_hex(rec.get("POINT"));
    UniquePoint p(EC_POINT_new(group));
    // Decoding has to recover y from x and the parity in the leading byte; the result is then
    // compared with the file's X and Y.
    ASSERT_TRUE(EC_POINT_oct2point(group, p.get(), enc.data(), enc.size(), nullptr));
    UniqueBn x(BN_new()), y(BN_new());
    ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, p.get(), x.get(), y.get(), nullptr));
    EXPECT_EQ(0, BN_cmp(x.get(), Hex(rec.get("X")).get()));
    EXPECT_EQ(0, BN_cmp(y.get(), Hex(rec.get("Y")).get()));
    // Encoding the decoded point again must reproduce the input byte for byte, the leading byte
    // included.
    EXPECT_EQ(enc, Encode(group, p.get(), POINT_CONVERSION_COMPRESSED));
    count++;
  }
  EXPECT_GT(count, 3);
}

TEST(EcVectors, EcdhKasValidity) {
  // The sections EB..EE are P-224..P-521. Failures this layer must see:
  // bad public keys of either side (1, 2, 5, 6), a private key that does not
  // match its public key (7), a changed Z (8); the others concern the KDF
  // and MAC, which these files check on top of Z.
  int count = 0;
  for (const char *file : {"asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax",
                           "asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_resp.fax",
                           "asymmetric/ECDH/KASValidityTest_ECCStaticUnified_KDFConcat_NOKC_init.fax",
                           "asymmetric/ECDH/KASValidityTest_ECCStaticUnified_KDFConcat_NOKC_resp.fax"}) {
    for (const auto &rec : KasRecords(file)) {
      const EC_GROUP *group = nullptr;
      for (const auto &kv : rec.section) {
        const std::string &name = kv.first;
        // The curve is recognised by the prefix of a section name; a record with none of the four
        // prefixes keeps a null group and is skipped.
        if (name.rfind("EB - ", 0) == 0) group = EC_group_p224();
        if (name.rfind("EC - ", 0) == 0) group = EC_group_p256();
        if (name.rfind("ED - ", 0) == 0) group = EC_group_p384();
        if (name.rfind("EE - ", 0) == 0) group = EC_group_p521();
      }
      if (group == nullptr || !rec.has("Result")) continue;
      SCOPED_TRACE(std::string(file) + " line " + std::to_string(rec.line));
      const std::string result = rec.get("Result");
      bool want = result[0] == 'P';
      // The space after the number matters: "(1 " does not match "(10 " or "(12 ", so those codes
      // are left to the next step.
      for (const char *ours : {"(1 ", "(2 ", "(5 ", "(6 ", "(7 ", "(8 "}) {
        if (result.find(ours) != std::string::npos) want = false;
      }
      // This step runs last and overrides the earlier ones: "F (10 ..." starts as false from its
      // letter and becomes true here, because Z itself must still agree, while "F (7 ..." stays
      // false.
      if (result.find("(9 ") != std::string::npos || result.find("(10 ") != std::string::npos ||
          result.find("(11 ") != std::string::npos || result.find("(12 ") != std::string::npos) {
        want = true;
      }
      bool ok = false;
      UniqueKey iut = KeyFromHex(group, rec.get("dsIUT"));
      UniquePoint iut_pub = PointFromHex(group, rec.get("QsIUTx"), rec.get("QsIUTy"));
      UniquePoint peer = PointFromHex(group, rec.get("QsCAVSx"), rec.get("QsCAVSy"));
      // The null tests come first so that the later calls get real objects. A refusal at any stage
      // leaves ok false, which is what codes 1, 2, 5, 6 and 7 expect.
      if (iut != nullptr && iut_pub != nullptr && peer != nullptr &&
          EC_KEY_set_public_key(iut.get(), iut_pub.get()) && EC_KEY_check_fips(iut.get())) {
        uint8_t z[EC_MAX_BYTES];
        size_t z_len = sizeof(z);
        // z_len goes in as the capacity and comes back as the length of the secret. The bytes are
        // compared only after success, so a changed Z in the file shows up as a mismatch.
        ok = ECDH_compute_shared_secret(z, &z_len, peer.get(), iut.get()) &&
             Bytes(z, z + z_len) == quzlc_test::from_hex(rec.get("Z"));
      }
      EXPECT_EQ(want, ok) << result;
      ERR_clear_error();
      count++;
    }
  }
  EXPECT_GE(count, 4 * 4 * 25);
}

TEST(EcVectors, BrainpoolAgreements) {
  int count = 0;
  for (const auto &rec : quzlc_test::read_vectors("asymmetric/ECDH/brainpool.txt")) {
    const EC_GROUP *group = CurveByName(rec.get("curve"));
    // An unknown curve is a failure here and not a skip, in keeping with the exact count at the
    // end.
    ASSERT_NE(group, nullptr) << rec.get("curve");
    UniqueKey a = KeyFromHex(group, rec.get("dA"));
    UniqueKey b = KeyFromHex(group, rec.get("dB"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    UniquePoint qa = PointFromHex(group, rec.get("x_qA"), rec.get("y_qA"));
    UniquePoint qb = PointFromHex(group, rec.get("x_qB"), rec.get("y_qB"));
    ASSERT_NE(qa, nullptr);
    ASSERT_NE(qb, nullptr);
    EXPECT_EQ(0, EC_POINT_cmp(group, Mul(group, Hex(rec.get("dA")).get()).get(), qa.get(), nullptr));
    uint8_t z1[EC_MAX_BYTES], z2[EC_MAX_BYTES];
    size_t l1 = sizeof(z1), l2 = sizeof(z2);
    // Each side combines its own private key with the other's point, and both must arrive at the
    // same x_Z.
    ASSERT_TRUE(ECDH_compute_shared_secret(z1, &l1, qb.get(), a.get()));
    ASSERT_TRUE(ECDH_compute_shared_secret(z2, &l2, qa.get(), b.get()));
    EXPECT_EQ(Bytes(z1, z1 + l1), quzlc_test::from_hex(rec.get("x_Z")));
    EXPECT_EQ(Bytes(z2, z2 + l2), quzlc_test::from_hex(rec.get("x_Z")));
    count++;
  }
  EXPECT_EQ(count, 3);
}
