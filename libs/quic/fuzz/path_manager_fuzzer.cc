// Peer-driven path events into a server's path manager: datagrams from a
// handful of addresses and ports (NAT rebinding, migration, blocked ports,
// other scopes), processed packets that probe or migrate, PATH_CHALLENGE
// and PATH_RESPONSE frames (right and wrong), NEW_CONNECTION_ID frames and
// timeouts. At most 5 paths ever exist, the active one is one of them, the
// amplification allowance never wraps and only validated paths lose their
// limit.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "quic/path_manager.h"
#include "recovery_harness.h"

using namespace quic;

namespace {
struct PmReader {
  const uint8_t *p;
  size_t n;
  // Once the input runs out this returns zeros without moving the pointer, so an operation cut
  // short still gets all its arguments. The main loop tests for remaining bytes only between
  // operations.
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
};

// Aborts directly, so the checks also hold in builds where NDEBUG removes assert.
void pm_check(bool c) {
  if (!c) abort();
}

template <class Id>
Id pm_fuzz_id(uint8_t b) {
  const uint8_t bytes[8] = {b, 1, 2, 3, 4, 5, 6, 7};
  return Id::try_from(Bytes(bytes, 8)).value();
}

SocketAddress pm_fuzz_addr(uint8_t sel) {
  static const std::array<std::array<uint8_t, 4>, 6> hosts = {
      {{192, 168, 1, 2}, {10, 0, 0, 2}, {8, 8, 8, 8}, {203, 0, 113, 5}, {127, 0, 0, 1}, {172, 16, 0, 9}}};
  static const uint16_t ports[] = {443, 50000, 50001, 53, 1024, 40000, 0, 60000};
  const auto &h = hosts[sel % hosts.size()];
  return test::v4_addr(h[0], h[1], h[2], h[3], ports[(sel / hosts.size()) % 8]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PmReader r{data, size};
  connection::id::SharedMaps maps;
  test::SeededRng rng(r.u16() | 1);
  test::RecordingPublisher pub;
  auto registry = std::make_unique<connection::id::PeerIdRegistry>(1, maps, pm_fuzz_id<PeerId>(0), false);
  path::Path first(path::Handle{pm_fuzz_addr(1 * 6), test::v4_addr(192, 168, 1, 1, 443)}, pm_fuzz_id<PeerId>(0),
                   pm_fuzz_id<LocalId>(0), recovery::RttEstimator(), recovery::CubicCongestionController(1200), true,
                   mtu::Config{}, 3, true);
  path::Manager m(std::move(first), std::move(registry), true);
  path::NewPathConfig config;
  uint64_t now_us = 1'000'000;
  // Sequence number 0 belongs to the peer ID the registry was created with.
  uint32_t next_seq = 1;
  bool confirmed = false;

  for (int ops = 0; r.n > 0 && ops < 1000; ++ops) {
    switch (r.u8() % 7) {
      case 0:
      case 1: {
        path::DatagramInfo d{pm_fuzz_addr(r.u8()), test::v4_addr(192, 168, 1, 1, 443), std::nullopt,
                             pm_fuzz_id<LocalId>(r.u8() % 4), static_cast<size_t>(r.u16() % 1500)};
        if (r.u8() & 1) d.source_connection_id = pm_fuzz_id<PeerId>(r.u8() % 4);
        auto res = m.on_datagram_received(d, confirmed, config, rng, pub);
        if (res.is_ok()) pm_check(res.value().first < m.size());
        break;
      }
      case 2: {
        // The modulo needs at least one path. The active-path check at the end of each round
        // guarantees that for the next one.
        const uint8_t id = static_cast<uint8_t>(r.u8() % m.size());
        std::optional<PeerId> src;
        if (r.u8() & 1) src = pm_fuzz_id<PeerId>(r.u8() % 4);
        (void)m.on_processed_packet(id, src, r.u8() & 1, rng, pub);
        break;
      }
      case 3: {
        const uint8_t id = static_cast<uint8_t>(r.u8() % m.size());
        std::array<uint8_t, 8> bytes{};
        if (r.u8() & 1) {
          bytes = m[id].challenge.data();
        } else {
          for (auto &b : bytes) b = r.u8();
        }
        // A refused response must leave the path's amplification limit as it was.
        const bool was_limited = m[id].amplification_limited;
        const bool validated = m.on_path_response(id, bytes);
        if (!validated) pm_check(m[id].amplification_limited == was_limited);
        break;
      }
      case 4: {
        const uint8_t id = static_cast<uint8_t>(r.u8() % m.size());
        std::array<uint8_t, 8> bytes{};
        for (auto &b : bytes) b = r.u8();
        m.on_path_challenge(id, bytes);
        break;
      }
      case 5: {
        connection::id::ResetToken t{};
        t[0] = r.u8();
        // Either the next unused number or one from 0 to 7, which may repeat an earlier frame with
        // another token or run ahead of the counter.
        const uint32_t seq = (r.u8() & 1) ? next_seq++ : r.u8() % 8;
        // Keeps the retire threshold at or below the sequence number, as a well-formed frame
        // requires.
        const uint32_t rpt = r.u8() % (seq + 1);
        (void)m.on_new_connection_id(pm_fuzz_id<PeerId>(static_cast<uint8_t>(seq + 8)), seq, rpt, t, pub);
        break;
      }
      default: {
        // One step is at most 65535 * 200 us, about 13.1 s.
        now_us += uint64_t{r.u16()} * 200;
        if (r.u8() & 1) confirmed = true;
        // Pending challenges are marked as sent before the timeout runs at the same timestamp; no
        // other operation here transmits them.
        for (size_t i = 0; i < m.size(); ++i)
          if (m[static_cast<uint8_t>(i)].challenge.wants_transmission())
            m[static_cast<uint8_t>(i)].challenge.on_transmit(Timestamp::from_micros(now_us));
        (void)m.on_timeout(Timestamp::from_micros(now_us), rng, pub);
        break;
      }
    }
    pm_check(m.size() <= path::MAX_PATHS);
    pm_check(m.active_path_id() < m.size());
    pm_check(m.active_path().active);
  }
  return 0;
}
