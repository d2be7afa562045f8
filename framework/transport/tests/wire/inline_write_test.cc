// A caller's write done on its own thread while the stream's writer is idle,
// and queued to the writer otherwise: order, exclusivity of the writing half,
// a write the socket cannot take at once, errors, and bursts from several
// threads. The writing half here records who wrote what and can be made to
// block or fail; a second part runs bursts over a real socketpair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "wuk/runtime/runtime.h"
#include "wuk/stream/unix_socket_stream.h"

namespace wuk::transport {
namespace {

using wire::ApplicationMessage;

ApplicationMessage msg(const std::string &body) {
  return ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(body)), MemoryChunks());
}

// What the recording half saw, shared with the test.
struct Record {
  std::mutex m;
  struct Write {
    std::string body;
    std::thread::id started_on;
    std::thread::id finished_on;
  };
  std::vector<Write> writes;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // While set, a write stays pending (the socket would block) until the
  // test clears it and wakes the last poller.
  std::atomic<bool> block{false};
  rt::Waker blocked_waker;
  // The next write fails with this.
  std::optional<StreamError> fail_next;

  void release() {
    rt::Waker w;
    {
      std::lock_guard l(m);
      block = false;
      w = blocked_waker;
    }
    w.wake();
  }
  std::vector<Write> snapshot() {
    std::lock_guard l(m);
    return writes;
  }
};

// Counts the pollers inside: two at once is the fault these tests look for.
struct Inside {
  Record &r;
  explicit Inside(Record &rec) : r(rec) {
    if (r.inside.fetch_add(1) != 0) r.overlapped = true;
    std::this_thread::yield();  // widen the window a racing poller would hit
  }
  ~Inside() { r.inside.fetch_sub(1); }
};

struct RecordingWriter {
  std::shared_ptr<Record> r;
  rt::Poll<WriteResult> poll_ready(rt::Context &) {
    Inside in(*r);
    return WriteResult(ok);
  }
  WriteResult start_write(MessageOrEvent<NoEvent> item) {
    Inside in(*r);
    std::lock_guard l(r->m);
    const wire::TransportMessage *m = item.message();
    std::string body = m && m->application() ? std::string(m->application()->body().to_contiguous().view()) : "?";
    r->writes.push_back({std::move(body), std::this_thread::get_id(), {}});
    return ok;
  }
  rt::Poll<WriteResult> poll_write(rt::Context &cx) {
    Inside in(*r);
    std::lock_guard l(r->m);
    if (r->block) {
      r->blocked_waker = cx.waker();
      return rt::pending;
    }
    r->writes.back().finished_on = std::this_thread::get_id();
    if (r->fail_next) {
      auto e = std::move(*r->fail_next);
      r->fail_next.reset();
      return WriteResult(err(std::move(e)));
    }
    return WriteResult(ok);
  }
  rt::Poll<WriteResult> poll_finish(rt::Context &) { return WriteResult(ok); }
};

struct SilentReader {
  rt::Poll<InnerRead<NoEvent>> poll_read(rt::Context &) { return rt::pending; }
};

struct InlineWrites : ::testing::Test {
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::unique_ptr<WorkerHandle<NoEvent>> h;
  void SetUp() override {
    auto span = Span::create("TestStream", {"name"});
    WorkerHandle<NoEvent>::Settings s{wire::DecoderLimits::create(), {}, {}, {}, std::nullopt, span};
    h = WorkerHandle<NoEvent>::spawn_worker(SilentReader{}, RecordingWriter{rec}, std::move(s));
    // The writer lets callers in once it runs: until then writes are queued.
    ASSERT_TRUE(write("started").is_ok());
    wait_finished(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard l(rec->m);
    rec->writes.clear();
  }
  void TearDown() override { h.reset(); }
  Result<Ok, StreamError> write(const std::string &body) { return rt::runtime().block_on(h->write_message(msg(body))); }
  // Waits until the writer has finished `n` writes.
  void wait_finished(std::size_t n) {
    for (;;) {
      auto w = rec->snapshot();
      std::size_t done = 0;
      for (const auto &x : w) done += x.finished_on != std::thread::id{};
      if (done >= n) return;
      std::this_thread::yield();
    }
  }
};

TEST_F(InlineWrites, AnIdleWriterLetsTheCallerWrite) {
  const auto me = std::this_thread::get_id();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(write(std::to_string(i)).is_ok());
    // Not back to back: a long run of writes lets the writer take one, so
    // that a runtime worker would not be kept from its other tasks.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto w = rec->snapshot();
  ASSERT_EQ(w.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(w[i].body, std::to_string(i));
    EXPECT_EQ(w[i].started_on, me);
    EXPECT_EQ(w[i].finished_on, me);
  }
  EXPECT_FALSE(rec->overlapped);
}

// A runtime task's write is queued to the writer task: it is on a worker
// already, and the writer encrypting beside it keeps large messages flowing.
rt::Task<bool> write_from_task(const WorkerHandle<NoEvent> *stream, std::string body) {
  auto w = stream->write_message(msg(body));
  co_return (co_await std::move(w)).is_ok();
}

TEST_F(InlineWrites, ATasksWriteGoesThroughTheWriter) {
  auto task = rt::runtime().spawn(write_from_task(h.get(), "from a task"));
  ASSERT_TRUE(rt::runtime().block_on(std::move(task)));
  wait_finished(1);
  auto w = rec->snapshot();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].body, "from a task");
  EXPECT_NE(w[0].started_on, std::this_thread::get_id());
  EXPECT_FALSE(rec->overlapped);
}

// The caller's write that cannot finish at once is finished by the writer,
// and what callers write meanwhile is queued behind it, in order.
TEST_F(InlineWrites, ABlockedWriteIsFinishedByTheWriterAndLaterOnesQueueBehindIt) {
  const auto me = std::this_thread::get_id();
  rec->block = true;
  ASSERT_TRUE(write("first").is_ok());  // in the writing half, unfinished
  ASSERT_TRUE(write("second").is_ok());
  ASSERT_TRUE(write("third").is_ok());
  EXPECT_EQ(h->write_capacity(), 1022u);  // two queued behind the blocked one
  auto w = rec->snapshot();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].started_on, me);
  rec->release();
  wait_finished(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the writer back to idle
  w = rec->snapshot();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].body, "first");
  EXPECT_EQ(w[1].body, "second");
  EXPECT_EQ(w[2].body, "third");
  EXPECT_NE(w[0].finished_on, me);  // the writer finished it
  EXPECT_NE(w[1].started_on, me);   // queued, written by the writer
  EXPECT_NE(w[2].started_on, me);
  // Idle again: the next write is the caller's own.
  ASSERT_TRUE(write("fourth").is_ok());
  w = rec->snapshot();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[3].body, "fourth");
  EXPECT_EQ(w[3].started_on, me);
  EXPECT_FALSE(rec->overlapped);
}

// A failing write reads as it did when every write was queued: the write
// itself was accepted, the stream ends with the error, later writes fail.
TEST_F(InlineWrites, AFailedCallersWriteEndsTheStreamWithItsError) {
  const auto broken = StreamError::interrupted("socket broke");
  rec->fail_next = broken;
  ASSERT_TRUE(write("lost").is_ok());
  // Until the writer has ended, a write is queued and dropped with it.
  for (;;) {
    auto later = write("after");
    if (later.is_err()) {
      EXPECT_EQ(later.error(), broken);
      break;
    }
  }
  EXPECT_EQ(rec->snapshot().size(), 1u);
}

TEST_F(InlineWrites, CloseRefusesLaterWritesWithTheCloseReason) {
  ASSERT_TRUE(write("a").is_ok());
  rt::runtime().block_on(h->close());
  auto r = write("b");
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), StreamError::application_closed(Origin::Local));
  EXPECT_EQ(rec->snapshot().size(), 1u);
}

// Several threads write at once, some writes blocking for a moment: each
// thread's messages keep their order, none is lost, and the writing half is
// never polled by two parties at once.
TEST_F(InlineWrites, ConcurrentBurstsKeepEachCallersOrder) {
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<bool> stop{false};
  // Blocks and releases the writing half now and then, so callers switch
  // between writing themselves and queueing.
  std::thread toggler([&] {
    while (!stop) {
      rec->block = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      rec->release();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::thread> ts;
  std::vector<std::thread::id> callers(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      callers[t] = std::this_thread::get_id();
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(write(std::to_string(t) + ":" + std::to_string(i)).is_ok());
    });
  }
  for (auto &t : ts) t.join();
  stop = true;
  toggler.join();
  rec->release();
  wait_finished(kThreads * kEach);
  auto w = rec->snapshot();
  ASSERT_EQ(w.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  std::size_t by_callers = 0;
  for (const auto &x : w) {
    const auto colon = x.body.find(':');
    const int t = std::stoi(x.body.substr(0, colon));
    EXPECT_EQ(std::stoi(x.body.substr(colon + 1)), next[t]) << x.body;
    next[t] = std::stoi(x.body.substr(colon + 1)) + 1;
    for (const auto &id : callers) by_callers += x.started_on == id;
  }
  EXPECT_GT(by_callers, 0u);
  EXPECT_FALSE(rec->overlapped);
}

// Over a real socketpair: bursts of messages of which some do not fit the
// socket at once arrive whole and in each writer's order.
TEST(InlineWritesOverASocket, BurstsFromSeveralThreadsArriveInOrder) {
  auto p = UnixSocketStream::pair({});
  p.second->mark_peer_as_trusted();  // bodies above the untrusted limit
  constexpr int kThreads = 3, kEach = 150;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every tenth message is larger than the socket's buffer.
        std::string body = std::to_string(t) + ":" + std::to_string(i) + ":";
        body.resize(i % 10 == 0 ? 300000 : 64 + i, static_cast<char>('a' + t));
        ASSERT_TRUE(rt::runtime().block_on(p.first->write_message(msg(body))).is_ok());
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = rt::runtime().block_on(p.second->read_message());
    ASSERT_TRUE(got.is_ok()) << got.error().text();
    const std::string body(got.value().body().to_contiguous().view());
    const auto c1 = body.find(':'), c2 = body.find(':', c1 + 1);
    const int t = std::stoi(body.substr(0, c1)), i = std::stoi(body.substr(c1 + 1, c2 - c1 - 1));
    EXPECT_EQ(i, next[t]);
    next[t] = i + 1;
    EXPECT_EQ(body.size(), i % 10 == 0 ? 300000u : static_cast<std::size_t>(64 + i));
    EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + t), c2 + 1), std::string::npos);
  }
  for (auto &t : ts) t.join();
}

}  // namespace
}  // namespace wuk::transport
