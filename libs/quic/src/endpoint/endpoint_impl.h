// The endpoint state machine behind the client and the server: what the
// event loop runs. Private to the library.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "quic/endpoint.h"

namespace quic::endpoint {

// What a client or a server endpoint is made of.
struct EndpointConfig {
  event::EndpointType role = event::EndpointType::Client;
  Limits limits;
  std::shared_ptr<event::Subscriber> subscriber;
  DatagramProvider datagram_provider;
  bool datagrams = false;
  size_t datagram_queue = 1024;
  size_t datagram_receive_queue = 1024;
  provider::connection_id::Format ids;
  const connection::close::Formatter *close_formatter = nullptr;
  recovery::cubic::Endpoint congestion;
  std::optional<tls::Client> client_tls;
  std::optional<tls::Server> server_tls;
  std::shared_ptr<endpoint_limits::Limiter> limiter;  // server
  Duration token_period = Duration::from_secs(1);
};

// The internal ID the application's ends use to wake the endpoint when one
// of them is dropped (no connection has it).
inline constexpr uint64_t HANDLE_DROPPED_ID = ~uint64_t{0};

class Endpoint final : public io::Endpoint {
 public:
  // The channels' endpoint sides: the client's request receiver, or the
  // server's accept sender.
  Endpoint(EndpointConfig cfg, std::optional<wuk::rt::Receiver<Request>> requests,
           std::optional<wuk::rt::UnboundedSender<api::Connection>> accepted,
           std::shared_ptr<detail::EndpointState> state, WakeupQueue wakeups);
  ~Endpoint() override;

  Wakeups poll_wakeups(wuk::rt::Context &cx, const quic::Clock &clock) override;
  void receive(io::RxQueue &rx, const quic::Clock &clock) override;
  void transmit(io::TxQueue &tx, const quic::Clock &clock) override;
  std::optional<Timestamp> next_expiration() override;
  void on_platform_feature_configured(const event::PlatformFeatureConfigured &f) override {
    if (cfg_.subscriber) cfg_.subscriber->on_platform_feature_configured(f);
  }
  void set_mtu_config(const mtu::Config &c) override { mtu_ = c; }
  void on_platform_tx_error(const event::PlatformTxError &e) override {
    if (cfg_.subscriber) cfg_.subscriber->on_platform_tx_error(e);
  }
  void on_platform_rx_error(const event::PlatformRxError &e) override {
    if (cfg_.subscriber) cfg_.subscriber->on_platform_rx_error(e);
  }

  // Wakes the endpoint when an application end is dropped or asks it to close.
  std::shared_ptr<WakeupHandle> ends_wakeup() const { return ends_wake_; }
  // One received datagram (its segments), as `receive` hands them over: for
  // the fuzz target, which has no sockets.
  void on_received(const io::RxDatagram &d, Timestamp now);
  // A local ID of some connection, if there is one.
  std::optional<std::vector<uint8_t>> any_local_id() const;
  size_t connection_count() const { return nodes_.size(); }
  size_t handshaking_count() const { return handshaking_; }

 private:
  using NodePtr = std::shared_ptr<detail::Node>;
  bool is_server() const { return cfg_.role == event::EndpointType::Server; }
  // The DATAGRAM endpoint a new connection of the node uses (none when
  // DATAGRAM frames are off).
  connection::DatagramEndpoint *node_datagrams(detail::Node &n);
  // Consecutive segments of one received datagram for the same
  // connection ID are handled under one hold of the connection's lock, and
  // its interests are brought in line once for them (with GRO a datagram is
  // tens of packets, and the lock, the ID lookup and the interests were
  // each a few per cent of a bulk receive). A run ends at a segment for
  // another ID or one that does not decode, after WAKE_EVERY_DATAGRAMS
  // segments, when the connection changes state, and with the datagram.
  // After the run's first segment the connection takes its segments
  // RUN_BATCH at a time (`Connection::on_datagrams`, which opens their
  // packets in one batch): a run's end hands over what it holds first.
  static constexpr size_t RUN_BATCH = 8;
  struct Run {
    NodePtr node;
    std::unique_lock<std::mutex> lock;
    connection::State state{};
    uint32_t count = 0;
    size_t dcid_len = 0;
    std::array<uint8_t, 20> dcid{};
    path::Handle from;
    ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
    Timestamp now;
    size_t held = 0;
    std::array<std::span<uint8_t>, RUN_BATCH> bytes;
    std::array<std::optional<DecodedMut<ProtectedPacket>>, RUN_BATCH> decoded;
  };
  // Hands the run's held segments to its connection.
  void flush_run(Run &run);
  void on_datagram(const io::RxDatagram &d, std::span<uint8_t> bytes, Timestamp now, Run &run);
  // What with_connection does after its step, for the run's segments.
  void end_run(Run &run);
  // False when no connection took it; a datagram nobody took is counted
  // as dropped, with why.
  bool stateless_reset_check(std::span<uint8_t> bytes, Timestamp now);
  // Resets the connection the peer gave `token` to, if there is one (its
  // entry leaves the table); false when the token names none.
  bool reset_by_token(const connection::id::ResetToken &token, Timestamp now);
  void dropped(size_t len, const char *reason) {
    if (cfg_.subscriber) cfg_.subscriber->on_endpoint_datagram_dropped(len, reason);
  }
  void create_server_connection(const io::RxDatagram &d, std::span<uint8_t> bytes, const ProtectedPacket &p,
                                const ServerGate::Accept &a, Timestamp now);
  void create_client_connection(Request r, Timestamp now);
  // Runs f(connection) under the node's lock, then brings the interest
  // lists in line and wakes the stream tasks the step collected.
  template <class F>
  void with_connection(const NodePtr &n, F &&f, const bool &front = false);
  void update_interests(const NodePtr &n, const connection::Interests &i, bool front);
  void finalize(const NodePtr &n);
  bool is_open() const;
  void close_all(const connection::Error &e);

  EndpointConfig cfg_;
  // What the I/O gives every new connection's paths (set before it starts).
  mtu::Config mtu_{};
  provider::random::Generator random_;
  connection::ConnectionIdMapper mapper_;
  // The time of the current pass (new connection IDs expire from it).
  Timestamp pass_now_ = Timestamp::from_micros(1);
  connection::InternalConnectionIdGenerator internal_ids_;
  std::optional<address_token::Format> tokens_;
  std::shared_ptr<endpoint_limits::Limiter> limiter_;
  std::optional<ServerGate> gate_;
  std::optional<wuk::rt::Receiver<Request>> requests_;
  std::optional<wuk::rt::UnboundedSender<api::Connection>> accepted_;
  std::shared_ptr<detail::EndpointState> state_;
  WakeupQueue wakeups_;
  std::deque<uint64_t> woken_;
  std::shared_ptr<WakeupHandle> ends_wake_;

  // The container: every connection by internal ID, and the interest lists.
  std::map<uint64_t, NodePtr> nodes_;
  std::deque<uint64_t> transmission_;
  std::multimap<Timestamp, uint64_t> timeouts_;
  std::map<uint64_t, wuk::rt::OneshotSender<ConnectResult>> waiters_;
  std::vector<NodePtr> done_;
  // Connections that received in this batch: their stream tasks are woken
  // once at its end (wake_held).
  std::vector<NodePtr> holding_;
  // Every 64th datagram of a connection in a batch hands its wakes over
  // (about a 64 KiB message in 1472-byte datagrams; the batch's end hands
  // over the rest), so a reader is woken once for what it can take as a
  // whole rather than once per few packets. Every 4th, as before, woke the
  // stream's reader some 11 times per 64 KiB message on a 1500-byte path:
  // 100 MiB from a caller outside the runtime moved at 302-304 MB/s against
  // 410-476 with 64, 256 or only the batch's end, and a task reader was no
  // slower (the transport stream 568-621 against 604-688 MB/s). Before
  // transmit turns were bounded, the whole batch had cost a task reader
  // 15 to 20 %; the bounded turns keep batches short now.
  static constexpr uint32_t WAKE_EVERY_DATAGRAMS = 64;
  std::vector<wuk::rt::Waker> wake_scratch_;  // kept for its capacity
  void wake_held();
  size_t handshaking_ = 0;
  bool closed_ = false;
  SocketAddress local_;
};

}  // namespace quic::endpoint
