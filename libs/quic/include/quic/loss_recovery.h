// Loss recovery of one packet-number space (RFC 9002): the packets we sent
// and still track, ACK frames (RTT samples, newly acknowledged packets, ECN
// validation), loss detection by packet and time thresholds, persistent
// congestion, the loss timer and the probe timeout with its backoff.
//
// The thresholds start at 3 packets and 9/8 of a round trip. A path that
// reorders by more fools them: a packet declared lost is acknowledged
// later (a spurious loss). Each such packet raises the threshold that
// condemned it past what the packet needed: the packet count to twice the
// count by which it was overtaken, plus one (the next reordering tends to
// reach further), up to 256; the time to what its acknowledgement took,
// plus an eighth, up to about 4 round trips (loss::time_threshold). A path
// that keeps reordering stops costing retransmissions and window cuts,
// while loss on a path that does not reorder is still found after 3
// packets or 9/8 of a round trip. The latest 256 lost packets are
// remembered for this; the thresholds never come down within a space. The
// congestion controller hears of each such packet and undoes a cut whose
// losses all turned out spurious.
//
// The manager owns no path. Every call gets the space's recovery context,
// which offers:
//   path::Path &path_mut();            the context's path (sent on / ACK arrived on / active)
//   uint8_t path_id();
//   path::Path &path_mut_by_id(uint8_t);
//   path::Path &active_path_mut();
//   uint8_t active_path_id();
//   bool validate_packet_ack(Timestamp now, ack::set::Set range, std::optional<PacketNumber> lowest_tracked);
//                                      false for a range reaching a packet never sent (or the skipped one)
//   void on_packet_ack(ack::set::Set);     the space's ACK manager prunes its ranges
//   void on_new_packet_ack(ack::set::Set); frame owners release what was delivered
//   void on_packet_loss(ack::set::Set);    frame owners schedule retransmission
//   void on_rtt_update(Timestamp now);
//   bool is_handshake_confirmed();
//   uint32_t quic_version();
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "quic/error.h"
#include "quic/frame.h"
#include "quic/packet.h"
#include "quic/path.h"
#include "quic/pn_map.h"
#include "quic/recovery_events.h"
#include "quic/time.h"
#include "quic/transmission_mode.h"
#include "quic/value_sync.h"

namespace quic::recovery {

struct SentPacketInfo {
  Timestamp time_sent;
  uint16_t sent_bytes = 0;
  uint8_t path_id = 0;
  ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
  transmission::Mode transmission_mode = transmission::Mode::Normal;
  bool congestion_controlled = false;
  bool ack_eliciting = false;
  // More than 65,535 bytes is a broken invariant ("sent_bytes exceeds max UDP payload size").
  static SentPacketInfo create(bool congestion_controlled, uint64_t sent_bytes, Timestamp time_sent,
                               bool ack_eliciting, uint8_t path_id, ExplicitCongestionNotification ecn,
                               transmission::Mode mode);
};

// What the transmission of one packet produced.
struct SentOutcome {
  uint64_t bytes_sent = 0;
  bool ack_eliciting = false;
  bool congestion_controlled = false;
};

// The probe timeout of one space.
class Pto {
 public:
  std::optional<Timestamp> deadline() const { return deadline_; }
  uint8_t probe_count() const { return count_; }
  bool requires_transmission() const { return count_ > 0; }
  void arm(Timestamp t) { deadline_ = t; }
  void disarm() { deadline_.reset(); }
  void require(uint8_t n) { count_ = n; }
  // A probe packet was written.
  void on_probe_sent() {
    if (count_ > 0) --count_;
  }
  void reset() { *this = Pto(); }

 private:
  std::optional<Timestamp> deadline_;
  uint8_t count_ = 0;  // 0: idle
};

enum class ProbeInterest : uint8_t { None, Forced };

// 3 x (smoothed + max(4 x variance, 1 ms) + max_ack_delay), each in whole ms.
Duration persistent_congestion_period(const RttEstimator &rtt);
// The PTO of a path before backoff and jitter (whole µs):
// smoothed + max(4 x variance, 1 ms), plus max_ack_delay in the application space.
Duration pto_base_period(const RttEstimator &rtt, PacketNumberSpace space);
// A path's metrics for the recovery event.
event::RecoveryMetrics recovery_metrics(const path::Path &p, uint8_t path_id);

class Manager {
 public:
  static constexpr uint64_t PACKET_THRESHOLD = 3;
  static constexpr uint64_t MAX_PACKET_THRESHOLD = 256;
  static constexpr size_t REMEMBERED_LOSSES = 256;

  explicit Manager(PacketNumberSpace space) : space_(space) {}

  template <class Ctx>
  void on_packet_sent(PacketNumber pn, const SentOutcome &outcome, Timestamp time_sent,
                      ExplicitCongestionNotification ecn, transmission::Mode mode, std::optional<bool> app_limited,
                      Ctx &ctx, event::Publisher &pub);

  template <class Ctx>
  Result<Ok, transport::Error> on_ack_frame(Timestamp now, const frame::Ack &frame, random::Generator &rng, Ctx &ctx,
                                            event::Publisher &pub);

  template <class Ctx>
  void on_timeout(Timestamp now, random::Generator &rng, uint32_t max_pto_backoff, Ctx &ctx, event::Publisher &pub);

  // Client, after an accepted Retry: the tracked bytes leave flight and
  // tracking starts afresh; nothing is declared lost.
  void on_retry_packet(path::Path &path);
  // Before the space is dropped: the tracked bytes leave flight, not lost.
  void on_packet_number_space_discarded(path::Path &path, uint8_t path_id, event::Publisher &pub);

  void update_pto_timer(const path::Path &path, Timestamp now, bool handshake_confirmed, random::Generator &rng);
  void on_transmit_burst_complete(const path::Path &path, Timestamp now, bool handshake_confirmed,
                                  random::Generator &rng) {
    if (!pto_update_pending_) return;
    pto_update_pending_ = false;
    update_pto_timer(path, now, handshake_confirmed, rng);
  }
  // Callers outside the manager's own operations clear it before update_pto_timer.
  void clear_pto_update_pending() { pto_update_pending_ = false; }

  ProbeInterest probe_interest(transmission::Constraint c) const {
    if (!pto_.requires_transmission() || c == transmission::Constraint::AmplificationLimited)
      return ProbeInterest::None;
    return ProbeInterest::Forced;
  }
  bool has_transmission_interest() const { return pto_.requires_transmission(); }
  bool requires_probe() const { return pto_.requires_transmission(); }
  // The transmitting side wrote a loss-recovery probe.
  void on_probe_sent() { pto_.on_probe_sent(); }

  // The loss timer while armed, else the probe timeout.
  std::optional<Timestamp> next_expiration() const { return loss_timer_ ? loss_timer_ : pto_.deadline(); }

  // The ACK Delay exponent the peer announced (3 until its parameters are known).
  void set_peer_ack_delay_exponent(uint8_t e) { peer_ack_delay_exponent_ = e; }

  PacketNumberSpace space() const { return space_; }
  std::optional<PacketNumber> largest_acked_packet() const { return largest_acked_; }
  std::optional<Timestamp> loss_timer() const { return loss_timer_; }
  const Pto &pto() const { return pto_; }
  std::optional<Timestamp> time_of_last_ack_eliciting_packet() const { return time_of_last_ack_eliciting_; }
  bool pto_update_pending() const { return pto_update_pending_; }
  const ecn::Counts &baseline_ecn_counts() const { return baseline_ecn_; }
  const ecn::Counts &sent_packet_ecn_counts() const { return sent_ecn_; }
  const packet_number::Map<SentPacketInfo> &sent_packets() const { return sent_; }
  size_t tracked_packets() const { return tracked_; }
  size_t ack_eliciting_in_flight() const { return eliciting_in_flight_; }
  // The reordering thresholds in force, and how many packets declared lost
  // were acknowledged later.
  uint64_t packet_threshold() const { return packet_threshold_; }
  Duration reordering_window() const { return reordering_window_; }
  uint64_t spurious_losses() const { return spurious_losses_; }

 private:
  struct Newly {
    PacketNumber pn;
    SentPacketInfo info;
  };
  // A packet declared lost, kept to tell a spurious loss.
  struct Declared {
    PacketNumber pn;
    Timestamp time_sent;
    uint64_t overtaken_by;  // largest acknowledged minus its number when declared
    uint8_t path_id;
    bool by_count, by_time;
    bool congestion;  // counted by the path's congestion controller
  };
  template <class Ctx>
  void detect_and_remove_lost_packets(Timestamp now, Ctx &ctx, event::Publisher &pub);
  template <class Ctx>
  void on_spurious_losses(Timestamp now, ack::set::Set range, Ctx &ctx);
  void forget(const SentPacketInfo &info) {
    --tracked_;
    if (info.ack_eliciting) --eliciting_in_flight_;
  }
  uint32_t tracked_bytes() const;
  event::PacketType packet_type() const {
    return space_ == PacketNumberSpace::Initial     ? event::PacketType::Initial
           : space_ == PacketNumberSpace::Handshake ? event::PacketType::Handshake
                                                    : event::PacketType::OneRtt;
  }

  PacketNumberSpace space_;
  std::optional<PacketNumber> largest_acked_;
  packet_number::Map<SentPacketInfo> sent_;
  size_t tracked_ = 0;
  size_t eliciting_in_flight_ = 0;
  std::optional<Timestamp> loss_timer_;
  Pto pto_;
  std::optional<Timestamp> time_of_last_ack_eliciting_;
  bool pto_update_pending_ = false;
  ecn::Counts baseline_ecn_;
  ecn::Counts sent_ecn_;
  uint8_t peer_ack_delay_exponent_ = 3;
  // Reused per ACK frame: holds 32 entries before the first growth.
  std::vector<Newly> newly_;
  uint64_t packet_threshold_ = PACKET_THRESHOLD;
  Duration reordering_window_;
  uint64_t spurious_losses_ = 0;
  // Ascending by packet number (losses are declared in that order).
  std::deque<Declared> declared_lost_;
};

// ---------------------------------------------------------------------------

template <class Ctx>
void Manager::on_packet_sent(PacketNumber pn, const SentOutcome &outcome, Timestamp time_sent,
                             ExplicitCongestionNotification ecn, transmission::Mode mode,
                             std::optional<bool> app_limited, Ctx &ctx, event::Publisher &) {
  path::Path &path = ctx.path_mut();
  const uint64_t cc_bytes = outcome.congestion_controlled ? outcome.bytes_sent : 0;
  const auto info = SentPacketInfo::create(outcome.congestion_controlled, cc_bytes, time_sent, outcome.ack_eliciting,
                                           ctx.path_id(), ecn, mode);
  path.cc.on_packet_sent(time_sent, cc_bytes, app_limited, path.rtt.smoothed_rtt());
  sent_.insert(pn, info);
  ++tracked_;
  if (info.ack_eliciting) ++eliciting_in_flight_;
  path.ecn.on_packet_sent(ecn);
  sent_ecn_.increment(ecn);
  if (outcome.ack_eliciting) {
    time_of_last_ack_eliciting_ = time_sent;
    pto_update_pending_ = true;
  }
}

template <class Ctx>
Result<Ok, transport::Error> Manager::on_ack_frame(Timestamp now, const frame::Ack &frame, random::Generator &rng,
                                                   Ctx &ctx, event::Publisher &pub) {
  const PacketNumber largest = PacketNumber::create(space_, frame.ranges.largest_acknowledged.value());
  const uint8_t ctx_path = ctx.path_id();
  newly_.clear();
  if (newly_.capacity() < 32) newly_.reserve(32);
  std::optional<size_t> largest_newly;
  bool includes_eliciting = false;

  auto it = frame.ranges.ack_ranges();
  while (auto r = it.next()) {
    if (r->largest < r->smallest) panic("start must be less than or equal to end");
    const ack::set::Set range{PacketNumber::create(space_, r->smallest.value()),
                              PacketNumber::create(space_, r->largest.value())};
    std::optional<PacketNumber> lowest;
    if (!sent_.is_empty()) lowest = sent_.start();
    if (!ctx.validate_packet_ack(now, range, lowest))
      return err(transport::Error::from_code(transport::error::PROTOCOL_VIOLATION,
                                             "received an ACK for a packet that was not sent"));
    ctx.on_packet_ack(range);
    if (!declared_lost_.empty()) on_spurious_losses(now, range, ctx);
    std::optional<PacketNumber> first, last;
    {
      auto removed = sent_.remove_range(range.start, range.end);
      while (auto e = removed.next()) {
        const PacketNumber pn = e->first;
        const SentPacketInfo &info = e->second;
        forget(info);
        newly_.push_back({pn, info});
        if (!largest_newly || newly_[*largest_newly].pn < pn) largest_newly = newly_.size() - 1;
        if (info.ack_eliciting) includes_eliciting = true;
        path::Path &p = ctx.path_mut_by_id(info.path_id);
        p.ecn.on_packet_ack(info.time_sent, info.ecn);
        p.mtu.on_packet_ack(pn, info.sent_bytes, p.cc, info.path_id, pub);
        if (!first) first = pn;
        last = pn;
      }
    }
    if (first) ctx.on_new_packet_ack(ack::set::Set{*first, *last});
  }

  const std::optional<PacketNumber> previous_largest = largest_acked_;
  if (!largest_acked_ || *largest_acked_ < largest) largest_acked_ = largest;

  if (newly_.empty()) {
    pub.on_recovery_metrics(recovery_metrics(ctx.path_mut(), ctx_path));
    return ok;
  }

  const Newly &top = newly_[*largest_newly];
  if (top.pn == largest && includes_eliciting && top.info.path_id == ctx_path) {
    path::Path &p = ctx.path_mut();
    const Duration latest_rtt = now - top.info.time_sent;
    ack::Settings peer;
    peer.ack_delay_exponent = peer_ack_delay_exponent_;
    p.rtt.update_rtt(peer.decode_ack_delay(frame.ack_delay), latest_rtt, now, ctx.is_handshake_confirmed(), space_);
    // The sample may come from a path whose controller has seen no
    // congestion-controlled packet (only ACK-only packets went there while
    // the eliciting one travelled on another path): its slow start has no
    // round to place the sample in, so it is not told.
    if (p.cc.time_of_last_sent_packet()) p.cc.on_rtt_update(top.info.time_sent, now, p.rtt);
    ctx.on_rtt_update(now);
  }

  detect_and_remove_lost_packets(now, ctx, pub);

  ecn::Counts newly_ecn;
  uint64_t ctx_bytes = 0;
  std::optional<Timestamp> newest_ctx_sent;
  for (const Newly &n : newly_) {
    newly_ecn.increment(n.info.ecn);
    path::Path &p = ctx.path_mut_by_id(n.info.path_id);
    if (n.info.path_id == ctx_path) {
      ctx_bytes += n.info.sent_bytes;
      if (!newest_ctx_sent || *newest_ctx_sent < n.info.time_sent) newest_ctx_sent = n.info.time_sent;
    } else if (n.info.sent_bytes > 0) {
      p.cc.on_ack(n.info.time_sent, n.info.sent_bytes, p.rtt, now);
    }
    if (p.peer_validated) p.pto_backoff = 1;
  }

  update_pto_timer(ctx.active_path_mut(), now, ctx.is_handshake_confirmed(), rng);

  if (!previous_largest || !(largest < *previous_largest)) {
    path::Path &p = ctx.path_mut();
    std::optional<ecn::Counts> reported;
    if (frame.ecn_counts)
      reported = ecn::Counts{frame.ecn_counts->ect_0.value(), frame.ecn_counts->ect_1.value(),
                             frame.ecn_counts->ce.value()};
    const auto outcome = p.ecn.validate(newly_ecn, sent_ecn_, baseline_ecn_, reported, now, p.rtt.smoothed_rtt());
    if (outcome == ecn::ValidationOutcome::CongestionExperienced) {
      p.cc.on_congestion_event(now);
      pub.on_congestion(ctx_path, event::CongestionSource::Ecn);
    }
    baseline_ecn_ = reported.value_or(ecn::Counts{});
    sent_ecn_.saturating_sub(newly_ecn);
  }

  if (ctx_bytes > 0) {
    if (!newest_ctx_sent) panic("At least some bytes were acknowledged on the current path");
    path::Path &p = ctx.path_mut();
    p.cc.on_ack(*newest_ctx_sent, ctx_bytes, p.rtt, now);
  }
  pub.on_recovery_metrics(recovery_metrics(ctx.path_mut(), ctx_path));
  return ok;
}

template <class Ctx>
void Manager::detect_and_remove_lost_packets(Timestamp now, Ctx &ctx, event::Publisher &pub) {
  loss_timer_.reset();
  if (!largest_acked_) panic("This function is only called after an ack has been received");
  const PacketNumber largest = *largest_acked_;
  const uint8_t ctx_path = ctx.path_id();

  std::optional<PacketNumber> first_lost, latest_lost;
  // Persistent congestion: the longest run of consecutive lost ack-eliciting packets.
  struct Run {
    Timestamp start, end;
  };
  std::optional<Run> run;
  std::optional<PacketNumber> prev_counted;
  std::optional<Duration> longest;

  if (!sent_.is_empty()) {
    const uint64_t lo = sent_.start().as_u64();
    const uint64_t hi = std::min(sent_.end().as_u64(), largest.as_u64());
    for (uint64_t n = lo; n <= hi && lo <= hi; ++n) {
      const PacketNumber pn = PacketNumber::create(space_, n);
      const SentPacketInfo *info = sent_.get(pn);
      if (!info) continue;
      const path::Path &p = ctx.path_mut_by_id(info->path_id);
      const auto verdict = loss::detect(loss::time_threshold(p.rtt, reordering_window_), info->time_sent,
                                        packet_threshold_, pn, largest, now);
      if (!verdict.lost) {
        loss_timer_ = verdict.lost_time;
        pto_.disarm();
        break;
      }
      const uint64_t overtaken_by = largest.as_u64() - n;
      declared_lost_.push_back(Declared{pn, info->time_sent, overtaken_by, info->path_id,
                                        overtaken_by >= packet_threshold_, verdict.lost_time.has_elapsed(now),
                                        info->sent_bytes > 0 &&
                                            info->transmission_mode != transmission::Mode::MtuProbing});
      if (declared_lost_.size() > REMEMBERED_LOSSES) {
        const Declared &old = declared_lost_.front();
        if (old.congestion) ctx.path_mut_by_id(old.path_id).cc.on_loss_forgotten(old.time_sent);
        declared_lost_.pop_front();
      }
      if (!first_lost) first_lost = pn;
      latest_lost = pn;
      ctx.on_packet_loss(ack::set::Set{pn, pn});
      const auto first_sample = p.rtt.first_rtt_sample();
      if (info->path_id == ctx_path && first_sample && !(info->time_sent < *first_sample) &&
          info->transmission_mode != transmission::Mode::MtuProbing) {
        const bool consecutive = run && prev_counted && prev_counted->as_u64() + 1 == n;
        if (!consecutive) {
          if (info->ack_eliciting)
            run = Run{info->time_sent, info->time_sent};
          else
            run.reset();
        } else if (info->ack_eliciting) {
          run->end = info->time_sent;
        }
        if (run) {
          const Duration d = run->end - run->start;
          if (!longest || !(d < *longest)) longest = d;
        }
        prev_counted = pn;
      }
    }
  }
  if (!first_lost) return;

  bool congestion_loss = false;
  std::optional<PacketNumber> prev;
  auto removed = sent_.remove_range(*first_lost, *latest_lost);
  while (auto e = removed.next()) {
    const PacketNumber pn = e->first;
    const SentPacketInfo info = e->second;
    forget(info);
    path::Path &p = ctx.path_mut_by_id(info.path_id);
    const bool persistent =
        info.path_id == ctx_path && longest && persistent_congestion_period(p.rtt) < *longest;
    const bool new_burst = !prev || prev->as_u64() + 1 != pn.as_u64();
    prev = pn;
    if (info.transmission_mode == transmission::Mode::MtuProbing) {
      p.cc.on_packet_discarded(info.sent_bytes);
    } else if (info.sent_bytes > 0) {
      p.cc.on_packet_lost(info.sent_bytes);
      // One signal per loss episode: further losses of the flight the
      // recovery period answers cut nothing and are not reported again.
      if (p.cc.on_congestion_event(now, info.time_sent)) congestion_loss = true;
      if (persistent) p.cc.on_persistent_congestion();
    }
    event::PacketHeader h{packet_type(), pn.as_u64(), std::nullopt};
    if (space_ != PacketNumberSpace::ApplicationData) h.version = ctx.quic_version();
    pub.on_packet_lost(event::PacketLost{h, info.path_id, info.sent_bytes,
                                         info.transmission_mode == transmission::Mode::MtuProbing});
    p.ecn.on_packet_loss(info.time_sent, info.ecn, now);
    if (persistent) p.rtt.on_persistent_congestion();
    p.mtu.on_packet_loss(pn, info.sent_bytes, new_burst, now, p.cc, info.path_id, pub);
  }
  if (congestion_loss) pub.on_congestion(ctx_path, event::CongestionSource::PacketLoss);
}

template <class Ctx>
void Manager::on_spurious_losses(Timestamp now, ack::set::Set range, Ctx &ctx) {
  auto lo = std::lower_bound(declared_lost_.begin(), declared_lost_.end(), range.start,
                             [](const Declared &d, PacketNumber pn) { return d.pn < pn; });
  auto hi = lo;
  for (; hi != declared_lost_.end() && !(range.end < hi->pn); ++hi) {
    ++spurious_losses_;
    if (hi->congestion) ctx.path_mut_by_id(hi->path_id).cc.on_spurious_loss(hi->time_sent);
    if (hi->by_count) packet_threshold_ = std::clamp(2 * (hi->overtaken_by + 1), packet_threshold_, MAX_PACKET_THRESHOLD);
    if (hi->by_time) {
      const Duration took = now - hi->time_sent;
      reordering_window_ = std::max(reordering_window_, took.saturating_add(took / 8));
    }
  }
  declared_lost_.erase(lo, hi);
}

template <class Ctx>
void Manager::on_timeout(Timestamp now, random::Generator &rng, uint32_t max_pto_backoff, Ctx &ctx,
                         event::Publisher &pub) {
  if (loss_timer_) {
    if (loss_timer_->has_elapsed(now)) {
      loss_timer_.reset();
      detect_and_remove_lost_packets(now, ctx, pub);
      update_pto_timer(ctx.active_path_mut(), now, ctx.is_handshake_confirmed(), rng);
    }
  } else if (pto_.deadline() && pto_.deadline()->has_elapsed(now)) {
    pto_.disarm();
    pto_.require(tracked_ == 0 ? 1 : 2);
    path::Path &active = ctx.active_path_mut();
    const uint64_t doubled = uint64_t{active.pto_backoff} * 2;
    active.pto_backoff = static_cast<uint32_t>(std::min<uint64_t>(doubled, max_pto_backoff));
    pto_update_pending_ = false;
    update_pto_timer(active, now, ctx.is_handshake_confirmed(), rng);
  }
  pub.on_recovery_metrics(recovery_metrics(ctx.path_mut(), ctx.path_id()));
}

}  // namespace quic::recovery
