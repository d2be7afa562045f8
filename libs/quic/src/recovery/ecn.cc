/*
 * Chooses the ECN codepoint for outgoing packets and checks the counts a peer reports against what
 * was sent. Testing marks a limited number of packets, Unknown stops marking until an ack
 * validates them, and Capable marks again. A failed check or repeated loss of marked packets leads
 * to Failed, which returns to Testing after a delay. One timer serves two states: in Failed it
 * holds the retest time, in Capable the time of the next deliberate CE mark.
 */
#include "quic/ecn.h"

namespace quic::ecn {

namespace {
constexpr uint64_t ECN_COUNT_MAX = VarInt::MAX;
using E = ExplicitCongestionNotification;
// Tests before adding so that the sum cannot wrap; b must not exceed ECN_COUNT_MAX.
uint64_t ecn_sat_add(uint64_t a, uint64_t b) { return a > ECN_COUNT_MAX - b ? ECN_COUNT_MAX : a + b; }
}  // namespace

void Counts::increment(ExplicitCongestionNotification e) {
  uint64_t *c = e == E::Ect0 ? &ect_0 : e == E::Ect1 ? &ect_1 : e == E::Ce ? &ce : nullptr;
  if (c && *c < ECN_COUNT_MAX) ++*c;
}

uint64_t Counts::get(ExplicitCongestionNotification e) const {
  return e == E::Ect0 ? ect_0 : e == E::Ect1 ? ect_1 : e == E::Ce ? ce : 0;
}

void Counts::saturating_sub(const Counts &o) {
  ect_0 = ect_0 > o.ect_0 ? ect_0 - o.ect_0 : 0;
  ect_1 = ect_1 > o.ect_1 ? ect_1 - o.ect_1 : 0;
  ce = ce > o.ce ? ce - o.ce : 0;
}

const char *state_name(Controller::State s) {
  switch (s) {
    case Controller::State::Testing: return "Testing";
    case Controller::State::Unknown: return "Unknown";
    case Controller::State::Failed: return "Failed";
    case Controller::State::Capable: return "Capable";
  }
  return "Testing";
}

ExplicitCongestionNotification Controller::ecn(Timestamp now) {
  switch (state_) {
    case State::Testing: return E::Ect0;
    case State::Unknown:
    case State::Failed: return E::NotEct;
    case State::Capable:
      if (timer_ && timer_->has_elapsed(now)) {
        // Using up the timer makes this a single CE packet; on_timeout schedules the next one.
        // peek gives the same answer without consuming it.
        timer_.reset();
        return E::Ce;
      }
      return E::Ect0;
  }
  return E::NotEct;
}

ExplicitCongestionNotification Controller::peek(Timestamp now) const {
  switch (state_) {
    case State::Testing: return E::Ect0;
    case State::Unknown:
    case State::Failed: return E::NotEct;
    case State::Capable: return timer_ && timer_->has_elapsed(now) ? E::Ce : E::Ect0;
  }
  return E::NotEct;
}

void Controller::on_packet_sent(ExplicitCongestionNotification e) {
  if (e == E::NotEct || state_ != State::Testing) return;
  ++testing_count_;
  if (testing_count_ >= TESTING_PACKETS) {
    state_ = State::Unknown;
    timer_.reset();
  }
}

void Controller::on_packet_ack(Timestamp time_sent, ExplicitCongestionNotification e) {
  if (e == E::NotEct) return;
  // Only an ack for a packet sent later than any acked before clears the counter, so late acks of
  // old packets prove nothing new.
  if (!last_acked_ecn_packet_time_ || *last_acked_ecn_packet_time_ < time_sent) {
    last_acked_ecn_packet_time_ = time_sent;
    black_hole_counter_ = 0;
  }
}

void Controller::on_packet_loss(Timestamp time_sent, ExplicitCongestionNotification e, Timestamp now) {
  if (state_ == State::Failed) return;
  // Losses of marked packets count only if they were sent after the newest acked one, since that
  // ack shows marked packets were getting through until then.
  if (e != E::NotEct && (!last_acked_ecn_packet_time_ || *last_acked_ecn_packet_time_ < time_sent) &&
      black_hole_counter_ < UINT8_MAX)
    ++black_hole_counter_;
  if (black_hole_counter_ > BLACK_HOLE_THRESHOLD) fail(now);
}

void Controller::fail(Timestamp now) {
  state_ = State::Failed;
  timer_ = now + RETEST;
  black_hole_counter_ = 0;
}

ValidationOutcome Controller::validate(const Counts &newly_acked, const Counts &in_flight, const Counts &baseline,
                                       const std::optional<Counts> &frame_counts, Timestamp now,
                                       Duration smoothed_rtt) {
  if (state_ == State::Failed) return ValidationOutcome::Skipped;
  Counts reported;
  if (frame_counts) {
    reported = *frame_counts;
  } else {
    // Marked packets were acked but the ack carried no counts, so the marks cannot be verified.
    if (newly_acked.any()) {
      fail(now);
      return ValidationOutcome::Failed;
    }
    if (!baseline.any()) return ValidationOutcome::Skipped;
  }
  // Counts must not go backwards. An ack without counts is read as all zeros, so it fails here
  // once a nonzero baseline exists. Passing this test also keeps the subtractions below from
  // wrapping.
  if (reported.ect_0 < baseline.ect_0 || reported.ect_1 < baseline.ect_1 || reported.ce < baseline.ce) {
    fail(now);
    return ValidationOutcome::Failed;
  }
  const uint64_t ect0_inc = reported.ect_0 - baseline.ect_0;
  const uint64_t ect1_inc = reported.ect_1 - baseline.ect_1;
  const uint64_t ce_inc = reported.ce - baseline.ce;
  // The network may turn ECT(0) into CE, so the two increases are added: for 10 newly acked ECT(0)
  // packets, 8 plus 2 CE passes and 7 plus 2 CE fails. An increase beyond the packets in flight
  // fails too.
  if (ce_inc < newly_acked.ce || ecn_sat_add(ect0_inc, ce_inc) < newly_acked.ect_0 || ect0_inc > in_flight.ect_0 ||
      ect1_inc > in_flight.ect_1) {
    fail(now);
    return ValidationOutcome::Failed;
  }
  if (state_ == State::Unknown && newly_acked.ect_0 > 0) {
    state_ = State::Capable;
    timer_ = now + smoothed_rtt * 10;
  }
  // CE marks this endpoint sent itself are discounted; just the excess signals congestion.
  if (state_ == State::Capable && ce_inc > newly_acked.ce) return ValidationOutcome::CongestionExperienced;
  return ValidationOutcome::Passed;
}

void Controller::on_timeout(Timestamp now, Duration smoothed_rtt, random::Generator &rng) {
  if (state_ == State::Failed) {
    if (timer_ && timer_->has_elapsed(now)) {
      state_ = State::Testing;
      testing_count_ = 0;
      black_hole_counter_ = 0;
      timer_.reset();
    }
    return;
  }
  if (state_ == State::Capable && !timer_) {
    uint8_t r[2];
    rng.public_random_fill(r);
    // The remainder is 0 to 90, so the next CE mark comes 10 to 100 smoothed RTTs from now.
    const uint32_t k = 10 + (static_cast<uint16_t>(r[0] | (r[1] << 8)) % 91);
    timer_ = now + smoothed_rtt * k;
  }
}

}  // namespace quic::ecn
