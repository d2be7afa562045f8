// RSA against the vector files of python3-cryptography-vectors: PSS and
// OAEP examples of PKCS#1 v2.1, the custom OAEP digests, the PKCS#1 v1.5
// encryption and signature examples, and the NIST SigGen/SigVer files.
#include "rsa_test_util.h"

using namespace rsa_test;

namespace {

const char *kDir = "asymmetric/RSA/";

// The file's signature must verify with the right salt length, stated or detected, and fail with a
// wrong length or a flipped bit. PSS signing draws a random salt, so the library's own signature
// is verified rather than compared with the file's.
TEST(RsaVectors, PssVectVerifiesAndResigns) {
  const auto examples = ReadPkcs1Examples(std::string(kDir) + "pkcs-1v2-1d2-vec/pss-vect.txt",
                                          "PSS Example");
  // The exact count keeps a parser that finds no example, or drops some, from passing through a
  // loop that checks too little.
  ASSERT_EQ(60u, examples.size());
  for (const Example &ex : examples) {
    UniqueRSA rsa = KeyFromExample(ex.key);
    ASSERT_TRUE(rsa) << ex.title;
    const Bytes digest = Digest(EVP_sha1(), ex.fields.at("Message"));
    const Bytes &sig = ex.fields.at("Signature");
    EXPECT_TRUE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha1(), nullptr,
                                    20, sig.data(), sig.size()))
        << ex.title;
    EXPECT_TRUE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha1(), nullptr,
                                    RSA_PSS_SALTLEN_AUTO, sig.data(), sig.size()));
    // A stated salt length is binding: the signature verified with 20 above, so 19 must be
    // refused.
    EXPECT_FALSE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha1(),
                                     nullptr, 19, sig.data(), sig.size()));
    Bytes bad = sig;
    bad[bad.size() / 2] ^= 1;
    EXPECT_FALSE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha1(),
                                     nullptr, 20, bad.data(), bad.size()));
    // The two rejections above are expected, so whatever they left in the error queue is dropped
    // before signing.
    ERR_clear_error();
    // Our own signature with a fresh salt verifies.
    Bytes out(RSA_size(rsa.get()));
    size_t out_len;
    ASSERT_TRUE(RSA_sign_pss_mgf1(rsa.get(), &out_len, out.data(), out.size(), digest.data(),
                                  digest.size(), EVP_sha1(), nullptr, 20));
    EXPECT_TRUE(RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), EVP_sha1(), nullptr,
                                    20, out.data(), out_len));
  }
}

// A null md takes RSA_decrypt's own unpadding and adds an encryption round trip; a given md
// selects the OAEP decoder called by hand with md and mgf1, and padding is then unused. A fatal
// assertion only leaves this function, so a caller looping over files goes on to the next one.
void DecryptExamples(const std::string &file, const std::string &marker, int padding,
                     const EVP_MD *md, const EVP_MD *mgf1, size_t want_count) {
  const auto examples = ReadPkcs1Examples(std::string(kDir) + file, marker);
  ASSERT_EQ(want_count, examples.size()) << file;
  for (const Example &ex : examples) {
    UniqueRSA rsa = KeyFromExample(ex.key);
    ASSERT_TRUE(rsa) << file << " " << ex.title;
    const Bytes &ct = ex.fields.at("Encryption");
    const Bytes &msg = ex.fields.at("Message");
    Bytes out(RSA_size(rsa.get()));
    size_t out_len = 0;
    if (md == nullptr) {
      ASSERT_TRUE(RSA_decrypt(rsa.get(), &out_len, out.data(), out.size(), ct.data(), ct.size(),
                              padding))
          << file << " " << ex.title;
    } else {
      // Custom digests: the private transform, then the decoder.
      Bytes block(RSA_size(rsa.get()));
      // Without padding removal the result is the whole block, as long as the modulus and with its
      // leading zero byte, which is the form the decoder needs. out_len holds that length only
      // until the decoder overwrites it with the message length.
      ASSERT_TRUE(RSA_decrypt(rsa.get(), &out_len, block.data(), block.size(), ct.data(),
                              ct.size(), RSA_PADDING_NONE));
      ASSERT_TRUE(RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), &out_len, out.size(),
                                                    block.data(), block.size(), nullptr, 0, md,
                                                    mgf1))
          << file << " " << ex.title;
    }
    out.resize(out_len);
    EXPECT_EQ(msg, out) << file << " " << ex.title;
    // Encryption round trip with our own random padding.
    if (md == nullptr) {
      // RSA_encrypt takes a padding mode but no digests, so the round trip is limited to the null
      // md case. The padding is random, hence ct2 is decrypted again and not compared with ct.
      Bytes ct2(RSA_size(rsa.get())), back(RSA_size(rsa.get()));
      size_t ct_len, back_len;
      ASSERT_TRUE(RSA_encrypt(rsa.get(), &ct_len, ct2.data(), ct2.size(), msg.data(), msg.size(),
                              padding));
      ASSERT_TRUE(RSA_decrypt(rsa.get(), &back_len, back.data(), back.size(), ct2.data(), ct_len,
                              padding));
      back.resize(back_len);
      EXPECT_EQ(msg, back);
    }
  }
}

TEST(RsaVectors, OaepVect) {
  DecryptExamples("pkcs-1v2-1d2-vec/oaep-vect.txt", "OAEP Example", RSA_PADDING_OAEP, nullptr,
                  nullptr, 60);
}

TEST(RsaVectors, OaepCustomDigests) {
  const char *names[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
  for (const char *a : names) {
    for (const char *b : names) {
      // RSA_PADDING_OAEP uses SHA-1 for both roles by default, so OaepVect covers this pair; 24 of
      // the 25 combinations remain.
      if (std::string(a) == "sha1" && std::string(b) == "sha1") continue;
      // The file name gives the MGF1 digest first and the OAEP digest second: oaep-sha1-sha256.txt
      // is decoded with md SHA-256 and mgf1 SHA-1.
      DecryptExamples(std::string("oaep-custom/oaep-") + a + "-" + b + ".txt", "OAEP Example",
                      RSA_PADDING_OAEP, MdByName(b), MdByName(a), 60);
    }
  }
}

TEST(RsaVectors, Pkcs1v15Crypt) {
  DecryptExamples("pkcs1v15crypt-vectors.txt", "Encryption Example", RSA_PADDING_PKCS1, nullptr,
                  nullptr, 299);
}

TEST(RsaVectors, Pkcs1v15SignByteExact) {
  const auto examples =
      ReadPkcs1Examples(std::string(kDir) + "pkcs1v15sign-vectors.txt", "Signature Example");
  ASSERT_EQ(300u, examples.size());
  for (const Example &ex : examples) {
    UniqueRSA rsa = KeyFromExample(ex.key);
    ASSERT_TRUE(rsa) << ex.title;
    const Bytes digest = Digest(EVP_sha1(), ex.fields.at("Message"));
    Bytes sig(RSA_size(rsa.get()));
    unsigned sig_len;
    // PKCS#1 v1.5 signing adds no randomness, so the output must equal the file's bytes. The NID
    // tells RSA_sign which DigestInfo prefix goes before the digest.
    ASSERT_TRUE(RSA_sign(NID_sha1, digest.data(), digest.size(), sig.data(), &sig_len, rsa.get()));
    sig.resize(sig_len);
    EXPECT_EQ(ex.fields.at("Signature"), sig) << ex.title;
    EXPECT_TRUE(RSA_verify(NID_sha1, digest.data(), digest.size(), sig.data(), sig.size(),
                           rsa.get()));
  }
}

// NIST SigGen with n, e and d only: signatures are deterministic.
TEST(RsaVectors, SigGen15ByteExact) {
  int count = 0;
  std::string n_hex, e_hex, d_hex;
  for (const auto &rec : quzlc_test::read_vectors(std::string(kDir) + "FIPS_186-2/SigGen15_186-2.txt")) {
    // The key values are carried from record to record, so a key given once serves the messages
    // after it. They are read ahead of the Msg test because a record holding only key values is
    // skipped there.
    if (rec.has("n")) n_hex = rec.get("n");
    if (rec.has("e")) e_hex = rec.get("e");
    if (rec.has("d")) d_hex = rec.get("d");
    if (!rec.has("Msg")) continue;
    UniqueBN n = BNFromHex(n_hex), e = BNFromHex(e_hex), d = BNFromHex(d_hex);
    ASSERT_TRUE(n && e && d) << rec.line;
    UniqueRSA rsa(RSA_new_private_key_no_crt(n.get(), e.get(), d.get()));
    ASSERT_TRUE(rsa) << rec.line;
    const EVP_MD *md = MdByName(rec.get("SHAAlg"));
    const Bytes digest = Digest(md, quzlc_test::from_hex(rec.get("Msg")));
    Bytes sig(RSA_size(rsa.get()));
    unsigned sig_len;
    ASSERT_TRUE(RSA_sign(EVP_MD_type(md), digest.data(), digest.size(), sig.data(), &sig_len,
                         rsa.get()));
    sig.resize(sig_len);
    EXPECT_EQ(quzlc_test::from_hex(rec.get("S")), sig) << rec.line;
    count++;
  }
  EXPECT_GT(count, 0);
}

// NIST SigVer files: the verdict of each record.
void SigVer(const std::string &file, bool pss) {
  int count = 0;
  std::string n_hex;
  for (const auto &rec : quzlc_test::read_vectors(std::string(kDir) + "FIPS_186-2/" + file)) {
    if (rec.has("n")) n_hex = rec.get("n");
    if (!rec.has("Msg")) continue;
    // A modulus in the section header wins over the last one seen in a record; e is read from the
    // record itself.
    const std::string n_text = rec.section.count("n") ? rec.section.at("n") : n_hex;
    UniqueBN n = BNFromHex(n_text), e = BNFromHex(rec.get("e"));
    UniqueRSA rsa(RSA_new_public_key(n.get(), e.get()));
    const bool want = rec.get("Result").rfind("P", 0) == 0;
    // A key the library refuses to build counts as a rejection: got stays false, which agrees with
    // a failing record and breaks a passing one.
    bool got = false;
    if (rsa) {
      const EVP_MD *md = MdByName(rec.get("SHAAlg"));
      const Bytes digest = Digest(md, quzlc_test::from_hex(rec.get("Msg")));
      const Bytes sig = quzlc_test::from_hex(rec.get("S"));
      if (pss) {
        const int salt = (int)quzlc_test::from_hex(rec.get("SaltVal")).size();
        // The text 00 stands for an empty salt although it decodes to one byte, so it is mapped to
        // 0 instead of 1. Other values give their byte count: 40 hex digits mean a salt of 20.
        const int salt_len = rec.get("SaltVal") == "00" ? 0 : salt;
        got = RSA_verify_pss_mgf1(rsa.get(), digest.data(), digest.size(), md, nullptr, salt_len,
                                  sig.data(), sig.size());
      } else {
        got = RSA_verify(EVP_MD_type(md), digest.data(), digest.size(), sig.data(), sig.size(),
                         rsa.get());
      }
    }
    ERR_clear_error();
    EXPECT_EQ(want, got) << file << " line " << rec.line << " " << rec.get("Result");
    count++;
  }
  EXPECT_GT(count, 0);
}

TEST(RsaVectors, SigVer15) { SigVer("SigVer15_186-3.rsp", false); }
TEST(RsaVectors, SigVerPSS) { SigVer("SigVerPSS_186-3.rsp", true); }

}  // namespace
