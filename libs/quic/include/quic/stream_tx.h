// What the stream layer needs of the packet being built, of acknowledged and
// lost packet ranges, and of waking: a packet context over the scatter buffer,
// an inclusive packet-number range, and the list of wakers that the caller
// wakes once it has released the connection (never while a stream or the
// manager is borrowed, so a woken task may call straight back in).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "quic/codec.h"
#include "quic/frame.h"
#include "quic/packet.h"
#include "quic/time.h"
#include "quic/value_sync.h"
#include "wuk/runtime/poll.h"

namespace quic::stream {

// Wakers collected while the connection is held; woken after release.
class Wakes {
 public:
  void push(wuk::rt::Waker w) {
    if (!w.is_noop()) list_.push_back(std::move(w));
  }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  // Moves the collected wakers into `out` (which keeps its capacity).
  void take_into(std::vector<wuk::rt::Waker> &out) {
    out.swap(list_);
    list_.clear();
  }
  // Wakes and forgets everything collected.
  void wake_all() {
    std::vector<wuk::rt::Waker> v;
    take_into(v);
    for (auto &w : v) w.wake();
  }

 private:
  std::vector<wuk::rt::Waker> list_;
};

// An inclusive range of packet numbers of the application space.
struct PacketRange {
  PacketNumber first;
  PacketNumber last;
  static PacketRange one(PacketNumber p) { return {p, p}; }
  bool contains(PacketNumber p) const { return first <= p && p <= last; }
};

// One packet under construction: its scatter buffer, number, time and
// constraint. Frames are written whole or not at all.
class TransmitContext {
 public:
  TransmitContext(EncoderBuffer &buf, PacketNumber pn, Timestamp now,
                  transmission::Constraint c = transmission::Constraint::None, bool probing = false)
      : buf_(buf), pn_(pn), now_(now), constraint_(c), probing_(probing) {}

  size_t remaining_capacity() const { return buf_.remaining_capacity(); }
  PacketNumber packet_number() const { return pn_; }
  Timestamp current_time() const { return now_; }
  transmission::Constraint transmission_constraint() const { return constraint_; }
  void set_transmission_constraint(transmission::Constraint c) { constraint_ = c; }
  bool is_loss_recovery_probing() const { return probing_; }
  bool is_ack_eliciting() const { return eliciting_; }
  void mark_ack_eliciting() { eliciting_ = true; }
  EncoderBuffer &buffer() { return buf_; }

  // A fixed-layout control frame (ack-eliciting): written when it fits.
  template <class F>
  std::optional<PacketNumber> write_frame(const F &f) {
    const frame::Frame fr{f};
    if (frame::frame_encoding_size(fr) > remaining_capacity()) return std::nullopt;
    frame::encode_frame(buf_, fr);
    eliciting_ = true;
    return pn_;
  }
  // An empty STREAM frame (the announcement of a new local stream).
  std::optional<PacketNumber> write_empty_stream(VarInt id) {
    frame::StreamOut f{id, VarInt{}, {}, false, false};
    if (!f.try_fit(remaining_capacity()).is_ok()) return std::nullopt;
    f.encode(buf_);
    eliciting_ = true;
    return pn_;
  }

 private:
  EncoderBuffer &buf_;
  PacketNumber pn_;
  Timestamp now_;
  transmission::Constraint constraint_;
  bool probing_;
  bool eliciting_ = false;
};

// True when the sync wrote what it had for this packet (or had nothing):
// a value still sendable afterwards did not fit.
template <class Sync>
bool sync_done(Sync &s, TransmitContext &ctx) {
  s.on_transmit(ctx);
  return !s.state().is_sendable(ctx.transmission_constraint());
}

}  // namespace quic::stream
