// OpenSSL 3 as a differential oracle (ECDSA both ways and ECDH on random
// keys and messages, every built-in curve OpenSSL has) and the openssl tool
// on our ECPrivateKey and ECParameters DER: `ec`, `ecparam -param_enc
// explicit`, `-conv_form compressed`, `pkeyutl -derive`, `dgst -sign/-verify`.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/rand.h>
#include <quzlc/sha.h>

#include "ec_test_util.h"
#include "openssl_oracle.h"
#include "oracle.h"

using namespace ec_test;

namespace {

// With der null, i2d_ECPrivateKey allocates the buffer itself and stores its address there, so
// this function owns it and frees it once the bytes are copied. A failed encoding is recorded by
// the EXPECT and yields an empty result, since the length is clamped to 0 and a negative one never
// reaches the pointer arithmetic.
Bytes PrivateDer(const EC_KEY *key) {
  uint8_t *der = nullptr;
  int len = i2d_ECPrivateKey(key, &der);
  EXPECT_GT(len, 0);
  Bytes out(der, der + (len > 0 ? len : 0));
  ZIDUVUD_free(der);
  return out;
}

// The d2i call moves the pointer it is given, so it gets the local p. Input that does not parse
// gives a null key, which callers must check before use.
UniqueKey ParsePrivate(const Bytes &der) {
  const uint8_t *p = der.data();
  return UniqueKey(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

Bytes Sign(const EC_KEY *key, const Bytes &digest) {
  // ECDSA_size is an upper bound: the two DER integers in a signature vary in length from one
  // signature to the next. The buffer starts at that maximum and is then cut to the length
  // actually written, because leftover bytes would make the signature malformed.
  Bytes sig(ECDSA_size(key));
  unsigned len = 0;
  EXPECT_TRUE(ECDSA_sign(0, digest.data(), digest.size(), sig.data(), &len, key));
  sig.resize(len);
  return sig;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), n);
  return out;
}

Bytes ReadFile(const std::string &path) {
  // A file that cannot be opened reads as empty, so a missing tool output shows up later as a
  // failed parse or comparison.
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &data) {
  // The stream is flushed and closed when out goes out of scope, so a tool started after this
  // returns sees the complete file.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string RunTool(const std::string &cmd, int *status) {
  // Folding stderr into the captured text lets a failed assertion print the tool's own message,
  // and lets a search of the output match whichever stream was used.
  return quzlc_test::run_command(cmd + " 2>&1", "", status);
}

}  // namespace

TEST(EcOpenSSL, EcdsaAndEcdhBothWaysOnEveryCurve) {
  for (const auto &curve : AllCurves()) {
    if (!ec_oracle::has_curve(curve.nid)) continue;
    SCOPED_TRACE(curve.nist);
    const EC_GROUP *group = curve.group();
    for (int round = 0; round < 3; round++) {
      // Ours signs, OpenSSL verifies; digests shorter and longer than n.
      UniqueKey ours(EC_KEY_new());
      ASSERT_TRUE(EC_KEY_set_group(ours.get(), group));
      ASSERT_TRUE(EC_KEY_generate_key(ours.get()));
      const Bytes our_der = PrivateDer(ours.get());
      // Rounds 0, 1 and 2 use 20, 32 and 64 bytes. ECDSA keeps only the leftmost bits of a digest,
      // up to the bit length of n, so with a 256-bit n the 64-byte digest is cut to its first 32
      // bytes, and both libraries must cut it alike.
      const Bytes digest = RandomBytes(round == 0 ? 20 : round == 1 ? 32 : 64);
      const Bytes sig = Sign(ours.get(), digest);
      EXPECT_TRUE(ec_oracle::verify(our_der, digest, sig));
      EXPECT_TRUE(ECDSA_verify(0, digest.data(), digest.size(), sig.data(), sig.size(), ours.get()));
      // OpenSSL signs, ours verifies; a flipped digest fails on both sides.
      Bytes their_der;
      ASSERT_TRUE(ec_oracle::generate(curve.nid, &their_der));
      UniqueKey theirs = ParsePrivate(their_der);
      ASSERT_NE(theirs, nullptr);
      Bytes their_sig;
      ASSERT_TRUE(ec_oracle::sign(their_der, digest, &their_sig));
      EXPECT_TRUE(ECDSA_verify(0, digest.data(), digest.size(), their_sig.data(), their_sig.size(),
                               theirs.get()));
      Bytes bad = digest;
      // The flip must land in the first byte. A change near the end of a 64-byte digest would be
      // truncated away on a 256-bit curve, and the signature would still verify.
      bad[0] ^= 1;
      EXPECT_FALSE(ECDSA_verify(0, bad.data(), bad.size(), their_sig.data(), their_sig.size(),
                                theirs.get()));
      EXPECT_FALSE(ec_oracle::verify(our_der, bad, sig));
      // Clears errors queued by the rejections expected above, so they do not carry over into
      // later calls.
      ERR_clear_error();
      // ECDH: both sides of both keys agree.
      Bytes their_point;
      ASSERT_TRUE(ec_oracle::public_point(their_der, &their_point));
      UniquePoint peer(EC_POINT_new(group));
      ASSERT_TRUE(EC_POINT_oct2point(group, peer.get(), their_point.data(), their_point.size(),
                                     nullptr));
      uint8_t z[66];
      size_t z_len = sizeof(z);
      // Our private key with their point here, their private key with our point below: both
      // products are the same curve point. z_len goes in as the capacity of z and comes back as
      // the secret's length, so only that many bytes are compared.
      ASSERT_TRUE(ECDH_compute_shared_secret(z, &z_len, peer.get(), ours.get()));
      Bytes their_z;
      // Round 2 sends our point compressed, so the other side has to recover y from x; rounds 0
      // and 1 send both coordinates.
      const Bytes our_point = Encode(group, EC_KEY_get0_public_key(ours.get()),
                                     round == 2 ? POINT_CONVERSION_COMPRESSED
                                                : POINT_CONVERSION_UNCOMPRESSED);
      ASSERT_TRUE(ec_oracle::derive(their_der, our_point, &their_z));
      EXPECT_EQ(Bytes(z, z + z_len), their_z);
    }
  }
}

TEST(EcOpenSSL, ToolInteropOverDer) {
  const std::string openssl = quzlc_test::openssl_tool();
  ASSERT_FALSE(openssl.empty());
  quzlc_test::ToolDir scratch("quzlc-ec");
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  int status = 0;
  // Each pass reuses the same file names in the scratch directory. Tool runs whose output file is
  // read later are therefore checked with ASSERT: carrying on after a failure could pick up the
  // previous curve's file.
  for (int nid : {713, 415, 715, 716}) {
    SCOPED_TRACE(nid);
    UniqueGroup group(EC_GROUP_new_by_curve_name(nid));
    UniqueKey a(EC_KEY_new()), b(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(a.get(), group.get()));
    ASSERT_TRUE(EC_KEY_set_group(b.get(), group.get()));
    ASSERT_TRUE(EC_KEY_generate_key(a.get()));
    ASSERT_TRUE(EC_KEY_generate_key(b.get()));
    WriteFile(dir + "/a.der", PrivateDer(a.get()));
    WriteFile(dir + "/b.der", PrivateDer(b.get()));
    // `openssl ec` checks our key and writes it back: we read what it wrote.
    std::string out = RunTool(openssl + " ec -inform DER -in " + dir + "/a.der -check -noout", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("EC Key valid")) << out;
    out = RunTool(openssl + " ec -inform DER -in " + dir + "/a.der -conv_form compressed -outform DER -out " +
                  dir + "/a_c.der",
              &status);
    ASSERT_EQ(0, status) << out;
    UniqueKey compressed = ParsePrivate(ReadFile(dir + "/a_c.der"));
    ASSERT_NE(compressed, nullptr);
    EXPECT_EQ(POINT_CONVERSION_COMPRESSED, EC_KEY_get_conv_form(compressed.get()));
    // Zero means equal; a mismatch and an internal error both give nonzero, so either one fails
    // here.
    EXPECT_EQ(0, EC_POINT_cmp(group.get(), EC_KEY_get0_public_key(compressed.get()),
                              EC_KEY_get0_public_key(a.get()), nullptr));
    // Byte equality depends on the parsed key remembering its compressed form, since PrivateDer is
    // not told which form to write.
    EXPECT_EQ(ReadFile(dir + "/a_c.der"), PrivateDer(compressed.get()));
    // Public keys for the tool's peer and verify inputs.
    out = RunTool(openssl + " ec -inform DER -in " + dir + "/a.der -pubout -outform DER -out " + dir +
                  "/a_pub.der",
              &status);
    ASSERT_EQ(0, status) << out;
    out = RunTool(openssl + " ec -inform DER -in " + dir + "/b.der -pubout -outform DER -out " + dir +
                  "/b_pub.der",
              &status);
    ASSERT_EQ(0, status) << out;
    // pkeyutl -derive with our keys equals ours.
    out = RunTool(openssl + " pkeyutl -derive -inkey " + dir + "/a.der -keyform DER -peerkey " + dir +
                  "/b_pub.der -peerform DER -out " + dir + "/z.bin",
              &status);
    ASSERT_EQ(0, status) << out;
    uint8_t z[66];
    size_t z_len = sizeof(z);
    // Same roles as the tool run above: a supplies the private key and b the public point.
    ASSERT_TRUE(ECDH_compute_shared_secret(z, &z_len, EC_KEY_get0_public_key(b.get()), a.get()));
    EXPECT_EQ(ReadFile(dir + "/z.bin"), Bytes(z, z + z_len));
    // dgst -sign with our key, verified here; ours verified by dgst -verify.
    const Bytes msg = RandomBytes(100);
    WriteFile(dir + "/msg", msg);
    out = RunTool(openssl + " dgst -sha256 -sign " + dir + "/a.der -keyform DER -out " + dir +
                  "/sig " + dir + "/msg",
              &status);
    ASSERT_EQ(0, status) << out;
    Bytes digest(32);
    // The tool hashes the message itself, while ECDSA_verify and Sign take a finished digest, so
    // SHA-256 is applied here to match -sha256.
    SHA256(msg.data(), msg.size(), digest.data());
    const Bytes their_sig = ReadFile(dir + "/sig");
    EXPECT_TRUE(ECDSA_verify(0, digest.data(), digest.size(), their_sig.data(), their_sig.size(),
                             a.get()));
    WriteFile(dir + "/oursig", Sign(a.get(), digest));
    out = RunTool(openssl + " dgst -sha256 -verify " + dir + "/a_pub.der -keyform DER -signature " +
                  dir + "/oursig " + dir + "/msg",
              &status);
    EXPECT_EQ(0, status) << out;
    // Our ECParameters read by the tool, and its explicit form read by us.
    uint8_t *params = nullptr;
    // As in PrivateDer, a null params makes the call allocate, and the buffer is freed after its
    // bytes have been written out.
    int params_len = i2d_ECParameters(a.get(), &params);
    ASSERT_GT(params_len, 0);
    WriteFile(dir + "/params.der", Bytes(params, params + params_len));
    ZIDUVUD_free(params);
    out = RunTool(openssl + " ecparam -inform DER -in " + dir + "/params.der -check -noout", &status);
    EXPECT_EQ(0, status) << out;
    out = RunTool(openssl + " ecparam -inform DER -in " + dir +
                  "/params.der -param_enc explicit -outform DER -out " + dir + "/explicit.der",
              &status);
    ASSERT_EQ(0, status) << out;
    const Bytes explicit_der = ReadFile(dir + "/explicit.der");
    CBS cbs;
    CBS_init(&cbs, explicit_der.data(), explicit_der.size());
    int type = 0;
    // This compares pointers, not curve values: explicit parameters have to resolve to the very
    // group object obtained by nid at the top of the loop.
    EXPECT_EQ(group.get(), EC_KEY_parse_parameters_and_type(&cbs, &type));
    EXPECT_EQ(2, type);
    // Nothing may be left over, so the parser must have consumed the whole encoding.
    EXPECT_EQ(0u, CBS_len(&cbs));
    // A key written by the tool with explicit parameters reads as ours.
    out = RunTool(openssl + " ec -inform DER -in " + dir + "/a.der -param_enc explicit -outform DER -out " +
                  dir + "/a_x.der",
              &status);
    ASSERT_EQ(0, status) << out;
    UniqueKey from_explicit = ParsePrivate(ReadFile(dir + "/a_x.der"));
    ASSERT_NE(from_explicit, nullptr);
    // The private value alone would not show which encoding was read; this flag confirms that the
    // key really came in with explicit parameters.
    EXPECT_TRUE(EC_KEY_decoded_from_explicit_params(from_explicit.get()));
    EXPECT_EQ(0, BN_cmp(EC_KEY_get0_private_key(from_explicit.get()),
                        EC_KEY_get0_private_key(a.get())));
  }
}
