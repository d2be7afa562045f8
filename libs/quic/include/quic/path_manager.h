// The paths of one connection (RFC 9000 section 9): which is active, the
// validation of new paths, a server's acceptance of a peer's migration, the
// anti-amplification limit of unvalidated addresses, and a peer connection
// ID for every path. A client keeps the path it was created with; only a
// server creates further paths (at most 5, never removed).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quic/cid_registry.h"
#include "quic/error.h"
#include "quic/path.h"
#include "quic/recovery_events.h"

namespace quic::path {

inline constexpr size_t MAX_PATHS = 5;

enum class MigrationRejection : uint8_t { BlockedPort, PortClassChanged, AddressScope };

struct DropReason {
  enum class Kind : uint8_t {
    SourceConnectionIdMismatch,
    InvalidMtuConfiguration,
    UnrecognizedServerAddress,
    RejectedMigration,
    PathLimitExceeded
  } kind;
  std::optional<MigrationRejection> rejection;
  friend bool operator==(const DropReason &, const DropReason &) = default;
};
const char *drop_reason_name(const DropReason &r);

// The migration check of a new remote address against the active one:
// none when the move is acceptable.
std::optional<MigrationRejection> check_migration(const SocketAddress &active_remote, const SocketAddress &new_remote);

// What the manager needs of a datagram's first packet.
struct DatagramInfo {
  SocketAddress remote;
  SocketAddress local;
  std::optional<PeerId> source_connection_id;
  LocalId destination_connection_id;
  size_t datagram_len = 0;
};

// How a server makes a path for a new address.
struct NewPathConfig {
  mtu::Config mtu;
  Duration initial_rtt = recovery::RttEstimator::DEFAULT_INITIAL_RTT;
  recovery::cubic::Endpoint congestion;
  uint8_t amplification_multiplier = 3;
  uint8_t pto_jitter_percentage = 0;
};

class Manager {
 public:
  Manager(Path initial, std::unique_ptr<connection::id::PeerIdRegistry> registry, bool is_server);

  Result<std::pair<uint8_t, AmplificationOutcome>, DropReason> on_datagram_received(
      const DatagramInfo &d, bool handshake_confirmed, const NewPathConfig &config, random::Generator &rng,
      recovery::event::Publisher &pub);

  // After a packet on the path was processed (source ID of its header if any).
  Result<AmplificationOutcome, connection::Error> on_processed_packet(uint8_t path_id,
                                                                      const std::optional<PeerId> &source_id,
                                                                      bool probing_only, random::Generator &rng,
                                                                      recovery::event::Publisher &pub);

  Result<Ok, transport::Error> on_new_connection_id(const PeerId &id, uint32_t sequence, uint32_t retire_prior_to,
                                                    const connection::id::ResetToken &token,
                                                    recovery::event::Publisher &pub);

  Result<AmplificationOutcome, connection::Error> on_timeout(Timestamp now, random::Generator &rng,
                                                             recovery::event::Publisher &pub);

  AmplificationOutcome activate_path(recovery::event::Publisher &pub, uint8_t previous, uint8_t next);
  void set_challenge(uint8_t path_id, random::Generator &rng);

  // A PATH_CHALLENGE arrived on the path: its bytes are echoed.
  void on_path_challenge(uint8_t path_id, const std::array<uint8_t, 8> &data);
  // A PATH_RESPONSE: true when it validated the path (its limit is lifted).
  bool on_path_response(uint8_t path_id, const std::array<uint8_t, 8> &data);

  Path &active_path() { return paths_[active_]; }
  const Path &active_path() const { return paths_[active_]; }
  uint8_t active_path_id() const { return active_; }
  Path &operator[](uint8_t id) { return paths_.at(id); }
  const Path &operator[](uint8_t id) const { return paths_.at(id); }
  size_t size() const { return paths_.size(); }
  std::optional<uint8_t> last_known_validated_path() const { return last_known_validated_; }
  std::optional<uint8_t> pending_unauthenticated_path() const { return pending_unauthenticated_; }
  connection::id::PeerIdRegistry &peer_id_registry() { return *registry_; }
  const connection::id::PeerIdRegistry &peer_id_registry() const { return *registry_; }
  // The earliest timer of any path.
  std::optional<Timestamp> next_expiration() const;

 private:
  recovery::event::PathInfo info(uint8_t id) const;
  std::optional<uint8_t> find_by_remote(const SocketAddress &remote) const;
  void update_local(Path &p, const SocketAddress &local);

  std::vector<Path> paths_;
  std::unique_ptr<connection::id::PeerIdRegistry> registry_;
  uint8_t active_ = 0;
  std::optional<uint8_t> last_known_validated_;
  std::optional<uint8_t> pending_unauthenticated_;
  bool is_server_;
};

}  // namespace quic::path
