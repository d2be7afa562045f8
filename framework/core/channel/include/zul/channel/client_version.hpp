// The client's version: what the setup handshake announces (the client's
// software description), the first-frame line, the download user agent and
// the session's log lines all take it from here.
#pragma once

#include <cstdint>

namespace zul::channel {

inline constexpr std::uint32_t kVersionMajor = 2026, kVersionMinor = 0, kVersionRevision = 15662;

}  // namespace zul::channel
