// Endpoint probes and the application-protocol list check.
#include "zul/session/probe.hpp"

#include <memory>

#include <zul/core/fatal.hpp>
#include <zul/core/types_text.hpp>
#include <zul/log.hpp>
#include <zul/zul-core-enum-types.h>

#include "wuk/runtime/main_context.h"
#include "wuk/net/probe_config.h"
#include "wuk/capi/probe.hpp"
#include "zul/session/connector.hpp"

namespace {

constexpr std::string_view kProbeTarget = "ZUL:probe";

struct ZulProbeEndpointPrivate {
  std::string target_host;
  bool has_target_host = false;
  ZulTransportType transport_type = ZUL_TRANSPORT_TYPE_WEBSOCKET;
};

}  // namespace

struct _ZulProbeEndpoint {
  GObject parent_instance;
  ZulProbeEndpointPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulProbeEndpoint, zul_probe_endpoint, G_TYPE_OBJECT)

enum { PROBE_PROP_0, PROBE_PROP_TARGET_HOST, PROBE_PROP_TRANSPORT_TYPE, PROBE_N_PROPS };
static GParamSpec *probe_props[PROBE_N_PROPS];

static void zul_probe_endpoint_init(ZulProbeEndpoint *self) { self->priv = new ZulProbeEndpointPrivate(); }

static void zul_probe_endpoint_finalize(GObject *object) {
  delete ZUL_PROBE_ENDPOINT(object)->priv;
  G_OBJECT_CLASS(zul_probe_endpoint_parent_class)->finalize(object);
}

static void zul_probe_endpoint_constructed(GObject *object) {
  // Every caller supplies a target host: a missing one is a programming error.
  if (!ZUL_PROBE_ENDPOINT(object)->priv->has_target_host) zul::fatal_null("target_host");
  G_OBJECT_CLASS(zul_probe_endpoint_parent_class)->constructed(object);
}

static void zul_probe_endpoint_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *p = ZUL_PROBE_ENDPOINT(object)->priv;
  switch (id) {
    case PROBE_PROP_TARGET_HOST:
      if (const char *s = g_value_get_string(value)) {
        p->target_host = s;
        p->has_target_host = true;
      }
      break;
    case PROBE_PROP_TRANSPORT_TYPE:
      p->transport_type = static_cast<ZulTransportType>(g_value_get_enum(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zul_probe_endpoint_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *p = ZUL_PROBE_ENDPOINT(object)->priv;
  switch (id) {
    case PROBE_PROP_TARGET_HOST:
      g_value_set_string(value, p->target_host.c_str());
      break;
    case PROBE_PROP_TRANSPORT_TYPE:
      g_value_set_enum(value, p->transport_type);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zul_probe_endpoint_class_init(ZulProbeEndpointClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->finalize = zul_probe_endpoint_finalize;
  oc->constructed = zul_probe_endpoint_constructed;
  oc->set_property = zul_probe_endpoint_set_property;
  oc->get_property = zul_probe_endpoint_get_property;
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  probe_props[PROBE_PROP_TARGET_HOST] = g_param_spec_string("target-host", nullptr, nullptr, nullptr, flags);
  probe_props[PROBE_PROP_TRANSPORT_TYPE] = g_param_spec_enum(
      "transport-type", nullptr, nullptr, zul_transport_type_get_type(), ZUL_TRANSPORT_TYPE_WEBSOCKET, flags);
  g_object_class_install_properties(oc, PROBE_N_PROPS, probe_props);
}

extern "C" ZulProbeEndpoint *zul_probe_endpoint_new(const char *target_host, ZulTransportType transport_type) {
  ZUL_REQUIRE_NON_NULL(target_host);
  return ZUL_PROBE_ENDPOINT(g_object_new(ZUL_TYPE_PROBE_ENDPOINT, "target-host", target_host, "transport-type",
                                         transport_type, nullptr));
}

extern "C" const char *zul_probe_endpoint_get_target_host(ZulProbeEndpoint *self) {
  ZUL_REQUIRE_THIS(self);
  return self->priv->target_host.c_str();
}

extern "C" ZulTransportType zul_probe_endpoint_get_transport_type(ZulProbeEndpoint *self) {
  ZUL_REQUIRE_THIS(self);
  return self->priv->transport_type;
}

namespace zul::session {

std::string probe_url(ZulProbeEndpoint *endpoint) {
  const char *scheme = zul_probe_endpoint_get_transport_type(endpoint) == ZUL_TRANSPORT_TYPE_QUIC ? "quic" : "wss";
  return std::string(scheme) + "://" + zul_probe_endpoint_get_target_host(endpoint);
}

namespace {

const char *transport_text(ZulTransportType t) { return zul::kTransportTypeTexts.c_str(t, "Websocket"); }

struct Held {
  std::vector<ZulProbeEndpoint *> endpoints;
  explicit Held(const std::vector<ZulProbeEndpoint *> &e) : endpoints(e) {
    for (auto *p : endpoints) g_object_ref(p);
  }
  ~Held() {
    for (auto *p : endpoints)
      if (p) g_object_unref(p);
  }
};

// The transport's own probers for what the caller left open: "wss"
// endpoints get the WebSocket transport's probe.
wuk::net::Probers with_transport_probers(wuk::net::Probers given) {
  wuk::net::Probers transport = wuk::capi::transport_probers();
  if (!given.websocket) given.websocket = std::move(transport.websocket);
  if (!given.quic) given.quic = std::move(transport.quic);
  return given;
}

template <class Start>
void run_probe(GMainContext *ctx, const std::vector<ZulProbeEndpoint *> &endpoints, ProbeDone done, Start start) {
  auto held = std::make_shared<Held>(endpoints);
  std::vector<std::string> urls;
  for (auto *e : endpoints) urls.push_back(probe_url(e));
  wuk::rt::spawn_and_deliver(
      ctx, start(std::move(urls)),
      [held, done = std::move(done)](wuk::rt::Outcome<std::vector<wuk::net::ProbeEndpointResult>> out) {
        std::vector<ZulProbeEndpoint *> reachable;
        for (std::size_t i = 0; i < held->endpoints.size(); ++i) {
          ZulProbeEndpoint *e = held->endpoints[i];
          bool ok = out.ok() && i < out.value->size() && (*out.value)[i].is_reachable();
          ZUL_LOG_INFO(kProbeTarget, "Endpoint {} (transport: {}) probe result: {}", zul_probe_endpoint_get_target_host(e),
                       transport_text(zul_probe_endpoint_get_transport_type(e)), ok ? "reachable" : "not reachable");
          if (ok) {
            reachable.push_back(e);
            held->endpoints[i] = nullptr;  // ownership moves to the result
          }
        }
        done(std::move(reachable));
      });
}

}  // namespace

void probe_endpoints(GMainContext *ctx, const std::vector<ZulProbeEndpoint *> &endpoints,
                     std::chrono::nanoseconds timeout, ProbeDone done, wuk::net::Probers probers) {
  run_probe(ctx, endpoints, std::move(done), [&](std::vector<std::string> urls) {
    return wuk::net::probe_endpoints_default_resolver(std::move(urls), wuk::net::ProbeConfig{timeout},
                                                      with_transport_probers(std::move(probers)));
  });
}

void probe_endpoints_with_resolver(GMainContext *ctx, const std::vector<ZulProbeEndpoint *> &endpoints,
                                   std::chrono::nanoseconds timeout, const wuk::net::DnsResolver &resolver,
                                   ProbeDone done, wuk::net::Probers probers) {
  run_probe(ctx, endpoints, std::move(done), [&](std::vector<std::string> urls) {
    return wuk::net::probe_endpoints(std::move(urls), resolver, wuk::net::ProbeConfig{timeout},
                                     with_transport_probers(std::move(probers)));
  });
}

namespace {

// A plain function, not a capturing lambda coroutine: its arguments live in
// the coroutine frame.
wuk::rt::Task<wuk::net::ProbeEndpointResult> unreachable_through_proxy(wuk::net::ProbeEndpoint endpoint,
                                                                      std::string message) {
  co_return wuk::net::ProbeEndpointResult(wuk::net::ProbeEndpointResult::Parsed{
      std::move(endpoint), wuk::net::IoError(wuk::net::IoErrorKind::Other, std::move(message)), {}});
}

wuk::rt::Task<std::vector<wuk::net::ProbeEndpointResult>> probe_through(std::vector<std::string> urls,
                                                                        std::chrono::nanoseconds timeout, Proxy proxy,
                                                                        wuk::net::Probers probers) {
  wuk::net::ProbeConfig config = wuk::net::ProbeConfigBuilder::direct(timeout);
  if (proxy.type() == ProxyType::System) {
    config = wuk::net::ProbeConfigBuilder::with_proxy(wuk::net::ProxyConfigChoice::system(), timeout)
                 .with_default_ciphers()
                 .build();
  } else if (proxy.type() != ProxyType::None) {
    // The server endpoint matters only for the system's choice, handled above.
    wuk::net::Endpoint unused(wuk::net::ServerName::parse("localhost").value(), 0);
    auto building = build_proxy_config(proxy, std::move(unused));
    ProxyConfigOutcome built = co_await std::move(building);
    if (built.error) {
      // Every WebSocket endpoint is unreachable through it; QUIC endpoints
      // are probed as ever.
      ZUL_LOG_WARN(kProbeTarget, "Probe proxy unusable: {}", built.error->message);
      probers.websocket = [message = std::string(built.error->message)](
                              wuk::net::ProbeEndpoint endpoint, const wuk::net::DnsResolver &,
                              wuk::net::ProbeConfig) { return unreachable_through_proxy(std::move(endpoint), message); };
    }
    if (built.config)
      config = wuk::net::ProbeConfigBuilder::with_proxy(wuk::net::ProxyConfigChoice::configured(std::move(*built.config)),
                                                        timeout)
                   .with_default_ciphers()
                   .build();
  }
  auto probing = wuk::net::probe_endpoints_default_resolver(std::move(urls), std::move(config), std::move(probers));
  co_return co_await std::move(probing);
}

}  // namespace

void probe_endpoints_through_proxy(GMainContext *ctx, const std::vector<ZulProbeEndpoint *> &endpoints,
                                   std::chrono::nanoseconds timeout, const Proxy &proxy, ProbeDone done,
                                   wuk::net::Probers probers) {
  run_probe(ctx, endpoints, std::move(done), [&](std::vector<std::string> urls) {
    return probe_through(std::move(urls), timeout, proxy, with_transport_probers(std::move(probers)));
  });
}

bool is_valid_fwx_alpn_versions(std::string_view text) {
  bool any = false;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && g_ascii_isspace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && g_ascii_isspace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (piece != "Zul20Basic" && piece != "Fwx10" && piece != "WukProbe") return false;
      any = true;
    }
    if (comma == std::string_view::npos) return any;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace zul::session
