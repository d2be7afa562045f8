// The viewer's numbers of the framework's enumerations.
#include <zul/cocoa/enums.hpp>

#include <zul/zul-channel-enums.h>
#include <zul/zul-session-types.h>

namespace zul::cocoa {

// Stateless mappings between the framework's numbers and the viewer's. Some are plain casts that
// keep unknown numbers, while the status, log level and connect failure mappings send what they do
// not know to a fallback or to no value. Here every status above 5 becomes the error status, so 6,
// 7 and a later 8 look the same to the viewer.
_ZulCocoaClientStatus client_status_from_core(std::uint32_t core_status) noexcept {
  if (core_status <= 5) return static_cast<_ZulCocoaClientStatus>(core_status);
  return ZUL_COCOA_CLIENT_STATUS_ERROR;
}

_ZulCocoaStreamingStatus streaming_status_from_core(std::uint32_t feature_status) noexcept {
  return static_cast<_ZulCocoaStreamingStatus>(feature_status);
}

_ZulCocoaDisconnectionReason disconnection_reason_from_core(std::uint32_t reason) noexcept {
  return static_cast<_ZulCocoaDisconnectionReason>(reason);
}

// No range check is made, so the result may hold a number without an enumerator; a switch over it
// needs a default.
_ZulCocoaTransportSelection transport_selection_from_core(std::uint32_t selection) noexcept {
  return static_cast<_ZulCocoaTransportSelection>(selection);
}

std::optional<zul::log::Level> log_level_from_cocoa(std::int32_t level) noexcept {
  switch (level) {
    case ZUL_COCOA_LOG_LEVEL_DEBUG: return zul::log::Level::Debug;
    case ZUL_COCOA_LOG_LEVEL_INFO: return zul::log::Level::Info;
    case ZUL_COCOA_LOG_LEVEL_WARN: return zul::log::Level::Warn;
    case ZUL_COCOA_LOG_LEVEL_ERROR: return zul::log::Level::Error;
    default: return std::nullopt;
  }
}

// The default branch takes Debug and Trace together, so a Trace level sent through here and back
// through log_level_from_cocoa returns as Debug.
_ZulCocoaLogLevel log_level_to_cocoa(zul::log::Level level) noexcept {
  switch (level) {
    case zul::log::Level::Error: return ZUL_COCOA_LOG_LEVEL_ERROR;
    case zul::log::Level::Warn: return ZUL_COCOA_LOG_LEVEL_WARN;
    case zul::log::Level::Info: return ZUL_COCOA_LOG_LEVEL_INFO;
    default: return ZUL_COCOA_LOG_LEVEL_DEBUG;
  }
}

// The ASCII conversion does not depend on the process locale, so the text stays the same under,
// for example, Turkish casing rules.
std::string log_level_text(zul::log::Level level) {
  std::string text(zul::log::level_name(level));
  for (char &c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// A GError code has meaning only within its domain, so the domain is compared first; the same
// number gives different results in the two domains. Null and foreign domains give OTHER.
_ZulCocoaConnectionErrorCode connection_error_code(const GError *error) noexcept {
  if (error == nullptr) return ZUL_COCOA_CONNECTION_ERROR_OTHER;
  if (error->domain == zul_connection_error_quark()) {
    // Indexed directly by the error code, so the order of entries is the mapping: code 0 gives
    // NETWORK_IO, code 4 gives TLS. A new entry also needs the bound below raised.
    static const _ZulCocoaConnectionErrorCode kEnumsConnectionCodes[] = {
        ZUL_COCOA_CONNECTION_ERROR_NETWORK_IO,      ZUL_COCOA_CONNECTION_ERROR_HOST_NOT_FOUND,
        ZUL_COCOA_CONNECTION_ERROR_NAME_RESOLUTION, ZUL_COCOA_CONNECTION_ERROR_CANCELLED,
        ZUL_COCOA_CONNECTION_ERROR_TLS,             ZUL_COCOA_CONNECTION_ERROR_NO_SESSIONS,
        ZUL_COCOA_CONNECTION_ERROR_INVALID_SESSION, ZUL_COCOA_CONNECTION_ERROR_OTHER,
    };
    if (error->code >= 0 && error->code <= 7) return kEnumsConnectionCodes[error->code];
    return ZUL_COCOA_CONNECTION_ERROR_OTHER;
  }
  if (error->domain == zul_protocol_error_quark()) {
    // Only these four protocol codes have a counterpart; code 3, for instance, gives OTHER.
    switch (error->code) {
      case 2: return ZUL_COCOA_CONNECTION_ERROR_INVALID_ID;
      case 16: return ZUL_COCOA_CONNECTION_ERROR_CONNECTION_LIMIT;
      case 18: return ZUL_COCOA_CONNECTION_ERROR_SERVER_UNREACHABLE;
      case 19: return ZUL_COCOA_CONNECTION_ERROR_CREDENTIALS_UNSUPPORTED;
      default: return ZUL_COCOA_CONNECTION_ERROR_OTHER;
    }
  }
  return ZUL_COCOA_CONNECTION_ERROR_OTHER;
}

}  // namespace zul::cocoa
