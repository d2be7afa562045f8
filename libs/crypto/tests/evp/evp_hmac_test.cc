// HMAC keys through digest signing, on the vectors of RFC 4231.
#include <string>

#include <gtest/gtest.h>
#include <quzlc/evp.h>
#include <quzlc/hmac.h>

#include "evp_test_util.h"
#include "vectors.h"

namespace {

using evp_test::Bytes;
using evp_test::LastReason;
using evp_test::UniqueMdCtx;
using evp_test::UniquePkey;

// A test vector as hexadecimal text: one key and one message with the expected tag for each of two
// digests. Keeping both tags in a row lets a single key object be tried with both digests.
struct HmacCase {
  const char *key_hex;
  const char *data_hex;
  const char *sha256_hex;
  const char *sha512_hex;
};

// RFC 4231 test cases 1 and 2 (case 6 below).
const HmacCase kHmacCases[] = {
    {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
};

// Signs in one shot with the usual two calls: the first, without a buffer, gives the tag length,
// and the second writes the tag. Both run on the same context, because the query consumes nothing.
// Any failure gives an empty result, which cannot equal an expected tag.
Bytes HmacSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data) {
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  if (!EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key)) return {};
  size_t len = 0;
  if (!EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size())) return {};
  Bytes out(len);
  if (!EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size())) return {};
  out.resize(len);
  return out;
}

TEST(EvpHmac, Rfc4231) {
  for (const HmacCase &c : kHmacCases) {
    const Bytes key = quzlc_test::from_hex(c.key_hex), data = quzlc_test::from_hex(c.data_hex);
    UniquePkey pkey(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, key.data(), key.size()));
    ASSERT_TRUE(pkey);
    EXPECT_EQ(HmacSign(pkey.get(), EVP_sha256(), data), quzlc_test::from_hex(c.sha256_hex));
    // The same key object serves both digests, since the digest belongs to the signing context and
    // not to the key.
    EXPECT_EQ(HmacSign(pkey.get(), EVP_sha512(), data), quzlc_test::from_hex(c.sha512_hex));
  }
  // Test case 6: a 131-byte key, hashed first.
  const Bytes key(131, 0xaa);
  const std::string text = "Test Using Larger Than Block-Size Key - Hash Key First";
  UniquePkey pkey(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, key.data(), key.size()));
  EXPECT_EQ(HmacSign(pkey.get(), EVP_sha256(), Bytes(text.begin(), text.end())),
            quzlc_test::from_hex(
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

// This is the second vector fed in two pieces, 16 and 12 bytes, with a length query and a failed
// call between them. The right tag at the end shows that neither disturbed the stream.
TEST(EvpHmac, StreamingLengthsAndErrors) {
  const Bytes key = quzlc_test::from_hex("4a656665");
  UniquePkey pkey(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, key.data(), key.size()));
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  ASSERT_TRUE(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()));
  ASSERT_TRUE(EVP_DigestSignUpdate(ctx.get(), "what do ya want ", 16));
  size_t len = 0;
  ASSERT_TRUE(EVP_DigestSignFinal(ctx.get(), nullptr, &len));
  EXPECT_EQ(len, 32u);
  Bytes tag(32);
  // The tag is never shortened: half the room is an error, and the data already fed in stays in
  // place.
  len = 16;
  EXPECT_FALSE(EVP_DigestSignFinal(ctx.get(), tag.data(), &len));
  EXPECT_EQ(LastReason(), EVP_R_BUFFER_TOO_SMALL);
  ASSERT_TRUE(EVP_DigestSignUpdate(ctx.get(), "for nothing?", 12));
  len = tag.size();
  ASSERT_TRUE(EVP_DigestSignFinal(ctx.get(), tag.data(), &len));
  EXPECT_EQ(tag, quzlc_test::from_hex(
                     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // The stream goes on after a tag.
  ASSERT_TRUE(EVP_DigestSignFinal(ctx.get(), tag.data(), &len));
  EXPECT_EQ(tag, quzlc_test::from_hex(
                     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));

  // Keys: empty, or a null key with a length (refused without an error).
  UniquePkey empty(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, nullptr, 0));
  ASSERT_TRUE(empty);
  uint8_t expect[32];
  unsigned expect_len = 0;
  // The empty inputs are passed as a real pointer with length 0, so the reference value does not
  // depend on how HMAC treats null.
  static const uint8_t kNothing[1] = {0};
  ASSERT_TRUE(HMAC(EVP_sha256(), kNothing, 0, kNothing, 0, expect, &expect_len));
  // No published vector is used here. The digest-signing path is compared with the library's
  // direct HMAC call.
  EXPECT_EQ(HmacSign(empty.get(), EVP_sha256(), Bytes()), Bytes(expect, expect + 32));
  ERR_clear_error();
  EXPECT_EQ(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, nullptr, 5), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(EVP_PKEY_new_mac_key(EVP_PKEY_RSA, nullptr, key.data(), key.size()), nullptr);
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  // HMAC keys neither verify nor sign without a digest.
  UniqueMdCtx v(EVP_MD_CTX_new());
  EXPECT_FALSE(EVP_DigestVerifyInit(v.get(), nullptr, EVP_sha256(), nullptr, pkey.get()));
  EXPECT_EQ(LastReason(), EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  UniqueMdCtx n(EVP_MD_CTX_new());
  EXPECT_FALSE(EVP_DigestSignInit(n.get(), nullptr, nullptr, nullptr, pkey.get()));
  EXPECT_EQ(LastReason(), EVP_R_NO_DEFAULT_DIGEST);
  // Two HMAC keys cannot be compared.
  EXPECT_EQ(EVP_PKEY_cmp(pkey.get(), empty.get()), -2);
}

}  // namespace

namespace {

// Key generation wraps the key set by the key control (no random bytes).
TEST(EvpHmac, KeyGenerationFromTheKeyControls) {
  const HmacCase &c = kHmacCases[0];
  struct Way {
    const char *name;
    std::string value;
  };
  // Both entries describe the same 20 bytes of 0x0b: once as 40 hexadecimal digits, once as the
  // characters themselves. The plain form is passed without a length and so ends at the first zero
  // byte. A key containing one needs the hexadecimal form.
  const Way ways[] = {{"hexkey", c.key_hex},
                      {"key", std::string(20, '\x0b')}};
  for (const Way &w : ways) {
    SCOPED_TRACE(w.name);
    evp_test::UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC, nullptr));
    ASSERT_TRUE(EVP_PKEY_keygen_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(ctx.get(), w.name, w.value.c_str()));
    // Starting from null makes the call allocate the envelope, which the wrapper then takes over.
    EVP_PKEY *raw = nullptr;
    ASSERT_TRUE(EVP_PKEY_keygen(ctx.get(), &raw));
    UniquePkey key(raw);
    EXPECT_EQ(EVP_PKEY_HMAC, EVP_PKEY_id(key.get()));
    EXPECT_EQ(quzlc_test::from_hex(c.sha256_hex),
              HmacSign(key.get(), EVP_sha256(), quzlc_test::from_hex(c.data_hex)));
  }
  evp_test::UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC, nullptr));
  ASSERT_TRUE(EVP_PKEY_keygen_init(ctx.get()));
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(ctx.get(), "hexkey", "0g"));
  // Three digits do not make whole bytes, so an odd count is refused just like the bad digit
  // above.
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(ctx.get(), "hexkey", "abc"));
  EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_str(ctx.get(), "key", nullptr));
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_str(ctx.get(), "nothing", "00"));
  // The text controls keep what they can: a key text stops at 32767
  // characters, and a hexadecimal key keeps its leading zero byte.
  struct Kept {
    const char *name;
    std::string value;
    // The bytes the finished key must hold, read back through the raw private key call.
    Bytes key;
  };
  const Kept kept[] = {
      {"key", std::string(40000, 'k'), Bytes(32767, 'k')},
      {"hexkey", "00ab", Bytes{0x00, 0xab}},
  };
  for (const Kept &k : kept) {
    SCOPED_TRACE(k.name);
    evp_test::UniquePkeyCtx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC, nullptr));
    ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl_str(gen.get(), k.name, k.value.c_str()));
    EVP_PKEY *made = nullptr;
    ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &made));
    UniquePkey key(made);
    // The buffer holds the full 40000 bytes, so a key that had not been cut would be read back
    // whole and fail the comparison.
    Bytes got(40000);
    size_t len = got.size();
    ASSERT_TRUE(EVP_PKEY_get_raw_private_key(key.get(), got.data(), &len));
    got.resize(len);
    EXPECT_EQ(k.key, got);
  }
  // The direct control does not cut: 32768, one above the limit, is refused, and so is a negative
  // length.
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(ctx.get(), EVP_PKEY_HMAC, EVP_PKEY_OP_KEYGEN,
                                  EVP_PKEY_CTRL_HMAC_KEY, 32768, nullptr));
  EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(ctx.get(), EVP_PKEY_HMAC, EVP_PKEY_OP_KEYGEN,
                                  EVP_PKEY_CTRL_HMAC_KEY, -1, nullptr));
  // No key set: an empty key (HMAC with the empty key).
  EVP_PKEY *raw = nullptr;
  // The refused controls above stored nothing in this context, so generation still starts without
  // a key.
  ASSERT_TRUE(EVP_PKEY_keygen(ctx.get(), &raw));
  UniquePkey empty(raw);
  UniquePkey direct(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, nullptr, 0));
  const Bytes msg = {'m'};
  EXPECT_EQ(HmacSign(direct.get(), EVP_sha256(), msg), HmacSign(empty.get(), EVP_sha256(), msg));
  // Generation needs somewhere to put the key, so a null output pointer is an error even on a
  // context that has just worked.
  EXPECT_EQ(0, EVP_PKEY_keygen(ctx.get(), nullptr));
  ERR_clear_error();
}

}  // namespace
