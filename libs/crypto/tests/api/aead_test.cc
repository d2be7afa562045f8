// AEAD keys of the typed API: the NIST GCM files (FAIL cases included) and
// the ChaCha20-Poly1305 files through the vector reader, OpenSSL on random
// inputs, the buffer layouts of the three seals, failed opens leaving zeros,
// counter nonce sequences at their limits and wrap, TLS record keys that
// refuse a reused or decreasing nonce, random-nonce keys and the text forms.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api_openssl_oracle.h"
#include "quzlc/api/aead.h"
#include "quzlc/api/hex.h"
#include "quzlc/api/hkdf.h"
#include "vectors.h"

namespace {

namespace aead = quzlc::api::aead;
using Bytes = std::vector<uint8_t>;

// Checks the typed AEAD keys against published vectors, OpenSSL output and fixed expectations. The
// helpers build keys and nonces from byte vectors and unwrap the results at once, so they suit
// valid input only; refusals are tested on the create and try_ calls themselves. Sealing and
// opening work in the caller's buffer: an open takes ciphertext followed by tag and yields the
// plaintext range, so tests copy whatever they need again. Random inputs come from generators with
// fixed seeds, so a failure comes back with the same bytes.
Bytes aead_hex(const char *text) { return quzlc::api::hex::decode(text).value(); }

// The bytes must number exactly 12. Tests make a new Nonce for each call from the same bytes,
// which is how they reuse a nonce on purpose.
aead::Nonce aead_nonce(const Bytes &b) { return aead::Nonce::try_assume_unique_for_key(b).value(); }

// This key type leaves the choice of nonce to the caller, so one key and nonce can seal and then
// open the same message.
aead::LessSafeKey aead_key(const aead::Algorithm &alg, const Bytes &key) {
  return aead::LessSafeKey(aead::UnboundKey::create(alg, key).value());
}

// One draw per byte, keeping the low eight bits. The order of calls therefore decides which bytes
// a test gets, and an added call shifts all later inputs.
Bytes aead_random(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// gcmEncryptExtIV and gcmDecrypt: 96-bit IVs and 128-bit tags (the only
// forms of the typed API). A FAIL case must not open, and leaves zeros.
TEST(ApiAead, NistGcmFiles) {
  const char *files[] = {"ciphers/AES/GCM/gcmEncryptExtIV128.rsp", "ciphers/AES/GCM/gcmEncryptExtIV256.rsp",
                         "ciphers/AES/GCM/gcmDecrypt128.rsp", "ciphers/AES/GCM/gcmDecrypt256.rsp"};
  for (const char *file : files) {
    SCOPED_TRACE(file);
    size_t opened = 0, refused = 0;
    for (auto &c : quzlc_test::read_vector_cases(file)) {
      // The section values are compared as text, and cases in other forms are left before any
      // field is read.
      if (c.section["IVlen"] != "96" || c.section["Taglen"] != "128") continue;
      auto &tc = c.test_case;
      SCOPED_TRACE(c.line);
      const Bytes key = tc.consume_bytes("Key").value();
      const Bytes iv = tc.consume_bytes("IV").value();
      const Bytes ct = tc.consume_bytes("CT").value();
      const Bytes aad = tc.consume_bytes("AAD").value();
      const Bytes tag = tc.consume_bytes("Tag").value();
      // Only the presence of FAIL counts. It must be known before PT is read, since a failing case
      // has no plaintext to offer.
      const bool fail = tc.consume_optional_string("FAIL").value().has_value();
      // The files hold 128-bit and 256-bit keys only, so any length but 16 means AES-256.
      const auto &alg = key.size() == 16 ? aead::kAes128Gcm : aead::kAes256Gcm;
      const auto k = aead_key(alg, key);
      // open_within expects the tag directly behind the ciphertext in one buffer, while the file
      // lists them apart.
      Bytes in_out = ct;
      in_out.insert(in_out.end(), tag.begin(), tag.end());
      auto opened_span = k.open_within(aead_nonce(iv), aad, in_out);
      if (fail) {
        EXPECT_TRUE(opened_span.is_err());
        // The check covers the ciphertext part alone; the 16 tag bytes behind it are left out.
        EXPECT_EQ(Bytes(ct.size(), 0), Bytes(in_out.begin(), in_out.begin() + ct.size()));
        ++refused;
        continue;
      }
      const Bytes pt = tc.consume_bytes("PT").value();
      ASSERT_TRUE(opened_span.is_ok());
      EXPECT_EQ(pt, Bytes(opened_span.value().begin(), opened_span.value().end()));
      // GCM is deterministic, so sealing the plaintext again under the same key and nonce must
      // give the file's ciphertext and tag byte for byte.
      Bytes sealed = pt;
      ASSERT_TRUE(k.seal_in_place_append_tag(aead_nonce(iv), aad, sealed).is_ok());
      EXPECT_EQ(Bytes(ct).size() + 16, sealed.size());
      Bytes want = ct;
      want.insert(want.end(), tag.begin(), tag.end());
      EXPECT_EQ(want, sealed);
      ++opened;
    }
    // Without these counts the test would pass when the filter skipped every case. Refusals are
    // demanded only of the Decrypt files, the ones with FAIL cases.
    EXPECT_GT(opened, 0u);
    if (std::string(file).find("Decrypt") != std::string::npos) { EXPECT_GT(refused, 0u); }
  }
}

// The ChaCha20-Poly1305 files (RFC 8439 cases among them): a case with a
// Result line must not open.
TEST(ApiAead, ChaCha20Poly1305Files) {
  // The two files use different field names for the same values, so each row maps one file's names
  // to the common roles.
  const struct {
    const char *file, *key, *iv, *aad, *tag, *pt, *ct;
  } files[] = {
      {"ciphers/ChaCha20Poly1305/openssl.txt", "Key", "IV", "AAD", "Tag", "Plaintext", "Ciphertext"},
      {"ciphers/ChaCha20Poly1305/boringssl.txt", "KEY", "NONCE", "AD", "TAG", "IN", "CT"},
  };
  for (const auto &f : files) {
    SCOPED_TRACE(f.file);
    size_t n = 0;
    for (auto &c : quzlc_test::read_vector_cases(f.file)) {
      auto &tc = c.test_case;
      SCOPED_TRACE(c.line);
      const Bytes key = tc.consume_bytes(f.key).value();
      const Bytes iv = tc.consume_bytes(f.iv).value();
      // A field absent from a case is treated as empty, the same as a field with no bytes.
      const Bytes aad = tc.consume_optional_bytes(f.aad).value().value_or(Bytes{});
      const Bytes tag = tc.consume_bytes(f.tag).value();
      const Bytes pt = tc.consume_optional_bytes(f.pt).value().value_or(Bytes{});
      const Bytes ct = tc.consume_optional_bytes(f.ct).value().value_or(Bytes{});
      const bool fail = tc.consume_optional_string("Result").value().has_value();
      // Cases with sizes this API cannot express are skipped after their fields have been
      // consumed, and are not counted in n.
      if (iv.size() != 12 || tag.size() != 16 || key.size() != 32) continue;
      const auto k = aead_key(aead::kChaCha20Poly1305, key);
      Bytes in_out = ct;
      in_out.insert(in_out.end(), tag.begin(), tag.end());
      auto opened = k.open_within(aead_nonce(iv), aad, in_out);
      // One comparison covers both directions: a marked case must be refused and an unmarked one
      // must open.
      EXPECT_EQ(fail, opened.is_err());
      if (!fail) {
        ASSERT_TRUE(opened.is_ok());
        EXPECT_EQ(pt, Bytes(opened.value().begin(), opened.value().end()));
        Bytes sealed = pt;
        ASSERT_TRUE(k.seal_in_place_append_tag(aead_nonce(iv), aad, sealed).is_ok());
        EXPECT_EQ(Bytes(ct).size() + 16, sealed.size());
      }
      ++n;
    }
    EXPECT_GT(n, 0u);
  }
}

// Random keys, nonces, associated data and lengths against OpenSSL's EVP
// AEADs, through the three seal forms and the open.
TEST(ApiAead, SealFormsAgreeWithOpenSsl) {
  const struct {
    const aead::Algorithm *alg;
    const char *name;
  } algs[] = {{&aead::kAes128Gcm, "aes-128-gcm"},
              {&aead::kAes256Gcm, "aes-256-gcm"},
              {&aead::kChaCha20Poly1305, "chacha20-poly1305"}};
  std::mt19937 rng(63);
  for (const auto &a : algs) {
    SCOPED_TRACE(a.name);
    // The lengths lie at and around one 16-byte block and six blocks (96 bytes), along with the
    // empty message. The long ones end in a partial block: 1350 is 84 blocks and 6 bytes, 4099 is
    // 256 blocks and 3 bytes.
    for (size_t len : {0, 1, 15, 16, 17, 95, 96, 97, 255, 1350, 4099}) {
      SCOPED_TRACE(len);
      const Bytes key = aead_random(rng, a.alg->key_len());
      const Bytes nonce = aead_random(rng, 12);
      // This gives 0 to 39 bytes, so associated data may also be empty.
      const Bytes aad = aead_random(rng, rng() % 40);
      const Bytes pt = aead_random(rng, len);
      // The reference is ciphertext followed by tag, len + 16 bytes in all. The checks below cut
      // it up to suit each seal form.
      const Bytes want = api_oracle::aead_seal(a.name, key, nonce, aad, pt);
      const auto k = aead_key(*a.alg, key);

      Bytes appended = pt;
      ASSERT_TRUE(k.seal_in_place_append_tag(aead_nonce(nonce), aad, appended).is_ok());
      EXPECT_EQ(want, appended);

      // The detached form must leave the buffer at its old length and hand the tag back
      // separately.
      Bytes detached = pt;
      auto tag = k.seal_in_place_detached_tag(aead_nonce(nonce), aad, detached);
      ASSERT_TRUE(tag.is_ok());
      EXPECT_EQ(Bytes(want.begin(), want.begin() + len), detached);
      EXPECT_EQ(Bytes(want.end() - 16, want.end()), Bytes(tag.value().as_ref().begin(), tag.value().as_ref().end()));

      // The last bytes as extra input: the ciphertext continues into the
      // extra output, the tag after it.
      const size_t extra_len = std::min<size_t>(len, 5);
      // For len 17 the body keeps 12 bytes, extra has 5 and extra_out 21; joined they make 33,
      // which is 17 + 16. For len 1 the body is empty and the one byte is all extra input.
      Bytes body(pt.begin(), pt.end() - extra_len);
      const Bytes extra(pt.end() - extra_len, pt.end());
      Bytes extra_out(extra_len + 16);
      ASSERT_TRUE(k.seal_in_place_with_extra(aead_nonce(nonce), aad, body, extra, extra_out).is_ok());
      body.insert(body.end(), extra_out.begin(), extra_out.end());
      EXPECT_EQ(want, body);

      // The open is given OpenSSL's bytes rather than our own, so an error shared by our seal and
      // open could not hide.
      Bytes in_out = want;
      auto opened = k.open_within(aead_nonce(nonce), aad, in_out);
      ASSERT_TRUE(opened.is_ok());
      EXPECT_EQ(pt, Bytes(opened.value().begin(), opened.value().end()));
    }
  }
}

// A flipped bit anywhere (ciphertext, tag, nonce, associated data) fails
// the open, and the ciphertext region then holds zeros only.
TEST(ApiAead, TamperedOpenLeavesZeros) {
  std::mt19937 rng(7);
  // No outside reference is needed for this test, so the GCM-SIV algorithms can take part as well.
  for (const auto *alg : {&aead::kAes128Gcm, &aead::kAes256Gcm, &aead::kChaCha20Poly1305, &aead::kAes128GcmSiv,
                          &aead::kAes256GcmSiv}) {
    SCOPED_TRACE(alg->debug());
    const Bytes key = aead_random(rng, alg->key_len());
    const Bytes nonce = aead_random(rng, 12);
    const Bytes aad = aead_random(rng, 13);
    // 40 bytes are two full blocks and a tail of 8, so the clearing has to reach a partial block
    // too.
    const Bytes pt = aead_random(rng, 40);
    const auto k = aead_key(*alg, key);
    Bytes sealed = pt;
    ASSERT_TRUE(k.seal_in_place_append_tag(aead_nonce(nonce), aad, sealed).is_ok());
    for (int where = 0; where < 4; ++where) {
      // Fresh copies in each round keep the change to a single bit in a single input.
      Bytes in_out = sealed, n = nonce, a = aad;
      if (where == 0) in_out[3] ^= 0x10;
      // The last byte of the buffer belongs to the tag, whereas byte 3 above lies in the
      // ciphertext.
      if (where == 1) in_out.back() ^= 0x01;
      if (where == 2) n[11] ^= 0x80;
      if (where == 3) a[0] ^= 0x02;
      EXPECT_TRUE(k.open_within(aead_nonce(n), a, in_out).is_err()) << where;
      // The bound is the plaintext length, so bytes 0 to 39 must be zero whichever input was
      // changed.
      EXPECT_EQ(Bytes(pt.size(), 0), Bytes(in_out.begin(), in_out.begin() + pt.size())) << where;
    }
  }
}

TEST(ApiAead, LengthEdges) {
  const Bytes key(16, 0x42), nonce(12, 1);
  const auto k = aead_key(aead::kAes128Gcm, key);
  // An empty plaintext seals to the tag alone, which opens to nothing.
  Bytes empty;
  ASSERT_TRUE(k.seal_in_place_append_tag(aead_nonce(nonce), {}, empty).is_ok());
  EXPECT_EQ(16u, empty.size());
  auto opened = k.open_within(aead_nonce(nonce), {}, empty);
  ASSERT_TRUE(opened.is_ok());
  EXPECT_TRUE(opened.value().empty());
  // 15 bytes cannot hold a tag.
  Bytes short_buf(15, 0);
  EXPECT_TRUE(k.open_within(aead_nonce(nonce), {}, short_buf).is_err());
  // Keys and nonces of the wrong length.
  EXPECT_TRUE(aead::UnboundKey::create(aead::kAes128Gcm, Bytes(24, 0)).is_err());
  // 16 bytes would do for AES-128, so the length is judged against the chosen algorithm.
  EXPECT_TRUE(aead::UnboundKey::create(aead::kAes256Gcm, Bytes(16, 0)).is_err());
  EXPECT_TRUE(aead::UnboundKey::create(aead::kChaCha20Poly1305, Bytes(31, 0)).is_err());
  // One byte short of 12 and one byte over: a nonce is neither padded nor cut.
  EXPECT_TRUE(aead::Nonce::try_assume_unique_for_key(Bytes(11, 0)).is_err());
  EXPECT_TRUE(aead::Nonce::try_assume_unique_for_key(Bytes(13, 0)).is_err());
  // An extra output too small for the extra input and the tag.
  Bytes body(8, 0), extra_out(16 + 2);
  // The 3 extra bytes and the 16-byte tag need 19 bytes of output, and extra_out has 18.
  const Bytes extra(3, 9);
  EXPECT_TRUE(k.seal_in_place_with_extra(aead_nonce(nonce), {}, body, extra, extra_out).is_err());
}

TEST(ApiAead, AeadCtxVariantsAndKeyLengths) {
  using V = aead::AeadCtx::Variant;
  const Bytes k16(16, 1), k24(24, 1), k32(32, 1);
  EXPECT_EQ(V::Aes192Gcm, aead::AeadCtx::aes_192_gcm(k24, 16).value().variant());
  // The 16-byte key refused here is accepted by the next factory, so each variant applies its own
  // key length.
  EXPECT_TRUE(aead::AeadCtx::aes_192_gcm(k16, 16).is_err());
  EXPECT_EQ(V::Aes128GcmRandNonce, aead::AeadCtx::aes_128_gcm_randnonce(k16, 16, 12).value().variant());
  EXPECT_EQ(V::Aes256GcmTls13,
            aead::AeadCtx::aes_256_gcm_tls13(k32, 16, aead::AeadCtx::Direction::Seal).value().variant());
  EXPECT_EQ(V::ChaCha20, aead::AeadCtx::chacha20(k32, 16).value().variant());
  EXPECT_TRUE(aead::AeadCtx::chacha20(k16, 16).is_err());
}

TEST(ApiAead, TextForms) {
  EXPECT_EQ("AES_128_GCM", aead::kAes128Gcm.debug());
  EXPECT_EQ("CHACHA20_POLY1305", aead::kChaCha20Poly1305.debug());
  EXPECT_EQ("AES_192_GCM", aead::name(aead::AlgorithmId::AES_192_GCM));
  // The exact comparison also proves that the key bytes do not appear in the text; only the
  // algorithm does.
  const auto k = aead_key(aead::kAes128Gcm, Bytes(16, 0xAB));
  EXPECT_EQ("LessSafeKey { algorithm: AES_128_GCM }", k.debug());
  EXPECT_EQ("Tag", aead::Tag().debug());
  auto sk = aead::TlsRecordSealingKey::create(aead::kAes256Gcm, aead::TlsProtocolId::TLS13, Bytes(32, 0xAB));
  ASSERT_TRUE(sk.is_ok());
  EXPECT_EQ("TlsRecordSealingKey { key: UnboundKey { algorithm: AES_256_GCM }, protocol: TLS13 }", sk.value().debug());
}

// HKDF output straight into a key: the same key as from the filled bytes.
TEST(ApiAead, KeyFromHkdfOutput) {
  namespace hkdf = quzlc::api::hkdf;
  const Bytes secret(32, 7), info = {'k'};
  const auto prk = hkdf::Prk::new_less_safe(hkdf::kHkdfSha256, secret);
  // The algorithm itself serves as the requested length, so the output has the 32 bytes an AES-256
  // key takes.
  auto okm = prk.expand({info}, aead::kAes256Gcm);
  ASSERT_TRUE(okm.is_ok());
  const aead::LessSafeKey from_okm(aead::UnboundKey::from_okm(okm.value()));
  Bytes raw(32);
  // HKDF is deterministic: the same key, info and length give the same bytes again, this time into
  // a plain buffer.
  ASSERT_TRUE(prk.expand({info}, hkdf::Len{32}).value().fill(raw).is_ok());
  const auto direct = aead_key(aead::kAes256Gcm, raw);
  Bytes a = {1, 2, 3}, b = a;
  const Bytes nonce(12, 0);
  ASSERT_TRUE(from_okm.seal_in_place_append_tag(aead_nonce(nonce), {}, a).is_ok());
  ASSERT_TRUE(direct.seal_in_place_append_tag(aead_nonce(nonce), {}, b).is_ok());
  // The keys are not compared directly. Equal ciphertext and tag under one nonce show that they
  // are the same.
  EXPECT_EQ(a, b);
}

// Copies the bytes out, so the result stays valid after a temporary nonce passed in is gone.
Bytes nonce_bytes(const aead::Nonce &n) { return Bytes(n.as_ref().begin(), n.as_ref().end()); }

TEST(ApiAead, Counter32LimitAndLayout) {
  // Eight fixed bytes, a limit of two nonces and a start at the highest 32-bit value. The counter
  // fills the last four bytes, high byte first.
  aead::Counter32 seq({1, 2, 3, 4, 5, 6, 7, 8}, 2, 0xFFFFFFFF);
  auto first = seq.advance();
  ASSERT_TRUE(first.is_ok());
  EXPECT_EQ(aead_hex("0102030405060708ffffffff"), nonce_bytes(first.value()));
  auto second = seq.advance();  // the counter wraps
  ASSERT_TRUE(second.is_ok());
  EXPECT_EQ(aead_hex("010203040506070800000000"), nonce_bytes(second.value()));
  // The third call is refused because of the limit, not the wrap, and asking again does not revive
  // the sequence.
  EXPECT_TRUE(seq.advance().is_err());
  EXPECT_TRUE(seq.advance().is_err());
}

TEST(ApiAead, Counter64WrapAndLimit) {
  // Here the fixed part is four bytes and the counter eight. Starting at the maximum, a limit of 3
  // yields the maximum, 0 and 1.
  aead::Counter64 seq({9, 9, 9, 9}, 3, UINT64_MAX);
  EXPECT_EQ(aead_hex("09090909ffffffffffffffff"), nonce_bytes(seq.advance().value()));
  EXPECT_EQ(aead_hex("090909090000000000000000"), nonce_bytes(seq.advance().value()));
  EXPECT_EQ(aead_hex("090909090000000000000001"), nonce_bytes(seq.advance().value()));
  EXPECT_TRUE(seq.advance().is_err());
  // A limit of zero yields nothing.
  aead::Counter64 none({0, 0, 0, 0}, 0);
  EXPECT_TRUE(none.advance().is_err());
}

// Four fixed bytes, then v with its high byte first: 5 gives a0 a1 a2 a3, seven zero bytes and 05.
Bytes tls12_nonce(uint64_t v) {
  Bytes n = {0xA0, 0xA1, 0xA2, 0xA3};
  for (int i = 7; i >= 0; --i) n.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return n;
}

TEST(ApiAead, Tls12SealingKeyRefusesReusedNonces) {
  auto key = aead::TlsRecordSealingKey::create(aead::kAes128Gcm, aead::TlsProtocolId::TLS12, Bytes(16, 3));
  ASSERT_TRUE(key.is_ok());
  const auto &k = key.value();
  // The jump from 1 to 5 is accepted, so nonces have to rise but need not be consecutive.
  for (uint64_t v : {0, 1, 5}) {
    Bytes rec = {1, 2, 3};
    EXPECT_TRUE(k.seal_in_place_append_tag(aead_nonce(tls12_nonce(v)), {}, rec).is_ok()) << v;
  }
  // After 5 the lowest acceptable value is 6, so both the repeat and the step back must fail.
  for (uint64_t v : {5, 4}) {
    Bytes rec = {1, 2, 3};
    EXPECT_TRUE(k.seal_in_place_append_tag(aead_nonce(tls12_nonce(v)), {}, rec).is_err()) << v;
    // The refused record has still grown by the 16 tag bytes, and all 19 are zero, so no plaintext
    // is left to be sent by mistake.
    EXPECT_EQ(Bytes(3 + 16, 0), rec) << v;
  }
  // All ones is refused even above the minimum; 6 is still accepted after.
  Bytes rec = {1};
  // Had this value been accepted, no higher one would remain. The refusal must leave the minimum
  // where it was.
  EXPECT_TRUE(k.seal_in_place_detached_tag(aead_nonce(tls12_nonce(UINT64_MAX)), {}, rec).is_err());
  EXPECT_TRUE(k.seal_in_place_detached_tag(aead_nonce(tls12_nonce(6)), {}, rec).is_ok());

  // The opening key opens what the sealing key sealed, in any order.
  auto open = aead::TlsRecordOpeningKey::create(aead::kAes128Gcm, aead::TlsProtocolId::TLS12, Bytes(16, 3));
  ASSERT_TRUE(open.is_ok());
  Bytes r7 = {4, 5};
  // 7 continues the sealing key's rising order after 6; the opening key is a separate object made
  // from the same key bytes.
  ASSERT_TRUE(k.seal_in_place_append_tag(aead_nonce(tls12_nonce(7)), {}, r7).is_ok());
  EXPECT_TRUE(open.value().open_within(aead_nonce(tls12_nonce(7)), {}, r7).is_ok());
}

TEST(ApiAead, Tls13SealingKeyRefusesReusedSequence) {
  auto key = aead::TlsRecordSealingKey::create(aead::kAes256Gcm, aead::TlsProtocolId::TLS13, Bytes(32, 3));
  ASSERT_TRUE(key.is_ok());
  const auto &k = key.value();
  const Bytes iv = aead_hex("5d313eb2671276ee13000b30");
  // XORs the sequence number, high byte first, into the last eight bytes of iv. Sequence 0 gives
  // iv itself, and 1 changes only the last byte, from 30 to 31.
  auto seq_nonce = [&](uint64_t s) {
    Bytes n = iv;
    for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<uint8_t>(s >> (8 * (7 - i)));
    return n;
  };
  // One buffer is sealed again and again. Only acceptance is checked, so what it holds does not
  // matter.
  Bytes rec = {1, 2};
  // create was not told the iv, so the key can learn it only from the nonces. The first record
  // must therefore be sequence 0, whose nonce is the plain iv.
  EXPECT_TRUE(k.seal_in_place_detached_tag(aead_nonce(seq_nonce(0)), {}, rec).is_ok());
  EXPECT_TRUE(k.seal_in_place_detached_tag(aead_nonce(seq_nonce(0)), {}, rec).is_err());
  EXPECT_TRUE(k.seal_in_place_detached_tag(aead_nonce(seq_nonce(1)), {}, rec).is_ok());
  EXPECT_TRUE(k.seal_in_place_detached_tag(aead_nonce(seq_nonce(UINT64_MAX)), {}, rec).is_err());
  // Sequence 2 still works, so the refused maximum did not move the minimum.
  EXPECT_TRUE(k.seal_in_place_detached_tag(aead_nonce(seq_nonce(2)), {}, rec).is_ok());
}

TEST(ApiAead, TlsRecordKeyAlgorithms) {
  using P = aead::TlsProtocolId;
  // The key has the right length for ChaCha20-Poly1305, so it is the algorithm that is refused.
  // The AES-128 case below fails on length, and the GCM-SIV case on the algorithm again.
  EXPECT_TRUE(aead::TlsRecordSealingKey::create(aead::kChaCha20Poly1305, P::TLS13, Bytes(32, 0)).is_err());
  EXPECT_TRUE(aead::TlsRecordSealingKey::create(aead::kAes128Gcm, P::TLS12, Bytes(32, 0)).is_err());
  EXPECT_TRUE(aead::TlsRecordOpeningKey::create(aead::kAes128GcmSiv, P::TLS12, Bytes(16, 0)).is_err());
  EXPECT_EQ(P::TLS12, aead::TlsRecordOpeningKey::create(aead::kAes256Gcm, P::TLS12, Bytes(32, 0)).value().protocol());
}

// Each seal draws its own nonce and returns it; the same bytes opened with
// that nonce give the plaintext back, with another nonce they do not.
TEST(ApiAead, RandomizedNonceKey) {
  // A right-sized key for an unsupported algorithm, then a supported algorithm with a wrong-sized
  // key.
  EXPECT_TRUE(aead::RandomizedNonceKey::create(aead::kChaCha20Poly1305, Bytes(32, 0)).is_err());
  EXPECT_TRUE(aead::RandomizedNonceKey::create(aead::kAes128Gcm, Bytes(32, 0)).is_err());
  for (const auto *alg : {&aead::kAes128Gcm, &aead::kAes256Gcm, &aead::kAes128GcmSiv, &aead::kAes256GcmSiv}) {
    SCOPED_TRACE(alg->debug());
    auto key = aead::RandomizedNonceKey::create(*alg, Bytes(alg->key_len(), 5));
    ASSERT_TRUE(key.is_ok());
    EXPECT_EQ("RandomizedNonceKey { algorithm: " + alg->debug() + " }", key.value().debug());
    const Bytes pt = {1, 2, 3, 4, 5};
    const Bytes aad = {9};
    // Two copies of one plaintext under one key differ only through the nonce each seal draws.
    Bytes a = pt, b = pt;
    auto na = key.value().seal_in_place_append_tag(aad, a);
    auto nb = key.value().seal_in_place_append_tag(aad, b);
    ASSERT_TRUE(na.is_ok() && nb.is_ok());
    EXPECT_EQ(pt.size() + 16, a.size());
    // Two random 96-bit nonces could in theory be equal, but the chance is too small to matter.
    EXPECT_NE(nonce_bytes(na.value()), nonce_bytes(nb.value()));
    EXPECT_NE(a, b);
    // The plain key opens it with the returned nonce too.
    Bytes c = a;
    // Opening overwrites its buffer, so this works on the copy c and leaves a sealed for the next
    // open.
    auto opened = aead_key(*alg, Bytes(alg->key_len(), 5)).open_within(aead_nonce(nonce_bytes(na.value())), aad, c);
    ASSERT_TRUE(opened.is_ok());
    EXPECT_EQ(pt, Bytes(opened.value().begin(), opened.value().end()));
    auto back = key.value().open_in_place(aead_nonce(nonce_bytes(na.value())), aad, a);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(pt, Bytes(back.value().begin(), back.value().end()));
    // b was sealed under the other nonce, so the nonce that opens a must not open it.
    EXPECT_TRUE(key.value().open_in_place(aead_nonce(nonce_bytes(na.value())), aad, b).is_err());
  }
}

TEST(ApiAead, OpenSshKeyHalves) {
  std::array<uint8_t, 64> key;
  // Each byte holds its own index, so a key half shows where it was taken from: 0 to 31 for the
  // payload key and 32 to 63 for the length key.
  for (size_t i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i);
  const aead::chacha20_poly1305_openssh::SealingKey k(key);
  EXPECT_EQ(0, k.payload_key()[0]);
  EXPECT_EQ(31, k.payload_key()[31]);
  EXPECT_EQ(32, k.length_key()[0]);
  EXPECT_EQ(63, k.length_key()[31]);
}

}  // namespace
