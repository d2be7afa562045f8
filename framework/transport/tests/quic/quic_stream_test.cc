// The QUIC transport stream over a live pair of the library's connections:
// stream ids and protocol ids, reliable and unreliable messages both ways,
// trust limits, the end of the peer's stream, an abandoned writer's reset,
// the connection guard's close, the context's identifiers, chain and
// metrics, and the subscriber's records.
#include <gtest/gtest.h>

#include <string>

#include "quic_test_support.h"
#include "quic_pair.h"
#include "support/log_capture.hpp"
#include "quic/stream.h"
#include "quic/stream_writer.h"
#include "wuk/runtime/runtime.h"
#include "wuk/stream/dyn_network_stream.h"

namespace wuk::quic::test {
namespace {

constexpr rt::Duration kClose = std::chrono::seconds(2);

// Body and payload are filled with one letter, so a test can tell from the content which message
// it received. A payload of 0 makes a single empty chunk.
wire::ApplicationMessage qs_message(std::size_t body, std::size_t payload, char fill,
                                    wire::DeliveryStrategy s = wire::DeliveryStrategy::Reliable) {
  wire::Metadata m;
  m.delivery_strategy = s;
  return wire::ApplicationMessage(m, MemoryChunks::single(Bytes::copy_from(std::string(body, fill))),
                                  MemoryChunks::single(Bytes::copy_from(std::string(payload, fill))));
}

// Joins the chunks first, since a received body need not lie in one piece.
std::string qs_body(const wire::ApplicationMessage &m) {
  Bytes b = m.body().to_contiguous();
  return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

// A connected pair, a stream opened by the client and the server's stream
// accepted for it.
struct Streams {
  // Members are destroyed last to first: the streams go, then the guards, then the pair, so
  // streams and guards still find their connections while they shut down.
  std::shared_ptr<QuicPair> pair;
  SharedConnectionGuard client_guard, server_guard;
  std::unique_ptr<QuicStream> client, server;
};

// Gives null both when the accept fails, which also fails the test, and when it succeeds without a
// stream. The closure holds its own pointer to the side for as long as the poll lasts.
rt::Task<std::unique_ptr<QuicStream>> qs_accept(QuicPair &p, const SharedConnectionGuard &g) {
  auto side = p.server;
  auto aw1 = rt::poll_fn([side](rt::Context &cx) { return side->poll_accept_bidirectional_stream(cx); });
  auto r = co_await std::move(aw1);
  EXPECT_TRUE(r.is_ok());
  if (!r.is_ok() || !r.value()) co_return nullptr;
  co_return QuicStream::create(std::move(*r.value()), g, kClose);
}

// Completes on the client alone; the server can accept the stream only after something has been
// written to it.
rt::Task<std::unique_ptr<QuicStream>> qs_open(QuicPair &p, const SharedConnectionGuard &g) {
  auto aw2 = p.client->open_bidirectional_stream();
  auto r = co_await std::move(aw2);
  EXPECT_TRUE(r.is_ok());
  if (!r.is_ok()) co_return nullptr;
  co_return QuicStream::create(std::move(r.value()), g, kClose);
}

// Returns a connected pair whose first stream has already carried one message, so a test starts
// with stream 0 in use and nothing left to read.
rt::Task<std::shared_ptr<Streams>> qs_connect() {
  auto sp = std::make_shared<Streams>();
  Streams &s = *sp;
  s.pair = QuicPair::start();
  auto aw3 = s.pair->handshake();
  const bool hs2590 = co_await std::move(aw3);
  EXPECT_TRUE(hs2590);
  // One guard for each side, shared by the streams made on it; the connection is closed when its
  // last copy goes.
  s.client_guard = QuicConnectionGuard::shared(s.pair->client, s.pair->span);
  s.server_guard = QuicConnectionGuard::shared(s.pair->server, s.pair->span);
  auto aw4 = qs_open(*s.pair, s.client_guard);
  s.client = co_await std::move(aw4);
  // The peer learns of a stream from its first frame.
  auto aw5 = s.client->write_message(qs_message(8, 0, 'h'));
  auto w1 = co_await std::move(aw5);
  EXPECT_TRUE(w1.is_ok());
  auto aw6 = qs_accept(*s.pair, s.server_guard);
  s.server = co_await std::move(aw6);
  // Takes the greeting off the stream, so the first read in a test returns that test's own
  // message.
  auto aw7 = s.server->read_message();
  auto first = co_await std::move(aw7);
  EXPECT_TRUE(first.is_ok());
  co_return sp;
}

TEST(QuicStream, ReliableMessagesBothWaysAndProtocolIds) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto aw8 = qs_connect();
    auto sp = co_await std::move(aw8);
    Streams &s = *sp;
    // The first bidirectional stream a QUIC client opens has id 0, and both ends must report the
    // same number.
    EXPECT_EQ(s.client->proto_id(), 0u);
    EXPECT_EQ(s.server->proto_id(), 0u);
    EXPECT_EQ(s.client->capabilities(), transport::Capabilities(transport::Capabilities::UNRELIABLE_SUPPORT));
    // The connection ids differ, though, even with both ends on one connection.
    EXPECT_NE(s.client->quic_connection_id(), s.server->quic_connection_id());
    // The next streams the client opens are 4 and 8, on both ends.
    for (std::uint64_t want = 4; want <= 8; want += 4) {
      auto aw9 = qs_open(*s.pair, s.client_guard);
      auto c = co_await std::move(aw9);
      // The two low bits of a QUIC stream id hold its initiator and direction, so ids of one kind
      // go up by 4: qs_connect took 0, and this loop gets 4 and 8.
      EXPECT_EQ(c->proto_id(), want);
      // The write has to precede the accept: one coroutine plays both ends, and an accept awaited
      // first would wait for a stream that is never announced.
      auto aw10 = c->write_message(qs_message(16, 0, 'x'));
      auto w2 = co_await std::move(aw10);
      EXPECT_TRUE(w2.is_ok());
      auto aw11 = qs_accept(*s.pair, s.server_guard);
      auto sv = co_await std::move(aw11);
      EXPECT_EQ(sv->proto_id(), want);
      auto aw12 = sv->read_message();
      auto m = co_await std::move(aw12);
      QUIC_TEST_REQUIRE(m.is_ok());
      EXPECT_EQ(qs_body(m.value()), std::string(16, 'x'));
    }
    // A 64 KiB body and a payload after trust, both ways.
    s.client->mark_peer_as_trusted();
    // Trust is set on the stream that reads. Both messages below need it: each has a payload, and
    // the 70,000-byte body is also over the untrusted limit of 65,536.
    s.server->mark_peer_as_trusted();
    auto aw13 = s.client->write_message(qs_message(65536, 1000, 'c'));
    auto w3 = co_await std::move(aw13);
    EXPECT_TRUE(w3.is_ok());
    // Both writes finish before either read starts, so at these sizes a writer does not depend on
    // the other end reading its messages.
    auto aw14 = s.server->write_message(qs_message(70000, 3, 's'));
    auto w4 = co_await std::move(aw14);
    EXPECT_TRUE(w4.is_ok());
    auto aw15 = s.server->read_message();
    auto at_server = co_await std::move(aw15);
    QUIC_TEST_REQUIRE(at_server.is_ok());
    EXPECT_EQ(qs_body(at_server.value()), std::string(65536, 'c'));
    // The payload is checked by length only; the body above is compared byte by byte.
    EXPECT_EQ(at_server.value().payload().total_len(), 1000u);
    auto aw16 = s.client->read_message();
    auto at_client = co_await std::move(aw16);
    QUIC_TEST_REQUIRE(at_client.is_ok());
    EXPECT_EQ(qs_body(at_client.value()), std::string(70000, 's'));
    s.pair->stop();
  }());
}

TEST(QuicStream, UnreliableMessagesTravelAsDatagramsBothWays) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto aw17 = qs_connect();
    auto sp = co_await std::move(aw17);
    Streams &s = *sp;
    for (int i = 0; i < 5; ++i) {
      // Neither stream is marked as trusted here, so the messages stay within the untrusted
      // limits: short bodies and no payload. Size and letter differ by direction, which would show
      // a message returned to its own sender.
      auto aw18 = s.client->write_message(qs_message(300, 0, 'u', wire::DeliveryStrategy::Unreliable));
      auto w5 = co_await std::move(aw18);
      EXPECT_TRUE(w5.is_ok());
      auto aw19 = s.server->write_message(qs_message(200, 0, 'v', wire::DeliveryStrategy::Unreliable));
      auto w6 = co_await std::move(aw19);
      EXPECT_TRUE(w6.is_ok());
    }
    // Datagrams may be lost on a real network, but step hands each one straight to the peer, so
    // all five are expected each way. They come out of the same read_message as reliable messages.
    for (int i = 0; i < 5; ++i) {
      auto aw20 = s.server->read_message();
      auto a = co_await std::move(aw20);
      QUIC_TEST_REQUIRE(a.is_ok());
      EXPECT_EQ(qs_body(a.value()), std::string(300, 'u'));
      EXPECT_EQ(a.value().metadata().delivery_strategy, wire::DeliveryStrategy::Unreliable);
      auto aw21 = s.client->read_message();
      auto b = co_await std::move(aw21);
      QUIC_TEST_REQUIRE(b.is_ok());
      EXPECT_EQ(qs_body(b.value()), std::string(200, 'v'));
    }
    s.pair->stop();
  }());
}

struct LimitCase {
  // The sizes of the one message the client sends.
  std::size_t body, payload;
  // trusted says whether the server marks its peer before reading, accepted whether that read must
  // succeed.
  bool trusted, accepted;
};

// The coroutine keeps only the pointer, so the case must outlive the task; the caller blocks until
// it has finished.
rt::Task<void> qs_limit_case(const LimitCase *c) {
    auto aw22 = qs_connect();
  auto sp = co_await std::move(aw22);
  Streams &s = *sp;
  // Only the reader is marked, because the limits apply on receipt: the write below must succeed
  // in each case, even when the message is then refused.
  if (c->trusted) s.server->mark_peer_as_trusted();
  auto aw23 = s.client->write_message(qs_message(c->body, c->payload, 'q'));
  auto w = co_await std::move(aw23);
  EXPECT_TRUE(w.is_ok());
  auto aw24 = s.server->read_message();
  auto r = co_await std::move(aw24);
  // On a mismatch the reader's error text, if there is one, is added to the failure.
  EXPECT_EQ(r.is_ok(), c->accepted) << (r.is_ok() ? std::string() : r.error().display());
  s.pair->stop();
}

TEST(QuicStream, UntrustedPeerLimits) {
  // The cases sit on the edges: a body of 65,536 bytes passes and 65,537 does not, while a payload
  // of a single byte is refused until the peer is trusted.
  const std::vector<LimitCase> cases = {{65536, 0, false, true}, {65537, 0, false, false}, {8, 1, false, false},
                                        {8, 1, true, true}};
  for (const LimitCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + "/" + std::to_string(c.payload) + (c.trusted ? " trusted" : ""));
    // Each case connects a new pair, so a refused read cannot affect the case after it.
    rt::runtime().block_on(qs_limit_case(&c));
  }
}

TEST(QuicStream, ContextKnowsIdentifiersChainAndMetrics) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    const std::uint64_t started_before = 0;
    auto aw25 = qs_connect();
    auto sp = co_await std::move(aw25);
    Streams &s = *sp;
    // The pair makes its own counters, so the count is exact: one server connection, and nothing
    // from other tests.
    EXPECT_EQ(s.pair->acceptor_counters->snapshot().started_connections, started_before + 1);
    // The client saw the server's certificate.
    auto chain = s.client->peer_certificates();
    QUIC_TEST_REQUIRE(chain.has_value());
    EXPECT_TRUE(chain->intermediates().empty());
    // start gives the client's TLS builder no certificate, so the server has no chain to show.
    EXPECT_FALSE(s.server->peer_certificates().has_value());
    auto aw26 = s.client->write_message(qs_message(4000, 0, 'm'));
    auto w8 = co_await std::move(aw26);
    EXPECT_TRUE(w8.is_ok());
    auto aw27 = s.server->read_message();
    co_await std::move(aw27);
    const QuicConnectionMetrics m = s.client->quic_connection_metrics();
    EXPECT_GT(m.packets_sent, 0u);
    EXPECT_GT(m.packets_received, 0u);
    // A packet is longer than one byte, so the byte count must exceed the packet count; equal
    // values would mean that one counter feeds both fields.
    EXPECT_GT(m.bytes_sent, m.packets_sent);
    EXPECT_GT(m.cwnd, 0u);
    EXPECT_GT(m.mtu, 0u);
    EXPECT_GT(m.smoothed_rtt, 0.0);
    // Intermediate segments never set: not supported; none: the local RTT.
    EXPECT_NE(s.client->end_to_end_rtt().kind, transport::EndToEndRtt::Kind::Available);
    // Zero counts as a known number of hops, unlike a number never set, and it makes the local
    // round trip the whole way.
    s.client->set_num_intermediate_hops(0);
    EXPECT_EQ(s.client->end_to_end_rtt().kind, transport::EndToEndRtt::Kind::Available);
    s.pair->stop();
  }());
}

// Also shows that a message's header is not shared with the next one's
// while the stream still holds it unsent (the encoder reuses its header
// buffer).
TEST(QuicStream, PeerFinishAfterTwoMessagesEndsTheReader) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto aw28 = qs_connect();
    auto sp = co_await std::move(aw28);
    Streams &s = *sp;
    auto aw29 = s.client->write_message(qs_message(10, 0, '1'));
    auto w9 = co_await std::move(aw29);
    EXPECT_TRUE(w9.is_ok());
    auto aw30 = s.client->write_message(qs_message(20, 0, '2'));
    auto w10 = co_await std::move(aw30);
    EXPECT_TRUE(w10.is_ok());
    // The close is awaited before anything is read, so the finish may already have arrived; the
    // reader must still give out both messages ahead of it.
    auto aw31 = s.client->close();
    co_await std::move(aw31);
    auto aw32 = s.server->read_message();
    auto a = co_await std::move(aw32);
    // Read before the first message is checked, so a must keep its content while the next one is
    // decoded.
    auto aw33 = s.server->read_message();
    auto b = co_await std::move(aw33);
    QUIC_TEST_REQUIRE(a.is_ok());
    EXPECT_EQ(qs_body(a.value()), std::string(10, '1'));
    if (b.is_err()) ADD_FAILURE() << b.error().display();
    QUIC_TEST_REQUIRE(b.is_ok());
    EXPECT_EQ(qs_body(b.value()), std::string(20, '2'));
    auto aw34 = s.server->read_message();
    auto end = co_await std::move(aw34);
    // The third read must return an error: not a message, and not a wait without end.
    QUIC_TEST_REQUIRE(end.is_err());
    s.pair->stop();
  }());
}

TEST(QuicStream, AbandonedWriterResetsItsStreamWithCodeOne) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto pair = QuicPair::start();
    auto aw35 = pair->handshake();
    const bool hs8852 = co_await std::move(aw35);
    EXPECT_TRUE(hs8852);
    auto guard = QuicConnectionGuard::shared(pair->client, pair->span);
    auto aw36 = pair->client->open_bidirectional_stream();
    auto opened = co_await std::move(aw36);
    QUIC_TEST_REQUIRE(opened.is_ok());
    // The halves are taken apart so that a MessageWriter can own the sending one directly, and
    // dropping that writer leaves the stream unfinished.
    auto [rx, tx] = std::move(opened.value()).split();
    // Empty until the query runs, because the sender can be obtained only inside its callback.
    std::optional<datagrams::StreamDatagramSender> dg;
    (void)pair->client->query_datagrams(
        [&](datagrams::Sender &s, datagrams::Receiver &) { dg.emplace(s.subscribe_stream(0, pair->span)); });
    {
      MessageWriter w(std::move(tx), std::move(*dg), 0, guard, pair->span);
      (void)w.start_write(transport::MessageOrEvent<IoQuicEvent>(qs_message(100, 0, 'a')));
      auto side = pair->client;
      auto aw37 = rt::poll_fn([&](rt::Context &cx) { return w.poll_write(cx); });
      // The message is handed over completely before the writer goes, so the reset meets a stream
      // that has carried data and not a half-written message.
      auto done = co_await std::move(aw37);
      EXPECT_TRUE(done.is_ok());
    }  // dropped unfinished
    auto server = pair->server;
    auto aw38 = rt::poll_fn([server](rt::Context &cx) { return server->poll_accept_bidirectional_stream(cx); });
    auto accepted = co_await std::move(aw38);
    QUIC_TEST_REQUIRE(accepted.is_ok() && accepted.value());
    auto handle = std::move(*accepted.value());
    std::optional<::quic::StreamError> failure;
    // Data may come out ahead of the reset, so successful receives are passed over until an error
    // appears. An empty result is a normal end of stream: it leaves the loop with no failure, and
    // the requirement below then fails the test.
    for (int i = 0; i < 100 && !failure; ++i) {
      auto aw39 = rt::poll_fn([&](rt::Context &cx) { return handle.inner().poll_receive(cx); });
      auto r = co_await std::move(aw39);
      if (r.is_err()) failure = r.error();
      else if (!r.value()) break;
    }
    QUIC_TEST_REQUIRE(failure.has_value());
    EXPECT_EQ(failure->kind, ::quic::StreamError::Kind::StreamReset);
    // Checked twice: as the raw code from the peer's frame, and below as the text the transport
    // makes of it.
    EXPECT_EQ(failure->error.code.value(), 1u);
    EXPECT_EQ(map_jovquic_stream_error(*failure).display(),
              "stream has been interrupted by the peer: QUIC application error code: 1");
    pair->stop();
  }());
}

TEST(QuicStream, LastReleaseOfTheGuardClosesWithTheNormalCode) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto aw40 = qs_connect();
    auto sp = co_await std::move(aw40);
    Streams &s = *sp;
    auto pair = s.pair;
    // Gives up the stream's share of the guard; s.client_guard remains, so no close may be
    // recorded yet.
    s.client.reset();
    // The stream's writer may still hold the guard for a moment; the
    // connector's copy keeps it open anyway.
    EXPECT_TRUE(pair->client->closes().empty());
    // Must start before the guard is released, as the record looked for below is written when the
    // connection closes.
    zul::testing::LogCapture logs;
    s.client_guard.reset();
    // The last copy of the guard may be dropped by another task, so the close is awaited for up to
    // 1000 naps of a millisecond instead of being expected at once.
    for (int i = 0; i < 1000 && pair->client->closes().empty(); ++i) {
      auto nap = rt::sleep(std::chrono::milliseconds(1));
      co_await std::move(nap);
    }
    const std::vector<std::uint64_t> closes = pair->client->closes();
    // Exactly one close, however many copies of the guard there were.
    QUIC_TEST_REQUIRE((closes.size()) == (1u));
    EXPECT_EQ(closes[0], 0u);
    bool dropped = false;
    // Compares only the last 18 characters, the length of the text sought, so a prefix before it
    // does not matter. The size test comes first because the subtraction would wrap around for a
    // shorter message.
    for (auto &r : logs.records())
      dropped |= r.message.size() >= 18 && r.message.compare(r.message.size() - 18, 18, "Connection dropped") == 0;
    EXPECT_TRUE(dropped);
    // The peer sees the close with code 0.
    auto aw41 = io::quic_connection_close_error(*pair->server).get();
    auto err = co_await std::move(aw41);
    // Application is the kind of a close made with an application code; an idle timeout or a
    // protocol error would not show as this kind.
    EXPECT_EQ(err.kind, ::quic::connection::Error::Kind::Application);
    EXPECT_EQ(err.app_error.code.value(), 0u);
    pair->stop();
  }());
}

}  // namespace
}  // namespace wuk::quic::test
