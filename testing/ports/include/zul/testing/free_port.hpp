// A loopback TCP port for a peer process that must be told its port before
// it starts (openssl s_server, gnutls-serv, a proxy).
#pragma once

#include <cstdint>

namespace zul::testing {

// A port that was free when asked, chosen at random below the kernel's
// ephemeral range: a port from bind(port 0) would be free again once
// returned, and any test running beside this one (a listener on port 0, an
// outgoing connection's local port) could take it before the peer binds it.
std::uint16_t free_port();

}  // namespace zul::testing
