// The endpoint's routing of packets to connections: local connection IDs
// (the tables the connection-ID registries keep in step), the client-chosen
// first Destination Connection IDs of a server's new connections, and the
// peers' stateless reset tokens, each table hashed under a key of its own
// drawn from the endpoint's private generator.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "quic/cid_registry.h"
#include "quic/connection.h"
#include "quic/event.h"
#include "quic/packet.h"
#include "quic/siphash.h"

namespace quic::connection {

// Names one connection inside an endpoint for its whole life, in increasing
// order; running out is a broken invariant ("Connection ID overflow").
class InternalConnectionIdGenerator {
 public:
  explicit InternalConnectionIdGenerator(uint64_t first = 0) : next_(first) {}
  uint64_t generate_id();

 private:
  uint64_t next_ = 0;
};

class ConnectionIdMapper {
 public:
  enum class Found : uint8_t { LocalId, InitialId };

  // Draws the tables' keys: eight 8-byte blocks of the private generator,
  // each read big-endian, for the local-ID table, the reset-token table and
  // the two initial-ID tables in that order.
  ConnectionIdMapper(random::Generator &random, event::EndpointType type);

  // The tables the connections' registries update; they outlive no mapper.
  id::SharedMaps &maps() { return *maps_; }
  const id::SharedMaps &maps() const { return *maps_; }
  // The same tables, for a connection that may outlive the mapper.
  std::shared_ptr<id::SharedMaps> shared_maps() const { return maps_; }

  // The connection a packet's Destination Connection ID names: a local ID,
  // or (on a server, for IDs of at least 8 bytes) a client's first ID.
  std::optional<std::pair<uint64_t, Found>> lookup_internal_connection_id(Bytes dcid) const;
  // False, changing nothing, when the ID or the connection already has an
  // entry.
  bool try_insert_initial_id(const InitialId &id, uint64_t internal_id);
  void remove_initial_id(uint64_t internal_id);
  std::optional<uint64_t> remove_internal_connection_id_by_stateless_reset_token(const id::ResetToken &token);
  size_t initial_id_count() const;

 private:
  struct InternalIdHash {
    hash::SipKey key;
    size_t operator()(uint64_t v) const;
  };
  event::EndpointType type_;
  std::shared_ptr<id::SharedMaps> maps_;
  mutable std::mutex initial_mutex_;
  std::unordered_map<InitialId, uint64_t, ConnectionIdHash> initial_;
  std::unordered_map<uint64_t, InitialId, InternalIdHash> initial_inverse_;
};

}  // namespace quic::connection
