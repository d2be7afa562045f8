// Peer-chosen ACK frames (raw bytes through the frame decoder) into the loss
// recovery of a space with two paths, between our own sends, timeouts, a
// Retry and a space discard. Whatever the peer acknowledges, every packet
// leaves tracking at most once, an ACK of a packet never sent is the
// transport error, and what the manager holds is bounded by what was sent.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "quic/ack_manager.h"
#include "recovery_harness.h"

using namespace quic;

namespace {
struct LrReader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
};

void lr_check(bool c) {
  if (!c) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LrReader r{data, size};
  test::RecoverySpace s;
  s.space = static_cast<PacketNumberSpace>(1 + r.u8() % 3);
  s.paths.push_back(test::make_path(r.u8() & 1));
  s.paths.push_back(test::make_path(true, true));
  s.skipped = r.u8() % 16;
  recovery::Manager m(s.space);
  test::RecordingPublisher pub;
  test::SeededRng rng(r.u16());
  uint64_t now_us = 1'000'000;
  std::set<uint64_t> resolved;
  size_t sent = 0;

  auto settle = [&](const std::vector<uint64_t> &before) {
    for (const auto &l : pub.lost) lr_check(resolved.insert(l.header.packet_number).second);
    for (uint64_t n : before)
      if (!m.sent_packets().get(PacketNumber::create(s.space, n))) resolved.insert(n);
    pub = test::RecordingPublisher();
    s.lost.clear();
    s.newly_acked.clear();
    s.pruned.clear();
  };
  auto tracked = [&] {
    std::vector<uint64_t> v;
    m.sent_packets().for_each([&](PacketNumber pn, const recovery::SentPacketInfo &) { v.push_back(pn.as_u64()); });
    return v;
  };

  for (int ops = 0; r.n > 0 && ops < 2000; ++ops) {
    switch (r.u8() % 6) {
      case 0:
      case 1: {  // send
        const uint8_t flags = r.u8();
        // What a transmission context can produce: every packet has bytes,
        // and an ack-eliciting one is congestion-controlled.
        const uint16_t bytes = static_cast<uint16_t>(1 + r.u16() % 1500);
        const auto ecn = static_cast<ExplicitCongestionNotification>(flags & 3);
        const auto mode = (flags & 4) ? transmission::Mode::MtuProbing : transmission::Mode::Normal;
        const bool eliciting = flags & 8;
        const bool controlled = eliciting || (flags & 0x20);
        if (s.skipped && s.next_pn == *s.skipped) ++s.next_pn;
        const uint64_t n = s.next_pn++;
        auto c = s.ctx((flags >> 4) & 1);
        m.on_packet_sent(PacketNumber::create(s.space, n), recovery::SentOutcome{bytes, eliciting, controlled},
                         Timestamp::from_micros(now_us), ecn, mode, std::nullopt, c, pub);
        ++sent;
        m.on_transmit_burst_complete(s.paths[0], Timestamp::from_micros(now_us), true, rng);
        break;
      }
      case 2: {  // a peer's ACK frame
        const size_t len = std::min<size_t>(r.u8(), r.n);
        std::vector<uint8_t> buf(len + 1);
        buf[0] = (r.u8() & 1) ? 0x03 : 0x02;
        for (size_t i = 1; i <= len; ++i) buf[i] = r.u8();
        auto d = frame::decode_frame(DecoderBuffer(Bytes(buf)));
        if (!d.is_ok()) break;
        auto *ack = std::get_if<frame::Ack>(&d.value().value);
        if (!ack) break;
        const auto before = tracked();
        auto c = s.ctx(r.u8() & 1);
        auto res = m.on_ack_frame(Timestamp::from_micros(now_us), *ack, rng, c, pub);
        if (!res.is_ok()) lr_check(res.error().code.value.value() == transport::error::PROTOCOL_VIOLATION);
        settle(before);
        break;
      }
      case 3: {  // time passes, timers fire
        now_us += uint64_t{r.u16()} * 50;
        const auto before = tracked();
        auto c = s.ctx(0);
        m.on_timeout(Timestamp::from_micros(now_us), rng, 2 * s.paths[0].pto_backoff, c, pub);
        settle(before);
        if (m.requires_probe()) m.on_probe_sent();
        break;
      }
      case 4:
        if (r.u8() == 0) {
          m.on_retry_packet(s.paths[0]);  // packet numbers continue after a Retry
        }
        break;
      default:
        if (r.u8() == 0) m.on_packet_number_space_discarded(s.paths[0], 0, pub);
        break;
    }
    lr_check(m.tracked_packets() <= sent);
    lr_check(m.ack_eliciting_in_flight() <= m.tracked_packets());
    lr_check(m.sent_packets().capacity() <= 8 * 4096);
  }
  return 0;
}
