/*
 * Runs the sending side of a stream. poll_request moves the application's chunks into sender_,
 * which on_transmit turns into frames as far as fc_ grants credit; acks, losses and window updates
 * come back through the on_ methods and can wake the stored waiter. state_ leaves Sending only for
 * a reset: Resetting until RESET_STREAM is acknowledged, then Reset. Normal completion is tracked
 * inside sender_ instead, and finalised_ is set once the application needs nothing more from the
 * stream.
 */
#include "quic/send_stream.h"

#include <algorithm>
#include <utility>

namespace quic::stream::send_stream {

using ops::Status;
using SyncKind = sync::DeliveryState<VarInt>::Kind;
using ResetKind = sync::DeliveryState<OutgoingResetData>::Kind;

// ---------------------------------------------------------------------------
// Flow controller

uint64_t StreamFlowController::acquire(uint64_t end) {
  // Credit already granted stays usable after finish, but no more is requested.
  if (blocked_ == Blocked::Finished) return std::min(acquired_, limit_);
  blocked_ = Blocked::None;
  if (end > limit_) {
    blocked_ = Blocked::StreamLimit;
    blocked_sync_.request(VarInt::unchecked(limit_));
  }
  requested_ = std::max(requested_, end);
  // With a limit of 100 and end at 150, up to 150 is still taken from the connection while only
  // 100 may be sent. If the connection grants just 60, the result is 60 and the block becomes
  // Connection, replacing StreamLimit.
  if (requested_ > acquired_) acquired_ += conn_.borrow()->acquire_window(requested_ - acquired_);
  if (end > acquired_) blocked_ = Blocked::Connection;
  return std::min(acquired_, limit_);
}

void StreamFlowController::finish() {
  blocked_ = Blocked::Finished;
  blocked_sync_.stop_sync();
}

void StreamFlowController::clear_blocked() {
  if (blocked_ == Blocked::Finished) return;
  blocked_ = Blocked::None;
  blocked_sync_.stop_sync();
}

bool StreamFlowController::on_connection_window_available() {
  // Nothing is taken unless an earlier acquire came up short, so idle streams leave the window to
  // others.
  if (blocked_ == Blocked::Finished || acquired_ >= requested_) return false;
  const uint64_t n = conn_.borrow()->acquire_window(requested_ - acquired_);
  acquired_ += n;
  // Even partial credit unblocks; the next acquire sets the block again if it still falls short.
  if (n > 0 && blocked_ == Blocked::Connection) blocked_ = Blocked::None;
  return n > 0;
}

bool StreamFlowController::on_max_stream_data(uint64_t v) {
  // Limits only grow, so a reordered or repeated older frame changes nothing.
  if (v <= limit_) return false;
  limit_ = v;
  if (blocked_ == Blocked::StreamLimit) {
    blocked_ = Blocked::None;
    blocked_sync_.stop_sync();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Send half

SendStream::SendStream(VarInt id, ConnectionOut conn, bool closed, uint64_t initial_limit, uint32_t max_buffer)
    : fc_(std::make_unique<StreamFlowController>(id, std::move(conn), initial_limit)),
      sender_(FlowRef{fc_.get()}, data_sender::writer::Stream{id}, max_buffer),
      reset_(ResetStreamToFrameWriter{id}) {
  // A half created closed starts out finished, with neither a FIN nor a RESET_STREAM to send.
  if (closed) {
    sender_.finish_without_fin();
    reset_.cancel();
    finalised_ = true;
    detached_ = true;
  }
}

void SendStream::store_waiter(const wuk::rt::Context &cx, bool flush) {
  waiter_ = cx.waker();
  waiter_flush_ = flush;
}

void SendStream::update_finalised_on_detach() {
  // Detaching alone does not end the stream: its data must be delivered, or its reset
  // acknowledged, first.
  if ((state_ == State::Sending && data_finished()) || state_ == State::Reset) finalised_ = true;
}

void SendStream::start_reset(application::Error code, bool by_peer) {
  state_ = State::Resetting;
  error_ = StreamError::stream_reset(code);
  // A reset asked for by the peer stays unfinalised until the application has seen the error in
  // poll_request.
  if (!by_peer) finalised_ = true;
  sender_.stop_sending(*error_);
  if (reset_.state().is(ResetKind::Idle)) {
    // The final size is what the peer may count: never past the stream
    // limit, even when connection credit was taken beyond it.
    const uint64_t final_size = std::min(fc_->acquired(), fc_->limit());
    reset_.request(OutgoingResetData{VarInt::unchecked(final_size), code});
  }
}

Result<ops::TxResponse, StreamError> SendStream::poll_request(ops::SendPart &req, const wuk::rt::Context *cx) {
  ops::TxResponse resp;
  const uint32_t cap = sender_.max_buffer_capacity();
  // 1. The handle goes away.
  if (req.detached) {
    detached_ = true;
    waiter_.reset();
    update_finalised_on_detach();
  }
  // 2. Reset: nothing else of the request is looked at.
  if (req.reset) {
    const application::Error code = *req.reset;
    if (state_ == State::Sending && !data_finished()) start_reset(code, false);
    // A flushed reset waits for the acknowledgement that moves the state to Reset; without flush
    // the waiter is dropped.
    if (req.flush && state_ != State::Reset) {
      if (cx) {
        store_waiter(*cx, true);
        resp.will_wake = true;
      }
    } else {
      waiter_.reset();
    }
    if (state_ == State::Reset) {
      resp.status = Status::Reset;
      resp.reset_error = StreamError::stream_reset(code);
    } else {
      resp.status = Status::Resetting;
    }
    return resp;
  }
  // 3. Reset earlier: the stored error.
  if (state_ != State::Sending) {
    // The application learns of the reset here, so nothing more is owed to it.
    finalised_ = true;
    waiter_.reset();
    return err(*error_);
  }
  const auto &buf = sender_.send_buffer();
  // 4. Chunks, each accepted whole while there is any room.
  if (req.chunks && !req.chunks->empty()) {
    for (auto &c : *req.chunks) {
      if (c.empty()) {
        // Also covers a repeated call: slots taken earlier were left empty by the exchange below
        // and are passed over.
        ++resp.consumed_chunks;
        continue;
      }
      if (sender_.state() != Sender::State::Sending) return err(StreamError::of(StreamError::Kind::SendAfterFinish));
      const uint64_t end = buf.end_offset();
      // The size is tested alone first so that the sum cannot wrap.
      if (c.size() > VarInt::MAX || end + c.size() > VarInt::MAX)
        return err(StreamError::of(StreamError::Kind::MaxStreamDataSizeExceeded));
      // The test looks at what is buffered, not at the chunk's size. With a cap of 1000 and 999
      // buffered, a 5000-byte chunk is taken whole, and the next one waits.
      if (buf.len() >= cap) {
        if (cx) {
          // Keeps an earlier flush wait, which wakes later than a wait for room.
          store_waiter(*cx, waiter_ ? waiter_flush_ : false);
          resp.will_wake = true;
        }
        resp.status = Status::Open;
        return resp;
      }
      resp.consumed_bytes += c.size();
      ++resp.consumed_chunks;
      sender_.push(std::exchange(c, wuk::Bytes()));
    }
  }
  // 5. A readiness poll.
  if ((!req.chunks || req.chunks->empty()) && cx && !req.finish && !req.flush) {
    if (sender_.state() != Sender::State::Sending) return err(StreamError::of(StreamError::Kind::SendAfterFinish));
    // Ready means that at least one more byte would fit under the largest offset.
    if (buf.end_offset() > VarInt::MAX - 1) return err(StreamError::of(StreamError::Kind::MaxStreamDataSizeExceeded));
    if (buf.len() >= cap) {
      store_waiter(*cx, waiter_ ? waiter_flush_ : false);
      resp.status = Status::Open;
      resp.will_wake = true;
      return resp;
    }
  }
  // 6. Finish.
  if (req.finish) {
    // The finish call that first sees complete delivery finalises the stream.
    if (data_finished()) {
      finalised_ = true;
      waiter_.reset();
      resp.status = Status::Finished;
      return resp;
    }
    sender_.finish();
    if (req.flush) {
      if (cx) {
        store_waiter(*cx, true);
        resp.will_wake = true;
      }
    } else {
      waiter_.reset();
    }
  } else if (cx && req.flush && !buf.empty()) {
    // 7. Flush: wait until everything buffered is acknowledged.
    store_waiter(*cx, true);
    resp.will_wake = true;
  }
  // 8. Status.
  switch (sender_.state()) {
    case Sender::State::Sending:
      resp.status = Status::Open;
      resp.bytes = buf.len() >= cap ? 0 : static_cast<size_t>(cap - buf.len());
      break;
    case Sender::State::Finishing: resp.status = Status::Finishing; break;
    case Sender::State::Finished: resp.status = Status::Finished; break;
    case Sender::State::Stopped:
      resp.status = Status::Reset;
      resp.reset_error = sender_.stop_error();
      break;
  }
  // A non-empty chunk takes at least one byte, so the room in bytes also bounds the number of
  // chunks.
  resp.chunks = resp.bytes;
  return resp;
}

bool SendStream::has_frames_in_flight() const {
  // Tested before state_, because the stream is no longer Sending while its RESET_STREAM is out.
  if (reset_.state().is(ResetKind::InFlight)) return true;
  if (state_ != State::Sending) return false;
  if (sender_.fin() == data_sender::Fin::InFlight && sender_.state() == Sender::State::Finishing) return true;
  if (fc_->blocked_sync().state().is(SyncKind::InFlight)) return true;
  // Pending data below the transmission offset has been sent at least once and still awaits
  // acknowledgement.
  auto lo = sender_.pending().min_value();
  return lo && lo->value() < sender_.transmission_offset();
}

bool SendStream::has_lost_frames(transmission::Constraint) const {
  if (reset_.state().is(ResetKind::Lost)) return true;
  if (state_ != State::Sending) return false;
  return !sender_.lost().is_empty() || fc_->blocked_sync().state().is(SyncKind::Lost);
}

bool SendStream::has_new_frames() const {
  if (reset_.state().is(ResetKind::Requested)) return true;
  if (state_ != State::Sending) return false;
  // Tested before the block below, since the notice is due precisely when data cannot go.
  if (fc_->blocked_sync().state().is(SyncKind::Requested)) return true;
  if (fc_->blocked() != Blocked::None) return false;
  const auto &buf = sender_.send_buffer();
  if (sender_.transmission_offset() < buf.end_offset()) return true;
  // A FIN not sent yet, or lost with no data left to resend.
  return sender_.state() == Sender::State::Finishing &&
         (sender_.fin() == data_sender::Fin::NotSent || sender_.fin() == data_sender::Fin::Lost) &&
         sender_.lost().is_empty();
}

bool SendStream::blocked_on_connection() const {
  return state_ == State::Sending && fc_->blocked() == Blocked::Connection;
}
bool SendStream::blocked_on_stream() const { return state_ == State::Sending && fc_->blocked() == Blocked::StreamLimit; }

bool SendStream::on_transmit(TransmitContext &ctx) {
  const auto c = ctx.transmission_constraint();
  if (reset_.state().is_sendable(c) && !sync_done(reset_, ctx)) return false;
  // After a reset, data and blocked notices are no longer sent.
  if (state_ != State::Sending) return true;
  const size_t room = ctx.remaining_capacity();
  sender_.on_transmit(ctx);
  // Data that could go now and of which nothing went: no room for a frame.
  if (ctx.remaining_capacity() == room) {
    if (transmission::can_retransmit(c) && !sender_.lost().is_empty()) return false;
    if (transmission::can_transmit(c) && fc_->blocked() == Blocked::None &&
        (sender_.transmission_offset() < sender_.send_buffer().end_offset() ||
         (sender_.state() == Sender::State::Finishing &&
          (sender_.fin() == data_sender::Fin::NotSent || sender_.fin() == data_sender::Fin::Lost))))
      return false;
  }
  return sync_done(fc_->blocked_sync(), ctx);
}

void SendStream::on_packet_ack(const PacketRange &r, StreamEvents &ev) {
  // Runs first so that the buffer length and FIN state tested below already reflect this
  // acknowledgement.
  sender_.on_packet_ack(r.first, r.last);
  fc_->blocked_sync().on_packet_ack(r);
  if (state_ == State::Resetting) {
    reset_.on_packet_ack(r);
    if (reset_.is_delivered()) {
      state_ = State::Reset;
      wake(ev);
    }
    return;
  }
  if (state_ != State::Sending) return;
  const auto &buf = sender_.send_buffer();
  const uint32_t cap = sender_.max_buffer_capacity();
  switch (sender_.state()) {
    case Sender::State::Sending:
      // A flush waiter wakes when the buffer is empty, another kind as soon as there is room below
      // the cap.
      if (waiter_ && waiter_flush_) {
        if (buf.empty() && cap != 0) wake(ev);
      } else if (buf.len() < cap) {
        wake(ev);
      }
      break;
    case Sender::State::Finishing:
      // An empty buffer is not enough: the FIN must be acknowledged too.
      if (buf.empty() && sender_.fin() == data_sender::Fin::Acknowledged) wake(ev);
      break;
    case Sender::State::Finished: wake(ev); break;
    case Sender::State::Stopped: break;
  }
}

void SendStream::on_packet_loss(const PacketRange &r) {
  sender_.on_packet_loss(r.first, r.last);
  // Lost bytes were already paid for, so a block on new credit must not hold back their
  // retransmission.
  if (!sender_.lost().is_empty() || sender_.fin() == data_sender::Fin::Lost) fc_->clear_blocked();
  fc_->blocked_sync().on_packet_loss(r);
  reset_.on_packet_loss(r);
}

void SendStream::on_stop_sending(const frame::StopSending &f, StreamEvents &ev) {
  // Once the data is delivered the request has nothing to stop, so no reset is sent.
  if (state_ != State::Sending || data_finished()) return;
  start_reset(application::Error{f.application_error_code}, true);
  wake(ev);
}

void SendStream::on_max_stream_data(const frame::MaxStreamData &f, StreamEvents &ev) {
  if (state_ != State::Sending) return;
  fc_->on_max_stream_data(f.maximum_stream_data.value());
  if (sender_.send_buffer().len() < sender_.max_buffer_capacity() && sender_.state() == Sender::State::Sending)
    wake(ev);
}

void SendStream::on_connection_window_available() {
  if (state_ == State::Sending) fc_->on_connection_window_available();
}

void SendStream::on_internal_reset(const StreamError &e, StreamEvents &ev) {
  // A half whose data was fully delivered keeps its successful outcome.
  if (state_ == State::Sending && !data_finished()) {
    state_ = State::Reset;
    error_ = e;
    sender_.stop_sending(e);
    reset_.cancel();
  } else if (state_ == State::Resetting) {
    // The connection is gone: the RESET_STREAM will never be acknowledged.
    state_ = State::Reset;
    reset_.cancel();
  }
  wake(ev);
}

void SendStream::on_flush(const StreamError &e, StreamEvents &ev) {
  // A finishing half still delivers its data and FIN, a resetting one its
  // RESET_STREAM.
  if (state_ == State::Resetting || (state_ == State::Sending && sender_.state() == Sender::State::Finishing)) return;
  on_internal_reset(e, ev);
}

void SendStream::wake(StreamEvents &ev) {
  // An application with a stored waker finalises by polling again; one that has detached will not,
  // so it happens here.
  if (waiter_) {
    ev.store_write_waker(std::move(*waiter_));
    waiter_.reset();
  } else if (detached_) {
    update_finalised_on_detach();
  }
}

}  // namespace quic::stream::send_stream
