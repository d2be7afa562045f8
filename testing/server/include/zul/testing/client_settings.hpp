// What a ZulClient needs to connect to the test server: its settings (the
// server's loopback port as session and web port, host "localhost") with a
// transient certificate store that trusts the server's own certificate for
// "localhost", so that the connection checks the certificate as it would
// any pinned one.
#pragma once

#include <string>

#include "zul/session/certificate_store.hpp"
#include "zul/session/client.hpp"
#include "zul/testing/server.hpp"

namespace zul::testing {

// A transient store that trusts the server's certificate for the host. A
// certificate that does not parse fails the running test (the store is
// then empty and the connection refuses the server).
zul::session::CertificateStore store_trusting(const TestServer &server, const std::string &host = "localhost");

// Settings named `name` for the server, trusting its certificate.
zul::session::ClientSettings client_settings_trusting(const TestServer &server, std::string name);

}  // namespace zul::testing
