// The client's version: what the setup handshake announces (the client's
// software description) and what every other place that names the client's
// version (the download user agent, log lines) takes it from.
#pragma once

#include <cstdint>

namespace zul::session::detail {

inline constexpr std::uint32_t kVersionMajor = 2026, kVersionMinor = 0, kVersionRevision = 15662;

}  // namespace zul::session::detail
