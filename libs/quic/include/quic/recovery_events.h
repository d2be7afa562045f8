// The events of loss recovery and path-MTU discovery, and the publisher that
// receives them. Publishing never fails and never changes the connection;
// every method has an empty default.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/connection.h"
#include "quic/inet.h"
#include "quic/packet.h"
#include "quic/time.h"

namespace quic::recovery::event {

struct RecoveryMetrics {
  uint8_t path_id = 0;
  Duration min_rtt, smoothed_rtt, latest_rtt, rtt_variance, max_ack_delay;
  uint32_t pto_count = 0;
  uint32_t congestion_window = 0;
  uint32_t bytes_in_flight = 0;
  bool congestion_limited = false;
};

enum class CongestionSource : uint8_t { Ecn, PacketLoss };

// The last three are only ever received (a client is told of them).
enum class PacketType : uint8_t { Initial, Handshake, OneRtt, VersionNegotiation, ZeroRtt, Retry };
struct PacketHeader {
  PacketType type = PacketType::OneRtt;
  uint64_t packet_number = 0;
  std::optional<uint32_t> version;  // long-header types only
};

struct PacketLost {
  PacketHeader header;
  uint8_t path_id = 0;
  uint16_t bytes_lost = 0;
  bool is_mtu_probe = false;
};

enum class MtuUpdatedCause : uint8_t {
  NewPath,
  ProbeAcknowledged,
  Blackhole,
  InitialMtuPacketLost,
  InitialMtuPacketAcknowledged,
  LargerProbesLost
};
const char *mtu_cause_name(MtuUpdatedCause c);

struct MtuUpdated {
  uint8_t path_id = 0;
  uint16_t mtu = 0;
  MtuUpdatedCause cause = MtuUpdatedCause::NewPath;
  bool search_complete = false;
};

// One side of a path as the path events describe it.
struct PathInfo {
  uint8_t id = 0;
  SocketAddress local_address, remote_address;
  LocalId local_connection_id;
  PeerId peer_connection_id;
  bool is_active = false;
};
struct PathCreated {
  PathInfo active, created;
};
struct ActivePathUpdated {
  PathInfo previous, active;
};

struct Publisher {
  virtual ~Publisher() = default;
  virtual void on_recovery_metrics(const RecoveryMetrics &) {}
  virtual void on_congestion(uint8_t /*path_id*/, CongestionSource) {}
  virtual void on_packet_lost(const PacketLost &) {}
  virtual void on_mtu_updated(const MtuUpdated &) {}
  virtual void on_path_created(const PathCreated &) {}
  virtual void on_active_path_updated(const ActivePathUpdated &) {}
};

// A publisher that drops everything.
struct NoopPublisher final : Publisher {};

}  // namespace quic::recovery::event
