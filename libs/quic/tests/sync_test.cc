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

// The worker channel: no credit at first, submissions wake the receiver and
// become its credit, every clone must go before the channel reads closed.
TEST(WorkerChannel, CreditWakesAndClose) {
  auto [tx, rx] = quic::sync::worker::channel();
  auto target = std::make_shared<Counter>();
  wuk::rt::Waker w(target);
  wuk::rt::Context cx(w);
  EXPECT_EQ(rx.credit(), 0u);
  EXPECT_TRUE(rx.poll_acquire(cx).is_pending());
  tx.submit(3);
  EXPECT_EQ(target->wakes, 1);
  auto got = rx.poll_acquire(cx);
  ASSERT_TRUE(got.ready());
  EXPECT_EQ(got.value(), std::optional<uint64_t>(3));
  rx.finish(2);
  EXPECT_EQ(rx.credit(), 1u);
  // Credit left answers at once without taking more.
  tx.submit();
  auto again = rx.poll_acquire(cx);
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(again.value(), std::optional<uint64_t>(1));
  rx.finish(5);  // never below zero
  EXPECT_EQ(rx.credit(), 0u);
  EXPECT_EQ(rx.poll_acquire(cx).take(), std::optional<uint64_t>(1));  // the one submitted meanwhile
  rx.finish();

  auto second = tx.clone();
  EXPECT_TRUE(rx.poll_acquire(cx).is_pending());
  const int before = target->wakes;
  { auto gone = std::move(tx); }
  EXPECT_EQ(target->wakes, before);  // one sender is left
  EXPECT_TRUE(rx.is_open());
  second.submit(2);
  { auto gone = std::move(second); }
  // Closed, but the work submitted before is handed out first.
  EXPECT_EQ(rx.poll_acquire(cx).take(), std::optional<uint64_t>(2));
  rx.finish(2);
  auto closed = rx.poll_acquire(cx);
  ASSERT_TRUE(closed.ready());
  EXPECT_FALSE(closed.value().has_value());
}

// A sender thread against the receiver: every unit arrives, no wake is lost.
TEST(WorkerChannel, RacesLoseNoWork) {
  auto [tx, rx] = quic::sync::worker::channel();
  auto target = std::make_shared<Counter>();
  wuk::rt::Waker w(target);
  wuk::rt::Context cx(w);
  constexpr uint64_t kUnits = 20000;
  std::thread sender([tx = std::move(tx)]() mutable {
    for (uint64_t i = 0; i < kUnits; ++i) tx.submit();
  });
  uint64_t seen = 0;
  for (;;) {
    const int before = target->wakes.load();
    auto p = rx.poll_acquire(cx);
    if (p.is_pending()) {
      while (target->wakes.load() == before) std::this_thread::yield();
      continue;
    }
    if (!p.value()) break;
    seen += *p.value();
    rx.finish(*p.value());
  }
  sender.join();
  EXPECT_EQ(seen, kUnits);
}

}  // namespace
