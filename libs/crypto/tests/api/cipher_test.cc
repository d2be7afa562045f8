// Unauthenticated AES of the typed API: the SP 800-38A style NIST files of
// every mode through the vector reader (CFB1 against OpenSSL, its files
// count bits), the length and context rules, padding added and stripped,
// fresh IVs, and the streaming keys' output-size rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api_openssl_oracle.h"
#include "quzlc/api/cipher.h"
#include "vectors.h"

namespace {

namespace cipher = quzlc::api::cipher;
namespace padded = quzlc::api::cipher::padded;
namespace streaming = quzlc::api::cipher::streaming;
using Mode = cipher::OperatingMode;
using Bytes = std::vector<uint8_t>;

// Copies the span, so the result can be compared with a Bytes and no longer depends on the buffer
// behind it.
Bytes cipher_vec(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Lengths other than 16 and 24 fall through to AES-256, so a wrong length shows up as an error
// from create, not here.
const cipher::Algorithm &cipher_alg(size_t key_len) {
  return key_len == 16 ? cipher::kAes128 : key_len == 24 ? cipher::kAes192 : cipher::kAes256;
}
cipher::UnboundCipherKey cipher_raw(const Bytes &key) {
  return cipher::UnboundCipherKey::create(cipher_alg(key.size()), key).value();
}
// An empty vector stands for no IV throughout these tests. Otherwise the IV must convert to an
// Iv128, or value() fails the test.
cipher::EncryptionContext enc_ctx(const Bytes &iv) {
  if (iv.empty()) return cipher::EncryptionContext::none();
  return cipher::EncryptionContext::iv128(quzlc::api::iv::Iv128::try_from(iv).value());
}
cipher::DecryptionContext dec_ctx(const Bytes &iv) {
  if (iv.empty()) return cipher::DecryptionContext::none();
  return cipher::DecryptionContext::iv128(quzlc::api::iv::Iv128::try_from(iv).value());
}

// Maps a mode to its named constructor, so one test body can loop over modes. The error after the
// switch is for a value that no case handles.
cipher::EncryptingKey::Made enc_key(Mode m, const Bytes &key) {
  switch (m) {
    case Mode::CBC: return cipher::EncryptingKey::cbc(cipher_raw(key));
    case Mode::CTR: return cipher::EncryptingKey::ctr(cipher_raw(key));
    case Mode::ECB: return cipher::EncryptingKey::ecb(cipher_raw(key));
    case Mode::OFB: return cipher::EncryptingKey::ofb(cipher_raw(key));
    case Mode::CFB1: return cipher::EncryptingKey::cfb1(cipher_raw(key));
    case Mode::CFB8: return cipher::EncryptingKey::cfb8(cipher_raw(key));
    case Mode::CFB128: return cipher::EncryptingKey::cfb128(cipher_raw(key));
  }
  return wuk::err(cipher::Unspecified{});
}
cipher::DecryptingKey::Made dec_key(Mode m, const Bytes &key) {
  switch (m) {
    case Mode::CBC: return cipher::DecryptingKey::cbc(cipher_raw(key));
    case Mode::CTR: return cipher::DecryptingKey::ctr(cipher_raw(key));
    case Mode::ECB: return cipher::DecryptingKey::ecb(cipher_raw(key));
    case Mode::OFB: return cipher::DecryptingKey::ofb(cipher_raw(key));
    case Mode::CFB1: return cipher::DecryptingKey::cfb1(cipher_raw(key));
    case Mode::CFB8: return cipher::DecryptingKey::cfb8(cipher_raw(key));
    case Mode::CFB128: return cipher::DecryptingKey::cfb128(cipher_raw(key));
  }
  return wuk::err(cipher::Unspecified{});
}

// Checks each case in both directions and adds to n, which the caller owns and may carry across
// several files. A case without an IV entry, as for ECB, runs with the empty context.
void cipher_check_file(const std::string &file, Mode mode, size_t &n) {
  SCOPED_TRACE(file);
  for (auto &c : quzlc_test::read_vector_cases(file)) {
    auto &tc = c.test_case;
    SCOPED_TRACE(c.line);
    const Bytes key = tc.consume_bytes("KEY").value();
    const Bytes iv = tc.consume_optional_bytes("IV").value().value_or(Bytes{});
    const Bytes pt = tc.consume_bytes("PLAINTEXT").value();
    const Bytes ct = tc.consume_bytes("CIPHERTEXT").value();
    // Encryption works in place, so pt stays untouched for the comparison after decryption.
    Bytes buf = pt;
    auto back = enc_key(mode, key).value().less_safe_encrypt(buf, enc_ctx(iv));
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(ct, buf);
    // The context handed back is the one decryption needs: it must carry an IV exactly when one
    // was given.
    EXPECT_EQ(iv.empty(), back.value().is_none());
    // The context is moved into decrypt, so it cannot be used again after this line.
    auto plain = dec_key(mode, key).value().decrypt(buf, std::move(back).value());
    ASSERT_TRUE(plain.is_ok());
    EXPECT_EQ(pt, cipher_vec(plain.value()));
    ++n;
  }
}

TEST(ApiCipher, NistFiles) {
  // Directory and prefix are separate because both CFB widths share one directory: the first
  // CFB128 file is ciphers/AES/CFB/CFB128GFSbox128.rsp.
  const struct {
    const char *dir, *prefix;
    Mode mode;
  } modes[] = {{"CBC", "CBC", Mode::CBC},         {"ECB", "ECB", Mode::ECB},        {"OFB", "OFB", Mode::OFB},
               {"CFB", "CFB128", Mode::CFB128}, {"CFB", "CFB8", Mode::CFB8}};
  for (const auto &m : modes) {
    size_t n = 0;
    for (const char *kind : {"GFSbox", "MMT", "VarTxt"}) {
      for (const char *bits : {"128", "192", "256"}) {
        cipher_check_file(std::string("ciphers/AES/") + m.dir + "/" + m.prefix + kind + bits + ".rsp", m.mode, n);
      }
    }
    // A file that yields no cases would pass silently, so the total over the nine files of a mode
    // is checked too.
    EXPECT_GT(n, 100u) << m.prefix;
  }
  size_t n = 0;
  for (const char *bits : {"128", "192", "256"})
    cipher_check_file(std::string("ciphers/AES/CTR/aes-") + bits + "-ctr.txt", Mode::CTR, n);
  EXPECT_GT(n, 0u);
}

TEST(ApiCipher, StreamModesAgreeWithOpenSsl) {
  // The fixed seed gives the same keys, IVs and texts on each run, so a failure can be repeated.
  std::mt19937 rng(38);
  const struct {
    Mode mode;
    const char *name;
  } modes[] = {{Mode::CFB1, "cfb1"}, {Mode::CFB8, "cfb8"}, {Mode::CFB128, "cfb"}, {Mode::OFB, "ofb"}, {Mode::CTR, "ctr"}};
  for (const auto &m : modes) {
    for (size_t key_len : {16, 24, 32}) {
      // None of these is a multiple of 16, so each run ends in a partial block: 33 is two blocks
      // and one byte, 100 is six blocks and four bytes.
      for (size_t len : {1, 15, 33, 100}) {
        Bytes key(key_len), iv(16), pt(len);
        for (auto *b : {&key, &iv, &pt})
          for (auto &x : *b) x = static_cast<uint8_t>(rng());
        // A 24-byte key with CFB128 gives "aes-192-cfb", since OpenSSL's plain "cfb" is the
        // full-block variant.
        const std::string name = "aes-" + std::to_string(key_len * 8) + "-" + m.name;
        SCOPED_TRACE(name + " " + std::to_string(len));
        Bytes buf = pt;
        // The less_safe call takes the IV from the caller, which lets OpenSSL run with the same
        // one.
        auto back = enc_key(m.mode, key).value().less_safe_encrypt(buf, enc_ctx(iv));
        ASSERT_TRUE(back.is_ok());
        EXPECT_EQ(api_oracle::cipher(name, key, iv, pt), buf);
        EXPECT_EQ(pt, cipher_vec(dec_key(m.mode, key).value().decrypt(buf, std::move(back).value()).value()));
      }
    }
  }
}

TEST(ApiCipher, LengthAndContextRules) {
  const Bytes key(32, 7), iv(16, 1);
  // CBC and ECB without padding take whole blocks only, so 15 bytes are refused even with the
  // right context.
  Bytes fifteen(15, 0);
  EXPECT_TRUE(enc_key(Mode::CBC, key).value().less_safe_encrypt(fifteen, enc_ctx(iv)).is_err());
  EXPECT_TRUE(enc_key(Mode::ECB, key).value().less_safe_encrypt(fifteen, enc_ctx({})).is_err());
  // The length is valid now, so only the context can cause the errors: an IV for ECB, and none for
  // CBC and CTR.
  Bytes block(16, 0);
  EXPECT_TRUE(enc_key(Mode::ECB, key).value().less_safe_encrypt(block, enc_ctx(iv)).is_err());
  EXPECT_TRUE(enc_key(Mode::CBC, key).value().less_safe_encrypt(block, enc_ctx({})).is_err());
  EXPECT_TRUE(dec_key(Mode::CTR, key).value().decrypt(block, dec_ctx({})).is_err());
  // One byte in, one byte out, and back.
  for (Mode m : {Mode::CTR, Mode::OFB, Mode::CFB1, Mode::CFB8, Mode::CFB128}) {
    Bytes one = {0x5A};
    auto back = enc_key(m, key).value().encrypt(one);
    ASSERT_TRUE(back.is_ok());
    EXPECT_EQ(1u, one.size());
    EXPECT_EQ(Bytes{0x5A}, cipher_vec(dec_key(m, key).value().decrypt(one, std::move(back).value()).value()));
  }
  // Fresh IVs differ, and each decrypts its own ciphertext.
  Bytes a(32, 3), b(32, 3);
  // One key encrypts two equal plaintexts. Since only the IV differs between the calls, different
  // ciphertexts show that it is really used.
  const auto k = enc_key(Mode::CBC, key).value();
  auto ia = k.encrypt(a), ib = k.encrypt(b);
  EXPECT_NE(cipher_vec(ia.value().iv()->as_ref()), cipher_vec(ib.value().iv()->as_ref()));
  EXPECT_NE(a, b);
  EXPECT_EQ(Bytes(32, 3), cipher_vec(dec_key(Mode::CBC, key).value().decrypt(a, std::move(ia).value()).value()));
  // The key length must match the algorithm: 16 bytes are refused for AES-256.
  EXPECT_TRUE(cipher::UnboundCipherKey::create(cipher::kAes256, Bytes(16, 0)).is_err());
  EXPECT_EQ("EncryptingKey { algorithm: Algorithm { key_len: 32, block_len: 16, id: Aes256 }, mode: CBC, .. }",
            k.debug());
  // The debug text names the kind of context and leaves out the IV bytes.
  EXPECT_EQ("Iv128", enc_ctx(iv).debug());
  EXPECT_EQ("None", enc_ctx({}).debug());
}

TEST(ApiCipher, PaddedKeys) {
  const Bytes key(32, 9);
  const auto enc = padded::PaddedBlockEncryptingKey::cbc_pkcs7(cipher_raw(key)).value();
  for (size_t len : {0, 15, 16, 17}) {
    Bytes buf(len, 0xC3);
    auto back = enc.encrypt(buf);
    ASSERT_TRUE(back.is_ok());
    // PKCS#7 always adds 1 to 16 bytes, so an aligned input grows by a whole block: 0 and 15 give
    // 16, while 16 and 17 give 32.
    EXPECT_EQ((len / 16 + 1) * 16, buf.size()) << len;
    const auto dec = padded::PaddedBlockDecryptingKey::cbc_pkcs7(cipher_raw(key)).value();
    // The returned span is compared rather than buf, because its length is the plaintext's without
    // the padding.
    auto plain = dec.decrypt(buf, std::move(back).value());
    ASSERT_TRUE(plain.is_ok());
    EXPECT_EQ(Bytes(len, 0xC3), cipher_vec(plain.value()));
  }
  // ECB with PKCS#7 against the plain ECB key: the last block is 16 x 0x10.
  Bytes ecb(16, 1);
  ASSERT_TRUE(padded::PaddedBlockEncryptingKey::ecb_pkcs7(cipher_raw(key)).value().encrypt(ecb).is_ok());
  Bytes last(16, 0x10);
  ASSERT_TRUE(enc_key(Mode::ECB, key).value().less_safe_encrypt(last, enc_ctx({})).is_ok());
  // ECB encrypts blocks independently, so the second block of the padded output must equal the
  // padding block encrypted alone.
  EXPECT_EQ(last, Bytes(ecb.begin() + 16, ecb.end()));
  EXPECT_EQ("PaddedBlockDecryptingKey { algorithm: Algorithm { key_len: 16, block_len: 16, id: Aes128 }, mode: CBC, "
            "padding: ISO10126, .. }",
            padded::PaddedBlockDecryptingKey::cbc_iso10126(cipher_raw(Bytes(16, 0))).value().debug());
}

TEST(ApiCipher, PaddingRemovalTable) {
  // Builds one block whose end is the given tail. The filler 0xEE is 238, which is no valid pad
  // length, so it cannot pass for padding. The tail must not exceed 16 bytes.
  auto block_ending = [](std::initializer_list<uint8_t> tail) {
    Bytes b(16, 0xEE);
    std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
    return b;
  };
  using P = padded::PaddingStrategy;
  // An empty len means the padding is refused. The last byte gives the pad length and must be 1 to
  // 16, so 0 and 17 fail. For PKCS#7 all pad bytes must agree: 3,3,3 leaves 16 - 3 = 13, but 2,3,3
  // fails. ISO 10126 looks only at the last byte, so 0x9A,3 also leaves 13. A block of sixteen 16s
  // is all padding and leaves 0. Input that is empty or not a whole number of blocks is refused.
  const struct {
    Bytes plain;
    P strategy;
    std::optional<size_t> len;
  } cases[] = {
      {block_ending({3, 3, 3}), P::PKCS7, 13},      {block_ending({2, 3, 3}), P::PKCS7, std::nullopt},
      {block_ending({0}), P::PKCS7, std::nullopt},  {block_ending({17}), P::PKCS7, std::nullopt},
      {Bytes(16, 16), P::PKCS7, 0},                 {block_ending({1}), P::PKCS7, 15},
      {block_ending({0x9A, 3}), P::ISO10126, 13},   {block_ending({0}), P::ISO10126, std::nullopt},
      {block_ending({17}), P::ISO10126, std::nullopt}, {Bytes(15, 1), P::PKCS7, std::nullopt},
      {Bytes{}, P::PKCS7, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].len, padded::unpadded_len(cases[i].plain, 16, cases[i].strategy)) << i;
  }
  // Through a key: a bad padding fails the decryption.
  const Bytes key(16, 4), iv(16, 5);
  // Encrypting with the unpadded key puts the malformed tail into the ciphertext unchanged, so the
  // padded key meets it when it decrypts.
  Bytes bad = block_ending({2, 3, 3});
  ASSERT_TRUE(enc_key(Mode::CBC, key).value().less_safe_encrypt(bad, enc_ctx(iv)).is_ok());
  EXPECT_TRUE(padded::PaddedBlockDecryptingKey::cbc_pkcs7(cipher_raw(key)).value().decrypt(bad, dec_ctx(iv)).is_err());
}

TEST(ApiCipherStreaming, OutputSizeRules) {
  const Bytes key(16, 2), iv(16, 3);
  auto k = streaming::StreamingEncryptingKey::less_safe_ctr(cipher_raw(key), enc_ctx(iv)).value();
  const Bytes ten(10, 1);
  Bytes out24(24), out25(25);
  // Update wants room for the input plus a block less one byte: 10 + 15 = 25, so 24 is one short.
  // The refused call must leave the key usable, as the next line goes on with it.
  EXPECT_TRUE(k.update(ten, out24).is_err());
  auto u = k.update(ten, out25);
  ASSERT_TRUE(u.is_ok());
  EXPECT_EQ(10u, u.value().written.size());
  // The remainder is the unused part of the caller's buffer: 25 - 10 = 15.
  EXPECT_EQ(15u, u.value().remainder.size());
  // 10 produced: 3 more need 6 bytes of room.
  Bytes out5(5), out6(6);
  const Bytes three(3, 2);
  // Six is what is left of the 16-byte block after ten bytes. Five bytes could hold the three of
  // output and are still refused.
  EXPECT_TRUE(k.less_safe_update(three, out5).is_err());
  EXPECT_EQ(3u, k.less_safe_update(three, out6).value().written.size());
  Bytes out15(15);
  // Finish wants a whole block of room, although CTR has nothing left to write; the successful
  // call further down passes 16 bytes and gets 0 written.
  EXPECT_TRUE(std::move(k).finish(out15).is_err());

  // The CTR stream equals the one-shot key's.
  auto s = streaming::StreamingEncryptingKey::less_safe_ctr(cipher_raw(key), enc_ctx(iv)).value();
  Bytes all(13);
  Bytes part(25);
  auto w1 = s.update(ten, part).value();
  // The first piece must be copied out before the next update, which writes over the same buffer.
  Bytes joined = cipher_vec(w1.written);
  auto w2 = s.update(three, part).value();
  joined.insert(joined.end(), w2.written.begin(), w2.written.end());
  Bytes one_shot = ten;
  one_shot.insert(one_shot.end(), three.begin(), three.end());
  ASSERT_TRUE(enc_key(Mode::CTR, key).value().less_safe_encrypt(one_shot, enc_ctx(iv)).is_ok());
  EXPECT_EQ(one_shot, joined);
  Bytes fin(16);
  // Finish uses up the key and returns a pair: the context for decryption first, then the last
  // output.
  auto f = std::move(s).finish(fin);
  ASSERT_TRUE(f.is_ok());
  EXPECT_EQ(0u, f.value().second.written.size());
  EXPECT_EQ(cipher_vec(iv), cipher_vec(f.value().first.iv()->as_ref()));
}

TEST(ApiCipherStreaming, CbcPkcs7RoundTrip) {
  const Bytes key(32, 6);
  auto enc = streaming::StreamingEncryptingKey::cbc_pkcs7(cipher_raw(key)).value();
  const Bytes pt(16, 0x77);
  // Room for all steps: update needs 16 + 15 = 31 bytes and writes 16, which leaves 32 for the
  // padding block from finish.
  Bytes out(48);
  auto u = enc.update(pt, out).value();
  EXPECT_EQ(16u, u.written.size());
  const size_t first = u.written.size();
  // Finishing into the remainder puts the last block right behind the first, so out holds the
  // ciphertext in one piece.
  auto f = std::move(enc).finish(u.remainder);
  ASSERT_TRUE(f.is_ok());
  EXPECT_EQ(16u, f.value().second.written.size());
  const Bytes ct(out.begin(), out.begin() + static_cast<long>(first + 16));
  auto ctx = std::move(f.value().first);

  // Copied before the context moves into the decrypting key, because the damaged run below needs
  // the same IV.
  const Bytes saved_iv = cipher_vec(ctx.iv()->as_ref());
  auto dec = streaming::StreamingDecryptingKey::cbc_pkcs7(cipher_raw(key), std::move(ctx)).value();
  Bytes plain(64);
  auto du = dec.update(ct, plain).value();
  auto df = std::move(dec).finish(du.remainder);
  ASSERT_TRUE(df.is_ok());
  // Only the sum is checked, so the test does not depend on how the plaintext is split between
  // update and finish.
  EXPECT_EQ(16u, du.written.size() + df.value().written.size());
  EXPECT_EQ(pt, Bytes(plain.begin(), plain.begin() + 16));

  // Damaged padding fails in finish. The damage goes through the block
  // before it, so the last plaintext byte is always 0x11, never a valid
  // pad: damaging the last block itself leaves random bytes there, which
  // end in a valid pad (0x01...) about once in 256 runs with a random IV.
  Bytes bad = ct;
  // In CBC a flipped bit in one ciphertext block flips the same bit in the next plaintext block:
  // the pad byte 0x10 becomes 0x11, or 17, beyond the limit of 16. The first block decrypts to
  // garbage, but no padding is looked for there.
  bad[15] ^= 1;
  auto dec2 = streaming::StreamingDecryptingKey::cbc_pkcs7(cipher_raw(key), dec_ctx(saved_iv)).value();
  Bytes plain2(64);
  auto du2 = dec2.update(bad, plain2).value();
  EXPECT_TRUE(std::move(dec2).finish(du2.remainder).is_err());
  // The wrong context kind is refused at construction.
  EXPECT_TRUE(streaming::StreamingDecryptingKey::ecb_pkcs7(cipher_raw(key), dec_ctx(saved_iv)).is_err());
  EXPECT_TRUE(streaming::StreamingEncryptingKey::less_safe_cbc_pkcs7(cipher_raw(key), enc_ctx({})).is_err());
}

}  // namespace
