// Texts of the shared enumerations in diagnostic output.
#pragma once

#include <string_view>

#include <zul/zul-types.h>

namespace zul {

std::string_view debug_text(ZulTransportType value) noexcept;   // "Websocket", "Quic"
std::string_view debug_text(ZulFeatureSetting value) noexcept;  // "AlwaysOff", "AlwaysOn", "ClientDecides"
std::string_view debug_text(ZulServiceMode value) noexcept;     // "Admin", "User"
std::string_view debug_text(ZulTransportDatagramsSupport value) noexcept;  // "None", "PreferDatagrams", ...

struct TransportCapabilities {
  ZulTransportDatagramsSupport datagrams_support = ZUL_TRANSPORT_DATAGRAMS_SUPPORT_NONE;
  bool has_http_support = false;
  bool supports_accurate_rtt = false;
};

}  // namespace zul
