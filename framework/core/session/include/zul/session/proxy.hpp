// The user's proxy choice: none, the system's, or an explicit HTTP, HTTPS
// or SOCKS5 proxy with host, port and optional credentials. Credentials are
// held decoded: they are percent-decoded when a proxy URL is parsed and
// percent-encoded when one is written, so any character works in a
// password. URL texts with credentials are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zul/zul-session-types.h>

namespace zul::session {

enum class ProxyType : std::uint8_t {
  None = ZUL_PROXY_NONE,
  System = ZUL_PROXY_SYSTEM,
  Socksv5 = ZUL_PROXY_SOCKSV5,
  Http = ZUL_PROXY_HTTP,
  Https = ZUL_PROXY_HTTPS,
};

// "None", "System", "Socksv5", "Http", "Https".
const char *to_text(ProxyType type) noexcept;
// Case-insensitive: "" and "system", "none"/"direct", "http", "https", "socks5"/"socksv5".
std::optional<ProxyType> proxy_type_from_str(std::string_view text);
// "http", "https", "socks5"; none for None and System.
std::optional<std::string_view> proxy_scheme(ProxyType type);

struct ProxyInner {
  std::optional<std::string> host;
  std::optional<std::string> username;
  std::optional<std::string> password;
  ProxyType type = ProxyType::None;
  std::uint16_t port = 0;

  static ProxyInner make(ProxyType type);  // logs "Proxy type: {}"
  static std::optional<ProxyInner> from_str(std::string_view text);
  void set_destination(std::string host_, std::uint16_t port_) {
    host = std::move(host_);
    port = port_;
  }
  void set_username(std::string u) { username = std::move(u); }
  void set_password(std::string p) { password = std::move(p); }
};

class Proxy {
 public:
  Proxy() : inner_(std::make_shared<const ProxyInner>()) {}
  explicit Proxy(ProxyInner inner) : inner_(std::make_shared<const ProxyInner>(std::move(inner))) {}
  static Proxy make(ProxyType type, std::optional<std::pair<std::string, std::uint16_t>> destination,
                    std::optional<std::string> username, std::optional<std::string> password);
  static std::optional<Proxy> from_str(std::string_view text);

  ProxyType type() const { return inner_->type; }
  const std::optional<std::string> &host() const { return inner_->host; }
  std::uint16_t port() const { return inner_->port; }
  const std::optional<std::string> &username() const { return inner_->username; }
  const std::optional<std::string> &password() const { return inner_->password; }

  // The proxy URL with percent-encoded credentials; none for None and System.
  std::optional<std::string> uri() const;
  // The URL with the password replaced by "[REDACTED]", for log lines.
  std::optional<std::string> redacted_uri() const;
  // User name and password (empty when absent); none without user name.
  std::optional<std::pair<std::string, std::string>> credentials() const;

 private:
  std::optional<std::string> build_uri(bool redact) const;
  std::shared_ptr<const ProxyInner> inner_;
};

// The boxed "ZulProxy" handle: a new one sharing `proxy`, and its value.
ZulProxy *to_boxed(const Proxy &proxy);
const Proxy &from_boxed(const ZulProxy *boxed);

}  // namespace zul::session
