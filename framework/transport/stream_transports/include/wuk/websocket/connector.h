// The client side: the connector configuration with its typed builder, and
// the connector that opens one WebSocket/TLS connection per transport stream
// within one connect budget (TCP, TLS, WebSocket handshake).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wuk/net/addr.h"
#include "wuk/net/dns.h"
#include "wuk/net/maybe_tls_stream.h"
#include "wuk/net/proxy.h"
#include "wuk/net/proxy_https.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server_name.h"
#include "wuk/tls/server_verifier.h"
#include "wuk/stream/error.h"
#include "wuk/websocket/handshake.h"
#include "wuk/websocket/stream.h"

namespace wuk::websocket {

struct InvalidWebSocketUrlPath {
  std::string path;
  std::string display() const { return "invalid WebSocket URL path ('" + path + "')"; }
  std::string debug() const { return "InvalidWebSocketUrlPath(\"" + path + "\")"; }
};

// The path after the authority: empty, or starting with "/".
class WebSocketUrlPath {
 public:
  static Result<WebSocketUrlPath, InvalidWebSocketUrlPath> create(std::string path);
  const std::string &text() const { return path_; }

 private:
  explicit WebSocketUrlPath(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

struct DisallowedHeaderError {
  std::string name;
  std::string display() const {
    return "header '" + name + "' is managed by the WebSocket handshake and cannot be set";
  }
};

// A configuration the connector cannot use, or a connector changed too late.
struct WebSocketConfigError {
  std::string message;
  std::string display() const { return message; }
};

// Where to connect: the server's resolved address, or a proxy (its address
// resolved when its configuration was built) and the server's port. Through
// a proxy the target is the configuration's server name with that port.
struct DirectDestination {
  net::SocketAddr address;
};
struct ProxyDestination {
  net::ProxyConfig proxy;
  std::uint16_t port;
};
using Destination = std::variant<DirectDestination, ProxyDestination>;

struct WebSocketConnectorConfig {
  HeaderList headers;  // one value per name (compared without case)
  WebSocketUrlPath path = WebSocketUrlPath::create("").value();
  Destination destination;
  tls::ServerName server_name;
  rt::Duration connect_timeout = std::chrono::seconds(10);
  rt::Duration stream_idle_timeout = std::chrono::seconds(10);
  rt::Duration close_timeout = std::chrono::seconds(10);
  std::vector<tls::Digest> trusted_certificates;
  std::vector<tls::CipherSuite> ciphers;
  std::optional<tls::Identity> identity;
  bool no_validation = false;

  // Refuses the five headers the handshake writes itself.
  Result<Ok, DisallowedHeaderError> insert_header(std::string name, std::string value);
  // The verifier every connection of the connector copies; the validating
  // one loads the platform trust store on the blocking pool.
  // The verifier's checks are logged inside `span` (none: outside any).
  rt::Task<std::shared_ptr<tls::ServerCertificateVerifier>> build_server_certificate_verifier(
      std::shared_ptr<transport::Span> span = nullptr) const;
};

class WebSocketConnectorConfigBuilder {
 public:
  class Ready {
   public:
    Result<Ready, DisallowedHeaderError> with_header(std::string name, std::string value) &&;
    Ready with_identity(std::optional<tls::Identity> identity) &&;
    // Zero is refused by build().
    Ready with_connect_timeout(rt::Duration d) &&;
    // Clamped to 1-60 s.
    Ready with_close_timeout(rt::Duration d) &&;
    Ready with_trusted_certificate(tls::Digest d) &&;
    Ready with_ciphers(std::vector<tls::CipherSuite> ciphers) &&;
    Ready without_validation() &&;
    Result<WebSocketConnectorConfig, WebSocketConfigError> build() &&;

   private:
    friend class WebSocketConnectorConfigBuilder;
    explicit Ready(WebSocketConnectorConfig c) : c_(std::move(c)) {}
    WebSocketConnectorConfig c_;
  };
  class WantsPath {
   public:
    Ready with_path(WebSocketUrlPath path) &&;
    Ready with_empty_path() && { return std::move(*this).with_path(WebSocketUrlPath::create("").value()); }

   private:
    friend class WebSocketConnectorConfigBuilder;
    WantsPath(Destination d, tls::ServerName n) : d_(std::move(d)), n_(std::move(n)) {}
    Destination d_;
    tls::ServerName n_;
  };
  static WantsPath create(Destination destination, tls::ServerName server_name) {
    return WantsPath(std::move(destination), std::move(server_name));
  }
};

// Why a WebSocket connector configuration could not be made from a URL.
struct WebSocketConnectorConfigParseUrlError {
  struct UnsupportedScheme {};
  struct EndpointParseUrl {
    net::EndpointParseUrlError error;
  };
  struct DnsResolve {
    net::DnsResolveError error;
  };
  struct ProxyConfig {
    net::ProxyConfigParseUrlError error;
  };
  using Kind = std::variant<UnsupportedScheme, EndpointParseUrl, DnsResolve, ProxyConfig>;
  Kind kind;
  net::SanitizedUrl url;

  // "scheme not supported", or the endpoint's, the resolver's or the proxy
  // configuration's own text.
  std::string kind_text() const;
  // "cannot parse WebSocket config from url (url: '{}'): {}".
  std::string display() const;
  // The full display text; config code 0 for the scheme, the endpoint
  // error's network/TLS code, the resolver's code in the dns-resolve
  // domain, the proxy configuration's own domain and code (transfer full).
  GError *into_glib_error() const;
};

// The connector configuration a "wss" URL names: the server endpoint is the
// URL's host and port (443 when it has none) and the path the URL's path.
// Directly, the server's address is the first of the host's addresses in
// the resolver's order (an address written in the URL is used as it is);
// through the proxy that `proxy_url` names, the proxy's address is resolved
// and the proxy reaches the server by name. Every other setting keeps its
// default; the caller may add to them.
rt::Task<Result<WebSocketConnectorConfigBuilder::Ready, WebSocketConnectorConfigParseUrlError>>
websocket_connector_config_from_url(net::Url url, const net::DnsResolver &resolver,
                                    std::optional<net::Url> proxy_url = std::nullopt);

class WebSocketConnector {
 public:
  // Takes the next id of the process-wide connector counter and logs "New"
  // inside the connector's span.
  explicit WebSocketConnector(WebSocketConnectorConfig config);
  std::uint64_t id() const { return id_; }
  const WebSocketConnectorConfig &config() const { return config_; }
  // "wss://{server name}:{port}{path}".
  std::string url() const;
  // "WebSocketConnector { connector_id: 7 }".
  std::string debug() const;

  // The altering operations, allowed only before the first connection (the
  // one that builds the verifier): after it, altering is the caller's fault
  // and stops with "cannot alter connector (<what>) after first connect".
  void assert_is_first_connection(std::string_view what) const;
  // True until the first connection froze the settings above.
  bool is_first_connection() const;
  // A handshake-managed name is refused; another replaces its earlier value.
  Result<Ok, DisallowedHeaderError> add_header(std::string name, std::string value);
  // The configured identity (its key wiped) is replaced; none removes it.
  void set_identity(std::optional<tls::Identity> identity);
  // Switches the server certificate's validation off, for good.
  void dangerous_with_no_validation();
  // The consuming forms; a refused header releases the connector.
  static Result<std::unique_ptr<WebSocketConnector>, DisallowedHeaderError> with_header(
      std::unique_ptr<WebSocketConnector> self, std::string name, std::string value);
  static std::unique_ptr<WebSocketConnector> with_identity(std::unique_ptr<WebSocketConnector> self,
                                                           std::optional<tls::Identity> identity);
  static std::unique_ptr<WebSocketConnector> with_dangerous_with_no_validation(
      std::unique_ptr<WebSocketConnector> self);
  // How many verifiers this connector built: one, however many connections
  // started at once (zero before the first).
  std::uint64_t verifiers_built() const;

  // One new WebSocket connection and the stream over it.
  rt::Task<Result<std::unique_ptr<WebSocketStream>, transport::ConnectorError>> connect();
  // The TLS connection to the server that connect() opens (the same route,
  // proxy, TLS configuration, trust and budget), without the WebSocket
  // handshake: HTTPS exchanges with the server fail the way a connect does.
  rt::Task<Result<std::unique_ptr<tls::TlsStream>, transport::ConnectorError>> open_tls_stream();
  // The outcome of the latest server-certificate check.
  std::optional<tls::CertificateVerifyResult> latest_verification_result() const;

  // The proxy routes: a stream on which the CONNECT tunnel to the target is
  // open (over TCP, or over TLS to an HTTPS proxy), within the time left.
  static rt::Task<Result<net::TcpStream, net::IoError>> open_tcp_connection_http_proxy(
      net::Endpoint target, const net::ProxyConfig &proxy, std::chrono::nanoseconds time_left);
  static rt::Task<Result<tls::TlsStream, net::IoError>> open_tcp_connection_https_proxy(
      net::Endpoint target, const net::ProxyConfig &proxy, std::chrono::nanoseconds time_left,
      std::vector<tls::CipherSuite> ciphers);

 private:
  rt::Task<std::shared_ptr<tls::ServerCertificateVerifier>> verifier();
  rt::Task<Result<net::MaybeTlsStream, net::IoError>> open_tcp_connection(std::chrono::nanoseconds time_left);
  // The route and the TLS handshake of a connect, within the deadline;
  // `show_config` logs the TLS configuration it builds (a WebSocket connect
  // does, a download's TLS connection does not).
  rt::Task<Result<tls::TlsStream, transport::ConnectorError>> open_tls(const transport::Span *span, rt::Instant deadline,
                                                                       TcpFacts *facts, bool show_config);
  // What connect does, polled inside the connection's span.
  rt::Task<Result<std::unique_ptr<WebSocketStream>, transport::ConnectorError>> connect_in_span(
      const transport::Span *span);
  WebSocketConnectorConfig config_;
  std::uint64_t id_;
  mutable std::mutex m_;
  bool frozen_ = false;
  std::shared_ptr<tls::ServerCertificateVerifier> verifier_;
  // The one connection building the verifier; the others wait for this
  // event (a new one when a builder gives up, cancelled, and another takes
  // its place).
  bool building_ = false;
  std::shared_ptr<rt::Event> built_ = std::make_shared<rt::Event>();
  std::uint64_t verifiers_built_ = 0;
  std::optional<tls::CertificateVerifyResult> latest_;
};

}  // namespace wuk::websocket
