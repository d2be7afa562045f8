#include "wuk/tls/server_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace wuk::tls {

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // The byte count picks the family: 4 means IPv4, and any other size is read as IPv6, which needs
  // 16 bytes.
  inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string s(text);
  IpAddr a;
  a.bytes.resize(16);
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  a.bytes.resize(4);
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string InvalidDomainNameError::display() const {
  return "invalid domain name (name: '" + name + "', wildcard allowed: " + (wildcard_allowed ? "true" : "false") +
         ")";
}

Result<DomainName, InvalidDomainNameError> DomainName::from_str(std::string_view text, bool wildcard_allowed) {
  bool wildcard = false;
  if (wildcard_allowed && text.starts_with("*.")) {
    wildcard = true;
    text.remove_prefix(2);
  }
  auto fail = [&] { return err(InvalidDomainNameError{std::string(text), wildcard_allowed}); };
  std::string_view name = text;
  // One trailing dot is ignored by the checks but stays in the stored name.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return fail();
  std::size_t start = 0;
  // The bound includes size() so that a second final dot is refused: "a.." is cut to "a.", and the
  // pass at start 2 finds an empty label.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return fail();
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return fail();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return DomainName{std::string(text), wildcard};
}

Result<ServerName, InvalidDomainNameError> ServerName::parse(std::string_view text) {
  std::string_view t = text;
  // Brackets are dropped only for the address attempt: "[::1]" parses, while "[host]" reaches the
  // domain check with its brackets and fails.
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (auto ip = IpAddr::parse(t)) return ServerName(std::move(*ip));
  auto d = DomainName::from_str(text, false);
  if (d.is_err()) return err(std::move(d.error()));
  return ServerName(std::move(d.value().name));
}

std::string ServerName::text() const {
  if (auto *d = dns()) return *d;
  return ip_addr()->text();
}

std::string ServerName::key() const {
  std::string k = text();
  if (is_dns()) {
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    if (k.ends_with('.')) k.pop_back();
  }
  return k;
}

}  // namespace wuk::tls
