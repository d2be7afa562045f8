// One network path of a connection (the local and remote socket addresses a
// datagram travels between) with its recovery state: congestion controller,
// RTT estimator, MTU and ECN controllers, PTO backoff, the anti-amplification
// allowance of an unvalidated server path and the path-validation challenge.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "quic/connection.h"
#include "quic/cubic.h"
#include "quic/ecn.h"
#include "quic/inet.h"
#include "quic/mtu_controller.h"
#include "quic/recovery.h"
#include "quic/value_sync.h"

namespace quic::path {

struct Handle {
  SocketAddress remote;
  SocketAddress local;
};

// Path validation with PATH_CHALLENGE / PATH_RESPONSE.
class Challenge {
 public:
  enum class State : uint8_t { None, Pending, Sent, Abandoned, Validated };
  Challenge() = default;
  // Two PATH_CHALLENGE transmissions; abandoned `abandon` after the first.
  static Challenge create(Duration abandon, const std::array<uint8_t, 8> &data);

  State state() const { return state_; }
  bool is_pending_or_sent() const { return state_ == State::Pending || state_ == State::Sent; }
  bool is_abandoned() const { return state_ == State::Abandoned; }
  bool is_validated() const { return state_ == State::Validated; }
  const std::array<uint8_t, 8> &data() const { return data_; }
  uint8_t remaining_transmissions() const { return remaining_; }
  std::optional<Timestamp> abandon_time() const { return abandon_time_; }
  Duration abandon_duration() const { return abandon_; }
  // Whether a PATH_CHALLENGE should go into the next packet of the path.
  bool wants_transmission() const { return state_ == State::Pending && remaining_ > 0; }
  // A PATH_CHALLENGE was written at `now`.
  void on_transmit(Timestamp now);
  // True when the response's bytes equal the challenge (constant time).
  bool on_validated(const std::array<uint8_t, 8> &response);
  void on_timeout(Timestamp now);
  void abandon() {
    if (is_pending_or_sent()) state_ = State::Abandoned;
    abandon_time_.reset();
  }

 private:
  Duration abandon_;
  std::optional<Timestamp> abandon_time_;
  std::array<uint8_t, 8> data_{};
  State state_ = State::None;
  uint8_t remaining_ = 0;
};

enum class AmplificationOutcome : uint8_t { Unchanged, ActivePathUnblocked, InactivePathUnblocked };

class Path {
 public:
  // A client path is never amplification-limited; a server path is until
  // the peer's address is validated.
  Path(Handle handle, PeerId peer_id, LocalId local_id, recovery::RttEstimator rtt,
       recovery::CubicCongestionController cc, bool peer_validated, const mtu::Config &mtu, uint8_t multiplier,
       bool is_server, uint8_t pto_jitter_percentage = 0);

  // --- recovery
  recovery::CubicCongestionController cc;
  recovery::RttEstimator rtt;
  mtu::Controller mtu;
  ecn::Controller ecn;
  uint32_t pto_backoff = 1;
  // The peer completed address validation (RFC 9002): set on server paths,
  // on client paths once an ACK arrives in the Handshake or 1-RTT space.
  bool peer_validated = false;

  // --- anti-amplification
  bool amplification_limited = false;
  uint32_t tx_allowance = 0;
  uint8_t amplification_multiplier = 3;
  // Limited with nothing left to send.
  bool at_amplification_limit() const { return amplification_limited && tx_allowance == 0; }
  // Bytes received on the path raise the allowance (saturating).
  AmplificationOutcome on_bytes_received(size_t datagram_len);
  // Bytes sent spend it.
  void on_bytes_transmitted(size_t bytes);
  // A Handshake packet arrived: no longer limited; a validated peer starts
  // the MTU search.
  void on_handshake_packet();
  void on_validated();

  // What may be sent on the path: amplification-limited with no allowance
  // left; congestion-limited when the window has no room for a datagram,
  // or retransmission-only while the controller owes its fast
  // retransmission; otherwise none.
  transmission::Constraint transmission_constraint() const;

  // The PTO period: backoff x (smoothed + max(4 x variance, 1 ms) + max_ack_delay), at least 1 ms.
  Duration pto_period() const;
  uint16_t max_datagram_size() const { return mtu.max_datagram_size(); }

  // --- identity
  Handle handle;
  PeerId peer_id;
  LocalId local_id;
  Challenge challenge;
  std::optional<std::array<uint8_t, 8>> pending_response;
  bool activated = false;
  bool active = false;
  uint8_t pto_jitter_percentage = 0;
  bool is_server = false;

  void on_process_local_connection_id(const LocalId &id);
};

}  // namespace quic::path
