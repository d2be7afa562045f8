// WukQuicConnectorConfig, WukQuicConnector and WukWebsocketConnector: the
// client connector objects, their settings, and the bookkeeping of the
// latest server-certificate check.
#include "wuk/capi/connectors.hpp"

#include <sys/socket.h>

#include <zul/core/fatal.hpp>
#include <zul/core/utf8.hpp>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/bridge.hpp"
#include "wuk/capi/certificates.hpp"
#include "wuk/capi/errors.hpp"
#include "wuk/capi/network_stream.hpp"
#include "wuk/net/names.h"
#include "quic/endpoints.h"
#include "wuk/stream/dyn_network_stream.h"
#include "wuk/runtime/log.h"
#include "wuk/transport/log.h"
#include "wuk/stream/stream_utils.h"
#include "wuk/tls/connector_result.h"

#include <wuk/wuk-errors.h>

namespace wuk::capi {

// Both names are static texts with their terminator.
const char *to_name(ApplicationProtocol p) { return quic::variant_name(p).data(); }

const char *alpn_id(ApplicationProtocol p) { return quic::as_bytes(p).data(); }

}  // namespace wuk::capi

using wuk::capi::ApplicationProtocol;

// ---- WukQuicConnectorConfig ------------------------------------------------

namespace {

struct WukQuicConnectorConfigPrivate {
  std::string server_name;
  std::vector<wuk::tls::Digest> trusted_certificates;
  std::vector<ApplicationProtocol> alpns = wuk::quic::default_alpns();
  GInetSocketAddress *remote = nullptr;
  bool no_server_verification = false;
  guint64 idle_timeout_ms = 10000;
  guint64 close_timeout_ms = 10000;
  // 0: the socket's buffer as the system makes it.
  std::uint64_t receive_buffer_size = 0;
  ~WukQuicConnectorConfigPrivate() {
    if (remote) g_object_unref(remote);
  }
};

enum { PROP_0, PROP_REMOTE_SOCKET_ADDR, PROP_SERVER_NAME, PROP_NO_SERVER_VERIFICATION, PROP_IDLE_TIMEOUT_MS,
       PROP_CLOSE_TIMEOUT_MS, N_PROPS };
GParamSpec *config_props[N_PROPS];

}  // namespace

struct _WukQuicConnectorConfig {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(WukQuicConnectorConfig, wuk_quic_connector_config, G_TYPE_OBJECT)

static WukQuicConnectorConfigPrivate *config_private(WukQuicConnectorConfig *self) {
  return static_cast<WukQuicConnectorConfigPrivate *>(wuk_quic_connector_config_get_instance_private(self));
}

static void wuk_quic_connector_config_init(WukQuicConnectorConfig *self) {
  wuk::capi::construct_private<WukQuicConnectorConfigPrivate>(config_private(self));
}

static void wuk_quic_connector_config_finalize(GObject *object) {
  wuk::capi::destroy_private<WukQuicConnectorConfigPrivate>(config_private(WUK_QUIC_CONNECTOR_CONFIG(object)));
  G_OBJECT_CLASS(wuk_quic_connector_config_parent_class)->finalize(object);
}

static void wuk_quic_connector_config_set_property(GObject *object, guint id, const GValue *value,
                                                   GParamSpec *pspec) {
  auto *p = config_private(WUK_QUIC_CONNECTOR_CONFIG(object));
  switch (id) {
    case PROP_REMOTE_SOCKET_ADDR: {
      auto *addr = static_cast<GInetSocketAddress *>(g_value_get_object(value));
      if (addr) g_object_ref_sink(addr);
      if (p->remote) g_object_unref(p->remote);
      p->remote = addr;
      break;
    }
    case PROP_SERVER_NAME: {
      const char *s = g_value_get_string(value);
      p->server_name = s ? zul::utf8_lossy(s) : std::string();
      break;
    }
    case PROP_NO_SERVER_VERIFICATION:
      p->no_server_verification = g_value_get_boolean(value);
      if (p->no_server_verification)
        ZUL_LOG_WARN(wuk::transport::log_target(),
                     "Server certificate verification is turned off: any server certificate will be accepted");
      break;
    case PROP_IDLE_TIMEOUT_MS: p->idle_timeout_ms = g_value_get_uint64(value); break;
    case PROP_CLOSE_TIMEOUT_MS: p->close_timeout_ms = g_value_get_uint64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void wuk_quic_connector_config_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *p = config_private(WUK_QUIC_CONNECTOR_CONFIG(object));
  switch (id) {
    case PROP_REMOTE_SOCKET_ADDR: g_value_set_object(value, p->remote); break;
    case PROP_SERVER_NAME: g_value_set_string(value, p->server_name.c_str()); break;
    case PROP_NO_SERVER_VERIFICATION: g_value_set_boolean(value, p->no_server_verification); break;
    case PROP_IDLE_TIMEOUT_MS: g_value_set_uint64(value, p->idle_timeout_ms); break;
    case PROP_CLOSE_TIMEOUT_MS: g_value_set_uint64(value, p->close_timeout_ms); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void wuk_quic_connector_config_class_init(WukQuicConnectorConfigClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->finalize = wuk_quic_connector_config_finalize;
  oc->set_property = wuk_quic_connector_config_set_property;
  oc->get_property = wuk_quic_connector_config_get_property;
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  config_props[PROP_REMOTE_SOCKET_ADDR] =
      g_param_spec_object("remote-socket-addr", nullptr, nullptr, G_TYPE_INET_SOCKET_ADDRESS, rw);
  config_props[PROP_SERVER_NAME] = g_param_spec_string("server-name", nullptr, nullptr, nullptr, rw);
  config_props[PROP_NO_SERVER_VERIFICATION] =
      g_param_spec_boolean("no-server-verification", nullptr, nullptr, FALSE, rw);
  config_props[PROP_IDLE_TIMEOUT_MS] = g_param_spec_uint64("idle-timeout-ms", nullptr, nullptr, 0, G_MAXUINT64, 0, rw);
  config_props[PROP_CLOSE_TIMEOUT_MS] =
      g_param_spec_uint64("close-timeout-ms", nullptr, nullptr, 0, G_MAXUINT64, 0, rw);
  g_object_class_install_properties(oc, N_PROPS, config_props);
}

namespace wuk::capi {

void quic_connector_config_set_receive_buffer_size(WukQuicConnectorConfig *config, std::uint64_t bytes) {
  WUK_REQUIRE(config);
  config_private(config)->receive_buffer_size = bytes;
}

QuicConnectorConfigValues quic_connector_config_values(WukQuicConnectorConfig *config) {
  auto *p = config_private(config);
  return {p->server_name, p->trusted_certificates, p->alpns, p->no_server_verification, p->idle_timeout_ms,
          p->close_timeout_ms};
}

}  // namespace wuk::capi

extern "C" {

WukQuicConnectorConfig *wuk_quic_connector_config_new(GInetSocketAddress *remote_socket_addr, const char *server_name) {
  WUK_REQUIRE(remote_socket_addr);
  WUK_REQUIRE(server_name);
  return WUK_QUIC_CONNECTOR_CONFIG(g_object_new(WUK_TYPE_QUIC_CONNECTOR_CONFIG, "remote-socket-addr",
                                                remote_socket_addr, "server-name", server_name, nullptr));
}

gboolean wuk_quic_connector_config_add_trusted_certificate(WukQuicConnectorConfig *config,
                                                           const char *certificate_digest, GError **error) {
  WUK_REQUIRE(config);
  WUK_REQUIRE(certificate_digest);
  auto d = wuk::tls::Digest::from_str_fmt(certificate_digest, wuk::tls::DigestFormat::ColonHex);
  if (d.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(d.error()));
    return FALSE;
  }
  config_private(config)->trusted_certificates.push_back(d.value());
  return TRUE;
}

gboolean wuk_quic_connector_config_set_supported_alpns(WukQuicConnectorConfig *config, const char *alpns_csl,
                                                       GError **error) {
  WUK_REQUIRE(config);
  WUK_REQUIRE(alpns_csl);
  auto list = wuk::quic::parse_alpn_string_list(alpns_csl);
  if (list.is_err()) {
    wuk::capi::propagate_error(error, list.error().into_glib_error());
    return FALSE;
  }
  config_private(config)->alpns = std::move(list).value();
  return TRUE;
}

}  // extern "C"

// ---- verification results --------------------------------------------------

namespace wuk::capi {

std::optional<tls::CertificateVerifyResult> verify_result_of_connect(const transport::NetworkStream *stream,
                                                                     const transport::ConnectorError *error) {
  if (stream) {
    auto chain = stream->peer_certificates();
    if (!chain) return std::nullopt;
    return tls::CertificateVerifyResult::accepted(std::move(*chain));
  }
  // The record a handshake error carries, or the accepted chain of a connect
  // that failed after its TLS handshake (a refused upgrade).
  if (error) return tls::parse_connector_result(*error);
  return std::nullopt;
}

std::optional<GTlsCertificateFlags> validation_flags(const std::optional<tls::CertificateVerifyResult> &result) {
  if (!result) return std::nullopt;
  if (result->is_accepted()) return static_cast<GTlsCertificateFlags>(0);
  const tls::TlsError *e = result->error();
  if (!e || !e->received_alert) return G_TLS_CERTIFICATE_GENERIC_ERROR;
  switch (e->received_alert->code) {
    case 42: return G_TLS_CERTIFICATE_BAD_IDENTITY;
    case 44: return G_TLS_CERTIFICATE_REVOKED;
    case 45: return G_TLS_CERTIFICATE_EXPIRED;
    case 48: return G_TLS_CERTIFICATE_UNKNOWN_CA;
    case 71: return G_TLS_CERTIFICATE_INSECURE;
    default: return G_TLS_CERTIFICATE_GENERIC_ERROR;
  }
}

namespace {

// The end entity of the latest check as a GTlsCertificate. One that GIO
// cannot read is reported as absent, never a stop: its error goes to
// `error`, or to the log when the caller passed none.
GTlsCertificate *end_entity_certificate(const std::optional<tls::CertificateVerifyResult> &result, GError **error) {
  if (!result) return nullptr;
  GError *refusal = nullptr;
  GTlsCertificate *c = gio_certificate_from_der(result->peer_certificate_chain.end_entity().der(),
                                                "peer's end-entity certificate", &refusal);
  if (refusal == nullptr) return c;
  if (error != nullptr)
    g_propagate_error(error, refusal);
  else
    log_certificate_error(refusal);
  return c;
}

}  // namespace

}  // namespace wuk::capi

// ---- WukQuicConnector ------------------------------------------------------

namespace {

struct WukQuicConnectorPrivate {
  std::optional<wuk::capi::QuicConnectorConfig> config;
  std::optional<wuk::tls::CertificateVerifyResult> latest;
  // Made at the first connect from the settings, then kept (its cached
  // connection serves every later connect).
  std::shared_ptr<wuk::quic::QuicConnector> connector;
};

}  // namespace

struct _WukQuicConnector {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(WukQuicConnector, wuk_quic_connector, G_TYPE_OBJECT)

static WukQuicConnectorPrivate *quic_private(WukQuicConnector *self) {
  return static_cast<WukQuicConnectorPrivate *>(wuk_quic_connector_get_instance_private(self));
}

static void wuk_quic_connector_init(WukQuicConnector *self) {
  wuk::capi::construct_private<WukQuicConnectorPrivate>(quic_private(self));
}

static void wuk_quic_connector_finalize(GObject *object) {
  wuk::capi::destroy_private<WukQuicConnectorPrivate>(quic_private(WUK_QUIC_CONNECTOR(object)));
  G_OBJECT_CLASS(wuk_quic_connector_parent_class)->finalize(object);
}

static void wuk_quic_connector_class_init(WukQuicConnectorClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_quic_connector_finalize;
}

namespace wuk::capi {

const QuicConnectorConfig &quic_connector_config(WukQuicConnector *connector) {
  auto *p = quic_private(connector);
  if (!p->config) zul::fatal("set at construction");
  return *p->config;
}

std::optional<tls::CertificateVerifyResult> latest_verification_result(WukQuicConnector *connector) {
  return quic_private(connector)->latest;
}

std::optional<GTlsCertificateFlags> latest_certificate_validation_flags(WukQuicConnector *connector) {
  return validation_flags(quic_private(connector)->latest);
}

}  // namespace wuk::capi

extern "C" {

WukQuicConnector *wuk_quic_connector_new(WukQuicConnectorConfig *config, GError **error) {
  WUK_REQUIRE(config);
  auto owned = wuk::capi::GObjectPtr<WukQuicConnectorConfig>(config);
  auto *p = config_private(config);
  if (!p->remote) {
    wuk::capi::propagate_error(
        error, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "remote-socket-addr property not set"));
    return nullptr;
  }
  auto name = wuk::net::ServerName::parse(p->server_name);
  if (name.is_err()) {
    wuk::capi::propagate_error(error, wuk::net::to_gerror(name.error()));
    return nullptr;
  }
  sockaddr_storage ss{};
  std::optional<wuk::net::SocketAddr> remote;
  if (g_socket_address_to_native(G_SOCKET_ADDRESS(p->remote), &ss, sizeof ss, nullptr))
    remote = wuk::net::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr *>(&ss), sizeof ss);
  if (!remote) {
    wuk::capi::propagate_error(
        error, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "remote-socket-addr is not usable"));
    return nullptr;
  }
  wuk::capi::QuicConnectorConfig converted{
      *remote,
      std::move(name).value(),
      p->trusted_certificates,
      p->alpns,
      std::chrono::milliseconds(std::min<guint64>(p->idle_timeout_ms, G_MAXINT64)),
      wuk::transport::clamp_close_timeout(wuk::wire::Duration::from_millis(p->close_timeout_ms)),
      p->no_server_verification,
      p->receive_buffer_size,
  };
  if (converted.no_server_verification)
    ZUL_LOG_WARN(wuk::transport::log_target(), "Certificate validation skipped for this connector");
  auto *self = WUK_QUIC_CONNECTOR(g_object_new(WUK_TYPE_QUIC_CONNECTOR, nullptr));
  quic_private(self)->config.emplace(std::move(converted));
  return self;
}

void wuk_quic_connector_connect_async(WukQuicConnector *quic_connector, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(quic_connector);
  using Connected = wuk::Result<std::unique_ptr<wuk::quic::QuicStream>, wuk::transport::ConnectorError>;
  auto *p = quic_private(quic_connector);
  if (!p->config) zul::fatal("set at construction");
  if (!p->connector) {
    const wuk::capi::QuicConnectorConfig &c = *p->config;
    auto b = wuk::quic::QuicConnectorConfigBuilder::builder(c.remote)
                 .with_server_name(c.server_name)
                 .with_supported_alpns(c.alpns)
                 .with_idle_timeout(wuk::quic::io::Duration::from_millis(static_cast<std::uint64_t>(c.idle_timeout.count())))
                 .with_close_timeout(std::chrono::seconds(c.close_timeout.secs) +
                                     std::chrono::nanoseconds(c.close_timeout.nanos));
    for (const auto &d : c.trusted_certificates) b = std::move(b).with_trusted_certificate(d);
    if (c.no_server_verification) b = std::move(b).with_dangerous_no_validation();
    if (c.receive_buffer_size) b = std::move(b).with_receive_buffer_size(c.receive_buffer_size);
    p->connector = std::move(b).build_connector();
  }
  std::shared_ptr<wuk::quic::QuicConnector> inner = p->connector;
  wuk::capi::spawn_local_task(
      quic_connector, cancellable, callback, user_data,
      wuk::capi::make_operation(
          quic_connector, [inner] { return inner->connect(); },
          [quic_connector](Connected r) {
            auto *q = quic_private(quic_connector);
            if (r.is_ok()) {
              q->latest = wuk::capi::verify_result_of_connect(r.value().get(), nullptr);
              wuk::capi::NetworkStreamFacts facts;
              facts.local_address = r.value()->local_address();
              facts.peer_address = r.value()->peer_address();
              facts.dgram_flow_stats = r.value()->dgram_flow_stats();
              return wuk::capi::TaskOutcome::object(wuk::capi::network_stream_from(
                  wuk::transport::DynNetworkStream::quic(std::move(r).value()), std::move(facts)));
            }
            q->latest = wuk::capi::verify_result_of_connect(nullptr, &r.error());
            return wuk::capi::TaskOutcome::failure(wuk::transport::to_gerror(std::move(r).error()));
          }));
}

WukNetworkStream *wuk_quic_connector_connect_finish(GAsyncResult *result, GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukNetworkStream *>(wuk::capi::finish_object(result, error));
}

GTlsCertificate *wuk_quic_connector_latest_peer_end_entity_certificate(WukQuicConnector *quic_connector) {
  WUK_REQUIRE(quic_connector);
  return wuk::capi::end_entity_certificate(quic_private(quic_connector)->latest, nullptr);
}

GTlsCertificate *wuk_quic_connector_latest_peer_end_entity_certificate_with_error(WukQuicConnector *quic_connector,
                                                                                  GError **error) {
  WUK_REQUIRE(quic_connector);
  return wuk::capi::end_entity_certificate(quic_private(quic_connector)->latest, error);
}

}  // extern "C"

// ---- WukWebsocketConnector -------------------------------------------------

namespace {

struct WukWebsocketConnectorPrivate {
  std::shared_ptr<wuk::websocket::WebSocketConnector> connector;
  std::optional<wuk::tls::CertificateVerifyResult> latest;
};

}  // namespace

struct _WukWebsocketConnector {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(WukWebsocketConnector, wuk_websocket_connector, G_TYPE_OBJECT)

static WukWebsocketConnectorPrivate *ws_private(WukWebsocketConnector *self) {
  return static_cast<WukWebsocketConnectorPrivate *>(wuk_websocket_connector_get_instance_private(self));
}

static void wuk_websocket_connector_init(WukWebsocketConnector *self) {
  wuk::capi::construct_private<WukWebsocketConnectorPrivate>(ws_private(self));
}

static void wuk_websocket_connector_finalize(GObject *object) {
  {
    auto g = wuk::rt::runtime().enter();
    wuk::capi::destroy_private<WukWebsocketConnectorPrivate>(ws_private(WUK_WEBSOCKET_CONNECTOR(object)));
  }
  G_OBJECT_CLASS(wuk_websocket_connector_parent_class)->finalize(object);
}

static void wuk_websocket_connector_class_init(WukWebsocketConnectorClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_websocket_connector_finalize;
}

namespace wuk::capi {

WukWebsocketConnector *websocket_connector_new(std::unique_ptr<websocket::WebSocketConnector> connector) {
  auto *self = WUK_WEBSOCKET_CONNECTOR(g_object_new(WUK_TYPE_WEBSOCKET_CONNECTOR, nullptr));
  ws_private(self)->connector = std::move(connector);
  return self;
}

void websocket_connector_connect_async(WukWebsocketConnector *connector, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(connector);
  using Connected = Result<std::unique_ptr<websocket::WebSocketStream>, transport::ConnectorError>;
  std::shared_ptr<websocket::WebSocketConnector> inner = ws_private(connector)->connector;
  if (!inner) zul::fatal("set at construction");
  spawn_local_task(connector, cancellable, callback, user_data,
                   make_operation(
                       connector, [inner] { return inner->connect(); },
                       [connector](Connected r) {
                         // Runs on the caller's context, after an uncancelled connect.
                         auto *p = ws_private(connector);
                         if (r.is_ok()) {
                           p->latest = verify_result_of_connect(r.value().get(), nullptr);
                           return TaskOutcome::object(network_stream_from(std::move(r).value()));
                         }
                         p->latest = verify_result_of_connect(nullptr, &r.error());
                         return TaskOutcome::failure(transport::to_gerror(std::move(r).error()));
                       }));
}

WukNetworkStream *websocket_connector_connect_finish(GAsyncResult *result, GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukNetworkStream *>(finish_object(result, error));
}

std::optional<tls::CertificateVerifyResult> latest_verification_result(WukWebsocketConnector *connector) {
  return ws_private(connector)->latest;
}

GTlsCertificate *latest_peer_end_entity_certificate(WukWebsocketConnector *connector, GError **error) {
  return end_entity_certificate(ws_private(connector)->latest, error);
}

std::optional<GTlsCertificateFlags> latest_certificate_validation_flags(WukWebsocketConnector *connector) {
  return validation_flags(ws_private(connector)->latest);
}

std::string debug_text(WukWebsocketConnector *connector) {
  auto &c = ws_private(connector)->connector;
  return "WukWebsocketConnector { inner: " + (c ? "WebSocketConnector { url: " + c->url() + " }" : "None") + " }";
}

}  // namespace wuk::capi
