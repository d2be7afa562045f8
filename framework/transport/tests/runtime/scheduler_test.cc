// How the runtime hands tasks between threads: a task woken on a worker
// continues there, a second woken task goes where an idle worker takes it,
// tasks that keep waking each other leave room for the others, and timers
// that move later or are dropped neither fire early nor wake anybody.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "helpers.h"
#include "wuk/runtime/net.h"
#include "wuk/runtime/sync.h"

namespace {

using namespace wt;

Runtime::Options workers(std::size_t n) {
  Runtime::Options o;
  o.worker_threads = n;
  o.thread_name = "wuk/test-rt";
  return o;
}

// Two tasks passing a counter back and forth record the threads they ran on.
Task<void> bounce(Receiver<int> rx, UnboundedSender<int> tx, int stop, std::shared_ptr<std::mutex> m,
                  std::shared_ptr<std::set<std::thread::id>> threads) {
  for (;;) {
    auto next = rx.recv();
    std::optional<int> v = co_await std::move(next);
    if (!v) co_return;
    {
      std::lock_guard l(*m);
      threads->insert(std::this_thread::get_id());
    }
    if (*v >= stop) {
      (void)tx.send(*v);  // ends the other one too
      co_return;
    }
    (void)tx.send(*v + 1);
  }
}

TEST(Scheduler, TasksWakingEachOtherOnAWorkerStayOnItsThread) {
  Runtime rt(workers(4));
  auto [a_tx, a_rx] = unbounded_channel<int>();
  auto [b_tx, b_rx] = unbounded_channel<int>();
  auto m = std::make_shared<std::mutex>();
  auto threads = std::make_shared<std::set<std::thread::id>>();
  // The first message is sent from inside the runtime, so both tasks are
  // woken on a worker from the start.
  auto first = rt.spawn(poll_fn([tx = b_tx](Context &) mutable -> Poll<void> {
    (void)tx.send(0);
    return ready();
  }));
  auto a = rt.spawn(bounce(std::move(a_rx), b_tx, 2000, m, threads));
  auto b = rt.spawn(bounce(std::move(b_rx), a_tx, 2000, m, threads));
  rt.block_on(std::move(first));
  rt.block_on(std::move(a));
  rt.block_on(std::move(b));
  // Every exchange after the first ran on the thread that woke it; the
  // first wake-ups may still reach a second worker.
  EXPECT_LE(threads->size(), 2u);
}

TEST(Scheduler, ASecondWokenTaskIsTakenByAnIdleWorker) {
  Runtime rt(workers(2));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = unbounded_channel<int>();
  // The spinner is woken first and keeps its worker busy until the helper,
  // woken second by the same task, has run: the helper must not wait behind it.
  auto spinner = rt.spawn(poll_fn([done, rx = std::move(rx)](Context &cx) mutable -> Poll<bool> {
    auto p = rx.poll_recv(cx);
    if (p.is_pending()) return pending;
    auto until = Clock::now() + 5s;
    while (!done->load() && Clock::now() < until) std::this_thread::yield();
    return done->load();
  }));
  auto [htx, hrx] = unbounded_channel<int>();
  auto helper = rt.spawn(poll_fn([done, hrx = std::move(hrx)](Context &cx) mutable -> Poll<void> {
    auto p = hrx.poll_recv(cx);
    if (p.is_pending()) return pending;
    done->store(true);
    return ready();
  }));
  std::this_thread::sleep_for(20ms);  // both wait on their channels
  auto waker = rt.spawn(poll_fn([tx, htx](Context &) mutable -> Poll<void> {
    (void)tx.send(1);
    (void)htx.send(1);
    return ready();
  }));
  rt.block_on(std::move(waker));
  EXPECT_TRUE(rt.block_on(std::move(spinner)));
  rt.block_on(std::move(helper));
}

TEST(Scheduler, TasksThatKeepWakingEachOtherLeaveRoomForOthers) {
  Runtime rt(workers(1));
  auto [a_tx, a_rx] = unbounded_channel<int>();
  auto [b_tx, b_rx] = unbounded_channel<int>();
  auto m = std::make_shared<std::mutex>();
  auto threads = std::make_shared<std::set<std::thread::id>>();
  // An endless exchange on the only worker...
  auto a = rt.spawn(bounce(std::move(a_rx), b_tx, INT32_MAX, m, threads));
  auto b = rt.spawn(bounce(std::move(b_rx), a_tx, INT32_MAX, m, threads));
  auto kick = rt.spawn(poll_fn([tx = b_tx](Context &) mutable -> Poll<void> {
    (void)tx.send(0);
    return ready();
  }));
  rt.block_on(std::move(kick));
  // ...still lets a task queued from outside run, and a timer fire.
  auto other = rt.spawn(poll_fn([](Context &) -> Poll<int> { return 7; }));
  EXPECT_EQ(rt.block_on(std::move(other)), 7);
  auto t0 = Clock::now();
  auto napping = rt.spawn(sleep(5ms));
  rt.block_on(std::move(napping));
  EXPECT_LT(Clock::now() - t0, 5s);
  a.abort();
  b.abort();
}

TEST(Scheduler, WakesFromOutsideReachAWorkerWaitingForIo) {
  // One worker, idle in the reactor: every wake from this thread must
  // interrupt it.
  Runtime rt(workers(1));
  for (int i = 0; i < 200; ++i) {
    auto h = rt.spawn(poll_fn([i](Context &) -> Poll<int> { return i; }));
    ASSERT_EQ(rt.block_on(std::move(h)), i);
  }
}

// The descriptors of this process.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Scheduler, RuntimesWhoseReactorWasInterruptedLeaveNoDescriptorBehind) {
  // The runtime interrupts its reactor through a descriptor of its own:
  // a runtime made and dropped again and again (as the tests do) must give
  // it back, whether its workers were interrupted from outside, from a
  // worker, or never.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    Runtime rt(workers(1 + i % 3));
    if (i % 5 == 0) continue;
    auto h = rt.spawn(poll_fn([i](Context &) -> Poll<int> { return i; }));
    ASSERT_EQ(rt.block_on(std::move(h)), i);
    auto [tx, rx] = unbounded_channel<int>();
    auto reader = rt.spawn(poll_fn([rx = std::move(rx)](Context &cx) mutable -> Poll<int> {
      auto p = rx.poll_recv(cx);
      if (p.is_pending()) return pending;
      return p.value().value_or(-1);
    }));
    auto writer = rt.spawn(poll_fn([tx, i](Context &) mutable -> Poll<void> {
      (void)tx.send(i);
      return ready();
    }));
    rt.block_on(std::move(writer));
    ASSERT_EQ(rt.block_on(std::move(reader)), i);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// ---- timers ---------------------------------------------------------------------

TEST(Scheduler, TimerMovedLaterFiresAtTheNewDeadlineNotBefore) {
  Runtime rt(workers(2));
  struct Case {
    const char *name;
    Duration first, moved_to;
  };
  const Case cases[] = {
      {"later", 20ms, 80ms},    // the expiry re-arms for the new deadline
      {"earlier", 500ms, 30ms}, // a new timer for the earlier deadline
      {"same", 30ms, 30ms},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = Clock::now();
    auto h = rt.spawn([](Duration first, Duration moved_to, Instant t0) -> Task<Instant> {
      Sleep s = sleep_until(t0 + first);
      // Armed by a first poll, then moved.
      auto once = poll_fn([&](Context &cx) -> Poll<void> {
        (void)s.poll(cx);
        return ready();
      });
      co_await std::move(once);
      s.reset(t0 + moved_to);
      co_await s;
      co_return Clock::now();
    }(c.first, c.moved_to, t0));
    Instant fired = rt.block_on(std::move(h));
    EXPECT_GE(fired - t0, c.moved_to);
    EXPECT_LT(fired - t0, c.moved_to + 2s);
  }
}

TEST(Scheduler, TimerMovedRepeatedlyWhileArmedStillFiresOnce) {
  Runtime rt(workers(1));
  // It never fires before its latest deadline. A loaded machine may let it
  // fire between two moves (its deadline passed): that is no fault.
  auto early = rt.block_on(rt.spawn([]() -> Task<bool> {
    auto deadline = Clock::now() + 10ms;
    Sleep s = sleep_until(deadline);
    // Moved later on every step, as an idle timer is on every message.
    for (int i = 1; i <= 5; ++i) {
      Sleep tick = sleep(5ms);
      auto step = poll_fn([&](Context &cx) -> Poll<int> {
        if (s.poll(cx).ready()) return 0;
        if (tick.poll(cx).ready()) return 1;
        return pending;
      });
      int r = co_await std::move(step);
      if (r == 0) co_return Clock::now() < deadline;
      deadline = Clock::now() + 20ms;
      s.reset(deadline);
    }
    co_await s;
    co_return Clock::now() < deadline;
  }()));
  EXPECT_FALSE(early);
}

struct CountingWake final : WakeTarget {
  std::atomic<int> n{0};
  void wake() noexcept override { n.fetch_add(1); }
};

TEST(Scheduler, DroppedTimersWakeNobody) {
  Runtime rt(workers(1));
  auto counter = std::make_shared<CountingWake>();
  Waker w(counter);
  Context cx(w);
  // Every timer is dropped before its deadline, which is far enough out for
  // a slow build (a sanitizer's) to arm and drop them all in time; a timer
  // that expired before its drop would rightly have woken its waiter.
  const Instant deadline = Clock::now() + 500ms;
  bool all_dropped_in_time = true;
  {
    // Dropped here while the only worker waits in the reactor: the first
    // ones wait for its next turn, enough of them are cancelled at once.
    auto g = rt.enter();
    std::vector<Sleep> sleeps;
    for (int i = 0; i < 600; ++i) {
      sleeps.emplace_back(deadline);
      ASSERT_TRUE(sleeps.back().poll(cx).is_pending());
    }
    sleeps.clear();
    all_dropped_in_time = Clock::now() < deadline;
  }
  // Dropped on a worker, between two waits in the reactor.
  auto h = rt.spawn(poll_fn([deadline](Context &cx) -> Poll<bool> {
    std::vector<Sleep> sleeps;
    for (int i = 0; i < 300; ++i) {
      sleeps.emplace_back(deadline);
      (void)sleeps.back().poll(cx);
    }
    sleeps.clear();
    return Clock::now() < deadline;
  }));
  all_dropped_in_time = rt.block_on(std::move(h)) && all_dropped_in_time;
  std::this_thread::sleep_until(deadline + 100ms);
  if (!all_dropped_in_time) GTEST_SKIP() << "the machine was too slow to drop the timers before their deadline";
  EXPECT_EQ(counter->n.load(), 0);
}

TEST(Scheduler, ALongBusyWorkerHandsTheReactorToASleepingOne) {
  Runtime rt(workers(2));
  auto t0 = Clock::now();
  // A timer that must fire on time while the other worker computes.
  auto timer = rt.spawn([](Instant t0) -> Task<Duration> {
    Sleep s = sleep_until(t0 + 100ms);
    co_await s;
    co_return Clock::now() - t0;
  }(t0));
  // Woken by its own timer on the worker waiting in the reactor (the other
  // one sleeps), then computing in 10 ms steps, each leaving more work for
  // that worker, for 600 ms.
  auto busy = rt.spawn([](Instant t0) -> Task<void> {
    Sleep s = sleep_until(t0 + 30ms);
    co_await s;
    while (Clock::now() - t0 < 700ms) {
      auto until = Clock::now() + 10ms;
      while (Clock::now() < until) {
      }
      auto y = yield_now();
      co_await std::move(y);
    }
  }(t0));
  Duration fired = rt.block_on(std::move(timer));
  rt.block_on(std::move(busy));
  // Without the hand-over it fires when the busy worker next looks at the
  // reactor, 61 steps later.
  EXPECT_LT(fired, 400ms);
}

TEST(Scheduler, WakesFromManyOutsideThreadsAllRun) {
  // Tasks woken from threads outside the runtime while its workers wait for
  // I/O, sleep, or are kept busy by two tasks waking each other: none is
  // left in the queue unseen.
  Runtime rt(workers(3));
  auto [a_tx, a_rx] = unbounded_channel<int>();
  auto [b_tx, b_rx] = unbounded_channel<int>();
  auto m = std::make_shared<std::mutex>();
  auto threads = std::make_shared<std::set<std::thread::id>>();
  auto a = rt.spawn(bounce(std::move(a_rx), b_tx, INT32_MAX, m, threads));
  auto b = rt.spawn(bounce(std::move(b_rx), a_tx, INT32_MAX, m, threads));
  (void)b_tx.send(0);
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&rt, t] {
      for (int i = 0; i < 1000; ++i) {
        auto [tx, rx] = oneshot<int>();
        auto waiter = rt.spawn([](OneshotReceiver<int> rx) -> Task<int> {
          std::optional<int> v = co_await rx;
          co_return v.value_or(-1);
        }(std::move(rx)));
        if (i % 2 == t % 2) std::this_thread::yield();
        (void)tx.send(i);  // wakes the waiter from this thread
        ASSERT_EQ(rt.block_on(std::move(waiter)), i);
      }
    });
  }
  for (auto &c : callers) c.join();
  a.abort();
  b.abort();
}

TEST(Scheduler, BlockOnWokenFromAnotherThreadAtAnyMoment) {
  // The wake comes before the caller parks, while it parks, or after: it is
  // never lost.
  Runtime rt(workers(1));
  for (int i = 0; i < 2000; ++i) {
    std::atomic<bool> flag{false};
    std::thread waker;
    bool started = false;
    rt.block_on(poll_fn([&](Context &cx) -> Poll<void> {
      if (flag.load()) return ready();
      if (!started) {
        started = true;
        waker = std::thread([&flag, w = cx.waker(), spins = (i % 40) * 50] {
          // A busy wait of varying length that the compiler cannot drop.
          for (int k = 0; k < spins; ++k) asm volatile("" ::: "memory");
          flag = true;
          w.wake();
          if (spins % 3 == 0) w.wake();  // a second wake is harmless
        });
      }
      return pending;
    }));
    waker.join();
  }
}

}  // namespace

namespace {

TEST(Scheduler, SleepingWorkersWakeForABurstAndStopWithTheRuntime) {
  // Four tasks that each wait until all four run at once: the reactor's
  // worker takes the first, and one sleeping worker is woken per further
  // task. Then the workers go back to sleep and the runtime stops them.
  for (int round = 0; round < 20; ++round) {
    Runtime rt(workers(4));
    std::this_thread::sleep_for(2ms);  // let the idle workers fall asleep
    auto running = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<bool>> tasks;
    for (int i = 0; i < 4; ++i)
      tasks.push_back(rt.spawn([](std::shared_ptr<std::atomic<int>> running) -> Task<bool> {
        running->fetch_add(1);
        auto until = Clock::now() + 5s;
        while (running->load() < 4 && Clock::now() < until) std::this_thread::yield();
        co_return running->load() == 4;
      }(running)));
    for (auto &t : tasks) EXPECT_TRUE(rt.block_on(std::move(t)));
    if (round % 2) std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

// Every worker computes (more tasks than workers, each yielding between
// steps of 100 us, so that no worker is ever idle or waits in the reactor),
// and an echo served by a task of the same runtime must still be answered:
// a busy worker polls the reactor every 61 tasks, about 6 ms here. The
// client is a plain blocking socket on this thread, so that only the
// runtime's serving is timed. The median of 21 echoes is asserted, so that
// one preemption of a loaded machine does not fail it, and loosely (50 ms).
// A runtime that stops serving I/O while its workers compute answers only
// once they stop (after 20 s), and a recv that never returns ends at its
// 10 s timeout.
TEST(Scheduler, AnEchoIsAnsweredWhileEveryWorkerComputes) {
  constexpr std::size_t kWorkers = 2;
  Runtime rt(workers(kWorkers));
  auto bound = rt.block_on(rt.spawn([]() -> Task<Result<net::TcpListener, std::error_code>> {
    co_return net::TcpListener::bind({"127.0.0.1", 0});
  }()));
  ASSERT_TRUE(bound.is_ok());
  auto listener = std::move(bound).value();
  const std::uint16_t port = listener.local_address().port;
  auto server = rt.spawn([](net::TcpListener l) -> Task<void> {
    auto accepting = l.accept();
    auto s = co_await std::move(accepting);
    if (s.is_err()) co_return;
    net::Stream peer = s.value();
    std::uint8_t buf[64];
    for (;;) {
      auto r = peer.read(buf);
      auto n = co_await std::move(r);
      if (n.is_err() || n.value() == 0) co_return;
      auto w = peer.write_all(std::span<const std::uint8_t>(buf, n.value()));
      if ((co_await std::move(w)).is_err()) co_return;
    }
  }(std::move(listener)));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  constexpr auto step = 100us;
  std::vector<JoinHandle<void>> computing;
  for (std::size_t i = 0; i < 2 * kWorkers; ++i) {
    computing.push_back(rt.spawn([](std::shared_ptr<std::atomic<bool>> stop, Duration step) -> Task<void> {
      const auto give_up = Clock::now() + 20s;
      while (!stop->load() && Clock::now() < give_up) {
        const auto until = Clock::now() + step;
        while (Clock::now() < until) {
        }
        auto y = yield_now();
        co_await std::move(y);
      }
    }(stop, step)));
  }

  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  std::vector<Duration> delays;
  for (int i = 0; i < 21; ++i) {
    const char msg[8] = {'e', 'c', 'h', 'o', static_cast<char>(i), 0, 0, '.'};
    const auto t0 = Clock::now();
    ASSERT_EQ(::send(c, msg, sizeof msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof msg));
    char back[8];
    std::size_t got = 0;
    while (got < sizeof back) {
      ssize_t n = ::recv(c, back + got, sizeof back - got, 0);
      ASSERT_GT(n, 0) << "echo " << i << " not answered";
      got += static_cast<std::size_t>(n);
    }
    delays.push_back(Clock::now() - t0);
    EXPECT_EQ(std::memcmp(msg, back, sizeof msg), 0);
  }
  ::close(c);
  stop->store(true);
  for (auto &h : computing) rt.block_on(std::move(h));
  rt.block_on(std::move(server));

  std::sort(delays.begin(), delays.end());
  const auto us = [](Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  std::printf("echo while computing: median %lld us, max %lld us\n", static_cast<long long>(us(delays[delays.size() / 2])),
              static_cast<long long>(us(delays.back())));
  EXPECT_LT(delays[delays.size() / 2], 50ms);
}
