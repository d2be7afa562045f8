// Stream handles and byte-stream adapters over two stand-in connections
// whose managers exchange real packets in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/stream_api.h"
#include "stream_harness.h"

namespace quic::stream {
namespace {

using ops::Status;
using test::app_pn;
using test::text;
using test::Packet;
using test::TestWaker;


// Two connections with the same limits, joined by hand-carried packets. Side 0 is the client and
// side 1 the server, both in the arrays and in the `from` arguments. Nothing moves until a test
// calls one() or pump(), so a test decides when data arrives and when it is acknowledged.
struct ConnPair {
  explicit ConnPair(const Limits &l = Limits())
      : client(std::make_shared<LocalConnection>(l, EndpointType::Client, test::limits_of(l), test::limits_of(l),
                                                 Duration::from_millis(10))),
        server(std::make_shared<LocalConnection>(l, EndpointType::Server, test::limits_of(l), test::limits_of(l),
                                                 Duration::from_millis(10))) {}
  std::shared_ptr<LocalConnection> client, server;
  // Next packet number of each side. one() takes a number even when the packet turns out empty, so
  // the numbers sent may have gaps.
  uint64_t pn[2] = {0, 0};
  Timestamp now = Timestamp::from_micros(1'000'000);
  // Packets the other side has already received but whose acknowledgement was held back by ack =
  // false; ack_all() settles them.
  std::vector<Packet> unacked[2];

  // One packet from `from` to the other side; false when it was empty.
  bool one(int from, bool ack = true) {
    auto &src = from == 0 ? client : server;
    auto &dst = from == 0 ? server : client;
    Packet p;
    p.pn = pn[from]++;
    p.bytes.resize(1200);
    // The sender's manager is used and let go before the receiver's is entered, and the
    // acknowledgement below is a third separate step, so no call into one connection is nested in
    // a call into the other.
    src->with_manager([&](StreamManager &m) {
      EncoderBuffer e(p.bytes.data(), p.bytes.size());
      TransmitContext ctx(e, app_pn(p.pn), now);
      m.on_transmit(ctx);
      // The encoder may hold the last piece of stream data as a reference. It has to be written
      // into p.bytes before the buffer is cut to the encoded length, or the packet would lack that
      // data.
      e.flush_pending();
      p.bytes.resize(e.len());
    });
    if (p.bytes.empty()) return false;
    dst->with_manager([&](StreamManager &m) {
      if (test::deliver(m, p).is_err()) panic("peer refused a packet");
    });
    if (ack)
      src->with_manager([&](StreamManager &m) { m.on_packet_ack(PacketRange::one(app_pn(p.pn))); });
    else
      unacked[from].push_back(p);
    return true;
  }
  // Each round sends at most one packet, and the server gets a turn only when the client has
  // nothing to send. With three client packets and one server packet waiting, and no replies, that
  // is three client rounds, one server round and a last round in which both are empty and the loop
  // ends. A pair still talking after 1000 rounds panics instead of hanging the test.
  void pump(bool ack = true) {
    for (int i = 0; i < 1000; ++i)
      if (!one(0, ack) && !one(1, ack)) return;
    panic("pump did not settle");
  }
  // Acknowledges in sending order, the client's packets first. This moves no new data; a test that
  // expects replies has to pump afterwards.
  void ack_all() {
    for (int from = 0; from < 2; ++from) {
      auto &src = from == 0 ? client : server;
      for (auto &p : unacked[from])
        src->with_manager([&](StreamManager &m) { m.on_packet_ack(PacketRange::one(app_pn(p.pn))); });
      unacked[from].clear();
    }
  }

  // The token lives only for this call, so the helper is for opens that succeed at once; one that
  // would have to wait panics.
  api::Stream open(TestWaker &w) {
    OpenToken t;
    auto p = client->poll_open_stream(StreamType::Bidirectional, t, w.cx);
    if (p.is_pending()) panic("open pending");
    return std::move(p.take()).value();
  }
  // The server learns of a stream from its packets, so pump after the client's first send before
  // calling this. Pending, an error and an empty result all panic.
  api::Stream accept(TestWaker &w) {
    auto p = server->poll_accept(StreamType::Bidirectional, w.cx);
    if (p.is_pending() || !p.value().is_ok() || !p.value().value()) panic("accept failed");
    return std::move(*std::move(p.take()).value());
  }
};

TEST(StreamApi, RequestBuilderWatermarks) {
  ops::Request r;
  // The setter called last wins and drags the other mark along, so low never exceeds high: high 5
  // then low 10 gives 10 and 10, while low 10 then high 5 gives 5 and 5.
  r.with_high_watermark(5).with_low_watermark(10);
  EXPECT_EQ(r.rx_part()->low_watermark, 10u);
  EXPECT_EQ(r.rx_part()->high_watermark, 10u);
  ops::Request q;
  q.with_low_watermark(10).with_high_watermark(5);
  EXPECT_EQ(q.rx_part()->low_watermark, 5u);
  EXPECT_EQ(q.rx_part()->high_watermark, 5u);
}

TEST(StreamApi, RequestWrappersAnswerPerPart) {
  ConnPair p;
  TestWaker w;
  auto s = p.open(w);
  std::vector<wuk::Bytes> data{text("abc")};
  auto t = api::TxRequest(s).send(data).flush().poll_ready(w.cx);
  EXPECT_TRUE(t.is_pending());  // until the data is acknowledged
  // A poll without a context has no task to wake, so it returns a plain result: the stream is
  // open, though nothing has arrived to meet the low watermark of 1.
  auto r = api::RxRequest(s).with_low_watermark(1).poll(nullptr);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value().status, Status::Open);
  // pump() acknowledges each packet as it is delivered, which is what the flush was waiting for.
  p.pump();
  auto again = api::TxRequest(s).flush().poll_ready(w.cx);
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(again.value().value().status, Status::Open);
}

// A woken task that calls straight back into the connection: wakers fire
// only after the connection's lock is released (the lock is not recursive,
// so a wake under it would hang here).
struct ReenteringTarget final : wuk::rt::WakeTarget {
  // Not owned. It must be set before the first wake, and the stream must outlive every wake.
  api::Stream *stream = nullptr;
  int reads = 0;
  void wake() noexcept override {
    // The inner read goes in with an empty waker, so it does not pass this target on for another
    // wake. Its result is dropped: the call only has to return, and reads counts the times it did.
    wuk::rt::Waker none;
    wuk::rt::Context cx(none);
    (void)stream->poll_receive(cx);
    ++reads;
  }
};

TEST(StreamApi, WokenTaskMayCallStraightBackIn) {
  ConnPair p;
  TestWaker w, r;
  auto s = p.open(w);
  ASSERT_TRUE(s.send_data(text("first")).is_ok());
  p.pump();
  auto peer = p.accept(r);
  auto target = std::make_shared<ReenteringTarget>();
  target->stream = &peer;
  wuk::rt::Waker reenter(target);
  wuk::rt::Context cx(reenter);
  ASSERT_TRUE(peer.poll_receive(cx).ready());
  // The first read took the only chunk. This one finds nothing and leaves the re-entering waker
  // behind, so the arrival of "second" inside pump() triggers the nested read.
  EXPECT_TRUE(peer.poll_receive(cx).is_pending());
  ASSERT_TRUE(s.send_data(text("second")).is_ok());
  p.pump();
  EXPECT_EQ(target->reads, 1);
}

TEST(StreamApi, BothPartsWhenTheSendHalfFails) {
  ConnPair p;
  TestWaker w;
  auto s = p.open(w);
  ASSERT_TRUE(s.finish().is_ok());
  std::vector<wuk::Bytes> data{text("late")};
  ops::Request r;
  // Data to send and a low watermark give the request both a send part and a receive part. The
  // send part must fail after finish(), yet the request as a whole succeeds and reports that
  // failure in tx alone, so the receive part's answer is not lost.
  r.send(data).with_low_watermark(0);
  auto resp = s.poll_request(r, &w.cx);
  ASSERT_TRUE(resp.is_ok());
  ASSERT_TRUE(resp.value().rx);
  ASSERT_TRUE(resp.value().tx);
  EXPECT_EQ(resp.value().tx->status, Status::Reset);
  ASSERT_TRUE(resp.value().tx->reset_error);
  EXPECT_EQ(resp.value().tx->reset_error->kind, StreamError::Kind::SendAfterFinish);
}

TEST(StreamApi, CloseCompletesWhenDataAndFinAreAcknowledged) {
  ConnPair p;
  TestWaker w, r;
  auto s = p.open(w);
  wuk::Bytes hello = text("hello");
  ASSERT_TRUE(s.poll_send(hello, w.cx).ready());
  EXPECT_TRUE(s.poll_close(w.cx).is_pending());
  // Everything is delivered, but the acknowledgements are held back. Delivery alone must not
  // complete the close; ack_all() then does, and wakes the waiting task.
  p.pump(false);
  EXPECT_TRUE(s.poll_close(w.cx).is_pending());
  p.ack_all();
  EXPECT_GE(w.count(), 1);
  auto done = s.poll_close(w.cx);
  ASSERT_TRUE(done.ready());
  EXPECT_TRUE(done.value().is_ok());

  // The peer reads the bytes, then the end: no chunk, and (0, false).
  auto peer = p.accept(r);
  auto c = peer.poll_receive(r.cx);
  ASSERT_TRUE(c.ready());
  ASSERT_TRUE(c.value().value());
  EXPECT_EQ(c.value().value()->view(), "hello");
  auto end = peer.poll_receive(r.cx);
  ASSERT_TRUE(end.ready());
  EXPECT_FALSE(end.value().value());
  std::vector<wuk::Bytes> out(2);
  auto v = peer.poll_receive_vectored(out, r.cx);
  ASSERT_TRUE(v.ready());
  EXPECT_EQ(v.value().value(), (std::pair<size_t, bool>(0, false)));
}

TEST(StreamApi, SendDataOnAFullBufferIsBlocked) {
  Limits l;
  l.max_send_buffer_size = 10;
  ConnPair p(l);
  TestWaker w;
  auto s = p.open(w);
  // Ten bytes fill the 10-byte buffer exactly, so the next send is refused with an error that
  // leaves the stream open. Once pump() has the ten bytes acknowledged, the space is free and the
  // same send goes through.
  ASSERT_TRUE(s.send_data(text("0123456789")).is_ok());
  auto r = s.send_data(text("more"));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, StreamError::Kind::SendingBlocked);
  EXPECT_EQ(s.tx_state(), Status::Open);
  p.pump();
  EXPECT_TRUE(s.send_data(text("more")).is_ok());
}

TEST(StreamApi, SplitHalvesAnswerForTheOtherSideAtOnce) {
  ConnPair p;
  TestWaker w;
  auto [rx, tx] = p.open(w).split();
  // Each half counts as a handle of its own on the connection.
  EXPECT_EQ(p.client->handles(), 2);
  // The send half has no data to wait for, so reading it reports end of stream at once; pending
  // here would leave the caller asleep for good.
  auto none = tx.poll_receive(w.cx);
  ASSERT_TRUE(none.ready());
  EXPECT_FALSE(none.value().value());
  wuk::Bytes b = text("x");
  // Ready does not mean sent: the receive half leaves the chunk with the caller, so the size of b
  // tells the two apart.
  auto sent = rx.poll_send(b, w.cx);
  ASSERT_TRUE(sent.ready());
  EXPECT_EQ(b.size(), 1u);  // nothing was sent
  // Never hang: vectored data on the receive handle is refused at once.
  std::vector<wuk::Bytes> chunks{text("y")};
  auto v = rx.poll_send_vectored(chunks, w.cx);
  ASSERT_TRUE(v.ready());
  ASSERT_TRUE(v.value().is_err());
  EXPECT_EQ(v.value().error().kind, StreamError::Kind::SendAfterFinish);
  EXPECT_EQ(rx.debug(), "ReceiveStream { id: StreamId(0) }");
}

TEST(StreamApi, DroppingAHandleStopsReadingAndFinishesWriting) {
  ConnPair p;
  TestWaker w, r;
  auto s = p.open(w);
  ASSERT_TRUE(s.send_data(text("ping")).is_ok());
  p.pump();
  std::optional<api::Stream> peer(p.accept(r));
  ASSERT_TRUE(peer->send_data(text("unread")).is_ok());
  p.pump();
  // This is the optional's reset: it destroys the handle without asking for a stream reset. The
  // client's "ping" is still unread at this point, so the drop has to tell the client to stop
  // sending as well as finish the server's own direction.
  peer.reset();
  bool stop = false, fin = false;
  // These packets are built by hand and not delivered, so their frames can be examined. Numbers
  // from 100 up stay clear of those pump() has used for the server.
  for (int i = 0; i < 4; ++i) {
    Packet pkt;
    pkt.bytes.resize(1200);
    p.server->with_manager([&](StreamManager &m) {
      EncoderBuffer e(pkt.bytes.data(), pkt.bytes.size());
      TransmitContext ctx(e, app_pn(100 + i), p.now);
      m.on_transmit(ctx);
      e.flush_pending();
      pkt.bytes.resize(e.len());
    });
    for (const auto &f : pkt.frames()) {
      if (auto *ss = std::get_if<frame::StopSending>(&f)) stop = ss->application_error_code.value() == 0;
      if (auto *st = std::get_if<frame::Stream>(&f)) fin = fin || st->is_fin;
    }
  }
  EXPECT_TRUE(stop);
  EXPECT_TRUE(fin);
}

// ---------------------------------------------------------------------------
// Byte-stream adapters

TEST(StreamAdapters, ReadsFillBuffersInOrder) {
  ConnPair p;
  TestWaker w, r;
  BidirectionalStream s(p.open(w));
  const uint8_t six[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  auto wrote = s.poll_write(w.cx, six);
  ASSERT_TRUE(wrote.ready());
  EXPECT_EQ(wrote.value().value(), 6u);
  p.pump();
  BidirectionalStream peer(p.accept(r));
  uint8_t none[1];
  // Six bytes are waiting, so a 0 here reflects the empty buffer and not the end of the stream.
  // Callers can read 0 as the end only when they offered room.
  auto zero = peer.poll_read(r.cx, std::span<uint8_t>(none, 0));
  ASSERT_TRUE(zero.ready());
  EXPECT_EQ(zero.value().value(), 0u);
  uint8_t a[3], b[5];
  const std::span<uint8_t> bufs[] = {a, b};
  // There is room for 3 + 5 = 8 bytes and 6 are waiting: a fills up, b gets three, and its last
  // two bytes are never written, which is why only three are compared.
  auto got = peer.poll_read_vectored(r.cx, bufs);
  ASSERT_TRUE(got.ready());
  EXPECT_EQ(got.value().value(), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 3), "abc");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 3), "def");
  // Buffers that are all empty answer 0 at once.
  const std::span<uint8_t> empties[] = {std::span<uint8_t>(a, 0), std::span<uint8_t>(b, 0)};
  auto e = peer.poll_read_vectored(r.cx, empties);
  ASSERT_TRUE(e.ready());
  EXPECT_EQ(e.value().value(), 0u);
  // Nothing more yet: pending with a wake-up.
  EXPECT_TRUE(peer.poll_read(r.cx, a).is_pending());
  // The FIN: end of stream reads 0.
  ASSERT_TRUE(s.inner().finish().is_ok());
  p.pump();
  auto eof = peer.poll_read(r.cx, a);
  ASSERT_TRUE(eof.ready());
  EXPECT_EQ(eof.value().value(), 0u);
}

// The runtime-style read fills the read buffer's unfilled part after what it
// already holds, in calls that each add what arrived; a full buffer answers at
// once, and end of stream adds nothing.
TEST(StreamAdapters, ReadIntoAReadBuffer) {
  ConnPair p;
  TestWaker w, r;
  BidirectionalStream s(p.open(w));
  const uint8_t four[] = {'w', 'x', 'y', 'z'};
  ASSERT_TRUE(s.poll_write(w.cx, four).ready());
  p.pump();
  BidirectionalStream peer(p.accept(r));

  uint8_t storage[6] = {'-', '-', '-', '-', '-', '-'};
  ReadBuf buf(storage);
  buf.advance(1);  // one byte the caller put there first
  auto a = peer.poll_read(r.cx, buf);
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.value().is_ok());
  // One byte from the caller plus four read makes five, and the sixth storage byte keeps its dash.
  EXPECT_EQ(buf.filled().size(), 5u);
  EXPECT_EQ(buf.initialized_len(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(storage), 6), "-wxyz-");
  // Nothing more has come: pending with a wake-up, the marks unchanged.
  EXPECT_TRUE(peer.poll_read(r.cx, buf).is_pending());
  EXPECT_EQ(buf.filled().size(), 5u);

  // More than the room left: the read takes one byte, the rest waits.
  const uint8_t three[] = {'1', '2', '3'};
  ASSERT_TRUE(s.poll_write(w.cx, three).ready());
  p.pump();
  // One byte of room is left for three waiting, so "1" fills the buffer and "23" has to stay in
  // the stream for the read after clear().
  auto b = peer.poll_read(r.cx, buf);
  ASSERT_TRUE(b.ready());
  ASSERT_TRUE(b.value().is_ok());
  EXPECT_EQ(buf.remaining(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(storage), 6), "-wxyz1");
  // A full buffer answers ready without asking the stream.
  auto full = peer.poll_read(r.cx, buf);
  ASSERT_TRUE(full.ready());
  EXPECT_TRUE(full.value().is_ok());

  // Clearing moves the filled mark back to 0 but not the initialized mark, so the next read starts
  // at the front of the storage and overwrites it.
  buf.clear();
  auto c = peer.poll_read(r.cx, buf);
  ASSERT_TRUE(c.ready());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.filled().data()), buf.filled().size()), "23");
  EXPECT_EQ(buf.initialized_len(), 6u);  // clearing keeps what was written

  // End of stream: ready with nothing added.
  ASSERT_TRUE(s.inner().finish().is_ok());
  p.pump();
  auto eof = peer.poll_read(r.cx, buf);
  ASSERT_TRUE(eof.ready());
  ASSERT_TRUE(eof.value().is_ok());
  // The two bytes of "23" are still all there is. An unchanged length after a ready read into a
  // buffer with room is how the caller sees the end.
  EXPECT_EQ(buf.filled().size(), 2u);

  // A send-only stream is not readable, unless there is no room to fill.
  auto [rx, tx] = std::move(s).split();
  Stream send_only{std::move(tx)};
  uint8_t one[1];
  ReadBuf small(one);
  auto nr = send_only.poll_read(w.cx, small);
  ASSERT_TRUE(nr.ready());
  ASSERT_TRUE(nr.value().is_err());
  EXPECT_EQ(std::get<StreamError>(nr.value().error().inner).kind, StreamError::Kind::NonReadable);
  ReadBuf none(std::span<uint8_t>(one, 0));
  // Room is checked before direction, so a buffer of no size succeeds even on a stream that cannot
  // be read.
  auto z = send_only.poll_read(w.cx, none);
  ASSERT_TRUE(z.ready());
  EXPECT_TRUE(z.value().is_ok());
}

// A read takes up to 5 chunks into one buffer and a vectored read up to 10,
// whatever the stream type and however many buffers the vectored read has:
// six slots' worth of data (4 KiB each near the start of a stream) comes out
// of one vectored read whole, and out of a single-buffer read as five slots
// and then the sixth.
TEST(StreamAdapters, AVectoredReadTakesTenChunks) {
  ConnPair p;
  TestWaker w, r;
  const std::vector<uint8_t> data(6 * 4096, 'q');
  // Sends the whole of data on one stream, however little each write takes. Pumping after each
  // write delivers that part and has it acknowledged, which makes room for the next. False means a
  // write was pending or failed.
  auto sent = [&](BidirectionalStream &s) {
    std::span<const uint8_t> left(data);
    while (!left.empty()) {
      auto wrote = s.poll_write(w.cx, left);
      if (!wrote.ready() || wrote.value().is_err()) return false;
      left = left.subspan(wrote.value().value());
      p.pump();
    }
    p.pump();
    return true;
  };
  // The 100 spare bytes ensure that a read stops because of its chunk limit or a lack of data, not
  // for want of room.
  std::vector<uint8_t> into(data.size() + 100);
  const std::span<uint8_t> one[] = {std::span<uint8_t>(into)};

  BidirectionalStream first(p.open(w));
  ASSERT_TRUE(sent(first));
  Stream vectored{BidirectionalStream(p.accept(r))};
  auto all = vectored.poll_read_vectored(r.cx, one);
  ASSERT_TRUE(all.ready());
  ASSERT_TRUE(all.value().is_ok());
  EXPECT_EQ(all.value().value(), data.size());

  BidirectionalStream second(p.open(w));
  ASSERT_TRUE(sent(second));
  Stream single{BidirectionalStream(p.accept(r))};
  auto five = single.poll_read(r.cx, into);
  ASSERT_TRUE(five.ready());
  ASSERT_TRUE(five.value().is_ok());
  // Five chunks are 20,480 of the 24,576 bytes, although the buffer could hold them all; the last
  // 4,096 come with the next read.
  EXPECT_EQ(five.value().value(), 5u * 4096);
  auto sixth = single.poll_read(r.cx, into);
  ASSERT_TRUE(sixth.ready());
  ASSERT_TRUE(sixth.value().is_ok());
  EXPECT_EQ(sixth.value().value(), 4096u);
}

TEST(StreamAdapters, WritesTakeWhatFits) {
  Limits l;
  l.max_send_buffer_size = 4000;
  ConnPair p(l);
  TestWaker w;
  BidirectionalStream s(p.open(w));
  std::vector<uint8_t> big(10'000, 'z');
  auto a = s.poll_write(w.cx, big);
  ASSERT_TRUE(a.ready());
  // Of 10,000 bytes offered, only the 4,000 that fit are taken, and the count tells the caller
  // where to go on. With the buffer full, the next write waits instead of returning 0, and the
  // acknowledgements from pump() wake it.
  EXPECT_EQ(a.value().value(), 4000u);
  EXPECT_TRUE(s.poll_write(w.cx, big).is_pending());
  p.pump();
  EXPECT_GE(w.count(), 1);
  const std::span<const uint8_t> parts[] = {std::span<const uint8_t>(big).first(10),
                                            std::span<const uint8_t>(big).first(20)};
  // There is now space for both parts, so one call takes 10 + 20 bytes.
  auto b = s.poll_write_vectored(w.cx, parts);
  ASSERT_TRUE(b.ready());
  EXPECT_EQ(b.value().value(), 30u);
}

TEST(StreamAdapters, WrongDirectionAndPeerReset) {
  ConnPair p;
  TestWaker w, r;
  auto [rx, tx] = p.open(w).split();
  Stream send_only{SendStream(std::move(tx))};
  Stream recv_only{ReceiveStream(std::move(rx))};
  uint8_t buf[4];
  // A wrong direction is an error given at once, not a wait. The stream's own error is carried
  // inside the I/O error, so the test unpacks it to see the kind.
  auto nr = send_only.poll_read(w.cx, buf);
  ASSERT_TRUE(nr.ready());
  EXPECT_EQ(std::get<StreamError>(nr.value().error().inner).kind, StreamError::Kind::NonReadable);
  const uint8_t data[] = {1, 2};
  auto nw = recv_only.poll_write(w.cx, data);
  ASSERT_TRUE(nw.ready());
  EXPECT_EQ(std::get<StreamError>(nw.value().error().inner).kind, StreamError::Kind::NonWritable);

  // Besides proving that the send side works, this write is what makes the stream known to the
  // server, which the accept below depends on.
  ASSERT_TRUE(send_only.poll_write(w.cx, data).ready());
  p.pump();
  auto peer = p.accept(r);
  // Here reset is the stream's own operation: the server abandons its sending direction with
  // application code 5, and the client's reader sees that as a connection reset, not as a normal
  // end of stream.
  ASSERT_TRUE(peer.reset({VarInt::unchecked(5)}).is_ok());
  p.pump();
  auto got = recv_only.poll_read(w.cx, buf);
  ASSERT_TRUE(got.ready());
  ASSERT_TRUE(got.value().is_err());
  EXPECT_EQ(got.value().error().kind, IoErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace quic::stream
