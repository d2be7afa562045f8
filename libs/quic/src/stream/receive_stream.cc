/*
 * Implements the receiving side of a stream: on_data and on_reset take frames from the peer,
 * poll_request hands ordered bytes to the application, and the transmit, ack and loss methods
 * carry stop requests and credit updates back. Incoming data is charged to stream and connection
 * credit before it is stored, and reading it releases that credit. state_ moves from Receiving to
 * DataRead, or to Reset directly or by way of Stopping. finalised_ marks a stream with nothing
 * left to do, and waiter_ keeps the reader's waker until wake hands it on.
 */
#include "quic/receive_stream.h"

#include <algorithm>

namespace quic::stream::receive_stream {

using ops::Status;
using transport::error::FINAL_SIZE_ERROR;
using transport::error::FLOW_CONTROL_ERROR;
using transport::error::INTERNAL_ERROR;
using ValueKind = sync::DeliveryState<VarInt>::Kind;

namespace {
std::atomic<uint64_t> receive_slot_cap_hits{0};

transport::Error receive_error(uint64_t code, const char *reason, uint64_t frame_type) {
  return transport::Error::from_code(code, reason).with_frame_type(VarInt::unchecked(frame_type));
}
}  // namespace

uint64_t slot_cap_closures() { return receive_slot_cap_hits.load(std::memory_order_relaxed); }

ReceiveStreamFlowController::ReceiveStreamFlowController(VarInt id, ConnectionIn conn, uint64_t initial_limit,
                                                         uint32_t window)
    : sync_(VarInt::unchecked(window), VarInt::unchecked(initial_limit), VarInt::unchecked(window / 10),
            MaxStreamDataToFrameWriter{id}),
      conn_(std::move(conn)),
      window_(window) {}

// end is an absolute stream offset, and only growth past the highest one seen is charged to the
// connection. With received_ at 100, an end of 150 takes 50 and a resend ending at 120 takes
// nothing. received_ moves only after the connection agrees.
Result<Ok, transport::Error> ReceiveStreamFlowController::acquire(uint64_t end) {
  if (end > limit()) return err(transport::Error::from_code(FLOW_CONTROL_ERROR, "Stream flow control window exceeded"));
  if (end > received_) {
    if (conn_.borrow()->acquire_window(end - received_).is_err())
      return err(transport::Error::from_code(FLOW_CONTROL_ERROR, "Connection flow control window exceeded"));
    received_ = end;
  }
  return ok;
}

void ReceiveStreamFlowController::release(uint64_t n) {
  if (n == 0) return;
  released_ += n;
  // The new limit stays one window ahead of what was read, capped at the largest encodable value.
  sync_.update(VarInt::unchecked(std::min<uint64_t>(released_ + window_, VarInt::MAX)));
  conn_.borrow()->release_window(n);
}

ReceiveStream::ReceiveStream(VarInt id, ConnectionIn conn, bool closed, uint64_t initial_limit, uint32_t window)
    : fc_(id, std::move(conn), initial_limit, window), stop_(StopSendingToFrameWriter{id}), buf_(slot_cap(window)) {
  if (closed) {
    fc_.stop_sync();
    stop_.cancel();
    state_ = State::DataRead;
    finalised_ = true;
    detached_ = true;
  }
}

void ReceiveStream::become_reset(const StreamError &e) {
  fc_.stop_sync();
  buf_.reset();
  // The buffered bytes were dropped unread and so never pass through release(n), which is why
  // their credit is dealt with here.
  fc_.release_all();
  state_ = State::Reset;
  error_ = e;
}

Result<ops::RxResponse, StreamError> ReceiveStream::poll_request(ops::ReceivePart &req, const wuk::rt::Context *cx) {
  ops::RxResponse resp;
  if (req.stop_sending) {
    const application::Error code = *req.stop_sending;
    switch (state_) {
      case State::Stopping:
      case State::Reset:
        resp.status = Status::Reset;
        resp.reset_error = error_;
        return resp;
      case State::DataRead: resp.status = Status::Finished; break;
      case State::Receiving:
        // With everything already here the peer has nothing left to stop, so the stream simply
        // finishes.
        if (all_data_arrived()) {
          state_ = State::DataRead;
          resp.status = Status::Finished;
        } else {
          if (stop_.state().is(ValueKind::Idle)) stop_.request(code.code);
          state_ = State::Stopping;
          error_ = StreamError::stream_reset(code);
          // The buffer is dropped below, so from now on arrival is tracked by offsets alone.
          received_end_ = buf_.total_received_len();
          fin_start_.reset();
          resp.status = Status::Reset;
          resp.reset_error = error_;
        }
        break;
    }
    detached_ = true;
    waiter_.reset();
    if (state_ == State::DataRead) finalised_ = true;
    buf_.reset();
    fc_.stop_sync();
    fc_.release_all();
    return resp;
  }

  if (req.detached) {
    detached_ = true;
    waiter_.reset();
    // A stream still receiving is not finished by detaching; wake does that once it reaches an end
    // state.
    if (state_ == State::DataRead || state_ == State::Reset) finalised_ = true;
  }
  switch (state_) {
    case State::DataRead:
      finalised_ = true;
      waiter_.reset();
      resp.status = Status::Finished;
      return resp;
    // Not finalised yet: the peer still has to end the stream by a FIN or a reset.
    case State::Stopping: waiter_.reset(); return err(*error_);
    case State::Reset:
      finalised_ = true;
      waiter_.reset();
      return err(*error_);
    case State::Receiving: break;
  }

  size_t low = req.low_watermark;
  size_t high = req.high_watermark;
  bool progress = false;
  // The low watermark never asks for more than half the window: more might
  // never come while flow control holds the peer back.
  if (buf_.report() >= std::min<size_t>(fc_.window() / 2, low)) {
    if (req.chunks) {
      // The outputs are all checked before the first pop, so this error loses no data.
      for (const auto &c : *req.chunks)
        if (!c.empty()) return err(StreamError::of(StreamError::Kind::NonEmptyOutput));
      for (auto &c : *req.chunks) {
        auto piece = buf_.pop_watermarked(high);
        if (!piece) break;
        const size_t n = piece->size();
        c = std::move(*piece);
        fc_.release(n);
        low -= std::min(low, n);
        high -= n;
        resp.consumed_bytes += n;
        ++resp.consumed_chunks;
      }
      progress = resp.consumed_chunks > 0;
    } else {
      progress = true;
    }
  }
  // With a final size of 100, having read all 100 gives Finished, while 100 received and 60 read
  // gives Finishing.
  const auto fs = buf_.final_size();
  if (!fs) {
    resp.status = Status::Open;
  } else if (buf_.consumed_len() == *fs) {
    buf_.reset();
    waiter_.reset();
    finalised_ = true;
    state_ = State::DataRead;
    resp.status = Status::Finished;
  } else if (buf_.total_received_len() == *fs) {
    resp.status = Status::Finishing;
  } else {
    resp.status = Status::Open;
  }
  resp.bytes = buf_.report();
  resp.chunks = buf_.ready_slot_count();
  if (!progress && cx && resp.status != Status::Finished) {
    waiter_ = cx->waker();
    waiter_low_ = low;
    resp.will_wake = true;
  }
  return resp;
}

Result<Ok, transport::Error> ReceiveStream::on_data(const frame::Stream &f, StreamEvents &ev) {
  if (state_ == State::DataRead || state_ == State::Reset) return ok;
  // Rebuilds the wire type for error reports: offset 0, a length field and FIN give 0x0b.
  const uint64_t type = 0x08 | (f.offset.value() != 0 ? 0x04 : 0) | (f.is_last_frame ? 0 : 0x02) | (f.is_fin ? 1 : 0);
  const uint64_t off = f.offset.value();
  const uint64_t len = f.data.size();
  // Written as a subtraction so that off + len cannot overflow before the check.
  if (len > VarInt::MAX || off > VarInt::MAX - len) return err(receive_error(FLOW_CONTROL_ERROR, "data size overflow", type));
  const uint64_t end = off + len;
  if (!buf_.final_size()) {
    if (auto r = fc_.acquire(end); r.is_err()) return err(r.error().with_frame_type(VarInt::unchecked(type)));
  }
  if (state_ == State::Stopping) {
    // The data is discarded, yet it had to be acquired first so that connection accounting matches
    // the peer's.
    fc_.release_all();
    if (off <= received_end_ && received_end_ < end) received_end_ = end;
    if (f.is_fin || (fin_start_ && off <= *fin_start_ && *fin_start_ < end))
      fin_start_ = std::min(fin_start_.value_or(UINT64_MAX), off);
    // Complete once the run from the start meets the FIN part: with 100 bytes received and a FIN
    // frame from 200 to 250, a frame from 100 to 200 closes the gap.
    if (fin_start_ && received_end_ >= *fin_start_) {
      stop_.cancel();
      finalised_ = true;
    }
    return ok;
  }
  if (auto w = buf_.write_at(off, f.data, f.is_fin); w.is_err()) {
    switch (w.error()) {
      case buffer::ReassemblerError::OutOfRange:
        return err(receive_error(FLOW_CONTROL_ERROR, "data reception error", type));
      case buffer::ReassemblerError::InvalidFin:
        return err(receive_error(FINAL_SIZE_ERROR, "data reception error", type));
      case buffer::ReassemblerError::TooManyGaps:
        receive_slot_cap_hits.fetch_add(1, std::memory_order_relaxed);
        return err(receive_error(INTERNAL_ERROR, "too many gaps in the received stream data", type));
    }
  }
  const size_t avail = buf_.report();
  // Uses the threshold poll_request applies, so a woken reader finds enough to read.
  bool wake_reader = waiter_ && avail != 0 && avail >= std::min<size_t>(waiter_low_, fc_.window() / 2);
  if (f.is_fin) fc_.stop_sync();
  if (all_data_arrived()) {
    stop_.cancel();
    wake_reader = true;
    // A FIN that adds no unread data, such as an empty one after everything was read, ends the
    // stream without another read.
    if (f.is_fin && *buf_.final_size() == buf_.consumed_len()) {
      buf_.reset();
      state_ = State::DataRead;
    }
  }
  if (wake_reader) wake(ev);
  return ok;
}

Result<Ok, transport::Error> ReceiveStream::on_reset(const frame::ResetStream &f, StreamEvents &ev) {
  constexpr uint64_t type = 0x04;
  const uint64_t fs = f.final_size.value();
  const StreamError e = StreamError::stream_reset(application::Error{f.application_error_code});
  bool reset = false;
  if (state_ == State::Receiving && buf_.final_size()) {
    if (fs != *buf_.final_size())
      return err(receive_error(FINAL_SIZE_ERROR, "Final size in reset frame did not match previous final size", type));
    // Data that has fully arrived stays readable; a late reset does not take it away.
    reset = !all_data_arrived();
  } else if (state_ == State::Receiving || state_ == State::Stopping) {
    // A final size below data already received contradicts that data.
    if (fs < fc_.received())
      return err(receive_error(FINAL_SIZE_ERROR, "Final size in reset frame did not match previous final size", type));
    // Bytes the peer counted but that never arrived are charged too, keeping both ends' connection
    // totals equal; become_reset then releases them.
    if (auto r = fc_.acquire(fs); r.is_err()) return err(r.error().with_frame_type(VarInt::unchecked(type)));
    reset = true;
  }
  if (reset) become_reset(e);
  stop_.cancel();
  wake(ev);
  return ok;
}

void ReceiveStream::on_internal_reset(const StreamError &e, StreamEvents &ev) {
  if ((state_ == State::Receiving && !all_data_arrived()) || state_ == State::Stopping) become_reset(e);
  wake(ev);
}

bool ReceiveStream::on_transmit(TransmitContext &ctx) {
  const auto c = ctx.transmission_constraint();
  // Returns false as soon as a due frame could not be written; STOP_SENDING goes first.
  if (stop_.state().is_sendable(c) && !sync_done(stop_, ctx)) return false;
  if (fc_.sync().state().is_sendable(c) && !sync_done(fc_.sync(), ctx)) return false;
  return true;
}

void ReceiveStream::on_packet_ack(const PacketRange &r) {
  fc_.sync().on_packet_ack(r);
  stop_.on_packet_ack(r);
}

void ReceiveStream::on_packet_loss(const PacketRange &r) {
  fc_.sync().on_packet_loss(r);
  stop_.on_packet_loss(r);
}

bool ReceiveStream::has_frames_in_flight() const {
  return fc_.sync().state().is(ValueKind::InFlight) || stop_.state().is(ValueKind::InFlight);
}
bool ReceiveStream::has_lost_frames() const {
  return fc_.sync().state().is(ValueKind::Lost) || stop_.state().is(ValueKind::Lost);
}
bool ReceiveStream::has_new_frames() const {
  return fc_.sync().state().is(ValueKind::Requested) || stop_.state().is(ValueKind::Requested);
}

void ReceiveStream::wake(StreamEvents &ev) {
  // A waiting reader is left to observe the end through poll_request, which finalises; with no
  // waiter and the handle gone, it is done here.
  if (waiter_) {
    ev.store_read_waker(std::move(*waiter_));
    waiter_.reset();
  } else if (detached_ && (state_ == State::DataRead || state_ == State::Reset)) {
    finalised_ = true;
  }
}

}  // namespace quic::stream::receive_stream
