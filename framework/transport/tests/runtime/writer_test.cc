#include "helpers.h"

using namespace wt;
using wuk::worker::SendResult;
using wuk::worker::spawn_writer;
using wuk::worker::TryWriteErrorKind;

namespace {
using WriterHandle = std::shared_ptr<wuk::worker::WorkerWriterHandle<int, TestError>>;
WriterHandle spawn(MemSink<int> sink, std::optional<Duration> close_timeout = std::nullopt, std::size_t n = 1024) {
  auto g = runtime().enter();
  return spawn_writer<int, TestError>(std::move(sink), close_timeout, n, test_span());
}
}  // namespace

TEST(WriterWorker, ReservedFinishSlotWhenQueueIsFull) {
  auto logs = capture_logs();
  MemSink<int> sink;
  sink.set_stalled(true);
  auto h = spawn(sink);
  EXPECT_EQ(h->capacity(), 1024u) << "capacity never exceeds 1024, also on an empty queue";
  ASSERT_TRUE(h->try_write(0).is_ok());
  eventually([&] { return sink.write_started(); });  // the first write is in progress
  std::size_t accepted = 0;
  for (int i = 1; i <= 2000; ++i) {
    auto r = h->try_write(i);
    if (r.is_err()) {
      EXPECT_EQ(r.error().kind, TryWriteErrorKind::Full);
      EXPECT_EQ(r.error().item, i);
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(accepted, 1024u);
  EXPECT_EQ(h->capacity(), 0u);
  h->finish_with(std::nullopt, TestError{"bye"});  // never waits for room
  auto r = h->try_write(99);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, TryWriteErrorKind::Closed);
  sink.set_stalled(false);
  EXPECT_EQ(run(h->worker_done()).msg, "bye");
  EXPECT_EQ(sink.written().size(), 1025u);
  EXPECT_TRUE(sink.finished());
  EXPECT_EQ(logs->count(worker_line("WorkerWriter", "Ended: error: bye")), 1u);
}

TEST(WriterWorker, AcceptedWritesAreWrittenBeforeFinish) {
  MemSink<int> sink;
  sink.set_stalled(true);
  auto h = spawn(sink);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h->try_write(i).is_ok());
  using Req = wuk::worker::WriterRequest<int, TestError>;
  auto queued = run(h->fast_write(Req(wuk::worker::SendData<int, TestError>(5, std::nullopt))));
  using H = wuk::worker::WorkerWriterHandle<int, TestError>;
  EXPECT_TRUE(queued == H::FastWrite::Queued);
  h->finish_with(std::optional<int>(100), TestError{"done"});
  h->finish_with(std::optional<int>(200), TestError{"second"});
  sink.set_stalled(false);
  EXPECT_EQ(run(h->worker_done()).msg, "done");
  auto w = sink.written();
  EXPECT_EQ(w, (std::vector<int>{0, 1, 2, 3, 4, 5, 100})) << "in order; the last item of the first Finish only";
  EXPECT_TRUE(sink.finished());
}

TEST(WriterWorker, WriteWaitingForRoomFailsWithCloseReason) {
  MemSink<int> sink;
  sink.set_stalled(true);
  auto h = spawn(sink, std::nullopt, 1);
  auto r = run([](WriterHandle h, MemSink<int> sink) -> Task<Result<Ok, TestError>> {
    EXPECT_TRUE(h->try_write(1).is_ok());
    while (!sink.write_started()) co_await sleep(1ms);
    EXPECT_TRUE(h->try_write(2).is_ok());  // fills the one write slot
    auto waiting = spawn(h->write(3));
    co_await sleep(5ms);
    h->finish_with(std::nullopt, TestError{"closing"});
    co_return co_await std::move(waiting);
  }(h, sink));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().msg, "closing");
  sink.set_stalled(false);
  (void)run(h->worker_done());
  EXPECT_EQ(sink.written(), (std::vector<int>{1, 2}));
}

TEST(WriterWorker, CloseTimeoutDiscardsAcceptedWrites) {
  struct Case {
    int queued;
  } cases[] = {{0}, {3}};
  auto logs = capture_logs();
  for (auto c : cases) {
    MemSink<int> sink;
    sink.set_stalled(true);
    auto h = spawn(sink, Duration(20ms));
    auto r = run([](WriterHandle h, MemSink<int> sink, int queued) -> Task<Result<Ok, TestError>> {
      auto stuck = spawn(h->write(0));
      while (!sink.write_started()) co_await sleep(1ms);
      for (int i = 0; i < queued; ++i) EXPECT_TRUE(h->try_write(i + 1).is_ok());
      h->finish_with(std::nullopt, TestError{"timeout reason"});
      co_return co_await std::move(stuck);
    }(h, sink, c.queued));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().msg, "timeout reason");
    EXPECT_EQ(run(h->worker_done()).msg, "timeout reason");
    EXPECT_FALSE(sink.finished()) << "the sink is not finished on this path";
    EXPECT_EQ(logs->count("Close timeout expired, " + std::to_string(1 + c.queued) + " accepted writes discarded"),
              1u);
  }
}

TEST(WriterWorker, HandleDropWritesQueuedThenFinishes) {
  auto logs = capture_logs();
  MemSink<int> sink;
  sink.set_stalled(true);
  auto h = spawn(sink);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->try_write(i).is_ok());
  h.reset();
  sink.set_stalled(false);
  eventually([&] { return logs->count(worker_line("WorkerWriter", "Ended: HandleDrop")) == 1; });
  EXPECT_EQ(sink.written(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(sink.finished());
  EXPECT_LT(logs->index_of(worker_line("WorkerWriter", "Processing handle drop")),
            logs->index_of(worker_line("WorkerWriter", "Ended: HandleDrop")));
}

TEST(WriterWorker, SinkErrorEndsWorker) {
  MemSink<int> sink;
  sink.fail_writes(TestError{"broken pipe"});
  sink.set_stalled(true);
  auto h = spawn(sink);
  auto results = run([](WriterHandle h, MemSink<int> sink) -> Task<std::vector<std::string>> {
    auto a = spawn(h->write(1));
    while (!sink.write_started()) co_await sleep(1ms);
    auto b = spawn(h->write(2));
    co_await sleep(2ms);
    sink.set_stalled(false);
    std::vector<std::string> out;
    for (auto *j : {&a, &b}) {
      auto r = co_await std::move(*j);
      out.push_back(r.is_err() ? r.error().msg : "ok");
    }
    co_return out;
  }(h, sink));
  EXPECT_EQ(results, (std::vector<std::string>{"broken pipe", "broken pipe"}));
  auto late = h->try_write(3);
  ASSERT_TRUE(late.is_err());
  EXPECT_EQ(late.error().kind, TryWriteErrorKind::Closed);
  EXPECT_EQ(run(h->write(4)).error().msg, "broken pipe");
}
