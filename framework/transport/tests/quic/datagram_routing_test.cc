// Routing DATAGRAM frames to a connection's streams and collecting theirs
// into packets.
#include "quic/routing/datagram_routing.h"

#include <optional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/log_capture.hpp>

namespace {

// Declarations, not a using-directive: in a unity batch a directive would
// reach the files batched after this one.
using wuk::quic::datagrams::ConnectionError;
using wuk::quic::datagrams::Datagram;
using wuk::quic::datagrams::datagram_payload_room;
using wuk::quic::datagrams::DatagramPacket;
using wuk::quic::datagrams::kStreamQueueCapacity;
using wuk::quic::datagrams::Receiver;
using wuk::quic::datagrams::Sender;
using wuk::quic::datagrams::StreamDatagramReceiver;
using wuk::quic::datagrams::StreamProtoId;
using ::testing::Contains;

struct RoutingWakeCount : wuk::rt::WakeTarget {
  int wakes = 0;
  void wake() noexcept override { ++wakes; }
};

struct RoutingTask {
  std::shared_ptr<RoutingWakeCount> target = std::make_shared<RoutingWakeCount>();
  wuk::rt::Waker waker{target};
  wuk::rt::Context cx{waker};
};

// A payload with a one-byte protocol id and kind, then `body` bytes.
std::vector<std::uint8_t> routing_payload(std::uint8_t id, std::uint8_t kind, std::size_t body = 4) {
  std::vector<std::uint8_t> v{id, kind};
  v.resize(2 + body, 0xab);
  return v;
}

std::vector<std::string> routing_messages(zul::testing::LogCapture &logs) {
  std::vector<std::string> out;
  for (const auto &r : logs.take()) out.push_back(r.message);
  return out;
}

ConnectionError routing_error() {
  return ConnectionError::closed(quic::endpoint::Location::Remote);
}

TEST(DatagramReceiver, RoutesByProtocolIdAndDropsTheRest) {
  zul::testing::LogCapture logs;
  Receiver r;
  auto s0 = r.subscribe_stream(0, wuk::transport::Span::disabled(), [&r](StreamProtoId id, std::uint64_t g) {
    r.unsubscribe(id, g);
  });
  RoutingTask task;
  EXPECT_TRUE(s0.poll_recv(task.cx).is_pending());

  r.on_datagram(routing_payload(0, 1));
  EXPECT_EQ(task.target->wakes, 1) << "a push wakes the reader";
  auto got = s0.poll_recv(task.cx);
  ASSERT_FALSE(got.is_pending());
  Datagram d = got.take().value();
  EXPECT_EQ(d.protocol_id, 0u);
  EXPECT_EQ(d.remaining().size(), 4u);

  r.on_datagram(routing_payload(8, 0));
  r.on_datagram(routing_payload(0, 4));            // kind above 3
  r.on_datagram(std::vector<std::uint8_t>{0x40});  // id cut short
  r.on_datagram({});
  EXPECT_TRUE(s0.poll_recv(task.cx).is_pending());
  // The drops are trace lines: checked where this process logs at trace.
  if (!zul::log::enabled(zul::log::Level::Trace, wuk::transport::log_target())) return;
  auto messages = routing_messages(logs);
  EXPECT_THAT(messages, Contains("Received a QUIC datagram for an unknown stream (proto id: 8). Discarded"));
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Received a QUIC datagram with an invalid preamble. Discarded"),
            3);
}

TEST(DatagramReceiver, FullQueueDropsTheNewest) {
  zul::testing::LogCapture logs;
  Receiver r;
  auto s = r.subscribe_stream(4, wuk::transport::Span::disabled(), {});
  for (std::size_t i = 0; i < kStreamQueueCapacity + 1; ++i) r.on_datagram(routing_payload(4, 0, 1 + i % 7));
  EXPECT_THAT(routing_messages(logs), Contains("Cannot receive QUIC datagram: full capacity reached. Discarded"));
  RoutingTask task;
  std::size_t taken = 0;
  while (!s.poll_recv(task.cx).is_pending()) ++taken;
  EXPECT_EQ(taken, kStreamQueueCapacity);
  // The drop is counted for the stream's flow statistics.
  ASSERT_TRUE(s.drops());
  EXPECT_EQ(s.drops()->load(), 1u);
}

TEST(DatagramReceiver, ConnectionErrorAfterTheQueueDrains) {
  Receiver r;
  auto a = r.subscribe_stream(0, wuk::transport::Span::disabled(), {});
  auto b = r.subscribe_stream(4, wuk::transport::Span::disabled(), {});
  r.on_datagram(routing_payload(0, 0));
  RoutingTask task;
  ASSERT_TRUE(b.poll_recv(task.cx).is_pending());
  r.on_connection_error(routing_error());
  r.on_connection_error(ConnectionError::closed(quic::endpoint::Location::Local));  // the first wins
  EXPECT_EQ(r.stream_count(), 0u);
  EXPECT_GE(task.target->wakes, 1) << "a waiting reader learns of the end";
  auto first = a.poll_recv(task.cx);
  ASSERT_FALSE(first.is_pending());
  EXPECT_TRUE(first.take().is_ok()) << "queued datagrams come first";
  for (StreamDatagramReceiver *s : {&a, &b}) {
    auto end = s->poll_recv(task.cx);
    ASSERT_FALSE(end.is_pending());
    auto result = end.take();
    ASSERT_TRUE(result.is_err());
    ASSERT_TRUE(result.error().error);
    EXPECT_EQ(result.error().error->initiator, quic::endpoint::Location::Remote);
  }
}

TEST(DatagramReceiver, DroppedReaderUnsubscribesOnlyItsOwnEntry) {
  Receiver r;
  auto unsubscribe = [&r](StreamProtoId id, std::uint64_t g) { r.unsubscribe(id, g); };
  std::optional<StreamDatagramReceiver> first = r.subscribe_stream(0, wuk::transport::Span::disabled(), unsubscribe);
  auto second = r.subscribe_stream(0, wuk::transport::Span::disabled(), unsubscribe);
  RoutingTask task;
  auto closed = first->poll_recv(task.cx);
  ASSERT_FALSE(closed.is_pending());
  auto result = closed.take();
  ASSERT_TRUE(result.is_err());
  EXPECT_FALSE(result.error().error) << "replaced, not failed";
  first.reset();
  EXPECT_EQ(r.stream_count(), 1u) << "the later subscription stays";
  r.on_datagram(routing_payload(0, 0));
  EXPECT_FALSE(second.poll_recv(task.cx).is_pending());
  {
    auto gone = std::move(second);
  }
  EXPECT_EQ(r.stream_count(), 0u);
}

// A packet with a fixed room that takes frames while they fit.
struct RoutingPacket : DatagramPacket {
  std::size_t room;
  std::vector<std::pair<std::size_t, bool>> frames;  // payload size, last
  explicit RoutingPacket(std::size_t r) : room(r) {}
  std::size_t remaining_capacity() const override { return room; }
  bool write_datagram_frame(std::span<const std::uint8_t> payload, bool last) override {
    const std::size_t need = 1 + payload.size() + (last ? 0 : (payload.size() < 64 ? 1 : 2));
    if (need > room) return false;
    room -= need;
    frames.emplace_back(payload.size(), last);
    return true;
  }
};

wuk::Bytes routing_bytes(std::size_t n) { return wuk::Bytes::from_vector(std::vector<std::uint8_t>(n, 7)); }

TEST(DatagramSender, FourTriesThenDroppedAsTooLargeForTheRoom) {
  zul::testing::LogCapture logs;
  int connection_wakes = 0;
  Sender s([&] { ++connection_wakes; }, 65535);
  auto w = s.subscribe_stream(0, wuk::transport::Span::disabled());
  RoutingTask task;
  ASSERT_FALSE(w.poll_ready(task.cx).is_pending());
  w.start_send(routing_bytes(1300));
  w.start_send(routing_bytes(10));
  EXPECT_EQ(connection_wakes, 2);
  EXPECT_TRUE(s.has_transmission_interest());
  // 1,000 bytes of room less the frame type and a 2-byte length field.
  for (int i = 0; i < 3; ++i) {
    RoutingPacket p(1003);
    s.on_transmit(p);
    EXPECT_TRUE(p.frames.empty()) << i;
  }
  EXPECT_EQ(w.drops()->load(), 0u) << "kept after three failures";
  RoutingPacket fourth(1003);
  s.on_transmit(fourth);
  EXPECT_TRUE(fourth.frames.empty());
  EXPECT_EQ(w.drops()->load(), 1u);
  EXPECT_THAT(routing_messages(logs),
              Contains("Cannot send QUIC datagram: ExceedsPacketCapacity (datagram size: 1300, packet capacity: 1000). "
                       "Discarded"));
  RoutingPacket next(1003);
  s.on_transmit(next);
  ASSERT_EQ(next.frames.size(), 1u) << "the next datagram starts with a count of 0";
  EXPECT_EQ(next.frames[0].first, 10u);
  EXPECT_FALSE(s.has_transmission_interest());
}

TEST(DatagramSender, PeerLimitAndLastFrame) {
  zul::testing::LogCapture logs;
  Sender s({}, 500);
  auto w = s.subscribe_stream(4, wuk::transport::Span::disabled());
  w.start_send(routing_bytes(501));
  w.start_send(routing_bytes(99));
  RoutingPacket p(1200);
  s.on_transmit(p);
  EXPECT_TRUE(p.frames.empty()) << "one datagram of a stream per packet";
  EXPECT_THAT(routing_messages(logs), Contains(::testing::HasSubstr("ExceedsPeerTransportLimits (datagram size: 501")));
  EXPECT_EQ(w.drops()->load(), 1u);
  RoutingPacket exact(100);
  s.on_transmit(exact);
  ASSERT_EQ(exact.frames.size(), 1u);
  EXPECT_TRUE(exact.frames[0].second) << "a frame that fills the packet has no length";
}

TEST(DatagramSender, CapacityEstimate) {
  Sender s({}, 65535);
  auto w = s.subscribe_stream(0, wuk::transport::Span::disabled());
  EXPECT_EQ(w.datagram_frame_max_size(), 0u) << "nothing before the first packet";
  // 1,203 bytes free leave 1,200 bytes of payload room.
  s.record_capacity_stats(1203);
  EXPECT_DOUBLE_EQ(s.capacity_estimate(), 1200.0);
  s.record_capacity_stats(0);
  EXPECT_DOUBLE_EQ(s.capacity_estimate(), 1050.0);
  EXPECT_EQ(w.datagram_frame_max_size(), 950u);
  Sender small({}, 900);
  auto v = small.subscribe_stream(0, wuk::transport::Span::disabled());
  small.record_capacity_stats(1203);
  EXPECT_EQ(v.datagram_frame_max_size(), 900u) << "at most the peer's limit";
  Sender low({}, 65535);
  auto u = low.subscribe_stream(0, wuk::transport::Span::disabled());
  for (int i = 0; i < 40; ++i) low.record_capacity_stats(80);
  EXPECT_LT(low.capacity_stats(), 100u);
  EXPECT_EQ(u.datagram_frame_max_size(), 0u);
  // Started at an empty packet's room, the figure never goes above it,
  // however large the packets offered later (a path whose MTU grew).
  Sender started({}, 65535, 1150);
  auto t = started.subscribe_stream(0, wuk::transport::Span::disabled());
  for (int i = 0; i < 40; ++i) started.record_capacity_stats(16000);
  EXPECT_DOUBLE_EQ(started.capacity_estimate(), 1150.0);
  EXPECT_EQ(t.datagram_frame_max_size(), 1050u);
  started.record_capacity_stats(0);
  EXPECT_LT(started.capacity_estimate(), 1150.0) << "smaller rooms still count";
  EXPECT_EQ(datagram_payload_room(0), 0u);
  EXPECT_EQ(datagram_payload_room(1), 0u);
  EXPECT_EQ(datagram_payload_room(64), 61u);
}

TEST(DatagramSender, FullQueueWaitsAndConnectionErrorEndsIt) {
  Sender s({}, 65535);
  auto w = s.subscribe_stream(0, wuk::transport::Span::disabled());
  RoutingTask task;
  for (std::size_t i = 0; i < kStreamQueueCapacity; ++i) {
    ASSERT_FALSE(w.poll_ready(task.cx).is_pending());
    w.start_send(routing_bytes(8));
  }
  EXPECT_TRUE(w.poll_ready(task.cx).is_pending());
  EXPECT_THROW(w.start_send(routing_bytes(8)), wuk::Panic);
  RoutingPacket p(1200);
  s.on_transmit(p);
  EXPECT_EQ(task.target->wakes, 1) << "a freed place wakes the writer";
  EXPECT_FALSE(w.poll_ready(task.cx).is_pending());
  w.start_send(routing_bytes(8));
  EXPECT_TRUE(w.poll_ready(task.cx).is_pending());
  s.on_connection_error(routing_error());
  EXPECT_EQ(task.target->wakes, 2);
  auto end = w.poll_ready(task.cx);
  ASSERT_FALSE(end.is_pending());
  auto result = end.take();
  ASSERT_TRUE(result.is_err());
  ASSERT_TRUE(result.error().error);
  EXPECT_EQ(s.stream_count(), 0u);
}

// The sender passes over a queue with nothing to do without taking its
// lock; whatever changes that (a datagram queued, one taken, the writer
// gone with or without datagrams left) is seen at the next packet.
TEST(DatagramSender, QueuesWithNothingQueuedAreSeenAgainOnceTheyChange) {
  Sender s({}, 65535);
  auto quiet = std::make_optional(s.subscribe_stream(0, wuk::transport::Span::disabled()));
  auto busy = s.subscribe_stream(4, wuk::transport::Span::disabled());
  const auto offer = [&] {
    RoutingPacket p(1200);
    s.on_transmit(p);
    std::vector<std::size_t> sizes;
    for (const auto &f : p.frames) sizes.push_back(f.first);
    return sizes;
  };
  EXPECT_FALSE(s.has_transmission_interest());
  EXPECT_TRUE(offer().empty());
  busy.start_send(routing_bytes(20));
  EXPECT_TRUE(s.has_transmission_interest());
  EXPECT_EQ(offer(), std::vector<std::size_t>{20}) << "the quiet queue before it holds nothing back";
  EXPECT_FALSE(s.has_transmission_interest()) << "the queue emptied by the packet";
  quiet->start_send(routing_bytes(30));
  busy.start_send(routing_bytes(40));
  busy.start_send(routing_bytes(50));
  EXPECT_EQ(offer(), (std::vector<std::size_t>{30, 40})) << "a queue that had nothing, once it has";
  EXPECT_EQ(offer(), std::vector<std::size_t>{50});
  EXPECT_TRUE(offer().empty());
  quiet.reset();  // gone with nothing queued
  EXPECT_EQ(s.stream_count(), 2u);
  EXPECT_TRUE(offer().empty());
  EXPECT_EQ(s.stream_count(), 1u) << "a writer gone with an empty queue loses its entry at the next packet";
  busy.start_send(routing_bytes(60));
  EXPECT_EQ(offer(), std::vector<std::size_t>{60});
}

TEST(DatagramSender, EntryGoesOnceWriterGoneAndQueueEmpty) {
  Sender s({}, 65535);
  {
    auto w = s.subscribe_stream(0, wuk::transport::Span::disabled());
    w.start_send(routing_bytes(8));
  }
  RoutingPacket p(1200);
  s.on_transmit(p);
  EXPECT_EQ(p.frames.size(), 1u) << "what was queued still goes";
  EXPECT_EQ(s.stream_count(), 1u);
  RoutingPacket q(1200);
  s.on_transmit(q);
  EXPECT_EQ(s.stream_count(), 0u);
}

}  // namespace
