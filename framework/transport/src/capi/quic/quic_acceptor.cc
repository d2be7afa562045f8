// WukQuicAcceptorConfig, the settings object of the QUIC acceptor, and
// WukQuicAcceptorMetrics, the record of its counters.
#include "capi/quic/quic_acceptor.hpp"

#include <zul/core/fatal.hpp>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/bridge.hpp"
#include "wuk/capi/errors.hpp"
#include "wuk/capi/identity.hpp"
#include "wuk/capi/throttler.hpp"
#include "wuk/capi/network_stream.hpp"
#include "quic/endpoints.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/crl.h"
#include "wuk/stream/dyn_network_stream.h"
#include "wuk/wuk-errors.h"

struct _WukQuicAcceptorConfig {
  GObject parent_instance;
  // Present from construction until an acceptor takes it.
  std::optional<wuk::quic::QuicAcceptorConfig> *config;
};

G_DEFINE_FINAL_TYPE(WukQuicAcceptorConfig, wuk_quic_acceptor_config, G_TYPE_OBJECT)

static void wuk_quic_acceptor_config_finalize(GObject *o) {
  delete WUK_QUIC_ACCEPTOR_CONFIG(o)->config;
  G_OBJECT_CLASS(wuk_quic_acceptor_config_parent_class)->finalize(o);
}

static void wuk_quic_acceptor_config_class_init(WukQuicAcceptorConfigClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_quic_acceptor_config_finalize;
}

static void wuk_quic_acceptor_config_init(WukQuicAcceptorConfig *self) {
  self->config = new std::optional<wuk::quic::QuicAcceptorConfig>();
}

struct _WukQuicAcceptorMetrics {
  guint64 connection_attempts;
  guint64 refused_connections;
  guint64 started_connections;
  guint64 incoming_connections;
  guint64 accepted_streams;
};

namespace {

// The configuration of an object still holding it; the setters on a taken
// object are a programming error of the caller.
wuk::quic::QuicAcceptorConfig &quic_acceptor_config_of(WukQuicAcceptorConfig *config) {
  if (!config->config->has_value()) zul::fatal("config is always set at construction and consumed at most once");
  return **config->config;
}

}  // namespace

namespace wuk::capi {

std::optional<wuk::quic::QuicAcceptorConfig> quic_acceptor_config_take(WukQuicAcceptorConfig *config) {
  WUK_REQUIRE(config);
  std::optional<wuk::quic::QuicAcceptorConfig> taken;
  taken.swap(*config->config);
  return taken;
}

const wuk::quic::QuicAcceptorConfig *quic_acceptor_config_peek(WukQuicAcceptorConfig *config) {
  WUK_REQUIRE(config);
  return config->config->has_value() ? &**config->config : nullptr;
}

WukQuicAcceptorMetrics *quic_acceptor_metrics_new(const wuk::quic::QuicAcceptorMetricsSnapshot &v) {
  auto *m = g_new(WukQuicAcceptorMetrics, 1);
  *m = {v.connection_attempts, v.refused_connections, v.started_connections, v.incoming_connections,
        v.accepted_streams};
  return m;
}

}  // namespace wuk::capi

extern "C" {

WukQuicAcceptorConfig *wuk_quic_acceptor_config_new(const char *const *bind_addresses, WukIdentity *identity,
                                                    WukClientAuth *client_auth, WukThrottler *throttler,
                                                    GError **error) {
  WUK_REQUIRE(bind_addresses);
  WUK_REQUIRE(identity);
  // An object whose step is not reached loses the caller's reference only.
  auto release = [](gpointer o) {
    if (o) g_object_unref(o);
  };
  std::vector<std::string> texts;
  for (const char *const *a = bind_addresses; *a; ++a) texts.emplace_back(*a);
  auto parsed = wuk::quic::QuicAcceptorConfigBuilder::with_parsing_bind_addrs(texts);
  if (parsed.is_err()) {
    release(identity);
    release(client_auth);
    release(throttler);
    wuk::capi::propagate_error(error, wuk::net::to_gerror(parsed.error()));
    return nullptr;
  }
  wuk::tls::Identity id = wuk::capi::identity_take(identity);
  g_object_unref(identity);
  auto ready = std::move(parsed).value().with_identity(std::move(id));
  if (client_auth) {
    wuk::capi::ClientAuthConfig auth = wuk::capi::client_auth_take(client_auth);
    g_object_unref(client_auth);
    auto r = std::move(ready).with_client_authentication(std::move(auth.trusted_roots), std::move(auth.crls),
                                                         std::move(auth.trusted_digests));
    if (r.is_err()) {
      release(throttler);
      wuk::capi::propagate_error(error, r.error().into_glib_error());
      return nullptr;
    }
    ready = std::move(r).value();
  }
  if (throttler) {
    wuk::net::Throttler t = wuk::capi::throttler_take(throttler);
    g_object_unref(throttler);
    ready = std::move(ready).with_throttler(std::move(t));
  }
  auto *self = static_cast<WukQuicAcceptorConfig *>(g_object_new(WUK_TYPE_QUIC_ACCEPTOR_CONFIG, nullptr));
  self->config->emplace(std::move(ready).build());
  return self;
}

gboolean wuk_quic_acceptor_config_set_ciphers(WukQuicAcceptorConfig *config, const char *ciphers_csl,
                                              GError **error) {
  WUK_REQUIRE(config);
  WUK_REQUIRE(ciphers_csl);
  auto list = wuk::tls::parse_ciphers_string_list(ciphers_csl, wuk::tls::CipherSuiteFmt::IANA);
  if (list.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(list.error()));
    return FALSE;
  }
  quic_acceptor_config_of(config).set_ciphers(std::move(list).value());
  return TRUE;
}

gboolean wuk_quic_acceptor_config_set_supported_alpns(WukQuicAcceptorConfig *config, const char *supported_alpns_csl,
                                                      GError **error) {
  WUK_REQUIRE(config);
  WUK_REQUIRE(supported_alpns_csl);
  auto list = wuk::quic::parse_alpn_string_list(supported_alpns_csl);
  if (list.is_err()) {
    wuk::capi::propagate_error(error, list.error().into_glib_error());
    return FALSE;
  }
  quic_acceptor_config_of(config).set_supported_alpns(std::move(list).value());
  return TRUE;
}

void wuk_quic_acceptor_config_set_idle_timeout_ms(WukQuicAcceptorConfig *config, guint64 ms) {
  WUK_REQUIRE(config);
  quic_acceptor_config_of(config).idle_timeout = wuk::quic::io::Duration::from_millis(ms);
}

void wuk_quic_acceptor_config_set_close_timeout_ms(WukQuicAcceptorConfig *config, guint64 ms) {
  WUK_REQUIRE(config);
  quic_acceptor_config_of(config).set_close_timeout(wuk::wire::Duration::from_millis(ms));
}

WukQuicAcceptorMetrics *wuk_quic_acceptor_metrics_copy(const WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  return static_cast<WukQuicAcceptorMetrics *>(g_memdup2(metrics, sizeof *metrics));
}

void wuk_quic_acceptor_metrics_free(WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  g_free(metrics);
}

guint64 wuk_quic_acceptor_metrics_get_connection_attempts(const WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  return metrics->connection_attempts;
}

guint64 wuk_quic_acceptor_metrics_get_refused_connections(const WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  return metrics->refused_connections;
}

guint64 wuk_quic_acceptor_metrics_get_started_connections(const WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  return metrics->started_connections;
}

guint64 wuk_quic_acceptor_metrics_get_incoming_connections(const WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  return metrics->incoming_connections;
}

guint64 wuk_quic_acceptor_metrics_get_accepted_streams(const WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  return metrics->accepted_streams;
}

guint64 wuk_quic_acceptor_metrics_get_lost_connections(const WukQuicAcceptorMetrics *metrics) {
  WUK_REQUIRE(metrics);
  return metrics->connection_attempts > metrics->incoming_connections
             ? metrics->connection_attempts - metrics->incoming_connections
             : 0;
}


// ---- WukQuicAcceptor ---------------------------------------------------------

namespace {
struct WukQuicAcceptorPrivate {
  std::shared_ptr<wuk::quic::QuicAcceptor> acceptor;
};
}  // namespace

struct _WukQuicAcceptor {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(WukQuicAcceptor, wuk_quic_acceptor, G_TYPE_OBJECT)

static WukQuicAcceptorPrivate *qa_private(WukQuicAcceptor *self) {
  return static_cast<WukQuicAcceptorPrivate *>(wuk_quic_acceptor_get_instance_private(self));
}

static void wuk_quic_acceptor_init(WukQuicAcceptor *self) {
  wuk::capi::construct_private<WukQuicAcceptorPrivate>(qa_private(self));
}

static void wuk_quic_acceptor_finalize(GObject *object) {
  {
    // The servers' tasks belong to the runtime: let them go inside it.
    auto g = wuk::rt::runtime().enter();
    wuk::capi::destroy_private<WukQuicAcceptorPrivate>(qa_private(WUK_QUIC_ACCEPTOR(object)));
  }
  G_OBJECT_CLASS(wuk_quic_acceptor_parent_class)->finalize(object);
}

static void wuk_quic_acceptor_class_init(WukQuicAcceptorClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_quic_acceptor_finalize;
}

static const std::shared_ptr<wuk::quic::QuicAcceptor> &qa_of(WukQuicAcceptor *a) {
  auto &p = qa_private(a)->acceptor;
  if (!p) zul::fatal("set at construction");
  return p;
}

void wuk_quic_acceptor_new_async(WukQuicAcceptorConfig *config, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(config);
  using Created = wuk::Result<std::shared_ptr<wuk::quic::QuicAcceptor>, wuk::net::IoError>;
  auto owned = wuk::capi::GObjectPtr<WukQuicAcceptorConfig>(config);
  wuk::capi::spawn_local_task(
      nullptr, cancellable, callback, user_data,
      wuk::capi::make_operation(
          nullptr,
          [owned = std::move(owned)]() mutable -> wuk::rt::Task<Created> {
            std::optional<wuk::quic::QuicAcceptorConfig> cfg = wuk::capi::quic_acceptor_config_take(owned.get());
            owned.reset();
            if (!cfg) zul::fatal("config is always set at construction and consumed at most once");
            return wuk::quic::QuicAcceptor::create(std::move(*cfg));
          },
          [](Created r) {
            if (r.is_err()) return wuk::capi::TaskOutcome::failure(wuk::capi::map_bind_to_glib(r.error()));
            auto *self = WUK_QUIC_ACCEPTOR(g_object_new(WUK_TYPE_QUIC_ACCEPTOR, nullptr));
            qa_private(self)->acceptor = std::move(r).value();
            return wuk::capi::TaskOutcome::object(self);
          }));
}

WukQuicAcceptor *wuk_quic_acceptor_new_finish(GAsyncResult *result, GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukQuicAcceptor *>(wuk::capi::finish_object(result, error));
}

void wuk_quic_acceptor_accept_async(WukQuicAcceptor *quic_acceptor, GCancellable *cancellable,
                                    GAsyncReadyCallback callback, gpointer user_data) {
  WUK_REQUIRE(quic_acceptor);
  using Accepted = wuk::Result<std::unique_ptr<wuk::quic::QuicStream>, wuk::net::IoError>;
  std::shared_ptr<wuk::quic::QuicAcceptor> inner = qa_of(quic_acceptor);
  wuk::capi::spawn_local_task(
      quic_acceptor, cancellable, callback, user_data,
      wuk::capi::make_operation(
          quic_acceptor, [inner] { return inner->accept(); },
          [](Accepted r) {
            if (r.is_err())
              return wuk::capi::TaskOutcome::failure(
                  g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the QUIC acceptor has no more streams"));
            wuk::capi::NetworkStreamFacts facts;
            facts.local_address = r.value()->local_address();
            facts.peer_address = r.value()->peer_address();
            facts.dgram_flow_stats = r.value()->dgram_flow_stats();
            return wuk::capi::TaskOutcome::object(wuk::capi::network_stream_from(
                wuk::transport::DynNetworkStream::quic(std::move(r).value()), std::move(facts)));
          }));
}

WukNetworkStream *wuk_quic_acceptor_accept_finish(WukQuicAcceptor *, GAsyncResult *result, GError **error) {
  WUK_REQUIRE(result);
  return static_cast<WukNetworkStream *>(wuk::capi::finish_object(result, error));
}

WukQuicAcceptorMetrics *wuk_quic_acceptor_get_metrics(WukQuicAcceptor *quic_acceptor) {
  WUK_REQUIRE(quic_acceptor);
  return wuk::capi::quic_acceptor_metrics_new(qa_of(quic_acceptor)->metrics());
}

void wuk_quic_acceptor_reload_tls_identity(WukQuicAcceptor *quic_acceptor, WukIdentity *identity) {
  WUK_REQUIRE(quic_acceptor);
  WUK_REQUIRE(identity);
  qa_of(quic_acceptor)->reload_identity(wuk::capi::identity_take(identity));
}

gboolean wuk_quic_acceptor_reload_client_auth_crls(WukQuicAcceptor *quic_acceptor, const char *crl_pem,
                                                   GError **error) {
  WUK_REQUIRE(quic_acceptor);
  WUK_REQUIRE(crl_pem);
  auto crls = wuk::tls::crls_from_pem(crl_pem);
  if (crls.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(crls.error()));
    return FALSE;
  }
  // An acceptor without client authentication ignores them.
  qa_of(quic_acceptor)->reload_client_auth_crls(crls.value());
  return TRUE;
}

guint16 wuk_quic_acceptor_get_local_port(WukQuicAcceptor *quic_acceptor) {
  WUK_REQUIRE(quic_acceptor);
  const auto &addrs = qa_of(quic_acceptor)->local_addrs();
  return addrs.empty() ? 0 : addrs.front().port();
}

}  // extern "C"
