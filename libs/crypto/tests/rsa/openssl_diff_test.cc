// RSA against OpenSSL 3 on random inputs: keys made by either side,
// PKCS#1 v1.5 and PSS signatures (every salt length class) verified both
// ways, OAEP with labels and type 2 encryption decrypted both ways, and the
// command-line tool on our keys.
#include <random>

#include <quzlc/mem.h>

#include "openssl_oracle.h"
#include "oracle.h"
#include "rsa/internal.h"
#include "rsa_test_util.h"

using namespace rsa_test;
using rsa_oracle::Options;
using rsa_oracle::Pad;

namespace {

Bytes RandomBytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = (uint8_t)rng();
  return b;
}

Bytes PrivateDer(const RSA *rsa) {
  uint8_t *der;
  size_t len;
  EXPECT_TRUE(RSA_private_key_to_bytes(&der, &len, rsa));
  Bytes out(der, der + len);
  ZIDUVUD_free(der);
  return out;
}

struct KeyPair {
  UniqueRSA ours;
  Bytes der;
};

// A 2048-bit key of ours and one of OpenSSL's, made once.
std::vector<KeyPair> &Keys() {
  static std::vector<KeyPair> keys = [] {
    std::vector<KeyPair> k;
    UniqueRSA mine(RSA_new());
    UniqueBN e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    EXPECT_TRUE(RSA_generate_key_ex(mine.get(), 2048, e.get(), nullptr));
    Bytes der = PrivateDer(mine.get());
    k.push_back({std::move(mine), der});
    Bytes theirs = rsa_oracle::generate_key(2048, 65537);
    k.push_back({UniqueRSA(RSA_private_key_from_bytes(theirs.data(), theirs.size())), theirs});
    return k;
  }();
  return keys;
}

TEST(RsaOpenSSL, OurKeysPassTheirCheckAndTheirsOurs) {
  for (auto &k : Keys()) {
    ASSERT_TRUE(k.ours);
    EXPECT_TRUE(rsa_oracle::check_key(k.der));
    EXPECT_TRUE(RSA_check_key(k.ours.get()));
    EXPECT_TRUE(RSA_check_fips(k.ours.get()));
  }
}

TEST(RsaOpenSSL, Pkcs1SignaturesBothWays) {
  std::mt19937 rng(1);
  const struct {
    const char *name;
    const EVP_MD *md;
  } mds[] = {{"SHA1", EVP_sha1()}, {"SHA224", EVP_sha224()}, {"SHA256", EVP_sha256()},
             {"SHA384", EVP_sha384()}, {"SHA512", EVP_sha512()}};
  for (auto &k : Keys()) {
    RSA *rsa = k.ours.get();
    for (const auto &m : mds) {
      const Bytes digest = RandomBytes(rng, EVP_MD_size(m.md));
      Options o;
      o.md = m.name;
      Bytes sig(RSA_size(rsa)), theirs;
      unsigned len;
      ASSERT_TRUE(RSA_sign(EVP_MD_type(m.md), digest.data(), digest.size(), sig.data(), &len, rsa));
      sig.resize(len);
      EXPECT_TRUE(rsa_oracle::verify(k.der, o, digest, sig)) << m.name;
      ASSERT_TRUE(rsa_oracle::sign(k.der, o, digest, &theirs));
      EXPECT_EQ(theirs, sig) << m.name;  // deterministic
      EXPECT_TRUE(RSA_verify(EVP_MD_type(m.md), digest.data(), digest.size(), theirs.data(),
                             theirs.size(), rsa));
    }
  }
}

TEST(RsaOpenSSL, PssEverySaltLengthBothWays) {
  std::mt19937 rng(2);
  for (auto &k : Keys()) {
    RSA *rsa = k.ours.get();
    for (const char *name : {"SHA1", "SHA256", "SHA512"}) {
      const EVP_MD *md = MdByName(name);
      const int max = quzlc::rsa::rsa_pss_max_saltlen(rsa, EVP_MD_size(md));
      for (int salt : {0, 1, 20, (int)EVP_MD_size(md), max - 1, max, -1, -2}) {
        const Bytes digest = RandomBytes(rng, EVP_MD_size(md));
        Options o;
        o.pad = Pad::kPss;
        o.md = o.mgf1 = name;
        o.salt_len = salt;
        Bytes sig(RSA_size(rsa)), theirs;
        size_t len;
        ASSERT_TRUE(RSA_sign_pss_mgf1(rsa, &len, sig.data(), sig.size(), digest.data(),
                                      digest.size(), md, nullptr, salt));
        EXPECT_TRUE(rsa_oracle::verify(k.der, o, digest, sig)) << name << " salt " << salt;
        ASSERT_TRUE(rsa_oracle::sign(k.der, o, digest, &theirs)) << name << " salt " << salt;
        EXPECT_TRUE(RSA_verify_pss_mgf1(rsa, digest.data(), digest.size(), md, nullptr, salt,
                                        theirs.data(), theirs.size()))
            << name << " salt " << salt;
        EXPECT_TRUE(RSA_verify_pss_mgf1(rsa, digest.data(), digest.size(), md, nullptr,
                                        RSA_PSS_SALTLEN_AUTO, theirs.data(), theirs.size()));
      }
    }
    // MGF1 with another digest than the message's.
    const Bytes digest = RandomBytes(rng, 32);
    Options o;
    o.pad = Pad::kPss;
    o.md = "SHA256";
    o.mgf1 = "SHA1";
    Bytes sig(RSA_size(rsa));
    size_t len;
    ASSERT_TRUE(RSA_sign_pss_mgf1(rsa, &len, sig.data(), sig.size(), digest.data(), 32,
                                  EVP_sha256(), EVP_sha1(), 32));
    EXPECT_TRUE(rsa_oracle::verify(k.der, o, digest, sig));
  }
}

TEST(RsaOpenSSL, OaepWithLabelsAndType2BothWays) {
  std::mt19937 rng(3);
  for (auto &k : Keys()) {
    RSA *rsa = k.ours.get();
    const size_t size = RSA_size(rsa);
    for (const char *md_name : {"SHA1", "SHA256", "SHA512"}) {
      for (const char *mgf_name : {"SHA1", "SHA256"}) {
        for (size_t label_len : {0, 1, 33}) {
          const EVP_MD *md = MdByName(md_name), *mgf = MdByName(mgf_name);
          const size_t max = size - 2 * EVP_MD_size(md) - 2;
          for (size_t msg_len : {(size_t)0, (size_t)1, max}) {
            Options o;
            o.pad = Pad::kOaep;
            o.md = md_name;
            o.mgf1 = mgf_name;
            o.label = RandomBytes(rng, label_len);
            const Bytes msg = RandomBytes(rng, msg_len);
            // Ours encrypts (padding + raw public operation), OpenSSL decrypts.
            Bytes block(size), ct(size), back;
            size_t ct_len;
            ASSERT_TRUE(RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), size, msg.data(), msg_len,
                                                        o.label.data(), label_len, md, mgf));
            ASSERT_TRUE(RSA_encrypt(rsa, &ct_len, ct.data(), size, block.data(), size,
                                    RSA_PADDING_NONE));
            ASSERT_TRUE(rsa_oracle::decrypt(k.der, o, ct, &back)) << md_name << mgf_name;
            EXPECT_EQ(msg, back);
            // OpenSSL encrypts, ours decrypts.
            Bytes theirs, out(size);
            size_t out_len;
            ASSERT_TRUE(rsa_oracle::encrypt(k.der, o, msg, &theirs));
            ASSERT_TRUE(RSA_decrypt(rsa, &out_len, block.data(), size, theirs.data(),
                                    theirs.size(), RSA_PADDING_NONE));
            ASSERT_TRUE(RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), &out_len, size,
                                                          block.data(), size, o.label.data(),
                                                          label_len, md, mgf));
            out.resize(out_len);
            EXPECT_EQ(msg, out);
            // The wrong label is refused.
            if (label_len > 0) {
              Bytes wrong = o.label;
              wrong[0] ^= 1;
              EXPECT_FALSE(RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), &out_len, size,
                                                             block.data(), size, wrong.data(),
                                                             label_len, md, mgf));
              ERR_clear_error();
            }
          }
        }
      }
    }
    // Type 2 both ways.
    for (size_t msg_len : {(size_t)0, (size_t)5, size - 11}) {
      Options o;
      o.pad = Pad::kPkcs1;
      const Bytes msg = RandomBytes(rng, msg_len);
      Bytes ct(size), back, theirs, out(size);
      size_t ct_len, out_len;
      ASSERT_TRUE(RSA_encrypt(rsa, &ct_len, ct.data(), size, msg.data(), msg_len, RSA_PADDING_PKCS1));
      ASSERT_TRUE(rsa_oracle::decrypt(k.der, o, ct, &back));
      EXPECT_EQ(msg, back);
      ASSERT_TRUE(rsa_oracle::encrypt(k.der, o, msg, &theirs));
      ASSERT_TRUE(RSA_decrypt(rsa, &out_len, out.data(), size, theirs.data(), theirs.size(),
                              RSA_PADDING_PKCS1));
      out.resize(out_len);
      EXPECT_EQ(msg, out);
    }
  }
}

// The command-line tool on a key of ours: `rsa -check` accepts it and a
// signature made by `pkeyutl` verifies here, ours there.
TEST(RsaOpenSSL, CommandLineInterop) {
  KeyPair &k = Keys()[0];
  RSA *rsa = k.ours.get();
  quzlc_test::ToolDir scratch("quzlc-rsa");
  ASSERT_FALSE(scratch.path().empty());
  const std::string d = scratch.path();
  auto write = [](const std::string &path, const Bytes &b) {
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
  };
  auto read = [](const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return b;
    int c;
    while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
    fclose(f);
    return b;
  };
  write(d + "/key.der", k.der);
  const Bytes msg = {'z', 'u', 'l'};
  write(d + "/msg", msg);
  int status;
  const std::string check = quzlc_test::run_command(
      "openssl rsa -inform DER -in " + d + "/key.der -check -noout 2>&1", "", &status);
  EXPECT_EQ(0, status) << check;
  EXPECT_NE(std::string::npos, check.find("RSA key ok")) << check;
  quzlc_test::run_command("openssl dgst -sha256 -sign " + d + "/key.der -keyform DER -out " + d +
                              "/sig " + d + "/msg",
                          "", &status);
  ASSERT_EQ(0, status);
  const Bytes theirs = read(d + "/sig");
  const Bytes digest = Digest(EVP_sha256(), msg);
  EXPECT_TRUE(RSA_verify(NID_sha256, digest.data(), 32, theirs.data(), theirs.size(), rsa));
  Bytes sig(RSA_size(rsa));
  unsigned len;
  ASSERT_TRUE(RSA_sign(NID_sha256, digest.data(), 32, sig.data(), &len, rsa));
  write(d + "/oursig", sig);
  const std::string out = quzlc_test::run_command(
      "openssl dgst -sha256 -prverify " + d + "/key.der -keyform DER -signature " + d + "/oursig " +
          d + "/msg 2>&1",
      "", &status);
  EXPECT_EQ(0, status) << out;
  // PSS through pkeyutl.
  write(d + "/digest", digest);
  Bytes pss(RSA_size(rsa));
  size_t pss_len;
  ASSERT_TRUE(RSA_sign_pss_mgf1(rsa, &pss_len, pss.data(), pss.size(), digest.data(), 32,
                                EVP_sha256(), nullptr, 32));
  write(d + "/pss", pss);
  const std::string pout = quzlc_test::run_command(
      "openssl pkeyutl -verify -inkey " + d + "/key.der -keyform DER -in " + d +
          "/digest -sigfile " + d + "/pss -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss "
          "-pkeyopt rsa_pss_saltlen:32 2>&1",
      "", &status);
  EXPECT_EQ(0, status) << pout;
}

}  // namespace
