// ECN validation of one path (RFC 9000 section 13.4.2, RFC 9002 section 7.1):
// which codepoint our datagrams carry, whether the peer's ACK_ECN counts are
// believable, and when a validated CE increase is a congestion signal.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/inet.h"
#include "quic/packet.h"
#include "quic/time.h"

namespace quic::ecn {

// Counts per codepoint, each saturating at 2^62 - 1.
struct Counts {
  uint64_t ect_0 = 0, ect_1 = 0, ce = 0;
  void increment(ExplicitCongestionNotification e);
  uint64_t get(ExplicitCongestionNotification e) const;
  bool any() const { return ect_0 != 0 || ect_1 != 0 || ce != 0; }
  // Each count less the other's, not below 0.
  void saturating_sub(const Counts &o);
  friend bool operator==(const Counts &, const Counts &) = default;
};

enum class ValidationOutcome : uint8_t { CongestionExperienced, Failed, Passed, Skipped };

class Controller {
 public:
  enum class State : uint8_t { Testing, Unknown, Failed, Capable };
  static constexpr uint8_t TESTING_PACKETS = 10;
  static constexpr uint8_t BLACK_HOLE_THRESHOLD = 10;  // more than 10 counted losses
  static constexpr Duration RETEST = Duration::from_secs(60);

  Controller() = default;

  // The codepoint of the next datagram; a due CE test marks this one CE.
  ExplicitCongestionNotification ecn(Timestamp now);
  // The codepoint `ecn(now)` would give, changing nothing.
  ExplicitCongestionNotification peek(Timestamp now) const;
  void on_packet_sent(ExplicitCongestionNotification e);
  void on_packet_ack(Timestamp time_sent, ExplicitCongestionNotification e);
  void on_packet_loss(Timestamp time_sent, ExplicitCongestionNotification e, Timestamp now);
  // `newly_acked` the codepoints of the packets this ACK frame newly
  // acknowledged; `in_flight` the marked packets in flight before it.
  ValidationOutcome validate(const Counts &newly_acked, const Counts &in_flight, const Counts &baseline,
                             const std::optional<Counts> &frame_counts, Timestamp now, Duration smoothed_rtt);
  // The path manager's timers.
  void on_timeout(Timestamp now, Duration smoothed_rtt, random::Generator &rng);
  // A new active path tests again.
  void restart() { *this = Controller(); }

  State state() const { return state_; }
  uint8_t testing_count() const { return testing_count_; }
  std::optional<Timestamp> retest_time() const { return state_ == State::Failed ? timer_ : std::nullopt; }
  std::optional<Timestamp> ce_test_time() const { return state_ == State::Capable ? timer_ : std::nullopt; }
  std::optional<Timestamp> next_expiration() const { return timer_; }
  uint8_t black_hole_counter() const { return black_hole_counter_; }
  bool is_capable() const { return state_ == State::Capable; }

 private:
  void fail(Timestamp now);
  State state_ = State::Testing;
  uint8_t testing_count_ = 0;
  // The retest time when failed, the CE-test time when capable.
  std::optional<Timestamp> timer_;
  std::optional<Timestamp> last_acked_ecn_packet_time_;
  uint8_t black_hole_counter_ = 0;
};

const char *state_name(Controller::State s);

}  // namespace quic::ecn
