/*
 * Finds the connection a packet belongs to from its destination connection ID. Each connection has
 * a 64-bit internal ID; maps_ leads to it from local IDs and reset tokens, and initial_ from the
 * ID a client chose for its first packets. initial_inverse_ mirrors initial_ so that an entry can
 * be removed by internal ID, and initial_mutex_ guards the two together.
 */
#include "quic/cid_mapper.h"

#include "wuk/runtime/panic.h"

namespace quic::connection {

namespace {

hash::SipKey mapper_draw_key(random::Generator &random) {
  auto word = [&] {
    uint8_t b[8];
    random.private_random_fill(b);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
  };
  hash::SipKey k;
  k.k0 = word();
  k.k1 = word();
  return k;
}

// RFC 9000's minimum length of a client's first Destination Connection ID.
constexpr size_t kMapperMinInitialIdLen = 8;

}  // namespace

uint64_t InternalConnectionIdGenerator::generate_id() {
  // Checked before the increment, so the counter cannot wrap round to numbers already given out.
  if (next_ == UINT64_MAX) wuk::panic("Connection ID overflow");
  return next_++;
}

size_t ConnectionIdMapper::InternalIdHash::operator()(uint64_t v) const {
  hash::SipHasher13 h(key);
  h.write(&v, sizeof v);  // little-endian on this platform
  return static_cast<size_t>(h.finish());
}

ConnectionIdMapper::ConnectionIdMapper(random::Generator &random, event::EndpointType type) : type_(type) {
  hash::SipKey local = mapper_draw_key(random);
  hash::SipKey tokens = mapper_draw_key(random);
  hash::SipKey forward = mapper_draw_key(random);
  hash::SipKey inverse = mapper_draw_key(random);
  maps_ = std::make_unique<id::SharedMaps>(local, tokens);
  initial_ = decltype(initial_)(0, ConnectionIdHash{forward});
  initial_inverse_ = decltype(initial_inverse_)(0, InternalIdHash{inverse});
}

std::optional<std::pair<uint64_t, ConnectionIdMapper::Found>> ConnectionIdMapper::lookup_internal_connection_id(
    Bytes dcid) const {
  // Local IDs take precedence over initial ones. With none registered, the parse and the second
  // lock are skipped.
  if (maps_->local_id_count() > 0) {
    if (auto id = LocalId::try_from(dcid); id.is_ok()) {
      if (auto hit = maps_->lookup_local_id(id.value())) return std::pair(*hit, Found::LocalId);
    }
  }
  // Only a server receives packets addressed to an ID the client made up, and a shorter ID cannot
  // be one of those.
  if (type_ != event::EndpointType::Server || dcid.size() < kMapperMinInitialIdLen) return std::nullopt;
  auto id = InitialId::try_from(dcid);
  if (id.is_err()) return std::nullopt;
  std::lock_guard l(initial_mutex_);
  auto it = initial_.find(id.value());
  if (it == initial_.end()) return std::nullopt;
  return std::pair(it->second, Found::InitialId);
}

bool ConnectionIdMapper::try_insert_initial_id(const InitialId &id, uint64_t internal_id) {
  std::lock_guard l(initial_mutex_);
  // Checking both directions keeps the maps one-to-one: an ID already present is refused, and so
  // is a second ID for the same connection.
  if (initial_.count(id) || initial_inverse_.count(internal_id)) return false;
  initial_.emplace(id, internal_id);
  initial_inverse_.emplace(internal_id, id);
  return true;
}

void ConnectionIdMapper::remove_initial_id(uint64_t internal_id) {
  std::lock_guard l(initial_mutex_);
  auto it = initial_inverse_.find(internal_id);
  if (it == initial_inverse_.end()) return;
  // The inverse entry holds the key needed here, so it has to be erased last.
  initial_.erase(it->second);
  initial_inverse_.erase(it);
}

std::optional<uint64_t> ConnectionIdMapper::remove_internal_connection_id_by_stateless_reset_token(
    const id::ResetToken &token) {
  return maps_->take_reset_token(token);
}

size_t ConnectionIdMapper::initial_id_count() const {
  std::lock_guard l(initial_mutex_);
  return initial_.size();
}

}  // namespace quic::connection
