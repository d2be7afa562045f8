#include "quic/cubic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quic::recovery {

namespace {
constexpr float C = 0.4f;
constexpr float BETA = 0.7f;
constexpr float RENO_FRIENDLY = 0.5294118f;  // 3 (1 - beta) / (1 + beta)

uint32_t f32_to_u32(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

bool valid_utf8(const char *s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  while (*p) {
    unsigned c = *p;
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || (n == 1 && c < 0xc2) || (n == 3 && c > 0xf4)) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    ++p;
    for (int i = 0; i < n; ++i, ++p) {
      if ((*p >> 6) != 2) return false;
      cp = cp << 6 | (*p & 0x3f);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
  }
  return true;
}
}  // namespace

PathInfo PathInfo::create(uint16_t mtu, const SocketAddress &remote) {
  uint16_t headers = remote.is_ipv6() ? 48 : 28;
  uint16_t payload = mtu > headers ? static_cast<uint16_t>(mtu - headers) : 0;
  return {remote, std::max<uint16_t>(1200, payload)};
}

bool use_hystart_plus_plus() {
  static const bool flag = [] {
    const char *v = std::getenv("JOV_UNSTABLE_USE_HYSTART_PP");
    return v != nullptr && valid_utf8(v);
  }();
  return flag;
}

uint32_t cubic::initial_window(uint16_t mds) {
  uint32_t m = mds;
  return std::min(10 * m, std::max(14720u, 2 * m));
}

// ---------------------------------------------------------------------------
// HybridSlowStart

HybridSlowStart::HybridSlowStart(uint16_t mds, bool hspp) : max_datagram_size(mds), hystart_plus_plus(hspp) {}

void HybridSlowStart::on_rtt_update(float cwnd, Timestamp time_sent, Timestamp time_of_last_sent_packet,
                                    Duration rtt) {
  if (cwnd >= threshold) return;
  if (hystart_plus_plus && threshold < FLT_MAX) return;
  if (!rtt_round_end_time || time_sent >= *rtt_round_end_time) {
    last_min_rtt = cur_min_rtt;
    cur_min_rtt.reset();
    sample_count = 0;
    rtt_round_end_time = time_of_last_sent_packet;
  }
  if (sample_count < 8) cur_min_rtt = cur_min_rtt ? std::min(*cur_min_rtt, rtt) : rtt;
  ++sample_count;
  if (sample_count != 8 || !last_min_rtt) return;
  Duration cur = *cur_min_rtt;
  if (hystart_plus_plus && cwnd >= css_start_window) {
    ++css_round_count;
    if (cur < css_baseline_min_rtt) {
      css_growth_divisor = 1.0f;
      css_start_window = FLT_MAX;
      css_round_count = 0;
    } else if (css_round_count > 4) {
      threshold = cwnd;
      css_growth_divisor = 1.0f;
      css_start_window = FLT_MAX;
    }
    return;
  }
  Duration eta = std::clamp(*last_min_rtt / 8, Duration::from_millis(4), Duration::from_millis(16));
  bool increase = cur >= last_min_rtt->saturating_add(eta);
  if (!increase) return;
  if (!hystart_plus_plus) {
    if (cwnd >= low_ssthresh()) threshold = cwnd;
    return;
  }
  css_start_window = cwnd;
  css_baseline_min_rtt = cur;
  css_growth_divisor = 4.0f;
  css_round_count = 0;
}

void HybridSlowStart::on_congestion_event(float new_threshold) {
  threshold = std::max(std::min(threshold, new_threshold), low_ssthresh());
  css_growth_divisor = 1.0f;
  css_start_window = FLT_MAX;
}

void CongestionAvoidanceTiming::on_window_increase(Timestamp now) {
  if (app_limited_time) {
    Duration idle = app_limited_time->saturating_duration_since(window_increase_time);
    start_time = start_time.saturating_add(idle);
    app_limited_time.reset();
  }
  window_increase_time = now;
}

// ---------------------------------------------------------------------------
// CubicCongestionController

CubicCongestionController::CubicCongestionController(uint16_t mds, std::optional<uint32_t> initial)
    : slow_start_(mds, use_hystart_plus_plus()), max_datagram_size_(mds) {
  uint32_t minimum = f32_to_u32(2.0f * static_cast<float>(mds));
  uint32_t w0 = initial ? *initial : cubic::initial_window(mds);
  window_ = static_cast<float>(std::max(w0, minimum));
}

uint32_t CubicCongestionController::congestion_window() const { return f32_to_u32(window_); }

void CubicCongestionController::enter_congestion_avoidance(Timestamp now) {
  state_ = State::CongestionAvoidance;
  ca_ = CongestionAvoidanceTiming::start(now);
  recovery_start_.reset();
  fast_retransmit_pending_ = false;
}

void CubicCongestionController::on_packet_sent(Timestamp time_sent, uint64_t bytes, std::optional<bool> app_limited,
                                               Duration smoothed_rtt) {
  if (bytes == 0) return;
  if (bytes > UINT32_MAX) panic("bytes sent should not exceed u32::MAX");
  uint32_t b = static_cast<uint32_t>(bytes);
  bytes_in_flight_ = b > UINT32_MAX - bytes_in_flight_ ? UINT32_MAX : bytes_in_flight_ + b;

  if (app_limited && !*app_limited) {
    under_utilized_ = false;
  } else {
    uint32_t w = congestion_window();
    uint32_t available = w > bytes_in_flight_ ? w - bytes_in_flight_ : 0;
    bool half = bytes_in_flight_ < w / 2;
    under_utilized_ = available > 3u * max_datagram_size_ && (half || state_ != State::SlowStart);
  }
  if (state_ == State::Recovery && fast_retransmit_pending_) fast_retransmit_pending_ = false;
  time_of_last_sent_packet_ = time_sent;

  if (smoothed_rtt < Duration::from_millis(2)) return;
  if (burst_capacity_ > 0) {
    burst_capacity_ = burst_capacity_ > b ? burst_capacity_ - b : 0;
    return;
  }
  if (!next_departure_) {
    next_departure_ = time_sent;
  } else {
    uint32_t w = congestion_window();
    u128 per_kib = w == 0 ? ~u128{0} : smoothed_rtt.as_nanos() * 1024 / w;
    // gain 2 in slow start, 5/4 otherwise: divide by the gain
    u128 scaled = state_ == State::SlowStart ? per_kib / 2 : per_kib * 4 / 5;
    u128 burst = u128{10} * max_datagram_size_;
    u128 ns = scaled > (~u128{0}) / burst ? ~u128{0} : scaled * burst;
    ns /= 1024;
    Timestamp next = next_departure_->saturating_add(Duration::from_nanos_u128_saturating(ns));
    next_departure_ = std::max(next, time_sent);
  }
  uint32_t full = 10u * max_datagram_size_;
  burst_capacity_ = full > b ? full - b : 0;
}

void CubicCongestionController::on_rtt_update(Timestamp time_sent, Timestamp now, const RttEstimator &rtt) {
  if (!time_of_last_sent_packet_) panic("At least one packet must be sent to update RTT");
  slow_start_.on_rtt_update(window_, time_sent, *time_of_last_sent_packet_, rtt.latest_rtt());
  if (state_ == State::SlowStart && window_ >= slow_start_.threshold) {
    enter_congestion_avoidance(now);
    w_max_ = window_ / mss();
    w_est_start_ = w_prior_ = w_max_;
    k_ = Duration();
  }
}

void CubicCongestionController::on_ack(Timestamp newest_acked_time_sent, uint64_t bytes_acked,
                                       const RttEstimator &rtt, Timestamp now) {
  max_bytes_in_flight_ = std::max(max_bytes_in_flight_, bytes_in_flight_);
  if (bytes_acked > UINT32_MAX) panic("bytes_acknowledged should not exceed u32::MAX");
  uint32_t b = static_cast<uint32_t>(bytes_acked);
  bytes_in_flight_ = bytes_in_flight_ > b ? bytes_in_flight_ - b : 0;

  if (under_utilized_) {
    if (state_ == State::CongestionAvoidance) ca_->app_limited_time = now;
    return;
  }
  if (state_ == State::Recovery) {
    if (newest_acked_time_sent > *recovery_start_)
      enter_congestion_avoidance(now);
    else
      return;
  }
  float factor = state_ == State::SlowStart ? 2.0f : 1.5f;
  float limit = std::max(factor * static_cast<float>(max_bytes_in_flight_), 2.0f * mss());
  if (window_ >= limit) return;

  if (state_ == State::SlowStart) {
    window_ += static_cast<float>(b) / slow_start_.css_growth_divisor;
    window_ = std::min(window_, limit);
    if (window_ >= slow_start_.threshold) {
      enter_congestion_avoidance(now);
      w_max_ = window_ / mss();
      w_est_start_ = w_prior_ = w_max_;
      k_ = Duration();
    }
    return;
  }

  ca_->on_window_increase(now);
  Duration t_d = ca_->t(now);
  float t = t_d.as_secs_f32();
  float k = k_.as_secs_f32();
  float rtt_s = rtt.min_rtt().as_secs_f32();
  float w_cubic = C * std::pow(t - k, 3.0f) + w_max_;
  float w_est = reno_friendly_window(t, rtt_s);
  float cap = std::min(window_ + static_cast<float>(b) / 2.0f, limit);
  if (w_est > w_cubic) {
    window_ = std::min(w_est * mss(), cap);
    return;
  }
  float t_rtt = t_d.saturating_add(rtt.min_rtt()).as_secs_f32();
  float target = (C * std::pow(t_rtt - k, 3.0f) + w_max_) * mss();
  if (window_ >= target) return;
  window_ = std::min(window_ + (target - window_) / window_ * mss(), cap);
}

// The Reno-friendly estimate in datagrams, t seconds into the epoch (RFC
// 9438 section 4.3): it starts at the window the epoch started with (not
// at w_max x beta, which fast convergence lowers below that window) and
// grows by 3 (1 - beta) / (1 + beta) datagrams per round trip until it
// reaches the window held before the last reduction, then by one.
float CubicCongestionController::reno_friendly_window(float t, float rtt_s) const {
  if (!(rtt_s > 0)) return w_est_start_;
  const float rounds = t / rtt_s;
  const float to_prior = w_prior_ > w_est_start_ ? (w_prior_ - w_est_start_) / RENO_FRIENDLY : 0.0f;
  if (rounds <= to_prior) return w_est_start_ + RENO_FRIENDLY * rounds;
  return std::max(w_prior_, w_est_start_) + (rounds - to_prior);
}

bool CubicCongestionController::on_congestion_event(Timestamp event_time, std::optional<Timestamp> time_sent) {
  // Losses reach us in the order of their packets, so the latest send time
  // seen before a cut bounds what an undo record may claim (below).
  const std::optional<Timestamp> floor = latest_loss_sent_;
  if (time_sent && (!latest_loss_sent_ || *latest_loss_sent_ < *time_sent)) latest_loss_sent_ = time_sent;
  // One reduction per recovery period: while the period lasts, a loss cuts
  // nothing, whichever flight it belongs to. After it, a lost packet sent
  // before the period began still belongs to the flight that period
  // answered (RFC 9002 section 7.3.2): found late, it cuts nothing either.
  // Only a packet sent after the period began, lost once it ended, starts
  // a new episode. CE marks carry no send time and count once per period.
  const bool in_recovery = state_ == State::Recovery;
  const bool answered_flight = time_sent && last_recovery_start_ && !(*last_recovery_start_ < *time_sent);
  if (in_recovery) max_bytes_in_flight_ = 0;
  if (in_recovery || answered_flight) {
    // A loss the last cut did not answer with a reduction still keeps it
    // from being undone until that loss, too, turns out spurious.
    if (time_sent && undo_ && undo_->counts(*time_sent)) ++undo_->losses;
    return false;
  }
  max_bytes_in_flight_ = 0;
  // The record counts the losses sent after every loss seen before the
  // cut: a loss counted in an earlier record (or in none) can never be
  // taken for one of this cut's. A cut whose own loss is not newer than
  // those keeps no record, so it is never undone.
  const std::optional<Timestamp> bound =
      !floor ? last_recovery_start_ : !last_recovery_start_ ? floor : std::max(*floor, *last_recovery_start_);
  if (time_sent && (!bound || *bound < *time_sent))
    undo_ = Undo{window_, w_max_, w_last_max_, w_est_start_, w_prior_, k_, slow_start_, state_, ca_,
                 last_recovery_start_, bound, 1};
  else
    undo_.reset();  // a CE mark is no loss that could turn out spurious
  state_ = State::Recovery;
  recovery_start_ = event_time;
  last_recovery_start_ = event_time;
  fast_retransmit_pending_ = true;
  ca_.reset();
  float w = window_ / mss();
  w_max_ = w_last_max_ > w ? std::max(w * (1.0f + BETA) / 2.0f, 2.0f) : w;
  w_last_max_ = w;
  w_prior_ = w;
  window_ = std::max(window_ * BETA, 2.0f * mss());
  w_est_start_ = window_ / mss();
  float q = (w_max_ - window_ / mss()) / C;
  // Not reachable below 0 (the window never drops under two datagrams); clamp
  // rather than stop.
  k_ = Duration::from_secs_f32(std::cbrt(std::max(q, 0.0f)));
  slow_start_.on_congestion_event(window_);
  return true;
}

void CubicCongestionController::on_spurious_loss(Timestamp time_sent) {
  // Only the losses the last record counted.
  if (!undo_ || !undo_->counts(time_sent)) return;
  if (--undo_->losses > 0) return;
  const Undo u = *undo_;
  undo_.reset();
  // The window may have grown past the old one since the period ended.
  if (!(window_ < u.window)) return;
  window_ = u.window;
  w_max_ = u.w_max;
  w_last_max_ = u.w_last_max;
  w_est_start_ = u.w_est_start;
  w_prior_ = u.w_prior;
  k_ = u.k;
  slow_start_ = u.slow_start;
  state_ = u.state == State::Recovery ? State::CongestionAvoidance : u.state;
  ca_ = u.ca;
  if (state_ == State::CongestionAvoidance && !ca_) ca_ = CongestionAvoidanceTiming::start(time_sent);
  recovery_start_.reset();
  last_recovery_start_ = u.previous_recovery_start;
  fast_retransmit_pending_ = false;
}

void CubicCongestionController::on_loss_forgotten(Timestamp time_sent) {
  if (undo_ && undo_->counts(time_sent)) undo_.reset();
}

void CubicCongestionController::on_packet_discarded(uint32_t bytes) {
  bytes_in_flight_ = bytes_in_flight_ > bytes ? bytes_in_flight_ - bytes : 0;
  if (state_ == State::Recovery) fast_retransmit_pending_ = false;
}

void CubicCongestionController::on_mtu_update(uint16_t mds) {
  uint16_t old = max_datagram_size_;
  max_datagram_size_ = mds;
  uint32_t scaled = f32_to_u32(window_ / static_cast<float>(old) * static_cast<float>(mds));
  uint32_t floor = std::max(2u * mds, cubic::initial_window(mds));
  window_ = static_cast<float>(std::max(scaled, floor));
}

void CubicCongestionController::on_persistent_congestion() {
  window_ = 2.0f * mss();
  state_ = State::SlowStart;
  ca_.reset();
  recovery_start_.reset();
  last_recovery_start_.reset();
  undo_.reset();
  fast_retransmit_pending_ = false;
  k_ = Duration();
  w_max_ = 0;
  w_last_max_ = 0;
  w_est_start_ = w_prior_ = 0;
}

}  // namespace quic::recovery
