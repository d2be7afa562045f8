/*
 * Implements parts of a BBR congestion controller: the bandwidth and data volume models, the lower
 * bounds cut after loss or ECN marks, probe scheduling and the initial pacing rate. The congestion
 * state takes an acknowledged packet and its rate sample, passes the sample to the bandwidth
 * model, and at the start of a loss round may lower the bounds held by both models. The bandwidth
 * in use is the filtered maximum limited by those bounds.
 */
#include "quic/bbr.h"

#include <algorithm>
#include <cmath>

namespace quic::recovery::bbr {

namespace {
constexpr Ratio BBR_LOWER_BOUND_BETA{7, 10};

Bandwidth bbr_max(Bandwidth a, Bandwidth b) { return a < b ? b : a; }
Bandwidth bbr_min(Bandwidth a, Bandwidth b) { return a < b ? a : b; }

uint64_t bbr_scale_ecn(uint64_t v, double ecn_alpha) {
  const double r = static_cast<double>(v) * (1.0 - 0.33 * ecn_alpha);
  // The negated test also catches NaN, whose conversion to an integer would be undefined.
  if (!(r > 0)) return 0;
  // As a double this literal rounds up to 2^64, so every value that would not fit in 64 bits stops
  // here.
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}
}  // namespace

uint32_t initial_window(uint16_t mss, const ApplicationSettings &settings) {
  if (settings.initial_congestion_window) return *settings.initial_congestion_window;
  // Ten datagrams, limited to 14720 bytes or two datagrams, whichever is larger: an mss of 1200
  // gives 12000, 1500 gives 14720 and 9000 gives 18000.
  return std::min<uint32_t>(10u * mss, std::max<uint32_t>(14720u, 2u * mss));
}

namespace data_rate {
void Model::update_max_bw(const RateSample &rs) {
  const Bandwidth rate = rs.delivery_rate();
  const auto current = max_bw_filter_.value();
  const bool above = current ? *current < rate : rate != Bandwidth::zero();
  // An app-limited sample can understate the path, so it counts only when it beats the current
  // maximum.
  if (rs.is_app_limited && !above) return;
  max_bw_filter_.update(rate, cycle_count_);
}

void Model::bound_bw_for_model() {
  const auto m = max_bw_filter_.value();
  bw_ = m ? bbr_min(bbr_min(*m, bw_lo_), bw_hi_) : Bandwidth::zero();
}

void Model::update_lower_bound(Bandwidth latest) {
  // Infinity means no bound has been set yet, so the cut starts from the measured maximum.
  if (bw_lo_ == Bandwidth::infinity()) bw_lo_ = max_bw_filter_.value().value_or(Bandwidth::zero());
  // A nonzero bound becomes the larger of the latest rate and 7/10 of itself: from 100, a latest
  // rate of 60 gives 70 and a latest rate of 90 gives 90.
  if (bw_lo_ == Bandwidth::zero())
    bw_lo_ = latest;
  else
    bw_lo_ = bbr_max(latest, bw_lo_ * BBR_LOWER_BOUND_BETA);
}
}  // namespace data_rate

namespace data_volume {
void Model::update_min_rtt(Duration rtt, Timestamp now) {
  probe_rtt_expired_ = probe_rtt_.last_updated && !(now - *probe_rtt_.last_updated < PROBE_RTT_WINDOW);
  // An equal RTT also passes this test and renews the timestamp, so a steady path does not expire.
  if (probe_rtt_expired_ || !probe_rtt_.value || !(*probe_rtt_.value < rtt)) {
    probe_rtt_.value = rtt;
    probe_rtt_.last_updated = now;
  }
  const bool min_expired = min_rtt_.last_updated && !(now - *min_rtt_.last_updated < MIN_RTT_WINDOW);
  // Copies the value with its timestamp, so the age counts from when the RTT was measured.
  if (min_expired || !min_rtt_.value || !(*min_rtt_.value < *probe_rtt_.value)) min_rtt_ = probe_rtt_;
}

void Model::update_ack_aggregation(Bandwidth bw, uint64_t newly_acked, uint32_t cwnd, uint64_t round_count,
                                   Timestamp now) {
  uint64_t expected = 0;
  auto restart = [&] {
    aggregation_start_ = now;
    aggregation_acked_ = 0;
    expected = 0;
  };
  // Infinite bandwidth has to be caught here, before the division by its time per KiB.
  if (!aggregation_start_ || bw == Bandwidth::infinity()) {
    restart();
  } else {
    const u128 ns = (now - *aggregation_start_).as_nanos();
    const uint64_t count = bw.nanos_per_kibibyte();
    expected = ns == 0 ? 0 : static_cast<uint64_t>(std::min<u128>(ns * 1024 / count, UINT64_MAX));
    // Acks have fallen back to the expected rate, so the burst is over. Restarting also zeroes
    // expected, which keeps the subtraction below from wrapping.
    if (aggregation_acked_ <= expected) restart();
  }
  aggregation_acked_ += newly_acked;
  // At 100000 ns per KiB, 1 ms predicts 10240 bytes; with 15000 acked before and 1200 now, the
  // extra is 16200 - 10240 = 5960.
  const uint64_t extra = std::min<uint64_t>(aggregation_acked_ - expected, cwnd);
  extra_acked_filter_.update(extra, round_count);
}
}  // namespace data_volume

namespace congestion {
void State::update(const bandwidth::PacketInfo &packet, const RateSample &rs, uint64_t delivered_bytes,
                   data_rate::Model &rate, data_volume::Model &volume, double ecn_alpha, bool probing_bw,
                   uint32_t cwnd) {
  // Must run first, since the round_start flag tested below belongs to this ack.
  loss_round_.on_ack(packet, delivered_bytes);
  bw_latest_ = bbr_max(bw_latest_, rs.delivery_rate());
  inflight_latest_ = std::max(inflight_latest_, rs.delivered_bytes);
  rate.update_max_bw(rs);
  if (rs.ecn_ce_count > 0) ecn_in_round_ = true;
  if (!loss_round_.round_start || probing_bw) return;
  const uint64_t lo = volume.inflight_lo() == data_volume::Model::UNBOUNDED ? cwnd : volume.inflight_lo();
  if (loss_in_round_) {
    rate.update_lower_bound(bw_latest_);
    // With lo at 100000 and 60000 bytes delivered the bound becomes 70000; an ecn_alpha of 1 with
    // marks in the round lowers it further, to about 67000.
    uint64_t next = std::max<uint64_t>(inflight_latest_, lo * 7 / 10);
    if (ecn_in_round_) next = std::min(next, bbr_scale_ecn(lo, ecn_alpha));
    volume.set_inflight_lo(next);
  } else if (ecn_in_round_) {
    // ECN marks without loss cut the inflight bound but leave the bandwidth bound alone.
    volume.set_inflight_lo(bbr_scale_ecn(lo, ecn_alpha));
  }
}
}  // namespace congestion

namespace probe_bw {
void State::pick_probe_wait(random::Generator &rng) {
  uint8_t b[8];
  rng.public_random_fill(b);
  // Starting at 0 or 1 at random, together with the random wait of 2000 to 3000 ms below, keeps
  // flows from probing in step.
  rounds_since_bw_probe_ = b[0] & 1;
  rng.public_random_fill(b);
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = r << 8 | b[i];
  bw_probe_wait_ = Duration::from_millis(2000 + r % 1001);
}

bool State::is_time_to_probe_bw(uint32_t target_inflight, uint16_t max_datagram_size, Timestamp now) const {
  if (max_datagram_size == 0) panic("max_datagram_size must be nonzero");
  if (cycle_start_ && *cycle_start_ + bw_probe_wait_ < now) return true;
  // Probing is due after about one round per datagram in the target, at most 63: 36000 bytes at
  // 1200 each wait 30 rounds, 120000 bytes wait 63.
  const uint32_t reno_rounds = std::min<uint32_t>(target_inflight / max_datagram_size, 63);
  return rounds_since_bw_probe_ >= reno_rounds;
}
}  // namespace probe_bw

namespace probe_rtt {
void State::handle_probe_rtt(bandwidth::Estimator &estimator, RoundCounter &round, uint32_t probe_rtt_cwnd,
                             uint32_t bytes_in_flight, Timestamp now) {
  estimator.mark_app_limited(bytes_in_flight);
  // The hold time starts once the data in flight has drained to the probe window; done_stamp_ then
  // keeps later calls from restarting it.
  if (!done_stamp_ && bytes_in_flight <= probe_rtt_cwnd) {
    done_stamp_ = now + DURATION;
    round_done_ = false;
    // Ends the round at the present delivery count, so that round_done_ needs a new round start
    // seen on a later call.
    round.set_round_end(estimator.delivered_bytes());
  } else if (done_stamp_ && round.round_start) {
    round_done_ = true;
  }
}
}  // namespace probe_rtt

namespace pacing {
Pacer::Pacer(uint16_t mss, const ApplicationSettings &settings) {
  const uint32_t window = std::max(initial_window(mss, settings), MINIMUM_WINDOW_PACKETS * mss);
  // There is no RTT sample yet, so the starting rate assumes one window per millisecond, before
  // the gain and margin are applied.
  const Bandwidth base = Bandwidth::create(window, Duration::from_millis(1));
  pacing_rate_ = base * STARTUP_GAIN * MARGIN;
  send_quantum_ = 10u * mss;
}
}  // namespace pacing

BbrCongestionController::BbrCongestionController(uint16_t mss, const ApplicationSettings &settings)
    : settings_(settings),
      pacer_(mss, settings),
      congestion_window_(std::max(initial_window(mss, settings), MINIMUM_WINDOW_PACKETS * mss)),
      max_datagram_size_(mss) {}

}  // namespace quic::recovery::bbr
