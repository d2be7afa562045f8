/*
 * Finds the largest datagram payload a path carries by probing between the confirmed size and an
 * upper bound, halving the gap after each result. A request leads to one probe in flight; its ack
 * raises the confirmed size, and its repeated loss lowers the upper bound. Losses of ordinary
 * large packets are watched as well, and enough of them drop the size to the base and restart the
 * search. Whenever the confirmed size changes after construction, the congestion controller is
 * told.
 */
#include "quic/mtu_controller.h"

#include <algorithm>

namespace quic::mtu {

namespace {
int mtuctl_diff(uint16_t a, uint16_t b) { return static_cast<int>(a) - static_cast<int>(b); }
uint16_t mtuctl_payload(uint16_t mtu, uint16_t overhead) {
  // Converts an MTU to a UDP payload with a floor of 1200: 1500 with an overhead of 28 gives 1472,
  // while 1220 gives 1200 instead of 1192.
  return static_cast<uint16_t>(std::max<int>(static_cast<int>(mtu) - overhead, 1200));
}
}  // namespace

const char *state_name(Controller::State s) {
  switch (s) {
    case Controller::State::EarlySearchRequested: return "EarlySearchRequested";
    case Controller::State::Disabled: return "Disabled";
    case Controller::State::SearchRequested: return "SearchRequested";
    case Controller::State::Searching: return "Searching";
    case Controller::State::SearchComplete: return "SearchComplete";
  }
  return "Disabled";
}

Controller::Controller(const Config &config, bool ipv6_peer) {
  // IP and UDP headers together: 40 + 8 bytes for IPv6, 20 + 8 for IPv4.
  const uint16_t overhead = ipv6_peer ? 48 : 28;
  max_probe_size_ = mtuctl_payload(config.max_mtu, overhead);
  plpmtu_ = mtuctl_payload(config.initial_mtu, overhead);
  base_plpmtu_ = mtuctl_payload(config.base_mtu, overhead);
  ethernet_target_ = std::min<uint16_t>(ipv6_peer ? 1452 : 1472, max_probe_size_);
  // A large initial MTU skips the Ethernet size and starts half-way to the maximum: over IPv4,
  // 1500 with a maximum of 9000 gives 1472 + (8972 - 1472) / 2 = 5222.
  const uint16_t target = config.initial_mtu > 1480
                              ? static_cast<uint16_t>(plpmtu_ + (max_probe_size_ - plpmtu_) / 2)
                              : ethernet_target_;
  probed_size_ = std::min(target, max_probe_size_);
  search_upper_bound_ = max_probe_size_;
  // An initial size above the base is unproven, so the first ack or loss has to settle it before
  // the controller moves on.
  if (base_plpmtu_ < plpmtu_)
    state_ = State::EarlySearchRequested;
  else if (mtuctl_diff(probed_size_, base_plpmtu_) < MIN_STEP)
    state_ = State::SearchComplete;
  else
    state_ = State::Disabled;
}

void Controller::request_or_complete() {
  // A gain smaller than MIN_STEP is not worth a probe. The count restarts because it applies to a
  // single probe size.
  if (mtuctl_diff(probed_size_, plpmtu_) >= MIN_STEP) {
    state_ = State::SearchRequested;
    probe_count_ = 0;
  } else {
    state_ = State::SearchComplete;
  }
}

void Controller::enable() {
  // In the other states the search has already begun or ended, so repeated calls change nothing.
  if (state_ == State::EarlySearchRequested || state_ == State::Disabled) request_or_complete();
}

void Controller::on_probe_sent(PacketNumber pn, Timestamp time_sent) {
  if (state_ != State::SearchRequested) return;
  if (probe_count_ < UINT8_MAX) ++probe_count_;
  // Leaving SearchRequested here limits the search to one outstanding probe.
  state_ = State::Searching;
  probe_pn_ = pn;
  probe_sent_ = time_sent;
}

void Controller::on_probe_too_large() {
  if (state_ == State::SearchRequested) state_ = State::SearchComplete;
}

MssUpdate Controller::on_packet_ack(PacketNumber pn, uint16_t sent_bytes, recovery::CubicCongestionController &cc,
                                    uint8_t path_id, recovery::event::Publisher &pub) {
  using recovery::event::MtuUpdatedCause;
  // An acked packet larger than the base shows that the path carries more than the base, so the
  // initial size is kept. If larger sizes remain to be tried, the controller waits in Disabled for
  // enable.
  if (state_ == State::EarlySearchRequested && sent_bytes > base_plpmtu_) {
    const bool complete = mtuctl_diff(probed_size_, plpmtu_) < MIN_STEP;
    state_ = complete ? State::SearchComplete : State::Disabled;
    pub.on_mtu_updated({path_id, plpmtu_, MtuUpdatedCause::InitialMtuPacketAcknowledged, complete});
  }
  if (state_ == State::Disabled || pn.space() != PacketNumberSpace::ApplicationData) return {false, plpmtu_};
  // A newer ack at full size shows that the path still carries it and clears the black hole
  // evidence.
  if (sent_bytes >= plpmtu_ && (!largest_acked_mtu_sized_ || *largest_acked_mtu_sized_ < pn)) {
    black_hole_counter_ = 0;
    largest_acked_mtu_sized_ = pn;
  }
  if (state_ != State::Searching || !probe_pn_ || !(*probe_pn_ == pn)) return {false, plpmtu_};
  plpmtu_ = probed_size_;
  cc.on_mtu_update(plpmtu_);
  // Uses the size just confirmed as the new lower end: after 5222 is acked with an upper bound of
  // 8972, the next probe is 7097.
  probed_size_ = static_cast<uint16_t>(plpmtu_ + (search_upper_bound_ - plpmtu_) / 2);
  bool complete = false;
  if (mtuctl_diff(probed_size_, plpmtu_) >= MIN_STEP) {
    state_ = State::SearchRequested;
    probe_count_ = 0;
  } else {
    complete = true;
    state_ = State::SearchComplete;
    // Reopens the whole range, so the search started by raise_timer_ can try sizes that failed
    // this time.
    search_upper_bound_ = max_probe_size_;
    probed_size_ = static_cast<uint16_t>(plpmtu_ + (max_probe_size_ - plpmtu_) / 2);
    if (mtuctl_diff(probed_size_, plpmtu_) >= MIN_STEP) raise_timer_ = *probe_sent_ + RAISE_AFTER_SEARCH;
  }
  pub.on_mtu_updated({path_id, plpmtu_, MtuUpdatedCause::ProbeAcknowledged, complete});
  return {true, plpmtu_};
}

MssUpdate Controller::on_packet_loss(PacketNumber pn, uint16_t lost_bytes, bool new_loss_burst, Timestamp now,
                                     recovery::CubicCongestionController &cc, uint8_t path_id,
                                     recovery::event::Publisher &pub) {
  using recovery::event::MtuUpdatedCause;
  // Handshake traffic matters only while the initial size is unproven; otherwise just application
  // packets are judged.
  if (pn.space() != PacketNumberSpace::ApplicationData && state_ != State::EarlySearchRequested)
    return {false, plpmtu_};
  switch (state_) {
    case State::EarlySearchRequested: {
      // No size is checked here: any loss in this state falls back to the base at once, without
      // counting.
      plpmtu_ = base_plpmtu_;
      cc.on_mtu_update(base_plpmtu_);
      const bool complete = mtuctl_diff(probed_size_, base_plpmtu_) < MIN_STEP;
      state_ = complete ? State::SearchComplete : State::Disabled;
      pub.on_mtu_updated({path_id, base_plpmtu_, MtuUpdatedCause::InitialMtuPacketLost, complete});
      return {true, plpmtu_};
    }
    case State::Disabled: return {false, plpmtu_};
    case State::Searching:
      if (probe_pn_ && *probe_pn_ == pn) {
        // The same size is tried again until MAX_PROBES have been sent, as a single loss may be
        // plain congestion.
        if (probe_count_ < MAX_PROBES) {
          state_ = State::SearchRequested;
          return {false, plpmtu_};
        }
        const uint16_t old = probed_size_;
        search_upper_bound_ = old;
        probed_size_ = static_cast<uint16_t>(plpmtu_ + (old - plpmtu_) / 2);
        // With a gap of 40 the next probe is still 20 above the confirmed size; at 39 the step
        // would be 19 and the search ends.
        if (mtuctl_diff(old, plpmtu_) > 39) {
          probe_count_ = 0;
          state_ = State::SearchRequested;
        } else {
          state_ = State::SearchComplete;
          pub.on_mtu_updated({path_id, plpmtu_, MtuUpdatedCause::LargerProbesLost, true});
        }
        return {false, plpmtu_};
      }
      // A lost packet other than the probe goes on to the black hole count.
      break;
    case State::SearchRequested:
    case State::SearchComplete: break;
  }
  // Sizes up to the base are no evidence against the larger size. Counting once per loss burst,
  // and only for packets newer than the last full-size ack, keeps one congestion event from
  // looking like a black hole.
  if (lost_bytes > base_plpmtu_ && lost_bytes <= plpmtu_ && new_loss_burst &&
      (!largest_acked_mtu_sized_ || *largest_acked_mtu_sized_ < pn) && black_hole_counter_ < UINT8_MAX)
    ++black_hole_counter_;
  if (black_hole_counter_ > BLACK_HOLE_THRESHOLD) {
    black_hole(now, cc, path_id, pub);
    return {true, plpmtu_};
  }
  return {false, plpmtu_};
}

void Controller::black_hole(Timestamp now, recovery::CubicCongestionController &cc, uint8_t path_id,
                            recovery::event::Publisher &pub) {
  // Back to the base, which every path carries, and the search starts over
  // at once below the size that stopped working: a path whose MTU fell
  // (a tunnel came up, a route changed) finds its new one within a few
  // round trips instead of sending base-sized datagrams for a minute. The
  // first probe is the largest datagram of an Ethernet path when that is
  // below the lost size, else half-way to it; a search that finds nothing
  // above the base tries again after the raise period.
  const uint16_t lost = plpmtu_;
  black_hole_counter_ = 0;
  largest_acked_mtu_sized_.reset();
  // A late ack or loss of the old probe can then no longer match.
  probe_pn_.reset();
  plpmtu_ = base_plpmtu_;
  cc.on_mtu_update(base_plpmtu_);
  search_upper_bound_ = lost;
  // With an IPv4 base of 1200, losing 8972 probes 1472 next; losing 1472 itself probes 1200 + 272
  // / 2 = 1336.
  probed_size_ = ethernet_target_ < lost ? ethernet_target_
                                         : static_cast<uint16_t>(base_plpmtu_ + (lost - base_plpmtu_) / 2);
  raise_timer_.reset();
  if (mtuctl_diff(probed_size_, base_plpmtu_) >= MIN_STEP) {
    state_ = State::SearchRequested;
    probe_count_ = 0;
  } else {
    state_ = State::SearchComplete;
    // There is no useful step below the lost size, so the range reopens to the maximum and the
    // next attempt waits for the timer.
    search_upper_bound_ = max_probe_size_;
    probed_size_ = static_cast<uint16_t>(base_plpmtu_ + (max_probe_size_ - base_plpmtu_) / 2);
    if (mtuctl_diff(probed_size_, base_plpmtu_) >= MIN_STEP) raise_timer_ = now + RAISE_AFTER_BLACK_HOLE;
  }
  pub.on_mtu_updated({path_id, base_plpmtu_, recovery::event::MtuUpdatedCause::Blackhole,
                      state_ == State::SearchComplete});
}

void Controller::on_timeout(Timestamp now) {
  if (!raise_timer_ || !raise_timer_->has_elapsed(now)) return;
  // Cleared first so that one expiry starts one search, using the probe size chosen when the last
  // search ended.
  raise_timer_.reset();
  request_or_complete();
}

}  // namespace quic::mtu

namespace quic::recovery::event {
const char *mtu_cause_name(MtuUpdatedCause c) {
  switch (c) {
    case MtuUpdatedCause::NewPath: return "NewPath";
    case MtuUpdatedCause::ProbeAcknowledged: return "ProbeAcknowledged";
    case MtuUpdatedCause::Blackhole: return "Blackhole";
    case MtuUpdatedCause::InitialMtuPacketLost: return "InitialMtuPacketLost";
    case MtuUpdatedCause::InitialMtuPacketAcknowledged: return "InitialMtuPacketAcknowledged";
    case MtuUpdatedCause::LargerProbesLost: return "LargerProbesLost";
  }
  return "NewPath";
}
}  // namespace quic::recovery::event
