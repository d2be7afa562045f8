#include "helpers.h"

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

TEST(ReaderWorker, PanicInStreamReachesReaders) {
  struct Boom {
    Poll<Result<int, TestError>> poll_read(Context &) { wuk::panic("stream exploded"); }
  };
  auto logs = capture_logs();
  auto g = runtime().enter();
  auto h = spawn_reader<int, TestError>(Boom{}, 4);
  try {
    (void)run(h->read());
    FAIL() << "expected a panic";
  } catch (const wuk::Panic &p) {
    EXPECT_STREQ(p.what(), "worker panicked: task panicked: stream exploded");
  }
  EXPECT_EQ(logs->count("Panic: stream exploded"), 1u);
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
