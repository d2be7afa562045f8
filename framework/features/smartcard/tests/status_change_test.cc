// Status-change waits with and without the PnP-notification pseudo-reader,
// and their cancellation, against the scripted service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "pcsc/scard_status_change.hpp"
#include "scripted_pcsc.hpp"

namespace {

namespace sc = zul::features::smartcard;
using ::testing::Contains;
using ::testing::ElementsAre;

// Owned std::string copy, because record() and the expectations below work on std::string names.
const std::string kStatusTestPnp(sc::kPnpNotificationReader);

// Googletest builds a new fixture for each test, so a test starts with an empty call log and a
// fresh WaitControl. Both objects are shared pointers because handle_get_status_change takes them
// that way.
struct StatusChangeFixture : ::testing::Test {
  std::shared_ptr<sc::testing::ScriptedPcsc> pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  std::shared_ptr<sc::WaitControl> wait = std::make_shared<sc::WaitControl>();
  // Entries start with current state 0x10 and event state 0. The two differ on purpose: an event
  // state of 0 means the entry was left alone, 0x10 that the current state was copied over, and
  // another value that an event was reported.
  sc::GetStatusChange record(std::vector<std::string> names) {
    sc::GetStatusChange r;
    r.context = 500;
    r.timeout = 0xFFFFFFFF;
    for (auto &n : names) r.reader_states.push_back({n, 0x10, 0, {}});
    return r;
  }
  // Empties the call log as it counts, so a later count sees only the calls made after this one.
  // The rfind at position 0 is a prefix test.
  std::size_t count(const std::string &prefix) {
    auto calls = pcsc->take_calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
  }
};

TEST_F(StatusChangeFixture, WithoutThePseudoReaderOneCallNoThreads) {
  EXPECT_EQ(sc::kPnpNotificationReader.size(), 20u);
  auto r = record({"A", "B"});
  auto rv = sc::handle_get_status_change(pcsc, r, 500, 1000, wait);
  ASSERT_TRUE(rv.is_ok());
  EXPECT_EQ(rv.value(), 0u);
  EXPECT_EQ(r.reader_states[0].event_state, 0x22u);
  // The timeout in the log is the 1000 passed as an argument, not the 0xFFFFFFFF stored in the
  // record. ElementsAre also rules out a context established on the side.
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("status_change 500 1000 2"));
}

TEST_F(StatusChangeFixture, AnotherReaderCountIsAPnpEvent) {
  // Three scripted readers against two real names in the request: the pseudo-reader itself does
  // not count. The blocking status call cannot deliver the result, so it has to come from the
  // reader count.
  pcsc->readers = {"A", "B", "C"};
  pcsc->status_change_blocks = true;
  auto r = record({"A", kStatusTestPnp, "B"});
  auto rv = sc::handle_get_status_change(pcsc, r, 500, 0xFFFFFFFF, wait);
  ASSERT_TRUE(rv.is_ok());
  EXPECT_EQ(rv.value(), 0u);
  ASSERT_EQ(r.reader_states.size(), 3u);
  EXPECT_EQ(r.reader_states[1].reader_name, kStatusTestPnp);
  EXPECT_EQ(r.reader_states[1].event_state, sc::kStateChanged);
  // Real readers report no change by taking over their current state, 0x10, instead of keeping the
  // initial 0.
  EXPECT_EQ(r.reader_states[0].event_state, r.reader_states[0].current_state);
  EXPECT_EQ(r.reader_states[2].event_state, r.reader_states[2].current_state);
}

TEST_F(StatusChangeFixture, AReaderChangeLeavesThePseudoReaderAsItWas) {
  // Two readers on both sides, so the count gives no event and the status call, which does not
  // block here, decides the outcome. The pseudo-reader comes first this time, which shows that
  // results go back to the right positions.
  pcsc->readers = {"A", "B"};
  auto r = record({kStatusTestPnp, "A", "B"});
  auto rv = sc::handle_get_status_change(pcsc, r, 500, 0xFFFFFFFF, wait);
  ASSERT_TRUE(rv.is_ok());
  EXPECT_EQ(rv.value(), 0u);
  EXPECT_EQ(r.reader_states[0].event_state, 0u);
  EXPECT_EQ(r.reader_states[1].event_state, 0x22u);
  // The watch established and released its own context.
  auto calls = pcsc->take_calls();
  EXPECT_THAT(calls, Contains("establish 2"));
  EXPECT_THAT(calls, Contains("release 4096"));
}

TEST_F(StatusChangeFixture, OnlyThePseudoReader) {
  pcsc->readers = {"A"};
  auto r = record({kStatusTestPnp});
  auto rv = sc::handle_get_status_change(pcsc, r, 500, 0, wait);
  ASSERT_TRUE(rv.is_ok());
  EXPECT_EQ(rv.value(), 0u);
  EXPECT_EQ(r.reader_states[0].event_state, sc::kStateChanged);
  // With no real name left there is nothing to wait for, so the status call is skipped altogether.
  EXPECT_EQ(count("status_change"), 0u);

  pcsc->establish_rv = 0x8010001D;
  // The reader count matches here, one against one, so the changed mark on the pseudo-reader stems
  // from the failed establish, whose code is also the result.
  auto failed = record({"A", kStatusTestPnp});
  pcsc->status_change_blocks = true;
  auto code = sc::handle_get_status_change(pcsc, failed, 500, 0, wait);
  ASSERT_TRUE(code.is_ok());
  EXPECT_EQ(code.value(), 0x8010001Du);
  EXPECT_EQ(failed.reader_states[1].event_state, sc::kStateChanged);
}

TEST_F(StatusChangeFixture, RemoteCancelEndsTheWaitWithCancelled) {
  pcsc->readers = {"A"};
  pcsc->status_change_blocks = true;
  sc::SCardContextMap map(pcsc);
  map.insert(500, 7);
  auto use = map.get(500, 7).value();
  map.set_cancel_required(500, 7, true);
  for (auto names : {std::vector<std::string>{"A", kStatusTestPnp}, std::vector<std::string>{"A"}}) {
    auto r = record(names);
    auto waiter = std::async(std::launch::async, [&] {
      return sc::handle_get_status_change(pcsc, r, use.context, 0xFFFFFFFF, use.wait);
    });
    std::future_status done = std::future_status::timeout;
    for (int i = 0; i < 500 && done != std::future_status::ready; ++i) {
      // A cancel may arrive before the waiter has started to wait, so it is repeated every 10 ms,
      // for about five seconds at most.
      map.cancel(500);
      done = waiter.wait_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(done, std::future_status::ready);
    auto rv = waiter.get();
    ASSERT_TRUE(rv.is_ok());
    EXPECT_EQ(rv.value(), sc::rv::kCancelled) << names.size();
    map.set_cancel_required(500, 7, false);
    {
      std::lock_guard lock(use.wait->mutex);
      // Once the requirement is withdrawn the stop flag has to be down, since the second pass
      // reuses the same WaitControl.
      EXPECT_FALSE(use.wait->stop);
    }
    map.set_cancel_required(500, 7, true);
  }
}

}  // namespace
