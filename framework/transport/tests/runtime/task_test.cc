#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// Pending on its first poll, ready on the second; records whether every poll
// came with the context it was expected to get.
struct ContextProbe {
  Context *const *expected;
  std::atomic<int> *wrong;
  bool polled = false;
  Poll<void> poll(Context &cx) {
    if (&cx != *expected) wrong->fetch_add(1);
    if (polled) return ready();
    polled = true;
    return pending;
  }
};

Task<void> probe_loop(Context *const *expected, std::atomic<int> *wrong, int rounds) {
  for (int i = 0; i < rounds; ++i) co_await ContextProbe{expected, wrong};
}

}  // namespace

// A task resumed by another thread polls what it awaits next with that
// thread's context. Two threads take turns polling one task: a context slot
// cached across the suspension would hand the probe the other thread's
// context (or none, a panic).
TEST(Task, AwaitAfterResumingOnAnotherThreadSeesThatThreadsContext) {
  constexpr int kRounds = 50;
  Context *expected = nullptr;
  std::atomic<int> wrong{0};
  auto task = probe_loop(&expected, &wrong, kRounds);
  std::atomic<int> turn{0};
  std::atomic<bool> finished{false};
  std::string failure;
  auto poller = [&](int me) {
    Waker w;
    Context cx(w);
    for (;;) {
      int t;
      while ((t = turn.load()) % 2 != me && !finished.load()) std::this_thread::yield();
      if (finished.load()) return;
      expected = &cx;
      try {
        if (task.poll(cx).ready()) finished = true;
      } catch (const std::exception &e) {
        failure = e.what();
        finished = true;
      }
      turn.store(t + 1);
    }
  };
  std::thread a(poller, 0), b(poller, 1);
  a.join();
  b.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(turn.load(), kRounds + 1) << "each poll ends one probe and starts the next";
}

// The same on the runtime's workers: tasks that yield between awaits move
// between workers, and every future they await is polled with the waker of
// its own task.
TEST(Task, AwaitAfterMovingToAnotherWorkerWakesItsOwnTask) {
  struct WakerProbe {
    std::optional<Waker> *mine;
    std::atomic<int> *wrong;
    bool polled = false;
    Poll<void> poll(Context &cx) {
      if (!*mine) *mine = cx.waker();
      else if (!(*mine)->will_wake(cx.waker())) wrong->fetch_add(1);
      if (polled) return ready();
      polled = true;
      cx.waker().wake();
      return pending;
    }
  };
  std::atomic<int> wrong{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.push_back(runtime().spawn([](std::atomic<int> *wrong) -> Task<void> {
      std::optional<Waker> mine;
      for (int i = 0; i < 200; ++i) co_await WakerProbe{&mine, wrong};
    }(&wrong)));
  for (auto &h : tasks) runtime().block_on(std::move(h));
  EXPECT_EQ(wrong.load(), 0);
}
