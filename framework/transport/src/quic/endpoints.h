// The transport's QUIC endpoints: the connector (one client endpoint and
// one cached connection per connector, one QUIC stream per transport
// stream) and the acceptor (one server endpoint per bind address, each
// incoming bidirectional stream one transport stream, pulled only when
// asked for).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wuk/net/addr.h"
#include "quic/acceptor_config.h"
#include "quic/acceptor_metrics.h"
#include "wuk/quic/alpn.h"
#include "quic/quic_forward.h"
#include "quic/stream.h"
#include "wuk/runtime/sync.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/identity.h"
#include "wuk/net/dns.h"
#include "wuk/net/names.h"
#include "wuk/net/url.h"
#include "wuk/tls/server_verifier.h"
#include "wuk/stream/error.h"

namespace wuk::quic {

// The connector, the acceptor and the stream hold the QUIC library's
// endpoints, connections and streams through types only named here: this
// header and the ones it includes never include the library's.

// ---- connector ------------------------------------------------------------

struct QuicConnectorConfig {
  QuicConnectorConfig(net::SocketAddr remote, net::ServerName name)
      : remote_socket_addr(remote), server_name(std::move(name)) {}
  io::Duration connect_timeout = io::Duration::from_secs(10);
  // Zero: no idle timeout, no keep-alive.
  io::Duration idle_timeout = io::Duration::from_secs(10);
  rt::Duration close_timeout = std::chrono::seconds(10);
  net::SocketAddr remote_socket_addr;
  net::ServerName server_name;
  std::vector<tls::Digest> trusted_certificates;
  std::vector<ApplicationProtocol> supported_alpns = default_alpns();
  // Offered suites; the client keeps the TLS 1.3 ones (QUIC needs them).
  std::vector<tls::CipherSuite> ciphers = tls::default_ciphers();
  std::optional<tls::Identity> identity;
  // 0 leaves the socket's buffer as the system makes it.
  std::uint64_t receive_buffer_size = 0;
  bool dangerous_no_validation = false;
  // A debugging aid, off unless code asks for it: the connections' TLS
  // secrets appended to the file SSLKEYLOGFILE names (none when unset).
  bool key_log_for_debugging = false;
};

// Why a QUIC connector configuration could not be made from a URL.
struct QuicConnectorConfigParseUrlError {
  struct DnsResolve {
    net::DnsResolveError error;
  };
  struct UnsupportedScheme {};
  struct EndpointParseUrl {
    net::EndpointParseUrlError error;
  };
  using Kind = std::variant<DnsResolve, UnsupportedScheme, EndpointParseUrl>;
  Kind kind;
  net::SanitizedUrl url;

  std::string kind_text() const;
  // "cannot parse QUIC config from url (url: '{}'): {}".
  std::string display() const;
  // The full display text; config code 0 for the scheme, the endpoint
  // error's network/TLS code, the resolver's code in the dns-resolve domain
  // (transfer full).
  GError *into_glib_error() const;
};

// The server endpoint a "quic" URL names (the port is required: the scheme
// has no default one). Resolving the name is left to the caller.
Result<net::Endpoint, QuicConnectorConfigParseUrlError> parse_quic_url_endpoint(const net::Url &url);

class QuicConnector;

class QuicConnectorConfigBuilder {
 public:
  class Ready {
   public:
    Ready with_identity(tls::Identity id) &&;
    // Clamped to 1 s .. 60 s (logged when it was out of range).
    Ready with_close_timeout(rt::Duration d) &&;
    // Zero stops the process ("the connect timeout cannot be zero").
    Ready with_connect_timeout(io::Duration d) &&;
    Ready with_idle_timeout(io::Duration d) &&;
    Ready with_trusted_certificate(tls::Digest d) &&;
    Ready with_supported_alpns(std::vector<ApplicationProtocol> a) &&;
    Ready with_ciphers(std::vector<tls::CipherSuite> c) &&;
    Ready with_receive_buffer_size(std::uint64_t bytes) &&;
    Ready with_dangerous_no_validation() &&;
    Ready with_key_log_for_debugging(bool on) &&;
    QuicConnectorConfig build() &&;
    std::shared_ptr<QuicConnector> build_connector() &&;

   private:
    friend class QuicConnectorConfigBuilder;
    Ready(net::SocketAddr addr, net::ServerName name);
    QuicConnectorConfig cfg_;
  };
  class WantsServerName {
   public:
    Ready with_server_name(net::ServerName name) &&;

   private:
    friend class QuicConnectorConfigBuilder;
    explicit WantsServerName(net::SocketAddr a) : addr_(a) {}
    net::SocketAddr addr_;
  };
  static WantsServerName builder(net::SocketAddr remote) { return WantsServerName(remote); }
};

// The connector configuration a "quic" URL names: the server's address is
// the first of the URL host's addresses in the resolver's order (IPv4 or
// IPv6, as the resolver gives them; an address written in the URL is used
// as it is, unresolved), its port the URL's, the server name the host.
// Every other setting keeps its default; the caller may add to them. A
// name without an address is a DnsResolve error ("no record found").
rt::Task<Result<QuicConnectorConfigBuilder::Ready, QuicConnectorConfigParseUrlError>> quic_connector_config_from_url(
    net::Url url, const net::DnsResolver &resolver);

class QuicConnector : public std::enable_shared_from_this<QuicConnector> {
 public:
  static std::shared_ptr<QuicConnector> create(QuicConnectorConfig cfg);
  ~QuicConnector();

  // One transport stream on the cached connection, or on a new one when
  // there is none or it has closed. The whole connect, waiting for the
  // connector's lock included, is bounded by the connect timeout.
  rt::Task<Result<std::unique_ptr<QuicStream>, transport::ConnectorError>> connect();

  std::uint64_t id() const noexcept { return id_; }
  const QuicConnectorConfig &config() const noexcept { return cfg_; }
  // "quic://{server name}:{port}": the host is always the server name (an
  // IPv6 address in square brackets), the port the remote address's.
  std::string url() const;
  // Changes before the first connect only; later it is an error.
  Result<Ok, std::string> set_identity(std::optional<tls::Identity> id);
  Result<Ok, std::string> set_dangerous_no_validation(bool on);
  // The connection's handle once connected (tests, metrics).
  ConnectionHandle cached_connection() const;

 private:
  explicit QuicConnector(QuicConnectorConfig cfg);
  struct Cached {
    ConnectionHandle connection;
    SharedConnectionGuard guard;
  };
  static rt::Task<Result<std::unique_ptr<QuicStream>, transport::ConnectorError>> connect_locked(
      std::shared_ptr<QuicConnector> self);
  static rt::Task<Result<Cached, transport::ConnectorError>> establish_connection(std::shared_ptr<QuicConnector> self);
  Result<Ok, transport::ConnectorError> start_client();
  QuicConnectorConfig cfg_;
  std::uint64_t id_;
  std::shared_ptr<transport::Span> span_;
  // One connect at a time (a small asynchronous lock).
  struct ConnectLock {
    std::mutex m;
    bool held = false;
    std::vector<rt::Waker> waiters;
  };
  std::shared_ptr<ConnectLock> connect_lock_ = std::make_shared<ConnectLock>();
  mutable std::mutex m_;
  bool connected_once_ = false;
  std::shared_ptr<tls::ServerCertificateVerifier> verifier_;
  // The library's client endpoint, started at the first connection.
  struct ClientEndpoint;
  std::unique_ptr<ClientEndpoint> client_;
  std::optional<Cached> cached_;
};

// ---- acceptor ---------------------------------------------------------------

class QuicAcceptor : public std::enable_shared_from_this<QuicAcceptor> {
 public:
  // Starts one server endpoint per bind address. Failures to bind or to set
  // up TLS are I/O errors of kind Other.
  static rt::Task<Result<std::shared_ptr<QuicAcceptor>, net::IoError>> create(QuicAcceptorConfig cfg);
  ~QuicAcceptor();

  // The next transport stream a client opened on any connection; pulled
  // only now. Closed (G_IO_ERROR_CLOSED) once every server has ended and
  // no connection can bring streams.
  rt::Task<Result<std::unique_ptr<QuicStream>, net::IoError>> accept();
  rt::Poll<Result<std::unique_ptr<QuicStream>, net::IoError>> poll_accept(rt::Context &cx);

  std::uint64_t id() const noexcept { return id_; }
  QuicAcceptorMetricsSnapshot metrics() const { return counters_->snapshot(); }
  // The bound addresses, one per server.
  const std::vector<net::SocketAddr> &local_addrs() const noexcept { return local_addrs_; }
  // The identity served to handshakes that start from now on; connections
  // already made keep theirs. One the TLS library refuses is logged and
  // the served one stays.
  void reload_identity(tls::Identity id);
  // The chain served to new handshakes.
  std::vector<tls::Certificate> local_certificate_chain() const;
  // The revocation lists later client-certificate checks use. Without
  // client authentication the lists are dropped and nothing changes; lists
  // the verifier refuses leave the old ones, with a warning.
  void reload_client_auth_crls(const std::vector<tls::CertificateRevocationList> &crls);

 private:
  QuicAcceptor();
  struct Incoming {
    ConnectionHandle connection;
    SharedConnectionGuard guard;
    // The connection's "QuicConnection" span: its streams are logged there.
    std::shared_ptr<transport::Span> span;
  };
  std::uint64_t id_ = 0;
  std::shared_ptr<transport::Span> span_;
  std::shared_ptr<QuicAcceptorMetrics> counters_ = std::make_shared<QuicAcceptorMetrics>();
  std::shared_ptr<Subscriber> subscriber_;
  rt::Duration close_timeout_ = std::chrono::seconds(10);
  bool keep_alive_ = true;
  std::mutex m_;
  // The library's TLS configuration shared by the servers, and one server
  // endpoint per bind address (none once it has ended).
  struct ServerEndpoints;
  std::unique_ptr<ServerEndpoints> engine_;
  std::vector<Incoming> connections_;
  std::vector<net::SocketAddr> local_addrs_;
  bool all_endpoints_ended_ = false;  // said once
  std::shared_ptr<SharedThrottler> throttler_;
  std::shared_ptr<tls::ClientCertificateVerifier> client_verifier_;
};

}  // namespace wuk::quic
