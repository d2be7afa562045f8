// Proxy texts the viewer hands over, parsed by the session core's parser.
#include <zul/cocoa/proxy_config.hpp>

#include <zul/cocoa/objc.hpp>
#include <zul/core/fatal.hpp>
#include <zul/session/proxy.hpp>

using namespace zul::cocoa;

// Converts the core parser's result into the viewer's plain struct, copying the texts. A refused
// text gives null. Without a host the port is 0, and a username without a password gets an empty
// password.
std::unique_ptr<ZulCocoaProxyConfig> zul_cocoa_proxy_parse_proxy(const char *text) {
  ZUL_REQUIRE_NON_NULL(text);
  auto proxy = zul::session::Proxy::from_str(*string_from_cstring(text));
  if (!proxy) return nullptr;
  auto out = std::make_unique<ZulCocoaProxyConfig>();
  out->type = static_cast<std::int32_t>(proxy->type());
  out->host = proxy->host();
  out->port = proxy->host() ? proxy->port() : 0;
  if (proxy->username()) {
    out->username = proxy->username();
    out->password = proxy->password().value_or("");
  }
  return out;
}
