// Retries of the main channel's opening: attempt budget, back-off delays,
// the busy-gateway budget and the 3 s rule, with an injected clock.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdint>
#include <vector>

#include <zul/session/connection_open.hpp>
#include <zul/session/status.hpp>
#include <zul/zul-channel-enums.h>

using namespace zul::session;

namespace {

struct OpenFakeClock {
  std::int64_t now_us = 1'000'000;
  MonotonicClock fn() {
    return [this] { return now_us; };
  }
};

struct Errors {
  GError *network = new_connection_error(ConnectionError::NetworkIoError, "connection refused");
  GError *tls = new_connection_error(ConnectionError::TlsError, "certificate not trusted");
  GError *io = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "stream closed");
  GError *protocol1 = g_error_new_literal(ZUL_PROTOCOL_ERROR, 1, "retryable refusal");
  GError *busy = g_error_new_literal(ZUL_PROTOCOL_ERROR, 17, "gateway busy");
  GError *refused = g_error_new_literal(ZUL_PROTOCOL_ERROR, 5, "authentication failed");
  ~Errors() {
    for (GError *e : {network, tls, io, protocol1, busy, refused}) g_error_free(e);
  }
};

TEST(OpenRetryPolicy, ZeroRetriesEndsOnFirstFailureOfEitherKind) {
  Errors e;
  OpenRetryPolicy stream(0, 0);
  stream.start_attempt();
  EXPECT_FALSE(stream.stream_failed(e.network).retry);
  OpenRetryPolicy channel(0, 0);
  channel.start_attempt();
  EXPECT_FALSE(channel.channel_failed(e.io).retry);
}

TEST(OpenRetryPolicy, RetryableChannelFailuresBackOffUntilBudgetSpent) {
  Errors e;
  OpenRetryPolicy p(3, 0);
  std::vector<std::uint64_t> delays;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    p.start_attempt();
    RetryDecision d = p.channel_failed(attempt % 2 ? e.io : e.protocol1);
    if (!d.retry) break;
    EXPECT_TRUE(d.wait);
    delays.push_back(d.delay_ms);
  }
  EXPECT_EQ(p.attempts(), 4u);
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{20, 40, 80}));
}

TEST(OpenRetryPolicy, DelaysDoubleAndAreCapped) {
  Errors e;
  OpenRetryPolicy p(20, 0);
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 10; ++i) {
    p.start_attempt();
    delays.push_back(p.stream_failed(e.network).delay_ms);
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{20, 40, 80, 160, 320, 640, 1280, 2560, 2560, 2560}));
}

TEST(OpenRetryPolicy, TlsAndRefusalsAreNeverRetried) {
  Errors e;
  OpenRetryPolicy tls(5, 5);
  tls.start_attempt();
  EXPECT_FALSE(tls.stream_failed(e.tls).retry);
  OpenRetryPolicy refused(5, 5);
  refused.start_attempt();
  EXPECT_FALSE(refused.channel_failed(e.refused).retry);
}

TEST(OpenRetryPolicy, StreamOpeningOfThreeSecondsOrMoreIsNotRetried) {
  Errors e;
  struct Case {
    std::int64_t took_us;
    bool retried;
  } cases[] = {{0, true}, {2'900'000, true}, {2'999'999, true}, {3'000'000, false}, {30'000'000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.took_us);
    OpenFakeClock clock;
    OpenRetryPolicy p(5, 0, clock.fn());
    p.start_attempt();
    clock.now_us += c.took_us;
    EXPECT_EQ(p.stream_failed(e.network).retry, c.retried);
  }
}

TEST(OpenRetryPolicy, BusyGatewayWithoutBlockBudgetEndsAtOnce) {
  Errors e;
  OpenRetryPolicy p(5, 0);
  p.start_attempt();
  EXPECT_FALSE(p.channel_failed(e.busy).retry);
}

TEST(OpenRetryPolicy, BusyGatewaySwitchesToBlockBudgetAndRetriesAtOnce) {
  Errors e;
  OpenRetryPolicy p(2, 5);
  p.start_attempt();
  ASSERT_TRUE(p.stream_failed(e.network).retry);  // 20 ms
  p.start_attempt();
  ASSERT_TRUE(p.channel_failed(e.io).retry);  // 40 ms
  int busy_retries = 0;
  for (;;) {
    p.start_attempt();
    RetryDecision d = p.channel_failed(e.busy);
    if (!d.retry) break;
    EXPECT_FALSE(d.wait);
    EXPECT_EQ(d.delay_ms, 0u);
    ++busy_retries;
  }
  // Earlier failures count against the new budget.
  EXPECT_EQ(busy_retries, 3);
  EXPECT_EQ(p.maximum(), 5u);
  EXPECT_FALSE(p.backoff_enabled());
}

TEST(OpenRetryPolicy, StreamFailureAfterBusyGatewayStillWaitsBackOff) {
  Errors e;
  OpenRetryPolicy p(1, 10);
  p.start_attempt();
  ASSERT_TRUE(p.stream_failed(e.network).retry);  // 20 ms
  p.start_attempt();
  RetryDecision busy = p.channel_failed(e.busy);
  ASSERT_TRUE(busy.retry);
  EXPECT_EQ(busy.delay_ms, 0u);
  p.start_attempt();
  RetryDecision d = p.stream_failed(e.network);
  ASSERT_TRUE(d.retry);
  EXPECT_TRUE(d.wait);
  EXPECT_EQ(d.delay_ms, 40u);
  // A retryable channel failure now goes without waiting.
  p.start_attempt();
  RetryDecision c = p.channel_failed(e.io);
  ASSERT_TRUE(c.retry);
  EXPECT_FALSE(c.wait);
}

TEST(ChannelId, TakenOnceEachAndNeverReused) {
  std::uint32_t a = take_channel_id();
  std::uint32_t b = take_channel_id();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
