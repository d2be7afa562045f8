/*
 * Turns shared enumeration values into diagnostic texts by table lookup, and gives C callers a
 * small heap object for transport capabilities. The constructor brings its inputs into range, and
 * the getters rely on that. Copies are independent, and each one needs its own free.
 */
#include "values/types.h"

#include <zul/core/gtype.h>
#include <zul/core/types_text.hpp>
#include <zul/log.hpp>

#include "util/fatal.h"

namespace zul {

std::string_view debug_text(ZulTransportType value) noexcept { return kTransportTypeTexts.text(value, "Websocket"); }

std::string_view debug_text(ZulFeatureSetting value) noexcept {
  return kFeatureSettingTexts.text(value, "AlwaysOff");
}

std::string_view debug_text(ZulServiceMode value) noexcept { return kServiceModeTexts.text(value, "Admin"); }

std::string_view debug_text(ZulTransportDatagramsSupport value) noexcept {
  return kDatagramsSupportTexts.text(value, "None");
}

}  // namespace zul

// 8 bytes in C: the 32-bit datagrams support and two one-byte flags.
struct _ZulTransportCapabilities {
  // Kept as a fixed-width integer rather than the enum, so the layout does not depend on the size
  // chosen for the enum: 4 bytes, two flags of 1 and 2 of padding make 8.
  guint32 datagrams_support;
  guint8 has_http_support;
  guint8 supports_accurate_rtt;
};
static_assert(sizeof(_ZulTransportCapabilities) == 8);

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_transport_capabilities_get_type, "ZulTransportCapabilities", zul_transport_capabilities_copy, zul_transport_capabilities_free)

ZulTransportCapabilities *zul_transport_capabilities_new(gint32 datagrams_support, gboolean supports_accurate_rtt,
                                                         gboolean has_http_support) {
  // The unsigned cast lets one comparison catch both ends: -1 becomes 4294967295 and fails the
  // test just as 3 does.
  guint32 support = static_cast<guint32>(datagrams_support);
  if (support > 2) {
    // Logs the signed argument, so the record shows -1 and not its unsigned form.
    ZUL_LOG_AT(zul::log::Level::Warn, "ZUL:transport-capabilities", "zulcore::transport_capabilities::ffi",
               "Unexpected value for datagrams_support, using None: {}", datagrams_support);
    support = ZUL_TRANSPORT_DATAGRAMS_SUPPORT_NONE;
  }
  // The fields take HTTP support before accurate RTT, the reverse of the parameter order.
  // Comparing with 0 matters because gboolean is an int: 256 cast straight to one byte would
  // become 0.
  return new _ZulTransportCapabilities{support, static_cast<guint8>(has_http_support != 0),
                                       static_cast<guint8>(supports_accurate_rtt != 0)};
}

ZulTransportCapabilities *zul_transport_capabilities_copy(const ZulTransportCapabilities *transport_capabilities) {
  ZUL_REQUIRE_NON_NULL(transport_capabilities);
  return new _ZulTransportCapabilities(*transport_capabilities);
}

void zul_transport_capabilities_free(ZulTransportCapabilities *transport_capabilities) {
  ZUL_REQUIRE_NON_NULL(transport_capabilities);
  delete transport_capabilities;
}

ZulTransportDatagramsSupport zul_transport_capabilities_get_datagrams_support(
    const ZulTransportCapabilities *transport_capabilities) {
  ZUL_REQUIRE_NON_NULL(transport_capabilities);
  // The cast yields a known enumerator because the constructor stores nothing above 2.
  return static_cast<ZulTransportDatagramsSupport>(transport_capabilities->datagrams_support);
}

gboolean zul_transport_capabilities_has_http_support(const ZulTransportCapabilities *transport_capabilities) {
  ZUL_REQUIRE_NON_NULL(transport_capabilities);
  return transport_capabilities->has_http_support ? TRUE : FALSE;
}

gboolean zul_transport_capabilities_supports_accurate_rtt(const ZulTransportCapabilities *transport_capabilities) {
  ZUL_REQUIRE_NON_NULL(transport_capabilities);
  return transport_capabilities->supports_accurate_rtt ? TRUE : FALSE;
}

}  // extern "C"
