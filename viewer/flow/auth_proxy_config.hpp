// The framework's proxy settings as the authentication library takes them.
// Types cross by meaning: none, system, SOCKS (socks5), HTTP, HTTPS.
#pragma once

#include "flow/zulauth/zulauth_records.hpp"
#include "platform/client_readers.hpp"

namespace zul::viewer {

// A framework type outside 0..4 reads as none; port 0 is no port.
zulauth::ProxyConfig auth_proxy_config(const ProxyConfig &proxy);

}  // namespace zul::viewer
