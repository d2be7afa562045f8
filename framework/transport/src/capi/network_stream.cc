// WukNetworkStream: the WukStream of a QUIC or WebSocket stream, with the
// facts of the connection underneath.
#include "wuk/capi/network_stream.hpp"

#include <sys/socket.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/certificates.hpp"
#include "wuk/capi/stream.hpp"
#include "wuk/datagram/stats.h"
#include "wuk/transport/log.h"
#include "wuk/websocket/stream.h"

namespace {

using wuk::transport::DynNetworkStream;

struct WukNetworkStreamPrivate {
  std::optional<DynNetworkStream> inner;
  wuk::capi::NetworkStreamFacts facts;
};

struct NetworkStreamImpl {
  static DynNetworkStream &stream(WukStream *self);
};

}  // namespace

struct _WukNetworkStream {
  GObject parent_instance;
};

static void wuk_network_stream_iface_init(WukStreamInterface *iface) {
  wuk::capi::install_stream_interface<NetworkStreamImpl>(iface);
}

G_DEFINE_TYPE_WITH_CODE(WukNetworkStream, wuk_network_stream, G_TYPE_OBJECT,
                        G_ADD_PRIVATE(WukNetworkStream)
                            G_IMPLEMENT_INTERFACE(WUK_TYPE_STREAM, wuk_network_stream_iface_init))

static WukNetworkStreamPrivate *priv(WukNetworkStream *self) {
  return static_cast<WukNetworkStreamPrivate *>(wuk_network_stream_get_instance_private(self));
}

static void wuk_network_stream_init(WukNetworkStream *self) {
  wuk::capi::construct_private<WukNetworkStreamPrivate>(priv(self));
}

static void wuk_network_stream_finalize(GObject *object) {
  // The inner stream's workers are released inside the runtime's context.
  {
    auto g = wuk::rt::runtime().enter();
    wuk::capi::destroy_private<WukNetworkStreamPrivate>(priv(WUK_NETWORK_STREAM(object)));
  }
  G_OBJECT_CLASS(wuk_network_stream_parent_class)->finalize(object);
}

static void wuk_network_stream_class_init(WukNetworkStreamClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_network_stream_finalize;
}

namespace {

DynNetworkStream &NetworkStreamImpl::stream(WukStream *self) {
  return wuk::capi::network_stream_inner(WUK_NETWORK_STREAM(self));
}

GInetSocketAddress *to_gio(const std::optional<wuk::net::SocketAddr> &address) {
  if (!address) return nullptr;
  sockaddr_storage native{};
  const unsigned len = address->to_sockaddr(native);
  GSocketAddress *out = g_socket_address_new_from_native(&native, len);
  return out ? G_INET_SOCKET_ADDRESS(out) : nullptr;
}

}  // namespace

namespace wuk::capi {

WukNetworkStream *network_stream_from(transport::DynNetworkStream stream, NetworkStreamFacts facts) {
  auto *object = WUK_NETWORK_STREAM(g_object_new(WUK_TYPE_NETWORK_STREAM, nullptr));
  auto *p = priv(object);
  if (p->inner) zul::fatal("cannot be already set, just created");
  p->inner.emplace(std::move(stream));
  p->facts = std::move(facts);
  return object;
}

WukNetworkStream *network_stream_from(std::unique_ptr<websocket::WebSocketStream> stream) {
  WUK_REQUIRE(stream.get());
  NetworkStreamFacts facts;
  facts.local_address = stream->tcp_facts().local;
  facts.peer_address = stream->tcp_facts().peer;
  if (stream->client_origin()) facts.client_origin = stream->client_origin()->address;
  return network_stream_from(DynNetworkStream::websocket(std::move(stream)), std::move(facts));
}

transport::DynNetworkStream &network_stream_inner(WukNetworkStream *stream) {
  WUK_REQUIRE(stream);
  auto &inner = priv(stream)->inner;
  if (!inner) zul::fatal("set at construction");
  return *inner;
}

}  // namespace wuk::capi

using wuk::capi::network_stream_inner;

extern "C" {

GInetSocketAddress *wuk_network_stream_peer_address(WukNetworkStream *stream) {
  network_stream_inner(stream);
  return to_gio(priv(stream)->facts.peer_address);
}

GInetSocketAddress *wuk_network_stream_local_address(WukNetworkStream *stream) {
  network_stream_inner(stream);
  return to_gio(priv(stream)->facts.local_address);
}

WukClientOrigin *wuk_network_stream_client_origin(WukNetworkStream *stream) {
  network_stream_inner(stream);
  const auto &origin = priv(stream)->facts.client_origin;
  return origin ? wuk::capi::client_origin_from(*origin) : nullptr;
}

WukEndToEndRtt wuk_network_stream_end_to_end_rtt(WukNetworkStream *stream, guint64 *rtt_msec) {
  WUK_REQUIRE(rtt_msec);
  const auto rtt = network_stream_inner(stream).end_to_end_rtt();
  using Kind = wuk::transport::EndToEndRtt::Kind;
  switch (rtt.kind) {
    case Kind::Available: *rtt_msec = rtt.rtt.as_millis_saturating(); return WUK_END_TO_END_RTT_AVAILABLE;
    case Kind::Pending: return WUK_END_TO_END_RTT_PENDING;
    case Kind::Unsupported: return WUK_END_TO_END_RTT_UNSUPPORTED;
    case Kind::Undetermined: break;
  }
  return WUK_END_TO_END_RTT_UNDETERMINED;
}

gboolean wuk_network_stream_set_num_intermediate_hops(WukNetworkStream *stream, guint64 num_hops) {
  auto &inner = network_stream_inner(stream);
  if (num_hops > std::numeric_limits<std::uint16_t>::max()) {
    ZUL_LOG_WARN(wuk::transport::log_target(), "Number of intermediate hops too large: {}. Discarded",
            num_hops);
    return FALSE;
  }
  inner.set_num_intermediate_hops(static_cast<std::uint16_t>(num_hops));
  return TRUE;
}

GTlsCertificate *wuk_network_stream_peer_end_entity_certificate(WukNetworkStream *stream) {
  GError *error = nullptr;
  GTlsCertificate *certificate = wuk_network_stream_peer_end_entity_certificate_with_error(stream, &error);
  wuk::capi::log_certificate_error(error);
  return certificate;
}

GTlsCertificate *wuk_network_stream_peer_end_entity_certificate_with_error(WukNetworkStream *stream, GError **error) {
  auto chain = network_stream_inner(stream).peer_certificates();
  if (!chain) return nullptr;
  return wuk::capi::gio_certificate_from_der(chain->end_entity().der(), "peer's end-entity certificate", error);
}

GList *wuk_network_stream_peer_intermediates_certificates(WukNetworkStream *stream) {
  GError *error = nullptr;
  GList *list = wuk_network_stream_peer_intermediates_certificates_with_error(stream, &error);
  wuk::capi::log_certificate_error(error);
  return list;
}

GList *wuk_network_stream_peer_intermediates_certificates_with_error(WukNetworkStream *stream, GError **error) {
  auto chain = network_stream_inner(stream).peer_certificates();
  if (!chain) return nullptr;
  std::vector<std::span<const std::uint8_t>> ders;
  for (const auto &certificate : chain->intermediates()) ders.push_back(certificate.der());
  return wuk::capi::gio_certificates_from_der(ders, "peer's intermediate certificate", error);
}

gssize wuk_network_stream_get_dgram_flow_stats(WukNetworkStream *stream, WukDatagramFlowStats *stats,
                                               gsize n_stats) {
  network_stream_inner(stream);
  if (!stats && n_stats != 0) return -1;
  const auto &queue = priv(stream)->facts.dgram_flow_stats;
  if (!queue) return 0;
  const wuk::datagram::DgramFlowStatsDrainer drainer(queue);
  auto filled = drainer.fill_dgrams_flow_stats(std::span<WukDatagramFlowStats>(stats, n_stats),
                                               [](const wuk::datagram::DgramReaderRecvFlowStats &e) {
                                                 return WukDatagramFlowStats{e.sent_timestamp_us,
                                                                             e.received_timestamp_us,
                                                                             e.packets_received, e.packets_lost,
                                                                             e.packet_size};
                                               });
  return filled ? static_cast<gssize>(*filled) : 0;
}

}  // extern "C"
