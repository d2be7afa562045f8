#include <atomic>
#include <chrono>
#include <thread>

#include "helpers.h"
#include "support/watchdog.hpp"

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

// A queued write takes a free slot at once, waits for one while the queue
// is full, and is refused once the writer is closing, free slots or not.
TEST(WriterWorker, AQueuedWriteTakesAFreeSlotWaitsWhenFullAndIsRefusedOnceClosing) {
  using Req = wuk::worker::WriterRequest<int, TestError>;
  using H = wuk::worker::WorkerWriterHandle<int, TestError>;
  using wuk::worker::SendData;
  MemSink<int> sink;
  sink.set_stalled(true);
  auto h = spawn(sink, std::nullopt, 2);
  ASSERT_TRUE(h->try_write(0).is_ok());
  eventually([&] { return sink.write_started(); });
  EXPECT_TRUE(run(h->fast_write(Req(SendData<int, TestError>(1, std::nullopt)))) == H::FastWrite::Queued);
  EXPECT_TRUE(run(h->fast_write(Req(SendData<int, TestError>(2, std::nullopt)))) == H::FastWrite::Queued);
  EXPECT_EQ(h->capacity(), 0u);
  auto third = run([](std::shared_ptr<H> h, MemSink<int> sink) -> Task<bool> {
    auto waiting = spawn(h->fast_write(Req(SendData<int, TestError>(3, std::nullopt))));
    co_await sleep(5ms);
    EXPECT_EQ(sink.written(), (std::vector<int>{})) << "nothing written while stalled";
    sink.set_stalled(false);  // room comes: the waiting write goes in
    co_return co_await std::move(waiting) == H::FastWrite::Queued;
  }(h, sink));
  EXPECT_TRUE(third);
  eventually([&] { return sink.written().size() == 4; });
  EXPECT_GT(h->capacity(), 0u);
  h->finish_with(std::nullopt, TestError{"closing"});
  EXPECT_TRUE(run(h->fast_write(Req(SendData<int, TestError>(4, std::nullopt)))) == H::FastWrite::Rejected);
  EXPECT_EQ(run(h->worker_done()).msg, "closing");
  EXPECT_EQ(sink.written(), (std::vector<int>{0, 1, 2, 3}));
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

// A broken invariant in the writer (its "unreachable" panics, or one of its
// sink's) used to end the writer task with a panic that only the runtime's
// log saw: the callers waiting for their writes got the panic re-raised in
// them and queued items without an acknowledgement were lost unreported.
// Now the writer ends with the fault as its error: every waiting and every
// later caller gets that error, and it says so once in the log.
TEST(WriterWorker, AFaultInTheWriterFailsEveryWaitingAndLaterCaller) {
  struct Case {
    const char *where;
    bool in_start;
  } cases[] = {{"in the hand-over to the sink", true}, {"in the sink's write", false}};
  support::Watchdog dog(std::chrono::seconds(20), "a writer's fault");
  auto logs = capture_logs();
  std::size_t faults = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.where);
    dog.progress(c.where);
    MemSink<int> sink;
    sink.set_stalled(true);
    auto h = spawn(sink);
    auto results = run([](WriterHandle h, MemSink<int> sink, bool in_start) -> Task<std::vector<std::string>> {
      auto a = spawn(h->write(1));
      while (!sink.write_started()) co_await sleep(1ms);
      auto b = spawn(h->write(2));
      EXPECT_TRUE(h->try_write(3).is_ok()) << "queued, without an acknowledgement";
      co_await sleep(2ms);
      sink.panic_writes("internal error: entered unreachable code", in_start);
      sink.set_stalled(false);
      std::vector<std::string> out;
      for (auto *j : {&a, &b}) {
        auto r = co_await std::move(*j);
        out.push_back(r.is_err() ? r.error().msg : "ok");
      }
      co_return out;
    }(h, sink, c.in_start));
    const std::string fault = "worker fault: internal error: entered unreachable code";
    EXPECT_EQ(results, (std::vector<std::string>{fault, fault})) << "the waiting callers";
    EXPECT_EQ(run(h->write(4)).error().msg, fault) << "a later caller";
    auto late = h->try_write(5);
    ASSERT_TRUE(late.is_err());
    EXPECT_EQ(late.error().kind, TryWriteErrorKind::Closed);
    EXPECT_EQ(run(h->worker_done()).msg, fault);
    ASSERT_TRUE(h->task().try_result());
    EXPECT_FALSE(h->task().try_result()->is_panic()) << "the writer ends with an error, not a panic";
    EXPECT_TRUE(sink.written().empty());
    EXPECT_EQ(logs->count(worker_line("WorkerWriter", "Writer failed: internal error: entered unreachable code")),
              ++faults);
  }
}

// The same fault on a caller's own thread, writing to an idle writer's sink
// itself: the caller's write counts as accepted (it is not raised in the
// caller), and the writer ends on the fault as if it had been its own.
TEST(WriterWorker, AFaultInACallersInlineWriteEndsTheWriterWithIt) {
  support::Watchdog dog(std::chrono::seconds(20), "a caller's faulty inline write");
  using Request = wuk::worker::WriterRequest<int, TestError>;
  using H = wuk::worker::WorkerWriterHandle<int, TestError>;
  MemSink<int> sink;
  WriterHandle h;
  {
    auto g = runtime().enter();
    h = spawn_writer<int, TestError>(sink, std::nullopt, 1024, test_span(), true);
  }
  ASSERT_TRUE(run(h->write(0)).is_ok()) << "the writer runs and is idle";
  sink.panic_writes("internal error: entered unreachable code");
  EXPECT_TRUE(run(h->fast_write(Request(wuk::worker::SendData<int, TestError>(1, std::nullopt)))) ==
              H::FastWrite::Queued);
  const std::string done = run(h->worker_done()).msg;
  EXPECT_EQ(done.rfind("worker fault: ", 0), 0u) << done;
  EXPECT_NE(done.find("internal error: entered unreachable code"), std::string::npos) << done;
  EXPECT_EQ(run(h->write(2)).error().msg, done);
  EXPECT_EQ(sink.written(), (std::vector<int>{0}));
}

namespace {
// A sink that counts two parties polling it at once, and whose state is
// guarded by nothing but the writer's inline-write gate (so that a gap in
// the gate is a race ThreadSanitizer reports). Now and then it is not
// ready, and now and then a write finishes only on a second poll (a caller
// hands it to the writer).
struct GateState {
  std::atomic<bool> busy{false};
  std::atomic<int> overlaps{0};
  std::atomic<std::size_t> done{0};  // writes finished
  std::vector<int> written;
  std::optional<int> in_flight;
  unsigned ready_polls = 0;
  std::size_t by_callers = 0;  // written on a thread outside the runtime
  bool retried = false;
  bool finished = false;
};
struct GatedSink {
  std::shared_ptr<GateState> s = std::make_shared<GateState>();
  struct Enter {
    explicit Enter(GateState &st) : s(st) {
      if (s.busy.exchange(true)) ++s.overlaps;
    }
    ~Enter() { s.busy.store(false); }
    GateState &s;
  };
  Poll<Result<Ok, TestError>> poll_ready(Context &cx) {
    Enter e(*s);
    if (++s->ready_polls % 5 == 0) {
      cx.waker().wake();
      return pending;
    }
    return Result<Ok, TestError>(ok);
  }
  Result<Ok, TestError> start_write(int v) {
    Enter e(*s);
    s->in_flight.emplace(v);
    return ok;
  }
  Poll<Result<Ok, TestError>> poll_write(Context &cx) {
    Enter e(*s);
    if (*s->in_flight % 7 == 3 && !s->retried) {
      s->retried = true;
      cx.waker().wake();
      return pending;
    }
    s->retried = false;
    if (!wuk::rt::is_runtime_worker()) ++s->by_callers;
    s->written.push_back(*s->in_flight);
    s->in_flight.reset();
    s->done.fetch_add(1);
    return Result<Ok, TestError>(ok);
  }
  Poll<Result<Ok, TestError>> poll_finish(Context &) {
    Enter e(*s);
    s->finished = true;
    return Result<Ok, TestError>(ok);
  }
};
}  // namespace

// Callers outside the runtime write to the sink themselves while the
// writer is idle, a task's writes go through the queue: first one caller
// alone, each write waiting for the one before (so that it finds the
// writer idle), then all at once. The sink is never
// polled by two at a time, nothing is lost or written twice, and each
// party's writes keep their order (a caller's half-done write is finished
// by the writer before anything queued after it).
TEST(WriterWorker, InlineWritesFromManyThreadsKeepTheSinkExclusive) {
  using Request = wuk::worker::WriterRequest<int, TestError>;
  using SendData = wuk::worker::SendData<int, TestError>;
  using FastWrite = wuk::worker::WorkerWriterHandle<int, TestError>::FastWrite;
  constexpr int kThreads = 4, kEach = 200, kAlone = 50, kAloneMax = 999;
  GatedSink sink;
  auto state = sink.s;
  WriterHandle h;
  {
    auto g = runtime().enter();
    h = spawn_writer<int, TestError>(std::move(sink), std::nullopt, 1024, test_span(), true);
  }
  // Party kThreads + 1 writes alone; until the writer task has first run,
  // a write is queued. Not every one is written by the caller: a write can
  // come before the writer has counted the last one done, and the sink is
  // not ready for every fifth. On a busy machine the writer may still be
  // finishing each time, so the caller goes on (pausing a little after
  // each write) until one of its writes found the writer idle.
  int alone = 0;
  for (; alone < kAlone || (state->by_callers == 0 && alone < kAloneMax); ++alone) {
    EXPECT_EQ(run(h->fast_write(Request(SendData((kThreads + 1) * 1000 + alone, std::nullopt)))),
              FastWrite::Queued);
    while (state->done.load() != static_cast<std::size_t>(alone + 1)) std::this_thread::yield();
    if (alone >= kAlone) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_GT(state->by_callers, 0u) << "a caller finding the writer idle writes itself";
  auto from_task = runtime().spawn([](WriterHandle h) -> Task<bool> {
    bool all = true;
    for (int i = 0; i < kEach; ++i) {
      Request req(SendData(kThreads * 1000 + i, std::nullopt));
      auto f = h->fast_write(std::move(req));
      all &= co_await std::move(f) == FastWrite::Queued;
    }
    co_return all;
  }(h));
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (run(h->fast_write(Request(SendData(t * 1000 + i, std::nullopt)))) != FastWrite::Queued) ++refused;
    });
  for (auto &c : callers) c.join();
  EXPECT_TRUE(run(std::move(from_task)));
  EXPECT_EQ(refused.load(), 0);
  h->finish_with(std::nullopt, TestError{"done"});
  EXPECT_EQ(run(h->worker_done()).msg, "done");
  EXPECT_EQ(state->overlaps.load(), 0) << "the sink was polled by two at once";
  EXPECT_TRUE(state->finished);
  ASSERT_EQ(state->written.size(), static_cast<std::size_t>((kThreads + 1) * kEach + alone));
  std::vector<int> next(kThreads + 2, 0);
  for (int v : state->written) {
    const int party = v / 1000;
    ASSERT_EQ(v % 1000, next[party]) << "party " << party << " out of order";
    ++next[party];
  }
}

namespace {
// A sink whose every write that a caller starts is left half done (the
// caller hands it to the writer), and that keeps the writer's waker, so
// that the test can make the writer task poll again and again.
struct HandingState {
  std::mutex m;
  std::vector<int> written;
  std::optional<int> in_flight;
  Waker writer;
  std::atomic<std::size_t> done{0};
};
struct HandingSink {
  std::shared_ptr<HandingState> s = std::make_shared<HandingState>();
  Poll<Result<Ok, TestError>> poll_ready(Context &cx) {
    {
      std::lock_guard l(s->m);
      if (!s->in_flight) return Result<Ok, TestError>(ok);
    }
    return poll_write(cx);
  }
  Result<Ok, TestError> start_write(int v) {
    std::lock_guard l(s->m);
    s->in_flight.emplace(v);
    return ok;
  }
  Poll<Result<Ok, TestError>> poll_write(Context &cx) {
    std::lock_guard l(s->m);
    if (cx.waker().is_noop()) return pending;  // a caller's: the writer finishes it
    s->writer = cx.waker();
    if (s->in_flight) {
      s->written.push_back(*s->in_flight);
      s->in_flight.reset();
      s->done.fetch_add(1);
    }
    return Result<Ok, TestError>(ok);
  }
  Poll<Result<Ok, TestError>> poll_finish(Context &) { return Result<Ok, TestError>(ok); }
};
}  // namespace

// A caller outside the runtime writes its item itself while the writer is
// idle and then queues the next one, as a block_on caller writing a batch
// of messages does, while the writer task keeps being polled (woken over
// and over, its queue's lock contended so that a poll lasts): a caller's
// write must never fall between the writer's look at the gate and its take
// from the queue. It did: the writer then held the queued item while the
// caller's half-written one was still to finish, panicked, and ended
// without a word, the caller's later writes lost (a benchmark's reader
// then waited for them for ever). Every pair is written, in order, and the
// writer keeps running.
TEST(WriterWorker, ACallersWriteNeverLandsInsideTheWritersPoll) {
  using Request = wuk::worker::WriterRequest<int, TestError>;
  using SendData = wuk::worker::SendData<int, TestError>;
  using FastWrite = wuk::worker::WorkerWriterHandle<int, TestError>::FastWrite;
  constexpr int kPairs = 3000;
  HandingSink sink;
  auto state = sink.s;
  WriterHandle h;
  {
    auto g = runtime().enter();
    h = spawn_writer<int, TestError>(std::move(sink), std::nullopt, 1024, test_span(), true);
  }
  std::atomic<bool> stop{false};
  // Wakes the writer task for nothing, so that it is often in a poll.
  std::thread poker([&] {
    while (!stop.load()) {
      Waker w;
      {
        std::lock_guard l(state->m);
        w = state->writer;
      }
      w.wake();
    }
  });
  // Holds the writer's queue's lock now and then (reading its capacity),
  // so that the writer's take from the queue waits in the middle of a poll.
  std::thread contender([&] {
    while (!stop.load()) (void)h->capacity();
  });
  support::Watchdog dog(std::chrono::seconds(10), "an inline write beside the writer's polls");
  int pairs = 0;
  for (; pairs < kPairs; ++pairs) {
    dog.progress("pair " + std::to_string(pairs));
    // The writer is idle once both of the last pair are written (and it has
    // counted them: a write that comes before is queued, which is fine).
    while (state->done.load() != static_cast<std::size_t>(2 * pairs)) {
      if (h->task().try_result()) break;
      std::this_thread::yield();
    }
    if (h->task().try_result()) break;
    const FastWrite first = run(h->fast_write(Request(SendData(2 * pairs, std::nullopt))));
    const FastWrite second = run(h->fast_write(Request(SendData(2 * pairs + 1, std::nullopt))));
    if (first != FastWrite::Queued || second != FastWrite::Queued) break;
  }
  stop.store(true);
  poker.join();
  contender.join();
  ASSERT_FALSE(h->task().try_result()) << "the writer ended (a panic) at pair " << pairs << ": "
                                       << (h->task().try_result()->is_panic()
                                               ? h->task().try_result()->panic_error().display()
                                               : std::string("no panic"));
  ASSERT_EQ(pairs, kPairs);
  h->finish_with(std::nullopt, TestError{"done"});
  EXPECT_EQ(run(h->worker_done()).msg, "done");
  std::lock_guard l(state->m);
  ASSERT_EQ(state->written.size(), static_cast<std::size_t>(2 * kPairs));
  for (int i = 0; i < 2 * kPairs; ++i) ASSERT_EQ(state->written[static_cast<std::size_t>(i)], i) << "out of order";
}
