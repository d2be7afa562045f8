// Decodes every packet of a datagram and removes its protection in place:
// Initial packets with the Initial keys of an ID taken from the input (both
// roles), Handshake and short-header packets with fixed keys, the short ones
// through a 1-RTT key set. Byte 0 gives the local ID length, bytes 1..8 the
// client's original Destination Connection ID; the rest is the datagram.
// Memory budget: decoding, removing protection and opening allocate nothing
// in proportion to the input (only a key update's next generation may be
// derived, a fixed amount).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/connection.h"
#include "quic/protection.h"
#include "alloc_budget.h"

using namespace quic;
using namespace quic::crypto;

namespace {

struct Keys {
  std::pair<KeyPair, HeaderKeyPair> handshake;
  std::optional<KeySet> one_rtt;
  HeaderKeyPair one_rtt_hp;
  Keys() : handshake(make(AeadAlgorithm::Aes128Gcm)) {
    auto app = make(AeadAlgorithm::ChaCha20Poly1305);
    one_rtt.emplace(std::move(app.first), KeySet::DEFAULT_KEY_UPDATE_WINDOW);
    one_rtt_hp = std::move(app.second);
  }
  static std::pair<KeyPair, HeaderKeyPair> make(AeadAlgorithm aead) {
    // The ChaCha20 secret of RFC 9001 appendix A.5, both directions.
    static const uint8_t secret[32] = {0x9a, 0xc3, 0x12, 0xa7, 0xf8, 0x77, 0x46, 0x8e, 0xbe, 0x69, 0x42,
                                       0x27, 0x48, 0xad, 0x00, 0xa1, 0x54, 0x43, 0xf1, 0x82, 0x03, 0xa0,
                                       0x7d, 0x60, 0x60, 0xf6, 0x88, 0xf3, 0x0f, 0x21, 0x63, 0x2b};
    return std::move(*KeyPair::new_pair(Role::Server, aead, secret, secret));
  }
};

// Each opening works on a copy (so that both roles see the packet as it
// came), in a buffer sized before the budget opens.
std::vector<uint8_t> &protection_scratch() {
  static std::vector<uint8_t> scratch;
  return scratch;
}

void open_with(const KeyPair &key, const HeaderKeyPair &hp, const ProtectedPacket &p, PacketNumber largest) {
  std::vector<uint8_t> &scratch = protection_scratch();
  if (scratch.capacity() < p.packet.size()) std::abort();
  scratch.assign(p.packet.begin(), p.packet.end());
  std::span<uint8_t> copy(scratch);
  ProtectedPacket q = p;
  q.packet = copy;
  auto u = unprotect(hp, q, largest);
  if (!u) return;
  if (u.value().header_len() > copy.size()) std::abort();
  auto c = decrypt(key, u.value());
  if (c && c.value().payload.size() + c.value().header.size() + TAG_LEN != copy.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Keys keys;
  if (size < 9) return 0;
  const size_t local_len = data[0] % 21;
  Bytes odcid(data + 1, 8);
  std::vector<uint8_t> datagram(data + 9, data + size);
  const ConnectionInfo info{};
  const connection::id::Format format(local_len);
  std::span<uint8_t> rest(datagram);
  auto [ckey, chp] = InitialKey::new_client(odcid);
  auto [skey, shp] = InitialKey::new_server(odcid);
  protection_scratch().reserve(datagram.size());
  // A 1-RTT key generation (packet key, header key unchanged) at most.
  constexpr size_t kKeyUpdate = 2048;
  quic::fuzz::AllocBudget budget;
  PacketNumber largest = PacketNumber::create(PacketNumberSpace::ApplicationData, 0);
  while (!rest.empty()) {
    auto r = decode_packet(rest, info, format);
    if (!r) break;
    const ProtectedPacket &p = r.value().value;
    switch (p.kind) {
      case ProtectedPacket::Kind::Initial: {
        PacketNumber l = PacketNumber::create(PacketNumberSpace::Initial, 0);
        open_with(ckey, chp, p, l);
        open_with(skey, shp, p, l);
        break;
      }
      case ProtectedPacket::Kind::Handshake:
      case ProtectedPacket::Kind::ZeroRtt:
        open_with(keys.handshake.first, keys.handshake.second, p, PacketNumber::create(PacketNumberSpace::Handshake, 0));
        break;
      case ProtectedPacket::Kind::Short: {
        auto u = unprotect(keys.one_rtt_hp, p, largest);
        if (!u) break;
        auto o = keys.one_rtt->decrypt_packet(u.value(), Timestamp::from_micros(1));
        if (o && u.value().packet_number > largest) largest = u.value().packet_number;
        keys.one_rtt->on_timeout(Timestamp::from_micros(1'000'000));
        break;
      }
      default: break;
    }
    rest = r.value().rest;
  }
  budget.check(kKeyUpdate, "dispatch and unprotection");
  return 0;
}
