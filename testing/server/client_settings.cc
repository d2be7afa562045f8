/*
 * Builds client settings that point at a running test server, with a transient certificate store
 * holding that server's certificate under the host name.
 */
#include "zul/testing/client_settings.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "zul/session/certificate.hpp"

namespace zul::testing {

zul::session::CertificateStore store_trusting(const TestServer &server, const std::string &host) {
  auto store = zul::session::CertificateStore::new_transient();
  auto cert = zul::session::Certificate::from_der(server.certificate_der());
  // A certificate that does not parse marks the test as failed but does not stop it; the caller
  // gets an empty store.
  if (cert.is_err()) {
    ADD_FAILURE() << "the test server's certificate does not parse";
    return store;
  }
  store.add(host, cert.value(), false);
  return store;
}

zul::session::ClientSettings client_settings_trusting(const TestServer &server, std::string name) {
  zul::session::ClientSettings settings;
  settings.name = std::move(name);
  settings.host = "localhost";
  settings.port = server.port();
  settings.web_port = server.port();
  settings.certificate_store = store_trusting(server);
  return settings;
}

}  // namespace zul::testing
