/*
 * Exercises the process-wide runtime and its bridge to GLib main contexts. Configuration is fixed
 * by whichever comes first, an explicit configure_once or the first use of runtime(), so the test
 * that needs one worker runs inside in_own_process. Results are observed from outside:
 * capture_logs supplies the warnings, and /proc supplies the thread names. The main context tests
 * iterate their own GMainContext by hand until a callback or task sets a flag.
 */
#include <condition_variable>
#include <mutex>
#include "wuk/runtime/main_context.h"

#include "helpers.h"

using namespace wt;

namespace {
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
  while (const char *tid = g_dir_read_name(dir)) {
    gchar *comm = nullptr;
    std::string path = std::string("/proc/self/task/") + tid + "/comm";
    // A thread can exit between the listing and this read; the read then fails and the thread is
    // left out.
    if (g_file_get_contents(path.c_str(), &comm, nullptr, nullptr)) {
      // The kernel ends comm with a newline, which would defeat the exact match in count_named.
      // g_strstrip trims in place and returns the same buffer, so the text is copied before
      // g_free.
      out.push_back(g_strstrip(comm));
      g_free(comm);
    }
  }
  g_dir_close(dir);
  return out;
}
std::size_t count_named(const std::string &n) {
  auto names = thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), n));
}
}  // namespace

TEST(SharedRuntime, WorkerCountCap) {
  auto logs = capture_logs();
  struct Case {
    // An empty cpus means the count is unknown and is taken as 1, so a request for 2 becomes 1. An
    // empty request stays empty and logs nothing, even with 8 CPUs known.
    std::optional<std::size_t> requested, cpus, expected;
    const char *warning;
  } cases[] = {
      {64, 8, 8, "Requested 64 runtime worker threads, only 8 CPUs available: using 8"},
      {8, 8, 8, nullptr},
      {3, 8, 3, nullptr},
      {2, std::nullopt, 1, "Requested 2 runtime worker threads, only 1 CPUs available: using 1"},
      {std::nullopt, 8, std::nullopt, nullptr},
  };
  for (auto &c : cases) {
    // The captured log keeps growing across cases, so each case compares against the size it
    // started from.
    auto before = logs->snapshot().size();
    EXPECT_EQ(wuk::rt::detail::cap_worker_count(c.requested, c.cpus), c.expected);
    auto lines = logs->snapshot();
    if (c.warning) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().text, c.warning);
      EXPECT_EQ(lines.back().level, log::Level::Warn);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
}

TEST(SharedRuntime, ConfigureOnceThenBuild) {
  // Before anything started the shared runtime.
  in_own_process([] {
    auto logs = capture_logs();
    configure_once(1);
    // Even an identical second configuration is refused and logged. The count of 1 below also
    // shows that the first call logged nothing.
    configure_once(1);
    EXPECT_EQ(logs->count("Shared runtime configuration already fixed: ignoring RuntimeConfig { worker_threads: "
                          "Some(1) } (effective: Some(RuntimeConfig { worker_threads: Some(1) }))"),
              1u);
    EXPECT_EQ(runtime().worker_count(), 1u);
    EXPECT_EQ(&runtime(), &runtime());
    // A new thread may not carry its name yet, hence the polling. Blocking threads use the same
    // name, so the count is 1 only while no blocking job has run in this process.
    eventually([] { return count_named("wuk/shared-rt") == 1; });
  });
}

TEST(SharedRuntime, DefaultIsOneWorkerPerCpuAndLaterConfigurationIsRefused) {
  auto logs = capture_logs();
  // This first use builds the runtime with defaults, which is what makes the configure_once after
  // it too late.
  EXPECT_EQ(runtime().worker_count(), available_parallelism().value_or(1));
  configure_once(std::nullopt);
  EXPECT_EQ(logs->count("Shared runtime configuration already fixed: ignoring RuntimeConfig { worker_threads: None } "
                        "(effective: Some(RuntimeConfig { worker_threads: None }))"),
            1u);
}

TEST(SharedRuntime, ContextsAndBlockingPool) {
  EXPECT_FALSE(is_within_runtime());
  EXPECT_TRUE(run([]() -> Task<bool> { co_return is_within_runtime(); }()));
  auto in_task = run(runtime().spawn([]() -> Task<bool> { co_return is_within_runtime(); }()));
  EXPECT_TRUE(in_task);
  auto blocking = run(spawn_blocking_on_runtime([] {
    // Linux limits a thread name to 16 bytes including the terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) + (is_within_runtime() ? "+rt" : "");
  }));
  EXPECT_EQ(blocking, "wuk/shared-rt+rt");
  // An exception thrown in a blocking job does not escape on its own thread; it reaches the waiter
  // as JoinError.
  EXPECT_THROW(run(spawn_blocking_on_runtime([]() -> int { throw std::runtime_error("x"); })), JoinError);
  EXPECT_THROW((void)spawn(Never<>{}), wuk::Panic) << "spawn outside a runtime context";
}

// Blocking jobs queued back to back each get a thread, even while an idle
// thread has been told to wake but has not taken its job yet: here every
// job waits until all of them run at once.
TEST(SharedRuntime, BlockingJobsQueuedBackToBackRunTogether) {
  (void)run(spawn_blocking_on_runtime([] { return 0; }));  // leaves an idle thread
  constexpr int kJobs = 16;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, together = 0;
  // The call inside decltype is never evaluated; it only names the handle type and queues no job.
  std::vector<decltype(spawn_blocking_on_runtime([] { return 0; }))> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(spawn_blocking_on_runtime([&] {
      std::unique_lock l(m);
      ++arrived;
      cv.notify_all();
      // Waiting releases the mutex so that the others can arrive. If one job stayed queued,
      // arrived would stop at 15 until a wait timed out, leaving together below 16 instead of
      // hanging the test.
      bool all = cv.wait_for(l, std::chrono::seconds(5), [&] { return arrived == kJobs; });
      together += all ? 1 : 0;
      return 0;
    }));
  // The jobs hold references to the locals above, so all of them must finish before the test
  // returns.
  for (auto &j : jobs) (void)run(std::move(j));
  EXPECT_EQ(together, kJobs);
}

TEST(SharedRuntime, RuntimeFutureDroppedOnTheMainThread) {
  GMainContext *ctx = g_main_context_new();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // A future holding a runtime timer, polled once and dropped from a plain thread.
    RuntimeFuture<Sleep> f(sleep(10s));
    // Polling by hand needs a waker; the future is still pending when the scope ends, so its timer
    // is dropped on this thread.
    auto p = std::make_shared<wuk::rt::detail::Parker>();
    Waker w(p);
    Context cx(w);
    EXPECT_TRUE(f.poll(cx).is_pending());
  }
  // A fresh timer must still complete and deliver after that drop.
  spawn_and_deliver(ctx, []() -> Task<int> {
    co_await sleep(1ms);
    co_return 5;
  }(), [done](Outcome<int> o) {
    EXPECT_TRUE(o.ok());
    EXPECT_EQ(*o.value, 5);
    done->store(true);
  });
  while (!done->load()) g_main_context_iteration(ctx, TRUE);
  g_main_context_unref(ctx);
}

TEST(MainContext, SpawnLocalPollsOnTheContextThread) {
  GMainContext *ctx = g_main_context_new();
  auto seen = std::make_shared<std::vector<bool>>();
  auto finished = std::make_shared<bool>(false);
  auto main_thread = std::this_thread::get_id();
  // State is passed as parameters because a coroutine copies those into its frame, whereas
  // captures would die with the temporary lambda.
  spawn_local(ctx, [](std::shared_ptr<std::vector<bool>> seen, std::shared_ptr<bool> fin,
                      std::thread::id main) -> Task<void> {
    seen->push_back(std::this_thread::get_id() == main);
    co_await sleep(2ms);  // woken from a runtime thread
    seen->push_back(std::this_thread::get_id() == main);
    // The runtime context is present during the poll even though the thread is the one iterating
    // the main context.
    seen->push_back(is_within_runtime());
    *fin = true;
  }(seen, finished, main_thread));
  while (!*finished) g_main_context_iteration(ctx, TRUE);
  EXPECT_EQ(*seen, (std::vector<bool>{true, true, true}));
  // A panic delivered to the main context as an outcome.
  bool delivered = false;
  spawn_and_deliver(ctx, []() -> Task<int> {
    wuk::panic("bad");
    // This co_return makes the lambda a coroutine, so the panic happens when the task is polled
    // and not while spawn_and_deliver's arguments are evaluated.
    co_return 1;
  }(), [&](Outcome<int> o) {
    EXPECT_FALSE(o.ok());
    EXPECT_EQ(wuk::panic_message(o.panic), "bad");
    delivered = true;
  });
  while (!delivered) g_main_context_iteration(ctx, TRUE);
  g_main_context_unref(ctx);
}

#include <wuk/wuk-runtime.h>

TEST(SharedRuntime, CConfigurationWithZeroMeansDefault) {
  auto logs = capture_logs();
  // Zero is turned into an empty worker count, the same value as configure_once(std::nullopt).
  wuk_runtime_configure_once(0);
  EXPECT_EQ(logs->count("Requested invalid 0 runtime worker threads, switching to default"), 1u);
  EXPECT_EQ(runtime_config()->worker_threads, std::nullopt);
}

TEST(SharedRuntime, ParsePanicInfo) {
  auto [loc, msg] = parse_panic_info({std::make_exception_ptr(wuk::Panic("bad")), "src/a.cc", 12, 5});
  EXPECT_EQ(loc, "src/a.cc:12:5");
  EXPECT_EQ(msg, "bad");
  // A payload that is not a panic, here an int, yields no message rather than an error.
  auto [loc2, msg2] = parse_panic_info({std::make_exception_ptr(7), "b.cc", 1, 1});
  EXPECT_EQ(msg2, std::nullopt);
}
