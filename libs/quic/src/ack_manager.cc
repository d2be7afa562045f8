/*
 * Tracks the packets received in one packet number space and decides when an acknowledgement is
 * due. on_processed_packet records the number in ranges_, then either activates state_ or arms the
 * delay timer, which check_delayed_timer later turns into an activation. earliest_ and latest_
 * describe ACK frames already sent. When a packet that carried one is acknowledged, the numbers it
 * reported are pruned from ranges_; when it is lost, they stay and state_ is activated again.
 */
#include "quic/ack_manager.h"

#include <algorithm>

namespace quic::ack {

namespace {
constexpr uint64_t ACKMGR_COUNT_MAX = VarInt::MAX;
void ackmgr_bump(uint64_t &c) {
  if (c < ACKMGR_COUNT_MAX) ++c;
}
}  // namespace

void TransmissionState::on_update(const IntervalSet<PacketNumber> &ranges) {
  if (ranges.is_empty()) {
    kind_ = Kind::Disabled;
    n_ = 0;
    return;
  }
  const uint64_t span = ranges.max_value()->as_u64() - ranges.min_value()->as_u64();
  // More intervals or a wider span raise n_: an interval_len of 4 and a span of 30 give 4 / 2 + 30
  // / 10 = 5. The cap of 10 also keeps the cast to uint8_t lossless.
  const uint64_t n = std::min<uint64_t>(ranges.interval_len() / 2 + span / 10, 10);
  // Any other kind is kept, so an update does not cancel an activation already made.
  if (kind_ == Kind::Disabled) kind_ = Kind::Passive;
  n_ = static_cast<uint8_t>(n);
}

void EcnTally::count(ExplicitCongestionNotification e) {
  switch (e) {
    case ExplicitCongestionNotification::Ect0: ackmgr_bump(ect_0); break;
    case ExplicitCongestionNotification::Ect1: ackmgr_bump(ect_1); break;
    case ExplicitCongestionNotification::Ce: ackmgr_bump(ce); break;
    case ExplicitCongestionNotification::NotEct: break;
  }
}

AckManager::AckManager(PacketNumberSpace space, Settings settings)
    : space_(space),
      settings_(settings),
      largest_in_last_ack_(PacketNumber::create(space, 0)),
      lowest_written_(PacketNumber::create(space, 0)) {
  // insert_packet takes the front interval after a refused insertion, which needs a limit of at
  // least one.
  if (settings.ack_ranges_limit == 0) panic("limit should be nonzero");
  ranges_ = IntervalSet<PacketNumber>::with_limit(settings.ack_ranges_limit);
  scratch_.reserve(settings.ack_ranges_limit);
}

void AckManager::insert_packet(PacketNumber pn) {
  if (ranges_.insert_value(pn).is_ok()) return;
  // Full: the oldest interval gives way only to a packet above it.
  const auto oldest = ranges_.intervals().front();
  // With a limit of 3 and the intervals 2, 5 and 8 held, packet 11 replaces 2, whereas packet 0 is
  // dropped and 2 goes back.
  ranges_.pop_front();
  if (oldest.end < pn) {
    (void)ranges_.insert_value(pn);
  } else {
    (void)ranges_.insert(oldest);
  }
}

void AckManager::on_processed_packet(const ProcessedPacket &p) {
  const PacketNumber pn = p.packet_number;
  // A number below the largest of an ACK frame already sent can arrive after it, unreported by
  // that frame. The lowest such number is kept in `late`, and prune_to stops short of it.
  for (auto *t : {&earliest_, &latest_})
    if (*t && !((*t)->largest_acked < pn) && (!(*t)->late || pn < *(*t)->late)) (*t)->late = pn;
  bool new_largest = true;
  bool gap = false;
  // Read before insert_packet, which could make pn itself the largest. The first packet is no gap
  // whatever its number; after 7, packet 9 is one and packet 8 is not.
  if (auto largest = ranges_.max_value()) {
    new_largest = *largest < pn;
    gap = !(pn.as_u64() == largest->as_u64() + 1);
  }
  insert_packet(pn);
  ecn_.count(p.ecn);
  state_.on_update(ranges_);
  if (packets_since_ack_ < UINT8_MAX) ++packets_since_ack_;
  // ack_delay measures from the arrival of the largest packet, so a reordered lower one must not
  // move this time.
  if (new_largest) largest_received_at_ = p.receive_time;
  if (p.ack_eliciting) {
    if (eliciting_since_ack_ < UINT8_MAX) ++eliciting_since_ack_;
    // Every second ack-eliciting packet is acknowledged at once: with
    // fewer acknowledgements a sender's window of a few packets waits for
    // the delay timer every round trip and loses its ACK clock.
    if (eliciting_since_ack_ >= IMMEDIATE_AFTER_ELICITING || packets_since_ack_ >= 10 || !new_largest || gap || p.ecn == ExplicitCongestionNotification::Ce ||
        p.path_challenge_on_active_path) {
      state_.activate();
    } else if (!delayed_ack_timer_) {
      // Set only while no timer runs, so later packets cannot push the deadline back.
      delayed_ack_timer_ = p.receive_time.saturating_add(settings_.max_ack_delay);
    }
  }
  // An expired timer is noticed on a packet's arrival too, even if on_timeout has not run yet.
  check_delayed_timer(p.receive_time);
}

void AckManager::check_delayed_timer(Timestamp now) {
  if (delayed_ack_timer_ && delayed_ack_timer_->has_elapsed(now)) {
    delayed_ack_timer_.reset();
    state_.activate();
  }
}

void AckManager::on_timeout(Timestamp now) { check_delayed_timer(now); }

VarInt AckManager::ack_delay(Timestamp now) const {
  Duration d;
  if (largest_received_at_ && *largest_received_at_ <= now) d = now - *largest_received_at_;
  return settings_.encode_ack_delay(d);
}

void AckManager::on_packet_ack(ack::set::Set range) {
  if (latest_ && range.contains(latest_->sent_in)) {
    // Copied first, because prune needs the values after both records are reset.
    const AckTransmission t = *latest_;
    latest_.reset();
    earliest_.reset();
    prune(t);
  } else if (earliest_ && range.contains(earliest_->sent_in)) {
    const AckTransmission t = *earliest_;
    earliest_ = latest_;
    prune(t);
  }
}

// A frame that reported 12 to 20 with `late` at 15 allows pruning 12 to 14. With `late` at 12 the
// bound becomes 11, below lowest_reported, and nothing is pruned.
std::optional<PacketNumber> AckManager::AckTransmission::prune_to() const {
  PacketNumber to = largest_acked;
  if (late) {
    if (late->as_u64() == 0) return std::nullopt;
    if (*late < to) to = late->with_number(late->as_u64() - 1);
  }
  if (to < lowest_reported) return std::nullopt;
  return to;
}

void AckManager::prune(const AckTransmission &t) {
  const auto to = t.prune_to();
  if (!to) return;
  // The frame's lowest range began at `lowest_reported`: removing from
  // there up never splits an interval, so the limit cannot refuse it.
  (void)ranges_.remove(t.lowest_reported, *to);
}

void AckManager::on_packet_loss(ack::set::Set range) {
  if (latest_ && range.contains(latest_->sent_in)) {
    latest_.reset();
    earliest_.reset();
  } else if (earliest_ && range.contains(earliest_->sent_in)) {
    earliest_ = latest_;
  } else {
    // A lost packet that carried neither tracked frame calls for no new acknowledgement.
    return;
  }
  state_.on_update(ranges_);
  state_.activate();
}

}  // namespace quic::ack
