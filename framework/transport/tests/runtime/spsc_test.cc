/*
 * Exercises the bounded single-producer, single-consumer channel. The first tests call push,
 * try_pop, try_peek and skip directly on one thread, where a full or empty ring is reported at
 * once. The last two await the consumer, which yields items in order and then an empty optional
 * once the producer has been destroyed, so where the producer lives decides when the reading ends.
 */
#include "wuk/runtime/spsc.h"

#include "helpers.h"

using namespace wt;

TEST(Spsc, CapacityAndTheFailingPushAfterIt) {
  struct Case {
    std::size_t capacity;
  } cases[] = {{1}, {2}, {200}};
  for (auto c : cases) {
    auto [tx, rx] = wuk::spsc::channel<int>(c.capacity);
    for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(tx.push(static_cast<int>(i)).is_ok());
    // With capacity 2 the ring holds 0 and 1, and -1 is refused. Taking 0 makes room for -2,
    // leaving 1 and -2, so the length is back at the capacity.
    auto full = tx.push(-1);
    ASSERT_TRUE(full.is_err()) << c.capacity;
    EXPECT_EQ(full.error().item, -1) << "the newest item comes back";
    EXPECT_EQ(*rx.try_pop(), 0) << "older items stay";
    EXPECT_TRUE(tx.push(-2).is_ok()) << "after one take the next push succeeds";
    EXPECT_EQ(rx.len(), c.capacity);
  }
  EXPECT_THROW((void)wuk::spsc::channel<int>(0), wuk::Panic);
}

// A refused item's error names the item; an end moved from is a caller's
// fault that stops with a message, not a null dereference.
TEST(Spsc, FullErrorTextAndAMovedFromEnd) {
  auto [tx, rx] = wuk::spsc::channel<int>(1);
  ASSERT_TRUE(tx.push(1).is_ok());
  auto full = tx.push(7);
  ASSERT_TRUE(full.is_err());
  EXPECT_EQ(full.error().debug(), "ChannelFullError(7)");

  auto moved_rx = std::move(rx);
  auto moved_tx = std::move(tx);
  // Runs op and requires a panic with exactly this text; returning normally counts as a failure.
  auto says = [](auto &&op, const char *text) {
    try {
      op();
      ADD_FAILURE() << "no stop for " << text;
    } catch (const wuk::Panic &p) {
      EXPECT_STREQ(p.what(), text);
    }
  };
  says([&] { (void)rx.try_pop(); }, "consumer used after it was given up");
  says([&] { (void)rx.try_peek(); }, "consumer used after it was given up");
  says([&] { (void)rx.is_closed(); }, "consumer used after it was given up");
  says([&] { (void)tx.push(2); }, "producer used after it was given up");
  says([&] { (void)tx.is_closed(); }, "producer used after it was given up");
  // The 7 was refused earlier, so the 1 is the only item that moved along with the ring.
  EXPECT_EQ(*moved_rx.try_pop(), 1) << "the end moved to keeps the ring";
  EXPECT_FALSE(moved_tx.is_closed());
}

TEST(Spsc, PeekAndSkip) {
  auto [tx, rx] = wuk::spsc::channel<std::string>(8);
  EXPECT_EQ(rx.try_peek(), nullptr);
  ASSERT_TRUE(tx.push("a").is_ok());
  ASSERT_NE(rx.try_peek(), nullptr);
  EXPECT_EQ(*rx.try_peek(), "a");
  EXPECT_EQ(rx.len(), 1u) << "peek does not remove";
  ASSERT_TRUE(tx.push("b").is_ok());
  ASSERT_TRUE(tx.push("c").is_ok());
  // Asking for more than is queued removes what is there and returns that number, here 3 of 5.
  EXPECT_EQ(rx.skip(5), 3u);
  EXPECT_EQ(rx.len(), 0u);
}

TEST(Spsc, DroppingProducerWakesWaitingConsumer) {
  auto [tx, rx] = wuk::spsc::channel<int>(4);
  auto got = run([](wuk::spsc::Producer<int> tx, wuk::spsc::Consumer<int> rx) -> Task<std::vector<std::optional<int>>> {
    auto producer = spawn([](wuk::spsc::Producer<int> tx) -> Task<void> {
      co_await sleep(5ms);
      (void)tx.push(1);
      // Keeps the producer alive long enough for the consumer to wait on an empty ring, so the
      // wake comes from the producer's destruction and not from a push.
      co_await sleep(5ms);
    }(std::move(tx)));
    std::vector<std::optional<int>> out;
    out.push_back(co_await rx);
    out.push_back(co_await rx);  // woken when the producer goes away
    EXPECT_TRUE(rx.is_closed());
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST(Spsc, ProducerAndConsumerOnTwoThreads) {
  auto [tx, rx] = wuk::spsc::channel<int>(16);
  constexpr int kItems = 100000;
  // The thread must own the producer: left in the test's scope, it would outlive the reading loop,
  // which would then never see the end.
  std::thread producer([tx = std::move(tx)]() mutable {
    // The index advances only on an accepted push, so a full ring means retrying the same value
    // and nothing is skipped.
    for (int i = 0; i < kItems;) {
      if (tx.push(i).is_ok())
        ++i;
      else
        std::this_thread::yield();
    }
  });
  auto sum = run([](wuk::spsc::Consumer<int> rx) -> Task<long> {
    long s = 0;
    int expect = 0;
    while (auto v = co_await rx) {
      // Checks order as well as presence; a sum alone would not notice swapped items.
      EXPECT_EQ(*v, expect++);
      s += *v;
    }
    co_return s;
  }(std::move(rx)));
  producer.join();
  // The sum of 0 to 99999 is 4999950000, which does not fit in 32 bits, hence the cast before
  // multiplying.
  EXPECT_EQ(sum, static_cast<long>(kItems) * (kItems - 1) / 2);
}
