// Key agreement through the typed API: RFC 7748's X25519 vector, ECDH and
// X25519 with the openssl tool both ways (`pkeyutl -derive`), and the
// import and peer-key edge cases.
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "quzlc/api/agreement.h"

namespace {

namespace agr = quzlc::api::agreement;
using Bytes = std::vector<uint8_t>;

// Runs key agreements and compares the shared secret with a published vector, with the openssl
// command or with the other side of the exchange. Most checks go through one helper that wraps the
// peer's bytes, agrees and returns the secret, an empty vector standing for refusal. The tests
// with the tool trade keys as files in a directory object, so our public key is written before a
// command needs it and results are read after the command has run.
Bytes AgrHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The secret, or empty when the agreement failed.
Bytes AgrSecret(const agr::PrivateKey &own, const agr::Algorithm &alg, const Bytes &peer) {
  // The error value is the caller's own type. This one carries nothing, because only success or
  // failure is of interest.
  struct Failed {};
  auto r = agr::agree(own, agr::UnparsedPublicKey{&alg, peer}, Failed{},
                      [](std::span<const uint8_t> s) -> wuk::Result<Bytes, Failed> {
                        // The secret arrives as a span inside the callback, so it is copied into a
                        // vector that can outlive it.
                        return Bytes(s.begin(), s.end());
                      });
  // Secrets here are 32, 48 or 66 bytes long, so an empty result cannot be mistaken for one.
  return r.is_ok() ? r.value() : Bytes();
}

// Fixes the name given to ToolDir, so both tests with the tool can create it without arguments.
struct AgrTool : quzlc_test::ToolDir {
  AgrTool() : ToolDir("quzlc-api-agree") {}
};

TEST(ApiAgreement, X25519Rfc7748) {
  const Bytes alice = AgrHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = AgrHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes alice_pub = AgrHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_pub = AgrHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes shared = AgrHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto a = agr::PrivateKey::from_private_key(agr::X25519, alice);
  auto b = agr::PrivateKey::from_private_key(agr::X25519, bob);
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  auto ap = a.value().compute_public_key();
  ASSERT_TRUE(ap.is_ok());
  EXPECT_EQ(alice_pub, Bytes(ap.value().as_ref().begin(), ap.value().as_ref().end()));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same published secret.
  EXPECT_EQ(shared, AgrSecret(a.value(), agr::X25519, bob_pub));
  EXPECT_EQ(shared, AgrSecret(b.value(), agr::X25519, alice_pub));
  // The peer key as SubjectPublicKeyInfo agrees the same.
  EXPECT_EQ(shared, AgrSecret(b.value(), agr::X25519, ap.value().as_der().value()));
  // 31 or 33 bytes, all zeros (a small-order point), empty: refused.
  EXPECT_TRUE(AgrSecret(a.value(), agr::X25519, Bytes(bob_pub.begin(), bob_pub.end() - 1)).empty());
  Bytes longer = bob_pub;
  longer.push_back(0);
  EXPECT_TRUE(AgrSecret(a.value(), agr::X25519, longer).empty());
  EXPECT_TRUE(AgrSecret(a.value(), agr::X25519, Bytes(32, 0)).empty());
  EXPECT_TRUE(AgrSecret(a.value(), agr::X25519, Bytes()).empty());
  // A peer key of another algorithm is refused.
  EXPECT_TRUE(AgrSecret(a.value(), agr::ECDH_P256, bob_pub).empty());
  EXPECT_EQ("Algorithm { curve: Curve25519 }", agr::X25519.debug());
  // A private key prints its algorithm only, while a public key also prints its bytes in hex.
  EXPECT_EQ("PrivateKey { algorithm: Algorithm { curve: Curve25519 } }", a.value().debug());
  EXPECT_EQ("PublicKey { algorithm: Algorithm { curve: Curve25519 }, bytes: \"" +
                std::string("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a") + "\" }",
            ap.value().debug());
}

TEST(ApiAgreement, BothWaysWithOpenSsl) {
  struct Case {
    const agr::Algorithm *alg;
    const char *genpkey;
    size_t pub_len, secret_len;
  };
  // An uncompressed point is one prefix byte and two coordinates, and the secret is one
  // coordinate: 1 + 2 * 32 = 65 for P-256 and 1 + 2 * 48 = 97 for P-384. The 521 bits of P-521
  // round up to 66 bytes, giving 133. X25519 has a single 32-byte value for each.
  const Case cases[] = {
      {&agr::ECDH_P256, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 65, 32},
      {&agr::ECDH_P384, "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", 97, 48},
      {&agr::ECDH_P521, "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", 133, 66},
      {&agr::X25519, "-algorithm X25519", 32, 32},
  };
  AgrTool tool;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.alg->debug());
    auto ours = agr::PrivateKey::generate(*c.alg);
    ASSERT_TRUE(ours.is_ok());
    auto pub = ours.value().compute_public_key();
    ASSERT_TRUE(pub.is_ok());
    ASSERT_EQ(c.pub_len, pub.value().as_ref().size());
    // 0x04 marks an uncompressed point; X25519 public keys have no prefix byte.
    if (c.alg->id != agr::AlgorithmID::X25519) { EXPECT_EQ(0x04, pub.value().as_ref()[0]); }
    // The derive command reads this file as its peer key, so it must exist before the run.
    tool.write("ours.der", pub.value().as_der().value());
    // The tool makes its own key pair and derives the secret from its private key and our public
    // key. The && stops the chain at the first command that fails.
    tool.run(std::string("openssl genpkey ") + c.genpkey +
             " -out theirs.pem && openssl pkey -in theirs.pem -pubout -outform DER -out theirs.der "
             "&& openssl pkeyutl -derive -inkey theirs.pem -peerform DER -peerkey ours.der -out s");
    const Bytes their_secret = tool.read("s");
    ASSERT_EQ(c.secret_len, their_secret.size());
    // The other direction: our private key with the tool's public key, passed as the DER file it
    // wrote.
    EXPECT_EQ(their_secret, AgrSecret(ours.value(), *c.alg, tool.read("theirs.der")));
    if (c.alg->id != agr::AlgorithmID::X25519) {
      // The bare point, uncompressed and compressed, agrees the same.
      tool.run("openssl pkey -pubin -inform DER -in theirs.der -outform DER -ec_conv_form compressed "
               "-out compressed.der");
      const Bytes spki = tool.read("theirs.der"), comp_spki = tool.read("compressed.der");
      // The point is the last part of SubjectPublicKeyInfo, so counting back by its length finds
      // it without parsing the DER.
      const Bytes point(spki.end() - (long)c.pub_len, spki.end());
      // A compressed point keeps the prefix and one coordinate: (65 - 1) / 2 + 1 = 33 bytes for
      // P-256 and 67 for P-521.
      const size_t comp_len = (c.pub_len - 1) / 2 + 1;
      const Bytes comp(comp_spki.end() - (long)comp_len, comp_spki.end());
      // The prefix 2 or 3 gives the parity of the dropped coordinate, and shows that the tool
      // really did compress the point.
      ASSERT_TRUE(comp[0] == 2 || comp[0] == 3);
      EXPECT_EQ(their_secret, AgrSecret(ours.value(), *c.alg, point));
      EXPECT_EQ(their_secret, AgrSecret(ours.value(), *c.alg, comp));
    }
  }
}

TEST(ApiAgreement, ImportsAndPeerKeyChecks) {
  // Raw private keys of the wrong length.
  EXPECT_EQ("WrongAlgorithm",
            agr::PrivateKey::from_private_key(agr::ECDH_P384, Bytes(32, 1)).error().reason());
  // X25519 clamps the scalar, so 32 bytes of any value will do, unlike the curve keys below.
  EXPECT_TRUE(agr::PrivateKey::from_private_key(agr::X25519, Bytes(32, 1)).is_ok());
  // A zero scalar, and one not below the order.
  EXPECT_EQ("InvalidEncoding",
            agr::PrivateKey::from_private_key(agr::ECDH_P256, Bytes(32, 0)).error().reason());
  // All ones is above the P-256 order, so the length is right but the range is not.
  EXPECT_EQ("InvalidEncoding",
            agr::PrivateKey::from_private_key(agr::ECDH_P256, Bytes(32, 0xff)).error().reason());
  // DER: none for X25519; PKCS#8 and RFC 5915 for the curves.
  EXPECT_EQ("InvalidEncoding",
            agr::PrivateKey::from_private_key_der(agr::X25519, Bytes{0x30, 0}).error().reason());
  AgrTool tool;
  // One key is written as PKCS#8, as RFC 5915 and as a public key, so the imports below can be
  // held against each other.
  tool.run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k8.der && "
           "openssl ec -in k.pem -outform DER -out k5915.der && "
           "openssl pkey -in k.pem -pubout -outform DER -out pub.der");
  auto from8 = agr::PrivateKey::from_private_key_der(agr::ECDH_P256, tool.read("k8.der"));
  auto from5915 = agr::PrivateKey::from_private_key_der(agr::ECDH_P256, tool.read("k5915.der"));
  ASSERT_TRUE(from8.is_ok() && from5915.is_ok());
  // The public key is computed from the imported private key, and its encoding must match the
  // tool's file byte for byte.
  EXPECT_EQ(from8.value().compute_public_key().value().as_der().value(), tool.read("pub.der"));
  EXPECT_EQ(from5915.value().compute_public_key().value().as_der().value(), tool.read("pub.der"));
  EXPECT_EQ("WrongAlgorithm",
            agr::PrivateKey::from_private_key_der(agr::ECDH_P384, tool.read("k8.der")).error().reason());
  // A P-256 peer key offered to a P-384 agreement, and a P-384 point as P-256.
  auto p384 = agr::PrivateKey::generate(agr::ECDH_P384);
  ASSERT_TRUE(p384.is_ok());
  // SubjectPublicKeyInfo names its curve, so this mismatch can be recognised as a wrong algorithm,
  // as the parse below reports.
  EXPECT_TRUE(AgrSecret(p384.value(), agr::ECDH_P384, tool.read("pub.der")).empty());
  auto p384_pub = p384.value().compute_public_key();
  ASSERT_TRUE(p384_pub.is_ok());
  const Bytes p384_point(p384_pub.value().as_ref().begin(), p384_pub.value().as_ref().end());
  auto p256 = agr::PrivateKey::from_private_key_der(agr::ECDH_P256, tool.read("k8.der"));
  EXPECT_TRUE(AgrSecret(p256.value(), agr::ECDH_P256, p384_point).empty());
  EXPECT_EQ("WrongAlgorithm",
            agr::ParsedPublicKey::parse({&agr::ECDH_P384, tool.read("pub.der")}).error().reason());
  // A bare point names no curve. The 97 bytes simply do not form a P-256 point, so the reason is
  // the encoding and not the algorithm.
  EXPECT_EQ("InvalidEncoding",
            agr::ParsedPublicKey::parse({&agr::ECDH_P256, p384_point}).error().reason());
  // Empty input has a reason of its own, apart from malformed input.
  EXPECT_EQ("Unspecified", agr::ParsedPublicKey::parse({&agr::ECDH_P256, {}}).error().reason());
  // A point of the right length off the curve.
  Bytes off(65, 0x22);
  // With the right length and prefix, only the check against the curve equation can refuse this
  // point.
  off[0] = 0x04;
  EXPECT_EQ("InvalidEncoding", agr::ParsedPublicKey::parse({&agr::ECDH_P256, off}).error().reason());
  auto parsed = agr::ParsedPublicKey::parse({&agr::ECDH_P256, tool.read("pub.der")});
  ASSERT_TRUE(parsed.is_ok());
  EXPECT_EQ(agr::ECDH_P256, parsed.value().alg());
}

// Ephemeral keys agree once, to the secret the peer computes.
TEST(ApiAgreement, EphemeralKeys) {
  for (const agr::Algorithm *alg : {&agr::X25519, &agr::ECDH_P256, &agr::ECDH_P384, &agr::ECDH_P521}) {
    SCOPED_TRACE(alg->debug());
    auto mine = agr::EphemeralPrivateKey::generate(*alg);
    auto theirs = agr::PrivateKey::generate(*alg);
    ASSERT_TRUE(mine.is_ok() && theirs.is_ok());
    // The public key is taken first, because the agreement below is given the ephemeral key by
    // move.
    auto my_pub = mine.value().compute_public_key().value();
    auto their_pub = theirs.value().compute_public_key().value();
    const Bytes my_bytes(my_pub.as_ref().begin(), my_pub.as_ref().end());
    const Bytes their_bytes(their_pub.as_ref().begin(), their_pub.as_ref().end());
    EXPECT_EQ("EphemeralPrivateKey { algorithm: " + alg->debug() + " }", mine.value().debug());
    // AgrSecret takes a PrivateKey, so the ephemeral call needs its own error type and callback.
    struct Failed {};
    auto secret = agr::agree_ephemeral(std::move(mine.value()), agr::UnparsedPublicKey{alg, their_bytes},
                                       Failed{}, [](std::span<const uint8_t> s) -> wuk::Result<Bytes, Failed> {
                                         return Bytes(s.begin(), s.end());
                                       });
    ASSERT_TRUE(secret.is_ok());
    // The peer reaches the secret through the ordinary agreement, from the bare public bytes of
    // the ephemeral key.
    EXPECT_EQ(secret.value(), AgrSecret(theirs.value(), *alg, my_bytes));
  }
}

}  // namespace
