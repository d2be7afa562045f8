// The connector: the factory of one connection attempt's transport streams.
// It hides the transport choice (QUIC or WebSocket), the name resolution of
// the server and of a proxy, the proxy choice, and the trust given to the
// certificate the user accepted earlier for the host. After every stream
// attempt it keeps the server certificate the TLS handshake saw and why it
// was refused, so the client can show an untrusted certificate.
//
// Everything here runs on the SDK thread's main context (the thread-default
// context of the caller); the waiting parts run on the shared runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include <wuk/wuk-network-stream.h>
#include <zul/zul-session-types.h>
#include <zul/zul-types.h>

#include "wuk/capi/connectors.hpp"
#include "wuk/capi/errors.hpp"
#include "wuk/net/names.h"
#include "wuk/net/proxy.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/error.h"
#include "wuk/websocket/connector.h"
#include "zul/core/gobject.hpp"
#include "zul/session/certificate.hpp"
#include "zul/session/certificate_store.hpp"
#include "zul/session/proxy.hpp"

namespace zul::session {

// What a connector is built from, taken from the client's settings (which
// the client validated before).
struct ConnectorSettings {
  std::string host;  // an IPv6 address carries its brackets
  std::uint16_t port = 0;
  // The server's web port (its sign-in and WebSocket port), 0 when unknown:
  // over QUIC the certificate trusted there is the same server's.
  std::uint16_t web_port = 0;
  ZulTransportType transport = ZUL_TRANSPORT_TYPE_WEBSOCKET;
  Proxy proxy;                             // WebSocket only
  std::optional<std::string> web_url_path;  // empty, or "/..." not ending with "/"
  std::optional<std::string> alpn_versions;  // QUIC only: "Fwx10, Zul20Basic"
  std::optional<CertificateStore> certificate_store;
  // The budget of one stream's connect (TCP, proxy, TLS, WebSocket
  // handshake); the transport's default when absent.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// The server certificate of the latest connect and why it was refused
// (empty flags when it was accepted; no certificate when none was seen).
struct PeerCertificate {
  std::optional<Certificate> certificate;
  CertificateFlags flags;
};

// A shared handle: copies share one connector. Use it on the main context
// that built it only.
class Connector {
 public:
  struct Inner;

  // Builds a connector: parses the endpoint, resolves the server (direct
  // WebSocket and QUIC) and an explicit proxy, asks the system for its
  // proxy, looks up the trusted digest of the host, and builds the transport
  // connector. Completes on the caller's thread-default main context;
  // create_finish gives the connector or the GError of the failing step.
  static void create_async(ConnectorSettings settings, GCancellable *cancellable, GAsyncReadyCallback callback,
                           gpointer user_data);
  static wuk::Result<Connector, wuk::capi::GErrorPtr> create_finish(GAsyncResult *result);

  // Opens one transport stream named `name` (its peer marked as trusted).
  // Failures are ZUL_CONNECTION_ERROR: TLS_ERROR for handshake failures
  // (a refused server certificate included), NETWORK_IO_ERROR otherwise;
  // G_IO_ERROR_CANCELLED when `cancellable` fired. The certificate cell is
  // replaced when the attempt completes, successful or not.
  void connect_async(std::string name, GCancellable *cancellable, GAsyncReadyCallback callback,
                     gpointer user_data) const;
  static wuk::Result<GObjectPtr<WukNetworkStream>, wuk::capi::GErrorPtr> connect_finish(GAsyncResult *result);
  // The same with a completion function: exactly one of `stream` and
  // `error` is set, both owned by the callee; it runs on the caller's
  // thread-default main context, also after cancellation.
  using ConnectDone = std::function<void(WukNetworkStream *stream, GError *error)>;
  void connect(const std::string &name, GCancellable *cancellable, ConnectDone done) const;

  PeerCertificate peer_certificate() const;
  // "QUIC" or "WebSocket".
  const char *kind_name() const;
  // The URL the WebSocket transport connects to ("wss://host:port/ws"); empty for QUIC.
  std::string url() const;

  explicit Connector(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<Inner> &inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

// The boxed "ZulConnector" handle: a new one sharing `connector`, and its value.
ZulConnector *to_boxed(const Connector &connector);
const Connector &from_boxed(const ZulConnector *boxed);

// The list of application protocols for QUIC named by the client's
// "fwx-alpn-versions" text; none (with a warning) for a text that names
// anything else or nothing, which keeps the transport's default.
std::optional<std::vector<wuk::capi::ApplicationProtocol>> supported_alpn(std::optional<std::string_view> text);

// The WebSocket endpoint path: the web URL path (empty or starting with "/",
// never ending with "/"; the client normalises it) followed by "/ws".
wuk::websocket::WebSocketUrlPath websocket_url_path(std::optional<std::string_view> path);

// The digest the store holds for the host (the certificate the user
// accepted earlier), or none; none without a store.
std::optional<wuk::tls::Digest> trusted_certificate_by_hostname(const CertificateStore *store,
                                                                std::string_view host);
// The same for a host and port: the port's own entry first, else the host's.
std::optional<wuk::tls::Digest> trusted_certificate(const CertificateStore *store, std::string_view host,
                                                    std::uint16_t port);
// The record a connection pins: its port's own, else (`web_port` not 0) the
// one trusted on the same server's web port, else the host's; none without
// a store. Trust is kept for the port a certificate was shown on, so that
// a QUIC connection to the server whose web port the person trusted takes
// the same certificate unasked, while another server on that QUIC port of
// the host is not trusted by it.
std::optional<HostData> pinned_record(const CertificateStore *store, std::string_view host, std::uint16_t port,
                                      std::uint16_t web_port = 0);

// Why a server certificate was refused, as exactly one flag: from the
// verification error of the certificate check, or from the alert the server
// sent; GENERIC_ERROR for anything else.
CertificateFlags certificate_flags_for(const wuk::tls::TlsError &error);

// The address a connector connects to: the first address of the endpoint,
// looked up with the process-wide cached resolver; the GError of a failed
// lookup.
struct ResolvedAddr {
  std::optional<wuk::net::SocketAddr> addr;
  wuk::capi::GErrorPtr error;
};
wuk::rt::Task<ResolvedAddr> resolve_addr(wuk::net::Endpoint endpoint);

// The proxy of a WebSocket connector (none: direct), or the GError that
// ends the build.
struct ProxyConfigOutcome {
  std::optional<wuk::net::ProxyConfig> config;
  wuk::capi::GErrorPtr error;
};
wuk::rt::Task<ProxyConfigOutcome> build_proxy_config(Proxy proxy, wuk::net::Endpoint server);

}  // namespace zul::session
