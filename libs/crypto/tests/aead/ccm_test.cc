// AES-CCM: the NIST CAVP files and the RFC 3610 / SP 800-38C examples through
// the cipher interface, OpenSSL on random inputs for the cipher and the
// AEADs, and the limits and control rules.
#include <random>

#include <quzlc/cipher.h>

#include "aead_test_util.h"
#include "openssl_oracle.h"

using namespace aead_test;

namespace {

// Drives AES-CCM through two interfaces, the general cipher calls and the one-shot AEAD calls, and
// compares both with published examples and OpenSSL. The cipher tests mostly go through a seal and
// an open helper, which keep the order CCM needs: nonce and tag lengths, then key and nonce, then
// the total message length, then additional data, then the whole message in one call. The vector
// test and the AEAD profile test repeat their work under several CPU feature settings. Small
// holder types tie context cleanup to scope, so an assertion that leaves a test early still
// releases the context.
struct CipherCtx {
  EVP_CIPHER_CTX ctx;
  CipherCtx() { EVP_CIPHER_CTX_init(&ctx); }
  ~CipherCtx() { EVP_CIPHER_CTX_cleanup(&ctx); }
};

// Expects 16, 24 or 32. Every length other than 16 and 24 selects AES-256, which reads 32 key
// bytes.
const EVP_CIPHER *ccm_for(size_t key_len) {
  return key_len == 16 ? EVP_aes_128_ccm() : key_len == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
}

// An empty vector may return null from data(), and a null input has its own meaning here: together
// with a null output it announces the message length. Empty messages therefore pass this dummy
// address with length 0.
const uint8_t kNonNull[1] = {0};
const uint8_t *ptr_of(const Bytes &b) { return b.empty() ? kNonNull : b.data(); }

// Seals through the cipher interface: ciphertext || tag.
bool cipher_seal(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &pt,
                 size_t tag_len, Bytes *out) {
  CipherCtx c;
  int n = 0;
  // The cipher is chosen first without a key, because the nonce length must be known before the
  // nonce is read. The call with both pointers null announces the message length, which CCM
  // authenticates in its very first block, ahead of the additional data. Empty additional data is
  // skipped altogether.
  if (!EVP_EncryptInit_ex(&c.ctx, ccm_for(key.size()), nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_IVLEN, (int)nonce.size(), nullptr) ||
      !EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_TAG, (int)tag_len, nullptr) ||
      !EVP_EncryptInit_ex(&c.ctx, nullptr, nullptr, key.data(), nonce.data()) ||
      !EVP_EncryptUpdate(&c.ctx, nullptr, &n, nullptr, (int)pt.size()) ||
      (!ad.empty() && !EVP_EncryptUpdate(&c.ctx, nullptr, &n, ad.data(), (int)ad.size())))
    return false;
  // The spare byte keeps data() non-null for an empty message; a null output would mark the input
  // as additional data.
  out->assign(pt.size() + 1, 0);
  // CCM does not pad, so the update must return exactly the input length and the final call must
  // add nothing.
  if (!EVP_EncryptUpdate(&c.ctx, out->data(), &n, ptr_of(pt), (int)pt.size()) ||
      n != (int)pt.size() || !EVP_EncryptFinal_ex(&c.ctx, out->data() + n, &n) || n != 0)
    return false;
  out->resize(pt.size());
  Bytes tag(tag_len);
  // The tag exists only once the message has been encrypted, so it is fetched last and appended.
  if (!EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_GET_TAG, (int)tag_len, tag.data())) return false;
  out->insert(out->end(), tag.begin(), tag.end());
  return true;
}

// Returns false both when the setup is refused and when the tag does not match; in the first case
// out is left as it was. The input must hold at least tag_len bytes, as the subtraction below is
// unsigned. With 31 bytes and an 8-byte tag, 23 bytes are ciphertext.
bool cipher_open(const Bytes &key, const Bytes &nonce, const Bytes &ad, const Bytes &ct_tag,
                 size_t tag_len, Bytes *out) {
  CipherCtx c;
  const size_t len = ct_tag.size() - tag_len;
  Bytes tag(ct_tag.begin() + (long)len, ct_tag.end());
  int n = 0;
  // Same order as sealing, except that the expected tag itself is handed over before any data.
  if (!EVP_DecryptInit_ex(&c.ctx, ccm_for(key.size()), nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_IVLEN, (int)nonce.size(), nullptr) ||
      !EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_TAG, (int)tag_len, tag.data()) ||
      !EVP_DecryptInit_ex(&c.ctx, nullptr, nullptr, key.data(), nonce.data()) ||
      !EVP_DecryptUpdate(&c.ctx, nullptr, &n, nullptr, (int)len) ||
      (!ad.empty() && !EVP_DecryptUpdate(&c.ctx, nullptr, &n, ad.data(), (int)ad.size())))
    return false;
  // Filled with 0xee so that zeros after a failure prove the buffer was wiped; one spare byte as
  // in sealing.
  out->assign(len + 1, 0xee);
  // The tag is checked within this single call, so its result is the verdict and no final call
  // follows.
  const bool ok = EVP_DecryptUpdate(&c.ctx, out->data(), &n, ptr_of(ct_tag), (int)len);
  if (!ok) {
    // Nothing of the plaintext is left behind.
    EXPECT_EQ(Bytes(out->begin(), out->begin() + (long)len), Bytes(len, 0));
  }
  out->resize(len);
  return ok;
}

// Masks of CPU feature bits to clear: native clears none, vpaes one, portable that one and a
// second. Tests loop over the list so that the same inputs must give the same results under each
// setting.
const std::vector<CapVariant> &ccm_caps() {
  static const std::vector<CapVariant> v = {
      {"native", {0, 0, 0, 0}},
      {"vpaes", {0, 1u << 25, 0, 0}},
      {"portable", {0, (1u << 25) | (1u << 9), 0, 0}},
  };
  return v;
}

TEST(CcmCipher, CavpFiles) {
  const char *files[] = {"VADT", "VNT", "VPT", "VTT", "DVPT"};
  size_t checked = 0;
  for (const char *f : files) {
    for (int bits : {128, 192, 256}) {
      const std::string name =
          std::string("ciphers/AES/CCM/") + f + std::to_string(bits) + ".rsp";
      // Values that stay in force until changed: top-level lengths, Key and
      // Nonce records, and the [..] section's lengths.
      std::map<std::string, std::string> ctx;
      for (const auto &r : quzlc_test::read_vectors(name)) {
        // A record without a Count is no test case. Its fields are remembered and stay valid for
        // later records until a field of the same name replaces them.
        if (!r.has("Count")) {
          for (const auto &kv : r.fields) ctx[kv.first] = kv.second;
          continue;
        }
        // Section headers may list several values: "[Alen = 0, Plen = 0, ...]".
        std::map<std::string, std::string> section;
        for (const auto &kv : r.section) {
          // Joins the pair back into one text and splits it again at commas. The pair "Alen" and
          // "0, Plen = 0" becomes "Alen = 0, Plen = 0", which yields Alen = 0 and Plen = 0 as
          // separate entries.
          std::string text = kv.first + " = " + kv.second;
          size_t start = 0;
          while (start <= text.size()) {
            size_t comma = text.find(',', start);
            // The last item has no comma, so the end of the text stands in for one; start then
            // moves past the end and the loop stops.
            if (comma == std::string::npos) comma = text.size();
            const std::string item = text.substr(start, comma - start);
            const size_t eq = item.find('=');
            if (eq != std::string::npos)
              section[quzlc_test::trim(item.substr(0, eq))] = quzlc_test::trim(item.substr(eq + 1));
            start = comma + 1;
          }
        }
        // The nearest source wins: the record, then its section, then the remembered fields. A
        // name found nowhere gives an empty string, which is fine for Result or Payload but makes
        // std::stoul throw for a length.
        auto get = [&](const std::string &k) -> std::string {
          if (r.has(k)) return r.get(k);
          auto s = section.find(k);
          if (s != section.end()) return s->second;
          auto c = ctx.find(k);
          return c == ctx.end() ? std::string() : c->second;
        };
        const size_t alen = std::stoul(get("Alen")), plen = std::stoul(get("Plen")),
                     tlen = std::stoul(get("Tlen"));
        const Bytes key = hex(get("Key")), nonce = hex(get("Nonce")), ct = hex(get("CT"));
        Bytes ad = hex(get("Adata")), pt = hex(get("Payload"));
        // The files write an empty value as the single byte 00, so the stated length decides: "00"
        // with Alen = 0 is cut to nothing. A failing record without a Payload gets plen zero
        // bytes, which are not compared with anything.
        ad.resize(alen);
        pt.resize(plen);
        // Records without a Result count as passing.
        const bool pass = get("Result") != "Fail";
        SCOPED_TRACE(name + " line " + std::to_string(r.line));
        for (const auto &v : ccm_caps()) {
          CapScope cap(v.clear, v.add);
          Bytes out;
          // Failing records are only opened; their wiped output is checked inside cipher_open.
          if (pass) {
            ASSERT_TRUE(cipher_seal(key, nonce, ad, pt, tlen, &out)) << v.name;
            EXPECT_EQ(out, ct) << v.name;
          }
          EXPECT_EQ(cipher_open(key, nonce, ad, ct, tlen, &out), pass) << v.name;
          if (pass) {
            EXPECT_EQ(out, pt) << v.name;
          }
        }
        // Counts records, not runs, so the CPU settings do not multiply the total.
        checked++;
      }
    }
  }
  // Guards against a silent pass: if the reader returned no records, the loops above would check
  // nothing.
  EXPECT_EQ(checked, 2880u);  // every record of the fifteen files
}

TEST(CcmCipher, Rfc3610AndSp80038cExamples) {
  struct Case {
    // Hex strings; ct_tag is the ciphertext followed by tag_len bytes of tag. The first case has
    // 23 message bytes and an 8-byte tag, 31 bytes together.
    const char *key, *nonce, *ad, *pt, *ct_tag;
    size_t tag_len;
  } cases[] = {
      // RFC 3610 packet vector #1 (M 8, L 2).
      {"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5", "0001020304050607",
       "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
       "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", 8},
      // SP 800-38C examples 1 to 3.
      {"404142434445464748494a4b4c4d4e4f", "10111213141516", "0001020304050607", "20212223",
       "7162015b4dac255d", 4},
      {"404142434445464748494a4b4c4d4e4f", "1011121314151617",
       "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f",
       "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
      {"404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b",
       "000102030405060708090a0b0c0d0e0f10111213",
       "202122232425262728292a2b2c2d2e2f3031323334353637",
       "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951", 8},
  };
  for (const auto &c : cases) {
    Bytes out, back;
    ASSERT_TRUE(cipher_seal(hex(c.key), hex(c.nonce), hex(c.ad), hex(c.pt), c.tag_len, &out));
    EXPECT_EQ(out, hex(c.ct_tag));
    ASSERT_TRUE(cipher_open(hex(c.key), hex(c.nonce), hex(c.ad), out, c.tag_len, &back));
    EXPECT_EQ(back, hex(c.pt));
  }
}

TEST(CcmCipher, MatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(3610);
  for (int i = 0; i < 120; i++) {
    // Cycles through 16, 24 and 32 bytes.
    const size_t key_len = 16 + 8 * (i % 3);
    // Covers the whole permitted range: nonces of 7 to 13 bytes here, and even tag lengths from 4
    // to 16 below.
    const size_t nonce_len = 7 + (size_t)(rng() % 7);
    const size_t tag_len = 4 + 2 * (size_t)(rng() % 7);
    Bytes key(key_len), nonce(nonce_len), ad(rng() % 70), pt(rng() % 300);
    for (auto *b : {&key, &nonce, &ad, &pt})
      for (auto &x : *b) x = (uint8_t)rng();
    Bytes want, got, back;
    const std::string name = "aes-" + std::to_string(key_len * 8) + "-ccm";
    ASSERT_TRUE(aead_oracle::ccm_seal(name, key, nonce, ad, pt, tag_len, &want));
    ASSERT_TRUE(cipher_seal(key, nonce, ad, pt, tag_len, &got));
    EXPECT_EQ(got, want) << i;
    // Opens the ciphertext made by OpenSSL, so decryption is checked on its own, not just against
    // our sealing.
    ASSERT_TRUE(cipher_open(key, nonce, ad, want, tag_len, &back));
    EXPECT_EQ(back, pt);
  }
}

TEST(CcmCipher, ControlRules) {
  CipherCtx c;
  ASSERT_TRUE(EVP_EncryptInit_ex(&c.ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr));
  EXPECT_EQ(EVP_CIPHER_CTX_mode(&c.ctx), (uint32_t)EVP_CIPH_CCM_MODE);
  int ivlen = 0;
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_GET_IVLEN, 0, &ivlen), 1);
  EXPECT_EQ(ivlen, 7);  // L = 8 by default
  // Nonce length and L always add up to 15, and L may be 2 to 8. A nonce of 6 bytes would need L =
  // 9, one of 14 bytes L = 1.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_IVLEN, 6, nullptr), 0);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_IVLEN, 14, nullptr), 0);
  // Tag lengths must be even and at most 16, so 5 and 18 are both refused.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_TAG, 5, nullptr), 0);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_TAG, 18, nullptr), 0);
  uint8_t tag[16] = {};
  // A tag value is for decryption only.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_TAG, 8, tag), 0);
  // L = 1 would mean a 14-byte nonce, the same limit seen from the other side.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_L, 1, nullptr), 0);
  // Setting L changes the nonce length with it: 15 - 3 = 12.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_L, 3, nullptr), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_GET_IVLEN, 0, &ivlen), 1);
  EXPECT_EQ(ivlen, 12);
  // Calls the cipher's own control function directly to see -1 for an unknown command, as distinct
  // from 0 for a known command with a bad argument.
  EXPECT_EQ(c.ctx.cipher->ctrl(&c.ctx, 0x55, 0, nullptr), -1);
  // No tag before encrypting.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_GET_TAG, 14, tag), 0);

  const Bytes key(16, 1), nonce(13, 2), pt(40, 3);
  uint8_t out[64];
  int n = 0;
  // Decrypting without a tag, or without the message length, fails.
  {
    CipherCtx d;
    ASSERT_TRUE(EVP_DecryptInit_ex(&d.ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(&d.ctx, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr));
    ASSERT_TRUE(EVP_DecryptInit_ex(&d.ctx, nullptr, nullptr, key.data(), nonce.data()));
    // The setup still succeeds without a tag; the refusal comes with the data.
    ASSERT_TRUE(EVP_DecryptUpdate(&d.ctx, nullptr, &n, nullptr, 40));
    EXPECT_FALSE(EVP_DecryptUpdate(&d.ctx, out, &n, pt.data(), 40));
  }
  {
    CipherCtx d;
    ASSERT_TRUE(EVP_DecryptInit_ex(&d.ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(&d.ctx, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr));
    // Any tag value is accepted here, as it is not compared until the data arrives.
    ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(&d.ctx, EVP_CTRL_CCM_SET_TAG, 14, tag));
    ASSERT_TRUE(EVP_DecryptInit_ex(&d.ctx, nullptr, nullptr, key.data(), nonce.data()));
    EXPECT_FALSE(EVP_DecryptUpdate(&d.ctx, out, &n, pt.data(), 40));
    // Additional data before the length is refused too.
    EXPECT_FALSE(EVP_DecryptUpdate(&d.ctx, nullptr, &n, pt.data(), 4));
  }
  // Data of another length than announced is refused.
  {
    CipherCtx e;
    ASSERT_TRUE(EVP_EncryptInit_ex(&e.ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(&e.ctx, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr));
    ASSERT_TRUE(EVP_EncryptInit_ex(&e.ctx, nullptr, nullptr, key.data(), nonce.data()));
    ASSERT_TRUE(EVP_EncryptUpdate(&e.ctx, nullptr, &n, nullptr, 40));
    // One byte less than the 40 announced. The announced length is already part of the
    // authenticated first block, so it cannot be adjusted afterwards.
    EXPECT_FALSE(EVP_EncryptUpdate(&e.ctx, out, &n, pt.data(), 39));
  }
  // Key or nonce missing.
  {
    CipherCtx e;
    ASSERT_TRUE(EVP_EncryptInit_ex(&e.ctx, EVP_aes_128_ccm(), nullptr, key.data(), nullptr));
    // The key is set but the nonce is not, and already the length announcement fails, before any
    // data is given.
    EXPECT_FALSE(EVP_EncryptUpdate(&e.ctx, nullptr, &n, nullptr, 40));
  }
}

TEST(CcmCipher, CopyKeepsTheMessageState) {
  // Nonce and tag lengths differ from the defaults or common sizes, so a copy that lost them would
  // not match OpenSSL's result.
  const Bytes key(32, 5), nonce(11, 6), ad = bytes("header"), pt(77, 7);
  Bytes want;
  ASSERT_TRUE(aead_oracle::ccm_seal("aes-256-ccm", key, nonce, ad, pt, 10, &want));
  CipherCtx c;
  int n = 0;
  ASSERT_TRUE(EVP_EncryptInit_ex(&c.ctx, EVP_aes_256_ccm(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_IVLEN, 11, nullptr));
  ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(&c.ctx, EVP_CTRL_CCM_SET_TAG, 10, nullptr));
  ASSERT_TRUE(EVP_EncryptInit_ex(&c.ctx, nullptr, nullptr, key.data(), nonce.data()));
  ASSERT_TRUE(EVP_EncryptUpdate(&c.ctx, nullptr, &n, nullptr, (int)pt.size()));
  // The source context stops here, with length and header already absorbed. A copy must therefore
  // carry the running authentication state as well as the key and the lengths.
  ASSERT_TRUE(EVP_EncryptUpdate(&c.ctx, nullptr, &n, ad.data(), (int)ad.size()));
  // Copies land wherever the allocator puts them; try a few.
  for (int i = 0; i < 4; i++) {
    CipherCtx d;
    // Only the copy goes on to encrypt. The source stays at the same point, so all four rounds
    // must give the same output.
    ASSERT_TRUE(EVP_CIPHER_CTX_copy(&d.ctx, &c.ctx));
    Bytes out(pt.size()), tag(10);
    ASSERT_TRUE(EVP_EncryptUpdate(&d.ctx, out.data(), &n, pt.data(), (int)pt.size()));
    ASSERT_TRUE(EVP_CIPHER_CTX_ctrl(&d.ctx, EVP_CTRL_CCM_GET_TAG, 10, tag.data()));
    out.insert(out.end(), tag.begin(), tag.end());
    EXPECT_EQ(out, want);
  }
}

// ---- AEADs -------------------------------------------------------------------

struct CcmCtxHolder {
  EVP_AEAD_CTX ctx;
  // Zeroing first lets the destructor run even when init failed or was never reached.
  CcmCtxHolder() { EVP_AEAD_CTX_zero(&ctx); }
  ~CcmCtxHolder() { EVP_AEAD_CTX_cleanup(&ctx); }
};

TEST(CcmAead, ProfilesMatchOpenSsl) {
  struct Profile {
    const EVP_AEAD *(*aead)();
    size_t tag_len;
    uint16_t id;
  } profiles[] = {{EVP_aead_aes_128_ccm_bluetooth, 4, AEAD_AES_128_CCM_BLUETOOTH_ID},
                  {EVP_aead_aes_128_ccm_bluetooth_8, 8, AEAD_AES_128_CCM_BLUETOOTH_8_ID},
                  {EVP_aead_aes_128_ccm_matter, 16, AEAD_AES_128_CCM_MATTER_ID}};
  std::mt19937 rng(38);
  for (const auto &v : ccm_caps()) {
    SCOPED_TRACE(v.name);
    // Lives for the whole variant, so key setup and later use see the same CPU features.
    CapScope cap(v.clear, v.add);
    for (const auto &p : profiles) {
      Bytes key(16);
      for (auto &x : key) x = (uint8_t)rng();
      CcmCtxHolder h;
      // A tag length of 0 asks for the profile's own length, which the comparison with OpenSSL
      // below confirms.
      ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, p.aead(), key.data(), 16, 0, nullptr));
      EXPECT_EQ(EVP_AEAD_CTX_get_aead_id(&h.ctx), p.id);
      EXPECT_EQ(EVP_AEAD_max_overhead(p.aead()), p.tag_len);
      EXPECT_EQ(EVP_AEAD_nonce_length(p.aead()), 13u);
      // Additional data of 0, 1, 0xfeff and 0xff00 bytes: 2- and 6-byte
      // length prefixes.
      for (size_t ad_len : {0, 1, 0xfeff, 0xff00}) {
        for (size_t len : {0, 1, 16, 31, 300}) {
          // Additional data of 0xfeff (65,279) bytes is the longest with the short prefix and
          // 0xff00 the shortest with the long one. Each is tried with a single 16-byte message,
          // which gives 2 * 5 + 2 = 12 combinations per profile.
          if (ad_len > 1 && len != 16) continue;  // long AD: one message length
          Bytes nonce(13), ad(ad_len), pt(len);
          for (auto *b : {&nonce, &ad, &pt})
            for (auto &x : *b) x = (uint8_t)rng();
          Bytes want, out, back;
          ASSERT_TRUE(aead_oracle::ccm_seal("aes-128-ccm", key, nonce, ad, pt, p.tag_len, &want));
          ASSERT_TRUE(seal(&h.ctx, nonce, ad, pt, &out));
          EXPECT_EQ(out, want) << ad_len << " " << len;
          ASSERT_TRUE(open(&h.ctx, nonce, ad, out, &back));
          EXPECT_EQ(back, pt);
        }
      }
    }
  }
}

TEST(CcmAead, LimitsAndArguments) {
  const Bytes key(16, 9), nonce(13, 1);
  CcmCtxHolder h;
  // This profile has 4-byte tags, so asking for 8 must fail. The same holder is then initialised
  // again with a permitted length.
  EXPECT_FALSE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_128_ccm_bluetooth(), key.data(), 16, 8,
                                 nullptr));
  EXPECT_EQ(last_reason(), CIPHER_R_TAG_TOO_LARGE);
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h.ctx, EVP_aead_aes_128_ccm_bluetooth(), key.data(), 16, 4,
                                nullptr));
  // The 2-byte length field: 65,535 bytes pass, 65,536 do not.
  Bytes big(65535, 'b'), out, back;
  // The 13-byte nonce leaves 15 - 13 = 2 bytes for the message length, hence the largest value
  // 65,535.
  ASSERT_TRUE(seal(&h.ctx, nonce, {}, big, &out));
  ASSERT_TRUE(open(&h.ctx, nonce, {}, out, &back));
  EXPECT_EQ(back, big);
  big.push_back('b');
  EXPECT_FALSE(seal(&h.ctx, nonce, {}, big, &out));
  EXPECT_EQ(last_reason(), CIPHER_R_TOO_LARGE);
  // A refused seal must leave zeros too, so no part of an earlier or unfinished result remains.
  EXPECT_EQ(out, Bytes(out.size(), 0));
  // 13-byte nonces only.
  EXPECT_FALSE(seal(&h.ctx, Bytes(12, 1), {}, bytes("x"), &out));
  EXPECT_EQ(last_reason(), CIPHER_R_INVALID_NONCE_SIZE);
  // No extra input.
  uint8_t ct[1], tag[16], extra[1] = {1};
  size_t tag_len = 5;
  // The same byte serves as message and as extra input. The 16-byte tag buffer would have room for
  // a 4-byte tag plus that byte, so lack of space is not the reason for the refusal.
  EXPECT_FALSE(EVP_AEAD_CTX_seal_scatter(&h.ctx, ct, tag, &tag_len, sizeof(tag), nonce.data(), 13,
                                         extra, 1, extra, 1, nullptr, 0));
  EXPECT_EQ(last_reason(), CIPHER_R_INVALID_OPERATION);

  // The 8-byte-tag profile opened with a 4-byte tag.
  CcmCtxHolder h8;
  ASSERT_TRUE(EVP_AEAD_CTX_init(&h8.ctx, EVP_aead_aes_128_ccm_bluetooth_8(), key.data(), 16, 0,
                                nullptr));
  ASSERT_TRUE(seal(&h8.ctx, nonce, {}, bytes("hello"), &out));
  uint8_t pt[5];
  // The four bytes passed are the correct start of the 8-byte tag. They must still be refused,
  // otherwise a caller could shorten the tag at will.
  EXPECT_FALSE(EVP_AEAD_CTX_open_gather(&h8.ctx, pt, nonce.data(), 13, out.data(), 5,
                                        out.data() + 5, 4, nullptr, 0));
  EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
  // A wrong tag leaves no plaintext, also in place.
  for (size_t flip : {0, 5, 12}) {
    Bytes bad = out;
    bad[flip] ^= 0x80;
    size_t n = 9;
    EXPECT_FALSE(EVP_AEAD_CTX_open(&h8.ctx, bad.data(), &n, bad.size(), nonce.data(), 13,
                                   bad.data(), bad.size(), nullptr, 0));
    EXPECT_EQ(last_reason(), CIPHER_R_BAD_DECRYPT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bad, Bytes(bad.size(), 0));
  }
  // Copies work at any alignment.
  alignas(16) uint8_t area[sizeof(EVP_AEAD_CTX) + 16];
  // The array is aligned to 16, so this address is 8 past a 16-byte boundary; the 16 extra bytes
  // leave room for the shift. State that needs 16-byte alignment cannot sit at the same offset as
  // in an aligned source.
  auto *moved = reinterpret_cast<EVP_AEAD_CTX *>(area + 8);
  EVP_AEAD_CTX_zero(moved);
  ASSERT_TRUE(EVP_AEAD_CTX_copy(moved, &h8.ctx));
  ASSERT_TRUE(open(moved, nonce, {}, out, &back));
  EXPECT_EQ(back, bytes("hello"));
  // No holder owns this context, so it is cleaned up by hand.
  EVP_AEAD_CTX_cleanup(moved);
}

}  // namespace
