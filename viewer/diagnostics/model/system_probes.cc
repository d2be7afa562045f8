/*
 * Carries out the checks of a diagnostics run against the real system: GIO sockets, the resolver,
 * a QUIC connector and the sign-in library. The socket probes turn a GIO callback into something a
 * coroutine can await through a oneshot channel. Results build on each other: the TLS check yields
 * a connected authenticator and a certificate store file, the authentication check picks a session
 * and makes a client from them, and the connect and streaming checks work on that client. Dropping
 * a waiting task destroys the guards in its frame, which cancel the GIO call or disconnect the
 * client.
 */
#include "diagnostics/model/system_probes.hpp"

#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/helpers.hpp"
#include "platform/temp_dir.hpp"
#include "flow/session_result.hpp"
#include "platform/private_file.hpp"
#include "platform/user_defaults.hpp"
#include "wuk/runtime/runtime.h"
#include "wuk/wuk-quic-connector.h"
#include "wuk/runtime/sync.h"

namespace zul::viewer {
namespace {

using ProbeOutcome = wuk::Result<wuk::Ok, DiagnosticError>;

// stat follows symbolic links, which matters in sysfs, where an interface's "device" entry is a
// link to a folder.
bool probes_is_dir(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing or unreadable file gives an empty text, which equals none of the type numbers compared
// later.
std::string probes_read_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Lives on the heap because GIO calls back even after a cancellation, when the coroutine's frame
// may be gone. The callback takes ownership and frees it.
struct ProbeWait {
  wuk::rt::OneshotSender<ProbeOutcome> tx;
};

// Only reachability counts, so an established connection is closed at once. The result of the send
// is ignored: if the awaiting task was dropped, nobody is left to receive it.
void probes_connected(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<ProbeWait> wait(static_cast<ProbeWait *>(data));
  GError *error = nullptr;
  GSocketConnection *connection = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
  if (connection) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    (void)wait->tx.send(wuk::ok);
    return;
  }
  std::string message = "Cancelled";
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) message = error->message;
  g_clear_error(&error);
  (void)wait->tx.send(wuk::err(DiagnosticError{message}));
}

// Cancels the GIO operation when the awaiting task is dropped.
struct ProbeCancelOnDrop {
  // The guard owns the reference from g_cancellable_new, and the running operation holds its own.
  // After a normal finish the cancel finds nothing left to stop.
  GCancellable *cancellable;
  ~ProbeCancelOnDrop() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
  }
};

// Authentication and configuration errors are mapped by their numeric kind to the viewer's own
// descriptions; any other alternative keeps the library's text.
std::string probes_binding_text(const zulauth::BindingError &error) {
  if (const auto *a = std::get_if<zulauth::AuthError>(&error)) {
    return description(authentication_error_from_auth_error(static_cast<int>(a->kind)));
  }
  if (const auto *c = std::get_if<zulauth::ConfigError>(&error)) {
    return description(authentication_error_from_config_error(static_cast<int>(c->kind)));
  }
  return zulauth::display(error);
}

// The services are the only state. What one check passes to the next travels in arguments and
// results, so the checks do not depend on members set by earlier ones.
class SystemProbes final : public DiagnosticProbes {
 public:
  // The authenticator factory and the network reader get working defaults here. A client factory
  // gets none, and check_auth reports its absence as a failure.
  explicit SystemProbes(SystemProbeServices s) : s_(std::move(s)) {
    if (!s_.make_authenticator) s_.make_authenticator = library_authenticator_factory();
    if (!s_.network_path) s_.network_path = [] { return current_network_path(); };
  }

  std::string dns_name() const override { return s_.targets.dns_name; }

  wuk::rt::Task<CheckResult> check_network() override {
    const NetworkPath path = s_.network_path();
    if (!path.satisfied) co_return failure("No network connection");
    co_return outcome({}, network_detail(path));
  }

  wuk::rt::Task<CheckResult> check_internet() override {
    // Connects directly, with the proxy switched off. check_system_proxy tries the same target
    // with it on, so comparing the two results helps tell a proxy problem from a lost connection.
    auto probed_future = probe_tcp(s_.context, s_.targets.internet_host, s_.targets.internet_port, false);
    auto probed = co_await std::move(probed_future);
    if (!probed) co_return wuk::err(probed.error());
    co_return outcome({}, s_.targets.internet_host);
  }

  wuk::rt::Task<wuk::Result<std::string, DiagnosticError>> resolve(std::string host) override {
    auto awaited_future = resolve_host(std::move(host));
    co_return co_await std::move(awaited_future);
  }

  wuk::rt::Task<CheckResult> check_system_proxy(std::optional<std::uint32_t> proxy_type) override {
    // Type 1 alone is probed. No proxy, or one of another type, passes at once with "Skipped" and
    // does not stop the run.
    if (!proxy_type || *proxy_type != 1) co_return outcome({}, "Skipped");
    auto probed_future = probe_tcp(s_.context, s_.targets.internet_host, s_.targets.internet_port, true);
    auto probed = co_await std::move(probed_future);
    if (!probed) co_return wuk::err(probed.error());
    co_return outcome({}, s_.targets.internet_host);
  }

  wuk::rt::Task<CheckResult> check_host_resolution(std::string host) override {
    // A literal address needs no lookup and becomes the result unchanged, so a success carries an
    // address either way.
    if (is_ip_address(host)) co_return outcome(host, "Skipped");
    auto address_future = resolve_host(host);
    auto address = co_await std::move(address_future);
    if (!address) co_return wuk::err(address.error());
    co_return outcome(address.value(), address.value());
  }

  wuk::rt::Task<CheckResult> check_tcp_port(std::string address, std::uint16_t port) override {
    if (port == 0) co_return failure("Invalid port: 0");
    auto probed_future = probe_tcp(s_.context, address, port, true);
    auto probed = co_await std::move(probed_future);
    if (!probed) co_return wuk::err(probed.error());
    co_return no_outcome();
  }

  wuk::rt::Task<CheckResult> check_udp_port(std::string address, std::uint16_t port,
                                            std::uint32_t transport_selection, std::string fingerprint) override {
    // Tested before the port, so a connection with transport 0 or 1 passes even when its QUIC port
    // is 0.
    if (transport_selection != 2) co_return outcome({}, "Skipped");
    if (port == 0) co_return failure("Invalid port: 0");
    auto probed_future = probe_quic(s_.context, address, port, fingerprint);
    auto probed = co_await std::move(probed_future);
    if (!probed) co_return wuk::err(probed.error());
    co_return no_outcome();
  }

  // Connects with strict verification first and makes a second attempt only after a handshake
  // failure that may be overridden. Success on either path ends with the accepted certificate in
  // the store file and a connected authenticator in the result.
  wuk::rt::Task<CheckResult> check_tls(TlsStepInput in) override {
    zulauth::AuthenticatorConfig config;
    config.host = in.address;
    config.port = in.port;
    // A fingerprint already stored for the host counts as trusted from the first attempt on.
    if (in.stored_fingerprint) config.trusted_certificates.push_back(*in.stored_fingerprint);
    config.no_tls_verify = false;
    config.proxy = in.proxy;
    auto created_future = s_.make_authenticator(config);
    auto created = co_await std::move(created_future);
    if (!created) co_return failure(probes_binding_text(created.error()));
    std::shared_ptr<zulauth::AuthenticatorProtocol> authenticator = created.value();
    auto connected = co_await authenticator->connect();
    std::optional<Certificate> certificate;
    if (connected) {
      certificate = presented(*authenticator);
      if (!certificate) co_return failure("No certificate received");
    } else {
      // Only a handshake failure can be about the certificate. Others, such as an unreachable
      // server, are reported as they are and get no second attempt.
      const auto *auth_error = std::get_if<zulauth::AuthError>(&connected.error());
      if (!auth_error || auth_error->kind != zulauth::AuthError::Kind::Handshake) {
        co_return failure(probes_binding_text(connected.error()));
      }
      // The status is read although connecting failed: it can still hold the certificate the
      // server presented, and its flags say what was wrong with it.
      const zulauth::HttpStatus status = authenticator->https_status();
      if (status.certificate) certificate = Certificate::from_pem(*status.certificate);
      if (!certificate) co_return failure("No certificate received");
      // All three must hold: the policy accepts untrusted certificates, the flags class the
      // problem as overridable, and a stored fingerprint, if there is one, equals the presented
      // one. With "aa..." stored and "bb..." presented the step fails even under AcceptUntrusted,
      // so a changed certificate is not taken over silently.
      const bool acceptable = in.policy == CertificatePolicy::AcceptUntrusted &&
                              certificate_acceptance(status.flags) == CertificateAcceptance::Overridable &&
                              (!in.stored_fingerprint || *in.stored_fingerprint == certificate->sha256_fingerprint);
      if (!acceptable) co_return failure("Certificate requires manual approval");
      // The list is replaced, not extended, and verification stays on. The approval therefore
      // covers exactly the certificate just seen, not a different one presented on the second
      // connection. The configuration goes in at creation, so new trust needs a new authenticator.
      config.trusted_certificates = {certificate->sha256_fingerprint};
      authenticator.reset();
      auto second_future = s_.make_authenticator(config);
      auto second = co_await std::move(second_future);
      if (!second) co_return failure(probes_binding_text(second.error()));
      authenticator = second.value();
      auto again = co_await authenticator->connect();
      if (!again) co_return failure(probes_binding_text(again.error()));
    }
    // Checked even after a clean handshake, because the client made in check_auth gets its
    // certificates through this path.
    if (!in.cert_path) co_return failure("Certificate store unavailable");
    nlohmann::json entry = {{"date", utc_timestamp(std::chrono::system_clock::now())},
                            {"fingerprint", certificate->sha256_fingerprint}};
    nlohmann::json document = nlohmann::json::object();
    // A host configured by name ends up with two keys holding equal entries, one configured as the
    // same address with a single key.
    document[in.address] = entry;
    // The diagnostics client connects by the configured name, and the
    // framework looks the store up by name: without this second entry a
    // self-signed server reached by name could never pass the connect step.
    if (!in.configured_host.empty() && in.configured_host != in.address) {
      document[canonical_host(in.configured_host)] = entry;
    }
    auto written = write_private(*in.cert_path, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!written) co_return failure(fmt::format("Certificate store write failed: {}", errno));
    AppTempDir::register_file(*in.cert_path);
    co_return outcome(TlsStepResult{authenticator, certificate->sha256_fingerprint}, certificate->sha1_label());
  }

  // The checks run from the cheapest to the last thing needed: stored credentials, authenticator,
  // sign-in, session, client. The first one lacking decides the message.
  wuk::rt::Task<CheckResult> check_auth(AuthStepInput in) override {
    auto credentials = in.credentials.load();
    if (!credentials) co_return wuk::err(credentials.error());
    if (!in.authenticator) co_return failure("No authenticator");
    auto targets_future = in.authenticator->authenticate(credentials.value().first, credentials.value().second);
    auto targets = co_await std::move(targets_future);
    if (!targets) co_return failure(probes_binding_text(targets.error()));
    const auto &list = targets.value();
    std::optional<zulauth::SessionTarget> chosen;
    // A configured session must match exactly and has no fallback; without one the first in the
    // list is taken. With sessions "a" and "b", configuring "b" picks b, configuring "c" fails,
    // and configuring nothing picks a.
    if (in.info.session) {
      for (const auto &target : list) {
        if (target.session_id == *in.info.session) {
          chosen = target;
          break;
        }
      }
      if (!chosen) co_return failure("Session '" + *in.info.session + "' not found");
    } else {
      if (list.empty()) co_return failure("No sessions available");
      chosen = list.front();
    }
    if (!s_.make_client) co_return failure("No diagnostics client");
    ClientParams params;
    params.host = in.info.host;
    params.web_port = in.info.web_port;
    params.quic_port = in.info.quic_port;
    params.transport_selection = in.info.transport_selection;
    params.proxy = in.info.proxy;
    params.certificate_store = in.cert_path;
    auto client = s_.make_client(params);
    if (!client) co_return failure("No diagnostics client");
    const std::string id = chosen->session_id;
    co_return outcome(AuthStepResult{client, *chosen}, id);
  }

  wuk::rt::Task<CheckResult> check_connect(std::shared_ptr<FlowClient> client,
                                           zulauth::SessionTarget target) override {
    auto [tx, rx] = wuk::rt::oneshot<std::optional<ConnectFailure>>();
    // Shared so that the callback can be copied and can outlive this frame. The optional is
    // emptied after the first send, so a repeated call finds nothing to send through.
    auto sender = std::make_shared<std::optional<wuk::rt::OneshotSender<std::optional<ConnectFailure>>>>(std::move(tx));
    DisconnectOnDrop guard{client};
    client->connect_async(target.session_id, target.authentication_token, std::nullopt, [](std::uint32_t) {},
                          [sender](std::optional<ConnectFailure> failed) {
                            if (!*sender) return;
                            (void)(*sender)->send(std::move(failed));
                            sender->reset();
                          });
    auto got = co_await rx;
    // From here on the client must stay connected, since check_streaming goes on with the same
    // one. Until this line, dropping the task disconnects it.
    guard.armed = false;
    // Two layers are unpacked. No value at all means the sender vanished without answering; a
    // value that holds a ConnectFailure is a failed connection, and an empty one is success.
    if (!got) co_return failure("Cancelled");
    if (*got) co_return failure(fmt::format("Connection failed: {}", (*got)->code));
    co_return no_outcome();
  }

  wuk::rt::Task<CheckResult> check_streaming(std::shared_ptr<FlowClient> client) override {
    auto [tx, rx] = wuk::rt::oneshot<CheckResult>();
    auto sender = std::make_shared<std::optional<wuk::rt::OneshotSender<CheckResult>>>(std::move(tx));
    auto guard = std::make_shared<ResumeGuard>();
    DisconnectOnDrop disconnect{client};
    auto observation = client->observe("status", [sender, guard](const ClientValue &value) {
      const auto *status = std::get_if<std::uint32_t>(&value);
      // Only 3, which passes, and 5, which fails, settle the check. Any other status, such as 4,
      // is ignored and the wait goes on until the caller's time limit drops the task.
      if (!status || (*status != 3 && *status != 5) || !*sender) return;
      if (!guard->claim()) return;
      (void)(*sender)->send(*status == 3 ? no_outcome() : failure("Disconnected"));
      sender->reset();
    });
    auto got = co_await rx;
    disconnect.armed = false;
    observation.reset();
    if (!got) co_return failure("Cancelled");
    co_return std::move(*got);
  }

 private:
  // Holds its own reference, so the client still exists when the destructor runs. Both users
  // disarm it as soon as their wait returns, which leaves a dropped task as the case where it
  // acts.
  struct DisconnectOnDrop {
    std::shared_ptr<FlowClient> client;
    bool armed = true;
    ~DisconnectOnDrop() {
      if (armed && client) client->disconnect();
    }
  };

  static std::optional<Certificate> presented(zulauth::AuthenticatorProtocol &authenticator) {
    const zulauth::HttpStatus status = authenticator.https_status();
    if (!status.certificate) return std::nullopt;
    return Certificate::from_pem(*status.certificate);
  }

  SystemProbeServices s_;
};

}  // namespace

// Each setting is overridden on its own, so a bad or missing one leaves just that built-in target
// in place.
ProbeTargets probe_targets_from(const UserDefaults &defaults) {
  ProbeTargets targets;
  if (auto host = defaults.string("diagnosticsInternetProbeHost"); host && !host->empty()) {
    targets.internet_host = *host;
  }
  if (defaults.contains("diagnosticsInternetProbePort")) {
    const auto port = defaults.integer("diagnosticsInternetProbePort");
    // The range is tested before narrowing to 16 bits; otherwise 65979 would wrap round to 443 and
    // look valid.
    if (port > 0 && port <= 65535) targets.internet_port = static_cast<std::uint16_t>(port);
  }
  if (auto name = defaults.string("diagnosticsDnsName"); name && !name->empty()) targets.dns_name = *name;
  return targets;
}

std::string network_detail(const NetworkPath &path) {
  std::vector<std::string> labels = path.interface_labels;
  // unique removes only neighbouring duplicates, so the sort has to come first. "Wi-Fi",
  // "Ethernet", "Wi-Fi" becomes "Ethernet, Wi-Fi"; "expensive" is appended after the sort and
  // therefore stands last.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  if (path.expensive) labels.emplace_back("expensive");
  std::string out;
  for (const auto &label : labels) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

std::string interface_label(const std::string &sysfs_net, const std::string &name) {
  const std::string dir = sysfs_net + "/" + name;
  // Wi-Fi has to be tested first: such adapters also report type 1 and have a device folder, so
  // the wired test below would call them Ethernet.
  if (probes_is_dir(dir + "/wireless") || probes_is_dir(dir + "/phy80211")) return "Wi-Fi";
  const std::string type = probes_read_line(dir + "/type");
  if (type == "772") return "Loopback";
  // The DEVTYPE lines are read before the wired test for the same reason: a mobile modem can
  // present itself as an Ethernet-typed device.
  std::ifstream uevent(dir + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") return "Cellular";
    if (line == "DEVTYPE=wlan") return "Wi-Fi";
  }
  // A wired adapter is Ethernet-typed and backed by a device; virtual links
  // (bridges, tunnels, veth) have no device folder.
  if (type == "1" && probes_is_dir(dir + "/device")) return "Ethernet";
  if (type == "519" || type == "530") return "Cellular";  // raw IP modems
  return "Other";
}

NetworkPath current_network_path(const std::string &sysfs_net) {
  NetworkPath path;
  // GIO owns the default monitor, so it is not released here.
  GNetworkMonitor *monitor = g_network_monitor_get_default();
  path.satisfied = g_network_monitor_get_network_available(monitor);
  path.expensive = g_network_monitor_get_network_metered(monitor);
  if (!path.satisfied) return path;
  ifaddrs *list = nullptr;
  // Without the interface list the path still counts as available; it merely has no labels.
  if (::getifaddrs(&list) != 0) return path;
  std::vector<std::string> seen;
  for (ifaddrs *it = list; it; it = it->ifa_next) {
    // IFF_UP is the administrative state and IFF_RUNNING the operational one. An Ethernet port
    // without a cable is typically up but not running, and gets no label.
    if (!it->ifa_name || !(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
    // The loopback is up on every machine and carries no path to a server:
    // a computer on Wi-Fi alone is "Wi-Fi", not "Loopback, Wi-Fi".
    if (it->ifa_flags & IFF_LOOPBACK) continue;
    const std::string name = it->ifa_name;
    // getifaddrs gives one entry per address, so an interface with both IPv4 and IPv6 comes up
    // more than once. Remembering the name saves reading sysfs again.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    path.interface_labels.push_back(interface_label(sysfs_net, name));
  }
  ::freeifaddrs(list);
  return path;
}

wuk::rt::Task<wuk::Result<std::string, DiagnosticError>> resolve_host(std::string host) {
  // getaddrinfo blocks and cannot be interrupted, so it runs away from the event loop. The closure
  // has its own copy of the host because the lookup may outlast a dropped coroutine.
  auto handle = wuk::rt::spawn_blocking([host]() -> wuk::Result<std::string, DiagnosticError> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type keeps the resolver from listing each address again for every
    // protocol.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // A lookup that reports success but returns no list is treated as an unknown name.
    if (status != 0 || !list) {
      if (list) ::freeaddrinfo(list);
      return wuk::err(DiagnosticError{gai_strerror(status != 0 ? status : EAI_NONAME)});
    }
    // Only the first address is used, which the resolver has sorted to the front. NI_NUMERICHOST
    // asks for its digits and avoids a reverse lookup.
    char buffer[NI_MAXHOST] = {};
    (void)::getnameinfo(list->ai_addr, list->ai_addrlen, buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(list);
    return std::string(buffer);
  });
  co_return co_await std::move(handle);
}

wuk::rt::Task<ProbeOutcome> probe_tcp(GMainContext *context, std::string host, std::uint16_t port, bool use_proxy) {
  auto [tx, rx] = wuk::rt::oneshot<ProbeOutcome>();
  ProbeCancelOnDrop guard{g_cancellable_new()};
  GSocketClient *client = g_socket_client_new();
  g_socket_client_set_enable_proxy(client, use_proxy);
  GSocketConnectable *address = g_network_address_new(host.c_str(), port);
  // GIO delivers the callback to the context that is the thread's default when the operation
  // starts, so pushing it around the start is enough. No co_await may come between push and pop: a
  // suspension there would leave the context pushed for unrelated code.
  g_main_context_push_thread_default(context);
  g_socket_client_connect_async(client, address, guard.cancellable, probes_connected, new ProbeWait{std::move(tx)});
  g_main_context_pop_thread_default(context);
  // The running operation holds its own references to the client and the address, so these can go
  // before the wait.
  g_object_unref(address);
  g_object_unref(client);
  auto got = co_await rx;
  if (!got) co_return wuk::err(DiagnosticError{"Cancelled"});
  co_return std::move(*got);
}

namespace {

// The QUIC counterpart of probes_connected: an established connection is proof enough, and the
// stream is released unused.
void probes_quic_connected(GObject *, GAsyncResult *result, gpointer data) {
  std::unique_ptr<ProbeWait> wait(static_cast<ProbeWait *>(data));
  GError *error = nullptr;
  WukNetworkStream *stream = wuk_quic_connector_connect_finish(result, &error);
  if (stream) {
    g_object_unref(stream);
    (void)wait->tx.send(wuk::ok);
    return;
  }
  std::string message = "Cancelled";
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) message = error->message;
  g_clear_error(&error);
  (void)wait->tx.send(wuk::err(DiagnosticError{message}));
}

// "ab:cd:..." of 64 hex digits, the form the connector trusts; empty when
// the text is no SHA-256 fingerprint.
std::string probes_colon_digest(const std::string &hex) {
  // Text that already has colons is 95 characters long and fails the length test, so it gives an
  // empty result. The cast is needed because isxdigit is undefined for negative char values.
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return {};
  std::string out;
  // Takes two digits at a time, so "AB12..." becomes "ab:12:...", and 64 digits become 32 pairs
  // with 31 colons.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

}  // namespace

wuk::rt::Task<ProbeOutcome> probe_quic(GMainContext *context, std::string address, std::uint16_t port,
                                       std::string fingerprint) {
  // Accepts numeric addresses only and does no lookup; a host name gives null and ends the probe
  // with an error.
  GInetAddress *ip = g_inet_address_new_from_string(address.c_str());
  if (!ip) co_return wuk::err(DiagnosticError{"Invalid address: " + address});
  GSocketAddress *remote = g_inet_socket_address_new(ip, port);
  g_object_unref(ip);
  WukQuicConnectorConfig *config = wuk_quic_connector_config_new(G_INET_SOCKET_ADDRESS(remote), address.c_str());
  g_object_unref(remote);
  GError *error = nullptr;
  // The platform's trust, or the certificate the TLS step saw on the web
  // port (its SHA-256 fingerprint).
  const std::string digest = probes_colon_digest(fingerprint);
  // The chain stops at the first failing call, so `error` is set at most once, as GError requires.
  // An empty digest skips the first call and leaves the decision to the platform's trust.
  bool made = (digest.empty() || wuk_quic_connector_config_add_trusted_certificate(config, digest.c_str(), &error)) &&
              wuk_quic_connector_config_set_supported_alpns(config, "Fwx10, Zul20Basic", &error);
  WukQuicConnector *connector = made ? wuk_quic_connector_new(config, &error) : nullptr;
  if (!made) g_object_unref(config);
  if (!connector) {
    std::string message = error ? error->message : "QUIC connector failed";
    g_clear_error(&error);
    co_return wuk::err(DiagnosticError{message});
  }
  auto [tx, rx] = wuk::rt::oneshot<ProbeOutcome>();
  ProbeCancelOnDrop guard{g_cancellable_new()};
  // As in probe_tcp, the context is pushed only while the operation starts, and the wait begins
  // after the pop.
  g_main_context_push_thread_default(context);
  wuk_quic_connector_connect_async(connector, guard.cancellable, probes_quic_connected, new ProbeWait{std::move(tx)});
  g_main_context_pop_thread_default(context);
  auto got = co_await rx;
  g_object_unref(connector);
  if (!got) co_return wuk::err(DiagnosticError{"Cancelled"});
  co_return std::move(*got);
}

std::shared_ptr<DiagnosticProbes> make_system_probes(SystemProbeServices services) {
  return std::make_shared<SystemProbes>(std::move(services));
}

}  // namespace zul::viewer
