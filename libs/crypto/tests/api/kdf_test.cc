// TLS PRF, CMAC and the SP 800-56C / SP 800-108 derivations of the typed
// API: the NIST CMAC and KBKDF-CTR files through the vector reader, a known
// P_SHA256 output, OpenSSL's EVP_KDF on random inputs, and the refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api_openssl_oracle.h"
#include "quzlc/api/cmac.h"
#include "quzlc/api/hex.h"
#include "quzlc/api/hkdf.h"
#include "quzlc/api/kdf.h"
#include "quzlc/api/tls_prf.h"
#include "vectors.h"

namespace {

namespace tls_prf = quzlc::api::tls_prf;
namespace cmac = quzlc::api::cmac;
namespace kdf = quzlc::api::kdf;
using Bytes = std::vector<uint8_t>;

// The text must be valid hex, because the result is unwrapped without a check.
Bytes kdf_hex(const char *text) { return quzlc::api::hex::decode(text).value(); }
Bytes kdf_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Keeps the low byte of each draw. The callers seed the generator with a constant, so every run
// sees the same inputs; an added or removed draw changes all inputs after it.
Bytes kdf_random(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}
// Copies the view into a vector, so that EXPECT_EQ can compare it with the expected bytes.
Bytes kdf_vec(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The P_SHA256 output published with the TLS 1.2 test vectors.
TEST(ApiTlsPrf, KnownSha256Output) {
  const Bytes secret = kdf_hex("9b63232436de25e783fae7d5b7c17e88");
  const Bytes seed = kdf_hex("a0ba9f936cda311827a6f796ffd5198c");
  const Bytes label = kdf_bytes("test label");
  auto s = tls_prf::Secret::create(tls_prf::kPrfSha256, secret);
  ASSERT_TRUE(s.is_ok());
  // derive() consumes the secret, hence the move. Its result is again a Secret that carries the
  // algorithm, which the debug text below shows.
  auto out = std::move(s.value()).derive(label, seed, 100);
  ASSERT_TRUE(out.is_ok());
  EXPECT_EQ(kdf_hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0f"
                    "a022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187"
                    "347b66"),
            kdf_vec(out.value().as_ref()));
  EXPECT_EQ("Secret { algorithm: SHA256 }", out.value().debug());
}

TEST(ApiTlsPrf, RandomInputsAgreeWithOpenSsl) {
  std::mt19937 rng(5246);
  for (const auto *alg : {&tls_prf::kPrfSha256, &tls_prf::kPrfSha384}) {
    // The algorithm's debug text doubles as the digest name handed to OpenSSL, so a change to that
    // text would break the oracle calls.
    const std::string md = alg->debug();
    SCOPED_TRACE(md);
    // The lengths cover a part of one digest block, exactly one block (48 for SHA-384) and several
    // blocks with a cut last one: 200 is 6 x 32 + 8 for SHA-256 and 4 x 48 + 8 for SHA-384.
    for (size_t len : {1, 12, 48, 104, 200}) {
      // The secret gets at least one byte because an empty one is refused. The label and both
      // seeds may come out empty, which is allowed.
      const Bytes secret = kdf_random(rng, 1 + rng() % 64), label = kdf_random(rng, rng() % 20);
      const Bytes seed1 = kdf_random(rng, rng() % 40), seed2 = kdf_random(rng, rng() % 40);
      // The PRF runs over label and seed as one string, so the oracle takes label, seed1 and seed2
      // already joined. The two-seed call and the one-seed call must both match that single
      // result.
      Bytes joined = label;
      joined.insert(joined.end(), seed1.begin(), seed1.end());
      joined.insert(joined.end(), seed2.begin(), seed2.end());
      const Bytes want = api_oracle::tls1_prf(md, secret, joined, len);
      auto two = tls_prf::Secret::create(*alg, secret).value().derive_with_seed_concatination(label, seed1, seed2, len);
      ASSERT_TRUE(two.is_ok());
      EXPECT_EQ(want, kdf_vec(two.value().as_ref()));
      Bytes seed = seed1;
      seed.insert(seed.end(), seed2.begin(), seed2.end());
      auto one = tls_prf::Secret::create(*alg, secret).value().derive(label, seed, len);
      ASSERT_TRUE(one.is_ok());
      EXPECT_EQ(want, kdf_vec(one.value().as_ref()));
      // A derived secret derives again.
      auto again = std::move(one.value()).derive(label, seed, 16);
      // The first output is the key of the second derivation, so the oracle is keyed with want.
      // For the length 1 round that is a one-byte secret.
      EXPECT_EQ(api_oracle::tls1_prf(md, want, joined, 16), kdf_vec(again.value().as_ref()));
    }
  }
}

TEST(ApiTlsPrf, Refusals) {
  EXPECT_TRUE(tls_prf::Secret::create(tls_prf::kPrfSha256, {}).is_err());
  const Bytes secret(16, 1);
  // A length of zero is refused by derive(), not by create(): the 16-byte secret itself is
  // accepted. The empty label and seed are not the cause, since the random test allows both to be
  // empty.
  EXPECT_TRUE(tls_prf::Secret::create(tls_prf::kPrfSha256, secret).value().derive({}, {}, 0).is_err());
}

// SP 800-38B through the NIST files: AES keys as given, triple DES from its
// three 8-byte keys.
TEST(ApiCmac, NistFiles) {
  const struct {
    const char *file;
    const cmac::Algorithm *alg;
  } files[] = {{"CMAC/nist-800-38b-aes128.txt", &cmac::kAes128},
               {"CMAC/nist-800-38b-aes192.txt", &cmac::kAes192},
               {"CMAC/nist-800-38b-aes256.txt", &cmac::kAes256},
               {"CMAC/nist-800-38b-3des.txt", &cmac::kTdes}};
  for (const auto &f : files) {
    SCOPED_TRACE(f.file);
    size_t n = 0;
    for (auto &c : quzlc_test::read_vector_cases(f.file)) {
      auto &tc = c.test_case;
      SCOPED_TRACE(c.line);
      Bytes key;
      if (*f.alg == cmac::kTdes) {
        // The order matters: the 24-byte key is KEY1, KEY2 and KEY3 end to end.
        for (const char *k : {"KEY1", "KEY2", "KEY3"}) {
          const Bytes part = tc.consume_bytes(k).value();
          key.insert(key.end(), part.begin(), part.end());
        }
      } else {
        key = tc.consume_bytes("KEY").value();
      }
      const Bytes msg = tc.consume_bytes("MESSAGE").value();
      const Bytes want = tc.consume_bytes("OUTPUT").value();
      auto k = cmac::Key::create(*f.alg, key);
      ASSERT_TRUE(k.is_ok());
      auto ctx = cmac::Context::with_key(k.value());
      // Splitting the message checks that the tag does not depend on how the updates are cut. An
      // empty or one-byte message makes the first update empty.
      const size_t half = msg.size() / 2;
      ASSERT_TRUE(ctx.update(std::span(msg).first(half)).is_ok());
      // A copy goes on on its own.
      auto copy = ctx;
      ASSERT_TRUE(ctx.update(std::span(msg).subspan(half)).is_ok());
      // Both contexts have taken the first half and now each takes the second. If they shared
      // state, the second half would be absorbed twice and the tags would be wrong.
      ASSERT_TRUE(copy.update(std::span(msg).subspan(half)).is_ok());
      auto tag = std::move(ctx).sign();
      ASSERT_TRUE(tag.is_ok());
      EXPECT_EQ(want, kdf_vec(tag.value().as_ref()));
      // Sixteen bytes hold either tag size. A triple DES tag fills only 8 of them, so the
      // comparison uses the returned span and not the whole buffer.
      Bytes out(16);
      auto written = cmac::internal_sign(std::move(copy), out);
      ASSERT_TRUE(written.is_ok());
      EXPECT_EQ(want, kdf_vec(written.value()));
      ++n;
    }
    // Without this, a file that yields no cases would pass unnoticed.
    EXPECT_GT(n, 0u);
  }
}

TEST(ApiCmac, KeyLengthsAndTagSize) {
  EXPECT_TRUE(cmac::Key::create(cmac::kAes128, Bytes(15, 0)).is_err());
  // Sixteen bytes is a valid AES key length but not the one this algorithm names; the length must
  // match the algorithm exactly.
  EXPECT_TRUE(cmac::Key::create(cmac::kAes256, Bytes(16, 0)).is_err());
  auto tdes = cmac::Key::generate(cmac::kTdes);
  ASSERT_TRUE(tdes.is_ok());
  EXPECT_EQ(8u, std::move(cmac::Context::with_key(tdes.value())).sign().value().as_ref().size());
  // One byte less than the 8-byte triple DES tag: signing fails instead of cutting the tag short.
  Bytes small(7);
  EXPECT_TRUE(cmac::internal_sign(cmac::Context::with_key(tdes.value()), small).is_err());
  EXPECT_EQ("Algorithm { id: Aes128, key_len: 16, tag_len: 16 }", cmac::kAes128.debug());
  EXPECT_EQ("Key { algorithm: Algorithm { id: Tdes, key_len: 24, tag_len: 8 } }", tdes.value().debug());
}

// KBKDF in counter mode with HMAC, the 32-bit counter before the fixed
// input: the rows of the NIST file of that form.
TEST(ApiKbkdf, NistCounterFile) {
  const std::map<std::string, const kdf::KdfDigest *> prfs = {{"HMAC_SHA224", &kdf::kSha224},
                                                              {"HMAC_SHA256", &kdf::kSha256},
                                                              {"HMAC_SHA384", &kdf::kSha384},
                                                              {"HMAC_SHA512", &kdf::kSha512}};
  size_t n = 0;
  for (auto &c : quzlc_test::read_vector_cases("KDF/nist-800-108-KBKDF-CTR.txt")) {
    auto prf = prfs.find(c.section["PRF"]);
    // Rows with a PRF missing from the map, another counter position or another counter width are
    // skipped, since kbkdf_ctr_hmac() is checked here only for the one layout.
    if (prf == prfs.end() || c.section["CTRLOCATION"] != "BEFORE_FIXED" || c.section["RLEN"] != "32_BITS") continue;
    auto &tc = c.test_case;
    SCOPED_TRACE(c.line);
    const size_t bits = tc.consume_usize("L").value();
    const Bytes ki = tc.consume_bytes("KI").value();
    const Bytes fixed = tc.consume_bytes("FixedInputData").value();
    const Bytes ko = tc.consume_bytes("KO").value();
    // The file gives L in bits and the output buffer is sized in bytes, so a length that is not a
    // whole number of bytes would be cut off by the division below.
    ASSERT_EQ(0u, bits % 8);
    Bytes out(bits / 8);
    ASSERT_TRUE(kdf::kbkdf_ctr_hmac(*prf->second, ki, fixed, out).is_ok());
    EXPECT_EQ(ko, out);
    ++n;
  }
  // The exact count guards the filter above: a misspelt section name or value would skip rows
  // silently and still leave the remaining ones passing.
  EXPECT_EQ(160u, n);
}

TEST(ApiKdf, RandomInputsAgreeWithOpenSsl) {
  std::mt19937 rng(800);
  for (const auto *alg : {&kdf::kSha224, &kdf::kSha256, &kdf::kSha384, &kdf::kSha512}) {
    // Turns the debug text into OpenSSL's digest name by dropping its first three letters:
    // "Sha384" gives "384" and then "SHA384".
    const std::string md = "SHA" + alg->debug().substr(3);
    SCOPED_TRACE(md);
    // 65 is one byte past a SHA-512 block and one past two SHA-256 blocks, so the last block is
    // cut to a single byte there.
    for (size_t len : {1, 16, 32, 65, 200}) {
      const Bytes secret = kdf_random(rng, 1 + rng() % 64), info = kdf_random(rng, rng() % 50);
      // The salt is never empty here, while the info may be.
      const Bytes salt = kdf_random(rng, 1 + rng() % 50);
      Bytes out(len);
      // The three derivations share one output buffer, so each result must be compared before the
      // next call overwrites it.
      ASSERT_TRUE(kdf::sskdf_digest(*alg, secret, info, out).is_ok());
      EXPECT_EQ(api_oracle::sskdf_digest(md, secret, info, len), out);
      ASSERT_TRUE(kdf::sskdf_hmac(*alg, secret, info, salt, out).is_ok());
      EXPECT_EQ(api_oracle::sskdf_hmac(md, secret, info, salt, len), out);
      ASSERT_TRUE(kdf::kbkdf_ctr_hmac(*alg, secret, info, out).is_ok());
      EXPECT_EQ(api_oracle::kbkdf_ctr_hmac(md, secret, info, len), out);
    }
  }
}

// HKDF on random inputs against OpenSSL, up to the 255 x HashLen limit
// (8,160 bytes for SHA-256), with the info in pieces around the 80-byte
// stack join.
TEST(ApiHkdf, RandomInputsAgreeWithOpenSsl) {
  namespace hkdf = quzlc::api::hkdf;
  std::mt19937 rng(5869);
  // Each max is 255 times the digest size: 255 x 32 = 8160, 255 x 48 = 12240 and 255 x 64 = 16320.
  // A new row must keep to this, because the loop tests both max and max + 1.
  const struct {
    const hkdf::Algorithm *alg;
    const char *md;
    size_t max;
  } algs[] = {{&hkdf::kHkdfSha256, "SHA256", 8160}, {&hkdf::kHkdfSha384, "SHA384", 12240},
              {&hkdf::kHkdfSha512, "SHA512", 16320}};
  for (const auto &a : algs) {
    SCOPED_TRACE(a.md);
    // The literals are spelled as size_t because a.max is one, and a braced list in a range-for
    // needs a single element type.
    for (size_t len : {size_t{1}, size_t{32}, size_t{100}, a.max - 1, a.max}) {
      for (size_t info_len : {0, 79, 80, 81, 200}) {
        const Bytes secret = kdf_random(rng, 1 + rng() % 80), salt = kdf_random(rng, rng() % 80);
        const Bytes info = kdf_random(rng, info_len);
        const Bytes want = api_oracle::hkdf(a.md, secret, salt, info, len);
        // The cut falls at a third of the info, so 80 bytes split into 26 and 54, and 81 into 27
        // and 54. With no info both pieces are empty and must still act as empty info.
        const size_t cut = info_len / 3;
        const std::span<const uint8_t> i1(info.data(), cut), i2(info.data() + cut, info_len - cut);
        const auto prk = hkdf::Salt(*a.alg, salt).extract(secret);
        Bytes out(len);
        ASSERT_TRUE(prk.expand({i1, i2}, hkdf::Len{len}).value().fill(out).is_ok());
        EXPECT_EQ(want, out) << len << " info " << info_len;
      }
    }
    const auto prk = hkdf::Salt(*a.alg, {}).extract(Bytes(16, 1));
    // One byte over the limit already fails in expand(), before there is anything to fill.
    EXPECT_TRUE(prk.expand({}, hkdf::Len{a.max + 1}).is_err());
  }
}

TEST(ApiKdf, Refusals) {
  Bytes out(32);
  const Bytes secret(16, 1), info(4, 2);
  // The library refuses salts above 32,767 bytes, empty secrets and
  // empty outputs.
  EXPECT_TRUE(kdf::sskdf_hmac(kdf::kSha256, secret, info, Bytes(32768, 3), out).is_err());
  // The longest salt that is accepted; together with the call above it pins the boundary from both
  // sides.
  EXPECT_TRUE(kdf::sskdf_hmac(kdf::kSha256, secret, info, Bytes(32767, 3), out).is_ok());
  EXPECT_TRUE(kdf::sskdf_digest(kdf::kSha256, {}, info, out).is_err());
  // A default span has length zero, so this is the empty output.
  EXPECT_TRUE(kdf::kbkdf_ctr_hmac(kdf::kSha256, secret, info, std::span<uint8_t>()).is_err());
  // The random test relies on this form, a three-letter prefix and then the digest size.
  EXPECT_EQ("Sha384", kdf::kSha384.debug());
}

}  // namespace
