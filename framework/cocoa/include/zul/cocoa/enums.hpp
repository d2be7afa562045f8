// Conversions of the framework's own enumerations into the numbers the
// viewer sees (<zul/zul-cocoa-enums.h>), and the code table of connect
// failures.
#pragma once

#include <glib.h>

#include <cstdint>

#include <zul/zul-cocoa-enums.h>

namespace zul::cocoa {

// Core client status to the viewer's: 0-5 unchanged, 7 (error) and 6
// (connection error, which the viewer's enumeration lacks) give 6.
_ZulCocoaClientStatus client_status_from_core(std::uint32_t core_status) noexcept;
// Identity conversions: the number stays; one outside the core enumeration
// is passed through unchanged as well.
_ZulCocoaStreamingStatus streaming_status_from_core(std::uint32_t feature_status) noexcept;
_ZulCocoaDisconnectionReason disconnection_reason_from_core(std::uint32_t reason) noexcept;
_ZulCocoaTransportSelection transport_selection_from_core(std::uint32_t selection) noexcept;
// "debug", "info", "warn", "error"; null outside 0..3.
const char *log_level_name(std::int32_t level) noexcept;

// The viewer's code of a connect failure.
_ZulCocoaConnectionErrorCode connection_error_code(const GError *error) noexcept;

}  // namespace zul::cocoa
