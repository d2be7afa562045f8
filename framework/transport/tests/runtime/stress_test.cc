// Many tasks on every worker thread at once: channels, select, oneshot and
// cancellation by drop. Run it under ThreadSanitizer with scripts/test-tsan.
#include "helpers.h"

using namespace wt;

namespace {
constexpr int kTasks = 10000;

struct Totals {
  std::atomic<long> via_oneshot{0};
  std::atomic<long> via_channel{0};
  std::atomic<int> cancelled_dropped{0};
  std::atomic<int> parked{0};
  std::atomic<int> timeouts{0};
};

struct DropCounter {
  Totals *t;
  ~DropCounter() { t->cancelled_dropped.fetch_add(1); }
};

Task<void> stress_task(int i, Sender<int> tx, std::shared_ptr<Totals> totals) {
  // A oneshot answered by a child task, raced against a long timeout.
  auto [reply, response] = oneshot<int>();
  auto child = spawn([](int v, OneshotSender<int> r) -> Task<void> {
    co_await yield_now();
    (void)r.send(v);
  }(i, std::move(reply)));
  auto answered = select(response, sleep(60s));
  auto s = co_await std::move(answered);
  if (s.index() == 0 && std::get<0>(s)) totals->via_oneshot.fetch_add(*std::get<0>(s));
  // A select that the timer wins: the losing receive is dropped (cancelled).
  auto [never_tx, never_rx] = oneshot<int>();
  auto timed_out = select(never_rx, sleep(std::chrono::microseconds(50 + i % 50)));
  auto t = co_await std::move(timed_out);
  if (t.index() == 1) totals->timeouts.fetch_add(1);
  // Bounded channel shared by all tasks: waits for room when it is full.
  auto sent = co_await tx.send(i);
  EXPECT_TRUE(sent.is_ok());
  co_await std::move(child);
}

Task<void> victim(std::shared_ptr<Totals> totals, std::shared_ptr<Event> parked) {
  DropCounter c{totals.get()};
  totals->parked.fetch_add(1);
  co_await parked->wait();  // never set: only an abort ends it
}
}  // namespace

TEST(Stress, TenThousandTasksChannelsSelectOneshotAndCancellation) {
  auto totals = std::make_shared<Totals>();
  auto [tx, rx] = channel<int>(64);
  auto parked = std::make_shared<Event>();
  auto consumer = runtime().spawn([](Receiver<int> rx) -> Task<long> {
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }(std::move(rx)));

  std::vector<JoinHandle<void>> workers;
  std::vector<JoinHandle<void>> victims;
  workers.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    workers.push_back(runtime().spawn(stress_task(i, tx, totals)));
    if (i % 10 == 0) victims.push_back(runtime().spawn(victim(totals, parked)));
  }
  { auto drop = std::move(tx); }
  // Cancel by drop: destroying the handles aborts the parked tasks.
  int n_victims = static_cast<int>(victims.size());
  eventually([&] { return totals->parked.load() == n_victims; });
  victims.clear();
  for (auto &w : workers) run(std::move(w));
  long expected = static_cast<long>(kTasks) * (kTasks - 1) / 2;
  EXPECT_EQ(run(std::move(consumer)), expected);
  EXPECT_EQ(totals->via_oneshot.load(), expected);
  EXPECT_EQ(totals->timeouts.load(), kTasks);
  eventually([&] { return totals->cancelled_dropped.load() == n_victims; });
}

TEST(Stress, ConcurrentSetOnceAndWorkerStreams) {
  // Many streams opened and closed at once, each with its own two workers.
  constexpr int kStreams = 200;
  std::vector<JoinHandle<std::string>> closes;
  for (int i = 0; i < kStreams; ++i) {
    closes.push_back(runtime().spawn([](int i) -> Task<std::string> {
      MemBiSource<int> src;
      MemSink<int> sink;
      auto h = wuk::worker::WorkerBiBuilder<MemBiSource<int>, MemSink<int>, int, TestError>(src, sink, std::nullopt)
                   .spawn();
      for (int k = 0; k < 20; ++k) {
        src.add(wuk::worker::BiRead<int, TestError>::deliver(k));
        auto w = co_await h.write(k);
        EXPECT_TRUE(w.is_ok());
        auto r = co_await h.read();
        EXPECT_EQ(r.value(), k);
      }
      if (i % 2)
        src.add(wuk::worker::BiRead<int, TestError>::failed(TestError{"eof"}));
      else
        h.close_with(std::optional<int>(99), TestError{"closed"});
      auto e = co_await h.closed();
      co_return e.msg;
    }(i)));
  }
  int eofs = 0;
  for (auto &c : closes) eofs += run(std::move(c)) == "eof";
  EXPECT_EQ(eofs, kStreams / 2);
}
