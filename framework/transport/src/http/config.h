// The settings record of one HTTPS server and its typed builder: bind
// addresses, then identity, body limit, header read timeout and body
// inactivity timeout, then the body deadline; the optional settings follow.
// `build` folds identity, ciphers and client authentication into the TLS
// server configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "wuk/net/io_error.h"
#include "wuk/net/socket.h"
#include "wuk/net/throttle.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/crl.h"
#include "wuk/tls/digest.h"
#include "wuk/tls/identity.h"
#include "wuk/tls/server.h"

namespace wuk::http {

using Duration = std::chrono::nanoseconds;

struct EmptyRootCertificatesError {
  std::string display() const { return "at least one root certificate is required for client authentication"; }
};

struct HttpServerConfig {
  std::vector<net::BindSocketAddr> bind_addrs;
  std::shared_ptr<const tls::TlsServerConfig> tls_config;
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // A client that has sent nothing this long after connecting is dropped
  // (its TLS handshake would otherwise hold a slot for the whole timeout).
  Duration tls_first_byte_timeout = net::kDefaultFirstByteTimeout;
  Duration websocket_upgrade_timeout = std::chrono::seconds(10);
  std::optional<Duration> header_read_timeout;
  std::optional<std::size_t> max_request_body_size;
  std::optional<Duration> request_body_timeout;
  std::optional<Duration> request_body_deadline;
  std::optional<Duration> handler_timeout;
  std::optional<net::Throttler> throttler;
  HeaderMap default_response_headers;

  // Zero stops the process (contract violation).
  void set_tls_handshake_timeout(Duration d);
  void set_tls_first_byte_timeout(Duration d);
  void set_websocket_upgrade_timeout(Duration d);
};

class HttpServer;

struct ClientAuthentication {
  std::vector<tls::Certificate> roots;
  std::vector<tls::CertificateRevocationList> crls;
  std::vector<tls::Digest> trusted_digests;
};

class HttpServerConfigBuilder {
 public:
  class Ready {
   public:
    Result<Ready, tls::ParseCipherSuiteError> with_parsing_ciphers(std::string_view text, tls::CipherSuiteFmt fmt) &&;
    Result<Ready, EmptyRootCertificatesError> with_client_authentication(
        std::vector<tls::Certificate> roots, std::vector<tls::CertificateRevocationList> crls,
        std::vector<tls::Digest> digests) &&;
    Ready with_throttler(net::Throttler t) &&;
    Ready with_tls_handshake_timeout(Duration d) &&;
    Ready with_tls_first_byte_timeout(Duration d) &&;
    Ready with_websocket_upgrade_timeout(Duration d) &&;
    Ready with_handler_timeout(std::optional<Duration> d) &&;
    Ready with_default_response_header(std::string name, std::string value) &&;
    const std::vector<tls::CipherSuite> &ciphers() const { return ciphers_; }
    const std::optional<ClientAuthentication> &client_authentication() const { return client_auth_; }
    Result<HttpServerConfig, net::IoError> build() &&;
    Result<HttpServer, net::IoError> try_build_server() &&;

   private:
    friend class HttpServerConfigBuilder;
    Ready() = default;
    HttpServerConfig cfg_;
    std::optional<tls::Identity> identity_;
    std::vector<tls::CipherSuite> ciphers_;
    std::optional<ClientAuthentication> client_auth_;
  };

  class WantsRequestBodyDeadline {
   public:
    Ready with_request_body_deadline(Duration d) &&;
    Ready with_no_request_body_deadline() &&;

   private:
    friend class HttpServerConfigBuilder;
    Ready make(std::optional<Duration> d) &&;
    std::vector<net::BindSocketAddr> addrs_;
    std::optional<tls::Identity> identity_;
    std::optional<std::size_t> max_body_;
    std::optional<Duration> header_read_;
    std::optional<Duration> body_timeout_;
  };

  class WantsLimits {
   public:
    // Identity, maximum request body size, header read timeout and body
    // inactivity timeout, in one step ("none" allowed for the last three).
    WantsRequestBodyDeadline with_identity_and_limits(tls::Identity identity, std::optional<std::size_t> max_body,
                                                      std::optional<Duration> header_read_timeout,
                                                      std::optional<Duration> request_body_timeout) &&;

   private:
    friend class HttpServerConfigBuilder;
    std::vector<net::BindSocketAddr> addrs_;
  };

  static WantsLimits with_bind_addrs(std::vector<net::BindSocketAddr> addrs);
  static Result<WantsLimits, net::BindAddrParseError> with_parsing_bind_addrs(const std::vector<std::string> &texts);
};

// "10.00" for ten seconds.
std::string secs2(Duration d);

}  // namespace wuk::http
