// Streams with both workers over a Unix socketpair: the close handshake,
// framing errors, write capacity and the drop of a stream.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "support/borrowing_task.hpp"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/dyn_network_stream.h"
#include "wuk/stream/unix_socket_stream.h"
#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"

namespace wuk::transport {
namespace {

using wire::ApplicationMessage;
using wire::ControlMessage;
using wire::StreamProtocolCode;

class PairCapture {
 public:
  PairCapture() {
    set_log_capture([this](const LogRecord &r) {
      std::lock_guard l(m_);
      records_.push_back(r);
      cv_.notify_all();
    });
  }
  ~PairCapture() { set_log_capture({}); }
  bool has(const std::string &msg) {
    std::lock_guard l(m_);
    return find(msg);
  }
  // Waits (without a time limit of its own: ctest's timeout is the bound) for
  // an event that the workers log on their own threads.
  void wait_for(const std::string &msg) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return find(msg); });
  }
  std::size_t count(const std::string &msg) {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto &r : records_) n += r.message == msg;
    return n;
  }
  // Records that start with `start` and hold `part`.
  std::size_t count_like(const std::string &start, const std::string &part) {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto &r : records_) n += r.message.rfind(start, 0) == 0 && r.message.find(part) != std::string::npos;
    return n;
  }

 private:
  bool find(const std::string &msg) {
    for (const auto &r : records_) {
      if (r.message == msg) return true;
    }
    return false;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<LogRecord> records_;
};

template <class F>
auto pair_run(F f) {
  return rt::with_runtime_sync(std::move(f));
}

ApplicationMessage pair_app(std::string_view body) {
  return ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(body)), MemoryChunks());
}

std::string body_of(const ApplicationMessage &m) { return std::string(m.body().to_contiguous().view()); }

// Message `i` of a numbered run: its number as the body, `size` payload
// bytes that depend on the number and the offset.
ApplicationMessage numbered(std::size_t i, std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t k = 0; k < size; ++k) payload[k] = static_cast<std::uint8_t>(i + k);
  return ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(std::to_string(i))),
                            MemoryChunks::from_vector(std::move(payload)));
}

// Empty when `m` is message `i` of `size` bytes of a numbered run, else
// what differs.
std::string numbered_mismatch(const ApplicationMessage &m, std::size_t i, std::size_t size) {
  if (body_of(m) != std::to_string(i)) return "message " + std::to_string(i) + " came as " + body_of(m);
  const Bytes p = m.payload().to_contiguous();
  if (p.size() != size) return "message " + std::to_string(i) + " has " + std::to_string(p.size()) + " bytes";
  std::size_t wrong = 0;
  for (std::size_t k = 0; k < p.size(); ++k) wrong += p.data()[k] != static_cast<std::uint8_t>(i + k);
  if (wrong != 0) return "message " + std::to_string(i) + " has " + std::to_string(wrong) + " wrong bytes";
  return {};
}

struct StreamPair : ::testing::Test {
  PairCapture logs;
  std::unique_ptr<UnixSocketStream> a, b;
  void make(bool v2_a, bool v2_b) {
    auto p = UnixSocketStream::pair({});
    a = std::move(p.first);
    b = std::move(p.second);
    a->set_name("a");
    b->set_name("b");
    if (v2_a) a->features().enable_control_messages_v2();
    if (v2_b) b->features().enable_control_messages_v2();
  }
  // A stream dropped open is closed by its workers after the test, and what
  // they log would land in the next test's capture: each test's streams are
  // closed, and their workers done, before it ends.
  void TearDown() override {
    for (auto *s : {a.get(), b.get()}) {
      if (!s) continue;
      pair_run(s->close());
      (void)pair_run(s->closed());
    }
  }
};

TEST_F(StreamPair, MessagesArriveInOrder) {
  make(true, true);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pair_run(a->write_message(pair_app(std::to_string(i)))).is_ok());
  for (int i = 0; i < 100; ++i) {
    auto got = pair_run(b->read_message());
    ASSERT_TRUE(got.is_ok());
    EXPECT_EQ(body_of(got.value()), std::to_string(i));
  }
  EXPECT_EQ(a->name(), "a");
}

// Bursts written only once the previous one was read: the reader worker
// reads a burst ahead, is polled again for each message its consumer takes
// while its readiness wait is armed, and must still be woken by the next
// burst's bytes. A lost wake-up shows as a read that times out.
rt::Task<int> pair_read_bursts(const UnixSocketStream &s, int bursts, int per_burst,
                               rt::UnboundedSender<int> done) {
  int in_order = 0;
  for (int i = 0; i < bursts * per_burst; ++i) {
    auto f = rt::timeout(std::chrono::seconds(30), s.read_message());
    auto got = co_await std::move(f);
    if (!got || !got->is_ok() || body_of(got->value()) != std::to_string(i)) co_return in_order;
    ++in_order;
    if (i % per_burst == per_burst - 1) (void)done.send(i);
  }
  co_return in_order;
}

TEST_F(StreamPair, BurstsWrittenAfterTheLastWasReadAllArrive) {
  make(true, true);
  constexpr int kBursts = 40, kPerBurst = 8;
  auto [done_tx, done_rx] = rt::unbounded_channel<int>();
  // The reader borrows b: a failed ASSERT below must not leave it reading.
  zul::testing::BorrowingTask<int> reader(
      rt::runtime(), rt::runtime().spawn(pair_read_bursts(*b, kBursts, kPerBurst, std::move(done_tx))));
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int k = 0; k < kPerBurst; ++k) {
      ASSERT_TRUE(pair_run(a->write_message(pair_app(std::to_string(burst * kPerBurst + k)))).is_ok());
    }
    auto read = pair_run(rt::timeout(std::chrono::seconds(30), done_rx.recv()));
    ASSERT_TRUE(read && *read) << "burst " << burst << " was not read";
  }
  EXPECT_EQ(reader.join(), kBursts * kPerBurst);
}

// Large messages are read into blocks that come back to the reader once no
// message holds them, and the reader stops reading ahead at a bound in
// bytes: a block reused while a message still held a slice of it would
// change that message's bytes, and a bound that counted what the
// application holds rather than what it has not read would stall here,
// where every message is kept until the end.
rt::Task<bool> pair_write_sized(const UnixSocketStream &s, std::vector<std::size_t> sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> payload(sizes[i]);
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i * 31 + k / 4096);
    auto f = s.write_message(ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(std::to_string(i))),
                                                MemoryChunks::from_vector(std::move(payload))));
    auto r = co_await std::move(f);
    if (!r.is_ok()) co_return false;
  }
  co_return true;
}

TEST_F(StreamPair, LargeMessagesHeldByTheApplicationKeepTheirBytes) {
  make(true, true);
  a->mark_peer_as_trusted();
  b->mark_peer_as_trusted();
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const std::vector<std::size_t> sizes{MiB, 3 * MiB + 17, MiB, 65536, 100, MiB - 1, 2 * MiB, MiB, 5, MiB};
  auto writer = rt::runtime().spawn(pair_write_sized(*a, sizes));
  std::vector<ApplicationMessage> held;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto got = pair_run(rt::timeout(std::chrono::seconds(30), b->read_message()));
    ASSERT_TRUE(got && got->is_ok()) << "message " << i;
    held.push_back(std::move(got->value()));
  }
  EXPECT_TRUE(pair_run(std::move(writer)));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(body_of(held[i]), std::to_string(i));
    const Bytes p = held[i].payload().to_contiguous();
    ASSERT_EQ(p.size(), sizes[i]);
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < p.size(); ++k) wrong += p.data()[k] != static_cast<std::uint8_t>(i * 31 + k / 4096);
    EXPECT_EQ(wrong, 0u) << "message " << i;
  }
}

// Writes the numbered messages of these sizes, all in one poll while each
// write completes at once: false when a write fails.
rt::Task<bool> pair_write_numbered(const UnixSocketStream &s, std::vector<std::size_t> sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto f = s.write_message(numbered(i, sizes[i]));
    if (!(co_await std::move(f)).is_ok()) co_return false;
  }
  co_return true;
}

// Messages of random sizes (so socket reads end anywhere in a frame, and
// large ones go through shared read blocks and the byte bound), read with
// batches and single reads mixed at random: every message arrives once, in
// order, with its bytes.

TEST_F(StreamPair, BatchedAndSingleReadsKeepTheOrderUnderRandomSizes) {
  make(true, true);
  a->mark_peer_as_trusted();
  b->mark_peer_as_trusted();
  std::mt19937 rng(20261220);
  std::vector<std::size_t> sizes(600);
  for (auto &n : sizes) {
    const unsigned pick = rng() % 10;
    n = pick < 6 ? rng() % 100 : pick < 9 ? rng() % 8192 : rng() % (3 << 20);
  }
  auto writer = rt::runtime().spawn(pair_write_numbered(*a, sizes));
  std::size_t next = 0, batches = 0, largest = 0;
  while (next < sizes.size()) {
    std::vector<ApplicationMessage> got;
    if (rng() % 3 == 0) {
      auto one = pair_run(rt::timeout(std::chrono::seconds(30), b->read_message()));
      ASSERT_TRUE(one && one->is_ok()) << "message " << next;
      got.push_back(std::move(one->value()));
    } else {
      auto many = pair_run(rt::timeout(std::chrono::seconds(30), b->read_messages()));
      ASSERT_TRUE(many && many->is_ok()) << "message " << next;
      MessageBatch<NoEvent> &batch = many->value();
      ASSERT_FALSE(batch.empty());
      ++batches;
      largest = std::max(largest, batch.size());
      while (!batch.empty()) got.push_back(batch.take());
    }
    for (const auto &m : got) {
      ASSERT_LT(next, sizes.size());
      ASSERT_EQ(numbered_mismatch(m, next, sizes[next]), "");
      ++next;
    }
  }
  EXPECT_TRUE(pair_run(std::move(writer)));
  EXPECT_GT(batches, 0u);
  RecordProperty("largest_batch", static_cast<int>(largest));
}

// Runs a future as a task on a runtime worker and waits for it from here:
// such a task reads the stream's socket itself while the stream's reader
// worker holds nothing for anybody.
template <class F>
auto on_worker(F f) {
  return pair_run(rt::runtime().spawn(std::move(f)));
}

// Reads from tasks on the runtime (single and batched), started before
// their messages are written so that they wait on the socket themselves,
// mixed with reads from outside the runtime, which the reader worker
// answers, and writes from outside and from tasks (a task sends a small
// message itself, a large one through the writer worker): every message
// comes once, whole, in the stream's order, whichever side wrote or read it
// on the socket.
TEST_F(StreamPair, TaskAndOutsideReadsAndWritesKeepTheOrderUnderRandomSizes) {
  make(true, true);
  a->mark_peer_as_trusted();
  b->mark_peer_as_trusted();
  std::mt19937 rng(20261231);
  std::size_t written = 0, next = 0;
  auto sizes_for = [&](std::size_t count) {
    std::vector<std::size_t> sizes(count);
    for (auto &n : sizes) {
      const unsigned pick = rng() % 10;
      n = pick < 6 ? rng() % 100 : pick < 9 ? rng() % 8192 : rng() % (1 << 20);
    }
    return sizes;
  };
  std::vector<std::size_t> all;
  auto check = [&](const ApplicationMessage &m) {
    ASSERT_LT(next, all.size());
    ASSERT_EQ(numbered_mismatch(m, next, all[next]), "");
    ++next;
  };
  // Writes the next `count` messages, each from outside the runtime or
  // from a task.
  auto put = [&](std::size_t count) {
    for (std::size_t n : sizes_for(count)) {
      all.push_back(n);
      auto write = a->write_message(numbered(written, n));
      ASSERT_TRUE((rng() % 2 ? on_worker(std::move(write)) : pair_run(std::move(write))).is_ok());
      ++written;
    }
  };
  for (int round = 0; round < 150; ++round) {
    const std::size_t count = 1 + rng() % 4;
    switch (rng() % 3) {
      case 0: {  // a task's single read, waiting before the first message is sent
        auto one = rt::runtime().spawn(rt::timeout(std::chrono::seconds(30), b->read_message()));
        put(count);
        auto got = pair_run(std::move(one));
        ASSERT_TRUE(got && got->is_ok()) << "message " << next;
        check(got->value());
        break;
      }
      case 1: {  // a task's batch
        auto many = rt::runtime().spawn(rt::timeout(std::chrono::seconds(30), b->read_messages()));
        put(count);
        auto got = pair_run(std::move(many));
        ASSERT_TRUE(got && got->is_ok()) << "message " << next;
        ASSERT_FALSE(got->value().empty());
        while (!got->value().empty()) check(got->value().take());
        break;
      }
      default:
        put(count);
        break;
    }
    if (::testing::Test::HasFatalFailure()) return;
    // What is left of the round: read from outside, or by a task, as the
    // worker holds it.
    while (next < written) {
      auto one = rng() % 2 ? on_worker(rt::timeout(std::chrono::seconds(30), b->read_message()))
                           : pair_run(rt::timeout(std::chrono::seconds(30), b->read_message()));
      ASSERT_TRUE(one && one->is_ok()) << "message " << next;
      check(one->value());
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A caller outside the runtime writing faster than the socket takes: it
// hands its half-written message to the writer worker whenever the socket
// fills, its next writes queue behind it, and it writes itself again once
// the worker holds nothing. Every message arrives once, whole, in order,
// the last one too with nothing written after it. Written all in one poll,
// the small messages after the first are kept for the poll's end in runs of
// up to 64 KiB, and a full socket leaves a run half sent for the writer
// worker, the large messages and later runs behind it.
rt::Task<std::size_t> pair_read_checked(const UnixSocketStream &s, std::vector<std::size_t> sizes) {
  std::size_t next = 0;
  while (next < sizes.size()) {
    auto f = rt::timeout(std::chrono::seconds(30), s.read_messages());
    auto got = co_await std::move(f);
    if (!got || !got->is_ok()) co_return next;
    while (!got->value().empty()) {
      if (!numbered_mismatch(got->value().take(), next, sizes[next]).empty()) co_return next;
      ++next;
    }
  }
  co_return next;
}

TEST_F(StreamPair, WritesFasterThanTheSocketTakesArriveWholeToTheLast) {
  for (const bool one_poll : {false, true}) {
    SCOPED_TRACE(one_poll ? "every write in one poll" : "a poll for each write");
    make(true, true);
    a->mark_peer_as_trusted();
    b->mark_peer_as_trusted();
    std::mt19937 rng(20270101);
    std::vector<std::size_t> sizes(4000);
    for (auto &n : sizes) {
      const unsigned pick = rng() % 20;
      n = pick < 12 ? rng() % 100 : pick < 19 ? rng() % 8192 : rng() % 65536;
    }
    zul::testing::BorrowingTask<std::size_t> reader(rt::runtime(), rt::runtime().spawn(pair_read_checked(*b, sizes)));
    if (one_poll) {
      ASSERT_TRUE(pair_run(pair_write_numbered(*a, sizes)));
    } else {
      for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(pair_run(a->write_message(numbered(i, sizes[i]))).is_ok());
    }
    EXPECT_EQ(reader.join(), sizes.size());
    TearDown();
  }
}

TEST_F(StreamPair, BatchedReadsEndWithTheStreamsError) {
  make(true, true);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pair_run(a->write_message(pair_app(std::to_string(i)))).is_ok());
  pair_run(a->close());
  std::vector<std::string> bodies;
  for (;;) {
    auto r = pair_run(b->read_messages());
    if (r.is_err()) {
      EXPECT_EQ(r.error(), StreamError::application_closed(Origin::Remote));
      break;
    }
    while (!r.value().empty()) bodies.push_back(body_of(r.value().take()));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  auto again = pair_run(b->read_messages());
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error(), StreamError::application_closed(Origin::Remote));
}

TEST_F(StreamPair, CloseHandshakeWithControlMessagesV2) {
  make(true, true);
  ASSERT_TRUE(pair_run(a->write_message(pair_app("last words"))).is_ok());
  pair_run(a->close());
  EXPECT_EQ(pair_run(a->closed()), StreamError::application_closed(Origin::Local));
  auto got = pair_run(b->read_message());
  ASSERT_TRUE(got.is_ok()) << got.error().text();
  EXPECT_EQ(body_of(got.value()), "last words");
  auto end = pair_run(b->read_message());
  ASSERT_TRUE(end.is_err());
  EXPECT_EQ(end.error(), StreamError::application_closed(Origin::Remote));
  EXPECT_EQ(pair_run(b->closed()), StreamError::application_closed(Origin::Remote));
  EXPECT_TRUE(logs.has("Local application requested stream close: application has been closed"));
  EXPECT_TRUE(logs.has("Sending control message: ApplicationClosed(ApplicationClose)"));
  EXPECT_FALSE(logs.has("Control message received, but corresponding feature is locally disabled"));
  EXPECT_TRUE(logs.has("Stream closing: application closed the stream (origin: Local): application has been closed"));
  // A second close changes nothing.
  pair_run(a->close());
  EXPECT_EQ(pair_run(a->closed()), StreamError::application_closed(Origin::Local));
}

TEST_F(StreamPair, CloseWithoutControlMessagesV2SendsNoNotice) {
  make(false, false);
  pair_run(a->close());
  auto end = pair_run(b->read_message());
  ASSERT_TRUE(end.is_err());
  EXPECT_EQ(end.error(), StreamError::interrupted("stream ended"));
  EXPECT_FALSE(logs.has("Sending control message: ApplicationClosed(ApplicationClose)"));
}

TEST_F(StreamPair, PeerCloseWithoutLocalFeatureWarns) {
  make(true, false);
  pair_run(a->close());
  auto end = pair_run(b->read_message());
  ASSERT_TRUE(end.is_err());
  EXPECT_EQ(end.error(), StreamError::application_closed(Origin::Remote));
  EXPECT_TRUE(logs.has("Control message received, but corresponding feature is locally disabled"));
}

TEST_F(StreamPair, WriteAfterCloseFailsWithTheCloseReason) {
  make(true, true);
  pair_run(a->close());
  auto w = pair_run(a->write_message(pair_app("late")));
  ASSERT_TRUE(w.is_err());
  EXPECT_EQ(w.error(), StreamError::application_closed(Origin::Local));
  auto t = a->try_write_message(pair_app("late"));
  ASSERT_TRUE(t.is_err());
  EXPECT_TRUE(t.error().is_ended());
  auto r = pair_run(a->read_message());
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), StreamError::application_closed(Origin::Local));
}

TEST_F(StreamPair, PendingReadGetsTheFinalReason) {
  make(true, true);
  std::thread closer([&] {
    // The read below is pending (nothing was written) until this close.
    while (!logs.has("Name set: 'b'")) std::this_thread::yield();
    pair_run(b->close());
  });
  auto r = pair_run(a->read_message());
  closer.join();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), StreamError::application_closed(Origin::Remote));
}

TEST_F(StreamPair, DropLogsAndReleasesBothWorkers) {
  make(true, true);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a->try_write_message(pair_app(std::to_string(i))).is_ok());
  a.reset();
  EXPECT_TRUE(logs.has("Stream dropped"));
  logs.wait_for("Stream closed");
  // Everything queued went out before the final notice.
  for (int i = 0; i < 10; ++i) {
    auto got = pair_run(b->read_message());
    ASSERT_TRUE(got.is_ok());
    EXPECT_EQ(body_of(got.value()), std::to_string(i));
  }
  auto end = pair_run(b->read_message());
  ASSERT_TRUE(end.is_err());
  EXPECT_EQ(end.error(), StreamError::application_closed(Origin::Remote));
  b.reset();
  while (logs.count("Stream closed") < 2) std::this_thread::yield();
}

// One stream against a raw socket end driven by the test.
struct RawPeer : ::testing::Test {
  PairCapture logs;
  int fds[2] = {-1, -1};
  std::unique_ptr<UnixSocketStream> s;
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    s = std::make_unique<UnixSocketStream>(fds[0], UnixSocketStreamConfig{});
  }
  void TearDown() override {
    s.reset();
    ::close(fds[1]);
  }
  // The writer worker left idle (it holds nothing, and callers write
  // themselves): a first message written, waited for and read.
  void warm_up();
  // Reads n bytes the socket holds already.
  std::vector<std::uint8_t> read_some(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t k = ::recv(fds[1], out.data() + got, n - got, MSG_DONTWAIT);
      if (k <= 0) break;
      got += std::size_t(k);
    }
    out.resize(got);
    return out;
  }
  std::vector<std::uint8_t> read_all() {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

TEST_F(RawPeer, FramingErrorClosesWithInvalidMessage) {
  s->features().enable_control_messages_v2();
  const std::uint8_t marker[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  ASSERT_EQ(::write(fds[1], marker, 8), 8);
  const auto want = StreamError::protocol_closed(Origin::Local, StreamProtocolCode::InvalidMessage);
  for (int i = 0; i < 3; ++i) {
    auto r = pair_run(s->read_message());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), want);
  }
  EXPECT_EQ(pair_run(s->closed()), want);
  // The peer was told before the stream ended, then saw the end.
  const std::vector<std::uint8_t> notice = {0x00, 0x00, 0xff, 0xff, 0x04, 0x00, 0x00, 0x00,
                                            0x12, 0x02, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(read_all(), notice);
  EXPECT_TRUE(logs.has("Decoder error: extended header received while delivery metadata is dropped"));
}

// A peer that stops reading (its end shut for reading) ends the stream with
// what happened, not the system's "Broken pipe".
TEST_F(RawPeer, APeerThatStoppedReadingIsNamed) {
  ASSERT_EQ(::shutdown(fds[1], SHUT_RD), 0);
  // The first write is accepted into the queue; the writer then meets the
  // refusal and ends, and a later write fails with its error.
  const std::string want = "stream has been interrupted by the peer: peer closed the socket";
  std::size_t writes = 0;
  for (;;) {
    auto w = pair_run(s->write_message(pair_app("hello")));
    if (w.is_err()) {
      EXPECT_EQ(w.error().display(), want);
      break;
    }
    ASSERT_LT(++writes, 2000u);
  }
  // The reader ends once the peer goes too; the writer's error stays the
  // stream's.
  ASSERT_EQ(::shutdown(fds[1], SHUT_WR), 0);
  EXPECT_EQ(pair_run(s->closed()).display(), want);
}

TEST_F(RawPeer, FramingErrorAfterMessagesInOneReadComesAfterThem) {
  // Two good frames and a bad one arrive together: the batch reads hand out
  // both messages, and only then the stream's error.
  wire::Encoder<wire::PaddingBothBodyAndPayload> enc(wire::DeliveryMetadata::Dropped);
  std::vector<std::uint8_t> bytes;
  for (const char *body : {"one", "two"}) {
    enc.encode(wire::TransportMessage(pair_app(body)));
    for (const Bytes &b : enc.chunks()) bytes.insert(bytes.end(), b.data(), b.data() + b.size());
  }
  const std::uint8_t marker[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  bytes.insert(bytes.end(), marker, marker + 8);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::vector<std::string> bodies;
  for (;;) {
    auto r = pair_run(s->read_messages());
    if (r.is_err()) {
      EXPECT_EQ(r.error(), StreamError::protocol_closed(Origin::Local, StreamProtocolCode::InvalidMessage));
      break;
    }
    while (!r.value().empty()) bodies.push_back(body_of(r.value().take()));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"}));
}

TEST_F(RawPeer, FramingErrorWithoutV2SendsNothing) {
  const std::uint8_t marker[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  ASSERT_EQ(::write(fds[1], marker, 8), 8);
  auto r = pair_run(s->read_message());
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), StreamError::protocol_closed(Origin::Local, StreamProtocolCode::InvalidMessage));
  pair_run(s->closed());
  EXPECT_TRUE(read_all().empty());
}

TEST_F(RawPeer, UntrustedPeerCannotSendAPayloadUntilMarkedTrusted) {
  // Header announcing a 3-byte payload: refused before any payload byte.
  const std::uint8_t header[8] = {0, 0, 0, 0, 3, 0, 0, 0};
  ASSERT_EQ(::write(fds[1], header, 8), 8);
  auto r = pair_run(s->read_message());
  ASSERT_TRUE(r.is_err());
  EXPECT_TRUE(logs.has("Decoder error: message is too big for decoding (body required: 0, payload required: 3)"));
}

// Frames on both sides of the size up to which the writer sends one
// contiguous copy, through a send buffer smaller than them, so that most
// sends are partial and resume mid-frame: the peer gets every frame's bytes
// once, in order.
TEST_F(RawPeer, FramesSentInPiecesArriveWhole) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  struct Size {
    std::size_t body, payload;
  };
  // Frames of 8 + body + payload bytes, both padded to 8.
  const Size sizes[] = {{0, 0}, {5, 3}, {32, 4064}, {32, 8152}, {32, 8160}, {1000, 20000}, {3, 8180}, {64, 1 << 16}};
  std::vector<std::uint8_t> expected;
  wire::Encoder<wire::PaddingBothBodyAndPayload> enc(wire::DeliveryMetadata::Dropped);
  std::vector<ApplicationMessage> messages;
  std::uint8_t fill = 1;
  for (const Size &z : sizes) {
    const Bytes body = Bytes::from_vector(std::vector<std::uint8_t>(z.body, fill++));
    const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(z.payload, fill++));
    ApplicationMessage m({}, z.body ? MemoryChunks::single(body) : MemoryChunks(),
                         z.payload ? MemoryChunks::single(payload) : MemoryChunks());
    enc.encode(wire::TransportMessage(ApplicationMessage(m)));
    for (const Bytes &b : enc.chunks()) expected.insert(expected.end(), b.data(), b.data() + b.size());
    messages.push_back(std::move(m));
  }
  std::vector<std::uint8_t> got;
  std::thread peer([&] {
    std::uint8_t buf[1000];  // short reads: the writer is held up again and again
    while (got.size() < expected.size()) {
      // Bytes lost on the way would otherwise leave the peer waiting for ever.
      pollfd p{fds[1], POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  bool written = true;
  for (auto &m : messages) {
    if (!pair_run(s->write_message(std::move(m))).is_ok()) {
      written = false;
      ::shutdown(fds[1], SHUT_RDWR);  // the peer stops waiting for the rest
      break;
    }
  }
  peer.join();
  ASSERT_TRUE(written);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// Bytes the stream's socket holds that nobody has read yet.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A task's read dropped while it waits on the socket: in the middle of a
// frame, the bytes read so far stay with the stream and the next read gets
// the whole message; with nothing read, what comes next still wakes the
// stream's reader worker, which reads it ahead though nobody asked yet.
TEST_F(RawPeer, TaskReadsDroppedWhileWaitingLoseNothing) {
  s->mark_peer_as_trusted();
  auto frame = [](char c) {
    wire::Encoder<wire::PaddingBothBodyAndPayload> enc(wire::DeliveryMetadata::Dropped);
    enc.encode(wire::TransportMessage(ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(std::string(1, c))),
                                                         MemoryChunks::single(Bytes::copy_from(std::string(3000, c))))));
    std::vector<std::uint8_t> out;
    for (const Bytes &b : enc.chunks()) out.insert(out.end(), b.data(), b.data() + b.size());
    return out;
  };
  auto put = [&](const std::vector<std::uint8_t> &bytes, std::size_t from, std::size_t to) {
    ASSERT_EQ(::write(fds[1], bytes.data() + from, to - from), ssize_t(to - from));
  };
  auto whole = [&](const std::optional<Result<ApplicationMessage, StreamError>> &r, char c) {
    ASSERT_TRUE(r && r->is_ok()) << c;
    EXPECT_EQ(body_of(r->value()), std::string(1, c));
    EXPECT_EQ(r->value().payload().to_contiguous().view(), std::string(3000, c));
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  const auto a = frame('a'), b = frame('b'), c = frame('c'), d = frame('d');
  put(a, 0, a.size());
  whole(pair_run(rt::timeout(std::chrono::seconds(10), s->read_message())), 'a');  // starts the reader worker
  settle();
  put(b, 0, b.size() / 2);
  EXPECT_FALSE(on_worker(rt::timeout(std::chrono::milliseconds(50), s->read_message())));
  put(b, b.size() / 2, b.size());
  whole(on_worker(rt::timeout(std::chrono::seconds(10), s->read_message())), 'b');
  settle();
  EXPECT_FALSE(on_worker(rt::timeout(std::chrono::milliseconds(50), s->read_message())));
  put(c, 0, c.size());
  put(d, 0, d.size());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (unread(fds[0]) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(unread(fds[0]), 0) << "the reader worker was not woken by bytes a dropped read waited for";
  whole(pair_run(rt::timeout(std::chrono::seconds(10), s->read_message())), 'c');
  whole(on_worker(rt::timeout(std::chrono::seconds(10), s->read_message())), 'd');
}

// The bytes of one message as the stream frames it.
std::vector<std::uint8_t> frame_of(const ApplicationMessage &m) {
  wire::Encoder<wire::PaddingBothBodyAndPayload> enc(wire::DeliveryMetadata::Dropped);
  enc.encode(wire::TransportMessage(ApplicationMessage(m)));
  std::vector<std::uint8_t> out;
  for (const Bytes &b : enc.chunks()) out.insert(out.end(), b.data(), b.data() + b.size());
  return out;
}

void RawPeer::warm_up() {
  // A write the caller made itself is on the socket when it returns; one the
  // worker took (it was starting, or finishing a poll) comes a little later.
  const std::size_t warm = frame_of(pair_app("warm-up")).size();
  for (int tries = 0; tries < 100; ++tries) {
    ASSERT_TRUE(pair_run(s->write_message(pair_app("warm-up"))).is_ok());
    const bool own = unread(fds[1]) == int(warm);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unread(fds[1]) < int(warm) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(read_some(warm).size(), warm);
    if (own) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "the writer worker never left the socket to the caller";
}

// Writes `msgs` in one poll and notes, after each write, how many bytes the
// peer's socket holds.
rt::Task<std::vector<int>> write_noting(const UnixSocketStream &s, int peer, std::vector<ApplicationMessage> msgs) {
  std::vector<int> held;
  for (auto &m : msgs) {
    auto w = s.write_message(std::move(m));
    if (!(co_await std::move(w)).is_ok()) co_return held;
    held.push_back(unread(peer));
  }
  co_return held;
}

// The messages a poll writes after its first wait for the poll's end and go
// out together, up to 64 KiB a send; the first goes out at once, so a lone
// message waits for nothing. From outside the runtime and from a task alike,
// the peer gets every byte in order.
TEST_F(RawPeer, APollsLaterSmallWritesGoOutTogetherWhenItEnds) {
  warm_up();
  struct Case {
    const char *what;
    bool from_task;
    std::size_t count, payload;
  };
  for (const Case c : {Case{"three small, outside", false, 3, 100}, Case{"three small, from a task", true, 3, 100},
                       Case{"forty of 4000 bytes, outside", false, 40, 4000},
                       Case{"forty of 4000 bytes, from a task", true, 40, 4000}}) {
    SCOPED_TRACE(c.what);
    std::vector<ApplicationMessage> msgs;
    std::vector<std::size_t> ends;  // the end of each message's frame in the bytes sent
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < c.count; ++i) {
      msgs.push_back(numbered(i, c.payload));
      const auto f = frame_of(msgs.back());
      expected.insert(expected.end(), f.begin(), f.end());
      ends.push_back(expected.size());
    }
    auto held = c.from_task ? on_worker(write_noting(*s, fds[1], std::move(msgs)))
                            : pair_run(write_noting(*s, fds[1], std::move(msgs)));
    ASSERT_EQ(held.size(), c.count);
    EXPECT_EQ(held[0], int(ends[0])) << "the poll's first message goes out at once";
    for (std::size_t i = 1; i < c.count; ++i) {
      // Kept since the last send: never more than a send's worth, and
      // what was sent ends where a message ends.
      EXPECT_LE(int(ends[i]) - held[i], 65536) << "message " << i;
      EXPECT_NE(std::find(ends.begin(), ends.begin() + long(i) + 1, std::size_t(held[i])), ends.begin() + long(i) + 1)
          << "message " << i << ": " << held[i] << " bytes held";
    }
    if (c.count == 3) {
      EXPECT_EQ(held[2], int(ends[0])) << "the later two wait for the poll's end";
    } else {
      EXPECT_GT(held.back(), int(ends[0])) << "a run that reached 64 KiB went out in the poll";
    }
    EXPECT_EQ(unread(fds[1]), int(expected.size())) << "everything out once the poll ended";
    EXPECT_TRUE(read_some(expected.size()) == expected);
  }
}

// What a poll kept goes out before anything written after it: here the
// close's end of the stream, queued for the writer worker in the same poll.
TEST_F(RawPeer, WhatAPollKeptGoesOutBeforeTheCloseThatFollows) {
  warm_up();
  auto write_and_close = [](const UnixSocketStream &st) -> rt::Task<void> {
    for (const char *body : {"one", "two", "three"}) {
      auto w = st.write_message(pair_app(body));
      (void)co_await std::move(w);
    }
    // The close is committed by the call; its task only waits for the end.
    (void)st.close();
  };
  pair_run(write_and_close(*s));
  std::vector<std::uint8_t> expected;
  for (const char *body : {"one", "two", "three"}) {
    const auto f = frame_of(pair_app(body));
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_TRUE(read_all() == expected);
}

// A send at the poll's end that fails ends the stream with its error, which
// the later writes and closed() report: kept messages are not lost silently.
TEST_F(RawPeer, AKeptSendThatFailsEndsTheStreamWithItsError) {
  warm_up();
  const int peer = fds[1];
  auto write_then_refuse = [peer](const UnixSocketStream &st) -> rt::Task<bool> {
    auto first = st.write_message(pair_app("sent at once"));
    if (!(co_await std::move(first)).is_ok()) co_return false;
    ::shutdown(peer, SHUT_RD);
    auto kept = st.write_message(pair_app("kept"));
    co_return (co_await std::move(kept)).is_ok();
  };
  EXPECT_TRUE(pair_run(write_then_refuse(*s))) << "a kept message is accepted as a queued one is";
  // The writer worker ends on the failure when it next runs: a write may
  // still be accepted into its queue before that, as after any failed write.
  const std::string want = "stream has been interrupted by the peer: peer closed the socket";
  for (std::size_t writes = 0;; ++writes) {
    auto later = pair_run(s->write_message(pair_app("later")));
    if (later.is_err()) {
      EXPECT_EQ(later.error().display(), want);
      break;
    }
    ASSERT_LT(writes, 2000u);
  }
  ASSERT_EQ(::shutdown(fds[1], SHUT_WR), 0);
  EXPECT_EQ(pair_run(s->closed()).display(), want);
}

TEST_F(RawPeer, WriteCapacityAndTryWriteWhenFull) {
  EXPECT_EQ(s->write_capacity(), 1024u);
  // The peer reads nothing: the socket buffers fill, the writer waits, and
  // the queue fills behind it.
  const Bytes big = Bytes::from_vector(std::vector<std::uint8_t>(1 << 20, 0x5a));
  // First let the writer take one message larger than the socket buffers:
  // it then stays blocked, and nothing leaves the queue any more.
  ASSERT_TRUE(pair_run(s->write_message(ApplicationMessage({}, MemoryChunks::single(big), MemoryChunks()))).is_ok());
  while (s->write_capacity() != 1024u) std::this_thread::yield();
  std::size_t queued = 0;
  for (;;) {
    ApplicationMessage m({}, MemoryChunks::single(big), MemoryChunks());
    auto t = s->try_write_message(std::move(m));
    if (t.is_err()) {
      ASSERT_TRUE(t.error().is_full());
      auto back = std::move(t.error()).take_message();
      EXPECT_TRUE(back.body().chunks()[0].shares_storage_with(big));  // handed back unchanged
      break;
    }
    ++queued;
    ASSERT_LT(queued, 5000u);
  }
  EXPECT_EQ(queued, 1024u);
  EXPECT_EQ(s->write_capacity(), 0u);
  TryWriteStreamError full = TryWriteStreamError::Full{pair_app("x")};
  EXPECT_EQ(full.text(), "cannot write on stream: full");
}

TEST(DynNetworkStream, ForwardsAndDescribes) {
  PairCapture logs;
  auto p = UnixSocketStream::pair({});
  auto a = DynNetworkStream::quic(std::move(p.first));
  auto b = DynNetworkStream::websocket(std::move(p.second));
  a.set_name("main");
  EXPECT_EQ(a.name(), "main");
  EXPECT_EQ(a.debug_text().rfind("DynNetworkStream(QuicStream(UnixSocketStream { name: Some(\"main\")", 0), 0u);
  EXPECT_EQ(b.debug_text().rfind("DynNetworkStream(WebSocketStream(", 0), 0u);
  EXPECT_FALSE(a.peer_certificates());
  EXPECT_EQ(a.write_capacity(), 1024u);
  EXPECT_EQ(a.capabilities().text(), "[]");
  ASSERT_TRUE(pair_run(a.write_message(pair_app("hi"))).is_ok());
  EXPECT_EQ(body_of(pair_run(b.read_message()).value()), "hi");
  a.mark_peer_as_trusted();
  EXPECT_TRUE(logs.has("Marked peer as trusted"));
  a.set_num_intermediate_hops(0);
  a.set_num_intermediate_hops(1);
  EXPECT_TRUE(logs.has("Number of intermediate hops: 0"));
  EXPECT_TRUE(logs.has("cannot set the number of end-to-end RTT intermediate segments: already set"));
  EXPECT_EQ(a.end_to_end_rtt().kind, EndToEndRtt::Kind::Available);
  pair_run(a.close());
  EXPECT_EQ(pair_run(a.closed()), StreamError::application_closed(Origin::Local));
}

TEST(StreamId, Texts) {
  StreamId id{255};
  EXPECT_EQ(id.text(), "255");
  EXPECT_EQ(id.debug_text(), "255");
  EXPECT_EQ(id.lower_hex_debug_text(), "ff");
  EXPECT_EQ(id.upper_hex_debug_text(), "FF");
}

// Messages held in a batch and not taken yet still count against the
// local socket's byte bound: the reader reads nothing more from the socket
// until they are taken, or dropped with their batch. Read from outside the
// runtime (the reader worker answers) and from a task on it (which reads
// the socket itself while the worker holds nothing).
void hold_the_byte_bound_until_taken(bool from_task) {
  SCOPED_TRACE(from_task ? "reads from a task" : "reads from outside");
  auto run = [from_task](auto f) { return from_task ? on_worker(std::move(f)) : pair_run(std::move(f)); };
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto span = Span::create("TestStream", {"name"});
  auto limits = wire::DecoderLimits::create();
  limits->mark_peer_as_trusted();
  auto ahead = std::make_shared<ReadAhead>(1000);
  WorkerHandle<NoEvent>::Settings settings{limits, {}, {}, {}, std::nullopt, span, ahead};
  auto handle = WorkerHandle<NoEvent>::spawn_worker(
      UnixSocketReader(fds[0], limits, wire::DeliveryMetadata::Dropped, span, ahead),
      UnixSocketWriter(::dup(fds[0]), wire::DeliveryMetadata::Dropped), std::move(settings));
  auto send = [&](char c) {  // 600 bytes counted
    wire::Encoder<wire::PaddingBothBodyAndPayload> enc(wire::DeliveryMetadata::Dropped);
    enc.encode(wire::TransportMessage(ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(std::string(100, c))),
                                                         MemoryChunks::single(Bytes::copy_from(std::string(500, c))))));
    for (const Bytes &b : enc.chunks()) ASSERT_EQ(::write(fds[1], b.data(), b.size()), ssize_t(b.size()));
  };
  auto first = [](const ApplicationMessage &m) { return m.body().to_contiguous().view()[0]; };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  send('a');
  send('b');
  {
    // The first read starts the reader; both messages are then read ahead.
    auto r = run(handle->read_messages());
    ASSERT_TRUE(r.is_ok());
    MessageBatch<NoEvent> batch = std::move(r).value();
    while (ahead->bytes() < 1200 - 600 * batch.size()) std::this_thread::yield();
    if (batch.size() == 1) {
      EXPECT_EQ(first(batch.take()), 'a');
      while (ahead->bytes() < 600) std::this_thread::yield();
      auto more = run(handle->read_messages());
      ASSERT_TRUE(more.is_ok());
      batch = std::move(more).value();
      EXPECT_EQ(first(batch.take()), 'b');
    } else {
      EXPECT_EQ(first(batch.take()), 'a');
      EXPECT_EQ(first(batch.take()), 'b');
    }
  }
  EXPECT_EQ(ahead->bytes(), 0u);
  send('c');
  send('d');
  while (ahead->bytes() < 1200) std::this_thread::yield();
  send('e');  // read only once the bound allows
  settle();
  EXPECT_EQ(ahead->bytes(), 1200u);
  auto r = run(handle->read_messages());
  ASSERT_TRUE(r.is_ok());
  MessageBatch<NoEvent> batch = std::move(r).value();
  ASSERT_EQ(batch.size(), 2u);
  settle();
  EXPECT_EQ(ahead->bytes(), 1200u) << "'e' stays in the socket while the batch holds the bound";
  EXPECT_EQ(first(batch.take()), 'c');
  while (ahead->bytes() != 1200u) std::this_thread::yield();  // 'e' read once 'c' was taken
  settle();
  EXPECT_EQ(ahead->bytes(), 1200u);
  batch = MessageBatch<NoEvent>();  // 'd' dropped untaken
  EXPECT_EQ(ahead->bytes(), 600u);
  auto e = run(handle->read_message());
  ASSERT_TRUE(e.is_ok());
  EXPECT_EQ(first(e.value()), 'e');
  EXPECT_EQ(ahead->bytes(), 0u);
  handle.reset();
  ::close(fds[1]);
}

TEST(BatchedReads, HoldTheByteBoundUntilTaken) {
  PairCapture logs;
  for (bool from_task : {false, true}) hold_the_byte_bound_until_taken(from_task);
}

}  // namespace
}  // namespace wuk::transport

namespace wuk::transport {
namespace {

// A reading half that fails with a panic on its first poll.
struct PanickingReader {
  rt::Poll<InnerRead<NoEvent>> poll_read(rt::Context &) { panic("reader broke"); }
};

// The reader's fault ends the stream as the writer's does: the caller
// waiting to read, a later reader, one waiting for the close and a later
// writer all get the stream's error instead of a panic.
TEST(WorkerPanic, OfTheReaderFailsTheStreamsCallers) {
  PairCapture logs;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto span = Span::create("TestStream", {"name"});
  WorkerHandle<NoEvent>::Settings settings{wire::DecoderLimits::create(), {}, {}, {}, std::nullopt, span};
  auto handle = WorkerHandle<NoEvent>::spawn_worker(PanickingReader{},
                                                    UnixSocketWriter(fds[0], wire::DeliveryMetadata::Dropped),
                                                    std::move(settings));
  const std::string expected = StreamError::worker_fault("").text();
  auto read = pair_run(handle->read_message());
  ASSERT_TRUE(read.is_err());
  EXPECT_EQ(read.error().text(), expected);
  auto later_read = pair_run(handle->read_message());
  ASSERT_TRUE(later_read.is_err());
  EXPECT_EQ(later_read.error().text(), expected);
  EXPECT_EQ(pair_run(handle->closed()).text(), expected);
  auto later_write = pair_run(handle->write_message(pair_app("later")));
  ASSERT_TRUE(later_write.is_err());
  EXPECT_EQ(later_write.error().text(), expected);
  EXPECT_EQ(logs.count_like("Reader failed: ", "reader broke"), 1u);
  handle.reset();
  ::close(fds[1]);
}

}  // namespace
}  // namespace wuk::transport

namespace wuk::transport {
namespace {

// A writing half whose hand-over breaks one of its invariants (a panic).
struct PanickingWriter {
  rt::Poll<WriteResult> poll_ready(rt::Context &) { return WriteResult(ok); }
  WriteResult start_write(MessageOrEvent<NoEvent>) { panic("internal error: entered unreachable code"); }
  rt::Poll<WriteResult> poll_write(rt::Context &) { return WriteResult(ok); }
  rt::Poll<WriteResult> poll_finish(rt::Context &) { return WriteResult(ok); }
};

// The writer's fault ends the stream: a caller waiting to read the answer
// to the lost write (the peer sends nothing), one waiting for the close
// and a later writer all get the stream's error instead of a panic or a
// wait for ever.
TEST(WorkerPanic, OfTheWriterFailsTheStreamsCallers) {
  PairCapture logs;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto span = Span::create("TestStream", {"name"});
  auto limits = wire::DecoderLimits::create();
  WorkerHandle<NoEvent>::Settings settings{limits, {}, {}, {}, std::nullopt, span};
  auto handle = WorkerHandle<NoEvent>::spawn_worker(
      UnixSocketReader(fds[0], limits, wire::DeliveryMetadata::Dropped), PanickingWriter{}, std::move(settings));
  const std::string expected = StreamError::worker_fault("").text();
  EXPECT_EQ(expected, "protocol closed the stream (origin: Local): " +
                          std::string(wire::to_text(StreamProtocolCode::ProtocolError)));
  auto pending_read = rt::runtime().spawn([](WorkerHandle<NoEvent> *h) -> rt::Task<std::string> {
    auto r = co_await h->read_message();
    co_return r.is_err() ? r.error().text() : std::string("a message");
  }(handle.get()));
  // Accepted, as a write is before it is sent (the caller may have written
  // it itself, on its own thread, or queued it).
  EXPECT_TRUE(pair_run(handle->write_message(pair_app("lost"))).is_ok());
  EXPECT_EQ(pair_run(std::move(pending_read)), expected);
  EXPECT_EQ(pair_run(handle->closed()).text(), expected);
  auto later = pair_run(handle->write_message(pair_app("later")));
  ASSERT_TRUE(later.is_err());
  EXPECT_EQ(later.error().text(), expected);
  EXPECT_EQ(logs.count_like("Writer failed: ", "internal error: entered unreachable code"), 1u);
  handle.reset();
  ::close(fds[1]);
}

}  // namespace
}  // namespace wuk::transport
