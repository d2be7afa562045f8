// Building a probe configuration: the time budget of each endpoint's probe
// and, optionally, the proxy the WebSocket probes go through with the cipher
// suites offered to an HTTPS proxy.
//
//   auto direct = ProbeConfigBuilder::direct(3s);
//   auto proxied = ProbeConfigBuilder::with_proxy(ProxyConfigChoice::system(), 3s).with_default_ciphers().build();
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "wuk/net/probe.h"
#include "wuk/net/proxy.h"
#include "wuk/tls/cipher_suite.h"

namespace wuk::net {

struct ProbeProxy {
  ProxyConfigChoice choice;
  std::vector<tls::CipherSuite> ciphers;
};

class ProbeConfigBuilder {
 public:
  class Ready {
   public:
    ProbeConfig build() && { return std::move(config_); }

   private:
    friend class ProbeConfigBuilder;
    explicit Ready(ProbeConfig c) : config_(std::move(c)) {}
    ProbeConfig config_;
  };
  // Holds the proxy choice and the budget.
  class WantsCiphers {
   public:
    // The TLS services' default suites, the list a TLS client configuration
    // uses by default.
    Ready with_default_ciphers() && { return std::move(*this).with_ciphers(tls::default_ciphers()); }
    Ready with_ciphers(std::vector<tls::CipherSuite> ciphers) && {
      auto proxy = std::make_shared<ProbeProxy>(ProbeProxy{std::move(choice_), std::move(ciphers)});
      return Ready(ProbeConfig{timeout_, std::move(proxy)});
    }

   private:
    friend class ProbeConfigBuilder;
    WantsCiphers(ProxyConfigChoice c, std::chrono::nanoseconds t) : choice_(std::move(c)), timeout_(t) {}
    ProxyConfigChoice choice_;
    std::chrono::nanoseconds timeout_;
  };

  static ProbeConfig direct(std::chrono::nanoseconds timeout) { return ProbeConfig{timeout}; }
  static WantsCiphers with_proxy(ProxyConfigChoice choice, std::chrono::nanoseconds timeout) {
    return WantsCiphers(std::move(choice), timeout);
  }
};

}  // namespace wuk::net
