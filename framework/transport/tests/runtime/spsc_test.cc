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
    auto full = tx.push(-1);
    ASSERT_TRUE(full.is_err()) << c.capacity;
    EXPECT_EQ(full.error().item, -1) << "the newest item comes back";
    EXPECT_EQ(*rx.try_pop(), 0) << "older items stay";
    EXPECT_TRUE(tx.push(-2).is_ok()) << "after one take the next push succeeds";
    EXPECT_EQ(rx.len(), c.capacity);
  }
  EXPECT_THROW((void)wuk::spsc::channel<int>(0), wuk::Panic);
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
  EXPECT_EQ(rx.skip(5), 3u);
  EXPECT_EQ(rx.len(), 0u);
}

TEST(Spsc, DroppingProducerWakesWaitingConsumer) {
  auto [tx, rx] = wuk::spsc::channel<int>(4);
  auto got = run([](wuk::spsc::Producer<int> tx, wuk::spsc::Consumer<int> rx) -> Task<std::vector<std::optional<int>>> {
    auto producer = spawn([](wuk::spsc::Producer<int> tx) -> Task<void> {
      co_await sleep(5ms);
      (void)tx.push(1);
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
  std::thread producer([tx = std::move(tx)]() mutable {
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
      EXPECT_EQ(*v, expect++);
      s += *v;
    }
    co_return s;
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(sum, static_cast<long>(kItems) * (kItems - 1) / 2);
}
