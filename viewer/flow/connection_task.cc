/*
 * Settles what one connection attempt uses, by passing the connection's own values through the
 * preferences, and builds the client from the result. `create` resolves the values, makes the
 * client, applies the preferences and then records what the client reports; `cancel` ends the
 * attempt. The naming functions resolve the same values again, so a shown port agrees with the one
 * the attempt uses.
 */
#include "flow/connection_task.hpp"

#include <algorithm>

#include "platform/helpers.hpp"
#include "model/preferences.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer {

namespace {
std::uint16_t task_clamped_port(std::int64_t value) {
  // A bare cast would wrap 70000 to 4464; clamping gives 65535, and negative values give 0.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}
}  // namespace

namespace {
// The connection's transport, else the preferences'.
Transport task_transport(const ConnectionConfig &config, const Preferences &preferences) {
  std::optional<Transport> requested;
  if (config.transport) {
    // Lowercased first, so "WebSocket" and "websocket" read alike.
    requested = from_text<Transport>(zul::ascii_lower(*config.transport));
  }
  return preferences.resolved_transport(requested);
}
}  // namespace

ClientParams ConnectionTask::resolve_params(const ConnectionConfig &config, const Preferences &preferences,
                                            const std::optional<std::string> &download_folder,
                                            const std::string &certificate_store_path) {
  const Transport transport = task_transport(config, preferences);

  ClientParams params;
  params.host = config.host;
  std::optional<std::int64_t> quic;
  // A plain port asks for both transports unless the WebSocket is chosen, and a web port overrides
  // it for the web side. With port 9443 and web port 8443 under `Auto`, QUIC asks for 9443 and the
  // web for 8443. An empty request leaves the port to the preferences.
  if (config.port && transport != Transport::Websocket) quic = *config.port;
  params.quic_port = task_clamped_port(preferences.resolved_quic_port(quic));
  std::optional<std::int64_t> web;
  if (config.web_port)
    web = *config.web_port;
  else if (config.port)
    web = *config.port;
  params.web_port = task_clamped_port(preferences.resolved_web_port(web));
  params.transport_selection = sdk_mode(transport);
  params.proxy = preferences.resolved_proxy(config.proxy);
  if (config.path) {
    std::string path = *config.path;
    // One trailing slash is dropped, so "/gw/" becomes "/gw", while "/" becomes empty and leaves
    // the path unset.
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty()) params.web_url_path = path;
  }
  params.alpn_versions = preferences.resolved_alpn_versions(config.fwx_alpn_versions);
  params.certificate_store = certificate_store_path;
  params.download_folder = download_folder;
  return params;
}

std::shared_ptr<ConnectionTask> ConnectionTask::create(const ConnectionData &data, const Preferences &preferences,
                                                       const std::optional<std::string> &download_folder,
                                                       const std::string &certificate_store_path,
                                                       const ClientFactory &make_client) {
  // The constructor is private, which rules out `make_shared`.
  std::shared_ptr<ConnectionTask> task(new ConnectionTask());
  const ConnectionConfig &config = data.config;
  const ClientParams params = resolve_params(config, preferences, download_folder, certificate_store_path);
  task->quic_port_ = params.quic_port;
  task->transport_ = task_transport(config, preferences);
  // The command line's transport holds whatever the connection asks for.
  using By = SessionResult::UdpAskedBy;
  // Asks the preferences with two opposite requests. If both come back as the chosen transport,
  // the request made no difference, so the command line decided it.
  const bool by_command_line = preferences.resolved_transport(Transport::Websocket) == task->transport_ &&
                               preferences.resolved_transport(Transport::Quic) == task->transport_;
  task->transport_asked_by_ = by_command_line ? By::CommandLine : config.transport ? By::Connection : By::Settings;
  task->client_ = make_client(params);
  preferences.apply_to_client(task->client_, &config);
  // Read back from the client after the preferences were applied, so names and logs follow what
  // the client holds rather than what was asked of it.
  task->host_ = task->client_->host();
  task->port_ = task->client_->web_port();
  task->display_name_ = connection_display_name(config, preferences);
  task->certificate_policy_ = preferences.resolved_certificate_policy(config.certificate_policy);
  return task;
}

std::string connection_shown_name(std::string_view host, const ConnectionConfig &config, const Preferences &preferences) {
  // The port the address names, against the one Connection Settings give
  // an address without one: two sessions to one host on two ports read
  // alike without it.
  const ClientParams params = ConnectionTask::resolve_params(config, preferences, std::nullopt, {});
  // Both ports are cleared, as either one can set the web port.
  ConnectionConfig portless = config;
  portless.port.reset();
  portless.web_port.reset();
  const ClientParams usual = ConnectionTask::resolve_params(portless, preferences, std::nullopt, {});
  const bool quic = task_transport(config, preferences) == Transport::Quic;
  // `Auto` is judged by its web port, like the WebSocket. If the usual port is 443, a session on
  // 9443 shows as "box:9443" and one on 443 as "box". The host is isolated by itself, so the port
  // stays behind a right-to-left name.
  const std::uint16_t port = quic ? params.quic_port : params.web_port;
  const std::uint16_t usual_port = quic ? usual.quic_port : usual.web_port;
  if (port == usual_port) return bidi_isolated(host);
  return bidi_isolated(bracketed_host(host)) + ":" + std::to_string(port);
}

std::string connection_display_name(const ConnectionConfig &config, const Preferences &preferences) {
  // An alias is shown as it is, without a port.
  if (auto alias = preferences.resolved_alias(config.alias)) return bidi_isolated(*alias);
  return connection_shown_name(short_host(config.host), config, preferences);
}

std::string ConnectionTask::log_prefix() const { return "[" + host_and_port(host_, port_) + "] "; }

void ConnectionTask::cancel() {
  // Set before anything is woken, so a prompt or awaited work that starts as a result sees the
  // cancelled state at once.
  is_cancelled_ = true;
  if (!cancelled_.is_set()) cancelled_.set();
  // Taken out and cleared before it is called, because answering a prompt can resume code that
  // stores a new callback. A second `cancel` then finds nothing to answer.
  auto on_cancel = std::move(on_cancel_);
  on_cancel_ = nullptr;
  if (on_cancel) on_cancel();
  // The observation ends before the client is disconnected. The client is only told to stop once
  // the connect has been marked as started.
  subscription_.reset();
  if (connected_) {
    client_->cancel_connect();
    client_->disconnect();
  }
}

}  // namespace zul::viewer
