// The AVX-512 AES-GCM path through the GCM layer with the test hook set:
// the message state after every call against a scalar twin of that path
// (its counter form, deferred blocks and the whole-block deferral of a
// 256-byte stretch), routing boundaries, counter thresholds and the 32-bit
// wrap, IV lengths 0..1,600 against the portable set-up, the constant pool
// byte for byte, guard pages around input, output and IV, and OpenSSL 3 as
// the oracle for whole messages (every length 0..2,400, random lengths up to
// 1 MiB, every two-way split up to 1,300 bytes, random multi-way splits,
// additional data of 0..64 bytes, in place, flipped bits). The NIST files
// and the shared differential tests run on this path as the "avx512" row of
// cap_variants(). Every test skips, naming what is missing, where the
// processor lacks a feature (raw CPUID, not the capability vector).
#include <algorithm>
#include <random>

#include "cipher_test_util.h"
#include "openssl_oracle.h"

namespace quzlc {
const uint8_t *gcm_avx512_constant_pool(size_t *len);
}

using namespace cipher_test;

namespace {

#define SKIP_WITHOUT_AVX512()                                                    \
  do {                                                                           \
    if (const std::string miss = quzlc_test::missing_avx512_gcm(); !miss.empty()) \
      GTEST_SKIP() << miss;                                                      \
  } while (0)

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
  Bytes b(n);
  for (auto &c : b) c = (uint8_t)rng();
  return b;
}

// The hooked layer: a message on the path the capability vector chooses with
// AVX512F set.
struct Msg {
  AES_KEY aes;
  GCM_CTX ctx;
  ctr128_f ctr;
  Msg(const Bytes &key, const uint8_t *iv, size_t iv_len) {
    memset(&ctx, 0, sizeof(ctx));
    ctr = aes_ctr_set_key(&aes, &ctx.key, nullptr, key.data(), key.size());
    CRYPTO_gcm128_setiv(&ctx, &aes, iv, iv_len);
  }
  bool crypt(bool enc, const uint8_t *in, uint8_t *out, size_t len) {
    return enc ? CRYPTO_gcm128_encrypt_ctr32(&ctx, &aes, in, out, len, ctr)
               : CRYPTO_gcm128_decrypt_ctr32(&ctx, &aes, in, out, len, ctr);
  }
};

// The scalar twin of the AVX-512 path's message state, built on the
// portable AES and GHASH.
struct Twin {
  AES_KEY aes;
  u128 htab[16];
  uint8_t ctr[16];  // counter of the last block used, bytes reversed
  uint8_t ec[16];   // output block of a deferred block
  uint8_t hash[16];
  uint8_t ej0[16];
  unsigned plen = 0;

  Twin(const Bytes &key, const uint8_t *iv, size_t iv_len) {
    aes_nohw_set_encrypt_key(key.data(), (unsigned)key.size() * 8, &aes);
    uint8_t h[16] = {};
    aes_nohw_encrypt(h, h, &aes);
    const uint64_t H[2] = {quzlc::load_be64(h), quzlc::load_be64(h + 8)};
    gcm_init_nohw(htab, H);
    uint8_t j0[16] = {};
    if (iv_len == 12) {
      memcpy(j0, iv, 12);
      j0[15] = 1;
    } else {
      gcm_ghash_nohw(j0, htab, iv, iv_len & ~size_t(15));
      if (iv_len % 16) {
        uint8_t last[16] = {};
        memcpy(last, iv + (iv_len & ~size_t(15)), iv_len % 16);
        gcm_ghash_nohw(j0, htab, last, 16);
      }
      uint8_t lb[16] = {};
      quzlc::store_be64(lb + 8, (uint64_t)iv_len * 8);
      gcm_ghash_nohw(j0, htab, lb, 16);
    }
    aes_nohw_encrypt(j0, ej0, &aes);
    for (int i = 0; i < 16; i++) ctr[i] = j0[15 - i];
    memset(hash, 0, 16);
    memset(ec, 0, 16);
  }
  uint32_t counter() const {
    uint32_t c;
    memcpy(&c, ctr, 4);
    return c;
  }
  void set_counter(uint32_t c) { memcpy(ctr, &c, 4); }
  void keystream(uint8_t ks[16]) {
    set_counter(counter() + 1);
    uint8_t std_order[16];
    for (int i = 0; i < 16; i++) std_order[i] = ctr[15 - i];
    aes_nohw_encrypt(std_order, ks, &aes);
  }
  void crypt(bool enc, const uint8_t *in, uint8_t *out, size_t len) {
    if (len == 0) return;
    size_t c = 0;
    if (plen != 0) {
      const size_t n = std::min(len, (size_t)(16 - plen));
      for (size_t i = 0; i < n; i++) {
        const uint8_t o = in[i] ^ ec[plen + i];
        hash[plen + i] ^= enc ? o : in[i];
        out[i] = o;
      }
      if (plen + len < 16) {
        plen += (unsigned)len;
        return;
      }
      gcm_gmult_nohw(hash, htab);
      c = 16 - plen;
      plen = 0;
    }
    size_t s = len - c;
    in += c;
    out += c;
    if (s == 0) return;
    // Whole groups of sixteen blocks first when more than 256 bytes remain;
    // the rest (1..256 bytes) ends in a deferred block when it is partial
    // or the sixteenth.
    const size_t bulk = s > 256 ? s / 256 * 256 : 0;
    const size_t rest = s - bulk;
    const size_t blocks = bulk / 16 + (rest + 15) / 16;
    for (size_t b = 0; b < blocks; b++) {
      uint8_t ks[16];
      keystream(ks);
      const size_t n = std::min((size_t)16, s - 16 * b);
      uint8_t blk[16] = {};
      for (size_t i = 0; i < n; i++) {
        out[16 * b + i] = in[16 * b + i] ^ ks[i];
        blk[i] = enc ? out[16 * b + i] : in[16 * b + i];
      }
      const bool last = b + 1 == blocks;
      const bool defer = last && rest > 0 && (n < 16 || rest == 256);
      quzlc::xor16(hash, hash, blk);
      if (defer) {
        for (size_t i = 0; i < 16; i++) ec[i] = ks[i] ^ (i < n ? in[16 * b + i] : 0);
        plen = (unsigned)n;
      } else {
        gcm_gmult_nohw(hash, htab);
      }
    }
  }
  void tag(uint64_t aad_len, uint64_t msg_len, uint8_t out[16]) {
    uint8_t x[16];
    memcpy(x, hash, 16);
    if (plen) gcm_gmult_nohw(x, htab);
    uint8_t lb[16];
    quzlc::store_be64(lb, aad_len * 8);
    quzlc::store_be64(lb + 8, msg_len * 8);
    quzlc::xor16(x, x, lb);
    gcm_gmult_nohw(x, htab);
    quzlc::xor16(out, x, ej0);
  }
};

void expect_same_state(const Msg &m, const Twin &t, const std::string &where) {
  EXPECT_EQ(to_hex(t.ctr, 16), to_hex(m.ctx.counter_block, 16)) << where << " counter_block";
  EXPECT_EQ(to_hex(t.ec, 16), to_hex(m.ctx.keystream_block, 16)) << where << " encrypted_counter";
  EXPECT_EQ(to_hex(t.hash, 16), to_hex(m.ctx.hash, 16)) << where << " hash_state";
  EXPECT_EQ(t.plen, m.ctx.msg_partial) << where << " partial_length";
}

const size_t kKeySizes[] = {16, 24, 32};

// The lengths where the routes change, with their neighbours.
const size_t kBoundaries[] = {0,    1,    15,   16,   17,   240,  241,  255,  256,  257,  272,
                              496,  511,  512,  513,  767,  768,  769,  784,  1008, 1023, 1024,
                              1025, 1040, 1279, 1280, 1281, 1536, 2047, 2048, 2049, 2304, 3000};

TEST(GcmAvx512, HookRefusesOrSetsOnlyAvx512f) {
  const uint32_t before[4] = {ZIDUVUD_ia32cap_P[0], ZIDUVUD_ia32cap_P[1], ZIDUVUD_ia32cap_P[2],
                              ZIDUVUD_ia32cap_P[3]};
  {
    quzlc_test::Avx512Scope hook;
    if (quzlc_test::cpu_missing(quzlc_test::kNeedAvx512).empty()) {
      ASSERT_TRUE(hook.ok());
      EXPECT_EQ(before[2] | (1u << 16), ZIDUVUD_ia32cap_P[2]);
    } else {
      EXPECT_FALSE(hook.ok());
      EXPECT_EQ(before[2], ZIDUVUD_ia32cap_P[2]);
    }
    EXPECT_EQ(before[3], ZIDUVUD_ia32cap_P[3]);
    // The environment's override can still take VAES away: the next row.
    uint32_t cap[4] = {ZIDUVUD_ia32cap_P[0], ZIDUVUD_ia32cap_P[1], ZIDUVUD_ia32cap_P[2],
                       ZIDUVUD_ia32cap_P[3] & ~kVaes};
    CapScope no_vaes(cap);
    EXPECT_EQ(0, crypto_gcm_avx512_enabled());
  }
  EXPECT_EQ(before[2], ZIDUVUD_ia32cap_P[2]);
}

TEST(GcmAvx512, ConstantPoolIsByteExact) {
  size_t len = 0;
  const uint8_t *p = quzlc::gcm_avx512_constant_pool(&len);
  ASSERT_GE(len, 1352u);
  EXPECT_EQ(0u, (uintptr_t)p % 64);
  auto hexat = [&](size_t off, size_t n) { return to_hex(p + off, n); };
  EXPECT_EQ("010000000000000000000000000000c2", hexat(0, 16));  // POLY
  for (int l = 0; l < 4; l++) {
    EXPECT_EQ("000000c20100000000000000000000c2", hexat(64 + 16 * l, 16)) << "POLY2 lane " << l;
    EXPECT_EQ("0f0e0d0c0b0a09080706050403020100", hexat(192 + 16 * l, 16)) << "SHUF_MASK lane " << l;
  }
  EXPECT_EQ("01000000000000000000000001000000", hexat(128, 16));  // TWOONE
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f" + std::string(32, 'f') + std::string(32, '0'),
            hexat(256, 48));                                     // SHIFT_MASK, ALL_F, ZERO
  EXPECT_EQ("01" + std::string(30, '0'), hexat(304, 16));        // ONEa
  EXPECT_EQ(std::string(30, '0') + "01", hexat(320, 16));        // ONEf
  const size_t adds[6] = {384, 448, 512, 576, 640, 704};
  for (int l = 0; l < 4; l++) {
    const int lo[4] = {l + 1, l + 5, 4, 8};
    for (int a = 0; a < 4; a++) {
      Bytes want(16, 0);
      want[0] = (uint8_t)lo[a];
      EXPECT_EQ(to_hex(want), hexat(adds[a] + 16 * l, 16)) << a << " lane " << l;
    }
    for (int a = 0; a < 2; a++) {
      Bytes want(16, 0);
      want[15] = (uint8_t)(a == 0 ? l + 1 : 4);
      EXPECT_EQ(to_hex(want), hexat(adds[4 + a] + 16 * l, 16)) << "be " << a << " lane " << l;
    }
  }
  for (int n = 0; n <= 16; n++) {
    uint16_t v;
    memcpy(&v, p + 768 + 2 * n, 2);
    EXPECT_EQ((uint16_t)((1u << n) - 1), v) << n;
  }
  for (int n = 0; n <= 64; n++) {
    uint64_t v;
    memcpy(&v, p + 832 + 8 * n, 8);
    EXPECT_EQ(n == 64 ? ~0ull : (1ull << n) - 1, v) << n;
  }
}

TEST(GcmAvx512, TableEntriesArePowersOfH) {
  SKIP_WITHOUT_AVX512();
  // H = 1 (80 00 .. 00) gives POLY in every entry; H = 0 gives zeros.
  alignas(64) u128 t[16];
  const uint64_t one[2] = {0x8000000000000000ull, 0};
  gcm_init_avx512(t, one);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ("010000000000000000000000000000c2", to_hex(reinterpret_cast<uint8_t *>(&t[i]), 16)) << i;
  const uint64_t zero[2] = {0, 0};
  gcm_init_avx512(t, zero);
  for (int i = 0; i < 16; i++) EXPECT_EQ(std::string(32, '0'), to_hex(reinterpret_cast<uint8_t *>(&t[i]), 16));
}

// The state after every call equals the twin's, over the routing boundaries,
// after every partial length 1..16 left by a first call, in both directions.
TEST(GcmAvx512, StateAfterEveryCallMatchesTwin) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(68);
  const Bytes text = random_bytes(rng, 4200);
  const uint8_t iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (size_t key_len : kKeySizes) {
    const Bytes key = random_bytes(rng, key_len);
    for (bool enc : {true, false}) {
      // First calls leaving partial lengths 0..15 and 16 (256 bytes).
      for (size_t first : {0u, 1u, 3u, 15u, 16u, 31u, 256u, 300u}) {
        for (size_t second : kBoundaries) {
          Msg m(key, iv, sizeof(iv));
          ASSERT_TRUE(m.ctx.key.fused_bulk);
          Twin t(key, iv, sizeof(iv));
          memcpy(t.ec, m.ctx.keystream_block, 16);
          EXPECT_EQ(to_hex(t.ej0, 16), to_hex(m.ctx.tag_mask, 16));
          expect_same_state(m, t, "after setiv");
          Bytes out(first + second), ref(first + second);
          const std::string where = "key " + std::to_string(key_len) + (enc ? " enc " : " dec ") +
                                    std::to_string(first) + "+" + std::to_string(second);
          ASSERT_TRUE(m.crypt(enc, text.data(), out.data(), first));
          t.crypt(enc, text.data(), ref.data(), first);
          expect_same_state(m, t, where + " first");
          ASSERT_TRUE(m.crypt(enc, text.data() + first, out.data() + first, second));
          t.crypt(enc, text.data() + first, ref.data() + first, second);
          expect_same_state(m, t, where);
          EXPECT_EQ(to_hex(ref), to_hex(out)) << where;
          uint8_t tag[16], tref[16];
          CRYPTO_gcm128_tag(&m.ctx, tag, 16);
          t.tag(0, first + second, tref);
          EXPECT_EQ(to_hex(tref, 16), to_hex(tag, 16)) << where;
          if (HasFailure()) return;
        }
      }
    }
  }
}

// A key schedule whose round field is not the hardware one's 9, 11 or 13
// (the portable schedule writes 10, 12 or 14), and a zero length, leave
// the output and the whole message state untouched, with a deferred block
// pending or not, both ways.
TEST(GcmAvx512, OtherRoundCountsAndZeroLengthHaveNoEffect) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(91);
  const Bytes key = random_bytes(rng, 16), text = random_bytes(rng, 600);
  const uint8_t iv[12] = {9, 8, 7};
  for (bool enc : {true, false}) {
    for (size_t opened : {0u, 5u, 256u}) {
      Msg m(key, iv, sizeof(iv));
      Bytes first(opened + 1);
      ASSERT_TRUE(m.crypt(enc, text.data(), first.data(), opened));
      const std::string where = std::string(enc ? "encrypt" : "decrypt") + " after " + std::to_string(opened);
      auto run = [&](const AES_KEY *k, size_t len) {
        GCM_CTX before;
        memcpy(&before, &m.ctx, sizeof(before));
        Bytes out(600, 0xa5);
        if (enc) aes_gcm_encrypt_avx512(k, &m.ctx, &m.ctx.msg_partial, text.data(), len, out.data());
        else aes_gcm_decrypt_avx512(k, &m.ctx, &m.ctx.msg_partial, text.data(), len, out.data());
        EXPECT_EQ(0, memcmp(&before, &m.ctx, sizeof(before))) << where << " len " << len << " rounds " << k->rounds;
        EXPECT_EQ(Bytes(600, 0xa5), out) << where << " len " << len << " rounds " << k->rounds;
      };
      for (unsigned rounds : {10u, 12u, 14u, 0u, 8u}) {
        AES_KEY other = m.aes;
        other.rounds = rounds;
        for (size_t len : {1u, 16u, 300u, 600u}) run(&other, len);
      }
      run(&m.aes, 0);
    }
  }
}

// Counters whose low byte is near 0xff (0xEF, 0xF0, 0xFF) and a 32-bit
// counter that wraps inside small, bulk and tail stretches.
TEST(GcmAvx512, CounterThresholdsAndWrap) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(69);
  const Bytes text = random_bytes(rng, 3000);
  const uint8_t iv[12] = {9, 9, 9};
  for (size_t key_len : kKeySizes) {
    const Bytes key = random_bytes(rng, key_len);
    for (uint32_t start : {0xefu, 0xf0u, 0xffu, 0x1efu, 0xfffffff0u, 0xfffffffeu, 0xffffffffu}) {
      for (size_t len : {33u, 100u, 256u, 257u, 700u, 1300u, 3000u}) {
        for (bool enc : {true, false}) {
          Msg m(key, iv, sizeof(iv));
          Twin t(key, iv, sizeof(iv));
          memcpy(t.ec, m.ctx.keystream_block, 16);
          memcpy(m.ctx.counter_block, &start, 4);
          t.set_counter(start);
          Bytes out(len), ref(len);
          ASSERT_TRUE(m.crypt(enc, text.data(), out.data(), len));
          t.crypt(enc, text.data(), ref.data(), len);
          const std::string where = "start " + std::to_string(start) + " len " + std::to_string(len);
          expect_same_state(m, t, where);
          EXPECT_EQ(to_hex(ref), to_hex(out)) << where;
          // The other 96 bits never change.
          for (int i = 0; i < 12; i++) EXPECT_EQ(iv[i], m.ctx.counter_block[15 - i]) << where;
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Every IV length 0..1,600: J0's encryption and the first counter equal the
// portable set-up's; the message that follows equals the twin's.
TEST(GcmAvx512, IvLengthsMatchPortableSetup) {
  SKIP_WITHOUT_AVX512();
  std::mt19937_64 rng(70);
  const Bytes ivs = random_bytes(rng, 1600), key = random_bytes(rng, 16), text = random_bytes(rng, 40);
  for (size_t iv_len = 0; iv_len <= 1600; iv_len++) {
    Msg portable(key, ivs.data(), iv_len);  // the hook is not set: the VAES/AVX2 row
    quzlc_test::Avx512Scope hook;
    ASSERT_TRUE(hook.ok());
    Msg m(key, ivs.data(), iv_len);
    EXPECT_EQ(to_hex(portable.ctx.tag_mask, 16), to_hex(m.ctx.tag_mask, 16)) << iv_len;
    uint8_t j0[16];
    for (int i = 0; i < 16; i++) j0[i] = m.ctx.counter_block[15 - i];
    quzlc::store_be32(j0 + 12, quzlc::load_be32(j0 + 12) + 1);
    EXPECT_EQ(to_hex(portable.ctx.counter_block, 16), to_hex(j0, 16)) << iv_len;
    Bytes a(text.size()), b(text.size());
    ASSERT_TRUE(m.crypt(true, text.data(), a.data(), text.size()));
    quzlc_test::disable_avx512_for_testing();
    ASSERT_TRUE(portable.crypt(true, text.data(), b.data(), text.size()));
    quzlc_test::enable_avx512_for_testing();
    EXPECT_EQ(to_hex(b), to_hex(a)) << iv_len;
    if (HasFailure()) return;
  }
}

// Buffers that end (or start) at an inaccessible page: input, output and IV
// at every length 0..300, both directions.
TEST(GcmAvx512, NoAccessOutsideInputOutputAndIv) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  GuardedPages g;
  ASSERT_TRUE(g.ok());
  std::mt19937_64 rng(71);
  const Bytes key = random_bytes(rng, 32), text = random_bytes(rng, 300);
  for (bool at_end : {true, false}) {
    for (size_t len = 0; len <= 300; len++) {
      // IV of len bytes against the guard.
      uint8_t *iv = g.region(0, len, at_end);
      memcpy(iv, text.data(), len);
      Msg m(key, iv, len);
      Twin t(key, text.data(), len);
      EXPECT_EQ(to_hex(t.ej0, 16), to_hex(m.ctx.tag_mask, 16)) << len;
      // Input and output against guards, after a 5-byte first call so that
      // the partial completion runs too.
      for (bool enc : {true, false}) {
        Msg mm(key, text.data(), 12);
        uint8_t *in = g.region(0, len, at_end), *out = g.region(1, len, at_end);
        memcpy(in, text.data(), len);
        uint8_t first[5];
        ASSERT_TRUE(mm.crypt(enc, text.data(), first, len >= 5 ? 5 : 0));
        ASSERT_TRUE(mm.crypt(enc, in, out, len));
      }
    }
  }
}

// Whole messages against OpenSSL 3 EVP.
struct Oracle {
  static bool seal(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt, Bytes *ct,
                   Bytes *tag) {
    return openssl_oracle::gcm_seal(key, iv, aad, pt, 16, ct, tag);
  }
};

// Seals with the hooked layer in the pieces given (sizes summing to the
// text), optionally in place.
void seal_pieces(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &pt,
                 const std::vector<size_t> &pieces, bool in_place, Bytes *ct, uint8_t tag[16]) {
  Msg m(key, iv.data(), iv.size());
  ASSERT_EQ(1, CRYPTO_gcm128_aad(&m.ctx, aad.data(), aad.size()));
  Bytes buf = pt;
  ct->assign(pt.size(), 0);
  size_t off = 0;
  for (size_t n : pieces) {
    uint8_t *dst = in_place ? buf.data() + off : ct->data() + off;
    ASSERT_TRUE(m.crypt(true, buf.data() + off, dst, n));
    off += n;
  }
  if (in_place) *ct = buf;
  CRYPTO_gcm128_tag(&m.ctx, tag, 16);
}

// Opens; returns the verdict and the plaintext.
bool open_pieces(const Bytes &key, const Bytes &iv, const Bytes &aad, const Bytes &ct,
                 const uint8_t tag[16], const std::vector<size_t> &pieces, bool in_place, Bytes *pt) {
  Msg m(key, iv.data(), iv.size());
  CRYPTO_gcm128_aad(&m.ctx, aad.data(), aad.size());
  Bytes buf = ct;
  pt->assign(ct.size(), 0);
  size_t off = 0;
  for (size_t n : pieces) {
    uint8_t *dst = in_place ? buf.data() + off : pt->data() + off;
    if (!m.crypt(false, buf.data() + off, dst, n)) return false;
    off += n;
  }
  if (in_place) *pt = buf;
  return CRYPTO_gcm128_finish(&m.ctx, tag, 16) == 1;
}

TEST(GcmAvx512, EveryLengthMatchesOpenSsl) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(72);
  const Bytes text = random_bytes(rng, 2400), aad_all = random_bytes(rng, 64);
  for (size_t key_len : kKeySizes) {
    const Bytes key = random_bytes(rng, key_len);
    for (size_t len = 0; len <= 2400; len++) {
      const Bytes iv = random_bytes(rng, 12);
      const Bytes aad(aad_all.begin(), aad_all.begin() + (len % 65));
      const Bytes pt(text.begin(), text.begin() + len);
      Bytes want_ct, want_tag, ct, back;
      ASSERT_TRUE(Oracle::seal(key, iv, aad, pt, &want_ct, &want_tag));
      uint8_t tag[16];
      const bool in_place = len % 2 == 1;
      seal_pieces(key, iv, aad, pt, {len}, in_place, &ct, tag);
      const std::string where = "key " + std::to_string(key_len) + " len " + std::to_string(len);
      ASSERT_EQ(to_hex(want_ct), to_hex(ct)) << where;
      ASSERT_EQ(to_hex(want_tag), to_hex(tag, 16)) << where;
      ASSERT_TRUE(open_pieces(key, iv, aad, want_ct, want_tag.data(), {len}, !in_place, &back)) << where;
      ASSERT_TRUE(back == pt) << where;
      if (len % 97 == 0) {
        // A flipped ciphertext or tag bit fails.
        Bytes bad = want_ct, bad_tag = want_tag;
        if (len > 0) bad[len / 2] ^= 0x10;
        else bad_tag[3] ^= 1;
        EXPECT_FALSE(open_pieces(key, iv, aad, bad, bad_tag.data(), {len}, false, &back)) << where;
        bad_tag = want_tag;
        bad_tag[15] ^= 0x80;
        EXPECT_FALSE(open_pieces(key, iv, aad, want_ct, bad_tag.data(), {len}, false, &back)) << where;
      }
    }
  }
}

TEST(GcmAvx512, RandomLongMessagesAndIvsMatchOpenSsl) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(73);
  for (size_t key_len : kKeySizes) {
    const Bytes key = random_bytes(rng, key_len);
    for (int i = 0; i < 4; i++) {
      const size_t len = i == 0 ? (1u << 20) : rng() % (1u << 20);
      const Bytes pt = random_bytes(rng, len), aad = random_bytes(rng, rng() % 65),
                  iv = random_bytes(rng, 1 + rng() % 100);
      Bytes want_ct, want_tag, ct, back;
      ASSERT_TRUE(Oracle::seal(key, iv, aad, pt, &want_ct, &want_tag));
      uint8_t tag[16];
      seal_pieces(key, iv, aad, pt, {len}, i % 2 == 0, &ct, tag);
      EXPECT_TRUE(want_ct == ct) << len;
      EXPECT_EQ(to_hex(want_tag), to_hex(tag, 16)) << len;
      EXPECT_TRUE(open_pieces(key, iv, aad, want_ct, want_tag.data(), {len}, i % 2 == 1, &back));
      EXPECT_TRUE(back == pt);
    }
  }
}

TEST(GcmAvx512, EveryTwoWaySplitAndRandomSplitsMatchOpenSsl) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(74);
  for (size_t key_len : kKeySizes) {
    const Bytes key = random_bytes(rng, key_len), iv = random_bytes(rng, 12),
                aad = random_bytes(rng, 20), pt = random_bytes(rng, 1300);
    Bytes want_ct, want_tag, ct, back;
    ASSERT_TRUE(Oracle::seal(key, iv, aad, pt, &want_ct, &want_tag));
    for (size_t cut = 0; cut <= pt.size(); cut++) {
      uint8_t tag[16];
      const std::vector<size_t> pieces = {cut, pt.size() - cut};
      seal_pieces(key, iv, aad, pt, pieces, cut % 3 == 0, &ct, tag);
      ASSERT_TRUE(want_ct == ct) << "cut " << cut;
      ASSERT_EQ(to_hex(want_tag), to_hex(tag, 16)) << "cut " << cut;
      ASSERT_TRUE(open_pieces(key, iv, aad, want_ct, want_tag.data(), pieces, cut % 3 == 1, &back));
      ASSERT_TRUE(back == pt) << "cut " << cut;
    }
    // Random multi-way splits of a longer message (pieces of 0..600 bytes).
    const Bytes pt2 = random_bytes(rng, 6000);
    ASSERT_TRUE(Oracle::seal(key, iv, aad, pt2, &want_ct, &want_tag));
    for (int round = 0; round < 60; round++) {
      std::vector<size_t> pieces;
      size_t left = pt2.size();
      while (left > 0) {
        const size_t n = std::min(left, (size_t)(rng() % 601));
        pieces.push_back(n);
        left -= n;
      }
      uint8_t tag[16];
      seal_pieces(key, iv, aad, pt2, pieces, round % 2 == 0, &ct, tag);
      ASSERT_TRUE(want_ct == ct) << "round " << round;
      ASSERT_EQ(to_hex(want_tag), to_hex(tag, 16));
      ASSERT_TRUE(open_pieces(key, iv, aad, want_ct, want_tag.data(), pieces, round % 2 == 1, &back));
      ASSERT_TRUE(back == pt2);
    }
  }
}

}  // namespace

namespace {

// Clears the stack below, calls fn, then looks for any of the needles (16-byte values) in the stack
// below this frame, where fn's frames lay: key material the kernels leave
// there (a copy, a register spill) would show.
struct StackCase {
  AES_KEY *aes;
  GCM_CTX *ctx;
  const uint8_t *in;
  uint8_t *out;
  size_t len;
};

void run_gcm_encrypt(void *p) {
  auto *c = static_cast<StackCase *>(p);
  aes_gcm_encrypt_avx512(c->aes, c->ctx, &c->ctx->msg_partial, c->in, c->len, c->out);
}
void run_gcm_decrypt(void *p) {
  auto *c = static_cast<StackCase *>(p);
  aes_gcm_decrypt_avx512(c->aes, c->ctx, &c->ctx->msg_partial, c->in, c->len, c->out);
}
void run_ghash(void *p) {
  auto *c = static_cast<StackCase *>(p);
  gcm_ghash_avx512(c->out, c->ctx->key.key_table, c->in, c->len & ~size_t(15));
}

// Neither the powers of H nor the round keys stay behind on the stack.
TEST(GcmAvx512, NoKeyMaterialLeftOnTheStack) {
  SKIP_WITHOUT_AVX512();
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(75);
  const Bytes key = random_bytes(rng, 32), text = random_bytes(rng, 5000);
  Msg m(key, text.data(), 12);
  std::vector<Bytes> needles;
  const uint8_t *table = reinterpret_cast<const uint8_t *>(m.ctx.key.key_table);
  for (int i = 0; i < 16; i++) needles.emplace_back(table + 16 * i, table + 16 * i + 16);
  const uint8_t *rk = reinterpret_cast<const uint8_t *>(m.aes.round_keys);
  for (int i = 1; i < 15; i++) needles.emplace_back(rk + 16 * i, rk + 16 * i + 16);
  Bytes out(text.size());
  for (size_t len : {16u, 100u, 256u, 257u, 1000u, 5000u}) {
    StackCase c = {&m.aes, &m.ctx, text.data(), out.data(), len};
    EXPECT_FALSE(dead_stack_holds(needles, run_gcm_encrypt, &c)) << "encrypt " << len;
    EXPECT_FALSE(dead_stack_holds(needles, run_gcm_decrypt, &c)) << "decrypt " << len;
    EXPECT_FALSE(dead_stack_holds(needles, run_ghash, &c)) << "ghash " << len;
  }
}

}  // namespace
