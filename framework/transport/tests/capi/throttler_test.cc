// WukThrottler and the runtime's one-time configuration.
#include <gtest/gtest.h>
#include <wuk/wuk-runtime.h>
#include <wuk/wuk-throttler.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "main_loop.h"
#include "wuk/capi/throttler.hpp"
#include "wuk/runtime/log.h"

namespace wuk::capi {
namespace {

// Checks the throttler through its C constructor and the C++ helpers that look inside it, then the
// runtime's configure-once call. A throttler is built from a rate and a burst, read back as debug
// text, and emptied by throttler_take, which may succeed once per object. The runtime test relies
// on process-wide state: it holds only if nothing configured the runtime before it.
TEST(WukThrottler, InvalidSettingsAreRefused) {
  struct Case {
    double rate;
    guint burst;
  } cases[] = {{0.0, 1},
               {-1.0, 1},
               {std::numeric_limits<double>::infinity(), 1},
               {std::numeric_limits<double>::quiet_NaN(), 1},
               {2.0, 0}};
  for (const auto &c : cases) {
    GError *error = nullptr;
    EXPECT_EQ(wuk_throttler_new(c.rate, c.burst, &error), nullptr) << c.rate;
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
    EXPECT_STREQ(error->message, "WukThrottler: rate_hz must be positive and finite, burst must be >= 1");
    g_error_free(error);
    // The error location may be null; the refusal then shows only in the null return.
    EXPECT_EQ(wuk_throttler_new(c.rate, c.burst, nullptr), nullptr);
  }
  // This is the smallest positive double. Its reciprocal overflows to infinity, yet the rate
  // itself is positive and finite, so construction must succeed.
  WukThrottler *tiny = wuk_throttler_new(4.9e-324, 1, nullptr);
  EXPECT_NE(tiny, nullptr);
  g_object_unref(tiny);
}

TEST(WukThrottler, StartsFullWithItsInterval) {
  // Two tokens a second give a refill interval of 1000 / 2 = 500 ms.
  WukThrottler *t = wuk_throttler_new(2.0, 5, nullptr);
  ASSERT_NE(t, nullptr);
  // What a host's log shows of the object: its bucket while it holds one.
  EXPECT_EQ(throttler_debug(t),
            "WukThrottler { inner: Some(Throttler { bucket: TokenBucket { capacity: 5, refill_interval: 500ms, "
            "tokens: 5 } }) }");
  net::Throttler taken = throttler_take(t);
  EXPECT_EQ(taken.bucket().capacity(), 5u);
  EXPECT_EQ(taken.bucket().tokens(), 5u);
  EXPECT_EQ(taken.bucket().refill_interval(), std::chrono::milliseconds(500));
  EXPECT_EQ(throttler_debug(t), "WukThrottler { inner: None }");
  g_object_unref(t);
}

using ThrottlerDeathTest = test::ThreadsafeDeathTest;

TEST_F(ThrottlerDeathTest, ConsumedOnce) {
  WukThrottler *t = wuk_throttler_new(1.0, 1, nullptr);
  (void)throttler_take(t);
  EXPECT_DEATH(throttler_take(t), "throttler is always set at construction and consumed at most once");
  // The C++ constructor takes the burst first and aborts on a bad rate, where the C one reports a
  // GError.
  EXPECT_DEATH(throttler_new(1, 0.0), "assertion failed: rate_hz > 0.0 && rate_hz.is_finite\\(\\)");
  g_object_unref(t);
}

TEST(RuntimeConfiguration, ZeroMeansDefaultAndOnlyTheFirstCounts) {
  std::mutex m;
  std::vector<std::string> warnings;
  log::set_event_capture([&](log::Level level, std::string_view, std::string_view message, const std::string &) {
    if (level != log::Level::Warn) return;
    std::lock_guard lock(m);
    warnings.emplace_back(message);
  });
  wuk_runtime_configure_once(0);
  // One worker: a larger request is capped to the processor count first,
  // which differs between machines.
  wuk_runtime_configure_once(1);
  log::set_event_capture({});
  // Other warnings may arrive in between, so only the first and the last are compared.
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Requested invalid 0 runtime worker threads, switching to default");
  EXPECT_NE(warnings.back().find("ignoring RuntimeConfig { worker_threads: Some(1) }"), std::string::npos)
      << warnings.back();
  // The configuration is present although its worker count is empty: 0 is stored as "use the
  // default", and the later 1 did not replace it.
  ASSERT_TRUE(rt::runtime_config());
  EXPECT_EQ(rt::runtime_config()->worker_threads, std::nullopt);
}

}  // namespace
}  // namespace wuk::capi
