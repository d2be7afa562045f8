// The receiving half of a QUIC stream (RFC 9000 section 3.2): STREAM and
// RESET_STREAM checked against stream and connection flow control and the
// final size, reassembled within the stream's window and a slot cap, handed
// to the application as chunks cut from the reassembly slots, the window
// sliding forward with MAX_STREAM_DATA as the application reads, and
// STOP_SENDING when the application gives up.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "quic/flow_control.h"
#include "quic/reassembler.h"
#include "quic/send_stream.h"
#include "quic/stream_ops.h"
#include "quic/stream_tx.h"
#include "quic/value_sync.h"

namespace quic::stream::receive_stream {

struct MaxStreamDataToFrameWriter {
  VarInt id;
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(VarInt v, Ctx &ctx) {
    return ctx.write_frame(frame::MaxStreamData{id, v});
  }
};
struct StopSendingToFrameWriter {
  VarInt id;
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(VarInt code, Ctx &ctx) {
    return ctx.write_frame(frame::StopSending{id, code});
  }
};

// Reassembly slots a stream may hold: one per 1,000 bytes of its receive
// window, at least 64, so full-size packets reordered across a whole window
// never reach the cap while one-byte fragments do.
inline size_t slot_cap(uint32_t window) { return std::max<size_t>(64, window / 1000); }
// Frames refused because they would need one reassembly slot more than the
// cap (the connection closes), over the process.
uint64_t slot_cap_closures();

class ReceiveStreamFlowController {
 public:
  using MaxStreamDataSync = sync::IncrementalValueSync<MaxStreamDataToFrameWriter>;
  ReceiveStreamFlowController(VarInt id, ConnectionIn conn, uint64_t initial_limit, uint32_t window);

  uint64_t limit() const { return sync_.latest().value(); }
  uint64_t received() const { return received_; }
  uint64_t released() const { return released_; }
  uint32_t window() const { return window_; }
  // The peer's data reaches `end`: checks and takes connection credit.
  Result<Ok, transport::Error> acquire(uint64_t end);
  // The application consumed (or we discarded) n more bytes.
  void release(uint64_t n);
  // Everything received counts as consumed.
  void release_all() { release(received_ - released_); }
  void stop_sync() { sync_.cancel(); }
  MaxStreamDataSync &sync() { return sync_; }
  const MaxStreamDataSync &sync() const { return sync_; }

 private:
  MaxStreamDataSync sync_;
  ConnectionIn conn_;
  uint64_t received_ = 0;
  uint64_t released_ = 0;
  uint32_t window_;
};

enum class State : uint8_t { Receiving, DataRead, Stopping, Reset };

class ReceiveStream {
 public:
  using StopSync = sync::OnceSync<VarInt, StopSendingToFrameWriter>;

  ReceiveStream(VarInt id, ConnectionIn conn, bool closed, uint64_t initial_limit, uint32_t window);
  ReceiveStream(const ReceiveStream &) = delete;
  ReceiveStream &operator=(const ReceiveStream &) = delete;

  Result<ops::RxResponse, StreamError> poll_request(ops::ReceivePart &req, const wuk::rt::Context *cx);
  Result<Ok, transport::Error> on_data(const frame::Stream &f, StreamEvents &ev);
  Result<Ok, transport::Error> on_reset(const frame::ResetStream &f, StreamEvents &ev);
  void on_internal_reset(const StreamError &e, StreamEvents &ev);
  // False when the packet ran out of room.
  bool on_transmit(TransmitContext &ctx);
  void on_packet_ack(const PacketRange &r);
  void on_packet_loss(const PacketRange &r);
  void wake(StreamEvents &ev);

  bool is_finalised() const { return finalised_; }
  bool has_frames_in_flight() const;
  bool has_lost_frames() const;
  bool has_new_frames() const;

  State state() const { return state_; }
  const buffer::Reassembler &buffer() const { return buf_; }
  const ReceiveStreamFlowController &flow() const { return fc_; }
  const StopSync &stop_sync() const { return stop_; }
  const std::optional<StreamError> &error() const { return error_; }

 private:
  void become_reset(const StreamError &e);
  bool all_data_arrived() const {
    auto fs = buf_.final_size();
    return fs && buf_.total_received_len() == *fs;
  }

  ReceiveStreamFlowController fc_;
  StopSync stop_;
  buffer::Reassembler buf_;
  State state_ = State::Receiving;
  std::optional<StreamError> error_;
  // Stopping: the contiguous end of what arrived and where the final run starts.
  uint64_t received_end_ = 0;
  std::optional<uint64_t> fin_start_;
  std::optional<wuk::rt::Waker> waiter_;
  size_t waiter_low_ = 0;
  bool finalised_ = false;
  bool detached_ = false;
};

}  // namespace quic::stream::receive_stream
