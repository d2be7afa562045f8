// WukThrottler for code linked with the transport.
#pragma once

#include <wuk/wuk-throttler.h>

#include <cstdint>
#include <string>

#include "wuk/net/throttle.h"

namespace wuk::capi {

// A new object (transfer full) with a full bucket. An invalid rate stops the
// process ("assertion failed: rate_hz > 0.0 && rate_hz.is_finite()"); the C
// constructor checks first.
WukThrottler *throttler_new(std::uint64_t burst, double rate_hz);
// Takes the throttler out of the object; the caller keeps its reference. A
// second taking stops the process ("throttler is always set at construction
// and consumed at most once").
net::Throttler throttler_take(WukThrottler *throttler);
// 'WukThrottler { inner: Some(Throttler { bucket: ... }) }' while the object
// holds its bucket, 'WukThrottler { inner: None }' once a configuration took it.
std::string throttler_debug(WukThrottler *throttler);

}  // namespace wuk::capi
