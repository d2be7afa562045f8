// The checks behind the diagnostics steps, on this computer: the network
// path (GIO's network monitor, the interfaces from getifaddrs with their
// kinds from /sys/class/net), TCP probes through GSocketClient (with GIO's
// proxy resolver where the system's proxy settings apply), the system
// resolver on a blocking thread, the TLS check and sign-in through the
// authentication library, and the connect and streaming checks through a
// diagnostics client of the framework.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostics_controller.hpp"
#include "flow/session_coordinator.hpp"

namespace zul::viewer {

class UserDefaults;

// The fixed targets, kept as hidden preferences so that tests can point
// them at loopback.
struct ProbeTargets {
  std::string internet_host = "1.1.1.1";
  std::uint16_t internet_port = 53;
  std::string dns_name = "example.com";
};
// "diagnosticsInternetProbeHost", "diagnosticsInternetProbePort",
// "diagnosticsDnsName"; a missing or unusable value keeps the default.
ProbeTargets probe_targets_from(const UserDefaults &defaults);

// What the network step sees of the path.
struct NetworkPath {
  bool satisfied = false;
  bool expensive = false;
  std::vector<std::string> interface_labels;  // in the system's order
};
// Labels deduplicated and sorted, "expensive" last, joined by ", ".
std::string network_detail(const NetworkPath &path);
// "Wi-Fi", "Cellular", "Ethernet", "Loopback" or "Other", from the
// interface's folder below `sysfs_net` ("/sys/class/net").
std::string interface_label(const std::string &sysfs_net, const std::string &name);
// The live path: GIO's monitor, and every interface that is up and running.
NetworkPath current_network_path(const std::string &sysfs_net = "/sys/class/net");

// Resolves on a blocking thread: the first address's numeric text, or
// gai_strerror's message.
wuk::rt::Task<wuk::Result<std::string, DiagnosticError>> resolve_host(std::string host);

// A TCP connection that is closed once it is up (no byte sent); fails with
// GIO's error text, or "Cancelled". Dropping the task cancels it.
wuk::rt::Task<wuk::Result<wuk::Ok, DiagnosticError>> probe_tcp(GMainContext *context, std::string host,
                                                               std::uint16_t port, bool use_proxy);

// A QUIC handshake ("fwx/1.0", "zul/20.0") with the server, whose
// certificate the platform trusts or has the given SHA-256 fingerprint (hex);
// fails with the transport's error text, or "Cancelled".
wuk::rt::Task<wuk::Result<wuk::Ok, DiagnosticError>> probe_quic(GMainContext *context, std::string address,
                                                                std::uint16_t port, std::string fingerprint);

struct SystemProbeServices {
  GMainContext *context = nullptr;
  ProbeTargets targets;
  AuthenticatorFactory make_authenticator;  // none: the library's
  ClientFactory make_client;
  std::function<NetworkPath()> network_path;  // none: the live one
};

std::shared_ptr<DiagnosticProbes> make_system_probes(SystemProbeServices services);

}  // namespace zul::viewer
