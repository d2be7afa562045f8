#include <gtest/gtest.h>

#include "throttler/throttler.h"
#include "zul/zul-throttler.h"

namespace zul::throttler {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1h;
  Now fn() {
    return [this] { return now; };
  }
};

int admit_all(ThrottlerInner &t) {
  int n = 0;
  while (n < 1000 && t.is_incoming_connection_allowed()) ++n;
  return n;
}

TEST(Throttler, NoRateLimitTakesNoToken) {
  FakeClock clock;
  ThrottlerInner t(0, 2, 0, clock.fn());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.is_incoming_connection_allowed());
  EXPECT_EQ(t.available_tokens(), 2u);
}

TEST(Throttler, ZeroCapacityRefusesEverything) {
  FakeClock clock;
  ThrottlerInner t(5, 0, 0, clock.fn());
  EXPECT_FALSE(t.is_incoming_connection_allowed());
  clock.now += 10s;
  EXPECT_FALSE(t.is_incoming_connection_allowed());
}

TEST(Throttler, BucketDrainsAndRefills) {
  FakeClock clock;
  ThrottlerInner t(2, 3, 0, clock.fn());
  EXPECT_EQ(admit_all(t), 3);
  clock.now += 500ms;
  EXPECT_TRUE(t.is_incoming_connection_allowed());
  EXPECT_FALSE(t.is_incoming_connection_allowed());
  clock.now += 10s;
  EXPECT_EQ(admit_all(t), 3);  // capped at the capacity
}

TEST(Throttler, FractionsCarryOver) {
  FakeClock clock;
  ThrottlerInner t(1, 1, 0, clock.fn());
  EXPECT_TRUE(t.is_incoming_connection_allowed());
  clock.now += 900ms;
  EXPECT_FALSE(t.is_incoming_connection_allowed());  // under one interval: nothing credited
  clock.now += 100ms;
  EXPECT_TRUE(t.is_incoming_connection_allowed());
  // 1.5 s at rate 1: one token now, the half second carries to the next.
  clock.now += 1500ms;
  EXPECT_TRUE(t.is_incoming_connection_allowed());
  clock.now += 500ms;
  EXPECT_TRUE(t.is_incoming_connection_allowed());
}

TEST(Throttler, ClockGoingBackRefillsTheBucket) {
  FakeClock clock;
  ThrottlerInner t(1, 2, 0, clock.fn());
  EXPECT_EQ(admit_all(t), 2);
  clock.now -= 5s;
  EXPECT_EQ(admit_all(t), 2);
}

TEST(Throttler, SaturatesWithHugeRatesAndCapacities) {
  FakeClock clock;
  ThrottlerInner t(UINT32_MAX, UINT64_MAX, 0, clock.fn());
  EXPECT_TRUE(t.is_incoming_connection_allowed());
  clock.now += std::chrono::hours(24 * 365 * 100);  // a century
  EXPECT_TRUE(t.is_incoming_connection_allowed());
  EXPECT_EQ(t.available_tokens(), UINT64_MAX - 1);  // never wrapped
}

TEST(Throttler, SubNanosecondIntervalCreditsTimeOnlyOnce) {
  // Above a billion tokens a second the interval rounds to zero; an elapsed
  // time must still be credited once, not again at every call.
  FakeClock clock;
  ThrottlerInner t(2000000000u, 1000, 0, clock.fn());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.is_incoming_connection_allowed());
  EXPECT_FALSE(t.is_incoming_connection_allowed());
  clock.now += 100ns;  // 200 tokens
  int admitted = admit_all(t);
  EXPECT_EQ(admitted, 200);
}

TEST(Throttler, UserConnections) {
  FakeClock clock;
  ThrottlerInner t(0, 0, 2, clock.fn());
  EXPECT_TRUE(t.is_user_connection_allowed("alice"));
  EXPECT_EQ(t.users(), 0u);  // asking creates nothing
  EXPECT_TRUE(t.add_user_connection("alice"));
  EXPECT_TRUE(t.add_user_connection("alice"));
  EXPECT_FALSE(t.add_user_connection("alice"));
  EXPECT_FALSE(t.is_user_connection_allowed("alice"));
  EXPECT_TRUE(t.add_user_connection("Alice"));  // case matters
  EXPECT_TRUE(t.remove_user_connection("alice"));
  EXPECT_TRUE(t.is_user_connection_allowed("alice"));
  EXPECT_TRUE(t.remove_user_connection("alice"));
  EXPECT_FALSE(t.remove_user_connection("alice"));
  EXPECT_EQ(t.users(), 1u);

  ThrottlerInner unlimited(0, 0, 0, clock.fn());
  EXPECT_TRUE(unlimited.add_user_connection("bob"));
  EXPECT_TRUE(unlimited.remove_user_connection("bob"));
  EXPECT_TRUE(unlimited.remove_user_connection("bob"));
  EXPECT_TRUE(unlimited.is_user_connection_allowed("bob"));
  EXPECT_EQ(unlimited.users(), 0u);
}

TEST(ThrottlerC, ReferenceCountingAndCalls) {
  ZulThrottler *t = zul_throttler_new(0, 1, 1);
  EXPECT_TRUE(zul_throttler_is_incoming_connection_allowed(t));
  EXPECT_TRUE(zul_throttler_add_user_connection(t, "u\xff"));
  EXPECT_FALSE(zul_throttler_add_user_connection(t, "u\xef\xbf\xbd"));  // the same name once made valid
  ZulThrottler *copy = static_cast<ZulThrottler *>(g_boxed_copy(zul_throttler_get_type(), t));
  EXPECT_EQ(copy, t);
  zul_throttler_unref(t);
  EXPECT_TRUE(zul_throttler_remove_user_connection(copy, "u\xff"));
  EXPECT_TRUE(zul_throttler_is_user_connection_allowed(copy, "u\xff"));
  g_boxed_free(zul_throttler_get_type(), copy);
  EXPECT_STREQ(g_type_name(zul_throttler_get_type()), "ZulThrottler");
}

TEST(ThrottlerCDeathTest, NullArguments) {
  EXPECT_DEATH(zul_throttler_is_incoming_connection_allowed(nullptr), "assertion failed: !this\\.is_null\\(\\)");
  EXPECT_DEATH(zul_throttler_add_user_connection(nullptr, nullptr), "assertion failed: !this\\.is_null\\(\\)");
  ZulThrottler *t = zul_throttler_new(0, 0, 0);
  EXPECT_DEATH(zul_throttler_add_user_connection(t, nullptr), "assertion failed: !username\\.is_null\\(\\)");
  zul_throttler_unref(t);
}

}  // namespace
}  // namespace zul::throttler
