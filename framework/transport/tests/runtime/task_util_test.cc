/*
 * Exercises the small task helpers one at a time, in tests that share no state. Where waiting
 * matters, the future runs on the runtime through `run`; where a single poll must settle the
 * outcome, the test builds a `Waker` and `Context` and polls by hand, so a pending result fails at
 * once instead of blocking. Misuse is expected to surface as a `wuk::Panic` with a fixed message.
 */
#include "wuk/runtime/task_util.h"

#include "helpers.h"

using namespace wt;

TEST(SetOnce, SetTwiceAndWaiters) {
  auto cell = std::make_shared<wuk::SetOnce<std::string>>();
  auto waiters = run([](std::shared_ptr<wuk::SetOnce<std::string>> c) -> Task<std::vector<std::string>> {
    std::vector<JoinHandle<std::string>> hs;
    for (int i = 0; i < 4; ++i)
      hs.push_back(spawn([](std::shared_ptr<wuk::SetOnce<std::string>> c) -> Task<std::string> {
        // `get()` yields a reference to the stored string; `co_return` copies it, while the task's
        // own `c` keeps the cell alive.
        std::reference_wrapper<const std::string> v = co_await c->get();
        co_return v.get();
      }(c)));
    // Gives the four tasks time to suspend in `get()`, so that `set` has waiters to wake; one
    // arriving later would still read "first".
    co_await sleep(5ms);
    EXPECT_TRUE(c->set("first").is_ok());
    auto second = c->set("second");
    EXPECT_TRUE(second.is_err());
    EXPECT_EQ(second.error().kind, wuk::SetOnceErrorKind::AlreadySet);
    EXPECT_EQ(second.error().value, "second");
    std::vector<std::string> out;
    for (auto &h : hs) out.push_back(co_await std::move(h));
    co_return out;
  }(cell));
  EXPECT_EQ(waiters, std::vector<std::string>(4, "first"));
  EXPECT_EQ(*cell->try_get(), "first");
  // get after set completes at once
  auto p = std::make_shared<wuk::rt::detail::Parker>();
  Waker w(p);
  Context cx(w);
  auto f = cell->get();
  EXPECT_TRUE(f.poll(cx).ready());
}

TEST(GetOnce, ExactlyOneCallerGetsTheValue) {
  wuk::GetOnce<int> once(5);
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (once.get()) got.fetch_add(1);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(got.load(), 1);
  // The value went to one of the threads, so a later call finds none.
  EXPECT_FALSE(once.get());
}

TEST(TaskResult, PanicPayloads) {
  struct Case {
    std::function<void()> thrower;
    const char *message;
  } cases[] = {
      {[] { wuk::panic("boom"); }, "boom"},
      {[] { throw std::runtime_error("described"); }, "described"},
      {[] { throw 42; }, "<N/A>"},
  };
  auto logs = capture_logs();
  for (auto &c : cases) {
    auto g = runtime().enter();
    auto r = wuk::TaskResult<int>::spawn_task([](std::function<void()> f) -> Task<int> {
      // Suspends first, so the throw comes from a resumed task, not its first poll.
      co_await yield_now();
      f();
      co_return 1;
    }(c.thrower));
    auto outcome = run(r.result_owned());
    ASSERT_TRUE(outcome.is_panic());
    EXPECT_EQ(outcome.panic_error().display(), std::string("task panicked: ") + c.message);
    // `logs` spans all the cases; the count stays at 1 because each message differs.
    EXPECT_EQ(logs->count(std::string("Panic: ") + c.message), 1u);
  }
  auto g = runtime().enter();
  auto ok = wuk::TaskResult<int>::spawn_task([]() -> Task<int> { co_return 7; }());
  EXPECT_EQ(run(ok.result_owned()).value(), 7);
}

TEST(WorkerError, Display) {
  EXPECT_EQ(wuk::WorkerError<TestError>::handle_drop().display(), "HandleDrop");
  EXPECT_EQ(wuk::WorkerError<TestError>::error(TestError{"x"}).display(), "error: x");
}

TEST(ReusableFuture, ReusesBlockAndRefusesTerminatedPoll) {
  wuk::ReusableFuture<int> slot;
  auto p = std::make_shared<wuk::rt::detail::Parker>();
  Waker w(p);
  Context cx(w);
  slot.set(ReadyFuture<int>(1));
  const void *block = slot.block();
  // Taking the value terminates the slot: it must be `set` again before another poll.
  EXPECT_EQ(slot.poll(cx).take(), 1);
  try {
    (void)slot.poll(cx);
    FAIL();
  } catch (const wuk::Panic &e) {
    EXPECT_STREQ(e.what(), "cannot poll a terminated future");
  }
  slot.set(ReadyFuture<int>(2));
  EXPECT_EQ(slot.block(), block) << "same type: no new allocation";
  EXPECT_EQ(slot.poll(cx).take(), 2);
}

TEST(Timer, StartTwiceAndRestart) {
  wuk::Timer t(1ms);
  t.start();
  try {
    t.start();
    FAIL();
  } catch (const wuk::Panic &e) {
    EXPECT_STREQ(e.what(), "Timer already started");
  }
  // The refused second `start` left the first one running; its expiry clears the started state,
  // which is what allows the restart below.
  run(poll_fn([&](Context &cx) { return t.poll(cx); }));
  EXPECT_FALSE(t.is_started());
  t.start();
  run(poll_fn([&](Context &cx) { return t.poll(cx); }));
  wuk::Timer idle(1ms);
  EXPECT_THROW(run(poll_fn([&](Context &cx) { return idle.poll(cx); })), wuk::Panic);
}

TEST(DropGuard, SharedRunsOnceWhenLastCopyGoes) {
  struct Count {
    int *n;
    // Counts through a pointer, so the result outlives the guard that consumes this object.
    void execute() && { ++*n; }
  };
  int n = 0;
  auto a = wuk::DropGuard<Count>::shared(Count{&n});
  auto b = a;
  auto c = a;
  b.reset();
  a.reset();
  // `c` still holds the guard here: two of three resets run nothing, the third runs `execute`
  // once.
  EXPECT_EQ(n, 0);
  c.reset();
  EXPECT_EQ(n, 1);
}

TEST(Origin, Display) {
  EXPECT_STREQ(wuk::to_string(wuk::Origin::Local), "Local");
  EXPECT_STREQ(wuk::to_string(wuk::Origin::Remote), "Remote");
}
