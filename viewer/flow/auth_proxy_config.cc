/*
 * Copies a framework proxy into a new record for the authentication library, translating its type
 * number on the way.
 */
#include "flow/auth_proxy_config.hpp"

namespace zul::viewer {

zulauth::ProxyConfig auth_proxy_config(const ProxyConfig &proxy) {
  zulauth::ProxyConfig out;
  switch (proxy.type) {
    case 1: out.type = zulauth::ProxyType::System; break;
    case 2: out.type = zulauth::ProxyType::Socks5; break;
    case 3: out.type = zulauth::ProxyType::Http; break;
    case 4: out.type = zulauth::ProxyType::Https; break;
    default: out.type = zulauth::ProxyType::None; break;
  }
  out.host = proxy.host;
  // A zero port leaves the record's own default. Host and credentials are copied even when the
  // type became `None`.
  if (proxy.port != 0) out.port = proxy.port;
  out.username = proxy.username;
  out.password = proxy.password;
  return out;
}

}  // namespace zul::viewer
