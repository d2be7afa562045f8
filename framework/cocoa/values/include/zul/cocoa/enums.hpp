// Conversions of the framework's own enumerations into the numbers the
// viewer sees (<zul/zul-cocoa-enums.h>), and the code table of connect
// failures.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>

#include <zul/log.hpp>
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
// The viewer's log levels count the other way round (0 debug, 1 info,
// 2 warn, 3 error): the level of one, none outside 0..3.
std::optional<zul::log::Level> log_level_from_cocoa(std::int32_t level) noexcept;
// The viewer's level of a record (trace as debug).
_ZulCocoaLogLevel log_level_to_cocoa(zul::log::Level level) noexcept;
// A level as the log filter and ZUL_LOG_LEVEL spell it: its name in lower
// case ("debug", "info", "warn", "error", "trace").
std::string log_level_text(zul::log::Level level);

// The viewer's code of a connect failure.
_ZulCocoaConnectionErrorCode connection_error_code(const GError *error) noexcept;

}  // namespace zul::cocoa
