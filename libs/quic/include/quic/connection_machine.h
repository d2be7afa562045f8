// One QUIC connection: its three packet-number spaces (Initial, Handshake,
// 1-RTT) and the TLS session that keys them, the state machine from
// handshake to closing, draining and finished, the receive path (a datagram
// in, its packets opened and their frames dispatched to their owners) and
// the transmit path (datagrams filled with coalesced packets in space
// order), the close sender, timers and the DATAGRAM endpoint.
//
// It owns no socket and no clock: the driver hands it datagrams and the
// time, asks it for datagrams to send and for its next timeout.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/ack_manager.h"
#include "quic/cid_registry.h"
#include "quic/connection.h"
#include "quic/crypto_stream.h"
#include "quic/handshake_status.h"
#include "quic/loss_recovery.h"
#include "quic/packet.h"
#include "quic/path.h"
#include "quic/path_manager.h"
#include "quic/protection.h"
#include "quic/stream_manager.h"
#include "quic/subscriber.h"
#include "quic/tls.h"
#include "quic/transport_parameters.h"

namespace quic::connection {

using State = event::ConnectionState;

}  // namespace quic::connection

namespace quic::datagram {

// What a sending or receiving call on the default DATAGRAM queues fails
// with; the connection's error rides along once the connection has ended.
struct Error {
  enum class Kind : uint8_t { QueueAtCapacity, ExceedsPeerTransportLimits, ConnectionError };
  Kind kind = Kind::QueueAtCapacity;
  std::optional<connection::Error> connection;
  std::string display() const;
};

// A queue of no room is refused when the queues are configured.
struct BuilderError {
  std::string display() const { return "Cannot create a queue with zero capacity"; }
};

// The largest received datagram the default receiver keeps.
inline constexpr size_t MAX_RECEIVED_PAYLOAD = 65535;

}  // namespace quic::datagram

namespace quic::connection {

// The DATAGRAM frames of a connection (RFC 9221): the library's default
// endpoint, a bounded send queue (application to connection) and a bounded
// receive queue (connection to application). A send that does not fit is
// refused (or, forced, evicts the oldest queued datagram); a received
// datagram that finds the queue full evicts the oldest (newest data wins).
// One waiter a direction; a later one replaces it. A datagram that does not
// fit in the packet being built waits for the next one; one that can never
// fit is dropped and counted. An application's own routing may take the
// connection's side over (the queues are then unused).
class DatagramEndpoint {
 public:
  explicit DatagramEndpoint(size_t capacity = 1024) : DatagramEndpoint(capacity, capacity) {}
  DatagramEndpoint(size_t send_capacity, size_t receive_capacity)
      : send_capacity_(send_capacity ? send_capacity : 1), receive_capacity_(receive_capacity ? receive_capacity : 1) {}
  virtual ~DatagramEndpoint() = default;
  // The capacities as a caller configures them: zero is refused.
  static wuk::Result<Ok, datagram::BuilderError> check_capacities(size_t send_capacity, size_t receive_capacity) {
    if (!send_capacity || !receive_capacity) return wuk::err(datagram::BuilderError{});
    return ok;
  }

  // Sending, in the order of the checks: larger than the peer takes, the
  // connection ended, the queue full. The datagram is consumed either way.
  wuk::Result<Ok, datagram::Error> send(wuk::Bytes d);
  // Pending (the waiter registered, the datagram left in `slot`) while the
  // queue is full; on success `slot` is left empty.
  wuk::rt::Poll<wuk::Result<Ok, datagram::Error>> poll_send(wuk::Bytes &slot, const wuk::rt::Context &cx);
  // Makes room by evicting the oldest queued datagram, which it returns.
  wuk::Result<std::optional<wuk::Bytes>, datagram::Error> send_forced(wuk::Bytes d);
  std::optional<wuk::Bytes> receive();
  // A queued datagram first (also after the end), then the connection's
  // error; pending with the waiter registered otherwise.
  wuk::rt::Poll<wuk::Result<wuk::Bytes, datagram::Error>> poll_receive(const wuk::rt::Context &cx);

  size_t pending_send() const { return tx_.size(); }
  uint64_t dropped_sends() const { return dropped_tx_; }
  uint64_t dropped_receives() const { return dropped_rx_; }
  uint64_t received() const { return received_; }
  // Sent in packets the peer never acknowledged (declared lost): DATAGRAMs
  // are not sent again.
  uint64_t lost() const { return lost_; }
  void on_lost(uint64_t n) { lost_ += n; }
  // The largest datagram payload the peer takes (from its
  // max_datagram_frame_size), set once its transport parameters are known.
  void set_max_datagram_payload(uint64_t n) { max_payload_ = n; }
  uint64_t max_datagram_payload() const { return max_payload_; }
  // That payload from the peer's parameters: what a frame of its
  // max_datagram_frame_size holds after the type and length, never more
  // than a datagram of its max_udp_payload_size carries.
  static uint64_t payload_limit(uint64_t max_datagram_frame_size, uint64_t max_udp_payload_size) {
    const uint64_t f = max_datagram_frame_size;
    const uint64_t in_frame = f > 1 + VarInt::size_of(f) ? f - 1 - VarInt::size_of(f) : 0;
    return std::min(in_frame, max_udp_payload_size);
  }

  // The connection's side.
  virtual bool has_transmission_interest() const { return !tx_.empty(); }
  // Writes queued DATAGRAM frames that fit: how many it wrote.
  virtual size_t on_transmit(EncoderBuffer &buf, uint64_t peer_max_frame_size);
  virtual void on_datagram(Bytes data);
  // The connection ended: the error is kept (a later one replaces it), what
  // waits to be sent is dropped (counted), and both waiters are woken.
  virtual void on_connection_error(const connection::Error &e);
  const std::optional<connection::Error> &connection_error() const { return error_; }

 private:
  std::optional<datagram::Error> refuse(const wuk::Bytes &d) const;
  std::optional<connection::Error> error_;
  size_t send_capacity_, receive_capacity_;
  uint64_t max_payload_ = UINT64_MAX;
  std::deque<wuk::Bytes> tx_, rx_;
  wuk::rt::Waker tx_waker_, rx_waker_;
  uint64_t dropped_tx_ = 0, dropped_rx_ = 0, received_ = 0, lost_ = 0;
};

struct Config {
  Limits limits;
  // Exactly one of the two TLS configurations.
  std::optional<tls::Client> client;
  std::string server_name;
  std::optional<tls::Server> server;
  SocketAddress local_address, remote_address;
  random::Generator *rng = nullptr;  // required
  event::Subscriber *subscriber = nullptr;
  // With an endpoint we announce max_datagram_frame_size 65535, else 0.
  DatagramEndpoint *datagrams = nullptr;
  size_t local_id_len = 8;
  uint32_t version = 1;
  // Close frames disclose nothing but sanitised codes unless a development
  // formatter is given.
  const close::Formatter *close_formatter = nullptr;
  // The endpoint's routing tables and this connection's name in them, for
  // the connection-ID registries; without them the connection keeps
  // tables of its own.
  connection::id::Maps *maps = nullptr;
  uint64_t internal_id = 0;
  // The MTUs the first path starts at and searches up to (the endpoint's
  // I/O decides them: what its sockets and rings can carry).
  mtu::Config mtu{};
  // Makes the congestion controller of each path: the first and every
  // path a peer migrates to.
  recovery::cubic::Endpoint congestion;
  // Keeps `maps` alive while the connection lives (handles may outlive
  // the endpoint).
  std::shared_ptr<void> maps_owner;
};

// What a server learnt from the client's first Initial (and from its own
// Retry, when it sent one).
struct ServerStart {
  Bytes original_destination_id;  // the client's first destination ID
  Bytes client_source_id;
  Bytes local_id;  // the ID the server chose (the client's destination now)
  std::optional<Bytes> retry_source_id;
  // The stateless reset token announced for `local_id` (the endpoint's,
  // derived from its key); a random one when none is given.
  std::optional<Token> stateless_reset_token;
};

// What a connection wants of the endpoint after a step.
struct Interests {
  bool accept = false;        // handshake done, not yet handed to the application
  bool finalization = false;  // done: remove it
  bool closing = false;
  bool transmission = false;  // a transmission pass would write something
  bool new_connection_id = false;
  std::optional<Timestamp> timeout;
  std::string debug() const;
  friend bool operator==(const Interests &, const Interests &) = default;
};

// When a closing connection sends its close again. It goes once at the
// close; then datagrams from the peer on the active path are counted
// against a limit that starts at 1 and doubles after each copy (up to
// 255): the datagram that reaches the limit schedules the next copy one
// latest RTT later, and datagrams that arrive while a copy is scheduled are
// not counted. Copies thus follow the 1st, 3rd, 7th ... 255th datagram,
// then every 255th.
class CloseRepeats {
 public:
  // The close was just sent: the schedule starts over.
  void start() {
    limit_ = 1;
    count_ = 0;
    timer_.reset();
  }
  void on_datagram(Timestamp now, Duration latest_rtt);
  // True (and the timer disarmed) when the scheduled copy is due.
  bool on_timeout(Timestamp now);
  std::optional<Timestamp> timer() const { return timer_; }
  uint8_t limit() const { return limit_; }

 private:
  uint8_t limit_ = 1;
  uint8_t count_ = 0;
  std::optional<Timestamp> timer_;
};

// Why a client gave its attempt up on a Version Negotiation packet that
// does not list the version it speaks.
inline constexpr const char *VERSION_NEGOTIATION_REASON =
    "the server answered with Version Negotiation: it speaks no QUIC version this client does (version 1)";

class Connection {
 public:
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  static Result<std::unique_ptr<Connection>, connection::Error> client(Config cfg, Timestamp now);
  static Result<std::unique_ptr<Connection>, connection::Error> server(Config cfg, const ServerStart &start,
                                                                       Timestamp now);

  // A datagram from the peer on the active path (its bytes are opened in
  // place).
  void on_datagram(std::span<uint8_t> datagram, Timestamp now);
  // A datagram from `from.remote` to our `from.local`: the path manager
  // assigns it to a path (a server accepts a peer's new address once the
  // handshake is confirmed and validates it) or drops it.
  // `first`, when given, is the datagram's first packet as the caller
  // decoded it (the endpoint, to route it), so it is not decoded again; one
  // whose short header's connection ID has another length than ours is.
  void on_datagram(std::span<uint8_t> datagram, const path::Handle &from, Timestamp now,
                   const DecodedMut<ProtectedPacket> *first = nullptr);
  // The same, with the ECN codepoint the datagram arrived with (counted in
  // our ACK frames).
  void on_datagram(std::span<uint8_t> datagram, const path::Handle &from, Timestamp now,
                   ExplicitCongestionNotification ecn, const DecodedMut<ProtectedPacket> *first = nullptr);
  // Datagrams that came together from `from` with one codepoint (the
  // segments of a receive offload buffer), taken as on_datagram takes them
  // one after the other; the 1-RTT packets that begin them are opened ahead,
  // a batch at a time in one call of the crypto library, and each is then
  // processed in its turn with that verdict.
  struct RxSegment {
    std::span<uint8_t> bytes;
    const DecodedMut<ProtectedPacket> *first = nullptr;
  };
  void on_datagrams(std::span<const RxSegment> segments, const path::Handle &from, Timestamp now,
                    ExplicitCongestionNotification ecn);
  // The ECN codepoint the next datagram to `to` carries: the active path's
  // ECN controller decides (its validation of the peer's counts); datagrams
  // of other paths go unmarked.
  ExplicitCongestionNotification transmit_ecn(const path::Handle &to, Timestamp now) const;
  // Fills `out` with the next datagram to send on the active path: its
  // length, 0 for none.
  size_t poll_transmit(std::span<uint8_t> out, Timestamp now);
  // Where the next datagram goes: a path other than the active one while
  // it owes a PATH_RESPONSE or a PATH_CHALLENGE (RFC 9000 section 8.2:
  // the response goes back on the path of the challenge), else the active
  // path.
  path::Handle next_transmit_path() const;
  // Fills `out` with the next datagram for `to` (from
  // `next_transmit_path`): on another path a packet of those frames only
  // (padded to 1200 bytes where its anti-amplification allowance permits),
  // else what `poll_transmit` writes.
  size_t poll_transmit(std::span<uint8_t> out, Timestamp now, const path::Handle &to);
  // While batching is on, the 1-RTT packets `poll_transmit` writes are
  // sealed and header-protected a batch at a time: they wait in the
  // connection's queue (their bytes still plaintext) until `flush_seals`,
  // which the transmit side calls before any of them leaves (the endpoint:
  // before its transmit queue hands an entry to the socket, and at the end
  // of each connection's turn). Turning batching off flushes.
  void batch_seals(bool on) {
    if (!on) flush_seals();
    batch_seals_ = on;
  }
  void flush_seals() {
    if (!seal_queue_.empty()) seal_queue_.flush();
  }
  size_t seals_queued() const { return seal_queue_.size(); }
  // Whether that datagram is the active path's MTU probe, which is sent
  // alone: one coalesced into a segmented send with other datagrams would
  // take them down with it where the kernel refuses the probe's size (a
  // device whose MTU is smaller refuses the whole send).
  bool next_datagram_is_mtu_probe(const path::Handle &to) const;
  std::optional<Timestamp> next_timeout() const;
  void on_timeout(Timestamp now);
  // Closes with an application error (sent to the peer as 0x1d, or as an
  // APPLICATION_ERROR 0x1c before the handshake is confirmed).
  void close(application::Error e, Timestamp now);
  // Closes with a transport error of ours.
  void close_with(const connection::Error &e, Timestamp now);
  // The application let go without an error: the streams still sending
  // finish their data (nothing new is opened or accepted), then the
  // connection closes with NO_ERROR. An error already stored wins.
  void close_gracefully(Timestamp now);
  bool is_flushing() const { return flushing_; }

  State state() const { return state_; }
  // Runs a one-shot query against the subscriber's context of this connection.
  template <class Ctx, class T>
  Result<Ok, query::Error> query(query::Once<Ctx, T> &q) {
    return q.execute(context_);
  }
  // Computed from the state, the spaces' and the close sender's pending
  // work under the path's constraint, and the timers; changes nothing.
  Interests interests() const;
  // The application took the connection (clears `accept`).
  void mark_accepted() { accepted_ = true; }
  bool is_handshake_complete() const { return hs_.state() != HandshakeStatus::State::InProgress; }
  bool is_handshake_confirmed() const { return hs_.is_confirmed(); }
  const std::optional<connection::Error> &error() const { return error_; }
  // After the 1-RTT keys: the streams (none before).
  stream::StreamManager *streams();
  // Wakes the stream tasks collected while the connection was held.
  void wake_streams();
  // While on, wake_streams only collects: the endpoint wakes the stream
  // tasks once every few datagrams of a batch and at its end, outside the
  // connection's lock, instead of after each datagram under it (where a
  // reader on another thread woke only to wait for that lock).
  void hold_wakes(bool on) { hold_wakes_ = on; }
  // The wakes collected (and those the streams still hold), appended.
  void take_held_wakes(std::vector<wuk::rt::Waker> &out);
  std::string application_protocol() const { return alpn_; }
  const TransportParameters *peer_parameters() const { return peer_tp_ ? &*peer_tp_ : nullptr; }
  // A packet we could not open ended in the reset token of another
  // connection of the endpoint: that token, once (the endpoint resets that
  // connection after letting go of this one's lock).
  std::optional<connection::id::ResetToken> take_foreign_reset() { return std::exchange(foreign_reset_, std::nullopt); }
  // The connection has ended: its peer's reset tokens leave the endpoint's
  // table now, though handles may keep the connection itself.
  void forget_peer_reset_tokens();
  crypto::CipherSuite cipher_suite() const;
  uint16_t key_generation() const;
  // The active path (where datagrams go).
  const path::Path &path() const { return paths_->active_path(); }
  const path::Manager &paths() const { return *paths_; }
  const event::ConnectionMeta &meta() const { return meta_; }
  Bytes local_id() const { return local_id_.bytes(); }
  Bytes peer_id() const { return peer_id_.bytes(); }
  bool accepted_retry() const { return retry_source_.has_value(); }
  // Our first Initial packets' destination ID (the client's).
  Bytes original_destination_id() const { return original_dcid_.bytes(); }
  uint64_t datagrams_sent() const { return datagrams_sent_; }
  uint64_t close_packets_sent() const { return close_datagrams_sent_; }
  // The time the pacer holds the next datagram back to, while it does.
  std::optional<Timestamp> pacing_timer() const { return pacing_timer_; }
  // Starts a key update of ours: the next packets go out in the other phase
  // (allowed once the handshake is confirmed and the current phase has been
  // acknowledged by the peer).
  bool initiate_key_update();
  // Builds one packet of `space` around `payload` (frames as given, padded
  // as the packet needs) with this side's keys and the next packet number:
  // how tests and the fuzz harness hand the peer frames of their choosing,
  // protected as this side would. 0 when the space has no keys. With
  // `to`, the packet names that destination ID instead of the peer's.
  size_t seal_payload(PacketNumberSpace space, Bytes payload, std::span<uint8_t> out,
                      std::optional<Bytes> to = std::nullopt);
  // Keep-alive: PINGs at the keep-alive period (the configured maximum,
  // at most three quarters of the idle timeout) so that an idle connection
  // stays open. Fails before the 1-RTT keys.
  bool keep_alive(bool enabled, Timestamp now);
  // Sends a PING in the next 1-RTT packet (keep-alive; false before 1-RTT keys).
  bool request_ping();
  // Tops our connection IDs up to the peer's active_connection_id_limit
  // (at most 3) once the handshake spaces are gone (`new_connection_id`
  // interest): each new ID from `make_id`, its stateless reset token from
  // `make_token`, retired by us `lifetime` after it was issued when one is
  // given. They go to the peer in NEW_CONNECTION_ID frames; the first
  // registration error (an ID another connection holds) is returned.
  Result<Ok, connection::id::LocalIdRegistry::Error> on_new_connection_id(
      const std::function<LocalId()> &make_id, const std::function<connection::id::ResetToken(const LocalId &)> &make_token,
      std::optional<Duration> lifetime, Timestamp now);
  const connection::id::LocalIdRegistry &local_ids() const { return *local_ids_; }

  struct Space;
  struct AppSpace;
  struct TlsContext;
  struct ContextPublisher;

 private:
  Connection(Config cfg, Timestamp now);
  void set_state(State s);
  Result<Ok, connection::Error> start_tls();
  void make_paths();
  path::Path &ap() { return paths_->active_path(); }
  const path::Path &ap() const { return paths_->active_path(); }
  // `first`, when given, is the datagram's first packet already decoded
  // (with the same connection-ID length), so it is not decoded again.
  void receive_on(uint8_t path_id, path::AmplificationOutcome outcome, std::span<uint8_t> datagram, Timestamp now,
                  const DecodedMut<ProtectedPacket> *first = nullptr);
  void on_active_path_unblocked(Timestamp now);
  void process_packet(ProtectedPacket &p, Timestamp now);
  Result<Ok, transport::Error> handle_early_frames(Space &s, PacketNumber pn, Bytes payload, Timestamp now,
                                                   bool &eliciting, bool &crypto);
  Result<Ok, transport::Error> handle_app_frames(PacketNumber pn, Bytes payload, Timestamp now, bool &eliciting,
                                                 bool &crypto);
  Result<Ok, transport::Error> check_hello(Space &s);
  Result<Ok, transport::Error> on_ack(PacketNumberSpace space, const frame::Ack &a, Timestamp now);
  void on_remote_close(const frame::ConnectionClose &c, Timestamp now);
  Result<Ok, connection::Error> poll_crypto(Timestamp now);
  void on_retry(ProtectedPacket &p, Timestamp now);
  void on_version_negotiation(ProtectedPacket &p, Timestamp now);
  void discard_initial(Timestamp now);
  void discard_handshake(Timestamp now);
  void enter_closing(const connection::Error &e, Timestamp now);
  size_t transmit_close(std::span<uint8_t> out);
  // A non-active path that owes PATH_RESPONSE or PATH_CHALLENGE and may send.
  std::optional<uint8_t> off_path_due() const;
  size_t transmit_off_path(uint8_t path_id, std::span<uint8_t> out, Timestamp now);
  // Whether the active path's MTU controller asks for a probe we may send now.
  bool mtu_probe_due() const;
  // The probe in a datagram of its own; 0 when none went out.
  size_t transmit_mtu_probe(std::span<uint8_t> out, Timestamp now);
  Duration pto_period() const;
  void arm_idle(Timestamp now);
  uint32_t max_pto_backoff() const;
  void arm_skip_countdown();
  // `tail`: the last 16 bytes of a datagram of at least 21. True when it is
  // the peer's token for one of the IDs we use; a token another connection
  // of the endpoint uses is kept for the endpoint (take_foreign_reset).
  bool is_stateless_reset(Bytes tail);
  // The endpoint's tables (or our own).
  connection::id::Maps &maps() { return cfg_.maps ? *cfg_.maps : *own_maps_; }
  std::optional<connection::id::ResetToken> foreign_reset_;
  // Recovery and MTU events with this connection's context.
  recovery::event::Publisher &publisher();
  // The recovery manager's view of a space for the packet's path `pid`: the
  // application space's frame owners, or an Initial or Handshake space's.
  struct RecoveryCtx;
  RecoveryCtx app_recovery_ctx(uint8_t pid, bool confirmed);
  RecoveryCtx early_recovery_ctx(Space &s, uint8_t pid, bool confirmed);

  Config cfg_;
  event::EndpointType role_;
  event::ConnectionMeta meta_;
  std::any context_;
  State state_ = State::Handshaking;
  std::optional<connection::Error> error_;
  // Closing gracefully: waiting for the streams to finish.
  bool flushing_ = false;
  // Closes with NO_ERROR once no stream is left (while flushing).
  void check_flush(Timestamp now);
  std::unique_ptr<tls::Session> tls_;
  HandshakeStatus hs_;
  // Tables of our own when the endpoint gives none (tests, fuzzing).
  std::unique_ptr<connection::id::SharedMaps> own_maps_;
  std::unique_ptr<path::Manager> paths_;
  // The IDs we issued (the handshake ID first) and the destination ID of
  // the packet being processed.
  std::unique_ptr<connection::id::LocalIdRegistry> local_ids_;
  std::optional<LocalId> rx_dcid_;
  // The path of the datagram being processed, and whether its packet so far
  // held only probing frames.
  uint8_t rx_path_ = 0;
  bool rx_probing_only_ = true;
  LocalId local_id_;
  PeerId peer_id_;
  InitialId original_dcid_;
  std::optional<PeerId> retry_source_;
  std::vector<uint8_t> token_;
  bool received_any_ = false;
  bool peer_id_set_ = false;
  // The codepoint of the datagram being processed.
  ExplicitCongestionNotification rx_ecn_ = ExplicitCongestionNotification::NotEct;
  size_t rx_datagram_len_ = 0;  // the datagram whose packets are being processed
  // The last 16 bytes of that datagram as it came, taken before anything is
  // opened in place: a long packet that cannot be opened, or a Retry whose
  // tag fails, may be the peer's stateless reset.
  std::array<uint8_t, 16> rx_tail_{};
  bool rx_tail_taken_ = false;
  bool datagram_tail_resets();
  std::unique_ptr<Space> initial_, handshake_;
  std::unique_ptr<AppSpace> app_;
  bool initial_discarded_ = false;
  std::optional<TransportParameters> peer_tp_;
  std::string alpn_;
  std::optional<Timestamp> idle_deadline_;
  // The datagram being handled names the client's first destination ID
  // (server side), which only its Initials and 0-RTT packets may use.
  bool rx_to_initial_id_ = false;
  bool idle_rearm_on_send_ = true;
  std::optional<Timestamp> handshake_deadline_;
  // Armed while the path's pacer holds the next departure back: no
  // transmission interest until it expires.
  std::optional<Timestamp> pacing_timer_;
  std::optional<Timestamp> close_deadline_;
  // The close sender: the datagram of close packets, built once and repeated.
  std::vector<uint8_t> close_datagram_;
  bool close_due_ = false;
  CloseRepeats close_repeats_;
  uint64_t datagrams_sent_ = 0;
  SealQueue seal_queue_;
  bool batch_seals_ = false;
  // A 1-RTT packet opened ahead (on_datagrams): its header unprotected in
  // place, its stateless-reset tail kept from before, and the verdict when
  // it was of the current key phase.
  struct PreOpened {
    const uint8_t *at = nullptr;
    UnprotectedPacket u;
    std::array<uint8_t, 16> tail{};
    bool may_reset = false;
    enum class Step : uint8_t { Unprotected, Opened, Failed } step = Step::Unprotected;
  };
  // The datagram being processed now, when its first packet was.
  const PreOpened *rx_pre_ = nullptr;
  // on_datagrams' batch: the endpoint hands over at most this many.
  static constexpr size_t RX_AHEAD = 8;
  std::array<PreOpened, RX_AHEAD> rx_ahead_;
  std::array<crypto::OpenJob, RX_AHEAD> rx_jobs_;
  uint64_t close_datagrams_sent_ = 0;
  // Bytes a server may still send before the client's address is validated.
  std::vector<wuk::rt::Waker> wakes_;
  bool hold_wakes_ = false;
  std::vector<wuk::rt::Waker> more_wakes_;  // kept for its capacity
  void collect_stream_wakes();
  bool accepted_ = false;
  std::optional<Token> reset_token_;  // a server's, for its transport parameters
  std::unique_ptr<ContextPublisher> publisher_;
};


}  // namespace quic::connection
