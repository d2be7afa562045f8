// A connection's registries of connection IDs: the IDs it issued to its peer
// (LocalIdRegistry) and the IDs the peer issued to it (PeerIdRegistry). They
// keep the endpoint's routing tables in step through `connection::id::Maps`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quic/codec.h"
#include "quic/connection.h"
#include "quic/error.h"
#include "quic/siphash.h"
#include "quic/time.h"

namespace quic::connection::id {

using ResetToken = std::array<uint8_t, 16>;

// The endpoint tables the registries update: local IDs to the connection
// that owns them, and the peer's stateless reset tokens to the connection
// they belong to.
struct Maps {
  virtual ~Maps() = default;
  // False when another connection holds the ID.
  virtual bool insert_local_id(const LocalId &id, uint64_t internal_id) = 0;
  virtual void remove_local_id(const LocalId &id) = 0;
  virtual void insert_reset_token(const ResetToken &token, uint64_t internal_id) = 0;
  // Only while the token still maps to `internal_id`: a peer may repeat
  // another connection's token, which must not unhook that connection.
  virtual void remove_reset_token(const ResetToken &token, uint64_t internal_id) = 0;
  // The connection the token names, found by hash and compared in constant
  // time.
  virtual std::optional<uint64_t> lookup_reset_token(const ResetToken &token) const = 0;
};

// A peer's reset token hashed under a secret key (the length as an 8-byte
// little-endian word, then the bytes), so that a peer choosing tokens cannot
// aim at collisions; the table's equality compares in constant time, so
// finding a candidate tells nothing about how close a guess came.
struct ResetTokenHash {
  hash::SipKey key = hash::process_key();
  size_t operator()(const ResetToken &t) const;
};
struct ResetTokenEqual {
  bool operator()(const ResetToken &a, const ResetToken &b) const;
};

// The tables under one mutex, shared by the connections of an endpoint.
// Lock order: a connection's registries take this mutex under the
// connection's lock, so whoever holds it never waits for a connection.
class SharedMaps final : public Maps {
 public:
  SharedMaps() = default;
  // Each table hashed under a key of its own (the endpoint's mapper draws
  // one per table).
  SharedMaps(const hash::SipKey &local_id_key, const hash::SipKey &reset_token_key)
      : local_(0, ConnectionIdHash{local_id_key}), tokens_(0, ResetTokenHash{reset_token_key}) {}
  bool insert_local_id(const LocalId &id, uint64_t internal_id) override;
  void remove_local_id(const LocalId &id) override;
  void insert_reset_token(const ResetToken &token, uint64_t internal_id) override;
  void remove_reset_token(const ResetToken &token, uint64_t internal_id) override;
  std::optional<uint64_t> lookup_local_id(const LocalId &id) const;
  std::optional<uint64_t> lookup_reset_token(const ResetToken &token) const override;
  // Removes the token's entry, whichever connection it maps to.
  std::optional<uint64_t> take_reset_token(const ResetToken &token);
  size_t local_id_count() const;
  size_t reset_token_count() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<LocalId, uint64_t, ConnectionIdHash> local_;
  std::unordered_map<ResetToken, uint64_t, ResetTokenHash, ResetTokenEqual> tokens_;
};

enum class Interest : uint8_t { None, NewData, LostData };
inline constexpr Duration RETIREMENT_DELAY = Duration::from_secs(30);

// ---------------------------------------------------------------------------

class LocalIdRegistry {
 public:
  enum class Status : uint8_t { Unsent, LostInFlight, InFlight, Active, Retiring, RetiredByPeer };
  struct Info {
    Status status = Status::Unsent;
    uint64_t packet_number = 0;            // InFlight
    std::optional<Timestamp> deadline;     // Retiring: removal; RetiredByPeer: removal time
    std::optional<Timestamp> retirement;   // when this endpoint asks the peer to retire it
    ResetToken token{};
    uint32_t sequence = 0;
    LocalId id;
  };
  // "Connection ID already in use" / "Invalid sequence number".
  struct Error {
    const char *reason;
    transport::Error to_transport() const;
    friend bool operator==(const Error &a, const Error &b) { return std::string_view(a.reason) == b.reason; }
  };

  LocalIdRegistry(uint64_t internal_id, Maps &maps, const LocalId &handshake_id,
                  std::optional<Timestamp> handshake_expiration, const ResetToken &token, bool rotate_handshake_id);
  LocalIdRegistry(const LocalIdRegistry &) = delete;
  LocalIdRegistry &operator=(const LocalIdRegistry &) = delete;
  ~LocalIdRegistry();

  Result<Ok, Error> register_connection_id(const LocalId &id, std::optional<Timestamp> expiration,
                                                       const ResetToken &token);
  Result<Ok, Error> on_retire_connection_id(uint64_t sequence, const LocalId &packet_destination,
                                                        Duration smoothed_rtt, Timestamp now);
  void on_packet_ack(uint64_t first, uint64_t last);
  void on_packet_loss(uint64_t first, uint64_t last);
  void on_timeout(Timestamp now);
  void on_handshake_confirmed();
  // The NEW_CONNECTION_ID writer marks what it sent.
  void on_transmit(size_t index, uint64_t packet_number);

  std::optional<Timestamp> earliest_pending_time() const;
  Interest transmission_interest() const;
  size_t unretired_count() const;
  void set_active_id_limit(uint64_t peer_limit) { limit_ = static_cast<uint8_t>(std::min<uint64_t>(peer_limit, 3)); }
  uint8_t active_id_limit() const { return limit_; }
  uint32_t retire_prior_to() const { return retire_prior_to_; }
  uint32_t next_sequence() const { return next_sequence_; }
  const std::vector<Info> &entries() const { return entries_; }

 private:
  std::vector<Info> entries_;
  uint64_t internal_id_;
  Maps &maps_;
  uint32_t next_sequence_ = 0;
  uint32_t retire_prior_to_ = 0;
  uint8_t limit_ = 1;
  bool rotate_;
};

// ---------------------------------------------------------------------------

class PeerIdRegistry {
 public:
  enum class Status : uint8_t { Unused, InUse, InUseUntilReplaced, RetirePending, RetireLost, RetireInFlight };
  struct Info {
    Status status = Status::Unused;
    uint64_t packet_number = 0;  // RetireInFlight
    uint32_t sequence = 0;
    std::optional<ResetToken> token;
    PeerId id;
    bool is_active() const {
      return status == Status::Unused || status == Status::InUse || status == Status::InUseUntilReplaced;
    }
  };
  enum class Error : uint8_t { InvalidId, ActiveLimitExceeded, TooManyRetired };
  static const char *reason(Error e);
  // The transport error for frame type NEW_CONNECTION_ID.
  static transport::Error to_transport(Error e);

  static constexpr size_t ACTIVE_LIMIT = 3;
  static constexpr size_t RETIRED_LIMIT = 7;

  // The server's registry, holding the client's source ID.
  PeerIdRegistry(uint64_t internal_id, Maps &maps, const PeerId &client_source_id, bool rotate_handshake_id);
  // The client's registry, empty until the server's first packet.
  PeerIdRegistry(uint64_t internal_id, Maps &maps, bool rotate_handshake_id);
  PeerIdRegistry(const PeerIdRegistry &) = delete;
  PeerIdRegistry &operator=(const PeerIdRegistry &) = delete;
  ~PeerIdRegistry();

  void register_initial_connection_id(const PeerId &server_source_id);
  // The server's transport parameter: the token of its handshake ID, in the
  // endpoint's table while that ID is in use, like the tokens of later IDs.
  void register_initial_stateless_reset_token(const ResetToken &token);
  Result<Ok, Error> on_new_connection_id(const PeerId &id, uint32_t sequence, uint32_t retire_prior_to,
                                                     const ResetToken &token);
  std::optional<PeerId> consume_new_id_for_new_path();
  bool is_active(const PeerId &id) const;
  bool is_empty() const { return entries_.empty(); }
  // Takes every token of the connection out of the endpoint's table: the
  // connection has ended, though its registry may outlive the endpoint's
  // hold on it.
  void forget_reset_tokens();
  void on_packet_ack(uint64_t first, uint64_t last);
  void on_packet_loss(uint64_t first, uint64_t last);
  // The RETIRE_CONNECTION_ID writer marks what it sent.
  void on_transmit(size_t index, uint64_t packet_number);
  Interest transmission_interest() const;
  uint32_t retire_prior_to() const { return retire_prior_to_; }
  const std::vector<Info> &entries() const { return entries_; }

 private:
  // An entry we stop using: RetirePending, its token out of the table.
  void retire(Info &e);
  Maps &maps_;
  uint64_t internal_id_;
  std::vector<Info> entries_;
  uint32_t retire_prior_to_ = 0;
  bool rotate_;
};

}  // namespace quic::connection::id
