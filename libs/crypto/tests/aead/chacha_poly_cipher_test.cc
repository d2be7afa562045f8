// ChaCha20-Poly1305 through the streaming cipher interface: OpenSSL on random
// inputs cut into random pieces, the tag rules, copies mid-message.
#include <memory>
#include <random>

#include <quzlc/cipher.h>

#include "aead_test_util.h"
#include "openssl_oracle.h"

using namespace aead_test;

namespace {

// Ties cleanup to scope, so an early return in the helpers below, or an ASSERT that leaves a test,
// still releases what the context holds.
struct ChachaCipherCtx {
  EVP_CIPHER_CTX ctx;
  ChachaCipherCtx() { EVP_CIPHER_CTX_init(&ctx); }
  ~ChachaCipherCtx() { EVP_CIPHER_CTX_cleanup(&ctx); }
};

// Feeds `in` in pieces of the given sizes (cycled); returns the output.
Bytes feed(EVP_CIPHER_CTX *ctx, const Bytes &in, const std::vector<size_t> &pieces) {
  // With sizes {7, 64}, 100 bytes go in as 7, 64, 7 and 22. The list must not be empty, which
  // would be a modulo by zero, nor hold a zero, which could keep pos from advancing. Empty input
  // makes no calls.
  Bytes out(in.size());
  size_t pos = 0, k = 0;
  while (pos < in.size()) {
    const size_t n = std::min(pieces[k++ % pieces.size()], in.size() - pos);
    int got = 0;
    EXPECT_TRUE(EVP_CipherUpdate(ctx, out.data() + pos, &got, in.data() + pos, (int)n));
    // One offset serves both input and output, so each call must give back exactly as many bytes
    // as it took.
    EXPECT_EQ(got, (int)n);
    pos += n;
  }
  return out;
}

// Writes ciphertext followed by the tag to *out. The order is fixed: key and nonce, additional
// data, text, final, and only then the tag.
bool stream_seal(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &pt,
                 const std::vector<size_t> &pieces, size_t tag_len, Bytes *out) {
  ChachaCipherCtx c;
  int n = 0;
  if (!EVP_EncryptInit_ex(&c.ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()))
    return false;
  // Additional data in two pieces.
  // (A null input is the final call, so empty pieces are not passed.)
  const size_t half = ad.size() / 2;
  // A null output marks the bytes as additional data. Five bytes go in as 2 and 3; a single byte
  // makes half 0, so only the second call runs.
  if ((half > 0 && !EVP_EncryptUpdate(&c.ctx, nullptr, &n, ad.data(), (int)half)) ||
      (ad.size() > half &&
       !EVP_EncryptUpdate(&c.ctx, nullptr, &n, ad.data() + half, (int)(ad.size() - half))))
    return false;
  *out = feed(&c.ctx, pt, pieces);
  uint8_t fin[1];
  if (!EVP_EncryptFinal_ex(&c.ctx, fin, &n) || n != 0) return false;
  Bytes tag(tag_len);
  if (!EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_AEAD_GET_TAG, (int)tag_len, tag.data())) return false;
  out->insert(out->end(), tag.begin(), tag.end());
  return true;
}

// Takes the layout stream_seal produces; ct_tag must hold at least tag_len bytes, as the split
// counts back from its end.
bool stream_open(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &ct_tag,
                 const std::vector<size_t> &pieces, size_t tag_len, Bytes *out) {
  ChachaCipherCtx c;
  int n = 0;
  const Bytes ct(ct_tag.begin(), ct_tag.end() - (long)tag_len);
  Bytes tag(ct_tag.end() - (long)tag_len, ct_tag.end());
  if (!EVP_DecryptInit_ex(&c.ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) ||
      !EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_AEAD_SET_TAG, (int)tag_len, tag.data()) ||
      (!ad.empty() && !EVP_DecryptUpdate(&c.ctx, nullptr, &n, ad.data(), (int)ad.size())))
    return false;
  *out = feed(&c.ctx, ct, pieces);
  uint8_t fin[1];
  // The tag decides only here, after *out has been filled. On false the decrypted bytes are still
  // in *out, so callers must go by the return value.
  return EVP_DecryptFinal_ex(&c.ctx, fin, &n) == 1;
}

TEST(ChaCha20Poly1305Cipher, MatchesOpenSslInAnyPieces) {
  std::mt19937 rng(950);
  // 14 rounds use each split twice per variant. Texts stay below 700 bytes, so {100000} means a
  // single piece.
  const std::vector<std::vector<size_t>> splits = {
      {1}, {7, 64}, {63}, {64}, {65, 1}, {100000}, {129, 3, 500}};
  for (const auto &v : cap_variants()) {
    SCOPED_TRACE(v.name);
    CapScope cap(v.clear, v.add);
    for (int i = 0; i < 14; i++) {
      Bytes key(32), nonce(12), ad(rng() % 40), pt(rng() % 700);
      for (auto *b : {&key, &nonce, &ad, &pt})
        for (auto &x : *b) x = (uint8_t)rng();
      // Gives 1 to 16, so shortened tags are compared with OpenSSL too.
      const size_t tag_len = 1 + (size_t)(rng() % 16);
      Bytes want, got, back;
      ASSERT_TRUE(aead_oracle::seal("chacha20-poly1305", key, nonce, ad, pt, tag_len, &want));
      const auto &pieces = splits[(size_t)i % splits.size()];
      ASSERT_TRUE(stream_seal(key, nonce, ad, pt, pieces, tag_len, &got));
      EXPECT_EQ(got, want) << i;
      ASSERT_TRUE(stream_open(key, nonce, ad, want, pieces, tag_len, &back));
      EXPECT_EQ(back, pt);
      // The tag has at least one byte, so this flips a tag bit even when the text is empty.
      want.back() ^= 1;
      EXPECT_FALSE(stream_open(key, nonce, ad, want, pieces, tag_len, &back));
    }
  }
}

TEST(ChaCha20Poly1305Cipher, Descriptor) {
  const EVP_CIPHER *c = EVP_chacha20_poly1305();
  EXPECT_EQ(EVP_CIPHER_nid(c), 950);
  EXPECT_EQ(EVP_CIPHER_block_size(c), 1u);
  EXPECT_EQ(EVP_CIPHER_key_length(c), 32u);
  EXPECT_EQ(EVP_CIPHER_iv_length(c), 12u);
  EXPECT_EQ(EVP_CIPHER_flags(c), 0x1f80u);
}

TEST(ChaCha20Poly1305Cipher, TagAndIvRules) {
  const Bytes key(32, 1), nonce(12, 2), pt(50, 3);
  {
    ChachaCipherCtx c;
    // Only the cipher and direction are set; the control calls below need no key.
    ASSERT_TRUE(EVP_EncryptInit_ex(&c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr));
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_AEAD_SET_IVLEN, 16, nullptr), 0);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
    // One byte more than the longest tag, so the request for 17 stays inside the buffer even if it
    // were accepted.
    uint8_t tag[17] = {};
    // Setting a tag is for decryption, reading it for encryption.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag), 0);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_AEAD_GET_TAG, 17, tag), 0);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_AEAD_GET_TAG, 0, tag), 0);
    // Calls the cipher's own handler directly; -1 is distinct from the 0 expected for the refused
    // requests above.
    EXPECT_EQ(c.ctx.cipher->ctrl(&c.ctx, 0x55, 0, nullptr), -1);
  }
  // Decrypting and finishing without a tag fails.
  Bytes ct;
  ASSERT_TRUE(stream_seal(key, nonce, {}, pt, {50}, 16, &ct));
  ChachaCipherCtx d;
  int n = 0;
  ASSERT_TRUE(EVP_DecryptInit_ex(&d.ctx, EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()));
  Bytes out(50);
  // ct holds 66 bytes; the 16 of the tag are left out and never handed over. The plaintext still
  // comes out right, and only the final call reports failure.
  ASSERT_TRUE(EVP_DecryptUpdate(&d.ctx, out.data(), &n, ct.data(), 50));
  EXPECT_EQ(out, pt);
  uint8_t fin[1];
  EXPECT_FALSE(EVP_DecryptFinal_ex(&d.ctx, fin, &n));
}

TEST(ChaCha20Poly1305Cipher, CopyMidMessage) {
  const Bytes key(32, 4), nonce(12, 5), ad = bytes("ad"), pt(300, 6);
  Bytes want;
  ASSERT_TRUE(aead_oracle::seal("chacha20-poly1305", key, nonce, ad, pt, 16, &want));
  ChachaCipherCtx c;
  int n = 0;
  ASSERT_TRUE(EVP_EncryptInit_ex(&c.ctx, EVP_chacha20_poly1305(), nullptr, key.data(),
                                 nonce.data()));
  ASSERT_TRUE(EVP_EncryptUpdate(&c.ctx, nullptr, &n, ad.data(), (int)ad.size()));
  // 100 bytes end inside a block of both algorithms: 36 into ChaCha20's second 64-byte block and 4
  // into a 16-byte Poly1305 block. A copy must carry both positions.
  Bytes head(100);
  ASSERT_TRUE(EVP_EncryptUpdate(&c.ctx, head.data(), &n, pt.data(), 100));
  // Several copies: the allocator places their Poly1305 areas differently.
  std::vector<std::unique_ptr<ChachaCipherCtx>> copies;
  // c is never advanced after this point, so all copies start from the same state; one that shared
  // state with c would spoil those after it.
  for (int i = 0; i < 6; i++) {
    copies.push_back(std::make_unique<ChachaCipherCtx>());
    std::vector<uint8_t> spacer(8 * (size_t)i + 1);  // vary the heap layout
    ASSERT_TRUE(EVP_CIPHER_CTX_copy(&copies.back()->ctx, &c.ctx));
    Bytes tail(200), tag(16);
    ASSERT_TRUE(EVP_EncryptUpdate(&copies.back()->ctx, tail.data(), &n, pt.data() + 100, 200));
    uint8_t fin[1];
    ASSERT_TRUE(EVP_EncryptFinal_ex(&copies.back()->ctx, fin, &n));
    ASSERT_TRUE(
        EVP_CIPHER_CTX_ctrl(&copies.back()->ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()));
    Bytes all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    all.insert(all.end(), tag.begin(), tag.end());
    EXPECT_EQ(all, want) << i;
  }
}

}  // namespace
