// AES key wrap of the typed API: the SP 800-38F KW and KWP files (AES-128
// and AES-256, FAIL cases included), RFC 3394 section 4.1, the padded
// lengths and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quzlc/api/hex.h"
#include "quzlc/api/key_wrap.h"
#include "vectors.h"

namespace {

namespace kw = quzlc::api::key_wrap;
using Bytes = std::vector<uint8_t>;

Bytes kw_hex(const char *text) { return quzlc::api::hex::decode(text).value(); }
Bytes kw_vec(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
// A 16-byte key selects AES-128 and every other length AES-256, so the key must be 16 or 32 bytes;
// create() refuses a length that does not fit the cipher.
kw::KeyEncryptionKey kw_key(const Bytes &k) {
  return kw::KeyEncryptionKey::create(k.size() == 16 ? kw::AesBlockCipher::Aes128 : kw::AesBlockCipher::Aes256, k)
      .value();
}

TEST(ApiKeyWrap, NistFiles) {
  for (const char *form : {"KW", "KWP"}) {
    for (const char *bits : {"128", "256"}) {
      for (const char *dir : {"AE", "AD"}) {
        const std::string file = std::string("keywrap/kwtestvectors/") + form + "_" + dir + "_" + bits + ".txt";
        SCOPED_TRACE(file);
        const bool padded = std::string(form) == "KWP";
        size_t n = 0, refused = 0;
        for (auto &c : quzlc_test::read_vector_cases(file)) {
          auto &tc = c.test_case;
          SCOPED_TRACE(c.line);
          const Bytes k = tc.consume_bytes("K").value();
          const Bytes ct = tc.consume_bytes("C").value();
          // FAIL must be read first, because it decides whether P is read at all: a refused row
          // leaves the loop before P is consumed.
          const bool fail = tc.consume_optional_string("FAIL").value().has_value();
          Bytes out(ct.size() + 8);
          auto got = padded ? kw_key(k).unwrap_with_padding(ct, out) : kw_key(k).unwrap(ct, out);
          if (fail) {
            EXPECT_TRUE(got.is_err());
            ++refused;
            continue;
          }
          const Bytes pt = tc.consume_bytes("P").value();
          ASSERT_TRUE(got.is_ok());
          EXPECT_EQ(pt, kw_vec(got.value()));
          // Sixteen spare bytes are enough for both forms. Plain wrapping adds 8; the padded form
          // first rounds up to a multiple of 8, so 9 bytes become 16 + 8 = 24, within the 25
          // available.
          Bytes wrapped(pt.size() + 16);
          // Key wrap has no random input, so wrapping the plaintext again must give exactly C.
          // Files of both directions are therefore checked both ways.
          auto w = padded ? kw_key(k).wrap_with_padding(pt, wrapped) : kw_key(k).wrap(pt, wrapped);
          ASSERT_TRUE(w.is_ok());
          EXPECT_EQ(ct, kw_vec(w.value()));
          ++n;
        }
        EXPECT_GT(n, 0u);
        // Only the AD files must contain refused rows; without this check a FAIL marker that was
        // no longer recognised could go unnoticed.
        if (std::string(dir) == "AD") { EXPECT_GT(refused, 0u); }
      }
    }
  }
}

TEST(ApiKeyWrap, Rfc3394Section41) {
  const Bytes kek = kw_hex("000102030405060708090A0B0C0D0E0F");
  const Bytes data = kw_hex("00112233445566778899AABBCCDDEEFF");
  const Bytes want = kw_hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5");
  Bytes out(24);
  EXPECT_EQ(want, kw_vec(kw_key(kek).wrap(data, out).value()));
  Bytes back(16);
  EXPECT_EQ(data, kw_vec(kw_key(kek).unwrap(want, back).value()));
  // One flipped bit and the integrity check fails.
  Bytes bad = want;
  bad[10] ^= 0x04;
  EXPECT_TRUE(kw_key(kek).unwrap(bad, back).is_err());
}

TEST(ApiKeyWrap, LengthRules) {
  const Bytes kek(16, 0x11);
  Bytes out(64);
  // Plain wrapping takes whole 8-byte blocks only, so 15 bytes are refused although the output has
  // room.
  EXPECT_TRUE(kw_key(kek).wrap(Bytes(15, 1), out).is_err());
  // Sixteen bytes wrap to 24, so 23 is one short and 24 is just enough.
  Bytes small(23);
  EXPECT_TRUE(kw_key(kek).wrap(Bytes(16, 1), small).is_err());
  Bytes exact(24);
  EXPECT_EQ(24u, kw_key(kek).wrap(Bytes(16, 1), exact).value().size());
  // Too short for plain unwrapping: the smallest wrapped text is 24 bytes, two data blocks and the
  // check block.
  EXPECT_TRUE(kw_key(kek).unwrap(Bytes(16, 1), out).is_err());

  for (size_t len : {7, 20}) {
    const Bytes pt(len, 0x42);
    auto w = kw_key(kek).wrap_with_padding(pt, out);
    ASSERT_TRUE(w.is_ok());
    // 7 bytes pad to 8 and gain 8, giving 16; 20 pad to 24 and gain 8, giving 32.
    EXPECT_EQ(len == 7 ? 16u : 32u, w.value().size());
    const Bytes wrapped = kw_vec(w.value());
    // The buffer is as long as the wrapped text, while the returned span has the original length:
    // 7 of 16 bytes in the first round.
    Bytes back(wrapped.size());
    EXPECT_EQ(pt, kw_vec(kw_key(kek).unwrap_with_padding(wrapped, back).value()));
  }
  EXPECT_TRUE(kw_key(kek).wrap_with_padding({}, out).is_err());
  EXPECT_TRUE(kw::KeyEncryptionKey::create(kw::AesBlockCipher::Aes256, kek).is_err());
  EXPECT_EQ("KeyEncryptionKey { cipher: Aes128 }", kw_key(kek).debug());
}

}  // namespace
