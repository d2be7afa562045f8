// NEW_CONNECTION_ID and RETIRE_CONNECTION_ID sequences, acknowledgements,
// losses, transmissions and timeouts into a peer and a local connection-ID
// registry. Either registry's error closes the connection, which here
// starts a new one; what they hold stays within the limits whatever the
// peer sends, and their routing tables end empty.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "quic/cid_registry.h"

using namespace quic;
using namespace quic::connection::id;

namespace {
// Cursor over the fuzz input, which it does not own. Past the end it yields zeros, so an operation
// cut short still gets all its arguments, and the main loop stops on n == 0.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() { return uint32_t{u8()} | uint32_t{u8()} << 8 | uint32_t{u8()} << 16 | uint32_t{u8()} << 24; }
};

template <class Id>
Id id_from(Reader &r) {
  uint8_t buf[20];
  // Lengths run from 4 to 20, so buf always holds them: a byte of 20 gives 4 + 20 % 17 = 7.
  size_t len = 4 + r.u8() % 17;
  for (size_t i = 0; i < len; ++i) buf[i] = r.u8() & 0x07;  // few distinct IDs: repeats and conflicts
  return Id::try_from(Bytes(buf, len)).value();
}
// Only the first byte varies, which leaves eight distinct tokens, so different IDs often share
// one.
ResetToken token_from(Reader &r) {
  ResetToken t{};
  t[0] = r.u8() & 0x07;
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader r{data, size};
  // Shared by both registries and declared before them, so that it outlives them and can still be
  // counted after they are reset.
  SharedMaps maps;
  const bool rotate = r.u8() & 1;
  auto peer = std::make_unique<PeerIdRegistry>(1, maps, id_from<PeerId>(r), rotate);
  uint8_t zero[8] = {};
  auto handshake = LocalId::try_from(Bytes(zero, 8)).value();
  auto local = std::make_unique<LocalIdRegistry>(1, maps, handshake, std::nullopt, ResetToken{}, rotate);
  uint64_t now_us = 1'000'000;
  // Advances only when a registration succeeds, so a refused ID is offered again. The 1 in the
  // second byte keeps these IDs distinct from the all-zero handshake ID even after this counter
  // wraps to 0.
  uint8_t local_next = 1;
  while (r.n > 0) {
    switch (r.u8() % 9) {
      case 0: {
        auto id = id_from<PeerId>(r);
        // Small ranges make repeated sequence numbers likely, and rpt may exceed seq.
        uint32_t seq = r.u32() % 64, rpt = r.u32() % 64;
        if (peer->on_new_connection_id(id, seq, rpt, token_from(r)).is_err())
          peer = std::make_unique<PeerIdRegistry>(1, maps, id_from<PeerId>(r), rotate);
        break;
      }
      case 1: peer->on_packet_ack(r.u8(), r.u8()); break;
      case 2: peer->on_packet_loss(r.u8(), r.u8()); break;
      case 3: {
        // The emptiness check also guards the modulo against a zero divisor.
        if (!peer->entries().empty()) peer->on_transmit(r.u8() % peer->entries().size(), r.u8());
        break;
      }
      case 4: peer->consume_new_id_for_new_path(); break;
      case 5: {
        uint8_t b[8] = {local_next, 1};
        // An optional expiry 60 s ahead: one timeout step in case 8 moves the clock by up to 255
        // s, so a byte of 61 already passes it.
        auto exp = r.u8() & 1 ? std::optional(Timestamp::from_micros(now_us + 60'000'000)) : std::nullopt;
        if (local->unretired_count() < 3 && local->register_connection_id(LocalId::try_from(Bytes(b, 8)).value(), exp, {}).is_ok())
          ++local_next;
        break;
      }
      case 6: {
        // First bytes 0 to 7 overlap the IDs that case 5 registers from 1 upwards, so both known
        // and unknown destinations occur.
        uint8_t b[8] = {static_cast<uint8_t>(r.u8() & 7), 1};
        auto dest = r.u8() & 1 ? handshake : LocalId::try_from(Bytes(b, 8)).value();
        if (local->on_retire_connection_id(r.u8(), dest, Duration::from_millis(r.u8()), Timestamp::from_micros(now_us)).is_err())
          local->on_handshake_confirmed();
        break;
      }
      case 7: {
        if (!local->entries().empty()) local->on_transmit(r.u8() % local->entries().size(), r.u8());
        local->on_packet_ack(r.u8(), r.u8());
        local->on_packet_loss(r.u8(), r.u8());
        break;
      }
      case 8:
        now_us += uint64_t{r.u8()} * 1'000'000;
        local->on_timeout(Timestamp::from_micros(now_us));
        break;
    }
    // The peer's limits bound what it can make us hold.
    if (peer->entries().size() > PeerIdRegistry::ACTIVE_LIMIT + PeerIdRegistry::RETIRED_LIMIT) std::abort();
    size_t active = 0;
    // Counted apart from the total above, which would let active entries use up the room meant for
    // retired ones.
    for (const auto &e : peer->entries()) active += e.is_active();
    if (active > PeerIdRegistry::ACTIVE_LIMIT) std::abort();
    if (local->entries().size() > 256) std::abort();
  }
  // Both registries must be destroyed before the maps are counted, since an ID or token still
  // present then was left behind by one of them.
  peer.reset();
  local.reset();
  if (maps.local_id_count() != 0 || maps.reset_token_count() != 0) std::abort();
  return 0;
}
