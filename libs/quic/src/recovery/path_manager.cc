/*
 * Decides which path a datagram belongs to, opens a path when a client's address changes, and
 * switches traffic between paths. on_datagram_received matches a datagram by remote address or
 * creates a path; once its packet has been processed, on_processed_packet starts validation and
 * may make that path active through activate_path. Challenges, responses and timeouts then settle
 * whether the path stays or an earlier validated one returns. Path ids are indexes into paths_,
 * which holds at most MAX_PATHS entries, and active_ names the current one.
 */
#include "quic/path_manager.h"

#include <algorithm>

namespace quic::path {

namespace {
constexpr uint16_t PATHMGR_BLOCKED_PORTS[] = {0, 17, 19, 53, 111, 123, 137, 138, 161, 389, 500};

// Unmaps first, so an IPv4 address carried in IPv6 form gets the scope of its IPv4 part.
std::optional<UnicastScope> pathmgr_scope(const SocketAddress &a) {
  const SocketAddress u = a.unmapped();
  return u.is_ipv6() ? u.v6.ip.unicast_scope() : u.v4.ip.unicast_scope();
}

bool pathmgr_unspecified(const SocketAddress &a) {
  return a.is_ipv6() ? !a.v6.filter_unspecified().has_value() : !a.v4.filter_unspecified().has_value();
}
}  // namespace

const char *drop_reason_name(const DropReason &r) {
  switch (r.kind) {
    case DropReason::Kind::SourceConnectionIdMismatch: return "SourceConnectionIdMismatch";
    case DropReason::Kind::InvalidMtuConfiguration: return "InvalidMtuConfiguration";
    case DropReason::Kind::UnrecognizedServerAddress: return "UnrecognizedServerAddress";
    case DropReason::Kind::RejectedMigration:
      if (!r.rejection) return "RejectedMigration";
      switch (*r.rejection) {
        case MigrationRejection::BlockedPort: return "RejectedMigration(BlockedPort)";
        case MigrationRejection::PortClassChanged: return "RejectedMigration(PortClassChanged)";
        case MigrationRejection::AddressScope: return "RejectedMigration(AddressScope)";
      }
      return "RejectedMigration";
    case DropReason::Kind::PathLimitExceeded: return "PathLimitExceeded";
  }
  return "RejectedMigration";
}

// The first failing test is reported, and nullopt allows the move. Going from remote port 50000 to
// 443 fails the class test, since only 443 is below 1024, while 50000 to 50001 goes on to the
// scope comparison.
std::optional<MigrationRejection> check_migration(const SocketAddress &active_remote, const SocketAddress &new_remote) {
  const uint16_t np = new_remote.port();
  if (std::find(std::begin(PATHMGR_BLOCKED_PORTS), std::end(PATHMGR_BLOCKED_PORTS), np) !=
      std::end(PATHMGR_BLOCKED_PORTS))
    return MigrationRejection::BlockedPort;
  if ((np < 1024) != (active_remote.port() < 1024)) return MigrationRejection::PortClassChanged;
  const auto a = pathmgr_scope(active_remote), b = pathmgr_scope(new_remote);
  if (!a || !b || *a != *b) return MigrationRejection::AddressScope;
  return std::nullopt;
}

Manager::Manager(Path initial, std::unique_ptr<connection::id::PeerIdRegistry> registry, bool is_server)
    : registry_(std::move(registry)), is_server_(is_server) {
  initial.active = true;
  initial.activated = true;
  // Room for the largest number of paths on_datagram_received creates, so a later push_back does
  // not move the entries.
  paths_.reserve(MAX_PATHS);
  paths_.push_back(std::move(initial));
}

recovery::event::PathInfo Manager::info(uint8_t id) const {
  const Path &p = paths_[id];
  return {id, p.handle.local, p.handle.remote, p.local_id, p.peer_id, p.active};
}

// Compares unmapped addresses, so a peer seen as IPv4 and as IPv4-mapped IPv6 finds the same path.
std::optional<uint8_t> Manager::find_by_remote(const SocketAddress &remote) const {
  for (size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i].handle.remote.unmapped_eq(remote)) return static_cast<uint8_t>(i);
  return std::nullopt;
}

void Manager::update_local(Path &p, const SocketAddress &local) {
  // The port first: a bound socket's address has one, and the address
  // comparison (a memcmp call) runs for every datagram otherwise.
  if (!(local.port() == 0 && pathmgr_unspecified(local))) p.handle.local = local;
}

Result<std::pair<uint8_t, AmplificationOutcome>, DropReason> Manager::on_datagram_received(
    const DatagramInfo &d, bool handshake_confirmed, const NewPathConfig &config, random::Generator &,
    recovery::event::Publisher &pub) {
  using K = DropReason::Kind;
  // A client opens no paths here: before confirmation it accepts only the active remote,
  // afterwards any remote it has a path for.
  if (!is_server_) {
    std::optional<uint8_t> id;
    if (!handshake_confirmed) {
      if (active_path().handle.remote.unmapped_eq(d.remote)) id = active_;
    } else {
      id = find_by_remote(d.remote);
    }
    if (!id) return err(DropReason{K::UnrecognizedServerAddress, std::nullopt});
    Path &p = paths_[*id];
    // While the registry is empty there is no settled peer ID to compare with; on_processed_packet
    // stores one.
    if (d.source_connection_id && !registry_->is_empty() && !(*d.source_connection_id == p.peer_id))
      return err(DropReason{K::SourceConnectionIdMismatch, std::nullopt});
    update_local(p, d.local);
    return std::pair{*id, AmplificationOutcome::Unchanged};
  }

  // Before confirmation a datagram counts for the active path whatever its remote address, so no
  // migration can start during the handshake.
  std::optional<uint8_t> id = handshake_confirmed ? find_by_remote(d.remote) : std::optional<uint8_t>(active_);
  if (id) {
    Path &p = paths_[*id];
    if (d.source_connection_id && !(*d.source_connection_id == p.peer_id))
      return err(DropReason{K::SourceConnectionIdMismatch, std::nullopt});
    update_local(p, d.local);
    return std::pair{*id, p.on_bytes_received(d.datagram_len)};
  }

  // A migration attempt.
  const Path &active = active_path();
  if (auto r = check_migration(active.handle.remote, d.remote)) return err(DropReason{K::RejectedMigration, *r});
  // A path that is still unauthenticated gives up its slot to the next attempt, so a burst from
  // changing addresses takes one slot, not one each. With two paths and none pending, new_id is 2;
  // while 2 is pending, another unknown remote overwrites entry 2.
  const uint8_t new_id = pending_unauthenticated_ ? *pending_unauthenticated_ : static_cast<uint8_t>(paths_.size());
  pending_unauthenticated_ = new_id;
  if (new_id >= MAX_PATHS) return err(DropReason{K::PathLimitExceeded, std::nullopt});
  auto rtt = recovery::RttEstimator::for_new_path(active.rtt, config.initial_rtt);
  if (config.mtu.max_mtu == 0) return err(DropReason{K::InvalidMtuConfiguration, std::nullopt});
  auto cc = config.congestion.new_congestion_controller(recovery::PathInfo::create(config.mtu.initial_mtu, d.remote));
  PeerId peer = active.peer_id;
  // A peer that also switched to another of our connection IDs gets a fresh ID in return, so the
  // ID does not link the two paths. Otherwise, or with no spare left, the active path's ID is
  // shared.
  if (!(d.destination_connection_id == active.local_id)) {
    if (auto fresh = registry_->consume_new_id_for_new_path()) peer = *fresh;
  }
  Path created(Handle{d.remote, d.local}, peer, d.destination_connection_id, rtt, std::move(cc), true, config.mtu,
               config.amplification_multiplier, true, config.pto_jitter_percentage);
  const AmplificationOutcome outcome = created.on_bytes_received(d.datagram_len);
  if (new_id < paths_.size())
    paths_[new_id] = std::move(created);
  else
    paths_.push_back(std::move(created));
  pub.on_path_created({info(active_), info(new_id)});
  const Path &np = paths_[new_id];
  pub.on_mtu_updated({new_id, np.mtu.max_datagram_size(), recovery::event::MtuUpdatedCause::NewPath,
                      np.mtu.state() == mtu::Controller::State::SearchComplete});
  return std::pair{new_id, outcome};
}

// The challenge lasts three times the larger probe timeout of the active path and this one: 100 ms
// and 250 ms give 750 ms.
void Manager::set_challenge(uint8_t path_id, random::Generator &rng) {
  std::array<uint8_t, 8> data{};
  rng.public_random_fill(data);
  Path &p = paths_.at(path_id);
  const Duration abandon = std::max(active_path().pto_period(), p.pto_period()).saturating_mul(3);
  p.challenge = Challenge::create(abandon, data);
}

Result<AmplificationOutcome, connection::Error> Manager::on_processed_packet(uint8_t path_id,
                                                                             const std::optional<PeerId> &source_id,
                                                                             bool probing_only, random::Generator &rng,
                                                                             recovery::event::Publisher &pub) {
  Path &p = paths_.at(path_id);
  if (!is_server_ && registry_->is_empty() && source_id) {
    p.peer_id = *source_id;
    registry_->register_initial_connection_id(*source_id);
  }
  // A processed packet ends the slot's reuse, and only now is a challenge worth sending.
  if (pending_unauthenticated_ && *pending_unauthenticated_ == path_id) {
    pending_unauthenticated_.reset();
    set_challenge(path_id, rng);
  }
  // Probing packets alone do not move the connection.
  if (probing_only || path_id == active_) return AmplificationOutcome::Unchanged;

  // The peer migrated to this path.
  if (!registry_->is_active(p.peer_id)) {
    auto fresh = registry_->consume_new_id_for_new_path();
    if (!fresh)
      return err(connection::Error::transport(
          VarInt::unchecked(transport::error::PROTOCOL_VIOLATION), VarInt{},
          "no unused connection IDs remain for the path the peer migrated to", endpoint::Location::Local));
    p.peer_id = *fresh;
  }
  const uint8_t previous = active_;
  Path &old = paths_[previous];
  // Becomes the path on_timeout returns to should the new one fail validation.
  if (!old.amplification_limited) last_known_validated_ = previous;
  // Runs before activate_path, so the old path still counts as active when the challenge period is
  // computed.
  if (!old.challenge.is_pending_or_sent()) set_challenge(previous, rng);
  const AmplificationOutcome outcome = activate_path(pub, previous, path_id);
  Path &now_active = paths_[path_id];
  now_active.ecn.restart();
  // On a validated path the outstanding challenges have nothing left to decide. Otherwise one must
  // be running, since on_timeout falls back only after the active path's challenge is abandoned.
  if (!now_active.amplification_limited) {
    for (auto &q : paths_) q.challenge.abandon();
  } else if (!now_active.challenge.is_pending_or_sent()) {
    set_challenge(path_id, rng);
  }
  return outcome;
}

// The old path's limit is sampled before the switch, so an unblocking is reported only when
// traffic moves from a path that could not send to one that can.
AmplificationOutcome Manager::activate_path(recovery::event::Publisher &pub, uint8_t previous, uint8_t next) {
  Path &old = paths_.at(previous);
  Path &fresh = paths_.at(next);
  const bool was_blocked = old.at_amplification_limit();
  active_ = next;
  old.active = false;
  fresh.active = true;
  fresh.activated = true;
  pub.on_active_path_updated({info(previous), info(next)});
  return was_blocked && !fresh.at_amplification_limit() ? AmplificationOutcome::ActivePathUnblocked
                                                        : AmplificationOutcome::Unchanged;
}

Result<Ok, transport::Error> Manager::on_new_connection_id(const PeerId &id, uint32_t sequence,
                                                           uint32_t retire_prior_to,
                                                           const connection::id::ResetToken &token,
                                                           recovery::event::Publisher &) {
  auto r = registry_->on_new_connection_id(id, sequence, retire_prior_to, token);
  if (!r.is_ok()) return err(connection::id::PeerIdRegistry::to_transport(r.error()));
  // The frame may have retired the ID in use, so the active path takes a spare at once; other
  // paths are checked when they become active.
  if (!registry_->is_active(active_path().peer_id)) {
    auto fresh = registry_->consume_new_id_for_new_path();
    if (!fresh)
      return err(transport::Error::from_code(
          transport::error::PROTOCOL_VIOLATION,
          "A NEW_CONNECTION_ID frame was received that retired the active path's connection ID and no unused "
          "connection IDs remain to replace it"));
    active_path().peer_id = *fresh;
  }
  return ok;
}

Result<AmplificationOutcome, connection::Error> Manager::on_timeout(Timestamp now, random::Generator &rng,
                                                                    recovery::event::Publisher &pub) {
  // Timers run before the fallback test because this very call may abandon the active path's
  // challenge.
  for (auto &p : paths_) {
    p.challenge.on_timeout(now);
    p.mtu.on_timeout(now);
    p.ecn.on_timeout(now, p.rtt.smoothed_rtt(), rng);
  }
  Path &active = active_path();
  if (active.challenge.is_abandoned() && active.amplification_limited) {
    if (!last_known_validated_) return err(connection::Error::of(connection::Error::Kind::NoValidPath));
    const uint8_t back = *last_known_validated_;
    // Used up by the switch: another failure with no validation in between ends in NoValidPath.
    last_known_validated_.reset();
    return activate_path(pub, active_, back);
  }
  return AmplificationOutcome::Unchanged;
}

void Manager::on_path_challenge(uint8_t path_id, const std::array<uint8_t, 8> &data) {
  // Holds one response, so a newer challenge replaces an unanswered one.
  paths_.at(path_id).pending_response = data;
}

bool Manager::on_path_response(uint8_t path_id, const std::array<uint8_t, 8> &data) {
  Path &p = paths_.at(path_id);
  if (!p.challenge.on_validated(data)) return false;
  p.on_validated();
  // A validated path that has never been active does not become the fallback.
  if (p.activated) last_known_validated_ = path_id;
  return true;
}

std::optional<Timestamp> Manager::next_expiration() const {
  std::optional<Timestamp> t;
  auto take = [&](std::optional<Timestamp> x) {
    if (x && (!t || *x < *t)) t = x;
  };
  for (const auto &p : paths_) {
    take(p.challenge.abandon_time());
    take(p.mtu.next_expiration());
    take(p.ecn.retest_time());
  }
  return t;
}

}  // namespace quic::path
