// ChaCha20, HChaCha20, Poly1305 and the ChaCha20-Poly1305 AEADs: RFC 8439 and
// XChaCha vectors, every kernel against OpenSSL, and the AEAD rules.
#include <random>

#include <quzlc/cipher.h>

#include "aead/chacha_internal.h"
#include "aead_test_util.h"
#include "core/cpucap.h"
#include "openssl_oracle.h"

using namespace aead_test;

// ArgumentRules calls this entry directly, passing the raw key instead of a context, so that it
// can claim a huge in_len together with null buffers. The symbol has C linkage, so the linker does
// not compare parameter types: this prototype has to be kept in step with the definition by hand.
extern "C" int chacha20_poly1305_seal_scatter(const uint8_t *key, uint8_t *out, uint8_t *out_tag,
                                              size_t *out_tag_len, size_t max_out_tag_len,
                                              const uint8_t *nonce, size_t nonce_len,
                                              const uint8_t *in, size_t in_len,
                                              const uint8_t *extra_in, size_t extra_in_len,
                                              const uint8_t *ad, size_t ad_len, size_t tag_len);

namespace {

// Shared plaintext of the stream-cipher vector and both AEAD vectors. It is 114 bytes long, one
// full 64-byte block and 50 bytes of a second, so the vectors cover a partial last block too.
// Changing a character invalidates the expected ciphertexts.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Takes the low eight bits of one generator draw per byte. The tests seed their generators with
// constants, so a failure repeats on the next run; in exchange, adding a length or reordering
// calls changes the inputs drawn after that point.
Bytes chacha_random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = (uint8_t)rng();
  return b;
}

// Counts upward from first and wraps modulo 256: seq_bytes(0x80, 4) is 80 81 82 83. The RFC
// vectors use keys of this shape.
Bytes seq_bytes(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(first + i);
  return b;
}

TEST(ChaCha20, Rfc8439Encryption) {
  const Bytes key = seq_bytes(0, 32), nonce = hex("000000000000004a00000000");
  const Bytes pt = bytes(kSunscreen);
  const Bytes expect = hex(
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
      "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf8068"
      "18ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
  // The same vector runs once per capability set, so that the kernel chosen behind the public
  // function changes while the expected bytes do not.
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    SCOPED_TRACE(v.name);
    Bytes out(pt.size());
    // The block counter starts at 1, as in the RFC example. The AEAD also starts its data there,
    // because block 0 supplies the Poly1305 key.
    CRYPTO_chacha_20(out.data(), pt.data(), pt.size(), key.data(), nonce.data(), 1);
    EXPECT_EQ(out, expect);
    // In place.
    Bytes buf = pt;
    // Source and destination are the same buffer, so a kernel that stored output before loading
    // the input it still needs would fail here.
    CRYPTO_chacha_20(buf.data(), buf.data(), buf.size(), key.data(), nonce.data(), 1);
    EXPECT_EQ(buf, expect);
  }
}

// HChaCha20 takes 16 bytes where ChaCha20 has its counter and nonce, runs the same rounds, and
// returns 32 bytes of the state without adding the input back. XChaCha uses the result as a
// subkey, so an error here would also break the XChaCha AEAD.
TEST(ChaCha20, HChaCha20Vector) {
  uint8_t out[32];
  const Bytes key = seq_bytes(0, 32), nonce = hex("000000090000004a0000000031415927");
  CRYPTO_hchacha20(out, key.data(), nonce.data());
  EXPECT_EQ(Bytes(out, out + 32),
            hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

// Each kernel the processor can run, called directly, against OpenSSL.
TEST(ChaCha20, KernelsMatchOpenSsl) {
  // One row per kernel. The arguments of fn are output, input, length in bytes, eight key words
  // and four words holding the counter and the nonce. The rows bypass the dispatch in
  // CRYPTO_chacha_20, so a kernel is tested even where the dispatcher would prefer another.
  struct Kernel {
    const char *name;
    void (*fn)(uint8_t *, const uint8_t *, size_t, const uint32_t *, const uint32_t *);
    bool available;
  } kernels[] = {
      {"nohw", ChaCha20_ctr32_nohw, true},
      {"ssse3", ChaCha20_ctr32_ssse3, quzlc::cpu_has_ssse3()},
      {"ssse3_4x", ChaCha20_ctr32_ssse3_4x, quzlc::cpu_has_ssse3()},
      {"avx2", ChaCha20_ctr32_avx2, quzlc::cpu_has_avx2()},
  };
  std::mt19937 rng(99);
  // Values sit on and next to multiples of the 64-byte block, where a kernel switches between its
  // wide loop, single blocks and a partial tail. 4103 is 64 whole blocks plus 7 bytes.
  const size_t lengths[] = {1, 63, 64, 65, 127, 128, 129, 192, 193, 255, 256, 257,
                            511, 512, 513, 767, 1350, 4103};
  for (const auto &k : kernels) {
    // Calling a kernel without processor support would stop the whole test program with an illegal
    // instruction, so the row is passed over. A skipped row draws nothing from rng.
    if (!k.available) continue;
    for (size_t len : lengths) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(len));
      const Bytes key = chacha_random_bytes(rng, 32), nonce = chacha_random_bytes(rng, 12);
      const Bytes in = chacha_random_bytes(rng, len);
      const uint32_t counter = (uint32_t)rng();
      uint32_t kw[8], cb[4];
      // The kernel wants key and nonce as words. memcpy loads them in host order, which matches
      // ChaCha20's little-endian words on x86, and it needs no alignment from the byte vectors.
      // Word 0 of cb is the counter, words 1 to 3 are the nonce.
      memcpy(kw, key.data(), 32);
      cb[0] = counter;
      memcpy(cb + 1, nonce.data(), 12);
      Bytes ours(len), theirs;
      k.fn(ours.data(), in.data(), len, kw, cb);
      ASSERT_TRUE(aead_oracle::chacha20(key, nonce, counter, in, &theirs));
      // OpenSSL carries a counter overflow into the nonce; compare only
      // where no block wraps.
      if ((uint64_t)counter + (len + 63) / 64 <= ((uint64_t)1 << 32)) {
        ASSERT_EQ(ours, theirs);
      }
      // In place gives the same.
      Bytes buf = in;
      k.fn(buf.data(), buf.data(), len, kw, cb);
      // Compared with our own output, not OpenSSL's, so the in-place check also covers the inputs
      // whose counter wraps.
      ASSERT_EQ(buf, ours);
    }
  }
}

// States the wrap rule without an outside reference: one call starting at counter 0xffffffff must
// equal a first block at that counter followed by the remainder at counter 0 under the same nonce.
// A carry into the nonce would change everything after byte 63.
TEST(ChaCha20, CounterWrapsWithTheNonceFixed) {
  const Bytes key = seq_bytes(1, 32), nonce = seq_bytes(7, 12);
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    SCOPED_TRACE(v.name);
    // The lengths are at least 128, so at least one full block follows the wrap. For 129 the
    // counters are 0xffffffff, 0 and 1, the last giving a single byte.
    for (size_t len : {128, 129, 192, 193, 1000}) {
      Bytes zeros(len, 0), out(len), expect(len);
      // Zero input makes the output the bare keystream, which lets the two expected pieces read
      // from the start of zeros regardless of their position.
      CRYPTO_chacha_20(out.data(), zeros.data(), len, key.data(), nonce.data(), 0xffffffffu);
      CRYPTO_chacha_20(expect.data(), zeros.data(), 64, key.data(), nonce.data(), 0xffffffffu);
      CRYPTO_chacha_20(expect.data() + 64, zeros.data(), len - 64, key.data(), nonce.data(), 0);
      EXPECT_EQ(out, expect) << len;
    }
  }
}

TEST(Poly1305, Rfc8439AndSplitsMatchOpenSsl) {
  const Bytes key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const Bytes msg = bytes("Cryptographic Forum Research Group");
  alignas(64) poly1305_state st;
  uint8_t mac[16];
  CRYPTO_poly1305_init(&st, key.data());
  CRYPTO_poly1305_update(&st, msg.data(), msg.size());
  CRYPTO_poly1305_finish(&st, mac);
  EXPECT_EQ(Bytes(mac, mac + 16), hex("a8061dc1305136c6c22b8baf0c0127a9"));

  std::mt19937 rng(5);
  // The lengths surround the 16-byte Poly1305 block and small multiples of it. At length 0 the
  // data pointer may be null, and the bytewise loop below makes no update call, so finish directly
  // follows init.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1000, 4099}) {
    SCOPED_TRACE(len);
    const Bytes k = chacha_random_bytes(rng, 32), m = chacha_random_bytes(rng, len);
    Bytes theirs;
    ASSERT_TRUE(aead_oracle::poly1305(k, m, &theirs));
    // One call, and one byte at a time, on an unaligned state buffer.
    alignas(64) uint8_t area[sizeof(poly1305_state) + 8];
    // The state starts 8 bytes past a 64-byte boundary; area has 8 spare bytes so that it still
    // fits. An implementation relying on the caller's alignment for vector loads or stores could
    // fault here.
    auto *s = reinterpret_cast<poly1305_state *>(area + 8);
    CRYPTO_poly1305_init(s, k.data());
    CRYPTO_poly1305_update(s, m.data(), m.size());
    CRYPTO_poly1305_finish(s, mac);
    EXPECT_EQ(Bytes(mac, mac + 16), theirs);
    // st has already been through finish, so init has to reset everything, including bytes
    // buffered from the previous message.
    CRYPTO_poly1305_init(&st, k.data());
    // Single-byte updates make the state collect 16 separate calls before it has a block, which
    // tests the buffering apart from the arithmetic.
    for (uint8_t b : m) CRYPTO_poly1305_update(&st, &b, 1);
    CRYPTO_poly1305_finish(&st, mac);
    EXPECT_EQ(Bytes(mac, mac + 16), theirs);
  }
  // The largest accumulator values: all-ones key part r and message.
  const Bytes k(32, 0xff), m(256, 0xff);
  Bytes theirs;
  ASSERT_TRUE(aead_oracle::poly1305(k, m, &theirs));
  // The second half of the key is all ones as well. It is added to the accumulator modulo 2^128 at
  // the end, so the final addition has to carry through its full width.
  CRYPTO_poly1305_init(&st, k.data());
  CRYPTO_poly1305_update(&st, m.data(), m.size());
  CRYPTO_poly1305_finish(&st, mac);
  EXPECT_EQ(Bytes(mac, mac + 16), theirs);
}

// Zeroing first makes the cleanup valid even if init failed or was not reached. The cleanup sits
// in the destructor because a failing ASSERT returns from the test body at once. Don't copy a
// holder: both destructors would then clean up the same context state.
struct ChachaCtxHolder {
  EVP_AEAD_CTX ctx;
  ChachaCtxHolder() { EVP_AEAD_CTX_zero(&ctx); }
  ~ChachaCtxHolder() { EVP_AEAD_CTX_cleanup(&ctx); }
};

TEST(Poly1305, VectorPathMatchesOpenSsl) {
  // Lengths around the vector kernel's thresholds (256 bytes to enter, 64
  // per chunk, odd and even chunk counts), fed whole and in uneven pieces so
  // that the kernel starts from a running accumulator; random and extreme
  // (all-ones key and message) inputs.
  std::mt19937 rng(1305);
  // 255 stays below the entry threshold and 256 just reaches it with four chunks. 320, 384 and 448
  // give five, six and seven chunks; 319, 383 and 447 leave 63 bytes over for the ordinary path.
  const size_t lens[] = {255, 256, 257, 319, 320, 383, 384, 447, 448, 511, 512, 575, 1072, 1350,
                         4099, 16384};
  for (const auto &v : cap_variants()) {
    SCOPED_TRACE(v.name);
    CapScope cap(v.clear, v.add);
    for (size_t len : lens) {
      for (int extreme = 0; extreme < 2; extreme++) {
        const Bytes k = extreme ? Bytes(32, 0xff) : chacha_random_bytes(rng, 32);
        const Bytes m = extreme ? Bytes(len, 0xff) : chacha_random_bytes(rng, len);
        Bytes theirs;
        ASSERT_TRUE(aead_oracle::poly1305(k, m, &theirs));
        // Three ways to split the message. len feeds it whole and then makes an empty update. 13
        // leaves a partial block, so the second call must take 3 bytes to complete it before the
        // kernel can start. 300 lets the first call enter the kernel and ends 12 bytes into a
        // block.
        for (size_t first : {len, size_t{13}, size_t{300}}) {
          // Keeps the split inside the message: for len 255 a split of 300 becomes 255, and the
          // second update gets zero bytes.
          first = std::min(first, len);
          alignas(64) poly1305_state st;
          uint8_t mac[16];
          CRYPTO_poly1305_init(&st, k.data());
          CRYPTO_poly1305_update(&st, m.data(), first);
          CRYPTO_poly1305_update(&st, m.data() + first, len - first);
          CRYPTO_poly1305_finish(&st, mac);
          EXPECT_EQ(Bytes(mac, mac + 16), theirs) << len << " " << first << " " << extreme;
        }
      }
    }
  }
}

TEST(ChaCha20Poly1305, Rfc8439AndXChaChaVectors) {
  const Bytes key = seq_bytes(0x80, 32), ad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes pt = bytes(kSunscreen);
  // ct_tag is the ciphertext followed directly by the 16-byte tag, the layout that seal returns.
  // The nonce length differs per row: 12 bytes for ChaCha20-Poly1305 and 24 for XChaCha.
  struct Case {
    const EVP_AEAD *(*aead)();
    const char *nonce, *ct_tag;
  } cases[] = {
      {EVP_aead_chacha20_poly1305, "070000004041424344454647",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
       "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945"
       "585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
      {EVP_aead_xchacha20_poly1305, "404142434445464748494a4b4c4d4e4f5051525354555657",
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
       "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f7"
       "6b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
       "c0875924c1c7987947deafd8780acf49"},
  };
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    for (const auto &c : cases) {
      SCOPED_TRACE(v.name);
      ChachaCtxHolder h;
      // Tag length 0 selects the AEAD's default, here the 16 bytes the vectors end with.
      ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, c.aead(), key.data(), key.size(), 0, nullptr));
      Bytes out, back;
      ASSERT_TRUE(seal(&h.ctx, hex(c.nonce), ad, pt, &out));
      EXPECT_EQ(out, hex(c.ct_tag));
      ASSERT_TRUE(open(&h.ctx, hex(c.nonce), ad, out, &back));
      EXPECT_EQ(back, pt);
      // Flips one ciphertext bit and leaves the tag alone, so the failure has to come from
      // authenticating the ciphertext.
      out[5] ^= 0x20;
      // Filled with a nonzero pattern so that the zero check below proves the failed open wrote to
      // it. The buffer is 130 bytes, 16 more than the plaintext, and the check expects the entire
      // capacity to be cleared, not just the plaintext part.
      Bytes junk(out.size(), 0xaa);
      size_t n = 1;
      EXPECT_FALSE(EVP_AEAD_CTX_open(&h.ctx, junk.data(), &n, junk.size(), hex(c.nonce).data(),
                                     hex(c.nonce).size(), out.data(), out.size(), ad.data(),
                                     ad.size()));
      EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
      EXPECT_EQ(junk, Bytes(junk.size(), 0));
    }
  }
}

TEST(ChaCha20Poly1305, MatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(77);
  const size_t lengths[] = {0, 1, 15, 16, 63, 64, 65, 128, 129, 192, 193, 257, 513, 1350, 16384};
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    // 16 is the full tag and 8 a shortened one, which has to be honoured by both seal and open.
    for (size_t tag_len : {16, 8}) {
      for (size_t len : lengths) {
        SCOPED_TRACE(std::string(v.name) + " " + std::to_string(len));
        const Bytes key = chacha_random_bytes(rng, 32), nonce = chacha_random_bytes(rng, 12);
        // Additional data of 0 to 39 bytes, so empty, partial and whole 16-byte blocks can occur.
        const Bytes ad = chacha_random_bytes(rng, rng() % 40), pt = chacha_random_bytes(rng, len);
        ChachaCtxHolder h;
        ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_chacha20_poly1305(), key.data(), 32,
                                      tag_len, nullptr));
        Bytes ours, theirs, back;
        ASSERT_TRUE(seal(&h.ctx, nonce, ad, pt, &ours));
        ASSERT_TRUE(aead_oracle::seal("chacha20-poly1305", key, nonce, ad, pt, tag_len, &theirs));
        ASSERT_EQ(ours, theirs);
        ASSERT_TRUE(open(&h.ctx, nonce, ad, theirs, &back));
        ASSERT_EQ(back, pt);
      }
    }
  }
}

// extra_in is encrypted after the main input and lands in the tag buffer ahead of the tag. The
// property checked is that out followed by tag equals an ordinary seal of the joined plaintext.
// For 63 + 17 bytes, out holds 63 and tag 33, together the 96 bytes of sealing 80.
TEST(ChaCha20Poly1305, ExtraInputContinuesTheKeystream) {
  std::mt19937 rng(3);
  for (const EVP_AEAD *(*aead)() : {EVP_aead_chacha20_poly1305, EVP_aead_xchacha20_poly1305}) {
    const Bytes key = chacha_random_bytes(rng, 32);
    const Bytes nonce = chacha_random_bytes(rng, EVP_AEAD_nonce_length(aead()));
    ChachaCtxHolder h;
    ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, aead(), key.data(), 32, 0, nullptr));
    // These lengths make the extra input begin at a block start, on the last byte of a block, or
    // one byte into the next. The implementation must resume inside a keystream block instead of
    // starting a fresh one.
    for (size_t len : {0, 63, 64, 65}) {
      for (size_t extra : {1, 17, 64, 100}) {
        SCOPED_TRACE(std::to_string(len) + "+" + std::to_string(extra));
        const Bytes pt = chacha_random_bytes(rng, len), ex = chacha_random_bytes(rng, extra);
        Bytes out(len), tag(extra + 16);
        size_t tag_len = 0;
        ASSERT_TRUE(EVP_AEAD_CTX_seal_scatter(&h.ctx, out.data(), tag.data(), &tag_len,
                                              tag.size(), nonce.data(), nonce.size(), pt.data(),
                                              pt.size(), ex.data(), ex.size(), nullptr, 0));
        ASSERT_EQ(tag_len, extra + 16);
        Bytes whole = pt, sealed;
        whole.insert(whole.end(), ex.begin(), ex.end());
        ASSERT_TRUE(seal(&h.ctx, nonce, {}, whole, &sealed));
        Bytes scattered = out;
        scattered.insert(scattered.end(), tag.begin(), tag.end());
        EXPECT_EQ(scattered, sealed);
      }
    }
  }
}

TEST(ChaCha20Poly1305, ArgumentRules) {
  const Bytes key(32, 1);
  ChachaCtxHolder h;
  // 17 is one more than the longest tag. The failed init must leave h usable, because the next
  // init reuses it.
  EXPECT_FALSE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_chacha20_poly1305(), key.data(), 32, 17,
                                 nullptr));
  EXPECT_EQ(last_reason(), CIPHER_R_TOO_LARGE);
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_xchacha20_poly1305(), key.data(), 32, 0, nullptr));
  Bytes out;
  // The two AEADs are given each other's nonce length: 12 bytes for XChaCha here, 24 for
  // ChaCha20-Poly1305 below.
  EXPECT_FALSE(seal(&h.ctx, Bytes(12, 0), {}, bytes("m"), &out));
  EXPECT_EQ(last_reason(), CIPHER_R_UNSUPPORTED_NONCE_SIZE);
  ChachaCtxHolder c;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&c.ctx, EVP_aead_chacha20_poly1305(), key.data(), 32, 0, nullptr));
  EXPECT_FALSE(seal(&c.ctx, Bytes(24, 0), {}, bytes("m"), &out));
  EXPECT_EQ(last_reason(), CIPHER_R_UNSUPPORTED_NONCE_SIZE);
  // The length limit is checked before any byte is touched.
  uint8_t tag[16];
  size_t tag_len;
  const Bytes nonce(12, 0);
  // 274877906880 is 64 * (2^32 - 1), the bytes covered by block counters 1 to 2^32 - 1, and this
  // exact length is already refused. Input and output are null, so touching the data before the
  // check would crash.
  EXPECT_FALSE(chacha20_poly1305_seal_scatter(key.data(), nullptr, tag, &tag_len, sizeof(tag),
                                              nonce.data(), 12, nullptr, 274877906880ull, nullptr,
                                              0, nullptr, 0, 16));
  EXPECT_EQ(last_reason(), CIPHER_R_TOO_LARGE);
  // A copy seals the same.
  EVP_AEAD_CTX copy;
  // copy has no holder, so it is zeroed before use and cleaned up by hand at the end.
  EVP_AEAD_CTX_zero(&copy);
  ASSERT_TRUE(EVP_AEAD_CTX_copy(&copy, &c.ctx));
  Bytes a, b;
  ASSERT_TRUE(seal(&c.ctx, nonce, {}, bytes("x"), &a));
  ASSERT_TRUE(seal(&copy, nonce, {}, bytes("x"), &b));
  EXPECT_EQ(a, b);
  EVP_AEAD_CTX_cleanup(&copy);
}

}  // namespace
