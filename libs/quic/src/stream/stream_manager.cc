/*
 * Holds a connection's streams and ties them to the connection-wide limits. A stream frame first
 * opens the streams it implies, then runs on the one it names; an error on that path closes the
 * manager, and closed_with_ keeps the first reason. Opening a stream or sending it a request sets
 * wake_connection_ when it changes what there is to send. in_ and out_ are shared with the streams
 * inserted here, and wakers gather in wakes_ instead of being woken on the spot.
 */
#include "quic/stream_manager.h"

#include <algorithm>

namespace quic::stream {

using transport::error::NO_ERROR;
using transport::error::STREAM_STATE_ERROR;
using wuk::rt::pending;

namespace {
// Ids stay below 2^62 and step by 4, so an id from this value on is the last of its type. Its
// successor is nullopt, which callers read as exhausted.
constexpr uint64_t MANAGER_LAST_ID = (uint64_t{1} << 62) - 4;

std::optional<uint64_t> manager_next_id(uint64_t id) {
  return id >= MANAGER_LAST_ID ? std::nullopt : std::optional<uint64_t>(id + 4);
}
}  // namespace

// unopened_ holds the next id of each type, indexed by the low two bits of an id. Flipping bits of
// local_ gives the peer's first ids: 1 and 3 when local_ is 0, 0 and 2 when it is 1. The batch
// size is clamped to 1 to 255 so that the cast to uint8_t cannot turn 256 into 0.
StreamManager::StreamManager(const Limits &limits, EndpointType local, const InitialLimits &own,
                             const InitialLimits &peer, Duration min_rtt)
    : unopened_{0, 1, 2, 3},
      accept_next_bidi_(static_cast<uint64_t>(local) ^ 1),
      accept_next_uni_(static_cast<uint64_t>(local) ^ 3),
      ctrl_(local, peer, own, limits.max_open_local_bidirectional_streams,
            limits.max_open_local_unidirectional_streams, min_rtt),
      container_(static_cast<uint8_t>(std::clamp<uint64_t>(limits.stream_batch_size, 1, 255))),
      own_(own),
      peer_(peer),
      max_send_buffer_(limits.max_send_buffer_size),
      local_(local),
      known_min_rtt_(min_rtt) {
  if (own.max_data > UINT32_MAX) panic("Receive window must not exceed 32bit range");
  in_ = ConnectionIn::make(own.max_data, own.max_data);
  out_ = ConnectionOut::make(VarInt::unchecked(std::min<uint64_t>(peer.max_data, VarInt::MAX)));
}

void StreamManager::insert_stream(uint64_t id) {
  const bool loc = is_local(id, local_);
  const bool uni = is_unidirectional(id);
  // The bidi_local and bidi_remote limits are named from the side that announced them. On a stream
  // opened here we receive under our own bidi_local and send under the peer's bidi_remote.
  const uint64_t rwin =
      uni ? own_.max_stream_data_uni : (loc ? own_.max_stream_data_bidi_local : own_.max_stream_data_bidi_remote);
  const uint64_t swin =
      uni ? peer_.max_stream_data_uni : (loc ? peer_.max_stream_data_bidi_remote : peer_.max_stream_data_bidi_local);
  if (rwin > UINT32_MAX) panic("Receive window must not exceed 32bit range");
  StreamParams p{in_, out_, id, local_, rwin, static_cast<uint32_t>(rwin), swin, max_send_buffer_};
  container_.insert_stream(p);
}

// Makes sure that the stream exists or once existed. Without a next id the whole range was opened
// already; a local id at or past next was never opened here, so a frame for it is an error.
Result<Ok, transport::Error> StreamManager::open_stream_if_necessary(uint64_t id) {
  auto &next = unopened(id);
  if (!next) return ok;
  if (is_local(id, local_)) {
    if (id >= *next) return err(transport::Error::from_code(STREAM_STATE_ERROR, "Stream was not yet opened"));
    return ok;
  }
  if (id < *next) return ok;
  if (closed_with_) return err(transport::Error::from_code(NO_ERROR, "Connection was closed"));
  // A peer's id also opens the lower unopened ones of its type: next 1 and id 9 give (9 - 1) / 4 +
  // 1 = 3 streams, 1, 5 and 9. The limit is checked before the loop, so a refused id creates
  // nothing.
  if (auto r = ctrl_.on_open_remote_stream(id, (id - *next) / 4 + 1); r.is_err()) return r;
  for (uint64_t s = *next; s <= id; s += 4) insert_stream(s);
  next = manager_next_id(id);
  auto &w = is_unidirectional(id) ? accept_waker_uni_ : accept_waker_bidi_;
  if (w) wakes_.push(std::move(*w));
  w.reset();
  return ok;
}

Result<Ok, transport::Error> StreamManager::fail(const transport::Error &e) {
  if (!closed_with_) close(connection::Error::from_transport(e));
  return err(e);
}

template <class Op>
Result<Ok, transport::Error> StreamManager::handle_stream_frame(uint64_t id, Op &&op) {
  auto r = open_stream_if_necessary(id);
  if (r.is_ok()) {
    // The result is empty when the container no longer has the stream, so a late frame for a
    // finished stream passes as ok.
    auto res = container_.with_stream(id, ctrl_, wakes_, op);
    if (res && res->is_err()) r = std::move(*res);
  }
  if (r.is_err()) return fail(r.error());
  return ok;
}

Result<Ok, transport::Error> StreamManager::on_data(const frame::Stream &f) {
  return handle_stream_frame(f.stream_id.value(), [&](StreamImpl &s, StreamEvents &ev) { return s.rx.on_data(f, ev); });
}

Result<Ok, transport::Error> StreamManager::on_reset_stream(const frame::ResetStream &f) {
  return handle_stream_frame(f.stream_id.value(),
                             [&](StreamImpl &s, StreamEvents &ev) { return s.rx.on_reset(f, ev); });
}

Result<Ok, transport::Error> StreamManager::on_stop_sending(const frame::StopSending &f) {
  return handle_stream_frame(f.stream_id.value(), [&](StreamImpl &s, StreamEvents &ev) -> Result<Ok, transport::Error> {
    s.tx.on_stop_sending(f, ev);
    return ok;
  });
}

Result<Ok, transport::Error> StreamManager::on_max_stream_data(const frame::MaxStreamData &f) {
  const uint64_t id = f.stream_id.value();
  return handle_stream_frame(id, [&](StreamImpl &s, StreamEvents &ev) -> Result<Ok, transport::Error> {
    // A unidirectional stream opened by the peer has no sending side here, so send credit for it
    // breaks the protocol.
    if (!is_local(id, local_) && is_unidirectional(id))
      return err(transport::Error::from_code(STREAM_STATE_ERROR, "MAX_STREAM_DATA sent on receive-only stream"));
    s.tx.on_max_stream_data(f, ev);
    return ok;
  });
}

// Nothing changes on the stream itself, but the frame still opens it and is held to the stream
// limit.
Result<Ok, transport::Error> StreamManager::on_stream_data_blocked(const frame::StreamDataBlocked &f) {
  return handle_stream_frame(f.stream_id.value(),
                             [](StreamImpl &, StreamEvents &) -> Result<Ok, transport::Error> { return ok; });
}

void StreamManager::on_max_data(const frame::MaxData &f) {
  bool serve = false;
  {
    // The borrow ends with this block, before the container is handed out_ to serve the waiting
    // streams.
    auto out = out_.borrow();
    serve = out->on_max_data(f) && out->available_window() > 0;
  }
  if (serve) container_.iterate_connection_flow_credits_list(ctrl_, out_, wakes_);
}

void StreamManager::on_max_streams(const frame::MaxStreams &f) { ctrl_.on_max_streams(f, wakes_); }

Result<Ok, transport::Error> StreamManager::on_frame(const frame::Frame &f) {
  if (auto *s = std::get_if<frame::Stream>(&f)) return on_data(*s);
  if (auto *r = std::get_if<frame::ResetStream>(&f)) return on_reset_stream(*r);
  if (auto *s = std::get_if<frame::StopSending>(&f)) return on_stop_sending(*s);
  if (auto *m = std::get_if<frame::MaxStreamData>(&f)) return on_max_stream_data(*m);
  if (auto *b = std::get_if<frame::StreamDataBlocked>(&f)) return on_stream_data_blocked(*b);
  if (auto *m = std::get_if<frame::MaxData>(&f)) on_max_data(*m);
  if (auto *m = std::get_if<frame::MaxStreams>(&f)) on_max_streams(*m);
  return ok;
}

wuk::rt::Poll<Result<uint64_t, connection::Error>> StreamManager::poll_open_local_stream(StreamType t,
                                                                                        OpenToken &token,
                                                                                        const wuk::rt::Context &cx) {
  using R = Result<uint64_t, connection::Error>;
  if (closed_with_) return R(err(*closed_with_));
  // Taken before the controller is polled: a full limit can queue a blocked frame even when the
  // answer is pending, and the connection must hear of it.
  const bool before = has_transmission_interest();
  const bool empty_before = lists_empty();
  auto &next = unopened_[static_cast<uint64_t>(local_) | (t == StreamType::Unidirectional ? 2 : 0)];
  // Checked before a slot is taken, or an exhausted type would count an open that never happens.
  if (!next) return R(err(connection::Error::of(connection::Error::Kind::StreamIdExhausted)));
  if (!ctrl_.poll_open_local_stream(t, token, cx)) {
    apply_wakeup_rule(before, empty_before);
    return pending;
  }
  const uint64_t id = *next;
  insert_stream(id);
  next = manager_next_id(id);
  apply_wakeup_rule(before, empty_before);
  return R(id);
}

wuk::rt::Poll<Result<std::optional<uint64_t>, connection::Error>> StreamManager::poll_accept(
    std::optional<StreamType> t, const wuk::rt::Context &cx) {
  using R = Result<std::optional<uint64_t>, connection::Error>;
  const bool bidi = !t || *t == StreamType::Bidirectional;
  const bool uni = !t || *t == StreamType::Unidirectional;
  // Drop old wakers first; only a pending result registers again, so an answered poll leaves none
  // behind to fire later.
  if (bidi) accept_waker_bidi_.reset();
  if (uni) accept_waker_uni_.reset();
  for (auto *next : {bidi ? &accept_next_bidi_ : nullptr, uni ? &accept_next_uni_ : nullptr}) {
    if (!next) continue;
    if (!*next) return R(err(connection::Error::of(connection::Error::Kind::StreamIdExhausted)));
    // Tested before closed_with_, so streams still held after a close are handed out first. Ids
    // are accepted in order, bidirectional before unidirectional when both are wanted.
    if (container_.contains(**next)) {
      const uint64_t id = **next;
      *next = manager_next_id(id);
      return R(std::optional<uint64_t>(id));
    }
  }
  if (closed_with_) {
    const auto &e = *closed_with_;
    using K = connection::Error::Kind;
    // These endings count as an orderly finish and give an empty value; others surface as an
    // error.
    if (e.kind == K::Closed || e.kind == K::IdleTimerExpired ||
        (e.kind == K::Transport && e.code.value() == transport::error::APPLICATION_ERROR))
      return R(std::optional<uint64_t>());
    return R(err(e));
  }
  if (bidi) accept_waker_bidi_ = cx.waker();
  if (uni) accept_waker_uni_ = cx.waker();
  return pending;
}

Result<ops::Response, StreamError> StreamManager::poll_request(uint64_t id, ops::Request &req,
                                                                const wuk::rt::Context *cx) {
  const bool before = has_transmission_interest();
  const bool empty_before = lists_empty();
  auto r = container_.with_stream(id, ctrl_, wakes_,
                                  [&](StreamImpl &s, StreamEvents &) { return s.poll_request(req, cx); });
  apply_wakeup_rule(before, empty_before);
  if (!r) return err(StreamError::of(StreamError::Kind::InvalidStream));
  return std::move(*r);
}

void StreamManager::apply_wakeup_rule(bool interest_before, bool lists_empty_before) {
  // Both facts are compared because one can hide the other: if a limit frame already gave
  // interest, a stream joining an empty list leaves interest true and only the second test
  // notices. The flag is only set here, not cleared.
  if (has_transmission_interest() != interest_before || lists_empty() != lists_empty_before) wake_connection_ = true;
}

// Returns false as soon as something sendable did not get out, so that later parts do not take its
// room. Connection limits go first, then stream counts, lost stream data and new stream data.
bool StreamManager::on_transmit(TransmitContext &ctx) {
  const auto c = ctx.transmission_constraint();
  {
    auto in = in_.borrow();
    in->on_transmit(ctx);
    if (in->max_data().state().is_sendable(c)) return false;
  }
  {
    auto out = out_.borrow();
    out->on_transmit(ctx);
    if (out->data_blocked().state().is_sendable(c)) return false;
  }
  if (!ctrl_.on_transmit(ctx)) return false;
  if (transmission::can_retransmit(c) && !container_.send_on_retransmission_list(ctrl_, ctx, wakes_)) return false;
  if (transmission::can_transmit(c)) return container_.send_on_transmission_list(ctrl_, ctx, wakes_);
  return true;
}

void StreamManager::on_packet_ack(const PacketRange &r) {
  in_.borrow()->on_packet_ack(r);
  out_.borrow()->on_packet_ack(r);
  ctrl_.on_packet_ack(r);
  container_.iterate_frame_delivery_list(ctrl_, r, true, wakes_);
}

void StreamManager::on_packet_loss(const PacketRange &r) {
  in_.borrow()->on_packet_loss(r);
  out_.borrow()->on_packet_loss(r);
  ctrl_.on_packet_loss(r);
  container_.iterate_frame_delivery_list(ctrl_, r, false, wakes_);
}

void StreamManager::on_timeout(Timestamp now) {
  ctrl_.on_timeout(now);
  out_.borrow()->on_timeout(now);
  container_.on_stream_flow_timeout(ctrl_, now, wakes_);
}

void StreamManager::on_rtt_update(const recovery::RttEstimator &rtt, Timestamp now) {
  if (rtt.min_rtt() != known_min_rtt_) {
    ctrl_.update_min_rtt(rtt.min_rtt(), now);
    known_min_rtt_ = rtt.min_rtt();
  }
  // This is QUIC's probe timeout sum: smoothed RTT, four times the variation but at least 1 ms,
  // and the ack delay. With 2 ms, 0.2 ms and 0 it comes to 3 ms, raised to the 5 ms floor.
  u128 us = rtt.smoothed_rtt().as_micros() +
            std::max(rtt.rttvar().saturating_mul(4), Duration::from_millis(1)).as_micros() +
            rtt.max_ack_delay().as_micros();
  if (us < 1'000'000 && us <= 5000) us = 5000;
  const Duration p = Duration::from_nanos_u128_saturating(us * 1000);
  // Changes below 16 ms (by their millisecond bits) are not worth re-timing.
  if ((static_cast<uint64_t>(p.as_millis()) ^ static_cast<uint64_t>(blocked_period_.as_millis())) < 16) return;
  blocked_period_ = p;
  ctrl_.update_blocked_period(p);
  out_.borrow()->update_blocked_sync_period(p);
  container_.on_stream_flow_period(ctrl_, p, wakes_);
}

void StreamManager::wake_acceptors() {
  // One task waiting for either direction is woken once.
  if (accept_waker_bidi_ && accept_waker_uni_ && accept_waker_bidi_->will_wake(*accept_waker_uni_))
    accept_waker_uni_.reset();
  for (auto *w : {&accept_waker_bidi_, &accept_waker_uni_}) {
    if (*w) wakes_.push(std::move(**w));
    w->reset();
  }
}

void StreamManager::close(const connection::Error &e) {
  if (closed_with_) return;
  // Set before the streams are told, so that a second close returns early and keeps this reason.
  closed_with_ = e;
  container_.iterate_streams(ctrl_, false, e, wakes_);
  wake_acceptors();
  ctrl_.close(wakes_);
}

// After an earlier close this only reports. True means that no stream is left.
bool StreamManager::flush(const connection::Error &e) {
  if (!closed_with_) {
    closed_with_ = e;
    container_.iterate_streams(ctrl_, true, e, wakes_);
    wake_acceptors();
    ctrl_.close(wakes_);
  }
  return container_.size() == 0;
}

bool StreamManager::has_transmission_interest() const {
  return !lists_empty() || ctrl_.has_transmission_interest() || in_.borrow()->has_transmission_interest() ||
         out_.borrow()->has_transmission_interest();
}

bool StreamManager::has_transmission_interest(transmission::Constraint c) const {
  return (transmission::can_retransmit(c) && !container_.list_empty(RETRANSMIT_LIST)) ||
         (transmission::can_transmit(c) && !container_.list_empty(TRANSMIT_LIST)) ||
         ctrl_.has_transmission_interest(c) || in_.borrow()->max_data().state().is_sendable(c) ||
         out_.borrow()->data_blocked().state().is_sendable(c);
}

std::optional<Timestamp> StreamManager::next_expiration() const {
  std::optional<Timestamp> t = ctrl_.next_expiration();
  for (auto c : {out_.borrow()->next_expiration(), container_.next_stream_blocked_expiration()})
    if (c && (!t || *c < *t)) t = c;
  return t;
}

}  // namespace quic::stream
