// Stream-count limits (RFC 9000 section 4.6) in both directions: how many
// streams the application may open (the peer's MAX_STREAMS and a local
// limit), with a FIFO of waiting openers and STREAMS_BLOCKED; and how many the
// peer may open, granted back as its streams close at most one initial
// limit's worth per minimum RTT (MAX_STREAMS once the limit grew by a tenth).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "quic/error.h"
#include "quic/frame.h"
#include "quic/stream_ops.h"
#include "quic/stream_tx.h"
#include "quic/time.h"
#include "quic/value_sync.h"
#include "wuk/runtime/poll.h"

namespace quic::stream {

enum class EndpointType : uint8_t { Client = 0, Server = 1 };

// The six limits a side announces (RFC 9000 section 18.2), in this order.
struct InitialLimits {
  uint64_t max_stream_data_bidi_local = 0;
  uint64_t max_stream_data_bidi_remote = 0;
  uint64_t max_stream_data_uni = 0;
  uint64_t max_data = 0;
  uint64_t max_streams_bidi = 0;
  uint64_t max_streams_uni = 0;
};

inline bool is_server_initiated(uint64_t id) { return (id & 1) != 0; }
inline bool is_unidirectional(uint64_t id) { return (id & 2) != 0; }
inline bool is_local(uint64_t id, EndpointType local) { return (id & 1) == static_cast<uint64_t>(local); }
inline StreamType stream_type_of(uint64_t id) {
  return is_unidirectional(id) ? StreamType::Unidirectional : StreamType::Bidirectional;
}

// The per-call tickets of a waiting opener, one per direction.
struct OpenToken {
  uint64_t bidi = 0;
  uint64_t uni = 0;
};

namespace controller {

struct StreamsBlockedWriter {
  StreamType type = StreamType::Bidirectional;
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(VarInt v, Ctx &ctx) {
    return ctx.write_frame(frame::StreamsBlocked{type, v});
  }
};
struct MaxStreamsToFrameWriter {
  StreamType type = StreamType::Bidirectional;
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(VarInt v, Ctx &ctx) {
    return ctx.write_frame(frame::MaxStreams{type, v});
  }
};
// The empty STREAM frame at offset 0 that tells the peer about our newest
// bidirectional stream.
struct OpenNotifyFrameWriter {
  VarInt id;
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(std::monostate, Ctx &ctx) {
    return ctx.write_empty_stream(id);
  }
};

inline constexpr Duration INITIAL_BLOCKED_PERIOD = Duration::from_millis(999);

class LocalInitiated {
 public:
  using BlockedSync = sync::PeriodicSync<VarInt, StreamsBlockedWriter>;
  using OpenNotifySync = sync::OnceSync<std::monostate, OpenNotifyFrameWriter>;

  LocalInitiated(StreamType type, uint64_t peer_limit, uint64_t local_limit);

  uint64_t free_slots() const;
  // Ready (the stream counts as opened) or pending with the waker queued.
  bool poll_open(uint64_t &ticket, const wuk::rt::Context &cx);
  void wake_unblocked(Wakes &wakes);
  void on_close_stream(Wakes &wakes);
  void on_max_streams(uint64_t value, Wakes &wakes);
  void on_timeout(Timestamp now) { blocked_.on_timeout(now); }
  void close(Wakes &wakes);

  uint64_t opened() const { return opened_; }
  uint64_t closed() const { return closed_; }
  uint64_t peer_limit() const { return peer_limit_; }
  size_t waiting() const { return queue_.size() - head_; }
  BlockedSync &blocked() { return blocked_; }
  const BlockedSync &blocked() const { return blocked_; }
  OpenNotifySync &open_notify() { return open_notify_; }
  const OpenNotifySync &open_notify() const { return open_notify_; }

 private:
  StreamType type_;
  BlockedSync blocked_;
  OpenNotifySync open_notify_;
  uint64_t tickets_ = 1;
  uint64_t local_limit_;
  uint64_t peer_limit_;
  uint64_t opened_ = 0;
  uint64_t closed_ = 0;
  uint64_t woken_ = 0;
  std::vector<wuk::rt::Waker> queue_;  // [head_, end) wait, oldest first
  size_t head_ = 0;
};

class RemoteInitiated {
 public:
  using MaxStreamsSync = sync::IncrementalValueSync<MaxStreamsToFrameWriter>;

  RemoteInitiated(StreamType type, uint64_t initial_limit, Duration min_rtt);

  // Admits the streams up to `id` (the `count` newly named ones).
  Result<Ok, transport::Error> on_open_remote_stream(uint64_t id, uint64_t count);
  void on_close_stream() { ++closed_; }
  void on_timeout(Timestamp now);
  void update_min_rtt(Duration rtt, Timestamp now);
  void close();
  bool has_pending_credit() const;

  uint64_t opened() const { return opened_; }
  uint64_t closed() const { return closed_; }
  uint64_t latest() const { return sync_.latest().value(); }
  uint64_t credits() const { return credits_; }
  std::optional<Timestamp> refill_timer() const { return timer_; }
  MaxStreamsSync &max_streams() { return sync_; }
  const MaxStreamsSync &max_streams() const { return sync_; }

 private:
  void refill(Timestamp now);
  MaxStreamsSync sync_;
  uint64_t credits_;
  uint64_t capacity_;
  std::optional<Timestamp> timer_;
  Duration period_;
  uint64_t initial_;
  uint64_t opened_ = 0;
  uint64_t closed_ = 0;
};

}  // namespace controller

class Controller {
 public:
  Controller(EndpointType local, const InitialLimits &peer, const InitialLimits &own, uint64_t local_bidi_limit,
             uint64_t local_uni_limit, Duration min_rtt);

  bool poll_open_local_stream(StreamType t, OpenToken &token, const wuk::rt::Context &cx);
  Result<Ok, transport::Error> on_open_remote_stream(uint64_t id, uint64_t count);
  void on_close_stream(uint64_t id, Wakes &wakes);
  void on_max_streams(const frame::MaxStreams &f, Wakes &wakes);
  void on_timeout(Timestamp now);
  void update_min_rtt(Duration rtt, Timestamp now);
  void close(Wakes &wakes);

  bool has_transmission_interest() const;
  bool has_transmission_interest(transmission::Constraint c) const;
  // Writes STREAMS_BLOCKED, the open notification and MAX_STREAMS; false
  // when a frame did not fit.
  bool on_transmit(TransmitContext &ctx);
  void on_packet_ack(const PacketRange &r);
  void on_packet_loss(const PacketRange &r);
  std::optional<Timestamp> next_expiration() const;
  void update_blocked_period(Duration p) {
    local_bidi.blocked().set_period(p);
    local_uni.blocked().set_period(p);
  }

  controller::LocalInitiated &local(StreamType t) { return t == StreamType::Bidirectional ? local_bidi : local_uni; }
  controller::RemoteInitiated &remote(StreamType t) {
    return t == StreamType::Bidirectional ? remote_bidi : remote_uni;
  }

  controller::LocalInitiated local_bidi;
  controller::RemoteInitiated remote_bidi;
  controller::LocalInitiated local_uni;
  controller::RemoteInitiated remote_uni;

 private:
  EndpointType local_;
};

}  // namespace quic::stream
