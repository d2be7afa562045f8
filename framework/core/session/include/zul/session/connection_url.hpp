// A connection URL: zul://[user[:password]@]host[:port][/path][?query][#session-id].
// Parsed with the transport's URL Standard parser after the scheme rule
// (only "zul", "http" and "https"; a text without "://" gets "zul://");
// every field is derived from the parsed URL when asked for.
#pragma once

#include <zul/zul-export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wuk/net/url.h"
#include "wuk/runtime/result.h"

namespace zul::session {

// "%XX" escapes replaced by their bytes; the input unchanged when the result
// is not valid UTF-8.
std::string try_percent_decode(std::string_view text);

// The value of the first pair named `name` of an
// application/x-www-form-urlencoded query ("+" is a space), or none.
std::optional<std::string> form_urlencoded_get(std::string_view query, std::string_view name);

class ZUL_API ConnectionUrl {
 public:
  // None when the text is not a usable connection URL (refusals are logged
  // under "ZUL:connection-url", except for an empty text).
  static std::optional<ConnectionUrl> from_str(std::string_view text);
  // The URL, or why the text is none ("empty address", "unsupported scheme
  // \"ftp\"", "invalid port number", "missing host"); logs nothing.
  static wuk::Result<ConnectionUrl, std::string> parse(std::string_view text);

  std::string host() const;
  std::optional<std::uint16_t> port() const;
  std::string path() const;
  std::string username() const;
  std::optional<std::string> password() const;
  std::optional<std::string> session_id() const;
  std::optional<std::string> auth_token() const { return query_value("authToken"); }
  std::optional<std::string> gateway_token() const { return query_value("gatewayToken"); }
  std::optional<std::string> extension_data() const { return query_value("extensionData"); }
  std::optional<std::uint16_t> web_port() const;
  std::optional<std::string> transport() const { return query_value("transport"); }

  const wuk::net::Url &url() const noexcept { return url_; }

 private:
  explicit ConnectionUrl(wuk::net::Url url) : url_(std::move(url)) {}
  std::optional<std::string> query_value(std::string_view name) const;
  wuk::net::Url url_;
};

}  // namespace zul::session
