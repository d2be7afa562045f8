#include <gtest/gtest.h>

#include <atomic>

#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"

using namespace wuk::rt;
using namespace std::chrono_literals;

namespace {
Task<int> add(int a, int b) { co_return a + b; }
Task<int> nested() {
  int x = co_await add(1, 2);
  co_await sleep(1ms);
  co_return x + co_await add(3, 4);
}
}  // namespace

TEST(Task, SpawnAndAwait) {
  auto v = runtime().block_on(nested());
  EXPECT_EQ(v, 10);
  auto h = runtime().spawn(nested());
  EXPECT_EQ(runtime().block_on(std::move(h)), 10);
}

TEST(Task, SelectWithTimeout) {
  auto [tx, rx] = oneshot<int>();
  auto r = runtime().block_on([](OneshotReceiver<int> rx) -> Task<int> {
    auto racing = select(rx, sleep(5ms));
    auto s = co_await std::move(racing);
    co_return static_cast<int>(s.index());
  }(std::move(rx)));
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Task, PanicReachesJoiner) {
  auto h = runtime().spawn([]() -> Task<int> {
    co_await yield_now();
    wuk::panic("boom");
    co_return 1;
  }());
  try {
    runtime().block_on(std::move(h));
    FAIL();
  } catch (const JoinError &e) {
    EXPECT_TRUE(e.is_panic());
    EXPECT_STREQ(e.what(), "task panicked: boom");
  }
}

TEST(Task, DropCancels) {
  struct Flag {
    std::atomic<bool> *f;
    ~Flag() { f->store(true); }
  };
  std::atomic<bool> dropped{false};
  {
    auto h = runtime().spawn([](std::atomic<bool> *d) -> Task<void> {
      Flag f{d};
      co_await Never<>{};
    }(&dropped));
    runtime().block_on(sleep(1ms));
  }
  runtime().block_on([](std::atomic<bool> *d) -> Task<void> {
    while (!d->load()) co_await sleep(1ms);
  }(&dropped));
  EXPECT_TRUE(dropped.load());
}

TEST(Task, BlockOnInsideAWorkerIsRefused) {
  auto r = runtime().block_on(runtime().spawn([]() -> Task<bool> {
    try {
      runtime().block_on(sleep(1ms));
    } catch (const wuk::Panic &) {
      co_return true;
    }
    co_return false;
  }()));
  EXPECT_TRUE(r);
}
