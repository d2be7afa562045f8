// The viewer's proxy configuration and the parser of proxy texts (the
// viewer's own settings, any text the user typed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zul/zul-export.h>

struct ZUL_API ZulCocoaProxyConfig {
  std::int32_t type = 0;  // 0 none, 1 system, 2 SOCKS5, 3 HTTP, 4 HTTPS
  std::optional<std::string> host;
  std::uint16_t port = 0;
  // Both absent without credentials; the password is "" when the
  // credentials carry none.
  std::optional<std::string> username, password;
};

// A new configuration, or none for a text that is no proxy specification.
// A null text is a contract violation.
ZUL_API std::unique_ptr<ZulCocoaProxyConfig> zul_cocoa_proxy_parse_proxy(const char *text);
