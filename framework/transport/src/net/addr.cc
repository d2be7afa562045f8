#include "wuk/net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace wuk::net {

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> o) {
  IpAddr a;
  std::memcpy(a.b_.data(), o.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> o) {
  IpAddr a;
  a.v6_ = true;
  a.b_ = o;
  return a;
}

IpAddr IpAddr::v6_segments(std::array<std::uint16_t, 8> s) {
  std::array<std::uint8_t, 16> o{};
  for (int i = 0; i < 8; ++i) {
    o[2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
    o[2 * i + 1] = static_cast<std::uint8_t>(s[i]);
  }
  return v6(o);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  if (std::memchr(buf, 0, text.size()) != nullptr) return std::nullopt;
  std::array<std::uint8_t, 16> o{};
  if (inet_pton(AF_INET, buf, o.data()) == 1) return v4({o[0], o[1], o[2], o[3]});
  if (inet_pton(AF_INET6, buf, o.data()) == 1) return v6(o);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, b_.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view t) {
  auto port_of = [](std::string_view p) -> std::optional<std::uint16_t> {
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  if (!t.empty() && t[0] == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return std::nullopt;
    std::string_view inside = t.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      std::string_view s = inside.substr(pct + 1);
      if (s.empty()) return std::nullopt;
      auto r = std::from_chars(s.data(), s.data() + s.size(), scope);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s[0] == '+') return std::nullopt;
      inside = inside.substr(0, pct);
    }
    auto ip = IpAddr::parse(inside);
    if (!ip || !ip->is_v6()) return std::nullopt;
    auto port = port_of(t.substr(close + 2));
    if (!port) return std::nullopt;
    return SocketAddr(*ip, *port, 0, scope);
  }
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::parse(t.substr(0, colon));
  if (!ip || !ip->is_v4()) return std::nullopt;
  auto port = port_of(t.substr(colon + 1));
  if (!port) return std::nullopt;
  return SocketAddr(*ip, *port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr *sa, unsigned len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, sa, sizeof v4);
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &v4.sin_addr, 4);
    return SocketAddr(IpAddr::v4(o), ntohs(v4.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, sa, sizeof v6);
    std::array<std::uint8_t, 16> o;
    std::memcpy(o.data(), &v6.sin6_addr, 16);
    return SocketAddr(IpAddr::v6(o), ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo), v6.sin6_scope_id);
  }
  return std::nullopt;
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage &out) const {
  std::memset(&out, 0, sizeof out);
  if (ip_.is_v4()) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
    std::memcpy(&v4->sin_addr, ip_.octets().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port_);
  v6->sin6_flowinfo = htonl(flowinfo_);
  v6->sin6_scope_id = scope_id_;
  std::memcpy(&v6->sin6_addr, ip_.octets().data(), 16);
  return sizeof(sockaddr_in6);
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return ip_.to_string() + ":" + std::to_string(port_);
  std::string s = "[" + ip_.to_string();
  if (scope_id_ != 0) s += "%" + std::to_string(scope_id_);
  return s + "]:" + std::to_string(port_);
}

}  // namespace wuk::net
