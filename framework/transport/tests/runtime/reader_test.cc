#include "helpers.h"
#include "support/watchdog.hpp"

using namespace wt;
using wuk::worker::spawn_reader;

namespace {
using Handle = std::shared_ptr<wuk::worker::WorkerReaderHandle<int, TestError>>;

Handle spawn(MemSource<int> src, std::size_t n) {
  auto g = runtime().enter();
  return spawn_reader<int, TestError>(std::move(src), n, test_span());
}
int read_ok(const Handle &h) {
  auto r = run(h->read());
  EXPECT_TRUE(r.is_ok());
  return r.is_ok() ? r.value() : -1;
}
TestError read_err(const Handle &h) {
  auto r = run(h->read());
  EXPECT_TRUE(r.is_err());
  return r.is_err() ? r.error() : TestError{"<ok>"};
}
}  // namespace

TEST(ReaderWorker, NeverReadsWithoutARequest) {
  MemSource<int> src;
  for (int i = 0; i < 3; ++i) src.push(i);
  auto h = spawn(src, 8);
  run(sleep(20ms));
  EXPECT_EQ(src.polls(), 0u);
  EXPECT_EQ(read_ok(h), 0);
}

TEST(ReaderWorker, BoundedReadAhead) {
  // Read-ahead stops at N buffered items; serving one read restarts reading
  // in the same iteration.
  for (std::size_t n : {1u, 2u, 4u}) {
    MemSource<int> src;
    for (int i = 0; i < 10; ++i) src.push(i);
    auto h = spawn(src, n);
    h->start_prefetch();
    eventually([&] { return src.taken() == n; });
    run(sleep(10ms));
    EXPECT_EQ(src.taken(), n) << "paused at N";
    EXPECT_EQ(read_ok(h), 0);
    eventually([&] { return src.taken() == n + 1; });
  }
}

TEST(ReaderWorker, ParkedReadsAnsweredOldestFirst) {
  MemSource<int> src;
  auto h = spawn(src, 8);
  auto results = run([](Handle h, MemSource<int> src) -> Task<std::vector<int>> {
    auto feeder = spawn([](MemSource<int> src) -> Task<void> {
      co_await sleep(5ms);
      src.push(10);
      src.push(11);
    }(src));
    // Two reads issued in this order (within one poll) before any data.
    auto both = join(h->read(), h->read());
    auto [ra, rb] = co_await std::move(both);
    co_await std::move(feeder);
    co_return std::vector<int>{ra.value(), rb.value()};
  }(h, src));
  EXPECT_EQ(results, (std::vector<int>{10, 11}));
}

TEST(ReaderWorker, WithdrawnReadIsRequeued) {
  auto logs = capture_logs();
  MemSource<int> src;
  auto h = spawn(src, 8);
  auto got = run([](Handle h, MemSource<int> src) -> Task<int> {
    // A read whose caller gives up before its item arrives.
    auto racing = select(h->read(), sleep(10ms));
    auto s = co_await std::move(racing);
    EXPECT_EQ(s.index(), 1u);
    src.push(42);
    src.push(43);
    auto r = co_await h->read();
    co_return r.value();
  }(h, src));
  EXPECT_EQ(got, 42);
  EXPECT_EQ(read_ok(h), 43);
  EXPECT_EQ(logs->count("Request has been cancelled"), 1u);
}

TEST(ReaderWorker, ErrorAfterBufferedItems) {
  struct Case {
    int buffered;
  } cases[] = {{0}, {1}, {3}};
  for (auto c : cases) {
    MemSource<int> src;
    for (int i = 0; i < c.buffered; ++i) src.push(i);
    src.fail(TestError{"eof"});
    auto h = spawn(src, 8);
    for (int i = 0; i < c.buffered; ++i) EXPECT_EQ(read_ok(h), i);
    EXPECT_EQ(read_err(h).msg, "eof");
    EXPECT_EQ(read_err(h).msg, "eof");
    auto d = run(h->worker_done());
    EXPECT_EQ(d.error().msg, "eof");
  }
}

TEST(ReaderWorker, AbortDropsBufferedItems) {
  auto logs = capture_logs();
  MemSource<int> src;
  for (int i = 0; i < 3; ++i) src.push(i);
  auto h = spawn(src, 8);
  h->start_prefetch();
  eventually([&] { return src.taken() == 3; });
  h->abort(TestError{"closed"});
  h->abort(TestError{"second"});
  EXPECT_EQ(run(h->worker_done()).error().msg, "closed");
  EXPECT_EQ(read_err(h).msg, "closed") << "buffered items were dropped";
  EXPECT_EQ(logs->count(worker_line("WorkerReader", "Received abort request")), 1u);
  EXPECT_EQ(logs->count(worker_line("WorkerReader", "Ended: error: closed")), 1u);
}

TEST(ReaderWorker, HandleDropEndsWorker) {
  auto logs = capture_logs();
  MemSource<int> src;
  src.push(1);
  auto h = spawn(src, 8);
  h->start_prefetch();
  eventually([&] { return src.taken() == 1; });
  h.reset();
  eventually([&] { return logs->count(worker_line("WorkerReader", "Ended: HandleDrop")) == 1; });
  EXPECT_GE(logs->index_of(worker_line("WorkerReader", "Ended: HandleDrop")),
            logs->index_of(worker_line("WorkerReader", "Handle dropped")));
  EXPECT_EQ(logs->count(worker_line("WorkerReader", "Starting (queues capacity: 8)")), 1u);
}

// A broken invariant in the reader's stream (a panic) used to end the
// reader task with a panic that every waiting and later caller got raised
// in it. Now the reader ends with the fault as its error: the reads and
// batches waiting, every later one and the wait for its end get that
// error, and it says so once in the log.
TEST(ReaderWorker, AFaultInTheStreamFailsEveryWaitingAndLaterReader) {
  struct Case {
    const char *when;
    int items_before;
  } cases[] = {{"on its first read", 0}, {"after two items were read", 2}};
  support::Watchdog dog(std::chrono::seconds(20), "a reader's fault");
  auto logs = capture_logs();
  const std::string fault = "worker fault: internal error: entered unreachable code";
  std::size_t faults = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.when);
    dog.progress(c.when);
    MemSource<int> src;
    for (int i = 0; i < c.items_before; ++i) src.push(i);
    auto h = spawn(src, 8);
    for (int i = 0; i < c.items_before; ++i) EXPECT_EQ(read_ok(h), i);
    auto waiting = runtime().spawn([](Handle h) -> Task<std::string> {
      auto r = co_await h->read();
      co_return r.is_err() ? r.error().msg : "read " + std::to_string(r.value());
    }(h));
    auto waiting_batch = runtime().spawn([](Handle h) -> Task<std::string> {
      auto r = co_await h->read_batch();
      co_return r.is_err() ? r.error().msg : "a batch";
    }(h));
    eventually([&] { return src.polls() > src.taken(); });  // reading, nothing buffered
    src.panic_reads("internal error: entered unreachable code");
    EXPECT_EQ(run(std::move(waiting)), fault) << "the waiting read";
    EXPECT_EQ(run(std::move(waiting_batch)), fault) << "the waiting batch";
    EXPECT_EQ(read_err(h).msg, fault) << "a later read";
    auto batch = run(h->read_batch());
    ASSERT_TRUE(batch.is_err());
    EXPECT_EQ(batch.error().msg, fault) << "a later batch";
    EXPECT_EQ(run(h->worker_done()).error().msg, fault);
    ASSERT_TRUE(h->task().try_result());
    EXPECT_FALSE(h->task().try_result()->is_panic()) << "the reader ends with an error, not a panic";
    EXPECT_EQ(logs->count(worker_line("WorkerReader", "Reader failed: internal error: entered unreachable code")),
              ++faults);
  }
  EXPECT_EQ(logs->count("Panic: internal error: entered unreachable code"), 0u);
}

TEST(ReaderWorker, ReadsAskedDuringAReadAreAnsweredWhenDataComes) {
  MemSource<int> src;
  auto h = spawn(src, 8);
  h->start_prefetch();
  eventually([&] { return src.polls() >= 1; });  // reading, nothing buffered
  for (int i = 0; i < 3; ++i) {
    // Asked from a thread outside the runtime, answered once the item comes.
    std::atomic<int> got{-1};
    std::thread asker([&] { got = read_ok(h); });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(got.load(), -1);
    src.push(100 + i);
    asker.join();
    EXPECT_EQ(got.load(), 100 + i);
  }
}

TEST(ReaderWorker, HandleDropWhileReadingEndsWorker) {
  // Nothing buffered and a read under way: the drop must still be seen at once.
  auto logs = capture_logs();
  MemSource<int> src;
  auto h = spawn(src, 8);
  h->start_prefetch();
  eventually([&] { return src.polls() >= 1; });
  h.reset();
  eventually([&] { return logs->count(worker_line("WorkerReader", "Ended: HandleDrop")) == 1; });
}

// ---- batched reads -------------------------------------------------------------

namespace {
using ReaderBatch = wuk::worker::ReadBatch<int>;

Handle reader_spawn_counting(MemSource<int> src, std::size_t n, std::shared_ptr<std::atomic<std::size_t>> returned) {
  auto g = runtime().enter();
  return spawn_reader<int, TestError>(std::move(src), n, test_span(),
                                      [returned](std::size_t k) { *returned += k; });
}
ReaderBatch reader_batch_ok(const Handle &h) {
  auto r = run(h->read_batch());
  EXPECT_TRUE(r.is_ok());
  return r.is_ok() ? std::move(r).value() : ReaderBatch();
}
std::vector<int> reader_drain(ReaderBatch &b) {
  std::vector<int> out;
  while (!b.empty()) out.push_back(b.take());
  return out;
}
std::vector<int> reader_iota(int first, std::size_t count) {
  std::vector<int> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = first + static_cast<int>(i);
  return v;
}
}  // namespace

TEST(ReaderWorkerBatch, TakesEverythingBufferedThenGoesOn) {
  // A batch is what the worker holds when it answers: everything read ahead
  // (at most its capacity), oldest first; later reads go on after it.
  struct Case {
    std::size_t capacity;
    int pushed;
  } cases[] = {{1, 3}, {4, 2}, {4, 9}, {16, 16}};
  for (auto c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", pushed " << c.pushed);
    MemSource<int> src;
    for (int i = 0; i < c.pushed; ++i) src.push(i);
    auto h = spawn(src, c.capacity);
    h->start_prefetch();
    const std::size_t ahead = std::min<std::size_t>(c.capacity, static_cast<std::size_t>(c.pushed));
    eventually([&] { return src.taken() == ahead; });
    ReaderBatch b = reader_batch_ok(h);
    EXPECT_EQ(reader_drain(b), reader_iota(0, ahead));
    int next = static_cast<int>(ahead);
    if (next < c.pushed) { EXPECT_EQ(read_ok(h), next++); }
    while (next < c.pushed) {
      ReaderBatch more = reader_batch_ok(h);
      ASSERT_FALSE(more.empty());
      for (int v : reader_drain(more)) EXPECT_EQ(v, next++);
    }
    EXPECT_EQ(next, c.pushed);
  }
}

TEST(ReaderWorkerBatch, WaitsForTheFirstItem) {
  MemSource<int> src;
  auto h = spawn(src, 8);
  std::atomic<bool> answered{false};
  std::vector<int> got;
  std::thread asker([&] {
    ReaderBatch b = reader_batch_ok(h);
    got = reader_drain(b);
    answered = true;
  });
  eventually([&] { return src.polls() >= 1; });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(answered.load()) << "a batch is never empty";
  src.push(7);
  asker.join();
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(ReaderWorkerBatch, ErrorComesAfterTheItemsBeforeIt) {
  // The stream fails after some items: a batch hands out those items, and
  // only the next read (batch or single) sees the error, as it always would.
  for (int buffered : {0, 1, 3}) {
    SCOPED_TRACE(buffered);
    MemSource<int> src;
    for (int i = 0; i < buffered; ++i) src.push(i);
    src.fail(TestError{"eof"});
    auto h = spawn(src, 8);
    h->start_prefetch();
    eventually([&] { return src.taken() == static_cast<std::size_t>(buffered) + 1; });
    if (buffered > 0) {
      ReaderBatch b = reader_batch_ok(h);
      EXPECT_EQ(reader_drain(b), reader_iota(0, static_cast<std::size_t>(buffered)));
    }
    auto r = run(h->read_batch());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().msg, "eof");
    EXPECT_EQ(read_err(h).msg, "eof");
    EXPECT_EQ(run(h->worker_done()).error().msg, "eof");
  }
}

TEST(ReaderWorkerBatch, ItemsNotTakenStillBoundTheReadAhead) {
  // What a caller holds in its batch counts as read ahead until it takes it:
  // the worker reads one more for each item taken, and all the rest once the
  // batch is dropped; the hook hears of each item taken or dropped.
  auto returned = std::make_shared<std::atomic<std::size_t>>(0);
  MemSource<int> src;
  for (int i = 0; i < 20; ++i) src.push(i);
  auto h = reader_spawn_counting(src, 4, returned);
  h->start_prefetch();
  eventually([&] { return src.taken() == 4; });
  {
    ReaderBatch b = reader_batch_ok(h);
    ASSERT_EQ(b.size(), 4u);
    run(sleep(10ms));
    EXPECT_EQ(src.taken(), 4u) << "the batch holds the whole bound";
    EXPECT_EQ(b.take(), 0);
    EXPECT_EQ(returned->load(), 1u);
    eventually([&] { return src.taken() == 5; });
    run(sleep(10ms));
    EXPECT_EQ(src.taken(), 5u);
  }  // three items dropped untaken
  EXPECT_EQ(returned->load(), 4u);
  eventually([&] { return src.taken() == 8; });
  run(sleep(10ms));
  EXPECT_EQ(src.taken(), 8u);
  ReaderBatch next = reader_batch_ok(h);
  EXPECT_EQ(reader_drain(next), reader_iota(4, 4)) << "dropped items are gone, the order holds";
}

TEST(ReaderWorkerBatch, WithdrawnBatchLosesNothing) {
  // A batch read whose caller gives up before anything comes: the items
  // that come later go to the next reads, in order, and are not counted as
  // lent (the worker still reads up to its capacity).
  auto logs = capture_logs();
  auto returned = std::make_shared<std::atomic<std::size_t>>(0);
  MemSource<int> src;
  auto h = reader_spawn_counting(src, 3, returned);
  run([](Handle h) -> Task<void> {
    auto racing = select(h->read_batch(), sleep(10ms));
    auto s = co_await std::move(racing);
    EXPECT_EQ(s.index(), 1u);
  }(h));
  for (int i = 0; i < 6; ++i) src.push(i);
  eventually([&] { return src.taken() >= 1; });
  EXPECT_EQ(read_ok(h), 0);
  eventually([&] { return src.taken() == 4; });
  ReaderBatch b = reader_batch_ok(h);
  EXPECT_EQ(reader_drain(b), reader_iota(1, 3));
  EXPECT_EQ(returned->load(), 3u) << "only what was taken is reported";
  EXPECT_EQ(logs->count("Request has been cancelled"), 1u);
}

TEST(ReaderWorkerBatch, MixedReadsAreAnsweredInTheOrderAsked) {
  // A single read, a batch and a single read parked before any data: each is
  // answered in turn, so the items they get, in that order, are the stream's.
  MemSource<int> src;
  auto h = spawn(src, 8);
  auto got = run([](Handle h, MemSource<int> src) -> Task<std::vector<int>> {
    auto feeder = spawn([](MemSource<int> src) -> Task<void> {
      co_await sleep(5ms);
      for (int i = 10; i < 16; ++i) src.push(i);
    }(src));
    auto all = join(h->read(), h->read_batch(), h->read());
    auto [first, batch, last] = co_await std::move(all);
    co_await std::move(feeder);
    std::vector<int> out{first.value()};
    for (int v : reader_drain(batch.value())) out.push_back(v);
    out.push_back(last.value());
    co_return out;
  }(h, src));
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got, reader_iota(10, got.size()));
}
