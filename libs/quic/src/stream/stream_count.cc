/*
 * Keeps count of the streams opened from both ends and decides when another may open. A local open
 * takes a slot at once or queues its waker; a close or a higher limit from the peer then moves
 * wakers into the caller's Wakes, and the woken task must poll again, as waking reserves nothing.
 * For streams the peer opens, closes are handed back as a higher advertised limit, held down by
 * credits that refill on a timer. Controller routes by stream type and initiator, and on_transmit
 * runs the credit step just before it writes the new limit.
 */
#include "quic/stream_count.h"

#include <algorithm>

namespace quic::stream {
namespace controller {

using Kind = sync::DeliveryState<VarInt>::Kind;

LocalInitiated::LocalInitiated(StreamType type, uint64_t peer_limit, uint64_t local_limit)
    : type_(type),
      blocked_(INITIAL_BLOCKED_PERIOD, StreamsBlockedWriter{type}),
      local_limit_(local_limit),
      peer_limit_(peer_limit) {
  queue_.reserve(5);
}

// Two bounds apply: the peer's limit counts streams ever opened, the local one only those open
// now. With peer limit 10, local limit 4, 7 opened and 5 closed, the peer leaves 3 and the local
// side 2, so 2 are free. The comparisons keep a limit below the count from wrapping round.
uint64_t LocalInitiated::free_slots() const {
  const uint64_t by_peer = peer_limit_ > opened_ ? peer_limit_ - opened_ : 0;
  const uint64_t open_now = opened_ - closed_;
  const uint64_t by_local = local_limit_ > open_now ? local_limit_ - open_now : 0;
  return std::min(by_peer, by_local);
}

bool LocalInitiated::poll_open(uint64_t &ticket, const wuk::rt::Context &cx) {
  if (free_slots() > 0) {
    ticket = 0;
    ++opened_;
    if (type_ == StreamType::Bidirectional) open_notify_.request(std::monostate{});
    return true;
  }
  // Still queued: refresh the waker in place instead of queueing twice.
  if (ticket != 0 && ticket > woken_ && ticket - woken_ - 1 < waiting()) {
    // Tickets follow queue order and woken_ counts those that have left, so with woken_ at 3,
    // ticket 5 sits at head_ + 1.
    wuk::rt::update_waker(queue_[head_ + (ticket - woken_ - 1)], cx.waker());
  } else {
    // Drop the drained front only once it is half the queue, so the cost of the erase is spread
    // over many pushes. Positions stay right because they are taken relative to head_.
    if (head_ > 0 && head_ * 2 >= queue_.size()) {
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    queue_.push_back(cx.waker());
    ticket = tickets_++;
  }
  // Only the peer's limit is worth telling the peer about.
  if (opened_ >= peer_limit_) blocked_.request(VarInt::unchecked(peer_limit_));
  return false;
}

void LocalInitiated::wake_unblocked(Wakes &wakes) {
  uint64_t n = std::min<uint64_t>(free_slots(), waiting());
  woken_ += n;
  while (n-- > 0) wakes.push(std::move(queue_[head_++]));
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
}

void LocalInitiated::on_close_stream(Wakes &wakes) {
  // peer_limit_ counts opens, so a close can free a slot only under local_limit_.
  ++closed_;
  wake_unblocked(wakes);
}

void LocalInitiated::on_max_streams(uint64_t value, Wakes &wakes) {
  // The limit only grows; an equal or lower value, as from a late frame, changes nothing.
  if (value <= peer_limit_) return;
  peer_limit_ = value;
  blocked_.stop_sync();
  wake_unblocked(wakes);
}

void LocalInitiated::close(Wakes &wakes) {
  // Count the waiters before the loop moves head_, or their tickets would still look queued.
  woken_ += waiting();
  while (head_ < queue_.size()) wakes.push(std::move(queue_[head_++]));
  queue_.clear();
  head_ = 0;
  blocked_.stop_sync();
  open_notify_.cancel();
}

RemoteInitiated::RemoteInitiated(StreamType type, uint64_t initial_limit, Duration min_rtt)
    : sync_(VarInt::unchecked(initial_limit), VarInt::unchecked(initial_limit), VarInt::unchecked(initial_limit / 10),
            MaxStreamsToFrameWriter{type}),
      credits_(initial_limit),
      capacity_(initial_limit),
      period_(min_rtt),
      initial_(initial_limit) {}

// The index is the id without its two type bits: at limit 100, ids 396 to 399 have index 99 and
// pass, while 400 has index 100 and fails. opened_ changes only on success.
Result<Ok, transport::Error> RemoteInitiated::on_open_remote_stream(uint64_t id, uint64_t count) {
  const uint64_t limit = latest();
  // id >= limit * 4 + type bits, without overflow: the stream's index reaches the limit.
  if ((id >> 2) >= limit) return err(transport::Error::from_code(transport::error::STREAM_LIMIT_ERROR));
  opened_ += count;
  return ok;
}

// The first call only starts the timer. Later calls add initial_ credits for a period gone by, and
// the timer stops once credits_ is full.
void RemoteInitiated::refill(Timestamp now) {
  if (!timer_) {
    timer_ = now + period_;
    return;
  }
  while (sync::timer_expired(*timer_, now)) {
    credits_ = std::min(credits_ + initial_, capacity_);
    if (credits_ >= capacity_) {
      timer_.reset();
      return;
    }
    timer_ = *timer_ + period_;
  }
}

void RemoteInitiated::on_timeout(Timestamp now) {
  // latest() minus initial_ is what was already handed back. With initial_ 100, latest() 130 and
  // 45 closed, 15 are pending; with 100 credits the limit becomes 145 and 85 credits remain.
  const uint64_t granted = latest() - initial_;
  const uint64_t pending = closed_ > granted ? closed_ - granted : 0;
  if (pending == 0) {
    if (credits_ < capacity_) refill(now);
    return;
  }
  if (credits_ < pending && credits_ < capacity_) refill(now);
  const uint64_t g = std::min(pending, credits_);
  credits_ -= g;
  // Spending may have left credits_ below capacity with no timer running; this call starts it, or
  // the refill would have no deadline.
  if (credits_ < capacity_) refill(now);
  if (g == 0) return;
  const uint64_t next = std::min(latest() + g, frame::MAX_STREAMS_LIMIT);
  if (next > frame::MAX_STREAMS_LIMIT) panic("max_streams is limited to MAX_STREAMS_MAX_VALUE");
  sync_.update(VarInt::unchecked(next));
}

void RemoteInitiated::update_min_rtt(Duration rtt, Timestamp now) {
  if (rtt != period_) {
    const Duration old = period_;
    period_ = rtt;
    // Shift a running deadline by the change in period: one at 500 ms moves to 440 when the period
    // goes from 100 to 40 ms. The test keeps the subtraction from going below zero, which panics.
    if (timer_ && timer_->as_duration() >= old) timer_ = Timestamp::from_duration(timer_->as_duration() - old) + rtt;
  }
  on_timeout(now);
}

void RemoteInitiated::close() {
  sync_.cancel();
  timer_.reset();
}

// With no timer running credits_ is full, so closed streams can be granted at the next
// on_transmit. While it runs, refill_timer() supplies the wakeup instead.
bool RemoteInitiated::has_pending_credit() const {
  if (sync_.state().is(Kind::Cancelled) || timer_) return false;
  return closed_ > latest() - initial_;
}

}  // namespace controller

Controller::Controller(EndpointType local, const InitialLimits &peer, const InitialLimits &own,
                       uint64_t local_bidi_limit, uint64_t local_uni_limit, Duration min_rtt)
    : local_bidi(StreamType::Bidirectional, peer.max_streams_bidi, local_bidi_limit),
      remote_bidi(StreamType::Bidirectional, own.max_streams_bidi, min_rtt),
      local_uni(StreamType::Unidirectional, peer.max_streams_uni, local_uni_limit),
      remote_uni(StreamType::Unidirectional, own.max_streams_uni, min_rtt),
      local_(local) {}

bool Controller::poll_open_local_stream(StreamType t, OpenToken &token, const wuk::rt::Context &cx) {
  return t == StreamType::Bidirectional ? local_bidi.poll_open(token.bidi, cx) : local_uni.poll_open(token.uni, cx);
}

Result<Ok, transport::Error> Controller::on_open_remote_stream(uint64_t id, uint64_t count) {
  return remote(stream_type_of(id)).on_open_remote_stream(id, count);
}

void Controller::on_close_stream(uint64_t id, Wakes &wakes) {
  if (is_local(id, local_))
    local(stream_type_of(id)).on_close_stream(wakes);
  else
    remote(stream_type_of(id)).on_close_stream();
}

void Controller::on_max_streams(const frame::MaxStreams &f, Wakes &wakes) {
  local(f.stream_type).on_max_streams(f.maximum_streams.value(), wakes);
}

void Controller::on_timeout(Timestamp now) {
  local_bidi.on_timeout(now);
  remote_bidi.on_timeout(now);
  local_uni.on_timeout(now);
  remote_uni.on_timeout(now);
}

void Controller::update_min_rtt(Duration rtt, Timestamp now) {
  remote_uni.update_min_rtt(rtt, now);
  remote_bidi.update_min_rtt(rtt, now);
}

void Controller::close(Wakes &wakes) {
  local_bidi.close(wakes);
  local_uni.close(wakes);
  remote_bidi.close();
  remote_uni.close();
}

// Pending credit counts as interest although no frame is queued for it yet: max_streams() gets the
// new limit only when on_transmit calls on_timeout.
bool Controller::has_transmission_interest() const {
  return local_bidi.blocked().has_transmission_interest() || local_bidi.open_notify().has_transmission_interest() ||
         local_uni.blocked().has_transmission_interest() || remote_bidi.max_streams().has_transmission_interest() ||
         remote_uni.max_streams().has_transmission_interest() || remote_bidi.has_pending_credit() ||
         remote_uni.has_pending_credit();
}

bool Controller::has_transmission_interest(transmission::Constraint c) const {
  return local_bidi.blocked().state().is_sendable(c) || local_bidi.open_notify().state().is_sendable(c) ||
         local_uni.blocked().state().is_sendable(c) || remote_bidi.max_streams().state().is_sendable(c) ||
         remote_uni.max_streams().state().is_sendable(c) ||
         (transmission::can_transmit(c) && (remote_bidi.has_pending_credit() || remote_uni.has_pending_credit()));
}

bool Controller::on_transmit(TransmitContext &ctx) {
  if (!has_transmission_interest()) return true;
  const Timestamp now = ctx.current_time();
  if (local_bidi.opened() > 0) {
    if (!sync_done(local_bidi.blocked(), ctx)) return false;
    // Names the newest stream opened here: with local_ as 1 and 3 opened, 1 + 4 * 2 = 9. The
    // opened() test above keeps the subtraction from wrapping.
    local_bidi.open_notify().writer().id =
        VarInt::unchecked(static_cast<uint64_t>(local_) + 4 * (local_bidi.opened() - 1));
    if (!sync_done(local_bidi.open_notify(), ctx)) return false;
  }
  if (remote_bidi.opened() > 0) {
    remote_bidi.on_timeout(now);
    if (!sync_done(remote_bidi.max_streams(), ctx)) return false;
  }
  if (local_uni.opened() > 0 && !sync_done(local_uni.blocked(), ctx)) return false;
  if (remote_uni.opened() > 0) {
    remote_uni.on_timeout(now);
    if (!sync_done(remote_uni.max_streams(), ctx)) return false;
  }
  return true;
}

void Controller::on_packet_ack(const PacketRange &r) {
  local_bidi.open_notify().on_packet_ack(r);
  local_bidi.blocked().on_packet_ack(r);
  remote_bidi.max_streams().on_packet_ack(r);
  local_uni.blocked().on_packet_ack(r);
  remote_uni.max_streams().on_packet_ack(r);
}

void Controller::on_packet_loss(const PacketRange &r) {
  local_bidi.open_notify().on_packet_loss(r);
  local_bidi.blocked().on_packet_loss(r);
  remote_bidi.max_streams().on_packet_loss(r);
  local_uni.blocked().on_packet_loss(r);
  remote_uni.max_streams().on_packet_loss(r);
}

std::optional<Timestamp> Controller::next_expiration() const {
  std::optional<Timestamp> t;
  for (auto c : {local_bidi.blocked().next_expiration(), local_uni.blocked().next_expiration(),
                 remote_bidi.refill_timer(), remote_uni.refill_timer()})
    if (c && (!t || *c < *t)) t = c;
  return t;
}

}  // namespace quic::stream
