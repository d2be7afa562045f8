// Datagram packetization-layer path-MTU discovery (RFC 8899) for one path:
// the path's maximum UDP payload size, the upward search with probe packets,
// confirmation of a configured initial MTU above the base, and the fall back
// to the base on a black hole. Sizes are UDP payload sizes: the MTU less 28
// (IPv4) or 48 (IPv6) header bytes, never below 1200.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/cubic.h"
#include "quic/packet.h"
#include "quic/recovery_events.h"
#include "quic/time.h"

namespace quic::mtu {

struct MssUpdate {
  bool changed = false;
  uint16_t mss = 0;
};

class Controller {
 public:
  enum class State : uint8_t { EarlySearchRequested, Disabled, SearchRequested, Searching, SearchComplete };
  static constexpr uint16_t MIN_STEP = 20;
  static constexpr uint8_t MAX_PROBES = 3;
  static constexpr uint8_t BLACK_HOLE_THRESHOLD = 3;
  static constexpr Duration RAISE_AFTER_SEARCH = Duration::from_secs(600);
  static constexpr Duration RAISE_AFTER_BLACK_HOLE = Duration::from_secs(60);

  Controller(const Config &config, bool ipv6_peer);

  // The path may search now (after an ACK frame on an unlimited path, or a
  // Handshake packet on a peer-validated one).
  void enable();
  // The application space sent the probe of `probed_size()` bytes.
  void on_probe_sent(PacketNumber pn, Timestamp time_sent);
  // A requested probe does not fit the room a datagram may have: the
  // search ends at the current size.
  void on_probe_too_large();
  MssUpdate on_packet_ack(PacketNumber pn, uint16_t sent_bytes, recovery::CubicCongestionController &cc,
                          uint8_t path_id, recovery::event::Publisher &pub);
  MssUpdate on_packet_loss(PacketNumber pn, uint16_t lost_bytes, bool new_loss_burst, Timestamp now,
                           recovery::CubicCongestionController &cc, uint8_t path_id,
                           recovery::event::Publisher &pub);
  // The raise timer (the path manager's timers).
  void on_timeout(Timestamp now);

  State state() const { return state_; }
  bool is_search_requested() const { return state_ == State::SearchRequested; }
  uint16_t max_datagram_size() const { return plpmtu_; }
  uint16_t base_plpmtu() const { return base_plpmtu_; }
  uint16_t max_probe_size() const { return max_probe_size_; }
  uint16_t probed_size() const { return probed_size_; }
  uint16_t search_upper_bound() const { return search_upper_bound_; }
  uint8_t probe_count() const { return probe_count_; }
  uint8_t black_hole_counter() const { return black_hole_counter_; }
  std::optional<PacketNumber> probe_packet() const { return probe_pn_; }
  std::optional<Timestamp> raise_timer() const { return raise_timer_; }
  std::optional<Timestamp> next_expiration() const { return raise_timer_; }
  std::optional<PacketNumber> largest_acked_mtu_sized_packet() const { return largest_acked_mtu_sized_; }

 private:
  void request_or_complete();
  void black_hole(Timestamp now, recovery::CubicCongestionController &cc, uint8_t path_id,
                  recovery::event::Publisher &pub);

  State state_;
  uint16_t base_plpmtu_, plpmtu_, max_probe_size_, probed_size_, search_upper_bound_;
  // The largest datagram of a 1500-byte path, within the maximum.
  uint16_t ethernet_target_ = 0;
  uint8_t probe_count_ = 0;
  uint8_t black_hole_counter_ = 0;
  std::optional<PacketNumber> probe_pn_;
  std::optional<Timestamp> probe_sent_;
  std::optional<PacketNumber> largest_acked_mtu_sized_;
  std::optional<Timestamp> raise_timer_;
};

const char *state_name(Controller::State s);

}  // namespace quic::mtu
