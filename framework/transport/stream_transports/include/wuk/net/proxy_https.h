// The HTTPS proxy connector: CONNECT to a proxy reached over TLS; the
// returned TLS stream carries the tunnel (and so the server's own TLS).
#pragma once

#include <chrono>
#include <vector>

#include "wuk/net/proxy.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/stream.h"

namespace wuk::net {

class HttpsProxy {
 public:
  struct Ready {
    const ProxyConfig *proxy_config;
    Endpoint target;
    std::vector<tls::CipherSuite> ciphers;
    Ready with_ciphers(std::vector<tls::CipherSuite> c) && {
      ciphers = std::move(c);
      return std::move(*this);
    }
    HttpsProxy build() && { return HttpsProxy(std::move(*this)); }
  };
  struct WantsTarget {
    const ProxyConfig *proxy_config;
    Ready with_target(Endpoint target) &&;
  };
  static WantsTarget builder(const ProxyConfig &config) { return WantsTarget{&config}; }

  rt::Task<Result<tls::TlsStream, IoError>> connect(std::chrono::nanoseconds timeout) &&;
  const std::vector<tls::CipherSuite> &ciphers() const noexcept { return r_.ciphers; }

 private:
  explicit HttpsProxy(Ready r) : r_(std::move(r)) {}
  Ready r_;
};

}  // namespace wuk::net
