// The sending half of a QUIC stream (RFC 9000 section 3.1): a bounded send
// buffer of the application's chunks (held by reference, framed without
// copying by the data sender), stream- and connection-level flow control,
// the FIN, RESET_STREAM sent by us and STOP_SENDING from the peer.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/data_sender.h"
#include "quic/flow_control.h"
#include "quic/stream_ops.h"
#include "quic/stream_tx.h"
#include "quic/value_sync.h"

namespace quic::stream {

// Wakers a stream handed out during one operation, woken by the caller once
// the stream (and the connection) are released.
struct StreamEvents {
  std::optional<wuk::rt::Waker> read_waker;
  std::optional<wuk::rt::Waker> write_waker;
  void store_read_waker(wuk::rt::Waker w) { read_waker = std::move(w); }
  void store_write_waker(wuk::rt::Waker w) { write_waker = std::move(w); }
  // Read waker first, then the write waker; both slots end empty.
  void wake_all(Wakes &wakes) {
    if (read_waker) wakes.push(std::move(*read_waker));
    if (write_waker) wakes.push(std::move(*write_waker));
    read_waker.reset();
    write_waker.reset();
  }
  bool empty() const { return !read_waker && !write_waker; }
};

using ConnectionOut = Shared<OutgoingConnectionFlowController>;
using ConnectionIn = Shared<IncomingConnectionFlowController>;

namespace send_stream {

struct StreamDataBlockedToFrameWriter {
  VarInt id;
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(VarInt v, Ctx &ctx) {
    return ctx.write_frame(frame::StreamDataBlocked{id, v});
  }
};

struct OutgoingResetData {
  VarInt final_size;
  application::Error code;
  friend bool operator==(const OutgoingResetData &, const OutgoingResetData &) = default;
};
struct ResetStreamToFrameWriter {
  VarInt id;
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(const OutgoingResetData &v, Ctx &ctx) {
    return ctx.write_frame(frame::ResetStream{id, v.code.code, v.final_size});
  }
};

enum class Blocked : uint8_t { None, StreamLimit, Connection, Finished };

// The data sender's flow controller: the peer's MAX_STREAM_DATA and credit
// taken from the connection as data is framed.
class StreamFlowController {
 public:
  using BlockedSync = sync::PeriodicSync<VarInt, StreamDataBlockedToFrameWriter>;
  static constexpr Duration INITIAL_BLOCKED_PERIOD = Duration::from_millis(999);

  StreamFlowController(VarInt id, ConnectionOut conn, uint64_t stream_limit)
      : blocked_sync_(INITIAL_BLOCKED_PERIOD, StreamDataBlockedToFrameWriter{id}),
        conn_(std::move(conn)),
        limit_(stream_limit) {}

  // The highest offset (exclusive) the data sender may send up to, `end` asked.
  uint64_t acquire(uint64_t end);
  void finish();
  void clear_blocked();
  // Takes connection credit for data already asked for; false when nothing came.
  bool on_connection_window_available();
  // A larger MAX_STREAM_DATA; false when it did not raise the limit.
  bool on_max_stream_data(uint64_t v);

  uint64_t acquired() const { return acquired_; }
  uint64_t requested() const { return requested_; }
  uint64_t limit() const { return limit_; }
  Blocked blocked() const { return blocked_; }
  BlockedSync &blocked_sync() { return blocked_sync_; }
  const BlockedSync &blocked_sync() const { return blocked_sync_; }
  const ConnectionOut &connection() const { return conn_; }

 private:
  BlockedSync blocked_sync_;
  ConnectionOut conn_;
  uint64_t acquired_ = 0;
  uint64_t requested_ = 0;
  uint64_t limit_;
  Blocked blocked_ = Blocked::None;
};

// A reference to the half's flow controller, as the data sender wants it.
struct FlowRef {
  StreamFlowController *fc;
  uint64_t acquire(uint64_t end) { return fc->acquire(end); }
  void finish() { fc->finish(); }
};

enum class State : uint8_t { Sending, Resetting, Reset };

class SendStream {
 public:
  using Sender = data_sender::DataSender<FlowRef, data_sender::writer::Stream>;
  using ResetSync = sync::OnceSync<OutgoingResetData, ResetStreamToFrameWriter>;

  SendStream(VarInt id, ConnectionOut conn, bool closed, uint64_t initial_limit, uint32_t max_buffer);
  SendStream(const SendStream &) = delete;
  SendStream &operator=(const SendStream &) = delete;

  Result<ops::TxResponse, StreamError> poll_request(ops::SendPart &req, const wuk::rt::Context *cx);
  // False when the packet ran out of room.
  bool on_transmit(TransmitContext &ctx);
  void on_packet_ack(const PacketRange &r, StreamEvents &ev);
  void on_packet_loss(const PacketRange &r);
  void on_stop_sending(const frame::StopSending &f, StreamEvents &ev);
  void on_max_stream_data(const frame::MaxStreamData &f, StreamEvents &ev);
  void on_connection_window_available();
  void on_internal_reset(const StreamError &e, StreamEvents &ev);
  void on_flush(const StreamError &e, StreamEvents &ev);
  void wake(StreamEvents &ev);

  // Interests (the container's lists).
  bool is_finalised() const { return finalised_; }
  bool retain() const { return !finalised_ || state_ == State::Resetting; }
  bool has_frames_in_flight() const;
  bool has_lost_frames(transmission::Constraint c = transmission::Constraint::None) const;
  bool has_new_frames() const;
  bool blocked_on_connection() const;
  bool blocked_on_stream() const;

  State state() const { return state_; }
  const Sender &data_sender() const { return sender_; }
  const ResetSync &reset_sync() const { return reset_; }
  StreamFlowController &flow() { return *fc_; }
  const StreamFlowController &flow() const { return *fc_; }
  const std::optional<StreamError> &error() const { return error_; }
  bool detached() const { return detached_; }

 private:
  void start_reset(application::Error code, bool by_peer);
  void store_waiter(const wuk::rt::Context &cx, bool flush);
  void update_finalised_on_detach();
  bool data_finished() const { return sender_.state() == Sender::State::Finished; }

  // The flow controller sits behind a pointer so the data sender's
  // reference to it stays valid when the half moves.
  std::unique_ptr<StreamFlowController> fc_;
  Sender sender_;
  ResetSync reset_;
  State state_ = State::Sending;
  std::optional<StreamError> error_;
  std::optional<wuk::rt::Waker> waiter_;
  bool waiter_flush_ = false;
  bool finalised_ = false;
  bool detached_ = false;
};

}  // namespace send_stream
}  // namespace quic::stream
