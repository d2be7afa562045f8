// The wake-up pair.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quic/sync.h"

namespace {

struct Counter final : wuk::rt::WakeTarget {
  std::atomic<int> wakes{0};
  void wake() noexcept override { wakes.fetch_add(1); }
};

TEST(AtomicWakerPair, EachSideWakesTheOther) {
  auto [a, b] = quic::sync::atomic_waker::pair();
  auto ta = std::make_shared<Counter>(), tb = std::make_shared<Counter>();
  a.register_waker(wuk::rt::Waker(ta));
  b.register_waker(wuk::rt::Waker(tb));
  a.wake();
  EXPECT_EQ(tb->wakes, 1);
  EXPECT_EQ(ta->wakes, 0);
  a.wake();  // the registration was used up
  EXPECT_EQ(tb->wakes, 1);
  b.wake();
  EXPECT_EQ(ta->wakes, 1);
  // Dropping one handle closes the pair and wakes the other side; the
  // storage stays for the other handle, and the last one releases the
  // wakers still registered.
  EXPECT_TRUE(a.is_open());
  EXPECT_TRUE(b.is_open());
  b.register_waker(wuk::rt::Waker(tb));
  a.register_waker(wuk::rt::Waker(ta));
  std::weak_ptr<Counter> weak = ta;
  ta.reset();
  { auto moved = std::move(a); }
  EXPECT_EQ(tb->wakes, 2);
  EXPECT_FALSE(b.is_open());
  EXPECT_FALSE(weak.expired());  // a's registration is still in the storage
  { auto last = std::move(b); }
  EXPECT_TRUE(weak.expired());
}

// Two threads: every registration made before the other side's wake is
// woken; no wake is lost while a registration races it.
TEST(AtomicWakerPair, RacesLoseNoWake) {
  auto [a, b] = quic::sync::atomic_waker::pair();
  auto target = std::make_shared<Counter>();
  std::atomic<bool> stop{false};
  std::thread waker([&, b = std::move(b)]() mutable {
    while (!stop.load()) b.wake();
  });
  for (int i = 0; i < 20000; ++i) {
    int before = target->wakes.load();
    a.register_waker(wuk::rt::Waker(target));
    while (target->wakes.load() == before) std::this_thread::yield();
  }
  stop = true;
  waker.join();
  SUCCEED();
}

}  // namespace
