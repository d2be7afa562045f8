// WebSocket routes of the HTTPS server and the acceptor they feed: each
// upgrade request is checked (RFC 6455, version 13, subprotocol "zul" only
// when offered), the host decides, the server answers 101 and hands the raw
// connection with the client origin through a bounded queue to the
// WebSocket acceptor, whose reader worker turns it into a transport stream.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/body.h"
#include "http/config.h"
#include "wuk/net/addr.h"
#include "wuk/net/io_error.h"
#include "wuk/net/listener.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "wuk/runtime/task.h"
#include "wuk/runtime/worker.h"
#include "wuk/tls/server.h"
#include "wuk/tls/stream.h"
#include "wuk/websocket/handshake.h"
#include "websocket/simple_provider.h"
#include "wuk/websocket/stream.h"

namespace wuk::http {

// A connection taken over after its 101 answer: the TLS stream and the
// bytes the server had already read past the upgrade request.
struct Upgraded {
  tls::TlsStream stream;
  std::vector<std::uint8_t> buffered;
  websocket::TcpFacts tcp;
};

// The per-request upgrade handle: the connection fills the sender after
// writing a 101 answer when a route took the receiver.
struct UpgradeSlot {
  std::optional<rt::OneshotReceiver<Upgraded>> receiver;
  std::optional<rt::OneshotReceiver<Upgraded>> take() {
    auto r = std::move(receiver);
    receiver.reset();
    return r;
  }
};

struct ServerBinding {
  std::vector<net::SocketAddr> local_addresses;
  std::shared_ptr<net::AcceptCounters> accept_counters;
};

using UpgradedConnection = std::pair<Upgraded, std::optional<websocket::ClientOrigin>>;
using ConnectionSender = rt::Sender<UpgradedConnection>;
using ConnectionReceiver = rt::Receiver<UpgradedConnection>;

struct WebSocketAccept {};
struct WebSocketReject {
  int status;
};
using WebSocketDecision = std::variant<WebSocketAccept, WebSocketReject>;

// What the decision sees of the request.
struct WebSocketUpgradeRequest {
  HeaderMap headers;
};
// The host's decision. It is awaited, never waited for on a runtime
// thread: a host on a GLib main context answers through a channel.
using WebSocketDecisionHandler = std::function<rt::Task<WebSocketDecision>(WebSocketUpgradeRequest)>;
// A decision that never comes is answered 503 after this.
inline constexpr Duration kUpgradeDecisionTimeout = std::chrono::seconds(30);

// A request handler of the server: one whole request in, one response out.
using RequestFunction = std::function<rt::Task<Response>(Request)>;

class WebSocketRoute {
 public:
  WebSocketRoute(std::string path, ConnectionSender sender, rt::OneshotSender<ServerBinding> binding,
                 std::shared_ptr<const WebSocketDecisionHandler> handler);
  WebSocketRoute(WebSocketRoute &&) noexcept = default;
  const std::string &path() const { return path_; }
  // Sends the binding and gives the handler for every method at the path.
  RequestFunction into_method_router(ServerBinding binding, Duration upgrade_timeout) &&;

 private:
  std::string path_;
  ConnectionSender sender_;
  rt::OneshotSender<ServerBinding> binding_;
  std::shared_ptr<const WebSocketDecisionHandler> handler_;
};

// Header rules of the upgrade checks.
bool header_contains(const HeaderMap &h, std::string_view name, std::string_view token);
bool header_eq(const HeaderMap &h, std::string_view name, std::string_view text);
// No protocol, "zul", or the failing status 400.
Result<std::optional<std::string>, int> negotiate_application_protocol(const HeaderMap &h);
std::optional<websocket::ClientOrigin> extract_client_origin(const HeaderMap &h);

// ---- the acceptor fed by the server ----------------------------------------

struct HttpWebSocketProvider {
  ConnectionReceiver connections;
  std::shared_ptr<const tls::TlsServerConfig> tls_config;
  rt::OneshotReceiver<ServerBinding> binding;
  Duration idle_timeout = std::chrono::seconds(30);
};

// Turns upgraded connections into WebSocket transport streams.
class HttpWebSocketListener {
 public:
  HttpWebSocketListener(ConnectionReceiver rx, Duration idle, Duration close_timeout)
      : rx_(std::move(rx)), idle_(idle), close_(close_timeout) {}
  rt::Poll<std::unique_ptr<websocket::WebSocketStream>> poll_accept(rt::Context &cx);

 private:
  ConnectionReceiver rx_;
  Duration idle_;
  Duration close_;
};

// Where the acceptor's connections come from: upgrades handed over by the
// HTTP server, or the acceptor's own TCP, TLS and upgrade stack.
using WebSocketProvider = std::variant<HttpWebSocketProvider, websocket::SimpleWebSocketProvider>;

struct WebSocketAcceptorConfig {
  WebSocketProvider provider;
  Duration close_timeout = std::chrono::seconds(10);
  // Clamped to 1 s .. 60 s, with a warning when changed.
  void set_close_timeout(Duration d);
};

struct WebSocketAcceptorMetrics {
  std::uint64_t accepted_connections = 0;
  std::uint64_t accepted_streams = 0;
};

class WebSocketAcceptor {
 public:
  using Worker = worker::WorkerReaderHandle<std::unique_ptr<websocket::WebSocketStream>, Infallible>;
  // The provider's listener: with the HTTP server's upgrades, waits for the
  // server's binding ("HTTP server dropped", broken pipe, when the server
  // went away first); with its own stack, binds the sockets.
  static rt::Task<Result<std::unique_ptr<WebSocketAcceptor>, net::IoError>> create(WebSocketAcceptorConfig config);
  rt::Task<std::unique_ptr<websocket::WebSocketStream>> accept() const;
  // Stops accepting at once; the task completes once the acceptor's own
  // listening sockets are closed (the port refuses connections and may be
  // bound again). Connections still in their handshakes go with them;
  // streams already handed out are untouched. An accept under way, or one
  // made after, never completes. Dropping the acceptor also closes the
  // sockets, but a moment later, on a runtime worker: close is the way to
  // know when.
  rt::Task<void> close() const;
  const std::vector<net::SocketAddr> &local_addresses() const { return local_; }
  tls::CertificateChain local_certificate_chain() const { return tls_->identity_certificate_chain(); }
  void reload_identity(tls::Identity identity) const;
  void reload_client_auth_crls(const std::vector<tls::CertificateRevocationList> &crls) const;
  WebSocketAcceptorMetrics metrics() const;
  std::uint64_t id() const { return id_; }
  std::string debug() const { return "WebSocketAcceptor"; }

  // `listener_closed` is set once the worker has dropped its listener.
  WebSocketAcceptor(std::uint64_t id, std::shared_ptr<Worker> w, std::shared_ptr<const tls::TlsServerConfig> tls,
                    std::vector<net::SocketAddr> local, std::shared_ptr<net::AcceptCounters> counters,
                    std::shared_ptr<rt::Event> listener_closed)
      : id_(id), worker_(std::move(w)), tls_(std::move(tls)), local_(std::move(local)),
        counters_(std::move(counters)), listener_closed_(std::move(listener_closed)) {}

 private:
  std::uint64_t id_;
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<const tls::TlsServerConfig> tls_;
  std::vector<net::SocketAddr> local_;
  std::shared_ptr<net::AcceptCounters> counters_;
  std::shared_ptr<std::atomic<std::uint64_t>> accepted_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<rt::Event> listener_closed_;
};

}  // namespace wuk::http
