// The connection settings sheet: a private copy of nine connection
// preferences (transport, ports, proxy), written back in a fixed order only
// on Apply. Apply is disabled while a port shown is not one (1 to 65535) or
// a hidden one reads above 65535, and while a proxy that needs a host has
// none (or one with a blank in it).
#pragma once

#include "model/options.hpp"
#include "model/preferences.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zul::viewer::session {

class NetworkSettingsModel {
 public:
  NetworkSettingsModel(Preferences &preferences, std::function<void()> completion);

  Transport transport = Transport::Auto;
  std::int64_t webPort = 0;
  std::int64_t quicPort = 0;
  Proxy proxyType = Proxy::System;
  std::string proxyHostname;
  std::int64_t proxyPort = 0;
  bool proxyRequirePassword = false;
  std::string proxyUsername;
  std::string proxyPassword;
  bool showProxyPassword = false;

  static std::vector<std::pair<Transport, std::string>> transport_options();  // "Auto", "TCP", "UDP"
  static std::vector<std::pair<Proxy, std::string>> proxy_options();          // "None" … "HTTPS"
  static bool has_host_config(Proxy proxy);
  std::string transport_description() const;

  bool shows_udp_port() const { return transport != Transport::Websocket; }
  bool shows_proxy_host() const { return has_host_config(proxyType); }
  bool shows_credentials() const { return shows_proxy_host() && proxyRequirePassword; }

  // A port field commits its text: a whole number replaces the value, any
  // other text leaves it as it was.
  static void commit_port_text(std::int64_t &port, const std::string &text);
  // The stepper: one up or down, kept to 1 … 65535.
  static void step_port(std::int64_t &port, int direction);

  // Whether a port field's text is a port: a whole number from 1 to 65535
  // (blanks around it and a leading "+" allowed).
  static bool port_text_valid(const std::string &text);

  // The type picked in the list, with the type's usual port (SOCKS 1080,
  // HTTP 8080, HTTPS 443) in the port field, as the stored type would get
  // it: HTTP once kept SOCKS's 1080 and was applied with it.
  void choose_proxy_type(Proxy type);
  static std::int64_t usual_proxy_port(Proxy type);  // 0: a type without a host

  // What is wrong with the proxy's host while its row shows ("" when
  // nothing): none, or a blank inside it. Either was applied and the
  // connection then failed with "Invalid server name (name: '')", which
  // named neither the proxy nor the field.
  std::string proxy_host_problem() const;

  bool can_apply() const;
  void apply();
  void cancel();

 private:
  Preferences &preferences_;
  std::function<void()> completion_;
};

}  // namespace zul::viewer::session
