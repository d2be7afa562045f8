// Key printing: goldens of the layouts, the same text as OpenSSL 3's tool
// for RSA and DSA keys, the unsupported lines, indentation limits and write
// failures.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <quzlc/bio.h>
#include <quzlc/bytestring.h>
#include <quzlc/dsa.h>
#include <quzlc/ec.h>
#include <quzlc/evp.h>
#include <quzlc/obj.h>
#include <quzlc/pqdsa.h>
#include <quzlc/rsa.h>

#include "evp_test_util.h"
#include "oracle.h"

namespace {

using evp_test::Bytes;
using evp_test::UniquePkey;

// A BIO that collects what is written; with a budget, writes fail once it
// is spent (what fitted stays).
struct PrintSink {
  std::string text;
  long budget = -1;
};

int PrintSinkWrite(BIO *bio, const char *data, int len) {
  auto *sink = static_cast<PrintSink *>(bio->ptr);
  if (sink->budget >= 0) {
    if (sink->budget < len) return -1;
    sink->budget -= len;
  }
  sink->text.append(data, (size_t)len);
  return len;
}

class PrintBio {
 public:
  explicit PrintBio(long budget = -1) {
    method_ = BIO_meth_new(BIO_TYPE_SOURCE_SINK | 0x70, "print test sink");
    BIO_meth_set_write(method_, PrintSinkWrite);
    bio_ = BIO_new(method_);
    sink_.budget = budget;
    bio_->ptr = &sink_;
    BIO_set_init(bio_, 1);
  }
  ~PrintBio() {
    BIO_free(bio_);
    BIO_meth_free(method_);
  }
  BIO *get() { return bio_; }
  const std::string &text() const { return sink_.text; }

 private:
  BIO_METHOD *method_;
  BIO *bio_;
  PrintSink sink_;
};

enum class PrintPart { kPublic, kPrivate, kParams };

std::string PrintText(const EVP_PKEY *pkey, PrintPart part, int indent, int *ret = nullptr) {
  PrintBio bio;
  const int r = part == PrintPart::kPublic    ? EVP_PKEY_print_public(bio.get(), pkey, indent, nullptr)
                : part == PrintPart::kPrivate ? EVP_PKEY_print_private(bio.get(), pkey, indent, nullptr)
                                              : EVP_PKEY_print_params(bio.get(), pkey, indent, nullptr);
  if (ret != nullptr) *ret = r;
  return bio.text();
}

// OpenSSL's `pkey -text -noout` (or -text_pub) over a DER key.
std::string PrintOpenSslText(const Bytes &der, const std::string &args) {
  int status;
  const std::string out = quzlc_test::run_command(quzlc_test::openssl_tool() + " pkey -inform DER -noout " + args,
                                                  std::string(der.begin(), der.end()), &status);
  EXPECT_EQ(0, status) << out;
  return out;
}

Bytes PrintDer(const EVP_PKEY *pkey, bool is_private) {
  CBB cbb;
  CBB_init(&cbb, 0);
  if (!(is_private ? EVP_marshal_private_key(&cbb, pkey) : EVP_marshal_public_key(&cbb, pkey))) {
    CBB_cleanup(&cbb);
    return {};
  }
  return evp_test::CbbBytes(&cbb);
}

// OpenSSL pads the DSA labels ("pub: ", "P:   "); the layout is otherwise
// the same.
std::string PrintTrimLines(const std::string &text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

size_t PrintCount(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// The P-256 key of RFC 6979 A.2.5.
UniquePkey PrintP256Key() {
  EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM *x = nullptr, *ux = nullptr, *uy = nullptr;
  BN_hex2bn(&x, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  BN_hex2bn(&ux, "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");
  BN_hex2bn(&uy, "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
  EXPECT_TRUE(EC_KEY_set_private_key(ec, x));
  EXPECT_TRUE(EC_KEY_set_public_key_affine_coordinates(ec, ux, uy));
  EXPECT_TRUE(EC_KEY_check_key(ec));
  BN_free(x);
  BN_free(ux);
  BN_free(uy);
  UniquePkey pkey(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(pkey.get(), ec);
  return pkey;
}

TEST(EvpPrint, EcGoldens) {
  UniquePkey key = PrintP256Key();
  static const char kPrivate[] =
      "  Private-Key: (P-256)\n"
      "  priv:\n"
      "      00:c9:af:a9:d8:45:ba:75:16:6b:5c:21:57:67:b1:\n"
      "      d6:93:4e:50:c3:db:36:e8:9b:12:7b:8a:62:2b:12:\n"
      "      0f:67:21\n"
      "  pub:\n"
      "      04:60:fe:d4:ba:25:5a:9d:31:c9:61:eb:74:c6:35:\n"
      "      6d:68:c0:49:b8:92:3b:61:fa:6c:e6:69:62:2e:60:\n"
      "      f2:9f:b6:79:03:fe:10:08:b8:bc:99:a4:1a:e9:e9:\n"
      "      56:28:bc:64:f2:f1:b2:0c:2d:7e:9f:51:77:a3:c2:\n"
      "      94:d4:46:22:99\n";
  int ret = 0;
  EXPECT_EQ(kPrivate, PrintText(key.get(), PrintPart::kPrivate, 2, &ret));
  EXPECT_EQ(1, ret);
  const std::string pub = PrintText(key.get(), PrintPart::kPublic, 2);
  EXPECT_EQ(std::string("  Public-Key: (P-256)\n") + (kPrivate + std::string(kPrivate).find("  pub:")),
            pub);
  EXPECT_EQ("ECDSA-Parameters: (P-256)\n", PrintText(key.get(), PrintPart::kParams, 0));
  // The key's conversion form picks the point's encoding.
  EC_KEY_set_conv_form(EVP_PKEY_get0_EC_KEY(key.get()), POINT_CONVERSION_COMPRESSED);
  EXPECT_EQ("Public-Key: (P-256)\npub:\n    03:60:fe:d4:ba:25:5a:9d:31:c9:61:eb:74:c6:35:\n"
            "    6d:68:c0:49:b8:92:3b:61:fa:6c:e6:69:62:2e:60:\n    f2:9f:b6\n",
            PrintText(key.get(), PrintPart::kPublic, 0));

  // A curve without a NIST name.
  EC_KEY *k1 = EC_KEY_new_by_curve_name(714 /* secp256k1 */);
  ASSERT_TRUE(EC_KEY_generate_key(k1));
  UniquePkey other(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(other.get(), k1);
  EXPECT_EQ("ECDSA-Parameters: (unknown curve)\n", PrintText(other.get(), PrintPart::kParams, 0));
  // A key without a group.
  UniquePkey empty(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(empty.get(), EC_KEY_new());
  EXPECT_EQ("", PrintText(empty.get(), PrintPart::kPublic, 0, &ret));
  EXPECT_EQ(0, ret);
  EXPECT_EQ(std::make_pair((int)ERR_LIB_EVP, (int)ERR_R_PASSED_NULL_PARAMETER),
            evp_test::FirstError());
}

TEST(EvpPrint, RsaAndDsaAsOpenSslPrintsThem) {
  // RSA-1024: the modulus has its top bit set, so 129 bytes are dumped.
  UniquePkey rsa = evp_test::Generate(EVP_PKEY_RSA, 0, 1024);
  ASSERT_TRUE(rsa);
  const std::string pub = PrintText(rsa.get(), PrintPart::kPublic, 0);
  EXPECT_EQ(PrintOpenSslText(PrintDer(rsa.get(), false), "-pubin -text_pub"), pub);
  EXPECT_EQ(0u, pub.find("Public-Key: (1024 bit)\nModulus:\n    00:"));
  // "Modulus:", then 8 full lines of 15 bytes end in a colon; the 9th has 9.
  EXPECT_EQ(9u, PrintCount(pub, ":\n    "));
  EXPECT_NE(std::string::npos, pub.find("\nExponent: 65537 (0x10001)\n"));
  EXPECT_EQ(PrintOpenSslText(PrintDer(rsa.get(), true), "-text"),
            PrintText(rsa.get(), PrintPart::kPrivate, 0));
  EXPECT_EQ("Parameters algorithm unsupported\n", PrintText(rsa.get(), PrintPart::kParams, 0));
  // No d: the public header and labels, no private fields.
  const RSA *r = EVP_PKEY_get0_RSA(rsa.get());
  UniquePkey pub_only(EVP_PKEY_new());
  EVP_PKEY_assign_RSA(pub_only.get(), RSA_new_public_key(RSA_get0_n(r), RSA_get0_e(r)));
  EXPECT_EQ(pub, PrintText(pub_only.get(), PrintPart::kPrivate, 0));

  // DSA: the vectors' 2048-bit key.
  std::ifstream in(quzlc_test::vectors_dir() + "/asymmetric/DER_Serialization/dsa.2048.der",
                   std::ios::binary);
  const Bytes legacy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CBS cbs;
  CBS_init(&cbs, legacy.data(), legacy.size());
  DSA *dsa = DSA_parse_private_key(&cbs);
  ASSERT_NE(nullptr, dsa);
  UniquePkey dkey(EVP_PKEY_new());
  EVP_PKEY_assign_DSA(dkey.get(), dsa);
  const std::string priv = PrintText(dkey.get(), PrintPart::kPrivate, 0);
  EXPECT_EQ(PrintTrimLines(PrintOpenSslText(PrintDer(dkey.get(), true), "-text")), priv);
  EXPECT_EQ(PrintTrimLines(PrintOpenSslText(PrintDer(dkey.get(), false), "-pubin -text_pub")),
            PrintText(dkey.get(), PrintPart::kPublic, 0));
  const std::string params = PrintText(dkey.get(), PrintPart::kParams, 0);
  EXPECT_EQ(0u, params.find("DSA-Parameters: (2048 bit)\nP:\n"));
  EXPECT_EQ(std::string::npos, params.find("pub:"));
  EXPECT_EQ(std::string::npos, params.find("priv:"));
  // DSA_print and DSA_print_fp write the private form.
  PrintBio bio;
  ASSERT_TRUE(DSA_print(bio.get(), dsa, 0));
  EXPECT_EQ(priv, bio.text());
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);
  ASSERT_TRUE(DSA_print_fp(mem, dsa, 0));
  fclose(mem);  // still open after the print
  EXPECT_EQ(priv, std::string(buf, len));
  free(buf);

  // Indentation is capped at 128, on the hex lines too.
  const std::string wide = PrintText(dkey.get(), PrintPart::kPrivate, 200);
  const std::string pad(128, ' ');
  EXPECT_EQ(0u, wide.find(pad + "Private-Key: (2048 bit)\n" + pad + "priv:\n" + pad));
  EXPECT_EQ(std::string::npos, wide.find(std::string(129, ' ')));
  // A negative indent is taken as unsigned: the widest for the headers;
  // the hex lines get indent + 4 computed first (3 spaces for -1).
  const std::string negative = PrintText(dkey.get(), PrintPart::kPrivate, -1);
  EXPECT_EQ(0u, negative.find(pad + "Private-Key: (2048 bit)\n" + pad + "priv:\n   05:d1:"));
}

TEST(EvpPrint, MldsaAndUnsupportedTypes) {
  uint8_t seed[32] = {};
  UniquePkey ml(EVP_PKEY_pqdsa_new_raw_private_key(NID_MLDSA65, seed, sizeof(seed)));
  ASSERT_TRUE(ml);
  const std::string pub = PrintText(ml.get(), PrintPart::kPublic, 0);
  ASSERT_EQ(0u, pub.find("Public-Key: (15616 bit)\n\n    "));
  // A blank line, then 130 full lines of 15 bytes and one of 2.
  EXPECT_EQ(133u, PrintCount(pub, "\n"));
  EXPECT_EQ(130u, PrintCount(pub, ":\n"));
  const size_t last = pub.rfind("\n    ");
  EXPECT_EQ(5u + 5u + 1u, pub.size() - last);  // "\n    xx:yy\n"
  const std::string priv = PrintText(ml.get(), PrintPart::kPrivate, 0);
  EXPECT_EQ(0u, priv.find("Private-Key: (32256 bit)\n\n    "));  // 4032 bytes
  EXPECT_EQ("Parameters algorithm unsupported\n", PrintText(ml.get(), PrintPart::kParams, 0));
  // A public ML-DSA key has no private part to print.
  size_t pub_len = 0;
  ASSERT_TRUE(EVP_PKEY_get_raw_public_key(ml.get(), nullptr, &pub_len));
  Bytes raw(pub_len);
  ASSERT_TRUE(EVP_PKEY_get_raw_public_key(ml.get(), raw.data(), &pub_len));
  UniquePkey ml_pub(EVP_PKEY_pqdsa_new_raw_public_key(NID_MLDSA65, raw.data(), raw.size()));
  ASSERT_TRUE(ml_pub);
  EXPECT_EQ(pub, PrintText(ml_pub.get(), PrintPart::kPublic, 0));
  int ret = 1;
  EXPECT_EQ("", PrintText(ml_pub.get(), PrintPart::kPrivate, 0, &ret));
  EXPECT_EQ(0, ret);
  EXPECT_EQ(std::make_pair((int)ERR_LIB_EVP, (int)ERR_R_PASSED_NULL_PARAMETER),
            evp_test::FirstError());

  UniquePkey ed = evp_test::Generate(EVP_PKEY_ED25519);
  EXPECT_EQ("   Public Key algorithm unsupported\n", PrintText(ed.get(), PrintPart::kPublic, 3, &ret));
  EXPECT_EQ(1, ret);
  EXPECT_EQ("Private Key algorithm unsupported\n", PrintText(ed.get(), PrintPart::kPrivate, 0));
  UniquePkey x = evp_test::Generate(EVP_PKEY_X25519);
  EXPECT_EQ("Parameters algorithm unsupported\n", PrintText(x.get(), PrintPart::kParams, 0));
}

TEST(EvpPrint, WriteFailuresStopThePrint) {
  UniquePkey key = PrintP256Key();
  const std::string full = PrintText(key.get(), PrintPart::kPrivate, 0);
  // Every budget short of the whole text fails, keeping what fitted.
  for (long budget : {0L, 5L, 30L, (long)full.size() - 1}) {
    SCOPED_TRACE(budget);
    PrintBio bio(budget);
    EXPECT_EQ(0, EVP_PKEY_print_private(bio.get(), key.get(), 0, nullptr));
    EXPECT_EQ(0u, full.find(bio.text()));
    EXPECT_LE(bio.text().size(), (size_t)budget);
  }
  PrintBio enough((long)full.size());
  EXPECT_EQ(1, EVP_PKEY_print_private(enough.get(), key.get(), 0, nullptr));
  EXPECT_EQ(full, enough.text());
  // The unsupported line succeeds whatever the write returned.
  UniquePkey ed = evp_test::Generate(EVP_PKEY_ED25519);
  PrintBio none(0);
  EXPECT_EQ(1, EVP_PKEY_print_public(none.get(), ed.get(), 0, nullptr));
}

}  // namespace
