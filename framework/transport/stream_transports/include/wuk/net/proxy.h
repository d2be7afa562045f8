// Proxies: the configuration of a proxy (protocol, endpoint, resolved
// address, credentials) and its errors; the authentication pieces of HTTP
// CONNECT (offered schemes, the NTLM challenge, NTLMv2 tokens); the HTTP and
// SOCKS5 connectors; and the system's proxy through libproxy. The HTTPS
// connector is in proxy_https.h.
//
// Secrets: passwords and everything derived from them live in wiped buffers
// (`tls::SecretBytes`); no log line or error text holds a password, a token
// or a URL with its password.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wuk/net/dns.h"
#include "wuk/net/io_error.h"
#include "wuk/net/names.h"
#include "wuk/net/tcp.h"
#include "wuk/net/url.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"
#include "wuk/tls/private_key.h"

typedef struct _GError GError;

namespace wuk::net {

using tls::SecretBytes;

// ---- configuration -----------------------------------------------------------

enum class ProxyProtocol { Http, Https, Socks5 };
std::optional<ProxyProtocol> parse_proxy_scheme(std::string_view scheme);

struct InvalidProxyCredentials {
  std::string message;
  std::string display() const { return "invalid proxy credentials: " + message; }
  std::string debug() const;
};

class ProxyCredentials {
 public:
  // "username cannot be empty" for an empty name; the password is wiped then.
  static Result<ProxyCredentials, InvalidProxyCredentials> with_username_and_password(std::string_view username,
                                                                                      SecretBytes password);
  // The URL's user-info, percent-decoded; no user name gives none.
  static Result<std::optional<ProxyCredentials>, InvalidProxyCredentials> with_url(const Url &url);

  const std::string &username() const noexcept { return username_; }
  // The only way to read the password.
  std::string_view expose_password() const noexcept { return password_.view(); }
  ProxyCredentials clone() const;
  std::string debug() const { return "ProxyCredentials { username: \"" + username_ + "\", password: [REDACTED] }"; }

 private:
  std::string username_;
  SecretBytes password_;
};

struct ProxyConfigParseUrlError {
  struct InvalidScheme {};
  struct UnsupportedScheme {};
  struct InvalidEndpoint {
    EndpointParseUrlError error;
  };
  struct DnsError {
    DnsResolveError error;
  };
  struct InvalidCredentials {
    InvalidProxyCredentials error;
  };
  std::variant<InvalidScheme, UnsupportedScheme, InvalidEndpoint, DnsError, InvalidCredentials> kind;
  std::shared_ptr<SanitizedUrl> url;
  std::string kind_text() const;
  std::string display() const;
  std::string debug() const;
};

class ProxyConfig {
 public:
  struct Builder {
    ProxyProtocol protocol;
    Endpoint endpoint;
    SocketAddr address;
    ProxyConfig with_proxy_credentials(std::optional<ProxyCredentials> c) &&;
  };
  static Builder builder(ProxyProtocol protocol, Endpoint endpoint, SocketAddr address) {
    return Builder{protocol, std::move(endpoint), address};
  }
  // Resolves the proxy host; see the error kinds for every failure.
  static rt::Task<Result<ProxyConfig, ProxyConfigParseUrlError>> with_url(Url url, const DnsResolver &resolver);
  // The system's proxy for the target (libproxy), as a configuration; none
  // for a direct connection.
  // The libproxy query is bounded by `budget` (the caller's connection
  // budget); a query that runs out counts as no proxy named.
  static rt::Task<Result<std::optional<ProxyConfig>, ProxyConfigParseUrlError>> detect_from_system(
      const Endpoint &target, const DnsResolver &resolver,
      std::chrono::nanoseconds budget = kDefaultSystemProxyBudget);
  static rt::Task<Result<std::optional<ProxyConfig>, ProxyConfigParseUrlError>>
  detect_from_system_with_default_resolver(const Endpoint &target,
                                           std::chrono::nanoseconds budget = kDefaultSystemProxyBudget);
  static constexpr std::chrono::nanoseconds kDefaultSystemProxyBudget = std::chrono::seconds(10);

  // scheme://name:port/ with the user name only (never the password).
  Url url() const;
  const std::optional<ProxyCredentials> &credentials() const noexcept { return credentials_; }
  const SocketAddr &address() const noexcept { return address_; }
  const Endpoint &endpoint() const noexcept { return endpoint_; }
  ProxyProtocol protocol() const noexcept { return protocol_; }
  ProxyConfig clone() const;

 private:
  ProxyConfig(std::optional<ProxyCredentials> c, SocketAddr a, Endpoint e, ProxyProtocol p)
      : credentials_(std::move(c)), address_(a), endpoint_(std::move(e)), protocol_(p) {}
  std::optional<ProxyCredentials> credentials_;
  SocketAddr address_;
  Endpoint endpoint_;
  ProxyProtocol protocol_;
};

// A configured proxy, or the system's.
struct ProxyConfigChoice {
  std::variant<ProxyConfig, std::monostate> value;  // monostate: System
  static ProxyConfigChoice configured(ProxyConfig c) { return {std::move(c)}; }
  static ProxyConfigChoice system() { return {std::monostate{}}; }
  static rt::Task<Result<std::optional<ProxyConfig>, ProxyConfigParseUrlError>> resolve(ProxyConfigChoice choice,
                                                                                        Endpoint target,
                                                                                        const DnsResolver &resolver);
};

GError *to_gerror(const InvalidProxyCredentials &e);
GError *to_gerror(const ProxyConfigParseUrlError &e);

// A URL text with any user-info replaced by "[REDACTED]" (for texts that
// did not parse as URLs).
std::string mask_url_text(std::string_view text);

// ---- authentication ------------------------------------------------------------

enum class HttpProxyAuthScheme { Basic, Ntlm };
const char *auth_scheme_text(HttpProxyAuthScheme s) noexcept;

// A received HTTP answer head.
struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> values(std::string_view name) const;
};
// "407 Proxy Authentication Required", "599 <unknown status code>".
std::string status_text(int status);

std::vector<HttpProxyAuthScheme> parse_http_proxy_auth_headers(const HttpResponseHead &response);
std::vector<HttpProxyAuthScheme> parse_http_proxy_auth_header(std::string_view value);
Result<std::vector<std::uint8_t>, IoError> extract_ntlm_type_2_challenge(const HttpResponseHead &response);

// RFC 4648 base64 with padding; the strict decoder names the failure and
// where it happened ("invalid length at 5").
std::string base64_encode(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

// NTLMv2 over our crypto library. One builder serves one handshake:
// type-1, then type-3 against the proxy's challenge.
struct NtlmIdentity {
  std::string user;
  std::string domain;
  SecretBytes password;
};
class NtlmTokenBuilder {
 public:
  NtlmTokenBuilder() = default;
  // "DOMAIN\user" or "user@domain" or "user".
  Result<Ok, IoError> with_credentials(const ProxyCredentials &c);
  Result<std::vector<std::uint8_t>, IoError> build_type1_token();
  // The token is in a wiped buffer; the identity is wiped after the call.
  Result<SecretBytes, IoError> build_type3_token(std::vector<std::uint8_t> challenge);
  bool holds_password() const noexcept { return identity_ && !identity_->password.empty(); }

  // Fixed client challenge and time stamp for reproducible tokens in tests.
  void set_fixed_randomness_for_testing(std::array<std::uint8_t, 8> client_challenge, std::uint64_t timestamp);

 private:
  std::optional<NtlmIdentity> identity_;
  std::optional<std::pair<std::array<std::uint8_t, 8>, std::uint64_t>> fixed_;
  int state_ = 0;
};

// The NTLMv2 pieces, open for vector tests: NTOWFv2 and the type-3 answer.
std::array<std::uint8_t, 16> ntowf_v2(std::string_view password, std::string_view user, std::string_view domain);
// HMAC-MD5; stays here until the crypto library has its HMAC.
std::array<std::uint8_t, 16> hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// ---- connectors -------------------------------------------------------------------

// The HTTP CONNECT request text.
std::string build_http_connect_request(const Endpoint &target, std::optional<std::string_view> authorization);

class HttpProxy {
 public:
  HttpProxy(const ProxyConfig &config, Endpoint target) : config_(&config), target_(std::move(target)) {}
  rt::Task<Result<TcpStream, IoError>> connect(std::chrono::nanoseconds timeout) &&;

 private:
  const ProxyConfig *config_;
  Endpoint target_;
};

class Socks5Proxy {
 public:
  explicit Socks5Proxy(const ProxyConfig &config) : config_(&config) {}
  rt::Task<Result<TcpStream, IoError>> connect(Endpoint target, std::chrono::nanoseconds timeout) const;

 private:
  const ProxyConfig *config_;
};
// The negotiation on a connected stream, without a time limit of its own.
rt::Task<Result<TcpStream, IoError>> connect_socks5_tunnel(TcpStream stream, Endpoint target,
                                                           const std::optional<ProxyCredentials> &credentials);

// ---- system proxy -----------------------------------------------------------------

// The first proxy URL libproxy names for the target, or none; none also
// when libproxy has not answered within the budget (its blocking call then
// finishes on its own and its answer is dropped).
rt::Task<std::optional<Url>> query_system_proxy_url(Endpoint target,
                                                    std::chrono::nanoseconds budget = std::chrono::seconds(10));
// The same, from libproxy's answer lists (the filtering step; for tests).
std::optional<Url> pick_system_proxy_url(const std::vector<std::string> &entries);

}  // namespace wuk::net
