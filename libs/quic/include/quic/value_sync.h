// Delivery of single-value control frames (MAX_DATA, MAX_STREAMS,
// MAX_STREAM_DATA, the BLOCKED frames, RESET_STREAM, STOP_SENDING, PING,
// HANDSHAKE_DONE): each value is owned by a small sync that remembers whether
// it must be sent, is in flight, was lost or was delivered. A lost value is
// written again from the sync's state (its current value), never from a copy
// of the lost packet.
//
// The syncs are generic over the packet being built and the frame writer:
// - a context `ctx` offers `transmission_constraint()`, `current_time()`
//   (a Timestamp) and `is_ack_eliciting()` (whether the packet already
//   elicits an acknowledgement);
// - a writer offers `write_value_as_frame(value, ctx)`, which writes the
//   frame for the value into the packet and returns its packet number, or
//   nothing when the frame does not fit;
// - acknowledged and lost packet ranges offer `contains(PacketNumber)`.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "quic/packet.h"
#include "quic/time.h"

namespace quic::transmission {

// What may go into the packet being built, from least to most restrictive.
enum class Constraint : uint8_t { None = 0, RetransmissionOnly = 1, CongestionLimited = 2, AmplificationLimited = 3 };
inline constexpr bool can_transmit(Constraint c) { return c == Constraint::None; }
inline constexpr bool can_retransmit(Constraint c) { return c <= Constraint::RetransmissionOnly; }

}  // namespace quic::transmission

namespace quic::sync {

// A timer armed at `target` counts as expired at `now` when target < now + 1 ms.
inline bool timer_expired(Timestamp target, Timestamp now) { return target.as_micros() < now.as_micros() + 1000; }

// The delivery of one value. Values without content use std::monostate.
template <class T>
class DeliveryState {
 public:
  enum class Kind : uint8_t { Idle, Requested, Lost, InFlight, Delivered, Cancelled };

  DeliveryState() = default;
  static DeliveryState requested(T v) { return {Kind::Requested, std::move(v)}; }
  static DeliveryState lost(T v) { return {Kind::Lost, std::move(v)}; }
  static DeliveryState delivered(T v) { return {Kind::Delivered, std::move(v)}; }
  static DeliveryState in_flight(PacketNumber pn, Timestamp sent, T v) {
    DeliveryState s{Kind::InFlight, std::move(v)};
    s.packet_ = pn;
    s.sent_at_ = sent;
    return s;
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The value the state carries (nothing for Idle and a valueless Cancelled).
  const T *value() const { return value_ ? &*value_ : nullptr; }
  PacketNumber packet() const { return packet_; }
  Timestamp sent_at() const { return sent_at_; }

  bool is_sendable(transmission::Constraint c) const {
    return (kind_ == Kind::Requested && transmission::can_transmit(c)) ||
           (kind_ == Kind::Lost && transmission::can_retransmit(c));
  }
  bool has_transmission_interest() const { return kind_ == Kind::Requested || kind_ == Kind::Lost; }
  // Abandons delivery, keeping the last value when there was one.
  void cancel() { kind_ = Kind::Cancelled; }

  friend bool operator==(const DeliveryState &a, const DeliveryState &b) {
    if (a.kind_ != b.kind_ || a.value_ != b.value_) return false;
    return a.kind_ != Kind::InFlight || (a.packet_ == b.packet_ && a.sent_at_ == b.sent_at_);
  }

 private:
  DeliveryState(Kind k, T v) : kind_(k), value_(std::move(v)) {}
  Kind kind_ = Kind::Idle;
  std::optional<T> value_;
  PacketNumber packet_{};
  Timestamp sent_at_{};
};

// A frame without a value that must reach the peer once (PING,
// HANDSHAKE_DONE). While in flight and unconstrained it rides along in every
// packet; the first and the latest packet carrying it are kept.
template <class Writer>
class Flag {
 public:
  enum class Kind : uint8_t { Idle, Requested, Lost, InFlight, Delivered, Cancelled };
  explicit Flag(Writer w = {}) : writer_(std::move(w)) {}

  void send() {
    if (kind_ == Kind::Idle || kind_ == Kind::Delivered) kind_ = Kind::Requested;
  }
  void cancel() { kind_ = Kind::Cancelled; }
  Kind kind() const { return kind_; }
  bool is_delivered() const { return kind_ == Kind::Delivered; }
  bool has_transmission_interest() const { return kind_ == Kind::Requested || kind_ == Kind::Lost; }
  PacketNumber first() const { return first_; }
  PacketNumber latest() const { return latest_; }
  Writer &writer() { return writer_; }

  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    const auto c = ctx.transmission_constraint();
    const bool start = (kind_ == Kind::Requested && transmission::can_transmit(c)) ||
                       (kind_ == Kind::Lost && transmission::can_retransmit(c));
    const bool again = kind_ == Kind::InFlight && transmission::can_transmit(c);
    if (!start && !again) return;
    auto pn = writer_.write_value_as_frame(std::monostate{}, ctx);
    if (!pn) return;
    if (start) {
      kind_ = Kind::InFlight;
      first_ = *pn;
    }
    latest_ = *pn;
  }
  template <class Range>
  void on_packet_ack(const Range &r) {
    if (kind_ == Kind::InFlight && (r.contains(first_) || r.contains(latest_))) kind_ = Kind::Delivered;
  }
  template <class Range>
  void on_packet_loss(const Range &r) {
    if (kind_ != Kind::InFlight || !r.contains(first_)) return;
    first_ = latest_;
    if (r.contains(latest_)) kind_ = Kind::Lost;
  }

 private:
  Kind kind_ = Kind::Idle;
  PacketNumber first_{}, latest_{};
  Writer writer_;
};

// Writes a value as its frame once the state is sendable; on success the
// state goes in flight with the value written.
template <class T, class Writer, class Ctx>
bool transmit_value(DeliveryState<T> &state, const T &value, Writer &writer, Ctx &ctx) {
  if (!state.is_sendable(ctx.transmission_constraint())) return false;
  auto pn = writer.write_value_as_frame(value, ctx);
  if (!pn) return false;
  state = DeliveryState<T>::in_flight(*pn, ctx.current_time(), value);
  return true;
}

// A value delivered once (RESET_STREAM, STOP_SENDING, open notification).
template <class T, class Writer>
class OnceSync {
 public:
  explicit OnceSync(Writer w = {}) : writer_(std::move(w)) {}

  // Asks for delivery of the value (also while an earlier one is in flight:
  // the newest value is the one sent).
  void request(T v) { state_ = DeliveryState<T>::requested(std::move(v)); }
  void cancel() { state_.cancel(); }
  const DeliveryState<T> &state() const { return state_; }
  bool has_transmission_interest() const { return state_.has_transmission_interest(); }
  bool is_delivered() const { return state_.is(DeliveryState<T>::Kind::Delivered); }
  bool is_cancelled() const { return state_.is(DeliveryState<T>::Kind::Cancelled); }
  Writer &writer() { return writer_; }

  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    if (const T *v = state_.value(); v && state_.has_transmission_interest()) {
      T copy = *v;
      transmit_value(state_, copy, writer_, ctx);
    }
  }
  template <class Range>
  void on_packet_ack(const Range &r) {
    if (state_.is(DeliveryState<T>::Kind::InFlight) && r.contains(state_.packet()))
      state_ = DeliveryState<T>::delivered(*state_.value());
  }
  template <class Range>
  void on_packet_loss(const Range &r) {
    if (state_.is(DeliveryState<T>::Kind::InFlight) && r.contains(state_.packet()))
      state_ = DeliveryState<T>::lost(*state_.value());
  }

 private:
  DeliveryState<T> state_;
  Writer writer_;
};

// A BLOCKED value repeated while the owner stays blocked: after each
// transmission or skipped chance the repeat waits period x multiplier, the
// multiplier doubling (up to 65,535) each time.
template <class T, class Writer>
class PeriodicSync {
 public:
  using Kind = typename DeliveryState<T>::Kind;
  explicit PeriodicSync(Duration period, Writer w = {}) : period_(period), writer_(std::move(w)) {}

  // The owner is blocked at `v`.
  void request(T v) {
    value_ = v;
    if (state_.is(Kind::Idle) || state_.is(Kind::Cancelled)) state_ = DeliveryState<T>::requested(std::move(v));
  }
  // The owner is unblocked: nothing more is sent until it blocks again.
  void stop_sync() {
    timer_.reset();
    state_.cancel();
    delivered_once_ = false;
    multiplier_ = 1;
  }
  void cancel() { state_.cancel(); }
  // Later repeats wait the new period (times the multiplier).
  void set_period(Duration period) { period_ = period; }

  const DeliveryState<T> &state() const { return state_; }
  std::optional<Timestamp> next_expiration() const { return timer_; }
  uint16_t multiplier() const { return multiplier_; }
  bool has_transmission_interest() const { return state_.has_transmission_interest(); }
  Writer &writer() { return writer_; }

  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    if (ctx.is_ack_eliciting() && delivered_once_) {
      skip_delivery(ctx.current_time());
      return;
    }
    if (!value_) return;
    T v = *value_;
    if (transmit_value(state_, v, writer_, ctx)) double_multiplier();
  }
  // Postpones instead of sending (the packet elicits an acknowledgement
  // anyway, which tells the peer we are alive).
  void skip_delivery(Timestamp now) {
    const bool pending = state_.is(Kind::Requested) || state_.is(Kind::Lost);
    if (!pending && !state_.is(Kind::Delivered)) return;
    if (pending) state_ = DeliveryState<T>();
    double_multiplier();
    timer_ = now + period_ * multiplier_;
  }
  template <class Range>
  void on_packet_ack(const Range &r) {
    if (!state_.is(Kind::InFlight) || !r.contains(state_.packet())) return;
    const Timestamp sent = state_.sent_at();
    state_ = DeliveryState<T>::delivered(*state_.value());
    delivered_once_ = true;
    timer_ = sent + period_ * multiplier_;
  }
  template <class Range>
  void on_packet_loss(const Range &r) {
    if (state_.is(Kind::InFlight) && r.contains(state_.packet())) state_ = DeliveryState<T>::lost(*state_.value());
  }
  // Re-requests the current value once the timer has expired.
  void on_timeout(Timestamp now) {
    if (!timer_ || !timer_expired(*timer_, now)) return;
    timer_.reset();
    if (value_) state_ = DeliveryState<T>::requested(*value_);
  }

 private:
  void double_multiplier() { multiplier_ = multiplier_ >= 32768 ? 65535 : static_cast<uint16_t>(multiplier_ * 2); }
  DeliveryState<T> state_;
  Duration period_;
  std::optional<T> value_;
  std::optional<Timestamp> timer_;
  uint16_t multiplier_ = 1;
  bool delivered_once_ = false;
  Writer writer_;
};

// A limit that only grows (MAX_DATA, MAX_STREAMS, MAX_STREAM_DATA): an update
// is advertised once the latest value has moved at least `threshold` past
// what the peer has (or what is in flight), and a transmission always writes
// the latest value.
template <class Writer>
class IncrementalValueSync {
 public:
  using Kind = DeliveryState<VarInt>::Kind;
  IncrementalValueSync(VarInt latest, VarInt delivered, VarInt threshold, Writer w = {})
      : latest_(latest), delivered_(delivered), threshold_(threshold), writer_(std::move(w)) {
    if (latest.value() != delivered.value() && latest.value() - delivered.value() >= threshold.value())
      state_ = DeliveryState<VarInt>::requested(latest);
  }

  VarInt latest() const { return latest_; }
  VarInt delivered() const { return delivered_; }
  const DeliveryState<VarInt> &state() const { return state_; }
  bool has_transmission_interest() const { return state_.has_transmission_interest(); }
  Writer &writer() { return writer_; }

  bool should_send_update() const {
    if (state_.is(Kind::Cancelled) || latest_ == delivered_) return false;
    const uint64_t base = state_.is(Kind::InFlight) ? state_.value()->value() : delivered_.value();
    return latest_.value() >= base && latest_.value() - base >= threshold_.value();
  }
  // Raises the latest value (lower values are ignored: limits never shrink).
  void update(VarInt latest) {
    if (latest.value() <= latest_.value()) return;
    latest_ = latest;
    if (should_send_update()) state_ = DeliveryState<VarInt>::requested(latest_);
  }
  void cancel() { state_.cancel(); }

  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    transmit_value(state_, latest_, writer_, ctx);
  }
  template <class Range>
  void on_packet_ack(const Range &r) {
    if (!state_.is(Kind::InFlight) || !r.contains(state_.packet())) return;
    delivered_ = *state_.value();
    state_ = DeliveryState<VarInt>();
  }
  template <class Range>
  void on_packet_loss(const Range &r) {
    if (state_.is(Kind::InFlight) && r.contains(state_.packet())) state_ = DeliveryState<VarInt>::lost(latest_);
  }

 private:
  DeliveryState<VarInt> state_;
  VarInt latest_, delivered_, threshold_;
  Writer writer_;
};

}  // namespace quic::sync
