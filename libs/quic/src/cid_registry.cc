/*
 * Manages the connection IDs of a connection in both directions and the endpoint-wide tables that
 * lead from them to it. LocalIdRegistry holds the IDs issued to the peer, PeerIdRegistry those
 * received from it, and each moves its entries through a status that on_transmit, on_packet_ack
 * and on_packet_loss advance. Both write to the same SharedMaps, whose one mutex guards local IDs
 * and reset tokens. Each registry takes its entries out of the maps when it is destroyed, so the
 * maps must outlive it.
 */
#include "quic/cid_registry.h"

#include <algorithm>

namespace quic::connection::id {

size_t ResetTokenHash::operator()(const ResetToken &t) const {
  hash::SipHasher13 h(key);
  const uint64_t len = t.size();  // little-endian on this platform
  h.write(&len, sizeof len);
  h.write(t.data(), t.size());
  return static_cast<size_t>(h.finish());
}
bool ResetTokenEqual::operator()(const ResetToken &a, const ResetToken &b) const {
  // Reset tokens are secrets, so the comparison must not show through its timing how many bytes
  // matched.
  return ct_equal(Bytes(a.data(), a.size()), Bytes(b.data(), b.size()));
}

bool SharedMaps::insert_local_id(const LocalId &id, uint64_t internal_id) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = local_.emplace(id, internal_id);
  // An existing mapping is left as it is. Repeating an insertion for the same connection succeeds;
  // an ID that belongs to another connection gives false.
  return inserted || it->second == internal_id;
}
void SharedMaps::remove_local_id(const LocalId &id) {
  std::lock_guard lock(mutex_);
  local_.erase(id);
}
void SharedMaps::insert_reset_token(const ResetToken &token, uint64_t internal_id) {
  std::lock_guard lock(mutex_);
  // The latest connection to register a token takes it over, which is why remove_reset_token
  // checks the owner.
  tokens_[token] = internal_id;
}
void SharedMaps::remove_reset_token(const ResetToken &token, uint64_t internal_id) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  // If connection 1 registers a token and connection 2 then registers the same one, removal by
  // connection 1 leaves the entry of connection 2 in place.
  if (it != tokens_.end() && it->second == internal_id) tokens_.erase(it);
}
std::optional<uint64_t> SharedMaps::lookup_local_id(const LocalId &id) const {
  std::lock_guard lock(mutex_);
  auto it = local_.find(id);
  return it == local_.end() ? std::nullopt : std::optional(it->second);
}
std::optional<uint64_t> SharedMaps::lookup_reset_token(const ResetToken &token) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  return it == tokens_.end() ? std::nullopt : std::optional(it->second);
}
// Lookup and removal share one lock, so of two concurrent callers with the same token only one
// gets the connection.
std::optional<uint64_t> SharedMaps::take_reset_token(const ResetToken &token) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  uint64_t id = it->second;
  tokens_.erase(it);
  return id;
}
size_t SharedMaps::local_id_count() const {
  std::lock_guard lock(mutex_);
  return local_.size();
}
size_t SharedMaps::reset_token_count() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

namespace {
constexpr uint64_t RETIRE_CONNECTION_ID = 0x19;
constexpr uint64_t NEW_CONNECTION_ID = 0x18;
// Both ends are included, so a single packet is given as first equal to last.
bool in_range(uint64_t pn, uint64_t first, uint64_t last) { return pn >= first && pn <= last; }
}  // namespace

// ---------------------------------------------------------------------------
// Local IDs

transport::Error LocalIdRegistry::Error::to_transport() const {
  return transport::Error::from_code(transport::error::PROTOCOL_VIOLATION, reason)
      .with_frame_type(VarInt::unchecked(RETIRE_CONNECTION_ID));
}

LocalIdRegistry::LocalIdRegistry(uint64_t internal_id, Maps &maps, const LocalId &handshake_id,
                                 std::optional<Timestamp> handshake_expiration, const ResetToken &token,
                                 bool rotate_handshake_id)
    : internal_id_(internal_id), maps_(maps), rotate_(rotate_handshake_id) {
  entries_.reserve(5);
  if (register_connection_id(handshake_id, handshake_expiration, token).is_err())
    panic("Connection ID already in use");
  // The peer learns this ID during the handshake, so it needs no NEW_CONNECTION_ID frame and skips
  // the Unsent and InFlight states.
  entries_.front().status = Status::Active;
}

LocalIdRegistry::~LocalIdRegistry() {
  for (const Info &e : entries_) maps_.remove_local_id(e.id);
}

Result<Ok, LocalIdRegistry::Error> LocalIdRegistry::register_connection_id(const LocalId &id,
                                                                           std::optional<Timestamp> expiration,
                                                                           const ResetToken &token) {
  for (const Info &e : entries_)
    if (e.id == id) return err(Error{"Connection ID already in use"});
  // insert_local_id accepts a repeat from the same connection, so the loop above is what catches a
  // duplicate within this registry. The sequence number is taken only after both checks, and a
  // refused ID leaves no gap in the numbering.
  if (!maps_.insert_local_id(id, internal_id_)) return err(Error{"Connection ID already in use"});
  Info info;
  info.token = token;
  info.sequence = next_sequence_++;
  info.id = id;
  // An expiration is at least 60 s after the clock's origin.
  if (expiration) info.retirement = Timestamp::from_micros(expiration->as_micros() - RETIREMENT_DELAY.as_micros());
  entries_.push_back(info);
  return ok;
}

Result<Ok, LocalIdRegistry::Error> LocalIdRegistry::on_retire_connection_id(uint64_t sequence,
                                                                            const LocalId &packet_destination,
                                                                            Duration smoothed_rtt, Timestamp now) {
  // A number that was never issued is an error by the peer, unlike one whose entry has since been
  // removed, which is accepted below as a repeat.
  if (sequence >= next_sequence_) return err(Error{"Invalid sequence number"});
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Info &e) {
    return e.sequence == sequence && e.status != Status::RetiredByPeer;
  });
  if (it == entries_.end()) return ok;  // a repeated frame
  // A peer may not retire the very ID to which it addressed the packet carrying the frame.
  if (it->id == packet_destination) return err(Error{"Invalid sequence number"});
  it->status = Status::RetiredByPeer;
  // The ID stays in the maps for three round trips, so that packets already on their way still
  // find the connection. At a smoothed RTT of 50 ms, it goes at the first on_timeout from 150 ms
  // on. For an entry that was already Retiring, this replaces the earlier deadline.
  it->deadline = now + smoothed_rtt.saturating_mul(3);
  return ok;
}

void LocalIdRegistry::on_packet_ack(uint64_t first, uint64_t last) {
  for (Info &e : entries_)
    if (e.status == Status::InFlight && in_range(e.packet_number, first, last)) {
      e.status = Status::Active;
      // The token was kept for sending the frame again, which an acknowledged ID no longer needs.
      e.token.fill(0);
    }
}

void LocalIdRegistry::on_packet_loss(uint64_t first, uint64_t last) {
  for (Info &e : entries_)
    if (e.status == Status::InFlight && in_range(e.packet_number, first, last)) e.status = Status::LostInFlight;
}

void LocalIdRegistry::on_transmit(size_t index, uint64_t packet_number) {
  Info &e = entries_.at(index);
  if (e.status != Status::Unsent && e.status != Status::LostInFlight) return;
  e.status = Status::InFlight;
  // Only the latest packet number is kept. If packet 4 is declared lost and the frame goes out
  // again in packet 9, a late acknowledgement of 4 changes nothing and the entry waits for 9.
  e.packet_number = packet_number;
}

// Tells when on_timeout next has work: an entry in use waits for its retirement, a retired one for
// its removal. None means that no entry has a time set.
std::optional<Timestamp> LocalIdRegistry::earliest_pending_time() const {
  std::optional<Timestamp> best;
  auto take = [&](std::optional<Timestamp> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const Info &e : entries_) {
    // An entry retired by on_handshake_confirmed without an expiration has neither time. It adds
    // no timeout and stays until the peer retires it.
    if (e.status == Status::Retiring)
      take(e.deadline ? e.deadline : e.retirement);
    else if (e.status == Status::RetiredByPeer)
      take(e.deadline);
    else
      take(e.retirement);
  }
  return best;
}

void LocalIdRegistry::on_timeout(Timestamp now) {
  auto earliest = earliest_pending_time();
  if (!earliest || !earliest->has_elapsed(now)) return;
  for (Info &e : entries_) {
    if (e.status == Status::Retiring || e.status == Status::RetiredByPeer) continue;
    if (e.retirement && e.retirement->has_elapsed(now)) {
      e.status = Status::Retiring;
      // Retiring only asks the peer to stop using the ID; the entry remains for another
      // RETIREMENT_DELAY. The new deadline lies ahead, so the removal below passes over entries
      // marked in this same call.
      e.deadline = now + RETIREMENT_DELAY;
      // The peer is asked to retire all IDs below this value. When sequence 1 expires it becomes
      // 2, which covers sequence 0 as well; the maximum keeps it from ever going down.
      retire_prior_to_ = std::max(retire_prior_to_, e.sequence + 1);
    }
  }
  std::erase_if(entries_, [&](const Info &e) {
    const bool gone = (e.status == Status::RetiredByPeer || e.status == Status::Retiring) && e.deadline &&
                      e.deadline->has_elapsed(now);
    // Done while the entry still exists, because its ID is the key in the maps. From here on,
    // packets sent to that ID no longer lead to this connection.
    if (gone) maps_.remove_local_id(e.id);
    return gone;
  });
}

// Retires the ID used in the handshake, sequence 0, once the peer can be given others. Without
// rotation it lives until its expiration, if it has one, or until the peer retires it.
void LocalIdRegistry::on_handshake_confirmed() {
  if (!rotate_) return;
  for (Info &e : entries_) {
    if (e.sequence != 0 || e.status == Status::Retiring || e.status == Status::RetiredByPeer) continue;
    e.status = Status::Retiring;
    // Adding back the delay that register_connection_id subtracted gives the original expiration,
    // so early retirement does not shorten the time for which the ID is accepted.
    e.deadline = e.retirement ? std::optional(*e.retirement + RETIREMENT_DELAY) : std::nullopt;
    retire_prior_to_ = std::max<uint32_t>(retire_prior_to_, 1);
    break;
  }
}

Interest LocalIdRegistry::transmission_interest() const {
  Interest i = Interest::None;
  for (const Info &e : entries_) {
    // Lost frames outrank new ones, so the first lost entry settles the answer, while an Unsent
    // one must let the loop go on.
    if (e.status == Status::LostInFlight) return Interest::LostData;
    if (e.status == Status::Unsent) i = Interest::NewData;
  }
  return i;
}

size_t LocalIdRegistry::unretired_count() const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Info &e) {
    return e.status != Status::Retiring && e.status != Status::RetiredByPeer;
  }));
}

// ---------------------------------------------------------------------------
// Peer IDs

const char *PeerIdRegistry::reason(Error e) {
  switch (e) {
    case Error::InvalidId: return "The new connection ID had an invalid sequence_number or stateless_reset_token";
    case Error::ActiveLimitExceeded: return "The active_connection_id_limit has been exceeded";
    case Error::TooManyRetired:
      return "Too many connection IDs have been retired without acknowledgement from the peer";
  }
  return "";
}

transport::Error PeerIdRegistry::to_transport(Error e) {
  // Contradictory IDs are a protocol violation; both errors about too many IDs share the limit
  // code.
  const uint64_t code =
      e == Error::InvalidId ? transport::error::PROTOCOL_VIOLATION : transport::error::CONNECTION_ID_LIMIT_ERROR;
  return transport::Error::from_code(code, reason(e)).with_frame_type(VarInt::unchecked(NEW_CONNECTION_ID));
}

// Starts without an ID, for the side that does not know its peer's yet.
// register_initial_connection_id must then be called before a reset token can be attached.
PeerIdRegistry::PeerIdRegistry(uint64_t internal_id, Maps &maps, bool rotate_handshake_id)
    : maps_(maps), internal_id_(internal_id), rotate_(rotate_handshake_id) {
  entries_.reserve(5);
}

PeerIdRegistry::PeerIdRegistry(uint64_t internal_id, Maps &maps, const PeerId &client_source_id,
                               bool rotate_handshake_id)
    : PeerIdRegistry(internal_id, maps, rotate_handshake_id) {
  register_initial_connection_id(client_source_id);
}

PeerIdRegistry::~PeerIdRegistry() {
  for (const Info &e : entries_)
    if (e.token) maps_.remove_reset_token(*e.token, internal_id_);
}

void PeerIdRegistry::register_initial_connection_id(const PeerId &server_source_id) {
  if (!entries_.empty()) panic("the initial peer connection ID is registered once");
  Info info;
  // With rotation, the handshake ID serves only until on_new_connection_id stores a usable one,
  // which retires it.
  info.status = rotate_ ? Status::InUseUntilReplaced : Status::InUse;
  info.id = server_source_id;
  entries_.push_back(info);
}

void PeerIdRegistry::register_initial_stateless_reset_token(const ResetToken &token) {
  if (entries_.empty()) panic("no initial peer connection ID");
  // Relies on the initial ID being the front entry, so it must run before on_packet_ack can have
  // erased that entry. The ID is already in use, hence its token goes into the maps at once.
  entries_.front().token = token;
  maps_.insert_reset_token(token, internal_id_);
}

// Checks a NEW_CONNECTION_ID frame against all known IDs, applies its retirement request and
// stores the ID. An exact repeat is accepted without a second entry, since frames may be sent
// again; reuse of an ID, sequence or token in any other combination is an error.
Result<Ok, PeerIdRegistry::Error> PeerIdRegistry::on_new_connection_id(const PeerId &id, uint32_t sequence,
                                                                       uint32_t retire_prior_to,
                                                                       const ResetToken &token) {
  // Frames can arrive out of order, so an older one with a smaller value must not lower the bound.
  retire_prior_to_ = std::max(retire_prior_to_, retire_prior_to);
  bool repeated = false;
  Info *until_replaced = nullptr;
  for (Info &e : entries_) {
    if (e.token) {
      const bool same_token = ct_equal(*e.token, token);
      if (e.id == id) {
        if (!same_token || e.sequence != sequence) return err(Error::InvalidId);
        repeated = true;
      } else if (e.sequence == sequence || same_token) {
        return err(Error::InvalidId);
      }
    } else if (e.id == id || e.sequence == sequence) {
      return err(Error::InvalidId);
    }
    // Runs before the next line, so a handshake ID that the frame itself retires is no longer
    // picked as until_replaced.
    if (e.is_active() && e.sequence < retire_prior_to_) retire(e);
    if (!until_replaced && e.status == Status::InUseUntilReplaced) until_replaced = &e;
  }
  auto count_active = [&] {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Info &e) { return e.is_active(); }));
  };
  auto retired = [&] { return entries_.size() - count_active(); };
  if (repeated) {
    // Even a repeat can carry a higher retire_prior_to and so retire entries above, which is why
    // the limit is checked here too.
    if (retired() < RETIRED_LIMIT) return ok;
    return err(Error::TooManyRetired);
  }
  Info info;
  info.sequence = sequence;
  info.token = token;
  info.id = id;
  if (sequence < retire_prior_to_) {
    // An ID can arrive after a later frame has already asked for its retirement: sequence 5 when
    // the bound is 7. It is never used, but it is stored so that its retirement is still reported
    // to the peer.
    info.status = Status::RetirePending;
  } else {
    info.status = Status::Unused;
    if (until_replaced) retire(*until_replaced);
  }
  // Appending may move the entries: `until_replaced` is not used after this.
  entries_.push_back(info);
  // Counted with the new entry in and the replaced one already retired. Exactly ACTIVE_LIMIT
  // active IDs are accepted, whereas reaching RETIRED_LIMIT is already an error.
  if (count_active() > ACTIVE_LIMIT) return err(Error::ActiveLimitExceeded);
  if (retired() >= RETIRED_LIMIT) return err(Error::TooManyRetired);
  return ok;
}

void PeerIdRegistry::retire(Info &e) {
  // The peer's reset token of an ID we stop using no longer ends the
  // connection: only tokens of IDs in use are checked (RFC 9000 section
  // 10.3.1), and the endpoint's table holds just those.
  const bool in_use = e.status == Status::InUse || e.status == Status::InUseUntilReplaced;
  // The old status decides this, so it is read before the status changes. An unused ID has no
  // token in the maps to remove.
  if (in_use && e.token) maps_.remove_reset_token(*e.token, internal_id_);
  e.status = Status::RetirePending;
}

// Takes the tokens out of the shared maps while the entries keep their copies, so a reset carrying
// one of them no longer finds this connection.
void PeerIdRegistry::forget_reset_tokens() {
  for (const Info &e : entries_)
    if (e.token) maps_.remove_reset_token(*e.token, internal_id_);
}

std::optional<PeerId> PeerIdRegistry::consume_new_id_for_new_path() {
  for (Info &e : entries_) {
    if (e.status != Status::Unused) continue;
    e.status = Status::InUse;
    // A token enters the maps only when its ID comes into use, matching its removal in retire.
    if (e.token) maps_.insert_reset_token(*e.token, internal_id_);
    return e.id;
  }
  return std::nullopt;
}

bool PeerIdRegistry::is_active(const PeerId &id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Info &e) { return e.is_active() && e.id == id; });
}

void PeerIdRegistry::on_packet_ack(uint64_t first, uint64_t last) {
  std::erase_if(entries_, [&](const Info &e) {
    // The entry lives until the peer confirms the retirement, because a lost frame has to be sent
    // again. Erasing it lowers the count that on_new_connection_id holds against RETIRED_LIMIT.
    const bool gone = e.status == Status::RetireInFlight && in_range(e.packet_number, first, last);
    if (gone && e.token) maps_.remove_reset_token(*e.token, internal_id_);
    return gone;
  });
}

void PeerIdRegistry::on_packet_loss(uint64_t first, uint64_t last) {
  for (Info &e : entries_)
    if (e.status == Status::RetireInFlight && in_range(e.packet_number, first, last)) e.status = Status::RetireLost;
}

void PeerIdRegistry::on_transmit(size_t index, uint64_t packet_number) {
  Info &e = entries_.at(index);
  // Only entries whose retirement is waiting to be sent are changed; a call for any other status
  // has no effect.
  if (e.status != Status::RetirePending && e.status != Status::RetireLost) return;
  e.status = Status::RetireInFlight;
  e.packet_number = packet_number;
}

Interest PeerIdRegistry::transmission_interest() const {
  Interest i = Interest::None;
  for (const Info &e : entries_) {
    if (e.status == Status::RetireLost) return Interest::LostData;
    if (e.status == Status::RetirePending) i = Interest::NewData;
  }
  return i;
}

}  // namespace quic::connection::id
