// Endpoint probing: which of a list of server endpoints can be reached,
// each over the transport its URL names ("wss" for WebSocket, "quic" for
// QUIC). All endpoints are probed at once inside one operation; the results
// come back in input order, and the operation never fails as a whole.
//
// The probe of one endpoint belongs to its transport: the WebSocket
// transport's direct probe (resolve, then open and close a TCP connection
// within the time left) is here; the QUIC transport and the proxied
// WebSocket probe plug theirs in through `Probers`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wuk/net/dns.h"
#include "wuk/net/io_error.h"
#include "wuk/net/names.h"
#include "wuk/net/socket.h"
#include "wuk/net/url.h"
#include "wuk/runtime/task.h"

namespace wuk::net {

enum class ProbeTransport { WebSocket, Quic };
// "WebSocket" or "QUIC".
const char *to_text(ProbeTransport t) noexcept;

struct ParseProbeEndpointUrlError {
  struct UnsupportedScheme {
    std::string scheme;
  };
  std::variant<UnsupportedScheme, EndpointParseUrlError> value;
  std::string display() const;
  std::string debug() const;
};

struct ProbeEndpoint {
  Endpoint endpoint;
  ProbeTransport transport;
  // "quic" → QUIC, "wss" → WebSocket (port 443 by default); any other scheme
  // is refused first. Only scheme, host and port are used.
  static Result<ProbeEndpoint, ParseProbeEndpointUrlError> with_url(const Url &url);
  // "wss://host/" or "quic://host:port".
  Url to_url() const;
  std::string to_string() const { return to_url().serialize(); }
};

class ProbeEndpointResult {
 public:
  struct Parsed {
    ProbeEndpoint endpoint;
    std::optional<IoError> error;  // absent exactly when reached
    std::chrono::nanoseconds elapsed;
  };
  struct Unparsed {
    std::string text;  // as received, credentials hidden
    IoError error;
  };
  ProbeEndpointResult(Parsed p) : v_(std::move(p)) {}
  ProbeEndpointResult(Unparsed u) : v_(std::move(u)) {}

  bool is_reachable() const noexcept;
  const Parsed *parsed() const noexcept { return std::get_if<Parsed>(&v_); }
  const Unparsed *unparsed() const noexcept { return std::get_if<Unparsed>(&v_); }
  // "'{endpoint}' is reachable: {true|false}{ (error)}".
  std::string to_string() const;

 private:
  std::variant<Parsed, Unparsed> v_;
};

// The proxy part of a probe configuration: the proxy choice and the cipher
// suites offered to an HTTPS proxy (wuk/net/probe_config.h, where the
// builder is).
struct ProbeProxy;

struct ProbeConfig {
  // The limit of each endpoint's probe, counted from its start.
  std::chrono::nanoseconds timeout;
  // None: WebSocket endpoints are probed over a direct connection. Only the
  // WebSocket transport's prober (in wuk::capi::transport_probers()) goes
  // through a proxy; QUIC probes never do.
  std::shared_ptr<const ProbeProxy> proxy = nullptr;
};

struct ProbeOperationId {
  std::uint64_t value;
  static ProbeOperationId next_id();
};
struct ProbeQueryId {
  std::uint64_t value;
  static ProbeQueryId next_id();
};

using Prober = std::function<rt::Task<ProbeEndpointResult>(ProbeEndpoint, const DnsResolver &, ProbeConfig)>;

struct Probers {
  Prober websocket;  // default: `probe_websocket_direct`
  Prober quic;       // none: QUIC endpoints are reported unreachable ("not supported")
};

// One WebSocket probe, timed and logged ("Starting probing", "Probe
// completed in {} ms", then "Reachable" or "Unreachable: {}"): `leg` gets
// what is left of the timeout and says why the endpoint is unreachable, or
// nothing when it was reached.
using ProbeLeg = std::function<rt::Task<std::optional<IoError>>(std::chrono::nanoseconds time_left)>;
rt::Task<ProbeEndpointResult> run_websocket_probe(ProbeEndpoint endpoint, std::chrono::nanoseconds timeout,
                                                  ProbeLeg leg);

// A budget that can be added to the current time: a larger one means no
// deadline, and is cut to a span no probe outlives.
std::chrono::nanoseconds representable_budget(std::chrono::nanoseconds budget);

// The WebSocket probe without a proxy: resolve the host, then open a TCP
// connection to the first address and close it, all within the timeout. A
// configuration with a proxy part is refused (Unsupported): that probe is
// the WebSocket transport's.
rt::Task<ProbeEndpointResult> probe_websocket_direct(ProbeEndpoint endpoint, const DnsResolver &resolver,
                                                     ProbeConfig config);
rt::Task<std::optional<IoError>> probe_direct(Endpoint endpoint, const DnsResolver &resolver,
                                              std::chrono::nanoseconds time_left);
// The probe's TCP connection to one address: no socket option is set
// (no-delay, keep-alive and address reuse keep the system's defaults), the
// connect bounded by the timeout. The probe closes it at once.
rt::Task<Result<rt::net::TcpStream, IoError>> probe_connect(SocketAddr target, std::chrono::nanoseconds timeout);

// The resolver must outlive the operation.
rt::Task<std::vector<ProbeEndpointResult>> probe_endpoints(std::vector<std::string> endpoints,
                                                           const DnsResolver &resolver, ProbeConfig config,
                                                           Probers probers = {});
rt::Task<std::vector<ProbeEndpointResult>> probe_endpoints_default_resolver(std::vector<std::string> endpoints,
                                                                            ProbeConfig config,
                                                                            Probers probers = {});

// A probe text with the password of any user information replaced, for
// texts that could not be parsed as URLs.
std::string redact_unparsed_url(std::string_view text);

}  // namespace wuk::net
