// The ACK manager of one packet-number space: which received packet numbers
// we acknowledge, when an ACK frame must go out, its ACK Delay, and when our
// own ACK-only packets get a PING so the peer acknowledges them (and we can
// forget ranges it has seen).
//
// `on_transmit` and `on_transmit_complete` are generic over the packet being
// built; the context offers `remaining_capacity()`, `packet_number()`,
// `current_time()`, `transmission_constraint()`, `transmission_mode()`,
// `buffer()` (the scatter buffer the frames are encoded into),
// `is_ack_eliciting()` and `mark_ack_eliciting()`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quic/frame.h"
#include "quic/inet.h"
#include "quic/interval_set.h"
#include "quic/packet.h"
#include "quic/time.h"
#include "quic/transmission_mode.h"
#include "quic/value_sync.h"

namespace quic::ack {

// Disabled: nothing to acknowledge. Passive(n): ACK frames ride along on
// packets sent anyway. Active(n): an ACK frame must go out now. n further
// packets still carry an ACK after the next one.
class TransmissionState {
 public:
  enum class Kind : uint8_t { Disabled, Passive, Active };
  static TransmissionState disabled() { return {}; }
  static TransmissionState passive(uint8_t n) { return {Kind::Passive, n}; }
  static TransmissionState active(uint8_t n) { return {Kind::Active, n}; }
  Kind kind() const { return kind_; }
  uint8_t count() const { return n_; }
  bool is_disabled() const { return kind_ == Kind::Disabled; }
  bool is_active() const { return kind_ == Kind::Active; }
  bool is_passive() const { return kind_ == Kind::Passive; }

  // Recomputes n from the ranges (or disables on empty ranges).
  void on_update(const IntervalSet<PacketNumber> &ranges);
  void activate() {
    if (kind_ == Kind::Passive) kind_ = Kind::Active;
  }
  // An ACK frame was sent.
  void on_transmit() {
    if (kind_ == Kind::Disabled) return;
    if (n_ == 0) {
      kind_ = Kind::Disabled;
      return;
    }
    kind_ = Kind::Passive;
    --n_;
  }
  friend bool operator==(const TransmissionState &, const TransmissionState &) = default;

 private:
  TransmissionState() = default;
  TransmissionState(Kind k, uint8_t n) : kind_(k), n_(n) {}
  Kind kind_ = Kind::Disabled;
  uint8_t n_ = 0;
};

// What the ACK manager needs of one processed packet.
struct ProcessedPacket {
  PacketNumber packet_number;
  Timestamp receive_time;
  ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
  bool ack_eliciting = false;
  // A PATH_CHALLENGE received on the active path.
  bool path_challenge_on_active_path = false;
};

// The ACK/ACK_ECN counts we report, each saturating at 2^62 - 1.
struct EcnTally {
  uint64_t ect_0 = 0, ect_1 = 0, ce = 0;
  void count(ExplicitCongestionNotification e);
  bool any() const { return ect_0 != 0 || ect_1 != 0 || ce != 0; }
};

class AckManager {
 public:
  // The settings of an Initial or Handshake space: no delay, exponent 0.
  static Settings early_settings() { return Settings{Duration(), 0, 4, 10}; }

  // A zero ranges limit is a broken invariant ("limit should be nonzero").
  AckManager(PacketNumberSpace space, Settings settings);

  void on_processed_packet(const ProcessedPacket &p);

  // Writes the ACK frame into the packet; true when it was written.
  template <class Ctx>
  bool on_transmit(Ctx &ctx);
  // After every other frame of a packet that got an ACK frame.
  template <class Ctx>
  void on_transmit_complete(Ctx &ctx);

  // The ACK Delay field for an ACK written now.
  VarInt ack_delay(Timestamp now) const;
  void on_timeout(Timestamp now);
  std::optional<Timestamp> next_expiration() const { return delayed_ack_timer_; }

  // Our packets the peer acknowledged / that were declared lost.
  void on_packet_ack(ack::set::Set range);
  void on_packet_loss(ack::set::Set range);

  bool has_transmission_interest() const { return state_.is_active(); }

  const TransmissionState &transmission_state() const { return state_; }
  const IntervalSet<PacketNumber> &ack_ranges() const { return ranges_; }
  PacketNumber largest_in_last_ack() const { return largest_in_last_ack_; }
  const Settings &settings() const { return settings_; }
  const EcnTally &ecn_counts() const { return ecn_; }
  uint8_t packets_since_ack() const { return packets_since_ack_; }
  // Ack-eliciting packets processed since an ACK frame was last sent; the
  // second of them makes the ACK immediate (RFC 9000 section 13.2.2).
  uint8_t eliciting_since_ack() const { return eliciting_since_ack_; }
  static constexpr uint8_t IMMEDIATE_AFTER_ELICITING = 2;
  uint8_t acks_without_elicitation() const { return acks_without_elicitation_; }
  PacketNumberSpace space() const { return space_; }

 private:
  // An ack-eliciting packet of ours that carried an ACK frame: once the
  // peer acknowledges it, the ranges that frame reported can go. A packet
  // received after it below its largest (a late one on a reordering path)
  // was not in the frame and stays, as do ranges below the lowest the frame
  // had room for.
  struct AckTransmission {
    PacketNumber sent_in;
    PacketNumber largest_acked;
    PacketNumber lowest_reported;
    std::optional<PacketNumber> late;  // the lowest such packet received since
    // The highest packet number its acknowledgement may remove, if any.
    std::optional<PacketNumber> prune_to() const;
  };
  void prune(const AckTransmission &t);
  // Inserts with the limit rule: the oldest interval gives way to a newer
  // packet, never to an older one.
  void insert_packet(PacketNumber pn);
  void check_delayed_timer(Timestamp now);

  PacketNumberSpace space_;
  Settings settings_;
  TransmissionState state_ = TransmissionState::disabled();
  IntervalSet<PacketNumber> ranges_;
  PacketNumber largest_in_last_ack_;
  std::optional<Timestamp> delayed_ack_timer_;
  std::optional<AckTransmission> earliest_, latest_;
  std::optional<Timestamp> largest_received_at_;
  EcnTally ecn_;
  uint8_t packets_since_ack_ = 0;
  uint8_t eliciting_since_ack_ = 0;
  uint8_t acks_without_elicitation_ = 0;
  // The packet that got the ACK frame, until its transmission completes.
  std::optional<PacketNumber> ack_written_in_;
  PacketNumber lowest_written_;  // the lowest packet number that frame reported
  std::vector<frame::AckRange> scratch_;
};

template <class Ctx>
bool AckManager::on_transmit(Ctx &ctx) {
  if (ranges_.is_empty()) return false;
  if (ctx.transmission_mode() == transmission::Mode::Normal) {
    if (state_.is_disabled()) return false;
    if (state_.is_passive() && !transmission::can_retransmit(ctx.transmission_constraint())) return false;
  }
  scratch_.clear();
  for (const auto &iv : ranges_) scratch_.push_back(frame::AckRange{iv.start.as_varint(), iv.end.as_varint()});
  std::optional<frame::EcnCounts> ecn;
  if (ecn_.any())
    ecn = frame::EcnCounts{VarInt::unchecked(ecn_.ect_0), VarInt::unchecked(ecn_.ect_1), VarInt::unchecked(ecn_.ce)};
  // A frame too large for the room left keeps its newest ranges: the
  // sender learns of the latest packets now and of the older ones from
  // ranges it already got.
  std::span<const frame::AckRange> ranges(scratch_);
  frame::AckFromRanges f{ack_delay(ctx.current_time()), ranges, ecn};
  while (f.encoding_size() > ctx.remaining_capacity()) {
    if (f.ascending.size() == 1) return false;
    f.ascending = f.ascending.subspan(1);
  }
  f.encode(ctx.buffer());
  ack_written_in_ = ctx.packet_number();
  lowest_written_ = PacketNumber::create(space_, f.ascending.front().smallest.value());
  return true;
}

template <class Ctx>
void AckManager::on_transmit_complete(Ctx &ctx) {
  if (!ack_written_in_ || !(*ack_written_in_ == ctx.packet_number())) return;
  ack_written_in_.reset();
  delayed_ack_timer_.reset();
  if (!ctx.is_ack_eliciting()) {
    if (transmission::can_retransmit(ctx.transmission_constraint()) &&
        acks_without_elicitation_ >= settings_.ack_elicitation_interval && ctx.remaining_capacity() >= 1) {
      ctx.buffer().write_u8(0x01);  // PING
      ctx.mark_ack_eliciting();
    } else if (acks_without_elicitation_ < UINT8_MAX) {
      ++acks_without_elicitation_;
    }
  }
  largest_in_last_ack_ = *ranges_.max_value();
  if (ctx.is_ack_eliciting()) {
    acks_without_elicitation_ = 0;
    latest_ = AckTransmission{ctx.packet_number(), largest_in_last_ack_, lowest_written_, std::nullopt};
    if (!earliest_) earliest_ = latest_;
  }
  state_.on_transmit();
  packets_since_ack_ = 0;
  eliciting_since_ack_ = 0;
}

}  // namespace quic::ack
