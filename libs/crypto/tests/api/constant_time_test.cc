// Under valgrind (quzlc_api_constant_time): HMAC verification branches only
// on its verdict, never on the key, the message or either tag.
#include <gtest/gtest.h>

#include <vector>

#include "constant_time.h"
#include "quzlc/api/hmac.h"

namespace {

namespace hmac = quzlc::api::hmac;

TEST(ApiConstantTime, HmacVerify) {
  std::vector<uint8_t> key(32), msg(100);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i * 3);
  const auto good = hmac::sign(hmac::Key(hmac::kHmacSha256, key), msg);
  for (int corrupt = 0; corrupt < 2; corrupt++) {
    std::vector<uint8_t> tag(good.bytes().begin(), good.bytes().end());
    tag[corrupt ? 31 : 0] ^= static_cast<uint8_t>(corrupt);
    CONSTTIME_SECRET(key.data(), key.size());
    CONSTTIME_SECRET(msg.data(), msg.size());
    CONSTTIME_SECRET(tag.data(), tag.size());
    const hmac::Key k(hmac::kHmacSha256, key);
    const bool ok = hmac::verify(k, msg, tag).is_ok();
    CONSTTIME_DECLASSIFY(key.data(), key.size());
    CONSTTIME_DECLASSIFY(msg.data(), msg.size());
    EXPECT_EQ(corrupt == 0, ok);
  }
}

}  // namespace
