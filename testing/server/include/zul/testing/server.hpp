// Our own server peer for integration tests: a TLS WebSocket acceptor on
// 127.0.0.1 (a free port) with a self-signed identity, built from the
// transport's HTTPS server and its WebSocket route. Each accepted transport
// stream is handed to the handler the test installs, on the main context
// that was thread-default when the server started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>

#include "wuk/tls/digest.h"
#include "wuk/tls/identity.h"

struct _WukHttpServer;
struct _WukHttpRequest;

namespace zul::testing {

// A self-signed identity for "localhost" and 127.0.0.1, valid from
// `not_before` (UTC seconds since the epoch; now when absent) for `days` days.
// A past `not_before` with a short validity gives an expired certificate.
wuk::tls::Identity localhost_identity(std::optional<std::int64_t> not_before = std::nullopt, std::uint32_t days = 1);
// A self-signed identity for the given names (DNS names or addresses),
// valid from now for a day: a certificate that does not name the host.
wuk::tls::Identity identity_for_names(const std::vector<std::string> &names);

struct TestServerOptions {
  // The identity TLS presents; the default is localhost_identity().
  std::optional<wuk::tls::Identity> identity;
  // The WebSocket endpoint path; the connector's default is "/ws".
  std::string path = "/ws";
  // The loopback address to listen on: "127.0.0.1", or "::1" for IPv6
  // (the default identity then names ::1 too).
  std::string host = "127.0.0.1";
  // The port on that address; 0 takes a free one.
  std::uint16_t port = 0;
  // Requests below "/resource" (resource downloads), on the server's main
  // context; none: the path is not served.
  std::function<void(::_WukHttpRequest *request)> resource_handler;
  // Requests below "/zulauth/v1" (the sign-in endpoint, AuthServer::handler).
  std::function<void(::_WukHttpRequest *request)> auth_handler;
  // Also accepts QUIC on the same port number (UDP, 127.0.0.1 only): every
  // stream a client opens goes to the same handler as a WebSocket stream.
  bool quic = false;
  // QUIC offers only the reachability probe's application protocol, so a
  // session's handshake ends with the server's TLS alert.
  bool quic_probe_protocol_only = false;
  // Where start writes why it failed, instead of failing the calling test
  // (for a program that is no test); null: the test fails.
  std::string *error = nullptr;
};

// Called once per accepted stream, on the server's main context. The stream
// is borrowed: take a reference (g_object_ref) to keep it past the call.
using StreamHandler = std::function<void(WukNetworkStream *stream)>;

class TestServer {
 public:
  // Binds and starts accepting; fails the calling test (and returns null)
  // when the server cannot listen. Call it with the main context that will
  // run the handler pushed as thread-default.
  static std::unique_ptr<TestServer> start(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer &) = delete;
  TestServer &operator=(const TestServer &) = delete;

  // Replaces the handler; without one, accepted streams are closed at once.
  void set_handler(StreamHandler handler);

  std::uint16_t port() const { return port_; }
  // SHA-256 of the end-entity certificate TLS presents, and its text form
  // as the known-hosts store keeps it (64 lower-case hex digits).
  const wuk::tls::Digest &fingerprint() const { return fingerprint_; }
  std::string fingerprint_text() const;
  // The end-entity certificate as DER.
  const std::vector<std::uint8_t> &certificate_der() const { return certificate_der_; }
  // Streams accepted so far (both transports).
  unsigned accepted() const;
  // Whether QUIC is served (TestServerOptions::quic).
  bool serves_quic() const { return quic_ != nullptr; }

  struct State;

 private:
  TestServer() = default;
  std::uint16_t port_ = 0;
  wuk::tls::Digest fingerprint_{};
  std::vector<std::uint8_t> certificate_der_;
  std::shared_ptr<State> state_;
  ::_WukHttpServer *server_ = nullptr;
  // The QUIC acceptor and its accept loop (server.cc).
  struct Quic;
  std::shared_ptr<Quic> quic_;
};

}  // namespace zul::testing
