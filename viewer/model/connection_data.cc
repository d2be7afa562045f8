#include "model/connection_data.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include "zul/core/ascii.hpp"

namespace zul::viewer {
namespace {

bool data_is_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  std::array<unsigned char, 16> bytes{};
  return inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) == 1;
}

bool data_all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}


bool data_known_scheme(std::string_view lower) { return lower == "zul" || lower == "http" || lower == "https"; }

}  // namespace

std::optional<std::string> unusable_host_reason(std::string_view host) {
  const std::size_t pct = host.find('%');
  if (pct == std::string_view::npos) return std::nullopt;
  std::string_view address = host.substr(0, pct);
  if (address.starts_with('[')) address.remove_prefix(1);
  if (!data_is_ipv6(address)) return std::nullopt;
  return "\u201c" + std::string(host) +
         "\u201d is an IPv6 address with a scope (the network interface after \u201c%\u201d), which a session "
         "cannot be opened to: connect with the server's name or another of its addresses";
}

wuk::Result<std::string, std::string> typed_address(std::string_view text) {
  // The scheme: letters first, then letters, digits, "+", "-" or ".".
  std::string scheme;
  std::string_view rest = text;
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    const std::string name = zul::ascii_lower(text.substr(0, colon));
    std::string_view after = text.substr(colon + 1);
    if (after.starts_with("//")) {
      // An unknown scheme stays as written: the parser names it.
      if (!data_known_scheme(name)) return std::string(text);
      scheme = name;
      rest = after.substr(2);
    } else if (after.starts_with('/')) {
      if (!data_known_scheme(name))
        return wuk::err("unsupported scheme \"" + std::string(text.substr(0, std::min<std::size_t>(colon, 32))) +
                        "\" (use zul://host:port)");
      scheme = name;
      rest = after.substr(1);
    } else if (data_known_scheme(name) && !after.empty() && !data_all_digits(after.substr(0, after.find_first_of("/?#")))) {
      // "zul:host": the slashes left out. "zul:8443" is the host "zul"
      // and a port.
      scheme = name;
      rest = after;
    }
  }

  // The host: after any user and password, before the path, query or
  // fragment.
  const std::size_t end = std::min(rest.size(), rest.find_first_of("/?#"));
  std::string_view authority = rest.substr(0, end);
  const std::size_t at = authority.rfind('@');
  const std::size_t host_at = at == std::string_view::npos ? 0 : at + 1;
  std::string_view host = authority.substr(host_at);
  if (auto why = unusable_host_reason(host)) return wuk::err(std::move(*why));
  // A blank inside (the blanks around were trimmed) was said as the URL
  // parser's "Invalid domain character", which named neither the character
  // nor what to type instead.
  if (host.find_first_of(" \t") != std::string_view::npos)
    return wuk::err("\u201c" + std::string(host.substr(0, 64)) +
                    "\u201d has a space in it: a host name and its port are written without spaces, as in "
                    "host:port");
  std::string bracketed;
  if (!host.starts_with('[') && std::count(host.begin(), host.end(), ':') >= 2) {
    const std::size_t last = host.rfind(':');
    const std::string_view before = host.substr(0, last);
    const std::string_view group = host.substr(last + 1);
    const bool whole = data_is_ipv6(host);
    const bool port_reading = data_all_digits(group) && group.size() <= 5 && std::stoul(std::string(group)) <= 65535 &&
                              data_is_ipv6(before);
    if (whole && port_reading) {
      return wuk::err("\u201c" + std::string(host) + "\u201d is both an IPv6 address and an IPv6 address with a port: write [" +
                      std::string(host) + "] for the address alone, or [" + std::string(before) + "]:" +
                      std::string(group) + " for the port " + std::string(group));
    }
    if (whole) {
      bracketed = "[" + std::string(host) + "]";
    } else if (port_reading) {
      bracketed = "[" + std::string(before) + "]:" + std::string(group);
    } else {
      return wuk::err("\u201c" + std::string(host) +
                      "\u201d is neither a host name nor an IPv6 address (an IPv6 address with a port goes in "
                      "brackets, as in [2001:db8::1]:8443)");
    }
  }
  if (scheme.empty() && bracketed.empty()) return std::string(text);
  std::string out = scheme.empty() ? std::string() : scheme + "://";
  out += authority.substr(0, host_at);
  out += bracketed.empty() ? std::string(host) : bracketed;
  out += rest.substr(end);
  return out;
}
std::optional<ConnectionData> ConnectionData::from_url_text(std::string_view text) {
  text = trim_horizontal_space(text);
  if (text.empty()) return std::nullopt;
  auto address = typed_address(text);
  if (!address) return std::nullopt;
  auto url = ConnectionUrlReader::read(address.value());
  if (!url) return std::nullopt;
  return ConnectionData{ConnectionConfig::from_url(*url), url->password};
}

wuk::Result<ConnectionData, std::string> ConnectionData::parse_url_text(std::string_view text) {
  text = trim_horizontal_space(text);
  if (text.empty()) return wuk::err(std::string("empty address"));
  auto address = typed_address(text);
  if (!address) return wuk::err(std::move(address).error());
  auto url = ConnectionUrlReader::parse(address.value());
  if (!url) return wuk::err(std::move(url).error());
  return ConnectionData{ConnectionConfig::from_url(url.value()), url.value().password};
}

wuk::Result<ConnectionData, std::string> ConnectionData::load_file(const std::string &path) {
  // Nothing there: said without the reader, whose log line names the path
  // in full (a mistyped link's password and token with it).
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return wuk::err(std::string(g_strerror(ENOENT)));
  auto file = ConnectionFileReader::load(path);
  if (!file) return wuk::err(std::move(file).error());
  // A port that is no number from 1 to 65535 would be left out (0, or cut
  // to 65535) and another port connected to, whose failure says nothing of
  // the file: it is refused, naming the key, what it holds and the mend.
  for (const char *key : {"port", "webport", "quicport"}) {
    const auto text = file.value()->string("connect", key);
    if (!text) continue;
    bool present = false;
    const std::int32_t value = file.value()->integer("connect", key, &present);
    if (present && value >= 1 && value <= 65535) continue;
    return wuk::err(std::string("the file's ") + key + "=" + text->substr(0, 32) +
                    " is no port number (a number from 1 to 65535): correct it, or remove the line to use the "
                    "default port");
  }
  auto data = from_file(*file.value());
  if (!data) return wuk::err(std::string("the file names no host (a [connect] group with host=...)"));
  return std::move(*data);
}

std::optional<ConnectionData> ConnectionData::from_file(const std::string &path) {
  auto file = ConnectionFileReader::open(path);
  if (!file) return std::nullopt;
  return from_file(*file);
}

std::optional<ConnectionData> ConnectionData::from_file(ConnectionFileReader &file) {
  auto config = ConnectionConfig::from_file(file);
  if (!config) return std::nullopt;
  return ConnectionData{std::move(*config), file.string("connect", "password")};
}

void Credentials::set_username(std::string value) {
  if (value == username_) return;
  username_ = std::move(value);
  notify("username");
}

void Credentials::set_password(std::string value) {
  if (value == password_) return;
  password_ = std::move(value);
  notify("password");
}

void Credentials::notify(std::string_view field) {
  for (const auto &observer : observers_) observer(field);
}

}  // namespace zul::viewer
