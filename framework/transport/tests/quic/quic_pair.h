// A client and a server connection of the QUIC library in one process,
// joined by an in-memory path and driven by one task on the runtime: each
// side is a `wuk::quic::QuicConnection` (and the library's stream
// connection), so the transport's streams run over it exactly as over an
// endpoint's connection. Both connections share one lock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/connection_machine.h"
#include "quic/providers.h"
#include "quic/stream_api.h"
#include "quic/quic_connection.h"
#include "quic/quic_subscriber.h"
#include "wuk/runtime/runtime.h"

namespace wuk::quic::test {

class QuicPair;

class PairSide final : public QuicConnection,
                       public ::quic::stream::ConnectionApi,
                       public std::enable_shared_from_this<PairSide> {
 public:
  // The side holds its pair weakly: the pair owns both sides, and streams
  // and guards that outlive the pair find its connections closed.
  PairSide(std::weak_ptr<QuicPair> pair, bool client) : pair_(std::move(pair)), client_(client) {}

  Result<Ok, ::quic::query::Error> query_context(const std::function<void(ConnectionContext &)> &f) override;
  Result<Ok, ::quic::query::Error> query_datagrams(
      const std::function<void(datagrams::Sender &, datagrams::Receiver &)> &f) override;
  void close(std::uint64_t code) override;
  Result<Ok, ConnectionError> keep_alive(bool enabled) override;
  std::optional<net::SocketAddr> local_addr() const override;
  std::optional<net::SocketAddr> remote_addr() const override;
  std::string application_protocol() const override;
  rt::Task<Result<BidirectionalStream, ConnectionError>> open_bidirectional_stream() override;
  rt::Poll<Result<std::optional<BidirectionalStream>, ConnectionError>> poll_accept_bidirectional_stream(
      rt::Context &cx) override;

  Result<::quic::stream::ops::Response, ::quic::StreamError> poll_request(std::uint64_t id,
                                                                          ::quic::stream::ops::Request &req,
                                                                          const rt::Context *cx) override;

  // The codes the transport closed this side with, in order. Read under a
  // lock: the close comes from whichever thread drops the last guard of
  // the connection, while the test looks from its own.
  std::vector<std::uint64_t> closes() const;

 private:
  ::quic::connection::Connection *conn(const QuicPair &p) const;
  std::weak_ptr<QuicPair> pair_;
  bool client_;
  mutable std::mutex closes_mu_;
  std::vector<std::uint64_t> closes_;
};

struct PairOptions {
  // (No braced list here: GCC 12 cannot build one inside a coroutine.)
  static std::vector<std::string> fwx() { return std::vector<std::string>(1, "fwx/1.0"); }
  std::vector<std::string> alpn = fwx();
  std::string client_alpn;  // when set, the client offers only this one
  ::quic::Limits limits;
};

class QuicPair : public std::enable_shared_from_this<QuicPair> {
 public:
  // Starts the driver task on the current runtime.
  static std::shared_ptr<QuicPair> start(PairOptions options = {});
  ~QuicPair();

  std::shared_ptr<PairSide> client, server;
  // Ends the driver (the connections stay readable).
  void stop();
  // Runs `f` with both connections held.
  template <class F>
  auto with(F &&f) {
    std::lock_guard lock(mu);
    return f(*client_conn, server_conn.get());
  }
  // Waits until both handshakes are confirmed.
  rt::Task<bool> handshake();
  // The RESET_STREAM codes each side received, through the peer's frames.
  void wake();

  // Both connections' lock and state (for the sides).
  std::recursive_mutex mu;
  std::unique_ptr<::quic::connection::Connection> client_conn, server_conn;
  std::shared_ptr<Subscriber> client_events, server_events;
  std::unique_ptr<ConnectionDatagrams> client_datagrams, server_datagrams;
  std::shared_ptr<QuicAcceptorMetrics> acceptor_counters = std::make_shared<QuicAcceptorMetrics>();
  std::shared_ptr<transport::Span> span = transport::Span::create("QuicPairTest", {});

 private:
  friend class PairSide;
  struct Wake {
    std::mutex m;
    bool pending = false;
    rt::Waker waker;
  };
  static rt::Task<void> drive(std::weak_ptr<QuicPair> weak, std::shared_ptr<Wake> wake);
  std::optional<::quic::Timestamp> step(std::vector<std::uint8_t> &buf);
  bool create_server(std::vector<std::uint8_t> &first);
  ::quic::Timestamp now() const;
  void after_step();
  PairOptions options_;
  ::quic::provider::random::Generator crng_, srng_;
  ::quic::connection::Config server_cfg_;
  ::quic::StdClock clock_;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::atomic<bool> stopped_{false};
  std::optional<rt::JoinHandle<void>> task_;
};

}  // namespace wuk::quic::test
