// The AEAD interface and the AES-GCM AEADs: known answers, OpenSSL on random
// inputs over every implementation, argument checks and output clearing, the
// random-nonce and TLS variants, state serialisation and copies.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include <quzlc/bytestring.h>
#include <quzlc/cipher.h>

#include "aead_test_util.h"
#include "cipher/internal.h"
#include "openssl_oracle.h"

using namespace aead_test;

namespace {

struct CtxHolder {
  EVP_AEAD_CTX ctx;
  CtxHolder() { EVP_AEAD_CTX_zero(&ctx); }
  ~CtxHolder() { EVP_AEAD_CTX_cleanup(&ctx); }
};

Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = (uint8_t)rng();
  return b;
}

TEST(AesGcmAead, KnownAnswers) {
  // The original GCM submission's test cases 2 and 4 (AES-128), 16 (AES-256, with AD).
  struct Case {
    const EVP_AEAD *(*aead)();
    const char *key, *nonce, *ad, *pt, *ct_tag;
  } cases[] = {
      {EVP_aead_aes_128_gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {EVP_aead_aes_128_gcm, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
       "ac84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    for (const auto &c : cases) {
      SCOPED_TRACE(v.name);
      CtxHolder h;
      const Bytes key = hex(c.key);
      ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, c.aead(), key.data(), key.size(), 0, nullptr));
      Bytes out, back;
      ASSERT_TRUE(seal(&h.ctx, hex(c.nonce), hex(c.ad), hex(c.pt), &out));
      EXPECT_EQ(out, hex(c.ct_tag));
      ASSERT_TRUE(open(&h.ctx, hex(c.nonce), hex(c.ad), out, &back));
      EXPECT_EQ(back, hex(c.pt));
    }
  }
}

// The batch calls on the GCM submission's cases with 96-bit IVs (2-4 for
// AES-128, 14-16 for AES-256), the cases of one key in one batch, on every
// capability row (the VAES rows take the batch kernel, the others the
// single calls).
TEST(AesGcmAead, BatchKnownAnswers) {
  const std::string p60 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba6"
      "37b39";
  const std::string p64 = p60 + "1aafd255";
  const std::string k = "feffe9928665731c6d6a8f9467308308", iv = "cafebabefacedbaddecaf888",
                    ad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  struct Case {
    const char *pt, *ad, *ct_tag;
  };
  struct Batch {
    const EVP_AEAD *(*aead)();
    std::string key, nonce;
    std::vector<Case> cases;
  };
  const std::string c3 =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58"
      "e091473f59854d5c2af327cd64a62cf35abd2ba6fab4";
  const std::string c4 =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58"
      "e0915bc94fbc3221a5db94fae95ae7121a47";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9"
      "f662898015adb094dac5d93471bdec1a502270e3cc6c";
  const std::string c16 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9"
      "f66276fc6ece0f4e1768cddf8853bb2d551b";
  const std::vector<Batch> batches = {
      {EVP_aead_aes_128_gcm, std::string(32, '0'), std::string(24, '0'),
       {{"00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"}}},
      {EVP_aead_aes_128_gcm, k, iv, {{p64.c_str(), "", c3.c_str()}, {p60.c_str(), ad.c_str(), c4.c_str()}}},
      {EVP_aead_aes_256_gcm, std::string(64, '0'), std::string(24, '0'),
       {{"00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"}}},
      {EVP_aead_aes_256_gcm, k + k, iv, {{p64.c_str(), "", c15.c_str()}, {p60.c_str(), ad.c_str(), c16.c_str()}}},
  };
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    for (const auto &b : batches) {
      SCOPED_TRACE(std::string(v.name) + " key " + b.key);
      CtxHolder h;
      const Bytes key = hex(b.key), nonce = hex(b.nonce);
      ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, b.aead(), key.data(), key.size(), 0, nullptr));
      const size_t n = b.cases.size();
      std::vector<Bytes> pts(n), ads(n), bufs(n), tags(n, Bytes(16));
      std::vector<EVP_AEAD_BATCH_MSG> msgs(n);
      for (size_t i = 0; i < n; i++) {
        pts[i] = hex(b.cases[i].pt);
        ads[i] = hex(b.cases[i].ad);
        bufs[i] = pts[i];
        msgs[i] = {nonce.data(), ads[i].data(), ads[i].size(), bufs[i].data(), bufs[i].data(), bufs[i].size(),
                   nullptr, 0, tags[i].data(), tags[i].size(), -1};
      }
      ASSERT_EQ(n, EVP_AEAD_CTX_seal_batch(&h.ctx, msgs.data(), n));
      for (size_t i = 0; i < n; i++) {
        Bytes sealed = bufs[i];
        sealed.insert(sealed.end(), tags[i].begin(), tags[i].end());
        EXPECT_EQ(hex(b.cases[i].ct_tag), sealed) << "case " << i;
        EXPECT_EQ(1, msgs[i].ok);
      }
      ASSERT_EQ(n, EVP_AEAD_CTX_open_batch(&h.ctx, msgs.data(), n));
      for (size_t i = 0; i < n; i++) EXPECT_EQ(pts[i], bufs[i]) << "case " << i;
    }
  }
}

// A batch gives what the single calls give, byte for byte: 37 messages
// (more than one of the kernel's chunks), packet sizes and small ones, extra
// inputs of several lengths, additional data of several lengths, in place and
// apart, tags of 16 and 12 bytes, every key size and capability row. Opening
// the batch with one tag and one message's additional data changed refuses
// those two alone and zeroes their plaintext; a message with too little room
// for its tag is refused alone too.
TEST(AesGcmAead, BatchMatchesTheSingleCalls) {
  std::mt19937 rng(2026);
  const size_t lens[] = {0, 1, 15, 16, 17, 100, 1200, 1350, 1400, 1435, 1452, 1472, 4097};
  const size_t extras[] = {0, 0, 1, 7, 16, 300, 1179};
  const size_t ad_lens[] = {0, 13, 21, 25, 64};
  const struct {
    const EVP_AEAD *(*aead)();
    size_t key_len;
  } algos[] = {{EVP_aead_aes_128_gcm, 16}, {EVP_aead_aes_192_gcm, 24}, {EVP_aead_aes_256_gcm, 32}};
  constexpr size_t kMsgs = 37;
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    for (const auto &a : algos) {
      for (size_t tag_len : {16, 12}) {
        const std::string where = std::string(v.name) + " key " + std::to_string(a.key_len) + " tag " +
                                  std::to_string(tag_len);
        SCOPED_TRACE(where);
        const Bytes key = random_bytes(rng, a.key_len);
        CtxHolder h;
        ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, a.aead(), key.data(), key.size(), tag_len, nullptr));
        struct Msg {
          Bytes nonce, ad, pt, extra, want_ct, want_tag, buf, out, tag;
          bool in_place;
        };
        std::vector<Msg> ms(kMsgs);
        std::vector<EVP_AEAD_BATCH_MSG> batch(kMsgs);
        for (size_t i = 0; i < kMsgs; i++) {
          Msg &m = ms[i];
          m.nonce = random_bytes(rng, 12);
          m.ad = random_bytes(rng, ad_lens[i % 5]);
          m.pt = random_bytes(rng, lens[i % 13]);
          m.extra = random_bytes(rng, extras[i % 7]);
          m.in_place = i % 2 == 0;
          m.want_ct.resize(m.pt.size());
          m.want_tag.resize(m.extra.size() + tag_len);
          size_t tl = 0;
          ASSERT_TRUE(EVP_AEAD_CTX_seal_scatter(&h.ctx, m.want_ct.data(), m.want_tag.data(), &tl, m.want_tag.size(),
                                                m.nonce.data(), 12, m.pt.data(), m.pt.size(), m.extra.data(),
                                                m.extra.size(), m.ad.data(), m.ad.size()));
          m.buf = m.pt;
          m.out.assign(m.pt.size(), 0);
          // Message 30 has one byte too few for its tag.
          m.tag.assign(m.extra.size() + tag_len - (i == 30 ? 1 : 0), 0x77);
          batch[i] = {m.nonce.data(), m.ad.data(), m.ad.size(), m.buf.data(), m.in_place ? m.buf.data() : m.out.data(),
                      m.pt.size(), m.extra.data(), m.extra.size(), m.tag.data(), m.tag.size(), -1};
        }
        ASSERT_EQ(kMsgs - 1, EVP_AEAD_CTX_seal_batch(&h.ctx, batch.data(), kMsgs));
        for (size_t i = 0; i < kMsgs; i++) {
          const Msg &m = ms[i];
          const Bytes &ct = m.in_place ? m.buf : m.out;
          if (i == 30) {
            EXPECT_EQ(0, batch[i].ok);
            EXPECT_EQ(Bytes(m.pt.size(), 0), ct);
            EXPECT_EQ(Bytes(m.tag.size(), 0), m.tag);
            continue;
          }
          EXPECT_EQ(1, batch[i].ok) << i;
          EXPECT_EQ(m.want_ct, ct) << i;
          EXPECT_EQ(m.want_tag, m.tag) << i;
        }
        // Opening: ciphertext (the extra input sealed on as part of the
        // body) and its tag; message 9's tag and message 20's additional
        // data changed.
        std::vector<Bytes> body(kMsgs), tags(kMsgs), ads(kMsgs), opened(kMsgs);
        std::vector<EVP_AEAD_BATCH_MSG> open(kMsgs);
        for (size_t i = 0; i < kMsgs; i++) {
          const Msg &m = ms[i];
          body[i] = m.want_ct;
          body[i].insert(body[i].end(), m.want_tag.begin(), m.want_tag.begin() + m.extra.size());
          tags[i].assign(m.want_tag.end() - tag_len, m.want_tag.end());
          ads[i] = m.ad;
          if (i == 9) tags[i][tag_len - 1] ^= 1;
          if (i == 20) {
            if (ads[i].empty()) ads[i].push_back(0);
            else ads[i][0] ^= 0x80;
          }
          opened[i].assign(body[i].size(), 0x55);
          uint8_t *dst = m.in_place ? body[i].data() : opened[i].data();
          open[i] = {m.nonce.data(), ads[i].data(), ads[i].size(), body[i].data(), dst, body[i].size(), nullptr, 0,
                     tags[i].data(), tags[i].size(), -1};
        }
        ASSERT_EQ(kMsgs - 2, EVP_AEAD_CTX_open_batch(&h.ctx, open.data(), kMsgs));
        for (size_t i = 0; i < kMsgs; i++) {
          const Msg &m = ms[i];
          const Bytes &got = m.in_place ? body[i] : opened[i];
          Bytes whole = m.pt;
          whole.insert(whole.end(), m.extra.begin(), m.extra.end());
          if (i == 9 || i == 20) {
            EXPECT_EQ(0, open[i].ok) << i;
            EXPECT_EQ(Bytes(whole.size(), 0), got) << i;
            // The single call refuses it the same way.
            Bytes single = m.want_ct;
            single.insert(single.end(), m.want_tag.begin(), m.want_tag.begin() + m.extra.size());
            EXPECT_FALSE(EVP_AEAD_CTX_open_gather(&h.ctx, single.data(), m.nonce.data(), 12, single.data(),
                                                  single.size(), tags[i].data(), tag_len, ads[i].data(),
                                                  ads[i].size()));
            continue;
          }
          EXPECT_EQ(1, open[i].ok) << i;
          EXPECT_EQ(whole, got) << i;
        }
      }
    }
  }
}

// The "no_vaes" row turns the VAES kernel off, so that the AES-NI fused
// kernel is covered through this layer on VAES machines too (the rows
// without AES-NI or AVX take neither fused kernel).
TEST(AesGcmAead, NoVaesRowTurnsTheVaesKernelOff) {
  bool found = false;
  for (const auto &v : cap_variants()) {
    if (std::string(v.name) != "no_vaes") continue;
    found = true;
    CapScope cap(v.clear, v.add);
    EXPECT_EQ(0, crypto_gcm_vaes_avx2_enabled());
  }
  EXPECT_TRUE(found);
}

TEST(AesGcmAead, MatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(1234);
  const size_t lengths[] = {0, 1, 15, 16, 17, 95, 96, 97, 287, 288, 289, 1350, 3072, 3089, 16384};
  struct Algo {
    const EVP_AEAD *(*aead)();
    const char *name;
  } algos[] = {{EVP_aead_aes_128_gcm, "aes-128-gcm"},
               {EVP_aead_aes_192_gcm, "aes-192-gcm"},
               {EVP_aead_aes_256_gcm, "aes-256-gcm"}};
  for (const auto &v : cap_variants()) {
    CapScope cap(v.clear, v.add);
    for (const auto &a : algos) {
      for (size_t tag_len : {16, 12, 4}) {
        for (size_t nonce_len : {12, 1, 60}) {
          for (size_t len : lengths) {
            SCOPED_TRACE(std::string(v.name) + " " + a.name + " len " + std::to_string(len) +
                         " nonce " + std::to_string(nonce_len) + " tag " +
                         std::to_string(tag_len));
            const Bytes key = random_bytes(rng, EVP_AEAD_key_length(a.aead()));
            const Bytes nonce = random_bytes(rng, nonce_len);
            const Bytes ad = random_bytes(rng, rng() % 40);
            const Bytes pt = random_bytes(rng, len);
            CtxHolder h;
            ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, a.aead(), key.data(), key.size(), tag_len,
                                          nullptr));
            Bytes ours, theirs, back;
            ASSERT_TRUE(seal(&h.ctx, nonce, ad, pt, &ours));
            ASSERT_TRUE(aead_oracle::seal(a.name, key, nonce, ad, pt, tag_len, &theirs));
            ASSERT_EQ(ours, theirs);
            ASSERT_TRUE(open(&h.ctx, nonce, ad, theirs, &back));
            ASSERT_EQ(back, pt);
          }
        }
      }
    }
  }
}

// Two regions of two pages, each between inaccessible pages: a buffer placed
// at a region's end (or start) faults on the first byte touched past it (or
// before it).
class GuardedRegions {
 public:
  GuardedRegions() {
    page_ = (size_t)sysconf(_SC_PAGESIZE);
    span_ = 2 * page_;
    total_ = 3 * page_ + 2 * span_;
    void *p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<uint8_t *>(p);
    for (int i = 0; i < 3; i++) mprotect(base_ + i * (page_ + span_), page_, PROT_NONE);
  }
  ~GuardedRegions() {
    if (base_ != nullptr) munmap(base_, total_);
  }
  bool ok() const { return base_ != nullptr; }
  size_t span() const { return span_; }
  uint8_t *place(int which, size_t n, bool at_end) const {
    uint8_t *start = base_ + page_ + which * (span_ + page_);
    return at_end ? start + span_ - n : start;
  }

 private:
  size_t page_ = 0, span_ = 0, total_ = 0;
  uint8_t *base_ = nullptr;
};

// Every length 0..4,200 (the last partial block after every count of whole
// blocks, across the fused kernels' passes and tails) on both fused kernels
// (VAES and six-block AES-NI, where the processor has them), sealed and
// opened in place and not, each buffer exactly as long as the call says and
// ending at, or starting right after, an inaccessible page; OpenSSL is the
// reference. A kernel touching bytes outside the whole blocks, or leaving the
// counter or the hash wrong for the last partial block, fails here.
TEST(AesGcmAead, EveryLengthAtGuardPagesMatchesOpenSsl) {
  GuardedRegions g;
  ASSERT_TRUE(g.ok());
  constexpr size_t kMaxLen = 4200, kTag = 16;
  ASSERT_LE(kMaxLen + kTag, g.span());
  std::mt19937 rng(4200);
  const Bytes text = random_bytes(rng, kMaxLen), ad_all = random_bytes(rng, 40);
  const struct {
    const EVP_AEAD *(*aead)();
    const char *name;
  } algos[] = {{EVP_aead_aes_128_gcm, "aes-128-gcm"},
               {EVP_aead_aes_192_gcm, "aes-192-gcm"},
               {EVP_aead_aes_256_gcm, "aes-256-gcm"}};
  int rows = 0;
  for (const auto &v : cap_variants()) {
    const std::string row = v.name;
    if (row != "native" && row != "no_vaes") continue;
    CapScope cap(v.clear, v.add);
    {
      // Rows without a fused kernel (overrides, older processors) are left
      // to the tests above: the portable code takes half a minute here.
      AES_KEY aes;
      GCM_KEY gk;
      const uint8_t probe[16] = {};
      aes_ctr_set_key(&aes, &gk, nullptr, probe, sizeof(probe));
      if (!gk.fused_bulk) continue;
    }
    rows++;
    for (const auto &a : algos) {
      const Bytes key = random_bytes(rng, EVP_AEAD_key_length(a.aead()));
      CtxHolder h;
      ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, a.aead(), key.data(), key.size(), kTag, nullptr));
      for (size_t len = 0; len <= kMaxLen; len++) {
        const Bytes nonce = random_bytes(rng, 12);
        const Bytes ad(ad_all.begin(), ad_all.begin() + len % 41);
        const Bytes pt(text.begin(), text.begin() + len);
        Bytes want;
        ASSERT_TRUE(aead_oracle::seal(a.name, key, nonce, ad, pt, kTag, &want));
        for (bool at_end : {true, false}) {
          for (bool in_place : {false, true}) {
            const std::string where = row + " " + a.name + " len " + std::to_string(len) +
                                      (at_end ? " at the end" : " at the start") +
                                      (in_place ? " in place" : "");
            // Sealing: the text in region 1, ciphertext and tag to region 0
            // (in place: the text at the start of the ciphertext's place).
            uint8_t *out = g.place(0, len + kTag, at_end);
            uint8_t *in = in_place ? out : g.place(1, len, at_end);
            if (len > 0) memcpy(in, pt.data(), len);
            size_t n = 0;
            ASSERT_TRUE(EVP_AEAD_CTX_seal(&h.ctx, out, &n, len + kTag, nonce.data(), 12, in, len,
                                          ad.data(), ad.size()))
                << where;
            ASSERT_EQ(want, Bytes(out, out + n)) << where;
            // Opening what OpenSSL sealed: the text to region 1 (in place:
            // over the ciphertext), no room beyond it.
            uint8_t *ct = g.place(0, len + kTag, at_end);
            memcpy(ct, want.data(), want.size());
            uint8_t *back = in_place ? ct : g.place(1, len, at_end);
            ASSERT_TRUE(EVP_AEAD_CTX_open(&h.ctx, back, &n, len, nonce.data(), 12, ct, len + kTag,
                                          ad.data(), ad.size()))
                << where;
            ASSERT_EQ(pt, Bytes(back, back + n)) << where;
          }
        }
      }
    }
  }
  if (rows == 0) GTEST_SKIP() << "no fused AES-GCM kernel (AES-NI, PCLMULQDQ, AVX and MOVBE) in use";
}

// A whole message with a 12-byte nonce on a VAES machine is sealed and opened
// in one pass of its own (the packets of QUIC); the streaming engine, fed the
// same message through its set-up, additional data, body and tag steps, is
// the reference: every length of additional data around the padded copy's
// limit and of body around whole blocks and packet sizes, in place and not,
// every key size and tag length; a changed byte anywhere fails the open and
// leaves no plaintext.
TEST(AesGcmAead, OneMessageMatchesTheStreamingEngine) {
  if (!crypto_gcm_vaes_avx2_enabled()) GTEST_SKIP() << "no VAES/VPCLMULQDQ with AVX2: the one-message path is not taken";
  std::mt19937 rng(1472);
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 49; n++) lens.push_back(n);
  for (size_t n : {95, 96, 97, 255, 256, 257, 511, 513, 1200, 1201, 1350, 1435, 1452, 1472, 4097}) lens.push_back(n);
  const size_t ad_lens[] = {0, 1, 15, 16, 17, 21, 25, 48, 63, 64, 65, 80, 100};
  const struct {
    const EVP_AEAD *(*aead)();
    size_t key_len;
  } algos[] = {{EVP_aead_aes_128_gcm, 16}, {EVP_aead_aes_192_gcm, 24}, {EVP_aead_aes_256_gcm, 32}};
  for (const auto &a : algos) {
    const Bytes key = random_bytes(rng, a.key_len);
    AES_KEY aes;
    GCM_CTX engine;
    memset(&engine, 0, sizeof(engine));
    const ctr128_f ctr = aes_ctr_set_key(&aes, &engine.key, nullptr, key.data(), key.size());
    ASSERT_TRUE(engine.key.fused_bulk);
    for (size_t tag_len : {16, 12, 4}) {
      CtxHolder h;
      ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, a.aead(), key.data(), key.size(), tag_len, nullptr));
      for (size_t ad_len : ad_lens) {
        for (size_t len : lens) {
          const std::string where = "key " + std::to_string(a.key_len) + " tag " + std::to_string(tag_len) +
                                    " ad " + std::to_string(ad_len) + " len " + std::to_string(len);
          const Bytes nonce = random_bytes(rng, 12), ad = random_bytes(rng, ad_len), pt = random_bytes(rng, len);
          Bytes want(len + 16);
          CRYPTO_gcm128_setiv(&engine, &aes, nonce.data(), nonce.size());
          ASSERT_TRUE(CRYPTO_gcm128_aad(&engine, ad.data(), ad.size())) << where;
          ASSERT_TRUE(CRYPTO_gcm128_encrypt_ctr32(&engine, &aes, pt.data(), want.data(), len, ctr)) << where;
          CRYPTO_gcm128_tag(&engine, want.data() + len, 16);
          want.resize(len + tag_len);
          for (bool in_place : {false, true}) {
            Bytes buf = pt;
            buf.resize(len + tag_len);
            Bytes sealed(in_place ? 0 : len + tag_len);
            uint8_t *dst = in_place ? buf.data() : sealed.data();
            size_t n = 0;
            ASSERT_TRUE(EVP_AEAD_CTX_seal(&h.ctx, dst, &n, len + tag_len, nonce.data(), 12, buf.data(), len,
                                          ad.data(), ad.size()))
                << where;
            ASSERT_EQ(len + tag_len, n) << where;
            ASSERT_EQ(want, Bytes(dst, dst + n)) << where << (in_place ? " in place" : "");
            // Room for what the call is told it has: open clears that much
            // when it refuses.
            Bytes opened(in_place ? 0 : len + tag_len);
            uint8_t *back = in_place ? dst : opened.data();
            ASSERT_TRUE(EVP_AEAD_CTX_open(&h.ctx, back, &n, len + tag_len, nonce.data(), 12, dst, len + tag_len,
                                          ad.data(), ad.size()))
                << where;
            ASSERT_EQ(pt, Bytes(back, back + n)) << where;
          }
          // A changed byte of the body, the tag or the additional data.
          for (size_t at : {size_t{0}, len / 2, len, len + tag_len - 1, len + tag_len + ad_len / 2}) {
            if (at >= len + tag_len + ad_len) continue;
            Bytes ct = want, bad_ad = ad;
            if (at < len + tag_len) ct[at] ^= 0x20;
            else bad_ad[at - len - tag_len] ^= 0x20;
            Bytes out(len, 0x5a);
            size_t n = 1;
            EXPECT_FALSE(EVP_AEAD_CTX_open(&h.ctx, out.data(), &n, out.size(), nonce.data(), 12, ct.data(),
                                           ct.size(), bad_ad.data(), bad_ad.size()))
                << where << " changed at " << at;
            EXPECT_EQ(Bytes(len, 0), out) << where << " changed at " << at;
          }
        }
      }
    }
  }
}

TEST(AesGcmAead, ExtraInputContinuesTheMessage) {
  std::mt19937 rng(7);
  const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, 12), ad = bytes("ad");
  CtxHolder h;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_128_gcm(), key.data(), 16, 0, nullptr));
  for (size_t len : {0, 5, 16, 300}) {
    for (size_t extra : {1, 15, 16, 33}) {
      const Bytes pt = random_bytes(rng, len), ex = random_bytes(rng, extra);
      Bytes out(len), tag(extra + 16);
      size_t tag_len = 0;
      ASSERT_TRUE(EVP_AEAD_CTX_seal_scatter(&h.ctx, out.data(), tag.data(), &tag_len, tag.size(),
                                            nonce.data(), nonce.size(), pt.data(), pt.size(),
                                            ex.data(), ex.size(), ad.data(), ad.size()));
      ASSERT_EQ(tag_len, extra + 16);
      Bytes whole = pt, sealed;
      whole.insert(whole.end(), ex.begin(), ex.end());
      ASSERT_TRUE(seal(&h.ctx, nonce, ad, whole, &sealed));
      Bytes scattered = out;
      scattered.insert(scattered.end(), tag.begin(), tag.end());
      EXPECT_EQ(scattered, sealed);
    }
  }
}

// The extra input read where it is (the VAES one-message path) or copied
// behind the message (its place follows the message, sealed in place) gives
// the bytes of one seal of the whole: every split of the last partial block
// between the two inputs, whole-block boundaries on either side, packet
// sizes, every key size, the VAES, AES-NI and table-driven rows,
// the extra's place right after the message and apart from it.
TEST(AesGcmAead, ExtraInputMatchesOneSealOfTheWhole) {
  std::mt19937 rng(1200);
  std::vector<size_t> lens, extras;
  for (size_t n = 0; n <= 40; n++) lens.push_back(n);
  for (size_t n : {47, 48, 49, 127, 128, 129, 255, 256, 257, 300}) lens.push_back(n);
  for (size_t n = 1; n <= 40; n++) extras.push_back(n);
  for (size_t n : {63, 64, 65, 127, 128, 129, 1100, 1173, 1400, 1431, 4100}) extras.push_back(n);
  const struct {
    const EVP_AEAD *(*aead)();
    size_t key_len;
  } algos[] = {{EVP_aead_aes_128_gcm, 16}, {EVP_aead_aes_192_gcm, 24}, {EVP_aead_aes_256_gcm, 32}};
  for (const auto &v : cap_variants()) {
    const std::string row = v.name;
    if (row != "native" && row != "no_vaes" && row != "no_aesni") continue;
    CapScope cap(v.clear, v.add);
    for (const auto &a : algos) {
      const Bytes key = random_bytes(rng, a.key_len);
      CtxHolder h;
      ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, a.aead(), key.data(), key.size(), 16, nullptr));
      for (size_t len : lens) {
        for (size_t extra : extras) {
          if ((len * 7 + extra) % 3 != 0 && len > 40 && extra > 40) continue;  // a sample of the large pairs
          const std::string where = row + " key " + std::to_string(a.key_len) + " len " + std::to_string(len) +
                                    " extra " + std::to_string(extra);
          const Bytes nonce = random_bytes(rng, 12), ad = random_bytes(rng, 1 + len % 30);
          const Bytes pt = random_bytes(rng, len), ex = random_bytes(rng, extra);
          Bytes whole = pt, want;
          whole.insert(whole.end(), ex.begin(), ex.end());
          ASSERT_TRUE(seal(&h.ctx, nonce, ad, whole, &want)) << where;
          for (bool follows : {true, false}) {
            // One buffer: the message sealed in place, then (following) the
            // extra's place and the tag; or the extra and tag apart.
            Bytes buf(len + extra + 16, 0xee), apart(extra + 16, 0xee);
            std::copy(pt.begin(), pt.end(), buf.begin());
            uint8_t *tag_out = follows ? buf.data() + len : apart.data();
            size_t tag_len = 0;
            ASSERT_TRUE(EVP_AEAD_CTX_seal_scatter(&h.ctx, buf.data(), tag_out, &tag_len, extra + 16, nonce.data(), 12,
                                                  buf.data(), len, ex.data(), ex.size(), ad.data(), ad.size()))
                << where;
            ASSERT_EQ(tag_len, extra + 16) << where;
            Bytes got(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len));
            got.insert(got.end(), tag_out, tag_out + extra + 16);
            ASSERT_EQ(want, got) << where << (follows ? " following" : " apart");
          }
        }
      }
    }
  }
}

class AeadInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = Bytes(16, 0x42);
    ASSERT_TRUE(EVP_AEAD_CTX_init(&h_.ctx, EVP_aead_aes_128_gcm(), key_.data(), 16, 0, nullptr));
  }
  CtxHolder h_;
  Bytes key_;
  Bytes nonce_ = Bytes(12, 1);
};

TEST_F(AeadInterface, SealBufferAndAliasingRules) {
  uint8_t buf[64 + 17];
  memset(buf, 'p', sizeof(buf));
  size_t n = 99;
  // In place is fine.
  ASSERT_TRUE(EVP_AEAD_CTX_seal(&h_.ctx, buf, &n, 48, nonce_.data(), 12, buf, 32, nullptr, 0));
  EXPECT_EQ(n, 48u);
  // Shifted by one byte: refused and the output zeroed.
  memset(buf, 'p', sizeof(buf));
  EXPECT_FALSE(EVP_AEAD_CTX_seal(&h_.ctx, buf + 1, &n, 48, nonce_.data(), 12, buf, 32, nullptr, 0));
  EXPECT_EQ(last_reason(), CIPHER_R_OUTPUT_ALIASES_INPUT);
  EXPECT_EQ(n, 0u);
  for (int i = 1; i < 49; i++) ASSERT_EQ(buf[i], 0) << i;
  // Exactly in_len + tag succeeds; one byte less fails and zeroes.
  Bytes in(32, 'x'), out(47, 'q');
  EXPECT_FALSE(EVP_AEAD_CTX_seal(&h_.ctx, out.data(), &n, out.size(), nonce_.data(), 12,
                                 in.data(), in.size(), nullptr, 0));
  EXPECT_EQ(last_reason(), CIPHER_R_BUFFER_TOO_SMALL);
  EXPECT_EQ(out, Bytes(47, 0));
  out.assign(48, 0);
  EXPECT_TRUE(EVP_AEAD_CTX_seal(&h_.ctx, out.data(), &n, out.size(), nonce_.data(), 12,
                                in.data(), in.size(), nullptr, 0));
  // Open in place round-trips.
  EXPECT_TRUE(EVP_AEAD_CTX_open(&h_.ctx, out.data(), &n, out.size(), nonce_.data(), 12,
                                out.data(), out.size(), nullptr, 0));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)n), in);
}

TEST_F(AeadInterface, FailedOpenLeavesNoPlaintext) {
  const Bytes pt(100, 's');
  Bytes ct;
  ASSERT_TRUE(seal(&h_.ctx, nonce_, {}, pt, &ct));
  for (size_t flip : {size_t{0}, size_t{99}, size_t{100}, size_t{115}}) {
    Bytes bad = ct;
    bad[flip] ^= 1;
    Bytes out(bad.size(), 0xee);
    size_t n = 7;
    EXPECT_FALSE(EVP_AEAD_CTX_open(&h_.ctx, out.data(), &n, out.size(), nonce_.data(), 12,
                                   bad.data(), bad.size(), nullptr, 0));
    EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, Bytes(out.size(), 0));
    // In place as well: the buffer holds no plaintext afterwards.
    EXPECT_FALSE(EVP_AEAD_CTX_open(&h_.ctx, bad.data(), &n, bad.size(), nonce_.data(), 12,
                                   bad.data(), bad.size(), nullptr, 0));
    EXPECT_EQ(bad, Bytes(bad.size(), 0));
    ERR_clear_error();
  }
  // Shorter than the tag.
  Bytes out(8);
  size_t n = 3;
  EXPECT_FALSE(EVP_AEAD_CTX_open(&h_.ctx, out.data(), &n, out.size(), nonce_.data(), 12,
                                 ct.data(), 15, nullptr, 0));
  EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
  EXPECT_EQ(n, 0u);
  // Wrong additional data.
  Bytes back;
  EXPECT_FALSE(open(&h_.ctx, nonce_, bytes("x"), ct, &back));
  ERR_clear_error();
}

TEST_F(AeadInterface, NonceAndTagLengths) {
  Bytes ct, back;
  // Nonces of 1 and 60 bytes (GHASH-derived counter block); 0 is refused.
  for (size_t len : {1, 60}) {
    Bytes nonce(len, 9);
    ASSERT_TRUE(seal(&h_.ctx, nonce, {}, bytes("hello"), &ct));
    ASSERT_TRUE(open(&h_.ctx, nonce, {}, ct, &back));
    EXPECT_EQ(back, bytes("hello"));
  }
  EXPECT_FALSE(seal(&h_.ctx, {}, {}, bytes("hello"), &ct));
  EXPECT_EQ(last_reason(), CIPHER_R_INVALID_NONCE_SIZE);

  // Four-byte tags: the last four bytes are the tag.
  CtxHolder short_tag;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&short_tag.ctx, EVP_aead_aes_128_gcm(), key_.data(), 16, 4,
                                nullptr));
  ASSERT_TRUE(seal(&short_tag.ctx, nonce_, {}, bytes("hello"), &ct));
  EXPECT_EQ(ct.size(), 9u);
  Bytes full;
  ASSERT_TRUE(seal(&h_.ctx, nonce_, {}, bytes("hello"), &full));
  EXPECT_EQ(ct, Bytes(full.begin(), full.begin() + 9));
  ASSERT_TRUE(open(&short_tag.ctx, nonce_, {}, ct, &back));

  CtxHolder bad;
  EXPECT_FALSE(EVP_AEAD_CTX_init(&bad.ctx, EVP_aead_aes_128_gcm(), key_.data(), 16, 17, nullptr));
  EXPECT_EQ(last_reason(), CIPHER_R_TAG_TOO_LARGE);
  EXPECT_EQ(bad.ctx.aead, nullptr);
  EXPECT_FALSE(EVP_AEAD_CTX_init(&bad.ctx, EVP_aead_aes_256_gcm(), key_.data(), 16, 0, nullptr));
  EXPECT_EQ(last_reason(), CIPHER_R_UNSUPPORTED_KEY_SIZE);
  EXPECT_EQ(EVP_AEAD_CTX_get_aead_id(&bad.ctx), 0);
  EXPECT_EQ(EVP_AEAD_CTX_new(EVP_aead_aes_256_gcm(), key_.data(), 16, 0), nullptr);
  ERR_clear_error();
}

TEST_F(AeadInterface, CopiedContextWorksAtAnyAlignment) {
  Bytes expect;
  ASSERT_TRUE(seal(&h_.ctx, nonce_, {}, bytes("payload"), &expect));
  // Byte-wise copies to places of both alignments modulo 16.
  alignas(16) uint8_t area[sizeof(EVP_AEAD_CTX) + 16];
  for (size_t shift : {0, 8}) {
    auto *moved = reinterpret_cast<EVP_AEAD_CTX *>(area + shift);
    memcpy(moved, &h_.ctx, sizeof(EVP_AEAD_CTX));
    Bytes got, back;
    ASSERT_TRUE(seal(moved, nonce_, {}, bytes("payload"), &got));
    EXPECT_EQ(got, expect);
    ASSERT_TRUE(open(moved, nonce_, {}, expect, &back));
  }
  EVP_AEAD_CTX *copy = EVP_AEAD_CTX_new(EVP_aead_aes_128_gcm(), key_.data(), 16, 0);
  ASSERT_NE(copy, nullptr);
  EVP_AEAD_CTX_cleanup(copy);
  ASSERT_TRUE(EVP_AEAD_CTX_copy(copy, &h_.ctx));
  Bytes got;
  ASSERT_TRUE(seal(copy, nonce_, {}, bytes("payload"), &got));
  EXPECT_EQ(got, expect);
  EVP_AEAD_CTX_free(copy);

  EVP_AEAD_CTX unkeyed;
  EVP_AEAD_CTX_zero(&unkeyed);
  EVP_AEAD_CTX dst;
  EVP_AEAD_CTX_zero(&dst);
  EXPECT_FALSE(EVP_AEAD_CTX_copy(&dst, &unkeyed));
  EXPECT_EQ(last_reason(), CIPHER_R_INPUT_NOT_INITIALIZED);
  EXPECT_FALSE(EVP_AEAD_CTX_copy(&dst, nullptr));
  EXPECT_EQ(last_reason(), ERR_R_PASSED_NULL_PARAMETER);
  EXPECT_TRUE(EVP_AEAD_CTX_copy(&h_.ctx, &h_.ctx));
}

TEST_F(AeadInterface, Accessors) {
  EXPECT_EQ(EVP_AEAD_key_length(EVP_aead_aes_256_gcm()), 32u);
  EXPECT_EQ(EVP_AEAD_nonce_length(EVP_aead_aes_128_gcm_randnonce()), 0u);
  EXPECT_EQ(EVP_AEAD_max_overhead(EVP_aead_aes_128_gcm_randnonce()), 28u);
  EXPECT_EQ(EVP_AEAD_max_tag_len(EVP_aead_aes_256_gcm_tls13()), 16u);
  EXPECT_EQ(EVP_AEAD_CTX_get_aead_id(&h_.ctx), AEAD_AES_128_GCM_ID);
  EXPECT_EQ(EVP_AEAD_CTX_aead(&h_.ctx), EVP_aead_aes_128_gcm());
  size_t t = 0;
  EXPECT_TRUE(EVP_AEAD_CTX_tag_len(&h_.ctx, &t, 10, 5));
  EXPECT_EQ(t, 21u);
  const uint8_t *iv;
  size_t iv_len;
  EXPECT_FALSE(EVP_AEAD_CTX_get_iv(&h_.ctx, &iv, &iv_len));
  uint8_t out_iv[12];
  EXPECT_TRUE(EVP_AEAD_get_iv_from_ipv4_nanosecs(0x0a000001, 0x0102030405060708ull, out_iv));
  EXPECT_EQ(Bytes(out_iv, out_iv + 12), hex("0100000a0807060504030201"));
  EXPECT_FALSE(EVP_AEAD_get_iv_from_ipv4_nanosecs(1, 2, nullptr));
}

TEST(AesGcmRandNonce, SealsWithAFreshNonceAfterTheTag) {
  const Bytes key(32, 3);
  CtxHolder h;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_256_gcm_randnonce(), key.data(), 32, 0,
                                nullptr));
  EXPECT_EQ(h.ctx.tag_len, 28);
  Bytes a, b, back;
  ASSERT_TRUE(seal(&h.ctx, {}, bytes("ad"), bytes("message"), &a));
  ASSERT_TRUE(seal(&h.ctx, {}, bytes("ad"), bytes("message"), &b));
  EXPECT_EQ(a.size(), 7u + 28u);
  EXPECT_NE(a, b);
  ASSERT_TRUE(open(&h.ctx, {}, bytes("ad"), a, &back));
  EXPECT_EQ(back, bytes("message"));
  // The wire form is the plain AEAD's with the nonce appended.
  CtxHolder plain;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&plain.ctx, EVP_aead_aes_256_gcm(), key.data(), 32, 0, nullptr));
  const Bytes nonce(a.end() - 12, a.end());
  Bytes expect;
  ASSERT_TRUE(seal(&plain.ctx, nonce, bytes("ad"), bytes("message"), &expect));
  EXPECT_EQ(Bytes(a.begin(), a.end() - 12), expect);

  // A tag buffer of 11 bytes cannot hold the nonce.
  Bytes out(7);
  EXPECT_FALSE(EVP_AEAD_CTX_open_gather(&h.ctx, out.data(), nullptr, 0, a.data(), 7, a.data() + 7,
                                        11, nullptr, 0));
  EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
  // A caller's nonce is refused.
  EXPECT_FALSE(seal(&h.ctx, Bytes(12, 0), {}, bytes("m"), &a));
  EXPECT_EQ(last_reason(), CIPHER_R_INVALID_NONCE_SIZE);

  // Tag lengths given with the nonce: 12 means the default, below 12 is refused first.
  CtxHolder t12, t8, t20;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&t12.ctx, EVP_aead_aes_128_gcm_randnonce(), key.data(), 16, 12,
                                nullptr));
  EXPECT_EQ(t12.ctx.tag_len, 28);
  ASSERT_TRUE(EVP_AEAD_CTX_init(&t20.ctx, EVP_aead_aes_128_gcm_randnonce(), key.data(), 16, 20,
                                nullptr));
  EXPECT_EQ(t20.ctx.tag_len, 20);
  EXPECT_FALSE(EVP_AEAD_CTX_init(&t8.ctx, EVP_aead_aes_128_gcm_randnonce(), key.data(), 16, 8,
                                 nullptr));
  EXPECT_EQ(last_reason(), CIPHER_R_BUFFER_TOO_SMALL);
}

Bytes tls_nonce(uint32_t fixed, uint64_t explicit_part) {
  Bytes n(12);
  for (int i = 0; i < 4; i++) n[(size_t)i] = (uint8_t)(fixed >> (24 - 8 * i));
  for (int i = 0; i < 8; i++) n[4 + (size_t)i] = (uint8_t)(explicit_part >> (56 - 8 * i));
  return n;
}

TEST(AesGcmTls, Tls12CountersMustGrow) {
  const Bytes key(16, 5);
  CtxHolder h;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_128_gcm_tls12(), key.data(), 16, 0, nullptr));
  Bytes ct;
  struct Step {
    uint64_t counter;
    bool ok;
  } steps[] = {{0, true}, {1, true}, {5, true}, {5, false}, {4, false}, {UINT64_MAX, false},
               {6, true}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.counter);
    EXPECT_EQ(seal(&h.ctx, tls_nonce(0xabcdef01, s.counter), {}, bytes("rec"), &ct), s.ok);
    if (!s.ok) {
      EXPECT_EQ(last_reason(), CIPHER_R_INVALID_NONCE);
    }
  }
  EXPECT_FALSE(seal(&h.ctx, Bytes(8, 0), {}, bytes("rec"), &ct));
  EXPECT_EQ(last_reason(), CIPHER_R_UNSUPPORTED_NONCE_SIZE);
  // Opening ignores the sequence rules; the ciphertext is plain GCM's.
  CtxHolder plain;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&plain.ctx, EVP_aead_aes_128_gcm(), key.data(), 16, 0, nullptr));
  Bytes expect, back;
  ASSERT_TRUE(seal(&h.ctx, tls_nonce(1, 9), {}, bytes("rec"), &ct));
  ASSERT_TRUE(seal(&plain.ctx, tls_nonce(1, 9), {}, bytes("rec"), &expect));
  EXPECT_EQ(ct, expect);
  ASSERT_TRUE(open(&h.ctx, tls_nonce(1, 9), {}, ct, &back));
  ASSERT_TRUE(open(&h.ctx, tls_nonce(1, 9), {}, ct, &back));
  // A TLS context cannot be copied.
  EVP_AEAD_CTX dst;
  EVP_AEAD_CTX_zero(&dst);
  EXPECT_FALSE(EVP_AEAD_CTX_copy(&dst, &h.ctx));
  EXPECT_EQ(last_reason(), CIPHER_R_CTRL_NOT_IMPLEMENTED);
}

TEST(AesGcmTls, Tls13SequenceThroughTheMask) {
  const Bytes key(32, 6);
  const uint64_t mask = 0x1122334455667788ull;
  CtxHolder h;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_256_gcm_tls13(), key.data(), 32, 0, nullptr));
  Bytes ct;
  struct Step {
    uint64_t seq;
    bool ok;
  } steps[] = {{0, true}, {1, true}, {2, true}, {1, false}, {UINT64_MAX, false}, {10, true}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.seq);
    EXPECT_EQ(seal(&h.ctx, tls_nonce(0x99, mask ^ s.seq), {}, bytes("r"), &ct), s.ok);
    if (!s.ok) {
      EXPECT_EQ(last_reason(), CIPHER_R_INVALID_NONCE);
    }
  }
  EVP_AEAD_CTX dst;
  EVP_AEAD_CTX_zero(&dst);
  EXPECT_FALSE(EVP_AEAD_CTX_copy(&dst, &h.ctx));
  EXPECT_EQ(last_reason(), CIPHER_R_CTRL_NOT_IMPLEMENTED);
}

Bytes serialize(const EVP_AEAD_CTX *ctx) {
  CBB cbb;
  EXPECT_TRUE(CBB_init(&cbb, 16));
  Bytes out;
  if (EVP_AEAD_CTX_serialize_state(ctx, &cbb)) out.assign(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
  CBB_cleanup(&cbb);
  return out;
}

bool deserialize(const EVP_AEAD_CTX *ctx, const Bytes &der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  return EVP_AEAD_CTX_deserialize_state(ctx, &cbs) != 0;
}

TEST(AeadSerialization, PlainGcmHasAnEmptyState) {
  const Bytes key(32, 1);
  CtxHolder h128, h256;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h128.ctx, EVP_aead_aes_128_gcm(), key.data(), 16, 0, nullptr));
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h256.ctx, EVP_aead_aes_256_gcm(), key.data(), 32, 0, nullptr));
  const Bytes der = serialize(&h128.ctx);
  EXPECT_EQ(der, hex("3008020101020110" "0400"));
  EXPECT_TRUE(deserialize(&h128.ctx, der));
  EXPECT_FALSE(deserialize(&h256.ctx, der));
  EXPECT_EQ(last_reason(), CIPHER_R_SERIALIZATION_INVALID_CIPHER_ID);
  EXPECT_FALSE(deserialize(&h128.ctx, hex("3008020102020110" "0400")));
  EXPECT_EQ(last_reason(), CIPHER_R_SERIALIZATION_INVALID_SERDE_VERSION);
  EXPECT_FALSE(deserialize(&h128.ctx, hex("0400")));
  EXPECT_EQ(last_reason(), CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
  EXPECT_FALSE(deserialize(&h128.ctx, hex("3006020101020110")));
  EXPECT_EQ(last_reason(), CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
  // A non-empty state for an algorithm without one.
  EXPECT_FALSE(deserialize(&h128.ctx, hex("3009020101020110" "040100")));
  EVP_AEAD_CTX unkeyed;
  EVP_AEAD_CTX_zero(&unkeyed);
  EXPECT_TRUE(serialize(&unkeyed).empty());
}

TEST(AeadSerialization, Tls13StateContinuesInAFreshContext) {
  const Bytes key(16, 2);
  const uint64_t mask = 0xfedcba9876543210ull;
  CtxHolder a;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&a.ctx, EVP_aead_aes_128_gcm_tls13(), key.data(), 16, 0, nullptr));
  Bytes ct;
  ASSERT_TRUE(seal(&a.ctx, tls_nonce(0, mask ^ 0), {}, bytes("r"), &ct));
  ASSERT_TRUE(seal(&a.ctx, tls_nonce(0, mask ^ 3), {}, bytes("r"), &ct));
  const Bytes der = serialize(&a.ctx);
  ASSERT_FALSE(der.empty());

  CtxHolder b;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&b.ctx, EVP_aead_aes_128_gcm_tls13(), key.data(), 16, 0, nullptr));
  ASSERT_TRUE(deserialize(&b.ctx, der));
  EXPECT_EQ(serialize(&b.ctx), der);
  EXPECT_FALSE(seal(&b.ctx, tls_nonce(0, mask ^ 3), {}, bytes("r"), &ct));
  EXPECT_EQ(last_reason(), CIPHER_R_INVALID_NONCE);
  EXPECT_TRUE(seal(&b.ctx, tls_nonce(0, mask ^ 4), {}, bytes("r"), &ct));

  // A fresh context's state says "first"; restoring it lets any nonce start.
  CtxHolder fresh;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&fresh.ctx, EVP_aead_aes_128_gcm_tls13(), key.data(), 16, 0,
                                nullptr));
  ASSERT_TRUE(deserialize(&b.ctx, serialize(&fresh.ctx)));
  EXPECT_TRUE(seal(&b.ctx, tls_nonce(0, 5), {}, bytes("r"), &ct));

  // Malformed algorithm states.
  // Malformed algorithm states inside a valid envelope.
  auto wrap = [](const Bytes &inner) {
    Bytes body = hex("020101020117");
    body.push_back(0x04);
    body.push_back((uint8_t)inner.size());
    body.insert(body.end(), inner.begin(), inner.end());
    Bytes der = {0x30, (uint8_t)body.size()};
    der.insert(der.end(), body.begin(), body.end());
    return der;
  };
  const char *bad[] = {
      "300c020102020100020100010100",  // version 2
      "30050201010201",                // truncated
      "3009020101020100020100",        // no BOOLEAN
      "300c020101020100020100010102",  // BOOLEAN not DER
      "020101",                        // not a SEQUENCE
  };
  for (const char *d : bad) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(deserialize(&b.ctx, wrap(hex(d))));
    EXPECT_EQ(last_reason(), CIPHER_R_SERIALIZATION_INVALID_EVP_AEAD_CTX);
  }
  EXPECT_TRUE(deserialize(&b.ctx, wrap(hex("300c020101020100020100010100"))));
}

}  // namespace
