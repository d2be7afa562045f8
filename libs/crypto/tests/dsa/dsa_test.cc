// DSA: the NIST SigVer, KeyPair and PQGVer files, signatures against
// OpenSSL 3 both ways, `openssl dsaparam`, the edge tables, the DER forms
// and constant-time signing.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/dsa.h>
#include <quzlc/err.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>

#include "constant_time.h"
#include "openssl_oracle.h"
#include "oracle.h"
#include "vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests DSA from three sides: NIST response files, an OpenSSL oracle that signs and verifies with
// the same key, and hand-built edge cases for ranges, encodings and sizes. ForEachWithGroup feeds
// file records to a callback, which builds a key with Make and Hex and reports whether the record
// was used. The OpenSSL and edge tests share one generated key through Key, and change only copies
// of its parameters. The constant-time test takes its key from a file instead, marks the secrets,
// signs, and unmarks the results before looking at them.
struct DSAFree {
  void operator()(DSA *d) const { DSA_free(d); }
};
struct BNFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using UniqueDSA = std::unique_ptr<DSA, DSAFree>;
using UniqueBN = std::unique_ptr<BIGNUM, BNFree>;

// BN_hex2bn allocates the number because bn starts null. The caller owns the result and either
// wraps it in UniqueBN or gives it to a set0 function.
BIGNUM *Hex(const std::string &h) {
  BIGNUM *bn = nullptr;
  BN_hex2bn(&bn, h.c_str());
  return bn;
}
// Reads the newest queued error without removing it, so the tests clear the queue themselves.
int LastReason() { return ERR_GET_REASON(ERR_peek_last_error()); }

// Finds the hash by substring, as the section text may name sizes as well. Null means no known
// hash was named, and the SigVer test then skips the record.
const EVP_MD *MdFromSection(const std::string &mod) {
  if (mod.find("SHA-1") != std::string::npos) return EVP_sha1();
  if (mod.find("SHA-224") != std::string::npos) return EVP_sha224();
  if (mod.find("SHA-256") != std::string::npos) return EVP_sha256();
  if (mod.find("SHA-384") != std::string::npos) return EVP_sha384();
  if (mod.find("SHA-512") != std::string::npos) return EVP_sha512();
  return nullptr;
}

// Walks a file's records, carrying P, Q and G from the record that holds
// them to those that follow.
template <typename F>
int ForEachWithGroup(const std::string &file, F f) {
  std::string P, Q, G;
  int count = 0;
  for (const auto &rec : quzlc_test::read_vectors(file)) {
    if (rec.has("P")) P = rec.get("P");
    if (rec.has("Q")) Q = rec.get("Q");
    if (rec.has("G")) G = rec.get("G");
    // Only records that the callback accepts are counted. The callers check the total, so a file
    // whose records were all skipped cannot pass unnoticed.
    if (f(rec, P, Q, G)) count++;
  }
  return count;
}

UniqueDSA Make(const std::string &P, const std::string &Q, const std::string &G) {
  UniqueDSA dsa(DSA_new());
  // The set0 call takes ownership of the three numbers, so nothing else may free them.
  DSA_set0_pqg(dsa.get(), Hex(P), Hex(Q), Hex(G));
  return dsa;
}

TEST(DsaVectors, SigVer) {
  const int n = ForEachWithGroup(
      "asymmetric/DSA/FIPS_186-3/SigVer.rsp",
      [](const quzlc_test::VectorRecord &rec, const std::string &P, const std::string &Q,
         const std::string &G) {
        if (!rec.has("Msg")) return false;
        const EVP_MD *md = MdFromSection(rec.section.count("mod") ? rec.section.at("mod") : "");
        if (md == nullptr) return false;
        UniqueDSA dsa = Make(P, Q, G);
        // Verification needs only the public value, so no private key is given.
        DSA_set0_key(dsa.get(), Hex(rec.get("Y")), nullptr);
        const Bytes msg = quzlc_test::from_hex(rec.get("Msg"));
        Bytes digest(EVP_MD_size(md));
        EVP_Digest(msg.data(), msg.size(), digest.data(), nullptr, md, nullptr);
        DSA_SIG *sig = DSA_SIG_new();
        DSA_SIG_set0(sig, Hex(rec.get("R")), Hex(rec.get("S")));
        int valid = -1;
        // Two answers come back: ok tells whether the check could be carried out, valid whether
        // the signature holds. Starting valid at -1 exposes a call that never sets it.
        const int ok = DSA_do_check_signature(&valid, digest.data(), digest.size(), sig, dsa.get());
        DSA_SIG_free(sig);
        ERR_clear_error();
        EXPECT_TRUE(ok) << rec.line;
        // rfind with position 0 is a starts-with test, so only the leading letter of Result counts
        // and a reason after it is ignored.
        EXPECT_EQ(rec.get("Result").rfind("P", 0) == 0, valid == 1)
            << rec.line << " " << rec.get("Result");
        return true;
      });
  EXPECT_GT(n, 100);
}

TEST(DsaVectors, KeyPairAndOwnSignatures) {
  const int n = ForEachWithGroup(
      "asymmetric/DSA/FIPS_186-3/KeyPair.rsp",
      [](const quzlc_test::VectorRecord &rec, const std::string &P, const std::string &Q,
         const std::string &G) {
        if (!rec.has("X")) return false;
        UniqueDSA dsa = Make(P, Q, G);
        UniqueBN y(Hex(rec.get("Y")));
        // The empty number is the place where BN_mod_exp stores the recomputed public value, which
        // is then compared with the file's Y.
        DSA_set0_key(dsa.get(), BN_new(), Hex(rec.get("X")));
        // y = g^x mod p, by key generation's own exponentiation.
        BN_CTX *ctx = BN_CTX_new();
        BN_mod_exp(dsa->pub_key, dsa->g, dsa->priv_key, dsa->p, ctx);
        BN_CTX_free(ctx);
        EXPECT_EQ(0, BN_cmp(y.get(), dsa->pub_key)) << rec.line;
        const Bytes digest(32, 0x61);
        DSA_SIG *sig = DSA_do_sign(digest.data(), digest.size(), dsa.get());
        EXPECT_NE(nullptr, sig);
        EXPECT_EQ(1, DSA_do_verify(digest.data(), digest.size(), sig, dsa.get()));
        DSA_SIG_free(sig);
        return true;
      });
  EXPECT_GT(n, 20);
}

TEST(DsaVectors, PQGVerFromSeeds) {
  const int n = ForEachWithGroup(
      "asymmetric/DSA/FIPS_186-2/PQGVer.rsp",
      [](const quzlc_test::VectorRecord &rec, const std::string &, const std::string &,
         const std::string &) {
        if (!rec.has("Seed")) return false;
        const Bytes seed = quzlc_test::from_hex(rec.get("Seed"));
        UniqueDSA dsa(DSA_new());
        int counter = -1;
        unsigned long h = 0;
        // A given seed makes the search for q and p repeatable, so the record's P, Q and counter
        // can be compared directly with the result.
        EXPECT_TRUE(DSA_generate_parameters_ex(dsa.get(), 1024, seed.data(), seed.size(),
                                               &counter, &h, nullptr));
        UniqueBN P(Hex(rec.get("P"))), Q(Hex(rec.get("Q"))), G(Hex(rec.get("G")));
        BN_CTX *ctx = BN_CTX_new();
        UniqueBN t(BN_new());
        // Many generators are valid for one p and q, so G is not compared with the generated one.
        // It is accepted if G^Q mod P is 1 and 1 < G < P.
        BN_mod_exp(t.get(), G.get(), Q.get(), P.get(), ctx);
        BN_CTX_free(ctx);
        const bool g_ok = BN_is_one(t.get()) && BN_cmp_word(G.get(), 1) > 0 &&
                          BN_cmp(G.get(), P.get()) < 0;
        const bool got = BN_cmp(P.get(), dsa->p) == 0 && BN_cmp(Q.get(), dsa->q) == 0 &&
                         counter == atoi(rec.get("c").c_str()) && g_ok;
        // A record marked as failing must miss on at least one of P, Q, the counter or the test of
        // G.
        EXPECT_EQ(rec.get("Result").rfind("P", 0) == 0, got) << rec.line << " " << rec.get("Result");
        return true;
      });
  EXPECT_EQ(5, n);
}

// A key together with its own private-key DER, the form in which the oracle receives it. The two
// must stay in step.
struct Shared {
  UniqueDSA dsa;
  Bytes der;
};

// The key is generated on first use and kept for the whole process, since 2048-bit parameters are
// slow to find. Tests that need different parameters work on DSAparams_dup copies; changing this
// key would affect the tests that run later. The lambda uses EXPECT because ASSERT cannot return
// from a function with a result.
Shared &Key() {
  static Shared k = [] {
    Shared s;
    s.dsa.reset(DSA_new());
    EXPECT_TRUE(DSA_generate_parameters_ex(s.dsa.get(), 2048, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(DSA_generate_key(s.dsa.get()));
    // A null pointer asks i2d to allocate the buffer, which is freed once the bytes are copied.
    uint8_t *der = nullptr;
    const int len = i2d_DSAPrivateKey(s.dsa.get(), &der);
    EXPECT_GT(len, 0);
    s.der.assign(der, der + len);
    ZIDUVUD_free(der);
    return s;
  }();
  return k;
}

TEST(DsaOpenSSL, SignaturesBothWays) {
  Shared &k = Key();
  EXPECT_EQ(256u, BN_num_bits(k.dsa->q));
  for (int i = 0; i < 8; i++) {
    Bytes digest(32);
    for (auto &b : digest) b = (uint8_t)(rand() & 0xff);
    // DSA_size is an upper bound. The DER integers can be shorter, so the buffer is cut to the
    // length actually written.
    Bytes sig(DSA_size(k.dsa.get()));
    unsigned len;
    ASSERT_TRUE(DSA_sign(0, digest.data(), digest.size(), sig.data(), &len, k.dsa.get()));
    sig.resize(len);
    EXPECT_TRUE(dsa_oracle::verify(k.der, digest, sig));
    Bytes theirs;
    ASSERT_TRUE(dsa_oracle::sign(k.der, digest, &theirs));
    EXPECT_EQ(1, DSA_verify(0, digest.data(), digest.size(), theirs.data(), theirs.size(),
                            k.dsa.get()));
    // The last DER byte is the low byte of s, so flipping its lowest bit keeps the encoding
    // readable and changes only the value. The result is a plain 0 for a wrong signature.
    theirs[theirs.size() - 1] ^= 1;
    EXPECT_EQ(0, DSA_verify(0, digest.data(), digest.size(), theirs.data(), theirs.size(),
                            k.dsa.get()));
  }
  // A longer digest: only its first 32 bytes count.
  Bytes d64(64, 0x5c), d32(d64.begin(), d64.begin() + 32);
  DSA_SIG *sig = DSA_do_sign(d64.data(), 64, k.dsa.get());
  EXPECT_EQ(1, DSA_do_verify(d32.data(), 32, sig, k.dsa.get()));
  DSA_SIG_free(sig);
}

TEST(DsaOpenSSL, DsaparamInterop) {
  quzlc_test::ToolDir scratch("quzlc-dsa");
  ASSERT_FALSE(scratch.path().empty());
  const std::string d = scratch.path();
  int status;
  quzlc_test::run_command("openssl dsaparam -outform DER -out " + d + "/theirs.der 1024 2>/dev/null",
                          "", &status);
  ASSERT_EQ(0, status);
  FILE *f = fopen((d + "/theirs.der").c_str(), "rb");
  Bytes theirs;
  // c is an int so that EOF stays distinct from a data byte of 0xFF.
  for (int c; (c = fgetc(f)) != EOF;) theirs.push_back((uint8_t)c);
  fclose(f);
  const uint8_t *p = theirs.data();
  UniqueDSA params(d2i_DSAparams(nullptr, &p, (long)theirs.size()));
  ASSERT_TRUE(params);
  EXPECT_EQ(224u, BN_num_bits(params->q));  // OpenSSL 3's choice for 1024 bits
  // Key generation on the parsed parameters shows that they are usable here, not merely readable.
  ASSERT_TRUE(DSA_generate_key(params.get()));
  uint8_t *der = nullptr;
  const int len = i2d_DSAparams(Key().dsa.get(), &der);
  f = fopen((d + "/ours.der").c_str(), "wb");
  fwrite(der, 1, len, f);
  fclose(f);
  ZIDUVUD_free(der);
  // OpenSSL 3.0's dsaparam does not read DER parameters (not even its own);
  // it reads the same bytes in PEM.
  const std::string out = quzlc_test::run_command(
      "{ echo '-----BEGIN DSA PARAMETERS-----'; base64 -w 64 " + d +
          "/ours.der; echo '-----END DSA PARAMETERS-----'; } > " + d +
          "/ours.pem && openssl dsaparam -in " + d + "/ours.pem -noout -text 2>&1",
      "", &status);
  EXPECT_NE(std::string::npos, out.find("DSA-Parameters: (2048 bit)")) << out;
  EXPECT_EQ(0, status) << out;
}

TEST(DsaEdges, KeyChecksSizesAndSignatureForms) {
  Shared &k = Key();
  DSA *dsa = k.dsa.get();
  // Bad q size, huge p, g = p.
  UniqueDSA bad(DSAparams_dup(dsa));
  UniqueBN q192(BN_new());
  // Bits 191 and 0 give an odd 192-bit q, a size that is not accepted.
  BN_set_bit(q192.get(), 191);
  BN_set_bit(q192.get(), 0);
  // Null arguments leave the present p and g in place, so q is the only thing wrong with this
  // copy. The next two cases replace g and p in the same way.
  DSA_set0_pqg(bad.get(), nullptr, BN_dup(q192.get()), nullptr);
  EXPECT_FALSE(DSA_generate_key(bad.get()));
  EXPECT_EQ(DSA_R_BAD_Q_VALUE, LastReason());
  UniqueDSA gp(DSAparams_dup(dsa));
  DSA_set0_pqg(gp.get(), nullptr, nullptr, BN_dup(dsa->p));
  EXPECT_FALSE(DSA_generate_key(gp.get()));
  EXPECT_EQ(DSA_R_INVALID_PARAMETERS, LastReason());
  UniqueDSA big(DSAparams_dup(dsa));
  UniqueBN p10001(BN_new());
  // 2^10000 + 1 is 10001 bits long.
  BN_set_bit(p10001.get(), 10000);
  BN_set_bit(p10001.get(), 0);
  DSA_set0_pqg(big.get(), BN_dup(p10001.get()), nullptr, nullptr);
  EXPECT_FALSE(DSA_generate_key(big.get()));
  EXPECT_EQ(DSA_R_MODULUS_TOO_LARGE, LastReason());
  ERR_clear_error();

  // Sizes.
  for (int bits : {160, 224, 256}) {
    UniqueDSA s(DSA_new());
    UniqueBN q(BN_new());
    BN_set_bit(q.get(), bits - 1);
    s->q = BN_dup(q.get());
    // For 160 bits, each integer takes 20 bytes, a possible sign byte and 2 bytes of header, 23 in
    // all; two of them plus the 2-byte sequence header make 48. The same sum gives 2 * 31 + 2 = 64
    // and 2 * 35 + 2 = 72.
    EXPECT_EQ(bits == 160 ? 48 : bits == 224 ? 64 : 72, DSA_size(s.get())) << bits;
  }
  UniqueDSA empty(DSA_new());
  EXPECT_EQ(0, DSA_size(empty.get()));

  // Out-of-range signature values are invalid, not errors.
  const Bytes digest(32, 7);
  // Takes ownership of r and s, which are freed with the signature. The expected pair (1, 0) means
  // that the check ran and the signature is invalid.
  auto check = [&](BIGNUM *r, BIGNUM *s) {
    DSA_SIG *sig = DSA_SIG_new();
    DSA_SIG_set0(sig, r, s);
    int valid = -1;
    const int ok = DSA_do_check_signature(&valid, digest.data(), 32, sig, dsa);
    DSA_SIG_free(sig);
    return std::make_pair(ok, valid);
  };
  // Both values must lie between 1 and q - 1. The three cases are r = 0, r = q and s = -1.
  EXPECT_EQ(std::make_pair(1, 0), check(BN_new(), BN_dup(BN_value_one())));
  EXPECT_EQ(std::make_pair(1, 0), check(BN_dup(dsa->q), BN_dup(BN_value_one())));
  BIGNUM *neg = BN_dup(BN_value_one());
  BN_set_negative(neg, 1);
  EXPECT_EQ(std::make_pair(1, 0), check(BN_dup(BN_value_one()), neg));

  // Only DER signatures: trailing byte, long length form, superfluous zero.
  Bytes sig(DSA_size(dsa));
  unsigned len;
  ASSERT_TRUE(DSA_sign(0, digest.data(), 32, sig.data(), &len, dsa));
  sig.resize(len);
  int valid;
  ASSERT_TRUE(DSA_check_signature(&valid, digest.data(), 32, sig.data(), sig.size(), dsa));
  EXPECT_EQ(1, valid);
  Bytes trailing = sig;
  trailing.push_back(0);
  EXPECT_FALSE(DSA_check_signature(&valid, digest.data(), 32, trailing.data(), trailing.size(), dsa));
  // 0x81 announces one further length byte. The body is shorter than 128 bytes, so DER requires
  // the short form.
  Bytes long_form = {0x30, 0x81, sig[1]};
  long_form.insert(long_form.end(), sig.begin() + 2, sig.end());
  EXPECT_FALSE(DSA_check_signature(&valid, digest.data(), 32, long_form.data(), long_form.size(), dsa));
  // r with an extra leading zero byte.
  Bytes padded = {0x30, (uint8_t)(sig[1] + 1), 0x02, (uint8_t)(sig[3] + 1), 0x00};
  // The four header bytes of sig were rebuilt with both lengths one larger, so copying resumes at
  // offset 4, the first byte of r.
  padded.insert(padded.end(), sig.begin() + 4, sig.end());
  EXPECT_FALSE(DSA_check_signature(&valid, digest.data(), 32, padded.data(), padded.size(), dsa));
  ERR_clear_error();

  // Private key DER: version 1, and x = q.
  uint8_t *der = nullptr;
  const int der_len = i2d_DSAPrivateKey(dsa, &der);
  Bytes v(der, der + der_len);
  ZIDUVUD_free(der);
  ASSERT_EQ(0x02, v[4]);
  // The outer header takes 4 bytes, so the version integer has its tag at 4, its length at 5 and
  // its value at 6.
  v[6] = 1;
  CBS cbs;
  CBS_init(&cbs, v.data(), v.size());
  EXPECT_EQ(nullptr, DSA_parse_private_key(&cbs));
  EXPECT_EQ(DSA_R_BAD_VERSION, LastReason());
  UniqueDSA xq(DSAparams_dup(dsa));
  xq->pub_key = BN_dup(dsa->pub_key);
  // A private key must be below q, so q itself is the smallest value that is too large. Encoding
  // accepts it here; the parser refuses it.
  xq->priv_key = BN_dup(dsa->q);
  der = nullptr;
  const int xq_len = i2d_DSAPrivateKey(xq.get(), &der);
  // d2i works on a cursor it may move, so der keeps the address that has to be freed.
  const uint8_t *p = der;
  EXPECT_EQ(nullptr, d2i_DSAPrivateKey(nullptr, &p, xq_len));
  EXPECT_EQ(DSA_R_INVALID_PARAMETERS, LastReason());
  ZIDUVUD_free(der);
  ERR_clear_error();
  // Public key and parameters round trips.
  der = nullptr;
  const int pub_len = i2d_DSAPublicKey(dsa, &der);
  p = der;
  UniqueDSA pub(d2i_DSAPublicKey(nullptr, &p, pub_len));
  ASSERT_TRUE(pub);
  EXPECT_EQ(0, BN_cmp(pub->pub_key, dsa->pub_key));
  ZIDUVUD_free(der);

  // DSA to DH.
  DH *dh = DSA_dup_DH(dsa);
  ASSERT_NE(nullptr, dh);
  // The DH private length is the bit length of q, 256 here.
  EXPECT_EQ(256u, dh->priv_length);
  EXPECT_EQ(0, BN_cmp(dh->q, dsa->q));
  DH_free(dh);
  EXPECT_EQ(nullptr, DSA_dup_DH(nullptr));
}

TEST(DsaEdges, ParameterGenerationSizes) {
  UniqueDSA small(DSA_new());
  // A request for 100 bits is raised to the smallest size, 512.
  ASSERT_TRUE(DSA_generate_parameters_ex(small.get(), 100, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(512u, BN_num_bits(small->p));
  EXPECT_EQ(160u, BN_num_bits(small->q));
  const uint8_t seed19[19] = {1};
  UniqueDSA none(DSA_new());
  // 19 bytes is one short of the 20 that a 160-bit q takes.
  EXPECT_FALSE(DSA_generate_parameters_ex(none.get(), 1024, seed19, 19, nullptr, nullptr, nullptr));
}

TEST(DsaConstantTime, Signing) {
  // A 2048/256 key of the KeyPair file: no parameter generation under
  // valgrind.
  UniqueDSA dsa;
  ForEachWithGroup("asymmetric/DSA/FIPS_186-3/KeyPair.rsp",
                   [&](const quzlc_test::VectorRecord &rec, const std::string &P,
                       const std::string &Q, const std::string &G) {
                     // 64 hex digits are a 256-bit q. Once dsa is set the remaining records are
                     // passed over, so the first match is used.
                     if (dsa || !rec.has("X") || Q.size() != 64) return false;
                     dsa = Make(P, Q, G);
                     DSA_set0_key(dsa.get(), Hex(rec.get("Y")), Hex(rec.get("X")));
                     return true;
                   });
  ASSERT_TRUE(dsa);
  // The limbs are marked rather than the BIGNUM struct, so its width and pointer remain public.
  // Under valgrind, a branch or memory index that depends on a marked byte is then reported.
  CONSTTIME_SECRET(dsa->priv_key->d, sizeof(BN_ULONG) * dsa->priv_key->width);
  Bytes digest(32, 0x42);
  CONSTTIME_SECRET(digest.data(), digest.size());
  DSA_SIG *sig = DSA_do_sign(digest.data(), digest.size(), dsa.get());
  // The pointer is itself a result of work on secrets, so it is unmarked before the null check
  // branches on it.
  CONSTTIME_DECLASSIFY(&sig, sizeof(sig));
  ASSERT_NE(nullptr, sig);
  CONSTTIME_DECLASSIFY(sig->r->d, sizeof(BN_ULONG) * sig->r->width);
  CONSTTIME_DECLASSIFY(sig->s->d, sizeof(BN_ULONG) * sig->s->width);
  CONSTTIME_DECLASSIFY(digest.data(), digest.size());
  // Verification is not meant to be constant-time, so the marks on the signature, digest and key
  // are removed first.
  CONSTTIME_DECLASSIFY(dsa->priv_key->d, sizeof(BN_ULONG) * dsa->priv_key->width);
  EXPECT_EQ(1, DSA_do_verify(digest.data(), digest.size(), sig, dsa.get()));
  DSA_SIG_free(sig);
}

}  // namespace
