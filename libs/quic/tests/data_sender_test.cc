// The data sender: frames cut from the send buffer, resent when lost,
// released when acknowledged, and the FIN handshake.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "quic/data_sender.h"

namespace quic {
namespace {

using data_sender::DataSender;
using data_sender::Fin;
using transmission::Constraint;

// One packet being built into a real scatter buffer; the frames are decoded
// back afterwards.
struct SenderPacket {
  explicit SenderPacket(uint64_t number, size_t room, Constraint c = Constraint::None, bool probing = false)
      : storage(room), out(storage.data(), storage.size()), pn(number), constraint(c), probing(probing) {}
  std::vector<uint8_t> storage;
  EncoderBuffer out;
  uint64_t pn;
  Constraint constraint;
  bool probing;
  bool eliciting = false;
  size_t remaining_capacity() const { return out.remaining_capacity(); }
  PacketNumber packet_number() const { return PacketNumber::create(PacketNumberSpace::ApplicationData, pn); }
  Constraint transmission_constraint() const { return constraint; }
  bool is_loss_recovery_probing() const { return probing; }
  void mark_ack_eliciting() { eliciting = true; }
  EncoderBuffer &buffer() { return out; }
  // The (offset, data, fin) of the STREAM or CRYPTO frames written.
  struct SeenFrame {
    uint64_t offset;
    std::string data;
    bool fin;
    bool has_len;
  };
  std::vector<SeenFrame> frames() {
    out.flush_pending();
    std::vector<SeenFrame> v;
    DecoderBuffer d(out.written());
    while (!d.is_empty()) {
      auto f = frame::decode_frame(d);
      if (!f.is_ok()) {
        ADD_FAILURE() << "undecodable frame";
        break;
      }
      d = f.value().rest;
      if (auto *s = std::get_if<frame::Stream>(&f.value().value))
        v.push_back({s->offset.value(), {s->data.begin(), s->data.end()}, s->is_fin, !s->is_last_frame});
      else if (auto *c = std::get_if<frame::Crypto>(&f.value().value))
        v.push_back({c->offset.value(), {c->data.begin(), c->data.end()}, false, true});
    }
    return v;
  }
};

PacketNumber app_pn(uint64_t n) { return PacketNumber::create(PacketNumberSpace::ApplicationData, n); }

// A stream flow controller stand-in: a fixed limit.
struct Limit {
  uint64_t max = UINT64_MAX;
  bool finished = false;
  uint64_t acquire(uint64_t end) { return std::min(end, max); }
  void finish() { finished = true; }
};

using StreamSender = DataSender<Limit, data_sender::writer::Stream>;
using CryptoSender = DataSender<data_sender::CryptoFlowController, data_sender::writer::Crypto>;

StreamSender stream_sender(uint64_t limit = UINT64_MAX) {
  return StreamSender(Limit{limit}, data_sender::writer::Stream{VarInt::unchecked(4)}, 65536);
}
wuk::Bytes text(std::string_view s) { return wuk::Bytes::copy_from(s); }
std::string filled(size_t n, char c) { return std::string(n, c); }

TEST(DataSender, SmallFragmentsOfLargeDataWait) {
  auto s = stream_sender();
  s.push(text(filled(100, 'a')));
  SenderPacket small(1, 20);
  s.on_transmit(small);
  EXPECT_TRUE(small.frames().empty());  // 100 pending, room 20 < 32
  auto t = stream_sender();
  t.push(text(filled(10, 'b')));
  SenderPacket p(1, 20);
  t.on_transmit(p);
  auto f = p.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].data, filled(10, 'b'));
  EXPECT_TRUE(f[0].has_len);  // room to spare: length field
  EXPECT_TRUE(p.eliciting);
  s.push({});  // an empty chunk changes nothing
  EXPECT_EQ(s.send_buffer().len(), 100u);
}

TEST(DataSender, LostBytesAreResentUnlessAcknowledgedLater) {
  auto s = stream_sender();
  s.push(text("hello "));
  s.push(text("world"));
  SenderPacket p1(1, 100);
  s.on_transmit(p1);
  ASSERT_EQ(p1.frames().size(), 1u);
  EXPECT_EQ(p1.frames()[0].data, "hello world");
  s.on_packet_loss(app_pn(1), app_pn(1));
  EXPECT_FALSE(s.lost().is_empty());
  // Retransmission-only packets carry lost data.
  SenderPacket p2(2, 100, Constraint::RetransmissionOnly);
  s.on_transmit(p2);
  ASSERT_EQ(p2.frames().size(), 1u);
  EXPECT_EQ(p2.frames()[0].data, "hello world");
  // Lost again, but the copy in packet 2 is acknowledged: not sent again.
  s.on_packet_loss(app_pn(1), app_pn(1));
  s.on_packet_ack(app_pn(2), app_pn(2));
  EXPECT_TRUE(s.lost().is_empty());
  EXPECT_TRUE(s.pending().is_empty());
  EXPECT_EQ(s.send_buffer().len(), 0u);
  EXPECT_EQ(s.send_buffer().head(), 11u);
  SenderPacket p3(3, 100);
  s.on_transmit(p3);
  EXPECT_TRUE(p3.frames().empty());
}

TEST(DataSender, FinHandshake) {
  auto s = stream_sender();
  s.push(text("abc"));
  s.finish();
  SenderPacket p1(1, 100);
  s.on_transmit(p1);
  auto f = p1.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].fin);
  EXPECT_EQ(s.fin(), Fin::InFlight);
  // FIN lost with its data; the data acknowledged in a later copy; the FIN
  // goes alone at the final offset.
  s.on_packet_loss(app_pn(1), app_pn(1));
  EXPECT_EQ(s.fin(), Fin::Lost);
  SenderPacket p2(2, 100);
  s.on_transmit(p2);
  f = p2.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].fin);
  EXPECT_EQ(f[0].data, "abc");
  s.on_packet_ack(app_pn(2), app_pn(2));
  EXPECT_EQ(s.state(), StreamSender::State::Finished);
  EXPECT_TRUE(s.flow_controller().finished);

  // FIN acknowledged first, the last data later: finished then.
  auto t = stream_sender();
  t.push(text(filled(60, 'x')));
  SenderPacket q1(1, 40);
  t.on_transmit(q1);
  t.finish();
  SenderPacket q2(2, 100);
  t.on_transmit(q2);  // the rest with FIN
  ASSERT_EQ(q2.frames().size(), 1u);
  EXPECT_TRUE(q2.frames()[0].fin);
  t.on_packet_ack(app_pn(2), app_pn(2));
  EXPECT_EQ(t.fin(), Fin::Acknowledged);
  EXPECT_EQ(t.state(), StreamSender::State::Finishing);
  t.on_packet_ack(app_pn(1), app_pn(1));
  EXPECT_EQ(t.state(), StreamSender::State::Finished);

  // Everything sent, then finish: a FIN-only frame.
  auto u = stream_sender();
  u.push(text("z"));
  SenderPacket r1(1, 100);
  u.on_transmit(r1);
  u.finish();
  SenderPacket r2(2, 100);
  u.on_transmit(r2);
  f = r2.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].fin);
  EXPECT_EQ(f[0].offset, 1u);
  EXPECT_TRUE(f[0].data.empty());
}

TEST(DataSender, ProbesResendUnacknowledgedBytes) {
  auto s = stream_sender();
  s.push(text("probe me"));
  SenderPacket p1(1, 100);
  s.on_transmit(p1);
  SenderPacket probe(2, 100, Constraint::None, true);
  s.on_transmit(probe);
  ASSERT_EQ(probe.frames().size(), 1u);
  EXPECT_EQ(probe.frames()[0].data, "probe me");
  SenderPacket normal(3, 100);
  s.on_transmit(normal);
  EXPECT_TRUE(normal.frames().empty());
}

TEST(DataSender, FlowControlAndStop) {
  auto s = stream_sender(5);
  s.push(text("0123456789"));
  SenderPacket p1(1, 100);
  s.on_transmit(p1);
  ASSERT_EQ(p1.frames().size(), 1u);
  EXPECT_EQ(p1.frames()[0].data, "01234");
  EXPECT_EQ(s.transmission_offset(), 5u);
  SenderPacket p2(2, 100);
  s.on_transmit(p2);
  EXPECT_TRUE(p2.frames().empty());  // window used up
  s.stop_sending(StreamError::stream_reset(application::Error{VarInt::unchecked(7)}));
  EXPECT_EQ(s.state(), StreamSender::State::Stopped);
  EXPECT_EQ(s.send_buffer().len(), 0u);
  EXPECT_TRUE(s.pending().is_empty());
  EXPECT_TRUE(s.flow_controller().finished);
  s.on_packet_ack(app_pn(1), app_pn(1));  // late acknowledgement: harmless
  EXPECT_EQ(s.state(), StreamSender::State::Stopped);
}

// CRYPTO data: no limit, no FIN; a Retry makes everything in flight lost.
TEST(DataSender, CryptoFramesAndAllLost) {
  CryptoSender c({}, {}, 4096);
  c.push(text(filled(100, 'h')));
  SenderPacket p1(1, 50);
  c.on_transmit(p1);
  auto f = p1.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].data.size(), 47u);  // 50 - type - offset - length
  SenderPacket p2(2, 200);
  c.on_transmit(p2);
  ASSERT_EQ(p2.frames().size(), 1u);
  EXPECT_EQ(p2.frames()[0].offset, 47u);
  c.on_all_lost();
  EXPECT_EQ(c.lost().intervals().size(), 1u);
  SenderPacket p3(3, 200);
  c.on_transmit(p3);
  EXPECT_EQ(p3.frames()[0].data.size(), 100u);
  c.finish_without_fin();
  EXPECT_EQ(c.state(), CryptoSender::State::Finishing);
  c.on_packet_ack(app_pn(3), app_pn(3));
  EXPECT_EQ(c.state(), CryptoSender::State::Finished);
}

// Several frames of one packet share a record chain; acknowledging the
// packet frees them all.
TEST(DataSender, OnePacketManyRanges) {
  auto s = stream_sender();
  for (int i = 0; i < 5; ++i) s.push(text(filled(40, static_cast<char>('a' + i))));
  for (uint64_t n = 1; n <= 5; ++n) {
    const uint64_t offset = (n - 1) * 40;
    // 40 bytes a packet, no length field
    SenderPacket p(n, 2 + (offset ? VarInt::size_of(offset) : 0) + 40);
    s.on_transmit(p);
    ASSERT_EQ(p.frames().size(), 1u);
  }
  s.on_packet_loss(app_pn(1), app_pn(1));
  s.on_packet_loss(app_pn(3), app_pn(3));
  s.on_packet_loss(app_pn(5), app_pn(5));
  EXPECT_EQ(s.lost().intervals().size(), 3u);
  SenderPacket p6(6, 200, Constraint::RetransmissionOnly);
  s.on_transmit(p6);
  auto f = p6.frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].data, filled(40, 'a'));
  EXPECT_EQ(f[1].data, filled(40, 'c'));
  EXPECT_EQ(f[2].data, filled(40, 'e'));
  EXPECT_EQ(s.overflow_records(), 2u);
  s.on_packet_ack(app_pn(6), app_pn(6));
  EXPECT_EQ(s.overflow_records(), 0u);
  EXPECT_EQ(s.send_buffer().head(), 40u);  // released up to the lowest pending byte
  s.on_packet_ack(app_pn(2), app_pn(4));
  EXPECT_TRUE(s.pending().is_empty());
  EXPECT_EQ(s.send_buffer().len(), 0u);
}

}  // namespace
}  // namespace quic
