// The message writer's pacing, driven by hand over a recording inner writer:
// when it leaves a write unflushed (another caller's message is queued
// behind it) and when it yields during a long run of back-to-back writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wuk/stream/message_stream.h"

namespace wuk::transport {
namespace {

using namespace std::chrono_literals;

// Records how each write was asked for; every call is ready at once.
struct Recorder {
  std::vector<std::string> calls;
  std::chrono::microseconds write_cost{0};
  rt::Poll<WriteResult> poll_ready(rt::Context &) { return WriteResult(ok); }
  WriteResult start_write(MessageOrEvent<NoEvent> item) {
    calls.push_back(item.message() && item.message()->is_application() ? "app" : "other");
    return ok;
  }
  rt::Poll<WriteResult> poll_write(rt::Context &) {
    spin(write_cost);
    calls.push_back("flushed");
    return WriteResult(ok);
  }
  rt::Poll<WriteResult> poll_write_unflushed(rt::Context &) {
    spin(write_cost);
    calls.push_back("buffered");
    return WriteResult(ok);
  }
  rt::Poll<WriteResult> poll_finish(rt::Context &) { return WriteResult(ok); }
  static void spin(std::chrono::microseconds d) {
    auto until = rt::Clock::now() + d;
    while (rt::Clock::now() < until) {
    }
  }
};

struct CountingWake final : rt::WakeTarget {
  std::atomic<int> n{0};
  void wake() noexcept override { ++n; }
};

wire::ApplicationMessage app() {
  return wire::ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from("m")), MemoryChunks());
}

struct WriterFixture : ::testing::Test {
  std::shared_ptr<CountingWake> wakes = std::make_shared<CountingWake>();
  rt::Waker waker{wakes};
  rt::Context cx{waker};
  std::shared_ptr<WriteBacklog> backlog = std::make_shared<WriteBacklog>();
  MessageWriter<Recorder, NoEvent> writer{Recorder{}, nullptr, backlog};

  // One message through the writer as the writer worker drives it; false if
  // poll_ready yielded instead. With `again_after_yield`, a yield is followed
  // by a second poll, as the worker's next turn would be: for tests of what
  // is written, since whether a run of writes lasts long enough to yield
  // depends on how busy the machine is.
  bool write(MessageOrEvent<NoEvent> item, bool again_after_yield = false) {
    if (writer.poll_ready(cx).is_pending() && (!again_after_yield || writer.poll_ready(cx).is_pending())) return false;
    EXPECT_TRUE(writer.start_write(std::move(item)).is_ok());
    EXPECT_TRUE(writer.poll_write(cx).ready());
    return true;
  }
  std::vector<std::string> &calls() { return writer.inner().calls; }
};

// A message with another caller's message queued behind it stays in the
// transport's buffer; the last one of the batch flushes them all. Forwarded
// events and control messages are not callers' messages: they neither count
// nor uncount. Writes slow enough to make the writer yield in the middle of
// the batch (six of 40 us outlast its slice) change none of it.
TEST_F(WriterFixture, FlushesOncePerQueuedBatch) {
  for (auto cost : {0us, 40us}) {
    SCOPED_TRACE(cost.count());
    calls().clear();
    writer.inner().write_cost = cost;
    for (int i = 0; i < 3; ++i) backlog->queued();
    ASSERT_TRUE(write(app(), true));
    ASSERT_TRUE(write(MessageOrEvent<NoEvent>::event(NoEvent{}), true));
    ASSERT_TRUE(write(wire::ControlMessage::application_closed(), true));
    ASSERT_TRUE(write(app(), true));
    ASSERT_TRUE(write(app(), true));
    // Nothing queued: an event is flushed at once.
    ASSERT_TRUE(write(MessageOrEvent<NoEvent>::event(NoEvent{}), true));
    EXPECT_EQ(calls(), (std::vector<std::string>{"app", "buffered", "other", "buffered", "other", "buffered", "app",
                                                 "buffered", "app", "flushed", "other", "flushed"}));
    EXPECT_FALSE(backlog->more_queued());
  }
}

// A writer that took a message before its caller counted it reads the
// backlog low, never high: it flushes.
TEST_F(WriterFixture, MessageTakenBeforeItWasCountedFlushes) {
  ASSERT_TRUE(write(app()));
  backlog->queued();
  EXPECT_FALSE(backlog->more_queued());
  EXPECT_EQ(calls(), (std::vector<std::string>{"app", "flushed"}));
}

// Without a backlog (or an inner writer that cannot buffer) every write
// flushes.
TEST(MessageWriterTest, WithoutBacklogEveryWriteFlushes) {
  MessageWriter<Recorder, NoEvent> w{Recorder{}};
  rt::Waker nobody;
  rt::Context cx(nobody);
  for (int i = 0; i < 2; ++i) {
    // A yield (the first write in a fresh process can outlast the writer's
    // slice) is followed by a second poll, as the worker's next turn.
    ASSERT_TRUE(w.poll_ready(cx).ready() || w.poll_ready(cx).ready());
    ASSERT_TRUE(w.start_write(app()).is_ok());
    ASSERT_TRUE(w.poll_write(cx).ready());
  }
  EXPECT_EQ(w.inner().calls, (std::vector<std::string>{"app", "flushed", "app", "flushed"}));
}

// Back-to-back writes that take longer than the writer's slice yield once
// (woken at once, so the worker polls again after the runtime's turn), then
// go on; writes with gaps between them never yield.
TEST_F(WriterFixture, YieldsDuringALongRunOfWrites) {
  writer.inner().write_cost = 30us;
  int written = 0, yields = 0;
  while (written < 12) {
    if (write(app())) {
      ++written;
    } else {
      ++yields;
      EXPECT_EQ(wakes->n.load(), yields);
      ASSERT_LE(yields, written) << "yielded twice in a row";
    }
  }
  // 12 writes of 30 us: at least one slice of 100 us passed.
  EXPECT_GE(yields, 1);

  wakes->n = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(write(app()));
  }
  EXPECT_EQ(wakes->n.load(), 0);
}

}  // namespace
}  // namespace wuk::transport
