// Streams: the stream-count controller, the send and receive halves, the
// container's interest lists and the stream manager, driven through real
// packets between two managers (or frames handed to one).
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "stream_harness.h"

namespace quic::stream {
namespace {

using test::app_pn;
using test::text;
using test::deliver;
using test::Packet;
using test::Side;
using test::TestWaker;
using ops::Status;
using transmission::Constraint;
using VKind = sync::DeliveryState<VarInt>::Kind;

wuk::Bytes filled(size_t n, char c = 'x') { return wuk::Bytes::copy_from(std::string(n, c)); }

template <class F>
size_t count_frames(const Packet &p) {
  size_t n = 0;
  for (const auto &f : p.frames()) n += std::holds_alternative<F>(f);
  return n;
}
// IDs of the STREAM frames that carry data or a FIN, in packet order.
std::vector<uint64_t> data_frame_ids(const Packet &p) {
  // An empty STREAM frame without a FIN, such as the one that announces a new stream, is left out
  // so that it does not upset the order the tests compare.
  std::vector<uint64_t> v;
  for (const auto &f : p.frames())
    if (auto *s = std::get_if<frame::Stream>(&f); s && (!s->data.empty() || s->is_fin)) v.push_back(s->stream_id.value());
  return v;
}

// For tests where the stream must open at once. The token dies with this call, so an opener that
// has to wait needs a token of its own that outlives the polls.
uint64_t open(Side &s, StreamType t, TestWaker &w) {
  OpenToken token;
  auto p = s.m->poll_open_local_stream(t, token, w.cx);
  if (p.is_pending() || p.value().is_err()) panic("test stream did not open");
  return p.value().value();
}

// The chunks are taken by value and consumed from this copy, so the caller learns what was
// accepted from the response alone.
Result<ops::Response, StreamError> send(StreamManager &m, uint64_t id, std::vector<wuk::Bytes> chunks,
                                        const wuk::rt::Context *cx = nullptr, bool finish = false) {
  ops::Request r;
  r.send(chunks);
  if (finish) r.finish();
  return m.poll_request(id, r, cx);
}

// The number of entries in out bounds the chunks one call can return, and the entries must be
// empty on entry.
Result<ops::Response, StreamError> receive(StreamManager &m, uint64_t id, std::vector<wuk::Bytes> &out,
                                           const wuk::rt::Context *cx = nullptr) {
  ops::Request r;
  r.receive(out);
  return m.poll_request(id, r, cx);
}

// The frame holds a view of the data and no copy, so the bytes must outlive it. This is why the
// shared single byte below lives at namespace scope.
frame::Stream stream_frame(uint64_t id, uint64_t offset, std::span<const uint8_t> data, bool fin = false) {
  return frame::Stream{VarInt::unchecked(id), VarInt::unchecked(offset), data, false, fin};
}
const std::vector<uint8_t> ONE_BYTE{'x'};

// ---------------------------------------------------------------------------
// Stream-count controller

TEST(StreamCount, PeerLimitQueuesOpenersInOrderAndBlocks) {
  Limits l;
  InitialLimits peer = test::limits_of(l);
  // Only the peer's count is lowered, so the third open is held back by the peer's limit and not
  // by a local one.
  peer.max_streams_bidi = 2;
  Side c(l, EndpointType::Client, test::limits_of(l), peer);
  TestWaker w, a, b;
  EXPECT_EQ(open(c, StreamType::Bidirectional, w), 0u);
  EXPECT_EQ(open(c, StreamType::Bidirectional, w), 4u);
  // The token marks an opener's place in the queue, so each waiter must pass its own again on
  // every poll.
  OpenToken ta, tb;
  EXPECT_TRUE(c.m->poll_open_local_stream(StreamType::Bidirectional, ta, a.cx).is_pending());
  EXPECT_TRUE(c.m->poll_open_local_stream(StreamType::Bidirectional, tb, b.cx).is_pending());
  // Polling again with the same ticket does not queue twice.
  EXPECT_TRUE(c.m->poll_open_local_stream(StreamType::Bidirectional, ta, a.cx).is_pending());
  EXPECT_EQ(c.m->controller().local_bidi.waiting(), 2u);
  const auto &blocked = c.m->controller().local_bidi.blocked().state();
  ASSERT_TRUE(blocked.is(VKind::Requested));
  // The blocked frame names the limit that stopped the opener, which is 2, and not the number of
  // streams wanted.
  EXPECT_EQ(blocked.value()->value(), 2u);
  Packet p = c.build();
  ASSERT_EQ(count_frames<frame::StreamsBlocked>(p), 1u);

  // A limit that does not grow changes nothing.
  c.m->on_max_streams({StreamType::Bidirectional, VarInt::unchecked(2)});
  // Wakers are collected by the manager and run here, so the counts can change only after this
  // call.
  c.wake_all();
  EXPECT_EQ(a.count(), 0);
  // Going from 2 to 3 frees a single stream, so only the first waiter is woken. Waking both would
  // make the second poll in vain.
  c.m->on_max_streams({StreamType::Bidirectional, VarInt::unchecked(3)});
  c.wake_all();
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(b.count(), 0);
  auto opened = c.m->poll_open_local_stream(StreamType::Bidirectional, ta, a.cx);
  ASSERT_TRUE(opened.ready());
  // The third client bidirectional stream has index 2, hence ID 8.
  EXPECT_EQ(opened.value().value(), 8u);
  EXPECT_TRUE(c.m->poll_open_local_stream(StreamType::Bidirectional, tb, b.cx).is_pending());
}

TEST(StreamCount, LocalLimitWaitsForAStreamToFinishWithoutBlockedFrame) {
  Limits l;
  // Here the client's own limit holds the opener back. The peer could do nothing about it, so no
  // STREAMS_BLOCKED is expected below.
  l.max_open_local_unidirectional_streams = 1;
  Side c(l, l, EndpointType::Client);
  TestWaker w, waiting;
  const uint64_t id = open(c, StreamType::Unidirectional, w);
  EXPECT_EQ(id, 2u);
  OpenToken t;
  EXPECT_TRUE(c.m->poll_open_local_stream(StreamType::Unidirectional, t, waiting.cx).is_pending());
  ops::Request fin;
  // Finishing with no data sends a bare FIN. The half is also detached, as no later call will ask
  // for its outcome.
  fin.finish().detach_tx();
  ASSERT_TRUE(c.m->poll_request(id, fin, nullptr).is_ok());
  Packet p = c.build();
  EXPECT_EQ(count_frames<frame::StreamsBlocked>(p), 0u);
  EXPECT_EQ(data_frame_ids(p), std::vector<uint64_t>{2});
  // The FIN's acknowledgement finishes the stream in the same ack pass.
  c.ack(p.pn);
  c.wake_all();
  EXPECT_FALSE(c.m->container().contains(id));
  EXPECT_EQ(c.m->controller().local_uni.closed(), 1u);
  EXPECT_EQ(waiting.count(), 1);
  auto again = c.m->poll_open_local_stream(StreamType::Unidirectional, t, waiting.cx);
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(again.value().value(), 6u);
}

// The peer's uni streams at the server: data with FIN, read to the end.
void open_and_finish_remote_uni(Side &s, uint64_t first_index, uint64_t count) {
  for (uint64_t i = first_index; i < first_index + count; ++i) {
    // Client unidirectional IDs: index 0 is stream 2 and index 99 is stream 398.
    const uint64_t id = 2 + 4 * i;
    ASSERT_TRUE(s.m->on_data(stream_frame(id, 0, ONE_BYTE, true)).is_ok());
    std::vector<wuk::Bytes> out(1);
    auto r = receive(*s.m, id, out);
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(r.value().rx->status, Status::Finished);
    // A remote unidirectional stream has just a receive half, so reading up to the FIN ends the
    // stream and removes it.
    ASSERT_FALSE(s.m->container().contains(id));
  }
}

TEST(StreamCount, ClosedRemoteStreamsAreGrantedBackOncePerMinRtt) {
  Limits l;
  Side s(l, l, EndpointType::Server);
  open_and_finish_remote_uni(s, 0, 100);
  auto &remote = s.m->controller().remote_uni;
  EXPECT_EQ(remote.closed(), 100u);
  s.m->on_timeout(s.now);
  // The new limit is the closed count plus the 100 streams allowed open: 100 + 100 = 200.
  EXPECT_EQ(remote.latest(), 200u);
  EXPECT_TRUE(remote.max_streams().state().is(VKind::Requested));
  Packet p = s.build();
  ASSERT_EQ(count_frames<frame::MaxStreams>(p), 1u);

  // Further closures within the same minimum RTT wait for the refill.
  open_and_finish_remote_uni(s, 100, 10);
  s.m->on_timeout(s.now);
  EXPECT_EQ(remote.latest(), 200u);
  // The harness gives the manager a round trip of 100 ms, so this step is just long enough for
  // another grant. The ten closures held back now count: 110 + 100 = 210.
  s.now = s.now + Duration::from_millis(100);
  s.m->on_timeout(s.now);
  EXPECT_EQ(remote.latest(), 210u);
  // A frame that names a finished and removed stream is ignored.
  EXPECT_TRUE(s.m->on_data(stream_frame(2, 0, ONE_BYTE, true)).is_ok());
  EXPECT_FALSE(s.m->container().contains(2));
}

TEST(StreamCount, RemoteIdAtTheAdvertisedLimitIsRefused) {
  struct Case {
    uint64_t id;
    bool ok;
  };
  // The index is the ID divided by 4. With a limit of 100, IDs 396 and 398 have index 99 and pass,
  // while 400 and 402 have index 100 and are refused.
  for (const Case c : {Case{396, true}, Case{400, false}, Case{398, true}, Case{402, false}}) {
    Limits l;
    // Each case needs a new manager, because a refused frame closes the connection.
    Side s(l, l, EndpointType::Server);
    auto r = s.m->on_data(stream_frame(c.id, 0, ONE_BYTE));
    EXPECT_EQ(r.is_ok(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(r.error().code.value.value(), transport::error::STREAM_LIMIT_ERROR);
      EXPECT_STREQ(r.error().reason, "");
      EXPECT_TRUE(s.m->closed_with());
    }
  }
}

TEST(StreamCount, NoStreamsBlockedBeforeTheFirstLocalStream) {
  Limits l;
  InitialLimits peer = test::limits_of(l);
  // A limit of zero makes the very first open wait. The blocked frame is requested but held back
  // from packets while no local stream exists.
  peer.max_streams_uni = 0;
  Side c(l, EndpointType::Client, test::limits_of(l), peer);
  TestWaker w;
  OpenToken t;
  EXPECT_TRUE(c.m->poll_open_local_stream(StreamType::Unidirectional, t, w.cx).is_pending());
  EXPECT_TRUE(c.m->controller().local_uni.blocked().state().is(VKind::Requested));
  EXPECT_EQ(count_frames<frame::StreamsBlocked>(c.build()), 0u);
}

// ---------------------------------------------------------------------------
// Stream manager

TEST(StreamManager, RemoteStreamOpensAllLowerStreamsAndAcceptsInOrder) {
  Limits l;
  Side c(l, l, EndpointType::Client);
  TestWaker w;
  EXPECT_TRUE(c.m->poll_accept(StreamType::Bidirectional, w.cx).is_pending());
  ASSERT_TRUE(c.m->on_data(stream_frame(9, 0, ONE_BYTE)).is_ok());
  c.wake_all();
  // Three streams open at once, yet the waiting acceptor is woken a single time. It has to keep
  // accepting until the answer is pending.
  EXPECT_EQ(w.count(), 1);
  std::vector<uint64_t> accepted;
  for (int i = 0; i < 3; ++i) {
    // With no type given, streams of either direction are returned.
    auto a = c.m->poll_accept(std::nullopt, w.cx);
    ASSERT_TRUE(a.ready());
    accepted.push_back(*a.value().value());
  }
  EXPECT_EQ(accepted, (std::vector<uint64_t>{1, 5, 9}));
  EXPECT_TRUE(c.m->poll_accept(std::nullopt, w.cx).is_pending());
}

TEST(StreamManager, FrameForUnopenedLocalStreamClosesTheConnection) {
  struct Case {
    frame::Frame f;
    uint64_t code;
    const char *reason;
  };
  const Case cases[] = {
      {stream_frame(0, 0, ONE_BYTE), transport::error::STREAM_STATE_ERROR, "Stream was not yet opened"},
      {frame::MaxStreamData{VarInt::unchecked(6), VarInt::unchecked(10)}, transport::error::STREAM_STATE_ERROR,
       "Stream was not yet opened"},
      {frame::ResetStream{VarInt::unchecked(4), VarInt{}, VarInt{}}, transport::error::STREAM_STATE_ERROR,
       "Stream was not yet opened"},
      // The server's uni stream 3 has no send half here.
      {frame::MaxStreamData{VarInt::unchecked(3), VarInt::unchecked(10)}, transport::error::STREAM_STATE_ERROR,
       "MAX_STREAM_DATA sent on receive-only stream"},
  };
  // The first error closes the connection, so each case starts with a new one.
  for (const auto &k : cases) {
    Limits l;
    Side c(l, l, EndpointType::Client);
    auto r = c.m->on_frame(k.f);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().code.value.value(), k.code);
    EXPECT_STREQ(r.error().reason, k.reason);
    ASSERT_TRUE(c.m->closed_with());
    EXPECT_EQ(c.m->closed_with()->kind, connection::Error::Kind::Transport);
  }
}

TEST(StreamManager, AfterCloseOpenFailsAndAcceptEnds) {
  // An accept can end in two ways: with no stream, when the close counts as an ordinary end, or
  // with the connection's error. Of the two transport errors, code 0x0c gives the first and 0x05
  // the second.
  struct Case {
    connection::Error e;
    bool accept_none;
  };
  const Case cases[] = {
      {connection::Error::closed(endpoint::Location::Local), true},
      {connection::Error::of(connection::Error::Kind::IdleTimerExpired), true},
      {connection::Error::transport(VarInt::unchecked(0x0c), VarInt{}, "", endpoint::Location::Remote), true},
      {connection::Error::transport(VarInt::unchecked(0x05), VarInt{}, "", endpoint::Location::Remote), false},
  };
  for (const auto &k : cases) {
    Limits l;
    Side c(l, l, EndpointType::Client);
    // The second waker is registered before the close, so its count shows that closing releases an
    // acceptor already waiting.
    TestWaker w, acc;
    EXPECT_TRUE(c.m->poll_accept(std::nullopt, acc.cx).is_pending());
    c.m->close(k.e);
    c.wake_all();
    EXPECT_EQ(acc.count(), 1);
    OpenToken t;
    auto o = c.m->poll_open_local_stream(StreamType::Bidirectional, t, w.cx);
    ASSERT_TRUE(o.ready());
    EXPECT_TRUE(o.value().is_err());
    auto a = c.m->poll_accept(std::nullopt, w.cx);
    ASSERT_TRUE(a.ready());
    if (k.accept_none) {
      ASSERT_TRUE(a.value().is_ok());
      EXPECT_FALSE(a.value().value());
    } else {
      EXPECT_TRUE(a.value().is_err());
    }
    // Frames opening remote streams now answer "Connection was closed".
    auto r = c.m->on_data(stream_frame(1, 0, ONE_BYTE));
    ASSERT_TRUE(r.is_err());
    EXPECT_STREQ(r.error().reason, "Connection was closed");
  }
}

TEST(StreamManager, BatchOfOneRotatesStreamsPacketByPacket) {
  for (int streams : {2, 3}) {
    Limits l;
    Side c(l, l, EndpointType::Client);
    TestWaker w;
    std::vector<uint64_t> ids;
    for (int i = 0; i < streams; ++i) {
      ids.push_back(open(c, StreamType::Bidirectional, w));
      // Each stream starts three packets of at most 1200 bytes, so 20,000 bytes cannot run out and
      // drop it from the rotation.
      ASSERT_TRUE(send(*c.m, ids.back(), {filled(20'000)}).is_ok());
    }
    std::vector<uint64_t> starters;
    for (int i = 0; i < 3 * streams; ++i) {
      auto d = data_frame_ids(c.build());
      ASSERT_FALSE(d.empty());
      starters.push_back(d.front());
    }
    // With three streams the first data frames must come from 0, 4, 8, 0, 4, 8 and so on. Only the
    // first frame counts, since a packet may be filled up from another stream.
    for (size_t i = 0; i < starters.size(); ++i) EXPECT_EQ(starters[i], ids[i % ids.size()]) << streams << " " << i;
  }
}

TEST(StreamManager, StreamOutOfRoomForItsResetKeepsItsTurn) {
  Limits l;
  Side c(l, l, EndpointType::Client);
  TestWaker w;
  const uint64_t a = open(c, StreamType::Bidirectional, w);
  const uint64_t b = open(c, StreamType::Bidirectional, w);
  // Sent ahead so that the following packets start with data, and the turn of each stream can be
  // read from them.
  c.build();  // the open notification
  ASSERT_TRUE(send(*c.m, a, {filled(3000)}).is_ok());
  ASSERT_TRUE(send(*c.m, b, {filled(3000)}).is_ok());
  EXPECT_EQ(data_frame_ids(c.build()).front(), a);  // b's turn next
  ops::Request reset;
  reset.reset({VarInt::unchecked(9)});
  ASSERT_TRUE(c.m->poll_request(b, reset, nullptr).is_ok());
  // No room for b's RESET_STREAM: nothing is written and the pass ends there.
  Packet tiny = c.build(3);
  EXPECT_FALSE(tiny.wrote);
  EXPECT_TRUE(tiny.bytes.empty());
  // b keeps its turn: its RESET_STREAM starts the next packet, a follows.
  Packet next = c.build();
  auto frames = next.frames();
  ASSERT_FALSE(frames.empty());
  auto *rs = std::get_if<frame::ResetStream>(&frames[0]);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->stream_id.value(), b);
  EXPECT_EQ(data_frame_ids(next), std::vector<uint64_t>{a});
}

TEST(StreamManager, BlockedFramePeriodFollowsRttInSteps) {
  struct Case {
    Duration smoothed;
    Duration expect;
  };
  Limits l;
  // One manager serves the cases in turn, because whether a new period is taken depends on the one
  // in force.
  Side c(l, l, EndpointType::Client);
  auto rtt = [](Duration smoothed) {
    return recovery::RttEstimator::with_state(smoothed, smoothed, smoothed, Duration(), Duration(), std::nullopt);
  };
  // Smoothed RTT + 1 ms (variance 0) + no ACK delay.
  const Case cases[] = {
      {Duration::from_millis(39), Duration::from_millis(40)},
      {Duration::from_millis(46), Duration::from_millis(40)},  // 40 ^ 47 = 7: too small
      {Duration::from_millis(55), Duration::from_millis(56)},  // 40 ^ 56 = 16
      {Duration::from_millis(2), Duration::from_millis(5)},    // 3 ms becomes 5 ms
      {Duration::from_millis(1001), Duration::from_millis(1002)},
  };
  for (const auto &k : cases) {
    c.m->on_rtt_update(rtt(k.smoothed), c.now);
    EXPECT_EQ(c.m->blocked_period(), k.expect) << k.smoothed.debug();
  }
}

TEST(StreamManager, MaxDataServesWaitingStreamsInOrder) {
  Limits l;
  InitialLimits peer = test::limits_of(l);
  // Three streams want 6000 bytes against a connection limit of 1000. The first takes it all and
  // still waits with the others, as it needs 1000 more.
  peer.max_data = 1000;
  Side c(l, EndpointType::Client, test::limits_of(l), peer);
  TestWaker w;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(open(c, StreamType::Bidirectional, w));
    ASSERT_TRUE(send(*c.m, ids.back(), {filled(2000)}).is_ok());
  }
  c.build();
  c.build();
  EXPECT_EQ(c.m->container().list_size(CONN_CREDITS_LIST), 3u);
  const auto acquired = [&](uint64_t id) { return c.m->container().find(id)->tx.flow().acquired(); };
  EXPECT_EQ(acquired(ids[0]), 1000u);
  EXPECT_EQ(acquired(ids[1]), 0u);
  // MAX_DATA carries a total and not an increment, so 1100 adds only 100 bytes.
  c.m->on_max_data({VarInt::unchecked(1100)});
  // The first stream took the 100 bytes and left the list; the other two
  // keep waiting in their order.
  EXPECT_EQ(acquired(ids[0]), 1100u);
  EXPECT_EQ(acquired(ids[1]), 0u);
  EXPECT_EQ(c.m->container().list_size(CONN_CREDITS_LIST), 2u);
  EXPECT_FALSE(c.m->container().find(ids[0])->tx.blocked_on_connection());
  // Another 100 bytes go to the second stream, which is now the first one waiting. Giving them to
  // the first stream again would starve those behind it.
  c.m->on_max_data({VarInt::unchecked(1200)});
  EXPECT_EQ(acquired(ids[1]), 100u);
  EXPECT_EQ(acquired(ids[2]), 0u);
  // Frames can arrive out of order, so an older and smaller total must leave the window at 1200.
  c.m->on_max_data({VarInt::unchecked(1000)});  // smaller: nothing
  EXPECT_EQ(c.m->outgoing().borrow()->total_window(), 1200u);
}

TEST(StreamManager, StreamDataBlockedRepeatsOnItsTimer) {
  Limits l;
  InitialLimits peer = test::limits_of(l);
  // The limit is named from the peer's side: a stream the client opens is a remote one there, so
  // this is the value that holds the client's data at 100 bytes.
  peer.max_stream_data_bidi_remote = 100;
  Side c(l, EndpointType::Client, test::limits_of(l), peer);
  TestWaker w;
  const uint64_t id = open(c, StreamType::Bidirectional, w);
  ASSERT_TRUE(send(*c.m, id, {filled(1000)}).is_ok());
  Packet p = c.build();
  EXPECT_EQ(count_frames<frame::StreamDataBlocked>(p), 1u);
  EXPECT_TRUE(c.m->container().find(id)->tx.blocked_on_stream());
  // The acknowledged frame does not end the block. It starts the wait after which the frame is
  // sent again.
  c.ack(p.pn);
  auto due = c.m->next_expiration();
  ASSERT_TRUE(due);
  // Due half a millisecond from now counts as expired.
  c.now = Timestamp::from_micros(due->as_micros() - 500);
  c.m->on_timeout(c.now);
  EXPECT_EQ(count_frames<frame::StreamDataBlocked>(c.build()), 1u);
  // MAX_STREAM_DATA lifts the block and the data follows.
  ASSERT_TRUE(c.m->on_max_stream_data({VarInt::unchecked(id), VarInt::unchecked(2000)}).is_ok());
  EXPECT_FALSE(c.m->container().find(id)->tx.blocked_on_stream());
  size_t sent = 0;
  for (int i = 0; i < 3; ++i)
    for (const auto &f : c.build().frames())
      if (auto *s = std::get_if<frame::Stream>(&f)) sent += s->data.size();
  // Of the 1000 bytes, 100 went out before the block, so 900 remain. The new limit of 2000 is no
  // longer in the way.
  EXPECT_EQ(sent, 900u);
}

// ---------------------------------------------------------------------------
// Send half

struct SendFixture {
  ConnectionOut conn = ConnectionOut::make(VarInt::unchecked(1'000'000));
  send_stream::SendStream tx{VarInt::unchecked(0), conn, false, 1'000'000, 1000};
  uint64_t pn = 0;
  // Wakers due to run are left here and not called. They stay until a test clears them, so a later
  // check for a wake needs a reset first.
  StreamEvents ev;
  Packet transmit(size_t room = 1200, Constraint c = Constraint::None) {
    Packet p;
    // Each packet takes a new number, so a test can acknowledge or lose exactly that one.
    p.pn = pn++;
    p.bytes.resize(room);
    EncoderBuffer e(p.bytes.data(), p.bytes.size());
    TransmitContext ctx(e, app_pn(p.pn), Timestamp::from_micros(1'000'000), c);
    p.wrote = tx.on_transmit(ctx);
    e.flush_pending();
    p.bytes.resize(e.len());
    return p;
  }
  void ack(uint64_t n) { tx.on_packet_ack(PacketRange::one(app_pn(n)), ev); }
  Result<ops::TxResponse, StreamError> request(ops::Request &r, const wuk::rt::Context *cx = nullptr) {
    return tx.poll_request(*r.tx_mut(), cx);
  }
};

TEST(SendStream, ChunksAreAcceptedWholeWhileThereIsRoom) {
  SendFixture f;
  TestWaker w;
  // Empty chunks count as consumed although they add no bytes; otherwise a writer waiting for them
  // to be taken would never get on.
  std::vector<wuk::Bytes> empties(3);
  ops::Request r0;
  r0.send(empties);
  auto a = f.request(r0, &w.cx);
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(a.value().consumed_chunks, 3u);
  EXPECT_EQ(a.value().consumed_bytes, 0u);
  EXPECT_EQ(a.value().status, Status::Open);

  std::vector<wuk::Bytes> c1{filled(900)};
  ops::Request r1;
  r1.send(c1);
  ASSERT_TRUE(f.request(r1, &w.cx).is_ok());
  // The buffer holds 900 of 1000 bytes, so there is still room and the 500 go in whole, giving
  // 1400. Now it is over its size, and even 10 bytes must wait.
  std::vector<wuk::Bytes> c2{filled(500), filled(10)};
  ops::Request r2;
  r2.send(c2);
  auto b = f.request(r2, &w.cx);
  ASSERT_TRUE(b.is_ok());
  EXPECT_EQ(b.value().consumed_chunks, 1u);  // the 500 went whole, the next waits
  EXPECT_EQ(b.value().consumed_bytes, 500u);
  EXPECT_TRUE(b.value().will_wake);
  // An accepted chunk is taken out of the caller's list, while the refused one stays there for the
  // next try.
  EXPECT_TRUE(c2[0].empty());
  EXPECT_EQ(c2[1].size(), 10u);
  EXPECT_EQ(f.tx.data_sender().send_buffer().len(), 1400u);
}

TEST(SendStream, FinishAndFlushWaitForTheAcknowledgedFin) {
  SendFixture f;
  TestWaker w;
  std::vector<wuk::Bytes> c{text("hello")};
  ops::Request r;
  r.send(c).finish().flush();
  auto a = f.request(r, &w.cx);
  ASSERT_TRUE(a.is_ok());
  // Having handed over the data and the FIN is not enough: the status stays at Finishing until the
  // peer acknowledges both.
  EXPECT_EQ(a.value().status, Status::Finishing);
  EXPECT_TRUE(a.value().will_wake);
  Packet p = f.transmit();
  auto frames = p.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::get<frame::Stream>(frames[0]).is_fin);
  f.ack(p.pn);
  ASSERT_TRUE(f.ev.write_waker);
  // The waker only says that something changed. The writer asks again to learn that the half is
  // finished.
  ops::Request again;
  again.finish().flush();
  auto b = f.request(again, &w.cx);
  ASSERT_TRUE(b.is_ok());
  EXPECT_EQ(b.value().status, Status::Finished);
  EXPECT_FALSE(b.value().will_wake);
}

TEST(SendStream, ResetAfterEverythingWasAcknowledgedSendsNothing) {
  SendFixture f;
  std::vector<wuk::Bytes> c{text("hello")};
  ops::Request r;
  r.send(c).finish();
  ASSERT_TRUE(f.request(r).is_ok());
  // The FIN is acknowledged too, so the peer has the whole stream and a RESET_STREAM would tell it
  // nothing. The caller still gets Resetting as its status.
  f.ack(f.transmit().pn);
  ops::Request reset;
  reset.reset({VarInt::unchecked(3)});
  auto a = f.request(reset);
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(a.value().status, Status::Resetting);
  EXPECT_TRUE(f.transmit().bytes.empty());
}

TEST(SendStream, StopSendingResetsWithThePeersCodeAndTheSentSize) {
  SendFixture f;
  std::vector<wuk::Bytes> c{filled(3000)};
  ops::Request r;
  r.send(c);
  ASSERT_TRUE(f.request(r).is_ok());
  f.transmit();
  // Read before the stop, since the reset must announce the credit this stream has taken. Both
  // ends then count the same number of bytes against the connection.
  const uint64_t acquired = f.tx.flow().acquired();
  f.tx.on_stop_sending({VarInt::unchecked(0), VarInt::unchecked(7)}, f.ev);
  Packet p = f.transmit();
  auto frames = p.frames();
  ASSERT_EQ(frames.size(), 1u);
  auto rs = std::get<frame::ResetStream>(frames[0]);
  EXPECT_EQ(rs.application_error_code.value(), 7u);
  EXPECT_EQ(rs.final_size.value(), acquired);
  // Lost: the same frame again; acknowledged: the half is Reset, the writer woken.
  f.tx.on_packet_loss(PacketRange::one(app_pn(p.pn)));
  // A lost reset may go out even when only retransmissions are allowed, and its final size must be
  // the one first sent.
  Packet again = f.transmit(1200, Constraint::RetransmissionOnly);
  auto rs2 = std::get<frame::ResetStream>(again.frames().at(0));
  EXPECT_EQ(rs2.final_size.value(), acquired);
  EXPECT_EQ(rs2.application_error_code.value(), 7u);
  f.ack(again.pn);
  EXPECT_EQ(f.tx.state(), send_stream::State::Reset);
  std::vector<wuk::Bytes> more{text("x")};
  ops::Request w;
  w.send(more);
  // Later writes fail with the code from the peer's STOP_SENDING, so the writer can tell why its
  // stream ended.
  auto e = f.request(w);
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error().kind, StreamError::Kind::StreamReset);
  EXPECT_EQ(e.error().error.code.value(), 7u);
}

TEST(SendStream, ResetFinalSizeNeverPassesTheStreamLimit) {
  // Connection credit is taken up to the requested end even past the
  // stream limit; the peer counts only up to that limit.
  ConnectionOut conn = ConnectionOut::make(VarInt::unchecked(1'000'000));
  // The stream limit is 100 bytes, while the buffer has room for the full 5000.
  send_stream::SendStream tx{VarInt::unchecked(0), conn, false, 100, 100'000};
  std::vector<wuk::Bytes> c{filled(5000)};
  ops::Request r;
  r.send(c);
  ASSERT_TRUE(tx.poll_request(*r.tx_mut(), nullptr).is_ok());
  std::vector<uint8_t> buf(1200);
  EncoderBuffer e(buf.data(), buf.size());
  TransmitContext ctx(e, app_pn(0), Timestamp::from_micros(1'000'000));
  tx.on_transmit(ctx);
  // More than 100 bytes of connection credit are held, yet the final size below is cut to 100. A
  // larger one would break the peer's stream limit and cost the connection.
  EXPECT_GT(tx.flow().acquired(), 100u);
  ops::Request reset;
  reset.reset({VarInt::unchecked(1)});
  ASSERT_TRUE(tx.poll_request(*reset.tx_mut(), nullptr).is_ok());
  EXPECT_EQ(tx.reset_sync().state().value()->final_size.value(), 100u);
}

TEST(SendStream, MaxStreamDataBelowTheLimitStillWakesTheWriter) {
  SendFixture f;
  TestWaker w;
  // The first chunk fills the 1000-byte buffer exactly, so the single byte is left waiting.
  std::vector<wuk::Bytes> c{filled(1000), filled(1)};
  ops::Request r;
  r.send(c);
  ASSERT_TRUE(f.request(r, &w.cx).value().will_wake);
  // A limit of 10 is below the one in force. It changes no credit, and with a full buffer there is
  // nothing to wake the writer for.
  f.tx.on_max_stream_data({VarInt::unchecked(0), VarInt::unchecked(10)}, f.ev);
  EXPECT_FALSE(f.ev.write_waker);  // the buffer is still full
  // The acknowledgement empties the buffer, which is what the waiting writer needs.
  f.ack(f.transmit().pn);
  ASSERT_TRUE(f.ev.write_waker);
  // Cleared so that the next check can only see a new wake.
  f.ev.write_waker.reset();
  // A flush waiter with room in the buffer.
  ops::Request r2;
  // The list is used again: its first chunk is empty by now and the second still holds one byte.
  // That byte fits, so the request waits for the flush alone.
  r2.send(c).flush();
  ASSERT_TRUE(f.request(r2, &w.cx).value().will_wake);
  f.tx.on_max_stream_data({VarInt::unchecked(0), VarInt::unchecked(10)}, f.ev);
  EXPECT_EQ(f.tx.flow().limit(), 1'000'000u);
  EXPECT_TRUE(f.ev.write_waker);
}

TEST(SendStream, ConnectionFlushLeavesFinishingHalvesAlone) {
  Limits l;
  Side c(l, l, EndpointType::Client);
  TestWaker w;
  const uint64_t finishing = open(c, StreamType::Bidirectional, w);
  const uint64_t open_one = open(c, StreamType::Bidirectional, w);
  ASSERT_TRUE(send(*c.m, finishing, {text("bye")}, nullptr, true).is_ok());
  ASSERT_TRUE(send(*c.m, open_one, {text("data")}).is_ok());
  // False, because the finishing stream still has data and a FIN to deliver. The other one was not
  // finished by its writer, so it is reset at once.
  EXPECT_FALSE(c.m->flush(connection::Error::closed(endpoint::Location::Local)));
  EXPECT_EQ(c.m->container().find(open_one)->tx.state(), send_stream::State::Reset);
  EXPECT_EQ(c.m->container().find(finishing)->tx.state(), send_stream::State::Sending);
  auto ids = data_frame_ids(c.build());
  // The reset half gives up its buffered data, so only the finishing stream appears in the packet.
  EXPECT_EQ(ids, std::vector<uint64_t>{finishing});
}

TEST(SendStream, ClosedHalfSendsNothingAndKeepsNothingAlive) {
  ConnectionOut conn = ConnectionOut::make(VarInt::unchecked(1000));
  // The true argument makes a half that is closed from the start, as for a stream on which this
  // side may not send.
  send_stream::SendStream tx{VarInt::unchecked(3), conn, true, 1000, 1000};
  EXPECT_FALSE(tx.retain());
  EXPECT_FALSE(tx.has_new_frames());
  EXPECT_FALSE(tx.has_frames_in_flight());
  std::vector<uint8_t> buf(100);
  EncoderBuffer e(buf.data(), buf.size());
  TransmitContext ctx(e, app_pn(0), Timestamp::from_micros(1));
  // True means nothing was left out for lack of room, which also holds when there was nothing to
  // send.
  EXPECT_TRUE(tx.on_transmit(ctx));
  EXPECT_EQ(e.len(), 0u);
}

// ---------------------------------------------------------------------------
// Receive half

struct ReceiveFixture {
  explicit ReceiveFixture(uint32_t window = 1'000'000)
      : conn(ConnectionIn::make(10'000'000, 10'000'000)), rx(VarInt::unchecked(1), conn, false, window, window) {}
  ConnectionIn conn;
  receive_stream::ReceiveStream rx;
  StreamEvents ev;
  // Frames only view their data, so the bytes of each one are kept here. Growing the outer list
  // moves the inner vectors but leaves their bytes where they are.
  std::vector<std::vector<uint8_t>> keep;
  Result<Ok, transport::Error> data(uint64_t off, size_t len, bool fin = false) {
    keep.emplace_back(len, 'd');
    return rx.on_data(stream_frame(1, off, keep.back(), fin), ev);
  }
  Result<ops::RxResponse, StreamError> read(std::vector<wuk::Bytes> &out, const wuk::rt::Context *cx = nullptr,
                                            size_t low = 0, size_t high = SIZE_MAX) {
    ops::Request r;
    r.receive(out).with_watermark(low, high);
    return rx.poll_request(*r.rx_mut(), cx);
  }
};

TEST(ReceiveStream, LowWatermarkWakesAtHalfTheWindow) {
  ReceiveFixture f;
  TestWaker w;
  std::vector<wuk::Bytes> out(1);
  // The reader asks for 800,000 bytes, but the wake comes at half the window, 500,000. Credit
  // returns only as data is read, so a reader holding out for too much could stall the sender.
  auto a = f.read(out, &w.cx, 800'000);
  ASSERT_TRUE(a.value().will_wake);
  ASSERT_TRUE(f.data(0, 499'999).is_ok());
  EXPECT_FALSE(f.ev.read_waker);
  ASSERT_TRUE(f.data(499'999, 1).is_ok());
  EXPECT_TRUE(f.ev.read_waker);
  // The same low mark must now be answered with the data at hand, or the woken reader would go
  // straight back to waiting.
  auto b = f.read(out, &w.cx, 800'000);
  ASSERT_TRUE(b.is_ok());
  EXPECT_GT(b.value().consumed_bytes, 0u);
}

TEST(ReceiveStream, HighWatermarkCutsASlot) {
  ReceiveFixture f;
  ASSERT_TRUE(f.data(0, 100).is_ok());
  // An empty output list asks only how much is ready.
  std::vector<wuk::Bytes> none;
  ops::Request ready;
  ready.receive(none);
  auto r0 = f.rx.poll_request(*ready.rx_mut(), nullptr);
  ASSERT_TRUE(r0.is_ok());
  EXPECT_EQ(r0.value().bytes, 100u);  // answered at once, nothing consumed
  std::vector<wuk::Bytes> out(2);
  // Ten of the 100 buffered bytes are handed out, and the second output stays unused although
  // there is more data. The rest remains for the next read.
  auto r = f.read(out, nullptr, 0, 10);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value().consumed_chunks, 1u);
  EXPECT_EQ(out[0].size(), 10u);
  EXPECT_EQ(r.value().bytes, 90u);
}

TEST(ReceiveStream, FinOnlyFrameAfterEverythingWasReadFinishes) {
  ReceiveFixture f;
  ASSERT_TRUE(f.data(0, 50).is_ok());
  std::vector<wuk::Bytes> out(1);
  ASSERT_EQ(f.read(out).value().consumed_bytes, 50u);
  // The frame carries no bytes, only the FIN at offset 50. It completes a stream whose data is
  // already gone from the buffer, so this case cannot rely on new data arriving.
  ASSERT_TRUE(f.data(50, 0, true).is_ok());
  std::vector<wuk::Bytes> again(1);
  auto r = f.read(again);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value().status, Status::Finished);
  EXPECT_EQ(r.value().consumed_bytes, 0u);
}

TEST(ReceiveStream, ResetRules) {
  struct Case {
    const char *name;
    bool fin_first;          // data [0, 100) with FIN first
    bool all_data;           // ... and all of it
    uint64_t reset_size;
    uint64_t code;           // 0: accepted
    bool still_readable;
  };
  const Case cases[] = {
      {"all data arrived: ignored", true, true, 100, 0, true},
      {"changed final size", true, false, 120, transport::error::FINAL_SIZE_ERROR, false},
      {"below data received", false, true, 50, transport::error::FINAL_SIZE_ERROR, false},
      {"past the stream window", false, false, 2'000'000, transport::error::FLOW_CONTROL_ERROR, false},
      {"plain reset", false, false, 300, 0, false},
  };
  for (const auto &k : cases) {
    ReceiveFixture f;
    // Without all its data the stream gets just bytes 50 to 99 and the FIN. The final size of 100
    // is then known while a gap remains, so a reset that claims 120 contradicts it.
    if (k.fin_first) {
      if (k.all_data)
        ASSERT_TRUE(f.data(0, 100, true).is_ok());
      else
        ASSERT_TRUE(f.data(50, 50, true).is_ok());
    } else if (k.all_data) {
      ASSERT_TRUE(f.data(0, 100).is_ok());
    }
    // The size of 2,000,000 is twice the window. It must fail even though no such data came,
    // because a reset takes credit up to its final size.
    auto r = f.rx.on_reset({VarInt::unchecked(1), VarInt::unchecked(4), VarInt::unchecked(k.reset_size)}, f.ev);
    if (k.code) {
      ASSERT_TRUE(r.is_err()) << k.name;
      EXPECT_EQ(r.error().code.value.value(), k.code) << k.name;
      EXPECT_EQ(r.error().frame_type.value(), 0x04u) << k.name;
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << k.name;
    std::vector<wuk::Bytes> out(1);
    auto rd = f.read(out);
    if (k.still_readable) {
      ASSERT_TRUE(rd.is_ok()) << k.name;
      EXPECT_EQ(rd.value().consumed_bytes, 100u);
      EXPECT_EQ(rd.value().status, Status::Finished);
    } else {
      ASSERT_TRUE(rd.is_err()) << k.name;
      EXPECT_EQ(rd.error().kind, StreamError::Kind::StreamReset);
      EXPECT_EQ(rd.error().error.code.value(), 4u);
      // Everything received went back to the connection.
      EXPECT_EQ(f.conn.borrow()->released_window(), f.conn.borrow()->acquired_window());
    }
  }
}

TEST(ReceiveStream, DataErrorsCarryTheFrameType) {
  struct Case {
    uint64_t off;
    size_t len;
    bool fin;
    uint64_t code;
    const char *reason;
  };
  // The first case ends at 1,000,001, one byte past the window. The second passes the largest
  // offset a frame can express. The third puts the end at 15 although 20 bytes have arrived.
  const Case cases[] = {
      {999'999, 2, false, transport::error::FLOW_CONTROL_ERROR, "Stream flow control window exceeded"},
      {VarInt::MAX, 2, false, transport::error::FLOW_CONTROL_ERROR, "data size overflow"},
      {10, 5, true, transport::error::FINAL_SIZE_ERROR, "data reception error"},  // FIN below data received
  };
  for (const auto &k : cases) {
    ReceiveFixture f;
    ASSERT_TRUE(f.data(0, 20).is_ok());
    auto r = f.data(k.off, k.len, k.fin);
    ASSERT_TRUE(r.is_err()) << k.reason;
    EXPECT_EQ(r.error().code.value.value(), k.code);
    EXPECT_STREQ(r.error().reason, k.reason);
    // The low three bits of a STREAM type are flags that vary with offset, length and FIN, so only
    // the common bit is compared.
    EXPECT_EQ(r.error().frame_type.value() & 0x08, 0x08u);
  }
}

TEST(ReceiveStream, StoppedHalfCountsLaterDataAndFinalisesAtTheFin) {
  ReceiveFixture f;
  ASSERT_TRUE(f.data(0, 100).is_ok());
  ops::Request stop;
  stop.stop_sending({VarInt::unchecked(9)});
  auto s = f.rx.poll_request(*stop.rx_mut(), nullptr);
  ASSERT_TRUE(s.is_ok());
  EXPECT_EQ(s.value().status, Status::Reset);
  // Stopping gives the 100 unread bytes back to the connection at once, as no read will do it.
  EXPECT_EQ(f.conn.borrow()->released_window(), 100u);
  // Credit follows the highest offset: this frame ends at 300, so 300 bytes are taken and released
  // although 100 to 199 are still missing.
  ASSERT_TRUE(f.data(200, 100, true).is_ok());
  EXPECT_EQ(f.conn.borrow()->released_window(), 300u);
  EXPECT_FALSE(f.rx.is_finalised());
  // Filling the gap completes the data up to the FIN. The half waits for this before it is
  // finalised, so that late data still finds it.
  ASSERT_TRUE(f.data(100, 100).is_ok());
  EXPECT_TRUE(f.rx.is_finalised());
  std::vector<wuk::Bytes> out(1);
  auto r = f.read(out);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().error.code.value(), 9u);
}

TEST(ReceiveStream, MaxStreamDataAtATenthOfTheWindow) {
  // One byte below and exactly at a tenth of the million-byte window. Waiting for a tenth keeps
  // small reads from causing a frame each.
  for (size_t n : {99'999u, 100'000u}) {
    ReceiveFixture f;
    ASSERT_TRUE(f.data(0, n).is_ok());
    std::vector<wuk::Bytes> out(40);
    ASSERT_EQ(f.read(out).value().consumed_bytes, n);
    const auto &sync = f.rx.flow().sync();
    EXPECT_EQ(sync.state().is(VKind::Requested), n == 100'000u) << n;
    if (n == 100'000u) {
      // The new limit is the bytes read plus the full window: 100,000 + 1,000,000.
      EXPECT_EQ(sync.latest().value(), 1'100'000u);
    }
  }
}

TEST(ReceiveStream, NonEmptyOutputIsRefusedWithoutConsuming) {
  ReceiveFixture f;
  ASSERT_TRUE(f.data(0, 10).is_ok());
  // One usable entry does not help: the full one refuses the whole request. The 10 bytes stay
  // buffered, so a retry with empty outputs loses nothing.
  std::vector<wuk::Bytes> out{wuk::Bytes(), text("full")};
  auto r = f.read(out);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, StreamError::Kind::NonEmptyOutput);
  EXPECT_EQ(f.rx.buffer().report(), 10u);
}

TEST(ReceiveStream, OneByteFragmentsHitTheSlotCap) {
  // Window 100,000: 100 slots. Bytes 100 apart each need a slot of their own.
  ReceiveFixture f(100'000);
  // The counter outlives this stream, so the test compares its growth and not its value.
  const uint64_t before = receive_stream::slot_cap_closures();
  Result<Ok, transport::Error> r = ok;
  size_t i = 0;
  // The index also steps after the failing frame, so it ends one above the number accepted.
  // Offsets stay within the window, which leaves the slot cap as the limit reached.
  for (; i < 1000 && r.is_ok(); ++i) r = f.data(1 + 100 * i, 1);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(i, receive_stream::slot_cap(100'000) + 1);
  EXPECT_EQ(r.error().code.value.value(), transport::error::INTERNAL_ERROR);
  EXPECT_EQ(receive_stream::slot_cap_closures(), before + 1);
  // Full-size packets reordered across the whole window stay far below it.
  ReceiveFixture g(100'000);
  // Frames arrive from the back with a gap between neighbours: 41 of them, from offset 98,400 down
  // to 2400. The start must be a multiple of the step, since the unsigned offset has to land on
  // zero and not wrap below it.
  for (uint64_t off = 1200 * 82; off > 0; off -= 1200 * 2) ASSERT_TRUE(g.data(off, 1200).is_ok());
}

}  // namespace
}  // namespace quic::stream
