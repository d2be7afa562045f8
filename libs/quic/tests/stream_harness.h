// Two stream managers joined in memory, for the stream tests, the model
// test, the simulated-path test and the benchmark: packets are built by one
// side's manager into real buffers, decoded, and handed to the other side's
// manager; acknowledgements and losses are the test's to decide.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quic/stream_manager.h"

namespace quic::stream::test {

// A waker that counts its wake-ups.
struct CountingTarget final : wuk::rt::WakeTarget {
  int count = 0;
  void wake() noexcept override { ++count; }
};
struct TestWaker {
  std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();
  wuk::rt::Waker waker{target};
  wuk::rt::Context cx{waker};
  int count() const { return target->count; }
};

inline wuk::Bytes text(std::string_view s) { return wuk::Bytes::copy_from(s); }

inline PacketNumber app_pn(uint64_t n) { return PacketNumber::create(PacketNumberSpace::ApplicationData, n); }

inline InitialLimits limits_of(const Limits &l) {
  return {l.bidirectional_local_data_window,
          l.bidirectional_remote_data_window,
          l.unidirectional_data_window,
          l.data_window,
          l.max_open_remote_bidirectional_streams,
          l.max_open_remote_unidirectional_streams};
}

// One packet's bytes, decodable into its frames.
struct Packet {
  uint64_t pn = 0;
  std::vector<uint8_t> bytes;
  bool wrote = true;  // the manager had room for everything it wanted
  std::vector<frame::Frame> frames() const {
    std::vector<frame::Frame> v;
    DecoderBuffer d(bytes.data(), bytes.size());
    while (!d.is_empty()) {
      auto f = frame::decode_frame(d);
      if (!f.is_ok()) panic("undecodable frame in a test packet");
      d = f.value().rest;
      v.push_back(f.value().value);
    }
    return v;
  }
};

struct Side {
  std::unique_ptr<StreamManager> m;
  uint64_t next_pn = 0;
  Timestamp now = Timestamp::from_micros(1'000'000);

  Side(const Limits &l, EndpointType t, const InitialLimits &own, const InitialLimits &peer)
      : m(std::make_unique<StreamManager>(l, t, own, peer, Duration::from_millis(100))) {}
  Side(const Limits &own, const Limits &peer, EndpointType t)
      : Side(own, t, limits_of(own), limits_of(peer)) {}

  Packet build(size_t room = 1200, transmission::Constraint c = transmission::Constraint::None) {
    Packet p;
    p.pn = next_pn++;
    p.bytes.resize(room);
    EncoderBuffer e(p.bytes.data(), p.bytes.size());
    TransmitContext ctx(e, app_pn(p.pn), now, c);
    p.wrote = m->on_transmit(ctx);
    e.flush_pending();
    p.bytes.resize(e.len());
    return p;
  }
  void ack(uint64_t pn) { m->on_packet_ack(PacketRange::one(app_pn(pn))); }
  void lose(uint64_t pn) { m->on_packet_loss(PacketRange::one(app_pn(pn))); }
  void wake_all() {
    std::vector<wuk::rt::Waker> w;
    m->take_wakes(w);
    for (auto &x : w) x.wake();
  }
};

// Hands a packet's frames to a manager; the first error ends it.
inline Result<Ok, transport::Error> deliver(StreamManager &to, const Packet &p) {
  for (const auto &f : p.frames())
    if (auto r = to.on_frame(f); r.is_err()) return r;
  return ok;
}

}  // namespace quic::stream::test
