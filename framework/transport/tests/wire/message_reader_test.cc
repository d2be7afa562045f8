// The message reader and writer over the halves of a Unix socketpair, driven
// directly (without workers): the test writes raw frames on the other end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "panic_matchers.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/message_stream.h"
#include "wuk/stream/stream_utils.h"
#include "wuk/stream/unix_halves.h"
#include "wuk/wire/encoder.h"

namespace wuk::transport {
namespace {

using wire::ControlMessage;
using wire::Duration;
using wire::StreamProtocolCode;

using Reader = MessageReader<UnixSocketReader, NoEvent>;
using Writer = MessageWriter<UnixSocketWriter, NoEvent>;

// Copies each record into a vector from construction to destruction. The installed callback holds
// `this`, so a Capture must stay at one address while it lives, and the destructor has to take the
// callback out before the vector goes.
struct Capture {
  std::vector<LogRecord> records;
  Capture() {
    set_log_capture([this](const LogRecord &r) { records.push_back(r); });
  }
  ~Capture() { set_log_capture({}); }
  // Level and whole text must both match, so rewording a log message in the library fails the
  // tests that look for it.
  bool has(LogLevel level, const std::string &msg) const {
    for (const auto &r : records) {
      if (r.level == level && r.message == msg) return true;
    }
    return false;
  }
};

// Puts a reader on fds[0] and leaves fds[1] to the test as the peer. The members build on one
// another (features takes span, estimator takes features), so their order matters.
// ControlMessagesV2 is only supported at the start, and a test that needs it on calls enable_v2().
// `logs` comes last, so it records nothing from the construction of the members above it.
struct ReaderFixture : ::testing::Test {
  rt::Runtime runtime{rt::Runtime::Options{2, "wuk/test-rt", 4}};
  int fds[2] = {-1, -1};
  std::shared_ptr<Span> span = Span::create("UnixSocketStream", {"name"});
  std::shared_ptr<Features> features =
      std::make_shared<Features>(span, std::vector{wire::EndpointFeature::ControlMessagesV2},
                                 std::vector{wire::IntermediateFeature::TransportNetworkStats});
  std::shared_ptr<EndToEndRttEstimator> estimator = std::make_shared<EndToEndRttEstimator>(features);
  std::shared_ptr<wire::DecoderLimits> limits = wire::DecoderLimits::create();
  std::optional<Reader> reader;
  Capture logs;

  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader.emplace(UnixSocketReader(fds[0], limits, wire::DeliveryMetadata::Dropped, span), features, estimator, span);
  }
  // The reader goes before the peer's end is closed, so it never sees that close. Only fds[1] is
  // closed by hand, as fds[0] was handed to the reader.
  void TearDown() override {
    reader.reset();
    ::close(fds[1]);
  }
  void enable_v2() { features->enable_control_messages_v2(); }
  // Encodes a message as a peer would and writes it chunk by chunk. Nothing reads meanwhile, so a
  // frame sent this way has to fit in the socket buffers or the write blocks. A failed ASSERT
  // leaves this helper, not the test that called it.
  void send(const wire::TransportMessage &m) {
    wire::Encoder<wire::PaddingBothBodyAndPayload> enc(wire::DeliveryMetadata::Dropped);
    enc.encode(m);
    for (const Bytes &b : enc.chunks()) ASSERT_EQ(::write(fds[1], b.data(), b.size()), ssize_t(b.size()));
  }
  void send_raw(const std::vector<std::uint8_t> &b) { ASSERT_EQ(::write(fds[1], b.data(), b.size()), ssize_t(b.size())); }
  // Drives poll_read on the runtime until it has an outcome. It waits without a time limit, so a
  // test must first send something that ends in an outcome. Messages the reader handles itself,
  // such as segment statistics, do not end the wait.
  ReadOutcome<NoEvent> next() {
    auto entered = runtime.enter();
    return runtime.block_on(rt::poll_fn([this](rt::Context &cx) { return reader->poll_read(cx); }));
  }
  static wire::ApplicationMessage app(std::string_view body) {
    return wire::ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(body)), MemoryChunks());
  }
};

using Kind = ReadOutcome<NoEvent>::Kind;

// Both messages are in the socket before the first read, so the reader must split them again and
// keep their order.
TEST_F(ReaderFixture, DeliversApplicationMessages) {
  send(app("one"));
  send(app("two"));
  for (const char *want : {"one", "two"}) {
    auto out = next();
    ASSERT_EQ(out.kind, Kind::Deliver);
    EXPECT_EQ(out.item->message()->application()->body().to_contiguous().view(), want);
  }
}

TEST_F(ReaderFixture, FramingErrorWithV2ForwardsCloseThenRepeatsError) {
  enable_v2();
  // Written raw because the fixture's encoder also has metadata dropped and would not produce this
  // header.
  send_raw({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});  // marker while metadata is dropped
  auto first = next();
  // With v2 on, the reader first hands out a close message to be forwarded to the peer, and only
  // the next read reports the failure.
  ASSERT_EQ(first.kind, Kind::Forward);
  EXPECT_EQ(*first.item->message()->control(), ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage));
  const auto want = StreamError::protocol_closed(Origin::Local, StreamProtocolCode::InvalidMessage);
  // The error is sticky: each later read returns it again, and neither waits on the socket nor
  // forwards a second close.
  for (int i = 0; i < 3; ++i) {
    auto again = next();
    ASSERT_EQ(again.kind, Kind::Error);
    EXPECT_EQ(*again.error, want);
  }
  EXPECT_TRUE(logs.has(LogLevel::Warn, "Decoder error: extended header received while delivery metadata is dropped"));
  EXPECT_EQ(logs.records.front().span, "UnixSocketStream");
}

// The same bytes as above, but with v2 off there is no close message to forward, so the very first
// read is the error.
TEST_F(ReaderFixture, FramingErrorWithoutV2FailsAtOnce) {
  send_raw({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});
  auto out = next();
  ASSERT_EQ(out.kind, Kind::Error);
  EXPECT_EQ(*out.error, StreamError::protocol_closed(Origin::Local, StreamProtocolCode::InvalidMessage));
}

// A close from the peer ends the stream even with the feature off, and the warning is all that
// differs. The origin is Remote here, where the reader's own framing errors are Local.
TEST_F(ReaderFixture, PeerCloseWithoutV2WarnsAndEnds) {
  send(ControlMessage::protocol_closed(StreamProtocolCode::ProtocolError));
  auto out = next();
  ASSERT_EQ(out.kind, Kind::Error);
  EXPECT_EQ(*out.error, StreamError::protocol_closed(Origin::Remote, StreamProtocolCode::ProtocolError));
  EXPECT_TRUE(logs.has(LogLevel::Warn, "Control message received, but corresponding feature is locally disabled"));
  EXPECT_TRUE(logs.has(LogLevel::Debug, "Received control message: ProtocolClosed(ProtocolError)"));
}

TEST_F(ReaderFixture, PeerApplicationCloseWithV2HasNoWarning) {
  enable_v2();
  send(ControlMessage::application_closed());
  auto out = next();
  ASSERT_EQ(out.kind, Kind::Error);
  EXPECT_EQ(*out.error, StreamError::application_closed(Origin::Remote));
  EXPECT_FALSE(logs.has(LogLevel::Warn, "Control message received, but corresponding feature is locally disabled"));
}

// Statistics feed the estimator and the reader carries on, so a single next() passes over three of
// them and returns the application message behind them.
TEST_F(ReaderFixture, IntermediateStatsAreRecordedAndNeverDelivered) {
  // The setter returns an error or nothing, so false means it worked.
  ASSERT_FALSE(estimator->set_num_intermediate_segments(2));
  // Segments are numbered from 1, so 0 is refused. The refusal is logged and does not end the
  // stream.
  send(ControlMessage(wire::IntermediateNetworkStats{0, Duration::from_millis(3)}));
  send(ControlMessage(wire::IntermediateNetworkStats{1, Duration::from_micros(1500)}));
  send(ControlMessage(wire::IntermediateNetworkStats{2, Duration::from_millis(2)}));
  send(app("after"));
  auto out = next();
  ASSERT_EQ(out.kind, Kind::Deliver);
  EXPECT_EQ(out.item->message()->application()->body().to_contiguous().view(), "after");
  EXPECT_TRUE(logs.has(LogLevel::Debug, "cannot record the end-to-end RTT intermediate segment: unexpected segment 0"));
  // Travelling as whole milliseconds, 1.5 ms arrives as 1 ms.
  EXPECT_EQ(estimator->debug_text(),
            "EndToEndRttEstimator { network_stats_feature: false, intermediate_segments_rtt: Some([1ms, 2ms]) }");
}

// A report that comes before the segment count is logged and lost, and the message after it is
// still delivered.
TEST_F(ReaderFixture, StatsBeforeSegmentCountAreLogged) {
  send(ControlMessage(wire::IntermediateNetworkStats{1, Duration::from_millis(3)}));
  send(app("x"));
  EXPECT_EQ(next().kind, Kind::Deliver);
  EXPECT_TRUE(logs.has(LogLevel::Debug,
                       "cannot record the end-to-end RTT intermediate segment: number of segments unknown"));
}

TEST_F(ReaderFixture, StatsHandlerStoresMicroseconds) {
  ASSERT_FALSE(estimator->set_num_intermediate_segments(1));
  // Called directly, without the trip over the wire, so the half millisecond that the encoding
  // drops above is kept here.
  reader->handle_intermediate_network_stats(1, Duration::from_micros(1500));
  EXPECT_NE(estimator->debug_text().find("[1.5ms]"), std::string::npos) << estimator->debug_text();
}

// Shutting down the write side gives the reader an end of stream with no close message before it,
// which counts as an interruption and not as a clean close.
TEST_F(ReaderFixture, PeerEndIsAnInterruption) {
  ::shutdown(fds[1], SHUT_WR);
  auto out = next();
  ASSERT_EQ(out.kind, Kind::Error);
  EXPECT_EQ(out.error->text(), "stream has been interrupted by the peer: stream ended");
}

// Counts wakes, so that the test can tell a read that merely stays pending from one that was
// woken.
struct ReaderWakes final : rt::WakeTarget {
  std::atomic<int> n{0};
  void wake() noexcept override { ++n; }
};

// With a read-ahead bound, the reader hands on what it has already read but
// asks the socket for nothing more while the messages it yielded and nobody
// asked for reach the bound; a read asking for one wakes it, and it goes on.
TEST_F(ReaderFixture, ReadAheadBoundStopsSocketReadsUntilMessagesAreTaken) {
  // The fixture's reader has no read-ahead bound, so it is replaced by one over a new socket pair.
  // The new descriptors go into the same `fds`, so TearDown still closes the right end.
  reader.reset();
  ::close(fds[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto ahead = std::make_shared<ReadAhead>(1000);
  reader.emplace(UnixSocketReader(fds[0], limits, wire::DeliveryMetadata::Dropped, span, ahead), features, estimator,
                 span);
  limits->mark_peer_as_trusted();
  // Each message counts 100 bytes of body and 500 of payload, 600 in all, so one stays under the
  // bound of 1000 and two pass it.
  auto sized = [](char c) {
    return wire::ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from(std::string(100, c))),
                                    MemoryChunks::single(Bytes::copy_from(std::string(500, c))));
  };
  send(sized('a'));
  send(sized('b'));
  for (char c : {'a', 'b'}) {  // one socket read holds both
    auto out = next();
    ASSERT_EQ(out.kind, Kind::Deliver);
    EXPECT_EQ(out.item->message()->application()->body().to_contiguous().view()[0], c);
  }
  // The bound stops socket reads, not delivery: 'b' was already read, so it is handed on and the
  // count goes past 1000.
  EXPECT_EQ(ahead->bytes(), 1200u);
  send(sized('c'));
  auto wakes = std::make_shared<ReaderWakes>();
  const rt::Waker waker(wakes);
  rt::Context cx(waker);
  // poll_read is called directly from here on, so the runtime has to be entered by hand. The guard
  // lives to the end of the test.
  auto entered = runtime.enter();
  EXPECT_TRUE(reader->poll_read(cx).is_pending());  // 'c' waits in the socket
  EXPECT_EQ(wakes->n.load(), 0);
  ahead->requested();  // 'a' asked for: 600 left, below the bound
  EXPECT_EQ(wakes->n.load(), 1);
  auto out = reader->poll_read(cx);
  ASSERT_TRUE(out.ready());
  auto got = out.take();
  ASSERT_EQ(got.kind, Kind::Deliver);
  EXPECT_EQ(got.item->message()->application()->payload().total_len(), 500u);
  // Taking 'a' left 600, and delivering 'c' added 600 again.
  EXPECT_EQ(ahead->bytes(), 1200u);
  // Control messages are the reader's own: not counted.
  send(ControlMessage(wire::IntermediateNetworkStats{1, Duration::from_millis(5)}));
  // Two requests take off 'b' and 'c', 600 each, from 1200 to 0.
  ahead->requested();
  ahead->requested();
  EXPECT_EQ(ahead->bytes(), 0u);
  send(sized('d'));
  EXPECT_EQ(next().kind, Kind::Deliver);
  // The statistics message was read on the way to 'd' and added nothing.
  EXPECT_EQ(ahead->bytes(), 600u);
  // A read that finds nothing to count leaves a credit for the next message.
  ahead->requested();
  ahead->requested();
  send(sized('e'));
  EXPECT_EQ(next().kind, Kind::Deliver);
  // The first request took off 'd', and the second found nothing left and became a credit, which
  // 'e' used up on delivery instead of adding its 600.
  EXPECT_EQ(ahead->bytes(), 0u);
}

// A lost event is a warning, a lost control message only information. Application messages are not
// forwarded to the sink, so getting one here is a programming error and panics.
TEST_F(ReaderFixture, ForwardDroppedLogs) {
  reader->on_forward_dropped(MessageOrEvent<NoEvent>::event(NoEvent{}));
  reader->on_forward_dropped(ControlMessage::protocol_closed(StreamProtocolCode::InvalidMessage));
  EXPECT_TRUE(logs.has(LogLevel::Warn, "Forward-to-sink event (NoEvent) discarded: writer full"));
  EXPECT_TRUE(logs.has(LogLevel::Info, "Forward-to-sink control message (ProtocolClose) discarded: writer full"));
  EXPECT_PANIC(reader->on_forward_dropped(app("x")), "internal error: entered unreachable code: not forward this type");
}

TEST_F(ReaderFixture, WriterFramesMessagesForTheReader) {
  // The writer gets its own descriptor for the peer's end, so TearDown can still close fds[1].
  int dup_fd = ::dup(fds[1]);
  Writer writer(UnixSocketWriter(dup_fd, wire::DeliveryMetadata::Dropped), span);
  // The writer writes on fds[1]: turn the fixture around by reading on fds[0].
  auto run = [&](auto fn) {
    auto entered = runtime.enter();
    return runtime.block_on(rt::poll_fn(fn));
  };
  std::string big(200000, 'p');
  std::vector<wire::TransportMessage> sent;
  sent.emplace_back(app("hello"));
  sent.emplace_back(wire::ApplicationMessage({}, MemoryChunks::single(Bytes::copy_from("b")),
                                             MemoryChunks::single(Bytes::copy_from(big))));
  // This has to be the last message, because it ends the reader with an error.
  sent.emplace_back(ControlMessage::application_closed());
  limits->mark_peer_as_trusted();
  enable_v2();
  for (auto &m : sent) {
    ASSERT_TRUE(run([&](rt::Context &cx) { return writer.poll_ready(cx); }).is_ok());
    ASSERT_TRUE(writer.start_write(m).is_ok());
    // Read concurrently so that a large frame does not fill the socket buffers.
    bool written = false;
    std::optional<ReadOutcome<NoEvent>> got;
    run([&](rt::Context &cx) -> rt::Poll<int> {
      // Each side is polled only until it is done, as a finished write or read must not be polled
      // again. Whichever side is still open has just been polled with this cx, so its progress
      // wakes the task.
      if (!written && writer.poll_write(cx).ready()) written = true;
      if (!got) {
        auto p = reader->poll_read(cx);
        if (p.ready()) got.emplace(p.take());
      }
      if (written && got) return 0;
      return rt::pending;
    });
    if (m.is_application()) {
      ASSERT_EQ(got->kind, Kind::Deliver);
      // The payload may arrive in other chunks than it was sent in, so contents are compared and
      // not chunks.
      EXPECT_TRUE(wire::ApplicationMessage::is_same_content(*got->item->message()->application(), *m.application()));
    } else {
      ASSERT_EQ(got->kind, Kind::Error);
      EXPECT_EQ(*got->error, StreamError::application_closed(Origin::Remote));
    }
  }
  EXPECT_TRUE(logs.has(LogLevel::Debug, "Sending control message: ApplicationClosed(ApplicationClose)"));
  ASSERT_TRUE(run([&](rt::Context &cx) { return writer.poll_finish(cx); }).is_ok());
}

}  // namespace
}  // namespace wuk::transport
