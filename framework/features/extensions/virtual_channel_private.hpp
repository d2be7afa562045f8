#pragma once

// The relay's limits, and the seam tests use to shorten its timers.

#include <glib.h>

#include "zul/zul-extensions-virtual-channel.h"

namespace zul::features::extensions {

// One period of a write to the extension; first-party channels get ten.
inline constexpr guint kRelayStrikePeriodMs = 1000;
// The token must arrive this soon after connecting.
inline constexpr guint kRelayTokenTimeoutMs = 5000;
// Connections still owing their token, at most.
inline constexpr unsigned kRelayMaxPendingConnections = 4;

void relay_set_timing_for_tests(ZulExtensionsVirtualChannel *self, guint strike_period_ms, guint token_timeout_ms);

}  // namespace zul::features::extensions
