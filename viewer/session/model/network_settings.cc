/*
 * Holds an editable copy of the connection preferences for a settings sheet and writes it back in
 * one go. The constructor fills the public fields, the sheet changes them directly or through the
 * port and proxy helpers, and `can_apply` judges the result. `apply` asks `can_apply` again before
 * it stores anything, then runs the completion, which `cancel` runs without storing. Which ports
 * and hosts are checked strictly depends on the chosen transport and proxy type, through the
 * `shows_` methods of the header.
 */
#include "session/model/network_settings.hpp"

#include "platform/i18n.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace zul::viewer::session {

namespace {

constexpr std::int64_t kNetworkPortMin = 1, kNetworkPortMax = 65535;

// Strips blanks and tabs from both ends; other white space such as a line break stays. For "\t443
// " b is 1 and e is 3, so three characters from index 1 are kept. Text of nothing but blanks gives
// "".
std::string network_trim(const std::string &text) {
  const auto b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

}  // namespace

// The fields are a snapshot: a preference changed elsewhere while the sheet is open is not seen
// here, and `apply` overwrites it. The preferences are held by reference and must outlive the
// model.
NetworkSettingsModel::NetworkSettingsModel(Preferences &preferences, std::function<void()> completion)
    : transport(preferences.transport()),
      webPort(preferences.web_port()),
      quicPort(preferences.quic_port()),
      proxyType(preferences.proxy_type()),
      proxyHostname(preferences.proxy_hostname()),
      proxyPort(preferences.proxy_port()),
      proxyRequirePassword(preferences.proxy_require_password()),
      proxyUsername(preferences.proxy_username()),
      proxyPassword(preferences.proxy_password()),
      preferences_(preferences),
      completion_(std::move(completion)) {}

// The labels name the carrier rather than the enumerator: Websocket is listed as TCP and Quic as
// UDP.
std::vector<std::pair<Transport, std::string>> NetworkSettingsModel::transport_options() {
  return {{Transport::Auto, tr("Auto")}, {Transport::Websocket, tr("TCP")}, {Transport::Quic, tr("UDP")}};
}

std::vector<std::pair<Proxy, std::string>> NetworkSettingsModel::proxy_options() {
  return {{Proxy::None, tr("None")},
          {Proxy::System, tr("System")},
          {Proxy::Socksv5, tr("SOCKS")},
          {Proxy::Http, tr("HTTP")},
          {Proxy::Https, tr("HTTPS")}};
}

// Decides whether the host and port count as shown, and with them how strictly
// `proxy_host_problem` and `can_apply` check. None and System need no host from the sheet.
bool NetworkSettingsModel::has_host_config(Proxy proxy) {
  return proxy == Proxy::Socksv5 || proxy == Proxy::Http || proxy == Proxy::Https;
}

std::string NetworkSettingsModel::transport_description() const {
  switch (transport) {
    case Transport::Auto:
      return tr("Automatically use the QUIC/UDP protocol if it is enabled on the remote machine and if network "
                "traffic is allowed for the specified UDP port. Use the WebSocket/TCP protocol otherwise.\nIn either "
                "case network traffic must be allowed for the specified TCP port.");
    case Transport::Websocket:
      return tr("This protocol uses TCP connections to provide maximum performance and quality when the network "
                "connectivity is good (low packet loss) and network latency is low.\nNetwork traffic must be allowed "
                "for the specified TCP port.");
    case Transport::Quic:
      return tr("This protocol uses UDP messages to provide a better user experience in presence of network latency "
                "and packet loss.\nThe connection will be successful if QUIC/UDP is enabled on the remote machine "
                "and network traffic is allowed for the specified UDP and TCP ports.");
  }
  // Reached just for a value outside the three enumerators.
  return {};
}

// Checks the form, not the range: "70000" and "-5" are committed as typed, and `can_apply` then
// refuses them while the port is shown.
void NetworkSettingsModel::commit_port_text(std::int64_t &port, const std::string &text) {
  const std::string t = network_trim(text);
  if (t.empty()) return;
  std::int64_t value = 0;
  // `std::from_chars` takes no leading plus sign, so it is skipped by hand.
  const char *first = t.data() + (t[0] == '+' ? 1 : 0), *last = t.data() + t.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // Both tests are needed: "80a" parses as 80 but stops before the end, and a number too large for
  // 64 bits reports an error. In either case the port keeps its old value.
  if (ec == std::errc() && end == last) port = value;
}

void NetworkSettingsModel::step_port(std::int64_t &port, int direction) {
  // The step comes before the clamp, so a value out of range is pulled back in: 0 stepped down
  // becomes 1, and 70000 stepped up becomes 65535.
  port = std::clamp<std::int64_t>(port + (direction > 0 ? 1 : direction < 0 ? -1 : 0), kNetworkPortMin,
                                  kNetworkPortMax);
}

// Parses as `commit_port_text` does but also demands the range, so "+443" passes while "0" and
// "65536" do not.
bool NetworkSettingsModel::port_text_valid(const std::string &text) {
  const std::string t = network_trim(text);
  if (t.empty() || t[0] == '-') return false;
  std::int64_t value = 0;
  const char *first = t.data() + (t[0] == '+' ? 1 : 0), *last = t.data() + t.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last && value >= kNetworkPortMin && value <= kNetworkPortMax;
}

void NetworkSettingsModel::choose_proxy_type(Proxy type) {
  // Picking the same type again must not replace a port typed by hand with the usual one.
  if (type == proxyType) return;
  proxyType = type;
  // None and System give 0, which counts as false here, so the port on the sheet stays as it was.
  if (const auto port = usual_proxy_port(type)) proxyPort = port;
}

std::int64_t NetworkSettingsModel::usual_proxy_port(Proxy type) {
  switch (type) {
    case Proxy::Socksv5:
      return 1080;
    case Proxy::Http:
      return 8080;
    case Proxy::Https:
      return 443;
    default:
      return 0;
  }
}

std::string NetworkSettingsModel::proxy_host_problem() const {
  if (!shows_proxy_host()) return {};
  const std::string host = network_trim(proxyHostname);
  // Tested after trimming, so a host of blanks alone counts as none.
  if (host.empty()) return tr("The proxy has no host: enter its host name or IP address, or choose the type None.");
  // Blanks at the ends are already gone and do no harm; "my proxy" is refused, " proxy " is not.
  if (host.find_first_of(" \t") != std::string::npos)
    return fmt::format(fmt::runtime(tr("The proxy's host \"{}\" has a blank in it: enter its host name or IP address "
                                        "alone, and its port in the Port field.")),
                       host);
  return {};
}

bool NetworkSettingsModel::can_apply() const {
  if (!proxy_host_problem().empty()) return false;
  // A port a person sees must be one: 0 or a negative number reached no
  // server (and was stored as typed). A hidden one only keeps below the top.
  auto ok = [](std::int64_t port, bool shown) {
    return port <= kNetworkPortMax && (!shown || port >= kNetworkPortMin);
  };
  // The web port is shown with every transport. With TCP chosen a `quicPort` of 0 passes, but
  // 70000 still blocks Apply although its field is hidden.
  return ok(webPort, true) && ok(quicPort, shows_udp_port()) && ok(proxyPort, shows_proxy_host());
}

void NetworkSettingsModel::apply() {
  // A refused apply stores nothing and does not run the completion.
  if (!can_apply()) return;
  // The type before the port: setting the type picks its usual port, and
  // the sheet's own port must win.
  preferences_.set_transport(transport);
  preferences_.set_web_port(webPort);
  preferences_.set_quic_port(quicPort);
  preferences_.set_proxy_type(proxyType);
  // Blanks around the host are no part of it (pasted with the name).
  preferences_.set_proxy_hostname(shows_proxy_host() ? network_trim(proxyHostname) : proxyHostname);
  preferences_.set_proxy_port(proxyPort);
  // The proxy fields are written whatever the type is, so choosing None does not lose the host,
  // port or credentials entered before.
  preferences_.set_proxy_require_password(proxyRequirePassword);
  preferences_.set_proxy_username(proxyUsername);
  preferences_.set_proxy_password(proxyPassword);
  if (completion_) completion_();
}

void NetworkSettingsModel::cancel() {
  if (completion_) completion_();
}

}  // namespace zul::viewer::session
