// The endpoint's wakeup queue.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "quic/wakeup_queue.h"

namespace {

using namespace quic::endpoint;

struct CountingTarget final : wuk::rt::WakeTarget {
  std::atomic<int> wakes{0};
  void wake() noexcept override { wakes.fetch_add(1); }
};

TEST(WakeupQueue, QueuedOnceAndTheEndpointWokenOnce) {
  WakeupQueue q;
  auto target = std::make_shared<CountingTarget>();
  wuk::rt::Waker w(target);
  wuk::rt::Context cx(w);
  std::deque<uint64_t> got;
  q.poll_pending_wakeups(got, cx);  // nothing queued: the waker is kept
  EXPECT_TRUE(got.empty());
  auto a = q.handle(1), b = q.handle(2);
  a->wakeup();
  a->wakeup();
  b->waker().wake();  // as a runtime waker
  EXPECT_EQ(target->wakes, 1);
  q.poll_pending_wakeups(got, cx);
  EXPECT_EQ(got, (std::deque<uint64_t>{1, 2}));
  got.clear();
  // Still queued until handled: another wakeup adds nothing.
  a->wakeup();
  q.poll_pending_wakeups(got, cx);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(a->wakeup_handled());
  EXPECT_FALSE(a->wakeup_handled());
  // A wakeup after the step began queues the connection again.
  a->wakeup();
  EXPECT_EQ(target->wakes, 2);
  q.poll_pending_wakeups(got, cx);
  EXPECT_EQ(got, (std::deque<uint64_t>{1}));
  std::deque<uint64_t> not_empty{5};
  EXPECT_THROW(q.poll_pending_wakeups(not_empty, cx), wuk::Panic);
}

// Wakeups from several threads: every connection woken is delivered, none
// twice while queued.
TEST(WakeupQueue, FromManyThreads) {
  WakeupQueue q;
  auto target = std::make_shared<CountingTarget>();
  wuk::rt::Waker w(target);
  wuk::rt::Context cx(w);
  std::vector<std::shared_ptr<WakeupHandle>> handles;
  for (uint64_t i = 0; i < 64; ++i) handles.push_back(q.handle(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        for (auto &h : handles) h->wakeup();
    });
  for (auto &t : threads) t.join();
  std::deque<uint64_t> got;
  q.poll_pending_wakeups(got, cx);
  std::set<uint64_t> ids(got.begin(), got.end());
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(ids.size(), 64u);
}

}  // namespace
