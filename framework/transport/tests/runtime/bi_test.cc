#include "helpers.h"
#include "support/watchdog.hpp"

using namespace wt;
using namespace wuk::worker;

namespace {
using Read = BiRead<int, TestError>;

struct Recorder final : Subscriber<TestError> {
  std::mutex m;
  std::vector<std::string> events;
  std::atomic<int> closed{0};
  void on_error(const TestError &e, ErrorEventKind k) override {
    std::lock_guard l(m);
    events.push_back(std::string(debug_text(k)) + ":" + e.msg);
    ZUL_LOG_DEBUG(zul::log::SpanTarget{wuk::log::kTransportTarget}, "Stream ending on {} operation, closing initiated",
                  debug_text(k));
  }
  void on_closed() override { closed.fetch_add(1); }
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return events;
  }
};

struct Fixture {
  MemBiSource<int> src;
  MemSink<Write<int>::Kind> kinds_unused;
  MemSink<int> sink;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::optional<WorkerBiHandle<int, TestError>> h;
  explicit Fixture(std::optional<Duration> close_timeout = std::nullopt) {
    auto g = runtime().enter();
    h.emplace(WorkerBiBuilder<MemBiSource<int>, MemSink<int>, int, TestError>(src, sink, close_timeout)
                  .with_subscriber(rec)
                  .spawn());
  }
};
}  // namespace

TEST(BiWorker, ReadErrorFinishesWriterAndIsTheStreamError) {
  auto logs = capture_logs();
  Fixture f;
  f.src.add(Read::deliver(1));
  f.src.add(Read::failed(TestError{"reset by peer"}));
  EXPECT_EQ(run(f.h->read()).value(), 1);
  EXPECT_EQ(run(f.h->read()).error().msg, "reset by peer");
  EXPECT_EQ(run(f.h->closed()).msg, "reset by peer");
  EXPECT_TRUE(f.sink.finished());
  EXPECT_EQ(run(f.h->write(5)).error().msg, "reset by peer");
  f.h->close_with(std::optional<int>(9), TestError{"late close"});
  EXPECT_EQ(f.rec->snapshot(), (std::vector<std::string>{"Read:reset by peer"}));
  EXPECT_EQ(f.rec->closed.load(), 1);
  EXPECT_EQ(logs->count("Finishing the write worker because error on read"), 1u);
  EXPECT_TRUE(f.sink.written().empty()) << "the late close's item never reaches the writer";
}

TEST(BiWorker, CloseWithLastItem) {
  Fixture f;
  ASSERT_TRUE(run(f.h->write(1)).is_ok());
  f.h->close_with(std::optional<int>(2), TestError{"app closed"});
  f.h->close_with(std::optional<int>(3), TestError{"again"});
  EXPECT_EQ(run(f.h->closed()).msg, "app closed");
  EXPECT_EQ(f.sink.written(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(f.sink.finished());
  EXPECT_EQ(run(f.h->read()).error().msg, "app closed") << "the stream's first error, not the reader's own";
  EXPECT_EQ(f.rec->snapshot(), (std::vector<std::string>{"Close:app closed"}));
  eventually([&] { return f.rec->closed.load() == 1; });
}

TEST(BiWorker, WriteErrorKeepsReading) {
  Fixture f;
  f.sink.fail_writes(TestError{"write failed"});
  EXPECT_EQ(run(f.h->write(1)).error().msg, "write failed");
  EXPECT_EQ(run(f.h->write(2)).error().msg, "write failed");
  f.src.add(Read::deliver(7));
  EXPECT_EQ(run(f.h->read()).value(), 7);
  eventually([&] { return f.rec->snapshot() == std::vector<std::string>{"Write:write failed"}; });
  f.src.add(Read::failed(TestError{"eof"}));
  EXPECT_EQ(run(f.h->closed()).msg, "write failed");
}

TEST(BiWorker, ForwardToFullWriterIsHandedBack) {
  Fixture f;
  f.sink.set_stalled(true);
  ASSERT_TRUE(f.h->try_write(-1).is_ok());
  eventually([&] { return f.sink.write_started(); });
  for (int i = 0; i < 2000; ++i)
    if (f.h->try_write(i).is_err()) break;
  f.src.add(Read::forward(77));
  f.src.add(Read::deliver(1));
  EXPECT_EQ(run(f.h->read()).value(), 1) << "the reader keeps reading";
  EXPECT_EQ(f.src.forward_dropped(), (std::vector<int>{77}));
  auto r = f.h->try_write(5);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, TryWriteErrorKind::Full);
  f.h->close_with(std::nullopt, TestError{"x"});
  r = f.h->try_write(6);
  EXPECT_EQ(r.error().kind, TryWriteErrorKind::Closed);
  f.sink.set_stalled(false);
  (void)run(f.h->closed());
}

TEST(BiWorker, DropWithoutCloseStillClosesOnce) {
  Fixture f;
  auto rec = f.rec;
  auto sink = f.sink;
  f.h.reset();
  eventually([&] { return rec->closed.load() == 1; });
  EXPECT_TRUE(sink.finished());
  EXPECT_TRUE(rec->snapshot().empty()) << "no error is stored";
}

// A fault of the reader (a panic in its reading half) ends the whole
// stream with the fault as its error, as a failed read does: the reader
// waiting, a later one, the wait for the close and a later writer get it,
// instead of a panic raised in each.
TEST(BiWorker, AFaultInTheReaderEndsTheStreamForItsWritersToo) {
  struct Boom {
    Poll<BiRead<int, TestError>> poll_read(Context &) { wuk::panic("decoder bug"); }
    void on_forward_dropped(int) {}
  };
  support::Watchdog dog(std::chrono::seconds(20), "a stream whose reader failed");
  auto rec = std::make_shared<Recorder>();
  MemSink<int> sink;
  auto g = runtime().enter();
  auto h = WorkerBiBuilder<Boom, MemSink<int>, int, TestError>(Boom{}, sink, std::nullopt).with_subscriber(rec).spawn();
  const std::string fault = "worker fault: decoder bug";
  EXPECT_EQ(run(h.read()).error().msg, fault);
  dog.progress("waiting for the close");
  EXPECT_EQ(run(h.closed()).msg, fault);
  EXPECT_EQ(run(h.read()).error().msg, fault);
  EXPECT_EQ(run(h.write(1)).error().msg, fault);
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"Read:" + fault}));
  EXPECT_TRUE(sink.finished()) << "the writing half finished on the fault";
  h.close_with(std::nullopt, TestError{"c"});
  EXPECT_EQ(run(h.closed()).msg, fault) << "the first error stays the stream's";
  eventually([&] { return rec->closed.load() == 1; });
}

// A fault of the writer (a panic in it) ends the whole stream with the
// fault as its error: the writes it lost would never be answered, so a
// caller waiting to read the answer, and one waiting for the close, get
// the error instead of waiting for ever (the peer here sends nothing).
TEST(BiWorker, AFaultInTheWriterEndsTheStreamForItsReadersToo) {
  support::Watchdog dog(std::chrono::seconds(20), "a stream whose writer failed");
  Fixture f;
  const std::string fault = "worker fault: internal error: entered unreachable code";
  auto reading = [](WorkerBiHandle<int, TestError> h) -> Task<std::string> {
    auto r = co_await h.read();
    co_return r.is_err() ? r.error().msg : "read " + std::to_string(r.value());
  };
  auto pending_read = runtime().spawn(reading(*f.h));
  f.sink.panic_writes("internal error: entered unreachable code");
  EXPECT_TRUE(run(f.h->fast_write(1)).is_ok()) << "queued before the writer failed";
  dog.progress("waiting for the pending read");
  EXPECT_EQ(run(std::move(pending_read)), fault);
  dog.progress("waiting for the close");
  EXPECT_EQ(run(f.h->closed()).msg, fault);
  EXPECT_EQ(run(f.h->write(2)).error().msg, fault);
  EXPECT_EQ(run(f.h->fast_write(3)).error().msg, fault);
  EXPECT_EQ(run(f.h->read()).error().msg, fault);
  EXPECT_EQ(f.rec->snapshot(), (std::vector<std::string>{"Write:" + fault}));
  f.h.reset();
  eventually([&] { return f.rec->closed.load() == 1; });
}

TEST(BiWorker, StreamSubscriberLogsInTheStreamSpan) {
  struct Case {
    bool read_error;
    std::vector<std::string> expected;  // ends of the stream's lines, in order
  } cases[] = {
      {true,
       {"Stream ending on Read operation, closing initiated", "Stream closing: reset",
        "Finishing the write worker because error on read", "Stream closed"}},
      {false, {"Stream closed"}},  // dropped without a close: no "Stream closing"
  };
  auto logs = capture_logs();
  for (auto &c : cases) {
    logs->lines.clear();
    MemBiSource<int> src;
    MemSink<int> sink;
    log::Span span(log::Level::Info, "t", "stream", {log::display("name", "s1")});
    auto sub = std::make_shared<StreamSubscriber<TestError>>(span);
    {
      auto g = runtime().enter();
      auto e = span.enter();
      auto h = WorkerBiBuilder<MemBiSource<int>, MemSink<int>, int, TestError>(src, sink, std::nullopt)
                   .with_subscriber(sub)
                   .with_span(span)
                   .spawn();
      if (c.read_error) {
        src.add(BiRead<int, TestError>::failed(TestError{"reset"}));
        EXPECT_EQ(run(h.closed()).msg, "reset");
      }
    }
    eventually([&] { return sub->closed_mark()->is_set(); });
    long last = -1;
    for (auto &e : c.expected) {
      long at = logs->index_of(e);
      ASSERT_GT(at, last) << e;
      last = at;
    }
    for (auto &l : logs->snapshot()) {
      if (l.text.find("Stream ") != std::string::npos) {
        EXPECT_EQ(l.text.rfind("stream{name=s1}", 0), 0u) << l.text;
      }
    }
    if (!c.read_error) {
      EXPECT_EQ(logs->index_of("Stream closing: reset"), -1);
    }
    EXPECT_EQ(logs->count("Stream closed"), 1u);
  }
}
