// Replays a real peer's acknowledgements into our loss recovery: the events
// of one download (the server's packets as sent, the client's ACK frames as
// they reached the server, per packet-number space, in time order) come on
// standard input, one per line:
//   S <time_us> <space 1|2|3> <packet number> <bytes> <ack-eliciting 0|1> <dropped by the relay 0|1>
//   A <time_us> <space> <ack delay field> <smallest> <largest> [<smallest> <largest>]...  (ascending)
// It prints, per space, how many packets were sent, acknowledged and
// declared lost, and "late-loss N" for packets we declared lost although
// the trace acknowledged them (and "ack-error" for a refused ACK frame), and
// of the packets the relay dropped, how many we declared lost.
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "recovery_harness.h"

using namespace quic;

namespace {
struct ReplaySpace {
  test::RecoverySpace s;
  recovery::Manager m;
  std::set<uint64_t> sent, acked, lost, trace_acked, dropped;
  uint64_t errors = 0;
  explicit ReplaySpace(PacketNumberSpace space) : m(space) {
    s.space = space;
    s.paths.push_back(test::make_path());
  }
  std::vector<uint64_t> tracked() const {
    std::vector<uint64_t> v;
    m.sent_packets().for_each([&](PacketNumber pn, const recovery::SentPacketInfo &) { v.push_back(pn.as_u64()); });
    return v;
  }
};
}  // namespace

int main() {
  std::map<int, ReplaySpace> spaces;
  for (int sp : {1, 2, 3}) spaces.emplace(sp, ReplaySpace(static_cast<PacketNumberSpace>(sp)));
  test::RecordingPublisher pub;
  test::SeededRng rng;
  std::string line;
  uint64_t last_t = 0;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    char kind;
    uint64_t t;
    int sp;
    in >> kind >> t >> sp;
    if (!in || !spaces.count(sp)) continue;
    ReplaySpace &r = spaces.at(sp);
    last_t = t;
    const Timestamp now = Timestamp::from_micros(t);
    if (kind == 'S') {
      uint64_t pn, bytes;
      int eliciting, dropped = 0;
      in >> pn >> bytes >> eliciting >> dropped;
      if (pn < r.s.next_pn) continue;  // a reordered record: packet numbers only grow
      r.s.next_pn = pn;
      r.s.send(r.m, now, pub, static_cast<uint16_t>(bytes), eliciting != 0);
      r.sent.insert(pn);
      if (dropped) r.dropped.insert(pn);
      r.m.on_transmit_burst_complete(r.s.paths[0], now, true, rng);
    } else if (kind == 'A') {
      uint64_t delay;
      in >> delay;
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      uint64_t lo, hi;
      while (in >> lo >> hi) ranges.emplace_back(lo, hi);
      if (ranges.empty()) continue;
      for (auto [a, b] : ranges)
        for (uint64_t n = a; n <= b && n - a < 100000; ++n)
          if (r.sent.count(n)) r.trace_acked.insert(n);
      test::AckFrame f(ranges, delay);
      const auto before = r.tracked();
      auto c = r.s.ctx(0);
      if (!r.m.on_ack_frame(now, f.ack, rng, c, pub).is_ok()) ++r.errors;
      std::set<uint64_t> lost_now;
      for (const auto &l : pub.lost) lost_now.insert(l.header.packet_number);
      for (uint64_t n : before)
        if (!r.m.sent_packets().get(PacketNumber::create(r.s.space, n)))
          (lost_now.count(n) ? r.lost : r.acked).insert(n);
      pub = test::RecordingPublisher();
    }
    // Timers up to the next event.
    for (auto &[id, sp2] : spaces) {
      auto e = sp2.m.next_expiration();
      if (!e || !e->has_elapsed(now)) continue;
      const auto before = sp2.tracked();
      auto c = sp2.s.ctx(0);
      sp2.m.on_timeout(now, rng, 2 * sp2.s.paths[0].pto_backoff, c, pub);
      for (uint64_t n : before)
        if (!sp2.m.sent_packets().get(PacketNumber::create(sp2.s.space, n))) sp2.lost.insert(n);
      pub = test::RecordingPublisher();
    }
  }
  (void)last_t;
  for (auto &[id, r] : spaces) {
    uint64_t late = 0, missing = 0, dropped_lost = 0, dropped_acked = 0;
    for (uint64_t n : r.lost) late += r.trace_acked.count(n);
    for (uint64_t n : r.dropped) {
      dropped_lost += r.lost.count(n);
      dropped_acked += r.acked.count(n);
    }
    for (uint64_t n : r.trace_acked) missing += !r.acked.count(n) && !r.lost.count(n);
    std::printf(
        "space %d sent %zu acked %zu lost %zu trace-acked %zu late-loss %llu unresolved %llu ack-error %llu dropped %zu "
        "dropped-lost %llu dropped-acked %llu\n",
        id, r.sent.size(), r.acked.size(), r.lost.size(), r.trace_acked.size(), (unsigned long long)late,
        (unsigned long long)missing, (unsigned long long)r.errors, r.dropped.size(), (unsigned long long)dropped_lost,
        (unsigned long long)dropped_acked);
  }
  return 0;
}
