// The client end of the local stream socket transport: each connect opens a
// new connection to a listening socket path and returns it as a local socket
// stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "wuk/local/stream.h"
#include "wuk/net/unix.h"
#include "wuk/stream/error.h"

namespace wuk::local {

// Process-wide connector numbers (first 0), shown in the connector's spans.
std::uint64_t next_connector_id();

struct UnixSocketConnectorConfig {
  net::UnixSocketName name;
  wire::Duration close_timeout = wire::Duration::from_secs(10);  // always 1 s .. 60 s
  // How long one connect may wait for room in the listener's backlog.
  std::optional<std::chrono::nanoseconds> connect_timeout{};
  bool delivery_metadata = false;

  static UnixSocketConnectorConfig with_name(net::UnixSocketName name) { return {std::move(name)}; }
  // Clamped into 1 s .. 60 s (with a warning when it changed).
  void set_close_timeout(wire::Duration d);
};

class UnixSocketConnector {
 public:
  explicit UnixSocketConnector(UnixSocketConnectorConfig config);
  static UnixSocketConnector with_name(net::UnixSocketName name) {
    return UnixSocketConnector(UnixSocketConnectorConfig::with_name(std::move(name)));
  }

  // Opens one new connection (the blocking connect runs on the blocking pool).
  rt::Task<Result<std::unique_ptr<UnixSocketStream>, transport::OpenStreamError>> connect() const;

  const UnixSocketConnectorConfig &config() const { return config_; }
  std::uint64_t id() const { return id_; }
  // "UnixSocketConnector { connector_id: 7 }"
  std::string debug_text() const { return "UnixSocketConnector { connector_id: " + std::to_string(id_) + " }"; }

 private:
  UnixSocketConnectorConfig config_;
  std::uint64_t id_;
};

// Builds a connector from a socket name (its only required setting).
class UnixSocketConnectorConfigBuilder {
 public:
  class Ready {
   public:
    Ready with_close_timeout(wire::Duration d) && {
      config_.set_close_timeout(d);
      return std::move(*this);
    }
    UnixSocketConnector build_connector() && { return UnixSocketConnector(std::move(config_)); }

   private:
    friend class UnixSocketConnectorConfigBuilder;
    explicit Ready(net::UnixSocketName name) : config_(UnixSocketConnectorConfig::with_name(std::move(name))) {}
    UnixSocketConnectorConfig config_;
  };
  static Ready with_name(net::UnixSocketName name) { return Ready(std::move(name)); }
};

}  // namespace wuk::local
