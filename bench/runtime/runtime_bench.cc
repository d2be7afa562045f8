// The async runtime's costs: spawning and joining a task, a ping-pong between
// two tasks over channels, SPSC push/pop, and a plain std::thread +
// condition-variable ping-pong as the baseline.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wuk/runtime/runtime.h"
#include "wuk/runtime/spsc.h"
#include "wuk/runtime/sync.h"

using namespace wuk::rt;

namespace {
// Times hand-offs of small values, so nearly all the measured time is scheduling and
// synchronisation. The task benchmarks drive the runtime from runtime() by calling block_on on the
// benchmark thread, while the two-thread ones start and join their own thread inside each timed
// iteration. The three ping-pongs each run 10000 rounds and count rounds as items, so their
// items/s compare directly.
Task<int> value(int v) { co_return v; }

void BM_TaskSpawnJoin(benchmark::State &state) {
  auto &rt = runtime();
  // The result is waited for from outside any task, so each iteration includes handing it back to
  // the benchmark thread.
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(rt.spawn(value(1))));
}
BENCHMARK(BM_TaskSpawnJoin)->UseRealTime();

// Spawns a batch from inside a task and joins it there (no thread parking).
void BM_TaskSpawnJoinBatchInTask(benchmark::State &state) {
  auto &rt = runtime();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    rt.block_on([]() -> Task<void> {
      std::vector<JoinHandle<int>> hs;
      hs.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) hs.push_back(spawn(value(i)));
      for (auto &h : hs) benchmark::DoNotOptimize(co_await h);
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TaskSpawnJoinBatchInTask)->UseRealTime();

// One round trip = two channel sends and two receives between two tasks.
void BM_ChannelPingPong(benchmark::State &state) {
  auto &rt = runtime();
  constexpr int kRounds = 10000;
  for (auto _ : state) {
    auto [ping_tx, ping_rx] = channel<int>(1);
    auto [pong_tx, pong_rx] = channel<int>(1);
    // The lambda object dies with this statement while its coroutine runs on, so it captures
    // nothing: the channel ends go in as parameters, which the coroutine frame owns.
    auto ponger = rt.spawn([](Receiver<int> rx, Sender<int> tx) -> Task<void> {
      while (auto v = co_await rx.recv()) (void)co_await tx.send(*v + 1);
    }(std::move(ping_rx), std::move(pong_tx)));
    auto pinger = rt.spawn([](Sender<int> tx, Receiver<int> rx) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)co_await tx.send(i);
        benchmark::DoNotOptimize(co_await rx.recv());
      }
    }(std::move(ping_tx), std::move(pong_rx)));
    // The ponger keeps no round count: its loop ends when recv comes back empty, so this join
    // relies on the pinger's sender being gone once its rounds are done.
    rt.block_on(join(pinger, ponger));
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_ChannelPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same ping-pong with oneshot replies.
void BM_OneshotPingPong(benchmark::State &state) {
  auto &rt = runtime();
  constexpr int kRounds = 10000;
  for (auto _ : state) {
    auto [tx, rx] = channel<OneshotSender<int>>(1);
    auto server = rt.spawn([](Receiver<OneshotSender<int>> rx) -> Task<void> {
      while (auto reply = co_await rx.recv()) (void)reply->send(1);
    }(std::move(rx)));
    auto client = rt.spawn([](Sender<OneshotSender<int>> tx) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        // Every round pays for a new oneshot pair; the sending half travels to the server and the
        // receiving half stays here for the reply.
        auto p = oneshot<int>();
        auto sending = tx.send(std::move(p.first));
        (void)co_await std::move(sending);
        benchmark::DoNotOptimize(co_await p.second);
      }
    }(std::move(tx)));
    rt.block_on(join(client, server));
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_OneshotPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpscPushPop(benchmark::State &state) {
  auto [tx, rx] = wuk::spsc::channel<int>(200);
  int i = 0;
  // Push and pop alternate on one thread, so the queue holds at most one item and no contention is
  // measured.
  for (auto _ : state) {
    (void)tx.push(i++);
    benchmark::DoNotOptimize(rx.try_pop());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpscPushPop);

// Producer thread and consumer thread; per item.
void BM_SpscTwoThreads(benchmark::State &state) {
  constexpr int kItems = 1 << 20;
  for (auto _ : state) {
    auto [tx, rx] = wuk::spsc::channel<int>(200);
    std::thread p([tx = std::move(tx)]() mutable {
      // The index advances only on an accepted push, so a refused item is retried and exactly
      // kItems arrive, the count at which the consumer stops.
      for (int i = 0; i < kItems;)
        if (tx.push(i).is_ok()) ++i;
    });
    for (int got = 0; got < kItems;)
      if (rx.try_pop()) ++got;
    p.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SpscTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: two plain threads passing a token with a mutex and condition variable.
void BM_ThreadCondvarPingPong(benchmark::State &state) {
  constexpr int kRounds = 10000;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 0: ping's turn, 1: pong's turn
    std::thread pong([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock l(m);
        // The predicate is tested under the mutex, so a notify sent before this wait began is not
        // lost.
        cv.wait(l, [&] { return turn == 1; });
        turn = 0;
        cv.notify_one();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock l(m);
      turn = 1;
      // One condition variable serves both directions with notify_one because the notifier is
      // never itself waiting.
      cv.notify_one();
      cv.wait(l, [&] { return turn == 0; });
    }
    pong.join();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_ThreadCondvarPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
