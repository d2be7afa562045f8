// HKDF: the RFC 5869 files through the vector reader, the expand limit, the
// info join around the 80-byte stack buffer, and the length checks.
#include <gtest/gtest.h>

#include "quzlc/api/hkdf.h"
#include "quzlc/api/hmac.h"
#include "vectors.h"

namespace {

namespace hkdf = quzlc::api::hkdf;
using Bytes = std::vector<uint8_t>;

TEST(ApiHkdf, Rfc5869Files) {
  const struct {
    const char *file;
    const hkdf::Algorithm *alg;
  } files[] = {{"KDF/rfc-5869-HKDF-SHA256.txt", &hkdf::kHkdfSha256}, {"KDF/rfc-5869-HKDF-SHA1.txt", &hkdf::kHkdfSha1}};
  for (const auto &f : files) {
    SCOPED_TRACE(f.file);
    size_t n = 0;
    // One file puts a blank line between L and PRK: the inputs then come
    // in one case and the outputs in the next.
    Bytes ikm, salt, info;
    size_t len = 0;
    for (auto &c : quzlc_test::read_vector_cases(f.file)) {
      auto &tc = c.test_case;
      SCOPED_TRACE(c.line);
      if (auto v = tc.consume_optional_bytes("IKM").value()) {
        ikm = *v;
        salt = tc.consume_bytes("salt").value();
        info = tc.consume_bytes("info").value();
        len = tc.consume_usize("L").value();
      }
      auto prk_bytes = tc.consume_optional_bytes("PRK").value();
      if (!prk_bytes) continue;  // "COUNT = n" stands alone, or inputs only
      const Bytes okm = tc.consume_bytes("OKM").value();
      Bytes out(len);
      const hkdf::Prk prk = hkdf::Salt(*f.alg, salt).extract(ikm);
      auto x = prk.expand({info}, hkdf::Len{len});
      ASSERT_TRUE(x.is_ok());
      ASSERT_TRUE(x.value().fill(out).is_ok());
      EXPECT_EQ(okm, out);
      Bytes out2(len);
      const hkdf::Prk p = hkdf::Prk::new_less_safe(*f.alg, *prk_bytes);
      ASSERT_TRUE(p.expand({info}, hkdf::Len{len}).value().fill(out2).is_ok());
      EXPECT_EQ(okm, out2);
      n++;
    }
    EXPECT_GE(n, 3u);
  }
}

TEST(ApiHkdf, InfoPiecesAndLimits) {
  const Bytes secret(32, 0x11), salt = {1, 2, 3};
  const hkdf::Prk prk = hkdf::Salt(hkdf::kHkdfSha256, salt).extract(secret);
  // Pieces join to the same info as their concatenation, below, at and
  // above the 80-byte stack buffer.
  for (size_t total : {0, 1, 79, 80, 81, 300}) {
    SCOPED_TRACE(total);
    Bytes info(total);
    for (size_t i = 0; i < total; i++) info[i] = static_cast<uint8_t>(i);
    const size_t a = total / 3, b = total / 2;
    const std::span<const uint8_t> whole(info);
    Bytes one(40), three(40);
    ASSERT_TRUE(prk.expand({whole}, hkdf::Len{40}).value().fill(one).is_ok());
    ASSERT_TRUE(prk.expand({whole.first(a), whole.subspan(a, b - a), whole.subspan(b)}, hkdf::Len{40})
                    .value()
                    .fill(three)
                    .is_ok());
    EXPECT_EQ(one, three);
  }
  // 255 x HashLen is the limit.
  EXPECT_TRUE(prk.expand({}, hkdf::Len{8161}).is_err());
  auto at_limit = prk.expand({}, hkdf::Len{8160});
  ASSERT_TRUE(at_limit.is_ok());
  Bytes big(8160);
  EXPECT_TRUE(at_limit.value().fill(big).is_ok());
  // A span of another length is refused and left alone.
  Bytes short_out(8159, 0xee);
  EXPECT_TRUE(at_limit.value().fill(short_out).is_err());
  EXPECT_EQ(Bytes(8159, 0xee), short_out);
}

TEST(ApiHkdf, DefaultSaltAndPrkForms) {
  const Bytes secret = {9, 9, 9};
  Bytes a(32), b(32);
  ASSERT_TRUE(hkdf::Salt::none(hkdf::kHkdfSha256).extract(secret).expand({}, hkdf::Len{32}).value().fill(a).is_ok());
  ASSERT_TRUE(hkdf::Salt(hkdf::kHkdfSha256, Bytes(32, 0)).extract(secret).expand({}, hkdf::Len{32}).value().fill(b).is_ok());
  EXPECT_EQ(a, b);

  const hkdf::Prk p64 = hkdf::Prk::new_less_safe(hkdf::kHkdfSha512, Bytes(64, 1));
  EXPECT_EQ("hkdf::Prk { algorithm: SHA512, mode: Expand { .. } }", p64.debug());
  EXPECT_THROW(hkdf::Prk::new_less_safe(hkdf::kHkdfSha512, Bytes(65, 1)), wuk::Panic);
  const hkdf::Salt s(hkdf::kHkdfSha256, secret);
  EXPECT_EQ("hkdf::Salt { algorithm: SHA256 }", s.debug());
  EXPECT_EQ("hkdf::Prk { algorithm: SHA256, mode: ExtractExpand { .. } }", s.extract(secret).debug());

  // Okm with an HKDF algorithm as its length type: HashLen bytes to the next
  // Prk or Salt.
  const hkdf::Prk first = s.extract(secret);
  const auto okm = first.expand({}, hkdf::kHkdfSha256).value();
  Bytes raw(32);
  ASSERT_TRUE(okm.fill(raw).is_ok());
  Bytes via_prk(16), direct(16);
  ASSERT_TRUE(hkdf::prk_from(okm).expand({}, hkdf::Len{16}).value().fill(via_prk).is_ok());
  ASSERT_TRUE(hkdf::Prk::new_less_safe(hkdf::kHkdfSha256, raw).expand({}, hkdf::Len{16}).value().fill(direct).is_ok());
  EXPECT_EQ(direct, via_prk);
  EXPECT_EQ(hkdf::kHkdfSha256, hkdf::salt_from(okm).algorithm());

  // An HMAC key of HashLen bytes of HKDF output.
  namespace hmac = quzlc::api::hmac;
  const auto key_okm = first.expand({}, hmac::kHmacSha384).value();
  Bytes key_bytes(48);
  ASSERT_TRUE(key_okm.fill(key_bytes).is_ok());
  const Bytes msg = {5, 6};
  const auto t1 = hmac::sign(hmac::Key::from_okm(key_okm), msg);
  const auto t2 = hmac::sign(hmac::Key(hmac::kHmacSha384, key_bytes), msg);
  EXPECT_EQ(Bytes(t2.bytes().begin(), t2.bytes().end()), Bytes(t1.bytes().begin(), t1.bytes().end()));
}

}  // namespace
