#include "quic/connection_machine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "quic/retry.h"
#include "immortal.h"

namespace quic::connection {

using transport::error::PROTOCOL_VIOLATION;
using L = endpoint::Location;

}  // namespace quic::connection

namespace quic::datagram {

std::string Error::display() const {
  switch (kind) {
    case Kind::QueueAtCapacity: return "Queue does not have room for more datagrams.";
    case Kind::ExceedsPeerTransportLimits: return "Datagram size is larger than peer's transport parameters.";
    case Kind::ConnectionError: return "Connection-level error occurred.";
  }
  return "";
}

}  // namespace quic::datagram

namespace quic::connection {

std::optional<datagram::Error> DatagramEndpoint::refuse(const wuk::Bytes &d) const {
  using K = datagram::Error::Kind;
  if (d.size() > max_payload_) return datagram::Error{K::ExceedsPeerTransportLimits, std::nullopt};
  if (error_) return datagram::Error{K::ConnectionError, error_};
  return std::nullopt;
}

wuk::Result<Ok, datagram::Error> DatagramEndpoint::send(wuk::Bytes d) {
  if (auto e = refuse(d)) return wuk::err(std::move(*e));
  if (tx_.size() >= send_capacity_) return wuk::err(datagram::Error{datagram::Error::Kind::QueueAtCapacity, {}});
  tx_.push_back(std::move(d));
  return ok;
}

wuk::rt::Poll<wuk::Result<Ok, datagram::Error>> DatagramEndpoint::poll_send(wuk::Bytes &slot,
                                                                           const wuk::rt::Context &cx) {
  if (auto e = refuse(slot)) return wuk::Result<Ok, datagram::Error>(wuk::err(std::move(*e)));
  if (tx_.size() >= send_capacity_) {
    tx_waker_ = cx.waker();
    return wuk::rt::pending;
  }
  tx_.push_back(std::move(slot));
  slot = wuk::Bytes();
  return wuk::Result<Ok, datagram::Error>(ok);
}

wuk::Result<std::optional<wuk::Bytes>, datagram::Error> DatagramEndpoint::send_forced(wuk::Bytes d) {
  if (auto e = refuse(d)) return wuk::err(std::move(*e));
  std::optional<wuk::Bytes> evicted;
  if (tx_.size() >= send_capacity_) {
    evicted = std::move(tx_.front());
    tx_.pop_front();
  }
  tx_.push_back(std::move(d));
  return evicted;
}

std::optional<wuk::Bytes> DatagramEndpoint::receive() {
  if (rx_.empty()) return std::nullopt;
  auto d = std::move(rx_.front());
  rx_.pop_front();
  return d;
}

wuk::rt::Poll<wuk::Result<wuk::Bytes, datagram::Error>> DatagramEndpoint::poll_receive(const wuk::rt::Context &cx) {
  using R = wuk::Result<wuk::Bytes, datagram::Error>;
  if (auto d = receive()) return R(std::move(*d));
  if (error_) return R(wuk::err(datagram::Error{datagram::Error::Kind::ConnectionError, error_}));
  rx_waker_ = cx.waker();
  return wuk::rt::pending;
}

size_t DatagramEndpoint::on_transmit(EncoderBuffer &buf, uint64_t peer_max) {
  size_t wrote = 0;
  while (!tx_.empty()) {
    const wuk::Bytes &d = tx_.front();
    // Type, a length and the data: the frame as the peer measures it.
    const size_t frame_len = 1 + VarInt::size_of(d.size()) + d.size();
    if (frame_len > peer_max || frame_len > 1200) {
      // It can never be sent on this connection.
      tx_.pop_front();
      ++dropped_tx_;
      continue;
    }
    if (frame_len > buf.remaining_capacity()) break;
    buf.write_u8(0x31);
    buf.write_varint(VarInt::unchecked(d.size()));
    buf.write_bytes(Bytes(d.data(), d.size()));
    tx_.pop_front();
    ++wrote;
  }
  if (wrote && tx_waker_) std::exchange(tx_waker_, {}).wake();
  return wrote;
}

void DatagramEndpoint::on_datagram(Bytes data) {
  ++received_;
  if (data.size() > datagram::MAX_RECEIVED_PAYLOAD) {
    ++dropped_rx_;
    return;
  }
  if (rx_.size() >= receive_capacity_) {
    rx_.pop_front();
    ++dropped_rx_;
  }
  rx_.push_back(wuk::Bytes::copy_from(data.data(), data.size()));
  if (rx_waker_) std::exchange(rx_waker_, {}).wake();
}

void DatagramEndpoint::on_connection_error(const connection::Error &e) {
  error_ = e;
  dropped_tx_ += tx_.size();
  tx_.clear();
  if (tx_waker_) std::exchange(tx_waker_, {}).wake();
  if (rx_waker_) std::exchange(rx_waker_, {}).wake();
}

// Loss recovery and MTU events of this connection, handed to the
// subscriber with the connection's context.
struct Connection::ContextPublisher final : recovery::event::Publisher {
  explicit ContextPublisher(Connection &c) : c(c) {}
  void on_recovery_metrics(const recovery::event::RecoveryMetrics &e) override {
    if (c.cfg_.subscriber) c.cfg_.subscriber->on_recovery_metrics(c.context_, c.meta_, e);
  }
  void on_congestion(uint8_t path_id, recovery::event::CongestionSource s) override {
    if (c.cfg_.subscriber) c.cfg_.subscriber->on_congestion(c.context_, c.meta_, path_id, s);
  }
  void on_packet_lost(const recovery::event::PacketLost &e) override {
    if (c.cfg_.subscriber) c.cfg_.subscriber->on_packet_lost(c.context_, c.meta_, e);
  }
  void on_mtu_updated(const recovery::event::MtuUpdated &e) override {
    if (c.cfg_.subscriber) c.cfg_.subscriber->on_mtu_updated(c.context_, c.meta_, e);
  }
  void on_path_created(const recovery::event::PathCreated &e) override {
    if (c.cfg_.subscriber) c.cfg_.subscriber->on_path_created(c.context_, c.meta_, e);
  }
  void on_active_path_updated(const recovery::event::ActivePathUpdated &e) override {
    if (c.cfg_.subscriber) c.cfg_.subscriber->on_active_path_updated(c.context_, c.meta_, e);
  }
  Connection &c;
};

recovery::event::Publisher &Connection::publisher() {
  if (!publisher_) publisher_ = std::make_unique<ContextPublisher>(*this);
  return *publisher_;
}

void CloseRepeats::on_datagram(Timestamp now, Duration latest_rtt) {
  if (timer_) return;
  if (count_ < 255) ++count_;
  if (count_ < limit_) return;
  count_ = 0;
  limit_ = limit_ > 127 ? 255 : static_cast<uint8_t>(limit_ * 2);
  timer_ = now + latest_rtt;
}

bool CloseRepeats::on_timeout(Timestamp now) {
  if (!timer_ || !timer_->has_elapsed(now)) return false;
  timer_.reset();
  return true;
}

// ---------------------------------------------------------------------------
// Spaces

struct Connection::Space {
  Space(PacketNumberSpace id, crypto::KeyPair k, crypto::HeaderKeyPair h, Timestamp now)
      : id(id),
        key(std::move(k)),
        hp(std::move(h)),
        ack(id, ack::AckManager::early_settings()),
        recovery(id),
        tx(id, now) {}
  PacketNumberSpace id;
  crypto::KeyPair key;
  crypto::HeaderKeyPair hp;
  ack::AckManager ack;
  SlidingWindow window;
  CryptoStream crypto;
  recovery::Manager recovery;
  TxPacketNumbers tx;
  // Initial only: the peer's first TLS message is held back from the TLS
  // session until it is whole and checked.
  bool hello_received = false;
  std::vector<uint8_t> held;
};

struct Connection::AppSpace {
  AppSpace(crypto::OneRttKey k, crypto::HeaderKeyPair h, const Limits &l, Timestamp now)
      : keys(std::make_unique<KeySet>(std::move(k), KeySet::DEFAULT_KEY_UPDATE_WINDOW)),
        hp(std::move(h)),
        ack(PacketNumberSpace::ApplicationData, l.ack_settings()),
        recovery(PacketNumberSpace::ApplicationData),
        tx(PacketNumberSpace::ApplicationData, now) {}
  std::unique_ptr<KeySet> keys;
  crypto::HeaderKeyPair hp;
  ack::AckManager ack;
  SlidingWindow window;
  CryptoStream crypto;
  recovery::Manager recovery;
  TxPacketNumbers tx;
  std::unique_ptr<stream::StreamManager> streams;
  std::optional<KeepAlive> keep_alive;
  std::optional<Token> peer_reset_token;  // the server's, for a client
  bool tls_attached = true;
  bool ping_requested = false;
  // Packets until one number is skipped (an optimistic peer acknowledges it).
  std::optional<uint32_t> skip_countdown;
  bool skip_taken = false;  // since the countdown was last armed
  uint64_t peer_max_datagram = 0;
  // DATAGRAMs per packet in flight, counted lost with their packet.
  std::map<uint64_t, uint32_t> datagrams_in_flight;
  // The connection's registry of our IDs (NEW_CONNECTION_ID frames).
  connection::id::LocalIdRegistry *local_ids = nullptr;
};

namespace {


// The handshake status's events, into the subscriber.
struct ConnectionHsPublisher {
  event::Subscriber *sub;
  std::any *cx;
  const event::ConnectionMeta *meta;
  void on_handshake_status_updated(event::HandshakeStatus s) {
    if (sub) sub->on_handshake_status_updated(*cx, *meta, s);
  }
};

// A packet under construction as the frame owners see it.
class ConnectionTxCtx : public stream::TransmitContext {
 public:
  ConnectionTxCtx(EncoderBuffer &b, PacketNumber pn, Timestamp now, transmission::Constraint c, transmission::Mode m)
      : TransmitContext(b, pn, now, c, m == transmission::Mode::LossRecoveryProbing), mode_(m) {}
  transmission::Mode transmission_mode() const { return mode_; }

 private:
  transmission::Mode mode_;
};

}  // namespace

// The recovery manager's view of one space's frame owners and the path.
struct Connection::RecoveryCtx {
  path::Manager *paths;
  TxPacketNumbers *tx;
  ack::AckManager *ack;
  CryptoStream *crypto;
  stream::StreamManager *streams = nullptr;
  HandshakeStatus *hs = nullptr;
  ConnectionHsPublisher hs_pub;
  std::map<uint64_t, uint32_t> *datagrams = nullptr;
  DatagramEndpoint *endpoint = nullptr;
  void forget_datagrams(ack::set::Set r, bool lost) {
    if (!datagrams || datagrams->empty()) return;
    auto it = datagrams->lower_bound(r.start.as_u64());
    while (it != datagrams->end() && it->first <= r.end.as_u64()) {
      if (lost && endpoint) endpoint->on_lost(it->second);
      it = datagrams->erase(it);
    }
  }
  bool confirmed = false;
  uint32_t version = 1;
  // The path the ACK arrived on, or the packet goes out on.
  uint8_t pid = 0;
  connection::id::LocalIdRegistry *local_ids = nullptr;  // the 1-RTT space's

  path::Path &path_mut() { return (*paths)[pid]; }
  uint8_t path_id() const { return pid; }
  path::Path &path_mut_by_id(uint8_t id) { return (*paths)[id]; }
  path::Path &active_path_mut() { return paths->active_path(); }
  uint8_t active_path_id() const { return paths->active_path_id(); }
  bool validate_packet_ack(Timestamp now, ack::set::Set r, std::optional<PacketNumber> lowest) {
    return tx->on_packet_ack(r.start, r.end, now, lowest.value_or(tx->next())).is_ok();
  }
  void on_packet_ack(ack::set::Set r) { ack->on_packet_ack(r); }
  void on_new_packet_ack(ack::set::Set r) {
    if (hs) hs->on_packet_ack(r, hs_pub);
    crypto->tx.on_packet_ack(r.start, r.end);
    if (streams) {
      streams->on_packet_ack(stream::PacketRange{r.start, r.end});
      paths->peer_id_registry().on_packet_ack(r.start.as_u64(), r.end.as_u64());
      if (local_ids) local_ids->on_packet_ack(r.start.as_u64(), r.end.as_u64());
    }
    forget_datagrams(r, false);
  }
  void on_packet_loss(ack::set::Set r) {
    ack->on_packet_loss(r);
    crypto->tx.on_packet_loss(r.start, r.end);
    if (hs) hs->on_packet_loss(r, hs_pub);
    if (streams) {
      streams->on_packet_loss(stream::PacketRange{r.start, r.end});
      paths->peer_id_registry().on_packet_loss(r.start.as_u64(), r.end.as_u64());
      if (local_ids) local_ids->on_packet_loss(r.start.as_u64(), r.end.as_u64());
    }
    forget_datagrams(r, true);
  }
  void on_rtt_update(Timestamp now) {
    if (streams) streams->on_rtt_update(path_mut().rtt, now);
  }
  bool is_handshake_confirmed() const { return confirmed; }
  uint32_t quic_version() const { return version; }
};

Connection::RecoveryCtx Connection::app_recovery_ctx(uint8_t pid, bool confirmed) {
  AppSpace &a = *app_;
  return RecoveryCtx{paths_.get(),
                     &a.tx,
                     &a.ack,
                     &a.crypto,
                     a.streams.get(),
                     &hs_,
                     {cfg_.subscriber, &context_, &meta_},
                     &a.datagrams_in_flight,
                     cfg_.datagrams,
                     confirmed,
                     cfg_.version,
                     pid,
                     local_ids_.get()};
}

Connection::RecoveryCtx Connection::early_recovery_ctx(Space &s, uint8_t pid, bool confirmed) {
  // No streams, handshake status, datagrams or connection IDs in these spaces.
  return RecoveryCtx{paths_.get(),
                     &s.tx,
                     &s.ack,
                     &s.crypto,
                     nullptr,
                     nullptr,
                     {cfg_.subscriber, &context_, &meta_},
                     nullptr,
                     nullptr,
                     confirmed,
                     cfg_.version,
                     pid};
}

namespace {

// Pads a payload that wrote something up to the packet's minimum.
void connection_pad(EncoderBuffer &buf, size_t min_payload_len) {
  if (buf.len() > 0 && buf.len() < min_payload_len) buf.write_repeated(min_payload_len - buf.len(), 0);
}

// Initial and Handshake packets: ACK, CRYPTO, then a PING when a probe is owed.
class ConnectionEarlyPayload final : public PacketPayloadEncoder {
 public:
  ConnectionEarlyPayload(Connection::Space &s, PacketNumber pn, Timestamp now, transmission::Constraint c,
                         transmission::Mode m)
      : s_(s), pn_(pn), now_(now), c_(c), m_(m) {}
  bool has_transmission_interest() const override {
    return s_.ack.has_transmission_interest() ||
           (transmission::can_retransmit(c_) &&
            (s_.crypto.tx.has_transmission_interest() || s_.recovery.requires_probe()));
  }
  void encode(EncoderBuffer &buf, size_t min_payload_len, size_t, size_t) override {
    ConnectionTxCtx ctx(buf, pn_, now_, c_, m_);
    const bool wrote_ack = s_.ack.on_transmit(ctx);
    if (transmission::can_retransmit(c_)) {
      s_.crypto.tx.on_transmit(ctx);
      if (s_.recovery.requires_probe()) {
        if (!ctx.is_ack_eliciting() && ctx.remaining_capacity() >= 1) {
          buf.write_u8(0x01);
          ctx.mark_ack_eliciting();
        }
        if (ctx.is_ack_eliciting()) s_.recovery.on_probe_sent();
      }
    }
    if (wrote_ack) s_.ack.on_transmit_complete(ctx);
    eliciting = ctx.is_ack_eliciting();
    connection_pad(buf, min_payload_len);
  }
  bool eliciting = false;

 private:
  Connection::Space &s_;
  PacketNumber pn_;
  Timestamp now_;
  transmission::Constraint c_;
  transmission::Mode m_;
};

// 1-RTT packets, in the library's frame order: ACK; then (unless only an
// ACK may go) HANDSHAKE_DONE, CRYPTO, PATH_RESPONSE, DATAGRAM, the stream
// manager's frames, a probe PING, the requested PING; the ACK manager may
// close with a PING of its own.
class ConnectionAppPayload final : public PacketPayloadEncoder {
 public:
  ConnectionAppPayload(Connection::AppSpace &a, HandshakeStatus &hs, path::Manager &paths, DatagramEndpoint *dg,
                       PacketNumber pn, Timestamp now, transmission::Constraint c, transmission::Mode m)
      : a_(a), hs_(hs), paths_(paths), path_(paths.active_path()), dg_(dg), pn_(pn), now_(now), c_(c), m_(m) {}
  // RETIRE_CONNECTION_ID for the peer's IDs: pending retirements under no
  // constraint, lost ones under none or retransmission-only.
  static bool retire_interest(const path::Manager &paths, transmission::Constraint c) {
    for (const auto &e : paths.peer_id_registry().entries()) {
      using S = connection::id::PeerIdRegistry::Status;
      if (e.status == S::RetirePending && transmission::can_transmit(c)) return true;
      if (e.status == S::RetireLost && transmission::can_retransmit(c)) return true;
    }
    return false;
  }
  // NEW_CONNECTION_ID for our IDs: unsent ones under no constraint, lost
  // ones under none or retransmission-only.
  static bool new_id_interest(const Connection::AppSpace &a, transmission::Constraint c) {
    if (!a.local_ids) return false;
    const auto i = a.local_ids->transmission_interest();
    return (i == connection::id::Interest::NewData && transmission::can_transmit(c)) ||
           (i == connection::id::Interest::LostData && transmission::can_retransmit(c));
  }
  bool has_transmission_interest() const override {
    if (a_.ack.has_transmission_interest()) return true;
    if (!transmission::can_retransmit(c_)) return false;
    return hs_.has_transmission_interest() || a_.crypto.tx.has_transmission_interest() ||
           path_.pending_response.has_value() || path_.challenge.wants_transmission() ||
           retire_interest(paths_, c_) || new_id_interest(a_, c_) || a_.recovery.requires_probe() ||
           a_.ping_requested ||
           (a_.streams && a_.streams->has_transmission_interest(c_)) ||
           (dg_ && transmission::can_transmit(c_) && dg_->has_transmission_interest());
  }
  void encode(EncoderBuffer &buf, size_t min_payload_len, size_t, size_t) override {
    ConnectionTxCtx ctx(buf, pn_, now_, c_, m_);
    const bool wrote_ack = a_.ack.on_transmit(ctx);
    if (transmission::can_retransmit(c_)) {
      hs_.on_transmit(ctx);
      a_.crypto.tx.on_transmit(ctx);
      if (path_.pending_response && ctx.remaining_capacity() >= 9) {
        buf.write_u8(0x1b);
        buf.write_bytes(Bytes(path_.pending_response->data(), 8));
        path_.pending_response.reset();
        ctx.mark_ack_eliciting();
      }
      if (path_.challenge.wants_transmission() && ctx.remaining_capacity() >= 9) {
        buf.write_u8(0x1a);
        buf.write_bytes(Bytes(path_.challenge.data().data(), 8));
        path_.challenge.on_transmit(now_);
        ctx.mark_ack_eliciting();
      }
      if (a_.local_ids) {
        using S = connection::id::LocalIdRegistry::Status;
        auto &reg = *a_.local_ids;
        for (size_t i = 0; i < reg.entries().size(); ++i) {
          const auto &e = reg.entries()[i];
          const bool due = (e.status == S::Unsent && transmission::can_transmit(c_)) ||
                           (e.status == S::LostInFlight && transmission::can_retransmit(c_));
          if (!due) continue;
          const size_t id_len = e.id.bytes().size();
          const size_t len = 1 + VarInt::size_of(e.sequence) + VarInt::size_of(reg.retire_prior_to()) + 1 + id_len + 16;
          if (ctx.remaining_capacity() < len) break;
          buf.write_u8(0x18);
          buf.write_varint(VarInt::unchecked(e.sequence));
          buf.write_varint(VarInt::unchecked(reg.retire_prior_to()));
          buf.write_u8(static_cast<uint8_t>(id_len));
          buf.write_bytes(e.id.bytes());
          buf.write_bytes(Bytes(e.token.data(), e.token.size()));
          reg.on_transmit(i, pn_.as_u64());
          ctx.mark_ack_eliciting();
        }
      }
      {
        using S = connection::id::PeerIdRegistry::Status;
        auto &reg = paths_.peer_id_registry();
        for (size_t i = 0; i < reg.entries().size(); ++i) {
          const auto &e = reg.entries()[i];
          const bool due = (e.status == S::RetirePending && transmission::can_transmit(c_)) ||
                           (e.status == S::RetireLost && transmission::can_retransmit(c_));
          if (!due) continue;
          const size_t len = 1 + VarInt::size_of(e.sequence);
          if (ctx.remaining_capacity() < len) break;
          buf.write_u8(0x19);
          buf.write_varint(VarInt::unchecked(e.sequence));
          reg.on_transmit(i, pn_.as_u64());
          ctx.mark_ack_eliciting();
        }
      }
      if (dg_ && transmission::can_transmit(c_)) {
        if (const size_t n = dg_->on_transmit(buf, a_.peer_max_datagram)) {
          ctx.mark_ack_eliciting();
          a_.datagrams_in_flight[pn_.as_u64()] += static_cast<uint32_t>(n);
        }
      }
      if (a_.streams) a_.streams->on_transmit(ctx);
      if (a_.recovery.requires_probe()) {
        if (!ctx.is_ack_eliciting() && ctx.remaining_capacity() >= 1) {
          buf.write_u8(0x01);
          ctx.mark_ack_eliciting();
        }
        if (ctx.is_ack_eliciting()) a_.recovery.on_probe_sent();
      }
      if (a_.ping_requested && ctx.remaining_capacity() >= 1) {
        if (!ctx.is_ack_eliciting()) {
          buf.write_u8(0x01);
          ctx.mark_ack_eliciting();
        }
        a_.ping_requested = false;
      }
    }
    if (wrote_ack) a_.ack.on_transmit_complete(ctx);
    eliciting = ctx.is_ack_eliciting();
    connection_pad(buf, min_payload_len);
  }
  bool eliciting = false;

 private:
  Connection::AppSpace &a_;
  HandshakeStatus &hs_;
  path::Manager &paths_;
  path::Path &path_;
  DatagramEndpoint *dg_;
  PacketNumber pn_;
  Timestamp now_;
  transmission::Constraint c_;
  transmission::Mode m_;
};

// A path MTU probe: PING, then padding up to the probe's size.
class ConnectionMtuProbePayload final : public PacketPayloadEncoder {
 public:
  bool has_transmission_interest() const override { return true; }
  void encode(EncoderBuffer &buf, size_t min_payload_len, size_t, size_t) override {
    if (buf.remaining_capacity() < 1) return;
    buf.write_u8(0x01);
    connection_pad(buf, min_payload_len);
  }
};

// One CONNECTION_CLOSE frame, padded to the packet's minimum.
class ConnectionClosePayload final : public PacketPayloadEncoder {
 public:
  explicit ConnectionClosePayload(const frame::ConnectionClose &f) : f_(f) {}
  bool has_transmission_interest() const override { return true; }
  void encode(EncoderBuffer &buf, size_t min_payload_len, size_t, size_t) override {
    const frame::Frame fr{f_};
    if (frame::frame_encoding_size(fr) > buf.remaining_capacity()) return;
    frame::encode_frame(buf, fr);
    connection_pad(buf, min_payload_len);
  }

 private:
  const frame::ConnectionClose &f_;
};

// Given frame bytes, padded to the packet's minimum.
class ConnectionRawPayload final : public PacketPayloadEncoder {
 public:
  explicit ConnectionRawPayload(Bytes b) : b_(b) {}
  bool has_transmission_interest() const override { return true; }
  void encode(EncoderBuffer &buf, size_t min_payload_len, size_t, size_t) override {
    if (b_.size() > buf.remaining_capacity()) return;
    buf.write_bytes(b_);
    if (buf.len() < min_payload_len) buf.write_repeated(min_payload_len - buf.len(), 0);
  }

 private:
  Bytes b_;
};

// A packet for a path other than the active one: the PATH_RESPONSE it owes
// and its PATH_CHALLENGE, nothing else (path validation only).
class ConnectionPathPayload final : public PacketPayloadEncoder {
 public:
  ConnectionPathPayload(path::Path &p, Timestamp now) : p_(p), now_(now) {}
  bool has_transmission_interest() const override {
    return p_.pending_response.has_value() || p_.challenge.wants_transmission();
  }
  void encode(EncoderBuffer &buf, size_t min_payload_len, size_t, size_t) override {
    if (p_.pending_response && buf.remaining_capacity() >= 9) {
      buf.write_u8(0x1b);
      buf.write_bytes(Bytes(p_.pending_response->data(), 8));
      p_.pending_response.reset();
    }
    if (p_.challenge.wants_transmission() && buf.remaining_capacity() >= 9) {
      buf.write_u8(0x1a);
      buf.write_bytes(Bytes(p_.challenge.data().data(), 8));
      p_.challenge.on_transmit(now_);
    }
    connection_pad(buf, min_payload_len);
  }

 private:
  path::Path &p_;
  Timestamp now_;
};

PacketNumber connection_next_pn(TxPacketNumbers &tx, bool probing) {
  PacketNumber pn = tx.next();
  // A probe skips one number (never the space's first), so that an
  // acknowledgement of the skipped one shows an optimistic peer.
  if (probing && pn.as_u64() != 0) pn = pn.step_up_saturating();
  return pn;
}

uint64_t connection_frame_type(DecoderBuffer d) {
  auto v = d.take_varint();
  return v.is_ok() ? v.value().value() : 0;
}

// Why a frame did not decode: the decoder's own text for a value it
// refused, "malformed packet" for one cut short.
const char *connection_decode_reason(const DecoderError &e) {
  return e.is_invariant() && *e.reason ? e.reason : "malformed packet";
}

transport::Error connection_frame_error(uint64_t code, uint64_t type, const char *reason) {
  return transport::Error::from_code(code, reason).with_frame_type(VarInt::unchecked(type));
}

}  // namespace

// ---------------------------------------------------------------------------
// The TLS session context: the session's view of the packet spaces.

struct Connection::TlsContext final : tls::SessionContext {
  Connection &c;
  Timestamp now;
  TlsContext(Connection &c, Timestamp now) : c(c), now(now) {}

  CryptoStream *stream_of(tls::HandshakePhase level) {
    switch (level) {
      case tls::HandshakePhase::Initial:
        return c.initial_ ? &c.initial_->crypto : nullptr;
      case tls::HandshakePhase::Handshake:
        return c.handshake_ ? &c.handshake_->crypto : nullptr;
      case tls::HandshakePhase::Application:
        return c.app_ ? &c.app_->crypto : nullptr;
    }
    return nullptr;
  }
  std::optional<std::vector<uint8_t>> receive(tls::HandshakePhase level) override {
    if (level == tls::HandshakePhase::Initial && c.initial_) {
      if (!c.initial_->hello_received) return std::nullopt;
      if (!c.initial_->held.empty()) return std::exchange(c.initial_->held, {});
    }
    CryptoStream *s = stream_of(level);
    if (!s) return std::nullopt;
    auto chunk = s->rx.pop();
    if (!chunk) return std::nullopt;
    return std::vector<uint8_t>(chunk->span().begin(), chunk->span().end());
  }
  bool can_send(tls::HandshakePhase level) override {
    CryptoStream *s = stream_of(level);
    return s && s->tx.send_buffer().len() < CryptoStream::SEND_BUFFER_LIMIT;
  }
  void send(tls::HandshakePhase level, Bytes data) override {
    if (CryptoStream *s = stream_of(level)) s->tx.push(wuk::Bytes::copy_from(data.data(), data.size()));
  }
  Result<Ok, transport::Error> on_handshake_keys(crypto::PacketKeys key, crypto::HeaderProtectionKeys hp) override {
    if (c.handshake_)
      return err(transport::Error::from_code(transport::error::INTERNAL_ERROR,
                                             "handshake keys initialized more than once"));
    c.handshake_ = std::make_unique<Space>(PacketNumberSpace::Handshake, std::move(key), std::move(hp), now);
    if (c.cfg_.subscriber)
      c.cfg_.subscriber->on_key_update(c.context_, c.meta_,
                                       {event::KeyType::Handshake, 0, c.handshake_->key.cipher_suite()});
    // The Initial level stays open until its space goes: the library may
    // still write the rest of its flight there after handing out the keys.
    return ok;
  }
  Result<Ok, transport::Error> on_one_rtt_keys(crypto::OneRttKey key, crypto::HeaderProtectionKeys hp,
                                               Bytes peer_params) override {
    if (c.app_)
      return err(transport::Error::from_code(transport::error::INTERNAL_ERROR,
                                             "application keys initialized more than once"));
    const bool client = c.role_ == event::EndpointType::Client;
    auto decoded = TransportParameters::decode_parameters(
        client ? TransportParametersForm::Server : TransportParametersForm::Client, peer_params);
    const auto tp_error = [](const char *why) {
      return err(transport::Error::from_code(transport::error::TRANSPORT_PARAMETER_ERROR, why));
    };
    if (!decoded) return tp_error("Invalid transport parameters");
    TransportParameters tp = decoded.value();
    if (c.cfg_.subscriber)
      c.cfg_.subscriber->on_transport_parameters_received(c.context_, c.meta_, {tp.event_view()});
    transport::parameters::ExpectedPeerIds expected{client, c.peer_id_.bytes(), c.original_dcid_.bytes(),
                                                    std::nullopt};
    if (c.retry_source_) expected.retry_source = c.retry_source_->bytes();
    if (auto why = transport::parameters::check_peer_ids(tp, expected)) return tp_error(*why);
    c.app_ = std::make_unique<AppSpace>(std::move(key), std::move(hp), c.cfg_.limits, now);
    const Limits &l = c.cfg_.limits;
    stream::InitialLimits own{l.bidirectional_local_data_window,
                              l.bidirectional_remote_data_window,
                              l.unidirectional_data_window,
                              l.data_window,
                              l.max_open_remote_bidirectional_streams,
                              l.max_open_remote_unidirectional_streams};
    stream::InitialLimits peer{tp.initial_max_stream_data_bidi_local, tp.initial_max_stream_data_bidi_remote,
                               tp.initial_max_stream_data_uni,        tp.initial_max_data,
                               tp.initial_max_streams_bidi,           tp.initial_max_streams_uni};
    c.app_->streams = std::make_unique<stream::StreamManager>(
        l, client ? stream::EndpointType::Client : stream::EndpointType::Server, own, peer, c.ap().rtt.min_rtt());
    c.app_->peer_max_datagram = c.cfg_.datagrams ? tp.max_datagram_frame_size : 0;
    // The largest payload in a frame of that size (type and length first).
    if (c.cfg_.datagrams)
      c.cfg_.datagrams->set_max_datagram_payload(
          DatagramEndpoint::payload_limit(tp.max_datagram_frame_size, tp.max_udp_payload_size));
    c.app_->peer_reset_token = tp.stateless_reset_token;
    // The server's token names its handshake ID, which the client uses from
    // the server's first packet on.
    if (client && tp.stateless_reset_token && !c.paths_->peer_id_registry().is_empty())
      c.paths_->peer_id_registry().register_initial_stateless_reset_token(tp.stateless_reset_token->bytes);
    c.app_->local_ids = c.local_ids_.get();
    c.local_ids_->set_active_id_limit(tp.active_connection_id_limit);
    c.app_->recovery.set_peer_ack_delay_exponent(tp.ack_delay_exponent);
    c.ap().rtt.on_max_ack_delay(Duration::from_millis(tp.max_ack_delay));
    c.peer_tp_ = tp;
    {
      const uint64_t idle_ms =
          transport::parameters::MaxIdleTimeout::load_peer(l.max_idle_timeout_ms, tp.max_idle_timeout);
      std::optional<Duration> idle;
      if (idle_ms) idle = Duration::from_millis(idle_ms);
      c.app_->keep_alive.emplace(idle, l.max_keep_alive_period);
    }
    if (c.cfg_.subscriber)
      c.cfg_.subscriber->on_key_update(c.context_, c.meta_, {event::KeyType::OneRtt, 0, c.app_->keys->cipher_suite()});
    return ok;
  }
  Result<Ok, transport::Error> on_handshake_complete() override {
    if (c.alpn_.empty())
      return err(transport::Error::from_code(transport::error::CRYPTO_ERROR + 0x78, "Missing ALPN protocol"));
    if (!c.app_)
      return err(transport::Error::from_code(transport::error::INTERNAL_ERROR,
                                             "handshake cannot be completed without application keys"));
    if (c.cfg_.subscriber && c.tls_) c.cfg_.subscriber->on_tls_exporter_ready(c.context_, c.meta_, tls::TlsSession(*c.tls_));
    ConnectionHsPublisher pub{c.cfg_.subscriber, &c.context_, &c.meta_};
    c.hs_.on_handshake_complete(c.role_ == event::EndpointType::Server, pub);
    if (c.state_ == State::Handshaking) c.set_state(State::Active);
    if (c.hs_.is_confirmed()) c.handshake_deadline_.reset();
    return ok;
  }
  void on_application_protocol(Bytes p) override {
    c.alpn_.assign(reinterpret_cast<const char *>(p.data()), p.size());
    if (c.cfg_.subscriber) c.cfg_.subscriber->on_application_protocol(c.context_, c.meta_, p);
  }
};

// ---------------------------------------------------------------------------

namespace {
LocalId connection_random_id(random::Generator &rng, size_t len) {
  std::array<uint8_t, MAX_CONNECTION_ID_LEN> b{};
  rng.public_random_fill(std::span<uint8_t>(b.data(), len));
  return LocalId::try_from(Bytes(b.data(), len)).value();
}
}  // namespace

Connection::Connection(Config cfg, Timestamp now)
    : cfg_(std::move(cfg)),
      role_(cfg_.server ? event::EndpointType::Server : event::EndpointType::Client) {
  if (!cfg_.rng) panic("a connection needs a random generator");
  static std::atomic<uint64_t> connection_ids{0};
  meta_ = event::ConnectionMeta{role_, connection_ids.fetch_add(1, std::memory_order_relaxed), now};
  if (cfg_.subscriber) context_ = cfg_.subscriber->create_connection_context(meta_);
  handshake_deadline_ = now.saturating_add(cfg_.limits.max_handshake_duration);
}

Connection::~Connection() = default;

void Connection::make_paths() {
  const bool server = role_ == event::EndpointType::Server;
  path::Path p(path::Handle{cfg_.remote_address, cfg_.local_address}, peer_id_, local_id_,
               recovery::RttEstimator(cfg_.limits.initial_round_trip_time),
               cfg_.congestion.new_congestion_controller(recovery::PathInfo::create(cfg_.mtu.initial_mtu, cfg_.remote_address)),
               server, cfg_.mtu, 3, server);
  connection::id::Maps *maps = cfg_.maps;
  if (!maps) {
    own_maps_ = std::make_unique<connection::id::SharedMaps>();
    maps = own_maps_.get();
  }
  auto registry = server ? std::make_unique<connection::id::PeerIdRegistry>(cfg_.internal_id, *maps, peer_id_, false)
                         : std::make_unique<connection::id::PeerIdRegistry>(cfg_.internal_id, *maps, false);
  paths_ = std::make_unique<path::Manager>(std::move(p), std::move(registry), server);
  // Our handshake ID is sequence 0; its token (a server's) went out in the
  // transport parameters, never in a frame.
  local_ids_ = std::make_unique<connection::id::LocalIdRegistry>(cfg_.internal_id, *maps, local_id_, std::nullopt,
                                                                 connection::id::ResetToken{}, false);
  if (cfg_.subscriber) {
    const path::Handle &h = ap().handle;
    cfg_.subscriber->on_connection_started(context_, meta_, {0, h.local, h.remote, local_id_, peer_id_, true});
  }
  // The first path starts with the configured MTU.
  if (cfg_.subscriber)
    publisher().on_mtu_updated({0, ap().max_datagram_size(), recovery::event::MtuUpdatedCause::NewPath,
                                ap().mtu.state() == mtu::Controller::State::SearchComplete});
}

Result<std::unique_ptr<Connection>, connection::Error> Connection::client(Config cfg, Timestamp now) {
  if (!cfg.client || cfg.server)
    return err(connection::Error::invalid_configuration("a client needs a client TLS configuration"));
  std::unique_ptr<Connection> c(new Connection(std::move(cfg), now));
  c->local_id_ = connection_random_id(*c->cfg_.rng, c->cfg_.local_id_len);
  // The first destination ID: 8 unpredictable bytes (RFC 9000 section 7.2).
  std::array<uint8_t, 8> d{};
  c->cfg_.rng->public_random_fill(d);
  c->original_dcid_ = InitialId::try_from(Bytes(d.data(), d.size())).value();
  c->peer_id_ = PeerId::try_from(Bytes(d.data(), d.size())).value();
  c->make_paths();
  auto [key, hp] = crypto::InitialKey::new_client(Bytes(d.data(), d.size()));
  c->initial_ = std::make_unique<Space>(PacketNumberSpace::Initial, std::move(key), std::move(hp), now);
  if (c->cfg_.subscriber)
    c->cfg_.subscriber->on_key_update(c->context_, c->meta_,
                                      {event::KeyType::Initial, 0, crypto::CipherSuite::TLS_AES_128_GCM_SHA256});
  if (auto r = c->start_tls(); !r) return err(r.error());
  if (auto r = c->poll_crypto(now); !r) return err(r.error());
  c->arm_idle(now);
  return c;
}

Result<std::unique_ptr<Connection>, connection::Error> Connection::server(Config cfg, const ServerStart &start,
                                                                          Timestamp now) {
  if (!cfg.server || cfg.client)
    return err(connection::Error::invalid_configuration("a server needs a server TLS configuration"));
  auto odcid = InitialId::try_from(start.original_destination_id);
  auto scid = PeerId::try_from(start.client_source_id);
  auto lid = LocalId::try_from(start.local_id);
  if (!odcid || !scid || !lid)
    return err(connection::Error::invalid_configuration("connection ID longer than 20 bytes"));
  std::unique_ptr<Connection> c(new Connection(std::move(cfg), now));
  c->original_dcid_ = odcid.value();
  c->peer_id_ = scid.value();
  c->peer_id_set_ = true;
  c->local_id_ = lid.value();
  if (start.retry_source_id) {
    auto r = PeerId::try_from(*start.retry_source_id);
    if (!r) return err(connection::Error::invalid_configuration("connection ID longer than 20 bytes"));
    c->retry_source_ = r.value();
  }
  c->make_paths();
  c->reset_token_ = start.stateless_reset_token;
  auto [key, hp] = crypto::InitialKey::new_server(start.original_destination_id);
  // After our Retry the client's Initials are keyed from the ID it was given.
  if (start.retry_source_id) {
    auto keys = crypto::InitialKey::new_server(*start.retry_source_id);
    key = std::move(keys.first);
    hp = std::move(keys.second);
  }
  c->initial_ = std::make_unique<Space>(PacketNumberSpace::Initial, std::move(key), std::move(hp), now);
  if (auto r = c->start_tls(); !r) return err(r.error());
  c->arm_idle(now);
  return c;
}

Result<Ok, connection::Error> Connection::start_tls() {
  const bool client = role_ == event::EndpointType::Client;
  TransportParameters tp = TransportParameters::from_limits(
      client ? TransportParametersForm::Client : TransportParametersForm::Server, cfg_.limits);
  tp.initial_source_connection_id = UnboundedId::try_from(local_id_.bytes()).value();
  tp.max_datagram_frame_size = cfg_.datagrams ? 65535 : 0;
  if (!client) {
    tp.original_destination_connection_id = original_dcid_;
    if (retry_source_) tp.retry_source_connection_id = LocalId::try_from(retry_source_->bytes()).value();
    if (!reset_token_) {
      Token t;
      cfg_.rng->private_random_fill(t.bytes);
      reset_token_ = t;
    }
    tp.stateless_reset_token = reset_token_;
  }
  const auto bytes = tp.encode_to_vec();
  auto s = client ? tls::Session::new_client_session(*cfg_.client, bytes, cfg_.server_name)
                  : tls::Session::new_server_session(*cfg_.server, bytes);
  if (!s) return err(connection::Error::invalid_configuration("the TLS session could not be made"));
  tls_ = std::move(s.value());
  return ok;
}

void Connection::set_state(State s) {
  if (state_ == s) return;
  state_ = s;
  if (cfg_.subscriber) cfg_.subscriber->on_connection_state_changed(context_, meta_, s);
}

crypto::CipherSuite Connection::cipher_suite() const {
  if (app_) return app_->keys->cipher_suite();
  if (handshake_) return handshake_->key.cipher_suite();
  return crypto::CipherSuite::TLS_AES_128_GCM_SHA256;
}

stream::StreamManager *Connection::streams() { return app_ ? app_->streams.get() : nullptr; }
uint16_t Connection::key_generation() const { return app_ ? app_->keys->generation() : 0; }

// The streams hand their wakes over by swapping vectors: what is already
// held is kept aside.
void Connection::collect_stream_wakes() {
  if (!app_ || !app_->streams) return;
  if (wakes_.empty()) {
    app_->streams->take_wakes(wakes_);
    return;
  }
  app_->streams->take_wakes(more_wakes_);
  for (auto &w : more_wakes_) wakes_.push_back(std::move(w));
  more_wakes_.clear();
}

void Connection::wake_streams() {
  collect_stream_wakes();
  if (hold_wakes_) return;
  for (auto &w : wakes_) w.wake();
  wakes_.clear();
}

void Connection::take_held_wakes(std::vector<wuk::rt::Waker> &out) {
  collect_stream_wakes();
  for (auto &w : wakes_) out.push_back(std::move(w));
  wakes_.clear();
}

Duration Connection::pto_period() const {
  // Without the backoff: the closing and draining periods and the idle
  // floor are counted in plain probe timeouts.
  const Duration base = recovery::pto_base_period(ap().rtt, PacketNumberSpace::ApplicationData);
  return std::max(base, Duration::from_millis(1));
}

void Connection::arm_idle(Timestamp now) {
  uint64_t ms = cfg_.limits.max_idle_timeout_ms;
  if (peer_tp_) ms = transport::parameters::MaxIdleTimeout::load_peer(ms, peer_tp_->max_idle_timeout);
  if (ms == 0) {
    idle_deadline_.reset();
    return;
  }
  // The floor of three probe timeouts counts whole milliseconds, as the
  // timeout itself does.
  const Duration floor = Duration::from_millis(static_cast<uint64_t>(pto_period().saturating_mul(3).as_millis()));
  const Duration idle = std::max(Duration::from_millis(ms), floor);
  idle_deadline_ = now.saturating_add(idle);
}

uint32_t Connection::max_pto_backoff() const { return ap().pto_backoff * 2; }

Result<Ok, connection::Error> Connection::poll_crypto(Timestamp now) {
  if (!tls_) return ok;
  TlsContext cx(*this, now);
  auto r = tls_->poll(cx);
  if (!r) {
    if (cfg_.subscriber) cfg_.subscriber->on_tls_handshake_failed(context_, meta_, tls::TlsSession(*tls_), r.error());
    return err(connection::Error::from_transport(r.error()));
  }
  // With the Handshake keys the peer's Initial flight is over: it sends
  // nothing new there, and bytes TLS left unread there were never part of
  // the handshake. (Our own Initial side stays open: TLS may still write
  // the rest of its flight there.)
  if (handshake_ && initial_ && !initial_->crypto.is_finished())
    if (auto f = initial_->crypto.finish_receiving(); !f)
      return err(connection::Error::from_transport(f.error().with_frame_type(VarInt::unchecked(0x06))));
  // Likewise the Handshake flight once the handshake is complete.
  if (handshake_ && is_handshake_complete() && !handshake_->crypto.is_finished())
    if (auto f = handshake_->crypto.finish_receiving(); !f)
      return err(connection::Error::from_transport(f.error().with_frame_type(VarInt::unchecked(0x06))));
  if (r.value() == tls::Poll::Ready) {
    tls_.reset();
    if (app_) {
      app_->crypto.reset_receiving();
      app_->tls_attached = false;
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Receiving

void Connection::on_datagram(std::span<uint8_t> datagram, Timestamp now) {
  if (state_ == State::Finished || state_ == State::Draining) return;
  const auto outcome = ap().on_bytes_received(datagram.size());
  receive_on(paths_->active_path_id(), outcome, datagram, now);
}

void Connection::on_datagram(std::span<uint8_t> datagram, const path::Handle &from, Timestamp now,
                             ExplicitCongestionNotification ecn, const DecodedMut<ProtectedPacket> *first) {
  rx_ecn_ = ecn;
  on_datagram(datagram, from, now, first);
  rx_ecn_ = ExplicitCongestionNotification::NotEct;
}

void Connection::on_datagrams(std::span<const RxSegment> segments, const path::Handle &from, Timestamp now,
                              ExplicitCongestionNotification ecn) {
  // The connection's own scratch (zeroing it on the stack for every batch
  // was a third of this pass).
  constexpr size_t kAhead = RX_AHEAD;
  std::array<PreOpened, kAhead> &pre = rx_ahead_;
  std::array<crypto::OpenJob, kAhead> &jobs = rx_jobs_;
  std::array<size_t, kAhead> job_of;
  struct Clear {
    const PreOpened *&p;
    ~Clear() { p = nullptr; }
  } clear{rx_pre_};
  for (size_t at = 0; at < segments.size(); at += kAhead) {
    const size_t n = std::min(kAhead, segments.size() - at);
    // What process_packet would take of a short packet at this moment.
    const bool ahead = app_ && state_ != State::Closing && state_ != State::Draining && state_ != State::Finished &&
                       (role_ == event::EndpointType::Client || is_handshake_complete());
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      PreOpened &po = pre[i];
      po.at = nullptr;
      const RxSegment &seg = segments[at + i];
      if (!ahead || !seg.first || seg.first->value.packet.data() != seg.bytes.data()) continue;
      const ProtectedPacket &p = seg.first->value;
      if (p.kind != ProtectedPacket::Kind::Short || p.dcid.len() != local_id_.len()) continue;
      po.may_reset = p.packet.size() >= 16;
      if (po.may_reset) std::memcpy(po.tail.data(), p.packet.data() + p.packet.size() - po.tail.size(), po.tail.size());
      // A packet that does not unprotect is left as it came (nothing is
      // changed before the sample is found) to the usual path.
      auto u = unprotect(app_->hp, p, app_->ack.largest_in_last_ack());
      if (!u) continue;
      po.u = u.value();
      po.at = p.packet.data();
      po.step = PreOpened::Step::Unprotected;
      if (po.u.key_phase != app_->keys->key_phase()) continue;
      const size_t h = po.u.header_len();
      jobs[k] = {po.u.packet_number.as_u64(), po.u.packet.first(h), po.u.packet.subspan(h), false};
      job_of[k++] = i;
    }
    if (k > 0) app_->keys->open_ahead(std::span(jobs.data(), k));
    for (size_t j = 0; j < k; ++j)
      pre[job_of[j]].step = jobs[j].ok ? PreOpened::Step::Opened : PreOpened::Step::Failed;
    for (size_t i = 0; i < n; ++i) {
      rx_pre_ = pre[i].at ? &pre[i] : nullptr;
      on_datagram(segments[at + i].bytes, from, now, ecn, segments[at + i].first);
      rx_pre_ = nullptr;
    }
  }
}

ExplicitCongestionNotification Connection::transmit_ecn(const path::Handle &to, Timestamp now) const {
  if (!(ap().handle.remote == to.remote)) return ExplicitCongestionNotification::NotEct;
  if (auto id = off_path_due(); id && (*paths_)[*id].handle.remote == to.remote) return ExplicitCongestionNotification::NotEct;
  return ap().ecn.peek(now);
}

void Connection::on_datagram(std::span<uint8_t> datagram, const path::Handle &from, Timestamp now,
                             const DecodedMut<ProtectedPacket> *given) {
  if (state_ == State::Finished || state_ == State::Draining) return;
  // The path manager judges the datagram by its addresses and its first
  // packet's connection IDs.
  std::optional<DecodedMut<ProtectedPacket>> decoded;
  const DecodedMut<ProtectedPacket> *first = given;
  // Only a short header's ID length comes from the validator: the caller's
  // may differ from ours.
  if (!first || first->value.packet.data() != datagram.data() ||
      (first->value.kind == ProtectedPacket::Kind::Short && first->value.dcid.len() != local_id_.len())) {
    ConnectionInfo info{from.remote, from.local};
    connection::id::Format validator(local_id_.len());
    auto d = decode_packet(datagram, info, validator);
    if (!d) return;
    decoded = d.value();
    first = &*decoded;
  }
  auto dcid = LocalId::try_from(first->value.destination_connection_id());
  if (!dcid) return;
  path::DatagramInfo d;
  d.remote = from.remote;
  d.local = from.local;
  d.destination_connection_id = dcid.value();
  if (auto scid = first->value.source_connection_id()) {
    auto id = PeerId::try_from(*scid);
    if (!id) return;
    d.source_connection_id = id.value();
  }
  d.datagram_len = datagram.size();
  path::NewPathConfig config;
  config.mtu = cfg_.mtu;
  config.initial_rtt = cfg_.limits.initial_round_trip_time;
  config.congestion = cfg_.congestion;
  auto &pub = publisher();
  auto r = paths_->on_datagram_received(d, hs_.is_confirmed(), config, *cfg_.rng, pub);
  if (!r) {
    if (cfg_.subscriber) cfg_.subscriber->on_packet_dropped(context_, meta_, {path::drop_reason_name(r.error())});
    // A datagram we refuse (from an address we take nothing from) is still
    // checked for a reset, as one no connection takes would be. Its tail as
    // it came: a batch may have removed header protection in place already.
    if (datagram.size() >= 16) {
      const PreOpened *pre = rx_pre_ && rx_pre_->at == first->value.packet.data() ? rx_pre_ : nullptr;
      std::array<uint8_t, 16> tail;
      if (pre && !pre->may_reset) return;
      if (pre) tail = pre->tail;
      else std::memcpy(tail.data(), datagram.data() + datagram.size() - tail.size(), tail.size());
      if (is_stateless_reset(Bytes(tail))) enter_closing(connection::Error::of(connection::Error::Kind::StatelessReset), now);
    }
    return;
  }
  receive_on(r.value().first, r.value().second, datagram, now, first);
}

void Connection::on_active_path_unblocked(Timestamp now) {
  // The anti-amplification limit held the probe timers back: they may run
  // again.
  const bool confirmed = hs_.is_confirmed();
  if (initial_) initial_->recovery.update_pto_timer(ap(), now, confirmed, *cfg_.rng);
  if (handshake_) handshake_->recovery.update_pto_timer(ap(), now, confirmed, *cfg_.rng);
  if (app_) {
    app_->recovery.clear_pto_update_pending();
    app_->recovery.update_pto_timer(ap(), now, confirmed, *cfg_.rng);
  }
}

void Connection::receive_on(uint8_t path_id, path::AmplificationOutcome outcome, std::span<uint8_t> datagram,
                            Timestamp now, const DecodedMut<ProtectedPacket> *first) {
  if (state_ == State::Closing) {
    // The close sender answers some of the datagrams that still arrive on
    // the active path (they have raised a server's allowance already).
    if (path_id == paths_->active_path_id()) close_repeats_.on_datagram(now, ap().rtt.latest_rtt());
    return;
  }
  const bool unblocked = outcome == path::AmplificationOutcome::ActivePathUnblocked;
  ConnectionInfo info{(*paths_)[path_id].handle.remote, (*paths_)[path_id].handle.local};
  connection::id::Format validator(local_id_.len());
  std::span<uint8_t> rest = datagram;
  rx_datagram_len_ = datagram.size();
  rx_tail_taken_ = datagram.size() >= rx_tail_.size();
  if (rx_tail_taken_) std::memcpy(rx_tail_.data(), datagram.data() + datagram.size() - rx_tail_.size(), rx_tail_.size());
  // Packets coalesced behind the first must name the same destination
  // connection ID (RFC 9000 section 12.2); others are ignored.
  std::array<uint8_t, 20> first_dcid{};
  std::optional<size_t> first_dcid_len;
  while (!rest.empty() && state_ != State::Closing && state_ != State::Draining && state_ != State::Finished) {
    ProtectedPacket p;
    if (first) {
      // Decoded by the caller from the same bytes, which nothing has
      // changed since (header protection is removed below).
      p = first->value;
      rest = first->rest;
      first = nullptr;
    } else {
      auto d = decode_packet(rest, info, validator);
      if (!d) break;
      p = d.value().value;
      rest = d.value().rest;
    }
    const Bytes dcid = p.destination_connection_id();
    if (!first_dcid_len) {
      first_dcid_len = std::min(dcid.size(), first_dcid.size());
      std::memcpy(first_dcid.data(), dcid.data(), *first_dcid_len);
      rx_to_initial_id_ = role_ == event::EndpointType::Server && ct_equal(dcid, original_dcid_.bytes()) &&
                          !ct_equal(dcid, local_id_.bytes());
    } else if (dcid.size() != *first_dcid_len || !ct_equal(dcid, Bytes(first_dcid.data(), *first_dcid_len))) {
      if (cfg_.subscriber)
        cfg_.subscriber->on_packet_dropped(context_, meta_, {"destination connection ID differs from the datagram's first packet"});
      continue;
    }
    rx_path_ = path_id;
    process_packet(p, now);
  }
  rx_path_ = paths_->active_path_id();
  rx_to_initial_id_ = false;
  if (unblocked && state_ != State::Finished && state_ != State::Closing && state_ != State::Draining)
    on_active_path_unblocked(now);
  if (hs_.is_confirmed()) discard_handshake(now);
  wake_streams();
}

void Connection::on_version_negotiation(ProtectedPacket &p, Timestamp now) {
  // Only an answer to our first flight counts: after any other packet of
  // the server, after a Retry, or with IDs that do not echo ours, it is
  // someone else's (or forged) and is ignored. One that lists our version
  // is ignored too (RFC 9000 section 6.2): the server then speaks it.
  if (role_ != event::EndpointType::Client || received_any_ || retry_source_ || !initial_) return;
  const Bytes scid = *p.source_connection_id();
  if (scid.size() != original_dcid_.len() || !ct_equal(scid, original_dcid_.bytes())) return;
  VersionNegotiationIterator versions(p.supported_versions);
  while (auto v = versions.next())
    if (*v == cfg_.version) return;
  // The server will never speak version 1 to us: give the attempt up now,
  // silently (the server holds no state to close), rather than resending
  // until the handshake's limit.
  enter_closing(connection::Error::immediate_close(VERSION_NEGOTIATION_REASON), now);
}

void Connection::on_retry(ProtectedPacket &p, Timestamp now) {
  if (role_ != event::EndpointType::Client || received_any_ || retry_source_ || !initial_) return;
  if (!retry::validate(p, original_dcid_.bytes())) {
    if (datagram_tail_resets()) enter_closing(connection::Error::of(connection::Error::Kind::StatelessReset), now);
    return;
  }
  const Bytes scid = *p.source_connection_id();
  if (scid.size() == original_dcid_.len() && ct_equal(scid, original_dcid_.bytes())) return;
  auto id = PeerId::try_from(scid);
  if (!id || p.token_bytes().empty()) return;
  retry_source_ = id.value();
  peer_id_ = id.value();
  token_.assign(p.token_bytes().begin(), p.token_bytes().end());
  auto [key, hp] = crypto::InitialKey::new_client(scid);
  initial_->key = std::move(key);
  initial_->hp = std::move(hp);
  // Everything sent goes again, under the new keys; packet numbers go on.
  initial_->crypto.on_retry_packet();
  initial_->recovery.on_retry_packet(ap());
}

void Connection::process_packet(ProtectedPacket &p, Timestamp now) {
  using K = ProtectedPacket::Kind;
  auto drop = [&](const char *why) {
    if (cfg_.subscriber) cfg_.subscriber->on_packet_dropped(context_, meta_, {why});
  };
  // Version Negotiation and 0-RTT are seen and never change the
  // connection (version 1 is the only one; no early data is taken).
  if (p.kind == K::Retry && role_ == event::EndpointType::Server) return;
  if (p.kind == K::VersionNegotiation || p.kind == K::ZeroRtt || p.kind == K::Retry) {
    if (cfg_.subscriber) {
      const auto type = p.kind == K::Retry              ? recovery::event::PacketType::Retry
                        : p.kind == K::ZeroRtt          ? recovery::event::PacketType::ZeroRtt
                                                        : recovery::event::PacketType::VersionNegotiation;
      cfg_.subscriber->on_packet_received(context_, meta_, {type, 0, p.packet.size()});
    }
    if (p.kind == K::Retry) return on_retry(p, now);
    if (p.kind == K::VersionNegotiation) return on_version_negotiation(p, now);
    return;
  }
  if (p.kind != K::Short && p.version != cfg_.version) return drop("unsupported version");

  // The client names our first ID only until it has our own: a Handshake
  // or 1-RTT packet sent to it is not the peer's.
  if ((p.kind == K::Short || p.kind == K::Handshake) && rx_to_initial_id_)
    return drop("Handshake or 1-RTT packet sent to the initial connection ID");

  Space *space = nullptr;
  if (p.kind == K::Initial) space = initial_.get();
  if (p.kind == K::Handshake) space = handshake_.get();
  if (p.kind != K::Short && !space) return drop("no keys for the packet's space");
  if (p.kind == K::Short && !app_) return drop("no 1-RTT keys yet");
  // A server takes no 1-RTT packet before the handshake is complete (RFC
  // 9001 section 5.7): the client's Finished has not been checked yet.
  if (p.kind == K::Short && role_ == event::EndpointType::Server && !is_handshake_complete())
    return drop("1-RTT packet before the handshake is complete");
  if (p.kind == K::Initial && role_ == event::EndpointType::Client && !p.token_bytes().empty())
    return drop("server Initial with a token");
  // A client's Initial comes in a datagram of at least 1200 bytes (RFC
  // 9000 section 14.1), which keeps the server's answers within three times
  // what it received.
  if (p.kind == K::Initial && role_ == event::EndpointType::Server && rx_datagram_len_ < 1200)
    return drop("Initial in a datagram under 1200 bytes");

  std::optional<CleartextPacket> clear;
  SlidingWindow *window = nullptr;
  ack::AckManager *ack = nullptr;
  if (space) {
    auto reset = [&] {
      if (!datagram_tail_resets()) return false;
      enter_closing(connection::Error::of(connection::Error::Kind::StatelessReset), now);
      return true;
    };
    auto u = unprotect(space->hp, p, space->ack.largest_in_last_ack());
    if (!u) return reset() ? void() : drop("header protection");
    auto o = decrypt(space->key, u.value());
    window = &space->window;
    ack = &space->ack;
    if (!window->check(u.value().packet_number)) return drop("duplicate packet");
    if (!o) {
      if (o.error().is_transport()) return enter_closing(connection::Error::from_transport(*o.error().transport), now);
      if (reset()) return;
      return drop("decryption failed");
    }
    clear = o.value();
  } else {
    // A packet that neither unprotects nor opens may be the peer's
    // stateless reset. Its last 16 bytes are kept before opening, which
    // works in place (on a short packet the packet number overlaps them);
    // they are compared with the tokens only then, not for every packet.
    // Opened ahead with its batch (on_datagrams): the same steps with what
    // was found then.
    const PreOpened *pre = rx_pre_ && rx_pre_->at == p.packet.data() ? rx_pre_ : nullptr;
    rx_pre_ = nullptr;
    std::array<uint8_t, 16> tail;
    const bool may_reset = pre ? pre->may_reset : p.packet.size() >= 16;
    if (pre) tail = pre->tail;
    else if (may_reset) std::memcpy(tail.data(), p.packet.data() + p.packet.size() - tail.size(), tail.size());
    auto reset = [&] { return may_reset && is_stateless_reset(Bytes(tail)); };
    auto u = [&]() -> Result<UnprotectedPacket, packet_protection::Error> {
      if (pre) return pre->u;
      return unprotect(app_->hp, p, app_->ack.largest_in_last_ack());
    }();
    if (!u) {
      if (reset()) return enter_closing(connection::Error::of(connection::Error::Kind::StatelessReset), now);
      return drop("header protection");
    }
    const Timestamp deadline = now.saturating_add(pto_period());
    auto o = pre && pre->step != PreOpened::Step::Unprotected
                 ? app_->keys->finish_open(u.value(), pre->step == PreOpened::Step::Opened, deadline)
                 : app_->keys->decrypt_packet(u.value(), deadline);
    window = &app_->window;
    ack = &app_->ack;
    if (!o && reset()) {
      enter_closing(connection::Error::of(connection::Error::Kind::StatelessReset), now);
      return;
    }
    if (!o) {
      if (app_->keys->decryption_failures() >= 1 && o.error().is_transport())
        return enter_closing(connection::Error::from_transport(*o.error().transport), now);
      if (!window->check(u.value().packet_number)) return drop("duplicate packet");
      return drop("decryption failed");
    }
    if (o.value().key_update && cfg_.subscriber)
      cfg_.subscriber->on_key_update(context_, meta_,
                                     {event::KeyType::OneRtt, o.value().generation, app_->keys->cipher_suite()});
    if (!window->check(o.value().packet.packet_number)) return drop("duplicate packet");
    clear = o.value().packet;
  }

  // The client moves to the server's chosen ID with its first Initial.
  if (role_ == event::EndpointType::Client && p.kind == K::Initial && !peer_id_set_) {
    auto scid = PeerId::try_from(*p.source_connection_id());
    if (!scid) return drop("source connection ID too long");
    peer_id_ = scid.value();
    peer_id_set_ = true;
  }
  received_any_ = true;
  if (cfg_.subscriber) {
    const auto type = p.kind == K::Initial     ? recovery::event::PacketType::Initial
                      : p.kind == K::Handshake ? recovery::event::PacketType::Handshake
                                               : recovery::event::PacketType::OneRtt;
    cfg_.subscriber->on_packet_received(context_, meta_, {type, clear->packet_number.as_u64(), p.packet.size()});
  }

  rx_dcid_.reset();
  if (!space) {
    // The destination ID the peer used on this path.
    if (auto id = LocalId::try_from(p.destination_connection_id())) {
      (*paths_)[rx_path_].on_process_local_connection_id(id.value());
      rx_dcid_ = id.value();
    }
  }
  rx_probing_only_ = space == nullptr;
  bool eliciting = false, crypto = false;
  auto r = space ? handle_early_frames(*space, clear->packet_number, clear->payload, now, eliciting, crypto)
                 : handle_app_frames(clear->packet_number, clear->payload, now, eliciting, crypto);
  if (state_ == State::Draining || state_ == State::Finished) return;
  if (!r) return enter_closing(connection::Error::from_transport(r.error()), now);

  ack->on_processed_packet({clear->packet_number, now, rx_ecn_, eliciting, false});
  if (!space && app_->keep_alive) app_->keep_alive->rearm(now);
  (void)window->insert(clear->packet_number);
  arm_idle(now);
  idle_rearm_on_send_ = true;

  if (p.kind == K::Handshake) {
    (*paths_)[rx_path_].on_handshake_packet();
    if (role_ == event::EndpointType::Server) discard_initial(now);
  }
  if (crypto || tls_) {
    if (auto c = poll_crypto(now); !c) return enter_closing(c.error(), now);
  }
  if (p.kind == K::Short && crypto && !tls_ && app_) app_->crypto.reset_receiving();
  // The path manager sees the processed packet: a client learns the
  // server's ID, a new path is authenticated and challenged, and a packet
  // with more than probing frames on another path is the peer's migration.
  std::optional<PeerId> source;
  if (auto scid = p.source_connection_id())
    if (auto id = PeerId::try_from(*scid)) source = id.value();
  auto &pub = publisher();
  auto moved = paths_->on_processed_packet(rx_path_, source, rx_probing_only_, *cfg_.rng, pub);
  if (!moved) return enter_closing(moved.error(), now);
  if (moved.value() == path::AmplificationOutcome::ActivePathUnblocked) on_active_path_unblocked(now);
  // An acknowledgement may have ended the last stream of a graceful close.
  check_flush(now);
}

bool Connection::datagram_tail_resets() {
  return rx_tail_taken_ && is_stateless_reset(Bytes(rx_tail_));
}

bool Connection::is_stateless_reset(Bytes tail) {
  // The peer forgot the connection: the last 16 bytes of a datagram of at
  // least 21 (RFC 9000 section 10.3) are the token the peer gave with an ID
  // in use (the server's transport parameter or a NEW_CONNECTION_ID frame).
  // The endpoint's table holds exactly those, for all its connections: one
  // lookup, a constant-time compare, and a token of another connection goes
  // to the endpoint. Lock order: the table's mutex is taken under our lock,
  // as the registries take it; the endpoint resets the other connection
  // only after letting ours go.
  if (!app_ || tail.size() != 16) return false;
  connection::id::ResetToken token;
  std::memcpy(token.data(), tail.data(), token.size());
  const auto owner = maps().lookup_reset_token(token);
  if (!owner) return false;
  if (*owner == cfg_.internal_id) return true;
  if (!foreign_reset_) foreign_reset_ = token;
  return false;
}

void Connection::forget_peer_reset_tokens() {
  if (paths_) paths_->peer_id_registry().forget_reset_tokens();
}

Result<Ok, connection::id::LocalIdRegistry::Error> Connection::on_new_connection_id(
    const std::function<LocalId()> &make_id, const std::function<connection::id::ResetToken(const LocalId &)> &make_token,
    std::optional<Duration> lifetime, Timestamp now) {
  if (!local_ids_ || !app_ || !app_->local_ids) return ok;
  while (local_ids_->unretired_count() < local_ids_->active_id_limit()) {
    const LocalId id = make_id();
    std::optional<Timestamp> expiration;
    if (lifetime) expiration = now.saturating_add(*lifetime);
    if (auto r = local_ids_->register_connection_id(id, expiration, make_token(id)); !r) return r;
  }
  return ok;
}

Result<Ok, transport::Error> Connection::on_ack(PacketNumberSpace id, const frame::Ack &a, Timestamp now) {
  auto &pub = publisher();
  if (id == PacketNumberSpace::ApplicationData) {
    RecoveryCtx ctx = app_recovery_ctx(rx_path_, hs_.is_confirmed());
    return app_->recovery.on_ack_frame(now, a, *cfg_.rng, ctx, pub);
  }
  Space &s = id == PacketNumberSpace::Initial ? *initial_ : *handshake_;
  RecoveryCtx ctx = early_recovery_ctx(s, rx_path_, hs_.is_confirmed());
  return s.recovery.on_ack_frame(now, a, *cfg_.rng, ctx, pub);
}

Result<Ok, transport::Error> Connection::handle_early_frames(Space &s, PacketNumber pn, Bytes payload, Timestamp now,
                                                             bool &eliciting, bool &crypto) {
  if (payload.empty()) return err(transport::Error::from_code(PROTOCOL_VIOLATION, "packet contained no frames"));
  const char *invalid =
      s.id == PacketNumberSpace::Initial ? "invalid frame in initial space" : "invalid frame in handshake space";
  DecoderBuffer d(payload);
  while (!d.is_empty()) {
    const uint64_t type = connection_frame_type(d);
    auto f = frame::decode_frame(d);
    if (!f) return err(transport::Error::from_code(PROTOCOL_VIOLATION, connection_decode_reason(f.error())));
    d = f.value().rest;
    const frame::Frame &fr = f.value().value;
    if (cfg_.subscriber)
      cfg_.subscriber->on_frame_received(context_, meta_,
                                         {s.id == PacketNumberSpace::Initial ? recovery::event::PacketType::Initial
                                                                             : recovery::event::PacketType::Handshake,
                                          pn.as_u64(), type});
    if (std::holds_alternative<frame::Padding>(fr)) continue;
    if (std::holds_alternative<frame::Ping>(fr) || std::holds_alternative<frame::MtuProbingComplete>(fr)) {
      eliciting = true;
    } else if (auto *a = std::get_if<frame::Ack>(&fr)) {
      if (s.id == PacketNumberSpace::Handshake) {
        path::Path &rp = (*paths_)[rx_path_];
        rp.peer_validated = true;
        // The peer validated our address: the MTU search may start.
        if (!rp.amplification_limited) rp.mtu.enable();
      }
      if (auto r = on_ack(s.id, *a, now); !r) return err(r.error().with_frame_type(VarInt::unchecked(type)));
    } else if (auto *c = std::get_if<frame::Crypto>(&fr)) {
      eliciting = crypto = true;
      if (auto r = s.crypto.on_crypto_frame(*c); !r) return err(r.error().with_frame_type(VarInt::unchecked(type)));
      if (s.id == PacketNumberSpace::Initial && !s.hello_received) {
        if (auto r = check_hello(s); !r) return r;
      }
    } else if (auto *cc = std::get_if<frame::ConnectionClose>(&fr); cc && type == 0x1c) {
      on_remote_close(*cc, now);
      return ok;
    } else {
      return err(connection_frame_error(PROTOCOL_VIOLATION, type, invalid));
    }
  }
  return ok;
}

Result<Ok, transport::Error> Connection::check_hello(Space &s) {
  // The contiguous data from the read offset moves into the held buffer.
  while (auto chunk = s.crypto.rx.pop()) s.held.insert(s.held.end(), chunk->span().begin(), chunk->span().end());
  if (s.held.size() < 4) return ok;                                       // nothing decided yet
  const uint8_t expected = role_ == event::EndpointType::Client ? 2 : 1;  // ServerHello, ClientHello
  if (s.held[0] != expected)
    return err(connection_frame_error(PROTOCOL_VIOLATION, 0x06, "first TLS message should be a hello message"));
  const uint32_t len = uint32_t{s.held[1]} << 16 | uint32_t{s.held[2]} << 8 | s.held[3];
  if (len > 0x20000)
    return err(
        connection_frame_error(transport::error::CRYPTO_BUFFER_EXCEEDED, 0x06, "hello message cannot exceed 16k"));
  if (s.held.size() >= size_t{len} + 4) s.hello_received = true;
  return ok;
}

Result<Ok, transport::Error> Connection::handle_app_frames(PacketNumber pn, Bytes payload, Timestamp now,
                                                           bool &eliciting, bool &crypto) {
  if (payload.empty()) return err(transport::Error::from_code(PROTOCOL_VIOLATION, "packet contained no frames"));
  const bool server = role_ == event::EndpointType::Server;
  DecoderBuffer d(payload);
  while (!d.is_empty()) {
    const uint64_t type = connection_frame_type(d);
    auto f = frame::decode_frame(d);
    if (!f) return err(transport::Error::from_code(PROTOCOL_VIOLATION, connection_decode_reason(f.error())));
    d = f.value().rest;
    const frame::Frame &fr = f.value().value;
    if (cfg_.subscriber)
      cfg_.subscriber->on_frame_received(context_, meta_, {recovery::event::PacketType::OneRtt, pn.as_u64(), type});
    if (std::holds_alternative<frame::Padding>(fr)) continue;
    if (!std::holds_alternative<frame::PathChallenge>(fr) && !std::holds_alternative<frame::PathResponse>(fr) &&
        !std::holds_alternative<frame::NewConnectionId>(fr))
      rx_probing_only_ = false;
    if (auto *a = std::get_if<frame::Ack>(&fr)) {
      path::Path &rp = (*paths_)[rx_path_];
      rp.peer_validated = true;
      if (!rp.amplification_limited) rp.mtu.enable();
      if (auto r = on_ack(PacketNumberSpace::ApplicationData, *a, now); !r)
        return err(r.error().with_frame_type(VarInt::unchecked(type)));
      continue;
    }
    if (auto *cc = std::get_if<frame::ConnectionClose>(&fr)) {
      on_remote_close(*cc, now);
      return ok;
    }
    eliciting = true;
    if (auto *c = std::get_if<frame::Crypto>(&fr)) {
      crypto = true;
      if (app_->tls_attached)
        if (auto r = app_->crypto.on_crypto_frame(*c); !r)
          return err(r.error().with_frame_type(VarInt::unchecked(type)));
    } else if (auto *t = std::get_if<frame::NewToken>(&fr)) {
      if (server) return err(connection_frame_error(PROTOCOL_VIOLATION, type, "invalid frame in application space"));
      if (t->token.empty())
        return err(connection_frame_error(transport::error::FRAME_ENCODING_ERROR, type, "empty Token field"));
    } else if (std::holds_alternative<frame::HandshakeDone>(fr)) {
      if (server)
        return err(connection_frame_error(PROTOCOL_VIOLATION, type, "Clients MUST NOT send HANDSHAKE_DONE frames"));
      ConnectionHsPublisher pub{cfg_.subscriber, &context_, &meta_};
      hs_.on_handshake_done_received(pub);
      if (hs_.is_confirmed()) {
        handshake_deadline_.reset();
        app_->recovery.update_pto_timer(ap(), now, true, *cfg_.rng);
      }
    } else if (auto *pc = std::get_if<frame::PathChallenge>(&fr)) {
      paths_->on_path_challenge(rx_path_, pc->data);
    } else if (auto *pr = std::get_if<frame::PathResponse>(&fr)) {
      const bool was_blocked = (*paths_)[rx_path_].at_amplification_limit();
      if (paths_->on_path_response(rx_path_, pr->data) && was_blocked && rx_path_ == paths_->active_path_id())
        on_active_path_unblocked(now);
    } else if (auto *nc = std::get_if<frame::NewConnectionId>(&fr)) {
      auto id = PeerId::try_from(nc->connection_id);
      // A peer that chose zero-length IDs has no IDs to add (RFC 9000
      // section 19.15).
      if ((*paths_)[paths_->active_path_id()].peer_id.len() == 0)
        return err(connection_frame_error(PROTOCOL_VIOLATION, type, ""));
      if (!id || nc->sequence_number.value() > UINT32_MAX || nc->retire_prior_to.value() > UINT32_MAX)
        return err(connection::id::PeerIdRegistry::to_transport(connection::id::PeerIdRegistry::Error::InvalidId)
                       .with_frame_type(VarInt::unchecked(type)));
      auto &pub = publisher();
      if (auto r = paths_->on_new_connection_id(id.value(), static_cast<uint32_t>(nc->sequence_number.value()),
                                                static_cast<uint32_t>(nc->retire_prior_to.value()),
                                                nc->stateless_reset_token, pub);
          !r)
        return err(r.error().with_frame_type(VarInt::unchecked(type)));
    } else if (auto *rc = std::get_if<frame::RetireConnectionId>(&fr)) {
      // The peer stops using one of our IDs: it keeps routing for three
      // round trips, then goes; a replacement is issued (interests).
      const connection::id::LocalIdRegistry::Error invalid{"Invalid sequence number"};
      if (rc->sequence_number.value() > UINT32_MAX || !rx_dcid_) return err(invalid.to_transport());
      if (auto r = local_ids_->on_retire_connection_id(rc->sequence_number.value(), *rx_dcid_,
                                                       (*paths_)[rx_path_].rtt.smoothed_rtt(), now);
          !r)
        return err(r.error().to_transport());
    } else if (std::holds_alternative<frame::DcStatelessResetTokens>(fr)) {
      // Only a secret-sharing peer may send these, and we share none.
      return err(connection_frame_error(PROTOCOL_VIOLATION, type, "Invalid frame"));
    } else if (std::holds_alternative<frame::Ping>(fr) || std::holds_alternative<frame::DataBlocked>(fr) ||
               std::holds_alternative<frame::StreamsBlocked>(fr) ||
               std::holds_alternative<frame::MtuProbingComplete>(fr)) {
      // Nothing to do beyond acknowledging.
    } else if (auto *dg = std::get_if<frame::Datagram>(&fr)) {
      const uint64_t frame_len = dg->data.size() + 1 + VarInt::size_of(dg->data.size());
      const uint64_t announced = cfg_.datagrams ? 65535 : 0;
      if (frame_len > announced)
        return err(connection_frame_error(PROTOCOL_VIOLATION, type, "DATAGRAM frame larger than announced"));
      cfg_.datagrams->on_datagram(dg->data);
    } else {
      if (auto r = app_->streams->on_frame(fr); !r) {
        if (r.error().frame_type.value() == 0) return err(r.error().with_frame_type(VarInt::unchecked(type)));
        return err(r.error());
      }
    }
  }
  return ok;
}

void Connection::on_remote_close(const frame::ConnectionClose &c, Timestamp now) {
  // The peer's error is recorded, never sent back.
  error_ = StreamError::from(c).connection_error;
  if (app_ && app_->streams) app_->streams->close(*error_);
  if (cfg_.datagrams) cfg_.datagrams->on_connection_error(*error_);
  tls_.reset();
  set_state(State::Draining);
  close_deadline_ = now.saturating_add(pto_period().saturating_mul(3));
  if (cfg_.subscriber) cfg_.subscriber->on_connection_closed(context_, meta_, *error_);
}

// ---------------------------------------------------------------------------
// Discarding spaces

void Connection::discard_initial(Timestamp now) {
  if (!initial_) return;
  auto &pub = publisher();
  ap().pto_backoff = 1;
  initial_->recovery.on_packet_number_space_discarded(ap(), paths_->active_path_id(), pub);
  initial_.reset();
  initial_discarded_ = true;
  if (handshake_) handshake_->recovery.update_pto_timer(ap(), now, hs_.is_confirmed(), *cfg_.rng);
}

void Connection::discard_handshake(Timestamp) {
  if (!handshake_) return;
  auto &pub = publisher();
  ap().pto_backoff = 1;
  handshake_->recovery.on_packet_number_space_discarded(ap(), paths_->active_path_id(), pub);
  handshake_.reset();
}

// ---------------------------------------------------------------------------
// Closing

void Connection::close(application::Error e, Timestamp now) {
  enter_closing(connection::Error::application(e, L::Local), now);
  wake_streams();
}

void Connection::close_with(const connection::Error &e, Timestamp now) {
  enter_closing(e, now);
  wake_streams();
}

void Connection::close_gracefully(Timestamp now) {
  if (error_ || flushing_) return;
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Finished) return;
  flushing_ = true;
  check_flush(now);
  wake_streams();
}

void Connection::check_flush(Timestamp now) {
  if (!flushing_ || error_) return;
  const connection::Error closed = connection::Error::closed(endpoint::Location::Local);
  // The streams are closed for anything new and finish what they send;
  // the connection closes once the last of them is gone.
  if (app_ && app_->streams && !app_->streams->flush(closed)) return;
  enter_closing(closed, now);
}

void Connection::enter_closing(const connection::Error &e, Timestamp now) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Finished) return;
  error_ = e;
  if (app_ && app_->streams) app_->streams->close(e);
  if (cfg_.datagrams) cfg_.datagrams->on_connection_error(e);
  tls_.reset();
  if (cfg_.subscriber) cfg_.subscriber->on_connection_closed(context_, meta_, e);
  // Never destroyed: a worker may still close a connection while the
  // process exits, after the static objects made since the runtime
  // started are gone.
  static const detail::Immortal<close::Production> production;
  const close::Formatter &fmt = cfg_.close_formatter ? *cfg_.close_formatter : production.get();
  close::Context cx{&cfg_.remote_address};
  auto frames = close::as_frame(e, fmt, cx);
  if (!frames) {
    // Silent: an idle timeout or a stateless reset sends nothing.
    set_state(State::Finished);
    return;
  }
  // The close packets, in one datagram: only 1-RTT once the handshake is
  // confirmed; before, every space we have keys for (a client leaves out
  // the Initial once it has Handshake keys).
  // Built whole even at the anti-amplification limit: it goes out once
  // the peer's datagrams have raised the allowance enough.
  close_datagram_.assign(1200, 0);
  std::span<uint8_t> buf(close_datagram_);
  size_t used = 0;
  const bool confirmed = hs_.is_confirmed();
  const bool client = role_ == event::EndpointType::Client;
  auto write_early = [&](Space &s, bool initial) {
    ConnectionClosePayload payload(frames->early);
    const PacketNumber pn = s.tx.next();
    Result<EncodedPacket, PacketEncodingError> r = err(PacketEncodingError{});
    if (initial)
      r = encode_packet(packet::Initial{cfg_.version, peer_id_.bytes(), local_id_.bytes(), Bytes(token_), pn}, payload,
                        s.key, s.hp, s.tx.largest_acked(), std::nullopt, buf.subspan(used));
    else
      r = encode_packet(packet::Handshake{cfg_.version, peer_id_.bytes(), local_id_.bytes(), pn}, payload, s.key, s.hp,
                        s.tx.largest_acked(), std::nullopt, buf.subspan(used));
    if (r) {
      used += r.value().packet.size();
      s.tx.on_transmit(pn);
    }
  };
  if (!confirmed) {
    if (initial_ && !(client && handshake_)) write_early(*initial_, true);
    if (handshake_) write_early(*handshake_, false);
  }
  if (app_) {
    ConnectionClosePayload payload(frames->one_rtt);
    const PacketNumber pn = app_->tx.next();
    auto r = app_->keys->encrypt_packet(packet::Short{ap().peer_id.bytes(), false, 0, pn}, payload, app_->hp,
                                        app_->tx.largest_acked(), std::nullopt, buf.subspan(used));
    if (r) {
      used += r.value().packet.size();
      app_->tx.on_transmit(pn);
    }
  }
  close_datagram_.resize(used);
  discard_initial(now);
  discard_handshake(now);
  set_state(State::Closing);
  close_deadline_ = now.saturating_add(pto_period().saturating_mul(3));
  close_due_ = used > 0;
  close_repeats_.start();
  if (used == 0) set_state(State::Finished);
}

size_t Connection::transmit_close(std::span<uint8_t> out) {
  if (!close_due_ || close_datagram_.empty()) return 0;
  size_t n = close_datagram_.size();
  if (ap().amplification_limited && n > ap().tx_allowance) return 0;
  if (n > out.size()) return 0;
  std::memcpy(out.data(), close_datagram_.data(), n);
  close_due_ = false;
  ap().on_bytes_transmitted(n);
  ++close_datagrams_sent_;
  return n;
}

size_t Connection::seal_payload(PacketNumberSpace space, Bytes payload, std::span<uint8_t> out,
                                std::optional<Bytes> to) {
  ConnectionRawPayload raw(payload);
  Result<EncodedPacket, PacketEncodingError> r = err(PacketEncodingError{});
  if (space == PacketNumberSpace::Initial && initial_) {
    const PacketNumber pn = initial_->tx.next();
    // Padded as every Initial datagram is, so that a server takes it.
    r = encode_packet(packet::Initial{cfg_.version, to.value_or(peer_id_.bytes()), local_id_.bytes(), Bytes(token_), pn},
                      raw, initial_->key, initial_->hp, initial_->tx.largest_acked(), std::min<size_t>(1200, out.size()),
                      out);
    if (r) initial_->tx.on_transmit(pn);
  } else if (space == PacketNumberSpace::Handshake && handshake_) {
    const PacketNumber pn = handshake_->tx.next();
    r = encode_packet(packet::Handshake{cfg_.version, to.value_or(peer_id_.bytes()), local_id_.bytes(), pn}, raw, handshake_->key,
                      handshake_->hp, handshake_->tx.largest_acked(), std::nullopt, out);
    if (r) handshake_->tx.on_transmit(pn);
  } else if (space == PacketNumberSpace::ApplicationData && app_) {
    const PacketNumber pn = app_->tx.next();
    r = app_->keys->encrypt_packet(packet::Short{to.value_or(ap().peer_id.bytes()), false, 0, pn}, raw, app_->hp,
                                   app_->tx.largest_acked(), std::nullopt, out);
    if (r) app_->tx.on_transmit(pn);
  }
  return r ? r.value().packet.size() : 0;
}

bool Connection::keep_alive(bool enabled, Timestamp now) {
  if (!app_ || !app_->keep_alive) return false;
  app_->keep_alive->set_enabled(enabled);
  if (enabled && !app_->keep_alive->timer()) app_->keep_alive->rearm(now);
  return true;
}

bool Connection::request_ping() {
  if (!app_ || state_ != State::Active) return false;
  app_->ping_requested = true;
  return true;
}

bool Connection::initiate_key_update() {
  // One update at a time: the previous one is complete once its key
  // derivation deadline has passed (the peer's packets in the current phase
  // have been seen for a probe timeout).
  if (!app_ || !hs_.is_confirmed()) return false;
  return app_->keys->initiate_key_update();
}

// ---------------------------------------------------------------------------
// Transmitting

std::optional<uint8_t> Connection::off_path_due() const {
  // Asked several times for every datagram: with the active path alone
  // there is nothing to look at.
  if (paths_->size() < 2) return std::nullopt;
  if (state_ != State::Active && state_ != State::Handshaking) return std::nullopt;
  if (!app_ || !is_handshake_complete()) return std::nullopt;
  for (size_t i = 0; i < paths_->size(); ++i) {
    const auto id = static_cast<uint8_t>(i);
    if (id == paths_->active_path_id()) continue;
    const path::Path &p = (*paths_)[id];
    if (p.at_amplification_limit()) continue;
    if (p.pending_response.has_value() || p.challenge.wants_transmission()) return id;
  }
  return std::nullopt;
}

path::Handle Connection::next_transmit_path() const {
  if (auto id = off_path_due()) return (*paths_)[*id].handle;
  return paths_->active_path().handle;
}

size_t Connection::poll_transmit(std::span<uint8_t> out, Timestamp now, const path::Handle &to) {
  if (auto id = off_path_due(); id && (*paths_)[*id].handle.remote == to.remote &&
                                (*paths_)[*id].handle.local == to.local)
    return transmit_off_path(*id, out, now);
  if (!(ap().handle.remote == to.remote)) return 0;
  return poll_transmit(out, now);
}

size_t Connection::transmit_off_path(uint8_t path_id, std::span<uint8_t> out, Timestamp now) {
  path::Path &p = (*paths_)[path_id];
  size_t budget = std::min<size_t>(out.size(), p.max_datagram_size());
  if (p.amplification_limited) budget = std::min<size_t>(budget, p.tx_allowance);
  if (budget < 48) return 0;
  AppSpace &a = *app_;
  const PacketNumber pn = a.tx.next();
  ConnectionPathPayload payload(p, now);
  // Padded to 1200 bytes when the allowance permits (RFC 9000 section 8.2).
  std::optional<size_t> min_len;
  if (budget >= 1200) min_len = 1200;
  auto r = a.keys->encrypt_packet(packet::Short{p.peer_id.bytes(), false, 0, pn}, payload, a.hp, a.tx.largest_acked(),
                                  min_len, out.first(budget));
  if (!r) return 0;
  const size_t len = r.value().packet.size();
  auto &pub = publisher();
  RecoveryCtx ctx = app_recovery_ctx(path_id, hs_.is_confirmed());
  a.recovery.on_packet_sent(pn, recovery::SentOutcome{len, true, true}, now, ExplicitCongestionNotification::NotEct,
                            transmission::Mode::PathValidationOnly, std::nullopt, ctx, pub);
  a.tx.on_transmit(pn);
  if (cfg_.subscriber) cfg_.subscriber->on_packet_sent(context_, meta_, {recovery::event::PacketType::OneRtt, pn.as_u64(), len,
                                                          transmission::Mode::PathValidationOnly});
  p.on_bytes_transmitted(len);
  ++datagrams_sent_;
  return len;
}

bool Connection::next_datagram_is_mtu_probe(const path::Handle &to) const {
  if (off_path_due()) return false;
  return ap().handle.remote == to.remote && mtu_probe_due();
}

bool Connection::mtu_probe_due() const {
  // Once the handshake is confirmed, on a path with room in its window and
  // no anti-amplification limit.
  if (state_ != State::Active || !app_ || !hs_.is_confirmed()) return false;
  const path::Path &p = ap();
  return p.mtu.is_search_requested() && !p.amplification_limited &&
         p.transmission_constraint() == transmission::Constraint::None;
}

size_t Connection::transmit_mtu_probe(std::span<uint8_t> out, Timestamp now) {
  path::Path &p = ap();
  AppSpace &a = *app_;
  // The room a datagram may have: our buffer, and what the peer said it
  // takes (max_udp_payload_size). A probe larger than that ends the search.
  size_t room = out.size();
  if (peer_tp_) room = static_cast<size_t>(std::min<uint64_t>(room, peer_tp_->max_udp_payload_size));
  const size_t size = p.mtu.probed_size();
  if (room < size) {
    p.mtu.on_probe_too_large();
    return 0;
  }
  const PacketNumber pn = a.tx.next();
  ConnectionMtuProbePayload payload;
  auto r = a.keys->encrypt_packet(packet::Short{p.peer_id.bytes(), false, 0, pn}, payload, a.hp, a.tx.largest_acked(),
                                  size, out.first(size));
  if (!r) return 0;
  const size_t len = r.value().packet.size();
  auto &pub = publisher();
  RecoveryCtx ctx = app_recovery_ctx(paths_->active_path_id(), hs_.is_confirmed());
  a.recovery.on_packet_sent(pn, recovery::SentOutcome{len, true, true}, now, p.ecn.ecn(now),
                            transmission::Mode::MtuProbing, std::nullopt, ctx, pub);
  a.tx.on_transmit(pn);
  p.mtu.on_probe_sent(pn, now);
  if (cfg_.subscriber) cfg_.subscriber->on_packet_sent(context_, meta_, {recovery::event::PacketType::OneRtt, pn.as_u64(), len,
                                                          transmission::Mode::MtuProbing});
  p.on_bytes_transmitted(len);
  ++datagrams_sent_;
  if (idle_rearm_on_send_) {
    arm_idle(now);
    idle_rearm_on_send_ = false;
  }
  a.recovery.on_transmit_burst_complete(p, now, true, *cfg_.rng);
  return len;
}

size_t Connection::poll_transmit(std::span<uint8_t> out, Timestamp now) {
  if (state_ == State::Finished || state_ == State::Draining) return 0;
  if (state_ == State::Closing) return transmit_close(out);
  // Pacing: the path's pacer spreads a window's datagrams over the round
  // trip in bursts; a departure time at least 1 ms ahead holds everything
  // back (acknowledgements and probes too) until the pacing timer expires.
  if (pacing_timer_) {
    if (!pacing_timer_->has_elapsed(now)) return 0;
    pacing_timer_.reset();
  }
  if (auto departure = ap().cc.earliest_departure_time(); departure && !departure->has_elapsed(now)) {
    pacing_timer_ = departure;
    return 0;
  }
  // An MTU probe the active path asks for goes first, in a datagram of
  // its own.
  if (mtu_probe_due())
    if (const size_t n = transmit_mtu_probe(out, now)) return n;
  size_t budget = std::min<size_t>(out.size(), ap().max_datagram_size());
  // A loss-recovery probe of the application space goes at the base size,
  // which every path carries: when the path's MTU fell below the size the
  // search confirmed, every full-size packet is lost and so would be
  // full-size probes, the peer would acknowledge nothing and the
  // connection would stall until its idle timeout; a small probe that gets
  // through declares the larger packets lost, which finds the black hole.
  if (app_ && app_->recovery.requires_probe())
    budget = std::min<size_t>(budget, ap().mtu.base_plpmtu());
  if (ap().amplification_limited) budget = std::min<size_t>(budget, ap().tx_allowance);
  if (budget < 48) return 0;
  std::span<uint8_t> buf = out.first(budget);
  auto &pub = publisher();
  const transmission::Constraint path_constraint = ap().transmission_constraint();
  // Probes are never held back by the congestion window (RFC 9002
  // section 7.5); the anti-amplification limit still holds.
  const bool probe_owed = (initial_ && initial_->recovery.requires_probe()) ||
                          (handshake_ && handshake_->recovery.requires_probe()) ||
                          (app_ && app_->recovery.requires_probe());
  const transmission::Constraint constraint =
      probe_owed && path_constraint == transmission::Constraint::CongestionLimited ? transmission::Constraint::None
                                                                                   : path_constraint;
  const bool client = role_ == event::EndpointType::Client;
  // Every packet of the datagram is reported with the datagram's codepoint.
  const ExplicitCongestionNotification ecn = ap().ecn.peek(now);
  size_t used = 0;
  bool has_initial = false, eliciting_initial = false;
  bool any_eliciting = false;

  // `early` is the Initial or Handshake space the packet went out in, null
  // for the application space.
  auto record = [&](PacketNumberSpace sid, recovery::Manager &rec, TxPacketNumbers &tx, Space *early, PacketNumber pn,
                    size_t len, bool eliciting, transmission::Mode mode,
                    std::optional<bool> app_limited = std::nullopt) {
    const uint8_t active = paths_->active_path_id();
    RecoveryCtx ctx = early ? early_recovery_ctx(*early, active, hs_.is_confirmed())
                            : app_recovery_ctx(active, hs_.is_confirmed());
    rec.on_packet_sent(pn, recovery::SentOutcome{len, eliciting, eliciting}, now, ecn, mode, app_limited, ctx, pub);
    tx.on_transmit(pn);
    if (cfg_.subscriber) {
      const auto type = sid == PacketNumberSpace::Initial     ? recovery::event::PacketType::Initial
                        : sid == PacketNumberSpace::Handshake ? recovery::event::PacketType::Handshake
                                                              : recovery::event::PacketType::OneRtt;
      cfg_.subscriber->on_packet_sent(context_, meta_, {type, pn.as_u64(), len, mode});
    }
    if (eliciting) any_eliciting = true;
  };

  // Which spaces want to write, so that the last of them pads a datagram
  // holding an Initial to 1200 bytes.
  auto early_interest = [&](Space *s) {
    if (!s) return false;
    ConnectionEarlyPayload p(*s, s->tx.next(), now, constraint, transmission::Mode::Normal);
    return p.has_transmission_interest();
  };
  auto app_interest = [&]() {
    if (!app_ || (client && !is_handshake_complete())) return false;
    ConnectionAppPayload p(*app_, hs_, *paths_, cfg_.datagrams, app_->tx.next(), now, constraint,
                           transmission::Mode::Normal);
    return p.has_transmission_interest();
  };
  const bool want_initial = early_interest(initial_.get());
  const bool want_handshake = early_interest(handshake_.get());
  const bool want_app = app_interest();
  auto padding_for = [&](bool later) -> std::optional<size_t> {
    if (later || !has_initial) return std::nullopt;
    if (!client && !eliciting_initial) return std::nullopt;
    return std::min(budget, size_t{1200}) - std::min(used, std::min(budget, size_t{1200}));
  };

  if (want_initial) {
    Space &s = *initial_;
    const bool probing = s.recovery.requires_probe();
    const auto mode = probing ? transmission::Mode::LossRecoveryProbing : transmission::Mode::Normal;
    const PacketNumber pn = connection_next_pn(s.tx, probing);
    ConnectionEarlyPayload payload(s, pn, now, constraint, mode);
    // A client's Initial datagram is always 1200 bytes; a server's is when
    // it elicits an acknowledgement.
    std::optional<size_t> min_len;
    const bool later = want_handshake || want_app;
    if (!later && (client || s.crypto.tx.has_transmission_interest() || probing))
      min_len = std::min<size_t>(budget, 1200);
    auto r = encode_packet(packet::Initial{cfg_.version, peer_id_.bytes(), local_id_.bytes(), Bytes(token_), pn},
                           payload, s.key, s.hp, s.tx.largest_acked(), min_len, buf);
    if (r) {
      used += r.value().packet.size();
      has_initial = true;
      eliciting_initial = payload.eliciting;
      record(PacketNumberSpace::Initial, s.recovery, s.tx, &s, pn, r.value().packet.size(), payload.eliciting, mode);
    }
  }
  if (handshake_ && want_handshake) {
    Space &s = *handshake_;
    const bool probing = s.recovery.requires_probe();
    const auto mode = probing ? transmission::Mode::LossRecoveryProbing : transmission::Mode::Normal;
    const PacketNumber pn = connection_next_pn(s.tx, probing);
    ConnectionEarlyPayload payload(s, pn, now, constraint, mode);
    auto min_len = padding_for(want_app);
    if (has_initial && !want_app) min_len = std::min(budget, size_t{1200}) - used;
    if (min_len && *min_len == 0) min_len.reset();
    auto r = encode_packet(packet::Handshake{cfg_.version, peer_id_.bytes(), local_id_.bytes(), pn}, payload, s.key,
                           s.hp, s.tx.largest_acked(), min_len, buf.subspan(used));
    if (r) {
      used += r.value().packet.size();
      record(PacketNumberSpace::Handshake, s.recovery, s.tx, &s, pn, r.value().packet.size(), payload.eliciting,
             mode);
    }
    // The client's first packet in the Handshake space ends its Initial one.
    if (client) discard_initial(now);
  }
  if (want_app && used + 40 < buf.size()) {
    // Every wakeup re-arms a countdown whose skip was taken (or never ran).
    arm_skip_countdown();
    AppSpace &a = *app_;
    const bool probing = a.recovery.requires_probe();
    const auto mode = probing ? transmission::Mode::LossRecoveryProbing : transmission::Mode::Normal;
    PacketNumber pn = connection_next_pn(a.tx, probing);
    // The skip countdown at 0 with no skipped number outstanding: this
    // packet leaves one number out and remembers it.
    std::optional<PacketNumber> skipped;
    const bool skip_due = a.skip_countdown && *a.skip_countdown == 0 && !a.tx.skipped();
    if (skip_due) {
      skipped = a.tx.next();
      if (!probing) pn = a.tx.next().step_up_saturating();
      if (pn == *skipped) skipped.reset();  // a probe as the space's first packet skips nothing
    }
    ConnectionAppPayload payload(a, hs_, *paths_, cfg_.datagrams, pn, now, constraint, mode);
    std::optional<size_t> min_len;
    if (has_initial && used < std::min(budget, size_t{1200})) min_len = std::min(budget, size_t{1200}) - used;
    // A datagram carrying PATH_CHALLENGE or PATH_RESPONSE is at least 1200
    // bytes, so validating a path also shows it carries full-size
    // datagrams (RFC 9000 section 8.2); when the anti-amplification
    // allowance is smaller the frames go unpadded.
    if (transmission::can_retransmit(constraint) && budget >= 1200 && used < 1200 &&
        (ap().pending_response.has_value() || ap().challenge.wants_transmission()))
      min_len = std::max(min_len.value_or(0), size_t{1200} - used);
    auto r = a.keys->encrypt_packet(packet::Short{ap().peer_id.bytes(), false, 0, pn}, payload, a.hp, a.tx.largest_acked(),
                                    min_len, buf.subspan(used), batch_seals_ ? &seal_queue_ : nullptr);
    if (r) {
      used += r.value().packet.size();
      // Application-limited: the window keeps at least a datagram of room
      // after this packet and nothing else waits to be sent, so the window
      // is not what held the sender back.
      const size_t len = r.value().packet.size();
      const uint64_t cwnd = ap().cc.congestion_window();
      const uint64_t in_flight = uint64_t{ap().cc.bytes_in_flight()} + (payload.eliciting ? len : 0);
      const bool room = cwnd >= in_flight && cwnd - in_flight >= ap().max_datagram_size();
      bool waiting = false;
      if (room) {
        ConnectionAppPayload next(a, hs_, *paths_, cfg_.datagrams, a.tx.next(), now, transmission::Constraint::None,
                                  transmission::Mode::Normal);
        waiting = next.has_transmission_interest();
      }
      record(PacketNumberSpace::ApplicationData, a.recovery, a.tx, nullptr, pn, len,
             payload.eliciting, mode, room && !waiting);
      if (a.skip_countdown && *a.skip_countdown > 0) --*a.skip_countdown;
      if (payload.eliciting && a.keep_alive) a.keep_alive->rearm(now);
      if (skipped) a.tx.set_skipped(*skipped);
      if (skip_due) a.skip_taken = true;
    }
  }
  if (used == 0) return 0;
  (void)ap().ecn.ecn(now);  // a CE test this datagram carried is done
  // A datagram with an Initial that did not reach 1200 bytes (a later
  // space wanted to write and had nothing after all) is filled with zeros,
  // which the peer discards as padding after the last packet.
  if (has_initial && (client || eliciting_initial) && used < std::min(budget, size_t{1200})) {
    const size_t to = std::min(budget, size_t{1200});
    std::memset(buf.data() + used, 0, to - used);
    used = to;
  }
  ap().on_bytes_transmitted(used);
  ++datagrams_sent_;
  if (any_eliciting && idle_rearm_on_send_) {
    arm_idle(now);
    idle_rearm_on_send_ = false;
  }
  const bool confirmed = hs_.is_confirmed();
  if (initial_) initial_->recovery.on_transmit_burst_complete(ap(), now, confirmed, *cfg_.rng);
  if (handshake_) handshake_->recovery.on_transmit_burst_complete(ap(), now, confirmed, *cfg_.rng);
  if (app_) app_->recovery.on_transmit_burst_complete(ap(), now, confirmed, *cfg_.rng);
  return used;
}

// ---------------------------------------------------------------------------
// Interests

std::string Interests::debug() const {
  std::string s = "Interests { accept: ";
  s += accept ? "true" : "false";
  s += ", finalization: ";
  s += finalization ? "true" : "false";
  s += ", closing: ";
  s += closing ? "true" : "false";
  s += ", transmission: ";
  s += transmission ? "true" : "false";
  s += ", new_connection_id: ";
  s += new_connection_id ? "true" : "false";
  s += ", timeout: " + (timeout ? timeout->debug() : std::string("None")) + " }";
  return s;
}

Interests Connection::interests() const {
  Interests i;
  i.accept = is_handshake_complete() && !accepted_;
  if (state_ == State::Draining || state_ == State::Finished) {
    i.accept = false;
    i.finalization = true;
    return i;
  }
  if (state_ == State::Closing) {
    i.closing = true;
    i.transmission = close_due_ && !close_datagram_.empty() && !ap().at_amplification_limit();
    i.timeout = close_deadline_;
    if (auto t = close_repeats_.timer(); t && (!i.timeout || *t < *i.timeout)) i.timeout = t;
    return i;
  }
  const transmission::Constraint path_constraint = ap().transmission_constraint();
  if (path_constraint == transmission::Constraint::AmplificationLimited || pacing_timer_) {
    i.timeout = next_timeout();
    return i;
  }
  // Forced work (acknowledgements and probes) goes under any other
  // constraint; lost data under none or retransmission-only; new data
  // under none only.
  auto early = [&](const Space *s) {
    if (!s) return false;
    if (s->ack.has_transmission_interest() || s->recovery.requires_probe()) return true;
    return transmission::can_retransmit(path_constraint) && s->crypto.tx.has_transmission_interest();
  };
  bool want = early(initial_.get()) || early(handshake_.get());
  const bool client = role_ == event::EndpointType::Client;
  if (!want && app_ && !(client && !is_handshake_complete())) {
    const AppSpace &a = *app_;
    want = a.ack.has_transmission_interest() || a.recovery.requires_probe();
    if (!want && transmission::can_retransmit(path_constraint))
      want = hs_.has_transmission_interest() || a.crypto.tx.has_transmission_interest() ||
             ap().pending_response.has_value() || ap().challenge.wants_transmission() ||
             ConnectionAppPayload::retire_interest(*paths_, path_constraint) ||
             ConnectionAppPayload::new_id_interest(a, path_constraint) || a.ping_requested ||
             (a.streams && a.streams->has_transmission_interest(path_constraint)) ||
             (cfg_.datagrams && transmission::can_transmit(path_constraint) &&
              cfg_.datagrams->has_transmission_interest());
  }
  i.transmission = want || off_path_due().has_value() || mtu_probe_due();
  i.timeout = next_timeout();
  // Our IDs are topped up once the handshake spaces are gone.
  i.new_connection_id = !initial_ && !handshake_ && app_ && app_->local_ids &&
                        local_ids_->unretired_count() < local_ids_->active_id_limit();
  return i;
}

// ---------------------------------------------------------------------------
// Timers

void Connection::arm_skip_countdown() {
  if (!app_) return;
  // Armed when unset, or once the skip it counted down to was taken and
  // its number forgotten.
  if (app_->skip_countdown && !(*app_->skip_countdown == 0 && app_->skip_taken && !app_->tx.skipped())) return;
  app_->skip_taken = false;
  // Between half and twice the congestion window in packets, plus 30.
  const uint32_t w = ap().cc.congestion_window() / std::max<uint32_t>(1, ap().max_datagram_size());
  const uint32_t lower = w / 2;
  const uint32_t upper = w >= (uint32_t{1} << 31) ? UINT32_MAX : 2 * w;
  std::array<uint8_t, 4> rb{};
  cfg_.rng->public_random_fill(rb);
  const uint32_t r = uint32_t{rb[0]} | uint32_t{rb[1]} << 8 | uint32_t{rb[2]} << 16 | uint32_t{rb[3]} << 24;
  const uint64_t span = uint64_t{upper} - lower + 1;
  app_->skip_countdown = static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, uint64_t{lower} + 30 + r % span));
}

std::optional<Timestamp> Connection::next_timeout() const {
  std::optional<Timestamp> t;
  auto take = [&t](std::optional<Timestamp> x) {
    if (x && (!t || *x < *t)) t = x;
  };
  if (state_ == State::Finished) return std::nullopt;
  if (state_ == State::Closing) {
    take(close_deadline_);
    take(close_repeats_.timer());
    return t;
  }
  if (state_ == State::Draining) return close_deadline_;
  take(idle_deadline_);
  take(handshake_deadline_);
  take(pacing_timer_);
  if (initial_) {
    take(initial_->ack.next_expiration());
    take(initial_->recovery.next_expiration());
  }
  if (handshake_) {
    take(handshake_->ack.next_expiration());
    take(handshake_->recovery.next_expiration());
  }
  if (app_) {
    take(app_->ack.next_expiration());
    take(app_->recovery.next_expiration());
    take(app_->keys->key_derivation_deadline());
    if (app_->keep_alive && app_->keep_alive->enabled()) take(app_->keep_alive->timer());
    if (app_->streams) take(app_->streams->next_expiration());
  }
  if (local_ids_) take(local_ids_->earliest_pending_time());
  if (paths_) take(paths_->next_expiration());
  return t;
}

void Connection::on_timeout(Timestamp now) {
  if (state_ == State::Finished) return;
  if (state_ == State::Closing || state_ == State::Draining) {
    if (close_deadline_ && close_deadline_->has_elapsed(now)) {
      set_state(State::Finished);
      return;
    }
    if (state_ == State::Closing && close_repeats_.on_timeout(now)) close_due_ = true;
    return;
  }
  if (pacing_timer_ && pacing_timer_->has_elapsed(now)) pacing_timer_.reset();
  auto &pub = publisher();
  // The paths' own timers: a challenge given up (back to the last
  // validated path, or no valid path left), the MTU search's raise timer,
  // the ECN re-test.
  if (auto moved = paths_->on_timeout(now, *cfg_.rng, pub); !moved) {
    enter_closing(moved.error(), now);
    wake_streams();
    return;
  } else if (moved.value() == path::AmplificationOutcome::ActivePathUnblocked) {
    on_active_path_unblocked(now);
  }
  if (local_ids_) local_ids_->on_timeout(now);
  if (ap().pto_backoff >= (uint32_t{1} << 31)) {
    enter_closing(connection::Error::immediate_close("PTO backoff multiplier exceeded maximum value"), now);
    wake_streams();
    return;
  }
  const uint32_t max_backoff = max_pto_backoff();
  const bool confirmed = hs_.is_confirmed();
  for (Space *s : {initial_.get(), handshake_.get()}) {
    if (!s) continue;
    s->ack.on_timeout(now);
    RecoveryCtx ctx = early_recovery_ctx(*s, paths_->active_path_id(), confirmed);
    s->recovery.on_timeout(now, *cfg_.rng, max_backoff, ctx, pub);
  }
  if (app_) {
    app_->ack.on_timeout(now);
    if (app_->keys->on_timeout(now) && cfg_.subscriber) {
      // The next generation is ready for the peer's next update.
    }
    RecoveryCtx ctx = app_recovery_ctx(paths_->active_path_id(), confirmed);
    app_->recovery.on_timeout(now, *cfg_.rng, max_backoff, ctx, pub);
    arm_skip_countdown();
    if (app_->streams) app_->streams->on_timeout(now);
    if (app_->keep_alive && app_->keep_alive->on_timeout(now)) app_->ping_requested = true;
  }
  // The connection's own limits after the spaces' timers, the handshake's
  // before the idle one: a handshake that outlived its limit says so.
  if (handshake_deadline_ && !hs_.is_confirmed() && handshake_deadline_->has_elapsed(now)) {
    enter_closing(connection::Error::max_handshake_duration_exceeded(cfg_.limits.max_handshake_duration), now);
    wake_streams();
    return;
  }
  if (idle_deadline_ && idle_deadline_->has_elapsed(now)) {
    enter_closing(connection::Error::of(connection::Error::Kind::IdleTimerExpired), now);
    wake_streams();
    return;
  }
  if (confirmed) discard_handshake(now);
  check_flush(now);
  wake_streams();
}

}  // namespace quic::connection
