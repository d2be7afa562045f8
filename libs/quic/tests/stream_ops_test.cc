/*
 * Exercises the parts beneath the stream manager on their own, with no connection or packets: the
 * request builder and response, the stream ID iterator, and the send and receive state machines
 * with their graph text. The tests share no state. Two small helpers turn plain numbers into
 * stream IDs and back, so iterator results can be compared as lists.
 */
#include <gtest/gtest.h>

#include "quic/stream_ops.h"

namespace quic::stream {
namespace {

StreamId sid(uint64_t v) { return {VarInt::unchecked(v)}; }

// Walks the iterator until it returns nothing; both bounds are included.
std::vector<uint64_t> ids(uint64_t a, uint64_t b) {
  std::vector<uint64_t> out;
  StreamIter it(sid(a), sid(b));
  while (auto s = it.next()) out.push_back(s->id.value());
  return out;
}

TEST(StreamOps, Watermarks) {
  ops::Request r;
  // The bounds may come in either order: the smaller of 10 and 5 becomes the low mark.
  r.with_watermark(10, 5);
  EXPECT_EQ(r.rx_part()->low_watermark, 5u);
  EXPECT_EQ(r.rx_part()->high_watermark, 10u);
  ops::Request h;
  h.with_high_watermark(3);
  EXPECT_EQ(h.rx_part()->low_watermark, 0u);
  EXPECT_EQ(h.rx_part()->high_watermark, 3u);
  // A low mark of 7 above the high mark of 3 raises the high mark as well, so low stays at or
  // below high.
  h.with_low_watermark(7);
  EXPECT_EQ(h.rx_part()->low_watermark, 7u);
  EXPECT_EQ(h.rx_part()->high_watermark, 7u);
  EXPECT_FALSE(h.tx_part());
}

TEST(StreamOps, BuilderParts) {
  ops::Request r;
  r.finish();
  ASSERT_TRUE(r.tx_part());
  EXPECT_FALSE(r.tx_part()->chunks);
  EXPECT_FALSE(r.tx_part()->flush);
  EXPECT_TRUE(r.tx_part()->finish);
  EXPECT_FALSE(r.tx_part()->reset);
  EXPECT_FALSE(r.rx_part());
  std::vector<ops::Chunk> chunks(2);
  // Each call edits the same request, and the send and receive parts fill independently.
  r.send(chunks).reset({VarInt::unchecked(1)}).detach_tx().stop_sending({VarInt::unchecked(2)}).detach_rx();
  EXPECT_EQ(r.tx_part()->chunks->size(), 2u);
  EXPECT_EQ(r.tx_part()->reset->code.value(), 1u);
  EXPECT_TRUE(r.rx_part()->detached);

  ops::Response resp;
  resp.tx = ops::TxResponse{};
  resp.rx = ops::RxResponse{};
  EXPECT_FALSE(resp.is_pending());
  EXPECT_TRUE(resp.into_poll());
  // One half that will wake the caller is enough to make the whole response pending.
  resp.rx->will_wake = true;
  EXPECT_TRUE(resp.is_pending());
  EXPECT_FALSE(resp.into_poll());
}

TEST(StreamOps, StreamIter) {
  EXPECT_EQ(ids(1, 9), (std::vector<uint64_t>{1, 5, 9}));
  EXPECT_EQ(ids(4, 4), (std::vector<uint64_t>{4}));
  // A first ID beyond the last yields an empty range.
  EXPECT_TRUE(ids(8, 4).empty());
  EXPECT_EQ(sid(3).debug(), "StreamId(VarInt(3))");
}

TEST(StreamState, DotTexts) {
  EXPECT_EQ(state::recv::Receiver::dot("receive").display(),
            "digraph {\n"
            "  label = \"receive\";\n"
            "  DataRead;\n  DataRecvd;\n  Recv;\n  ResetRead;\n  ResetRecvd;\n  SizeKnown;\n"
            "  Recv -> SizeKnown [label = \"on_receive_fin\"];\n"
            "  SizeKnown -> DataRecvd [label = \"on_receive_all_data\"];\n"
            "  DataRecvd -> DataRead [label = \"on_app_read_all_data\"];\n"
            "  Recv -> ResetRecvd [label = \"on_reset\"];\n"
            "  SizeKnown -> ResetRecvd [label = \"on_reset\"];\n"
            "  ResetRecvd -> ResetRead [label = \"on_app_read_reset\"];\n"
            "}\n");
  std::string send = state::send::Sender::dot("say \"hi\"").display();
  // Quotes inside a label must be escaped, or the graph text would end the string early.
  EXPECT_NE(send.find("label = \"say \\\"hi\\\"\";"), std::string::npos);
  EXPECT_NE(send.find("  DataRecvd;\n  DataSent;\n  Ready;\n  ResetQueued;\n  ResetRecvd;\n  ResetSent;\n  Send;\n"),
            std::string::npos);
  EXPECT_NE(send.find("  ResetSent -> ResetRecvd [label = \"on_recv_reset_ack\"];\n}\n"), std::string::npos);
}

TEST(StreamState, Transitions) {
  state::send::Sender s;
  EXPECT_TRUE(s.on_send_stream());
  EXPECT_TRUE(s.on_queue_reset());
  EXPECT_TRUE(s.on_recv_all_acks());  // every byte acknowledged while the reset was queued
  EXPECT_EQ(s.state(), state::send::State::DataRecvd);
  // The acknowledgements already ended the half in DataRecvd, so the queued reset can no longer be
  // sent.
  EXPECT_FALSE(s.on_send_reset());
  EXPECT_TRUE(s.is_terminal());

  state::recv::Receiver r;
  EXPECT_TRUE(r.on_receive_fin());
  EXPECT_TRUE(r.on_receive_all_data());
  EXPECT_FALSE(r.on_reset());  // a reset after all data is not a transition
  EXPECT_TRUE(r.on_app_read_all_data());
  EXPECT_STREQ(state::recv::name(r.state()), "DataRead");
}

}  // namespace
}  // namespace quic::stream
