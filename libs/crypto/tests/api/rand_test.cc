// System randomness, and HMAC keys drawn from a random source.
#include <gtest/gtest.h>

#include "fixed_random.h"
#include "quzlc/api/hmac.h"
#include "quzlc/api/rand.h"

namespace {

namespace rand = quzlc::api::rand;
namespace hmac = quzlc::api::hmac;

TEST(ApiRand, Fill) {
  // An empty buffer is a success, not an error.
  EXPECT_TRUE(rand::fill({}).is_ok());
  std::vector<uint8_t> a(32), b(32);
  rand::SystemRandom sys;
  EXPECT_TRUE(sys.fill(a).is_ok());
  EXPECT_TRUE(sys.fill(b).is_ok());
  // Two honest 32-byte draws coincide with chance 2^-256, so equality means that the buffers were
  // not filled with fresh bytes.
  EXPECT_NE(a, b);
  std::vector<uint8_t> big(1 << 20);
  EXPECT_TRUE(rand::fill(big).is_ok());
  EXPECT_EQ("SystemRandom(())", sys.debug());
}

TEST(ApiRand, GeneratedHmacKeyUsesTheSourcesBytes) {
  // 48 bytes is the SHA-384 digest length. The generated key is not read out; equal tags over one
  // message show that it was built from the source's bytes.
  const std::vector<uint8_t> key(48, 0x42);
  quzlc_test::FixedSliceSequenceRandom fixed({key});
  auto k = hmac::Key::generate(hmac::kHmacSha384, fixed);
  ASSERT_TRUE(k.is_ok());
  const std::vector<uint8_t> msg = {1, 2, 3};
  const auto expected = hmac::sign(hmac::Key(hmac::kHmacSha384, key), msg);
  const auto got = hmac::sign(k.value(), msg);
  EXPECT_EQ(std::vector<uint8_t>(expected.bytes().begin(), expected.bytes().end()),
            std::vector<uint8_t>(got.bytes().begin(), got.bytes().end()));
  rand::SystemRandom sys;
  EXPECT_TRUE(hmac::Key::generate(hmac::kHmacSha256, sys).is_ok());
}

}  // namespace
