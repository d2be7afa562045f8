#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "wuk/runtime/runtime.h"
#include "wuk/stream/duplex.h"
#include "wuk/stream/dyn_network_stream.h"
#include "wuk/stream/unix_socket_stream.h"

namespace wuk::transport {
namespace {

using wire::ApplicationMessage;

ApplicationMessage app(std::string_view body) {
  return ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(body)), MemoryChunks());
}

template <class F>
auto run(F f) {
  return rt::with_runtime_sync(std::move(f));
}

struct DuplexFixture : ::testing::Test {
  std::unique_ptr<DynNetworkStream> a, b;
  void SetUp() override {
    set_log_capture([](const LogRecord &) {});
    auto p = UnixSocketStream::pair({});
    a = std::make_unique<DynNetworkStream>(DynNetworkStream::websocket(std::move(p.first)));
    b = std::make_unique<DynNetworkStream>(DynNetworkStream::websocket(std::move(p.second)));
    a->features().enable_control_messages_v2();
    b->features().enable_control_messages_v2();
  }
  void TearDown() override { set_log_capture({}); }
};

TEST_F(DuplexFixture, StreamOfMessagesThenOneErrorThenTheEnd) {
  Duplex<DynNetworkStream> sink(*a);
  Duplex<DynNetworkStream> source(*b);
  sink.start_send(app("one"));
  ASSERT_TRUE(run(rt::poll_fn([&](rt::Context &cx) { return sink.poll_flush(cx); })).is_ok());
  auto next = [&] { return run(rt::poll_fn([&](rt::Context &cx) { return source.poll_next(cx); })); };
  auto first = next();
  ASSERT_TRUE(first && first->is_ok());
  EXPECT_EQ(first->value().body().to_contiguous().view(), "one");
  ASSERT_TRUE(run(rt::poll_fn([&](rt::Context &cx) { return sink.poll_close(cx); })).is_ok());
  auto error = next();
  ASSERT_TRUE(error && error->is_err());
  EXPECT_EQ(error->error(), StreamError::application_closed(Origin::Remote));
  EXPECT_FALSE(next());
  EXPECT_FALSE(next());
}

TEST_F(DuplexFixture, SendIntoAnEndedStreamReportsTheFinalError) {
  run(a->close());
  Duplex<DynNetworkStream> sink(*a);
  sink.start_send(app("late"));
  auto r = run(rt::poll_fn([&](rt::Context &cx) { return sink.poll_flush(cx); }));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), StreamError::application_closed(Origin::Local));
  // The write slot is free again: the next flush succeeds at once.
  EXPECT_TRUE(run(rt::poll_fn([&](rt::Context &cx) { return sink.poll_flush(cx); })).is_ok());
}

TEST(DuplexRawPeer, SendIntoAFullQueueWaitsForRoom) {
  // The far end is a bare socket that nobody reads: a stream there would read
  // ahead and drain this side's queue, making room at a moment of its choosing.
  set_log_capture([](const LogRecord &) {});
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = std::make_unique<DynNetworkStream>(
      DynNetworkStream::websocket(std::make_unique<UnixSocketStream>(fds[0], UnixSocketStreamConfig{})));
  const Bytes big = Bytes::from_vector(std::vector<std::uint8_t>(1 << 20, 1));
  // The writer takes one message larger than the socket buffers and stays
  // blocked on it; nothing leaves the queue after that.
  ASSERT_TRUE(run(a->write_message(ApplicationMessage({}, MemoryChunks::single(big), MemoryChunks()))).is_ok());
  while (a->write_capacity() != 1024u) std::this_thread::yield();
  while (a->try_write_message(ApplicationMessage({}, MemoryChunks::single(big), MemoryChunks())).is_ok()) {
  }
  {
    Duplex<DynNetworkStream> sink(*a);
    sink.start_send(app("waiting"));
    bool ready_early = false;
    run(rt::poll_fn([&](rt::Context &cx) -> rt::Poll<int> {
      ready_early = sink.poll_ready(cx).ready();
      return 0;
    }));
    EXPECT_FALSE(ready_early);
    // Closing the far end fails the blocked write: the pending send reports the end.
    ::close(fds[1]);
    auto r = run(rt::poll_fn([&](rt::Context &cx) { return sink.poll_ready(cx); }));
    EXPECT_TRUE(r.is_err());
  }
  a.reset();
  set_log_capture({});
}

}  // namespace
}  // namespace wuk::transport
