// Three small state holders the packet spaces share: the handshake from in
// progress to confirmed (RFC 9001 sections 4.1.1-4.1.2, with the server's
// HANDSHAKE_DONE delivery), the application space's keep-alive, and a
// space's transmitted packet numbers with the validation of incoming ACK
// ranges against them.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/error.h"
#include "quic/packet.h"
#include "quic/time.h"
#include "quic/value_sync.h"

namespace quic {

namespace event {
enum class HandshakeStatus : uint8_t { Complete, Confirmed, HandshakeDoneAcked, HandshakeDoneLost };
inline const char *debug(HandshakeStatus s) {
  switch (s) {
    case HandshakeStatus::Complete: return "Complete";
    case HandshakeStatus::Confirmed: return "Confirmed";
    case HandshakeStatus::HandshakeDoneAcked: return "HandshakeDoneAcked";
    case HandshakeStatus::HandshakeDoneLost: return "HandshakeDoneLost";
  }
  return "";
}
}  // namespace event

// A publisher offers `on_handshake_status_updated(event::HandshakeStatus)`.
class HandshakeStatus {
 public:
  enum class State : uint8_t { InProgress, Complete, ConfirmedDonePending, Confirmed };
  enum class Done : uint8_t { Requested, InFlight, Lost, Delivered };

  State state() const { return state_; }
  Done done() const { return done_; }
  bool is_confirmed() const { return state_ == State::ConfirmedDonePending || state_ == State::Confirmed; }
  PacketNumber first() const { return first_; }
  PacketNumber latest() const { return latest_; }

  template <class P>
  void on_handshake_complete(bool is_server, P &pub) {
    if (state_ != State::InProgress) return;
    pub.on_handshake_status_updated(event::HandshakeStatus::Complete);
    if (is_server) {
      pub.on_handshake_status_updated(event::HandshakeStatus::Confirmed);
      state_ = State::ConfirmedDonePending;
      done_ = Done::Requested;
    } else {
      state_ = State::Complete;
    }
  }
  // Client: a HANDSHAKE_DONE frame arrived.
  template <class P>
  void on_handshake_done_received(P &pub) {
    if (state_ != State::Complete) return;
    pub.on_handshake_status_updated(event::HandshakeStatus::HandshakeDoneAcked);
    pub.on_handshake_status_updated(event::HandshakeStatus::Confirmed);
    state_ = State::Confirmed;
  }
  template <class Range, class P>
  void on_packet_ack(const Range &r, P &pub) {
    if (state_ != State::ConfirmedDonePending || done_ != Done::InFlight) return;
    if (!r.contains(first_) && !r.contains(latest_)) return;
    done_ = Done::Delivered;
    pub.on_handshake_status_updated(event::HandshakeStatus::HandshakeDoneAcked);
    state_ = State::Confirmed;
  }
  template <class Range, class P>
  void on_packet_loss(const Range &r, P &pub) {
    if (state_ != State::ConfirmedDonePending || done_ != Done::InFlight) return;
    const bool first_lost = r.contains(first_), latest_lost = r.contains(latest_);
    if (first_lost) first_ = latest_;
    if (latest_lost) done_ = Done::Lost;
    if (first_lost || latest_lost) pub.on_handshake_status_updated(event::HandshakeStatus::HandshakeDoneLost);
  }
  // Writes HANDSHAKE_DONE (0x1e) while it is to be sent, and rides along in
  // every unconstrained packet while it is in flight.
  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    if (state_ != State::ConfirmedDonePending) return;
    const auto c = ctx.transmission_constraint();
    const bool start = (done_ == Done::Requested && transmission::can_transmit(c)) ||
                       (done_ == Done::Lost && transmission::can_retransmit(c));
    const bool again = done_ == Done::InFlight && transmission::can_transmit(c);
    if (!start && !again) return;
    auto pn = write_handshake_done(ctx);
    if (!pn) return;
    if (start) {
      done_ = Done::InFlight;
      first_ = *pn;
    }
    latest_ = *pn;
  }
  bool has_transmission_interest() const {
    return state_ == State::ConfirmedDonePending && (done_ == Done::Requested || done_ == Done::Lost);
  }

 private:
  template <class Ctx>
  static std::optional<PacketNumber> write_handshake_done(Ctx &ctx) {
    if (ctx.remaining_capacity() < 1) return std::nullopt;
    ctx.buffer().write_u8(0x1e);
    ctx.mark_ack_eliciting();
    return ctx.packet_number();
  }
  State state_ = State::InProgress;
  Done done_ = Done::Requested;
  PacketNumber first_{}, latest_{};
};

class KeepAlive {
 public:
  // The period is the configured one, but at most three quarters of the
  // idle timeout when there is one.
  KeepAlive(std::optional<Duration> max_idle_timeout, Duration period);
  Duration period() const { return period_; }
  std::optional<Timestamp> timer() const { return timer_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool e) { enabled_ = e; }
  // An ack-eliciting packet sent, or a packet received and processed.
  void rearm(Timestamp now) { timer_ = now + period_; }
  // True when a PING is due (the timer re-arms).
  bool on_timeout(Timestamp now);

 private:
  Duration period_;
  std::optional<Timestamp> timer_;
  bool enabled_ = false;
};

class TxPacketNumbers {
 public:
  TxPacketNumbers(PacketNumberSpace space, Timestamp now)
      : largest_acked_(PacketNumber::create(space, 0)), largest_acked_time_(now), next_(largest_acked_) {}

  PacketNumber next() const { return next_; }
  PacketNumber largest_acked() const { return largest_acked_; }
  Timestamp largest_acked_time() const { return largest_acked_time_; }
  std::optional<PacketNumber> skipped() const { return skipped_; }
  void set_skipped(PacketNumber pn) { skipped_ = pn; }

  void on_transmit(PacketNumber pn);
  // Checks an acknowledged range [smallest, largest] against what was sent.
  Result<Ok, transport::Error> on_packet_ack(PacketNumber smallest, PacketNumber largest, Timestamp ack_time,
                                             PacketNumber lowest_tracked);

 private:
  PacketNumber largest_acked_;
  Timestamp largest_acked_time_;
  PacketNumber next_;
  std::optional<PacketNumber> skipped_;
};

}  // namespace quic
