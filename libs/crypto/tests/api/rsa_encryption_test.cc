// RSA encryption through the typed API: OAEP (labels included) and PKCS#1
// v1.5 with the openssl tool both ways, the size limits and the key checks.
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "quzlc/api/rsa_encryption.h"

namespace {

namespace rsa_enc = quzlc::api::rsa_encryption;
namespace sig = quzlc::api::signature;
using Bytes = std::vector<uint8_t>;

// Commands name their files relatively, so what a command writes is what read finds under the same
// name, and the other way round.
struct RsaEncTool : quzlc_test::ToolDir {
  RsaEncTool() : ToolDir("quzlc-api-rsaenc") {}
};

TEST(ApiRsaEncryption, BothWaysWithOpenSsl) {
  RsaEncTool tool;
  // One key in three forms: PEM for the tool, PKCS#8 DER for the private side and
  // SubjectPublicKeyInfo DER for the public side. Sharing the key is what lets a ciphertext made
  // by one side be opened by the other.
  tool.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k8.der && "
           "openssl pkey -in k.pem -pubout -outform DER -out pub.der");
  auto priv = rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("k8.der"));
  ASSERT_TRUE(priv.is_ok());
  auto pub = rsa_enc::PublicEncryptingKey::from_der(tool.read("pub.der"));
  ASSERT_TRUE(pub.is_ok());
  EXPECT_EQ(2048u, pub.value().key_size_bits());
  // 2048 / 8 = 256. This is also the length of an RSA ciphertext under the key, hence the 256-byte
  // buffers below.
  EXPECT_EQ(256u, pub.value().key_size_bytes());
  const Bytes msg = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes abc = {'a', 'b', 'c'};
  rsa_enc::OaepPublicEncryptingKey oaep_pub(pub.value());
  // The decrypting wrapper gets a key object of its own, parsed again from the bytes already
  // accepted above.
  rsa_enc::OaepPrivateDecryptingKey oaep_priv(rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("k8.der")).value());
  struct Case {
    const rsa_enc::OaepAlgorithm *alg;
    const char *md;
  };
  for (const Case &c : {Case{&rsa_enc::OAEP_SHA1_MGF1SHA1, "sha1"}, Case{&rsa_enc::OAEP_SHA256_MGF1SHA256, "sha256"},
                        Case{&rsa_enc::OAEP_SHA512_MGF1SHA512, "sha512"}}) {
    SCOPED_TRACE(c.alg->debug());
    // The tool is told the OAEP digest and the MGF1 digest separately; the constants tested here
    // use one digest for both.
    const std::string opts = std::string(" -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:") + c.md +
                             " -pkeyopt rsa_mgf1_md:" + c.md;
    for (bool with_label : {false, true}) {
      SCOPED_TRACE(with_label);
      // The tool takes the label in hex: 61 62 63 is "abc", the same bytes as abc above.
      const std::string label_opt = with_label ? " -pkeyopt rsa_oaep_label:616263" : "";
      Bytes ct(256);
      // OAEP padding is random, so two ciphertexts of one message differ. The test therefore
      // compares decrypted text and not ciphertext.
      auto out = oaep_pub.encrypt(*c.alg, msg, ct,
                                  with_label ? std::optional<std::span<const uint8_t>>(abc) : std::nullopt);
      ASSERT_TRUE(out.is_ok());
      tool.write("ct", Bytes(out.value().begin(), out.value().end()));
      tool.run("openssl pkeyutl -decrypt -inkey k.pem -in ct -out pt" + opts + label_opt);
      EXPECT_EQ(msg, tool.read("pt"));
      tool.write("msg", msg);
      tool.run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -in msg -out theirs" + opts +
               label_opt);
      Bytes pt(256);
      auto back = oaep_priv.decrypt(*c.alg, tool.read("theirs"), pt,
                                    with_label ? std::optional<std::span<const uint8_t>>(abc) : std::nullopt);
      ASSERT_TRUE(back.is_ok());
      EXPECT_EQ(msg, Bytes(back.value().begin(), back.value().end()));
      // The other label choice fails.
      auto wrong = oaep_priv.decrypt(*c.alg, tool.read("theirs"), pt,
                                     with_label ? std::nullopt : std::optional<std::span<const uint8_t>>(abc));
      // The label's hash is part of the padded block, so a label missing at decryption fails just
      // as an extra one does.
      EXPECT_FALSE(wrong.is_ok());
    }
  }
  // An empty label is no label.
  Bytes ct(256), pt(256);
  auto none = oaep_pub.encrypt(rsa_enc::OAEP_SHA256_MGF1SHA256, msg, ct, std::span<const uint8_t>());
  ASSERT_TRUE(none.is_ok());
  // Encrypted with an explicit empty label, decrypted with the argument left out: OAEP defines a
  // missing label as the empty string, so both hash the same bytes.
  EXPECT_TRUE(oaep_priv.decrypt(rsa_enc::OAEP_SHA256_MGF1SHA256, none.value(), pt).is_ok());

  // PKCS#1 v1.5 both ways.
  rsa_enc::Pkcs1PublicEncryptingKey p1_pub(pub.value());
  rsa_enc::Pkcs1PrivateDecryptingKey p1_priv(rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("k8.der")).value());
  auto p1 = p1_pub.encrypt(msg, ct);
  ASSERT_TRUE(p1.is_ok());
  tool.write("ct1", Bytes(p1.value().begin(), p1.value().end()));
  tool.run("openssl pkeyutl -decrypt -inkey k.pem -in ct1 -out pt1");
  EXPECT_EQ(msg, tool.read("pt1"));
  tool.run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -in msg -out theirs1");
  auto p1_back = p1_priv.decrypt(tool.read("theirs1"), pt);
  ASSERT_TRUE(p1_back.is_ok());
  EXPECT_EQ(msg, Bytes(p1_back.value().begin(), p1_back.value().end()));
  Bytes damaged = tool.read("theirs1");
  // One changed ciphertext bit scrambles the whole decrypted block, so the padding check is
  // expected to refuse it.
  damaged[0] ^= 0x80;
  EXPECT_FALSE(p1_priv.decrypt(damaged, pt).is_ok());
}

TEST(ApiRsaEncryption, SizesAndKeyChecks) {
  RsaEncTool tool;
  // Three keys: a 2048-bit one that is accepted, a 1024-bit one below the size limit and an EC one
  // of the wrong type. The last two feed the error checks further down.
  tool.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k8.der && "
           "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out s.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in s.pem -outform DER -out s8.der && "
           "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out e.pem && "
           "openssl pkcs8 -topk8 -nocrypt -in e.pem -outform DER -out e8.der");
  auto priv = rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("k8.der"));
  ASSERT_TRUE(priv.is_ok());
  rsa_enc::OaepPublicEncryptingKey oaep(priv.value().public_key());
  rsa_enc::Pkcs1PublicEncryptingKey p1(priv.value().public_key());
  // OAEP leaves modulus - 2 * digest - 2 bytes: 256 - 64 - 2 = 190 for SHA-256, and 256 - 128 - 2
  // = 126 for SHA-512.
  EXPECT_EQ(190u, oaep.max_plaintext_size(rsa_enc::OAEP_SHA256_MGF1SHA256));
  EXPECT_EQ(126u, oaep.max_plaintext_size(rsa_enc::OAEP_SHA512_MGF1SHA512));
  // PKCS#1 v1.5 padding takes at least 11 bytes: 256 - 11 = 245.
  EXPECT_EQ(245u, p1.max_plaintext_size());
  Bytes ct(256);
  // The reported maximum is itself accepted and one byte more is refused, so the limit is exact;
  // the 245 and 246 pair below shows the same for PKCS#1 v1.5.
  EXPECT_TRUE(oaep.encrypt(rsa_enc::OAEP_SHA256_MGF1SHA256, Bytes(190, 7), ct).is_ok());
  EXPECT_FALSE(oaep.encrypt(rsa_enc::OAEP_SHA256_MGF1SHA256, Bytes(191, 7), ct).is_ok());
  EXPECT_TRUE(p1.encrypt(Bytes(245, 7), ct).is_ok());
  EXPECT_FALSE(p1.encrypt(Bytes(246, 7), ct).is_ok());
  // Decryption needs a buffer of the modulus length.
  auto made = oaep.encrypt(rsa_enc::OAEP_SHA256_MGF1SHA256, Bytes(10, 1), ct);
  ASSERT_TRUE(made.is_ok());
  rsa_enc::OaepPrivateDecryptingKey dec(rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("k8.der")).value());
  EXPECT_EQ(256u, dec.min_output_size());
  // The plaintext is only 10 bytes long, yet 255 is refused: the rule looks at the modulus length
  // and not at what the message would need.
  Bytes small(255);
  EXPECT_FALSE(dec.decrypt(rsa_enc::OAEP_SHA256_MGF1SHA256, made.value(), small).is_ok());
  Bytes enough(256);
  EXPECT_TRUE(dec.decrypt(rsa_enc::OAEP_SHA256_MGF1SHA256, made.value(), enough).is_ok());
  // Three reasons for three causes: an RSA key that is too small, a well-formed key of another
  // type and bytes that are not PKCS#8. The error is read directly, so a key accepted by mistake
  // would break the test too.
  EXPECT_EQ("TooSmall", rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("s8.der")).error().reason());
  EXPECT_EQ("WrongAlgorithm", rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("e8.der")).error().reason());
  EXPECT_EQ("InvalidEncoding", rsa_enc::PrivateDecryptingKey::from_pkcs8(Bytes{1}).error().reason());
  EXPECT_EQ("OaepSha256Mgf1sha256", rsa_enc::OAEP_SHA256_MGF1SHA256.debug());
  // The printable forms name the type and show nothing of the key.
  auto shown = rsa_enc::PrivateDecryptingKey::from_pkcs8(tool.read("k8.der"));
  ASSERT_TRUE(shown.is_ok());
  const rsa_enc::PublicEncryptingKey pub = shown.value().public_key();
  EXPECT_EQ("PrivateDecryptingKey", shown.value().debug());
  EXPECT_EQ("PublicEncryptingKey", pub.debug());
  EXPECT_EQ("OaepPublicEncryptingKey { .. }", rsa_enc::OaepPublicEncryptingKey(pub).debug());
  EXPECT_EQ("Pkcs1PublicEncryptingKey { .. }", rsa_enc::Pkcs1PublicEncryptingKey(pub).debug());
  EXPECT_EQ("OaepPrivateDecryptingKey { .. }", dec.debug());
  // The wrapper takes the private key over by move, so this stays the last use of shown.
  EXPECT_EQ("Pkcs1PrivateDecryptingKey { .. }",
            rsa_enc::Pkcs1PrivateDecryptingKey(std::move(shown.value())).debug());
}

}  // namespace
